#!/bin/sh
# Fails when the shared library exports a dynamic symbol whose name does not start with telk_, or when
# it has no SONAME.
lib="$1"
[ -f "$lib" ] || { echo "no library at $lib"; exit 1; }
bad=$(nm -D --defined-only "$lib" | awk '{print $NF}' | grep -v '^telk_' | grep -v '^LIBTELK' )
if [ -n "$bad" ]; then
    echo "symbols exported that are not telk_*:"
    echo "$bad"
    exit 1
fi
count=$(nm -D --defined-only "$lib" | grep -c ' T telk_')
[ "$count" -gt 0 ] || { echo "no telk_* functions exported"; exit 1; }
objdump -p "$lib" | grep -q 'SONAME *libtelk\.so\.' || { echo "libtelk.so has no SONAME"; exit 1; }
echo "$count telk_* functions exported, nothing else"
