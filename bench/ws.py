#!/usr/bin/python3
"""The WebSocket benchmark: small binary messages echoed (round trips) and a large stream of binary
frames one way (server to client), on loopback, by libtelk (CONNECT_ONLY 2 with telk_ws_send and
telk_ws_recv), by a raw-socket client that frames by hand (the limit) and by the websockets package's
client (Debian python3-websockets, the floor).

    python3 bench/ws.py [--rounds N] [--messages N] [--bytes N] [--bin DIR]

The server is a threaded Python server of this script: "/echo" answers every frame with the same
payload, "/sink" sends --bytes of payload in 1 MiB frames. Each run's client CPU time (user + system,
from wait4) is kept; the table shows medians: microseconds of client CPU per message and CPU seconds
per GiB. Not part of the test suite; docs/PERFORMANCE.md explains the figures.
"""

import argparse
import base64
import hashlib
import os
import socket
import socketserver
import statistics
import struct
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
GIB = 1 << 30
GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
CHUNK = 1 << 20


class Handler(socketserver.StreamRequestHandler):
    def handle(self):
        self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        lines = []
        while True:
            line = self.rfile.readline()
            if not line or line in (b"\r\n", b"\n"):
                break
            lines.append(line.decode("latin-1").strip())
        if not lines:
            return
        path = lines[0].split(" ")[1]
        key = next((l.split(":", 1)[1].strip() for l in lines if l.lower().startswith("sec-websocket-key:")), "")
        accept = base64.b64encode(hashlib.sha1(key.encode() + GUID).digest()).decode()
        self.wfile.write(("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          "Sec-WebSocket-Accept: %s\r\n\r\n" % accept).encode())
        self.wfile.flush()
        if path.startswith("/sink"):
            frame = b"\x82\x7f" + struct.pack("!Q", CHUNK) + b"\x5a" * CHUNK
            left = self.server.sink_bytes
            while left > 0:
                self.wfile.write(frame)
                left -= CHUNK
            self.wfile.flush()
            time.sleep(0.5)
            return
        r = self.rfile
        while True:
            h = r.read(2)
            if len(h) < 2:
                return
            n = h[1] & 0x7F
            if n == 126:
                n = struct.unpack("!H", r.read(2))[0]
            elif n == 127:
                n = struct.unpack("!Q", r.read(8))[0]
            mask = r.read(4)
            data = bytes(c ^ mask[i % 4] for i, c in enumerate(r.read(n)))
            if h[0] & 0x0F == 8:
                return
            self.wfile.write(bytes([0x82, n]) + data if n < 126 else bytes([0x82, 126]) + struct.pack("!H", n) + data)
            self.wfile.flush()


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


PY_CLIENT = r'''
import asyncio, sys, websockets
async def main(mode, url, count):
    async with websockets.connect(url, max_size=2**24, compression=None) as ws:
        if mode == "echo":
            msg = b"0123456789abcdef"
            for _ in range(count):
                await ws.send(msg)
                assert await ws.recv() == msg
        else:
            got = 0
            while got < count:
                got += len(await ws.recv())
asyncio.run(main(sys.argv[1], sys.argv[2], int(sys.argv[3])))
'''


def run(argv):
    proc = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(proc.pid, 0)
    err = proc.stderr.read().decode(errors="replace")
    proc.stderr.close()
    if os.waitstatus_to_exitcode(status) != 0:
        sys.stderr.write("bench: %s failed: %s\n" % (argv[0], err.strip()[:300]))
        return None
    return usage.ru_utime + usage.ru_stime


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--messages", type=int, default=100000)
    ap.add_argument("--bytes", type=int, default=GIB)
    ap.add_argument("--bin", default=os.path.join(HERE, "..", "build", "bench", "bin"))
    a = ap.parse_args()
    srv = Server(("127.0.0.1", 0), Handler)
    srv.sink_bytes = a.bytes
    threading.Thread(target=srv.serve_forever, daemon=True).start()
    port = srv.server_address[1]
    base = "ws://127.0.0.1:%d" % port
    clients = [
        ("raw socket (limit)", lambda m, n: [os.path.join(a.bin, "ws_raw"), m, "127.0.0.1", str(port), str(n)]),
        ("libtelk", lambda m, n: [os.path.join(a.bin, "ws_telk"), m, "%s/%s" % (base, m), str(n)]),
        ("python websockets", lambda m, n: ["/usr/bin/python3", "-c", PY_CLIENT, m, "%s/%s" % (base, m), str(n)]),
    ]
    print("| client | CPU µs per message (echo) | CPU s per GiB (one way) |")
    print("|---|---|---|")
    for name, argv in clients:
        echo = [run(argv("echo", a.messages)) for _ in range(a.rounds)]
        sink = [run(argv("sink", a.bytes)) for _ in range(a.rounds)]
        if None in echo or None in sink:
            print("| %s | failed | failed |" % name)
            continue
        print("| %s | %.1f | %.2f |" % (name, statistics.median(echo) / a.messages * 1e6,
                                        statistics.median(sink) / (a.bytes / GIB)))
        sys.stdout.flush()


main()
