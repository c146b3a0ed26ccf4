#!/usr/bin/env bash
# The notice waits for fresh input: a key already held when the notice
# appears does not end the program, nor does its release or its auto-repeat;
# the next press does, with exit status 0.
source "$(dirname "$0")/lib.sh"
e2e_begin
e2e_require xdotool
e2e_start_xvfb

dir=$(e2e_run_dir held)
# Held in the X server before the window exists: the window sees it down as it
# gains the focus, before the notice is drawn.
e2e_key_down x
e2e_start_demo "$dir" LANTERN_SHADER_MODEL=0
pid=$E2E_DEMO_PID
wid=$(e2e_find_window "$pid" 15) || { e2e_log "$dir"; e2e_fail "no window titled Lantern appeared"; }

# The notice is up: wait until the window shows it.
shot="$E2E_WORK/held.png"
for _ in $(seq 40); do
  e2e_screenshot "$wid" "$shot"
  [ "$("$E2E_MAGICK_DIR/convert" "$shot" -format '%[fx:maxima]' info:)" != 0 ] && break
  sleep 0.1
done
[ "$("$E2E_MAGICK_DIR/convert" "$shot" -format '%[fx:maxima]' info:)" != 0 ] || e2e_fail "the notice never showed ($shot)"

# Held for 1.5 s more: long enough for the server's auto-repeat to start.
sleep 1.5
e2e_running "$pid" || { e2e_log "$dir"; e2e_fail "a key held since before the notice ended the program"; }
e2e_key_up x
sleep 0.5
e2e_running "$pid" || { e2e_log "$dir"; e2e_fail "releasing the held key ended the program"; }

e2e_key x
e2e_wait_exit "$pid" 10 || e2e_fail "the demo did not end within 10 s of a fresh key press"
[ "$E2E_STATUS" = 0 ] || { e2e_log "$dir"; e2e_fail "exit status $E2E_STATUS after a fresh key, expected 0"; }
grep -q 'EndEngine: ended' "$dir/Log.txt" || e2e_fail "Log.txt does not show an orderly end"
e2e_pass "a key held before the notice did not end it; the next press did, with status 0"
