#!/usr/bin/python3
"""A scripted FTP server for the replies a well-behaved server never sends.

    odd_ftp_server.py DIR

Listens on 127.0.0.1 on a port the system picks and writes it to DIR/port once it accepts. The user
name of the login chooses the case (USER NAME); every case serves one file, "file.txt", whose
contents are FILE_DATA. Each connection runs in a thread of its own. Standard library only.
"""

import os
import socket
import socketserver
import sys
import threading
import time

FILE_DATA = b"the odd server's file\n" * 50


class Session(socketserver.StreamRequestHandler):
    def send(self, text):
        self.wfile.write(text.encode() + b"\r\n")
        self.wfile.flush()

    def command(self):
        line = self.rfile.readline()
        if not line:
            return None, ""
        line = line.decode("latin-1").rstrip("\r\n")
        verb, _, arg = line.partition(" ")
        return verb.upper(), arg

    def open_passive(self):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(1)
        return self.listener.getsockname()[1]

    def data_conn(self):
        if self.active:
            s = socket.socket()
            s.connect(self.active)
            return s
        s, _ = self.listener.accept()
        return s

    def handle(self):
        self.case = ""
        self.listener = None
        self.active = None
        greeting = "220-Welcome to the odd server\r\n220-second line\r\n220 ready"
        self.send(greeting)
        while True:
            verb, arg = self.command()
            if verb is None:
                return
            if not self.step(verb, arg):
                return

    def step(self, verb, arg):
        case = self.case
        if verb == "USER":
            self.case = arg
            self.send("331 password please")
        elif verb == "PASS":
            self.send("230 logged in")
        elif verb == "PWD":
            if case == "pwd-unterminated":
                self.send('257 "/home/with-no-end is the current directory')
            else:
                self.send('257 "/"')
        elif verb == "CWD":
            if case == "421":
                self.send("421 Timeout, closing control connection")
                return False
            self.send("250 ok")
        elif verb == "EPSV":
            if case in ("epsv-refused", "pasv-other-ip"):
                self.send("500 EPSV not understood")
            elif case == "bad-epsv":
                self.send("229 Entering Extended Passive Mode (|||99999|)")
            else:
                self.send("229 Entering Extended Passive Mode (|||%d|)" % self.open_passive())
        elif verb == "PASV":
            port = self.open_passive()
            if case == "bad-pasv":
                self.send("227 Entering Passive Mode, but no numbers")
            elif case == "pasv-other-ip":
                self.send("227 Entering Passive Mode (10,9,8,7,%d,%d)" % (port >> 8, port & 255))
            else:
                self.send("227 Entering Passive Mode (127,0,0,1,%d,%d)" % (port >> 8, port & 255))
        elif verb in ("EPRT", "PORT"):
            if verb == "EPRT":
                parts = arg.split(arg[0])
                self.active = (parts[2], int(parts[3]))
            else:
                n = arg.split(",")
                self.active = (".".join(n[:4]), int(n[4]) * 256 + int(n[5]))
            self.send("200 ok")
        elif verb == "AUTH":
            self.send("500 no TLS here")
        elif verb == "PRET":
            self.send("200 ready" if case == "pret-ok" else "550 PRET refused")
        elif verb == "TYPE":
            self.send("200 type set")
        elif verb == "SIZE":
            if case == "slow-body-nosize":
                self.send("502 SIZE not implemented")
            else:
                self.send("213 %d" % len(FILE_DATA))
        elif verb == "RETR":
            self.retr(case)
        elif verb == "QUIT":
            self.send("221 bye")
            return False
        else:
            self.send("500 unknown command")
        return True

    def retr(self, case):
        if case == "425":
            self.send("425 Can't open data connection")
            return
        if case == "foreign-active":
            # First from another loopback address, which the client must turn away, then properly.
            intruder = socket.socket()
            intruder.bind(("127.0.0.2", 0))
            intruder.connect(self.active)
            time.sleep(0.2)
            intruder.close()
        if case == "slow-body-nosize":
            self.send("150 Opening BINARY mode data connection for file.txt")
        else:
            self.send("150 Opening BINARY mode data connection for file.txt (%d bytes)" % len(FILE_DATA))
        data = self.data_conn()
        if case == "ascii-split":
            # CR and LF of one line end in separate reads, and a lone CR.
            for piece in (b"one\r", b"\ntwo\r", b"\nthree\rfour\r\n", b"five\r"):
                data.sendall(piece)
                time.sleep(0.05)
            data.close()
            self.send("226 Transfer complete")
            return
        if case.startswith("slow-body"):
            # The body in pieces with pauses between them, so the client's reads find nothing waiting.
            for i in range(0, len(FILE_DATA), 200):
                data.sendall(FILE_DATA[i:i + 200])
                time.sleep(0.03)
            data.close()
            self.send("226 Transfer complete")
            return
        if case == "426":
            data.sendall(FILE_DATA[:100])
            data.close()
            self.send("426 Connection closed; transfer aborted")
            return
        data.sendall(FILE_DATA)
        data.close()
        if case == "no-226":
            return  # the final reply never comes
        self.send("226 Transfer complete")


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    run_dir = sys.argv[1]
    server = Server(("127.0.0.1", 0), Session)
    port = server.server_address[1]
    tmp = os.path.join(run_dir, "port.tmp")
    with open(tmp, "w") as f:
        f.write("%d\n" % port)
    os.rename(tmp, os.path.join(run_dir, "port"))
    server.serve_forever()


if __name__ == "__main__":
    main()
