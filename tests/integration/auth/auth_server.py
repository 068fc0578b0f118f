#!/usr/bin/python3
"""A scripted HTTP/1.1 server that checks client authentication the way a server would.

    auth_server.py DIR

Listens on 127.0.0.1 and 127.0.0.2 (same port, picked by the system) and writes the port to DIR/port.
The path chooses the scheme; every answer is computed here, independently of the client, with the
standard library (hashlib, hmac) plus DES from python3-cryptography for NTLMv1:

  /digest/<variant>   Digest (RFC 7616): md5 md5-sess sha256 sha256-sess sha512-256 userhash noqop
                      authint multi onehdr stale ie; user "telkuser", password "telkpass"
  /ntlm/v1, /ntlm/v2  the NTLM handshake on one connection; the type-3 answer is verified
  /ntlm/close         closes the connection with its challenge
  /ntlm/rechallenge   answers the type-3 message with a new challenge
  /basic              Basic for telkuser:telkpass
  /bearer             Bearer "telk-token"
  /sigv4              AWS SigV4 (access key "AKID", secret "telksecret"), recomputed from the request
  /upload             Basic; the body of the authenticated request must be complete
  /redirect-other     302 to the same port on 127.0.0.2 (another host)
  /echo               echoes the Authorization header

A 200 answer carries "ok" and what was checked; a failed check answers 401 again (or 400 for a
malformed message), with the reason in the body and in DIR/server.log.
"""

import base64
import hashlib
import hmac
import os
import socket
import socketserver
import struct
import sys
import threading
import urllib.parse

USER, PASSWORD, REALM = "telkuser", "telkpass", "telk"
TOKEN = "telk-token"
AKID, SECRET = "AKID", "telksecret"

LOG = None
STALE = {}  # stale case: nonces already refused, per client id
LOCK = threading.Lock()


def log(*args):
    print(*args, file=LOG, flush=True)


# ---- MD4 (RFC 1320); hashlib's comes from an OpenSSL provider that is not loaded here


def md4(data):
    def f(x, y, z):
        return (x & y) | (~x & z)

    def g(x, y, z):
        return (x & y) | (x & z) | (y & z)

    def h(x, y, z):
        return x ^ y ^ z

    def rotl(v, s):
        v &= 0xFFFFFFFF
        return ((v << s) | (v >> (32 - s))) & 0xFFFFFFFF

    msg = data + b"\x80" + b"\0" * ((55 - len(data)) % 64) + struct.pack("<Q", len(data) * 8)
    a, b, c, d = 0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476
    for off in range(0, len(msg), 64):
        x = struct.unpack("<16I", msg[off : off + 64])
        aa, bb, cc, dd = a, b, c, d
        for i in range(16):
            k, s = i, (3, 7, 11, 19)[i % 4]
            a, b, c, d = d, rotl(a + f(b, c, d) + x[k], s), b, c
        for i in range(16):
            k, s = (i % 4) * 4 + i // 4, (3, 5, 9, 13)[i % 4]
            a, b, c, d = d, rotl(a + g(b, c, d) + x[k] + 0x5A827999, s), b, c
        order = (0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15)
        for i in range(16):
            k, s = order[i], (3, 9, 11, 15)[i % 4]
            a, b, c, d = d, rotl(a + h(b, c, d) + x[k] + 0x6ED9EBA1, s), b, c
        a, b, c, d = (a + aa) & 0xFFFFFFFF, (b + bb) & 0xFFFFFFFF, (c + cc) & 0xFFFFFFFF, (d + dd) & 0xFFFFFFFF
    return struct.pack("<4I", a, b, c, d)


def des_blocks(key21, challenge):
    """The three DES encryptions of the challenge under the 7-byte thirds of key21."""
    from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

    out = b""
    for i in range(3):
        k7 = key21[7 * i : 7 * i + 7]
        bits = int.from_bytes(k7, "big")
        key = bytes(((bits >> (49 - 7 * j)) & 0x7F) << 1 for j in range(8))
        enc = Cipher(algorithms.TripleDES(key), modes.ECB()).encryptor()
        out += enc.update(challenge) + enc.finalize()
    return out


