// The printf engine: agreement with the C library where both must agree, and the places where the
// library's engine differs on purpose.
#include "support/alloc_hooks.h"
#include "util/dynbuf.h"
#include "util/mprintf.h"

#include <cfloat>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <telk/telk.h>

namespace {

// Runs one format through every sink of the engine and returns the text, after checking that the sinks
// agree with each other.
template <class... A> std::string format_all(char const* fmt, A... args)
{
    char bounded[2048];
    int n = telk_msnprintf(bounded, sizeof bounded, fmt, args...);
    char unbounded[2048];
    int m = telk_msprintf(unbounded, fmt, args...);
    char* heap = telk_maprintf(fmt, args...);
    telk::DynBuf buf(4096);
    EXPECT_EQ(buf.add_printf(fmt, args...), TELKE_OK);
    EXPECT_EQ(n, int(std::strlen(bounded)));
    EXPECT_EQ(m, n);
    EXPECT_STREQ(unbounded, bounded);
    EXPECT_NE(heap, nullptr);
    if (heap) {
        EXPECT_STREQ(heap, bounded);
    }
    telk_free(heap);
    EXPECT_STREQ(buf.c_str(), bounded);
    return bounded;
}

#define EXPECT_LIKE_LIBC(...)                                                                                \
    do {                                                                                                     \
        SCOPED_TRACE(#__VA_ARGS__);                                                                          \
        char want_[2048];                                                                                    \
        std::snprintf(want_, sizeof want_, __VA_ARGS__);                                                     \
        EXPECT_EQ(format_all(__VA_ARGS__), std::string(want_));                                              \
    } while (0)

TEST(Mprintf, IntegersAgreeWithLibc)
{
    EXPECT_LIKE_LIBC("%d %i %d", 0, -1, 42);
    EXPECT_LIKE_LIBC("%d %d", INT32_MAX, INT32_MIN);
    EXPECT_LIKE_LIBC("%u %u", 0u, UINT32_MAX);
    EXPECT_LIKE_LIBC("%lld %lld", (long long)INT64_MIN, (long long)INT64_MAX);
    EXPECT_LIKE_LIBC("%llu %llx %llo", (unsigned long long)UINT64_MAX, (unsigned long long)UINT64_MAX,
                     (unsigned long long)UINT64_MAX);
    EXPECT_LIKE_LIBC("%ld %lu %lx", (long)INT64_MIN, (unsigned long)UINT64_MAX,
                     (unsigned long)0xDEADBEEFCAFEul);
    EXPECT_LIKE_LIBC("%zu %zd %zx", SIZE_MAX, (ssize_t)-5, (size_t)4096);
    EXPECT_LIKE_LIBC("%jd %td", (intmax_t)INT64_MIN, (ptrdiff_t)-77);
    EXPECT_LIKE_LIBC("%hd %hu %hhd %hhu", 65537, 70000, 300, 511);
    EXPECT_LIKE_LIBC("%x %X %o", 0xabcdefu, 0xabcdefu, 0755u);
    EXPECT_LIKE_LIBC("%#x %#X %#o %#x %#o", 255u, 255u, 8u, 0u, 0u);
    EXPECT_LIKE_LIBC("%#.5o %#08o %#010x %#-10x|", 8u, 8u, 255u, 255u);
    EXPECT_LIKE_LIBC("[%5d] [%-5d] [%05d] [%+d] [% d] [%+d] [% d]", 42, 42, -42, 42, 42, -42, -42);
    // Flags that cancel each other: a precision or '-' overrides '0'.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
    EXPECT_LIKE_LIBC("[%.3d] [%8.3d] [%-8.3d] [%08.3d] [%.0d] [%5.0d] [%.0x]", 7, -7, 7, 7, 0, 0, 0u);
    EXPECT_LIKE_LIBC("[%-05d] [%0-5d] [%+05d] [% 05d]", 3, 3, 3, 3);
#pragma GCC diagnostic pop
    EXPECT_LIKE_LIBC("[%*d] [%-*d] [%*d] [%.*d] [%.*d]", 6, 1, 6, 1, -6, 1, 4, 1, -4, 1);
    EXPECT_LIKE_LIBC("%c%c%c [%3c] [%-3c]", 'a', 'b', 'c', 'x', 'y');
    EXPECT_LIKE_LIBC("%lld%%%llu", (long long)-1, 2ull);
}

TEST(Mprintf, StringsAndPointersAgreeWithLibc)
{
    EXPECT_LIKE_LIBC("[%s] [%10s] [%-10s] [%.2s] [%5.2s] [%-5.2s]", "abc", "abc", "abc", "abcdef", "abcdef",
                     "abcdef");
    EXPECT_LIKE_LIBC("[%*s] [%.*s] [%.0s]", 4, "ab", 3, "abcdef", "gone");
    int x = 0;
    EXPECT_LIKE_LIBC("%p [%20p] [%-20p]", static_cast<void*>(&x), static_cast<void*>(&x),
                     static_cast<void*>(&x));
    // glibc prints a null pointer as "(nil)" as well.
    EXPECT_LIKE_LIBC("[%p] [%8p] [%-8p]", static_cast<void*>(nullptr), static_cast<void*>(nullptr),
                     static_cast<void*>(nullptr));
    // The precision bounds the read: the argument need not be terminated.
    char const unterminated[3] = {'x', 'y', 'z'};
    EXPECT_EQ(format_all("%.3s|", unterminated), "xyz|");
}

TEST(Mprintf, FloatsAgreeWithLibc)
{
    EXPECT_LIKE_LIBC("%f %e %g %E %G", 3.14159, 314.159, 0.0001234, 1e-10, 1e20);
    EXPECT_LIKE_LIBC("[%10.3f] [%-10.2e] [%+g] [% f] [%010.4f] [%#g] [%#.0f]", 2.5, 12345.678, 1.0, 1.5,
                     -2.25, 2.0, 3.0);
    EXPECT_LIKE_LIBC("%.0f %.1f %.15g %g %g", 0.5, 0.05, 0.1, 1e300, -0.0);
    EXPECT_LIKE_LIBC("%*.*f", 12, 3, 1.0 / 3);
    EXPECT_LIKE_LIBC("%Lf %Le %Lg", 1.25L, 1.25L, 1.25L);
    EXPECT_LIKE_LIBC("%f %f %e", DBL_MAX, -DBL_MAX, DBL_MIN);
}

TEST(Mprintf, FloatWidthAndPrecisionAreCapped)
{
    char want[400];
    std::snprintf(want, sizeof want, "%325f", 1.0);
    EXPECT_EQ(format_all("%400f", 1.0), want);
    std::snprintf(want, sizeof want, "%.324f", 1.0);
    EXPECT_EQ(format_all("%.500f", 1.0), want);
    // 301 integer digits leave room for 24 decimals. Neither result is cut, though the decimal point
    // makes each one character longer than the capped width.
    std::snprintf(want, sizeof want, "%.24f", 1e300);
    EXPECT_EQ(format_all("%.100f", 1e300), want);
}

TEST(Mprintf, PositionalArguments)
{
    EXPECT_EQ(format_all("%2$s %1$s", "world", "hello"), "hello world");
    EXPECT_EQ(format_all("%3$d-%1$s-%2$c-%1$s", "a", 'b', 3), "3-a-b-a");
    EXPECT_EQ(format_all("[%2$*1$d] [%3$.*1$s]", 5, 42, "abcdefgh"), "[   42] [abcde]");
    EXPECT_EQ(format_all("%1$lld %2$llu", (long long)INT64_MIN, (unsigned long long)UINT64_MAX),
              "-9223372036854775808 18446744073709551615");
}

// Formats the engine refuses entirely. Built at run time, past the compiler's format checks.
TEST(Mprintf, RefusedFormatsProduceNothing)
{
    char const* mixed[] = {"%1$s %s", "%s %2$s", "%1$*d", "%*1$d", "%2$s", "%1$d %1$s", "%129$d"};
    for (char const* fmt : mixed) {
        SCOPED_TRACE(fmt);
        char buf[64] = "untouched";
        EXPECT_EQ(telk_msnprintf(buf, sizeof buf, fmt, "a", "b", 1, 2), 0);
        EXPECT_STREQ(buf, "");
        char* s = telk_maprintf(fmt, "a", "b", 1, 2);
        ASSERT_NE(s, nullptr);
        EXPECT_STREQ(s, "");
        telk_free(s);
    }
}

TEST(Mprintf, SegmentAndArgumentLimits)
{
    // 128 conversions and 128 arguments are the most a format may have.
    std::string at_limit, over_limit;
    for (int i = 0; i < 128; ++i)
        at_limit += "%c";
    over_limit = at_limit + "%c";
    auto run = [](std::string const& fmt) {
        char buf[256];
        int n = telk_msnprintf(buf, sizeof buf, fmt.c_str(), 'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a',
                               'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a',
                               'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a',
                               'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a',
                               'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a',
                               'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a',
                               'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a',
                               'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a',
                               'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a');
        EXPECT_EQ(n, int(std::strlen(buf)));
        return n;
    };
    EXPECT_EQ(run(at_limit), 128);
    EXPECT_EQ(run(over_limit), 0);
    // Text runs count as segments too: 64 conversions between 65 runs of text are 129 segments.
    std::string text_runs = "x";
    for (int i = 0; i < 64; ++i)
        text_runs += "%cx";
    EXPECT_EQ(run(text_runs), 0);
    text_runs.pop_back();
    EXPECT_EQ(run(text_runs), 128);
    // Position 128 is the highest argument; a format that uses only it has no type for the others.
    EXPECT_EQ(telk_msnprintf(nullptr, 0, std::string("%128$c").c_str(), 'a'), 0);
}

TEST(Mprintf, NullStringsAndQuoting)
{
    char const* null = nullptr;
    EXPECT_EQ(format_all("[%s] [%.5s] [%.6s] [%.4s] [%.3s] [%.0s]", null, null, null, null, null, null),
              "[(nil)] [(nil)] [(nil)] [] [] []");
    EXPECT_EQ(format_all("[%7s] [%-7s] [%3.2s]", null, null, null), "[  (nil)] [(nil)  ] [   ]");
    EXPECT_EQ(format_all("%5.2s|", "abcdef"), "   ab|");
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
#pragma GCC diagnostic ignored "-Wformat-extra-args"
    EXPECT_EQ(format_all("[%S] [%#s] [%8S] [%-8S] [%.2S]", "ab", "cd", "ef", "gh", "ijkl"),
              "[\"ab\"] [\"cd\"] [    \"ef\"] [\"gh\"    ] [\"ij\"]");
    // "(nil)" is not quoted; the empty text of a short precision is.
    EXPECT_EQ(format_all("[%S] [%#s] [%.2S]", null, null, null), "[(nil)] [(nil)] [\"\"]");
#pragma GCC diagnostic pop
}

TEST(Mprintf, UnknownConversionsStayAsText)
{
    // "%0$" is no position: 0 is a flag there, and '$' an unknown conversion.
    char const* fmt = "a%wb %5y %-k %0$d";
    char buf[64];
    EXPECT_EQ(telk_msnprintf(buf, sizeof buf, fmt, 1), 17);
    EXPECT_STREQ(buf, "a%wb %5y %-k %0$d");
    // They take no argument: the next real conversion still gets the first one.
    char const* mixed = "%w %d %y %s";
    EXPECT_EQ(telk_msnprintf(buf, sizeof buf, mixed, 7, "z"), 9);
    EXPECT_STREQ(buf, "%w 7 %y z");
}

TEST(Mprintf, CountConversionStoresProgress)
{
    int n = -1;
    short h = -1;
    long long q = -1;
    EXPECT_EQ(format_all("ab%ncd%hnef%lln", &n, &h, &q), "abcdef");
    EXPECT_EQ(n, 2);
    EXPECT_EQ(h, 4);
    EXPECT_EQ(q, 6);
}

TEST(Mprintf, BoundedOutputReturnRule)
{
    struct Case {
        size_t size;
        char const* stored;
        int result;
    } const cases[] = {
        {4, "hel", 3},   // cut: the last byte became the NUL
        {5, "hell", 4},  // exactly filled without the NUL: still cut by one
        {6, "hello", 5}, // fits with its NUL
        {1, "", 0},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.size);
        char buf[16];
        std::memset(buf, '#', sizeof buf);
        EXPECT_EQ(telk_msnprintf(buf, c.size, "%s", "hello"), c.result);
        EXPECT_STREQ(buf, c.stored);
        EXPECT_EQ(buf[c.size], '#') << "wrote past the size";
    }
    // Size 0 stores nothing and reports the full length.
    char untouched = '#';
    EXPECT_EQ(telk_msnprintf(&untouched, 0, "%s-%d", "hello", 12345), 11);
    EXPECT_EQ(untouched, '#');
}

TEST(Mprintf, StreamOutput)
{
    FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(telk_mfprintf(f, "%s=%03d", "x", 7), 5);
    std::rewind(f);
    char buf[16] = {};
    ASSERT_NE(std::fgets(buf, sizeof buf, f), nullptr);
    EXPECT_STREQ(buf, "x=007");
    std::fclose(f);
}

TEST(Mprintf, AllocatingFormsAndTheirLimits)
{
    char const* empty_fmt = "";
    char* s = telk_maprintf(empty_fmt, 0);
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s, "");
    telk_free(s);
    s = telk_maprintf("%s", "");
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s, "");
    telk_free(s);

    // 8000000 bytes including the NUL is the most an allocated result may take.
    s = telk_maprintf("%7999999s", "");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(std::strlen(s), 7999999u);
    telk_free(s);
    EXPECT_EQ(telk_maprintf("%8000000s", ""), nullptr);

    telk::DynBuf buf(16);
    ASSERT_EQ(buf.add_printf("%s", "abc"), TELKE_OK);
    EXPECT_EQ(buf.add_printf("%20s", "x"), TELKE_TOO_LARGE);
    // A failure leaves the buffer empty and unallocated.
    EXPECT_EQ(buf.length(), 0u);
    EXPECT_EQ(buf.data(), nullptr);
    ASSERT_EQ(buf.add_printf("%d-%s", 12, "ok"), TELKE_OK);
    EXPECT_STREQ(buf.c_str(), "12-ok");
}

