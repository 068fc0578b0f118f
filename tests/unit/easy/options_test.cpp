// The option store: every table row, the range and copy rules, side effects, defaults, duphandle.
#include "easy/options.h"
#include "easy/settings.h"
#include "easy/transfer.h"
#include "support/alloc_hooks.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <telk/telk.h>

namespace {

using telk::Transfer;

// Owns one easy handle for a scope and cleans it up on the way out. A test that cleans the handle
// up early must set h to null, or the destructor would release it a second time.
struct Easy {
    TELK* h = telk_easy_init();
    ~Easy() { telk_easy_cleanup(h); }
    Transfer* t() const { return telk::Telk_transfer_of(h); }
};

// Options this build does not have.
bool not_built_in(std::string const& name)
{
    // Names are compared exactly and not by id, so an alias needs an entry beside its main name,
    // as with KRBLEVEL and KRB4LEVEL. The options listed here still have rows in the table and can
    // be looked up; it is setting them that must fail.
    static char const* const kNames[] = {
        "SOCKS5_GSSAPI_NEC",
        "GSSAPI_DELEGATION",
        "KRBLEVEL",
        "KRB4LEVEL",
        "DNS_SERVERS",
        "DNS_INTERFACE",
        "DNS_LOCAL_IP4",
        "DNS_LOCAL_IP6",
        "STREAM_DEPENDS",
        "STREAM_DEPENDS_E",
        "ECH",
        "CONV_FROM_NETWORK_FUNCTION",
        "CONV_TO_NETWORK_FUNCTION",
        "CONV_FROM_UTF8_FUNCTION",
    };
    for (char const* n : kNames) {
        if (name == n)
            return true;
    }
    return false;
}

// Checks the shape of the table in one pass: names in strictly rising order, each id in the block
// of its type, each alias backed by a main row, and a terminator right behind the last row.
TEST(OptionTable, RowsAreSortedTypedAndTerminated)
{
    auto rows = telk::Telk_option_rows();
    // Adding or removing a row changes this count, and the walk in the Lookups test expects the
    // same number.
    ASSERT_EQ(rows.size(), 322u);
    int aliases = 0;
    for (size_t i = 0; i < rows.size(); ++i) {
        telk_easyoption const& r = rows[i];
        SCOPED_TRACE(r.name);
        // Strictly less, so a repeated name fails just like a wrong order. The order is by byte
        // value, which puts "KRB4LEVEL" before "KRBLEVEL" because '4' is below 'L'.
        if (i) {
            EXPECT_LT(strcmp(rows[i - 1].name, r.name), 0);
        }
        int id = r.id;
        // Ids are grouped by type in blocks of 10000. The second block is shared: an id such as
        // 10063 may be an object, a string, a list or callback data, so the id alone does not
        // settle the type.
        switch (r.type) {
        case TELKOT_LONG:
        case TELKOT_VALUES: EXPECT_TRUE(id > 0 && id < 10000); break;
        case TELKOT_OBJECT:
        case TELKOT_STRING:
        case TELKOT_SLIST:
        case TELKOT_CBPTR: EXPECT_TRUE(id >= 10000 && id < 20000); break;
        case TELKOT_FUNCTION: EXPECT_TRUE(id >= 20000 && id < 30000); break;
        case TELKOT_OFF_T: EXPECT_TRUE(id >= 30000 && id < 40000); break;
        case TELKOT_BLOB: EXPECT_TRUE(id >= 40000 && id < 50000); break;
        }
        if (r.flags & TELKOT_FLAG_ALIAS) {
            ++aliases;
            // The name it stands for carries the same id and type.
            telk_easyoption const* real = telk_easy_option_by_id(r.id);
            ASSERT_NE(real, nullptr);
            // A lookup by id has to land on the main row, so getting from an alias to its main
            // name takes one step and cannot end at another alias.
            EXPECT_FALSE(real->flags & TELKOT_FLAG_ALIAS);
            EXPECT_EQ(real->type, r.type);
        }
    }
    EXPECT_EQ(aliases, 15);
    // This is one past the end of the span, and reading it is valid only because the table stores
    // a terminator row there which the span leaves out.
    telk_easyoption const* terminator = rows.data() + rows.size();
    EXPECT_EQ(terminator->name, nullptr);
    // The terminator carries an id of its own. Other tests here check that 328 is neither found by
    // a lookup nor accepted by setopt.
    EXPECT_EQ(int(terminator->id), 328);
}

// A lookup by id gives the main name, while a lookup by name ignores case and may give an alias:
// 10063 finds "KRBLEVEL", and "krb4level" finds the row "KRB4LEVEL" with its alias flag.
TEST(OptionTable, Lookups)
{
    telk_easyoption const* krb = telk_easy_option_by_id(TELKoption(10063));
    ASSERT_NE(krb, nullptr);
    EXPECT_STREQ(krb->name, "KRBLEVEL");
    telk_easyoption const* alias = telk_easy_option_by_name("krb4level");
    ASSERT_NE(alias, nullptr);
    EXPECT_STREQ(alias->name, "KRB4LEVEL");
    EXPECT_TRUE(alias->flags & TELKOT_FLAG_ALIAS);
    EXPECT_EQ(telk_easy_option_by_id(TELKoption(0)), nullptr);
    // A search by id that ran on into the terminator row would find a match for 328, so this must
    // come back null.
    EXPECT_EQ(telk_easy_option_by_id(TELKoption(328)), nullptr);
    EXPECT_EQ(telk_easy_option_by_name("NO_SUCH_OPTION"), nullptr);
    EXPECT_EQ(telk_easy_option_by_name(nullptr), nullptr);
    telk_easyoption const* url = telk_easy_option_by_name("Url");
    ASSERT_NE(url, nullptr);
    EXPECT_EQ(url->id, TELKOPT_URL);
    EXPECT_EQ(url->type, TELKOT_STRING);

    // Passing null asks for the first row, and a null result marks the end. Aliases are visited
    // like other rows, which is why the count equals the size of the whole table.
    size_t visited = 0;
    telk_easyoption const* row = nullptr;
    while ((row = telk_easy_option_next(row)) != nullptr) {
        ASSERT_NE(row->name, nullptr);
        ++visited;
    }
    EXPECT_EQ(visited, 322u);
}

// Sets one option through the public entry point with a safe value of the row's type.
TELKcode set_safe(TELK* h, telk_easyoption const& r)
{
    // These are static because a handle may hold on to the address of errbuf or cbdata after this
    // function has returned.
    static char errbuf[TELK_ERROR_SIZE];
    static int cbdata;
    static telk_blob blob = {const_cast<char*>("blob"), 4, TELK_BLOB_COPY};
    std::string name = r.name;
    // The third argument must have the exact type that the row calls for, which is why 1 is
    // written once as 1L and once as telk_off_t(1), and why null pointers are cast.
    switch (r.type) {
    case TELKOT_LONG:
    case TELKOT_VALUES: return telk_easy_setopt(h, r.id, 1L);
    case TELKOT_OFF_T: return telk_easy_setopt(h, r.id, telk_off_t(1));
    case TELKOT_OBJECT: return telk_easy_setopt(h, r.id, name == "ERRORBUFFER" ? errbuf : nullptr);
    case TELKOT_STRING: {
        // Most string options take any text, but some check it as it is set. Those are given a
        // value that passes, so that a refusal in the test means a broken row and not a bad
        // sample.
        char const* value = "x";
        if (name == "PROTOCOLS_STR" || name == "REDIR_PROTOCOLS_STR")
            value = "http";
        else if (name.find("TLSAUTH_TYPE") != std::string::npos)
            value = "SRP";
        else if (name == "HAPROXY_CLIENT_IP")
            value = "192.0.2.1";
        return telk_easy_setopt(h, r.id, value);
    }
    case TELKOT_SLIST: return telk_easy_setopt(h, r.id, static_cast<telk_slist*>(nullptr));
    case TELKOT_CBPTR: return telk_easy_setopt(h, r.id, &cbdata);
    case TELKOT_BLOB: return telk_easy_setopt(h, r.id, &blob);
    case TELKOT_FUNCTION: return telk_easy_setopt(h, r.id, static_cast<void (*)()>(nullptr));
    }
    return TELKE_OK;
}

// All rows run on one handle without a reset in between, so an option must be accepted whatever
// the rows before it have set.
TEST(Setopt, EveryRowAcceptsAValueOfItsType)
{
    Easy e;
    for (telk_easyoption const& r : telk::Telk_option_rows()) {
        SCOPED_TRACE(r.name);
        std::string name = r.name;
        // Two kinds of absence are kept apart: an option left out of the build is reported as
        // unknown, while STREAM_WEIGHT and SSL_FALSESTART are recognised and then reported as not
        // built in.
        TELKcode expected = TELKE_OK;
        if (not_built_in(name))
            expected = TELKE_UNKNOWN_OPTION;
        else if (name == "STREAM_WEIGHT" || name == "SSL_FALSESTART")
            expected = TELKE_NOT_BUILT_IN;
        else if (name == "SSLENGINE")
            expected = TELKE_SSL_ENGINE_NOTFOUND; // selecting it looks the engine up: there is none named "x"
        EXPECT_EQ(set_safe(e.h, r), expected);
    }
}

TEST(Setopt, UnknownIdsAndNullHandle)
{
    Easy e;
    // The ids sit at both edges of each type's block of 10000, with a negative id, one past the
    // last block and the terminator's id added.
    for (int id : {0, -1, 9999, 10000, 19999, 20000, 29999, 30000, 39999, 40000, 49999, 50000, 328}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(telk_easy_setopt(e.h, TELKoption(id), 0L), TELKE_UNKNOWN_OPTION);
    }
    EXPECT_EQ(telk_easy_setopt(nullptr, TELKOPT_VERBOSE, 1L), TELKE_BAD_FUNCTION_ARGUMENT);
}

// Each row sets a value that must be refused and then one that must be accepted, often the two
// sides of a limit, such as 65536 and 65535 for the port.
TEST(Setopt, NumericRangesCheckTheFullLong)
{
    struct Case {
        TELKoption opt;
        // A long, so that values wider than 32 bits reach the check whole. SSLVERSION 0x100000001
        // has 1 in its low 32 bits, which is an accepted version, so a check made after narrowing
        // would let it through.
        long bad;
        // The limit for TIMEOUT comes from its storage in milliseconds: 2147483 seconds are
        // 2147483000 ms, which fits a signed 32-bit number with its maximum of 2147483647, and
        // 2147484 seconds no longer do.
        long good;
    } const cases[] = {
        {TELKOPT_PORT, 65536, 65535},
        {TELKOPT_PORT, -1, 0},
        {TELKOPT_PORT, 0x100000050L, 80}, // would pass as 80 if narrowed before the check
        {TELKOPT_PROXYPORT, 70000, 1},
        {TELKOPT_LOCALPORTRANGE, -5, 5},
        {TELKOPT_TIMEOUT, 2147484, 2147483},
        {TELKOPT_TIMEOUT, -1, 0},
        {TELKOPT_CONNECTTIMEOUT, 0x7FFFFFFFFL, 1},
        {TELKOPT_LOW_SPEED_TIME, -1, 0},
        {TELKOPT_TCP_KEEPCNT, -1, 3},
        {TELKOPT_MAXREDIRS, -2, -1},
        {TELKOPT_INFILESIZE, -2, -1},
        {TELKOPT_POSTFIELDSIZE, -2, -1},
        {TELKOPT_CA_CACHE_TIMEOUT, -2, -1},
        {TELKOPT_NEW_FILE_PERMS, 01000, 0777},
        {TELKOPT_NETRC, 3, 2},
        {TELKOPT_CONNECT_ONLY, 3, 2},
        {TELKOPT_FOLLOWLOCATION, 4, 3},
        {TELKOPT_USE_SSL, 0x100000000L, 3},
        {TELKOPT_PROXYTYPE, 8, 7},
        {TELKOPT_RTSP_REQUEST, 0, 1},
        {TELKOPT_RTSP_REQUEST, 12, 11},
        {TELKOPT_HTTP_VERSION, -1, 2},
        {TELKOPT_SSLVERSION, 2, 1},
        {TELKOPT_SSLVERSION, 3, 4},
        {TELKOPT_SSLVERSION, 8, 7},
        {TELKOPT_SSLVERSION, 0x80000, 0x70000},
        {TELKOPT_SSLVERSION, 0x100000001L, 0x70001},
        {TELKOPT_ALTSVC_CTRL, 0, 1},
    };
    Easy e;
    for (Case const& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.opt << " " << c.bad);
        EXPECT_EQ(telk_easy_setopt(e.h, c.opt, c.bad), TELKE_BAD_FUNCTION_ARGUMENT);
        EXPECT_EQ(telk_easy_setopt(e.h, c.opt, c.good), TELKE_OK);
    }
    // Not each refusal is a bad argument: HTTP_VERSION 3 and SOCKS5_AUTH 2 are answered with codes
    // of their own, unlike the out-of-range values above.
    EXPECT_EQ(telk_easy_setopt(e.h, TELKOPT_HTTP_VERSION, 3L), TELKE_UNSUPPORTED_PROTOCOL);
    EXPECT_EQ(telk_easy_setopt(e.h, TELKOPT_SOCKS5_AUTH, 2L), TELKE_NOT_BUILT_IN);
    EXPECT_EQ(telk_easy_setopt(e.h, TELKOPT_MAXFILESIZE_LARGE, telk_off_t(-1)), TELKE_BAD_FUNCTION_ARGUMENT);
    EXPECT_EQ(telk_easy_setopt(e.h, TELKOPT_RESUME_FROM_LARGE, telk_off_t(-2)), TELKE_BAD_FUNCTION_ARGUMENT);
    EXPECT_EQ(telk_easy_setopt(e.h, TELKOPT_PORT, 0x100000050L), TELKE_BAD_FUNCTION_ARGUMENT);
    EXPECT_EQ(e.t()->set.use_port, 80); // the refused value left the last good one
}