# ---- requests


class Request:
    def __init__(self, method, target, headers, body):
        self.method, self.target, self.headers, self.body = method, target, headers, body
        self.path, _, self.query = target.partition("?")

    def header(self, name):
        for k, v in self.headers:
            if k.lower() == name.lower():
                return v
        return None

    def all(self, name):
        return [v for k, v in self.headers if k.lower() == name.lower()]


def read_request(f):
    line = f.readline()
    if not line:
        return None
    method, target, _ = line.decode("latin-1").split(" ", 2)
    headers = []
    while True:
        h = f.readline().decode("latin-1")
        if h in ("\r\n", "\n", ""):
            break
        k, _, v = h.partition(":")
        headers.append((k, v.strip()))
    req = Request(method, target, headers, b"")
    te = req.header("Transfer-Encoding")
    if te and "chunked" in te.lower():
        body = b""
        while True:
            size = int(f.readline().split(b";")[0], 16)
            if size == 0:
                while f.readline() not in (b"\r\n", b"\n", b""):
                    pass
                break
            body += f.read(size)
            f.readline()
        req.body = body
    else:
        req.body = f.read(int(req.header("Content-Length") or 0))
    return req


def answer(status, body=b"", headers=()):
    reason = {200: "OK", 302: "Found", 400: "Bad Request", 401: "Unauthorized", 404: "Not Found",
              407: "Proxy Authentication Required"}[status]
    if isinstance(body, str):
        body = body.encode()
    head = "HTTP/1.1 %d %s\r\n" % (status, reason)
    for k, v in headers:
        head += "%s: %s\r\n" % (k, v)
    head += "Content-Length: %d\r\n\r\n" % len(body)
    return head.encode("latin-1") + body


# ---- Digest


def parse_params(text):
    """name=value pairs of an Authorization: Digest line, quoted strings unescaped."""
    out, i = {}, 0
    while i < len(text):
        while i < len(text) and text[i] in " ,\t":
            i += 1
        eq = text.find("=", i)
        if eq < 0:
            break
        name = text[i:eq].strip().lower()
        i = eq + 1
        if i < len(text) and text[i] == '"':
            i += 1
            val = ""
            while i < len(text) and text[i] != '"':
                if text[i] == "\\":
                    i += 1
                val += text[i]
                i += 1
            i += 1
        else:
            end = text.find(",", i)
            end = len(text) if end < 0 else end
            val = text[i:end].strip()
            i = end
        out[name] = val
    return out


ALGS = {"md5": ("MD5", "md5"), "md5-sess": ("MD5-sess", "md5"), "sha256": ("SHA-256", "sha256"),
        "sha256-sess": ("SHA-256-SESS", "sha256"), "sha512-256": ("SHA-512-256", "sha512_256")}


