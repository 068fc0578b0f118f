#include "proto/smtp.h"

#include "conn/cfilters.h"
#include "conn/connect.h"
#include "conn/connection.h"
#include "easy/settings.h"
#include "easy/trace.h"
#include "easy/transfer.h"
#include "engine/client.h"
#include "engine/creader.h"
#include "engine/cwriter.h"
#include "engine/progress.h"
#include "engine/protocol.h"
#include "engine/transfer.h"
#include "proto/mail.h"
#include "proto/pingpong.h"
#include "proto/sasl.h"
#include "url/url.h"
#include "util/alloc.h"
#include "util/bufq.h"
#include "util/bufref.h"
#include "util/escape.h"
#include "util/strcase.h"
#include "vtls/vtls.h"

#include <cstring>
#include <unistd.h>

namespace telk {

namespace {

enum class SmtpState : uint8_t {
    Stop,
    ServerGreet,
    Ehlo,
    Helo,
    StartTls,
    UpgradeTls,
    Auth,
    Command,
    Mail,
    Rcpt,
    Data,
    PostData,
    Quit,
};

constexpr char const* kStateNames[] = {
    "STOP",    "SERVERGREET", "EHLO", "HELO", "STARTTLS", "UPGRADETLS", "AUTH",
    "COMMAND", "MAIL",        "RCPT", "DATA", "POSTDATA", "QUIT",
};
static_assert(sizeof kStateNames / sizeof kStateNames[0] == size_t(SmtpState::Quit) + 1);

// Per connection.
struct SmtpConn {
    PingPong pp;
    SaslState sasl;
    SmtpState state;
    char* domain; // the EHLO/HELO argument (owned)
    bool ssldone : 1;
    bool tls_supported : 1;
    bool size_supported : 1;
    bool utf8_supported : 1;
    bool auth_supported : 1;
    bool connected : 1; // the protocol connect started
};

// Per transfer.
struct SmtpTransfer {
    char* path;   // the URL path without its leading "/", still encoded (owned)
    char* custom; // the decoded custom request (owned), or null
    telk_slist const* rcpt;
    int rcpt_last_error;
    bool info; // TELKOPT_NOBODY: the answer is not written as body
    bool rcpt_had_ok;
    bool mail; // a mail is sent (recipients with an upload or a MIME post)
};

SmtpConn* sconn(Connection* c)
{
    return static_cast<SmtpConn*>(Telk_conn_proto_data(c, &Telk_smtp_handler));
}
SmtpConn* sconn(Transfer* t)
{
    return sconn(t->conn);
}
SmtpTransfer* strans(Transfer* t)
{
    return static_cast<SmtpTransfer*>(t->req.proto);
}

void smtpconn_release(void* p)
{
    SmtpConn* sc = static_cast<SmtpConn*>(p);
    if (!sc)
        return;
    Telk_pp_disconnect(&sc->pp);
    sasl_cleanup(&sc->sasl);
    tfree(sc->domain);
    destroy(sc);
}

void smtptransfer_release(void* p)
{
    SmtpTransfer* st = static_cast<SmtpTransfer*>(p);
    tfree(st->path);
    tfree(st->custom);
    tfree(st);
}

void set_state(Transfer* t, SmtpConn* sc, SmtpState s)
{
    if (sc->state != s)
        Telk_trace_feature(t, &Telk_trace_smtp, "state change from %s to %s", kStateNames[size_t(sc->state)],
                           kStateNames[size_t(s)]);
    sc->state = s;
}

bool endofresp(Transfer* t, Connection* conn, char const* line, size_t len, int* code)
{
    SmtpConn* sc = sconn(conn);
    bool want = sc && (sc->state == SmtpState::Ehlo || sc->state == SmtpState::Command);
    (void)t;
    return Telk_smtp_endofresp(line, len, want, code);
}

// ---- Addresses

// An address without its angle brackets, split at the first "@" (host null without one).
struct Address {
    char* local; // owned
    char const* host;
};

TELKcode parse_address(char const* text, Address* out)
{
    out->local = nullptr;
    out->host = nullptr;
    if (*text == '<')
        ++text;
    size_t len = std::strlen(text);
    if (len && text[len - 1] == '>')
        --len;
    char* copy = tmemdup0(text, len);
    if (!copy)
        return TELKE_OUT_OF_MEMORY;
    if (char* at = std::strchr(copy, '@')) {
        *at = 0;
        out->host = at + 1;
    }
    out->local = copy;
    return TELKE_OK;
}

bool is_ascii(char const* s)
{
    for (; s && *s; ++s)
        if (static_cast<unsigned char>(*s) & 0x80)
            return false;
    return true;
}

bool address_ascii(Address const& a)
{
    return is_ascii(a.local) && is_ascii(a.host);
}

// ---- SASL glue

TELKcode sasl_send_auth(Transfer* t, char const* mech, char const* ir)
{
    return Telk_mail_send_auth(t, &sconn(t)->pp, mech, ir);
}

TELKcode sasl_continue_auth(Transfer* t, char const*, char const* response)
{
    return Telk_mail_send_response(t, &sconn(t)->pp, response);
}

TELKcode sasl_cancel_auth(Transfer* t, char const*)
{
    return Telk_pp_sendf(t, &sconn(t)->pp, "%s", "*");
}

// After the code and its separator; a line of 4 bytes or less has none.
TELKcode sasl_get_message(Transfer* t, BufRef* out)
{
    return Telk_mail_challenge(&sconn(t)->pp, 4, out);
}

constexpr SaslParams kSaslSmtp = {
    .service = "smtp",
    .send_auth = sasl_send_auth,
    .continue_auth = sasl_continue_auth,
    .cancel_auth = sasl_cancel_auth,
    .get_message = sasl_get_message,
    .max_ir_length = 504,
    .cont_code = 334,
    .final_code = 235,
    .default_mechs = SASL_AUTH_DEFAULT,
    .flags = SASL_FLAG_BASE64,
};

// ---- Connect phase

TELKcode send_ehlo(Transfer* t, SmtpConn* sc)
{
    sc->sasl.offered = 0;
    sc->sasl.used = 0;
    sc->tls_supported = false;
    sc->auth_supported = false;
    TELK_TRY(Telk_pp_sendf(t, &sc->pp, "EHLO %s", sc->domain));
    set_state(t, sc, SmtpState::Ehlo);
    return TELKE_OK;
}

TELKcode start_auth(Transfer* t, SmtpConn* sc)
{
    if (!sc->auth_supported || !sasl_can_authenticate(&sc->sasl)) {
        set_state(t, sc, SmtpState::Stop);
        return TELKE_OK;
    }
    SaslProgress progress = SaslProgress::Idle;
    TELK_TRY(sasl_start(&sc->sasl, t, false, &progress));
    if (progress == SaslProgress::InProgress) {
        set_state(t, sc, SmtpState::Auth);
        return TELKE_OK;
    }
    Telk_infof(t, "No known authentication mechanisms supported");
    return TELKE_LOGIN_DENIED;
}

TELKcode ehlo_resp(Transfer* t, SmtpConn* sc, int code)
{
    bool tls_now = Telk_conn_is_ssl(t->conn, FIRSTSOCKET);
    if (code != 1 && code / 100 != 2) {
        if (t->set.use_ssl > TELKUSESSL_TRY && !tls_now) {
            Telk_failf(t, "Remote access denied: %d", code);
            return TELKE_REMOTE_ACCESS_DENIED;
        }
        sc->sasl.used = 0;
        TELK_TRY(Telk_pp_sendf(t, &sc->pp, "HELO %s", sc->domain));
        set_state(t, sc, SmtpState::Helo);
        return TELKE_OK;
    }
    char const* line = Telk_pp_final_line(&sc->pp);
    size_t len = sc->pp.nfinal;
    if (len < 4) {
        Telk_failf(t, "Unexpectedly short EHLO response");
        return TELKE_WEIRD_SERVER_REPLY;
    }
    char const* p = line + 4;
    size_t n = len - 4;
    if (n >= 8 && !std::memcmp(p, "STARTTLS", 8)) {
        sc->tls_supported = true;
    } else if (n >= 4 && !std::memcmp(p, "SIZE", 4)) {
        sc->size_supported = true;
    } else if (n >= 8 && !std::memcmp(p, "SMTPUTF8", 8)) {
        sc->utf8_supported = true;
    } else if (n >= 5 && !std::memcmp(p, "AUTH ", 5)) {
        sc->auth_supported = true;
        p += 5;
        n -= 5;
        for (;;) {
            while (n && (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n')) {
                ++p;
                --n;
            }
            if (!n)
                break;
            size_t wl = 0;
            while (wl < n && p[wl] != ' ' && p[wl] != '\t' && p[wl] != '\r' && p[wl] != '\n')
                ++wl;
            size_t matched = 0;
            uint16_t bit = sasl_decode_mech(p, wl, &matched);
            if (bit && matched == wl)
                sc->sasl.offered = uint16_t(sc->sasl.offered | bit);
            p += wl;
            n -= wl;
        }
    }
    if (code == 1)
        return TELKE_OK;
    if (t->set.use_ssl != TELKUSESSL_NONE && !tls_now) {
        if (sc->tls_supported) {
            TELK_TRY(Telk_pp_sendf(t, &sc->pp, "%s", "STARTTLS"));
            set_state(t, sc, SmtpState::StartTls);
            return TELKE_OK;
        }
        if (t->set.use_ssl != TELKUSESSL_TRY) {
            Telk_failf(t, "STARTTLS not supported.");
            return TELKE_USE_SSL_FAILED;
        }
    }
    return start_auth(t, sc);
}

TELKcode upgrade_tls(Transfer* t, SmtpConn* sc)
{
    TELK_TRY(Telk_mail_upgrade_tls(t));
    sc->ssldone = true;
    return send_ehlo(t, sc);
}

TELKcode starttls_resp(Transfer* t, SmtpConn* sc, int code)
{
    if (sc->pp.overflow) {
        // Bytes after the answer would be taken as if they had come over TLS.
        Telk_failf(t, "STARTTLS: server sent data after its response");
        return TELKE_WEIRD_SERVER_REPLY;
    }
    if (code == 220) {
        set_state(t, sc, SmtpState::UpgradeTls);
        return upgrade_tls(t, sc);
    }
    if (t->set.use_ssl != TELKUSESSL_TRY) {
        Telk_failf(t, "STARTTLS denied, code %d", code);
        return TELKE_USE_SSL_FAILED;
    }
    return start_auth(t, sc);
}

// ---- Mail

TELKcode send_rcpt(Transfer* t, SmtpConn* sc, SmtpTransfer* st)
{
    Address a;
    TELK_TRY(parse_address(st->rcpt->data, &a));
    Own<char> hold(a.local);
    TELKcode rc = a.host ? Telk_pp_sendf(t, &sc->pp, "RCPT TO:<%s@%s>", a.local, a.host)
                         : Telk_pp_sendf(t, &sc->pp, "RCPT TO:<%s>", a.local);
    if (rc == TELKE_OK)
        set_state(t, sc, SmtpState::Rcpt);
    return rc;
}

// A text for the MAIL command: "<local@host>" or "<local>"; *ascii whether both parts are ASCII.
TELKcode address_text(char const* value, char** out, bool* ascii)
{
    Address a;
    TELK_TRY(parse_address(value, &a));
    Own<char> hold(a.local);
    *ascii = address_ascii(a);
    DynBuf b(PINGPONG_BUFFER_MAX);
    TELK_TRY(a.host ? b.add_strings({"<", a.local, "@", a.host, ">"}) : b.add_strings({"<", a.local, ">"}));
    size_t len = 0;
    *out = b.take(&len);
    return *out ? TELKE_OK : TELKE_OUT_OF_MEMORY;
}

TELKcode send_mail(Transfer* t, SmtpConn* sc)
{
    bool utf8 = false;
    Own<char> from;
    char const* mail_from = t->set.str[STRING_MAIL_FROM];
    if (mail_from) {
        char* text = nullptr;
        bool ascii = true;
        TELK_TRY(address_text(mail_from, &text, &ascii));
        from.reset(text);
        if (sc->utf8_supported && !ascii)
            utf8 = true;
    }
    Own<char> auth;
    char const* mail_auth = t->set.str[STRING_MAIL_AUTH];
    if (mail_auth && sc->sasl.used) {
        char* text = nullptr;
        if (!*mail_auth) {
            text = tstrdup("<>");
            if (!text)
                return TELKE_OUT_OF_MEMORY;
        } else {
            bool ascii = true;
            TELK_TRY(address_text(mail_auth, &text, &ascii));
            if (sc->utf8_supported && !ascii)
                utf8 = true;
        }
        auth.reset(text);
    }
    if (t->set.mimepost && !t->set.bits1.upload) {
        // Mail bodies built from a MIME tree are not sent yet; refusing beats mailing the wrong body.
        Telk_failf(t, "SMTP: a MIME post as the mail body is not supported in this build");
        return TELKE_NOT_BUILT_IN;
    }
    // The body source: the application's read callback for the declared size.
    TELK_TRY(Telk_reader_set_fread(t, t->infile_size));
    Telk_pgrs_set_upload_size(t, t->infile_size);
    char size_text[32] = "";
    if (sc->size_supported && t->infile_size > 0)
        std::snprintf(size_text, sizeof size_text, "%lld", static_cast<long long>(t->infile_size));
    if (sc->utf8_supported && !utf8) {
        for (telk_slist const* r = t->set.mail_rcpt; r && !utf8; r = r->next)
            utf8 = !is_ascii(r->data);
    }
    Result<ClientReader*> eob = Telk_reader_create(t, &Telk_smtp_eob_reader, READER_PHASE_CONTENT_ENCODE);
    if (!eob.is_ok())
        return eob.code();
    TELKcode rc = Telk_reader_add(t, eob.value());
    if (rc != TELKE_OK) {
        Telk_reader_free(t, eob.value());
        return rc;
    }
    TELK_TRY(Telk_pp_sendf(t, &sc->pp, "MAIL FROM:%s%s%s%s%s%s", from.get() ? from.get() : "<>",
                           auth.get() ? " AUTH=" : "", auth.get() ? auth.get() : "",
                           size_text[0] ? " SIZE=" : "", size_text, utf8 ? " SMTPUTF8" : ""));
    set_state(t, sc, SmtpState::Mail);
    return TELKE_OK;
}

TELKcode send_command(Transfer* t, SmtpConn* sc, SmtpTransfer* st)
{
    TELKcode rc;
    if (st->rcpt) {
        if (st->custom && *st->custom) {
            bool utf8 = sc->utf8_supported && !std::strcmp(st->custom, "EXPN");
            rc = Telk_pp_sendf(t, &sc->pp, "%s %s%s", st->custom, st->rcpt->data, utf8 ? " SMTPUTF8" : "");
        } else {
            Address a;
            TELK_TRY(parse_address(st->rcpt->data, &a));
            Own<char> hold(a.local);
            bool utf8 = sc->utf8_supported && !address_ascii(a);
            rc = Telk_pp_sendf(t, &sc->pp, "VRFY %s%s%s%s", a.local, a.host ? "@" : "", a.host ? a.host : "",
                               utf8 ? " SMTPUTF8" : "");
        }
    } else {
        rc = Telk_pp_sendf(t, &sc->pp, "%s", st->custom && *st->custom ? st->custom : "HELP");
    }
    if (rc == TELKE_OK)
        set_state(t, sc, SmtpState::Command);
    return rc;
}

TELKcode command_resp(Transfer* t, SmtpConn* sc, int code)
{
    SmtpTransfer* st = strans(t);
    bool ok = code == 1 || code / 100 == 2 || (st->rcpt && code == 553);
    if (!ok) {
        Telk_failf(t, "Command failed: %d", code);
        return TELKE_WEIRD_SERVER_REPLY;
    }
    if (!st->info)
        TELK_TRY(Telk_client_write(t, WRITE_BODY, Telk_pp_final_line(&sc->pp), sc->pp.nfinal));
    if (code == 1)
        return TELKE_OK;
    if (st->rcpt) {
        st->rcpt = st->rcpt->next;
        if (st->rcpt)
            return send_command(t, sc, st);
    }
    set_state(t, sc, SmtpState::Stop);
    return TELKE_OK;
}

TELKcode rcpt_resp(Transfer* t, SmtpConn* sc, int code)
{
    SmtpTransfer* st = strans(t);
    if (code / 100 == 2) {
        st->rcpt_had_ok = true;
    } else {
        st->rcpt_last_error = code;
        if (!t->set.bits2.mail_rcpt_allowfails) {
            Telk_failf(t, "RCPT failed: %d", code);
            return TELKE_SEND_ERROR;
        }
    }
    st->rcpt = st->rcpt->next;
    if (st->rcpt)
        return send_rcpt(t, sc, st);
    if (!st->rcpt_had_ok) {
        Telk_failf(t, "RCPT failed: %d (last error)", st->rcpt_last_error);
        return TELKE_SEND_ERROR;
    }
    TELK_TRY(Telk_pp_sendf(t, &sc->pp, "%s", "DATA"));
    set_state(t, sc, SmtpState::Data);
    return TELKE_OK;
}

TELKcode statemachine(Transfer* t, Connection* conn)
{
    SmtpConn* sc = sconn(conn);
    PingPong* pp = &sc->pp;
    if (sc->state == SmtpState::UpgradeTls)
        return upgrade_tls(t, sc);
    if (pp->sendleft)
        return Telk_pp_flushsend(t, pp);
    do {
        int code = 0;
        size_t nread = 0;
        TELK_TRY(Telk_pp_readresp(t, FIRSTSOCKET, pp, &code, &nread));
        if (!code)
            return TELKE_OK;
        if (sc->state != SmtpState::Quit && code != 1)
            t->info.httpcode = code;
        switch (sc->state) {
        case SmtpState::ServerGreet:
            if (code / 100 != 2) {
                Telk_failf(t, "Got unexpected smtp-server response: %d", code);
                return TELKE_WEIRD_SERVER_REPLY;
            }
            TELK_TRY(send_ehlo(t, sc));
            break;
        case SmtpState::Ehlo: TELK_TRY(ehlo_resp(t, sc, code)); break;
        case SmtpState::Helo:
            if (code / 100 != 2) {
                Telk_failf(t, "Remote access denied: %d", code);
                return TELKE_REMOTE_ACCESS_DENIED;
            }
            set_state(t, sc, SmtpState::Stop);
            break;
        case SmtpState::StartTls: TELK_TRY(starttls_resp(t, sc, code)); break;
        case SmtpState::Auth: {
            SaslProgress progress = SaslProgress::InProgress;
            TELK_TRY(sasl_continue(&sc->sasl, t, code, &progress));
            if (progress == SaslProgress::Done) {
                set_state(t, sc, SmtpState::Stop);
            } else if (progress == SaslProgress::Idle) {
                Telk_failf(t, "Authentication cancelled");
                return TELKE_LOGIN_DENIED;
            }
            break;
        }
        case SmtpState::Command: TELK_TRY(command_resp(t, sc, code)); break;
        case SmtpState::Mail:
            if (code / 100 != 2) {
                Telk_failf(t, "MAIL failed: %d", code);
                return TELKE_SEND_ERROR;
            }
            TELK_TRY(send_rcpt(t, sc, strans(t)));
            break;
        case SmtpState::Rcpt: TELK_TRY(rcpt_resp(t, sc, code)); break;
        case SmtpState::Data:
            if (code != 354) {
                Telk_failf(t, "DATA failed: %d", code);
                return TELKE_SEND_ERROR;
            }
            Telk_pgrs_set_upload_size(t, t->infile_size);
            Telk_xfer_setup1(t, KEEP_SEND, -1, false);
            set_state(t, sc, SmtpState::Stop);
            break;
        case SmtpState::PostData:
            set_state(t, sc, SmtpState::Stop);
            if (code != 250) {
                Telk_failf(t, "Final response after DATA: %d", code);
                return TELKE_WEIRD_SERVER_REPLY;
            }
            break;
        case SmtpState::UpgradeTls:
        case SmtpState::Quit:
        case SmtpState::Stop: set_state(t, sc, SmtpState::Stop); break;
        }
    } while (sc->state != SmtpState::Stop && Telk_pp_moredata(pp));
    return TELKE_OK;
}

TELKcode multi_statemach(Transfer* t, bool* done)
{
    SmtpConn* sc = sconn(t);
    TELKcode rc = Telk_pp_statemach(t, &sc->pp, false, false);
    *done = sc->state == SmtpState::Stop;
    return rc;
}

TELKcode set_domain(Transfer* t, SmtpConn* sc)
{
    SmtpTransfer* st = strans(t);
    tfree_and_null(sc->domain);
    if (st && st->path && *st->path) {
        char* raw = nullptr;
        TELKcode rc = url_decode(st->path, 0, &raw, nullptr, DECODE_REJECT_CONTROL);
        if (rc != TELKE_OK)
            return rc;
        sc->domain = raw;
        return TELKE_OK;
    }
    char host[1026];
    if (gethostname(host, sizeof host - 1) == 0) {
        host[sizeof host - 1] = 0;
        sc->domain = tstrdup(host);
    } else {
        sc->domain = tstrdup("localhost");
    }
    return sc->domain ? TELKE_OK : TELKE_OUT_OF_MEMORY;
}

TELKcode smtp_setup_connection(Transfer* t, Connection* conn)
{
    SmtpTransfer* st = create<SmtpTransfer>();
    if (!st)
        return TELKE_OUT_OF_MEMORY;
    Own<SmtpTransfer> hold(st);
    if (!sconn(conn)) {
        SmtpConn* sc = create<SmtpConn>();
        if (!sc)
            return TELKE_OUT_OF_MEMORY;
        Telk_conn_proto_set(t, conn, conn->handler, sc);
    }
    UrlRecord const* u = nullptr;
    TELKUcode uc = Telk_url_memo_parse(t->url_request, t->change.url, TELKU_GUESS_SCHEME, &u);
    if (uc != TELKUE_OK)
        return uc == TELKUE_OUT_OF_MEMORY ? TELKE_OUT_OF_MEMORY : TELKE_URL_MALFORMAT;
    char const* path = u->path ? u->path.get() : "";
    if (*path == '/')
        ++path;
    st->path = tstrdup(path);
    if (!st->path) {
        smtptransfer_release(hold.release());
        return TELKE_OUT_OF_MEMORY;
    }
    if (t->req.proto && t->req.proto_release)
        t->req.proto_release(t->req.proto);
    t->req.proto = hold.release();
    t->req.proto_release = smtptransfer_release;
    Telk_trace_feature(t, &Telk_trace_smtp, "smtp_setup_connection() -> %d", 0);
    return TELKE_OK;
}

TELKcode smtp_connect(Transfer* t, bool* done)
{
    Connection* conn = t->conn;
    SmtpConn* sc = sconn(conn);
    *done = false;
    Telk_conncontrol(conn, CONNCTRL_KEEP);
    sc->pp.response_time = 120000;
    sc->pp.statemachine = statemachine;
    sc->pp.endofresp = endofresp;
    sasl_cleanup(&sc->sasl);
    sasl_init(&sc->sasl, t, &kSaslSmtp);
    Telk_pp_init(&sc->pp);
    sc->connected = true;
    TELKcode rc = Telk_mail_login_options(conn->options, &sc->sasl, nullptr);
    if (rc != TELKE_OK) {
        Telk_failf(t, "Bad login options in the URL");
        return rc;
    }
    TELK_TRY(set_domain(t, sc));
    sc->state = SmtpState::Stop;
    set_state(t, sc, SmtpState::ServerGreet);
    return multi_statemach(t, done);
}

TELKcode smtp_do(Transfer* t, bool* done)
{
    SmtpConn* sc = sconn(t);
    SmtpTransfer* st = strans(t);
    *done = false;
    Telk_trace_feature(t, &Telk_trace_smtp, "smtp_perform(), start");
    tfree_and_null(st->custom);
    if (char const* custom = t->set.str[STRING_CUSTOMREQUEST]) {
        TELKcode rc = url_decode(custom, 0, &st->custom, nullptr, DECODE_REJECT_CONTROL);
        if (rc != TELKE_OK)
            return rc;
    }
    TELK_TRY(Telk_req_start(t));
    (void)Telk_pgrs_set_upload_counter(t, 0);
    (void)Telk_pgrs_set_download_counter(t, 0);
    Telk_pgrs_set_upload_size(t, -1);
    Telk_pgrs_set_download_size(t, -1);
    st->info = t->set.bits1.opt_no_body;
    st->rcpt = t->set.mail_rcpt;
    st->rcpt_last_error = 0;
    st->rcpt_had_ok = false;
    st->mail = (t->set.bits1.upload || t->set.mimepost) && st->rcpt;
    TELKcode rc = st->mail ? send_mail(t, sc) : send_command(t, sc, st);
    if (rc == TELKE_OK)
        rc = multi_statemach(t, done);
    if (rc == TELKE_OK && *done && !st->mail)
        Telk_xfer_setup_nop(t);
    Telk_trace_feature(t, &Telk_trace_smtp, "smtp_do() -> %d, done=%d", rc, *done);
    return rc;
}

TELKcode smtp_doing(Transfer* t, bool* done)
{
    TELKcode rc = multi_statemach(t, done);
    if (rc == TELKE_OK && *done && !strans(t)->mail)
        Telk_xfer_setup_nop(t);
    Telk_trace_feature(t, &Telk_trace_smtp, "smtp_doing() -> %d, done=%d", rc, *done);
    return rc;
}

TELKcode smtp_done(Transfer* t, TELKcode status, bool premature)
{
    SmtpTransfer* st = strans(t);
    Connection* conn = t->conn;
    SmtpConn* sc = conn ? sconn(conn) : nullptr;
    if (!st || !sc)
        return TELKE_OK;
    tfree_and_null(st->custom);
    TELKcode result = TELKE_OK;
    if (status != TELKE_OK) {
        Telk_conncontrol(conn, CONNCTRL_CONNECTION);
        result = status;
    } else if (!t->set.connect_only && st->mail && !premature) {
        set_state(t, sc, SmtpState::PostData);
        sc->pp.response = Telk_now();
        while (sc->state != SmtpState::Stop && result == TELKE_OK)
            result = Telk_pp_statemach(t, &sc->pp, true, false);
    }
    Telk_trace_feature(t, &Telk_trace_smtp, "smtp_done(status=%d, premature=%d) -> %d", status, premature,
                       result);
    return result;
}

TELKcode smtp_pollset(Transfer* t, Connection* conn, Pollset* ps)
{
    Telk_pp_pollset(t, &sconn(conn)->pp, ps);
    return TELKE_OK;
}

TELKcode smtp_disconnect(Transfer* t, Connection* conn, bool dead_connection)
{
    SmtpConn* sc = sconn(conn);
    if (!sc)
        return TELKE_OK;
    Connection* attached = t ? t->conn : nullptr;
    if (t && !attached)
        t->conn = conn;
    if (!dead_connection && sc->connected && sc->pp.initialised && t && t->conn == conn) {
        if (Telk_pp_sendf(t, &sc->pp, "%s", "QUIT") == TELKE_OK) {
            set_state(t, sc, SmtpState::Quit);
            while (sc->state != SmtpState::Stop) {
                if (Telk_pp_statemach(t, &sc->pp, true, true) != TELKE_OK)
                    break;
            }
        }
    }
    if (t && !attached)
        t->conn = nullptr;
    smtpconn_release(Telk_conn_proto_take(conn, &Telk_smtp_handler));
    if (t)
        Telk_trace_feature(t, &Telk_trace_smtp, "smtp_disconnect(), finished");
    return TELKE_OK;
}

// ---- "cr-smtp-eob"

constexpr size_t kEobChunk = 16384;
constexpr char kEob[] = "\r\n.\r\n";

struct EobCtx {
    ClientReader base;
    BufQ* q;
    size_t n_eob; // position in CR LF "." CR LF
    bool read_eos;
    bool processed_eos;
};

TELKcode eob_init(Transfer*, ClientReader* r)
{
    EobCtx& c = Telk_stack_ctx<EobCtx>(r);
    c.q = create<BufQ>();
    if (!c.q)
        return TELKE_OUT_OF_MEMORY;
    c.q->init_with_options(kEobChunk, 1, BUFQ_ALLOW_OVERFLOW);
    c.n_eob = 2; // as if the body were preceded by CR LF
    return TELKE_OK;
}

void eob_close(Transfer*, ClientReader* r)
{
    EobCtx& c = Telk_stack_ctx<EobCtx>(r);
    destroy(c.q);
    c.q = nullptr;
}

TELKcode eob_queue(BufQ* q, char const* bytes, size_t n)
{
    size_t written = 0;
    return n ? q->write(bytes, n, &written) : TELKE_OK;
}

TELKcode eob_read(Transfer* t, ClientReader* r, char* buf, size_t len, size_t* nread, bool* eos)
{
    EobCtx& c = Telk_stack_ctx<EobCtx>(r);
    *nread = 0;
    *eos = false;
    if (!c.read_eos && c.q->is_empty()) {
        size_t n = 0;
        bool behind_eos = false;
        TELK_TRY(Telk_reader_read(t, r->next, buf, len, &n, &behind_eos));
        c.read_eos = behind_eos;
        if (n && !c.n_eob && !std::memchr(buf, '\r', n) && !behind_eos) {
            *nread = n;
            return TELKE_OK;
        }
        size_t start = 0;
        for (size_t i = 0; i < n; ++i) {
            if (c.n_eob >= 3) {
                // CR LF "." seen: the dot starts a line and is doubled.
                TELK_TRY(eob_queue(c.q, buf + start, i - start));
                TELK_TRY(eob_queue(c.q, ".", 1));
                start = i;
                c.n_eob = 0;
                if (t && t->infile_size > 0)
                    ++t->infile_size;
            }
            if (buf[i] == kEob[c.n_eob])
                ++c.n_eob;
            else
                c.n_eob = buf[i] == '\r' ? 1 : 0;
        }
        TELK_TRY(eob_queue(c.q, buf + start, n - start));
        if (c.read_eos) {
            char const* mark = c.n_eob == 2 ? ".\r\n" : c.n_eob == 3 ? ".\r\n.\r\n" : "\r\n.\r\n";
            TELK_TRY(eob_queue(c.q, mark, std::strlen(mark)));
        }
    }
    size_t copied = 0;
    if (len && !c.q->is_empty())
        TELK_TRY(c.q->read(buf, len, &copied));
    *nread = copied;
    if (c.read_eos && c.q->is_empty())
        c.processed_eos = true;
    *eos = c.processed_eos;
    return TELKE_OK;
}

int64_t eob_total_length(Transfer*, ClientReader*)
{
    return -1;
}

constexpr ProtocolHandler smtp_descriptor(char const* scheme, uint32_t port, uint32_t protocol,
                                          uint32_t flags)
{
    ProtocolHandler h = Telk_protocol_descriptor(scheme, port, protocol, PROTO_SMTP, flags);
    h.setup_connection = smtp_setup_connection;
    h.do_it = smtp_do;
    h.done = smtp_done;
    h.protocol_connect = smtp_connect;
    h.protocol_connecting = multi_statemach;
    h.doing = smtp_doing;
    h.pollset_protocol_connect = smtp_pollset;
    h.pollset_doing = smtp_pollset;
    h.disconnect = smtp_disconnect;
    return h;
}

constexpr uint32_t kSmtpFlags = PROTO_FLAG_BIT2 | PROTO_FLAG_BIT6 | PROTO_FLAG_URLOPTIONS;
static_assert(kSmtpFlags == 0x444);

} // namespace

bool Telk_smtp_endofresp(char const* line, size_t len, bool want_intermediate, int* code)
{
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    if (len < 4 || !digit(line[0]) || !digit(line[1]) || !digit(line[2]))
        return false;
    if (line[3] == ' ' || len == 5) {
        int v = 0;
        size_t n = len == 5 ? 5 : 3;
        for (size_t i = 0; i < n && digit(line[i]); ++i)
            v = v * 10 + (line[i] - '0');
        *code = v == 1 ? 0 : v;
        return true;
    }
    if (line[3] == '-' && want_intermediate) {
        *code = 1;
        return true;
    }
    return false;
}

constinit ReaderType const Telk_smtp_eob_reader = {
    .name = "cr-smtp-eob",
    .init = eob_init,
    .read = eob_read,
    .close = eob_close,
    .needs_rewind = Telk_reader_def_needs_rewind,
    .total_length = eob_total_length,
    .resume_from = Telk_reader_def_resume_from,
    .rewind = Telk_reader_def_rewind,
    .unpause = Telk_reader_def_unpause,
    .is_paused = Telk_reader_def_is_paused,
    .done = Telk_reader_def_done,
    .context_size = sizeof(EobCtx),
};

constinit ProtocolHandler const Telk_smtp_handler = smtp_descriptor("smtp", 25, PROTO_SMTP, kSmtpFlags);
constinit ProtocolHandler const Telk_smtps_handler =
    smtp_descriptor("smtps", 465, PROTO_SMTPS, kSmtpFlags | PROTO_FLAG_SSL);

} // namespace telk
