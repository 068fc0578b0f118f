/*
 * Turns the numeric result codes of four families (easy, multi, share and URL) into fixed English
 * texts, and operating system error numbers into text in a caller's buffer. Each family's list is
 * expanded twice: into compile-time checks of its numbers against the enumeration constants, then
 * into a constant table. Further compile-time checks prove the tables free of gaps, which lets one
 * shared lookup find a row by a subtraction and a bounds test. The exported functions only choose
 * a table and a fallback text. The operating system path uses none of this: it evens out the two
 * forms of strerror_r, falls back to a numbered message and trims the line end.
 */
#include "easy/strerror.h"

#include "util/mprintf.h"

#include <cerrno>
#include <cstring>
#include <iterator>
#include <string.h>

namespace telk {

namespace {

// One list per family: name, number and text. Numbers left unused by the library keep a slot with the
// text "Unknown error", so each table is indexed directly by code.
#define TELK_EASY_CODES(X)                                                                                   \
    X(TELKE_OK, 0, "No error")                                                                               \
    X(TELKE_UNSUPPORTED_PROTOCOL, 1, "Unsupported protocol")                                                 \
    X(TELKE_FAILED_INIT, 2, "Failed initialization")                                                         \
    X(TELKE_URL_MALFORMAT, 3, "URL using bad/illegal format or missing URL")                                 \
    X(TELKE_NOT_BUILT_IN, 4,                                                                                 \
      "A requested feature, protocol or option was not found built-in in this libtelk due to a build-time "  \
      "decision.")                                                                                           \
    X(TELKE_COULDNT_RESOLVE_PROXY, 5, "Could not resolve proxy name")                                        \
    X(TELKE_COULDNT_RESOLVE_HOST, 6, "Could not resolve hostname")                                           \
    X(TELKE_COULDNT_CONNECT, 7, "Could not connect to server")                                               \
    X(TELKE_WEIRD_SERVER_REPLY, 8, "Weird server reply")                                                     \
    X(TELKE_REMOTE_ACCESS_DENIED, 9, "Access denied to remote resource")                                     \
    X(TELKE_FTP_ACCEPT_FAILED, 10, "FTP: The server failed to connect to data port")                         \
    X(TELKE_FTP_WEIRD_PASS_REPLY, 11, "FTP: unknown PASS reply")                                             \
    X(TELKE_FTP_ACCEPT_TIMEOUT, 12, "FTP: Accepting server connect has timed out")                           \
    X(TELKE_FTP_WEIRD_PASV_REPLY, 13, "FTP: unknown PASV reply")                                             \
    X(TELKE_FTP_WEIRD_227_FORMAT, 14, "FTP: unknown 227 response format")                                    \
    X(TELKE_FTP_CANT_GET_HOST, 15, "FTP: cannot figure out the host in the PASV response")                   \
    X(TELKE_HTTP2, 16, "Error in the HTTP2 framing layer")                                                   \
    X(TELKE_FTP_COULDNT_SET_TYPE, 17, "FTP: could not set file type")                                        \
    X(TELKE_PARTIAL_FILE, 18, "Transferred a partial file")                                                  \
    X(TELKE_FTP_COULDNT_RETR_FILE, 19, "FTP: could not retrieve (RETR failed) the specified file")           \
    X(TELKE_OBSOLETE20, 20, "Unknown error")                                                                 \
    X(TELKE_QUOTE_ERROR, 21, "Quote command returned error")                                                 \
    X(TELKE_HTTP_RETURNED_ERROR, 22, "HTTP response code said error")                                        \
    X(TELKE_WRITE_ERROR, 23, "Failed writing received data to disk/application")                             \
    X(TELKE_OBSOLETE24, 24, "Unknown error")                                                                 \
    X(TELKE_UPLOAD_FAILED, 25, "Upload failed (at start/before it took off)")                                \
    X(TELKE_READ_ERROR, 26, "Failed to open/read local data from file/application")                          \
    X(TELKE_OUT_OF_MEMORY, 27, "Out of memory")                                                              \
    X(TELKE_OPERATION_TIMEDOUT, 28, "Timeout was reached")                                                   \
    X(TELKE_OBSOLETE29, 29, "Unknown error")                                                                 \
    X(TELKE_FTP_PORT_FAILED, 30, "FTP: command PORT failed")                                                 \
    X(TELKE_FTP_COULDNT_USE_REST, 31, "FTP: command REST failed")                                            \
    X(TELKE_OBSOLETE32, 32, "Unknown error")                                                                 \
    X(TELKE_RANGE_ERROR, 33, "Requested range was not delivered by the server")                              \
    X(TELKE_OBSOLETE34, 34, "Unknown error")                                                                 \
    X(TELKE_SSL_CONNECT_ERROR, 35, "SSL connect error")                                                      \
    X(TELKE_BAD_DOWNLOAD_RESUME, 36, "Could not resume download")                                            \
    X(TELKE_FILE_COULDNT_READ_FILE, 37, "Could not read a file:// file")                                     \
    X(TELKE_LDAP_CANNOT_BIND, 38, "LDAP: cannot bind")                                                       \
    X(TELKE_LDAP_SEARCH_FAILED, 39, "LDAP: search failed")                                                   \
    X(TELKE_OBSOLETE40, 40, "Unknown error")                                                                 \
    X(TELKE_OBSOLETE41, 41, "Unknown error")                                                                 \
    X(TELKE_ABORTED_BY_CALLBACK, 42, "Operation was aborted by an application callback")                     \
    X(TELKE_BAD_FUNCTION_ARGUMENT, 43, "A libtelk function was given a bad argument")                        \
    X(TELKE_OBSOLETE44, 44, "Unknown error")                                                                 \
    X(TELKE_INTERFACE_FAILED, 45, "Failed binding local connection end")                                     \
    X(TELKE_OBSOLETE46, 46, "Unknown error")                                                                 \
    X(TELKE_TOO_MANY_REDIRECTS, 47, "Number of redirects hit maximum amount")                                \
    X(TELKE_UNKNOWN_OPTION, 48, "An unknown option was passed in to libtelk")                                \
    X(TELKE_SETOPT_OPTION_SYNTAX, 49, "Malformed option provided in a setopt")                               \
    X(TELKE_OBSOLETE50, 50, "Unknown error")                                                                 \
    X(TELKE_OBSOLETE51, 51, "Unknown error")                                                                 \
    X(TELKE_GOT_NOTHING, 52, "Server returned nothing (no headers, no data)")                                \
    X(TELKE_SSL_ENGINE_NOTFOUND, 53, "SSL crypto engine not found")                                          \
    X(TELKE_SSL_ENGINE_SETFAILED, 54, "Can not set SSL crypto engine as default")                            \
    X(TELKE_SEND_ERROR, 55, "Failed sending data to the peer")                                               \
    X(TELKE_RECV_ERROR, 56, "Failure when receiving data from the peer")                                     \
    X(TELKE_OBSOLETE57, 57, "Unknown error")                                                                 \
    X(TELKE_SSL_CERTPROBLEM, 58, "Problem with the local SSL certificate")                                   \
    X(TELKE_SSL_CIPHER, 59, "Could not use specified SSL cipher")                                            \
    X(TELKE_PEER_FAILED_VERIFICATION, 60, "SSL peer certificate or SSH remote key was not OK")               \
    X(TELKE_BAD_CONTENT_ENCODING, 61, "Unrecognized or bad HTTP Content or Transfer-Encoding")               \
    X(TELKE_OBSOLETE62, 62, "Unknown error")                                                                 \
    X(TELKE_FILESIZE_EXCEEDED, 63, "Maximum file size exceeded")                                             \
    X(TELKE_USE_SSL_FAILED, 64, "Requested SSL level failed")                                                \
    X(TELKE_SEND_FAIL_REWIND, 65, "Send failed since rewinding of the data stream failed")                   \
    X(TELKE_SSL_ENGINE_INITFAILED, 66, "Failed to initialise SSL crypto engine")                             \
    X(TELKE_LOGIN_DENIED, 67, "Login denied")                                                                \
    X(TELKE_TFTP_NOTFOUND, 68, "TFTP: File Not Found")                                                       \
    X(TELKE_TFTP_PERM, 69, "TFTP: Access Violation")                                                         \
    X(TELKE_REMOTE_DISK_FULL, 70, "Disk full or allocation exceeded")                                        \
    X(TELKE_TFTP_ILLEGAL, 71, "TFTP: Illegal operation")                                                     \
    X(TELKE_TFTP_UNKNOWNID, 72, "TFTP: Unknown transfer ID")                                                 \
    X(TELKE_REMOTE_FILE_EXISTS, 73, "Remote file already exists")                                            \
    X(TELKE_TFTP_NOSUCHUSER, 74, "TFTP: No such user")                                                       \
    X(TELKE_OBSOLETE75, 75, "Unknown error")                                                                 \
    X(TELKE_OBSOLETE76, 76, "Unknown error")                                                                 \
    X(TELKE_SSL_CACERT_BADFILE, 77, "Problem with the SSL CA cert (path? access rights?)")                   \
    X(TELKE_REMOTE_FILE_NOT_FOUND, 78, "Remote file not found")                                              \
    X(TELKE_SSH, 79, "Error in the SSH layer")                                                               \
    X(TELKE_SSL_SHUTDOWN_FAILED, 80, "Failed to shut down the SSL connection")                               \
    X(TELKE_AGAIN, 81, "Socket not ready for send/recv")                                                     \
    X(TELKE_SSL_CRL_BADFILE, 82, "Failed to load CRL file (path? access rights?, format?)")                  \
    X(TELKE_SSL_ISSUER_ERROR, 83, "Issuer check against peer certificate failed")                            \
    X(TELKE_FTP_PRET_FAILED, 84, "FTP: The server did not accept the PRET command.")                         \
    X(TELKE_RTSP_CSEQ_ERROR, 85, "RTSP CSeq mismatch or invalid CSeq")                                       \
    X(TELKE_RTSP_SESSION_ERROR, 86, "RTSP session error")                                                    \
    X(TELKE_FTP_BAD_FILE_LIST, 87, "Unable to parse FTP file list")                                          \
    X(TELKE_CHUNK_FAILED, 88, "Chunk callback failed")                                                       \
    X(TELKE_NO_CONNECTION_AVAILABLE, 89, "The max connection limit is reached")                              \
    X(TELKE_SSL_PINNEDPUBKEYNOTMATCH, 90, "SSL public key does not match pinned public key")                 \
    X(TELKE_SSL_INVALIDCERTSTATUS, 91, "SSL server certificate status verification FAILED")                  \
    X(TELKE_HTTP2_STREAM, 92, "Stream error in the HTTP/2 framing layer")                                    \
    X(TELKE_RECURSIVE_API_CALL, 93, "API function called from within callback")                              \
    X(TELKE_AUTH_ERROR, 94, "An authentication function returned an error")                                  \
    X(TELKE_HTTP3, 95, "HTTP/3 error")                                                                       \
    X(TELKE_QUIC_CONNECT_ERROR, 96, "QUIC connection error")                                                 \
    X(TELKE_PROXY, 97, "proxy handshake error")                                                              \
    X(TELKE_SSL_CLIENTCERT, 98, "SSL Client Certificate required")                                           \
    X(TELKE_UNRECOVERABLE_POLL, 99, "Unrecoverable error in select/poll")                                    \
    X(TELKE_TOO_LARGE, 100, "A value or data field grew larger than allowed")                                \
    X(TELKE_ECH_REQUIRED, 101, "ECH attempted but failed")

// The one list that starts below zero, so a row's index is its code plus one:
// TELKM_CALL_MULTI_PERFORM (-1) is row 0 and TELKM_OK (0) is row 1. The order of the lines matters
// as much as the numbers, since the table keeps it.
#define TELK_MULTI_CODES(X)                                                                                  \
    X(TELKM_CALL_MULTI_PERFORM, -1, "Please call telk_multi_perform() soon")                                 \
    X(TELKM_OK, 0, "No error")                                                                               \
    X(TELKM_BAD_HANDLE, 1, "Invalid multi handle")                                                           \
    X(TELKM_BAD_EASY_HANDLE, 2, "Invalid easy handle")                                                       \
    X(TELKM_OUT_OF_MEMORY, 3, "Out of memory")                                                               \
    X(TELKM_INTERNAL_ERROR, 4, "Internal error")                                                             \
    X(TELKM_BAD_SOCKET, 5, "Invalid socket argument")                                                        \
    X(TELKM_UNKNOWN_OPTION, 6, "Unknown option")                                                             \
    X(TELKM_ADDED_ALREADY, 7, "The easy handle is already added to a multi handle")                          \
    X(TELKM_RECURSIVE_API_CALL, 8, "API function called from within callback")                               \
    X(TELKM_WAKEUP_FAILURE, 9, "Wakeup is unavailable or failed")                                            \
    X(TELKM_BAD_FUNCTION_ARGUMENT, 10, "A libtelk function was given a bad argument")                        \
    X(TELKM_ABORTED_BY_CALLBACK, 11, "Operation was aborted by an application callback")                     \
    X(TELKM_UNRECOVERABLE_POLL, 12, "Unrecoverable error in select/poll")

// A new code goes at the end with the next number, 6 here, and TELKSHE_LAST must then be 7. If the
// list and the enumeration move apart, one of the assertions below stops the build.
#define TELK_SHARE_CODES(X)                                                                                  \
    X(TELKSHE_OK, 0, "No error")                                                                             \
    X(TELKSHE_BAD_OPTION, 1, "Unknown share option")                                                         \
    X(TELKSHE_IN_USE, 2, "Share currently in use")                                                           \
    X(TELKSHE_INVALID, 3, "Invalid share handle")                                                            \
    X(TELKSHE_NOMEM, 4, "Out of memory")                                                                     \
    X(TELKSHE_NOT_BUILT_IN, 5, "Feature not enabled in this library")

// The texts reach the application exactly as written here, so a change of wording is a change in
// what telk_url_strerror returns. The numbers must stay equal to the TELKUcode constants, because
// only the numbers go into the table.
#define TELK_URL_CODES(X)                                                                                    \
    X(TELKUE_OK, 0, "No error")                                                                              \
    X(TELKUE_BAD_HANDLE, 1, "An invalid TELKU pointer was passed as argument")                               \
    X(TELKUE_BAD_PARTPOINTER, 2, "An invalid 'part' argument was passed as argument")                        \
    X(TELKUE_MALFORMED_INPUT, 3, "Malformed input to a URL function")                                        \
    X(TELKUE_BAD_PORT_NUMBER, 4, "Port number was not a decimal number between 0 and 65535")                 \
    X(TELKUE_UNSUPPORTED_SCHEME, 5, "Unsupported URL scheme")                                                \
    X(TELKUE_URLDECODE, 6, "URL decode error, most likely because of rubbish in the input")                  \
    X(TELKUE_OUT_OF_MEMORY, 7, "A memory function failed")                                                   \
    X(TELKUE_USER_NOT_ALLOWED, 8, "Credentials was passed in the URL when prohibited")                       \
    X(TELKUE_UNKNOWN_PART, 9, "An unknown part ID was passed to a URL API function")                         \
    X(TELKUE_NO_SCHEME, 10, "No scheme part in the URL")                                                     \
    X(TELKUE_NO_USER, 11, "No user part in the URL")                                                         \
    X(TELKUE_NO_PASSWORD, 12, "No password part in the URL")                                                 \
    X(TELKUE_NO_OPTIONS, 13, "No options part in the URL")                                                   \
    X(TELKUE_NO_HOST, 14, "No host part in the URL")                                                         \
    X(TELKUE_NO_PORT, 15, "No port part in the URL")                                                         \
    X(TELKUE_NO_QUERY, 16, "No query part in the URL")                                                       \
    X(TELKUE_NO_FRAGMENT, 17, "No fragment part in the URL")                                                 \
    X(TELKUE_NO_ZONEID, 18, "No zoneid part in the URL")                                                     \
    X(TELKUE_BAD_FILE_URL, 19, "Bad file:// URL")                                                            \
    X(TELKUE_BAD_FRAGMENT, 20, "Bad fragment")                                                               \
    X(TELKUE_BAD_HOSTNAME, 21, "Bad hostname")                                                               \
    X(TELKUE_BAD_IPV6, 22, "Bad IPv6 address")                                                               \
    X(TELKUE_BAD_LOGIN, 23, "Bad login part")                                                                \
    X(TELKUE_BAD_PASSWORD, 24, "Bad password")                                                               \
    X(TELKUE_BAD_PATH, 25, "Bad path")                                                                       \
    X(TELKUE_BAD_QUERY, 26, "Bad query")                                                                     \
    X(TELKUE_BAD_SCHEME, 27, "Bad scheme")                                                                   \
    X(TELKUE_BAD_SLASHES, 28, "Unsupported number of slashes following scheme")                              \
    X(TELKUE_BAD_USER, 29, "Bad user")                                                                       \
    X(TELKUE_LACKS_IDN, 30, "libtelk lacks IDN support")                                                     \
    X(TELKUE_TOO_LARGE, 31, "A value or data field is larger than allowed")
// Ties each listed number to the constant of the same line. The tables are built from the numbers
// alone, so without this check a renumbered constant would quietly get another code's text. The
// parentheses keep a negative number such as -1 a single operand, and the message names both
// sides, for example "TELKM_OK must be 0".
#define TELK_CHECK_CODE(name, number, text) static_assert(name == (number), #name " must be " #number);
// The macro's own semicolon ends each assertion, so these expansions need none. They produce no
// data or code; they can only stop the build.
TELK_EASY_CODES(TELK_CHECK_CODE)
TELK_MULTI_CODES(TELK_CHECK_CODE)
TELK_SHARE_CODES(TELK_CHECK_CODE)
TELK_URL_CODES(TELK_CHECK_CODE)
#undef TELK_CHECK_CODE

struct CodeText {
    // Taken from the list's number, not from the enumeration constant. At run time only the first
    // row's value is needed, as the offset in lookup; the others serve the compile-time check for
    // gaps.
    int code;
    // Points to a string literal, so it stays valid for the whole run of the program. That is why
    // the exported functions can hand it out without a copy and why callers must not free or
    // modify it.
    char const* text;
};

// Drops the name and keeps number and text. The comma after each row separates it from the next,
// and C++ accepts the one left over after the last row.
#define TELK_CODE_ROW(name, number, text) {number, text},
// Constant expressions, as the assertions below read the rows while compiling. Being constant, the
// tables also need no set-up before the first call and no locking between threads.
constexpr CodeText kEasyTexts[] = {TELK_EASY_CODES(TELK_CODE_ROW)};
// Row 0 holds code -1 here, so this table must be read through lookup and not indexed by the raw
// code.
constexpr CodeText kMultiTexts[] = {TELK_MULTI_CODES(TELK_CODE_ROW)};
// Rows 0 to 5, with index and code equal.
constexpr CodeText kShareTexts[] = {TELK_SHARE_CODES(TELK_CODE_ROW)};
// Rows 0 to 31, with index and code equal.
constexpr CodeText kUrlTexts[] = {TELK_URL_CODES(TELK_CODE_ROW)};
#undef TELK_CODE_ROW

// Rows must run without gaps from the first code, so that a code is its row's index plus an offset.
template <size_t N> constexpr bool contiguous(CodeText const (&rows)[N])
{
    // Compares each row with its expected number, counted from the first row. Were code 41 missing
    // from the easy list, row 41 would hold 42 instead of 0 + 41 and the result would be false.
    // Comparing sizes alone would miss a list that has 40 twice and no 41, since its length is
    // still right.
    for (size_t i = 0; i < N; ++i) {
        if (rows[i].code != rows[0].code + int(i))
            return false;
    }
    return true;
}
// The three conditions work together: no gaps, a known first code, and a length equal to the end
// marker. The easy list runs from 0 to 101, so it has 102 rows and TELK_LAST must be 102. A
// constant added before TELK_LAST without a row here makes the lengths differ and fails the build.
static_assert(contiguous(kEasyTexts) && kEasyTexts[0].code == 0 && std::size(kEasyTexts) == TELK_LAST);
// The extra row for -1 explains the + 1: codes -1 to 12 make 14 rows, while TELKM_LAST is 13.
static_assert(contiguous(kMultiTexts) && kMultiTexts[0].code == -1 &&
              std::size(kMultiTexts) == TELKM_LAST + 1);
// Codes 0 to 5 make 6 rows, so TELKSHE_LAST must be 6.
static_assert(contiguous(kShareTexts) && kShareTexts[0].code == 0 && std::size(kShareTexts) == TELKSHE_LAST);
// Codes 0 to 31 make 32 rows, so TELKUE_LAST must be 32.
static_assert(contiguous(kUrlTexts) && kUrlTexts[0].code == 0 && std::size(kUrlTexts) == TELKUE_LAST);

// Finds a code's text in constant time for any of the four tables; N is deduced from the array, so
// the bound follows the table's real length. It relies on the rows being contiguous, which the
// assertions above establish. A code outside the table gives back the caller's unknown text, so
// the result is not null as long as that text is not.
template <size_t N> char const* lookup(CodeText const (&rows)[N], int code, char const* unknown)
{
    // Subtracting the first row's code shifts the family to start at 0. In the multi table -1
    // becomes -1 - (-1) = 0 and 12 becomes 13, the last row.
    long index = long(code) - rows[0].code;
    // Both ends need the test, as an application can pass any number cast to the enumeration.
    // Multi code 13 gives index 14, which is not below the 14 rows, and -2 gives -1; both get the
    // unknown text. The cast of N keeps the comparison signed.
    if (index < 0 || index >= long(N))
        return unknown;
    return rows[index].text;
}

// strerror_r comes in two shapes: the XSI one returns 0 and fills the buffer, the GNU one returns a
// message that may live elsewhere.
[[maybe_unused]] char const* platform_message(int rc, char* buf)
{
    // Chosen by overload when strerror_r returns int. A nonzero result means failure and becomes
    // null, which tells the caller that there is no message to copy; whatever the call left in the
    // buffer is still there.
    return rc == 0 ? buf : nullptr;
}
// Chosen when strerror_r returns a pointer. A build uses just one of the two overloads, hence the
// maybe_unused on both. The buffer is ignored here because the message need not be in it.
[[maybe_unused]] char const* platform_message(char const* message, char*)
{
    return message;
}

} // namespace

// Cuts a trailing line end off in place by moving the terminator forward. The text must be
// writable and terminated. A text that is not empty is never cut down to nothing, because of the
// minimum positions below.
void Telk_error_text_trim(char* text)
{
    // The last newline is looked for anywhere in the text, so whatever follows it goes as well.
    char* p = std::strrchr(text, '\n');
    // With "No.\r\n" the newline is at position 4, so the text becomes "No.\r". A newline at
    // position 0 or 1 stays, which leaves a bare "\r\n" whole.
    if (p && p - text >= 2)
        *p = '\0';
    // This search sees the text as already shortened. In the same example it finds the carriage
    // return at position 3 and leaves "No.".
    p = std::strrchr(text, '\r');
    // Position 1 is enough here, so "a\r\n" ends as "a", while a carriage return that is the first
    // character stays.
    if (p && p - text >= 1)
        *p = '\0';
}

// Writes the text for err into buf and returns buf, or null when size is 0. The caller owns the
// buffer, and a long message is cut to fit it. errno is the same on return as on entry, so this
// can be called between a failure and the code that still examines errno.
char* Telk_os_error_text(int err, char* buf, size_t size)
{
    // Without room for a terminator nothing may be written, and size - 1 below would wrap round to
    // a huge length.
    if (size == 0)
        return nullptr;
    // strerror_r and the formatting below may change errno.
    int saved = errno;
    // Emptying the buffer first makes the later test of buf[0] meaningful: without it, old
    // contents could pass for a message when strerror_r fails or puts its text elsewhere.
    buf[0] = '\0';
    // The return type of strerror_r picks the overload, so the same line compiles with either form
    // and no platform test is needed.
    char const* message = platform_message(strerror_r(err, buf, size), buf);
    // A copy is needed only when the message lies outside buf. Null means the call failed, and a
    // pointer equal to buf means the text is already in place.
    if (message && message != buf) {
        // Limited to size - 1 to leave a byte for the terminator: with a size of 8, at most 7
        // characters are copied. strnlen also stops reading at that limit.
        size_t n = strnlen(message, size - 1);
        std::memcpy(buf, message, n);
        buf[n] = '\0';
    }
    // Tests the buffer and not the return value, so text that a failing strerror_r did write is
    // kept. Only an empty buffer gets the numbered message, such as "Unknown error 9999" for 9999.
    if (!buf[0])
        Telk_msnprintf(buf, size, "Unknown error %d", err);
    // Comes last so that it covers the text from whichever of the paths above filled the buffer.
    Telk_error_text_trim(buf);
    // errno is written only if something changed it.
    if (errno != saved)
        errno = saved;
    return buf;
}

} // namespace telk

extern "C" {

// Needs no handle and no initialised library, as it only reads a constant table. A retired number
// such as 20 finds its own row and 102 falls outside the table, yet both give "Unknown error", so
// the text does not tell the two cases apart.
TELK_EXPORT char const* telk_easy_strerror(TELKcode code)
{
    return telk::lookup(telk::kEasyTexts, code, "Unknown error");
}

// Accepts the negative TELKM_CALL_MULTI_PERFORM like any other code, since lookup takes the
// table's first number into account.
TELK_EXPORT char const* telk_multi_strerror(TELKMcode code)
{
    return telk::lookup(telk::kMultiTexts, code, "Unknown error");
}

// The fallback names the type here, unlike in the easy and multi families, so code that compares
// texts cannot count on one common unknown message.
TELK_EXPORT char const* telk_share_strerror(TELKSHcode code)
{
    return telk::lookup(telk::kShareTexts, code, "TELKSHcode unknown");
}

// TELKUE_OK gives "No error" like the zero code of the other families; a value below 0 or above 31
// gives the fallback.
TELK_EXPORT char const* telk_url_strerror(TELKUcode code)
{
    return telk::lookup(telk::kUrlTexts, code, "TELKUcode unknown");
}

} // extern "C"
