#!/bin/sh
# Runs the websocket example against the echo server of tests/integration/ws (TELK_TEST_WS_DIR): every
# message comes back as a line, and the close completes. Without the server it does nothing.
set -eu
example=$1
T=${TELK_TEST_WS_DIR:-}
[ -n "$T" ] && [ -f "$T/ports" ] || exit 0
read -r port _ < "$T/ports"
out=$("$example" "ws://127.0.0.1:$port/" hello "two words") || { echo "FAIL: websocket example failed" >&2; exit 1; }
[ "$out" = "$(printf 'hello\ntwo words')" ] || { echo "FAIL: websocket example printed: $out" >&2; exit 1; }
echo "websocket example: passed"
