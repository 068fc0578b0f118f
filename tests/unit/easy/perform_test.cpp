// The blocking perform, pause and the TLS session calls of the easy interface.
#include "conn/connection.h"
#include "easy/transfer.h"
#include "engine/multi.h"
#include "engine/timers.h"
#include "support/alloc_hooks.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <telk/telk.h>
#include <unistd.h>

namespace {

// Couples an easy handle with the buffer its error text is written to. The handle keeps the
// address of errbuf, so an Easy must stay where it is and must not be copied. The destructor body
// runs before the members go away, which keeps the buffer valid during cleanup.
struct Easy {
    TELK* handle = telk_easy_init();
    char errbuf[TELK_ERROR_SIZE] = {};
    Easy() { telk_easy_setopt(handle, TELKOPT_ERRORBUFFER, errbuf); }
    ~Easy() { telk_easy_cleanup(handle); }
    telk::Transfer* t() const { return telk::Telk_transfer_of(handle); }
};

TEST(EasyPerform, HostThatDoesNotResolveEndsTheTransfer)
{
    Easy e;
    // The .invalid top-level domain never resolves (RFC 6761), with or without a network.
    ASSERT_EQ(telk_easy_setopt(e.handle, TELKOPT_URL, "http://example.invalid/"), TELKE_OK);
    // The whole blocking path runs here: perform puts the handle into a private multi handle,
    // drives it to the failed lookup and takes it out again, which the two pointer checks below
    // confirm.
    EXPECT_EQ(telk_easy_perform(e.handle), TELKE_COULDNT_RESOLVE_HOST);
    EXPECT_STREQ(e.errbuf, "Could not resolve host: example.invalid");
    EXPECT_EQ(e.t()->multi, nullptr) << "the handle leaves its private multi handle";
    EXPECT_NE(e.t()->private_multi, nullptr) << "and keeps it for the next perform";
}

// A loopback port nobody listens on: bound once to learn a free number, then closed.
int closed_loopback_port()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    // Zero-initialized, so sin_port is 0 and bind lets the system choose a free port.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // Evaluated left to right: bind runs only on a valid socket, and getsockname only after bind
    // has put a port number there to read. Any failure gives -1, which the caller's ASSERT_GT
    // turns into a test failure.
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        return -1;
    // The socket was bound but never put into listening state, and closing it releases the port,
    // so a later connect to it is refused.
    close(fd);
    // The port comes back in network byte order and must be converted before it goes into a URL.
    return ntohs(a.sin_port);
}

TEST(EasyPerform, RefusedConnectionEndsTheTransfer)
{
    int port = closed_loopback_port();
    ASSERT_GT(port, 0);
    Easy e;
    std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
    ASSERT_EQ(telk_easy_setopt(e.handle, TELKOPT_URL, url.c_str()), TELKE_OK);
    EXPECT_EQ(telk_easy_perform(e.handle), TELKE_COULDNT_CONNECT);
    // rfind with position 0 can only match at the start, so this is a "starts with" check. The
    // rest of the message is left open and printed if the check fails.
    EXPECT_EQ(std::string(e.errbuf).rfind("Failed to connect to 127.0.0.1 port " + std::to_string(port), 0),
              0u)
        << e.errbuf;
}

TEST(EasyPerform, ReusesItsPrivateMultiHandle)
{
    Easy e;
    // An unknown scheme ends the perform without a lookup or a connection, which makes it a cheap
    // way to run perform twice.
    ASSERT_EQ(telk_easy_setopt(e.handle, TELKOPT_URL, "nosuch://host/"), TELKE_OK);
    ASSERT_EQ(telk_easy_setopt(e.handle, TELKOPT_MAXCONNECTS, 3L), TELKE_OK);
    EXPECT_EQ(telk_easy_perform(e.handle), TELKE_UNSUPPORTED_PROTOCOL);
    telk::MultiHandle* first = e.t()->private_multi;
    ASSERT_NE(first, nullptr);
    // The connection limit set on the easy handle is handed on to the private multi handle.
    EXPECT_EQ(first->maxconnects, 3);
    EXPECT_EQ(telk_easy_perform(e.handle), TELKE_UNSUPPORTED_PROTOCOL);
    EXPECT_EQ(e.t()->private_multi, first);
    EXPECT_STREQ(e.errbuf, "Protocol \"nosuch\" not supported") << "each perform reports its own first error";
}

TEST(EasyPerform, MissingUrlAndBadHandles)
{
    Easy e;
    // A handle without a URL gets as far as an error text in its buffer; the null handle below has
    // no buffer and can only return a code.
    EXPECT_EQ(telk_easy_perform(e.handle), TELKE_URL_MALFORMAT);
    EXPECT_STREQ(e.errbuf, "No URL set");
    EXPECT_EQ(telk_easy_perform(nullptr), TELKE_BAD_FUNCTION_ARGUMENT);
}

TEST(EasyPerform, RefusedWhileInAMultiHandle)
{
    Easy e;
    TELKM* multi = telk_multi_init();
    ASSERT_EQ(telk_multi_add_handle(multi, e.handle), TELKM_OK);
    // A handle belongs to one multi handle at a time, so perform refuses before it would add it to
    // its private one.
    EXPECT_EQ(telk_easy_perform(e.handle), TELKE_FAILED_INIT);
    EXPECT_STREQ(e.errbuf, "easy handle already used in multi handle");
    // Removed before the multi handle is destroyed, and both before Easy cleans up the handle at
    // the end of the scope.
    EXPECT_EQ(telk_multi_remove_handle(multi, e.handle), TELKM_OK);
    telk_multi_cleanup(multi);
}

