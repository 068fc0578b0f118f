#!/usr/bin/env python3
"""Runs the transfer benchmarks side by side: libtelk, the raw-socket limit and independent peers, all
against one private nginx on loopback, round-robin, and prints one table per benchmark.

Started by bench/run, which builds the clients first; see docs/PERFORMANCE.md. Standard library only.
"""

import argparse
import http.client
import json
import os
import resource
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
KIB = 1024
# The server listens on these loopback addresses and each run goes to the one with the fewest
# connections in TIME_WAIT, so the 10,000-connection level, run by several clients and rounds within
# TIME_WAIT's 60 s, never runs short of local ports towards one address. The status queries go to the
# first address, which no client uses.
ADDRESSES = ["127.0.0.%d" % i for i in range(1, 10)]
HOST = "@HOST@"  # replaced in a client's arguments by the address its run goes to
MIB = 1024 * KIB
GIB = 1024 * MIB
CLK_TCK = os.sysconf("SC_CLK_TCK")


# ---------------------------------------------------------------------------------------------------
# The server


class Nginx:
    """A private nginx: one worker, sendfile, keep-alive without a request cap, files in tmpfs and a
    stub_status location, so the server counts the connections every client opens."""

    def __init__(self, files, max_conns):
        shm = "/dev/shm" if os.path.isdir("/dev/shm") else None
        self.dir = tempfile.mkdtemp(prefix="telk-bench-", dir=shm)
        self.docroot = os.path.join(self.dir, "docroot")
        os.makedirs(self.docroot)
        os.makedirs(os.path.join(self.dir, "tmp"))
        os.chmod(self.dir, 0o755)
        os.chmod(self.docroot, 0o755)
        block = os.urandom(MIB)
        for name, size in files.items():
            with open(os.path.join(self.docroot, name), "wb") as f:
                left = size
                while left > 0:
                    f.write(block[: min(left, MIB)])
                    left -= MIB
            os.chmod(os.path.join(self.docroot, name), 0o644)
        self.max_conns = max_conns
        self.proc = None
        self.port = None
        self.tls_port = None
        # A certificate for every server address, made for this run: the HTTPS rows trust it alone.
        self.cert = os.path.join(self.dir, "server.pem")
        self.key = os.path.join(self.dir, "server.key")
        san = ",".join(["DNS:localhost"] + ["IP:" + a for a in ADDRESSES])
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", self.key, "-out",
                        self.cert, "-days", "2", "-subj", "/CN=localhost", "-addext", "subjectAltName=" + san],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.chmod(self.key, 0o644)

    def start(self):
        nginx = shutil.which("nginx") or "/usr/sbin/nginx"
        for _ in range(20):
            self.port = free_port()
            self.tls_port = free_port()
            conf = os.path.join(self.dir, "nginx.conf")
            with open(conf, "w") as f:
                listen = "".join("        listen %s:%d backlog=%d;\n" % (a, self.port, BACKLOG) for a in ADDRESSES)
                listen_tls = "".join("        listen %s:%d ssl backlog=%d;\n" % (a, self.tls_port, BACKLOG)
                                     for a in ADDRESSES)
                f.write(NGINX_CONF.format(listen=listen, listen_tls=listen_tls, cert=self.cert, key=self.key,
                                          conns=self.max_conns * 2 + 1024, nofile=self.max_conns * 4 + 4096))
            log = open(os.path.join(self.dir, "nginx.log"), "w")
            self.proc = subprocess.Popen([nginx, "-p", self.dir + "/", "-c", conf, "-e", "stderr",
                                          "-g", "daemon off;"], stdin=subprocess.DEVNULL, stdout=log,
                                         stderr=log)
            for _ in range(500):
                if self.proc.poll() is not None:
                    break
                try:
                    for addr in ADDRESSES:
                        socket.create_connection((addr, self.port), timeout=1).close()
                        socket.create_connection((addr, self.tls_port), timeout=1).close()
                    if self.worker_pids():
                        return
                except OSError:
                    pass
                time.sleep(0.01)
            self.stop()
        raise SystemExit("bench: nginx did not start; see " + os.path.join(self.dir, "nginx.log"))

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc = None

    def remove(self):
        self.stop()
        shutil.rmtree(self.dir, ignore_errors=True)

    def worker_pids(self):
        try:
            with open("/proc/%d/task/%d/children" % (self.proc.pid, self.proc.pid)) as f:
                return [int(p) for p in f.read().split()]
        except OSError:
            return []

    def cpu_seconds(self):
        """utime + stime of the workers, in seconds."""
        total = 0
        for pid in self.worker_pids():
            try:
                with open("/proc/%d/stat" % pid) as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                total += int(fields[11]) + int(fields[12])  # utime, stime (fields 14 and 15)
            except OSError:
                pass
        return total / CLK_TCK

    def status(self, conn=None):
        """stub_status's lines, over a connection of its own or the kept-alive conn given."""
        own = conn is None
        if own:
            conn = http.client.HTTPConnection(ADDRESSES[0], self.port, timeout=10)
        conn.request("GET", "/status")
        text = conn.getresponse().read().decode()
        if own:
            conn.close()
        return text.splitlines()

    def accepts(self):
        """The server's count of accepted connections (this query's own connection included)."""
        return int(self.status()[2].split()[0])