// Reads the settings back to see what setopt makes of an accepted value: some are clamped, some
// scaled to another unit, some split in two fields, some cut down to the bits that count.
TEST(Setopt, StoredValuesAndTransformations)
{
    Easy e;
    // A reference into the handle's own settings, so the effect of each later call shows up in s
    // without another lookup.
    telk::UserSettings const& s = e.t()->set;
    // Sizes out of range are adjusted and not refused, and too small does not always mean raised
    // to the minimum. BUFFERSIZE lifts 500 to 1024 but turns 0 and -5 into 16384. TFTP_BLKSIZE
    // accepts 8 but answers 7 with 512. Too large is cut to the maximum, as 20000000 to 10485760.
    struct Clamp {
        TELKoption opt;
        long in;
        long out;
    } const clamps[] = {
        {TELKOPT_BUFFERSIZE, 0, 16384},
        {TELKOPT_BUFFERSIZE, -5, 16384},
        {TELKOPT_BUFFERSIZE, 500, 1024},
        {TELKOPT_BUFFERSIZE, 1024, 1024},
        {TELKOPT_BUFFERSIZE, 20000000, 10485760},
        {TELKOPT_BUFFERSIZE, 50000, 50000},
        {TELKOPT_UPLOAD_BUFFERSIZE, 100, 16384},
        {TELKOPT_UPLOAD_BUFFERSIZE, 3000000, 2097152},
        {TELKOPT_UPLOAD_BUFFERSIZE, 20000, 20000},
        {TELKOPT_TFTP_BLKSIZE, 7, 512},
        {TELKOPT_TFTP_BLKSIZE, 70000, 65464},
        {TELKOPT_TFTP_BLKSIZE, 8, 8},
    };
    for (Clamp const& c : clamps) {
        SCOPED_TRACE(::testing::Message() << c.opt << " " << c.in);
        ASSERT_EQ(telk_easy_setopt(e.h, c.opt, c.in), TELKE_OK);
        // The last branch takes whatever is not one of the first two, so a further option in the
        // table needs a branch here, or it would be compared with the TFTP block size.
        long got = c.opt == TELKOPT_BUFFERSIZE          ? long(s.buffer_size)
                   : c.opt == TELKOPT_UPLOAD_BUFFERSIZE ? long(s.upload_buffer_size)
                                                        : long(s.tftp_blksize);
        EXPECT_EQ(got, c.out);
    }

    ASSERT_EQ(telk_easy_setopt(e.h, TELKOPT_TIMEOUT, 5L), TELKE_OK);
    // Copied out at once, because s.timeout is overwritten by the next call and the two results
    // are compared afterwards.
    int64_t from_seconds = s.timeout;
    ASSERT_EQ(telk_easy_setopt(e.h, TELKOPT_TIMEOUT_MS, 5000L), TELKE_OK);
    EXPECT_EQ(from_seconds, 5000);
    EXPECT_EQ(s.timeout, 5000);
    ASSERT_EQ(telk_easy_setopt(e.h, TELKOPT_TIMEOUT, 2147483L), TELKE_OK);
    EXPECT_EQ(s.timeout, 2147483000);

    // The lower 16 bits hold the lowest version and the bits above them the highest: 0x60004
    // splits into 4 and 6.
    ASSERT_EQ(telk_easy_setopt(e.h, TELKOPT_SSLVERSION, 0x60004L), TELKE_OK);
    EXPECT_EQ(s.ssl.version, 4);
    EXPECT_EQ(s.ssl.version_max, 6);
    // Bits above the lowest three are dropped without an error, so 0xFF is stored as 7.
    ASSERT_EQ(telk_easy_setopt(e.h, TELKOPT_POSTREDIR, 0xFFL), TELKE_OK);
    EXPECT_EQ(s.postredir, 7);
    // This value needs 33 bits, so it would come back changed if it passed through a 32-bit field.
    ASSERT_EQ(telk_easy_setopt(e.h, TELKOPT_TIMEVALUE_LARGE, telk_off_t(0x123456789LL)), TELKE_OK);
    EXPECT_EQ(s.timevalue, 0x123456789LL);
    ASSERT_EQ(telk_easy_setopt(e.h, TELKOPT_INFILESIZE, 77L), TELKE_OK);
    EXPECT_EQ(s.filesize, 77);
    ASSERT_EQ(telk_easy_setopt(e.h, TELKOPT_HEADEROPT, 2L), TELKE_OK); // only bit 0 counts
    EXPECT_FALSE(s.bits2.sep_headers);
    ASSERT_EQ(telk_easy_setopt(e.h, TELKOPT_VERBOSE, 2L), TELKE_OK); // any non-zero is on
    EXPECT_TRUE(s.bits1.verbose);
    // One option governs both the server's and the proxy's TLS settings, so both flags must drop.
    ASSERT_EQ(telk_easy_setopt(e.h, TELKOPT_SSL_SESSIONID_CACHE, 0L), TELKE_OK);
    EXPECT_FALSE(s.ssl.sessionid);
    EXPECT_FALSE(s.proxy_ssl.sessionid);
}

