#!/bin/sh
# Runs the http_auth example against the servers of the authentication tests (TELK_TEST_AUTH_DIR);
# skips (exit 0) when the scripted server is not running.
set -eu
prog=$1
d=${TELK_TEST_AUTH_DIR:-}
[ -n "$d" ] && [ -f "$d/scripted/port" ] || { echo "test_http_auth: scripted server not running, skipped"; exit 0; }
S=http://127.0.0.1:$(cat "$d/scripted/port")
out=$(mktemp)
err=$(mktemp)
trap 'rm -f "$out" "$err"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

"$prog" telkuser:telkpass "$S/digest/multi?id=example" > "$out" 2> "$err" || fail "any: $(cat "$err")"
grep -q '^ok digest SHA-256' "$out" || fail "any: body $(cat "$out")"
grep -qx 'offered: Basic Digest' "$err" && grep -qx 'used: Digest' "$err" || fail "any: $(cat "$err")"
"$prog" -m basic telkuser:telkpass "$S/basic" > "$out" 2> "$err" || fail "basic: $(cat "$err")"
grep -qx 'used: Basic' "$err" && grep -qx 'offered: none' "$err" || fail "basic: $(cat "$err")"
set +e
"$prog" -m anysafe telkuser:telkpass "$S/basic" > "$out" 2> "$err"
rc=$?
set -e
[ "$rc" -eq 22 ] && grep -q 'returned error: 401' "$err" || fail "anysafe against Basic: $rc $(cat "$err")"
echo "test_http_auth: passed"
