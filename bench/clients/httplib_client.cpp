// httplib_client: sequential keep-alive GETs with cpp-httplib, bodies handed to a discarding receiver.
//   httplib_client HOST PORT PATH REQUESTS
#include "peer.h"

#include <httplib.h>
#include <stdexcept>

int main(int argc, char** argv)
{
    return peer_main(argc, argv, "httplib_client", [](PeerRun& run) {
        httplib::Client cli(run.host, std::atoi(run.port));
        cli.set_keep_alive(true);
        for (long i = 0; i < run.requests; ++i) {
            auto res = cli.Get(run.path, [&](char const*, size_t len) {
                run.bytes += static_cast<long long>(len);
                return true;
            });
            if (!res)
                throw std::runtime_error(httplib::to_string(res.error()));
            if (res->status != 200)
                ++run.bad;
            ++run.done;
        }
    });
}