NGINX_CONF = """worker_processes 1;
worker_rlimit_nofile {nofile};
pid nginx.pid;
error_log stderr warn;
events {{ worker_connections {conns}; multi_accept on; }}
http {{
    access_log off;
    client_body_temp_path tmp/body;
    proxy_temp_path tmp/proxy;
    fastcgi_temp_path tmp/fastcgi;
    uwsgi_temp_path tmp/uwsgi;
    scgi_temp_path tmp/scgi;
    default_type application/octet-stream;
    sendfile on;
    tcp_nopush on;
    # One descriptor per file for all requests: at the 10,000 level the worker would otherwise hold a
    # file open for each request in flight beside its socket, twice the descriptors the limit may allow,
    # and answer 500 once they run out.
    open_file_cache max=16 inactive=300s;
    keepalive_requests 1000000;
    keepalive_timeout 300s;
    server {{
{listen}        root docroot;
        location = /status {{ stub_status; }}
    }}
    # HTTPS: TLS 1.3 only; which suite is used is the client's choice.
    server {{
{listen_tls}        root docroot;
        ssl_certificate {cert};
        ssl_certificate_key {key};
        ssl_protocols TLSv1.3;
    }}
}}
"""


def pin(server, spec):
    """Pins the server's worker and this driver (so every client it starts) to two fixed CPUs. Where the
    scheduler puts a sleeping receiver decides how much each wake-up costs, and left free it moves the
    processes between runs: pinned, every client meets the same conditions."""
    if spec == "none":
        return None
    allowed = sorted(os.sched_getaffinity(0))
    if spec:
        cpus = [int(c) for c in spec.split(",")]
    elif len(allowed) >= 2:
        cpus = allowed[-2:]
    else:
        return None
    for pid in server.worker_pids():
        os.sched_setaffinity(pid, {cpus[0]})
    os.sched_setaffinity(0, {cpus[1]})
    return {"server": cpus[0], "client": cpus[1]}


def free_port():
    s = socket.socket()
    s.bind((ADDRESSES[0], 0))
    port = s.getsockname()[1]
    s.close()
    return port


BACKLOG = 16384  # above the largest level, so no connect waits for a SYN retransmission


def time_wait_by_address(port):
    """Connections in TIME_WAIT towards the server's port, per server address (from /proc/net/tcp)."""
    counts = dict.fromkeys(ADDRESSES, 0)
    want = "%04X" % port
    try:
        with open("/proc/net/tcp") as f:
            next(f)
            for line in f:
                fields = line.split(None, 4)
                if fields[3] != "06" or not fields[2].endswith(want):
                    continue
                raw = bytes.fromhex(fields[2].split(":")[0])[::-1]  # little-endian on x86
                addr = socket.inet_ntoa(raw)
                if addr in counts:
                    counts[addr] += 1
    except OSError:
        pass
    return counts


def tcp_counters():
    """The kernel's counts of listen-queue overflows and drops and of SYN retransmissions."""
    want = ("ListenOverflows", "ListenDrops", "TCPSynRetrans")
    out = dict.fromkeys(want, 0)
    try:
        with open("/proc/net/netstat") as f:
            lines = f.read().splitlines()
    except OSError:
        return out
    for head, vals in zip(lines[::2], lines[1::2]):
        if head.startswith("TcpExt:"):
            for k, v in zip(head.split()[1:], vals.split()[1:]):
                if k in want:
                    out[k] = int(v)
    return out


def private_netns():
    """Whether this process runs in the network namespace of its own that bench/run makes when it may."""
    return os.environ.get("TELK_BENCH_NETNS") == "private"


def cpu_busy(cpus):
    """Time each of these CPUs spent on processes (user, nice, system) or lost to the hypervisor
    (steal) so far, in seconds; interrupt time is left out, as it is of the processes' own times."""
    out = {}
    try:
        with open("/proc/stat") as f:
            for line in f:
                name = line.split(None, 1)[0]
                if name.startswith("cpu") and name[3:].isdigit() and int(name[3:]) in cpus:
                    ticks = [int(t) for t in line.split()[1:]]
                    out[int(name[3:])] = (ticks[0] + ticks[1] + ticks[2] + ticks[7]) / CLK_TCK
    except OSError:
        pass
    return out


def port_range():
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            lo, hi = f.read().split()
        return int(hi) - int(lo) + 1
    except (OSError, ValueError):
        return 0


