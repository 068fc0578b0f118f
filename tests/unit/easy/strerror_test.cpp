// Result-code texts and operating-system error texts.
#include "easy/strerror.h"

#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>
#include <telk/telk.h>

// Compares texts from the four families of codes: easy, multi, share and URL. Besides ordinary
// codes, rows use numbers without a text, on both sides of the range where negative numbers are
// tried (multi -2 and 13, share -1 and 6). Easy and multi answer these with "Unknown error", share
// and URL with a text naming their code type.
TEST(Strerror, SelectedTexts)
{
    struct Case {
        // Filled for all rows before the first comparison, so the returned texts must not share a
        // buffer that a later call overwrites.
        char const* got;
        char const* want;
    } const cases[] = {
        {telk_easy_strerror(TELKE_OK), "No error"},
        {telk_easy_strerror(TELKE_NOT_BUILT_IN),
         "A requested feature, protocol or option was not found built-in in this libtelk due to a build-time "
         "decision."},
        {telk_easy_strerror(TELKE_OBSOLETE20), "Unknown error"},
        {telk_easy_strerror(TELKE_OUT_OF_MEMORY), "Out of memory"},
        {telk_easy_strerror(TELKE_BAD_FUNCTION_ARGUMENT), "A libtelk function was given a bad argument"},
        {telk_easy_strerror(TELKE_AGAIN), "Socket not ready for send/recv"},
        {telk_easy_strerror(TELKE_FTP_PRET_FAILED), "FTP: The server did not accept the PRET command."},
        {telk_easy_strerror(TELKE_TOO_LARGE), "A value or data field grew larger than allowed"},
        {telk_easy_strerror(TELKE_ECH_REQUIRED), "ECH attempted but failed"},
        {telk_easy_strerror(TELKcode(102)), "Unknown error"},
        {telk_easy_strerror(TELKcode(-1)), "Unknown error"},
        {telk_multi_strerror(TELKM_CALL_MULTI_PERFORM), "Please call telk_multi_perform() soon"},
        {telk_multi_strerror(TELKM_OK), "No error"},
        {telk_multi_strerror(TELKM_ADDED_ALREADY), "The easy handle is already added to a multi handle"},
        {telk_multi_strerror(TELKM_UNRECOVERABLE_POLL), "Unrecoverable error in select/poll"},
        {telk_multi_strerror(TELKMcode(-2)), "Unknown error"},
        {telk_multi_strerror(TELKMcode(13)), "Unknown error"},
        {telk_share_strerror(TELKSHE_OK), "No error"},
        {telk_share_strerror(TELKSHE_NOT_BUILT_IN), "Feature not enabled in this library"},
        {telk_share_strerror(TELKSHcode(6)), "TELKSHcode unknown"},
        {telk_share_strerror(TELKSHcode(-1)), "TELKSHcode unknown"},
        {telk_url_strerror(TELKUE_OK), "No error"},
        {telk_url_strerror(TELKUE_BAD_PARTPOINTER), "An invalid 'part' argument was passed as argument"},
        {telk_url_strerror(TELKUE_TOO_LARGE), "A value or data field is larger than allowed"},
        {telk_url_strerror(TELKUcode(32)), "TELKUcode unknown"},
    };
    for (Case const& c : cases)
        EXPECT_STREQ(c.got, c.want);
}

TEST(Strerror, EveryMultiCodeHasItsOwnText)
{
    // The multi table starts at -1: an off-by-one would shift every text onto its neighbour.
    for (int code = -1; code <= 12; ++code) {
        SCOPED_TRACE(code);
        char const* text = telk_multi_strerror(TELKMcode(code));
        EXPECT_STRNE(text, "Unknown error");
        // Code 12 is the last one with a text, so it has no successor to compare with. Only
        // neighbours are compared, which is what a shifted table would upset.
        if (code < 12) {
            EXPECT_STRNE(text, telk_multi_strerror(TELKMcode(code + 1)));
        }
    }
    // Ties one entry to a known text: neighbours could all differ and still be shifted, but then
    // this one would not read "Out of memory".
    EXPECT_STREQ(telk_multi_strerror(TELKM_OUT_OF_MEMORY), telk_easy_strerror(TELKE_OUT_OF_MEMORY));
}

TEST(OsErrorText, PlatformMessagesWithoutLineEnds)
{
    char buf[128];
    // The caller's own buffer is returned, so the call can stand directly in an argument list.
    EXPECT_EQ(telk::Telk_os_error_text(ENOENT, buf, sizeof buf), buf);
    EXPECT_STREQ(buf, std::strerror(ENOENT));
    EXPECT_EQ(std::strchr(buf, '\n'), nullptr);
    // Cut to the buffer, still terminated.
    char small[5];
    // Five bytes hold four characters and the terminator: "No such file or directory" becomes "No
    // s".
    telk::Telk_os_error_text(ENOENT, small, sizeof small);
    EXPECT_EQ(std::strncmp(small, std::strerror(ENOENT), 4), 0);
    EXPECT_EQ(std::strlen(small), 4u);
    // With size 0 there is no room even for a terminator, so the result is null instead of the
    // buffer.
    EXPECT_EQ(telk::Telk_os_error_text(ENOENT, buf, 0), nullptr);
    // A number the platform does not know still names itself.
    telk::Telk_os_error_text(987654, buf, sizeof buf);
    EXPECT_NE(std::strstr(buf, "987654"), nullptr) << buf;
}

TEST(OsErrorText, KeepsErrno)
{
    char buf[64];
    // A known error, zero, a negative number and an unknown one, since the platform's own lookup
    // may set errno for numbers it does not accept.
    for (int err : {EINVAL, 0, -5, 987654}) {
        // Set anew in each round to a value that is not in the list, so an errno overwritten with
        // the looked-up number would show.
        errno = EAGAIN;
        telk::Telk_os_error_text(err, buf, sizeof buf);
        EXPECT_EQ(errno, EAGAIN);
    }
}

// Pins the limits of the trimming. An LF is cut from index 2 on and a CR from index 1 on, so "a\n"
// stays whole while "a\r" becomes "a". For "\r\n" both go, and a line end in the middle of the
// text is kept.
TEST(OsErrorText, TrimsTrailingLineEnd)
{
    struct Case {
        char const* in;
        char const* out;
    } const cases[] = {
        {"No such file\r\n", "No such file"},
        {"No such file\n", "No such file"},
        {"No such file\r", "No such file"},
        {"ab\n", "ab"}, // LF at index 2: cut
        {"a\n", "a\n"}, // LF at index 1 stays
        {"a\r", "a"},   // CR at index 1: cut
        {"\r", "\r"},   // CR at index 0 stays
        {"two\nlines\n", "two\nlines"},
        {"plain", "plain"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.in);
        char buf[32];
        // The trimming works in place and needs a writable copy. The longest input has 14
        // characters and a terminator, well within 32 bytes.
        std::strcpy(buf, c.in);
        telk::Telk_error_text_trim(buf);
        EXPECT_STREQ(buf, c.out);
    }
}
