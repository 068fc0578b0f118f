// Transfer: the record behind an easy handle (TELK).
//
// The record is zero-filled at creation and grows in groups owned by the subsystems that use them:
// settings, request state, progress, transfer information, writer and reader stacks, timers, multi
// state. Each group documents who writes it.
#pragma once

#include "easy/info.h"
#include "easy/origin.h"
#include "easy/settings.h"
#include "engine/client.h"
#include "engine/mstate.h"
#include "engine/progress.h"
#include "engine/request.h"
#include "engine/timers.h"
#include "http/auth_state.h"
#include "http/http_state.h"
#include "resolve/resolve.h"
#include "url/url.h"
#include "util/dynbuf.h"

#include <cstdint>
#include <telk/telk.h>

namespace telk {

struct MultiHandle;
struct TraceTarget;
struct Connection;
struct ClientWriter;
struct ClientReader;
struct Wildcard;

// Readiness bits of Transfer::select_bits.
inline constexpr unsigned SELECT_READABLE = 1;
inline constexpr unsigned SELECT_WRITABLE = 2;

// Connection set-up as CONNECT runs it: attaches a connection to t; *async when a name lookup is still
// running, *connected when the connection needs no further connecting.
using ConnectHook = TELKcode (*)(Transfer* t, bool* async, bool* connected);

inline constexpr uint32_t EASY_MAGIC = 0xC0DEDBADu;
// Responses may carry headers up to this many bytes in total.
inline constexpr size_t MAX_HEADER_BUFFER = 102400;

struct Transfer {
    uint32_t magic; // EASY_MAGIC while the handle is valid, 0 once it is destroyed

    // Ids: -1 while unset. The multi-unique id is given by the multi handle that adds the transfer.
    int64_t id;
    int64_t mid;
    int64_t last_connection_id;

    // The multi handle this transfer is added to (borrowed while added), and the one the blocking
    // perform made for it (owned).
    MultiHandle* multi;
    MultiHandle* private_multi;

    // Engine fields, written only by the multi handle the transfer is added to.
    MultiState mstate;
    ListNode multi_queue;               // in exactly one of process, pending or msgsent while added
    TelkMsg msg;                        // the completion message, queued in msglist until read
    TELKcode result;                    // the final code of the last transfer
    InternalDoneCallback internal_done; // replaces the message for internal sub-transfers
    int64_t parent_mid;                 // the transfer that started this internal one, -1 when none
    TransferTimers timers;              // armed timers (Telk_expire), while added
    // Readiness already known for the next run (SELECT_* bits), set for example by telk_easy_pause.
    unsigned select_bits;
    int retrycount; // requests sent again after their connection died
    // Replaces connection set-up in CONNECT when set. Tests use it to run the engine over a connection
    // of their own; the library never sets it.
    ConnectHook connect_hook;

    // The connection in use, borrowed from CONNECT to DONE; null otherwise.
    Connection* conn;
    // The TLS backend's crypto engine chosen with TELKOPT_SSLENGINE; released by Telk_ssl_close_all.
    void* ssl_engine;

    // Collected response header lines of the current response.
    DynBuf header_buf;

    UserSettings set;      // what setopt stored (Telk_apply_defaults, Telk_free_settings)
    SettingsChange change; // the current URL and referer, files still to load
    // The current URL as last parsed by the connect (scheme guessing, any scheme) and by the request
    // head builder (scheme guessing): kept between requests, so an unchanged URL is parsed once.
    UrlMemo url_connect;
    UrlMemo url_request;
    AuthState authhost;  // authentication state towards the origin
    AuthState authproxy; // and towards the proxy
    ShareHandle* share;  // attached share handle (borrowed while attached)
    // The feature the transfer currently works for (static), or null; while that feature's trace is
    // off, the transfer's informational lines are quiet too.
    TraceTarget const* trace_feature;
    TransferInfo info; // read by telk_easy_getinfo
    ProgressRecord progress;
    ProgressState meter;         // the progress meter's bookkeeping behind `progress`
    TransferDns dns;             // name resolution: the DNS cache in use, RESOLVE state, the running lookup
    RequestState req;            // the current request
    OriginRecord origin;         // where the transfer started and what its redirects changed
    HttpState http;              // HTTP requests (lib/http)
    HttpResponseState http_resp; // HTTP responses and redirects (lib/http)
    HttpAuth http_auth;          // HTTP authentication kept across requests (lib/http/auth.h)
    Wildcard* wildcard;          // wildcard transfers (engine/wildcard.h), owned; null until first used

    // The client I/O pipeline (engine/cwriter.h, engine/creader.h): the heads of the writer and reader
    // stacks (owned), the upload size fixed when a request starts (-1 unknown), and the read callback
    // and its data pointer as copied from the settings when the transfer connects.
    ClientWriter* writer_stack;
    ClientReader* reader_stack;
    StackNodeCache stack_nodes; // storage of freed writers and readers for the next request
    int64_t infile_size;
    telk_read_callback fread_func;
    void* in;

    struct {
        bool done : 1;          // multi_done has run for the current transfer
        bool errorbuf : 1;      // an error message was stored in the error buffer of this transfer
        bool internal : 1;      // a multi handle's own administrative handle, never shown to the caller
        bool hide_progress : 1; // the built-in progress meter stays quiet
        bool prefer_ascii : 1;  // the request transfers text (TRANSFERTEXT or the protocol's ASCII mode)
        bool upload : 1;        // the request sends a body (set in CONNECT for PUT requests)
    } state;
};

// The transfer behind a public handle, or null when the pointer is null or does not carry the easy
// handle stamp (a handle of another kind, or one already cleaned up).
inline Transfer* Telk_transfer_of(TELK* handle)
{
    if (!handle)
        return nullptr;
    Transfer* t = reinterpret_cast<Transfer*>(handle);
    return t->magic == EASY_MAGIC ? t : nullptr;
}
inline TELK* Telk_handle_of(Transfer* t)
{
    return reinterpret_cast<TELK*>(t);
}

// Creates a transfer with every default applied (runs the global init when none has run).
[[nodiscard]] Transfer* Telk_transfer_create();
// Destroys a transfer created by Telk_transfer_create or Telk_transfer_dup.
void Telk_transfer_destroy(Transfer* t);
// An independent copy of the settings of src, or null.
[[nodiscard]] Transfer* Telk_transfer_dup(Transfer* src);
// telk_easy_pause for a valid handle.
[[nodiscard]] TELKcode Telk_easy_pause(Transfer* t, int bitmask);
// Resets every setting to its default and forgets the last transfer; connections and caches stay.
void Telk_transfer_reset(Transfer* t);

} // namespace telk