TEST(Mprintf, AllocationFailures)
{
    std::string want(300, ' ');
    want.replace(want.size() - 5, 5, "hello");
    want = "x=27 " + want;
    telk_test::sweep_allocation_failures([&] {
        char* s = telk_maprintf("x=%d %300s", 27, "hello");
        if (!s)
            return false;
        EXPECT_EQ(std::string(s), want);
        telk_free(s);
        return true;
    });
    telk_test::sweep_allocation_failures([] {
        char* s = telk_maprintf("%s", "");
        bool ok = s != nullptr;
        telk_free(s);
        return ok;
    });
    telk_test::sweep_allocation_failures([&] {
        telk::DynBuf buf(1000);
        TELKcode rc = buf.add_printf("x=%d %300s", 27, "hello");
        if (rc != TELKE_OK) {
            EXPECT_EQ(rc, TELKE_OUT_OF_MEMORY);
            EXPECT_EQ(buf.data(), nullptr);
            return false;
        }
        EXPECT_EQ(std::string(buf.c_str()), want);
        return true;
    });
}

TEST(Mprintf, InternalForms)
{
    char* s = telk::Telk_aprintf("%s/%zu", "n", size_t(9));
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s, "n/9");
    telk_free(s);
    char buf[4];
    EXPECT_EQ(telk::Telk_msnprintf(buf, sizeof buf, "%d", 12345), 3);
    EXPECT_STREQ(buf, "123");
}

} // namespace
