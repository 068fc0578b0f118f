#!/bin/sh
# Runs the bundled tool against the OpenSSH server of the SSH integration tests (TELK_TEST_SSHD_DIR names
# its directory): key and password logins, host-key options, uploads with -Q commands and missing
# directories. Skips when the server is not there.
set -eu
tool=$1
T=${TELK_TEST_SSHD_DIR:-}
if [ -z "$T" ] || [ ! -f "$T/port" ]; then
    echo "sshd not running, skipped"
    exit 0
fi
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

port=$(cat "$T/port")
user=$(cat "$T/user")
F=$T/files
base="sftp://$user@127.0.0.1:$port$F"
kh="--known-hosts $T/known_hosts"

# A key login, and the pass-phrase key with --pass; -v shows no pass phrase.
run $kh --key "$T/id_ed25519" -o "$dir/hello" "$base/hello.txt"
expect_rc 0 "--key download"
cmp -s "$F/hello.txt" "$dir/hello" || fail "--key download differs"
run -v $kh --key "$T/id_rsa_pem" --pass keypass -o "$dir/hello2" "scp://$user@127.0.0.1:$port$F/hello.txt"
expect_rc 0 "scp --key --pass"
cmp -s "$F/hello.txt" "$dir/hello2" || fail "scp download differs"
grep -q keypass "$dir/err" && fail "-v shows the pass phrase"

# Host keys: a fingerprint accepts, a wrong known-hosts file refuses with 60.
run --hostpubsha256 "$(cat "$T/host_sha256")" --key "$T/id_ed25519" -o /dev/null "$base/hello.txt"
expect_rc 0 "--hostpubsha256"
run --hostpubmd5 "$(cat "$T/host_md5")" --key "$T/id_ed25519" -o /dev/null "$base/hello.txt"
expect_rc 0 "--hostpubmd5"
run --known-hosts "$T/known_hosts_wrong" --key "$T/id_ed25519" -o /dev/null "$base/hello.txt"
expect_rc 60 "--known-hosts mismatch"

# An upload into missing directories, renamed afterwards by a -Q command; a password login.
printf 'uploaded\n' > "$dir/up.txt"
up="$F/up/tool-$$"
run $kh -u "$user:$(cat "$T/password")" --ftp-create-dirs -T "$dir/up.txt" -Q "-rename $up/a/b.txt $up/a/c.txt" \
    "sftp://127.0.0.1:$port$up/a/b.txt"
expect_rc 0 "-T --ftp-create-dirs -Q"
cmp -s "$dir/up.txt" "$up/a/c.txt" || fail "uploaded and renamed file differs"
[ ! -e "$up/a/b.txt" ] || fail "-Q rename did not run"
run $kh --key "$T/id_ed25519" -Q "rm $up/no-such" -o /dev/null "$base/hello.txt"
expect_rc 21 "failing -Q command"
echo "tool over SSH: checks passed"
