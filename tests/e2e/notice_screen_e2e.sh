#!/usr/bin/env bash
# The notice path of the real demo in a real window under Xvfb, with
# LANTERN_SHADER_MODEL=0: the white notice line at the top-left, visible at
# once (no frame is presented on this path); none of the three asset files
# opened, though they are there (strace and Log.txt); a key sent by xdotool
# ends the program with exit status 0.
source "$(dirname "$0")/lib.sh"
e2e_begin
e2e_require xdotool strace
e2e_start_xvfb

assets=(NormalMesh_SpotLight_PhongVS.vso NormalMesh_SpotLight_PhongPS.pso NormalBox.mqo)
dir=$(e2e_run_dir notice)
# The files must be there, so that an open would succeed and show in the trace.
for name in "${assets[@]}"; do
  [ -e "$dir/$name" ] || echo "placeholder: this path must not open it" >"$dir/$name"
done

# strace follows the demo (-f) and passes on its exit status. The leak checker
# of a sanitizer build cannot run under a tracer, so it is off for this run only.
(cd "$dir" && exec env LANTERN_SHADER_MODEL=0 ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" strace -f -qq -e trace=%file -o "$dir/strace.txt" \
  "$LANTERN_DEMO" >"$dir/demo.out" 2>&1) &
tracer=$!
E2E_PIDS+=("$tracer")
demo=""
for _ in $(seq 100); do
  demo=$(pgrep -P "$tracer" | head -n 1 || true)
  [ -n "$demo" ] && break
  sleep 0.05
done
[ -n "$demo" ] || e2e_fail "the demo did not start under strace"
wid=$(e2e_find_window "$demo" 15) || { e2e_log "$dir"; e2e_fail "no window titled Lantern appeared"; }

# The notice is drawn once, before the wait: take the picture during the wait.
shot="$E2E_WORK/notice.png"
ink=""
for _ in $(seq 40); do
  sleep 0.1
  e2e_screenshot "$wid" "$shot"
  ink=$("$E2E_MAGICK_DIR/convert" "$shot" -format '%@' info: 2>/dev/null || true)
  [ "$("$E2E_MAGICK_DIR/convert" "$shot" -format '%[fx:maxima]' info:)" != 0 ] && break
done
e2e_running "$demo" || { e2e_log "$dir"; e2e_fail "the demo ended before any key"; }
size=$("$E2E_MAGICK_DIR/identify" -format '%wx%h' "$shot")
[ "$size" = 640x480 ] || e2e_fail "screenshot is $size, expected 640x480"

# Ink box of the non-black pixels, WxH+X+Y: IPAGothic's line is about 461 x 16
# at (2, 1); other Japanese faces differ by a few pixels.
[[ "$ink" =~ ^([0-9]+)x([0-9]+)\+([0-9]+)\+([0-9]+)$ ]] || e2e_fail "no ink in the window: trim box '$ink' ($shot)"
w=${BASH_REMATCH[1]} h=${BASH_REMATCH[2]} x=${BASH_REMATCH[3]} y=${BASH_REMATCH[4]}
((x <= 3 && y <= 3)) || e2e_fail "the notice starts at ($x, $y), expected the top-left corner ($shot)"
((w >= 440 && w <= 470 && h >= 12 && h <= 20)) || e2e_fail "the notice's ink is ${w}x${h}, expected about 461x16 ($shot)"
# White: every channel alike, bright strokes, and black everywhere else.
read -r r g b <<<"$("$E2E_MAGICK_DIR/convert" "$shot" -crop "${w}x${h}+${x}+${y}" +repage \
  -format '%[fx:mean.r] %[fx:mean.g] %[fx:mean.b]' info:)"
awk -v r="$r" -v g="$g" -v b="$b" 'BEGIN { exit !(r > 0.15 && r == g && g == b) }' ||
  e2e_fail "the notice is not white: mean red/green/blue $r/$g/$b ($shot)"
[ "$(e2e_mean "$shot" "640x$((480 - 24))+0+24")" = 0 ] || e2e_fail "ink below the notice line ($shot)"
"$E2E_MAGICK_DIR/convert" "$shot" -crop 480x24+0+0 +repage -scale 300% "$E2E_WORK/notice-zoom.png"

sleep 0.3
e2e_running "$demo" || e2e_fail "the demo ended without input"
e2e_key x
e2e_wait_exit "$tracer" 10 || e2e_fail "the demo did not end within 10 s of a key"
[ "$E2E_STATUS" = 0 ] || { e2e_log "$dir"; e2e_fail "exit status $E2E_STATUS after a key, expected 0"; }

for name in "${assets[@]}"; do
  if grep -F "$name" "$dir/strace.txt" >&2; then e2e_fail "the notice path touched $name (above, from strace)"; fi
done
grep -q 'openat' "$dir/strace.txt" || e2e_fail "strace recorded no file access at all: the check would prove nothing"
grep -q 'StartEngine: font: using' "$dir/Log.txt" || { e2e_log "$dir"; e2e_fail "Log.txt names no font"; }
if grep -E 'Load(Vertex|Pixel)Program|LoadModelFile|NormalMesh|NormalBox' "$dir/Log.txt"; then
  e2e_fail "Log.txt shows a load on the notice path"
fi
grep -q 'EndEngine: ended' "$dir/Log.txt" || e2e_fail "Log.txt does not show an orderly end"
e2e_pass "notice ${w}x${h} at ($x, $y) in white; no asset opened; a key ended it with status 0 ($E2E_WORK/notice-zoom.png)"
