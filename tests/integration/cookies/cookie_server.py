#!/usr/bin/python3
"""A scripted HTTP/1.1 server that sets cookies of every shape and echoes the Cookie lines it gets.

    cookie_server.py DIR

Listens on 127.0.0.1 on a port the system picks and writes it to DIR/port once it accepts. The path
chooses the answer:
    /set/NAME     the Set-Cookie lines of the set NAME (SETS below), body "ok"
    /many/N       N Set-Cookie lines n0=0 ... n(N-1)=(N-1)
    anything else the request's Cookie header lines as the body ("-" when there are none)
Standard library only.
"""

import http.server
import os
import sys

SETS = {
    "shapes": [
        "plain=1",
        "wide=2; Domain=example.test",
        "dotted=3; Domain=.example.test; Path=/",
        "sub=4; Path=/sub",
        "secure=5; Secure",
        "only=6; HttpOnly",
        "gone=7; Max-Age=0",
        "later=8; Max-Age=3600",
        "dated=9; Expires=Fri, 01 Jan 2100 00:00:00 GMT",
        "old=10; Expires=Sun, 06 Nov 1994 08:49:37 GMT",
        "other=11; Domain=other.test",
        "suffix=12; Domain=test",
        "__Host-h=13; Path=/",
        "__Secure-s=14",
        "tab=a\tb",
        "empty=",
    ],
    "suffix": [
        "uk=1; Domain=co.uk",
        "site=2; Domain=example.co.uk",
    ],
    "local": [
        "__Host-lh=1; Secure; Path=/",
        "sec=2; Secure",
    ],
    "replace": [
        "plain=new",
    ],
}


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, body, cookies=()):
        self.send_response(200)
        for c in cookies:
            self.send_header("Set-Cookie", c)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        parts = self.path.split("?")[0].split("/")
        if len(parts) == 3 and parts[1] == "set" and parts[2] in SETS:
            return self.answer(b"ok", SETS[parts[2]])
        if len(parts) == 3 and parts[1] == "many" and parts[2].isdigit():
            n = int(parts[2])
            return self.answer(b"ok", ["n%d=%d" % (i, i) for i in range(n)])
        lines = self.headers.get_all("Cookie") or ["-"]
        self.answer("\n".join(lines).encode())


def main():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    port_file = os.path.join(sys.argv[1], "port")
    with open(port_file + ".new", "w") as f:
        f.write(str(server.server_address[1]))
    os.rename(port_file + ".new", port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
