// Fuzz target for the SASL challenge readers: any bytes as a DIGEST-MD5 challenge, and as a reply line
// of SMTP and POP3. An accepted challenge gives a response of the documented shape (it is Base64-encoded
// before it is sent, so the bytes copied from the challenge cannot break the line); the line tests
// never report a code they cannot have.
#include "fuzz_check.h"
#include "proto/pop3.h"
#include "proto/sasl.h"
#include "proto/smtp.h"
#include "util/bufref.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <telk/telk.h>

namespace {

using telk_fuzz::check;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    telk::SaslCreds c{};
    c.user = "user";
    c.passwd = "secret";
    c.host = "mail.example";
    c.user_set = true;
    telk::BufRef out;
    TELKcode rc =
        telk::sasl_digest_md5_message(c, "imap", data, size, "0123456789abcdef0123456789abcdef", &out);
    check(rc == TELKE_OK || rc == TELKE_BAD_CONTENT_ENCODING || rc == TELKE_OUT_OF_MEMORY, "odd error");
    if (rc == TELKE_OK) {
        std::string msg(reinterpret_cast<char const*>(out.pointer()), out.length());
        check(msg.rfind("username=\"user\",realm=\"", 0) == 0, "response does not start with the user");
        size_t r = msg.rfind(",response=");
        check(r != std::string::npos && msg.size() == r + 10 + 32 + 9, "response digest is not 32 digits");
        check(msg.compare(msg.size() - 9, 9, ",qop=auth") == 0, "qop is not auth");
    }
    char const* line = reinterpret_cast<char const*>(data);
    int code = -1;
    if (telk::Telk_smtp_endofresp(line, size, true, &code))
        check(code >= 0 && code <= 99999, "SMTP code out of range");
    code = -1;
    if (telk::Telk_pop3_endofresp(line, size, size % 2, &code))
        check(code == '+' || code == '-' || code == '*', "POP3 code out of range");
    return 0;
}