def digest_case(req, variant, conn_state, proxy=False):
    alg_name, hname = ALGS.get(variant, ("SHA-256", "sha256"))
    qop = "auth"
    extra = ""
    if variant in ("md5", "noqop", "ie", "stale"):
        alg_name, hname = "MD5", "md5"
    if variant == "userhash":
        extra = ", userhash=true"
    if variant == "authint":
        qop = "auth-int"
    client = urllib.parse.parse_qs(req.query).get("id", ["-"])[0]
    nonce = "n-%s-%s" % (variant, client)
    with LOCK:
        refused = STALE.setdefault(client, set()) if variant == "stale" else set()
        if variant == "stale" and nonce in refused:
            nonce = nonce + "-fresh"
    opaque = 'op"aq\\ue'
    quoted_opaque = opaque.replace("\\", "\\\\").replace('"', '\\"')
    qop_part = "" if variant == "noqop" else ', qop="%s"' % qop
    challenge = 'Digest realm="%s", nonce="%s"%s, opaque="%s", algorithm=%s%s' % (
        REALM, nonce, qop_part, quoted_opaque, alg_name, extra)
    challenge_name = "Proxy-Authenticate" if proxy else "WWW-Authenticate"
    status = 407 if proxy else 401
    headers = [(challenge_name, challenge)]
    if variant == "multi":
        headers = [("WWW-Authenticate", 'Basic realm="basic"'), ("WWW-Authenticate", challenge),
                   ("WWW-Authenticate", challenge.replace("SHA-256", "MD5"))]
    elif variant == "onehdr":
        headers = [("WWW-Authenticate", 'Basic realm="a, Digest fake", ' + challenge + ', NTLM')]

    def refuse(why, stale=False):
        log("digest", variant, "refused:", why)
        hs = headers
        if stale:
            hs = [("WWW-Authenticate", challenge.replace(nonce, nonce + "-fresh") + ", stale=true")]
        return answer(status, "refused: " + why, hs)

    auth = req.header("Proxy-Authorization" if proxy else "Authorization")
    if not auth or not auth.startswith("Digest "):
        return refuse("no digest credentials")
    p = parse_params(auth[7:])
    H = lambda s: hashlib.new(hname, s.encode()).hexdigest()
    expect_uri = req.target.split("?")[0] if variant == "ie" else req.target
    if proxy:
        split = urllib.parse.urlsplit(req.target)
        expect_uri = split.path + ("?" + split.query if split.query else "")
    if p.get("uri") != expect_uri:
        return refuse("uri %r, expected %r" % (p.get("uri"), expect_uri))
    if variant == "stale" and p.get("nonce") == nonce and not nonce.endswith("-fresh"):
        with LOCK:
            STALE[client].add(nonce)
        return refuse("nonce is stale", stale=True)
    if p.get("nonce") != nonce or p.get("realm") != REALM or p.get("opaque") != opaque:
        return refuse("nonce, realm or opaque not echoed: %r" % p)
    if p.get("algorithm", "MD5") != alg_name:
        return refuse("algorithm %r" % p.get("algorithm"))
    user = USER
    if variant == "userhash":
        if p.get("userhash") != "true" or p.get("username") != H("%s:%s" % (USER, REALM)):
            return refuse("userhash")
    elif p.get("username") != USER:
        return refuse("username")
    ha1 = H("%s:%s:%s" % (user, REALM, PASSWORD))
    if alg_name.lower().endswith("-sess"):
        ha1 = H("%s:%s:%s" % (ha1, nonce, p.get("cnonce")))
    a2 = "%s:%s" % (req.method, p["uri"])
    if qop == "auth-int":
        a2 += ":" + H("")
    if variant == "noqop":
        if "qop" in p or "nc" in p:
            return refuse("qop sent without one offered")
        expected = H("%s:%s:%s" % (ha1, nonce, H(a2)))
    else:
        if p.get("qop") != qop:
            return refuse("qop %r" % p.get("qop"))
        expected = H("%s:%s:%s:%s:%s:%s" % (ha1, nonce, p["nc"], p["cnonce"], qop, H(a2)))
    if p.get("response") != expected:
        return refuse("response")
    return answer(200, "ok digest %s nc=%s len=%d" % (alg_name, p.get("nc", "-"), len(req.body)))


# ---- NTLM


