"""A scripted TLS server for what a real server will not do. One listener per behaviour on 127.0.0.1,
each on a port the system picks; the ports go to DIR/peer_ports as "name port" lines.

    stall       accepts and reads, never answers: the handshake never ends
    garbage     answers the client hello with plain text
    cut         a close-delimited response whose connection drops in the middle, without close-notify
    cut_length  the same with a Content-Length the body never reaches
    orderly     a close-delimited response ended with close-notify
    certreq     TLS 1.3 asking for a client certificate: a client without one is refused after its
                handshake, with an alert on its first read
    split       a response whose TLS records go out in pieces of 1 to 7 bytes
    starttls    a line protocol that turns TLS on ("STARTTLS") and off again ("CCC") on one connection

usage: tls_peer.py DIR CERTDIR
"""
import os
import socket
import ssl
import sys
import threading
import time

BODY = bytes((i * 7 + 3) % 251 for i in range(200000))


def context(certdir, require_cert=False):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(os.path.join(certdir, "server.pem"), os.path.join(certdir, "server.key"))
    if require_cert:
        ctx.minimum_version = ssl.TLSVersion.TLSv1_3
        ctx.verify_mode = ssl.CERT_REQUIRED
        ctx.load_verify_locations(os.path.join(certdir, "ca.pem"))
    return ctx


def read_request(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(4096)
        if not chunk:
            return False
        data += chunk
    return True


def handle_stall(raw, certdir):
    try:
        while raw.recv(4096):
            pass
    except OSError:
        pass


def handle_garbage(raw, certdir):
    raw.recv(4096)
    raw.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi")
    time.sleep(0.2)


def tls_wrap(raw, certdir, **kw):
    return context(certdir, **kw).wrap_socket(raw, server_side=True)


def handle_cut(raw, certdir, length=False):
    conn = tls_wrap(raw, certdir)
    if not read_request(conn):
        return
    head = b"HTTP/1.1 200 OK\r\n"
    head += b"Content-Length: %d\r\n" % len(BODY) if length else b"Connection: close\r\n"
    conn.sendall(head + b"\r\n" + BODY[:30000])
    # End the TCP connection under the TLS layer: no close-notify.
    conn.shutdown(socket.SHUT_RDWR)
    conn.close()


def handle_orderly(raw, certdir):
    conn = tls_wrap(raw, certdir)
    if not read_request(conn):
        return
    conn.sendall(b"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + BODY)
    try:
        conn.unwrap()
    except (OSError, ssl.SSLError):
        pass


def handle_certreq(raw, certdir):
    conn = context(certdir, require_cert=True).wrap_socket(raw, server_side=True, do_handshake_on_connect=False)
    try:
        conn.do_handshake()
        read_request(conn)
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi")
    except (OSError, ssl.SSLError):
        pass
    # Kept open a while: closing at once with the client's request unread would reset the connection
    # and throw the alert away before the client reads it.
    time.sleep(0.5)
    conn.close()


def handle_split(raw, certdir):
    """The TLS engine runs over memory buffers; the bytes it makes go out in pieces of 1 to 7 bytes."""
    raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    obj = context(certdir).wrap_bio(incoming, outgoing, server_side=True)
    sizes = [1, 5, 2, 7, 3, 6, 4]
    turn = [0]

    def flush():
        data = outgoing.read()
        while data:
            n = sizes[turn[0] % len(sizes)]
            turn[0] += 1
            raw.sendall(data[:n])
            data = data[n:]
            # A pause keeps the pieces apart on the wire; after the first few hundred the pieces
            # still go out one by one, only without waiting.
            if turn[0] < 400:
                time.sleep(0.0005)

    def pump(step):
        while True:
            try:
                return step()
            except ssl.SSLWantReadError:
                flush()
                chunk = raw.recv(65536)
                if not chunk:
                    raise OSError("closed")
                incoming.write(chunk)

    pump(obj.do_handshake)
    flush()
    request = b""
    while b"\r\n\r\n" not in request:
        request += pump(lambda: obj.read(65536))
    obj.write(b"HTTP/1.1 200 OK\r\nContent-Length: 20000\r\n\r\n" + BODY[:20000])
    flush()
    time.sleep(0.2)


def read_line(sock):
    line = b""
    while not line.endswith(b"\r\n"):
        c = sock.recv(1)
        if not c:
            raise OSError("closed")
        line += c
    return line


def handle_starttls(raw, certdir):
    """plain: STARTTLS -> GO; TLS: PING -> PONG-TLS, CCC -> OK, then close-notify both ways; plain again:
    PLAIN -> PLAIN-OK."""
    if read_line(raw) != b"STARTTLS\r\n":
        return
    raw.sendall(b"GO\r\n")
    conn = context(certdir).wrap_socket(raw, server_side=True)
    if read_line(conn) != b"PING\r\n":
        return
    conn.sendall(b"PONG-TLS\r\n")
    if read_line(conn) != b"CCC\r\n":
        return
    conn.sendall(b"OK\r\n")
    plain = conn.unwrap()
    if read_line(plain) == b"PLAIN\r\n":
        plain.sendall(b"PLAIN-OK\r\n")
    time.sleep(0.2)
    plain.close()


HANDLERS = {
    "stall": handle_stall,
    "garbage": handle_garbage,
    "cut": handle_cut,
    "cut_length": lambda raw, d: handle_cut(raw, d, length=True),
    "orderly": handle_orderly,
    "certreq": handle_certreq,
    "split": handle_split,
    "starttls": handle_starttls,
}


def serve(listener, handler, certdir):
    while True:
        raw, _ = listener.accept()

        def run(raw=raw):
            try:
                handler(raw, certdir)
            except (OSError, ssl.SSLError):
                pass
            finally:
                try:
                    raw.close()
                except OSError:
                    pass

        threading.Thread(target=run, daemon=True).start()


def main():
    out_dir, certdir = sys.argv[1], sys.argv[2]
    lines = []
    for name, handler in HANDLERS.items():
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(("127.0.0.1", 0))
        s.listen(64)
        lines.append("%s %d\n" % (name, s.getsockname()[1]))
        threading.Thread(target=serve, args=(s, handler, certdir), daemon=True).start()
    tmp = os.path.join(out_dir, "peer_ports.tmp")
    with open(tmp, "w") as f:
        f.writelines(lines)
    os.rename(tmp, os.path.join(out_dir, "peer_ports"))
    threading.Event().wait()


if __name__ == "__main__":
    main()
