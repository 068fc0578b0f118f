#!/usr/bin/env python3
"""The include rules of lib/: every #include "dir/file.h" from a file in lib/<folder>/ must name a
folder that the table in docs/ARCHITECTURE.md (section "Include rules") lets <folder> include, or be
one of the named exceptions in tests/layering/exceptions.txt. Prints each breach and exits 1.

An exception line is "lib/<path of the including file> -> <folder>/ or <folder>/<header>  <reason>";
the reason is required. An exception that no longer matches any include is reported as a note, so
that it gets deleted, but does not fail the check."""
import os
import re
import sys

root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "..")
lib = os.path.join(root, "lib")
failures = []


def read_rules():
    text = open(os.path.join(root, "docs", "ARCHITECTURE.md"), encoding="utf-8").read()
    section = re.search(r"^## Include rules\n(.*?)(?=^## |\Z)", text, re.M | re.S)
    if not section:
        sys.exit("docs/ARCHITECTURE.md has no section \"## Include rules\"")
    rules = {}
    for line in section.group(1).splitlines():
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if len(cells) < 2 or not cells[0].startswith("`"):
            continue
        folder = cells[0].strip("`")
        allowed = set(re.findall(r"`([^`]+)`", cells[1]))
        rules[folder] = allowed
    return rules


def read_exceptions():
    exceptions = {}
    path = os.path.join(root, "tests", "layering", "exceptions.txt")
    for number, line in enumerate(open(path, encoding="utf-8"), 1):
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        m = re.match(r"(\S+)\s+->\s+(\S+)\s+(\S.*)$", line)
        if not m:
            failures.append(f"exceptions.txt:{number}: not \"file -> target reason\": {line}")
            continue
        exceptions[(m.group(1), m.group(2))] = False
    return exceptions


def excepted(exceptions, source, include):
    folder = os.path.dirname(include) + "/"
    for key in ((source, include), (source, folder)):
        if key in exceptions:
            exceptions[key] = True
            return True
    return False


rules = read_rules()
exceptions = read_exceptions()
for dirpath, dirnames, filenames in os.walk(lib):
    dirnames.sort()
    folder = os.path.relpath(dirpath, lib).replace(os.sep, "/")
    if folder == ".":
        continue
    if folder not in rules:
        failures.append(f"lib/{folder}/ is not in the include rules of docs/ARCHITECTURE.md")
        continue
    allowed = rules[folder]
    for name in sorted(filenames):
        if not name.endswith((".h", ".cpp", ".c", ".inl")):
            continue
        source = f"lib/{folder}/{name}"
        text = open(os.path.join(dirpath, name), encoding="utf-8").read()
        for number, line in enumerate(text.splitlines(), 1):
            m = re.match(r'\s*#\s*include\s+"([^"]+)"', line)
            if not m or "/" not in m.group(1):
                continue
            include = m.group(1)
            target = os.path.dirname(include)
            if target == folder or "*" in allowed or target in allowed:
                continue
            if excepted(exceptions, source, include):
                continue
            failures.append(f"{source}:{number}: includes {include}: lib/{folder}/ may not include lib/{target}/")

for (source, target), used in sorted(exceptions.items()):
    if not used:
        print(f"note: the exception {source} -> {target} matches no include any more: delete it")
for f in failures:
    print(f)
if failures:
    print(f"{len(failures)} breach(es) of the include rules (docs/ARCHITECTURE.md, tests/layering/exceptions.txt)")
    sys.exit(1)
print(f"include rules hold for {len(rules)} folders")
