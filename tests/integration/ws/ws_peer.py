#!/usr/bin/python3
"""WebSocket peers for the integration tests: an echo server built on the websockets package, and a
scripted server that answers the upgrade and sends frames by hand for the cases a real server will not
produce. Writes "ECHO_PORT SCRIPT_PORT" to DIR/ports once both listen."""
import asyncio
import base64
import hashlib
import os
import socket
import socketserver
import struct
import sys
import threading
import time

import websockets

GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


async def echo(ws, path=None):
    path = path or ws.path
    if path == "/close-first":
        await ws.close(4001, "bye")
        return
    if path == "/ping":
        pong = await ws.ping(b"are you there")
        try:
            await asyncio.wait_for(pong, 5)
            await ws.send("pong received")
        except asyncio.TimeoutError:
            await ws.send("no pong")
        return
    async for msg in ws:
        await ws.send(msg)


def frame(op, payload, fin=True):
    b0 = (0x80 if fin else 0) | op
    n = len(payload)
    if n < 126:
        head = struct.pack("!BB", b0, n)
    elif n < 65536:
        head = struct.pack("!BBH", b0, 126, n)
    else:
        head = struct.pack("!BBQ", b0, 127, n)
    return head + payload


def read_frame(f):
    """One client frame: (opcode, payload, mask), or None at the end."""
    h = f.read(2)
    if len(h) < 2:
        return None
    n = h[1] & 0x7F
    if n == 126:
        n = struct.unpack("!H", f.read(2))[0]
    elif n == 127:
        n = struct.unpack("!Q", f.read(8))[0]
    mask = f.read(4) if h[1] & 0x80 else b""
    data = f.read(n)
    if mask:
        data = bytes(c ^ mask[i % 4] for i, c in enumerate(data))
    return h[0] & 0x0F, data, mask


class Scripted(socketserver.StreamRequestHandler):
    def send(self, data, pause=False):
        self.wfile.write(data)
        self.wfile.flush()
        if pause:
            time.sleep(0.05)  # a separate read for the client

    def handle(self):
        lines = []
        while True:
            line = self.rfile.readline()
            if not line or line in (b"\r\n", b"\n"):
                break
            lines.append(line.decode("latin-1").strip())
        if not lines:
            return
        path = lines[0].split(" ")[1]
        key = ""
        for l in lines[1:]:
            name, _, value = l.partition(":")
            if name.lower() == "sec-websocket-key":
                key = value.strip()
        accept = base64.b64encode(hashlib.sha1(key.encode() + GUID).digest()).decode()
        upgrade = "Upgrade: websocket\r\n"
        conn = "Connection: Upgrade\r\n"
        if path == "/status-200":
            self.send(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nno")
            return
        if path == "/bad-accept":
            accept = base64.b64encode(b"x" * 20).decode()
        if path == "/no-upgrade":
            upgrade = ""
        head = "HTTP/1.1 101 Switching Protocols\r\n%s%sSec-WebSocket-Accept: %s\r\n\r\n" % (upgrade, conn, accept)
        if path == "/shapes":
            # Frames right behind the header block, in the same write.
            self.send(head.encode() + frame(1, b"a" * 300), pause=True)
            self.send(frame(2, bytes(range(256)) * 300), pause=True)  # 76800 bytes: a 64-bit length
            self.send(frame(1, b"frag", fin=False), pause=True)
            self.send(frame(9, b"between"), pause=True)  # a PING inside a fragmented message
            part = frame(0, b"ment", fin=True)
            self.send(part[:1], pause=True)
            self.send(part[1:], pause=True)
            got = read_frame(self.rfile)
            self.send(frame(1, b"pong:" + (got[1] if got and got[0] == 10 else b"none")))
            self.send(frame(2, b""))
            self.send(frame(8, struct.pack("!H", 1000) + b"done"))
            return
        if path == "/messages":
            self.send(head.encode() + frame(1, b"one") + frame(1, b"t", fin=False) + frame(9, b"x"))
            self.send(frame(0, b"wo") + frame(2, b"\x00\x01") + frame(8, struct.pack("!H", 1000)))
            read_frame(self.rfile)  # the PONG
            return
        if path == "/split-ping":
            ping = frame(9, b"0123456789" * 12)
            self.send(head.encode() + ping[:40], pause=True)
            self.send(ping[40:], pause=True)
            got = read_frame(self.rfile)
            ok = got and got[0] == 10 and got[1] == b"0123456789" * 12
            self.send(frame(1, b"ok" if ok else b"bad"))
            self.send(frame(8, struct.pack("!H", 1000)))
            return
        if path == "/masks":
            # Reports the masking keys of the client's frames until a CLOSE.
            self.send(head.encode())
            masks = []
            while True:
                got = read_frame(self.rfile)
                if not got:
                    return
                masks.append(got[2].hex())
                if got[0] == 8:
                    break
                self.send(frame(got[0] if got[0] in (1, 2) else 1, got[1]))
            self.send(frame(1, " ".join(masks).encode()))
            self.send(frame(8, got[1]))
            return
        if path == "/top-bit":
            self.send(head.encode() + b"\x82\x7f\x80" + b"\x00" * 7)
        elif path == "/big-ping":
            self.send(head.encode() + frame(9, b"p" * 126))
        elif path == "/masked":
            self.send(head.encode() + b"\x81\x85\x01\x02\x03\x04" + b"hello")
        elif path == "/frag-ping":
            self.send(head.encode() + frame(9, b"x", fin=False))
        else:
            self.send(head.encode())
        time.sleep(0.2)


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


async def main(dirname):
    srv = await websockets.serve(echo, "127.0.0.1", 0, max_size=2**24)
    echo_port = srv.sockets[0].getsockname()[1]
    scripted = Server(("127.0.0.1", 0), Scripted)
    threading.Thread(target=scripted.serve_forever, daemon=True).start()
    tmp = os.path.join(dirname, "ports.tmp")
    with open(tmp, "w") as f:
        f.write("%d %d\n" % (echo_port, scripted.server_address[1]))
    os.rename(tmp, os.path.join(dirname, "ports"))
    await asyncio.Future()


asyncio.run(main(sys.argv[1]))
