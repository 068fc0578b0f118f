#!/bin/sh
# Runs the bundled tool against the scripted WebSocket server of the integration tests
# (TELK_TEST_WS_DIR names its directory; its ports file lists "ECHO SCRIPTED"). Skips without it.
set -eu
tool=$1
T=${TELK_TEST_WS_DIR:-}
[ -n "$T" ] && [ -f "$T/ports" ] || { echo "test_telk_ws: no WebSocket server, skipped"; exit 0; }
read -r _ port < "$T/ports"
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# Text messages as lines (a fragmented one joined), binary as it came, control frames not at all.
set +e
"$tool" -s "ws://127.0.0.1:$port/messages" > "$dir/out" 2> "$dir/err"
rc=$?
set -e
[ "$rc" -eq 0 ] || fail "messages: exit status $rc; stderr: $(cat "$dir/err")"
printf 'one\ntwo\n\000\001' > "$dir/want"
cmp -s "$dir/out" "$dir/want" || fail "messages: got $(od -c "$dir/out" | head -3)"

# A refused upgrade is an error.
set +e
"$tool" -s "ws://127.0.0.1:$port/bad-accept" > "$dir/out" 2> "$dir/err"
rc=$?
set -e
[ "$rc" -ne 0 ] || fail "bad accept: exit status 0"
echo "test_telk_ws: all checks passed"
