#!/bin/sh
# Runs example_sftp against the sshd fixture of tests/integration/ssh (TELK_TEST_SSHD_DIR): a
# download, an upload into a new directory, and a refused host key. Skips without the server.
set -eu
prog=$1
T=${TELK_TEST_SSHD_DIR:-}
if [ -z "$T" ] || [ ! -f "$T/port" ]; then
    echo "sshd not running, skipped"
    exit 0
fi
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
base="sftp://$(cat "$T/user")@127.0.0.1:$(cat "$T/port")$T/files"
"$prog" "$base/hello.txt" "$T/known_hosts" "$T/id_ed25519" > "$dir/out"
cmp -s "$T/files/hello.txt" "$dir/out" || { echo "FAIL: download differs" >&2; exit 1; }
"$prog" "$base/up/example-$$/new/copy.txt" "$T/known_hosts" "$T/id_rsa_pem" keypass -T "$T/files/hello.txt"
cmp -s "$T/files/hello.txt" "$T/files/up/example-$$/new/copy.txt" || { echo "FAIL: upload differs" >&2; exit 1; }
set +e
"$prog" "$base/hello.txt" "$T/known_hosts_wrong" "$T/id_ed25519" > /dev/null 2>&1
rc=$?
set -e
[ "$rc" -eq 60 ] || { echo "FAIL: a changed host key gave $rc, not 60" >&2; exit 1; }
echo "example_sftp: checks passed"
