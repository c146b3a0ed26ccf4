#!/usr/bin/env bash
# Under a window manager (openbox), as on a desktop: minimizing the window
# stops the frames, activating it again resumes them, and the window
# manager's close ends the demo with exit status 0.
source "$(dirname "$0")/lib.sh"
e2e_begin
e2e_require xdotool wmctrl
e2e_start_xvfb
e2e_start_wm

dir=$(e2e_run_dir wm)
frames="$dir/frames"
e2e_start_demo "$dir" LANTERN_CAPTURE_DIR="$frames" LANTERN_CAPTURE_FRAMES=every:1
pid=$E2E_DEMO_PID
wid=$(e2e_find_window "$pid" 15) || { e2e_log "$dir"; e2e_fail "no window titled Lantern appeared"; }
xdotool windowactivate --sync "$wid"
sleep 0.5
before=$(e2e_count_frames "$frames")
[ "$before" -gt 0 ] || { e2e_log "$dir"; e2e_fail "no frames while the window was active"; }

xdotool windowminimize --sync "$wid"
sleep 0.3
paused=$(e2e_count_frames "$frames")
sleep 1
still=$(e2e_count_frames "$frames")
[ "$still" -eq "$paused" ] || { e2e_log "$dir"; e2e_fail "frames went on while minimized: $paused, then $still"; }

xdotool windowactivate --sync "$wid"
sleep 0.5
resumed=$(e2e_count_frames "$frames")
[ "$resumed" -gt "$still" ] || { e2e_log "$dir"; e2e_fail "frames did not resume after activation: still $resumed"; }

wmctrl -i -c "$wid"
e2e_wait_exit "$pid" 10 || e2e_fail "the window manager's close did not end the demo"
[ "$E2E_STATUS" = 0 ] || { e2e_log "$dir"; e2e_fail "exit status $E2E_STATUS after the close, expected 0"; }
e2e_pass "frames: $before active, $paused..$still minimized, $resumed after activation; wmctrl close gave status 0"