TEST(EasyPerform, RefusedFromInsideItsOwnCallback)
{
    Easy e;
    ASSERT_EQ(telk_easy_setopt(e.handle, TELKOPT_URL, "nosuch://host/"), TELKE_OK);
    // This perform is needed for its side effect: it creates private_multi, which is dereferenced
    // on the next line.
    ASSERT_EQ(telk_easy_perform(e.handle), TELKE_UNSUPPORTED_PROTOCOL);
    // Imitates a callback that is still running, without needing a transfer that would call one.
    e.t()->private_multi->in_callback = true;
    EXPECT_EQ(telk_easy_perform(e.handle), TELKE_RECURSIVE_API_CALL);
    // Cleared again so that the cleanup in the destructor does not meet a handle marked as inside
    // a callback.
    e.t()->private_multi->in_callback = false;
}

TEST(EasyPerform, SurvivesEveryAllocationFailure)
{
    // The body returns true only if the run reached one of its regular ends, and false if an
    // allocation failure cut it short. It builds and frees everything itself, so each run starts
    // from nothing.
    telk_test::sweep_allocation_failures([] {
        TELK* h = telk_easy_init();
        if (!h)
            return false;
        TELKcode rc = telk_easy_setopt(h, TELKOPT_URL, "http://example.invalid/");
        // If storing the URL failed, rc keeps that error, perform is skipped and the body returns
        // false after the cleanup.
        if (rc == TELKE_OK) {
            rc = telk_easy_perform(h);
            // The name never resolves: the lookup fails (a lookup that cannot be started fails the
            // same way), or the transfer ends where the engine has no protocol yet.
            EXPECT_TRUE(rc == TELKE_OUT_OF_MEMORY || rc == TELKE_UNSUPPORTED_PROTOCOL ||
                        rc == TELKE_COULDNT_RESOLVE_HOST)
                << rc;
        }
        // Reached on success and on failure alike once init gave a handle, so no run leaves it
        // behind.
        telk_easy_cleanup(h);
        return rc == TELKE_UNSUPPORTED_PROTOCOL || rc == TELKE_COULDNT_RESOLVE_HOST;
    });
}

TEST(EasyPause, NeedsAConnection)
{
    Easy e;
    // The handle is valid here; the missing connection alone makes the call fail.
    EXPECT_EQ(telk_easy_pause(e.handle, TELKPAUSE_ALL), TELKE_BAD_FUNCTION_ARGUMENT);
    EXPECT_EQ(telk_easy_pause(nullptr, TELKPAUSE_CONT), TELKE_BAD_FUNCTION_ARGUMENT);
}

TEST(EasyPause, SetsThePauseBitsAndSchedulesOnlyWhatMayRun)
{
    Easy e;
    TELKM* multi = telk_multi_init();
    ASSERT_EQ(telk_multi_add_handle(multi, e.handle), TELKM_OK);
    // An empty connection on the stack is enough, because pause refuses a transfer whose conn is
    // null. It stays owned by the test.
    telk::Connection conn{};
    e.t()->conn = &conn;
    // Drops whatever timers adding the handle may have armed, so that TIMEOUT_RUN_NOW below can
    // only come from the pause calls.
    telk::Telk_expire_clear(e.t());

    EXPECT_EQ(telk_easy_pause(e.handle, TELKPAUSE_ALL), TELKE_OK);
    EXPECT_EQ(e.t()->req.keepon & (telk::KEEP_RECV_PAUSE | telk::KEEP_SEND_PAUSE),
              telk::KEEP_RECV_PAUSE | telk::KEEP_SEND_PAUSE);
    EXPECT_FALSE(telk::Telk_expire_armed(e.t(), telk::TIMEOUT_RUN_NOW)) << "pausing both does not schedule";
    EXPECT_EQ(e.t()->select_bits, 0u);

    // The argument is the complete new state and is not added to the old one: after TELKPAUSE_ALL,
    // asking for TELKPAUSE_SEND lifts the receive pause. Receiving may run again, so the transfer
    // is scheduled and marked readable only.
    EXPECT_EQ(telk_easy_pause(e.handle, TELKPAUSE_SEND), TELKE_OK);
    EXPECT_EQ(e.t()->req.keepon & (telk::KEEP_RECV_PAUSE | telk::KEEP_SEND_PAUSE), telk::KEEP_SEND_PAUSE);
    EXPECT_TRUE(telk::Telk_expire_armed(e.t(), telk::TIMEOUT_RUN_NOW));
    EXPECT_EQ(e.t()->select_bits, telk::SELECT_READABLE);

    // A pause made from inside a callback leaves the multi handle marked as inside one.
    telk::Telk_multi_of(multi)->in_callback = true;
    // Both directions may run now, so both select bits are set.
    EXPECT_EQ(telk_easy_pause(e.handle, TELKPAUSE_CONT), TELKE_OK);
    EXPECT_TRUE(telk::Telk_multi_of(multi)->in_callback);
    EXPECT_EQ(e.t()->select_bits, telk::SELECT_READABLE | telk::SELECT_WRITABLE);
    telk::Telk_multi_of(multi)->in_callback = false;

    // Detached before the removal, since the multi handle must not treat a stack object as one of
    // its own connections.
    e.t()->conn = nullptr;
    EXPECT_EQ(telk_multi_remove_handle(multi, e.handle), TELKM_OK);
    telk_multi_cleanup(multi);
}

TEST(EasySessions, ImportAndExportAreNotBuiltIn)
{
    Easy e;
    // The null arguments are not what is reported: the answer is the same code whatever the call
    // was meant to do.
    EXPECT_EQ(telk_easy_ssls_import(e.handle, nullptr, nullptr, 0, nullptr, 0), TELKE_NOT_BUILT_IN);
    EXPECT_EQ(telk_easy_ssls_export(e.handle, nullptr, nullptr), TELKE_NOT_BUILT_IN);
}

} // namespace
