// Fuzz target for the SFTP text parsers: quote commands, download ranges and listing lines. A parsed
// command's arguments written back in double quotes must parse to the same arguments; a range must
// stay inside the file; a listing line is exactly its parts or an error.
#include "proto/ssh_text.h"
#include "util/alloc.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void check(bool ok, char const* what)
{
    if (!ok) {
        std::fprintf(stderr, "invariant broken: %s\n", what);
        std::abort();
    }
}

// quote_command requires a second argument for exactly these kinds, so a new command with two
// arguments has to be added here or its valid input aborts.
bool two_arguments(telk::SftpQuoteKind k)
{
    using K = telk::SftpQuoteKind;
    return k == K::Chgrp || k == K::Chmod || k == K::Chown || k == K::Atime || k == K::Mtime || k == K::Ln ||
           k == K::Rename;
}

// Quotes of both kinds and backslashes get a backslash in front, so a"b becomes "a\"b" and the
// parser should give back the original bytes.
std::string quoted(char const* arg)
{
    std::string out = "\"";
    for (char const* p = arg; *p; ++p) {
        if (*p == '"' || *p == '\'' || *p == '\\')
            out += '\\';
        out += *p;
    }
    return out + "\"";
}

void quote_command(char const* text)
{
    telk::SftpQuote q{};
    char why[256];
    TELKcode rc = telk::Telk_sftp_quote_parse(text, "/home/u", &q, why, sizeof why);
    if (rc != TELKE_OK) {
        check(rc == TELKE_QUOTE_ERROR || rc == TELKE_OUT_OF_MEMORY, "unexpected error code");
        // The early return frees nothing, which is correct only because a failed parse leaves both
        // pointers null.
        check(!q.path1 && !q.path2, "a failed parse left arguments");
        check(rc != TELKE_QUOTE_ERROR || why[0], "a syntax error without a message");
        return;
    }
    if (q.kind == telk::SftpQuoteKind::Pwd) {
        check(!q.path1 && !q.path2, "pwd with arguments");
        return;
    }
    // This comes before any use of `path1`, which is later passed to quoted() and strcmp().
    check(q.path1 && *q.path1, "a command without its first argument");
    check(two_arguments(q.kind) == (q.path2 != nullptr), "the second argument does not fit the command");
    check(!q.path2 || *q.path2, "an empty second argument");
    uint64_t v = 0;
    if (telk::Telk_sftp_quote_value(q, &v) && q.kind == telk::SftpQuoteKind::Chmod)
        check(v <= 07777, "permissions above 07777");
    // The same command with the arguments quoted parses to the same arguments (quoted arguments are
    // taken as they are, so a "/~/" expansion is not undone).
    char const* space = std::strchr(text, ' ');
    // Everything before the first space is kept as it was, so the second parse must find the same
    // kind and the same `may_fail`. For example, chmod 644 /a becomes chmod "644" "/a".
    std::string again(text, size_t(space - text));
    again += " " + quoted(q.path1);
    if (q.path2)
        again += " " + quoted(q.path2);
    telk::SftpQuote r{};
    rc = telk::Telk_sftp_quote_parse(again.c_str(), "/home/u", &r, why, sizeof why);
    if (rc != TELKE_OUT_OF_MEMORY) {
        // Quoting lengthens the text, so a refusal is tolerated, but only when the first argument
        // is longer than 65533 bytes.
        check(rc == TELKE_OK || std::strlen(q.path1) > 65535 - 2, "a quoted form does not parse");
        if (rc == TELKE_OK) {
            check(r.kind == q.kind && r.may_fail == q.may_fail, "a quoted form is another command");
            check(!std::strcmp(r.path1, q.path1), "a quoted first argument changed");
            check(!q.path2 || !std::strcmp(r.path2, q.path2), "a quoted second argument changed");
        }
    }
    telk::Telk_sftp_quote_free(&r);
    telk::Telk_sftp_quote_free(&q);
}

void range(char const* text, size_t input_size)
{
    // The file size runs from 1 to 5000 and is never zero: an input of 4999 bytes gives 5000, one
    // of 5000 bytes gives 1.
    int64_t size = int64_t(input_size % 5000) + 1;
    int64_t from = 0, count = 0;
    TELKcode rc = telk::Telk_sftp_range(text, size, &from, &count);
    if (rc == TELKE_OK) {
        // Starting exactly at the end is allowed, and the next check then forces `count` to be 0.
        check(from >= 0 && from <= size, "a range starts outside the file");
        check(count >= 0 && from + count <= size, "a range ends outside the file");
    } else {
        // The resume error is accepted only with a start past the end, so the parser must have
        // stored `from` before failing.
        check(rc == TELKE_RANGE_ERROR || (rc == TELKE_BAD_DOWNLOAD_RESUME && from > size),
              "unexpected range error");
    }
}

void listing(char const* text, size_t len)
{
    // name \0 long entry \0 link target
    char const* name = text;
    // The search is limited to `len`, so the terminator added by the caller does not count as a
    // separator. If the only NUL is the last input byte, the long entry starts on that terminator
    // and is empty.
    char const* longentry = std::memchr(text, 0, len) ? text + std::strlen(text) + 1 : "";
    if (longentry > text + len)
        longentry = "";
    char const* target = nullptr;
    // The target stays null unless a NUL inside the input ends the long entry. When that NUL is
    // the last byte the target is an empty string, and the expected line still gets its " -> ".
    if (*longentry && longentry + std::strlen(longentry) < text + len)
        target = longentry + std::strlen(longentry) + 1;
    for (bool only : {false, true}) {
        // Each pass gets a new buffer, so the line from the first format cannot run into the
        // second.
        telk::DynBuf line(2056);
        TELKcode rc = telk::Telk_sftp_listing_line(line, only, name, longentry, target);
        std::string want = only
                               ? std::string(name) + "\n"
                               : std::string(longentry) + (target ? std::string(" -> ") + target : "") + "\n";
        // A line of up to 2055 bytes, line feed included, has to succeed unless memory runs out;
        // from 2056 bytes on, an error is accepted.
        if (rc == TELKE_OK)
            check(want == line.c_str(), "a listing line is not its parts");
        else
            check(want.size() >= 2056 || rc == TELKE_OUT_OF_MEMORY, "a listing line that fits failed");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Fuzzer input has no terminator, and the parsers take C strings. A heap block of exactly
    // `size + 1` bytes also lets AddressSanitizer notice a read past the end.
    char* text = static_cast<char*>(std::malloc(size + 1));
    if (!text)
        return 0;
    std::memcpy(text, data, size);
    text[size] = '\0';
    // The first two parsers see the text up to its first NUL, while listing() also gets the length
    // and so reaches the fields behind it.
    quote_command(text);
    range(text, size);
    listing(text, size);
    std::free(text);
    return 0;
}
