#!/bin/sh
# Runs the bundled tool on files in a temporary directory: download to stdout and to a file, an
# upload, verbose output, and the exit code and message of a failure.
set -eu
tool=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

printf 'hello file\n' > "$dir/in.txt"
[ "$("$tool" "file://$dir/in.txt")" = "hello file" ] || fail "download to stdout"
"$tool" -o "$dir/out.txt" "file://$dir/in.txt" || fail "download to a file"
cmp -s "$dir/in.txt" "$dir/out.txt" || fail "downloaded file differs"
"$tool" -T "$dir/in.txt" "file://$dir/up.txt" || fail "upload"
cmp -s "$dir/in.txt" "$dir/up.txt" || fail "uploaded file differs"
"$tool" -v -o /dev/null "file://$dir/in.txt" 2> "$dir/verbose.txt" || fail "verbose run"
grep -q '^\* ' "$dir/verbose.txt" || fail "verbose lines missing"

set +e
"$tool" "file://$dir/missing" > /dev/null 2> "$dir/err.txt"
rc=$?
set -e
[ "$rc" -eq 37 ] || fail "missing file exit code $rc"
grep -q "Couldn't open file $dir/missing" "$dir/err.txt" || fail "missing file message"
"$tool" --version | head -1 | grep -q '^libtelk/' || fail "--version"
echo "1 passed, 0 failed"
