#include "proto/mail.h"

#include "conn/cfilters.h"
#include "conn/connection.h"
#include "easy/transfer.h"
#include "proto/pingpong.h"
#include "proto/sasl.h"
#include "util/bufref.h"
#include "util/strcase.h"
#include "vtls/vtls.h"

#include <cstring>

namespace telk {

TELKcode Telk_mail_send_auth(Transfer* t, PingPong* pp, char const* mech, char const* ir)
{
    if (!ir)
        return Telk_pp_sendf(t, pp, "AUTH %s", mech);
    Telk_pp_mask_next(pp, 6 + std::strlen(mech));
    return Telk_pp_sendf(t, pp, "AUTH %s %s", mech, ir);
}

TELKcode Telk_mail_send_response(Transfer* t, PingPong* pp, char const* response)
{
    Telk_pp_mask_next(pp, 0);
    return Telk_pp_sendf(t, pp, "%s", response);
}

TELKcode Telk_mail_challenge(PingPong const* pp, size_t skip, BufRef* out)
{
    char const* line = Telk_pp_final_line(pp);
    size_t len = pp->nfinal;
    if (len <= skip)
        return out->copy("", 0);
    char const* p = line + skip;
    char const* end = line + len;
    while (p < end && (*p == ' ' || *p == '\t'))
        ++p;
    while (end > p && (end[-1] == ' ' || end[-1] == '\t' || end[-1] == '\r' || end[-1] == '\n'))
        --end;
    return out->copy(p, size_t(end - p));
}

TELKcode Telk_mail_login_options(char const* options, SaslState* sasl, bool* apop)
{
    char const* p = options ? options : "";
    while (*p) {
        char const* key = p;
        while (*p && *p != '=')
            ++p;
        size_t klen = size_t(p - key);
        if (klen != 4 || !ascii_nequal_nocase(key, "AUTH", 4) || *p != '=')
            return TELKE_URL_MALFORMAT;
        char const* value = ++p;
        while (*p && *p != ';')
            ++p;
        size_t vlen = size_t(p - value);
        TELKcode rc = sasl_parse_url_auth_option(sasl, value, vlen);
        if (rc != TELKE_OK) {
            if (!apop || vlen > 5 || !ascii_nequal_nocase(value, "+APOP", vlen))
                return rc;
            *apop = true;
        }
        if (*p == ';')
            ++p;
    }
    return TELKE_OK;
}

TELKcode Telk_mail_upgrade_tls(Transfer* t)
{
    Connection* conn = t->conn;
    if (!Telk_conn_is_ssl(conn, FIRSTSOCKET)) {
        TELKcode rc = Telk_ssl_cf_add(t, conn, FIRSTSOCKET);
        if (rc != TELKE_OK)
            return rc == TELKE_OUT_OF_MEMORY ? rc : TELKE_USE_SSL_FAILED;
    }
    bool done = false;
    TELK_TRY(Telk_conn_connect(t, FIRSTSOCKET, Blocking::Yes, &done));
    return done ? TELKE_OK : TELKE_USE_SSL_FAILED;
}

} // namespace telk