class PeakSampler:
    """Samples the server's count of open connections while a client runs, from a thread kept off the
    two benchmark CPUs, so a level's connections are seen open at once and not merely opened. It asks
    over one kept-alive connection and counts the connections it opened (the server counts them too)."""

    def __init__(self, server, avoid):
        self.server = server
        self.avoid = avoid
        self.peak = 0
        self.connects = 0
        self.stop_flag = False
        self.thread = threading.Thread(target=self.loop, daemon=True)

    def loop(self):
        others = set(os.sched_getaffinity(0)) - set(self.avoid)
        if others:
            try:
                os.sched_setaffinity(threading.get_native_id(), others)
            except OSError:
                pass
        conn = None
        while not self.stop_flag:
            try:
                if conn is None:
                    conn = http.client.HTTPConnection(ADDRESSES[0], self.server.port, timeout=10)
                    conn.connect()
                    self.connects += 1
                active = int(self.server.status(conn)[0].split()[-1])
                self.peak = max(self.peak, active - 1)  # less the sampler's own connection
            except (OSError, ValueError, IndexError, http.client.HTTPException):
                if conn is not None:
                    conn.close()
                conn = None
            time.sleep(0.02)
        if conn is not None:
            conn.close()

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stop_flag = True
        self.thread.join()