def ntlm_case(req, variant, conn_state):
    auth = req.header("Authorization") or ""
    if not auth.startswith("NTLM "):
        conn_state.pop("ntlm", None)
        return answer(401, "ntlm please", [("WWW-Authenticate", "NTLM")])
    msg = base64.b64decode(auth[5:], validate=True)
    if msg[:8] != b"NTLMSSP\0":
        return answer(400, "bad signature")
    kind = struct.unpack("<I", msg[8:12])[0]
    if kind == 1:
        flags1 = struct.unpack("<I", msg[12:16])[0]
        if len(msg) != 32 or flags1 != 0x00088206:
            return answer(400, "unexpected type-1: %d bytes, flags %08x" % (len(msg), flags1))
        if req.body or req.header("Content-Length") not in (None, "0"):
            return answer(400, "type-1 request carried a body")
        challenge = os.urandom(8)
        flags = 0x00000001 | 0x00000004 | 0x00000200
        info = b""
        if variant in ("v2", "close"):
            flags |= 0x00080000 | 0x00800000
            info = (struct.pack("<HH", 2, 12) + "Domain".encode("utf-16-le") + struct.pack("<HH", 1, 12) +
                    "Server".encode("utf-16-le") + struct.pack("<HH", 0, 0))
        t2 = (b"NTLMSSP\0" + struct.pack("<I", 2) + struct.pack("<HHI", 0, 0, 48) + struct.pack("<I", flags) +
              challenge + b"\0" * 8 + struct.pack("<HHI", len(info), len(info), 48) + info)
        conn_state["ntlm"] = (challenge, info, flags)
        headers = [("WWW-Authenticate", "NTLM " + base64.b64encode(t2).decode())]
        if variant == "close":
            # A server that cannot keep the exchange: the connection ends with the challenge.
            conn_state["close"] = True
            headers.append(("Connection", "close"))
        return answer(401, "type-2", headers)
    if kind != 3:
        return answer(400, "unexpected message type %d" % kind)
    if variant == "rechallenge":
        # Answers the type-3 message with a fresh challenge, as if it had not been accepted.
        return ntlm_case(Request(req.method, req.target, [("Authorization", "NTLM " + base64.b64encode(
            b"NTLMSSP\0" + struct.pack("<I", 1) + struct.pack("<I", 0x00088206) + b"\0" * 16).decode())], b""),
            "v2", conn_state)
    if "ntlm" not in conn_state:
        return answer(400, "type-3 on a connection that saw no type-1")
    challenge, info, flags = conn_state.pop("ntlm")

    def field(at):
        ln, _, off = struct.unpack("<HHI", msg[at : at + 8])
        return msg[off : off + ln]

    lm, nt, domain, user, host = field(12), field(20), field(28), field(36), field(44)
    domain, user, host = (x.decode("utf-16-le") for x in (domain, user, host))
    if user != USER or domain != "DOM" or host != "WORKSTATION":
        return answer(401, "names: %r %r %r" % (user, domain, host), [("WWW-Authenticate", "NTLM")])
    nt_hash = md4(PASSWORD.encode("utf-16-le"))
    if variant == "v2":
        v2 = hmac.new(nt_hash, (user.upper() + domain).encode("utf-16-le"), "md5").digest()
        proof, blob = nt[:16], nt[16:]
        ok = (hmac.new(v2, challenge + blob, "md5").digest() == proof and blob[28 : 28 + len(info)] == info and
              lm == hmac.new(v2, challenge + blob[16:24], "md5").digest() + blob[16:24])
    else:
        ok = nt == des_blocks(nt_hash + b"\0" * 5, challenge)
    if not ok:
        log("ntlm", variant, "wrong response")
        return answer(401, "wrong response", [("WWW-Authenticate", "NTLM")])
    return answer(200, "ok ntlm %s user=%s body=%s" % (variant, user, req.body.decode("latin-1")))


# ---- SigV4, recomputed from the request as received


def sigv4_case(req):
    auth = req.header("Authorization") or ""
    prefix = "AWS4-HMAC-SHA256 "
    if not auth.startswith(prefix):
        return answer(401, "no signature")
    parts = dict(x.strip().split("=", 1) for x in auth[len(prefix):].split(","))
    akid, date, region, service, term = parts["Credential"].split("/")
    signed = parts["SignedHeaders"].split(";")
    amz_date = req.header("X-Amz-Date") or ""
    canon_headers = ""
    for name in signed:
        values = [" ".join(v.split()) for v in req.all(name)]
        canon_headers += "%s:%s\n" % (name, ",".join(values))
    pairs = []
    for item in req.query.split("&") if req.query else []:
        k, _, v = item.partition("=")
        q = lambda s: urllib.parse.quote(urllib.parse.unquote(s), safe="-_.~")
        pairs.append((q(k), q(v)))
    canon_query = "&".join("%s=%s" % kv for kv in sorted(pairs))
    canon_path = urllib.parse.quote(urllib.parse.unquote(req.path), safe="/-_.~")
    payload = req.header("x-amz-content-sha256") or hashlib.sha256(req.body).hexdigest()
    creq = "\n".join([req.method, canon_path, canon_query, canon_headers, ";".join(signed), payload])
    scope = "/".join([date, region, service, term])
    to_sign = "\n".join(["AWS4-HMAC-SHA256", amz_date, scope, hashlib.sha256(creq.encode()).hexdigest()])
    k = ("AWS4" + SECRET).encode()
    for part in (date, region, service, term):
        k = hmac.new(k, part.encode(), "sha256").digest()
    expected = hmac.new(k, to_sign.encode(), "sha256").hexdigest()
    if akid != AKID or parts["Signature"] != expected or not amz_date.startswith(date):
        log("sigv4 refused; canonical request:\n" + creq)
        return answer(401, "bad signature")
    return answer(200, "ok sigv4 date=%s scope=%s signed=%s payload=%s" % (amz_date, scope, ";".join(signed), payload))


