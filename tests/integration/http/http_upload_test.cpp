// Uploads against nginx: WebDAV PUT read back, POST bodies, body framing as nginx sees it, refused and broken
// uploads.
#include "nginx_fixture.h"

namespace {

using namespace nginx_test;

// One handle makes four requests for the same name: PUT, GET, DELETE, GET. Each step relies on the
// server state left by the one before, and options stay set between calls to get, so each step
// first has to undo the settings it does not want.
TEST_F(HttpNginx, PutThenGetBack)
{
    // Over 1 MiB with a known size: the body waits for the server's 100 Continue.
    Source src;
    // Each line has 15 fixed characters plus its number, which comes to 1,988,890 bytes in all,
    // well over 1 MiB. The numbers make lost or reordered parts show up in the comparison.
    for (int i = 0; i < 100000; ++i)
        src.data += "uploaded line " + std::to_string(i) + "\n";
    std::string sent;
    telk_easy_setopt(h_, TELKOPT_DEBUGFUNCTION, record_sent_headers);
    telk_easy_setopt(h_, TELKOPT_DEBUGDATA, &sent);
    telk_easy_setopt(h_, TELKOPT_VERBOSE, 1L);
    telk_easy_setopt(h_, TELKOPT_UPLOAD, 1L);
    telk_easy_setopt(h_, TELKOPT_READFUNCTION, feed);
    telk_easy_setopt(h_, TELKOPT_READDATA, &src);
    telk_easy_setopt(h_, TELKOPT_INFILESIZE_LARGE, telk_off_t(src.data.size()));
    // A name of this run's own, so the server creates it (201) even when the docroot is reused.
    std::string name = "/put/up-" + std::to_string(getpid()) + ".txt";
    ASSERT_EQ(get(name.c_str()), TELKE_OK) << errbuf_;
    EXPECT_EQ(info_long(TELKINFO_RESPONSE_CODE), 201);
    EXPECT_EQ(read_file(dir_ + "/docroot" + name), src.data);
    EXPECT_NE(sent.find("Expect: 100-continue\r\n"), std::string::npos) << sent;

    // Back to a plain GET. A 404 would also end in TELKE_OK here, so the body comparison is what
    // proves the file is served.
    telk_easy_setopt(h_, TELKOPT_UPLOAD, 0L);
    ASSERT_EQ(get(name.c_str()), TELKE_OK) << errbuf_;
    EXPECT_TRUE(body_ == src.data);

    // DELETE removes it again: 204 without a body, and the file is gone (a GET now gives 404).
    telk_easy_setopt(h_, TELKOPT_CUSTOMREQUEST, "DELETE");
    ASSERT_EQ(get(name.c_str()), TELKE_OK) << errbuf_;
    EXPECT_EQ(info_long(TELKINFO_RESPONSE_CODE), 204);
    EXPECT_TRUE(body_.empty());
    // Without this reset the last request would be a second DELETE instead of a GET.
    telk_easy_setopt(h_, TELKOPT_CUSTOMREQUEST, static_cast<char*>(nullptr));
    ASSERT_EQ(get(name.c_str()), TELKE_OK) << errbuf_;
    EXPECT_EQ(info_long(TELKINFO_RESPONSE_CODE), 404);
}

// WebDAV PUT of known and unknown sizes, then the file read back over HTTP byte for byte and removed.
TEST_F(HttpNginxListeners, PutReadBackAndDelete)
{
    // size_known decides whether the size is announced to the library; chunked and expect state
    // what the request head must then contain.
    struct Case {
        char const* name;
        size_t size;
        bool size_known;
        bool chunked;
        bool expect;
        long expect_timeout_ms = 0; // 0: the default
    };
    // The sizes sit on both sides of a limit: exactly 1048576 bytes go out without the
    // expectation, 3145735 with it. With an unknown size even 70000 bytes are expected to be
    // chunked and to carry it.
    Case const cases[] = {
        {"empty", 0, true, false, false},
        {"small", 5000, true, false, false},
        {"at-threshold", 1048576, true, false, false},
        {"large", 3 * 1048576 + 7, true, false, true},
        {"unknown-small", 70000, false, true, true},
        {"unknown-large", 5 * 1048576 + 3, false, true, true},
        // The body goes out when the wait for 100 times out, or when 100 came first.
        {"expect-timeout", 3 * 1048576, true, false, true, 1},
    };
    for (Case const& k : cases) {
        SCOPED_TRACE(k.name);
        // A new client for each case, so that no option, recorded byte or open connection carries
        // over from the previous one.
        Client c;
        Source src;
        src.data = varied_bytes(k.size);
        std::string path = "/put/" + std::string(k.name) + "-" + std::to_string(getpid()) + ".bin";
        telk_easy_setopt(c.h, TELKOPT_UPLOAD, 1L);
        telk_easy_setopt(c.h, TELKOPT_READFUNCTION, dribble);
        telk_easy_setopt(c.h, TELKOPT_READDATA, &src);
        // Leaving the option out is what makes the size unknown to the library.
        if (k.size_known)
            telk_easy_setopt(c.h, TELKOPT_INFILESIZE_LARGE, telk_off_t(k.size));
        if (k.expect_timeout_ms)
            telk_easy_setopt(c.h, TELKOPT_EXPECT_100_TIMEOUT_MS, k.expect_timeout_ms);
        ASSERT_EQ(c.perform(url(path.c_str())), TELKE_OK) << c.err;
        EXPECT_EQ(c.info(TELKINFO_RESPONSE_CODE), 201);
        // rfind with position 0 can match only at the start, so this checks that the recorded
        // heads begin with the PUT request line.
        EXPECT_EQ(c.wire.heads.rfind("PUT " + path + " HTTP/1.1\r\n", 0), 0u) << c.wire.heads;
        bool te = c.wire.heads.find("Transfer-Encoding: chunked\r\n") != std::string::npos;
        bool cl =
            c.wire.heads.find("Content-Length: " + std::to_string(k.size) + "\r\n") != std::string::npos;
        bool expect = c.wire.heads.find("Expect: 100-continue\r\n") != std::string::npos;
        // Together with the next check this demands exactly one kind of framing: chunked, or a
        // Content-Length with the exact size, which is 0 for the empty body.
        EXPECT_EQ(te, k.chunked) << c.wire.heads;
        EXPECT_EQ(cl, !k.chunked) << c.wire.heads;
        EXPECT_EQ(expect, k.expect) << c.wire.heads;
        // With the 1 ms timeout the body may leave before the interim response arrives, so the 100
        // is required only under the default wait.
        if (k.expect && !k.expect_timeout_ms) {
            EXPECT_NE(c.headers.find("HTTP/1.1 100 Continue\r\n"), std::string::npos) << c.headers;
        }
        // The collected headers include those of the interim 100 response where one came, and the
        // library's count has to include them too.
        EXPECT_EQ(c.info(TELKINFO_HEADER_SIZE), long(c.headers.size()));
        // The request size covers head and body as sent, with the chunk framing counted.
        EXPECT_EQ(c.info(TELKINFO_REQUEST_SIZE), long(c.wire.heads.size() + c.wire.data.size()));
        // The upload counter counts the body as it went out, chunk framing included.
        EXPECT_EQ(c.info_off(TELKINFO_SIZE_UPLOAD_T), telk_off_t(c.wire.data.size()));
        // dechunk gives "<bad>" for broken framing or a missing last chunk, so the comparison also
        // fails when only the framing is wrong.
        EXPECT_TRUE((k.chunked ? dechunk(c.wire.data) : c.wire.data) == src.data);
        EXPECT_TRUE(read_file(dir_ + "/docroot" + path) == src.data);

        // perform clears the recorded body, headers and wire data, so the checks below see this
        // GET alone.
        telk_easy_setopt(c.h, TELKOPT_UPLOAD, 0L);
        ASSERT_EQ(c.perform(url(path.c_str())), TELKE_OK) << c.err;
        EXPECT_EQ(c.info(TELKINFO_RESPONSE_CODE), 200);
        EXPECT_TRUE(c.body == src.data) << c.body.size();

        telk_easy_setopt(c.h, TELKOPT_CUSTOMREQUEST, "DELETE");
        ASSERT_EQ(c.perform(url(path.c_str())), TELKE_OK) << c.err;
        EXPECT_EQ(c.info(TELKINFO_RESPONSE_CODE), 204);
        // Looks at the disk itself, independent of the 204 the server reported.
        EXPECT_FALSE(file_exists(dir_ + "/docroot" + path));
    }
}

// A user "Expect:" header without a value keeps the large body from waiting for 100; a body sent
// over an HTTP/1.0 request cannot be of unknown size.
TEST_F(HttpNginxListeners, PutWithoutExpectAndChunkedOverHttp10)
{
    Client c;
    Source src;
    src.data = varied_bytes(2 * 1048576);
    std::string path = "/put/noexpect-" + std::to_string(getpid()) + ".bin";
    // At 2 MiB with a known size the expectation would normally be sent, as the "large" case above
    // shows. The check on the recorded heads makes sure the user's line itself is not sent either.
    c.header("Expect:");
    telk_easy_setopt(c.h, TELKOPT_UPLOAD, 1L);
    telk_easy_setopt(c.h, TELKOPT_READFUNCTION, feed);
    telk_easy_setopt(c.h, TELKOPT_READDATA, &src);
    telk_easy_setopt(c.h, TELKOPT_INFILESIZE_LARGE, telk_off_t(src.data.size()));
    ASSERT_EQ(c.perform(url(path.c_str())), TELKE_OK) << c.err;
    EXPECT_EQ(c.info(TELKINFO_RESPONSE_CODE), 201);
    EXPECT_EQ(c.wire.heads.find("Expect"), std::string::npos) << c.wire.heads;
    // No interim status line may appear, since nothing asked the server for one.
    EXPECT_EQ(c.headers.find(" 100 "), std::string::npos) << c.headers;
    EXPECT_TRUE(read_file(dir_ + "/docroot" + path) == src.data);

    Client old;
    Source none;
    none.data = "never sent";
    // HTTP/1.0 has no chunked coding, and no INFILESIZE_LARGE is set below, so the library has no
    // way to mark where the body ends.
    telk_easy_setopt(old.h, TELKOPT_HTTP_VERSION, long(TELK_HTTP_VERSION_1_0));
    telk_easy_setopt(old.h, TELKOPT_UPLOAD, 1L);
    telk_easy_setopt(old.h, TELKOPT_READFUNCTION, feed);
    telk_easy_setopt(old.h, TELKOPT_READDATA, &none);
    EXPECT_EQ(old.perform(url("/put/never.bin")), TELKE_UPLOAD_FAILED);
    EXPECT_STREQ(old.err, "Chunky upload is not supported by HTTP 1.0");
    // The position is still at the start: the request was rejected before feed handed out a byte.
    EXPECT_EQ(none.pos, 0u);
    EXPECT_FALSE(file_exists(docroot("put/never.bin")));
}

// Bodies of the POST kinds, as nginx stored them: the request keeps its POST framing, but the method
// is "PUT", so the WebDAV location writes the body to a file that is then read back.
TEST_F(HttpNginxListeners, PostBodiesReachTheServer)
{
    // The numeric value becomes part of the upload path, 0 for Fields up to 2 for Callback.
    enum class From { Fields, CopiedFields, Callback };
    struct Case {
        char const* name;
        From from;
        size_t size;
        bool size_known;
        bool chunked;
        bool expect;
    };
    Case const cases[] = {
        {"fields", From::Fields, 3000, true, false, false},
        {"copied fields", From::CopiedFields, 3000, true, false, false},
        {"large fields", From::Fields, 2 * 1048576, true, false, true},
        {"callback of known size", From::Callback, 100000, true, false, false},
        {"callback of unknown size", From::Callback, 100000, false, true, true},
    };
    for (Case const& k : cases) {
        SCOPED_TRACE(k.name);
        std::string body = varied_bytes(k.size);
        Client c;
        Source src;
        // Replaces only the method name; the options set in the switch still decide the body and
        // its headers.
        telk_easy_setopt(c.h, TELKOPT_CUSTOMREQUEST, "PUT");
        switch (k.from) {
        case From::Fields:
            // body is declared before the client and lives through both requests of the iteration,
            // so the pointer stays valid for as long as the handle exists.
            telk_easy_setopt(c.h, TELKOPT_POSTFIELDS, body.data());
            telk_easy_setopt(c.h, TELKOPT_POSTFIELDSIZE_LARGE, telk_off_t(body.size()));
            break;
        case From::CopiedFields: {
            std::string scratch = body;
            // The size is set before the copy is requested, so it is known at that moment. The
            // generated data can contain zero bytes, so its end cannot be found by looking for a
            // terminator.
            telk_easy_setopt(c.h, TELKOPT_POSTFIELDSIZE_LARGE, telk_off_t(scratch.size()));
            telk_easy_setopt(c.h, TELKOPT_COPYPOSTFIELDS, scratch.data());
            // The library sends its own copy: what the application does to its buffer afterwards
            // does not matter.
            scratch.assign(scratch.size(), 'z');
            break;
        }
        case From::Callback:
            src.data = body;
            telk_easy_setopt(c.h, TELKOPT_POST, 1L);
            telk_easy_setopt(c.h, TELKOPT_READFUNCTION, dribble);
            telk_easy_setopt(c.h, TELKOPT_READDATA, &src);
            // A size of -1 says the length is unknown, which the table expects to turn into a
            // chunked body.
            telk_easy_setopt(c.h, TELKOPT_POSTFIELDSIZE_LARGE, telk_off_t(k.size_known ? k.size : -1));
            break;
        }
        // Both callback cases produce the same path, starting with /put/post-2-100000. The DELETE
        // that ends the first one lets the second create the file again and get 201.
        std::string path = "/put/post-" + std::to_string(int(k.from)) + "-" + std::to_string(k.size) + "-" +
                           std::to_string(getpid()) + ".bin";
        ASSERT_EQ(c.perform(url(path.c_str())), TELKE_OK) << c.err;
        EXPECT_EQ(c.info(TELKINFO_RESPONSE_CODE), 201);
        EXPECT_EQ(c.wire.heads.rfind("PUT " + path + " HTTP/1.1\r\n", 0), 0u) << c.wire.heads;
        // The default type of a POST body is expected although the request line says PUT.
        EXPECT_NE(c.wire.heads.find("Content-Type: application/x-www-form-urlencoded\r\n"),
                  std::string::npos);
        bool te = c.wire.heads.find("Transfer-Encoding: chunked\r\n") != std::string::npos;
        bool expect = c.wire.heads.find("Expect: 100-continue\r\n") != std::string::npos;
        EXPECT_EQ(te, k.chunked) << c.wire.heads;
        EXPECT_EQ(expect, k.expect) << c.wire.heads;
        EXPECT_TRUE(read_file(dir_ + "/docroot" + path) == body);
        EXPECT_TRUE((k.chunked ? dechunk(c.wire.data) : c.wire.data) == body);

        // The body was sent in full, so the connection serves the next request.
        telk_easy_setopt(c.h, TELKOPT_CUSTOMREQUEST, "DELETE");
        // Drops the POST body and its framing, while the custom method still replaces GET, so a
        // DELETE without a body goes out.
        telk_easy_setopt(c.h, TELKOPT_HTTPGET, 1L);
        ASSERT_EQ(c.perform(url(path.c_str())), TELKE_OK) << c.err;
        EXPECT_EQ(c.info(TELKINFO_RESPONSE_CODE), 204);
        // Zero new connections proves that the upload's connection was used again.
        EXPECT_EQ(c.info(TELKINFO_NUM_CONNECTS), 0);
    }
}

// A body larger than the server takes: nginx refuses it with 413 before it asks for the body, so the
// body is never read from the application, and the error is reported once.
TEST_F(HttpNginxListeners, RefusedUploadIsNotSent)
{
    struct Endless {
        // Bytes handed to the library; staying at 0 shows that the callback never ran.
        size_t served = 0;
    };
    // Fills the whole buffer and never signals an end, so only the announced size or the server's
    // refusal can stop the upload.
    auto serve = [](char* buf, size_t size, size_t n, void* userp) -> size_t {
        std::memset(buf, 'u', size * n);
        static_cast<Endless*>(userp)->served += size * n;
        return size * n;
    };
    for (bool failonerror : {false, true}) {
        SCOPED_TRACE(failonerror ? "FAILONERROR" : "plain");
        Client c;
        Endless e;
        telk_easy_setopt(c.h, TELKOPT_UPLOAD, 1L);
        // The unary plus converts the captureless lambda to a plain function pointer, the form a
        // callback option needs.
        telk_easy_setopt(c.h, TELKOPT_READFUNCTION, +serve);
        telk_easy_setopt(c.h, TELKOPT_READDATA, &e);
        // Announces 209715200 bytes. Only the number is needed for the refusal, so no buffer of
        // that size is built.
        telk_easy_setopt(c.h, TELKOPT_INFILESIZE_LARGE, telk_off_t(200) * 1048576);
        telk_easy_setopt(c.h, TELKOPT_FAILONERROR, long(failonerror));
        std::string path = "/put/too-big-" + std::to_string(getpid()) + ".bin";
        // The same 413 counts as a normal answer or as an error depending on FAILONERROR; the
        // remaining checks hold for both.
        EXPECT_EQ(c.perform(url(path.c_str())), failonerror ? TELKE_HTTP_RETURNED_ERROR : TELKE_OK) << c.err;
        EXPECT_EQ(c.info(TELKINFO_RESPONSE_CODE), 413);
        EXPECT_EQ(e.served, 0u);
        EXPECT_TRUE(c.wire.data.empty());
        EXPECT_FALSE(file_exists(dir_ + "/docroot" + path));
    }
}

// How nginx sees the framing of request bodies: lengths, the ranges of resumed and ranged uploads,
// chunking and the expectation, each as the request head announced it.
TEST_F(HttpNginxListeners, BodyHeadersAsNginxSeesThem)
{
    // The strings are compared with what the server echoes. An empty one expects the key with no
    // value after it; a key missing from the answer comes back as "<absent>" and fails.
    struct Case {
        char const* name;
        std::function<void(Client&, Source&)> setup;
        char const* clen;
        char const* crange;
        char const* te;
        char const* expect;
        char const* ctype;
        std::string body; // the body bytes that went out (dechunked)
    };
    std::string const ten = "0123456789";
    // Announces the full length of the data even when a case then resumes partway. The source is
    // passed by reference because its address is stored in the handle for the later transfer.
    auto put = [](Client& c, Source& src, std::string const& data) {
        src.data = data;
        telk_easy_setopt(c.h, TELKOPT_UPLOAD, 1L);
        telk_easy_setopt(c.h, TELKOPT_READFUNCTION, feed);
        telk_easy_setopt(c.h, TELKOPT_READDATA, &src);
        telk_easy_setopt(c.h, TELKOPT_INFILESIZE_LARGE, telk_off_t(data.size()));
    };
    std::vector<Case> const cases = {
        {"resumed put",
         [&](Client& c, Source& src) {
             put(c, src, ten);
             // Lets the library move the source to the resume offset. Starting at 4 of 10 bytes
             // leaves 6, hence the length "6", the range "bytes 4-9/10" and the body "456789".
             telk_easy_setopt(c.h, TELKOPT_SEEKFUNCTION, seek_source);
             telk_easy_setopt(c.h, TELKOPT_SEEKDATA, &src);
             telk_easy_setopt(c.h, TELKOPT_RESUME_FROM_LARGE, telk_off_t(4));
         },
         "6", "bytes 4-9/10", "", "", "", "456789"},
        {"put resumed at an unknown offset",
         [&](Client& c, Source& src) {
             put(c, src, ten);
             // With -1 as the offset the whole body is expected to go out, with a range covering
             // all ten bytes.
             telk_easy_setopt(c.h, TELKOPT_RESUME_FROM_LARGE, telk_off_t(-1));
         },
         "10", "bytes 0-9/10", "", "", "", ten},
        {"ranged put",
         [&](Client& c, Source& src) {
             put(c, src, ten);
             // On an upload the range is announced as the Content-Range of the body, and the total
             // of 10 comes from the size that put has set.
             telk_easy_setopt(c.h, TELKOPT_RANGE, "0-9");
         },
         "10", "bytes 0-9/10", "", "", "", ten},
        {"fields of unstated size",
         [](Client& c, Source&) { telk_easy_setopt(c.h, TELKOPT_POSTFIELDS, "a=1&b=22"); }, "8", "", "", "",
         "application/x-www-form-urlencoded", "a=1&b=22"},
        {"empty fields", [](Client& c, Source&) { telk_easy_setopt(c.h, TELKOPT_POSTFIELDS, ""); }, "0", "",
         "", "", "application/x-www-form-urlencoded", ""},
        {"fields with the user's content type",
         [](Client& c, Source&) {
             telk_easy_setopt(c.h, TELKOPT_POSTFIELDS, "{}");
             // The user's type has to replace the default form type, as the echoed value must be
             // exactly this one.
             c.header("Content-Type: application/json");
         },
         "2", "", "", "", "application/json", "{}"},
        {"callback post of unknown size",
         [&](Client& c, Source& src) {
             // No POSTFIELDSIZE is given, so the ten bytes must go out chunked and with the
             // expectation despite being so few.
             src.data = ten;
             telk_easy_setopt(c.h, TELKOPT_POST, 1L);
             telk_easy_setopt(c.h, TELKOPT_READFUNCTION, feed);
             telk_easy_setopt(c.h, TELKOPT_READDATA, &src);
             // Limits the wait for a 100 to 50 ms, after which the body is sent anyway.
             telk_easy_setopt(c.h, TELKOPT_EXPECT_100_TIMEOUT_MS, 50L);
         },
         "", "", "chunked", "100-continue", "application/x-www-form-urlencoded", ten},
        {"large put without the expectation",
         [&](Client& c, Source& src) {
             // varied_bytes starts from a fixed seed, so the second call in the expected column
             // yields the same 2097152 bytes.
             put(c, src, varied_bytes(2 * 1048576));
             c.header("Expect:");
         },
         "2097152", "", "", "", "", varied_bytes(2 * 1048576)},
    };
    for (Case const& k : cases) {
        SCOPED_TRACE(k.name);
        Client c;
        Source src;
        k.setup(c, src);
        ASSERT_EQ(c.perform(url("/echo-body")), TELKE_OK) << c.err;
        EXPECT_EQ(c.info(TELKINFO_RESPONSE_CODE), 200);
        EXPECT_EQ(echoed(c.body, "clen"), k.clen) << c.body;
        EXPECT_EQ(echoed(c.body, "crange"), k.crange) << c.body;
        EXPECT_EQ(echoed(c.body, "te"), k.te) << c.body;
        EXPECT_EQ(echoed(c.body, "expect"), k.expect) << c.body;
        EXPECT_EQ(echoed(c.body, "ctype"), k.ctype) << c.body;
        // Wrapping k.te in a string compares the text rather than the pointers. Chunked data is
        // unpacked first, so each case can list the plain body.
        std::string sent = std::string(k.te) == "chunked" ? dechunk(c.wire.data) : c.wire.data;
        EXPECT_TRUE(sent == k.body) << sent.size() << " bytes sent";
    }
}

// An upload that ends before its announced size, or that the callback aborts, fails and leaves no
// file behind; the next transfer gets a fresh connection.
TEST_F(HttpNginxListeners, BrokenUploadsFail)
{
    // A null message means that the error text is not checked for that case.
    struct Case {
        char const* name;
        bool abort;
        TELKcode rc;
        char const* message;
    };
    Case const cases[] = {
        {"short", false, TELKE_READ_ERROR,
         "client read function EOF fail, only 5000/10000 of needed bytes read"},
        {"aborted", true, TELKE_ABORTED_BY_CALLBACK, nullptr},
    };
    auto aborting = [](char*, size_t, size_t, void*) -> size_t { return TELK_READFUNC_ABORT; };
    for (Case const& k : cases) {
        SCOPED_TRACE(k.name);
        Client c;
        Source src;
        // Half of the 10000 bytes announced below, so feed runs out of data midway in the "short"
        // case.
        src.data = varied_bytes(5000);
        std::string path = "/put/broken-" + std::string(k.name) + "-" + std::to_string(getpid()) + ".bin";
        // Opens a connection first. Only then does the connection count at the end tell whether
        // the broken upload's connection was given up or used again.
        ASSERT_EQ(c.perform(url("/hello.txt")), TELKE_OK) << c.err;
        telk_easy_setopt(c.h, TELKOPT_UPLOAD, 1L);
        if (k.abort)
            telk_easy_setopt(c.h, TELKOPT_READFUNCTION, +aborting);
        else
            telk_easy_setopt(c.h, TELKOPT_READFUNCTION, feed);
        telk_easy_setopt(c.h, TELKOPT_READDATA, &src);
        telk_easy_setopt(c.h, TELKOPT_INFILESIZE_LARGE, telk_off_t(10000));
        EXPECT_EQ(c.perform(url(path.c_str())), k.rc) << c.err;
        if (k.message) {
            EXPECT_STREQ(c.err, k.message);
        }
        // The same path is now fetched with a plain GET: the 404 shows that no partial file was
        // stored.
        telk_easy_setopt(c.h, TELKOPT_UPLOAD, 0L);
        ASSERT_EQ(c.perform(url(path.c_str())), TELKE_OK) << c.err;
        EXPECT_EQ(c.info(TELKINFO_RESPONSE_CODE), 404);
        // One new connection is required: the server could still take bytes on the old one for the
        // rest of the unfinished body.
        EXPECT_EQ(c.info(TELKINFO_NUM_CONNECTS), 1);
    }
}

} // namespace