def raise_nofile():
    """Raises the descriptor limit as far as allowed; the clients inherit it."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    for want in (1 << 20, 262144, 65536):
        try:
            resource.setrlimit(resource.RLIMIT_NOFILE, (want, want))
            return want
        except (ValueError, OSError):
            continue
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    return hard


# ---------------------------------------------------------------------------------------------------
# The benchmarks


def sizes(smoke):
    if smoke:
        return {
            "a_size": 4 * MIB, "b_requests": 200, "c_transfers": 20, "c_requests": 5, "h_requests": 20,
            "d_levels": [(10, 10), (50, 4)], "wrk_seconds": 1, "timeout": 30,
        }
    return {
        "a_size": GIB, "b_requests": 20000, "c_transfers": 1000, "c_requests": 20, "h_requests": 1000,
        "d_levels": [(10, 2000), (100, 200), (1000, 20), (10000, 4)], "wrk_seconds": 2, "timeout": 300,
    }


class Client:
    """One row of a table: how to start it and what it is."""

    def __init__(self, name, kind, argv, env=None, parse="json", extra_conns=0):
        self.name = name
        self.kind = kind  # "limit", "telk" or "peer"
        self.argv = argv
        self.env = env
        self.parse = parse  # "json" (our own clients), "wrk" or "exit" (status only)
        self.extra_conns = extra_conns  # connections it opens beyond the case's own


class Case:
    def __init__(self, key, title, unit, clients, requests, body, conns=None, note=None, group=None,
                 transfers=1):
        self.key = key
        self.title = title
        self.unit = unit  # "MB/s" (bytes per second) or "req/s"
        self.clients = clients
        self.requests = requests  # per run; None for duration-bound clients
        self.body = body  # bytes of one response body
        self.conns = conns  # connections the case should open
        self.note = note
        self.group = group or key
        self.transfers = transfers


# TELKOPT_BUFFERSIZE of the tuned rows of case a: the raw client's read size, where the default is 16 KiB.
BULK_BUFFER = MIB
TUNED = " buf 1M"  # suffix of the tuned rows' names


def build_cases(bins, port, sz, smoke, tls_port=None, cafile=None):
    host = HOST
    url = "http://%s:%d" % (host, port)
    tls_url = "https://%s:%d" % (host, tls_port)
    tls_env = {"TELK_BENCH_CAINFO": cafile, "TELK_BENCH_TLS13_CIPHERS": "TLS_AES_128_GCM_SHA256"}
    go_env = {"GOMAXPROCS": "1"}
    cases = []

    def telk(name, *args):
        return Client(name, "telk", [bins["telk_client"]] + list(args))

    def raw(path, conns, reqs):
        return Client("raw (limit)", "limit", [bins["raw"], host, str(port), path, str(conns), str(reqs)])

    def seq_peers(path, reqs):
        if smoke:
            return []
        return [Client("POCO", "peer", [bins["poco_client"], host, str(port), path, str(reqs)]),
                Client("Beast", "peer", [bins["beast_client"], host, str(port), path, str(reqs)]),
                Client("cpp-httplib", "peer", [bins["httplib_client"], host, str(port), path, str(reqs)]),
                Client("Go net/http", "peer", [bins["goclient"], host, str(port), path, "1", str(reqs)])]

    # a: one large body on one stream.
    # The rows with a 1 MiB receive buffer show what an application tuning for bulk transfer gets; the
    # targets judge the default rows.
    big = str(BULK_BUFFER)
    clients = [raw("/big.bin", 1, 1), telk("libtelk easy", "easy", url + "/big.bin", "1"),
               telk("libtelk multi", "multi", url + "/big.bin", "1", "1"),
               telk("libtelk easy" + TUNED, "easy", url + "/big.bin", "1", big),
               telk("libtelk multi" + TUNED, "multi", url + "/big.bin", "1", "1", big)] + seq_peers("/big.bin", 1)
    if not smoke:
        clients.append(Client("wget2", "peer", ["wget2", "--no-config", "--no-robots", "-q", "-O", "/dev/null",
                                                url + "/big.bin"], parse="exit"))
    cases.append(Case("a", "single-stream download of %s over HTTP" % human(sz["a_size"]), "MB/s", clients, 1,
                      sz["a_size"], conns=1))
    # a over TLS: TLS 1.3 with AES-128-GCM, with a raw OpenSSL read loop as its limit.
    def tls_raw(path, reqs, mode):
        return Client("raw OpenSSL (limit)", "limit", [bins["raw_tls"], host, str(tls_port), path, str(reqs), cafile,
                                                       mode])

    def tls_telk(name, env, *args):
        return Client(name, "telk", [bins["telk_client"]] + list(args), env=env)

    clients = [tls_raw("/big.bin", 1, "keep"), tls_telk("libtelk easy", tls_env, "easy", tls_url + "/big.bin", "1"),
               tls_telk("libtelk multi", tls_env, "multi", tls_url + "/big.bin", "1", "1"),
               tls_telk("libtelk easy" + TUNED, tls_env, "easy", tls_url + "/big.bin", "1", big)]
    cases.append(Case("a_tls", "single-stream download of %s over HTTPS (TLS 1.3, AES-128-GCM)" % human(sz["a_size"]),
                      "MB/s", clients, 1, sz["a_size"], conns=1))

    # h: full TLS handshakes, one new connection per request (no session resumption: the session cache
    # does not exist yet).
    n = sz["h_requests"]
    fresh = dict(tls_env, TELK_BENCH_FRESH="1")
    clients = [tls_raw("/1k.bin", n, "new"), tls_telk("libtelk easy", fresh, "easy", tls_url + "/1k.bin", str(n))]
    cases.append(Case("h", "%s sequential new HTTPS connections (full TLS 1.3 handshakes), a GET of 1 KiB each"
                      % fmt_int(n), "req/s", clients, n, KIB, conns=n))

    # b: many small requests on one keep-alive connection.
    n = sz["b_requests"]
    clients = [raw("/1k.bin", 1, n), telk("libtelk easy", "easy", url + "/1k.bin", str(n)),
               telk("libtelk multi", "multi", url + "/1k.bin", "1", str(n))] + seq_peers("/1k.bin", n)
    cases.append(Case("b", "%s sequential GETs of 1 KiB on one keep-alive connection" % fmt_int(n), "req/s",
                      clients, n, KIB, conns=1))

    # c: many connections driven by one thread.
    t, r = sz["c_transfers"], sz["c_requests"]
    clients = [raw("/100k.bin", t, r), telk("libtelk multi", "multi", url + "/100k.bin", str(t), str(r))]
    if not smoke:
        # wrk opens one connection of its own before the run's.
        clients.append(Client("wrk -t1", "peer", ["wrk", "-t1", "-c%d" % t, "-d%ds" % sz["wrk_seconds"],
                                                  url + "/100k.bin"], parse="wrk", extra_conns=1))
        clients.append(Client("Go GOMAXPROCS=1", "peer", [bins["goclient"], host, str(port), "/100k.bin", str(t),
                                                          str(r)], env=go_env))
    cases.append(Case("c", "%s connections, %d GETs of 100 KiB each, one thread" % (fmt_int(t), r), "req/s",
                      clients, t * r, 100 * KIB, conns=t, transfers=t))

    # d: the same load at growing concurrency.
    for t, r in sz["d_levels"]:
        clients = [raw("/100k.bin", t, r), telk("libtelk multi", "multi", url + "/100k.bin", str(t), str(r))]
        if not smoke:
            clients.append(Client("Go GOMAXPROCS=1", "peer", [bins["goclient"], host, str(port), "/100k.bin",
                                                              str(t), str(r)], env=go_env))
        cases.append(Case("d%d" % t, "%s concurrent transfers, %d GETs of 100 KiB each" % (fmt_int(t), r), "req/s",
                          clients, t * r, 100 * KIB, conns=t, group="d", transfers=t))
    return cases


# ---------------------------------------------------------------------------------------------------
# Running one client


def run_one(server, measure, case, client, timeout, pinned):
    waiting = time_wait_by_address(server.port)
    addr = min(ADDRESSES[1:], key=lambda a: waiting[a])
    argv = [a.replace(HOST, addr) for a in client.argv]
    tcp0 = tcp_counters()
    accepts0 = server.accepts()
    cpu0 = server.cpu_seconds()
    out = tempfile.TemporaryFile()
    err = tempfile.TemporaryFile()
    env = dict(os.environ)
    if client.env:
        env.update(client.env)
    cost = tempfile.NamedTemporaryFile(prefix="telk-bench-", suffix=".json", delete=False)
    cost.close()
    sampler = PeakSampler(server, list(pinned.values()) if pinned else []) if case.conns > 1 else None
    busy0 = cpu_busy(set(pinned.values())) if pinned else {}
    if sampler:
        sampler.__enter__()
    try:
        subprocess.run([measure, cost.name, str(timeout)] + argv, stdin=subprocess.DEVNULL, stdout=out,
                       stderr=err, env=env)
    finally:
        if sampler:
            sampler.__exit__()
    with open(cost.name) as f:
        text = f.read()
    os.unlink(cost.name)
    try:
        spent = json.loads(text)
    except ValueError:
        spent = {"wall_s": 0.0, "user_s": 0.0, "sys_s": 0.0, "maxrss_kib": 0, "exit": -1}
    cpu1 = server.cpu_seconds()
    busy1 = cpu_busy(set(pinned.values())) if pinned else {}
    accepts1 = server.accepts()
    tcp1 = tcp_counters()
    out.seek(0)
    err.seek(0)
    stdout = out.read().decode(errors="replace")
    stderr = err.read().decode(errors="replace")
    out.close()
    err.close()
    rec = {
        "client": client.name, "kind": client.kind, "case": case.key, "server_cpu_s": cpu1 - cpu0,
        "connections": accepts1 - accepts0 - 1 - (sampler.connects if sampler else 0), "address": addr, "time_wait_before": waiting[addr],
        "peak_open": sampler.peak if sampler else None,
    }
    rec.update({k: tcp1[k] - tcp0[k] for k in tcp0})
    rec["load1"] = os.getloadavg()[0]
    rec.update(spent)
    # Time other processes took on the two pinned CPUs during the run, as a share of its wall time:
    # the CPU's busy time less the client's (or the server's) own.
    if pinned and rec.get("wall_s"):
        c, sv = pinned["client"], pinned["server"]
        if c in busy0 and c in busy1:
            rec["others_client_cpu"] = max(0.0, busy1[c] - busy0[c] - rec["user_s"] - rec["sys_s"]) / rec["wall_s"]
        if sv in busy0 and sv in busy1:
            rec["others_server_cpu"] = max(0.0, busy1[sv] - busy0[sv] - rec["server_cpu_s"]) / rec["wall_s"]
    problem = None
    if client.parse == "json":
        try:
            res = json.loads(stdout.strip().splitlines()[-1])
            rec.update({k: res[k] for k in res if k != "ok"})
            expected = case.requests * case.body
            if not res.get("ok") or res["requests"] != case.requests or res["bytes"] != expected:
                problem = "got %s requests, %s bytes (want %d, %d)" % (res["requests"], res["bytes"],
                                                                       case.requests, expected)
        except (ValueError, IndexError, KeyError):
            problem = "no result printed"
    elif client.parse == "wrk":
        rec.update(parse_wrk(stdout))
        if rec.get("requests", 0) == 0 or "Non-2xx" in stdout or "Socket errors" in stdout:
            problem = "wrk reported errors"
    else:
        rec["requests"] = case.requests
        rec["bytes"] = case.requests * case.body
    want = case.conns + client.extra_conns
    if not problem and rec["connections"] != want:
        problem = "the server counted %d connections (want %d)" % (rec["connections"], want)
    if rec["exit"] != 0 and not problem:
        problem = "exit status %d" % rec["exit"]
    if problem:
        rec["error"] = problem
        rec["stderr"] = stderr[-2000:]
    return rec


def parse_wrk(text):
    """Requests and bytes from wrk's summary ("N requests in Ts, X read")."""
    for line in text.splitlines():
        words = line.split()
        if len(words) >= 5 and words[1] == "requests" and words[2] == "in":
            return {"requests": int(words[0]), "bytes": parse_bytes(words[4])}
    return {}


