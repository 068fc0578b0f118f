#!/bin/sh
# Builds the Debian packages with CPack from a release build of the source tree, unpacks them into a
# scratch root with dpkg -x (nothing is installed on this machine) and checks them as a user would:
# the package names and dependencies, the pkg-config file's paths, a C program built against the
# unpacked files (shared and static through pkg-config, and through find_package), the tool, and the
# documentation.
set -eu
src="$1"
build="$2" # kept between runs, so a rebuild is incremental
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
    -DTELK_BUILD_TESTS=OFF -DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache >/dev/null
cmake --build "$build" -j 4 --target telk telk_static telk_tool telk_man >/dev/null
rm -f "$build"/*.deb
(cd "$build" && cpack -G DEB >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; exit 1; }

version=$(sed -n 's/^project(libtelk VERSION \([0-9.]*\).*/\1/p' "$src/CMakeLists.txt")
major=${version%%.*}
root="$work/root"
for pkg in "libtelk$major" libtelk-dev telk; do
    deb=$(ls "$build"/${pkg}_"$version"-1_*.deb 2>/dev/null | head -1)
    [ -n "$deb" ] || { echo "no package $pkg was made"; ls "$build"/*.deb; exit 1; }
    [ "$(dpkg-deb -f "$deb" Package)" = "$pkg" ] || { echo "$deb is not named $pkg"; exit 1; }
    dpkg-deb -x "$deb" "$root"
done
lib_deb=$(ls "$build"/libtelk"$major"_*.deb)
dpkg-deb -f "$lib_deb" Depends | grep -q 'libssl3' || { echo "libtelk$major does not depend on libssl3"; exit 1; }
dpkg-deb -f "$(ls "$build"/telk_*.deb)" Depends | grep -q "libtelk$major (= $version-1)" ||
    { echo "telk does not depend on its library"; exit 1; }

# The library sits in the multiarch directory, and the pkg-config file says so in absolute paths.
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || gcc -print-multiarch)
libdir="$root/usr/lib/$multiarch"
[ -f "$libdir/libtelk.so.$major" ] || { echo "libtelk.so.$major is not in /usr/lib/$multiarch"; exit 1; }
pc="$libdir/pkgconfig/libtelk.pc"
grep -qx 'prefix=/usr' "$pc" || { echo "libtelk.pc: the prefix is not /usr"; cat "$pc"; exit 1; }
export PKG_CONFIG_LIBDIR="$libdir/pkgconfig:/usr/lib/$multiarch/pkgconfig:/usr/share/pkgconfig"
[ "$(pkg-config --variable=libdir libtelk)" = "/usr/lib/$multiarch" ] ||
    { echo "libtelk.pc: libdir is not /usr/lib/$multiarch"; cat "$pc"; exit 1; }

cat > "$work/app.c" <<'APP'
#include <telk/telk.h>
#include <stdio.h>
int main(void)
{
    TELK* easy = telk_easy_init();
    if (!easy || telk_easy_setopt(easy, TELKOPT_URL, "file:///nonexistent") != TELKE_OK)
        return 1;
    if (telk_easy_perform(easy) != TELKE_FILE_COULDNT_READ_FILE)
        return 1;
    telk_easy_cleanup(easy);
    puts(telk_version());
    return 0;
}
APP
# The scratch root stands for /: the paths pkg-config prints are rooted there.
export PKG_CONFIG_SYSROOT_DIR="$root"
cc -Wall -Werror -o "$work/app" "$work/app.c" $(pkg-config --cflags --libs libtelk)
LD_LIBRARY_PATH="$libdir" "$work/app" | grep -q "^libtelk/$version" || { echo "the shared build failed"; exit 1; }
# A static link takes the archive and what Libs.private and Requires.private add.
static_libs=$(pkg-config --static --libs libtelk | sed "s|-ltelk\\b|$libdir/libtelk.a|")
cc -Wall -Werror -o "$work/app_static" "$work/app.c" $(pkg-config --cflags libtelk) $static_libs
ldd "$work/app_static" | grep -q libtelk && { echo "the static build still links libtelk.so"; exit 1; }
"$work/app_static" | grep -q "^libtelk/$version" || { echo "the static build failed"; exit 1; }

# And through CMake's find_package, from the unpacked CMake package files.
mkdir "$work/cm"
cat > "$work/cm/CMakeLists.txt" <<'CM'
cmake_minimum_required(VERSION 3.25)
project(app C)
find_package(telk REQUIRED)
add_executable(app ../app.c)
target_link_libraries(app PRIVATE telk::telk)
CM
cmake -S "$work/cm" -B "$work/cm/build" -DCMAKE_PREFIX_PATH="$root/usr" >/dev/null
cmake --build "$work/cm/build" >/dev/null
LD_LIBRARY_PATH="$libdir" "$work/cm/build/app" | grep -q "^libtelk/$version" || { echo "the find_package build failed"; exit 1; }

LD_LIBRARY_PATH="$libdir" "$root/usr/bin/telk" --version | grep -q "libtelk/$version" ||
    { echo "the packaged tool does not run"; exit 1; }
doc="$root/usr/share/doc/libtelk"
[ -f "$root/usr/share/man/man3/TELKOPT_URL.3" ] || { echo "libtelk-dev has no manual pages"; exit 1; }
[ -f "$root/usr/share/man/man1/telk.1" ] || { echo "telk has no manual page"; exit 1; }
for f in LICENSE README.md TUTORIAL.md THREADS.md examples/blocking.c reference/README.md; do
    [ -f "$doc/$f" ] || { echo "share/doc/libtelk/$f is missing"; exit 1; }
done
echo "libtelk$major, libtelk-dev and telk unpack and work from /usr/lib/$multiarch"
