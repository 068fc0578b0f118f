#!/bin/sh
# The tool's proxy and netrc options against the nginx of the integration tests and the proxies of
# tests/integration/proxy (dante, squid); skips when they are not running.
set -eu
tool=$1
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
expect_out() { [ "$(cat "$dir/out")" = "$1" ] || fail "$2: output '$(cat "$dir/out")', expected '$1'"; }

port=$(cat "${TELK_TEST_NGINX_DIR:-/nonexistent}/port" 2>/dev/null || true)
socks=$(cat "${TELK_TEST_PROXIES_DIR:-/nonexistent}/socks/port" 2>/dev/null || true)
squid=$(cat "${TELK_TEST_PROXIES_DIR:-/nonexistent}/squid/auth_port" 2>/dev/null || true)
if [ -z "$port" ] || [ -z "$socks" ] || [ -z "$squid" ]; then
    echo "SKIP: nginx, dante or squid not running"
    exit 0
fi
url="http://127.0.0.1:$port/hello.txt"
dante_log="$TELK_TEST_PROXIES_DIR/socks/danted.log"
through_dante() { grep -c " 127.0.0.1.$port\$" "$dante_log" || true; }

for opt in --socks4 --socks5 --socks5-hostname; do
    before=$(through_dante)
    run -s "$opt" "127.0.0.1:$socks" "$url"
    expect_rc 0 "$opt"
    expect_out "hello from nginx" "$opt"
    [ "$(through_dante)" -eq $((before + 1)) ] || fail "$opt did not go through dante"
done

before=$(through_dante)
run -s --socks5 "127.0.0.1:$socks" --noproxy 127.0.0.1 "$url"
expect_out "hello from nginx" "--noproxy"
[ "$(through_dante)" -eq "$before" ] || fail "--noproxy went through dante"

run -s -x "http://127.0.0.1:$squid" -U telkuser:telkpass --proxy-basic "$url"
expect_rc 0 "-U with Basic"
expect_out "hello from nginx" "-U with Basic"
run -s -x "http://127.0.0.1:$squid" -o /dev/null -w '%{http_code}' "$url"
expect_out "407" "no proxy credentials"

printf 'machine 127.0.0.1 login u password p\n' > "$dir/netrc"
run -s --netrc-file "$dir/netrc" "$url"
expect_rc 0 "--netrc-file"
run -s --netrc-file "$dir/missing" "$url"
expect_rc 26 "a required netrc file that is missing"
run -s --netrc-optional --netrc-file "$dir/missing" "$url"
expect_rc 0 "an optional netrc file that is missing"
echo "tool proxy checks passed"
