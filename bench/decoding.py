#!/usr/bin/env python3
"""The decoding benchmark: client CPU per GB of a gzip-encoded and a zstd-encoded download.

Serves one body of text (1 GiB decoded by default), stored gzip'ed and zstd'ed and sent with its
Content-Encoding, from a private nginx on loopback. The library's client (decode telk, which sets
TELKOPT_ACCEPT_ENCODING "") is measured against a raw loop that reads the socket and calls zlib or
libzstd directly (decode raw): that loop is the limit. The figure is the client's CPU time (user +
system) per GB of decoded body, the median of the rounds; the target is at most 1.05 times the limit.

    python3 bench/decoding.py --bin build-bench/bench/bin [--size BYTES] [--rounds N] [--smoke]
"""
import argparse
import json
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

TARGET = 1.05


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def make_body(path, size):
    # Numbered lines: quick to make, compressible like text.
    with open(path, "wb") as out:
        seq = subprocess.Popen(["seq", "1", str(size // 5 + 10)], stdout=subprocess.PIPE)
        left = size
        while left:
            chunk = seq.stdout.read(min(left, 1 << 20))
            out.write(chunk)
            left -= len(chunk)
        seq.kill()
        seq.wait()


def start_nginx(root, port):
    conf = os.path.join(root, "nginx.conf")
    with open(conf, "w") as f:
        f.write("""worker_processes 1;
pid nginx.pid;
error_log stderr error;
events { worker_connections 64; }
http {
    access_log off;
    sendfile on;
    client_body_temp_path tmp;
    proxy_temp_path tmp;
    fastcgi_temp_path tmp;
    uwsgi_temp_path tmp;
    scgi_temp_path tmp;
    types { }
    default_type text/plain;
    server {
        listen 127.0.0.1:%d;
        root docroot;
        location /gzip/ { add_header Content-Encoding gzip; }
        location /zstd/ { add_header Content-Encoding zstd; }
    }
}
""" % port)
    nginx = shutil.which("nginx") or "/usr/sbin/nginx"
    proc = subprocess.Popen([nginx, "-p", root + "/", "-c", conf, "-e", "stderr", "-g", "daemon off;"],
                            stdin=subprocess.DEVNULL)
    for _ in range(500):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return proc
        except OSError:
            time.sleep(0.01)
    proc.kill()
    sys.exit("decoding: nginx did not start")


def run(cmd, cpu):
    if cpu is not None and shutil.which("taskset"):
        cmd = ["taskset", "-c", str(cpu)] + cmd
    out = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout
    return json.loads(out)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", required=True)
    ap.add_argument("--size", type=int, default=1 << 30)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--smoke", action="store_true")
    args = ap.parse_args()
    if args.smoke:
        args.size, args.rounds = 4 << 20, 1
    decode = os.path.join(args.bin, "decode")
    base = "/dev/shm" if os.path.isdir("/dev/shm") else None
    root = tempfile.mkdtemp(prefix="telk-decoding-", dir=base)
    nginx = None
    try:
        for d in ("docroot/gzip", "docroot/zstd", "tmp"):
            os.makedirs(os.path.join(root, d))
        plain = os.path.join(root, "body.txt")
        make_body(plain, args.size)
        with open(os.path.join(root, "docroot/gzip/body"), "wb") as f:
            subprocess.run(["gzip", "-6", "-c", plain], stdout=f, check=True)
        with open(os.path.join(root, "docroot/zstd/body"), "wb") as f:
            subprocess.run(["zstd", "-3", "-q", "-c", plain], stdout=f, check=True)
        os.unlink(plain)
        for dirpath, _, files in os.walk(root):
            os.chmod(dirpath, 0o755)
            for name in files:
                os.chmod(os.path.join(dirpath, name), 0o644)
        port = free_port()
        nginx = start_nginx(root, port)
        ncpu = os.cpu_count() or 1
        client_cpu = ncpu - 1 if ncpu > 1 else None
        rows = []
        ok = True
        for coding in ("gzip", "zstd"):
            wire = os.path.getsize(os.path.join(root, "docroot", coding, "body"))
            cpu = {"telk": [], "raw": []}
            for _ in range(args.rounds):
                for who in ("raw", "telk"):
                    if who == "telk":
                        r = run([decode, "telk", "http://127.0.0.1:%d/%s/body" % (port, coding)], client_cpu)
                    else:
                        r = run([decode, "raw", str(port), "/%s/body" % coding, coding], client_cpu)
                    if r["bytes"] != args.size:
                        sys.exit("decoding: %s %s decoded %d bytes, expected %d" % (who, coding, r["bytes"], args.size))
                    cpu[who].append(r["cpu_s"])
            gb = args.size / 1e9
            telk = statistics.median(cpu["telk"]) / gb
            raw = statistics.median(cpu["raw"]) / gb
            ratio = telk / raw if raw else float("inf")
            rows.append((coding, wire, raw, telk, ratio))
            ok = ok and ratio <= TARGET
        print("decoding: %s decoded per download, %d rounds, client CPU seconds per GB (median)"
              % ("%.2f MiB" % (args.size / (1 << 20)), args.rounds))
        print("%-6s %14s %12s %12s %8s  %s" % ("coding", "wire bytes", "raw (limit)", "libtelk", "ratio", "target"))
        for coding, wire, raw, telk, ratio in rows:
            print("%-6s %14d %12.3f %12.3f %8.3f  %s" % (coding, wire, raw, telk, ratio,
                                                        "met" if ratio <= TARGET else "NOT met (<= %.2f)" % TARGET))
        return 0
    finally:
        if nginx:
            nginx.terminate()
            nginx.wait()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
