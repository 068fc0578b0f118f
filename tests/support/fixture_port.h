// Finding a server a ctest fixture started on loopback: the fixture writes its port into DIR/port.
#pragma once

#include <arpa/inet.h>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <netinet/in.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace telk_test {

inline std::string read_file(std::string const& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Whether something accepts TCP connections on 127.0.0.1:port.
inline bool reachable(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return false;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(uint16_t(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    close(fd);
    return ok;
}

// The port of the server whose directory the environment variable names, or 0 when it is not set or
// nothing answers there.
inline int fixture_port(char const* env, std::string* dir_out = nullptr)
{
    char const* dir = std::getenv(env);
    if (!dir)
        return 0;
    if (dir_out)
        *dir_out = dir;
    int port = std::atoi(read_file(std::string(dir) + "/port").c_str());
    return port > 0 && reachable(port) ? port : 0;
}

} // namespace telk_test
