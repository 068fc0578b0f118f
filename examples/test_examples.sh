#!/bin/sh
# Runs an event-loop example over three file:// transfers on temporary files and compares the copies.
set -eu
example=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
printf 'first\n' > "$dir/a"
head -c 100000 /dev/zero | tr '\0' 'x' > "$dir/b"
: > "$dir/c"
"$example" "file://$dir/a" "$dir/a.out" "file://$dir/b" "$dir/b.out" "file://$dir/c" "$dir/c.out"
for f in a b c; do
    cmp -s "$dir/$f" "$dir/$f.out" || { echo "FAIL: $f differs" >&2; exit 1; }
done
set +e
"$example" "file://$dir/missing" "$dir/m.out" 2> /dev/null
rc=$?
set -e
[ "$rc" -eq 37 ] || { echo "FAIL: a missing file gave $rc" >&2; exit 1; }
echo "1 passed, 0 failed"
