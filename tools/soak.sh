#!/usr/bin/env bash
# Runs the demo headless without the refresh wait for many frames and checks
# that its resident memory stays flat after the first thousand frames (within
# 1 MB) and that the last frame shows the spot where the light orbit puts it;
# then loads and releases each asset many times and checks the same.
#   tools/soak.sh [FRAMES [LOADS]]     defaults: 1000000 frames, 100000 loads
# Needs a built tree (./test.sh or ./demo.sh) in build/, or LANTERN_BUILD_DIR.
set -euo pipefail
cd "$(dirname "$0")/.."
frames=${1:-1000000}
loads=${2:-100000}
build=${LANTERN_BUILD_DIR:-build}
demo_dir="$build/demo"
[ -x "$demo_dir/spotlight_demo" ] || { echo "tools/soak.sh: build the demo first ($demo_dir/spotlight_demo)" >&2; exit 2; }
(( frames > 1000 )) || { echo "tools/soak.sh: FRAMES must be more than 1000" >&2; exit 2; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$demo_dir"/NormalBox.mqo "$demo_dir"/*.vso "$demo_dir"/*.pso "$work"/ 2>/dev/null || true
cap="$work/frames"
mkdir -p "$cap"
last=$(printf 'frame-%06d.png' "$frames")

rss_kb() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status" 2>/dev/null || echo 0; }

start=$(date +%s.%N)
(cd "$work" && LANTERN_HEADLESS=1 LANTERN_VSYNC=0 LANTERN_FRAME_LIMIT="$frames" \
   LANTERN_CAPTURE_DIR="$cap" LANTERN_CAPTURE_FRAMES="1000,$frames" \
   exec "$(cd "$OLDPWD" && pwd)/$demo_dir/spotlight_demo") &
pid=$!
baseline=0
peak=0
while kill -0 "$pid" 2>/dev/null; do
  rss=$(rss_kb "$pid")
  if [ "$baseline" -eq 0 ] && [ -e "$cap/frame-001000.png" ]; then baseline=$rss; fi
  if [ "$baseline" -ne 0 ] && [ "${rss:-0}" -gt "$peak" ]; then peak=$rss; fi
  sleep 0.5
done
status=0
wait "$pid" || status=$?
end=$(date +%s.%N)
seconds=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.1f", b - a }')

echo "frames: $frames in ${seconds}s, exit status $status"
echo "resident memory: ${baseline} KB after frame 1000, peak ${peak} KB after it (growth $((peak - baseline)) KB)"
fail=0
[ "$status" -eq 0 ] || { echo "FAIL: the demo ended with status $status"; fail=1; }
[ "$baseline" -gt 0 ] || { echo "FAIL: frame 1000 was never captured"; fail=1; }
if [ "$baseline" -gt 0 ] && [ $((peak - baseline)) -gt 1024 ]; then
  echo "FAIL: resident memory grew by more than 1 MB"; fail=1
fi
if [ -e "$cap/$last" ]; then
  tools/frame_check.py "$cap/$last" "$frames" || fail=1
else
  echo "FAIL: the last frame ($last) was not captured"; fail=1
fi

if [ -x "$build/tools/lantern-soak-loads/lantern-soak-loads" ] && [ "$loads" -gt 0 ]; then
  (cd "$work" && "$OLDPWD/$build/tools/lantern-soak-loads/lantern-soak-loads" "$loads") || fail=1
fi
exit "$fail"