def parse_bytes(word):
    units = {"B": 1, "KB": KIB, "MB": MIB, "GB": GIB, "TB": GIB * 1024}
    for u in ("TB", "GB", "MB", "KB", "B"):
        if word.endswith(u):
            return int(float(word[: -len(u)]) * units[u])
    return 0


# ---------------------------------------------------------------------------------------------------
# Figures and tables


def figures(rec, case):
    """The per-run figures the tables show, in the case's unit."""
    reqs = rec.get("requests", 0) or 0
    nbytes = rec.get("bytes", 0) or 0
    f = {"rss_mib": rec["maxrss_kib"] / 1024.0, "conns": rec["connections"]}
    if case.unit == "MB/s":
        gb = nbytes / 1e9 if nbytes else float("nan")
        f["rate"] = nbytes / rec["wall_s"] / 1e6
        f["user"] = rec["user_s"] / gb
        f["sys"] = rec["sys_s"] / gb
        f["server"] = rec["server_cpu_s"] / gb
    else:
        per = 1e6 / reqs if reqs else float("nan")
        f["rate"] = reqs / rec["wall_s"]
        f["user"] = rec["user_s"] * per
        f["sys"] = rec["sys_s"] * per
        f["server"] = rec["server_cpu_s"] * per
    if rec.get("allocs_per_request") is not None:
        f["allocs"] = rec["allocs_per_request"]
    if rec.get("peak_open") is not None:
        f["peak"] = rec["peak_open"]
    return f