def proxy_case(req):
    """/proxy-basic and /proxy-digest: the proxy's own credentials, then the origin's Basic ones too
    when the target is /both."""
    target = urllib.parse.urlsplit(req.target)
    host_auth = req.header("Authorization") or ""
    if target.path.startswith("/proxy-digest"):
        out = digest_case(req, "sha256", {}, proxy=True)
        if not out.startswith(b"HTTP/1.1 200"):
            return out
    else:
        want = "Basic " + base64.b64encode(("%s:%s" % (USER, PASSWORD)).encode()).decode()
        if req.header("Proxy-Authorization") != want:
            return answer(407, "proxy basic please", [("Proxy-Authenticate", 'Basic realm="proxy"')])
    if target.path.endswith("/both") and not basic_ok(req):
        return answer(401, "origin basic please", [("WWW-Authenticate", 'Basic realm="telk"')])
    return answer(200, "ok proxy %s host-auth=%s" % (target.path, host_auth))


def basic_ok(req):
    want = "Basic " + base64.b64encode(("%s:%s" % (USER, PASSWORD)).encode()).decode()
    return req.header("Authorization") == want


class Handler(socketserver.StreamRequestHandler):
    def handle(self):
        conn_state = {}
        while True:
            try:
                req = read_request(self.rfile)
            except (ValueError, ConnectionError):
                return
            if req is None:
                return
            path = req.path
            if req.target.startswith("http://"):
                # A request for a proxy: it carries its target in absolute form.
                out = proxy_case(req)
            elif path.startswith("/digest/"):
                out = digest_case(req, path[8:], conn_state)
            elif path.startswith("/ntlm/"):
                out = ntlm_case(req, path[6:], conn_state)
            elif path == "/sigv4" or path.startswith("/sigv4/"):
                out = sigv4_case(req)
            elif path == "/basic":
                out = answer(200, "ok basic") if basic_ok(req) else answer(
                    401, "basic please", [("WWW-Authenticate", 'Basic realm="telk"')])
            elif path == "/bearer":
                if req.header("Authorization") == "Bearer " + TOKEN:
                    out = answer(200, "ok bearer")
                else:
                    out = answer(401, "bearer please", [("WWW-Authenticate", 'Bearer realm="telk"')])
            elif path == "/upload":
                if basic_ok(req):
                    out = answer(200, "ok upload %d %s" % (len(req.body), hashlib.sha256(req.body).hexdigest()))
                else:
                    out = answer(401, "basic please", [("WWW-Authenticate", 'Basic realm="telk"')])
            elif path == "/redirect-other":
                port = self.server.server_address[1]
                out = answer(302, "", [("Location", "http://127.0.0.2:%d/echo" % port)])
            elif path == "/echo":
                out = answer(200, "auth=%s" % (req.header("Authorization") or ""))
            else:
                out = answer(404, "no such case")
            self.wfile.write(out)
            self.wfile.flush()
            if conn_state.get("close"):
                return


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    global LOG
    d = sys.argv[1]
    LOG = open(os.path.join(d, "server.log"), "a")
    first = Server(("127.0.0.1", 0), Handler)
    port = first.server_address[1]
    second = Server(("127.0.0.2", port), Handler)
    threading.Thread(target=second.serve_forever, daemon=True).start()
    with open(os.path.join(d, "port.tmp"), "w") as f:
        f.write(str(port))
    os.rename(os.path.join(d, "port.tmp"), os.path.join(d, "port"))
    first.serve_forever()


if __name__ == "__main__":
    main()