// Methods the build does not have are taken out of the mask. If others remain the call succeeds
// with those, so BASIC with NEGOTIATE stores BASIC. If a non-zero mask has none left the call
// fails and the old mask stays. Zero is accepted and stored as it is.
TEST(Setopt, AuthenticationMasks)
{
    struct Case {
        unsigned long in;
        TELKcode rc;
        uint32_t stored;
        // DIGEST_IE is not stored as a method: it becomes plain DIGEST together with this flag.
        bool iestyle;
    } const cases[] = {
        {0, TELKE_OK, 0, false},
        {TELKAUTH_NEGOTIATE, TELKE_NOT_BUILT_IN, TELKAUTH_BASIC, false},
        {TELKAUTH_DIGEST_IE, TELKE_OK, TELKAUTH_DIGEST, true},
        {TELKAUTH_DIGEST_IE | TELKAUTH_NTLM, TELKE_OK, TELKAUTH_DIGEST | TELKAUTH_NTLM, true},
        {TELKAUTH_BASIC | TELKAUTH_NEGOTIATE, TELKE_OK, TELKAUTH_BASIC, false},
        {TELKAUTH_ANY, TELKE_OK, uint32_t(TELKAUTH_ANY & ~TELKAUTH_NEGOTIATE), false},
        {TELKAUTH_ONLY, TELKE_NOT_BUILT_IN, TELKAUTH_BASIC, false},
        {1UL << 40, TELKE_NOT_BUILT_IN, TELKAUTH_BASIC, false}, // bits past 31 name no method
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.in);
        // A refused mask is recognised by the default, BASIC, still being there, so each row needs
        // a handle that no other row has changed.
        Easy e;
        EXPECT_EQ(telk_easy_setopt(e.h, TELKOPT_HTTPAUTH, long(c.in)), c.rc);
        EXPECT_EQ(e.t()->set.httpauth, c.stored);
        EXPECT_EQ(e.t()->authhost.iestyle, c.iestyle);
        // The proxy follows the same rules but has its own mask and its own flag, so the two
        // settings are checked separately.
        EXPECT_EQ(telk_easy_setopt(e.h, TELKOPT_PROXYAUTH, long(c.in)), c.rc);
        EXPECT_EQ(e.t()->set.proxyauth, c.stored);
        EXPECT_EQ(e.t()->authproxy.iestyle, c.iestyle);
    }
}

