#!/bin/sh
# Every C and C++ source of the tree is laid out as its .clang-format says, by clang-format 14 (the
# version the tree was formatted with: others lay some constructs out differently). Prints the places
# that differ and exits 1; `clang-format-14 -i FILE` fixes them.
set -eu
cd "${1:-$(dirname "$0")/../..}"

fmt=$(command -v clang-format-14 || command -v clang-format || true)
if [ -z "$fmt" ] || ! "$fmt" --version | grep -q 'version 14\.'; then
    echo "clang-format 14 is not installed (sh scripts/setup installs it)"
    exit 1
fi

list=$(mktemp)
trap 'rm -f "$list"' EXIT
find lib include tests tools examples bench fuzz \
    \( -name '*.c' -o -name '*.cpp' -o -name '*.h' -o -name '*.inl' \) -print > "$list"
if ! tr '\n' '\0' < "$list" | xargs -0 -P 4 -n 40 "$fmt" --dry-run --Werror --style=file 2>&1; then
    echo "files not formatted as .clang-format says (clang-format-14 -i FILE)"
    exit 1
fi
echo "$(wc -l < "$list") files formatted as .clang-format says"
