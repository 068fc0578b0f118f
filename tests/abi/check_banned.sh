#!/bin/sh
# The library allocates only through its hooks and never throws. Rather than guess from source text,
# look at what the compiled objects call: any object but the hook module that refers to the C
# allocator, operator new/delete or the exception runtime has bypassed the hooks (a std::string,
# std::vector or bare new shows up here as operator new).
status=0
for obj in "$@"; do
    case "$obj" in
    */util/alloc.cpp.o) continue ;;
    esac
    bad=$(nm -u "$obj" | awk '{print $NF}' | grep -E '^(malloc|calloc|realloc|free|strdup|strndup|_Znwm|_Znam|_ZnwmRKSt9nothrow_t|_ZnamRKSt9nothrow_t|_ZdlPv|_ZdaPv|_ZdlPvm|_ZdaPvm|__cxa_throw|__cxa_allocate_exception|__cxa_begin_catch)$')
    if [ -n "$bad" ]; then
        echo "$obj uses: $bad"
        status=1
    fi
done
[ $status -eq 0 ] && echo "$# objects checked: all allocation goes through the hooks, nothing throws"
exit $status
