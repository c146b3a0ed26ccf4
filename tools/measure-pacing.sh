#!/usr/bin/env bash
# Measures Lantern's presentation pacing: the median interval between
# presented frames over 300 frames (expected 16.7 ms ± 0.5 ms where the
# display reports no refresh rate, as under Xvfb and headless).
#   tools/measure-pacing.sh [BUILD_DIR] [FRAMES]
# Runs the probe in a window on a private Xvfb, headless, and headless with
# every core busy. A measurement for the record, not a test.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
frames=${2:-300}
probe="$build/tests/window/lantern-pacing-probe"
cmake --build "$build" --target lantern_pacing_probe >/dev/null
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
probe_abs=$(cd "$(dirname "$probe")" && pwd)/$(basename "$probe")
run() { (cd "$work" && env "$@" "$probe_abs" "$frames"); }

echo "== window on Xvfb (0 Hz reported: Lantern's 60 Hz pacer)"
if command -v Xvfb >/dev/null; then
  Xvfb -displayfd 3 -screen 0 1280x1024x24 -noreset -nolisten tcp 3>"$work/display" >/dev/null 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.05; done
  display=":$(tr -dc '0-9' <"$work/display")"
  for _ in $(seq 100); do DISPLAY=$display xdpyinfo >/dev/null 2>&1 && break; sleep 0.05; done
  run DISPLAY="$display" LANTERN_HEADLESS=0
else
  echo "(Xvfb is not installed)"
fi
echo "== headless"
run -u DISPLAY -u WAYLAND_DISPLAY LANTERN_HEADLESS=1
echo "== headless, $(nproc) busy loops beside it"
for _ in $(seq "$(nproc)"); do
  (while :; do :; done) &
  pids+=($!)
done
run -u DISPLAY -u WAYLAND_DISPLAY LANTERN_HEADLESS=1
