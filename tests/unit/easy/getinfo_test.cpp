// telk_easy_getinfo: the id encoding, the values before any transfer, and the reset.
#include "easy/info.h"
#include "easy/transfer.h"
#include "util/alloc.h"

#include <cstring>
#include <gtest/gtest.h>
#include <telk/telk.h>

namespace {

// Owns one easy handle for a scope, so that a test left early by a failed ASSERT still cleans it
// up. t() looks the Transfer up from the handle at each call.
struct Easy {
    TELK* h = telk_easy_init();
    ~Easy() { telk_easy_cleanup(h); }
    telk::Transfer* t() const { return telk::Telk_transfer_of(h); }
};

TEST(Getinfo, IdEncodingAndArguments)
{
    Easy e;
    long l = 0;
    char const* s = nullptr;
    // The ids vary both the part from 0x100000 upwards and the low number: 0x100000 has a low
    // number of 0, while 0x700001 and 0xF00001 have 7 and 15 above it. None of them may reach a
    // value.
    for (int id : {0, 0x000001, 0x700001, 0x100000, 0x100002, 0x200001, 0x300001, 0x300032, 0x400001,
                   0x500001, 0x600003, 0x600045, 0xF00001}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(telk_easy_getinfo(e.h, TELKINFO(id), &l), TELKE_UNKNOWN_OPTION);
    }
    // A null result pointer gives the same code as an unknown id, while a null handle has a code
    // of its own.
    EXPECT_EQ(telk_easy_getinfo(e.h, TELKINFO_RESPONSE_CODE, static_cast<long*>(nullptr)),
              TELKE_UNKNOWN_OPTION);
    EXPECT_EQ(telk_easy_getinfo(nullptr, TELKINFO_RESPONSE_CODE, &l), TELKE_BAD_FUNCTION_ARGUMENT);
    ASSERT_EQ(telk_easy_getinfo(e.h, TELKINFO_EFFECTIVE_URL, &s), TELKE_OK);
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s, "");
    ASSERT_EQ(telk_easy_setopt(e.h, TELKOPT_URL, "http://info/"), TELKE_OK);
    ASSERT_EQ(telk_easy_getinfo(e.h, TELKINFO_EFFECTIVE_URL, &s), TELKE_OK);
    EXPECT_STREQ(s, "http://info/");
}

// On a fresh handle "nothing recorded" takes several forms: -1 for lengths, file time, ids, ports
// and sockets, an empty string for the primary IP, and null for the content type.
TEST(Getinfo, ValuesBeforeAnyTransfer)
{
    Easy e;
    double d = 0;
    telk_off_t o = 0;
    long l = 0;
    telk_socket_t sock = 0;
    ASSERT_EQ(telk_easy_getinfo(e.h, TELKINFO_CONTENT_LENGTH_DOWNLOAD, &d), TELKE_OK);
    EXPECT_EQ(d, -1.0);
    // Every one of these is -1 until a transfer records something.
    for (TELKINFO id : {TELKINFO_CONTENT_LENGTH_DOWNLOAD_T, TELKINFO_CONTENT_LENGTH_UPLOAD_T,
                        TELKINFO_FILETIME_T, TELKINFO_CONN_ID, TELKINFO_XFER_ID}) {
        SCOPED_TRACE(id);
        ASSERT_EQ(telk_easy_getinfo(e.h, id, &o), TELKE_OK);
        EXPECT_EQ(o, -1);
    }
    // The result variable must have the type that goes with the id: these four write a long, the
    // five above a telk_off_t.
    for (TELKINFO id : {TELKINFO_FILETIME, TELKINFO_PRIMARY_PORT, TELKINFO_LOCAL_PORT, TELKINFO_LASTSOCKET}) {
        SCOPED_TRACE(id);
        ASSERT_EQ(telk_easy_getinfo(e.h, id, &l), TELKE_OK);
        EXPECT_EQ(l, -1);
    }
    ASSERT_EQ(telk_easy_getinfo(e.h, TELKINFO_ACTIVESOCKET, &sock), TELKE_OK);
    EXPECT_EQ(sock, -1);
    // Starting from "unset" shows that the empty string was written by the call; the null for the
    // content type then has to replace that empty string.
    char const* s = "unset";
    ASSERT_EQ(telk_easy_getinfo(e.h, TELKINFO_PRIMARY_IP, &s), TELKE_OK);
    EXPECT_STREQ(s, "");
    ASSERT_EQ(telk_easy_getinfo(e.h, TELKINFO_CONTENT_TYPE, &s), TELKE_OK);
    EXPECT_EQ(s, nullptr);
    ASSERT_EQ(telk_easy_getinfo(e.h, TELKINFO_CAINFO, &s), TELKE_OK);
    EXPECT_EQ(s, nullptr);
    // Only the address is compared, so the variable needs no value.
    int priv;
    ASSERT_EQ(telk_easy_setopt(e.h, TELKOPT_PRIVATE, &priv), TELKE_OK);
    void* p = nullptr;
    ASSERT_EQ(telk_easy_getinfo(e.h, TELKINFO_PRIVATE, &p), TELKE_OK);
    EXPECT_EQ(p, &priv);
    // With no transfer made the record is still returned and names its backend, but its internals
    // pointer is null.
    telk_tlssessioninfo* session = nullptr;
    ASSERT_EQ(telk_easy_getinfo(e.h, TELKINFO_TLS_SSL_PTR, &session), TELKE_OK);
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(session->backend, TELKSSLBACKEND_OPENSSL);
    EXPECT_EQ(session->internals, nullptr);
}

