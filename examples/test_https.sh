#!/bin/sh
# Runs the https example against the TLS test server (TELK_TEST_NGINX_TLS_DIR): a verified download
# with the run's CA file, the certificate's subject and issuer on standard error, and the refusal of a
# CA that did not issue the server's certificate. Without the server it does nothing.
set -eu
example=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
fail() { echo "FAIL: https: $*" >&2; exit 1; }
tls=${TELK_TEST_NGINX_TLS_DIR:-}
[ -n "$tls" ] && [ -f "$tls/port" ] || exit 0
url="https://localhost:$(cat "$tls/port")/hello.txt"
"$example" "$url" "$tls/certs/ca.pem" > "$dir/out" 2> "$dir/err" || fail "download failed: $(cat "$dir/err")"
cmp -s "$dir/out" "$tls/docroot/hello.txt" || fail "body differs"
grep -q '^Subject:CN = localhost$' "$dir/err" || fail "subject: $(cat "$dir/err")"
grep -q '^Issuer:CN = Telk Test CA$' "$dir/err" || fail "issuer: $(cat "$dir/err")"
set +e
"$example" "$url" "$tls/certs/other-ca.pem" > "$dir/out" 2> "$dir/err"
rc=$?
set -e
[ "$rc" -eq 60 ] || fail "unknown CA: exit $rc, expected 60"
grep -q 'SSL certificate problem' "$dir/err" || fail "unknown CA message: $(cat "$dir/err")"
echo "https example: 2 checks passed"
