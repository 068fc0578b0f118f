#!/bin/sh
# The generated manual pages are found by man through MANPATH and render without warnings.
set -eu
man_dir="$1"
for page in telk_easy_setopt TELKOPT_URL TELKINFO_EFFECTIVE_URL telk; do
    file=$(MANPATH="$man_dir" man -w "$page") || { echo "man finds no page $page under $man_dir"; exit 1; }
    out=$(LC_ALL=C.UTF-8 MANWIDTH=80 groff -man -Tutf8 -ww -z "$file" 2>&1) || true
    [ -z "$out" ] || { echo "$file renders with warnings:"; echo "$out"; exit 1; }
    MANPATH="$man_dir" MANWIDTH=80 man "$page" 2>/dev/null | grep -q "$page" || { echo "$page renders empty"; exit 1; }
done
# Every page, not only those: groff reports what it cannot read.
bad=$(for f in "$man_dir"/man3/*.3 "$man_dir"/man1/*.1; do groff -man -Tutf8 -ww -z "$f" 2>&1 | sed "s|^|$f: |"; done)
[ -z "$bad" ] || { echo "$bad" | head -20; exit 1; }
echo "manual pages found and rendered"
