#!/bin/sh
# Runs example_mqtt against the anonymous mosquitto of tests/integration/schemes
# (TELK_TEST_SCHEMES_DIR): a subscriber waiting for two messages while a publisher sends until it
# has them. Skips without the broker.
set -eu
prog=$1
T=${TELK_TEST_SCHEMES_DIR:-}
if [ -z "$T" ] || [ ! -f "$T/mqtt.port" ]; then
    echo "mosquitto not running, skipped"
    exit 0
fi
dir=$(mktemp -d)
url="mqtt://127.0.0.1:$(cat "$T/mqtt.port")/example/$$"
"$prog" "$url" -n 2 > "$dir/out" &
sub=$!
trap 'kill $sub 2> /dev/null || true; rm -rf "$dir"' EXIT
i=0
while [ $i -lt 100 ] && kill -0 $sub 2> /dev/null; do
    "$prog" "$url" "hello $i"
    sleep 0.05
    i=$((i + 1))
done
wait $sub || { echo "FAIL: the subscriber failed" >&2; exit 1; }
[ "$(wc -l < "$dir/out")" -eq 2 ] || { echo "FAIL: not two messages: $(cat "$dir/out")" >&2; exit 1; }
grep -q "^example/$$: hello [0-9]*$" "$dir/out" || { echo "FAIL: bad lines: $(cat "$dir/out")" >&2; exit 1; }
echo "example_mqtt: checks passed"
