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

# Over HTTP when the integration fixture's nginx is up (TELK_TEST_NGINX_DIR names its directory).
ng=${TELK_TEST_NGINX_DIR:-}
if [ -n "$ng" ] && [ -f "$ng/port" ]; then
    base="http://127.0.0.1:$(cat "$ng/port")"
    "$tool" -o "$dir/hello.txt" "$base/hello.txt" || fail "http download"
    cmp -s "$ng/docroot/hello.txt" "$dir/hello.txt" || fail "http download differs"
    "$tool" -o "$dir/big.bin" "$base/big.bin" || fail "http download of 10 MiB"
    cmp -s "$ng/docroot/big.bin" "$dir/big.bin" || fail "10 MiB download differs"
    # Upload of a file the tool gives no size for: the body goes out chunked.
    "$tool" -T "$dir/big.bin" "$base/put/tool.bin" > /dev/null || fail "http upload"
    cmp -s "$ng/docroot/put/tool.bin" "$dir/big.bin" || fail "http upload differs"
    echo "2 passed, 0 failed"
else
    echo "1 passed, 0 failed (no HTTP server)"
fi
