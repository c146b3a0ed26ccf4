#!/usr/bin/env bash
# With no display the demo runs headless: the frame limit ends it with status
# 0, the chosen frames are written as 640 x 480 PNG, and SIGTERM ends an
# endless headless run in order.
source "$(dirname "$0")/lib.sh"
e2e_begin
unset DISPLAY WAYLAND_DISPLAY LANTERN_HEADLESS

dir=$(e2e_run_dir limit)
e2e_start_demo "$dir" LANTERN_FRAME_LIMIT=30 LANTERN_CAPTURE_DIR="$dir/frames" LANTERN_CAPTURE_FRAMES=1,15,30,31
e2e_wait_exit "$E2E_DEMO_PID" 20 || e2e_fail "the headless run did not end after 30 frames"
[ "$E2E_STATUS" = 0 ] || { e2e_log "$dir"; e2e_fail "exit status $E2E_STATUS, expected 0"; }
grep -q 'video driver offscreen' "$dir/Log.txt" || { e2e_log "$dir"; e2e_fail "not run on the offscreen driver"; }
written=$(cd "$dir/frames" && echo frame-*.png)
[ "$written" = "frame-000001.png frame-000015.png frame-000030.png" ] || e2e_fail "frames written: $written"
for file in "$dir"/frames/frame-*.png; do
  size=$("$E2E_MAGICK_DIR/identify" -format '%m %wx%h' "$file")
  [ "$size" = "PNG 640x480" ] || e2e_fail "$(basename "$file") is $size"
done

dir=$(e2e_run_dir sigterm)
e2e_start_demo "$dir"
sleep 0.5
e2e_running "$E2E_DEMO_PID" || { e2e_log "$dir"; e2e_fail "the endless headless run ended by itself"; }
kill -TERM "$E2E_DEMO_PID"
e2e_wait_exit "$E2E_DEMO_PID" 10 || e2e_fail "SIGTERM did not end the headless run"
[ "$E2E_STATUS" = 0 ] || e2e_fail "exit status $E2E_STATUS after SIGTERM, expected 0"
grep -q 'EndEngine: ended' "$dir/Log.txt" || e2e_fail "Log.txt shows no orderly end after SIGTERM"
e2e_pass "headless: 30 frames, 3 captures of 640x480, SIGTERM ends it in order"
