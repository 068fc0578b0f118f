// Transfers against nginx with each allocation failing in turn.
#include "nginx_fixture.h"

namespace {

using namespace nginx_test;

// A followed redirect and a second transfer on the kept connection, with each allocation failing in
// turn: every failure is reported, nothing leaks, and the run that succeeds gets the right bodies.
TEST_F(HttpNginx, RedirectAndReuseSurviveEveryAllocationFailure)
{
    std::string first = url("/redir");
    std::string second = url("/words.txt");
    std::string hello = read_file(docroot("hello.txt"));
    std::string words = read_file(docroot("words.txt"));
    // The fixture's own handle is not used here. It is released before the sweep starts, and h_ is
    // set to null so that it does not point to freed memory.
    telk_easy_cleanup(h_);
    h_ = nullptr;
    telk_test::sweep_allocation_failures([&] {
        // Each run starts with an empty string and a new handle, so a run that broke off halfway
        // leaves nothing behind for the next one.
        std::string got;
        TELK* h = telk_easy_init();
        if (!h)
            return false;
        bool ok = telk_easy_setopt(h, TELKOPT_URL, first.c_str()) == TELKE_OK &&
                  telk_easy_setopt(h, TELKOPT_FOLLOWLOCATION, 1L) == TELKE_OK &&
                  telk_easy_setopt(h, TELKOPT_WRITEFUNCTION, collect) == TELKE_OK &&
                  telk_easy_setopt(h, TELKOPT_WRITEDATA, &got) == TELKE_OK &&
                  telk_easy_perform(h) == TELKE_OK;
        if (ok) {
            // The redirect is followed inside the first perform, so only the body of the final
            // page may arrive here.
            EXPECT_EQ(got, hello);
            got.clear();
            ok = telk_easy_setopt(h, TELKOPT_URL, second.c_str()) == TELKE_OK &&
                 telk_easy_perform(h) == TELKE_OK;
        }
        if (ok) {
            EXPECT_EQ(got, words);
        }
        telk_easy_cleanup(h);
        return ok;
    });
}

// A chunked PUT that waits for 100 Continue, sent through a proxy in absolute form, with each
// allocation failing in turn: every failure is reported and leaks nothing, and the run that succeeds
// stores the body.
TEST_F(HttpNginxListeners, ProxiedChunkedPutSurvivesEveryAllocationFailure)
{
    std::string proxy = url("");
    // The process id keeps parallel runs from writing the same file. Within one process the name
    // stays the same for all runs of the sweep.
    std::string name = "/put/sweep-" + std::to_string(getpid()) + ".bin";
    std::string target = url_on("127.0.0.2", name.c_str());
    std::string data = varied_bytes(30000);
    telk_easy_cleanup(h_);
    h_ = nullptr;
    uint64_t allocations = telk_test::sweep_allocation_failures([&] {
        TELK* h = telk_easy_init();
        if (!h)
            return false;
        // The source remembers how far it was read, so each run needs a new one. No size is set on
        // the handle, which is why the body goes out in chunks.
        Source src;
        src.data = data;
        std::string got;
        bool ok = telk_easy_setopt(h, TELKOPT_URL, target.c_str()) == TELKE_OK &&
                  telk_easy_setopt(h, TELKOPT_PROXY, proxy.c_str()) == TELKE_OK &&
                  telk_easy_setopt(h, TELKOPT_UPLOAD, 1L) == TELKE_OK &&
                  telk_easy_setopt(h, TELKOPT_READFUNCTION, dribble) == TELKE_OK &&
                  telk_easy_setopt(h, TELKOPT_READDATA, &src) == TELKE_OK && telk_easy_perform(h) == TELKE_OK;
        long code = 0;
        if (ok) {
            // The code must be fetched now, because the next perform on this handle replaces it.
            telk_easy_getinfo(h, TELKINFO_RESPONSE_CODE, &code);
            // Switching the upload off turns the handle back to a download of the same URL, still
            // through the proxy. Reading the file back proves that the stored bytes are right.
            ok = telk_easy_setopt(h, TELKOPT_UPLOAD, 0L) == TELKE_OK &&
                 telk_easy_setopt(h, TELKOPT_WRITEFUNCTION, collect) == TELKE_OK &&
                 telk_easy_setopt(h, TELKOPT_WRITEDATA, &got) == TELKE_OK && telk_easy_perform(h) == TELKE_OK;
        }
        if (ok) {
            // Both codes are correct: the first PUT to arrive creates the file and gives 201, and
            // a later run that replaces it gets 204.
            EXPECT_TRUE(code == 201 || code == 204) << code;
            EXPECT_TRUE(got == data) << got.size();
        }
        telk_easy_cleanup(h);
        return ok;
    });
    EXPECT_GT(allocations, 0u);
}

// More paths with each allocation failing in turn: the Unix socket, IPv6, a followed relative
// redirect with AUTOREFERER, a time condition answered with 304, a resume past the end, a copied POST
// body, and a keep-alive limit forcing a new connection.
TEST_F(HttpNginxListeners, MorePathsSurviveEveryAllocationFailure)
{
    std::string hello = read_file(docroot("hello.txt"));
    std::string sock = unix_path();
    // run sets the options and does the transfers, and reports whether all of it worked. check is
    // called only after a true result, so it may expect complete data.
    struct Scenario {
        char const* name;
        std::function<bool(TELK*, std::string*)> run;
        std::function<void(TELK*, std::string const&)> check;
    };
    // Taking the value by auto lets one helper pass numbers, pointers and functions, and the bool
    // result lets calls be chained so that the first failure stops the rest.
    auto set = [](TELK* h, TELKoption o, auto v) { return telk_easy_setopt(h, o, v) == TELKE_OK; };
    auto perform = [&](TELK* h, std::string const& u) {
        return set(h, TELKOPT_URL, u.c_str()) && telk_easy_perform(h) == TELKE_OK;
    };
    auto code_is = [](TELK* h, long want) {
        long code = 0;
        telk_easy_getinfo(h, TELKINFO_RESPONSE_CODE, &code);
        EXPECT_EQ(code, want);
    };
    std::vector<Scenario> scenarios = {
        {"unix socket",
         [&](TELK* h, std::string*) {
             return set(h, TELKOPT_UNIX_SOCKET_PATH, sock.c_str()) && perform(h, url("/hello.txt"));
         },
         [&](TELK*, std::string const& body) { EXPECT_EQ(body, hello); }},
        {"redirect with referer",
         [&](TELK* h, std::string*) {
             // The echoed Referer must be the address that redirected, which the client has to add
             // on its own as it follows.
             return set(h, TELKOPT_FOLLOWLOCATION, 1L) && set(h, TELKOPT_AUTOREFERER, 1L) &&
                    perform(h, url("/to-echo"));
         },
         [&](TELK*, std::string const& body) { EXPECT_EQ(echoed(body, "referer"), url("/to-echo")); }},
        {"304",
         [&](TELK* h, std::string*) {
             return set(h, TELKOPT_TIMECONDITION, long(TELK_TIMECOND_IFMODSINCE)) &&
                    set(h, TELKOPT_TIMEVALUE, 1592222400L + 60) && perform(h, url("/static/hundred.txt"));
         },
         [&](TELK* h, std::string const& body) {
             code_is(h, 304);
             EXPECT_TRUE(body.empty());
         }},
        {"resume past the end",
         [&](TELK* h, std::string*) {
             // The file has 100 bytes, numbered 0 to 99, so a range from 100 on is empty. The
             // server says 416, and over HTTP perform is still expected to succeed, with nothing
             // delivered.
             return set(h, TELKOPT_RESUME_FROM_LARGE, telk_off_t(100)) &&
                    perform(h, url("/static/hundred.txt"));
         },
         [&](TELK* h, std::string const& body) {
             code_is(h, 416);
             EXPECT_TRUE(body.empty());
         }},
        {"copied post",
         [&](TELK* h, std::string*) {
             return set(h, TELKOPT_COPYPOSTFIELDS, "a=1&b=2") && perform(h, url("/echo"));
         },
         [&](TELK*, std::string const& body) { EXPECT_EQ(echoed(body, "request"), "POST /echo HTTP/1.1"); }},
        {"keep-alive limit",
         [&](TELK* h, std::string* body) {
             // The check looks at the connections opened by the last transfer only. Six requests
             // therefore have to fit the keep-alive limit of that listener, so that it is the
             // sixth that needs a new connection; change one and the other must follow.
             for (int i = 0; i < 6; ++i) {
                 // The body is emptied before each request, so the check compares the last answer
                 // alone.
                 body->clear();
                 if (!perform(h, url_on("127.0.0.2", "/hello.txt")))
                     return false;
             }
             return true;
         },
         [&](TELK* h, std::string const& body) {
             EXPECT_EQ(body, hello);
             EXPECT_EQ(info_value(h, TELKINFO_NUM_CONNECTS, -1L), 1);
         }},
    };
    if (has_ipv6())
        scenarios.push_back({"ipv6",
                             [&](TELK* h, std::string*) { return perform(h, url_on("[::1]", "/hello.txt")); },
                             [&](TELK*, std::string const& body) { EXPECT_EQ(body, hello); }});
    telk_easy_cleanup(h_);
    h_ = nullptr;
    for (Scenario const& sc : scenarios) {
        // The name is added to any failure message, since all scenarios share the same lines.
        SCOPED_TRACE(sc.name);
        uint64_t made = telk_test::sweep_allocation_failures([&] {
            // A new handle for each run keeps the options of one scenario from reaching another,
            // and keeps a kept connection from hiding the work of connecting.
            TELK* h = telk_easy_init();
            if (!h)
                return false;
            std::string body;
            bool ok = set(h, TELKOPT_WRITEFUNCTION, collect) && set(h, TELKOPT_WRITEDATA, &body) &&
                      sc.run(h, &body);
            if (ok)
                sc.check(h, body);
            telk_easy_cleanup(h);
            return ok;
        });
        EXPECT_GT(made, 0u);
    }
}

} // namespace