// Names are matched without regard to case and empty items are skipped: "http,,https" gives 0x1
// and 0x2, together 0x3, and "HTTP,ftp," gives 0x1 and 0x4, together 0x5. A list that names
// nothing is a bad argument, while an unknown name makes the whole list an unsupported protocol.
TEST(Setopt, ProtocolLists)
{
    struct Case {
        char const* list;
        TELKcode rc;
        uint32_t bits;
    } const cases[] = {
        {"http,,https", TELKE_OK, 0x3},       {"HTTP,ftp,", TELKE_OK, 0x5},
        {"ALL", TELKE_OK, 0xFFFFFFFFu},       {"http,gopherx", TELKE_UNSUPPORTED_PROTOCOL, 0},
        {"", TELKE_BAD_FUNCTION_ARGUMENT, 0}, {",,", TELKE_BAD_FUNCTION_ARGUMENT, 0},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.list);
        Easy e;
        // A refused list must change nothing, not even for the good names before the bad one:
        // "http,gopherx" may not leave only http allowed.
        uint32_t before = e.t()->set.allowed_protocols;
        EXPECT_EQ(telk_easy_setopt(e.h, TELKOPT_PROTOCOLS_STR, c.list), c.rc);
        EXPECT_EQ(e.t()->set.allowed_protocols, c.rc == TELKE_OK ? c.bits : before);
    }
    Easy e;
    ASSERT_EQ(telk_easy_setopt(e.h, TELKOPT_REDIR_PROTOCOLS_STR, "https"), TELKE_OK);
    EXPECT_EQ(e.t()->set.redir_protocols, 0x2u);
    // Null is not treated like an empty list: it succeeds and brings back the default set, 0xF.
    ASSERT_EQ(telk_easy_setopt(e.h, TELKOPT_REDIR_PROTOCOLS_STR, static_cast<char*>(nullptr)), TELKE_OK);
    EXPECT_EQ(e.t()->set.redir_protocols, 0xFu);
}

// Follows strings from the caller into the handle: they are copied, limited in length and cleared
// by null. Several string options also change a flag or a mask elsewhere in the settings.
TEST(Setopt, StringCopyRules)
{
    Easy e;
    Transfer* t = e.t();
    char url[] = "http://example.com/";
    ASSERT_EQ(telk_easy_setopt(e.h, TELKOPT_URL, url), TELKE_OK);
    // Changing the caller's buffer after the call shows that the handle kept a copy and not the
    // pointer.
    url[0] = 'X';
    EXPECT_STREQ(t->change.url, "http://example.com/");
    ASSERT_EQ(telk_easy_setopt(e.h, TELKOPT_URL, "http://second/"), TELKE_OK);
    EXPECT_STREQ(t->change.url, "http://second/");
    ASSERT_EQ(telk_easy_setopt(e.h, TELKOPT_URL, static_cast<char*>(nullptr)), TELKE_OK);
    EXPECT_EQ(t->change.url, nullptr);

    // One byte over the limit. The pop_back further down brings it to exactly 8000000 bytes, which
    // must be accepted.
    std::string huge(8000001, 'a');
    ASSERT_EQ(telk_easy_setopt(e.h, TELKOPT_USERAGENT, "agent"), TELKE_OK);
    EXPECT_EQ(telk_easy_setopt(e.h, TELKOPT_USERAGENT, huge.c_str()), TELKE_BAD_FUNCTION_ARGUMENT);
    // An overlong string is refused and also clears what was there: "agent" is gone. This differs
    // from a refused login or protocol list, which leaves the old value in place.
    EXPECT_EQ(t->set.str[telk::STRING_USERAGENT], nullptr);
    EXPECT_EQ(telk_easy_setopt(e.h, TELKOPT_USERPWD, huge.c_str()), TELKE_BAD_FUNCTION_ARGUMENT);
    huge.pop_back();
    EXPECT_EQ(telk_easy_setopt(e.h, TELKOPT_USERAGENT, huge.c_str()), TELKE_OK);

    EXPECT_EQ(telk_easy_setopt(e.h, TELKOPT_TLSAUTH_TYPE, "srp"), TELKE_OK);
    EXPECT_EQ(telk_easy_setopt(e.h, TELKOPT_TLSAUTH_TYPE, "PSK"), TELKE_BAD_FUNCTION_ARGUMENT);
    ASSERT_EQ(telk_easy_setopt(e.h, TELKOPT_ACCEPT_ENCODING, ""), TELKE_OK);
    // Kept as given: the request head names the codings the decoders know.
    EXPECT_STREQ(t->set.str[telk::STRING_ENCODING], "");
    ASSERT_EQ(telk_easy_setopt(e.h, TELKOPT_FTPPORT, "-"), TELKE_OK);
    EXPECT_TRUE(t->set.bits1.ftp_use_port);
    // Setting the signing string also replaces the whole authentication mask, so the default BASIC
    // is no longer in it.
    ASSERT_EQ(telk_easy_setopt(e.h, TELKOPT_AWS_SIGV4, "aws:amz"), TELKE_OK);
    EXPECT_EQ(t->set.httpauth, TELKAUTH_AWS_SIGV4);
    ASSERT_EQ(telk_easy_setopt(e.h, TELKOPT_ABSTRACT_UNIX_SOCKET, "sock"), TELKE_OK);
    EXPECT_TRUE(t->set.bits2.abstract_unix_socket);
    // The later of the two socket options wins: a plain path has to clear the abstract flag that
    // the call before had set.
    ASSERT_EQ(telk_easy_setopt(e.h, TELKOPT_UNIX_SOCKET_PATH, "/tmp/s"), TELKE_OK);
    EXPECT_FALSE(t->set.bits2.abstract_unix_socket);
    EXPECT_STREQ(t->set.str[telk::STRING_UNIX_SOCKET_PATH], "/tmp/s");
}

