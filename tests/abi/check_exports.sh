#!/bin/sh
# Fails when the shared library exports a dynamic symbol whose name does not start with telk_, when it
# has no SONAME, or when a function the public header declares is missing from its dynamic symbols.
lib="$1"
header="$2"
[ -f "$lib" ] || { echo "no library at $lib"; exit 1; }
[ -f "$header" ] || { echo "no header at $header"; exit 1; }
bad=$(nm -D --defined-only "$lib" | awk '{print $NF}' | grep -v '^telk_' | grep -v '^LIBTELK' )
if [ -n "$bad" ]; then
    echo "symbols exported that are not telk_*:"
    echo "$bad"
    exit 1
fi
count=$(nm -D --defined-only "$lib" | grep -c ' T telk_')
[ "$count" -gt 0 ] || { echo "no telk_* functions exported"; exit 1; }
objdump -p "$lib" | grep -q 'SONAME *libtelk\.so\.' || { echo "libtelk.so has no SONAME"; exit 1; }

# Every declaration in the header starts with TELK_EXPORT; the function's name is the last word before
# its opening parenthesis.
# Functions declared ahead of their module; each line goes when its module lands.
pending=""
declared=$(grep '^TELK_EXPORT' "$header" | sed -E 's/\(.*//; s/.*[ *]//' | sort -u)
[ -n "$declared" ] || { echo "no TELK_EXPORT declarations found in $header"; exit 1; }
exported=$(nm -D --defined-only "$lib" | awk '$2 == "T" {print $NF}' | sed 's/@.*//' | sort -u)
missing=$(printf '%s\n' "$declared" | while read -r name; do
    printf '%s\n' "$exported" | grep -qx "$name" && continue
    case " $pending " in *" $name "*) continue ;; esac
    echo "$name"
done)
if [ -n "$missing" ]; then
    echo "declared in $(basename "$header") but not exported by $(basename "$lib"):"
    echo "$missing"
    exit 1
fi
echo "$count telk_* functions exported, nothing else; every declared one among them${pending:+ but the pending $pending}"
