// A connection filter for tests that plays a script: its receives hand out the scripted reads in
// order (data, "again", an error, the end of the stream), its sends answer the scripted writes in
// order (take some or all of the bytes, "again", an error), and its connect and shutdown finish after
// a set number of rounds. When the filter is destroyed it checks that every scripted read and write
// was consumed, so a test cannot pass with part of its script never reached.
//
// Each slot can record its calls as "name:slot" in a log the test reads. The slot functions are
// exposed so that a test can build layer types of its own from some of them.
#pragma once

#include "conn/cfilters.h"
#include "engine/pollset.h"
#include "support/test_filter_type.h"
#include "util/timeval.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace telk_test {

// One scripted read or write.
struct FilterStep {
    enum Kind { Data, Again, Error, Eof } kind;
    std::string bytes; // a read: what it hands out, over as many receives as it takes
    size_t take = 0;   // a write: how many bytes it accepts (0: all)
    TELKcode code = TELKE_OK;

    static FilterStep data(std::string bytes) { return {Data, std::move(bytes)}; }
    static FilterStep accept(size_t n = 0) { return {Data, {}, n}; }
    static FilterStep again() { return {Again, {}}; }
    static FilterStep error(TELKcode code) { return {Error, {}, 0, code}; }
    static FilterStep eof() { return {Eof, {}}; }
};

// The script and the record of one scripted filter (its ctx).
struct ScriptedFilter {
    std::string name = "S";
    std::vector<std::string>* log = nullptr; // where the calls are noted, when set
    bool owned = true;                       // the filter deletes the script when it is destroyed
    bool check_consumed = true;              // destroying the filter checks the script was played

    int connect_again = 0; // connect rounds that answer "not done" first; negative: never done
    TELKcode connect_fail = TELKE_OK;
    int shutdown_again = 0; // shutdown rounds that answer "not done" first
    TELKcode shutdown_fail = TELKE_OK;
    TELKcode control_result = TELKE_OK;
    bool alive = true;
    char const* host = nullptr; // answered to get_host (with display_host and port) when set
    char const* display_host = nullptr;
    int port = -1;
    int socket = TELK_SOCKET_BAD; // answered to QUERY_SOCKET when set
    int need_flush = 0;
    int http_version = -1;              // answered to QUERY_HTTP_VERSION when not negative
    int pollset_sock = TELK_SOCKET_BAD; // waited on for input until the filter shuts down

    std::deque<FilterStep> reads;  // a receive past the last read is the end of the stream
    std::deque<FilterStep> writes; // a send past the last write takes up to take_each bytes
    size_t take_each = 0;          // 0: all

    // What happened.
    std::string sent; // the bytes the sends accepted
    int shutdown_calls = 0;
    telk::TimePoint connected_at{};
};

inline ScriptedFilter& script_of(telk::ConnFilter* cf)
{
    return *static_cast<ScriptedFilter*>(cf->ctx);
}

inline void script_note(telk::ConnFilter* cf, char const* op)
{
    ScriptedFilter& s = script_of(cf);
    if (s.log)
        s.log->push_back(s.name + ":" + op);
}

inline void scripted_destroy(telk::ConnFilter* cf, telk::Transfer*)
{
    script_note(cf, "destroy");
    ScriptedFilter* s = &script_of(cf);
    if (s->check_consumed) {
        EXPECT_TRUE(s->reads.empty()) << s->name << ": " << s->reads.size() << " scripted reads left";
        EXPECT_TRUE(s->writes.empty()) << s->name << ": " << s->writes.size() << " scripted writes left";
    }
    if (s->owned)
        delete s;
}

// Connects the filter below first, then finishes after connect_again rounds.
inline TELKcode scripted_connect(telk::ConnFilter* cf, telk::Transfer* t, bool* done)
{
    script_note(cf, "connect");
    ScriptedFilter& s = script_of(cf);
    *done = false;
    if (cf->next && !cf->next->connected) {
        TELK_TRY(telk::Telk_conn_cf_connect(cf->next, t, done));
        if (!*done)
            return TELKE_OK;
        *done = false;
    }
    if (s.connect_fail != TELKE_OK)
        return s.connect_fail;
    if (s.connect_again != 0) {
        if (s.connect_again > 0)
            --s.connect_again;
        return TELKE_OK;
    }
    cf->connected = true;
    s.connected_at = telk::Telk_now();
    *done = true;
    return TELKE_OK;
}

inline void scripted_close(telk::ConnFilter* cf, telk::Transfer* t)
{
    script_note(cf, "close");
    cf->connected = false;
    telk::Telk_conn_cf_close(cf->next, t);
}

inline TELKcode scripted_shutdown(telk::ConnFilter* cf, telk::Transfer*, bool* done)
{
    script_note(cf, "shutdown");
    ScriptedFilter& s = script_of(cf);
    ++s.shutdown_calls;
    *done = false;
    if (s.shutdown_fail != TELKE_OK)
        return s.shutdown_fail;
    if (s.shutdown_again > 0) {
        --s.shutdown_again;
        return TELKE_OK;
    }
    *done = true;
    return TELKE_OK;
}

inline void scripted_get_host(telk::ConnFilter* cf, telk::Transfer* t, char const** host,
                              char const** display, int* port)
{
    script_note(cf, "get_host");
    ScriptedFilter& s = script_of(cf);
    if (!s.host) {
        telk::Telk_cf_def_get_host(cf, t, host, display, port);
        return;
    }
    *host = s.host;
    *display = s.display_host;
    *port = s.port;
}

