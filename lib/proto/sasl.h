// SASL (RFC 4422) for the mail protocols: the mechanism table, the "AUTH=" login option, the choice of
// a mechanism from what the server offers and what the application allows, every client message, and
// the dialogue that follows the server's replies until success or refusal. The protocol supplies a
// parameter record with its reply codes and the functions that put the messages into its own command
// syntax; nothing here touches a socket.
#pragma once

#include "util/ntlm.h"

#include <cstddef>
#include <cstdint>
#include <telk/telk.h>

namespace telk {

struct Transfer;
class BufRef;

// Mechanism bits.
inline constexpr uint16_t SASL_MECH_LOGIN = 0x001;
inline constexpr uint16_t SASL_MECH_PLAIN = 0x002;
inline constexpr uint16_t SASL_MECH_CRAM_MD5 = 0x004;
inline constexpr uint16_t SASL_MECH_DIGEST_MD5 = 0x008;
inline constexpr uint16_t SASL_MECH_GSSAPI = 0x010;
inline constexpr uint16_t SASL_MECH_EXTERNAL = 0x020;
inline constexpr uint16_t SASL_MECH_NTLM = 0x040;
inline constexpr uint16_t SASL_MECH_XOAUTH2 = 0x080;
inline constexpr uint16_t SASL_MECH_OAUTHBEARER = 0x100;
inline constexpr uint16_t SASL_MECH_SCRAM_SHA_1 = 0x200;
inline constexpr uint16_t SASL_MECH_SCRAM_SHA_256 = 0x400;
// Everything but EXTERNAL.
inline constexpr uint16_t SASL_AUTH_DEFAULT = 0xFFDF;

// Messages travel Base64-encoded.
inline constexpr unsigned SASL_FLAG_BASE64 = 0x1;

struct SaslParams {
    char const* service; // the DIGEST-MD5 digest-uri service and the NTLM service
    // Sends the command that starts authentication; ir is null when there is no initial response.
    TELKcode (*send_auth)(Transfer* t, char const* mech, char const* ir);
    // Sends one response line.
    TELKcode (*continue_auth)(Transfer* t, char const* mech, char const* response);
    // Sends the protocol's cancel line.
    TELKcode (*cancel_auth)(Transfer* t, char const* mech);
    // The server's challenge text in the last response (not yet decoded).
    TELKcode (*get_message)(Transfer* t, BufRef* out);
    size_t max_ir_length; // mechanism name plus initial response that fit one command; 0: no limit
    int cont_code;        // "continue"
    int final_code;       // "authenticated"
    uint16_t default_mechs;
    unsigned flags;
};

enum class SaslStateId : uint8_t {
    Stop,
    Plain,
    Login,
    LoginPassword,
    External,
    CramMd5,
    DigestMd5,
    DigestMd5Response,
    Ntlm,
    NtlmType2,
    Oauth2,
    Oauth2Response,
    Cancel,
    Final,
};

enum class SaslProgress : uint8_t { Idle, InProgress, Done };

// What the messages are made of. The texts are borrowed from the connection and the settings.
struct SaslCreds {
    char const* user;    // never null; "" when none
    char const* passwd;  // never null
    char const* authzid; // null when unset
    char const* bearer;  // null when unset
    char const* service; // TELKOPT_SERVICE_NAME, null when unset
    char const* host;    // the connection's host name
    long port;           // and port
    bool user_set;       // a user name was given
    bool sasl_ir;        // TELKOPT_SASL_IR
};

struct SaslState {
    SaslParams const* params;
    SaslCreds creds;
    NtlmContext ntlm;
    char const* mech; // the mechanism in use, a name from the table, or null
    SaslStateId state;
    uint16_t offered;   // announced by the server
    uint16_t preferred; // allowed by the application
    uint16_t used;      // the bit of the mechanism in use
    bool reset_prefs;   // the next "AUTH=" replaces rather than extends preferred
    bool force_ir;
};

// The bit of the mechanism whose name text starts with (exact case), 0 when none; *matched gets the
// name's length. A name followed by an upper-case letter, a digit, "-" or "_" is a longer name and
// does not match.
uint16_t sasl_decode_mech(char const* text, size_t length, size_t* matched);

// One "AUTH=" value of the login options: "*" for every mechanism but EXTERNAL, or one mechanism
// name. The first value replaces the default set, later ones add to it. TELKE_URL_MALFORMAT for an
// empty or unknown value.
[[nodiscard]] TELKcode sasl_parse_url_auth_option(SaslState* sasl, char const* value, size_t length);

// Sets up the state for a connection: credentials from t's connection and settings, the allowed set
// from the parameters, narrowed by TELKOPT_HTTPAUTH when that is anything but Basic alone.
void sasl_init(SaslState* sasl, Transfer* t, SaslParams const* params);
// The same with the credentials and the TELKAUTH_* bits given (t plays no part).
void sasl_init_with(SaslState* sasl, SaslParams const* params, SaslCreds const& creds,
                    unsigned long httpauth);
// Releases what a dialogue kept (the NTLM context).
void sasl_cleanup(SaslState* sasl);

// Whether SASL has anything to do: a user name is set, or EXTERNAL is both offered and allowed.
bool sasl_can_authenticate(SaslState const* sasl);

// Picks a mechanism and sends the first command. Idle: no mechanism could be started (the protocol may
// fall back to its own login command); InProgress: a dialogue is open.
[[nodiscard]] TELKcode sasl_start(SaslState* sasl, Transfer* t, bool force_ir, SaslProgress* progress);
// Handles one server response with its code. Done with success means authenticated, Done with an error
// refused (TELKE_LOGIN_DENIED); a challenge that cannot be used cancels the mechanism and the next one
// is tried.
[[nodiscard]] TELKcode sasl_continue(SaslState* sasl, Transfer* t, int code, SaslProgress* progress);

// The DIGEST-MD5 response to a decoded challenge, with cnonce given as 32 hex digits. Exposed for
// tests. TELKE_BAD_CONTENT_ENCODING for a challenge that cannot be used.
[[nodiscard]] TELKcode sasl_digest_md5_message(SaslCreds const& creds, char const* service,
                                               unsigned char const* challenge, size_t length,
                                               char const* cnonce, BufRef* out);

} // namespace telk
