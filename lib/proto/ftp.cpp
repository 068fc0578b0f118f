/*
 * Runs the FTP control dialogue as a state machine and moves files or listings over a second
 * connection. Telk_ftp_connect hands statemachine to the ping-pong engine; a complete reply is
 * dispatched on FtpConn::state, and the chosen step sends the next command and sets the state that
 * reads its answer, until Stop ends the phase. Telk_ftp_do covers quote commands, directories,
 * probes and the data address; do_more_impl connects the data socket and issues the transfer
 * command; Telk_ftp_done reads the closing reply and judges the result. What outlives a transfer,
 * such as prevpath and transfertype, sits in FtpConn.
 */
#include "proto/ftp.h"

#include "conn/cf_socket.h"
#include "conn/cfilters.h"
#include "conn/connect.h"
#include "conn/connection.h"
#include "easy/settings.h"
#include "easy/trace.h"
#include "easy/transfer.h"
#include "engine/creader.h"
#include "engine/cwriter.h"
#include "engine/multi.h"
#include "engine/pollset.h"
#include "engine/progress.h"
#include "engine/protocol.h"
#include "engine/select.h"
#include "engine/transfer.h"
#include "engine/wildcard.h"
#include "proto/file.h"
#include "proto/ftp_list.h"
#include "proto/pingpong.h"
#include "resolve/dnscache.h"
#include "resolve/resolve.h"
#include "url/url.h"
#include "util/alloc.h"
#include "util/escape.h"
#include "util/mprintf.h"
#include "util/parsedate.h"
#include "util/strcase.h"
#include "vtls/vtls.h"

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace telk {

namespace {

// A state names the command whose reply is awaited, so it is set together with sending that
// command. Stop means no reply is due and the current phase is over. The values index kStateNames,
// so a new state needs its name at the same position there.
enum class FtpState : uint8_t {
    Stop,
    Wait220,
    Auth,
    User,
    Pass,
    Acct,
    Pbsz,
    Prot,
    Ccc,
    Pwd,
    Syst,
    Namefmt,
    Quote,
    RetrPrequote,
    StorPrequote,
    Postquote,
    Cwd,
    Mkd,
    Mdtm,
    Type,
    ListType,
    RetrType,
    StorType,
    Size,
    RetrSize,
    StorSize,
    Rest,
    RetrRest,
    Port,
    Pret,
    Pasv,
    List,
    Retr,
    Stor,
    Quit,
};

constexpr char const* kStateNames[] = {
    "STOP",          "WAIT220",   "AUTH", "USER",      "PASS",      "ACCT",  "PBSZ",
    "PROT",          "CCC",       "PWD",  "SYST",      "NAMEFMT",   "QUOTE", "RETR_PREQUOTE",
    "STOR_PREQUOTE", "POSTQUOTE", "CWD",  "MKD",       "MDTM",      "TYPE",  "LIST_TYPE",
    "RETR_TYPE",     "STOR_TYPE", "SIZE", "RETR_SIZE", "STOR_SIZE", "REST",  "RETR_REST",
    "PORT",          "PRET",      "PASV", "LIST",      "RETR",      "STOR",  "QUIT",
};
// Catches a missing or surplus name, relying on Quit being the last state. Two swapped names would
// still pass, so the order has to be kept by hand.
static_assert(sizeof kStateNames / sizeof kStateNames[0] == size_t(FtpState::Quit) + 1);

// Indexed by count1 during the AUTH exchange; start_auth picks the first entry to try and
// auth_resp steps to the other one.
constexpr char const* kAuthNames[] = {"SSL", "TLS"};

// What the transfer asks of the server.
enum class FtpKind : uint8_t { Body = 0, Info = 1, None = 2 };

// Per transfer, in t->req.proto.
struct FtpTransfer {
    char* path; // the URL path without its leading "/" and its ";type=" suffix, still encoded (owned)
    FtpKind kind;
    // The expected size in bytes, or -1 while unknown. It comes from the SIZE reply or the
    // wildcard listing and is cut down when a range asks for less.
    int64_t downloadsize;
    bool list_only; // names only: TELKOPT_DIRLISTONLY or a ";type=D" suffix
};

// Active-mode and passive-mode command choice in count1.
constexpr int CMD_EPSV = 0;
// Must stay CMD_EPSV + 1: disable_epsv gets from one to the other by incrementing count1.
constexpr int CMD_PASV = 1;
constexpr int CMD_EPRT = 0;
constexpr int CMD_PORT = 1;

// Per connection, in conn->proto.
struct FtpConn {
    PingPong pp;
    char* entrypath; // the directory the server reported at login (owned)
    // Points into no other buffer: parse_url_path duplicates the name, and free_dirs releases it
    // together with the directory list.
    char* file;      // the file name of the current transfer, decoded (owned), or null
    char* prevpath;  // the directory the connection is in after the last transfer (owned), or null
    char* server_os; // owned
    char** dirs;     // the directories to walk (owned, each owned)
    // The number of filled entries in dirs, which may be less than the allocated length because
    // empty path components are skipped.
    int dirdepth;
    // How many entries of dirs have been sent with CWD. While it is 0 and a CWD reply is due, that
    // CWD was for entrypath, so a failure there has no directory of the URL to create.
    int cwdcount;
    // Scratch numbers whose meaning depends on the state. count1 is the AUTH mechanism, the
    // position in a quote list, or the EPSV/PASV and EPRT/PORT choice; count2 is the AUTH step,
    // the "may fail" mark of a quote command, or the note that MKD was tried; count3 counts AUTH
    // retries or the MKD failures still forgiven. Steps that use them set them first.
    int count1, count2, count3;
    // Kept across transfers on the connection so that set_type can skip a TYPE command that would
    // change nothing.
    char transfertype; // 'A', 'I' or 0 unknown
    FtpState state;
    // The state of the transfer command (Retr, List or Stor) at its positive reply.
    // initiate_transfer needs it to tell the direction, since state may have gone to Stop while
    // waiting for the server to connect.
    FtpState state_saved;
    // The size worked out by retr_list_resp, held until initiate_transfer sets up the receive,
    // which may happen several calls later in active mode.
    int64_t retr_size_saved;
    // The size a wildcard listing gave for this file, or -1. When known, quote_cmd goes on without
    // sending SIZE.
    int64_t known_filesize;
    char* newhost; // data host of the last passive reply (owned)
    uint16_t newport;
    DnsEntry* data_dns; // the address the data connection connects to, with a reference
    char* decoded_path; // the decoded URL path of the transfer (owned)
    // Set for a range with a known byte count. The transfer then stops before the server is
    // finished, so Telk_ftp_done drops its demand for a 226 and closes the connection afterwards.
    bool dont_check : 1;
    // Whether the control connection is still in step with the server. Once false, Telk_ftp_done
    // does not wait for a closing reply and Telk_ftp_disconnect sends no QUIT.
    bool ctl_valid : 1;
    // True when the connection is already in the right directory, which makes state_cwd_start skip
    // the CWD commands.
    bool cwddone : 1;
    // The directory the server is in can't be relied on, so Telk_ftp_done forgets prevpath instead
    // of recording a new one.
    bool cwdfail : 1;
    // Active mode, after a positive reply to the transfer command: the server has not yet
    // connected to the listening socket. do_more_impl keeps polling while this is set.
    bool wait_data_conn : 1;
    // Set on disconnect, so that the reply to QUIT does not replace the response code reported to
    // the application.
    bool shutdown : 1;
    bool trying_alternative : 1;
    // Starts from the option at connect time and is cleared for the connection once EPSV failed,
    // so later transfers go straight to PASV. IPv6 turns it back on in state_use_pasv.
    bool use_epsv : 1;
    bool use_eprt : 1;
    bool ssl_control : 1;
    // Whether PROT P was accepted. Data connections made after that get a TLS filter.
    bool ssl_data : 1;
};

FtpConn* fconn(Connection* c)
{
    return static_cast<FtpConn*>(Telk_conn_proto_data(c, &Telk_ftp_handler));
}
FtpConn* fconn(Transfer* t)
{
    return fconn(t->conn);
}
FtpTransfer* ftrans(Transfer* t)
{
    return static_cast<FtpTransfer*>(t->req.proto);
}

// Releases what parse_url_path built, including a half-built list, because dirdepth counts just
// the entries that were filled. The pointers become null and the depth 0, so calling it again does
// nothing.
void free_dirs(FtpConn* fc)
{
    for (int i = 0; i < fc->dirdepth; ++i)
        tfree(fc->dirs[i]);
    tfree_and_null(fc->dirs);
    fc->dirdepth = 0;
    tfree_and_null(fc->file);
}

// Frees the connection state with everything it owns; null is accepted. free_dirs has to come
// before the struct itself goes, as it walks dirs through it. The DNS reference is dropped here
// without a transfer if Telk_ftp_disconnect has not already done so.
void ftpconn_release(void* p)
{
    FtpConn* fc = static_cast<FtpConn*>(p);
    if (!fc)
        return;
    free_dirs(fc);
    Telk_pp_disconnect(&fc->pp);
    tfree(fc->entrypath);
    tfree(fc->prevpath);
    tfree(fc->server_os);
    tfree(fc->newhost);
    tfree(fc->decoded_path);
    if (fc->data_dns)
        Telk_resolv_unlink(nullptr, &fc->data_dns);
    destroy(fc);
}

// Stored as proto_release beside the pointer in t->req, so that replacing or ending the request
// frees the encoded path together with the struct.
void ftptransfer_release(void* p)
{
    FtpTransfer* ft = static_cast<FtpTransfer*>(p);
    tfree(ft->path);
    tfree(ft);
}

void set_state(Transfer* t, FtpConn* fc, FtpState s)
{
    if (fc->state != s)
        Telk_trace_feature(t, &Telk_trace_ftp, "[%s] -> [%s]", kStateNames[size_t(fc->state)],
                           kStateNames[size_t(s)]);
    fc->state = s;
}

char const* state_name(FtpConn* fc)
{
    return kStateNames[size_t(fc->state)];
}

// Tells the ping-pong engine where a reply ends: three digits and a blank. "226 Done" ends a reply
// with code 226, while "226-Stats follow" is a line inside a multi-line reply and gives false.
// *code is written only on a match.
bool endofresp(Transfer*, Connection*, char const* line, size_t len, int* code)
{
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    if (len >= 4 && digit(line[0]) && digit(line[1]) && digit(line[2]) && line[3] == ' ') {
        *code = (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
        return true;
    }
    return false;
}

// The final line of the last response, after its code and the blank.
char const* reply_text(FtpConn* fc)
{
    char const* line = Telk_pp_final_line(&fc->pp);
    // A final line shorter than four bytes, or none yet, gives the empty string, so the parsers
    // can walk the result without a null check.
    return fc->pp.nfinal >= 4 ? line + 4 : "";
}

// The attribute lets the compiler check arguments against the format. Text from the URL or the
// options has to go in through "%s" rather than as the format, since it may contain percent signs.
TELKcode sendf(Transfer* t, FtpConn* fc, char const* format, ...) __attribute__((format(printf, 3, 4)));
TELKcode sendf(Transfer* t, FtpConn* fc, char const* format, ...)
{
    va_list args;
    va_start(args, format);
    TELKcode rc = Telk_pp_vsendf(t, &fc->pp, format, args);
    va_end(args);
    return rc;
}

// ---- "ftp-lineconv": ASCII downloads turn CRLF and a lone CR into LF.

struct LineconvCtx {
    ClientWriter base;
    // The last byte seen was a CR that has not been passed on. It is kept across calls, because a
    // CRLF pair may be split between two buffers.
    bool pending_cr;
};

// Passes on the runs between CRs and holds each CR back until the next byte decides. For "a\r\nb"
// it emits "a" and then "\nb"; for "a\rb" it emits "a", "\n" and "b". Data that is not body, or a
// transfer not in type A, goes through untouched.
TELKcode lineconv_write(Transfer* t, ClientWriter* w, unsigned type, char const* buf, size_t len)
{
    LineconvCtx* c = static_cast<LineconvCtx*>(w->context);
    FtpConn* fc = t->conn ? fconn(t) : nullptr;
    if (!(type & WRITE_BODY) || !fc || fc->transfertype != 'A')
        return Telk_writer_pass_on(t, w, type, buf, len);
    // The end-of-stream mark is taken off the pieces, since one input buffer can become several
    // writes and just the last of them may carry it.
    unsigned mid = type & ~WRITE_EOS;
    size_t start = 0;
    for (size_t i = 0; i < len; ++i) {
        if (c->pending_cr) {
            c->pending_cr = false;
            // The held CR was a lone one, so it becomes an LF. If the current byte is an LF it
            // stays in the run that starts here, and the pair comes out as that single LF.
            if (buf[i] != '\n')
                TELK_TRY(Telk_writer_pass_on(t, w, mid, "\n", 1));
        }
        if (buf[i] == '\r') {
            if (i > start)
                TELK_TRY(Telk_writer_pass_on(t, w, mid, buf + start, i - start));
            start = i + 1;
            c->pending_cr = true;
        }
    }
    if (len > start)
        TELK_TRY(Telk_writer_pass_on(t, w, mid, buf + start, len - start));
    // A CR at the very end has no following byte to settle it, so it is emitted as an LF now.
    // Otherwise an empty write carries the end mark, which was removed from the pieces above.
    if (type & WRITE_EOS) {
        if (c->pending_cr) {
            c->pending_cr = false;
            return Telk_writer_pass_on(t, w, type, "\n", 1);
        }
        return Telk_writer_pass_on(t, w, type, "", 0);
    }
    return TELKE_OK;
}

constinit WriterType const kFtpLineconvWriter = {
    .name = "ftp-lineconv",
    .alias = nullptr,
    .init = Telk_writer_def_init,
    .write = lineconv_write,
    .close = Telk_writer_def_close,
    .context_size = sizeof(LineconvCtx),
};

// ---- Reading responses

// One control-connection step's reading: the 421 rule and the last response code.
TELKcode readresp(Transfer* t, FtpConn* fc, int* code, size_t* size)
{
    TELK_TRY(Telk_pp_readresp(t, FIRSTSOCKET, &fc->pp, code, size));
    // A code of 0 means that no complete reply has arrived yet and must not overwrite the last
    // real one.
    if (*code && !fc->shutdown)
        t->info.httpcode = *code;
    // With 421 the server is giving up the session, so there is no next step. Stop keeps later
    // calls from waiting for a reply that won't come.
    if (*code == 421) {
        Telk_infof(t, "We got a 421 - timeout");
        set_state(t, fc, FtpState::Stop);
        return TELKE_OPERATION_TIMEDOUT;
    }
    return TELKE_OK;
}

// The blocking reader: done, quote lists, QUIT and the checks while waiting for a data connection.
TELKcode get_response(Transfer* t, size_t* nreadp, int* code)
{
    FtpConn* fc = fconn(t);
    PingPong* pp = &fc->pp;
    telk_socket_t sock = t->conn->sock[FIRSTSOCKET];
    size_t total = 0;
    // Counts rounds that brought neither a code nor new bytes; see the test of buffered data
    // below.
    int idle_rounds = 0;
    *code = 0;
    Telk_trace_feature(t, &Telk_trace_ftp, "getFTPResponse start");
    TELKcode rc = TELKE_OK;
    while (!*code && rc == TELKE_OK) {
        int64_t left = Telk_pp_state_timeout(t, pp, false);
        if (left <= 0) {
            Telk_failf(t, "FTP response timeout");
            rc = TELKE_OPERATION_TIMEDOUT;
            break;
        }
        // Bytes behind the last final line may already hold the next reply, and then waiting on
        // the socket could stall for nothing. After two rounds without progress they can only be
        // an unfinished line, so the loop goes back to waiting instead of spinning.
        bool buffered = pp->recvbuf.length() > pp->nfinal && idle_rounds < 2;
        if (!buffered && !Telk_conn_data_pending(t, FIRSTSOCKET)) {
            // Waits at most a second at a time, so that progress is updated regularly during a
            // long wait. With 2500 ms left it waits 1000, 1000 and then about 500.
            int64_t wait = left < 1000 ? left : 1000;
            // Writability matters just while part of a command is unsent; otherwise a writable
            // socket would wake the loop at once each time.
            int ready = Telk_socket_check(sock, TELK_SOCKET_BAD, pp->sendleft ? sock : TELK_SOCKET_BAD, wait);
            if (ready < 0) {
                Telk_failf(t, "FTP response aborted due to select/poll error: %d", errno);
                rc = TELKE_RECV_ERROR;
                break;
            }
            if (ready == 0) {
                // An error from the progress update lands in rc and ends the loop, which is how a
                // wait for a slow server can be aborted.
                rc = Telk_pgrs_update(t);
                continue;
            }
        }
        // The rest of the command has to go out first, as the server can't answer what it has not
        // received.
        rc = Telk_pp_flushsend(t, pp);
        if (rc != TELKE_OK)
            break;
        size_t before = pp->recvbuf.length();
        size_t n = 0;
        rc = readresp(t, fc, code, &n);
        total += n;
        idle_rounds = (!*code && pp->recvbuf.length() == before) ? idle_rounds + 1 : 0;
    }
    // Cleared on failure too, so that a reply which did not come is not waited for a second time.
    pp->pending_resp = false;
    *nreadp = total;
    Telk_trace_feature(t, &Telk_trace_ftp, "getFTPResponse -> result=%d, nread=%zu, ftpcode=%d", rc, total,
                       *code);
    return rc;
}

// ---- Header lines for the application

TELKcode write_header(Transfer* t, char const* line)
{
    return Telk_client_write(t, WRITE_HEADER, line, std::strlen(line));
}

// ---- Login

TELKcode send_user(Transfer* t, FtpConn* fc)
{
    char const* user = t->conn->user ? t->conn->user : "";
    TELK_TRY(sendf(t, fc, "USER %s", user));
    // Gives this login one try of the alternative command, which user_pass_resp marks as used.
    fc->trying_alternative = false;
    set_state(t, fc, FtpState::User);
    return TELKE_OK;
}

// Ends the connect phase: Telk_ftp_multi_statemach reports done as soon as the state is Stop.
TELKcode connect_done(Transfer* t, FtpConn* fc)
{
    set_state(t, fc, FtpState::Stop);
    Telk_trace_feature(t, &Telk_trace_ftp, "[%s] protocol connect phase DONE", state_name(fc));
    return TELKE_OK;
}

// Goes on after a successful login. With TLS on the control connection the order is PBSZ, PROT,
// optionally CCC and then PWD; without it PWD follows directly. FTP requires PBSZ before PROT,
// hence the detour even though the size sent is 0.
TELKcode logged_in(Transfer* t, FtpConn* fc)
{
    if (fc->ssl_control) {
        TELK_TRY(sendf(t, fc, "PBSZ %d", 0));
        set_state(t, fc, FtpState::Pbsz);
        return TELKE_OK;
    }
    TELK_TRY(sendf(t, fc, "PWD"));
    set_state(t, fc, FtpState::Pwd);
    return TELKE_OK;
}

// Handles the replies to USER, PASS and the alternative command. 331 after USER asks for the
// password, 2xx means logged in and 332 asks for an account. Anything else tries the alternative
// command once and then fails. A 331 in answer to PASS counts as a refusal, which avoids sending
// the password again.
TELKcode user_pass_resp(Transfer* t, FtpConn* fc, int code)
{
    if (code == 331 && fc->state == FtpState::User) {
        TELK_TRY(sendf(t, fc, "PASS %s", t->conn->passwd ? t->conn->passwd : ""));
        set_state(t, fc, FtpState::Pass);
        return TELKE_OK;
    }
    if (code / 100 == 2)
        return logged_in(t, fc);
    if (code == 332) {
        char const* account = t->set.str[STRING_FTP_ACCOUNT];
        if (account) {
            TELK_TRY(sendf(t, fc, "ACCT %s", account));
            set_state(t, fc, FtpState::Acct);
            return TELKE_OK;
        }
        Telk_failf(t, "ACCT requested but none available");
        return TELKE_LOGIN_DENIED;
    }
    char const* alt = t->set.str[STRING_FTP_ALTERNATIVE_TO_USER];
    if (alt && !fc->trying_alternative) {
        TELK_TRY(sendf(t, fc, "%s", alt));
        fc->trying_alternative = true;
        // Back to User, so that a 331 in reply to the alternative command still leads to PASS.
        set_state(t, fc, FtpState::User);
        return TELKE_OK;
    }
    Telk_failf(t, "Access denied: %03d", code);
    return TELKE_LOGIN_DENIED;
}

// Starts the TLS negotiation with the preferred mechanism. With TELKFTPAUTH_TLS count1 is 1 and
// count2 is -1, so "TLS" is tried and then "SSL"; otherwise count1 is 0 and count2 is 1, and the
// order is reversed. A setting beyond TELKFTPAUTH_TLS is refused before anything is sent.
TELKcode start_auth(Transfer* t, FtpConn* fc)
{
    if (t->set.ftpsslauth > TELKFTPAUTH_TLS) {
        Telk_failf(t, "unsupported parameter to TELKOPT_FTPSSLAUTH: %d", int(t->set.ftpsslauth));
        return TELKE_UNKNOWN_OPTION;
    }
    int first = t->set.ftpsslauth == TELKFTPAUTH_TLS ? 1 : 0;
    fc->count2 = first ? -1 : 1; // the step to the other mechanism
    fc->count1 = first;
    fc->count3 = 0;
    TELK_TRY(sendf(t, fc, "AUTH %s", kAuthNames[first]));
    set_state(t, fc, FtpState::Auth);
    return TELKE_OK;
}

// On 234 or 334 it adds TLS to the control connection, finishes the handshake and starts the
// login. On a refusal it tries the other mechanism once. When both are refused it logs in without
// TLS, unless the setting demands it.
TELKcode auth_resp(Transfer* t, FtpConn* fc, int code)
{
    if (fc->pp.overflow) {
        // Bytes after the answer to AUTH would be read as if they came over TLS.
        Telk_failf(t, "Server sent data after the AUTH response");
        return TELKE_WEIRD_SERVER_REPLY;
    }
    if (code == 234 || code == 334) {
        Connection* conn = t->conn;
        // The filter is added just once; the blocking connect after it runs the handshake, so that
        // USER and PASS are sent encrypted.
        if (!Telk_conn_is_ssl(conn, FIRSTSOCKET)) {
            TELKcode rc = Telk_ssl_cf_add(t, conn, FIRSTSOCKET);
            if (rc != TELKE_OK)
                return rc == TELKE_OUT_OF_MEMORY ? rc : TELKE_USE_SSL_FAILED;
        }
        bool done = false;
        TELK_TRY(Telk_conn_connect(t, FIRSTSOCKET, Blocking::Yes, &done));
        if (!done)
            return TELKE_USE_SSL_FAILED;
        fc->ssl_control = true;
        // The data connection stays unencrypted until PROT is accepted later in the login.
        fc->ssl_data = false;
        Telk_infof(t, "TLS on the control connection");
        return send_user(t, fc);
    }
    // count3 allows a single retry. The state stays Auth, so the answer to the second mechanism
    // returns to this function.
    if (fc->count3 < 1) {
        ++fc->count3;
        fc->count1 += fc->count2;
        TELK_TRY(sendf(t, fc, "AUTH %s", kAuthNames[fc->count1]));
        return TELKE_OK;
    }
    // Settings above TRY make TLS a condition, so the login must not go on in plain text.
    if (t->set.use_ssl > TELKUSESSL_TRY) {
        Telk_failf(t, "AUTH refused: TLS required");
        return TELKE_USE_SSL_FAILED;
    }
    return send_user(t, fc);
}

// Stores the login directory, which later serves to return to the start on a reused connection.
// The parser yields null for a reply without a usable quoted path; that is logged and the connect
// still succeeds.
TELKcode pwd_resp(Transfer* t, FtpConn* fc, int code)
{
    if (code == 257) {
        char* dir = nullptr;
        TELK_TRY(Telk_ftp_parse_pwd(reply_text(fc), &dir));
        if (dir) {
            tfree(fc->entrypath);
            fc->entrypath = dir;
            Telk_infof(t, "Entry path is '%s'", dir);
            tfree(t->info.ftp_entry_path);
            t->info.ftp_entry_path = tstrdup(dir);
            if (!t->info.ftp_entry_path)
                return TELKE_OUT_OF_MEMORY;
            // An entry path without a leading slash hints at a system with other path rules, so
            // SYST asks which one. The test of server_os keeps the second PWD, sent after SITE
            // NAMEFMT, from starting another round.
            if (!fc->server_os && dir[0] != '/') {
                TELK_TRY(sendf(t, fc, "SYST"));
                set_state(t, fc, FtpState::Syst);
                return TELKE_OK;
            }
        } else {
            Telk_infof(t, "Failed to figure out path");
        }
    }
    return connect_done(t, fc);
}

// Takes the first word of a 215 reply as the system name. For OS/400 it switches the name format,
// and statemachine then repeats PWD, since the entry path is now written differently. Other
// systems, and other codes, finish the connect phase.
TELKcode syst_resp(Transfer* t, FtpConn* fc, int code)
{
    if (code == 215) {
        char const* p = reply_text(fc);
        while (*p == ' ')
            ++p;
        size_t n = 0;
        while (p[n] && p[n] != ' ' && p[n] != '\r' && p[n] != '\n')
            ++n;
        char* os = static_cast<char*>(tmemdup0(p, n));
        if (!os)
            return TELKE_OUT_OF_MEMORY;
        tfree(fc->server_os);
        fc->server_os = os;
        if (ascii_equal_nocase(os, "OS/400")) {
            TELK_TRY(sendf(t, fc, "SITE NAMEFMT 1"));
            set_state(t, fc, FtpState::Namefmt);
            return TELKE_OK;
        }
    }
    return connect_done(t, fc);
}

// ---- The path of the URL

// Splits the URL path into the directories to walk and the file name.
TELKcode parse_url_path(Transfer* t)
{
    FtpConn* fc = fconn(t);
    FtpTransfer* ft = ftrans(t);
    fc->ctl_valid = false;
    fc->cwdfail = false;
    // Drops what a previous transfer on this connection left, before the new path is decoded.
    free_dirs(fc);
    tfree_and_null(fc->decoded_path);
    size_t dlen = 0;
    char* raw = nullptr;
    // Decoding comes before splitting, so an encoded slash (%2F) separates directories too:
    // "%2Fetc/x" decodes to "/etc/x" and starts at the root. Control characters are rejected,
    // because a decoded line break would end the command and begin another.
    TELKcode rc = url_decode(ft->path, 0, &raw, &dlen, DECODE_REJECT_CONTROL);
    if (rc != TELKE_OK) {
        if (rc != TELKE_OUT_OF_MEMORY)
            Telk_failf(t, "path contains control characters");
        return rc;
    }
    fc->decoded_path = raw;
    uint8_t method = t->set.ftp_filemethod;
    char const* file = nullptr;
    switch (method) {
    // No directory change: the whole path is the file name, "a/b/c.txt" for instance. A path that
    // ends with a slash has no file and is listed by state_list.
    case TELKFTPMETHOD_NOCWD:
        if (dlen && raw[dlen - 1] != '/')
            file = raw;
        break;
    case TELKFTPMETHOD_SINGLECWD: {
        char const* slash = std::strrchr(raw, '/');
        if (slash) {
            // One CWD for everything before the last slash: "a/b/c.txt" gives the directory "a/b"
            // and the file "c.txt". For "/c.txt" the part before the slash is empty, so the slash
            // itself is kept to mean the root.
            size_t n = slash == raw ? 1 : size_t(slash - raw);
            fc->dirs = create_array<char*>(1);
            if (!fc->dirs)
                return TELKE_OUT_OF_MEMORY;
            fc->dirs[0] = static_cast<char*>(tmemdup0(raw, n));
            if (!fc->dirs[0])
                return TELKE_OUT_OF_MEMORY;
            // Raised after the entry exists, so that free_dirs never sees an unfilled slot.
            fc->dirdepth = 1;
            file = slash + 1;
        } else {
            file = raw;
        }
        break;
    }
    // One CWD for each component: "a/b/c.txt" gives "a", "b" and the file "c.txt", while "/x/y"
    // gives "/", "x" and the file "y". Empty components as in "a//b" are dropped.
    default: {
        int slashes = 0;
        for (char const* p = raw; *p; ++p)
            slashes += *p == '/';
        if (slashes) {
            // One slot per slash is an upper bound, as each slash ends at most one directory.
            fc->dirs = create_array<char*>(size_t(slashes));
            if (!fc->dirs)
                return TELKE_OUT_OF_MEMORY;
        }
        char const* p = raw;
        char const* slash;
        while ((slash = std::strchr(p, '/'))) {
            size_t n = size_t(slash - p);
            if (n == 0 && p == raw)
                n = 1; // a leading slash: the root directory
            if (n) {
                char* d = static_cast<char*>(tmemdup0(p, n));
                if (!d)
                    return TELKE_OUT_OF_MEMORY;
                fc->dirs[fc->dirdepth++] = d;
            }
            p = slash + 1;
        }
        file = p;
        break;
    }
    }
    // An empty name, as after a trailing slash, leaves fc->file null, which the rest of the code
    // takes as a directory listing.
    if (file && *file) {
        fc->file = tstrdup(file);
        if (!fc->file)
            return TELKE_OUT_OF_MEMORY;
    }
    if (t->set.bits1.upload && !fc->file && ft->kind == FtpKind::Body) {
        Telk_failf(t, "Uploading to a URL without a filename");
        return TELKE_URL_MALFORMAT;
    }
    fc->cwddone = false;
    // An absolute path used without CWD is independent of the current directory.
    if (method == TELKFTPMETHOD_NOCWD && raw[0] == '/') {
        fc->cwddone = true;
    } else {
        // A new connection is in its login directory, written as the empty path. A reused one is
        // in prevpath, or in an unknown place if that is null, and then the directories are walked
        // again.
        char const* prev = t->conn->bits.reuse ? fc->prevpath : "";
        if (prev) {
            // The directory part is the decoded path without the file name: "a/b/c.txt" has 9
            // characters, minus 5 gives n = 4 and "a/b/". Telk_ftp_done cuts prevpath in the same
            // way, so the two must be changed together. Without CWD n is 0, which matches just the
            // login directory.
            size_t n = method == TELKFTPMETHOD_NOCWD ? 0 : dlen - (fc->file ? std::strlen(fc->file) : 0);
            if (std::strlen(prev) == n && !std::strncmp(prev, raw, n)) {
                Telk_infof(t, "Request has same path as previous transfer");
                fc->cwddone = true;
            }
        }
    }
    return TELKE_OK;
}

// ---- The DO phase commands

TELKcode state_cwd_start(Transfer* t, FtpConn* fc);
TELKcode state_mdtm(Transfer* t, FtpConn* fc);
TELKcode state_retr_start(Transfer* t, FtpConn* fc, int64_t filesize);
TELKcode upload_setup(Transfer* t, FtpConn* fc, bool sizechecked);
TELKcode prepare_transfer(Transfer* t, FtpConn* fc);

// Gives the option list that belongs to a quote state, and null for other states, which quote_cmd
// treats as an empty list.
telk_slist* quote_list(Transfer* t, FtpState s)
{
    switch (s) {
    case FtpState::Quote: return t->set.quote;
    case FtpState::RetrPrequote:
    case FtpState::StorPrequote: return t->set.prequote;
    case FtpState::Postquote: return t->set.postquote;
    default: return nullptr;
    }
}

// Sends the next command of a quote list, or goes on with what follows the list. init starts at
// the first entry; later calls from quote_resp advance count1 and find the entry by walking the
// list again. An empty list therefore moves on at once, and this function acts as the junction
// between the quote, CWD, size and upload steps.
TELKcode quote_cmd(Transfer* t, FtpConn* fc, bool init, FtpState s)
{
    if (init)
        fc->count1 = 0;
    else
        ++fc->count1;
    telk_slist* item = quote_list(t, s);
    for (int i = 0; item && i < fc->count1; ++i)
        item = item->next;
    if (item) {
        char const* cmd = item->data;
        fc->count2 = 0;
        // A leading "*" is not sent; it marks a command whose failure is tolerated, which
        // quote_resp reads from count2.
        if (cmd[0] == '*') {
            ++cmd;
            fc->count2 = 1; // may fail
        }
        TELK_TRY(sendf(t, fc, "%s", cmd));
        set_state(t, fc, s);
        return TELKE_OK;
    }
    FtpTransfer* ft = ftrans(t);
    switch (s) {
    case FtpState::Quote: return state_cwd_start(t, fc);
    case FtpState::RetrPrequote:
        // Without a body the prequote commands still run, since prepare_transfer comes here as
        // well, but no transfer command follows them.
        if (ft->kind != FtpKind::Body) {
            set_state(t, fc, FtpState::Stop);
            return TELKE_OK;
        }
        if (fc->known_filesize != -1) {
            ft->downloadsize = fc->known_filesize;
            return state_retr_start(t, fc, fc->known_filesize);
        }
        // With the length ignored, or in ASCII mode where the bytes sent can differ from the size
        // on the server, asking for SIZE gains nothing, so RETR goes out directly.
        if (t->set.bits1.ignorecl || t->state.prefer_ascii) {
            TELK_TRY(sendf(t, fc, "RETR %s", fc->file));
            set_state(t, fc, FtpState::Retr);
            return TELKE_OK;
        }
        TELK_TRY(sendf(t, fc, "SIZE %s", fc->file));
        set_state(t, fc, FtpState::RetrSize);
        return TELKE_OK;
    case FtpState::StorPrequote: return upload_setup(t, fc, false);
    default: set_state(t, fc, FtpState::Stop); return TELKE_OK;
    }
}

// Judges the reply to one quote command and continues with the list of the same state. Codes from
// 400 up fail the transfer unless the command carried the "*" mark.
TELKcode quote_resp(Transfer* t, FtpConn* fc, int code)
{
    if (code >= 400 && !fc->count2) {
        Telk_failf(t, "QUOT command failed with %03d", code);
        set_state(t, fc, FtpState::Stop);
        return TELKE_QUOTE_ERROR;
    }
    return quote_cmd(t, fc, false, fc->state);
}

// Starts walking to the directory of the URL, or goes directly to MDTM when there is nowhere to
// go.
TELKcode state_cwd_start(Transfer* t, FtpConn* fc)
{
    if (fc->cwddone)
        return state_mdtm(t, fc);
    fc->count2 = 0;
    // On a reused connection the current directory is that of the last transfer, so a relative
    // path must start again from the entry path. An absolute first directory makes that detour
    // needless. cwdcount 0 lets cwd_resp begin with dirs[0].
    if (t->conn->bits.reuse && fc->entrypath && !(fc->dirdepth && fc->dirs[0][0] == '/')) {
        fc->cwdcount = 0;
        TELK_TRY(sendf(t, fc, "CWD %s", fc->entrypath));
        set_state(t, fc, FtpState::Cwd);
        return TELKE_OK;
    }
    if (fc->dirdepth) {
        // dirs[0] is sent here, so the next one cwd_resp sends is dirs[1].
        fc->cwdcount = 1;
        TELK_TRY(sendf(t, fc, "CWD %s", fc->dirs[0]));
        set_state(t, fc, FtpState::Cwd);
        return TELKE_OK;
    }
    return state_mdtm(t, fc);
}

// After a success it sends the next directory, or moves on once cwdcount has reached dirdepth.
// After a failure it may create the directory and try again. With "a" and "b" on a new connection
// the commands are CWD a, CWD b and then the MDTM step.
TELKcode cwd_resp(Transfer* t, FtpConn* fc, int code)
{
    if (code / 100 == 2) {
        fc->count2 = 0;
        if (fc->cwdcount < fc->dirdepth) {
            TELK_TRY(sendf(t, fc, "CWD %s", fc->dirs[fc->cwdcount++]));
            return TELKE_OK;
        }
        return state_mdtm(t, fc);
    }
    // count2 allows one MKD for each directory, as it is cleared by the next successful CWD; a CWD
    // that fails again after the MKD ends the transfer. cwdcount - 1 is the directory that has
    // just failed.
    if (t->set.ftp_create_missing_dirs && fc->cwdcount > 0 && !fc->count2) {
        fc->count2 = 1;
        fc->count3 = t->set.ftp_create_missing_dirs == TELKFTP_CREATE_DIR_RETRY ? 1 : 0;
        TELK_TRY(sendf(t, fc, "MKD %s", fc->dirs[fc->cwdcount - 1]));
        set_state(t, fc, FtpState::Mkd);
        return TELKE_OK;
    }
    Telk_failf(t, "Server denied you to change to the given directory");
    fc->cwdfail = true;
    return TELKE_REMOTE_ACCESS_DENIED;
}

// Repeats the CWD after the MKD. In retry mode count3 is 1, so a first failed MKD is forgiven (1
// <= 0 is false) and CWD is still tried, which helps when another client has created the directory
// meanwhile. With count3 at 0 the failure is final.
TELKcode mkd_resp(Transfer* t, FtpConn* fc, int code)
{
    if (code / 100 != 2 && fc->count3-- <= 0) {
        Telk_failf(t, "Failed to MKD dir: %03d", code);
        return TELKE_REMOTE_ACCESS_DENIED;
    }
    set_state(t, fc, FtpState::Cwd);
    return sendf(t, fc, "CWD %s", fc->dirs[fc->cwdcount - 1]);
}

TELKcode set_type(Transfer* t, FtpConn* fc, bool ascii, FtpState s);
TELKcode type_resp(Transfer* t, FtpConn* fc, int code);

// Sets the type before the size is asked for when no body is wanted, because servers may report a
// different SIZE for A and I. In other cases TYPE waits until the transfer command, and the code 0
// passed on means that no reply is to be judged.
TELKcode state_type(Transfer* t, FtpConn* fc)
{
    FtpTransfer* ft = ftrans(t);
    char want = t->set.bits1.prefer_ascii ? 'A' : 'I';
    if (t->set.bits1.opt_no_body && fc->file && fc->transfertype != want) {
        ft->kind = FtpKind::Info;
        return set_type(t, fc, want == 'A', FtpState::Type);
    }
    return type_resp(t, fc, 0);
}

// Asks for the modification time if the application wants it or a time condition needs it. Both
// need a file name, so a directory skips this step.
TELKcode state_mdtm(Transfer* t, FtpConn* fc)
{
    if ((t->set.bits1.get_filetime || t->set.timecondition) && fc->file) {
        TELK_TRY(sendf(t, fc, "MDTM %s", fc->file));
        set_state(t, fc, FtpState::Mdtm);
        return TELKE_OK;
    }
    return state_type(t, fc);
}

// Expects two decimal digits, which the caller has checked: "37" gives 3 * 10 + 7 = 37.
int two_digits(char const* p)
{
    return (p[0] - '0') * 10 + (p[1] - '0');
}

// Reads the file time from a 213 reply, reports it and applies the time condition. The reply needs
// at least 14 leading digits: four for the year and two each for month, day, hour, minute and
// second. A failed or unknown MDTM is just logged, since the transfer can go on without the time.
TELKcode mdtm_resp(Transfer* t, FtpConn* fc, int code)
{
    FtpTransfer* ft = ftrans(t);
    if (code == 213) {
        char const* p = reply_text(fc);
        size_t n = 0;
        while (p[n] >= '0' && p[n] <= '9')
            ++n;
        if (n >= 14) {
            int year = two_digits(p) * 100 + two_digits(p + 2);
            int month = two_digits(p + 4), day = two_digits(p + 6), hour = two_digits(p + 8),
                minute = two_digits(p + 10), second = two_digits(p + 12);
            // Seconds up to 60 let a leap second through.
            if (month <= 12 && day <= 31 && hour <= 23 && minute <= 59 && second <= 60) {
                char text[40];
                Telk_msnprintf(text, sizeof text, "%04d%02d%02d %02d:%02d:%02d GMT", year, month, day, hour,
                               minute, second);
                time_t when = date_parse_capped(text);
                t->info.filetime = int64_t(when);
                // Without a body the application gets the time as an HTTP-like header line. A
                // negative result of the date parser means there is no usable time.
                if (t->set.bits1.opt_no_body && fc->file && t->set.bits1.get_filetime && when >= 0) {
                    struct tm tm;
                    TELK_TRY(time_to_utc(when, &tm));
                    char header[128];
                    Telk_msnprintf(header, sizeof header,
                                   "Last-Modified: %s, %02d %s %4d %02d:%02d:%02d GMT\r\n",
                                   weekday_names_short[weekday_index(tm)], tm.tm_mday, month_names[tm.tm_mon],
                                   tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
                    TELK_TRY(write_header(t, header));
                }
            }
        }
    } else if (code == 550) {
        Telk_infof(t, "MDTM failed: file does not exist or permission problem, continuing");
    } else {
        Telk_infof(t, "unsupported MDTM reply format");
    }
    if (t->set.timecondition) {
        int64_t filetime = t->info.filetime;
        // The comparison needs both times. If either is missing the file is transferred, as
        // nothing shows that the condition is unmet.
        if (filetime > 0 && t->set.timevalue > 0) {
            bool unmet;
            if (t->set.timecondition == TELK_TIMECOND_IFUNMODSINCE) {
                unmet = filetime > t->set.timevalue;
                if (unmet)
                    Telk_infof(t, "The requested document is not old enough");
            } else {
                // Equal times count as not modified, so a file exactly as old as the given time is
                // not fetched. Every condition other than "unmodified since" ends up in this
                // branch.
                unmet = filetime <= t->set.timevalue;
                if (unmet)
                    Telk_infof(t, "The requested document is not new enough");
            }
            if (unmet) {
                // None together with Stop ends the DO phase successfully without a data
                // connection; timecond tells the application why no body came.
                ft->kind = FtpKind::None;
                t->info.timecond = true;
                set_state(t, fc, FtpState::Stop);
                return TELKE_OK;
            }
        } else {
            Telk_infof(t, "Skipping time comparison");
        }
    }
    return state_type(t, fc);
}

// Changes the transfer type if needed and continues according to state s. s is set first, because
// type_resp chooses the next step from fc->state, also when it is called directly with an assumed
// 200 for a type already in effect.
TELKcode set_type(Transfer* t, FtpConn* fc, bool ascii, FtpState s)
{
    char want = ascii ? 'A' : 'I';
    set_state(t, fc, s);
    if (fc->transfertype == want)
        return type_resp(t, fc, 200);
    TELK_TRY(sendf(t, fc, "TYPE %c", want));
    fc->transfertype = want;
    return TELKE_OK;
}

TELKcode state_size(Transfer* t, FtpConn* fc);
TELKcode state_list(Transfer* t, FtpConn* fc);

// Checks the reply to TYPE and chooses the step that follows it: listing, download prequotes,
// upload prequotes or, for the early TYPE, the size. Code 0 comes from state_type, where nothing
// was sent.
TELKcode type_resp(Transfer* t, FtpConn* fc, int code)
{
    if (code) {
        if (code / 100 != 2) {
            Telk_failf(t, "Couldn't set desired mode");
            return TELKE_FTP_COULDNT_SET_TYPE;
        }
        if (code != 200)
            Telk_infof(t, "Got a %03d response code instead of the assumed 200", code);
    }
    switch (fc->state) {
    case FtpState::ListType: return state_list(t, fc);
    case FtpState::RetrType: return quote_cmd(t, fc, true, FtpState::RetrPrequote);
    case FtpState::StorType: return quote_cmd(t, fc, true, FtpState::StorPrequote);
    default: return state_size(t, fc);
    }
}

// For a request without a body REST 0 merely tests whether the server can resume; rest_resp turns
// a 350 into an "Accept-ranges" header line.
TELKcode state_rest(Transfer* t, FtpConn* fc)
{
    FtpTransfer* ft = ftrans(t);
    if (ft->kind != FtpKind::Body && fc->file) {
        TELK_TRY(sendf(t, fc, "REST %d", 0));
        set_state(t, fc, FtpState::Rest);
        return TELKE_OK;
    }
    return prepare_transfer(t, fc);
}

// Sends SIZE when information about a file is wanted without its body. Body transfers ask later,
// in quote_cmd after the prequotes.
TELKcode state_size(Transfer* t, FtpConn* fc)
{
    FtpTransfer* ft = ftrans(t);
    if (ft->kind == FtpKind::Info && fc->file) {
        TELK_TRY(sendf(t, fc, "SIZE %s", fc->file));
        set_state(t, fc, FtpState::Size);
        return TELKE_OK;
    }
    return state_rest(t, fc);
}

// The size of a 213 reply: the digits that end the line.
int64_t size_of_213(char const* line, size_t len)
{
    size_t end = len;
    while (end && (line[end - 1] == '\n' || line[end - 1] == '\r'))
        --end;
    size_t start = end;
    // The limit of 4 keeps the digits of the reply code out: "213 1234" gives 1234. Reading from
    // the end also copes with text placed before the number.
    while (start > 4 && line[start - 1] >= '0' && line[start - 1] <= '9')
        --start;
    if (start == end)
        return -1;
    int64_t v = 0;
    for (size_t i = start; i < end; ++i) {
        // Stops before the multiplication could overflow and reports the size as unknown.
        if (v > (INT64_MAX - 9) / 10)
            return -1;
        v = v * 10 + (line[i] - '0');
    }
    return v;
}

// Serves the three uses of SIZE: a header line for a request without a body, the length of a
// download and the resume offset of an upload. A code other than 213 leaves the size at -1.
TELKcode size_resp(Transfer* t, FtpConn* fc, int code)
{
    int64_t size = -1;
    // A 550 ends the first two uses with "not found". For an upload it merely means that there is
    // no remote file yet, and the size stays -1.
    if (code == 213)
        size = size_of_213(Telk_pp_final_line(&fc->pp), fc->pp.nfinal);
    else if (code == 550 && fc->state != FtpState::StorSize) {
        Telk_failf(t, "The file does not exist");
        return TELKE_REMOTE_FILE_NOT_FOUND;
    }
    switch (fc->state) {
    case FtpState::Size:
        if (size != -1) {
            char header[64];
            Telk_msnprintf(header, sizeof header, "Content-Length: %lld\r\n", static_cast<long long>(size));
            TELK_TRY(write_header(t, header));
        }
        Telk_pgrs_set_download_size(t, size);
        return state_rest(t, fc);
    case FtpState::RetrSize: Telk_pgrs_set_download_size(t, size); return state_retr_start(t, fc, size);
    // The remote size becomes the offset. A size of 0 or -1 makes upload_setup send a plain STOR
    // from the beginning.
    default: t->req.resume_from = size; return upload_setup(t, fc, true);
    }
}

// For a download that resumes, 350 is required before RETR; going on without it would deliver the
// file from its start. For the probe any reply will do, and it affects just the header line.
TELKcode rest_resp(Transfer* t, FtpConn* fc, int code)
{
    if (fc->state == FtpState::RetrRest) {
        if (code != 350) {
            Telk_failf(t, "Couldn't use REST");
            return TELKE_FTP_COULDNT_USE_REST;
        }
        TELK_TRY(sendf(t, fc, "RETR %s", fc->file));
        set_state(t, fc, FtpState::Retr);
        return TELKE_OK;
    }
    if (code == 350)
        TELK_TRY(write_header(t, "Accept-ranges: bytes\r\n"));
    return prepare_transfer(t, fc);
}

// Applies the size limit and the resume offset, then sends REST or RETR. filesize is -1 when
// unknown, and in that case neither the limit nor the range checks apply.
TELKcode state_retr_start(Transfer* t, FtpConn* fc, int64_t filesize)
{
    FtpTransfer* ft = ftrans(t);
    Telk_trace_feature(t, &Telk_trace_ftp, "[%s] ftp_state_retr()", state_name(fc));
    if (t->set.max_filesize && filesize != -1 && filesize > t->set.max_filesize) {
        Telk_failf(t, "Maximum file size exceeded");
        return TELKE_FILESIZE_EXCEEDED;
    }
    ft->downloadsize = filesize;
    int64_t resume = t->req.resume_from;
    if (resume) {
        if (filesize == -1) {
            Telk_infof(t, "ftp server does not support SIZE");
        } else if (resume < 0) {
            if (filesize < -resume) {
                Telk_failf(t, "Offset (%lld) was beyond file size (%lld)", static_cast<long long>(resume),
                           static_cast<long long>(filesize));
                return TELKE_BAD_DOWNLOAD_RESUME;
            }
            // A negative offset counts from the end: with 1000 bytes and -200, max_download
            // becomes 200 and the offset 800. Storing the offset back lets later code see the
            // absolute position.
            t->req.max_download = -resume;
            resume = filesize + resume;
            t->req.resume_from = resume;
        } else {
            if (filesize < resume) {
                Telk_failf(t, "Offset (%lld) was beyond file size (%lld)", static_cast<long long>(resume),
                           static_cast<long long>(filesize));
                return TELKE_BAD_DOWNLOAD_RESUME;
            }
            // The rest of the file, unless a range asked for less.
            int64_t rest = filesize - resume;
            // With 1000 bytes and offset 300 the rest is 700. An open end (-1) becomes 700, while
            // a range that asked for 200 bytes keeps its 200.
            if (t->req.max_download < 0 || t->req.max_download > rest)
                t->req.max_download = rest;
        }
        // The offset equals the file size, so nothing is left to fetch. This counts as a success
        // without a data transfer.
        if (t->req.max_download == 0) {
            Telk_xfer_setup_nop(t);
            Telk_infof(t, "File already completely downloaded");
            ft->kind = FtpKind::None;
            set_state(t, fc, FtpState::Stop);
            return TELKE_OK;
        }
        Telk_infof(t, "Instructs server to resume from offset %lld", static_cast<long long>(resume));
        TELK_TRY(sendf(t, fc, "REST %lld", static_cast<long long>(resume)));
        set_state(t, fc, FtpState::RetrRest);
        return TELKE_OK;
    }
    TELK_TRY(sendf(t, fc, "RETR %s", fc->file));
    set_state(t, fc, FtpState::Retr);
    return TELKE_OK;
}

// Sends STOR or APPE, after working out where to resume. The first call has sizechecked false; if
// the offset is negative it asks for SIZE, and size_resp calls again with the remote size in
// resume_from and sizechecked true.
TELKcode upload_setup(Transfer* t, FtpConn* fc, bool sizechecked)
{
    FtpTransfer* ft = ftrans(t);
    bool append = t->set.bits1.remote_append;
    int64_t resume = t->req.resume_from;
    if ((resume && !sizechecked) || (resume > 0 && sizechecked)) {
        if (resume < 0) {
            TELK_TRY(sendf(t, fc, "SIZE %s", fc->file));
            set_state(t, fc, FtpState::StorSize);
            return TELKE_OK;
        }
        append = true;
        // With a known input length an offset at or past its end leaves nothing to send, and the
        // upload counts as done.
        if (t->infile_size > 0 && t->infile_size - resume <= 0) {
            Telk_infof(t, "File already completely uploaded");
            Telk_xfer_setup_nop(t);
            ft->kind = FtpKind::None;
            set_state(t, fc, FtpState::Stop);
            return TELKE_OK;
        }
        // The input moves forward by the offset: seeking, or reading and dropping what is before it.
        if (!t->reader_stack)
            TELK_TRY(Telk_reader_set_fread(t, t->infile_size));
        TELKcode rc = Telk_reader_resume_from(t, resume);
        if (rc != TELKE_OK)
            return rc == TELKE_OUT_OF_MEMORY ? rc : TELKE_FTP_COULDNT_USE_REST;
        // The length now counts what remains: 1000 bytes resumed at 400 leave 600, which is what
        // the progress meter and the check in Telk_ftp_done compare against.
        if (t->infile_size > 0)
            t->infile_size -= resume;
    }
    TELK_TRY(sendf(t, fc, append ? "APPE %s" : "STOR %s", fc->file));
    set_state(t, fc, FtpState::Stor);
    return TELKE_OK;
}

// Sends the listing command: a custom request if set, else NLST for names only or LIST. Without
// CWD the connection is not in the wanted directory, so that directory is passed as an argument,
// "a/b" for the path "a/b/".
TELKcode state_list(Transfer* t, FtpConn* fc)
{
    char* arg = nullptr;
    if (t->set.ftp_filemethod == TELKFTPMETHOD_NOCWD && fc->decoded_path && *fc->decoded_path) {
        char const* p = fc->decoded_path;
        char const* slash = std::strrchr(p, '/');
        if (slash) {
            // For a slash at the start the argument is "/" itself, not an empty string, which
            // would list the current directory.
            size_t n = slash == p ? 1 : size_t(slash - p);
            arg = static_cast<char*>(tmemdup0(p, n));
            if (!arg)
                return TELKE_OUT_OF_MEMORY;
        }
    }
    char const* cmd = t->set.str[STRING_CUSTOMREQUEST] ? t->set.str[STRING_CUSTOMREQUEST]
                      : ftrans(t)->list_only           ? "NLST"
                                                       : "LIST";
    TELKcode rc = sendf(t, fc, "%s%s%s", cmd, arg ? " " : "", arg ? arg : "");
    // Released before the result is looked at, so that the error path does not leak it.
    tfree(arg);
    TELK_TRY(rc);
    set_state(t, fc, FtpState::List);
    return TELKE_OK;
}

// ---- The data connection

TELKcode start_data_transfer(Transfer* t, FtpConn* fc);
TELKcode state_use_pasv(Transfer* t, FtpConn* fc);
TELKcode state_use_port(Transfer* t, FtpConn* fc, int start);

// Closes the data socket, drops its filters and gives back the DNS reference. The filters have to
// go as well, because do_more_impl and Telk_ftp_done take an existing filter chain as a sign that
// there is a data connection.
void close_data(Transfer* t, FtpConn* fc)
{
    Telk_trace_feature(t, &Telk_trace_ftp, "[%s] closing DATA connection", state_name(fc));
    Telk_conn_close(t, SECONDARYSOCKET);
    Telk_conn_cf_discard_all(t, t->conn, SECONDARYSOCKET);
    if (fc->data_dns)
        Telk_resolv_unlink(t, &fc->data_dns);
}

// Decides how the data connection comes about: active mode opens a listening socket, passive mode
// asks the server for an address, after PRET if that is enabled. Requests without a body need no
// data connection and go straight to the prequotes.
TELKcode prepare_transfer(Transfer* t, FtpConn* fc)
{
    FtpTransfer* ft = ftrans(t);
    if (ft->kind != FtpKind::Body)
        return quote_cmd(t, fc, true, FtpState::RetrPrequote);
    if (t->set.bits1.ftp_use_port)
        return state_use_port(t, fc, CMD_EPRT);
    if (t->set.bits1.ftp_use_pret) {
        TELKcode rc;
        if (!fc->file)
            rc = sendf(t, fc, "PRET %s",
                       t->set.str[STRING_CUSTOMREQUEST] ? t->set.str[STRING_CUSTOMREQUEST]
                       : ftrans(t)->list_only           ? "NLST"
                                                        : "LIST");
        else if (t->set.bits1.upload)
            rc = sendf(t, fc, "PRET STOR %s", fc->file);
        else
            rc = sendf(t, fc, "PRET RETR %s", fc->file);
        TELK_TRY(rc);
        set_state(t, fc, FtpState::Pret);
        return TELKE_OK;
    }
    return state_use_pasv(t, fc);
}

// Asks the server for a data port. IPv6 forces EPSV, since a PASV reply has room for four address
// bytes only. count1 records the command, so that pasv_resp knows which reply format to expect.
TELKcode state_use_pasv(Transfer* t, FtpConn* fc)
{
    if (!fc->use_epsv && t->conn->bits.ipv6)
        fc->use_epsv = true;
    int cmd = fc->use_epsv ? CMD_EPSV : CMD_PASV;
    TELK_TRY(sendf(t, fc, "%s", cmd == CMD_EPSV ? "EPSV" : "PASV"));
    fc->count1 = cmd;
    set_state(t, fc, FtpState::Pasv);
    Telk_infof(t, "Connect data stream passively");
    return TELKE_OK;
}

// The address the control connection talks to, as text.
char const* control_address(Connection* conn)
{
    // Through a tunnel or SOCKS proxy remote_ip belongs to the proxy, so the server's host name is
    // used in its place.
    if (conn->bits.tunnel_proxy || conn->bits.socksproxy)
        return conn->host.name;
    return conn->primary.remote_ip;
}

// Falls back from EPSV to PASV, either after a refusal or after a data connection that failed. A
// direct IPv6 connection has no such fallback and fails. The old data connection and its error
// text are cleared first, so that neither shows up in the second attempt.
TELKcode disable_epsv(Transfer* t, FtpConn* fc)
{
    Connection* conn = t->conn;
    if (conn->bits.ipv6 && !(conn->bits.tunnel_proxy || conn->bits.socksproxy)) {
        Telk_failf(t, "Failed EPSV attempt, exiting");
        return TELKE_WEIRD_SERVER_REPLY;
    }
    Telk_infof(t, "Failed EPSV attempt. Disabling EPSV");
    fc->use_epsv = false;
    close_data(t, fc);
    Telk_clear_errorbuffer(t);
    TELK_TRY(sendf(t, fc, "%s", "PASV"));
    // Turns CMD_EPSV into CMD_PASV, which makes pasv_resp parse the next reply as a 227.
    ++fc->count1;
    set_state(t, fc, FtpState::Pasv);
    return TELKE_OK;
}

// Turns a 229 or 227 reply into a data connection being set up. It takes host and port from the
// reply, resolves the address to connect to and installs the filters; the connecting itself is
// left to do_more_impl. An EPSV refusal goes to disable_epsv.
TELKcode pasv_resp(Transfer* t, FtpConn* fc, int code)
{
    Connection* conn = t->conn;
    tfree_and_null(fc->newhost);
    char const* text = reply_text(fc);
    unsigned port = 0;
    char* host = nullptr;
    if (fc->count1 == CMD_EPSV && code == 229) {
        TELK_TRY(Telk_ftp_parse_epsv(text, &port));
        // A 229 reply carries a port and no address, so the host is that of the control
        // connection.
        host = tstrdup(control_address(conn));
    } else if (fc->count1 == CMD_PASV && code == 227) {
        unsigned char ip[4];
        TELKcode rc = Telk_ftp_parse_pasv(text, ip, &port);
        if (rc != TELKE_OK) {
            Telk_failf(t, "Couldn't interpret the 227-response");
            return rc;
        }
        // The address in a 227 may be a private one behind NAT; with this option just its port is
        // used.
        if (t->set.bits1.ftp_skip_ip) {
            Telk_infof(t, "Skip %u.%u.%u.%u for data connection, reuse %s instead", ip[0], ip[1], ip[2],
                       ip[3], conn->host.name);
            host = tstrdup(control_address(conn));
        } else {
            host = Telk_aprintf("%u.%u.%u.%u", ip[0], ip[1], ip[2], ip[3]);
        }
    } else if (fc->count1 == CMD_EPSV) {
        return disable_epsv(t, fc);
    } else {
        Telk_failf(t, "Bad PASV/EPSV response: %03d", code);
        return TELKE_FTP_WEIRD_PASV_REPLY;
    }
    if (!host)
        return TELKE_OUT_OF_MEMORY;
    fc->newhost = host;
    fc->newport = uint16_t(port);

    DnsEntry* dns = nullptr;
    char const* resolve_host = fc->newhost;
    int resolve_port = int(port);
    // Behind a proxy the TCP connection goes to the proxy, so that is the name to resolve. The
    // real target stays in newhost and newport and is recorded on the connection further down.
    if (conn->bits.proxy) {
        resolve_host = conn->bits.socksproxy ? conn->socks_proxy.host.name : conn->http_proxy.host.name;
        resolve_port = conn->bits.socksproxy ? conn->socks_proxy.port : conn->http_proxy.port;
    }
    ResolveResult rr = Telk_resolv(t, resolve_host, resolve_port, false, &dns);
    if (rr == ResolveResult::OutOfMemory)
        return TELKE_OUT_OF_MEMORY;
    if (rr != ResolveResult::Resolved || !dns) {
        if (dns)
            Telk_resolv_unlink(t, &dns);
        if (conn->bits.proxy) {
            Telk_failf(t, "cannot resolve proxy host %s:%hu", resolve_host, uint16_t(resolve_port));
            return TELKE_COULDNT_RESOLVE_PROXY;
        }
        Telk_failf(t, "cannot resolve new host %s:%hu", resolve_host, uint16_t(resolve_port));
        return TELKE_FTP_CANT_GET_HOST;
    }
    if (fc->data_dns)
        Telk_resolv_unlink(t, &fc->data_dns);
    // The reference is kept while the data connection needs the address, and close_data or the
    // disconnect gives it back. An older one is released first.
    fc->data_dns = dns;
    TELKcode rc = Telk_conn_setup(t, conn, SECONDARYSOCKET, dns, fc->ssl_data ? 1 : 0);
    if (rc != TELKE_OK) {
        Telk_resolv_unlink(t, &fc->data_dns);
        // A set-up that failed on an EPSV port may still work with PASV, so that is tried before
        // giving up.
        if (fc->count1 == CMD_EPSV && code == 229)
            return disable_epsv(t, fc);
        return rc;
    }
    if (t->set.bits1.verbose) {
        char ipbuf[ENDPOINT_IP_MAX] = "";
        int p = 0;
        if (dns->addr)
            (void)Telk_addr2string(dns->addr->addr, dns->addr->addrlen, ipbuf, &p);
        Telk_infof(t, "Connecting to %s (%s) port %d", fc->newhost, ipbuf, int(fc->newport));
    }
    tfree(conn->secondaryhostname);
    conn->secondaryhostname = tstrdup(fc->newhost);
    if (!conn->secondaryhostname)
        return TELKE_OUT_OF_MEMORY;
    conn->secondary.remote_port = fc->newport;
    // Stop ends the DO phase while do_more announces that the data connection is still to be
    // completed.
    conn->bits.do_more = true;
    set_state(t, fc, FtpState::Stop);
    return TELKE_OK;
}

// ---- Active mode

struct PortSpec {
    char addr[64];
    bool has_addr;
    // The ports to try, both ends included. 0 and 0 leave the choice to the system.
    unsigned first, last;
};

// Splits TELKOPT_FTPPORT into an address and a port range. False for an address too long.
bool parse_ftpport(char const* spec, PortSpec* out)
{
    out->addr[0] = 0;
    out->has_addr = false;
    out->first = out->last = 0;
    // A single character such as "-" stands for the default address, as does a missing option.
    if (!spec || std::strlen(spec) <= 1)
        return true;
    char const* ports = nullptr;
    char const* a = spec;
    size_t alen = 0;
    if (*spec == ':') {
        ports = spec;
    } else if (*spec == '[') {
        char const* close = std::strchr(spec, ']');
        if (close) {
            a = spec + 1;
            alen = size_t(close - a);
            ports = close + 1;
        }
    } else {
        char const* colon = std::strchr(spec, ':');
        unsigned char buf6[16];
        // Two or more colons and a valid IPv6 address mean there is no port part; otherwise the
        // first colon would be taken for the separator. An IPv6 address with a port has to be
        // written in brackets.
        if (colon && std::strchr(colon + 1, ':') && inet_pton(AF_INET6, spec, buf6) == 1) {
            alen = std::strlen(spec); // a bare IPv6 address
        } else if (colon) {
            // "eth0:5000-5010" gives the address "eth0" and the ports 5000 to 5010, while ":5000"
            // gives a port without an address.
            alen = size_t(colon - spec);
            ports = colon;
        } else {
            alen = std::strlen(spec);
        }
    }
    // Keeps the copy within addr, which holds 64 bytes including the terminator.
    if (alen >= 50)
        return false;
    if (alen) {
        std::memcpy(out->addr, a, alen);
        out->addr[alen] = 0;
        out->has_addr = true;
    }
    if (ports && *ports == ':') {
        char* end = nullptr;
        unsigned long first = std::strtoul(ports + 1, &end, 10);
        if (end != ports + 1 && first <= 65535) {
            unsigned long last = first;
            if (*end == '-') {
                char* end2 = nullptr;
                last = std::strtoul(end + 1, &end2, 10);
                // An unusable upper end reduces the range to its first port: "5000-x" means 5000.
                if (end2 == end + 1 || last > 65535)
                    last = first;
            }
            // A reversed range such as 5010-5000 is dropped, and the system chooses a port.
            if (first > last)
                first = last = 0;
            out->first = unsigned(first);
            out->last = unsigned(last);
        }
    }
    return true;
}

// Opens a listening socket and announces it with EPRT or PORT. start selects the command, so that
// port_resp can call again with CMD_PORT after a refused EPRT. Until the socket is handed to the
// listen filter, a failure after its creation goes through fail, which closes it and sets Stop.
TELKcode state_use_port(Transfer* t, FtpConn* fc, int start)
{
    Connection* conn = t->conn;
    char errtext[128];
    PortSpec spec;
    if (!parse_ftpport(t->set.str[STRING_FTPPORT], &spec)) {
        Telk_failf(t, "FTPPORT address too long");
        return TELKE_FTP_PORT_FAILED;
    }
    bool ctrl_v6 = conn->bits.ipv6;
    char host[ENDPOINT_IP_MAX + 16] = "";
    bool maybe_not_local = false;
    if (spec.has_addr) {
        char ifaddr[ENDPOINT_IP_MAX] = "";
        // The option may name an interface, whose address is then used. If there is none by that
        // name the text is taken as a host or address, which might not belong to this machine.
        if (Telk_if2ip(ctrl_v6 ? AF_INET6 : AF_INET, 0, conn->scope_id, spec.addr, ifaddr, sizeof ifaddr) ==
            IfLookup::Found) {
            Telk_msnprintf(host, sizeof host, "%s", ifaddr);
        } else {
            Telk_msnprintf(host, sizeof host, "%s", spec.addr);
            maybe_not_local = true;
        }
    } else {
        // The local end of the control connection is an address the server can presumably reach,
        // as the session already runs over it.
        Telk_msnprintf(host, sizeof host, "%s", conn->primary.local_ip);
    }
    if (!host[0]) {
        Telk_failf(t, "getsockname() failed: %s", "no local address");
        return TELKE_FTP_PORT_FAILED;
    }
    DnsEntry* dns = nullptr;
    ResolveResult rr = Telk_resolv(t, host, 0, false, &dns);
    if (rr == ResolveResult::OutOfMemory)
        return TELKE_OUT_OF_MEMORY;
    if (rr != ResolveResult::Resolved || !dns) {
        if (dns)
            Telk_resolv_unlink(t, &dns);
        Telk_failf(t, "failed to resolve the address provided to PORT: %s", host);
        return TELKE_FTP_PORT_FAILED;
    }
    telk_socket_t sock = TELK_SOCKET_BAD;
    sockaddr_storage ss{};
    socklen_t sslen = 0;
    // Takes the first IPv4 or IPv6 address for which a socket can be created. The address is
    // copied, because the DNS entry is released right after the loop.
    for (AddressList const* ai = dns->addr; ai; ai = ai->next) {
        if (ai->family != AF_INET && ai->family != AF_INET6)
            continue;
        sock = socket(ai->family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (sock != TELK_SOCKET_BAD) {
            std::memcpy(&ss, ai->addr, ai->addrlen);
            sslen = socklen_t(ai->addrlen);
            break;
        }
    }
    Telk_resolv_unlink(t, &dns);
    if (sock == TELK_SOCKET_BAD) {
        Telk_failf(t, "socket failure: %s", strerror_r(errno, errtext, sizeof errtext));
        return TELKE_FTP_PORT_FAILED;
    }
    Telk_trace_feature(t, &Telk_trace_ftp, "[%s] ftp_state_use_port(), opened socket", state_name(fc));
    auto set_port = [&](unsigned p) {
        if (ss.ss_family == AF_INET)
            reinterpret_cast<sockaddr_in*>(&ss)->sin_port = htons(uint16_t(p));
        else
            reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port = htons(uint16_t(p));
    };
    auto fail = [&](TELKcode rc) {
        close(sock);
        set_state(t, fc, FtpState::Stop);
        return rc;
    };
    unsigned port = spec.first;
    bool switched = false;
    // Tries the ports in order until bind succeeds. With 5000-5002 and the first one in use, the
    // second round binds 5001.
    for (;;) {
        set_port(port);
        if (bind(sock, reinterpret_cast<sockaddr*>(&ss), sslen) == 0)
            break;
        int err = errno;
        // The given address is not one of this machine, so the control connection's local address
        // takes its place and the range starts over. switched limits this to one time and so keeps
        // the loop finite.
        if (err == EADDRNOTAVAIL && maybe_not_local && !switched) {
            Telk_infof(t, "bind(port=%hu) on non-local address failed: %s", uint16_t(port),
                       strerror_r(err, errtext, sizeof errtext));
            sockaddr_storage local{};
            socklen_t llen = sizeof local;
            if (getsockname(conn->sock[FIRSTSOCKET], reinterpret_cast<sockaddr*>(&local), &llen) != 0 ||
                local.ss_family != ss.ss_family) {
                Telk_failf(t, "getsockname() failed: %s", strerror_r(errno, errtext, sizeof errtext));
                return fail(TELKE_FTP_PORT_FAILED);
            }
            ss = local;
            sslen = llen;
            switched = true;
            port = spec.first;
            continue;
        }
        // Moves on just for a port in use or forbidden; other errors would be the same for each
        // port. Without a range last is 0, so there is no second try.
        if ((err == EADDRINUSE || err == EACCES) && port < spec.last) {
            ++port;
            continue;
        }
        if (err == EADDRINUSE || err == EACCES) {
            Telk_failf(t, "bind() failed, we ran out of ports");
            return fail(TELKE_FTP_PORT_FAILED);
        }
        Telk_failf(t, "bind(port=%hu) failed: %s", uint16_t(port), strerror_r(err, errtext, sizeof errtext));
        return fail(TELKE_FTP_PORT_FAILED);
    }
    // Reads the address back, since binding to port 0 made the system choose the port that has to
    // be announced.
    sslen = sizeof ss;
    if (getsockname(sock, reinterpret_cast<sockaddr*>(&ss), &sslen) != 0) {
        Telk_failf(t, "getsockname() failed: %s", strerror_r(errno, errtext, sizeof errtext));
        return fail(TELKE_FTP_PORT_FAILED);
    }
    char ip[ENDPOINT_IP_MAX];
    int bound_port = 0;
    (void)Telk_addr2string(reinterpret_cast<sockaddr*>(&ss), sslen, ip, &bound_port);
    Telk_trace_feature(t, &Telk_trace_ftp, "[%s] ftp_state_use_port(), socket bound to port %d",
                       state_name(fc), bound_port);
    if (listen(sock, 1) != 0) {
        Telk_failf(t, "socket failure: %s", strerror_r(errno, errtext, sizeof errtext));
        return fail(TELKE_FTP_PORT_FAILED);
    }
    Telk_trace_feature(t, &Telk_trace_ftp, "[%s] ftp_state_use_port(), listening on %d", state_name(fc),
                       bound_port);
    // PORT can't express an IPv6 address, so EPRT is switched back on for such a connection.
    if (!fc->use_eprt && conn->bits.ipv6)
        fc->use_eprt = true;
    bool v4 = ss.ss_family == AF_INET;
    int cmd = start;
    if (cmd == CMD_EPRT && !fc->use_eprt)
        cmd = CMD_PORT;
    if (cmd == CMD_PORT && !v4) {
        Telk_failf(t, "Failed to do PORT");
        return fail(TELKE_FTP_PORT_FAILED);
    }
    TELKcode rc;
    if (cmd == CMD_EPRT) {
        // EPRT takes the address family as 1 for IPv4 and 2 for IPv6, then the address and the
        // port, each between bars.
        rc = sendf(t, fc, "%s |%d|%s|%hu|", "EPRT", v4 ? 1 : 2, ip, uint16_t(bound_port));
        if (rc != TELKE_OK) {
            Telk_failf(t, "Failure sending EPRT command: %s", telk_easy_strerror(rc));
            return fail(rc);
        }
    } else {
        char commas[ENDPOINT_IP_MAX];
        Telk_msnprintf(commas, sizeof commas, "%s", ip);
        for (char* p = commas; *p; ++p)
            if (*p == '.')
                *p = ',';
        // PORT wants commas instead of dots and the port as two bytes: 5001 is sent as 19,137,
        // because 19 * 256 + 137 = 5001.
        rc = sendf(t, fc, "%s %s,%d,%d", "PORT", commas, bound_port >> 8, bound_port & 0xff);
        if (rc != TELKE_OK) {
            Telk_failf(t, "Failure sending PORT command: %s", telk_easy_strerror(rc));
            return fail(rc);
        }
    }
    fc->count1 = cmd;
    set_state(t, fc, FtpState::Port);
    rc = Telk_conn_tcp_listen_set(t, conn, SECONDARYSOCKET, sock);
    if (rc != TELKE_OK)
        return fail(rc);
    // TLS on the data connection was agreed with PROT, so its filter goes on top of the listening
    // one.
    if (fc->ssl_data && !Telk_conn_is_ssl(conn, SECONDARYSOCKET))
        TELK_TRY(Telk_ssl_cf_add(t, conn, SECONDARYSOCKET));
    conn->bits.do_more = false;
    return TELKE_OK;
}

TELKcode dophase_done(Transfer* t, FtpConn* fc, bool connected);

// A 2xx ends the DO phase and leaves the waiting to do_more_impl, as the server connects just
// after the transfer command. If EPRT is refused, it is disabled for this connection and the whole
// set-up is repeated with PORT.
TELKcode port_resp(Transfer* t, FtpConn* fc, int code)
{
    if (code / 100 == 2) {
        Telk_infof(t, "Connect data stream actively");
        set_state(t, fc, FtpState::Stop);
        return dophase_done(t, fc, false);
    }
    if (fc->count1 == CMD_EPRT) {
        Telk_infof(t, "disabling EPRT usage");
        fc->use_eprt = false;
        return state_use_port(t, fc, CMD_PORT);
    }
    Telk_failf(t, "Failed to do PORT");
    return TELKE_FTP_PORT_FAILED;
}

// Whether a complete status line with code 226 follows the final line.
bool buffered_226(FtpConn* fc)
{
    PingPong* pp = &fc->pp;
    // A status code needs at least these bytes, so anything shorter can't be a complete line.
    if (pp->overflow <= 3)
        return false;
    char const* next = pp->recvbuf.c_str() + pp->nfinal;
    size_t len = pp->overflow;
    char const* nl = static_cast<char const*>(std::memchr(next, '\n', len));
    int code = 0;
    return nl && endofresp(nullptr, nullptr, next, size_t(nl - next) + 1, &code) && code == 226;
}

// While the server has not connected the data connection in active mode.
TELKcode check_ctrl_on_data_wait(Transfer* t, FtpConn* fc)
{
    PingPong* pp = &fc->pp;
    size_t nread = 0;
    int code = 0;
    // Reply codes from 400 up mean failure, and their first digit is above '3'. The reply is read
    // to take it out of the buffer; its content no longer changes the result.
    if (pp->overflow > 0 && pp->recvbuf.c_str()[pp->nfinal] > '3') {
        Telk_infof(t, "There is negative response in cache while serv connect");
        (void)get_response(t, &nread, &code);
        return TELKE_FTP_ACCEPT_FAILED;
    }
    // Nothing is buffered, so the socket is polled without waiting. If it is silent too, the
    // caller simply goes on waiting for the data connection.
    if (!pp->overflow) {
        int what = Telk_socket_check(t->conn->sock[FIRSTSOCKET], TELK_SOCKET_BAD, TELK_SOCKET_BAD, 0);
        if (what < 0) {
            Telk_failf(t, "Error while waiting for server connect");
            return TELKE_FTP_ACCEPT_FAILED;
        }
        if (what == 0)
            return TELKE_OK;
    }
    Telk_infof(t, "Ctrl conn has data while waiting for data conn");
    // The server may finish a small transfer before its connection is noticed here. The 226 is
    // left in the buffer, because Telk_ftp_done reads it as the closing reply.
    if (buffered_226(fc)) {
        Telk_infof(t, "Got 226 before data activity");
        return TELKE_OK;
    }
    TELK_TRY(get_response(t, &nread, &code));
    Telk_infof(t, "FTP code: %03d", code);
    return code >= 400 ? TELKE_FTP_ACCEPT_FAILED : TELKE_WEIRD_SERVER_REPLY;
}

// Completes the data connection, including a TLS handshake if there is one, and sets up sending or
// receiving. It needs state_saved and, for downloads, retr_size_saved from the reply to the
// transfer command.
TELKcode initiate_transfer(Transfer* t, FtpConn* fc)
{
    Telk_trace_feature(t, &Telk_trace_ftp, "InitiateTransfer()");
    bool connected = false;
    TELK_TRY(Telk_conn_connect(t, SECONDARYSOCKET, Blocking::Yes, &connected));
    if (!connected)
        return TELKE_OK;
    if (fc->state_saved == FtpState::Stor) {
        Telk_pgrs_set_upload_size(t, t->infile_size);
        Telk_xfer_setup2(t, KEEP_SEND, -1, true, true);
    } else {
        Telk_xfer_setup2(t, KEEP_RECV, fc->retr_size_saved, true, false);
    }
    // Tells Telk_ftp_done that the server still owes a closing reply such as 226.
    fc->pp.pending_resp = true;
    set_state(t, fc, FtpState::Stop);
    return TELKE_OK;
}

// Called once the server has accepted the transfer command. In passive mode the connection exists
// already. In active mode the server connects now, so one attempt to accept is made without
// blocking; if it is too early, wait_data_conn hands the waiting to do_more_impl.
TELKcode start_data_transfer(Transfer* t, FtpConn* fc)
{
    if (Telk_conn_is_tcp_listen(t, SECONDARYSOCKET)) {
        bool connected = false;
        TELK_TRY(Telk_conn_connect(t, SECONDARYSOCKET, Blocking::No, &connected));
        if (!connected) {
            Telk_infof(t, "Data conn was not available immediately");
            set_state(t, fc, FtpState::Stop);
            fc->wait_data_conn = true;
            return check_ctrl_on_data_wait(t, fc);
        }
        fc->wait_data_conn = false;
    }
    return initiate_transfer(t, fc);
}

// 150 or 125 starts the download or listing; other codes fail it. A 450 to a listing means there
// are no matching files and is treated as an empty, successful result.
TELKcode retr_list_resp(Transfer* t, FtpConn* fc, int code)
{
    FtpTransfer* ft = ftrans(t);
    if (code == 150 || code == 125) {
        bool listing = fc->state == FtpState::List;
        int64_t size = -1;
        // A size already known is preferred. If it is missing or 0, the text of the reply may
        // still state one, as in "(1234 bytes)". For listings and ASCII transfers that text is not
        // consulted.
        if (listing || t->state.prefer_ascii || t->set.bits1.ignorecl || ft->downloadsize >= 1)
            size = ft->downloadsize >= 0 ? ft->downloadsize : -1;
        else
            size = Telk_ftp_size_of_150(reply_text(fc));
        // Limits the receive to the bytes asked for: a size of 1000 with max_download 100 gives
        // 100. In ASCII mode the size is made unknown otherwise, as the line-end conversion
        // changes the count.
        if (t->req.max_download > 0 && size > t->req.max_download) {
            size = t->req.max_download;
            ft->downloadsize = size;
        } else if (t->state.prefer_ascii && !listing) {
            size = -1;
        }
        Telk_infof(t, "Maxdownload = %lld", static_cast<long long>(t->req.max_download));
        if (!listing)
            Telk_infof(t, "Getting file with size: %lld", static_cast<long long>(size));
        fc->state_saved = fc->state;
        fc->retr_size_saved = size;
        return start_data_transfer(t, fc);
    }
    if (fc->state == FtpState::List && code == 450) {
        ft->kind = FtpKind::None;
        set_state(t, fc, FtpState::Stop);
        return TELKE_OK;
    }
    Telk_failf(t, "RETR response: %03d", code);
    return code == 550 && fc->state == FtpState::Retr ? TELKE_REMOTE_FILE_NOT_FOUND
                                                      : TELKE_FTP_COULDNT_RETR_FILE;
}

// Codes below 400 start the upload. The state is saved first, because initiate_transfer recognises
// an upload by Stor.
TELKcode stor_resp(Transfer* t, FtpConn* fc, int code)
{
    if (code >= 400) {
        Telk_failf(t, "Failed FTP upload: %0d", code);
        set_state(t, fc, FtpState::Stop);
        return TELKE_UPLOAD_FAILED;
    }
    fc->state_saved = fc->state;
    return start_data_transfer(t, fc);
}

// ---- The step the ping-pong engine runs

TELKcode statemachine(Transfer* t, Connection* conn)
{
    FtpConn* fc = fconn(conn);
    PingPong* pp = &fc->pp;
    // An unfinished command goes out before any reply is read, and this step ends there; the next
    // one reads.
    if (pp->sendleft)
        return Telk_pp_flushsend(t, pp);
    int code = 0;
    size_t nread = 0;
    TELK_TRY(readresp(t, fc, &code, &nread));
    // The reply is incomplete, so the state stays and the next call continues reading.
    if (!code)
        return TELKE_OK;
    switch (fc->state) {
    case FtpState::Wait220:
        // 230 at the greeting means no login is needed, and USER is skipped. If TLS is required
        // and not yet in place, this shortcut is not taken, so that AUTH comes first.
        if (code == 230 && !(t->set.use_ssl > TELKUSESSL_TRY && !fc->ssl_control))
            return user_pass_resp(t, fc, code);
        if (code != 220 && code != 230) {
            Telk_failf(t, "Got a %03d ftp-server response when 220 was expected", code);
            return TELKE_WEIRD_SERVER_REPLY;
        }
        if (t->set.use_ssl != TELKUSESSL_NONE && !fc->ssl_control)
            return start_auth(t, fc);
        return send_user(t, fc);
    case FtpState::Auth: return auth_resp(t, fc, code);
    case FtpState::User:
    case FtpState::Pass: return user_pass_resp(t, fc, code);
    case FtpState::Acct:
        if (code == 230)
            return logged_in(t, fc);
        Telk_failf(t, "ACCT rejected by server: %03d", code);
        return TELKE_FTP_WEIRD_PASS_REPLY;
    case FtpState::Pbsz:
        // Follows whatever the answer to PBSZ was. C leaves data connections in clear text and P
        // protects them.
        TELK_TRY(sendf(t, fc, "PROT %c", t->set.use_ssl == TELKUSESSL_CONTROL ? 'C' : 'P'));
        set_state(t, fc, FtpState::Prot);
        return TELKE_OK;
    case FtpState::Prot:
        if (code / 100 == 2) {
            fc->ssl_data = t->set.use_ssl != TELKUSESSL_CONTROL;
        } else if (t->set.use_ssl == TELKUSESSL_ALL) {
            Telk_failf(t, "PROT refused: %03d", code);
            return TELKE_USE_SSL_FAILED;
        }
        if (t->set.ftp_ccc != TELKFTPSSL_CCC_NONE) {
            TELK_TRY(sendf(t, fc, "CCC"));
            set_state(t, fc, FtpState::Ccc);
            return TELKE_OK;
        }
        TELK_TRY(sendf(t, fc, "PWD"));
        set_state(t, fc, FtpState::Pwd);
        return TELKE_OK;
    case FtpState::Pwd: return pwd_resp(t, fc, code);
    case FtpState::Syst: return syst_resp(t, fc, code);
    case FtpState::Namefmt:
        // The new name format changes how paths are written, so the entry path is asked for again.
        if (code == 250) {
            TELK_TRY(sendf(t, fc, "PWD"));
            set_state(t, fc, FtpState::Pwd);
            return TELKE_OK;
        }
        return connect_done(t, fc);
    case FtpState::Quote:
    case FtpState::Postquote:
    case FtpState::RetrPrequote:
    case FtpState::StorPrequote: return quote_resp(t, fc, code);
    case FtpState::Cwd: return cwd_resp(t, fc, code);
    case FtpState::Mkd: return mkd_resp(t, fc, code);
    case FtpState::Mdtm: return mdtm_resp(t, fc, code);
    case FtpState::Type:
    case FtpState::ListType:
    case FtpState::RetrType:
    case FtpState::StorType: return type_resp(t, fc, code);
    case FtpState::Size:
    case FtpState::RetrSize:
    case FtpState::StorSize: return size_resp(t, fc, code);
    case FtpState::Rest:
    case FtpState::RetrRest: return rest_resp(t, fc, code);
    case FtpState::Pret:
        if (code != 200) {
            Telk_failf(t, "PRET command not accepted: %03d", code);
            return TELKE_FTP_PRET_FAILED;
        }
        // PRET has told the server what will be transferred, and now the passive request can
        // follow.
        return state_use_pasv(t, fc);
    case FtpState::Pasv: return pasv_resp(t, fc, code);
    case FtpState::Port: return port_resp(t, fc, code);
    case FtpState::List:
    case FtpState::Retr: return retr_list_resp(t, fc, code);
    case FtpState::Stor: return stor_resp(t, fc, code);
    case FtpState::Ccc:
        if (code < 500) {
            // The command channel goes back to plain text; only the active setting says goodbye with
            // a close-notify first.
            TELKcode rc = Telk_ssl_cf_remove(t, FIRSTSOCKET, t->set.ftp_ccc == TELKFTPSSL_CCC_ACTIVE);
            if (rc != TELKE_OK) {
                Telk_failf(t, "Failed to clear the command channel (CCC)");
                return rc;
            }
            fc->ssl_control = false;
        }
        TELK_TRY(sendf(t, fc, "PWD"));
        set_state(t, fc, FtpState::Pwd);
        return TELKE_OK;
    case FtpState::Quit:
    case FtpState::Stop: set_state(t, fc, FtpState::Stop); return TELKE_OK;
    }
    return TELKE_OK;
}

// ---- DO and its continuation

TELKcode perform(Transfer* t, bool* connected, bool* dophase_done_out)
{
    FtpConn* fc = fconn(t);
    FtpTransfer* ft = ftrans(t);
    Telk_trace_feature(t, &Telk_trace_ftp, "[%s] DO phase starts", state_name(fc));
    // Set before the first command, because the steps from TYPE to the prequotes decide by kind
    // whether to transfer a body.
    if (t->set.bits1.opt_no_body)
        ft->kind = FtpKind::Info;
    *dophase_done_out = false;
    TELK_TRY(quote_cmd(t, fc, true, FtpState::Quote));
    TELK_TRY(Telk_ftp_multi_statemach(t, dophase_done_out));
    *connected = Telk_conn_is_connected(t->conn, SECONDARYSOCKET);
    if (*connected)
        Telk_infof(t, "[FTP] [%s] perform, DATA connection established", state_name(fc));
    else
        Telk_trace_feature(t, &Telk_trace_ftp, "[%s] perform, awaiting DATA connect", state_name(fc));
    if (*dophase_done_out)
        Telk_trace_feature(t, &Telk_trace_ftp, "[%s] DO phase is complete1", state_name(fc));
    return TELKE_OK;
}

TELKcode do_more_impl(Transfer* t, int* completep);

// Closes the DO phase. A request without a body needs no data transfer; one with a body that is
// not connected yet sets do_more, so that do_more_impl is run. If the data connection is up
// already, that step is run directly, and its failure closes the data connection.
TELKcode dophase_done(Transfer* t, FtpConn* fc, bool connected)
{
    FtpTransfer* ft = ftrans(t);
    if (connected) {
        int completed = 0;
        TELKcode rc = do_more_impl(t, &completed);
        if (rc != TELKE_OK) {
            close_data(t, fc);
            return rc;
        }
    }
    if (ft->kind != FtpKind::Body)
        Telk_xfer_setup_nop(t);
    else if (!connected)
        t->conn->bits.do_more = true;
    fc->ctl_valid = true;
    return TELKE_OK;
}

// Called repeatedly to get from the announced data address to a running transfer. It first
// advances the data connection, then reads an outstanding reply, then waits for the server in
// active mode, and at last starts TYPE and the transfer command. *completep becomes 1 when
// finished, 0 to be called again and -1 after falling back to PASV, whose reply then has to be
// processed first.
TELKcode do_more_impl(Transfer* t, int* completep)
{
    Connection* conn = t->conn;
    FtpConn* fc = fconn(t);
    FtpTransfer* ft = ftrans(t);
    *completep = 0;
    bool connected = false;
    if (conn->cfilter[SECONDARYSOCKET]) {
        bool listening = Telk_conn_is_tcp_listen(t, SECONDARYSOCKET);
        TELKcode rc = Telk_conn_connect(t, SECONDARYSOCKET, Blocking::No, &connected);
        if (rc != TELKE_OK) {
            // The server offered an EPSV port that can't be reached, possibly because of a
            // firewall. PASV gets a try; with a listening socket or an outstanding reply this does
            // not apply.
            if (!listening && fc->count1 == CMD_EPSV && fc->state == FtpState::Stop && fc->use_epsv) {
                *completep = -1;
                return disable_epsv(t, fc);
            }
            return rc;
        }
        // An IP connection is enough to go on. A TLS handshake may still be open, and
        // initiate_transfer completes it after the transfer command.
        if (!connected && !listening && !Telk_conn_is_ip_connected(t, SECONDARYSOCKET))
            return TELKE_OK;
    }
    if (fc->state != FtpState::Stop) {
        bool done = false;
        TELKcode rc = Telk_ftp_multi_statemach(t, &done);
        if (rc == TELKE_OK && fc->wait_data_conn) {
            *completep = 0;
        } else {
            *completep = done ? 1 : 0;
            if (rc != TELKE_OK || fc->state != FtpState::Stop)
                return rc;
            // The state machine reached STOP: the transfer command was answered, carry on below.
        }
    }
    if (ft->kind != FtpKind::Body && ft->kind != FtpKind::Info) {
        Telk_xfer_setup_nop(t);
        if (!fc->wait_data_conn) {
            *completep = 1;
            Telk_trace_feature(t, &Telk_trace_ftp, "[%s] DO-MORE phase ends with %d", state_name(fc), 1);
        }
        return TELKE_OK;
    }
    // The transfer command is answered and the server has yet to connect. Each call tries to
    // accept once, and otherwise looks at the control connection for a failure reply.
    if (fc->wait_data_conn) {
        bool data_ok = false;
        TELK_TRY(Telk_conn_connect(t, SECONDARYSOCKET, Blocking::No, &data_ok));
        if (!data_ok)
            return check_ctrl_on_data_wait(t, fc);
        fc->wait_data_conn = false;
        TELK_TRY(initiate_transfer(t, fc));
        *completep = 1;
        return TELKE_OK;
    }
    if (fc->state == FtpState::Stop && (t->req.keepon & (KEEP_RECV | KEEP_SEND))) {
        // The data transfer was set up by the reply to the transfer command.
        *completep = 1;
        return TELKE_OK;
    }
    if (t->set.bits1.upload) {
        TELK_TRY(set_type(t, fc, t->set.bits1.prefer_ascii, FtpState::StorType));
    } else {
        t->req.size = -1;
        // The range is parsed with the file scheme's rules: "300-499" gives offset 300 and 200
        // bytes, and "-200" gives an offset of -200, which state_retr_start resolves once the size
        // is known.
        if (t->set.str[STRING_RANGE]) {
            int64_t from = 0, max = -1;
            TELKcode rc = Telk_file_parse_range(t->set.str[STRING_RANGE], &from, &max);
            if (rc != TELKE_OK)
                return rc;
            t->req.resume_from = from;
            if (max > 0)
                t->req.max_download = max;
        }
        // With a byte count the transfer ends when that is reached, usually before the server is
        // done, so the closing checks would report a false error.
        if (t->req.max_download >= 0 && t->set.str[STRING_RANGE])
            fc->dont_check = true;
        if (ft->list_only || !fc->file) {
            if (ft->kind == FtpKind::Body) {
                // Listings are text, so they use type A, and the lineconv writer turns their line
                // ends into LF.
                t->state.prefer_ascii = true;
                TELK_TRY(set_type(t, fc, true, FtpState::ListType));
            }
        } else {
            TELK_TRY(set_type(t, fc, t->state.prefer_ascii, FtpState::RetrType));
        }
    }
    bool done = false;
    TELKcode rc = Telk_ftp_multi_statemach(t, &done);
    if (rc != TELKE_OK)
        return rc;
    *completep =
        (fc->state == FtpState::Stop && !fc->wait_data_conn && (t->req.keepon & (KEEP_RECV | KEEP_SEND))) ? 1
                                                                                                          : 0;
    return TELKE_OK;
}

} // namespace

// ---- Reply parsers

TELKcode Telk_ftp_parse_epsv(char const* text, unsigned* port)
{
    *port = 0;
    char const* p = std::strchr(text, '(');
    if (!p) {
        return TELKE_FTP_WEIRD_PASV_REPLY;
    }
    // The checks run from left to right and stop at the first mismatch, so a short text is not
    // read past its terminator.
    ++p;
    char sep = p[0];
    if (!sep || p[1] != sep || p[2] != sep || !(p[3] >= '0' && p[3] <= '9'))
        return TELKE_FTP_WEIRD_PASV_REPLY;
    p += 3;
    unsigned long v = 0;
    while (*p >= '0' && *p <= '9') {
        v = v * 10 + unsigned(*p - '0');
        // Testing after each digit keeps v small, so a long run of digits can't overflow it.
        if (v > 65535)
            return TELKE_FTP_WEIRD_PASV_REPLY;
        ++p;
    }
    if (*p != sep)
        return TELKE_FTP_WEIRD_PASV_REPLY;
    *port = unsigned(v);
    return TELKE_OK;
}

// Finds six comma-separated numbers of 0 to 255 anywhere in the text, as servers differ in what
// they write around them. The first four are the address and the last two the port: 19,137 gives
// 19 * 256 + 137 = 5001. The outputs are filled in just when all six have been read.
TELKcode Telk_ftp_parse_pasv(char const* text, unsigned char ip[4], unsigned* port)
{
    *port = 0;
    for (char const* start = text; *start; ++start) {
        char const* p = start;
        unsigned nums[6];
        int i = 0;
        for (; i < 6; ++i) {
            if (!(*p >= '0' && *p <= '9'))
                break;
            unsigned v = 0;
            int digits = 0;
            // Reading stops after four digits, which is enough to exceed 255 and too few to
            // overflow.
            while (*p >= '0' && *p <= '9' && digits < 4) {
                v = v * 10 + unsigned(*p - '0');
                ++p;
                ++digits;
            }
            if (v > 255 || (*p >= '0' && *p <= '9'))
                break;
            nums[i] = v;
            if (i < 5) {
                if (*p != ',')
                    break;
                ++p;
            }
        }
        if (i == 6) {
            for (int k = 0; k < 4; ++k)
                ip[k] = static_cast<unsigned char>(nums[k]);
            *port = nums[4] * 256 + nums[5];
            return TELKE_OK;
        }
    }
    return TELKE_FTP_WEIRD_227_FORMAT;
}

// Extracts the quoted path of a 257 reply, with a doubled quote standing for one: "a""b" yields
// a"b. If there is no usable path it returns OK with *out null, so a caller has to test the
// pointer too. A path that is returned belongs to the caller.
TELKcode Telk_ftp_parse_pwd(char const* text, char** out)
{
    *out = nullptr;
    char const* p = text;
    while (*p && *p != '"' && *p != '\n')
        ++p;
    if (*p != '"')
        return TELKE_OK;
    ++p;
    // The buffer's limit bounds the length of the path; a longer one is treated like a missing one
    // instead of being cut off.
    DynBuf dir(1001);
    for (;; ++p) {
        if (!*p || *p == '\r' || *p == '\n')
            return TELKE_OK; // no closing quote: nothing usable
        if (*p == '"') {
            if (p[1] == '"') {
                ++p; // a doubled quote stands for one
            } else {
                break;
            }
        }
        TELKcode rc = dir.add(p, 1);
        if (rc == TELKE_TOO_LARGE)
            return TELKE_OK;
        TELK_TRY(rc);
    }
    if (!dir.length())
        return TELKE_OK;
    size_t len = 0;
    *out = dir.take(&len);
    return *out ? TELKE_OK : TELKE_OUT_OF_MEMORY;
}

// Looks for the size in a text like "Opening connection (1234 bytes)": it finds " bytes", walks
// back over the digits and requires a "(" before them, giving 1234. Without that pattern the
// result is -1.
int64_t Telk_ftp_size_of_150(char const* text)
{
    char const* bytes = std::strstr(text, " bytes");
    if (!bytes)
        return -1;
    char const* p = bytes;
    while (p > text && p[-1] >= '0' && p[-1] <= '9')
        --p;
    if (p == bytes || p == text || p[-1] != '(')
        return -1;
    int64_t v = 0;
    for (char const* q = p; q < bytes; ++q) {
        if (v > (INT64_MAX - 9) / 10)
            return 1;
        v = v * 10 + (*q - '0');
    }
    return v;
}

// ---- Handler slots

TELKcode Telk_ftp_setup_connection(Transfer* t, Connection* conn)
{
    FtpTransfer* ft = create<FtpTransfer>();
    if (!ft)
        return TELKE_OUT_OF_MEMORY;
    // A reused connection keeps its state, since the entry path, the previous directory and the
    // type are still valid there. A new one is handed to the connection at once, so the error
    // paths below free just ft.
    if (!fconn(conn)) {
        FtpConn* fc = create<FtpConn>();
        if (!fc) {
            destroy(ft);
            return TELKE_OUT_OF_MEMORY;
        }
        fc->known_filesize = -1;
        Telk_conn_proto_set(t, conn, conn->handler, fc);
    }
    UrlRecord const* u = nullptr;
    unsigned flags = TELKU_GUESS_SCHEME | (t->set.bits2.path_as_is ? TELKU_KEEP_DOTS : 0u);
    TELKUcode uc = Telk_url_memo_parse(t->url_request, t->change.url, flags, &u);
    if (uc != TELKUE_OK) {
        destroy(ft);
        return uc == TELKUE_OUT_OF_MEMORY ? TELKE_OUT_OF_MEMORY : TELKE_URL_MALFORMAT;
    }
    char const* path = u->path ? u->path.get() : "/";
    if (*path == '/')
        ++path;
    ft->path = tstrdup(path);
    if (!ft->path) {
        destroy(ft);
        return TELKE_OUT_OF_MEMORY;
    }
    char* type = std::strstr(ft->path, ";type=");
    // Without a path the suffix may have ended up in the host part, so that is searched next. The
    // empty literal contains no match and is therefore never written to.
    if (!type)
        type = std::strstr(conn->host.rawalloc ? conn->host.rawalloc : const_cast<char*>(""), ";type=");
    // The option itself stays unchanged; the suffix acts on the copy in t->state, so it holds for
    // this transfer alone.
    t->state.prefer_ascii = t->set.bits1.prefer_ascii;
    bool list_only = t->set.bits1.list_only;
    if (type) {
        *type = 0;
        char c = type[6];
        c = char((c >= 'a' && c <= 'z') ? c - 'a' + 'A' : c);
        switch (c) {
        case 'A': t->state.prefer_ascii = true; break;
        case 'D': list_only = true; break;
        default: t->state.prefer_ascii = false; break;
        }
    }
    ft->list_only = list_only;
    ft->kind = FtpKind::Body;
    ft->downloadsize = 0;
    fconn(conn)->known_filesize = -1;
    // A repeated set-up for the same request releases the earlier struct before its pointer is
    // replaced.
    if (t->req.proto && t->req.proto_release)
        t->req.proto_release(t->req.proto);
    t->req.proto = ft;
    t->req.proto_release = ftptransfer_release;
    Telk_trace_feature(t, &Telk_trace_ftp, "[%s] setup connection -> %d", state_name(fconn(conn)), 0);
    return TELKE_OK;
}

// Runs one non-blocking step of the engine and reports whether the phase has ended. done follows
// the state even if the step failed, so callers must look at the result first.
TELKcode Telk_ftp_multi_statemach(Transfer* t, bool* done)
{
    FtpConn* fc = fconn(t);
    TELKcode rc = Telk_pp_statemach(t, &fc->pp, false, false);
    *done = fc->state == FtpState::Stop;
    return rc;
}

// Prepares the engine for a new control connection and waits for the greeting; nothing is sent
// before it arrives. The callbacks have to be in place before the first step at the end runs them.
TELKcode Telk_ftp_connect(Transfer* t, bool* done)
{
    Connection* conn = t->conn;
    FtpConn* fc = fconn(conn);
    *done = false;
    Telk_conncontrol(conn, CONNCTRL_KEEP);
    // In milliseconds, so a reply may take up to two minutes.
    fc->pp.response_time = 120000;
    fc->pp.statemachine = statemachine;
    fc->pp.endofresp = endofresp;
    fc->use_epsv = t->set.bits1.ftp_use_epsv;
    fc->use_eprt = t->set.bits1.ftp_use_eprt;
    // TLS from the start: the chain's TLS filter has connected by now.
    fc->ssl_control = (conn->handler->flags & PROTO_FLAG_SSL) && Telk_conn_is_ssl(conn, FIRSTSOCKET);
    Telk_pp_init(&fc->pp);
    // Assigned directly so that the trace shows a defined first transition from Stop to Wait220.
    fc->state = FtpState::Stop;
    set_state(t, fc, FtpState::Wait220);
    return Telk_ftp_multi_statemach(t, done);
}

// Continues a DO phase that did not finish in Telk_ftp_do. When the state reaches Stop,
// dophase_done decides whether a data transfer is still needed.
TELKcode Telk_ftp_doing(Transfer* t, bool* done)
{
    FtpConn* fc = fconn(t);
    TELKcode rc = Telk_ftp_multi_statemach(t, done);
    if (rc != TELKE_OK) {
        Telk_trace_feature(t, &Telk_trace_ftp, "[%s] DO phase failed", state_name(fc));
        return rc;
    }
    if (*done) {
        rc = dophase_done(t, fc, false);
        Telk_trace_feature(t, &Telk_trace_ftp, "[%s] DO phase is complete2", state_name(fc));
    }
    return rc;
}

// Starts a transfer on a logged-in connection: it resets the per-transfer values, applies a
// wildcard step, splits the path and runs the first commands. If replies are outstanding *done
// stays false, and Telk_ftp_doing goes on from there.
TELKcode Telk_ftp_do(Transfer* t, bool* done)
{
    FtpConn* fc = fconn(t);
    *done = false;
    fc->wait_data_conn = false;
    TELK_TRY(Telk_req_start(t));
    // -1 means no limit. It has to be reset here, since range and resume handling read it as "not
    // asked for".
    t->req.max_download = -1;
    // The writer may still be installed from an earlier round of the same transfer, and a second
    // one is not wanted.
    if (!Telk_writer_find_by_type(t, &kFtpLineconvWriter))
        TELK_TRY(Telk_writer_add_new(t, &kFtpLineconvWriter, WRITER_PHASE_CONTENT_DECODE));
    FtpTransfer* ft = ftrans(t);
    ft->kind = FtpKind::Body;
    ft->downloadsize = -1;
    fc->dont_check = false;
    fc->known_filesize = -1;
    if (t->set.bits1.wildcard_enabled && t->wildcard) {
        char* path = nullptr;
        int64_t known = -1;
        WildcardStep step = WildcardStep::Proceed;
        // Gives the path of the next matching file and, if the listing had it, the size. The new
        // path replaces the URL path in ft, which owns it from here on.
        TELK_TRY(Telk_ftp_wildcard_step(t, ft->path, &path, &known, &step));
        if (step == WildcardStep::NothingToDo) {
            ft->kind = FtpKind::None;
            Telk_xfer_setup_nop(t);
            *done = true;
            return TELKE_OK;
        }
        tfree(ft->path);
        ft->path = path;
        fc->known_filesize = known;
    }
    TELKcode rc = parse_url_path(t);
    if (rc != TELKE_OK) {
        free_dirs(fc);
        return rc;
    }
    fc->ctl_valid = true;
    (void)Telk_pgrs_set_upload_counter(t, 0);
    (void)Telk_pgrs_set_download_counter(t, 0);
    if (fc->entrypath && !t->info.ftp_entry_path) {
        t->info.ftp_entry_path = tstrdup(fc->entrypath);
        if (!t->info.ftp_entry_path)
            return TELKE_OUT_OF_MEMORY;
    }
    bool connected = false;
    rc = perform(t, &connected, done);
    if (rc == TELKE_OK && *done)
        rc = dophase_done(t, fc, connected);
    if (rc != TELKE_OK)
        free_dirs(fc);
    return rc;
}

TELKcode Telk_ftp_do_more(Transfer* t, int* control)
{
    return do_more_impl(t, control);
}

TELKcode Telk_ftp_pollset(Transfer* t, Connection* conn, Pollset* ps)
{
    Telk_pp_pollset(t, &fconn(conn)->pp, ps);
    return TELKE_OK;
}

// While a reply is due the engine chooses the events. In Stop the control socket is watched for
// reading, so a failure reply that arrives during the wait for the data connection is noticed.
TELKcode Telk_ftp_pollset_do_more(Transfer* t, Connection* conn, Pollset* ps)
{
    FtpConn* fc = fconn(conn);
    Telk_trace_feature(t, &Telk_trace_ftp, "[%s] ftp_domore_getsock()", state_name(fc));
    if (fc->state != FtpState::Stop)
        Telk_pp_pollset(t, &fc->pp, ps);
    else
        Telk_pollset_change(t, ps, conn->sock[FIRSTSOCKET], POLL_IN, 0);
    return TELKE_OK;
}

// During the transfer just the data socket matters. Paused or held directions are left out,
// because their readiness would wake the loop without anything being done.
TELKcode Telk_ftp_pollset_performing(Transfer* t, Connection* conn, Pollset* ps)
{
    telk_socket_t data = conn->sock[SECONDARYSOCKET];
    if ((t->req.keepon & KEEP_RECV) && !(t->req.keepon & KEEP_RECV_PAUSE))
        Telk_pollset_change(t, ps, data, POLL_IN, 0);
    if ((t->req.keepon & KEEP_SEND) && !(t->req.keepon & (KEEP_SEND_PAUSE | KEEP_SEND_HOLD)))
        Telk_pollset_change(t, ps, data, POLL_OUT, 0);
    return TELKE_OK;
}

// Ends a transfer: it decides whether the connection can be kept, records the directory, closes
// the data connection, reads the closing reply, checks the byte counts and sends the postquotes.
// The order counts, as the server may send its closing reply only after the data connection is
// closed, and the postquote replies come after that one.
TELKcode Telk_ftp_done(Transfer* t, TELKcode status, bool premature)
{
    FtpTransfer* ft = ftrans(t);
    Connection* conn = t->conn;
    FtpConn* fc = conn ? fconn(conn) : nullptr;
    if (!ft || !fc)
        return TELKE_OK;
    PingPong* pp = &fc->pp;
    TELKcode result = TELKE_OK;
    switch (status) {
    // After these results the command dialogue is still in step and the connection may be reused.
    // Any other error, or a premature end, leaves replies in doubt, so the connection is marked
    // for closing.
    case TELKE_OK:
    case TELKE_REMOTE_ACCESS_DENIED:
    case TELKE_FTP_ACCEPT_FAILED:
    case TELKE_FTP_ACCEPT_TIMEOUT:
    case TELKE_FTP_WEIRD_PASV_REPLY:
    case TELKE_FTP_COULDNT_SET_TYPE:
    case TELKE_PARTIAL_FILE:
    case TELKE_FTP_COULDNT_RETR_FILE:
    case TELKE_WRITE_ERROR:
    case TELKE_UPLOAD_FAILED:
    case TELKE_FTP_PORT_FAILED:
    case TELKE_BAD_DOWNLOAD_RESUME:
    case TELKE_FILESIZE_EXCEEDED:
    case TELKE_REMOTE_FILE_NOT_FOUND:
        if (!premature)
            break;
        [[fallthrough]];
    default:
        fc->ctl_valid = false;
        fc->cwdfail = true;
        Telk_conncontrol(conn, CONNCTRL_CONNECTION);
        result = status;
        break;
    }
    if (t->wildcard) {
        Telk_ftp_wildcard_file_done(t);
        fc->known_filesize = -1;
        if (status != TELKE_OK)
            Telk_ftp_wildcard_abandon(t);
    }
    // Remember the directory for the next transfer on this connection.
    if (fc->decoded_path) {
        if (t->set.ftp_filemethod == TELKFTPMETHOD_NOCWD && fc->decoded_path[0] == '/') {
            // the previous path stays
        } else if (!fc->cwdfail) {
            size_t dlen = std::strlen(fc->decoded_path);
            size_t flen = fc->file ? std::strlen(fc->file) : 0;
            // Cuts the path as parse_url_path does when it compares: "a/b/c.txt" is remembered as
            // "a/b/". Without CWD the connection stayed in its login directory, recorded as the
            // empty path.
            size_t keep = t->set.ftp_filemethod == TELKFTPMETHOD_NOCWD ? 0 : dlen - flen;
            char* prev = static_cast<char*>(tmemdup0(fc->decoded_path, keep));
            if (!prev) {
                fc->ctl_valid = false;
                Telk_conncontrol(conn, CONNCTRL_CONNECTION);
                tfree_and_null(fc->prevpath);
                result = TELKE_OUT_OF_MEMORY;
            } else {
                tfree(fc->prevpath);
                fc->prevpath = prev;
                Telk_infof(t, "Remembering we are in dir \"%s\"", prev);
            }
        } else {
            tfree_and_null(fc->prevpath);
        }
    }
    free_dirs(fc);
    if (conn->cfilter[SECONDARYSOCKET]) {
        // The server is probably still sending the rest of the file, so it is told to stop before
        // the data connection closes.
        if (fc->dont_check && t->req.max_download > 0) {
            TELKcode rc = sendf(t, fc, "%s", "ABOR");
            if (rc != TELKE_OK) {
                Telk_failf(t, "Failure sending ABOR command: %s", telk_easy_strerror(rc));
                fc->ctl_valid = false;
                Telk_conncontrol(conn, CONNCTRL_CONNECTION);
            }
        }
        close_data(t, fc);
    }
    // Waits for the closing reply if a transfer was started and the control connection is intact.
    // The timeout is lowered to 60 seconds and counted from now, then restored for later commands.
    if (result == TELKE_OK && ft->kind == FtpKind::Body && fc->ctl_valid && pp->pending_resp && !premature) {
        int64_t old_time = pp->response_time;
        pp->response = Telk_now();
        pp->response_time = 60000;
        size_t nread = 0;
        int code = 0;
        TELKcode rc = get_response(t, &nread, &code);
        pp->response_time = old_time;
        // Not a single byte within the timeout suggests a dead connection, which should not be
        // used again.
        if (!nread && rc == TELKE_OPERATION_TIMEDOUT) {
            Telk_failf(t, "control connection looks dead");
            fc->ctl_valid = false;
            Telk_conncontrol(conn, CONNCTRL_CONNECTION);
        }
        if (rc != TELKE_OK) {
            result = rc;
        } else if (fc->dont_check && t->req.max_download > 0) {
            Telk_infof(t, "partial download completed, closing connection");
            Telk_conncontrol(conn, CONNCTRL_CONNECTION);
        } else if (!fc->dont_check && code != 226 && code != 250) {
            if (code == 552) {
                Telk_failf(t, "Exceeded storage allocation");
                result = TELKE_REMOTE_DISK_FULL;
            } else {
                Telk_failf(t, "server did not report OK, got %d", code);
                result = TELKE_PARTIAL_FILE;
            }
        }
    }
    if (result == TELKE_OK && status == TELKE_OK && !premature) {
        if (t->set.bits1.upload) {
            if (ft->kind == FtpKind::Body && t->infile_size != -1) {
                // In ASCII or CRLF mode the line-end conversion can add bytes, so sending more
                // than the input length is normal there and just fewer is an error. In binary mode
                // the counts have to match exactly.
                bool exact = !t->state.prefer_ascii && !t->set.bits1.crlf;
                if ((exact && t->req.writebytecount != t->infile_size) ||
                    (!exact && t->req.writebytecount < t->infile_size)) {
                    Telk_failf(t, "Uploaded unaligned file size (%lld out of %lld bytes)",
                               static_cast<long long>(t->req.writebytecount),
                               static_cast<long long>(t->infile_size));
                    result = TELKE_PARTIAL_FILE;
                }
            }
        } else if (ft->kind == FtpKind::Body) {
            // A size of -1 is unknown and can't be checked. Ending exactly at max_download is a
            // success even if the file is longer.
            if (t->req.size > -1 && t->req.size != t->req.bytecount &&
                t->req.bytecount != t->req.max_download) {
                Telk_failf(t, "Received only partial file: %lld bytes",
                           static_cast<long long>(t->req.bytecount));
                result = TELKE_PARTIAL_FILE;
            } else if (!fc->dont_check && !t->req.bytecount && t->req.size > 0) {
                Telk_failf(t, "No data was received");
                result = TELKE_FTP_COULDNT_RETR_FILE;
            }
        }
    }
    ft->kind = FtpKind::Body;
    fc->dont_check = false;
    // Postquotes run just after a complete success. They use the blocking reader, because the
    // state machine is no longer being driven here; a failed command without the "*" mark stops
    // the list.
    if (status == TELKE_OK && result == TELKE_OK && !premature) {
        for (telk_slist* item = t->set.postquote; item && result == TELKE_OK; item = item->next) {
            char const* cmd = item->data;
            bool may_fail = cmd[0] == '*';
            if (may_fail)
                ++cmd;
            result = sendf(t, fc, "%s", cmd);
            if (result != TELKE_OK)
                break;
            size_t nread = 0;
            int code = 0;
            result = get_response(t, &nread, &code);
            if (result == TELKE_OK && code >= 400 && !may_fail) {
                Telk_failf(t, "QUOT string not accepted: %s", cmd);
                result = TELKE_QUOTE_ERROR;
            }
        }
    }
    Telk_trace_feature(t, &Telk_trace_ftp, "[%s] done, result=%d", state_name(fc), result);
    if (result == status)
        result = TELKE_OK; // the status passed in is the caller's to report
    return result;
}

// Says QUIT if the control connection is still usable, then frees the connection state. Errors on
// the way don't stop the clean-up, and the function always returns OK.
TELKcode Telk_ftp_disconnect(Transfer* t, Connection* conn, bool dead_connection)
{
    FtpConn* fc = fconn(conn);
    if (!fc)
        return TELKE_OK;
    fc->shutdown = true;
    if (dead_connection)
        fc->ctl_valid = false;
    // The QUIT goes out through the transfer doing the disconnect, attached for that time.
    Connection* attached = t ? t->conn : nullptr;
    if (t && !attached)
        t->conn = conn;
    // A dead or out-of-step connection gets no QUIT, since waiting for its answer would just cost
    // time.
    if (fc->ctl_valid && fc->pp.initialised && t && t->conn == conn) {
        Telk_trace_feature(t, &Telk_trace_ftp, "sending QUIT to close session");
        TELKcode rc = sendf(t, fc, "%s", "QUIT");
        if (rc != TELKE_OK) {
            Telk_failf(t, "Failure sending QUIT command: %s", telk_easy_strerror(rc));
            fc->ctl_valid = false;
            Telk_conncontrol(conn, CONNCTRL_CONNECTION);
            set_state(t, fc, FtpState::Stop);
        } else {
            set_state(t, fc, FtpState::Quit);
            // Runs the engine in blocking mode until statemachine sets Stop on the reply; an error
            // or timeout ends the wait as well.
            while (fc->state != FtpState::Stop) {
                Telk_trace_feature(t, &Telk_trace_ftp, "in shutdown, waiting for server response");
                if (Telk_pp_statemach(t, &fc->pp, true, true) != TELKE_OK)
                    break;
            }
        }
    }
    // Undoes the temporary attachment, so the transfer does not keep a pointer to a connection
    // that is going away.
    if (t && !attached)
        t->conn = nullptr;
    if (fc->data_dns)
        Telk_resolv_unlink(t, &fc->data_dns);
    // Takes the state out of the connection before freeing it, so that no pointer to freed memory
    // stays behind there.
    ftpconn_release(Telk_conn_proto_take(conn, &Telk_ftp_handler));
    return TELKE_OK;
}

// Flags: a data connection beside the control one, a password for anonymous logins, wildcard
// transfers; plain FTP may go through an HTTP proxy as HTTP, FTPS (TLS from the start) may not.
constexpr uint32_t kFtpFlags = PROTO_FLAG_DUAL | PROTO_FLAG_BIT2 | PROTO_FLAG_NEEDSPWD | PROTO_FLAG_BIT6 |
                               PROTO_FLAG_PROXY_AS_HTTP | PROTO_FLAG_WILDCARD;
constexpr uint32_t kFtpsFlags = PROTO_FLAG_SSL | PROTO_FLAG_DUAL | PROTO_FLAG_BIT2 | PROTO_FLAG_NEEDSPWD |
                                PROTO_FLAG_BIT6 | PROTO_FLAG_WILDCARD;
// Pins the combined values, so that a change to one of the flag definitions shows up at build
// time.
static_assert(kFtpFlags == 0x1866 && kFtpsFlags == 0x1067);

// Builds the descriptor at compile time. Both schemes share the same slots and the FTP family;
// they differ in name, port, protocol bit and flags, and Telk_ftp_connect reads the SSL flag to
// know that TLS is already running.
constexpr ProtocolHandler ftp_descriptor(char const* scheme, uint32_t port, uint32_t protocol, uint32_t flags)
{
    ProtocolHandler h = Telk_protocol_descriptor(scheme, port, protocol, PROTO_FTP, flags);
    h.setup_connection = Telk_ftp_setup_connection;
    h.do_it = Telk_ftp_do;
    h.done = Telk_ftp_done;
    h.do_more = Telk_ftp_do_more;
    h.protocol_connect = Telk_ftp_connect;
    h.protocol_connecting = Telk_ftp_multi_statemach;
    h.doing = Telk_ftp_doing;
    h.pollset_protocol_connect = Telk_ftp_pollset;
    // The DO phase waits for command replies just as the connect phase does, so the two use the
    // same pollset function.
    h.pollset_doing = Telk_ftp_pollset;
    h.pollset_do_more = Telk_ftp_pollset_do_more;
    h.pollset_performing = Telk_ftp_pollset_performing;
    h.disconnect = Telk_ftp_disconnect;
    return h;
}

constinit ProtocolHandler const Telk_ftp_handler = ftp_descriptor("ftp", 21, PROTO_FTP, kFtpFlags);
constinit ProtocolHandler const Telk_ftps_handler = ftp_descriptor("ftps", 990, PROTO_FTPS, kFtpsFlags);

} // namespace telk
