// The "smtp" and "smtps" schemes: EHLO (HELO as the fallback), STARTTLS, SASL login, then either a mail
// (MAIL FROM, RCPT TO for each recipient, DATA with the body dot-stuffed by the "cr-smtp-eob" reader)
// or one command whose answer lines are the transfer's body (HELP, VRFY, EXPN or the application's).
#pragma once

#include <cstddef>
#include <cstdint>
#include <telk/telk.h>

namespace telk {

struct ProtocolHandler;
struct ReaderType;

extern ProtocolHandler const Telk_smtp_handler;
extern ProtocolHandler const Telk_smtps_handler;

// The end-of-body reader: doubles a dot that starts a line and appends CR LF "." CR LF (exposed for
// tests and fuzzing).
extern ReaderType const Telk_smtp_eob_reader;

// The end-of-response test on one line (len bytes with its terminator) in the given state: true when
// the line ends a response, with its code; intermediate lines of EHLO and of a command give code 1
// when want_intermediate.
bool Telk_smtp_endofresp(char const* line, size_t len, bool want_intermediate, int* code);

} // namespace telk
