#!/usr/bin/env python3
"""Runs a hotpath shape several times and prints the median user, sys and total CPU of its report line, and the
   run with the lowest total (the least disturbed one on a shared machine).
   median.py RUNS HOTPATH ARGS..."""
import re
import statistics
import subprocess
import sys

runs = int(sys.argv[1])
rows = []
for _ in range(runs):
    out = subprocess.run(sys.argv[2:], capture_output=True, text=True).stdout.splitlines()[0]
    m = re.search(r"user ([\d.]+) s sys ([\d.]+) s \| per (\w+): user ([\d.]+) us sys ([\d.]+) us, allocs ([\d.]+)", out)
    rows.append([float(m.group(i)) for i in (1, 2, 4, 5, 6)] + [m.group(3)])
med = lambda i: statistics.median(r[i] for r in rows)
low = min(rows, key=lambda r: r[2] + r[3])
print(f"{' '.join(sys.argv[3:]):24} per {rows[0][5]}: median user {med(2):.2f} us sys {med(3):.2f} us "
      f"total {med(2) + med(3):.2f} us | lowest total {low[2] + low[3]:.2f} us (user {low[2]:.2f}) | "
      f"allocs {med(4):.2f}")
