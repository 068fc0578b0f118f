"""A scripted HTTP/1.1 server that parses multipart/form-data bodies with Python's email package.

Usage: form_server.py DIR. Listens on 127.0.0.1 on a port the system picks and writes it to DIR/port.
POST /parse answers one line per part: name, file name, content type, Content-Transfer-Encoding and
the decoded content in hex, separated by "|", after a first line "framing=<length|chunked>". POST
/r307 reads the body and redirects to /parse with 307. GET /odd-headers answers with a 103 first,
then a chunked body with duplicate and folded headers and two trailers (for the header queries).
"""
import email.parser
import email.policy
import http.server
import os
import sys


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def read_body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            body = b""
            while True:
                size = int(self.rfile.readline().split(b";")[0], 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return body, "chunked"
                body += self.rfile.read(size)
                self.rfile.readline()
        return self.rfile.read(int(self.headers.get("Content-Length", "0"))), "length"

    def answer(self, status, text, extra=()):
        data = text.encode()
        self.send_response(status)
        for k, v in extra:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        if self.path != "/odd-headers":
            self.answer(404, "no\n")
            return
        self.wfile.write(b"HTTP/1.1 103 Early Hints\r\nLink: </a.css>; rel=preload\r\n\r\n"
                         b"HTTP/1.1 200 OK\r\nSet-Cookie: a=1\r\nX-Fold: one\r\n   two  \r\n"
                         b"Set-Cookie: b=2\r\nTransfer-Encoding: chunked\r\nTrailer: X-Sum\r\n\r\n"
                         b"5\r\nhello\r\n0\r\nX-Sum: 42\r\nX-Last: yes\r\n\r\n")

    def do_POST(self):
        body, framing = self.read_body()
        if self.path == "/r307":
            self.answer(307, "again\n", [("Location", "/parse")])
            return
        head = "Content-Type: " + self.headers.get("Content-Type", "") + "\r\n\r\n"
        msg = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(head.encode() + body)
        lines = ["framing=" + framing]
        for part in msg.iter_parts():
            sub = list(part.iter_parts()) if part.is_multipart() else [part]
            for p in sub:
                payload = p.get_payload(decode=True) or b""
                lines.append("|".join([
                    part.get_param("name", header="content-disposition") or "",
                    p.get_filename() or "",
                    p.get_content_type() if p.get("Content-Type") else "",
                    p.get("Content-Transfer-Encoding", ""),
                    payload.hex(),
                ]))
        self.answer(200, "\n".join(lines) + "\n")


def main():
    directory = sys.argv[1]
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    tmp = os.path.join(directory, "port.tmp")
    with open(tmp, "w") as f:
        f.write(str(server.server_address[1]))
    os.rename(tmp, os.path.join(directory, "port"))
    server.serve_forever()


if __name__ == "__main__":
    main()
