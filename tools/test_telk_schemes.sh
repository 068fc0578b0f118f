#!/bin/sh
# Runs the bundled tool over the dict, gopher, mqtt and tftp schemes against the servers of
# tests/integration/schemes (TELK_TEST_SCHEMES_DIR names their directory). A scheme whose server is
# not there is skipped.
set -eu
tool=$1
T=${TELK_TEST_SCHEMES_DIR:-}
[ -n "$T" ] && [ -d "$T" ] || { echo "test_telk_schemes: no servers, skipped"; exit 0; }
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
run() {
    set +e
    "$tool" "$@" > "$dir/out" 2> "$dir/err"
    rc=$?
    set -e
}
expect_rc() { [ "$rc" -eq "$1" ] || fail "$2: exit status $rc, expected $1; stderr: $(cat "$dir/err")"; }

if [ -f "$T/dict.port" ]; then
    run -s "dict://127.0.0.1:$(cat "$T/dict.port")/d:hello:tiny"
    expect_rc 0 "dict define"
    grep -q 'a greeting' "$dir/out" || fail "dict define: no definition"
fi

if [ -f "$T/gopher.port" ]; then
    run -s "gopher://127.0.0.1:$(cat "$T/gopher.port")/9/bin.dat"
    expect_rc 0 "gopher binary"
    cmp -s "$dir/out" "$T/gopher/bin.dat" || fail "gopher binary: other bytes"
fi

if [ -f "$T/tftp.port" ]; then
    base="tftp://127.0.0.1:$(cat "$T/tftp.port")"
    for opt in "--tftp-blksize 1024" "--tftp-no-options"; do
        # shellcheck disable=SC2086
        run -s $opt "$base/100000.bin"
        expect_rc 0 "tftp download $opt"
        cmp -s "$dir/out" "$T/tftp/100000.bin" || fail "tftp download $opt: other bytes"
    done
    head -c 2000 /dev/urandom > "$dir/up.bin"
    run -s -T "$dir/up.bin" "$base/up/tool.bin"
    expect_rc 0 "tftp upload"
    cmp -s "$dir/up.bin" "$T/tftp/up/tool.bin" || fail "tftp upload: other bytes"
    run -s --tftp-blksize 4 "$base/1024.bin"
    expect_rc 2 "tftp blksize out of range"
fi

if [ -f "$T/mqtt.port" ]; then
    run -s -d hello "mqtt://127.0.0.1:$(cat "$T/mqtt.port")/tool/topic"
    expect_rc 0 "mqtt publish"
fi
echo "test_telk_schemes: ok"