// The split is at the first colon, so "user:pa:ss" gives "user" and "pa:ss". A missing colon
// leaves the password null, while a colon with nothing behind it gives an empty password, as "a:"
// does.
TEST(Setopt, LoginSplitting)
{
    struct Case {
        TELKoption opt;
        char const* in;
        TELKcode rc;
        // Only the proxy login is percent-decoded, and it is split as well: "a%41:b%42" becomes
        // "aA" and "bB". A %00 in either half is refused, since a C string could not carry the
        // zero byte.
        char const* user;
        char const* password;
    } const cases[] = {
        {TELKOPT_USERPWD, "user:pa:ss", TELKE_OK, "user", "pa:ss"},
        {TELKOPT_USERPWD, "user", TELKE_OK, "user", nullptr},
        {TELKOPT_USERPWD, ":secret", TELKE_OK, "", "secret"},
        {TELKOPT_USERPWD, "a%41:b%42", TELKE_OK, "a%41", "b%42"}, // not decoded
        {TELKOPT_PROXYUSERPWD, "a%41:b%42", TELKE_OK, "aA", "bB"},
        {TELKOPT_PROXYUSERPWD, "a:", TELKE_OK, "a", ""},
        {TELKOPT_PROXYUSERPWD, "a%00:b", TELKE_URL_MALFORMAT, "old", "oldpw"},
        {TELKOPT_PROXYUSERPWD, "a:b%00", TELKE_URL_MALFORMAT, "old", "oldpw"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.in);
        Easy e;
        bool proxy = c.opt == TELKOPT_PROXYUSERPWD;
        TELKoption user_opt = proxy ? TELKOPT_PROXYUSERNAME : TELKOPT_USERNAME;
        TELKoption pw_opt = proxy ? TELKOPT_PROXYPASSWORD : TELKOPT_PASSWORD;
        // Both old values are set first so that each outcome can be seen. A good login replaces
        // both, so "user" alone turns "oldpw" into null. A refused one keeps both, even if only
        // the password half is bad.
        ASSERT_EQ(telk_easy_setopt(e.h, user_opt, "old"), TELKE_OK);
        ASSERT_EQ(telk_easy_setopt(e.h, pw_opt, "oldpw"), TELKE_OK);
        EXPECT_EQ(telk_easy_setopt(e.h, c.opt, c.in), c.rc);
        char const* const* str = e.t()->set.str;
        char const* user = str[proxy ? telk::STRING_PROXYUSERNAME : telk::STRING_USERNAME];
        char const* pw = str[proxy ? telk::STRING_PROXYPASSWORD : telk::STRING_PASSWORD];
        EXPECT_STREQ(user, c.user);
        EXPECT_STREQ(pw, c.password);
    }
}

// The prefix decides where the text goes: none fills the device, "if!" the interface, "host!" the
// bind address, and "ifhost!" the last two, split at the next '!'. A prefix with a part missing or
// empty is refused.
TEST(Setopt, InterfaceForms)
{
    struct Case {
        char const* in;
        TELKcode rc;
        char const* dev;
        char const* iface;
        char const* host;
    } const cases[] = {
        {"eth0", TELKE_OK, "eth0", nullptr, nullptr},
        {"if!eth1", TELKE_OK, nullptr, "eth1", nullptr},
        {"host!10.0.0.1", TELKE_OK, nullptr, nullptr, "10.0.0.1"},
        {"ifhost!eth2!h", TELKE_OK, nullptr, "eth2", "h"},
        {"if!", TELKE_BAD_FUNCTION_ARGUMENT, "keep", nullptr, nullptr},
        {"ifhost!eth2", TELKE_BAD_FUNCTION_ARGUMENT, "keep", nullptr, nullptr},
        {"ifhost!eth2!", TELKE_BAD_FUNCTION_ARGUMENT, "keep", nullptr, nullptr},
        {"", TELKE_BAD_FUNCTION_ARGUMENT, "keep", nullptr, nullptr},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.in);
        Easy e;
        // An accepted form replaces the whole setting, so "if!eth1" also clears the device "keep".
        // After a refused form "keep" must still be there.
        ASSERT_EQ(telk_easy_setopt(e.h, TELKOPT_INTERFACE, "keep"), TELKE_OK);
        EXPECT_EQ(telk_easy_setopt(e.h, TELKOPT_INTERFACE, c.in), c.rc);
        EXPECT_STREQ(e.t()->set.str[telk::STRING_DEVICE], c.dev);
        EXPECT_STREQ(e.t()->set.str[telk::STRING_INTERFACE], c.iface);
        EXPECT_STREQ(e.t()->set.str[telk::STRING_BINDHOST], c.host);
    }
    Easy e;
    // One character over the limit; with the last one removed, the 512 that remain are accepted.
    std::string long_name(513, 'i');
    EXPECT_EQ(telk_easy_setopt(e.h, TELKOPT_INTERFACE, long_name.c_str()), TELKE_BAD_FUNCTION_ARGUMENT);
    long_name.pop_back();
    EXPECT_EQ(telk_easy_setopt(e.h, TELKOPT_INTERFACE, long_name.c_str()), TELKE_OK);
}

