#!/usr/bin/python3
"""A scripted HTTP/1.1 server that answers what well-behaved servers never send.

    fault_server.py DIR

Listens on 127.0.0.1 on a port the system picks and writes it to DIR/port once it accepts. The
request path chooses the behaviour: /case/NAME (any query is ignored). A scripted case plays its
steps (bytes, pauses, one byte at a time) and then closes the connection, or keeps it open for the
next request when the case says so. The interactive cases read the request body and echo it. Unknown
names get a 404. Standard library only.
"""

import os
import socket
import socketserver
import struct
import sys
import time


def chunked(*pieces, trailers=b""):
    """A chunked body of the given pieces, the last chunk and the trailer block."""
    out = b"".join(b"%x\r\n%s\r\n" % (len(p), p) for p in pieces)
    return out + b"0\r\n" + trailers + b"\r\n"


def split_cycling(data, sizes):
    """Cuts data into pieces of the given sizes, used in turn."""
    out, at, i = [], 0, 0
    while at < len(data):
        out.append(data[at : at + sizes[i % len(sizes)]])
        at += sizes[i % len(sizes)]
        i += 1
    return out


class Pause:
    """Waits before the next step, so that what follows arrives in a later read."""

    def __init__(self, seconds):
        self.seconds = seconds


class Trickle:
    """Sends the bytes one per segment."""

    def __init__(self, data):
        self.data = data


class Case:
    def __init__(self, *steps, keep_open=False):
        self.steps = steps
        self.keep_open = keep_open


CHUNKED_HEAD = b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
# The longest trailer line the client's 4096-byte trailer buffer holds: the line, its CR LF and a NUL.
TRAILER_FITS = b"X-Big: " + b"t" * (4093 - 7)

