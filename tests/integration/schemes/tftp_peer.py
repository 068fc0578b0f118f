"""A scripted TFTP server for the packets a real server does not send.

tftp_peer.py PORTFILE: binds a free port and writes it to PORTFILE. The file name of each read request chooses the reply; every reply comes from a
fresh socket (the transfer's port):
  dup       DATA 1 (512 bytes) twice, a foreign DATA 2 from another port, then the real short DATA 2
  smallblk  an OACK with blksize 4
  lossy     the first request of the name is ignored; the next gets DATA 1 of 5 bytes
  err       an ERROR packet with code 2 and a message
"""
import socket
import struct
import sys
import threading

seen = set()


def serve(name, client):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    s.settimeout(5)
    try:
        if name == "dup":
            block1 = bytes((i * 7) & 0xFF for i in range(512))
            s.sendto(struct.pack("!HH", 3, 1) + block1, client)
            s.recvfrom(600)
            s.sendto(struct.pack("!HH", 3, 1) + block1, client)
            s.recvfrom(600)
            foreign = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            foreign.bind(("127.0.0.1", 0))
            foreign.sendto(struct.pack("!HH", 3, 2) + b"FOREIGN", client)
            foreign.close()
            s.sendto(struct.pack("!HH", 3, 2) + b"tail", client)
            s.recvfrom(600)
        elif name == "smallblk":
            s.sendto(struct.pack("!H", 6) + b"blksize\x004\x00", client)
            s.recvfrom(600)
        elif name == "lossy":
            s.sendto(struct.pack("!HH", 3, 1) + b"hello", client)
            s.recvfrom(600)
        elif name == "err":
            s.sendto(struct.pack("!HH", 5, 2) + b"no way\x00", client)
    except OSError:
        pass
    finally:
        s.close()


def main():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    with open(sys.argv[1] + ".tmp", "w") as f:
        f.write(str(s.getsockname()[1]))
    import os
    os.rename(sys.argv[1] + ".tmp", sys.argv[1])
    while True:
        data, client = s.recvfrom(1024)
        if len(data) < 4 or struct.unpack("!H", data[:2])[0] != 1:
            continue
        name = data[2:].split(b"\x00")[0].decode(errors="replace")
        if name == "lossy" and name not in seen:
            seen.add(name)
            continue
        threading.Thread(target=serve, args=(name, client), daemon=True).start()


main()
