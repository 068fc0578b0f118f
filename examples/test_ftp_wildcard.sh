#!/bin/sh
# Runs the FTP wildcard example against the vsftpd of the integration tests (TELK_TEST_VSFTPD_DIR
# names its directory) and compares every file it wrote with the server's. Skips without the server.
set -eu
example=$1
T=${TELK_TEST_VSFTPD_DIR:-}
[ -n "$T" ] && [ -f "$T/port" ] || { echo "test_ftp_wildcard: no vsftpd, skipped"; exit 0; }
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
"$example" "ftp://127.0.0.1:$(cat "$T/port")/pub/wild/*.dat" "$dir" > "$dir/log"
grep -qx '4 files' "$dir/log" || { echo "FAIL: $(cat "$dir/log")" >&2; exit 1; }
for f in "$T/anon/pub/wild/"*.dat; do
    [ -f "$f" ] || continue
    cmp -s "$f" "$dir/$(basename "$f")" || { echo "FAIL: $(basename "$f") differs" >&2; exit 1; }
done
[ ! -e "$dir/other.txt" ] || { echo "FAIL: other.txt was fetched" >&2; exit 1; }
echo "test_ftp_wildcard: passed"
