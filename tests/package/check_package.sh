#!/usr/bin/env bash
# Lantern as a package, as a user meets it: installs the build into a
# temporary prefix, builds a shared liblantern into another, and builds and
# runs three programs outside the source tree (copied out first), headless:
#   1. C++ with find_package(Lantern 0.2) and lantern_assemble_shader (static library)
#   2. C99 with pkg-config (static library)
#   3. the CMake program against the shared library
# Each draws a frame and checks its pixels. Also checks that liblantern.so
# exports exactly the functions lantern.h declares.
#   tests/package/check_package.sh BUILD_DIR
set -euo pipefail
build=$(cd "${1:?usage: check_package.sh BUILD_DIR}" && pwd)
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
jobs=${LANTERN_JOBS:-$(nproc)}
work=$(mktemp -d "${TMPDIR:-/tmp}/lantern-package.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "check_package: $*" >&2; exit 1; }
step() { echo "== check_package: $*"; }

# The programs' sources, away from the tree.
cp -r "$source_dir/tests/package/consumer" "$work/src"

step "installing $build into a temporary prefix"
cmake --install "$build" --prefix "$work/static" >/dev/null
for f in include/lantern.h bin/lantern-asm bin/lantern-dis bin/lantern-run; do
  [ -e "$work/static/$f" ] || fail "the install lacks $f"
done
static_lib=$(find "$work/static" -name liblantern.a | head -1)
[ -n "$static_lib" ] || fail "the install lacks liblantern.a"
libdir=$(dirname "$static_lib")
[ -f "$libdir/cmake/Lantern/LanternConfig.cmake" ] || fail "the install lacks LanternConfig.cmake"
[ -f "$libdir/pkgconfig/lantern.pc" ] || fail "the install lacks lantern.pc"

step "building a shared liblantern"
cmake -S "$source_dir" -B "$build-shared" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_SHARED_LIBS=ON \
  -DLANTERN_TESTS=OFF -DLANTERN_BENCH=OFF -DLANTERN_DEMO=OFF -DLANTERN_TOOLS=OFF \
  -DLANTERN_WERROR="${LANTERN_WERROR:-OFF}" >/dev/null
cmake --build "$build-shared" -j "$jobs" >/dev/null || cmake --build "$build-shared" -j 1
cmake --install "$build-shared" --prefix "$work/shared" >/dev/null
shared_lib=$(find "$work/shared" -name 'liblantern.so.*.*.*' | head -1)
[ -n "$shared_lib" ] || fail "the shared install lacks liblantern.so.X.Y.Z"
soname=$(objdump -p "$shared_lib" | awk '/SONAME/ {print $2}')
[ "$soname" = "liblantern.so.0.2" ] || fail "liblantern's SONAME is '$soname', not liblantern.so.0.2"

step "liblantern.so exports exactly lantern.h's functions"
sed -nE 's/^LANTERN_API [^(]*[ *]([A-Za-z0-9_]+)\(.*/\1/p' "$work/shared/include/lantern.h" | sort >"$work/declared"
nm -D --defined-only "$shared_lib" | awk '{print $3}' | sort >"$work/exported"
[ -s "$work/declared" ] || fail "found no LANTERN_API declarations in lantern.h"
# A declaration without LANTERN_API would be hidden in the shared library.
unmarked=$(grep -nE '^[A-Za-z_][A-Za-z0-9_ *]* \**[A-Z][A-Za-z0-9_]*\(' "$work/shared/include/lantern.h" |
           grep -vE '^[0-9]+:(LANTERN_API |typedef )' || true)
[ -z "$unmarked" ] || fail "lantern.h declares functions without LANTERN_API: $unmarked"
if ! diff -u "$work/declared" "$work/exported" >"$work/exports.diff"; then
  cat "$work/exports.diff" >&2
  fail "liblantern.so's exports differ from lantern.h's functions (- declared only, + exported only)"
fi
echo "$(wc -l <"$work/declared") functions, nothing else"

run_headless() {  # NAME PROGRAM: runs it in a fresh folder, headless, capturing its frame
  local dir="$work/run-$1"
  mkdir -p "$dir"
  (cd "$dir" && env -u DISPLAY LANTERN_HEADLESS=1 LANTERN_VSYNC=0 LANTERN_CAPTURE_DIR="$dir" "$2") ||
    { cat "$dir/Log.txt" >&2 2>/dev/null || true; fail "$1: the program failed"; }
}

step "1. C++ with find_package(Lantern 0.2), static library"
cmake -S "$work/src" -B "$work/build-cmake" -G Ninja -DCMAKE_PREFIX_PATH="$work/static" >/dev/null
cmake --build "$work/build-cmake" >/dev/null
# (Outputs are kept before they are searched: grep -q ending a pipe early fails it under pipefail.)
version_bytes=$(head -c 4 "$work/build-cmake/solid.pso" | od -An -tx1)
[[ $version_bytes == *"00 02 ff ff"* ]] || fail "lantern_assemble_shader wrote no ps_2_0 program"
listing=$("$work/static/bin/lantern-dis" "$work/build-cmake/solid.pso")
[[ $listing == *ps_2_0* ]] || fail "the installed lantern-dis cannot read the assembled program"
run_headless cmake "$work/build-cmake/first_frame"

step "2. C99 with pkg-config, static library"
export PKG_CONFIG_PATH="$libdir/pkgconfig"
[ "$(pkg-config --modversion lantern)" = "0.2.0" ] || fail "pkg-config reports version $(pkg-config --modversion lantern)"
# shellcheck disable=SC2046
cc -std=c99 -Wall -Wextra -Werror -pedantic "$work/src/first_frame.c" -o "$work/first_frame_c" \
  $(pkg-config --cflags --libs lantern libpng)
run_headless pkg-config "$work/first_frame_c"
unset PKG_CONFIG_PATH

step "3. the CMake program against the shared library"
cmake -S "$work/src" -B "$work/build-shared" -G Ninja -DCMAKE_PREFIX_PATH="$work/shared" >/dev/null
cmake --build "$work/build-shared" >/dev/null
loaded=$(ldd "$work/build-shared/first_frame")
[[ $loaded == *"liblantern.so.0.2 => $work/shared/"* ]] ||
  { echo "$loaded" >&2; fail "the program does not load liblantern.so from the shared prefix"; }
run_headless shared "$work/build-shared/first_frame"

step "all three programs drew their frame"
