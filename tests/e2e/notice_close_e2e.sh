#!/usr/bin/env bash
# Closing the window while the notice waits ends the program in order, with exit status 0.
source "$(dirname "$0")/lib.sh"
e2e_begin
e2e_require xdotool
e2e_start_xvfb

dir=$(e2e_run_dir close)
e2e_start_demo "$dir" LANTERN_SHADER_MODEL=0
pid=$E2E_DEMO_PID
wid=$(e2e_find_window "$pid" 15) || { e2e_log "$dir"; e2e_fail "no window titled Lantern appeared"; }
sleep 0.5
e2e_running "$pid" || { e2e_log "$dir"; e2e_fail "the demo ended before the close"; }
e2e_close_window "$wid"
e2e_wait_exit "$pid" 10 || e2e_fail "the demo did not end within 10 s of the close"
[ "$E2E_STATUS" = 0 ] || { e2e_log "$dir"; e2e_fail "exit status $E2E_STATUS after the close, expected 0"; }
grep -q 'EndEngine: ended' "$dir/Log.txt" || e2e_fail "Log.txt does not show an orderly end"
e2e_pass "closing the window during the notice ended the demo with status 0"
