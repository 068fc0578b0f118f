/*
 * Runs the NTLM exchange of one side of a connection, server or proxy, as a small state machine
 * kept in that connection. Telk_http_ntlm_input turns a challenge into a state, and
 * Telk_http_ntlm_output turns the state into the next header line: type-1 first, type-3 once a
 * type-2 challenge was decoded, then nothing. The side's NtlmContext carries the decoded challenge
 * from one call to the other, so both need the same connection and proxy flag.
 */
#include "http/ntlm.h"

#include "conn/connection.h"
#include "easy/trace.h"
#include "util/alloc.h"
#include "util/base64.h"
#include "util/bufref.h"
#include "util/dynbuf.h"
#include "util/ntlm.h"

#include <cstring>

namespace telk {

namespace {

// Returned by reference, so that an assignment in the callers changes the connection's own field.
int& state_of(Connection* conn, bool proxy)
{
    return proxy ? conn->proxy_ntlm_state : conn->http_ntlm_state;
}

NtlmContext* context_of(Connection* conn, bool proxy)
{
    return proxy ? &conn->proxy_ntlm : &conn->http_ntlm;
}

TELKcode add_message_line(DynBuf* out, bool proxy, BufRef const& msg)
{
    char* text = nullptr;
    size_t len = 0;
    TELK_TRY(base64_encode(msg.pointer(), msg.length(), &text, &len));
    TELKcode rc = out->add_printf("%sAuthorization: NTLM %s\r\n", proxy ? "Proxy-" : "", text);
    tfree(text);
    return rc;
}

} // namespace

TELKcode Telk_http_ntlm_input(Transfer* t, Connection* conn, bool proxy, char const* text)
{
    int& state = state_of(conn, proxy);
    while (*text == ' ' || *text == '\t')
        ++text;
    // The message is one Base64 token; another challenge may follow it after a comma.
    size_t len = strcspn(text, ", \t\r\n");
    if (len && state == NTLMSTATE_TYPE3) {
        // A new challenge to the answer just sent refuses it as an empty one does; answering it with
        // the same credentials could only go round again.
        Telk_infof(t, "NTLM handshake rejected");
        Telk_conn_ntlm_reset(conn);
        return TELKE_LOGIN_DENIED;
    }
    if (len) {
        OwnedString token;
        TELK_TRY(token.assign(text, len));
        unsigned char* bytes = nullptr;
        size_t n = 0;
        TELKcode rc = base64_decode(token.get(), &bytes, &n);
        // The decoded bytes are freed whatever ntlm_decode_type2 returns; the state moves to TYPE2
        // only after rc was checked.
        if (rc == TELKE_OK) {
            rc = ntlm_decode_type2(t, bytes, n, context_of(conn, proxy));
            tfree(bytes);
        } else if (rc == TELKE_BAD_CONTENT_ENCODING) {
            Telk_infof(t, "NTLM handshake failure (bad type-2 message)");
        }
        TELK_TRY(rc);
        state = NTLMSTATE_TYPE2;
        Telk_conn_ntlm_bind(conn, t);
        return TELKE_OK;
    }
    switch (state) {
    case NTLMSTATE_TYPE3:
        Telk_infof(t, "NTLM handshake rejected");
        Telk_conn_ntlm_reset(conn);
        return TELKE_LOGIN_DENIED;
    case NTLMSTATE_LAST:
        Telk_infof(t, "NTLM auth restarted");
        ntlm_clear(&conn->http_ntlm);
        ntlm_clear(&conn->proxy_ntlm);
        break;
    // An empty challenge in the middle of an exchange ends it; sending type-1 again could repeat
    // without end.
    case NTLMSTATE_TYPE1:
    case NTLMSTATE_TYPE2: Telk_infof(t, "NTLM handshake failure (internal error)"); return TELKE_LOGIN_DENIED;
    default: break;
    }
    state = NTLMSTATE_TYPE1;
    Telk_conn_ntlm_bind(conn, t);
    return TELKE_OK;
}

TELKcode Telk_http_ntlm_output(Transfer* t, Connection* conn, bool proxy, char const* user,
                               char const* password, DynBuf* out, bool* done, bool* produced)
{
    *done = false;
    *produced = false;
    int& state = state_of(conn, proxy);
    NtlmContext* ctx = context_of(conn, proxy);
    BufRef msg;
    switch (state) {
    case NTLMSTATE_TYPE2:
        // The state advances only once the line is in out, so a failure of either call leaves it
        // at TYPE2.
        TELK_TRY(ntlm_type3(t, user, password, ctx, &msg));
        TELK_TRY(add_message_line(out, proxy, msg));
        state = NTLMSTATE_TYPE3;
        Telk_conn_ntlm_bind(conn, t);
        *done = true;
        *produced = true;
        return TELKE_OK;
    case NTLMSTATE_TYPE3:
        // The answer to the type-3 message was accepted: the connection is authenticated.
        state = NTLMSTATE_LAST;
        [[fallthrough]];
    case NTLMSTATE_LAST: *done = true; return TELKE_OK;
    // Covers a fresh exchange and TYPE1. The state is left alone and *done stays false, because
    // Telk_http_ntlm_input has to take in the type-2 reply first.
    default:
        TELK_TRY(ntlm_type1(ctx, &msg));
        TELK_TRY(add_message_line(out, proxy, msg));
        *produced = true;
        return TELKE_OK;
    }
}

} // namespace telk
