#!/usr/bin/env bash
# An inactive window holds the demo: with the focus taken away the captured
# frame count stops growing, and it grows again once the focus is back.
source "$(dirname "$0")/lib.sh"
e2e_begin
e2e_require xdotool
e2e_start_xvfb

dir=$(e2e_run_dir focus)
frames="$dir/frames"
e2e_start_demo "$dir" LANTERN_CAPTURE_DIR="$frames" LANTERN_CAPTURE_FRAMES=every:1
pid=$E2E_DEMO_PID
wid=$(e2e_find_window "$pid" 15) || { e2e_log "$dir"; e2e_fail "no window titled Lantern appeared"; }
e2e_focus "$wid"
sleep 0.5
before=$(e2e_count_frames "$frames")
[ "$before" -gt 0 ] || { e2e_log "$dir"; e2e_fail "no frames were captured while the window had focus"; }

e2e_helper_window || e2e_fail "the helper window did not appear"
e2e_focus "$E2E_HELPER_WID"
sleep 0.3  # the frame in flight is finished
paused=$(e2e_count_frames "$frames")
sleep 1
still=$(e2e_count_frames "$frames")
[ "$still" -eq "$paused" ] || { e2e_log "$dir"; e2e_fail "frames went on without focus: $paused, then $still a second later"; }
e2e_running "$pid" || e2e_fail "the demo ended when it lost focus"

e2e_focus "$wid"
sleep 0.5
resumed=$(e2e_count_frames "$frames")
[ "$resumed" -gt "$still" ] || { e2e_log "$dir"; e2e_fail "frames did not resume with focus: still $resumed"; }

e2e_key Escape
e2e_wait_exit "$pid" 10 || e2e_fail "the demo did not end on Escape"
[ "$E2E_STATUS" = 0 ] || e2e_fail "exit status $E2E_STATUS, expected 0"
grep -q 'inactive' "$dir/Log.txt" || { e2e_log "$dir"; e2e_fail "Log.txt does not mention the inactive window"; }
e2e_pass "frames: $before with focus, $paused..$still without (held), $resumed after focus returned"
