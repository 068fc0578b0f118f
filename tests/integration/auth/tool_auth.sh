#!/bin/sh
# The tool's authentication options against the servers of the authentication tests
# (TELK_TEST_AUTH_DIR): -u with --basic, --digest, --ntlm and --anyauth, --oauth2-bearer, --aws-sigv4
# and --location-trusted. Skips (exit 0) when the scripted server is not running.
set -eu
tool=$1
d=${TELK_TEST_AUTH_DIR:-}
[ -n "$d" ] && [ -f "$d/scripted/port" ] || { echo "tool_auth: scripted server not running, skipped"; exit 0; }
S=http://127.0.0.1:$(cat "$d/scripted/port")
out=$(mktemp)
trap 'rm -f "$out"' EXIT
checks=0
fail() { echo "FAIL: $*" >&2; exit 1; }
# expect WHAT BODY-PREFIX ARGS...: the tool succeeds and its output starts with BODY-PREFIX.
expect() {
    what=$1
    want=$2
    shift 2
    "$tool" -s -S "$@" > "$out" || fail "$what: exit status $?"
    case "$(cat "$out")" in "$want"*) ;; *) fail "$what: output '$(cat "$out")'" ;; esac
    checks=$((checks + 1))
}

expect "--basic" "ok basic" -u telkuser:telkpass --basic "$S/basic"
expect "--digest" "ok digest SHA-256" -u telkuser:telkpass --digest "$S/digest/sha256?id=tool"
expect "--ntlm" "ok ntlm v2 user=telkuser body=x" -u 'DOM\telkuser:telkpass' --ntlm -d x "$S/ntlm/v2"
expect "--anyauth" "ok digest SHA-512-256" -u telkuser:telkpass --anyauth "$S/digest/sha512-256?id=tool"
expect "--oauth2-bearer" "ok bearer" --oauth2-bearer telk-token "$S/bearer"
expect "--aws-sigv4" "ok sigv4" -u AKID:telksecret --aws-sigv4 aws:amz:us-east-1:s3 "$S/sigv4/bucket/key"
expect "-L drops credentials" "auth=" -u telkuser:telkpass -L "$S/redirect-other"
expect "--location-trusted" "auth=Basic dGVsa3VzZXI6dGVsa3Bhc3M=" -u telkuser:telkpass --location-trusted \
    "$S/redirect-other"
# A refused login fails under -f with the HTTP error.
set +e
"$tool" -s -f -u telkuser:wrong --anyauth "$S/basic" > "$out" 2>&1
rc=$?
set -e
[ "$rc" -eq 22 ] || fail "-f with a wrong password: exit status $rc"
checks=$((checks + 1))

if [ -f "$d/lighttpd/port" ]; then
    expect "--digest against lighttpd" "digest secret" -u telkuser:telkpass --digest \
        "http://127.0.0.1:$(cat "$d/lighttpd/port")/digest/file.txt"
fi
echo "tool_auth: $checks checks passed"
