#!/usr/bin/python3
"""The FTP benchmark: one large passive download from a private vsftpd on loopback, over plain FTP
and over FTPS, by libtelk and by independent clients (lftp, wget).

    python3 bench/ftp.py [--rounds N] [--size BYTES] [--bin DIR] [--results DIR]

The server is the one the integration tests use (tests/integration/ftp/run_vsftpd.sh), with a sparse
file of the given size (default 1 GiB) added to its anonymous root. Every client runs --rounds times,
round-robin; each run's wall time and the client's own CPU time (user + system, from wait4) are kept,
and the table shows the medians: MB/s and CPU seconds per GiB. A client that is not installed is left
out. Not part of the test suite; docs/PERFORMANCE.md explains the figures.
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
FIXTURE = os.path.join(ROOT, "tests", "integration", "ftp", "run_vsftpd.sh")
GIB = 1 << 30


def run(argv, env=None):
    """Runs argv with its output discarded: (exit status, wall seconds, client CPU seconds)."""
    start = time.monotonic()
    proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, env=env)
    _, status, usage = os.wait4(proc.pid, 0)
    wall = time.monotonic() - start
    err = proc.stderr.read().decode(errors="replace")
    proc.stderr.close()
    code = os.waitstatus_to_exitcode(status)
    if code != 0:
        sys.stderr.write("bench: %s failed (%d): %s\n" % (argv[0], code, err.strip()[:300]))
    return code, wall, usage.ru_utime + usage.ru_stime


def clients(bin_dir, port, ca):
    url = "ftp://127.0.0.1:%d/pub/bench.bin" % port
    rows = []
    telk = os.path.join(bin_dir, "telk_client")
    env_tls = dict(os.environ, TELK_BENCH_CAINFO=ca, TELK_BENCH_USE_SSL="1")
    rows.append(("ftp", "libtelk easy", [telk, "easy", url, "1"], None))
    rows.append(("ftp", "libtelk easy (1 MiB buffer)", [telk, "easy", url, "1", str(1 << 20)], None))
    if shutil.which("lftp"):
        rows.append(("ftp", "lftp", ["lftp", "-c", "set ftp:ssl-allow no; set ftp:passive-mode on; "
                                     "set xfer:clobber on; get %s -o /dev/null" % url], None))
    if shutil.which("wget"):
        rows.append(("ftp", "wget", ["wget", "-q", "--passive-ftp", "-O", "/dev/null", url], None))
    # FTPS: AUTH TLS on the control connection, PROT P for the data (TLS 1.3 where both ends offer it).
    rows.append(("ftps", "libtelk easy", [telk, "easy", url, "1"], env_tls))
    rows.append(("ftps", "libtelk easy (1 MiB buffer)", [telk, "easy", url, "1", str(1 << 20)], env_tls))
    if shutil.which("lftp"):
        rows.append(("ftps", "lftp", ["lftp", "-c", "set ftp:ssl-force yes; set ftp:ssl-protect-data yes; "
                                      "set ssl:ca-file %s; set ftp:passive-mode on; set xfer:clobber on; "
                                      "get %s -o /dev/null" % (ca, url)], None))
    return rows


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--size", type=int, default=GIB)
    ap.add_argument("--bin", default=os.path.join(ROOT, "build-bench", "bench", "bin"))
    ap.add_argument("--results", default=os.path.join(HERE, "results"))
    args = ap.parse_args()

    run_dir = tempfile.mkdtemp(prefix="telk-bench-ftp-")
    try:
        subprocess.run(["bash", FIXTURE, "start", run_dir], check=True, stdout=subprocess.DEVNULL)
        if not os.path.exists(os.path.join(run_dir, "port")):
            raise SystemExit("bench: vsftpd is not installed (sh scripts/setup)")
        port = int(open(os.path.join(run_dir, "port")).read())
        with open(os.path.join(run_dir, "anon", "pub", "bench.bin"), "wb") as f:
            f.truncate(args.size)
        os.chmod(os.path.join(run_dir, "anon", "pub", "bench.bin"), 0o644)
        ca = os.path.join(run_dir, "certs", "ca.pem")
        rows = clients(args.bin, port, ca)
        runs = {(kind, name): [] for kind, name, _, _ in rows}
        for _ in range(args.rounds):
            for kind, name, argv, env in rows:
                code, wall, cpu = run(argv, env)
                if code == 0:
                    runs[(kind, name)].append((wall, cpu))
        table = []
        print("FTP download of %d MiB from vsftpd on loopback, passive mode, %d rounds (medians)"
              % (args.size >> 20, args.rounds))
        print("%-5s %-30s %10s %14s" % ("", "client", "MB/s", "CPU s per GiB"))
        for kind, name, _, _ in rows:
            got = runs[(kind, name)]
            if not got:
                print("%-5s %-30s %10s %14s" % (kind, name, "failed", ""))
                continue
            wall = statistics.median(w for w, _ in got)
            cpu = statistics.median(c for _, c in got)
            mbs = args.size / wall / 1e6
            per_gib = cpu * GIB / args.size
            table.append({"kind": kind, "client": name, "mb_per_s": mbs, "cpu_s_per_gib": per_gib,
                          "runs": [{"wall": w, "cpu": c} for w, c in got]})
            print("%-5s %-30s %10.0f %14.3f" % (kind, name, mbs, per_gib))
        os.makedirs(args.results, exist_ok=True)
        with open(os.path.join(args.results, "ftp.json"), "w") as f:
            json.dump({"size": args.size, "rounds": args.rounds, "rows": table}, f, indent=1)
    finally:
        subprocess.run(["bash", FIXTURE, "stop", run_dir], stdout=subprocess.DEVNULL)
        shutil.rmtree(run_dir, ignore_errors=True)


if __name__ == "__main__":
    main()
