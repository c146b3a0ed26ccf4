#!/usr/bin/env bash
# Installs what is missing, builds Lantern and runs every test.
#   ./test.sh                 the whole suite (unit, window and end-to-end under Xvfb), then
#                             Lantern as a package: installed, and three programs built against it
#   LANTERN_SANITIZE=1 ./test.sh
#                             the same suite built with AddressSanitizer + UndefinedBehaviorSanitizer
set -euo pipefail
cd "$(dirname "$0")"
tools/install-deps.sh test

jobs=$(nproc)
flags=(-G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLANTERN_TESTS=ON -DLANTERN_BENCH=ON)
if [ -n "${CI:-}" ]; then flags+=(-DLANTERN_WERROR=ON); else flags+=(-DLANTERN_WERROR=OFF); fi
if [ "${LANTERN_SANITIZE:-0}" = "1" ]; then
  build=${LANTERN_BUILD_DIR:-build-sanitize}
  flags+=(-DLANTERN_SANITIZE=ON -DLANTERN_BENCH=OFF)
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  # Leaks inside system libraries (X11, fontconfig, Mesa) that Lantern cannot free.
  if [ -f tests/lsan.supp ]; then export LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp"; fi
else
  build=${LANTERN_BUILD_DIR:-build}
fi
cmake -S . -B "$build" "${flags[@]}"
cmake --build "$build" -j "$jobs"

# Window and end-to-end tests need an X display; start a private Xvfb when there is none.
if [ -z "${DISPLAY:-}" ]; then
  for n in $(seq 90 140); do
    if [ ! -e "/tmp/.X${n}-lock" ] && [ ! -e "/tmp/.X11-unix/X${n}" ]; then break; fi
  done
  Xvfb ":${n}" -screen 0 1280x1024x24 -noreset -nolisten tcp >/dev/null 2>&1 &
  xvfb_pid=$!
  trap 'kill $xvfb_pid 2>/dev/null || true' EXIT
  export DISPLAY=":${n}"
  for _ in $(seq 50); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done
fi

ctest --test-dir "$build" --output-on-failure --no-tests=error -j "$jobs" --timeout 600

# Installed into a temporary prefix (and built shared), with three programs
# outside the tree built against it (once: the sanitizer build is not for installing).
if [ "${LANTERN_SANITIZE:-0}" != "1" ]; then
  if [ -n "${CI:-}" ]; then export LANTERN_WERROR=ON; fi
  LANTERN_JOBS=$jobs tests/package/check_package.sh "$build"
fi
