// Fuzz target for the command/response engine's reply reader: the input is what a server sends on
// the control connection, handed out in pieces whose sizes come from the input's first bytes. Every
// completed response must end in a line feed, carry a three-digit code and leave its final line at
// the front of the receive buffer; nothing may be read beyond what was received.
#include "conn/cfilters.h"
#include "easy/transfer.h"
#include "proto/pingpong.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/types.h>
#include <telk/telk.h>

namespace {

// Aborting makes a broken rule end the process, which the fuzzing engine records as a crash
// together with the input that caused it.
void check(bool ok, char const* what)
{
    if (!ok) {
        std::fprintf(stderr, "invariant broken: %s\n", what);
        std::abort();
    }
}

// Both pointers borrow from the fuzzer's input, so a Feed must not outlive the run that made it.
// `at` only grows and stops at `size`, while `turn` counts the pieces handed out and is reduced
// modulo `ncuts` on use.
struct Feed {
    uint8_t const* data;
    size_t size;
    size_t at;
    uint8_t const* cuts; // piece sizes, used in turn
    size_t ncuts;
    size_t turn;
};

ssize_t feed_recv(telk::ConnFilter* cf, telk::Transfer*, char* buf, size_t len, TELKcode* err)
{
    Feed* f = static_cast<Feed*>(cf->ctx);
    if (f->at == f->size)
        return 0; // the server closed the connection
    // Without cuts the caller's full length is offered, which also avoids a modulo by zero. `turn`
    // advances even when the piece turns out to be zero, so one zero cut cannot stall the feed.
    size_t piece = f->ncuts ? size_t(f->cuts[f->turn++ % f->ncuts]) : len;
    if (piece == 0) {
        *err = TELKE_AGAIN;
        return -1;
    }
    if (piece > len)
        piece = len;
    // With a cut of 200, a buffer of 100 and 30 bytes left, the two limits give 100 and then 30,
    // so the copy overruns neither side.
    if (piece > f->size - f->at)
        piece = f->size - f->at;
    std::memcpy(buf, f->data + f->at, piece);
    f->at += piece;
    return ssize_t(piece);
}

// The context is a Feed on the caller's stack, so there is nothing to free here.
void no_destroy(telk::ConnFilter*, telk::Transfer*) {}
TELKcode connected(telk::ConnFilter*, telk::Transfer*, bool* done)
{
    *done = true;
    return TELKE_OK;
}
void no_close(telk::ConnFilter*, telk::Transfer*) {}

telk::FilterType make_type()
{
    telk::FilterType type{};
    type.name = "FEED";
    type.flags = telk::FILTER_IP_CONNECT;
    type.trace = telk::FILTER_TRACE_TCP;
    type.destroy = no_destroy;
    type.connect = connected;
    type.close = no_close;
    type.shutdown = telk::Telk_cf_def_shutdown;
    type.get_host = telk::Telk_cf_def_get_host;
    type.adjust_pollset = telk::Telk_cf_def_adjust_pollset;
    type.data_pending = telk::Telk_cf_def_data_pending;
    type.send = telk::Telk_cf_def_send;
    type.recv = feed_recv;
    type.control = telk::Telk_cf_def_control;
    type.is_alive = telk::Telk_cf_def_is_alive;
    type.keep_alive = telk::Telk_cf_def_keep_alive;
    type.query = telk::Telk_cf_def_query;
    return type;
}
telk::FilterType const kFeedType = make_type();

// "220 ok" gives 2*100 + 2*10 + 0 = 220, while "220-ok" is refused as a final line. "000 " is
// accepted with code 0, which the read loop cannot tell from an unfinished response.
bool three_digits(telk::Transfer*, telk::Connection*, char const* line, size_t len, int* code)
{
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    if (len >= 4 && digit(line[0]) && digit(line[1]) && digit(line[2]) && line[3] == ' ') {
        *code = (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
        return true;
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The transfer is created once and reused by later runs, so each run has to detach its own
    // connection before it returns.
    static telk::Transfer* t = telk::Telk_transfer_create();
    if (!t || size < 1)
        return 0;
    size_t ncuts = data[0] % 8;
    // This keeps `size - 1 - ncuts` from wrapping. A first byte of 10 gives two cuts, in bytes 1
    // and 2, and the reply starts at byte 3.
    if (size < 1 + ncuts)
        return 0;
    Feed feed{data + 1 + ncuts, size - 1 - ncuts, 0, data + 1, ncuts, 0};
    telk::Connection conn{};
    telk::Telk_conn_cf_init_fields(&conn);
    telk::ConnFilter* cf = nullptr;
    if (telk::Telk_cf_create(&cf, &kFeedType, &feed) != TELKE_OK)
        return 0;
    cf->connected = true;
    t->conn = &conn;
    telk::Telk_conn_cf_add(t, &conn, telk::FIRSTSOCKET, cf);
    telk::PingPong pp{};
    pp.response_time = 120000;
    pp.endofresp = three_digits;
    telk::Telk_pp_init(&pp);
    // The limit bounds a run whose cuts are all zero, where the feed never delivers a byte.
    for (int rounds = 0; rounds < 10000; ++rounds) {
        int code = 0;
        size_t n = 0;
        TELKcode rc = telk::Telk_pp_readresp(t, telk::FIRSTSOCKET, &pp, &code, &n);
        if (rc != TELKE_OK)
            break;
        if (code) {
            check(code >= 0 && code <= 999, "code out of range");
            // The lower bound matches the four characters three_digits needs, and it must be
            // checked before `nfinal - 1` is used as an index below.
            check(pp.nfinal >= 4 && pp.nfinal <= pp.recvbuf.length(), "final line outside the buffer");
            check(pp.recvbuf.c_str()[pp.nfinal - 1] == '\n', "final line without a line feed");
            check(pp.overflow == pp.recvbuf.length() - pp.nfinal, "overflow miscounted");
        }
        // Bytes left in `overflow` may hold another response, so an exhausted feed alone does not
        // end the loop.
        if (feed.at == feed.size && !pp.overflow && !code)
            break;
    }
    telk::Telk_pp_disconnect(&pp);
    // The filter refers to `feed` and sits on `conn`, both local, so it is discarded while they
    // still exist.
    telk::Telk_conn_cf_discard_all(t, &conn, telk::FIRSTSOCKET);
    t->conn = nullptr;
    return 0;
}
