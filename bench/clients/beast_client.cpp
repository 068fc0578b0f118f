// beast_client: sequential keep-alive GETs with Boost.Beast over a blocking socket. The read buffer is
// reserved once and the body is read in pieces through a buffer_body, so nothing grows per request.
//   beast_client HOST PORT PATH REQUESTS
#include "peer.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <limits>
#include <string>
#include <vector>

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = boost::asio::ip::tcp;

// Sends each GET and drains its response before starting the next. Socket, request and read buffer
// last for the whole run, while each response needs a new parser. Calls without an error_code
// throw, which ends the loop with done at the bodies completed.
int main(int argc, char** argv)
{
    return peer_main(argc, argv, "beast_client", [](PeerRun& run) {
        std::vector<char> body(1 << 20);
        boost::asio::io_context ioc;
        tcp::resolver resolver(ioc);
        tcp::socket sock(ioc);
        boost::asio::connect(sock, resolver.resolve(run.host, run.port));
        sock.set_option(tcp::no_delay(true));
        // Bytes read past the header wait here, so read_header and read must share it.
        beast::flat_buffer buffer;
        buffer.reserve(64 * 1024);
        http::request<http::empty_body> req{http::verb::get, run.path, 11};
        req.set(http::field::host, std::string(run.host) + ":" + run.port);
        req.set(http::field::user_agent, "beast");
        for (long i = 0; i < run.requests; ++i) {
            http::write(sock, req);
            http::response_parser<http::buffer_body> parser;
            // Without this, a body above the parser's default limit of 8 MiB fails.
            parser.body_limit(std::numeric_limits<std::uint64_t>::max());
            http::read_header(sock, buffer, parser);
            if (parser.get().result() != http::status::ok)
                ++run.bad;
            while (!parser.is_done()) {
                parser.get().body().data = body.data();
                parser.get().body().size = body.size();
                beast::error_code ec;
                http::read(sock, buffer, parser, ec);
                // need_buffer only says that the piece is full, so the loop offers the buffer
                // again.
                if (ec && ec != http::error::need_buffer)
                    throw beast::system_error(ec);
                // size now holds the unused room: 1000 left of 1048576 adds 1047576.
                run.bytes += static_cast<long long>(body.size() - parser.get().body().size);
            }
            ++run.done;
        }
    });
}
