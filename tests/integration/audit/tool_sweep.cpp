// Allocation-failure sweeps over the tool's main paths, run in this process (the tool's main is
// built in as telk_tool_main): a file:// download to -o and to -O, an upload with -T, and an HTTP
// request with headers, data and a redirect against a loopback server. Each failing run ends with
// the out-of-memory status and leaks nothing the library allocated; the run without a failure
// succeeds and leaves the right files.
#include "support/alloc_hooks.h"
#include "support/loopback_server.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

extern "C" int telk_tool_main(int argc, char** argv);

namespace {

std::string read_file(std::string const& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

int run_tool(std::vector<std::string> args)
{
    args.insert(args.begin(), "telk");
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    return telk_tool_main(int(args.size()), argv.data());
}

class ToolSweep : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/telk-tool-sweep-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        std::ofstream(dir + "/in.txt") << "tool sweep input\n";
        ASSERT_EQ(mkdir((dir + "/up").c_str(), 0700), 0);
        ASSERT_EQ(mkdir((dir + "/cwd").c_str(), 0700), 0);
    }
    void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }

    // Sweeps the command line; check looks at the files after the successful run.
    void sweep(std::vector<std::string> const& args, std::string const& made)
    {
        uint64_t allocations = telk_test::sweep_allocation_failures([&] {
            std::remove(made.c_str());
            int rc = run_tool(args);
            if (rc != 0) {
                EXPECT_EQ(rc, 27) << "a failed allocation must give the out-of-memory status";
                return false;
            }
            return true;
        });
        EXPECT_GT(allocations, 20u);
    }

    std::string dir;
};

TEST_F(ToolSweep, DownloadToAFile)
{
    sweep({"-s", "-S", "-o", dir + "/out.txt", "file://" + dir + "/in.txt"}, dir + "/out.txt");
    EXPECT_EQ(read_file(dir + "/out.txt"), "tool sweep input\n");
}

TEST_F(ToolSweep, DownloadToTheUrlsName)
{
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir((dir + "/cwd").c_str()), 0);
    sweep({"-s", "-S", "-O", "file://" + dir + "/in.txt"}, dir + "/cwd/in.txt");
    EXPECT_EQ(chdir(cwd), 0);
    EXPECT_EQ(read_file(dir + "/cwd/in.txt"), "tool sweep input\n");
}

TEST_F(ToolSweep, UploadToADirectoryUrl)
{
    sweep({"-s", "-S", "-T", dir + "/in.txt", "file://" + dir + "/up/"}, dir + "/up/in.txt");
    EXPECT_EQ(read_file(dir + "/up/in.txt"), "tool sweep input\n");
}

TEST_F(ToolSweep, HttpWithHeadersDataAndARedirect)
{
    telk_test::LoopbackServer server([](telk_test::LoopbackServer& s, int fd, int) {
        std::string head;
        while (s.read_head(fd, &head)) {
            if (head.rfind("POST /start ", 0) == 0) {
                size_t at = head.find("Content-Length: ");
                std::string body(std::stoul(head.substr(at + 16)), '\0');
                if (recv(fd, body.data(), body.size(), MSG_WAITALL) != ssize_t(body.size()))
                    return;
                s.send_all(fd, "HTTP/1.1 303 See Other\r\nLocation: /end\r\nContent-Length: 0\r\n\r\n");
            } else {
                s.send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\ndone");
            }
        }
    });
    ASSERT_GT(server.port(), 0);
    sweep({"-s", "-S", "-L", "-H", "X-Sweep: 1", "-A", "sweeper", "-d", "a=1", "-o", dir + "/http.txt",
           server.url("/start")},
          dir + "/http.txt");
    EXPECT_EQ(read_file(dir + "/http.txt"), "done");
}

} // namespace
