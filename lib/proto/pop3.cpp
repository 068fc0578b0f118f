/*
 * Logs in to a POP3 server, sends one command per transfer and delivers a multi-line answer as
 * body. Pop3Conn lives as long as the connection and carries the login; Pop3Transfer holds the
 * request of one transfer. pop3_connect and pop3_do set a state and let statemachine advance with
 * the responses until the state is Stop, which multi_statemach reports as done. The body then
 * bypasses the response engine: write_body feeds it through Telk_pop3_body, which finds the end of
 * the message, and clears KEEP_RECV there.
 */
#include "proto/pop3.h"

#include "conn/cfilters.h"
#include "conn/connect.h"
#include "conn/connection.h"
#include "easy/settings.h"
#include "easy/trace.h"
#include "easy/transfer.h"
#include "engine/cwriter.h"
#include "engine/progress.h"
#include "engine/protocol.h"
#include "engine/transfer.h"
#include "proto/mail.h"
#include "proto/pingpong.h"
#include "proto/sasl.h"
#include "url/url.h"
#include "util/alloc.h"
#include "util/bufref.h"
#include "util/digest.h"
#include "util/escape.h"
#include "util/strcase.h"
#include "vtls/vtls.h"

#include <cstring>

namespace telk {

namespace {

// Names what the next response answers. Stop means that none is awaited and the current phase,
// login or command, is finished. The values index kStateNames, so both lists must keep the same
// order.
enum class Pop3State : uint8_t {
    Stop,
    ServerGreet,
    Capa,
    StartTls,
    UpgradeTls,
    Auth,
    Apop,
    User,
    Pass,
    Command,
    Quit,
};

constexpr char const* kStateNames[] = {
    "STOP", "SERVERGREET", "CAPA", "STARTTLS", "UPGRADETLS", "AUTH",
    "APOP", "USER",        "PASS", "COMMAND",  "QUIT",
};
// Catches a missing or extra name, though not two swapped ones.
static_assert(sizeof kStateNames / sizeof kStateNames[0] == size_t(Pop3State::Quit) + 1);

// Login types.
constexpr unsigned TYPE_CLEARTEXT = 1;
constexpr unsigned TYPE_APOP = 2;
constexpr unsigned TYPE_SASL = 4;
constexpr unsigned TYPE_ANY = 7;

// One per connection, reused by later transfers on it. A login type is tried only when its bit is
// set in both authtypes, what the server is taken to support, and preftype, what the URL options
// allow.
struct Pop3Conn {
    PingPong pp;
    SaslState sasl;
    Pop3BodyState body;
    Pop3State state;
    char* apoptimestamp; // owned, brackets included
    unsigned authtypes;
    unsigned preftype;
    bool ssldone : 1;
    bool tls_supported : 1;
    // Set once pop3_connect has prepared the engine, before the greeting arrives; pop3_disconnect
    // sends QUIT only when it is set.
    bool connected : 1;
};

struct Pop3Transfer {
    char* id;     // owned
    char* custom; // owned
    // True when the answer ends with its status line or its body is not wanted, so that no body
    // phase follows.
    bool info;
};

Pop3Conn* pconn(Connection* c)
{
    return static_cast<Pop3Conn*>(Telk_conn_proto_data(c, &Telk_pop3_handler));
}
Pop3Conn* pconn(Transfer* t)
{
    return pconn(t->conn);
}
Pop3Transfer* ptrans(Transfer* t)
{
    return static_cast<Pop3Transfer*>(t->req.proto);
}

void pop3conn_release(void* p)
{
    Pop3Conn* pc = static_cast<Pop3Conn*>(p);
    if (!pc)
        return;
    Telk_pp_disconnect(&pc->pp);
    sasl_cleanup(&pc->sasl);
    tfree(pc->apoptimestamp);
    destroy(pc);
}

void pop3transfer_release(void* p)
{
    Pop3Transfer* pt = static_cast<Pop3Transfer*>(p);
    tfree(pt->id);
    tfree(pt->custom);
    tfree(pt);
}

void set_state(Transfer* t, Pop3Conn* pc, Pop3State s)
{
    if (pc->state != s)
        Telk_infof(t, "POP3 %p state change from %s to %s", static_cast<void*>(pc),
                   kStateNames[size_t(pc->state)], kStateNames[size_t(s)]);
    pc->state = s;
}

// Only the Capa state changes how lines are judged, so it must be set before the answer to CAPA is
// scanned.
bool endofresp(Transfer*, Connection* conn, char const* line, size_t len, int* code)
{
    Pop3Conn* pc = pconn(conn);
    return Telk_pop3_endofresp(line, len, pc && pc->state == Pop3State::Capa, code);
}

// ---- SASL glue

TELKcode sasl_send_auth(Transfer* t, char const* mech, char const* ir)
{
    return Telk_mail_send_auth(t, &pconn(t)->pp, mech, ir);
}

TELKcode sasl_continue_auth(Transfer* t, char const*, char const* response)
{
    return Telk_mail_send_response(t, &pconn(t)->pp, response);
}

// In POP3 a lone "*" from the client aborts an AUTH exchange.
TELKcode sasl_cancel_auth(Transfer* t, char const*)
{
    return Telk_pp_sendf(t, &pconn(t)->pp, "%s", "*");
}

// After "+ "; a line of 2 bytes or less has none.
TELKcode sasl_get_message(Transfer* t, BufRef* out)
{
    return Telk_mail_challenge(&pconn(t)->pp, 2, out);
}

// The codes match Telk_pop3_endofresp: a "+" line other than +OK yields '*' and continues the
// exchange, while +OK yields '+' and ends it.
constexpr SaslParams kSaslPop3 = {
    .service = "pop",
    .send_auth = sasl_send_auth,
    .continue_auth = sasl_continue_auth,
    .cancel_auth = sasl_cancel_auth,
    .get_message = sasl_get_message,
    .max_ir_length = 247,
    .cont_code = '*',
    .final_code = '+',
    .default_mechs = SASL_AUTH_DEFAULT,
    .flags = SASL_FLAG_BASE64,
};

// ---- Login

TELKcode send_capa(Transfer* t, Pop3Conn* pc)
{
    // Runs after the greeting and again after STLS, because what the server listed in clear need
    // not hold once TLS is on. authtypes is left as it is, so the APOP bit from the greeting
    // carries over.
    pc->sasl.offered = 0;
    pc->sasl.used = 0;
    pc->tls_supported = false;
    TELK_TRY(Telk_pp_sendf(t, &pc->pp, "%s", "CAPA"));
    set_state(t, pc, Pop3State::Capa);
    return TELKE_OK;
}

// Sends the hex MD5 digest of timestamp plus password, so the password itself stays off the wire.
// The caller must have checked that apoptimestamp is set. Without a user name the login phase ends
// at once without an error.
TELKcode send_apop(Transfer* t, Pop3Conn* pc)
{
    if (!pc->sasl.creds.user_set) {
        set_state(t, pc, Pop3State::Stop);
        return TELKE_OK;
    }
    DynBuf in(PINGPONG_BUFFER_MAX);
    TELK_TRY(in.add_strings({pc->apoptimestamp, pc->sasl.creds.passwd}));
    unsigned char d[MD5_DIGEST_LENGTH];
    TELK_TRY(md5_digest(d, in.data(), in.length()));
    char hex[2 * MD5_DIGEST_LENGTH + 1];
    // Each call writes two digits and a NUL that the next one overwrites: byte 0x0a at index 3
    // becomes "0a" at hex[6]. The last NUL lands in the extra element of hex.
    for (size_t i = 0; i < sizeof d; ++i)
        std::snprintf(hex + 2 * i, 3, "%02x", d[i]);
    // The count covers "APOP ", the name and one space: with user joe it is 9, exactly where the
    // digest begins.
    Telk_pp_mask_next(&pc->pp, 6 + std::strlen(pc->sasl.creds.user));
    TELK_TRY(Telk_pp_sendf(t, &pc->pp, "APOP %s %s", pc->sasl.creds.user, hex));
    set_state(t, pc, Pop3State::Apop);
    return TELKE_OK;
}

TELKcode send_user(Transfer* t, Pop3Conn* pc)
{
    if (!pc->sasl.creds.user_set) {
        set_state(t, pc, Pop3State::Stop);
        return TELKE_OK;
    }
    TELK_TRY(Telk_pp_sendf(t, &pc->pp, "USER %s", pc->sasl.creds.user));
    set_state(t, pc, Pop3State::User);
    return TELKE_OK;
}

// Without SASL (or when it found nothing to do): APOP, else USER/PASS, when both sides allow it.
TELKcode fallback_login(Transfer* t, Pop3Conn* pc, char const* failure)
{
    if ((pc->authtypes & pc->preftype & TYPE_APOP) && pc->apoptimestamp)
        return send_apop(t, pc);
    if (pc->authtypes & pc->preftype & TYPE_CLEARTEXT)
        return send_user(t, pc);
    // The first letter of the message picks the log level: "No known..." is informational,
    // "Authentication cancelled" an error. Rewording a message can change that.
    if (failure[0] == 'N')
        Telk_infof(t, "%s", failure);
    else
        Telk_failf(t, "%s", failure);
    return TELKE_LOGIN_DENIED;
}

TELKcode start_auth(Transfer* t, Pop3Conn* pc)
{
    if (!sasl_can_authenticate(&pc->sasl)) {
        set_state(t, pc, Pop3State::Stop);
        return TELKE_OK;
    }
    if (pc->authtypes & pc->preftype & TYPE_SASL) {
        SaslProgress progress = SaslProgress::Idle;
        TELK_TRY(sasl_start(&pc->sasl, t, false, &progress));
        // Any other progress value falls through to APOP or USER/PASS below.
        if (progress == SaslProgress::InProgress) {
            set_state(t, pc, Pop3State::Auth);
            return TELKE_OK;
        }
    }
    return fallback_login(t, pc, "No known authentication mechanisms supported");
}

TELKcode upgrade_tls(Transfer* t, Pop3Conn* pc)
{
    TELK_TRY(Telk_mail_upgrade_tls(t));
    // The login does not start yet: it follows from the second capability list, which is requested
    // over TLS.
    pc->ssldone = true;
    return send_capa(t, pc);
}

// Looks for an APOP timestamp, bracketed text with an @ in it. From "+OK ready <17.4@host>" it
// stores "<17.4@host>", brackets included because they are part of the digest input. A greeting
// without one leaves APOP off.
void greeting(Pop3Conn* pc)
{
    char const* line = Telk_pp_final_line(&pc->pp);
    size_t len = pc->pp.nfinal;
    if (len < 4)
        return;
    char const* lt = static_cast<char const*>(std::memchr(line, '<', len));
    if (!lt)
        return;
    char const* gt = static_cast<char const*>(std::memchr(lt, '>', size_t(line + len - lt)));
    if (!gt || !std::memchr(lt, '@', size_t(gt - lt)))
        return;
    char* ts = tmemdup0(lt, size_t(gt - lt) + 1);
    if (!ts)
        return; // without the timestamp APOP is simply not offered
    tfree(pc->apoptimestamp);
    pc->apoptimestamp = ts;
    pc->authtypes |= TYPE_APOP;
}

// Handles one line of the CAPA answer. The opening +OK line comes through here too and matches
// none of the tests.
void capa_line(Pop3Conn* pc)
{
    char const* line = Telk_pp_final_line(&pc->pp);
    size_t len = pc->pp.nfinal;
    if (len <= 3)
        return;
    if (len >= 4 && !std::memcmp(line, "STLS", 4)) {
        pc->tls_supported = true;
    } else if (len >= 4 && !std::memcmp(line, "USER", 4)) {
        pc->authtypes |= TYPE_CLEARTEXT;
    } else if (len >= 5 && !std::memcmp(line, "SASL ", 5)) {
        pc->authtypes |= TYPE_SASL;
        char const* p = line + 5;
        char const* end = line + len;
        for (;;) {
            // The line still carries its CRLF, so CR and LF count as separators like blanks.
            while (p < end && (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n'))
                ++p;
            if (p == end)
                break;
            char const* w = p;
            while (p < end && *p != ' ' && *p != '\t' && *p != '\r' && *p != '\n')
                ++p;
            size_t matched = 0;
            uint16_t bit = sasl_decode_mech(w, size_t(p - w), &matched);
            // A name counts only when the decoder matched all of it; otherwise a longer, unknown
            // name that starts with a known one would be taken for it.
            if (bit && matched == size_t(p - w))
                pc->sasl.offered = uint16_t(pc->sasl.offered | bit);
        }
    }
}

TELKcode body_out(void* ctx, char const* bytes, size_t n)
{
    return Telk_client_write(static_cast<Transfer*>(ctx), WRITE_BODY, bytes, n);
}

TELKcode write_body(Transfer* t, char const* buf, size_t len, bool eos);

TELKcode command_resp(Transfer* t, Pop3Conn* pc, int code)
{
    if (code != '+') {
        set_state(t, pc, Pop3State::Stop);
        return TELKE_WEIRD_SERVER_REPLY;
    }
    // The line break that ended the +OK line counts as the first 2 bytes of the end marker, so an
    // empty message, just a dot and CRLF, is recognised. strip = 2 keeps those 2 bytes out of the
    // body.
    pc->body.eob = 2;
    pc->body.strip = 2;
    PingPong* pp = &pc->pp;
    Pop3Transfer* pt = ptrans(t);
    if (pt->info) {
        // Bytes after the status line are dropped here, or the next read would scan them as a
        // response.
        pp->overflow = 0;
        TELK_TRY(pp->recvbuf.set_length(pp->nfinal));
    } else {
        // Must come before write_body below, which clears KEEP_RECV when the buffered bytes
        // already hold the end of the message.
        Telk_xfer_setup1(t, KEEP_RECV, -1, false);
        if (pp->overflow) {
            // These bytes are the start of the body, read together with the status line. They are
            // copied because the cut to nfinal takes them off recvbuf.
            size_t n = pp->overflow;
            char* rest = tmemdup0(pp->recvbuf.c_str() + pp->nfinal, n);
            if (!rest)
                return TELKE_OUT_OF_MEMORY;
            Own<char> hold(rest);
            pp->overflow = 0;
            TELK_TRY(pp->recvbuf.set_length(pp->nfinal));
            if (!t->req.no_body)
                TELK_TRY(write_body(t, rest, n, false));
        }
    }
    set_state(t, pc, Pop3State::Stop);
    return TELKE_OK;
}

TELKcode statemachine(Transfer* t, Connection* conn)
{
    Pop3Conn* pc = pconn(conn);
    PingPong* pp = &pc->pp;
    // No POP3 response is due during the upgrade, so this state must not reach the read below.
    if (pc->state == Pop3State::UpgradeTls)
        return upgrade_tls(t, pc);
    if (pp->sendleft)
        return Telk_pp_flushsend(t, pp);
    // Responses already sitting in recvbuf are handled in the same call, since the socket will not
    // announce them again.
    do {
        int code = 0;
        size_t nread = 0;
        TELK_TRY(Telk_pp_readresp(t, FIRSTSOCKET, pp, &code, &nread));
        if (!code)
            return TELKE_OK;
        switch (pc->state) {
        case Pop3State::ServerGreet:
            if (code != '+') {
                Telk_failf(t, "Got unexpected pop3-server response");
                return TELKE_WEIRD_SERVER_REPLY;
            }
            greeting(pc);
            TELK_TRY(send_capa(t, pc));
            break;
        case Pop3State::Capa:
            // Each capability line arrives as a response of its own with code '*'; the state stays
            // Capa until '+' for the closing dot or '-' for an error.
            if (code == '*') {
                capa_line(pc);
                break;
            }
            // A server that rejects CAPA may still know USER and PASS, so these are assumed to
            // work.
            if (code == '-')
                pc->authtypes |= TYPE_CLEARTEXT;
            // With TELKUSESSL_TRY the login goes on in clear when STLS is not offered; stricter
            // levels, which must compare greater, fail instead.
            if (t->set.use_ssl != TELKUSESSL_NONE && !Telk_conn_is_ssl(conn, FIRSTSOCKET)) {
                if (code == '+' && pc->tls_supported) {
                    TELK_TRY(Telk_pp_sendf(t, pp, "%s", "STLS"));
                    set_state(t, pc, Pop3State::StartTls);
                    break;
                }
                if (t->set.use_ssl > TELKUSESSL_TRY) {
                    Telk_failf(t, "STLS not supported.");
                    return TELKE_USE_SSL_FAILED;
                }
            }
            TELK_TRY(start_auth(t, pc));
            break;
        case Pop3State::StartTls:
            // Anything already buffered behind the reply arrived in clear and would later be read
            // as if it had come through TLS.
            if (pp->overflow) {
                Telk_failf(t, "STLS: server sent data after its response");
                return TELKE_WEIRD_SERVER_REPLY;
            }
            if (code == '+') {
                set_state(t, pc, Pop3State::UpgradeTls);
                return upgrade_tls(t, pc);
            }
            if (t->set.use_ssl != TELKUSESSL_TRY) {
                Telk_failf(t, "STARTTLS denied");
                return TELKE_USE_SSL_FAILED;
            }
            TELK_TRY(start_auth(t, pc));
            break;
        case Pop3State::Auth: {
            // Done finishes the login, Idle hands over to APOP or USER/PASS, and InProgress keeps
            // the state and awaits the next response.
            SaslProgress progress = SaslProgress::InProgress;
            TELK_TRY(sasl_continue(&pc->sasl, t, code, &progress));
            if (progress == SaslProgress::Done)
                set_state(t, pc, Pop3State::Stop);
            else if (progress == SaslProgress::Idle)
                TELK_TRY(fallback_login(t, pc, "Authentication cancelled"));
            break;
        }
        case Pop3State::Apop:
            if (code != '+') {
                Telk_failf(t, "Authentication failed: %d", code);
                return TELKE_LOGIN_DENIED;
            }
            set_state(t, pc, Pop3State::Stop);
            break;
        case Pop3State::User:
            if (code != '+') {
                Telk_failf(t, "Access denied. %c", code);
                return TELKE_LOGIN_DENIED;
            }
            // "PASS " is 5 bytes long, so the password begins at offset 5.
            Telk_pp_mask_next(pp, 5);
            TELK_TRY(Telk_pp_sendf(t, pp, "PASS %s", pc->sasl.creds.passwd));
            set_state(t, pc, Pop3State::Pass);
            break;
        case Pop3State::Pass:
            if (code != '+') {
                Telk_failf(t, "Access denied. %c", code);
                return TELKE_LOGIN_DENIED;
            }
            set_state(t, pc, Pop3State::Stop);
            break;
        case Pop3State::Command: TELK_TRY(command_resp(t, pc, code)); break;
        default: set_state(t, pc, Pop3State::Stop); break;
        }
    } while (pc->state != Pop3State::Stop && Telk_pp_moredata(pp));
    return TELKE_OK;
}

// *done is set on failure too, so callers must look at the returned code first.
TELKcode multi_statemach(Transfer* t, bool* done)
{
    Pop3Conn* pc = pconn(t);
    TELKcode rc = Telk_pp_statemach(t, &pc->pp, false, false);
    *done = pc->state == Pop3State::Stop;
    return rc;
}

// Turns the login options into preftype. Asking for APOP clears the SASL choice; no mechanism at
// all gives 0, which rules out each login type; the default set allows all three; a specific
// mechanism allows SASL only, so its failure cannot fall back to USER/PASS.
TELKcode parse_url_options(Transfer* t, Pop3Conn* pc)
{
    bool apop = false;
    TELK_TRY(Telk_mail_login_options(t->conn->options, &pc->sasl, &apop));
    if (apop) {
        pc->sasl.preferred = 0;
        pc->preftype = TYPE_APOP;
    } else if (!pc->sasl.preferred) {
        pc->preftype = 0;
    } else if (pc->sasl.preferred == SASL_AUTH_DEFAULT) {
        pc->preftype = TYPE_ANY;
    } else {
        pc->preftype = TYPE_SASL;
    }
    return TELKE_OK;
}

// ---- Handler slots

// Commands and whether their answer has several lines without arguments and with them.
struct CommandInfo {
    char const* name;
    bool multi_without;
    bool multi_with;
};
constexpr CommandInfo kCommands[] = {
    {"APOP", false, false}, {"AUTH", false, false}, {"CAPA", true, true},   {"DELE", false, false},
    {"LIST", true, false},  {"MSG", true, true},    {"NOOP", false, false}, {"PASS", false, false},
    {"QUIT", false, false}, {"RETR", true, true},   {"RSET", false, false}, {"STAT", false, false},
    {"STLS", false, false}, {"TOP", true, true},    {"UIDL", true, false},  {"USER", false, false},
    {"UTF8", false, false}, {"XTND", true, true},
};

// Tells whether the answer to cmd has several lines. Arguments may come from the URL or sit inside
// a custom command: "LIST" is multi-line, "LIST 3" is not. An unknown command counts as
// multi-line, which makes the transfer read on until the end marker.
bool multiline(char const* cmd, bool with_args)
{
    for (CommandInfo const& c : kCommands) {
        size_t n = std::strlen(c.name);
        // The byte after the name must end the word, so "TOPX" does not match TOP.
        if (ascii_nequal_nocase(cmd, c.name, n) && (!cmd[n] || cmd[n] == ' '))
            return (cmd[n] == ' ' || with_args) ? c.multi_with : c.multi_without;
    }
    return true;
}

TELKcode pop3_setup_connection(Transfer* t, Connection* conn)
{
    // Both allocations come before the old request record is released, so a failure leaves that
    // one in place.
    Pop3Transfer* pt = create<Pop3Transfer>();
    if (!pt)
        return TELKE_OUT_OF_MEMORY;
    // A reused connection keeps its record and with it the finished login.
    if (!pconn(conn)) {
        Pop3Conn* pc = create<Pop3Conn>();
        if (!pc) {
            tfree(pt);
            return TELKE_OUT_OF_MEMORY;
        }
        Telk_conn_proto_set(t, conn, conn->handler, pc);
    }
    if (t->req.proto && t->req.proto_release)
        t->req.proto_release(t->req.proto);
    t->req.proto = pt;
    t->req.proto_release = pop3transfer_release;
    return TELKE_OK;
}

TELKcode pop3_connect(Transfer* t, bool* done)
{
    Connection* conn = t->conn;
    Pop3Conn* pc = pconn(conn);
    *done = false;
    Telk_conncontrol(conn, CONNCTRL_KEEP);
    // Telk_pp_init leaves this and the two function pointers alone, and the first step at the end
    // of this method needs them. 120000 ms are two minutes.
    pc->pp.response_time = 120000;
    pc->pp.statemachine = statemachine;
    pc->pp.endofresp = endofresp;
    pc->preftype = TYPE_ANY;
    sasl_cleanup(&pc->sasl);
    sasl_init(&pc->sasl, t, &kSaslPop3);
    Telk_pp_init(&pc->pp);
    pc->connected = true;
    TELKcode rc = parse_url_options(t, pc);
    if (rc != TELKE_OK) {
        Telk_failf(t, "Bad login options in the URL");
        return rc;
    }
    // Assigned directly, so that set_state sees and logs a change whatever state the record held
    // before.
    pc->state = Pop3State::Stop;
    set_state(t, pc, Pop3State::ServerGreet);
    return multi_statemach(t, done);
}

// The URL path names the message: "/" gives LIST, "/2" gives RETR 2, or LIST 2 with list_only. A
// non-empty custom request replaces the command but keeps the number, as in UIDL 2.
TELKcode pop3_do(Transfer* t, bool* done)
{
    Pop3Conn* pc = pconn(t);
    Pop3Transfer* pt = ptrans(t);
    *done = false;
    tfree_and_null(pt->id);
    tfree_and_null(pt->custom);
    UrlRecord const* u = nullptr;
    TELKUcode uc = Telk_url_memo_parse(t->url_request, t->change.url, TELKU_GUESS_SCHEME, &u);
    if (uc != TELKUE_OK)
        return uc == TELKUE_OUT_OF_MEMORY ? TELKE_OUT_OF_MEMORY : TELKE_URL_MALFORMAT;
    char const* path = u->path ? u->path.get() : "";
    if (*path == '/')
        ++path;
    // Control characters are refused after decoding, so an encoded line break in the path ends as
    // an error before a command is built.
    TELK_TRY(url_decode(path, 0, &pt->id, nullptr, DECODE_REJECT_CONTROL));
    if (char const* custom = t->set.str[STRING_CUSTOMREQUEST])
        TELK_TRY(url_decode(custom, 0, &pt->custom, nullptr, DECODE_REJECT_CONTROL));
    TELK_TRY(Telk_req_start(t));
    (void)Telk_pgrs_set_upload_counter(t, 0);
    (void)Telk_pgrs_set_download_counter(t, 0);
    Telk_pgrs_set_upload_size(t, -1);
    Telk_pgrs_set_download_size(t, -1);
    pt->info = t->set.bits1.opt_no_body;
    bool has_id = pt->id[0] != 0;
    char const* cmd = "LIST";
    if (has_id) {
        if (t->set.bits1.list_only)
            pt->info = true; // a single message's listing is one line
        else
            cmd = "RETR";
    }
    if (pt->custom && *pt->custom)
        cmd = pt->custom;
    TELK_TRY(has_id ? Telk_pp_sendf(t, &pc->pp, "%s %s", cmd, pt->id) : Telk_pp_sendf(t, &pc->pp, "%s", cmd));
    set_state(t, pc, Pop3State::Command);
    // Must be settled before multi_statemach runs, which may already handle the answer and read
    // info in command_resp.
    if (!multiline(cmd, has_id)) {
        t->req.no_body = true;
        pt->info = true;
    }
    TELKcode rc = multi_statemach(t, done);
    if (rc == TELKE_OK && *done && pt->info)
        Telk_xfer_setup_nop(t);
    return rc;
}

TELKcode pop3_doing(Transfer* t, bool* done)
{
    TELKcode rc = multi_statemach(t, done);
    // The same ending as in pop3_do, for an answer that was completed in a later call.
    if (rc == TELKE_OK && *done && ptrans(t)->info)
        Telk_xfer_setup_nop(t);
    return rc;
}

TELKcode pop3_done(Transfer* t, TELKcode status, bool)
{
    Pop3Transfer* pt = ptrans(t);
    if (!pt)
        return TELKE_OK;
    // After a failure part of an answer may still be under way, and a later command would take it
    // for its own reply.
    if (status != TELKE_OK && t->conn)
        Telk_conncontrol(t->conn, CONNCTRL_CONNECTION);
    tfree_and_null(pt->id);
    tfree_and_null(pt->custom);
    pt->info = false;
    return TELKE_OK;
}

TELKcode pop3_pollset(Transfer* t, Connection* conn, Pollset* ps)
{
    Telk_pp_pollset(t, &pconn(conn)->pp, ps);
    return TELKE_OK;
}

TELKcode pop3_disconnect(Transfer* t, Connection* conn, bool dead_connection)
{
    Pop3Conn* pc = pconn(conn);
    if (!pc)
        return TELKE_OK;
    // The engine reaches the socket through t->conn, so a detached transfer borrows the connection
    // for QUIT and is detached again afterwards.
    Connection* attached = t ? t->conn : nullptr;
    if (t && !attached)
        t->conn = conn;
    if (!dead_connection && pc->connected && pc->pp.initialised && t && t->conn == conn) {
        if (Telk_pp_sendf(t, &pc->pp, "%s", "QUIT") == TELKE_OK) {
            set_state(t, pc, Pop3State::Quit);
            while (pc->state != Pop3State::Stop) {
                // Best effort: an error ends the loop, and a wait of at most a second without
                // activity counts as one.
                if (Telk_pp_statemach(t, &pc->pp, true, true) != TELKE_OK)
                    break;
            }
        }
    }
    if (t && !attached)
        t->conn = nullptr;
    // The record is taken off the connection before it is freed, so the connection keeps no
    // pointer to it.
    pop3conn_release(Telk_conn_proto_take(conn, &Telk_pop3_handler));
    return TELKE_OK;
}

TELKcode write_body(Transfer* t, char const* buf, size_t len, bool)
{
    Pop3Conn* pc = pconn(t);
    bool ended = false;
    TELK_TRY(Telk_pop3_body(&pc->body, buf, len, body_out, t, &ended));
    // The marker ends the transfer, as a POP3 server keeps the connection open after a message.
    if (ended)
        t->req.keepon &= ~KEEP_RECV;
    return TELKE_OK;
}

constexpr ProtocolHandler pop3_descriptor(char const* scheme, uint32_t port, uint32_t protocol,
                                          uint32_t flags)
{
    ProtocolHandler h = Telk_protocol_descriptor(scheme, port, protocol, PROTO_POP3, flags);
    h.setup_connection = pop3_setup_connection;
    h.do_it = pop3_do;
    h.done = pop3_done;
    h.protocol_connect = pop3_connect;
    h.protocol_connecting = multi_statemach;
    h.doing = pop3_doing;
    h.pollset_protocol_connect = pop3_pollset;
    h.pollset_doing = pop3_pollset;
    h.disconnect = pop3_disconnect;
    h.write_response = write_body;
    return h;
}

constexpr uint32_t kPop3Flags = PROTO_FLAG_BIT2 | PROTO_FLAG_BIT6 | PROTO_FLAG_URLOPTIONS;
static_assert(kPop3Flags == 0x444);

// Also the source for replaying matched bytes: Telk_pop3_body keeps just their count and writes
// them from here.
constexpr char kEob[] = "\r\n.\r\n";

} // namespace

// -ERR is tested first so that a refused CAPA is noticed too. In a CAPA answer each other line
// completes a response: '+' for the closing dot, '*' for the rest. line[0] is read unchecked
// there, so len must be at least 1, which holds for lines that include their newline.
bool Telk_pop3_endofresp(char const* line, size_t len, bool in_capa, int* code)
{
    if (len > 3 && !std::memcmp(line, "-ERR", 4)) {
        *code = '-';
        return true;
    }
    if (in_capa) {
        *code = line[0] == '.' ? '+' : '*';
        return true;
    }
    if (len >= 3 && !std::memcmp(line, "+OK", 3)) {
        *code = '+';
        return true;
    }
    if (len >= 1 && line[0] == '+') {
        *code = '*';
        return true;
    }
    return false;
}

// Matches the end marker across calls. eob counts the marker bytes matched so far, and strip says
// how many of the leading ones must not be delivered. Plain data from last onwards is not yet
// written, while matched bytes are held back as a count until the match completes or breaks. Bytes
// after the marker are ignored.
TELKcode Telk_pop3_body(Pop3BodyState* st, char const* buf, size_t len,
                        TELKcode (*out)(void* ctx, char const* bytes, size_t n), void* ctx, bool* ended)
{
    *ended = false;
    size_t last = 0;
    for (size_t i = 0; i < len; ++i) {
        size_t prev = st->eob;
        bool dropped = false;
        switch (buf[i]) {
        case '\r':
            if (!st->eob) {
                // Writes the plain data before a possible marker, so that only the count has to
                // survive into the next buffer.
                if (i > last)
                    TELK_TRY(out(ctx, buf + last, i - last));
                last = i;
                st->eob = 1;
            } else {
                // After CR LF and a dot, a CR extends the match to 4; elsewhere it can only start
                // a new one.
                st->eob = st->eob == 3 ? 4 : 1;
            }
            break;
        case '\n': st->eob = (st->eob == 1 || st->eob == 4) ? st->eob + 1 : 0; break;
        case '.':
            if (st->eob == 2) {
                st->eob = 3;
            } else if (st->eob == 3) {
                dropped = true; // a stuffed dot
                st->eob = 0;
            } else {
                st->eob = 0;
            }
            break;
        default: st->eob = 0; break;
        }
        if (prev && st->eob <= prev) {
            // The match broke: what it had matched is message data after all.
            size_t n = dropped ? prev - 1 : prev;
            // For CR LF "..a" the second dot breaks a match of 3. One dot is dropped, so n is 2:
            // CR LF goes out and the data resumes at the second dot, giving CR LF ".a". At the
            // start of the body strip is 2, and that line break is left out.
            size_t skip = st->strip < n ? st->strip : n;
            if (n > skip)
                TELK_TRY(out(ctx, kEob + skip, n - skip));
            st->strip = 0;
            last = i;
            if (st->eob == 1 && buf[i] == '\r')
                continue; // this CR opens a new match
        }
        if (st->eob == 5) {
            // CR LF belongs to the message, unless it is the one the body counts as preceded by.
            if (st->strip < 2)
                TELK_TRY(out(ctx, "\r\n", 2));
            st->eob = 0;
            st->strip = 0;
            *ended = true;
            return TELKE_OK;
        }
    }
    // With a match open, the bytes before it were written at its CR and the matched ones live on
    // in eob, so nothing is left to write.
    if (!st->eob && len > last)
        TELK_TRY(out(ctx, buf + last, len - last));
    return TELKE_OK;
}

constinit ProtocolHandler const Telk_pop3_handler = pop3_descriptor("pop3", 110, PROTO_POP3, kPop3Flags);
constinit ProtocolHandler const Telk_pop3s_handler =
    pop3_descriptor("pop3s", 995, PROTO_POP3S, kPop3Flags | PROTO_FLAG_SSL);

} // namespace telk
