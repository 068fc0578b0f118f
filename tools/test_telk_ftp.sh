#!/bin/sh
# Runs the bundled tool's FTP options against the vsftpd of the integration tests
# (TELK_TEST_VSFTPD_DIR names its directory: port, anon/, home/, user). Skips without the server.
set -eu
tool=$1
T=${TELK_TEST_VSFTPD_DIR:-}
[ -n "$T" ] && [ -f "$T/port" ] || { echo "test_telk_ftp: no vsftpd, skipped"; exit 0; }
port=$(cat "$T/port")
base="ftp://127.0.0.1:$port"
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

run -s "$base/pub/hello.txt"
expect_rc 0 "download"
cmp -s "$dir/out" "$T/anon/pub/hello.txt" || fail "download: other bytes"

run -s -l "$base/pub/"
expect_rc 0 "names only"
grep -qx 'hello.txt' "$dir/out" || fail "names only: no hello.txt line"
! grep -q 'rw-r--r--' "$dir/out" || fail "names only: a long listing"

run -v -P - "$base/pub/big.bin" -o "$dir/big.bin"
expect_rc 0 "active mode"
cmp -s "$dir/big.bin" "$T/anon/pub/big.bin" || fail "active mode: other bytes"
grep -q '^> EPRT ' "$dir/err" || fail "active mode: no EPRT"

run -v -P - --ftp-pasv "$base/pub/hello.txt"
expect_rc 0 "--ftp-pasv undoes -P"
grep -q '^> EPSV' "$dir/err" || fail "--ftp-pasv: no EPSV"

run -v --ftp-method nocwd -Q NOOP -Q '-*NO-SUCH' "$base/pub/hello.txt"
expect_rc 0 "quote and method"
grep -q '^> RETR pub/hello.txt' "$dir/err" || fail "nocwd: the path is not in RETR"
! grep -q '^> CWD' "$dir/err" || fail "nocwd: a CWD was sent"
grep -q '^> NO-SUCH' "$dir/err" || fail "quote: the command after the transfer is missing"

run -s -Q NO-SUCH "$base/pub/hello.txt"
expect_rc 21 "a failing quote command"

run -s "$base/pub/nothing-here"
expect_rc 78 "missing file"

run -s --ftp-method sideways "$base/"
expect_rc 2 "bad --ftp-method"

if [ -f "$T/user" ]; then
    login=$(cat "$T/user")
    printf 'made by the tool\n' > "$dir/up.txt"
    name="tool-$$"
    run -s --ftp-create-dirs -u "$login" -T "$dir/up.txt" "$base/$name/sub/up.txt"
    expect_rc 0 "upload with --ftp-create-dirs"
    cmp -s "$dir/up.txt" "$T/home/$name/sub/up.txt" || fail "upload: other bytes"
    run -s -u "${login%%:*}:wrong" "$base/existing.txt"
    expect_rc 67 "wrong password"
    # TLS is required but the server's certificate is from a CA the tool does not know.
    run -s --ssl-reqd -u "$login" "$base/existing.txt"
    expect_rc 60 "--ssl-reqd against an unknown CA"
    run -s --ssl-reqd --cacert "$T/certs/ca.pem" -u "$login" "$base/existing.txt"
    expect_rc 0 "--ssl-reqd with the server's CA"
    cmp -s "$dir/out" "$T/home/existing.txt" || fail "--ssl-reqd: other bytes"
fi
echo "test_telk_ftp: all checks passed"
