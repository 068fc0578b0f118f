#!/usr/bin/python3
"""A scripted SMTP and POP3 server for the replies a well-behaved server never sends.

    odd_mail_server.py DIR

Listens on 127.0.0.1 on two ports the system picks, SMTP first, and writes them to DIR/port and
DIR/port_pop3 once they accept. The SMTP case is chosen by the EHLO domain (the URL path), the POP3
case is fixed. Each connection runs in a thread of its own. Standard library only.
"""

import os
import socketserver
import sys
import threading


class Line(socketserver.StreamRequestHandler):
    def send(self, data):
        self.wfile.write(data)
        self.wfile.flush()

    def line(self):
        got = self.rfile.readline()
        return None if not got else got.decode("latin-1").rstrip("\r\n")


class Smtp(Line):
    # EHLO domains:
    #   bytes-after-starttls  the 220 answer to STARTTLS and more bytes in one write
    #   no-ehlo               502 to EHLO (HELO is accepted)
    #   endless               a continuation line that never ends the EHLO answer (then the close)
    #   oauth                 offers XOAUTH2 and OAUTHBEARER; a bearer "good" succeeds
    def handle(self):
        self.send(b"220 odd smtp\r\n")
        case = ""
        while True:
            cmd = self.line()
            if cmd is None:
                return
            verb, _, arg = cmd.partition(" ")
            verb = verb.upper()
            if verb == "EHLO":
                case = arg
                if case == "no-ehlo":
                    self.send(b"502 no EHLO here\r\n")
                elif case == "endless":
                    self.send(b"250-odd\r\n" + b"250-" + b"x" * 100000)
                    return
                elif case == "oauth":
                    self.send(b"250-odd\r\n250 AUTH XOAUTH2 OAUTHBEARER\r\n")
                else:
                    self.send(b"250-odd\r\n250 STARTTLS\r\n")
            elif verb == "HELO":
                self.send(b"250 hello\r\n")
            elif verb == "STARTTLS":
                if case == "bytes-after-starttls":
                    self.send(b"220 go ahead\r\n250 injected before the handshake\r\n")
                else:
                    self.send(b"454 not now\r\n")
            elif verb == "AUTH":
                mech, _, ir = arg.partition(" ")
                import base64
                text = base64.b64decode(ir) if ir else b""
                if b"auth=Bearer good\x01" in text:
                    self.send(b"235 welcome\r\n")
                elif mech == "OAUTHBEARER":
                    self.send(b"334 " + base64.b64encode(b'{"status":"invalid_token"}') + b"\r\n")
                    if self.line() is None:
                        return
                    self.send(b"535 refused\r\n")
                else:
                    self.send(b"535 refused\r\n")
            elif verb == "QUIT":
                self.send(b"221 bye\r\n")
                return
            else:
                self.send(b"250 ok\r\n")


class Pop3(Line):
    # The greeting's bracketed token has no "@" (so no APOP); CAPA offers STLS and USER; STLS is
    # answered with more bytes in the same write; RETR answers a stuffed body a byte at a time.
    def handle(self):
        self.send(b"+OK odd pop3 <1.2.odd>\r\n")
        user = ""
        while True:
            cmd = self.line()
            if cmd is None:
                return
            verb, _, arg = cmd.partition(" ")
            verb = verb.upper()
            if verb == "CAPA":
                self.send(b"+OK\r\nSTLS\r\nUSER\r\n.\r\n")
            elif verb == "USER":
                user = arg
                self.send(b"+OK\r\n")
            elif verb == "PASS":
                self.send(b"+OK in\r\n")
            elif verb == "STLS":
                self.send(b"+OK go\r\n+OK injected\r\n")
            elif verb == "RETR":
                self.send(b"+OK message\r\n")
                for b in b"A\r\n..B\r\n..\r\n.\r\n":
                    self.send(bytes([b]))
            elif verb == "QUIT":
                self.send(b"+OK bye\r\n")
                return
            else:
                self.send(b"+OK\r\n")


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    d = sys.argv[1]
    smtp = Server(("127.0.0.1", 0), Smtp)
    pop3 = Server(("127.0.0.1", 0), Pop3)
    threading.Thread(target=pop3.serve_forever, daemon=True).start()
    with open(os.path.join(d, "port_pop3.tmp"), "w") as f:
        f.write(str(pop3.server_address[1]))
    os.rename(os.path.join(d, "port_pop3.tmp"), os.path.join(d, "port_pop3"))
    with open(os.path.join(d, "port.tmp"), "w") as f:
        f.write(str(smtp.server_address[1]))
    os.rename(os.path.join(d, "port.tmp"), os.path.join(d, "port"))
    smtp.serve_forever()


main()
