#!/usr/bin/env bash
# Installs what is missing, builds Lantern and runs the spot-light demo:
# in a window when a display exists, headless otherwise (frames written as PNG).
set -euo pipefail
cd "$(dirname "$0")"
tools/install-deps.sh run

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLANTERN_TESTS=OFF -DLANTERN_BENCH=OFF >/dev/null
cmake --build build -j "$(nproc)" --target spotlight_demo

cd build/demo
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  echo "Running the demo in a window: Escape or closing the window ends it."
  status=0
  ./spotlight_demo || status=$?
else
  out="$(cd ../.. && pwd)/out/frames"
  rm -rf "$out" && mkdir -p "$out"
  echo "No display: running one orbit (315 frames) headless."
  status=0
  LANTERN_HEADLESS=1 LANTERN_VSYNC=0 LANTERN_FRAME_LIMIT=315 \
    LANTERN_CAPTURE_DIR="$out" LANTERN_CAPTURE_FRAMES=1,40,79,118,157,196,236,275,315 \
    ./spotlight_demo || status=$?
  if ls "$out"/*.png >/dev/null 2>&1; then
    if command -v montage >/dev/null 2>&1; then
      montage "$out"/frame-*.png -tile 3x -geometry 320x240+4+4 -background '#202020' "$out/contact-sheet.png" 2>/dev/null || true
    fi
    echo "Frames written to $out (contact sheet: $out/contact-sheet.png)."
  else
    echo "No frames were written; see build/demo/Log.txt for what is not built yet."
  fi
fi
echo "The demo ended with exit status $status; its log is build/demo/Log.txt."