inline void scripted_adjust_pollset(telk::ConnFilter* cf, telk::Transfer* t, telk::Pollset* ps)
{
    script_note(cf, "adjust_pollset");
    ScriptedFilter& s = script_of(cf);
    if (s.pollset_sock != TELK_SOCKET_BAD && !cf->shutdown)
        telk::Telk_pollset_change(t, ps, s.pollset_sock, telk::POLL_IN, 0);
}

inline bool scripted_data_pending(telk::ConnFilter* cf, telk::Transfer const*)
{
    return !script_of(cf).reads.empty();
}

inline ssize_t scripted_send(telk::ConnFilter* cf, telk::Transfer*, void const* buf, size_t len, bool,
                             TELKcode* err)
{
    script_note(cf, "send");
    ScriptedFilter& s = script_of(cf);
    size_t take = s.take_each;
    if (!s.writes.empty()) {
        FilterStep step = s.writes.front();
        s.writes.pop_front();
        switch (step.kind) {
        case FilterStep::Again: *err = TELKE_AGAIN; return -1;
        case FilterStep::Error: *err = step.code; return -1;
        case FilterStep::Eof: return 0;
        case FilterStep::Data: take = step.take; break;
        }
    }
    size_t n = take && take < len ? take : len;
    s.sent.append(static_cast<char const*>(buf), n);
    *err = TELKE_OK;
    return ssize_t(n);
}

inline ssize_t scripted_recv(telk::ConnFilter* cf, telk::Transfer*, char* buf, size_t len, TELKcode* err)
{
    script_note(cf, "recv");
    ScriptedFilter& s = script_of(cf);
    if (s.reads.empty())
        return 0;
    FilterStep& step = s.reads.front();
    switch (step.kind) {
    case FilterStep::Again:
        s.reads.pop_front();
        *err = TELKE_AGAIN;
        return -1;
    case FilterStep::Error:
        *err = step.code;
        s.reads.pop_front();
        return -1;
    case FilterStep::Eof: s.reads.pop_front(); return 0;
    case FilterStep::Data: break;
    }
    size_t n = std::min(len, step.bytes.size());
    std::memcpy(buf, step.bytes.data(), n);
    step.bytes.erase(0, n);
    if (step.bytes.empty())
        s.reads.pop_front();
    return ssize_t(n);
}

inline TELKcode scripted_control(telk::ConnFilter* cf, telk::Transfer*, int event, int arg1, void*)
{
    ScriptedFilter& s = script_of(cf);
    if (s.log)
        s.log->push_back(s.name + ":event " + std::to_string(event) + "/" + std::to_string(arg1));
    return s.control_result;
}

inline bool scripted_is_alive(telk::ConnFilter* cf, telk::Transfer*, bool* input_pending)
{
    script_note(cf, "is_alive");
    ScriptedFilter& s = script_of(cf);
    *input_pending = !s.reads.empty();
    return s.alive;
}

inline TELKcode scripted_keep_alive(telk::ConnFilter* cf, telk::Transfer*)
{
    script_note(cf, "keep_alive");
    return TELKE_OK;
}

inline TELKcode scripted_query(telk::ConnFilter* cf, telk::Transfer* t, int query, int* pres1, void* pres2)
{
    ScriptedFilter& s = script_of(cf);
    switch (query) {
    case telk::QUERY_SOCKET:
        if (s.socket == TELK_SOCKET_BAD)
            break;
        *pres1 = s.socket;
        return TELKE_OK;
    case telk::QUERY_NEED_FLUSH: *pres1 = s.need_flush; return TELKE_OK;
    case telk::QUERY_HTTP_VERSION:
        if (s.http_version < 0)
            break;
        *pres1 = s.http_version;
        return TELKE_OK;
    case telk::QUERY_TIMER_CONNECT: *static_cast<telk::TimePoint*>(pres2) = s.connected_at; return TELKE_OK;
    default: break;
    }
    return telk::Telk_cf_def_query(cf, t, query, pres1, pres2);
}

// The scripted filter type with every slot its own.
constexpr telk::FilterType scripted_filter_type(char const* name, int flags, telk::FilterTraceId trace)
{
    return telk::FilterType{
        .name = name,
        .flags = flags,
        .trace = trace,
        .destroy = scripted_destroy,
        .connect = scripted_connect,
        .close = scripted_close,
        .shutdown = scripted_shutdown,
        .get_host = scripted_get_host,
        .adjust_pollset = scripted_adjust_pollset,
        .data_pending = scripted_data_pending,
        .send = scripted_send,
        .recv = scripted_recv,
        .control = scripted_control,
        .is_alive = scripted_is_alive,
        .keep_alive = scripted_keep_alive,
        .query = scripted_query,
    };
}

// A transport at the bottom of a chain.
inline constinit telk::FilterType const kScriptedFilter =
    scripted_filter_type("SCRIPTED", telk::FILTER_IP_CONNECT, telk::FILTER_TRACE_SETUP);

// A filter of type playing script; null when out of memory (the script is then still the caller's).
inline telk::ConnFilter* make_scripted_filter(ScriptedFilter* script,
                                              telk::FilterType const* type = &kScriptedFilter)
{
    telk::ConnFilter* cf = nullptr;
    if (telk::Telk_cf_create(&cf, type, script) != TELKE_OK)
        return nullptr;
    return cf;
}

} // namespace telk_test
