// The frame every C++ peer client shares: it takes HOST PORT PATH REQUESTS, runs the peer's request loop
// and prints the same JSON result line as the library's and the raw client.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <exception>

struct PeerRun {
    char const* host;
    char const* port;
    char const* path;
    long requests;
    long done = 0;       // requests whose body was read to the end
    long bad = 0;        // responses other than 200
    long long bytes = 0; // body bytes
};

// Runs loop(run), which sends run.requests GETs of run.path one after the other on one keep-alive
// connection; an exception ends the run with what was done so far. Returns the exit status.
template <class Loop> int peer_main(int argc, char** argv, char const* name, Loop&& loop)
{
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s HOST PORT PATH REQUESTS\n", argv[0]);
        return 2;
    }
    PeerRun run{argv[1], argv[2], argv[3], std::atol(argv[4])};
    try {
        loop(run);
    } catch (std::exception const& e) {
        std::fprintf(stderr, "%s: %s\n", name, e.what());
    }
    bool ok = run.done == run.requests && run.bad == 0;
    std::printf("{\"requests\": %ld, \"bytes\": %lld, \"bad_status\": %ld, \"ok\": %s}\n", run.done,
                run.bytes, run.bad, ok ? "true" : "false");
    return ok ? 0 : 1;
}
