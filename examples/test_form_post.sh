#!/bin/sh
# Runs the form_post example against the nginx fixture (TELK_TEST_NGINX_DIR): the server reports the
# multipart head it received, and the response headers come back through the header interface. A
# missing file fails with the library's code. Without nginx only the failure case runs.
set -eu
example=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
fail() { echo "FAIL: form_post: $*" >&2; exit 1; }

set +e
"$example" http://127.0.0.1:1/ "f=@$dir/missing" > "$dir/out" 2> "$dir/err"
rc=$?
set -e
[ "$rc" -eq 26 ] || fail "missing file: exit $rc, expected 26"

ng=${TELK_TEST_NGINX_DIR:-}
[ -n "$ng" ] && [ -f "$ng/port" ] || exit 0
printf 'file body\n' > "$dir/part.txt"
"$example" "http://127.0.0.1:$(cat "$ng/port")/echo-body" "a=1" "f=@$dir/part.txt" > "$dir/out" 2> "$dir/err" ||
    fail "post failed: $(cat "$dir/err")"
grep -q '^request=POST /echo-body HTTP/1.1$' "$dir/out" || fail "request: $(cat "$dir/out")"
grep -q '^ctype=multipart/form-data; boundary=-' "$dir/out" || fail "type: $(cat "$dir/out")"
grep -q '^Content-Type: text/plain (1/1)$' "$dir/err" || fail "headers: $(cat "$dir/err")"