def summarise(case, runs):
    """Median, min and max of each figure per client, over the good runs."""
    rows = []
    for client in case.clients:
        good = [figures(r, case) for r in runs if r["client"] == client.name and "error" not in r]
        failed = sum(1 for r in runs if r["client"] == client.name and "error" in r)
        row = {"client": client.name, "kind": client.kind, "runs": len(good), "failed": failed}
        if good:
            for k in good[0]:
                vals = [g[k] for g in good]
                row[k] = statistics.median(vals)
                row[k + "_min"] = min(vals)
                row[k + "_max"] = max(vals)
            row["conns_all"] = sorted(set(g["conns"] for g in good))
        rows.append(row)
    limit = next((r for r in rows if r["kind"] == "limit" and r["runs"]), None)
    for r in rows:
        if limit and r["runs"] and limit["rate"]:
            r["ratio"] = r["rate"] / limit["rate"]
    # The rate over the limit's rate in the same round, whose conditions both runs shared: steadier on a
    # shared machine than the ratio of the two medians.
    if limit:
        by_round = {}
        for rec in runs:
            if "error" not in rec and rec.get("wall_s"):
                by_round.setdefault(rec["round"], {})[rec["client"]] = figures(rec, case)["rate"]
        for r in rows:
            pairs = [rates[r["client"]] / rates[limit["client"]] for rates in by_round.values()
                     if r["client"] in rates and rates.get(limit["client"])]
            if pairs:
                r["paired"] = statistics.median(pairs)
    return rows


def print_table(case, rows, rounds):
    cpu_unit = "s/GB" if case.unit == "MB/s" else "us/req"
    print()
    print("== %s: %s (%d round%s) ==" % (case.key, case.title, rounds, "" if rounds == 1 else "s"))
    head = "%-22s %10s %10s %10s %7s %11s %11s %12s %8s %7s %7s %7s" % (
        "client", case.unit + " med", "min", "max", "/limit", "user " + cpu_unit, "sys " + cpu_unit,
        "server " + cpu_unit, "RSS MiB", "conns", "open", "allocs")
    print(head)
    fmt_cpu = "%11.3f" if case.unit == "MB/s" else "%11.2f"
    for r in rows:
        if not r["runs"]:
            print("%-22s  all %d runs failed" % (r["client"], r["failed"]))
            continue
        conns = "/".join(str(c) for c in r["conns_all"])
        line = "%-22s %10.1f %10.1f %10.1f %7s " % (r["client"], r["rate"], r["rate_min"], r["rate_max"],
                                                     "%.3f" % r["ratio"] if "ratio" in r else "-")
        line += (fmt_cpu + " " + fmt_cpu + " " + fmt_cpu.replace("11", "12")) % (r["user"], r["sys"], r["server"])
        line += " %8.1f %7s %7s %7s" % (r["rss_mib"], conns, "%d" % r["peak_min"] if "peak" in r else "-",
                                         "%.1f" % r["allocs"] if "allocs" in r else "-")
        if r["failed"]:
            line += "  (%d failed)" % r["failed"]
        print(line)


def print_network(case, runs):
    """What the kernel saw during a case's runs: listen-queue trouble, SYN retransmissions (each one a
    connect delayed by a second or more) and the TIME_WAIT connections towards the address used."""
    keys = ("ListenOverflows", "ListenDrops", "TCPSynRetrans")
    sums = {k: sum(r.get(k, 0) for r in runs) for k in keys}
    tw = max((r.get("time_wait_before", 0) for r in runs), default=0)
    print("network: listen overflows %d, listen drops %d, SYN retransmissions %d; at most %d connections in "
          "TIME_WAIT towards the address a run used (local port range %d)" % (
              sums["ListenOverflows"], sums["ListenDrops"], sums["TCPSynRetrans"], tw, port_range()))
    shares = [(r["others_client_cpu"], r.get("others_server_cpu", 0.0)) for r in runs if "others_client_cpu" in r]
    if shares:
        print("other processes on the pinned CPUs: client CPU %.0f %% of a run at the median (most %.0f %%), "
              "server CPU %.0f %% (most %.0f %%)" % (
                  100 * statistics.median(c for c, _ in shares), 100 * max(c for c, _ in shares),
                  100 * statistics.median(sv for _, sv in shares), 100 * max(sv for _, sv in shares)))


def print_scaling(cases, tables):
    """The scaling levels side by side: client CPU per request and peak RSS per transfer."""
    levels = [c for c in cases if c.group == "d" and c.key in tables]
    if len(levels) < 2:
        return
    names = [cl.name for cl in levels[0].clients]
    print("\n== d: scaling, client CPU (user + sys) us/request | peak RSS KiB/transfer ==")
    print("%-12s" % "transfers" + "".join(" %24s" % n for n in names))
    for case in levels:
        cells = []
        for name in names:
            r = next((r for r in tables[case.key] if r["client"] == name and r["runs"]), None)
            cells.append(" %24s" % ("%.2f | %.1f" % (r["user"] + r["sys"], r["rss_mib"] * 1024 / case.transfers)
                                    if r else "-"))
        print("%-12s" % fmt_int(case.transfers) + "".join(cells))


