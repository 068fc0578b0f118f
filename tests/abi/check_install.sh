#!/bin/sh
# Installs the built library into a temporary prefix and builds a small application against that copy,
# once through pkg-config and once through CMake's find_package(telk).
set -eu
build_dir="$1"
# An application of a sanitizer build links the sanitizer runtime itself, ahead of the library.
app_flags="${2:-}"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix="$work/prefix"
cmake --install "$build_dir" --prefix "$prefix" >/dev/null

cat > "$work/app.c" <<'APP'
#include <telk/telk.h>
#include <stdio.h>
int main(void)
{
    TELK* easy = telk_easy_init();
    if (!easy)
        return 1;
    telk_easy_cleanup(easy);
    puts(telk_version());
    return 0;
}
APP

# The manual pages are found from the prefix.
for page in telk_easy_setopt TELKOPT_URL telk; do
    MANPATH="$prefix/share/man" man -w "$page" >/dev/null || { echo "no manual page $page in the prefix"; exit 1; }
done

libdir=$(ls -d "$prefix"/lib*/ | head -1)
PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config --exists libtelk
cc -Wall -Werror $app_flags -o "$work/app_pc" "$work/app.c" \
    $(PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config --cflags --libs libtelk) -Wl,-rpath,"$libdir"
"$work/app_pc" | grep -q '^libtelk/'

mkdir "$work/cm"
cat > "$work/cm/CMakeLists.txt" <<'CM'
cmake_minimum_required(VERSION 3.25)
project(app C)
find_package(telk REQUIRED)
add_executable(app ../app.c)
target_link_libraries(app PRIVATE telk::telk)
CM
cmake -S "$work/cm" -B "$work/cm/build" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_BUILD_RPATH="$libdir" \
    -DCMAKE_C_FLAGS="$app_flags" -DCMAKE_EXE_LINKER_FLAGS="$app_flags" >/dev/null
cmake --build "$work/cm/build" >/dev/null
"$work/cm/build/app" | grep -q '^libtelk/'
echo "installed copy works through pkg-config and find_package, and man finds its pages"