// All calls act on one handle, so each expectation depends on the calls before it. A request
// option that is switched on replaces the earlier kind. Switching one off differs: NOBODY and PUT
// go back to GET, while HTTPGET leaves the kind alone.
TEST(Setopt, RequestKind)
{
    using K = telk::HttpRequestKind;
    Easy e;
    telk::UserSettings const& s = e.t()->set;
    ASSERT_EQ(telk_easy_setopt(e.h, TELKOPT_NOBODY, 1L), TELKE_OK);
    EXPECT_EQ(s.method, K::Head);
    ASSERT_EQ(telk_easy_setopt(e.h, TELKOPT_NOBODY, 0L), TELKE_OK);
    EXPECT_EQ(s.method, K::Get);
    ASSERT_EQ(telk_easy_setopt(e.h, TELKOPT_NOBODY, 1L), TELKE_OK);
    ASSERT_EQ(telk_easy_setopt(e.h, TELKOPT_UPLOAD, 1L), TELKE_OK);
    EXPECT_EQ(s.method, K::Put);
    // UPLOAD has to clear the flag that NOBODY left on, or the PUT would still be marked as having
    // no body.
    EXPECT_FALSE(s.bits1.opt_no_body);
    ASSERT_EQ(telk_easy_setopt(e.h, TELKOPT_POST, 1L), TELKE_OK);
    EXPECT_EQ(s.method, K::Post);
    ASSERT_EQ(telk_easy_setopt(e.h, TELKOPT_HTTPGET, 0L), TELKE_OK); // off changes nothing
    EXPECT_EQ(s.method, K::Post);
    ASSERT_EQ(telk_easy_setopt(e.h, TELKOPT_HTTPGET, 1L), TELKE_OK);
    EXPECT_EQ(s.method, K::Get);
    int mime_tree;
    ASSERT_EQ(telk_easy_setopt(e.h, TELKOPT_MIMEPOST, &mime_tree), TELKE_OK);
    EXPECT_EQ(s.method, K::PostMime);
    // Giving the body is enough to make the request a plain POST, even though a MIME form was
    // chosen just before.
    ASSERT_EQ(telk_easy_setopt(e.h, TELKOPT_POSTFIELDS, "a=b"), TELKE_OK);
    EXPECT_EQ(s.method, K::Post);
    // The kind is Post at this point, so switching PUT off leads to GET even when PUT was not the
    // active kind.
    ASSERT_EQ(telk_easy_setopt(e.h, TELKOPT_PUT, 0L), TELKE_OK);
    EXPECT_EQ(s.method, K::Get);
}

// The copy is tied to the size known when it is made, so the order of the size and data options
// matters. The test makes a copy by count, outgrows it, shrinks it, replaces it with a caller's
// pointer and finally copies by string length.
TEST(Setopt, CopyPostFields)
{
    Easy e;
    Transfer* t = e.t();
    // The array has a zero byte inside and none at its end, so the size must be set before it is
    // copied. With size 3 the copy takes 'a', the zero byte and 'b'; a string copy would stop
    // after 'a'.
    char const data[] = {'a', '\0', 'b', 'c', 'd'};
    ASSERT_EQ(telk_easy_setopt(e.h, TELKOPT_POSTFIELDSIZE, 3L), TELKE_OK);
    ASSERT_EQ(telk_easy_setopt(e.h, TELKOPT_COPYPOSTFIELDS, data), TELKE_OK);
    ASSERT_NE(t->set.postfields, nullptr);
    EXPECT_NE(t->set.postfields, data);
    EXPECT_EQ(memcmp(t->set.postfields, "a\0b\0", 4), 0); // three bytes and a NUL
    EXPECT_EQ(t->set.method, telk::HttpRequestKind::Post);

    // Growing the size must not leave the pointer at a copy that is too short.
    ASSERT_EQ(telk_easy_setopt(e.h, TELKOPT_POSTFIELDSIZE_LARGE, telk_off_t(4)), TELKE_OK);
    EXPECT_EQ(t->set.postfields, nullptr);
    // The slot owns the copy that postfields points at, so the two must be cleared together.
    EXPECT_EQ(t->set.str[telk::STRING_COPYPOSTFIELDS], nullptr);

    // A smaller size keeps the copy; POSTFIELDS replaces it.
    ASSERT_EQ(telk_easy_setopt(e.h, TELKOPT_COPYPOSTFIELDS, "wxyz"), TELKE_OK);
    ASSERT_EQ(telk_easy_setopt(e.h, TELKOPT_POSTFIELDSIZE, 2L), TELKE_OK);
    EXPECT_NE(t->set.postfields, nullptr);
    ASSERT_EQ(telk_easy_setopt(e.h, TELKOPT_POSTFIELDS, "caller"), TELKE_OK);
    EXPECT_STREQ(t->set.postfields, "caller");
    EXPECT_EQ(t->set.str[telk::STRING_COPYPOSTFIELDS], nullptr);

    // Without a size the string rule applies.
    ASSERT_EQ(telk_easy_setopt(e.h, TELKOPT_POSTFIELDSIZE, -1L), TELKE_OK);
    ASSERT_EQ(telk_easy_setopt(e.h, TELKOPT_COPYPOSTFIELDS, "text"), TELKE_OK);
    EXPECT_STREQ(t->set.postfields, "text");
}

// The flag in the blob decides who owns the bytes: COPY gives the handle its own, while NOCOPY
// keeps the caller's pointer, so the caller's bytes must stay alive as long as the handle uses
// them.
TEST(Setopt, Blobs)
{
    Easy e;
    char bytes[] = "certificate";
    // The length counts, not the text: of "certificate" only the four bytes "cert" are stored.
    telk_blob copy = {bytes, 4, TELK_BLOB_COPY};
    ASSERT_EQ(telk_easy_setopt(e.h, TELKOPT_SSLCERT_BLOB, &copy), TELKE_OK);
    telk_blob const* stored = e.t()->set.blobs[telk::BLOB_SSLCERT];
    ASSERT_NE(stored, nullptr);
    EXPECT_NE(stored->data, bytes);
    EXPECT_EQ(memcmp(stored->data, "cert", 4), 0);
    telk_blob borrowed = {bytes, 4, TELK_BLOB_NOCOPY};
    ASSERT_EQ(telk_easy_setopt(e.h, TELKOPT_SSLKEY_BLOB, &borrowed), TELKE_OK);
    EXPECT_EQ(e.t()->set.blobs[telk::BLOB_SSLKEY]->data, bytes);
    // The length is one over the limit and far beyond the real array, so it must be refused before
    // a byte is read. As with strings, the refusal also drops the blob stored earlier.
    telk_blob huge = {bytes, 8000001, TELK_BLOB_NOCOPY};
    EXPECT_EQ(telk_easy_setopt(e.h, TELKOPT_SSLCERT_BLOB, &huge), TELKE_BAD_FUNCTION_ARGUMENT);
    EXPECT_EQ(e.t()->set.blobs[telk::BLOB_SSLCERT], nullptr);
    EXPECT_EQ(telk_easy_setopt(e.h, TELKOPT_SSLKEY_BLOB, static_cast<telk_blob*>(nullptr)), TELKE_OK);
    EXPECT_EQ(e.t()->set.blobs[telk::BLOB_SSLKEY], nullptr);
}

// A share is recognised by its first word. A pointer with another word there is answered with
// TELKE_OK, yet it is not stored, and the share attached before is detached as well.
TEST(Setopt, SharePointerWithoutStampDetaches)
{
    Easy e;
    struct FakeShare {
        uint32_t magic;
        int rest[4];
    } share{0x7E117A1Eu, {}}, other{0x12345678u, {}};
    ASSERT_EQ(telk_easy_setopt(e.h, TELKOPT_SHARE, &share), TELKE_OK);
    EXPECT_EQ(static_cast<void*>(e.t()->share), &share);
    EXPECT_EQ(telk_easy_setopt(e.h, TELKOPT_SHARE, &other), TELKE_OK);
    EXPECT_EQ(e.t()->share, nullptr);
}

