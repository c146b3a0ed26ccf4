#!/usr/bin/env bash
# The wait for input as a person meets it, on the notice path (shader model
# capped to 0): a key held before the wait, Caps Lock and a click beside the
# window do not end it; a fresh click over the drawing area or a key does.
source "$(dirname "$0")/lib.sh"
e2e_begin
e2e_require xdotool
e2e_start_xvfb

still_waiting() {
  sleep 0.4
  e2e_running "$1" || { e2e_log "$2"; e2e_fail "$3 ended the wait"; }
}
ended_by() {
  e2e_wait_exit "$1" 10 || { e2e_log "$2"; e2e_fail "$3 did not end the wait"; }
  [ "$E2E_STATUS" = 0 ] || e2e_fail "exit status $E2E_STATUS after $3, expected 0"
}

# A key held from before the start, then released: the wait goes on.
e2e_key_down shift
dir=$(e2e_run_dir held)
e2e_start_demo "$dir" LANTERN_SHADER_MODEL=0
pid=$E2E_DEMO_PID
wid=$(e2e_find_window "$pid" 15) || { e2e_log "$dir"; e2e_fail "no window titled Lantern appeared"; }
still_waiting "$pid" "$dir" "a key held before the wait"
# While it is held, input is present: another key does not end the wait either.
e2e_key space
still_waiting "$pid" "$dir" "a key pressed while the earlier one was held"
e2e_key_up shift
still_waiting "$pid" "$dir" "releasing the held key"
e2e_key Caps_Lock
e2e_key Caps_Lock  # back off again
still_waiting "$pid" "$dir" "Caps Lock"
xdotool mousemove 1200 1000 && xdotool mousedown 1 && sleep 0.15 && xdotool mouseup 1
still_waiting "$pid" "$dir" "a click beside the window"
e2e_key space
ended_by "$pid" "$dir" "a fresh key"

dir=$(e2e_run_dir click)
e2e_start_demo "$dir" LANTERN_SHADER_MODEL=0
pid=$E2E_DEMO_PID
wid=$(e2e_find_window "$pid" 15) || { e2e_log "$dir"; e2e_fail "no window titled Lantern appeared"; }
still_waiting "$pid" "$dir" "nothing"
e2e_click "$wid" 320 240
ended_by "$pid" "$dir" "a click over the drawing area"
e2e_pass "held key, Caps Lock and a click beside the window wait on; a fresh key or click ends the wait"
