#!/usr/bin/env bash
# Closing the demo from outside ends it in order, with exit status 0: a
# WM_DELETE_WINDOW message (what a window manager's close button sends),
# SIGTERM and SIGINT.
source "$(dirname "$0")/lib.sh"
e2e_begin
e2e_require xdotool
e2e_start_xvfb

for method in wm-delete-window sigterm sigint; do
  dir=$(e2e_run_dir "$method")
  e2e_start_demo "$dir"
  pid=$E2E_DEMO_PID
  wid=$(e2e_find_window "$pid" 15) || { e2e_log "$dir"; e2e_fail "$method: no window titled Lantern appeared"; }
  sleep 0.3
  e2e_running "$pid" || { e2e_log "$dir"; e2e_fail "$method: the demo ended by itself"; }
  case "$method" in
    wm-delete-window) e2e_close_window "$wid" || e2e_fail "$method: the close message was not sent" ;;
    sigterm) kill -TERM "$pid" ;;
    sigint) kill -INT "$pid" ;;
  esac
  e2e_wait_exit "$pid" 10 || e2e_fail "$method: the demo did not end within 10 s"
  [ "$E2E_STATUS" = 0 ] || { e2e_log "$dir"; e2e_fail "$method: exit status $E2E_STATUS, expected 0"; }
  grep -q 'EndEngine: ended' "$dir/Log.txt" || { e2e_log "$dir"; e2e_fail "$method: Log.txt shows no orderly end"; }
  echo "$method: ended with status 0"
done
e2e_pass "every close ended the demo in order"