CASES = {
    # status lines
    "status_no_reason": Case(b"HTTP/1.1 200\r\nContent-Length: 2\r\n\r\nok"),
    "status_http10": Case(b"HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok", keep_open=True),
    "status_http12": Case(b"HTTP/1.2 200 OK\r\nContent-Length: 2\r\n\r\nok"),
    "status_http2": Case(b"HTTP/2 200 \r\nContent-Length: 2\r\n\r\nok"),
    "status_http4": Case(b"HTTP/4 200 OK\r\nContent-Length: 2\r\n\r\nok"),
    "status_letters": Case(b"HTTP/1.1 2OO OK\r\nContent-Length: 2\r\n\r\nok"),
    "status_short": Case(b"HTTP/1.1 20\r\n\r\n"),
    "status_below_100": Case(b"HTTP/1.1 099 Odd\r\nContent-Length: 2\r\n\r\nok"),
    "status_lowercase": Case(b"http/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"),
    "status_icy": Case(b"ICY 200 OK\r\nicy-name: test\r\n\r\nstream"),
    "status_leading_blank": Case(b"  HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"),
    "http09": Case(b"plain body without any head\n"),
    "empty_reply": Case(),
    "garbage_after_1xx": Case(b"HTTP/1.1 100 Continue\r\n\r\nGARBAGE\r\n\r\n"),
    # header lines
    "no_colon": Case(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nNoColonHere\r\n\r\nok"),
    "obs_fold": Case(b"HTTP/1.1 200 OK\r\nX-Folded: first\r\n  second\r\n\tthird\r\nContent-Length: 2\r\n\r\nok"),
    "fold_first": Case(b"HTTP/1.1 200 OK\r\n  folded without a header\r\nContent-Length: 2\r\n\r\nok"),
    "nul_header": Case(b"HTTP/1.1 200 OK\r\nX-Nul: a\x00b\r\nContent-Length: 2\r\n\r\nok"),
    "nul_status": Case(b"HTTP/1.1 200 O\x00K\r\nContent-Length: 2\r\n\r\nok"),
    "bare_lf": Case(b"HTTP/1.1 200 OK\nX-Lf: yes\nContent-Length: 2\n\nok"),
    "cr_only": Case(b"HTTP/1.1 200 OK\rContent-Length: 2\r\rok"),
    "cr_inside": Case(b"HTTP/1.1 200 OK\r\nX-Cr: a\rb\r\nContent-Length: 2\r\n\r\nok"),
    # header lines of 102399 bytes (the longest the client takes) and 102400 bytes, CR LF included
    "line_at_limit": Case(b"HTTP/1.1 200 OK\r\nX-Big: " + b"h" * (102399 - 9) + b"\r\nContent-Length: 2\r\n\r\nok"),
    "line_over_limit": Case(b"HTTP/1.1 200 OK\r\nX-Big: " + b"h" * (102400 - 9) + b"\r\nContent-Length: 2\r\n\r\nok"),
    # 1000 header lines of 400 bytes each
    "many_lines": Case(
        b"HTTP/1.1 200 OK\r\n"
        + b"".join(b"X-Line-%04d: %s\r\n" % (i, b"v" * 385) for i in range(1000))
        + b"Content-Length: 2\r\n\r\nok"
    ),
    "headers_cut": Case(b"HTTP/1.1 200 OK\r\nContent-Le"),
    "headers_cut_after_line": Case(b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n"),
    "status_cut": Case(b"HTTP/1.1 20"),
    # 1xx
    "informational": Case(
        b"HTTP/1.1 100 Continue\r\n\r\n"
        b"HTTP/1.1 103 Early Hints\r\nLink: </style.css>; rel=preload\r\n\r\n"
        b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfinal"
    ),
    "many_100": Case(
        b"HTTP/1.1 100 Continue\r\n\r\n" * 3,
        Pause(0.05),
        b"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfinal",
    ),
    # Content-Length
    "body_short": Case(b"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhello"),
    "body_cut_late": Case(b"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhel", Pause(0.05), b"lo"),
    "body_long": Case(b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhelloEXTRA BYTES"),
    "body_long_keep": Case(b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhelloEXTRA BYTES", keep_open=True),
    "body_long_late": Case(
        b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", Pause(0.1), b"EXTRA BYTES", keep_open=True
    ),
    "cl_duplicate": Case(b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\nhello", keep_open=True),
    "cl_conflict": Case(b"HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 5\r\n\r\nhello"),
    "cl_conflict_list": Case(b"HTTP/1.1 200 OK\r\nContent-Length: 5, 3\r\n\r\nhello"),
    "cl_invalid": Case(b"HTTP/1.1 200 OK\r\nContent-Length: 5x\r\n\r\nhello"),
    "cl_negative": Case(b"HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\nhello"),
    "cl_overflow": Case(b"HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551616\r\n\r\nuntil close"),
    "cl_and_chunked": Case(
        b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked(b"hello")
    ),
    "close_delimited": Case(b"HTTP/1.1 200 OK\r\n\r\nuntil", Pause(0.05), b" the close"),
    "close_delimited_10": Case(b"HTTP/1.0 200 OK\r\n\r\nold style"),
    "redirect_close": Case(
        b"HTTP/1.1 302 Found\r\nLocation: /case/keepalive\r\nConnection: close\r\nContent-Length: 9\r\n\r\nmoved 302"
    ),
    "keepalive": Case(b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nagain", keep_open=True),
    "keepalive_10": Case(
        b"HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 2\r\n\r\nok", keep_open=True
    ),
    "conn_close": Case(b"HTTP/1.1 200 OK\r\nConnection: Keep-Alive, close\r\nContent-Length: 2\r\n\r\nok", keep_open=True),
    "not_modified": Case(b"HTTP/1.1 304 Not Modified\r\nContent-Length: 7\r\n\r\n", keep_open=True),
    # what a HEAD request is answered with: the length of a body that is not sent
    "head_length": Case(b"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n", keep_open=True),
    # a response where none belongs after one that has no body
    "no_content_extra": Case(
        b"HTTP/1.1 204 No Content\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nFAKE!", keep_open=True
    ),
    "length_zero": Case(b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", keep_open=True),
    "not_found": Case(b"HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\nnope", keep_open=True),
    "no_content": Case(b"HTTP/1.1 204 No Content\r\nContent-Length: 7\r\n\r\n", keep_open=True),
    # chunked framing
    "chunk_ok": Case(CHUNKED_HEAD + chunked(b"hello", b" world"), keep_open=True),
    "chunk_16_digits": Case(CHUNKED_HEAD + b"0000000000000005\r\nhello\r\n0\r\n\r\n"),
    "chunk_17_digits": Case(CHUNKED_HEAD + b"00000000000000005\r\nhello\r\n0\r\n\r\n"),
    "chunk_not_hex": Case(CHUNKED_HEAD + b"zz\r\nhello\r\n0\r\n\r\n"),
    "chunk_empty_size": Case(CHUNKED_HEAD + b"\r\nhello\r\n0\r\n\r\n"),
    "chunk_max_size": Case(CHUNKED_HEAD + b"7fffffffffffffff\r\nhello"),
    "chunk_overflow": Case(CHUNKED_HEAD + b"8000000000000000\r\nhello\r\n0\r\n\r\n"),
    "chunk_overflow_ff": Case(CHUNKED_HEAD + b"ffffffffffffffff\r\nhello\r\n0\r\n\r\n"),
    "chunk_malformed": Case(CHUNKED_HEAD + b"5\r\nhelloX\r\n0\r\n\r\n"),
    "chunk_bad_stop": Case(CHUNKED_HEAD + b"5\r\nhello\r\n0\r\n\rX"),
    "chunk_extension": Case(CHUNKED_HEAD + b"5;ext=1;name=\"quoted\"\r\nhello\r\n0;last\r\n\r\n"),
    "chunk_trailers": Case(
        b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: X-Sum, X-Note\r\n\r\n"
        + chunked(b"hello", trailers=b"X-Sum: 5\r\nX-Note: trailing\r\n"),
        keep_open=True,
    ),
    "chunk_trailer_fits": Case(CHUNKED_HEAD + chunked(b"hello", trailers=TRAILER_FITS + b"\r\n")),
    "chunk_trailer_huge": Case(CHUNKED_HEAD + chunked(b"hello", trailers=TRAILER_FITS + b"t\r\n")),
    "chunk_trailer_bad_end": Case(CHUNKED_HEAD + b"5\r\nhello\r\n0\r\nX-T: 1\rZ"),
    # a chunked body and its trailers in separate segments, for pausing in the middle of it
    "chunk_segments": Case(
        b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nX-First: 1\r\n\r\n5\r\nhello\r\n",
        Pause(0.02),
        b"6\r\n world\r\n3\r\n, a\r\n",
        Pause(0.02),
        b"5\r\ngain!\r\n0\r\nX-Sum: 19\r\nX-Note: end\r\n\r\n",
        keep_open=True,
    ),
    # 700 kB in chunks of every size from 1 byte to more than the client reads at once
    "chunk_large": Case(
        b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
        + chunked(*split_cycling(b"".join(b"%06d," % i for i in range(100000)), (1, 100, 4095, 16384, 70000, 3)),
                  trailers=b"X-Done: yes\r\n"),
        keep_open=True,
    ),
    "chunk_cut": Case(CHUNKED_HEAD + b"5\r\nhel"),
    "chunk_cut_in_size": Case(CHUNKED_HEAD + b"5\r\nhello\r\n1"),
    "chunk_leftovers": Case(CHUNKED_HEAD + chunked(b"hello") + b"stray bytes"),
    "chunk_leftovers_keep": Case(CHUNKED_HEAD + chunked(b"hello") + b"HTTP/1.1 200 OK\r\n", keep_open=True),
    # one byte per segment: any split of a response gives the same result
    "trickle_chunked": Case(
        Trickle(
            b"HTTP/1.1 100 Continue\r\n\r\n"
            b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nX-Slow: yes\r\n\r\n"
            + chunked(b"one ", b"byte ", b"at a time", trailers=b"X-Done: 1\r\n")
        )
    ),
    "trickle_length": Case(Trickle(b"HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\nhello there")),
}


class BadRequest(Exception):
    pass


class Handler(socketserver.BaseRequestHandler):
    def setup(self):
        self.request.settimeout(20)
        self.request.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.pending = bytearray()  # received, not yet taken (appending to it stays cheap)
        self.served = 0  # requests read on this connection

    def recv_more(self):
        data = self.request.recv(65536)
        if not data:
            raise EOFError
        self.pending += data

    def read_until(self, sep, limit=1 << 20):
        while sep not in self.pending:
            if len(self.pending) > limit:
                raise BadRequest("line too long")
            self.recv_more()
        i = self.pending.index(sep) + len(sep)
        out = bytes(self.pending[:i])
        del self.pending[:i]
        return out

    def read_exact(self, n):
        while len(self.pending) < n:
            self.recv_more()
        out = bytes(self.pending[:n])
        del self.pending[:n]
        return out

    def read_head(self):
        head = self.read_until(b"\r\n\r\n")
        lines = head[:-4].split(b"\r\n")
        parts = lines[0].split(b" ")
        if len(parts) != 3 or not parts[2].startswith(b"HTTP/1."):
            raise BadRequest("bad request line")
        headers = []
        for line in lines[1:]:
            name, sep, value = line.partition(b":")
            if not sep or not name or name != name.strip():
                raise BadRequest("bad header line")
            headers.append((name.decode("latin-1"), value.strip()))
        return parts[0], parts[1], headers

    def read_body(self, headers):
        """The request body with its framing and trailers; chunk syntax is checked strictly."""
        te = [v for n, v in headers if n.lower() == "transfer-encoding"]
        cl = [v for n, v in headers if n.lower() == "content-length"]
        if te:
            if te != [b"chunked"] or cl:
                raise BadRequest("unexpected framing")
            body = b""
            while True:
                size_line = self.read_until(b"\r\n")[:-2]
                if not size_line or any(c not in b"0123456789abcdef" for c in size_line):
                    raise BadRequest("bad chunk size line %r" % size_line)
                size = int(size_line, 16)
                if size == 0:
                    break
                body += self.read_exact(size)
                if self.read_exact(2) != b"\r\n":
                    raise BadRequest("chunk data not followed by CRLF")
            trailers = []
            while True:
                line = self.read_until(b"\r\n")[:-2]
                if not line:
                    break
                if b": " not in line:
                    raise BadRequest("bad trailer")
                trailers.append(line)
            return body, b"chunked", trailers
        if cl:
            if len(set(cl)) != 1:
                raise BadRequest("conflicting lengths")
            return self.read_exact(int(cl[0])), b"length", []
        return b"", b"none", []

    def discard(self, n):
        """Reads and drops n bytes."""
        while len(self.pending) < n:
            n -= len(self.pending)
            self.pending.clear()
            self.recv_more()
        del self.pending[:n]

    def drain(self):
        """Reads and drops everything until the client closes, so that closing sends no reset."""
        try:
            while True:
                self.pending.clear()
                self.recv_more()
        except (EOFError, ConnectionError, socket.timeout):
            pass

    def send(self, data):
        self.request.sendall(data)

    def respond(self, status, body, extra=()):
        head = [b"HTTP/1.1 " + status, b"Content-Length: %d" % len(body)]
        head.extend(extra)
        self.send(b"\r\n".join(head) + b"\r\n\r\n" + body)

    def echo(self, method, headers):
        """Reads the body and answers with it; the response's X-Echo-* headers tell how it came."""
        try:
            body, framing, trailers = self.read_body(headers)
        except BadRequest as e:
            self.respond(b"400 Bad Request", str(e).encode())
            return False
        extra = [b"X-Echo-Method: " + method, b"X-Echo-Framing: " + framing]
        extra.extend(b"X-Echo-Header: " + n.encode("latin-1") + b": " + v for n, v in headers)
        extra.extend(b"X-Echo-Trailer: " + t for t in trailers)
        self.respond(b"200 OK", body, extra)
        return True

    def play(self, case):
        for step in case.steps:
            if isinstance(step, Pause):
                time.sleep(step.seconds)
            elif isinstance(step, Trickle):
                for i in range(len(step.data)):
                    self.send(step.data[i : i + 1])
                    time.sleep(0.0005)
            else:
                self.send(step)
        return case.keep_open

    def answer(self, name, method, headers):
        """Answers one request; returns whether the connection stays open."""
        expects = any(n.lower() == "expect" and b"100-continue" in v.lower() for n, v in headers)
        if name in CASES:
            return self.play(CASES[name])
        if name == "echo":
            return self.echo(method, headers)
        if name == "continue":
            # Honours the expectation, twice over, with an early hint in between.
            if expects:
                self.send(b"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n")
            return self.echo(method, headers)
        if name == "refuse_expect":
            # 417 to a request that waits for 100; its body is never read, the client must ask again.
            if expects:
                self.respond(b"417 Expectation Failed", b"no expectations here")
                return True
            return self.echo(method, headers)
        if name == "refuse_midway":
            # Takes the expectation, reads part of the body, then refuses it: the client must give up
            # this connection and send it all again, without asking, on a fresh one.
            if expects:
                self.send(b"HTTP/1.1 100 Continue\r\n\r\n")
                while len(self.pending) < 65536:
                    self.recv_more()
                self.respond(b"417 Expectation Failed", b"changed my mind")
                self.drain()
                return False
            return self.echo(method, headers)
        if name == "error_early":
            # Refuses the upload at once and reads nothing for a while, so that the client sees the
            # answer with most of the body still to send; then takes what it still sends.
            self.respond(b"403 Forbidden", b"nope")
            time.sleep(0.2)
            length = [int(v) for n, v in headers if n.lower() == "content-length"]
            if length:
                self.discard(length[0])
                return True
            self.drain()
            return False
        if name == "ignore_expect":
            # Never answers the expectation: the client sends the body once it has waited long enough.
            return self.echo(method, headers)
        if name == "reset_reused":
            # The first request on a connection is answered and the connection kept; a later one on
            # it gets a TCP reset instead of an answer.
            if self.served > 1:
                self.request.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                self.request.close()
                return False
            self.respond(b"200 OK", b"fresh")
            return True
        self.respond(b"404 Not Found", b"no such case")
        return True

    def handle(self):
        try:
            while True:
                method, target, headers = self.read_head()
                self.served += 1
                path = target.split(b"?", 1)[0].decode("latin-1")
                name = path[len("/case/") :] if path.startswith("/case/") else ""
                if not self.answer(name, method, headers):
                    break
        except (EOFError, ConnectionError, socket.timeout):
            pass
        except BadRequest as e:
            try:
                self.respond(b"400 Bad Request", str(e).encode())
            except OSError:
                pass
        try:
            self.request.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass  # reset or closed already


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    request_queue_size = 128


def main():
    directory = sys.argv[1]
    server = Server(("127.0.0.1", 0), Handler)
    tmp = os.path.join(directory, "port.tmp")
    with open(tmp, "w") as f:
        f.write("%d\n" % server.server_address[1])
    os.rename(tmp, os.path.join(directory, "port"))
    server.serve_forever()


if __name__ == "__main__":
    main()