def check_targets(tables, sz):
    """The targets, each as (text, met)."""
    out = []

    def row(case, name):
        for r in tables.get(case, []):
            if r["client"] == name and r["runs"]:
                return r
        return None

    def add(text, met):
        out.append((text, met))

    raw = row("a", "raw (limit)")
    peers = [r for r in tables.get("a", []) if r["kind"] == "peer" and r["runs"]]
    for name in ("libtelk easy", "libtelk multi"):
        t = row("a", name)
        if not t or not raw:
            continue
        tuned = row("a", name + TUNED)
        limit = raw["user"] + raw["sys"]
        aside = ("; with TELKOPT_BUFFERSIZE %s: %.2f x raw" % (human(BULK_BUFFER), (tuned["user"] + tuned["sys"]) / limit)
                 if tuned and limit else "")
        best = max(peers, key=lambda p: p["rate"]) if peers else None
        if best:
            add("a %s (default buffer): throughput %.0f MB/s >= every peer (best %s %.0f)" % (name, t["rate"], best["client"],
                                                                            best["rate"]), t["rate"] >= best["rate"])
        cpu = t["user"] + t["sys"]
        add("a %s (default buffer): client CPU %.3f s/GB = %.2f x raw <= 1.1 x raw (%.3f)%s" % (
            name, cpu, cpu / limit if limit else float("nan"), 1.1 * limit, aside), cpu <= 1.1 * limit)
        add("a %s (default buffer): user CPU %.3f s/GB <= 0.05" % (name, t["user"]), t["user"] <= 0.05)

    raw = row("a_tls", "raw OpenSSL (limit)")
    for name in ("libtelk easy", "libtelk multi"):
        t = row("a_tls", name)
        if not t or not raw:
            continue
        limit = raw["user"] + raw["sys"]
        cpu = t["user"] + t["sys"]
        add("a_tls %s: client CPU %.3f s/GB = %.2f x the raw OpenSSL loop <= 1.05 x (%.3f)" % (
            name, cpu, cpu / limit if limit else float("nan"), 1.05 * limit), cpu <= 1.05 * limit)

    raw = row("h", "raw OpenSSL (limit)")
    t = row("h", "libtelk easy")
    if t and raw:
        # No peer of the harness speaks HTTPS yet: the raw OpenSSL loop is the reference.
        add("h libtelk easy: %.0f handshakes/s >= the raw OpenSSL loop's %.0f (no HTTPS peer in the harness)" % (
            t["rate"], raw["rate"]), t["rate"] >= raw["rate"])

    raw = row("b", "raw (limit)")
    for name in ("libtelk easy", "libtelk multi"):
        t = row("b", name)
        if not t or not raw:
            continue
        add("b %s: %.0f req/s >= 0.95 x raw (%.0f); paired by round: %.3f x raw" % (
            name, t["rate"], 0.95 * raw["rate"], t.get("paired", float("nan"))), t["rate"] >= 0.95 * raw["rate"])
        add("b %s: user CPU %.2f us/req <= 10" % (name, t["user"]), t["user"] <= 10)
        add("b %s: connections %s == 1" % (name, t["conns_all"]), t["conns_all"] == [1])

    t = row("c", "libtelk multi")
    if t:
        wrk = row("c", "wrk -t1")
        if wrk:
            add("c libtelk multi: %.0f req/s >= 0.9 x wrk (%.0f)" % (t["rate"], 0.9 * wrk["rate"]),
                t["rate"] >= 0.9 * wrk["rate"])
        add("c libtelk multi: user CPU %.2f us/req <= 15" % t["user"], t["user"] <= 15)
        want = sz["c_transfers"]
        add("c libtelk multi: connections %s == %d" % (t["conns_all"], want), t["conns_all"] == [want])
        add("c libtelk multi: peak RSS %.1f MiB <= 32" % t["rss_mib_max"], t["rss_mib_max"] <= 32)

    levels = [lv for lv, _ in sz["d_levels"]]
    d = {lv: row("d%d" % lv, "libtelk multi") for lv in levels}
    if len(levels) >= 2:
        mid = 100 if 100 in levels else levels[0]
        top = levels[-1]
        if d[mid] and d[top]:
            a = d[mid]["user"] + d[mid]["sys"]
            b = d[top]["user"] + d[top]["sys"]
            # The limit's own growth over the same levels, for scale.
            rm, rt = row("d%d" % mid, "raw (limit)"), row("d%d" % top, "raw (limit)")
            aside = ("; raw: %.2f x" % ((rt["user"] + rt["sys"]) / (rm["user"] + rm["sys"]))
                     if rm and rt and rm["user"] + rm["sys"] else "")
            add("d libtelk multi: CPU/request at %s %.2f us = %.2f x that at %s <= 1.5 x (%.2f)%s" % (
                fmt_int(top), b, b / a if a else float("nan"), fmt_int(mid), 1.5 * a, aside), b <= 1.5 * a)
        base = d[levels[0]]
        if base and d[top]:
            per = (d[top]["rss_mib"] - base["rss_mib"]) * 1024 / (top - levels[0])
            add("d libtelk multi: memory per transfer %.1f KiB beyond the %s-transfer baseline <= 32" % (
                per, fmt_int(levels[0])), per <= 32)
    return out


