#!/usr/bin/env bash
# The demo in a real window under Xvfb: title "Lantern", a 640 x 480 drawing
# area, and Escape (sent as a person would, to the focused window) ends it
# with exit status 0.
source "$(dirname "$0")/lib.sh"
e2e_begin
e2e_require xdotool xwininfo
e2e_start_xvfb

dir=$(e2e_run_dir escape)
e2e_start_demo "$dir"
pid=$E2E_DEMO_PID
wid=$(e2e_find_window "$pid" 15) || { e2e_log "$dir"; e2e_fail "no window titled Lantern appeared"; }

info=$(xwininfo -id "$wid")
width=$(awk '/^ *Width:/ {print $2}' <<<"$info")
height=$(awk '/^ *Height:/ {print $2}' <<<"$info")
[ "$width" = 640 ] && [ "$height" = 480 ] || e2e_fail "drawing area is ${width}x${height}, expected 640x480"
grep -q 'xwininfo: Window id: .* "Lantern"' <<<"$info" || e2e_fail "window title: $(head -n 2 <<<"$info")"

sleep 0.3
e2e_running "$pid" || { e2e_log "$dir"; e2e_fail "the demo ended before Escape"; }
e2e_focus "$wid"
e2e_key Escape
e2e_wait_exit "$pid" 10 || e2e_fail "the demo did not end within 10 s of Escape"
[ "$E2E_STATUS" = 0 ] || { e2e_log "$dir"; e2e_fail "exit status $E2E_STATUS after Escape, expected 0"; }
grep -q 'EndEngine: ended' "$dir/Log.txt" || e2e_fail "Log.txt does not show an orderly end"
e2e_pass "window Lantern 640x480 under $DISPLAY; Escape ended it with status 0"
