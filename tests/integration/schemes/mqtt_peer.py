"""A scripted MQTT broker for the replies a real broker does not send.

mqtt_peer.py PORT. Each connection: CONNECT is answered with CONNACK, then the SUBSCRIBE's topic
names what follows:
  disconnect   SUBACK, then the server's DISCONNECT
  longlen      SUBACK, then a PUBLISH whose remaining length has four bytes with the high bit set
  big          SUBACK, then a PUBLISH of 1000 bytes
  cut          SUBACK, then a PUBLISH announcing 100 bytes of which 10 come before the close
  badsuback    a SUBACK for another packet id
  ping         SUBACK, waits for PINGREQ, answers PINGRESP, then a PUBLISH of "pong" and DISCONNECT
  two          SUBACK, two PUBLISH packets split across writes, then DISCONNECT
"""
import socket
import sys
import threading
import time


def read_exact(c, n):
    data = b""
    while len(data) < n:
        chunk = c.recv(n - len(data))
        if not chunk:
            raise EOFError
        data += chunk
    return data


def read_packet(c):
    first = read_exact(c, 1)[0]
    value, shift = 0, 0
    while True:
        b = read_exact(c, 1)[0]
        value |= (b & 0x7F) << shift
        shift += 7
        if not b & 0x80:
            break
    return first, read_exact(c, value)


def publish(topic, message):
    body = len(topic).to_bytes(2, "big") + topic + message
    assert len(body) < 16384
    if len(body) < 128:
        return bytes([0x30, len(body)]) + body
    return bytes([0x30, (len(body) & 0x7F) | 0x80, len(body) >> 7]) + body


def serve(c):
    try:
        first, _ = read_packet(c)
        assert first == 0x10
        c.sendall(b"\x20\x02\x00\x00")
        first, body = read_packet(c)
        assert first == 0x82
        pid = body[:2]
        tlen = int.from_bytes(body[2:4], "big")
        topic = body[4:4 + tlen]
        suback = b"\x90\x03" + pid + b"\x00"
        name = topic.decode()
        if name == "badsuback":
            c.sendall(b"\x90\x03" + bytes([pid[0], pid[1] ^ 1]) + b"\x00")
        elif name == "disconnect":
            c.sendall(suback + b"\xe0\x00")
        elif name == "longlen":
            c.sendall(suback + b"\x30\xff\xff\xff\xff")
        elif name == "big":
            c.sendall(suback + publish(topic, b"x" * 990))
        elif name == "cut":
            c.sendall(suback + b"\x30\x64" + b"y" * 10)
        elif name == "ping":
            c.sendall(suback)
            first, _ = read_packet(c)
            if first == 0xC0:
                c.sendall(b"\xd0\x00" + publish(topic, b"pong") + b"\xe0\x00")
        elif name == "two":
            data = suback + publish(topic, b"one") + publish(topic, b"second message")
            for i in range(0, len(data), 3):
                c.sendall(data[i:i + 3])
                time.sleep(0.002)
            c.sendall(b"\xe0\x00")
        time.sleep(0.2)
    except (EOFError, OSError, AssertionError):
        pass
    finally:
        c.close()


def main():
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", int(sys.argv[1])))
    s.listen(16)
    while True:
        c, _ = s.accept()
        threading.Thread(target=serve, args=(c,), daemon=True).start()


main()