// Writes straight into the Transfer what a transfer would record, so the conversions are checked
// without a network.
TEST(Getinfo, RecordedValuesAndConversions)
{
    Easy e;
    telk::Transfer* t = e.t();
    t->info.httpversion = 11;
    t->info.httpcode = 304;
    // Times are kept in microseconds: 2500000 reads as 2.5 seconds through the double id and
    // unchanged through the _T id.
    t->progress.t_total = 2500000;
    t->progress.t_queue = 17;
    t->progress.downloaded = 4096;
    // The announced length, 10, and the bytes received, 4096, are separate fields and must come
    // back through separate ids.
    t->progress.size_dl = 10;
    t->progress.size_dl_known = true;
    long l = 0;
    double d = 0;
    telk_off_t o = 0;
    ASSERT_EQ(telk_easy_getinfo(e.h, TELKINFO_HTTP_VERSION, &l), TELKE_OK);
    EXPECT_EQ(l, 2);
    ASSERT_EQ(telk_easy_getinfo(e.h, TELKINFO_CONDITION_UNMET, &l), TELKE_OK);
    EXPECT_EQ(l, 1);
    ASSERT_EQ(telk_easy_getinfo(e.h, TELKINFO_TOTAL_TIME, &d), TELKE_OK);
    EXPECT_DOUBLE_EQ(d, 2.5);
    ASSERT_EQ(telk_easy_getinfo(e.h, TELKINFO_TOTAL_TIME_T, &o), TELKE_OK);
    EXPECT_EQ(o, 2500000);
    ASSERT_EQ(telk_easy_getinfo(e.h, TELKINFO_QUEUE_TIME_T, &o), TELKE_OK);
    EXPECT_EQ(o, 17);
    ASSERT_EQ(telk_easy_getinfo(e.h, TELKINFO_SIZE_DOWNLOAD, &d), TELKE_OK);
    EXPECT_EQ(d, 4096.0);
    ASSERT_EQ(telk_easy_getinfo(e.h, TELKINFO_SIZE_DOWNLOAD_T, &o), TELKE_OK);
    EXPECT_EQ(o, 4096);
    ASSERT_EQ(telk_easy_getinfo(e.h, TELKINFO_CONTENT_LENGTH_DOWNLOAD_T, &o), TELKE_OK);
    EXPECT_EQ(o, 10);

    // Reset forgets what the last transfer recorded, and releases what the record owns.
    t->info.contenttype = telk::tstrdup("text/plain");
    t->info.filetime = 12345;
    telk_easy_reset(e.h);
    char const* s = "unset";
    ASSERT_EQ(telk_easy_getinfo(e.h, TELKINFO_CONTENT_TYPE, &s), TELKE_OK);
    EXPECT_EQ(s, nullptr);
    ASSERT_EQ(telk_easy_getinfo(e.h, TELKINFO_HTTP_VERSION, &l), TELKE_OK);
    EXPECT_EQ(l, 0);
    ASSERT_EQ(telk_easy_getinfo(e.h, TELKINFO_FILETIME_T, &o), TELKE_OK);
    EXPECT_EQ(o, -1);
    ASSERT_EQ(telk_easy_getinfo(e.h, TELKINFO_TOTAL_TIME_T, &o), TELKE_OK);
    EXPECT_EQ(o, 0);
}

// The method follows from the request kind unless a custom one is set, which wins: NOBODY alone
// gives "HEAD", NOBODY with "PATCH" gives "PATCH".
TEST(Getinfo, EffectiveMethod)
{
    struct Case {
        TELKoption opt;
        long value;
        char const* custom;
        char const* method;
    } const cases[] = {
        {TELKOPT_HTTPGET, 1, nullptr, "GET"},  {TELKOPT_POST, 1, nullptr, "POST"},
        {TELKOPT_UPLOAD, 1, nullptr, "PUT"},   {TELKOPT_NOBODY, 1, nullptr, "HEAD"},
        {TELKOPT_NOBODY, 1, "PATCH", "PATCH"}, {TELKOPT_POST, 1, "DELETE", "DELETE"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.method);
        // A new handle for each row keeps one row's request kind from carrying over into the next.
        Easy e;
        ASSERT_EQ(telk_easy_setopt(e.h, c.opt, c.value), TELKE_OK);
        ASSERT_EQ(telk_easy_setopt(e.h, TELKOPT_CUSTOMREQUEST, c.custom), TELKE_OK);
        char const* m = nullptr;
        ASSERT_EQ(telk_easy_getinfo(e.h, TELKINFO_EFFECTIVE_METHOD, &m), TELKE_OK);
        EXPECT_STREQ(m, c.method);
    }
    Easy e;
    ASSERT_EQ(telk_easy_setopt(e.h, TELKOPT_HTTPPOST, e.h), TELKE_OK); // any form pointer
    char const* m = nullptr;
    ASSERT_EQ(telk_easy_getinfo(e.h, TELKINFO_EFFECTIVE_METHOD, &m), TELKE_OK);
    EXPECT_STREQ(m, "POST");
}

} // namespace
