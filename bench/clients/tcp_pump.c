/* tcp_pump: the raw TCP limit on loopback for the SSH benchmark.
 *
 *   tcp_pump BYTES
 *
 * A child process sends BYTES over a loopback TCP connection in 256 KiB writes, the parent reads and
 * discards them. Prints the bytes received. */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char** argv)
{
    static char buf[262144];
    long long total = argc > 1 ? atoll(argv[1]) : 0, got = 0;
    struct sockaddr_in sa;
    socklen_t len = sizeof sa;
    int ls = socket(AF_INET, SOCK_STREAM, 0), fd;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (ls < 0 || bind(ls, (struct sockaddr*)&sa, sizeof sa) || listen(ls, 1) ||
        getsockname(ls, (struct sockaddr*)&sa, &len))
        return 2;
    if (fork() == 0) {
        long long sent = 0;
        int c = socket(AF_INET, SOCK_STREAM, 0);
        if (connect(c, (struct sockaddr*)&sa, sizeof sa))
            _exit(2);
        while (sent < total) {
            size_t n = total - sent < (long long)sizeof buf ? (size_t)(total - sent) : sizeof buf;
            ssize_t w = write(c, buf, n);
            if (w <= 0)
                _exit(2);
            sent += w;
        }
        _exit(0);
    }
    fd = accept(ls, NULL, NULL);
    for (;;) {
        ssize_t r = read(fd, buf, sizeof buf);
        if (r <= 0)
            break;
        got += r;
    }
    wait(NULL);
    printf("%lld\n", got);
    return got == total ? 0 : 1;
}