def human(n):
    for unit, size in (("GiB", GIB), ("MiB", MIB), ("KiB", KIB)):
        if n >= size and n % size == 0:
            return "%d %s" % (n // size, unit)
    return "%d bytes" % n


def fmt_int(n):
    return "{:,}".format(n)


# ---------------------------------------------------------------------------------------------------


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--smoke", action="store_true", help="tiny sizes, one round, only our own clients")
    ap.add_argument("--rounds", type=int, default=None, help="rounds of every case (default 5, smoke 1)")
    ap.add_argument("--only", action="append", default=[], metavar="CASE",
                    help="run only this case (a, b, c, d, d100, ...); may be repeated")
    ap.add_argument("--cpus", default=None, metavar="SERVER,CLIENT",
                    help="pin the nginx worker and the clients to these two CPUs (default: the last two "
                         "this process may use); 'none' leaves scheduling alone")
    ap.add_argument("--bin", required=True, help="directory with the built clients")
    ap.add_argument("--results", default=os.path.join(HERE, "results"), help="directory for the JSON results")
    args = ap.parse_args()
    rounds = args.rounds if args.rounds is not None else (1 if args.smoke else 5)
    if rounds < 1:
        ap.error("--rounds must be at least 1")
    sz = sizes(args.smoke)

    nofile = raise_nofile()
    need = max(lv for lv, _ in sz["d_levels"])
    if nofile < need + 100:
        sz["d_levels"] = [(lv, r) for lv, r in sz["d_levels"] if lv + 100 <= nofile]
        print("bench: descriptor limit %d: the largest scaling levels are left out" % nofile)

    bins = {n: os.path.join(args.bin, n) for n in ("raw", "raw_tls", "telk_client", "measure", "poco_client", "beast_client",
                                                    "httplib_client", "goclient")}
    files = {"big.bin": sz["a_size"], "1k.bin": KIB, "100k.bin": 100 * KIB}
    server = Nginx(files, need)
    server.start()
    pinned = pin(server, args.cpus or ("none" if args.smoke else None))
    runs = []
    try:
        cases = build_cases(bins, server.port, sz, args.smoke, server.tls_port, server.cert)
        if args.only:
            known = sorted(set(c.key for c in cases) | set(c.group for c in cases))
            unknown = [o for o in args.only if o not in known]
            if unknown:
                raise SystemExit("bench: no case %s (cases: %s)" % (", ".join(unknown), ", ".join(known)))
            cases = [c for c in cases if c.key in args.only or c.group in args.only]
        plan = [(c, cl) for c in cases for cl in c.clients]
        started = time.monotonic()
        for rnd in range(rounds):
            # Each round starts one step further along the list, so no client always runs first.
            shift = rnd % len(plan) if plan else 0
            for case, client in plan[shift:] + plan[:shift]:
                rec = run_one(server, bins["measure"], case, client, sz["timeout"], pinned)
                rec["round"] = rnd
                runs.append(rec)
                if "error" in rec:
                    print("bench: %s / %s failed: %s\n%s" % (case.key, client.name, rec["error"],
                                                            rec.get("stderr", "").strip()), file=sys.stderr)
            print("bench: round %d of %d done (%.0f s)" % (rnd + 1, rounds, time.monotonic() - started),
                  file=sys.stderr)
    finally:
        server.remove()

    loads = [r["load1"] for r in runs]
    print("machine: %d CPUs, Linux %s; load average (1 min) %.1f to %.1f during the runs; server on CPU %s, "
          "clients on CPU %s; descriptor limit %d; %s network namespace" % (
              os.cpu_count(), os.uname().release, min(loads, default=0), max(loads, default=0),
              pinned["server"] if pinned else "any", pinned["client"] if pinned else "any", nofile,
              "a private" if private_netns() else "the machine's"))
    tables = {}
    for case in cases:
        if not case.clients:
            print("\n== %s: %s ==\n%s" % (case.key, case.title, case.note))
            continue
        case_runs = [r for r in runs if r["case"] == case.key]
        rows = summarise(case, case_runs)
        tables[case.key] = rows
        print_table(case, rows, rounds)
        print_network(case, case_runs)

    # A smoke run checks results only: its sizes are too small, and its build may be instrumented.
    print_scaling(cases, tables)
    targets = [] if args.smoke else check_targets(tables, sz)
    if args.smoke:
        print("\nsmoke run: bytes, statuses and server-counted connections checked; figures are not measurements")
    if targets:
        print("\n== targets ==")
        for text, met in targets:
            print("%-8s %s" % ("met" if met else "NOT MET", text))
    allocs = [(k, r["client"], r["allocs"]) for k in ("b", "c") for r in tables.get(k, []) if "allocs" in r]
    if allocs:
        print("\n== e: allocations per request in steady state (allocation hooks) ==")
        for k, name, a in allocs:
            print("%-3s %-18s %8.2f" % (k, name, a))

    os.makedirs(args.results, exist_ok=True)
    path = os.path.join(args.results, time.strftime("%Y%m%d-%H%M%S") + ("-smoke" if args.smoke else "") + ".json")
    with open(path, "w") as f:
        json.dump({"rounds": rounds, "smoke": args.smoke, "sizes": sz, "cpus": pinned, "runs": runs, "tables": tables,
                   "targets": [{"target": t, "met": m} for t, m in targets],
                   "host": {"cpus": os.cpu_count(), "kernel": os.uname().release}}, f, indent=1)
    print("\nraw results: " + path)
    failed = [r for r in runs if "error" in r]
    if failed:
        print("bench: %d run(s) failed" % len(failed), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