// A null callback does not leave the handle without one: it brings back the library's default, and
// for reading it also clears the flag that marks a caller's function.
TEST(Setopt, CallbackDefaults)
{
    Easy e;
    telk::UserSettings const& s = e.t()->set;
    // The plus sign turns the lambda into a plain function pointer, the form in which setopt takes
    // a callback and in which it can be compared with the stored one.
    auto write_cb = +[](char*, size_t, size_t n, void*) -> size_t { return n; };
    ASSERT_EQ(telk_easy_setopt(e.h, TELKOPT_WRITEFUNCTION, write_cb), TELKE_OK);
    EXPECT_EQ(s.fwrite_func, write_cb);
    ASSERT_EQ(telk_easy_setopt(e.h, TELKOPT_WRITEFUNCTION, static_cast<telk_write_callback>(nullptr)),
              TELKE_OK);
    EXPECT_EQ(s.fwrite_func, &telk::Telk_default_fwrite);
    ASSERT_EQ(telk_easy_setopt(e.h, TELKOPT_READFUNCTION, write_cb), TELKE_OK);
    EXPECT_TRUE(s.bits2.is_fread_set);
    ASSERT_EQ(telk_easy_setopt(e.h, TELKOPT_READFUNCTION, static_cast<telk_read_callback>(nullptr)),
              TELKE_OK);
    EXPECT_FALSE(s.bits2.is_fread_set);
    EXPECT_EQ(s.fread_func_set, &telk::Telk_default_fread);
    ASSERT_EQ(telk_easy_setopt(e.h, TELKOPT_STDERR, static_cast<FILE*>(nullptr)), TELKE_OK);
    EXPECT_EQ(s.err, stderr);
}

// The defaults of a fresh handle, which reset must bring back after everything was changed.
void expect_defaults(Transfer const* t)
{
    // Called for a fresh handle and again after a reset, so a default added here is checked at
    // both points.
    telk::UserSettings const& s = t->set;
    EXPECT_EQ(s.out, stdout);
    EXPECT_EQ(s.in_set, stdin);
    EXPECT_EQ(s.err, stderr);
    EXPECT_EQ(s.fwrite_func, &telk::Telk_default_fwrite);
    EXPECT_EQ(s.httpauth, TELKAUTH_BASIC);
    EXPECT_EQ(s.proxyauth, TELKAUTH_BASIC);
    EXPECT_EQ(s.ftp_filemethod, 1);
    EXPECT_TRUE(s.bits1.ftp_use_epsv && s.bits1.ftp_use_eprt && s.bits1.ftp_skip_ip);
    EXPECT_TRUE(s.bits1.hide_progress);
    EXPECT_EQ(s.filesize, -1);
    EXPECT_EQ(s.postfieldsize, -1);
    EXPECT_EQ(s.maxredirs, 30);
    EXPECT_EQ(s.dns_cache_timeout, 60);
    EXPECT_EQ(s.ca_cache_timeout, 86400);
    EXPECT_EQ(s.socks5auth, 5);
    EXPECT_EQ(s.redir_protocols, 15u);
    EXPECT_EQ(s.allowed_protocols, 0xFFFFFFFFu);
    EXPECT_EQ(s.new_file_perms, 0644u);
    EXPECT_EQ(s.new_directory_perms, 0755u);
    EXPECT_EQ(s.rtsp_request, 1);
    EXPECT_EQ(s.maxconnects, 5);
    EXPECT_EQ(s.upkeep_interval_ms, 60000);
    EXPECT_EQ(s.happy_eyeballs_timeout, 200);
    EXPECT_EQ(s.tcp_keepidle, 60);
    EXPECT_EQ(s.tcp_keepintvl, 60);
    EXPECT_EQ(s.tcp_keepcnt, 9);
    EXPECT_FALSE(s.bits2.tcp_keepalive);
    EXPECT_EQ(s.expect_100_timeout, 1000);
    EXPECT_EQ(s.buffer_size, 16384u);
    EXPECT_EQ(s.upload_buffer_size, 65536u);
    EXPECT_EQ(s.maxage_conn, 118);
    EXPECT_EQ(s.maxlifetime_conn, 0);
    EXPECT_TRUE(s.bits2.sep_headers);
    EXPECT_TRUE(s.bits1.tcp_nodelay);
    EXPECT_TRUE(s.bits2.ssl_enable_alpn);
    // Certificate checks start switched on for the server, the proxy and DNS over HTTPS alike, and
    // a reset must bring them back for all three.
    EXPECT_TRUE(s.ssl.verifypeer && s.ssl.verifyhost && s.ssl.sessionid);
    EXPECT_TRUE(s.proxy_ssl.verifypeer && s.proxy_ssl.verifyhost && s.proxy_ssl.sessionid);
    EXPECT_TRUE(s.doh_verifypeer && s.doh_verifyhost);
    EXPECT_EQ(s.method, telk::HttpRequestKind::Get);
    EXPECT_EQ(s.chunk_bgn, nullptr);
    EXPECT_EQ(s.seek_client, nullptr);
    // No string option has a default text: a slot that was not set is null, and a default that
    // applies later is not written here.
    for (char const* str : s.str)
        EXPECT_EQ(str, nullptr);
    EXPECT_EQ(t->change.url, nullptr);
}

TEST(Setopt, ResetRestoresDefaults)
{
    Easy e;
    // Checked before anything is changed, so that a failure after the reset points to the reset
    // and not to how the handle was made.
    expect_defaults(e.t());
    for (telk_easyoption const& r : telk::Telk_option_rows())
        (void)set_safe(e.h, r);
    // The cookie file list is kept in change and not in the settings, so expect_defaults does not
    // look at it and it gets a check of its own below.
    ASSERT_EQ(telk_easy_setopt(e.h, TELKOPT_COOKIEFILE, "cookies.txt"), TELKE_OK);
    telk_easy_reset(e.h);
    expect_defaults(e.t());
    EXPECT_EQ(e.t()->change.cookielist, nullptr);
}

