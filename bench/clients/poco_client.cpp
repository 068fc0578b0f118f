// poco_client: sequential keep-alive GETs with POCO's HTTPClientSession, bodies read and discarded.
//   poco_client HOST PORT PATH REQUESTS
#include "peer.h"

#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <istream>
#include <vector>

// Runs all requests through one session, so the connection can be reused; each body is therefore
// read to its end before the next sendRequest.
int main(int argc, char** argv)
{
    return peer_main(argc, argv, "poco_client", [](PeerRun& run) {
        std::vector<char> buf(1 << 20);
        Poco::Net::HTTPClientSession session(run.host, static_cast<Poco::UInt16>(std::atoi(run.port)));
        session.setKeepAlive(true);
        for (long i = 0; i < run.requests; ++i) {
            Poco::Net::HTTPRequest req(Poco::Net::HTTPRequest::HTTP_GET, run.path,
                                       Poco::Net::HTTPMessage::HTTP_1_1);
            session.sendRequest(req);
            Poco::Net::HTTPResponse res;
            std::istream& in = session.receiveResponse(res);
            if (res.getStatus() != Poco::Net::HTTPResponse::HTTP_OK)
                ++run.bad;
            // The last, short read fails but still has a gcount, hence the second test. A body of
            // 1500000 bytes gives 1048576, then 451424, then 0, which ends the loop.
            while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0)
                run.bytes += in.gcount();
            ++run.done;
        }
    });
}