// Gives the source one value of each owned kind, a string, a blob and a counted body, then checks
// that the duplicate has equal contents at different addresses and keeps them once the source is
// gone.
TEST(Duphandle, CopiesOwnedValuesIndependently)
{
    Easy e;
    // The zero byte in the middle means the duplicate has to copy the body by its size; copied as
    // a string it would lose the 'q'.
    char post[] = {'p', '\0', 'q'};
    char blob_bytes[] = "keydata";
    telk_blob blob = {blob_bytes, 7, TELK_BLOB_COPY};
    ASSERT_EQ(telk_easy_setopt(e.h, TELKOPT_URL, "http://dup/"), TELKE_OK);
    ASSERT_EQ(telk_easy_setopt(e.h, TELKOPT_USERAGENT, "agent"), TELKE_OK);
    ASSERT_EQ(telk_easy_setopt(e.h, TELKOPT_SSLKEY_BLOB, &blob), TELKE_OK);
    ASSERT_EQ(telk_easy_setopt(e.h, TELKOPT_POSTFIELDSIZE, 3L), TELKE_OK);
    ASSERT_EQ(telk_easy_setopt(e.h, TELKOPT_COPYPOSTFIELDS, post), TELKE_OK);
    ASSERT_EQ(telk_easy_setopt(e.h, TELKOPT_MAXREDIRS, 7L), TELKE_OK);

    TELK* dup = telk_easy_duphandle(e.h);
    ASSERT_NE(dup, nullptr);
    Transfer* d = telk::Telk_transfer_of(dup);
    Transfer* s = e.t();
    EXPECT_NE(d->set.str[telk::STRING_URL], s->set.str[telk::STRING_URL]);
    EXPECT_STREQ(d->change.url, "http://dup/");
    EXPECT_STREQ(d->set.str[telk::STRING_USERAGENT], "agent");
    ASSERT_NE(d->set.blobs[telk::BLOB_SSLKEY], nullptr);
    EXPECT_NE(d->set.blobs[telk::BLOB_SSLKEY], s->set.blobs[telk::BLOB_SSLKEY]);
    EXPECT_EQ(memcmp(d->set.blobs[telk::BLOB_SSLKEY]->data, "keydata", 7), 0);
    ASSERT_NE(d->set.postfields, nullptr);
    EXPECT_NE(d->set.postfields, s->set.postfields);
    // The pointer must be set anew to the duplicate's own slot. Taken over as it was, it would
    // point into the source's copy and dangle once the source is cleaned up.
    EXPECT_EQ(d->set.postfields, d->set.str[telk::STRING_COPYPOSTFIELDS]);
    EXPECT_EQ(memcmp(d->set.postfields, "p\0q\0", 4), 0);
    EXPECT_EQ(d->set.maxredirs, 7);

    // The source goes away first; the copy's values must stay readable (ASan checks).
    telk_easy_cleanup(e.h);
    // Keeps the destructor of e from cleaning up the same handle again.
    e.h = nullptr;
    EXPECT_STREQ(d->set.str[telk::STRING_USERAGENT], "agent");
    EXPECT_EQ(memcmp(d->set.blobs[telk::BLOB_SSLKEY]->data, "keydata", 7), 0);
    telk_easy_cleanup(dup);
}

// Makes the allocations of each copying option fail in turn. One handle serves all rounds, so it
// has to be usable again after a failed call.
TEST(SetoptAllocation, CopyingOptionsFailCleanly)
{
    Easy e;
    char bytes[] = "0123456789";
    telk_blob blob = {bytes, 10, TELK_BLOB_COPY};
    // The operations are plain function pointers, so their lambdas cannot capture anything; the
    // blob is passed in even to those that do not use it.
    struct Op {
        char const* what;
        TELKcode (*run)(TELK*, telk_blob*);
    } const ops[] = {
        {"url", [](TELK* h, telk_blob*) { return telk_easy_setopt(h, TELKOPT_URL, "http://x/"); }},
        {"blob", [](TELK* h, telk_blob* b) { return telk_easy_setopt(h, TELKOPT_SSLCERT_BLOB, b); }},
        {"copypostfields",
         [](TELK* h, telk_blob*) { return telk_easy_setopt(h, TELKOPT_COPYPOSTFIELDS, "a=1"); }},
        {"proxyuserpwd",
         [](TELK* h, telk_blob*) { return telk_easy_setopt(h, TELKOPT_PROXYUSERPWD, "u%41:p%42"); }},
        {"userpwd", [](TELK* h, telk_blob*) { return telk_easy_setopt(h, TELKOPT_USERPWD, "u:p"); }},
        {"interface",
         [](TELK* h, telk_blob*) { return telk_easy_setopt(h, TELKOPT_INTERFACE, "ifhost!a!b"); }},
        {"cookiefile", [](TELK* h, telk_blob*) { return telk_easy_setopt(h, TELKOPT_COOKIEFILE, "c.txt"); }},
    };
    for (Op const& op : ops) {
        SCOPED_TRACE(op.what);
        telk_test::sweep_allocation_failures([&] {
            TELKcode rc = op.run(e.h, &blob);
            // These are the only two results allowed: running out of memory must not be reported
            // as a bad value, such as a malformed login.
            EXPECT_TRUE(rc == TELKE_OK || rc == TELKE_OUT_OF_MEMORY) << rc;
            // Release what a success stored, so the sweep's leak check sees the start again.
            telk_easy_reset(e.h);
            // False tells the sweep that the round was stopped by a failed allocation, true that
            // it ran to the end.
            return rc == TELKE_OK;
        });
    }
}

// Fills many slots before duplicating, so that an allocation can fail with part of the copy
// already made. That part has to be released again and the caller has to get null.
TEST(DuphandleAllocation, FailsWithNullAndNoLeak)
{
    Easy e;
    char bytes[] = "abc";
    telk_blob blob = {bytes, 3, TELK_BLOB_COPY};
    for (TELKoption opt : {TELKOPT_URL, TELKOPT_USERAGENT, TELKOPT_REFERER, TELKOPT_CAINFO, TELKOPT_COOKIE,
                           TELKOPT_USERNAME, TELKOPT_PASSWORD, TELKOPT_PROXY, TELKOPT_RANGE})
        ASSERT_EQ(telk_easy_setopt(e.h, opt, "value"), TELKE_OK);
    ASSERT_EQ(telk_easy_setopt(e.h, TELKOPT_SSLCERT_BLOB, &blob), TELKE_OK);
    ASSERT_EQ(telk_easy_setopt(e.h, TELKOPT_COPYPOSTFIELDS, "post"), TELKE_OK);
    ASSERT_EQ(telk_easy_setopt(e.h, TELKOPT_COOKIEFILE, "c1"), TELKE_OK);
    ASSERT_EQ(telk_easy_setopt(e.h, TELKOPT_HSTS, "h1"), TELKE_OK);
    telk_test::sweep_allocation_failures([&] {
        TELK* dup = telk_easy_duphandle(e.h);
        if (!dup)
            return false;
        // A duplicate that is returned must be complete: a failure inside the copying may not be
        // passed off as a handle with values left out.
        EXPECT_STREQ(telk::Telk_transfer_of(dup)->change.url, "value");
        telk_easy_cleanup(dup);
        return true;
    });
}

} // namespace
