#!/usr/bin/env bash
# The log stays whole however a run ends: SIGHUP (a closed terminal) ends it
# in order as SIGTERM and SIGINT do, with no capture .part file left; after
# SIGKILL every line written so far is in Log.txt; and a log on standard
# error whose reader has gone (LANTERN_LOG=stderr into a closed pipe) does
# not end the run by SIGPIPE.
source "$(dirname "$0")/lib.sh"
e2e_begin
unset DISPLAY WAYLAND_DISPLAY LANTERN_LOG
export LANTERN_HEADLESS=1

# Waits until the run's Log.txt shows it started.
wait_started() {
  local dir=$1
  for _ in $(seq 200); do grep -q 'StartEngine: started' "$dir/Log.txt" 2>/dev/null && return 0; sleep 0.05; done
  e2e_log "$dir"
  e2e_fail "$2: Log.txt does not show the start (lines written as they happen)"
}

for signal in HUP TERM INT; do
  dir=$(e2e_run_dir "sig$signal")
  # Every frame captured, unpaced: a signal most likely arrives mid-capture.
  e2e_start_demo "$dir" LANTERN_VSYNC=0 LANTERN_CAPTURE_DIR="$dir/frames"
  wait_started "$dir" "SIG$signal"
  sleep 0.5
  e2e_running "$E2E_DEMO_PID" || { e2e_log "$dir"; e2e_fail "SIG$signal: the endless run ended by itself"; }
  kill -s "$signal" "$E2E_DEMO_PID"
  e2e_wait_exit "$E2E_DEMO_PID" 10 || e2e_fail "SIG$signal did not end the run"
  [ "$E2E_STATUS" = 0 ] || { e2e_log "$dir"; e2e_fail "SIG$signal: exit status $E2E_STATUS, expected 0 (an orderly end)"; }
  tail -n 1 "$dir/Log.txt" | grep -q 'info     EndEngine: ended' || { e2e_log "$dir"; e2e_fail "SIG$signal: Log.txt does not end with the end"; }
  grep -q 'frames captured' "$dir/Log.txt" || { e2e_log "$dir"; e2e_fail "SIG$signal: Log.txt has no capture summary"; }
  [ -z "$(find "$dir/frames" -name '*.part')" ] || e2e_fail "SIG$signal: a .part file is left"
done

# A hang-up the program ignores (as under nohup) stays ignored.
dir=$(e2e_run_dir nohup)
(cd "$dir" && trap '' HUP && exec env LANTERN_VSYNC=1 "$LANTERN_DEMO" >"$dir/demo.out" 2>&1) &
E2E_DEMO_PID=$!
E2E_PIDS+=("$E2E_DEMO_PID")
wait_started "$dir" "ignored SIGHUP"
kill -HUP "$E2E_DEMO_PID"
sleep 0.5
e2e_running "$E2E_DEMO_PID" || { e2e_log "$dir"; e2e_fail "an ignored SIGHUP ended the run"; }
kill -TERM "$E2E_DEMO_PID"
e2e_wait_exit "$E2E_DEMO_PID" 10 || e2e_fail "SIGTERM did not end the run that ignores SIGHUP"

# SIGKILL: nothing can run after it, so what is in Log.txt is what was written.
dir=$(e2e_run_dir sigkill)
e2e_start_demo "$dir" LANTERN_VSYNC=1
wait_started "$dir" "SIGKILL"
grep -q 'info     StartEngine: window: video driver offscreen' "$dir/Log.txt" || { e2e_log "$dir"; e2e_fail "SIGKILL: a line is missing"; }
kill -KILL "$E2E_DEMO_PID"
e2e_wait_exit "$E2E_DEMO_PID" 10 || e2e_fail "SIGKILL did not end the run"
grep -q 'StartEngine: started' "$dir/Log.txt" || e2e_fail "SIGKILL: Log.txt lost its lines"

# The log on standard error, into a pipe whose reader leaves after one byte.
dir=$(e2e_run_dir pipe)
set +e
(cd "$dir" && exec timeout -s KILL 30 env LANTERN_LOG=stderr LANTERN_VSYNC=0 LANTERN_FRAME_LIMIT=60 "$LANTERN_DEMO" 2>&1 >/dev/null) | head -c 1 >/dev/null
status=${PIPESTATUS[0]}
set -e
[ "$status" = 0 ] || e2e_fail "log to a closed pipe: exit status $status, expected 0 (141 is SIGPIPE)"
[ ! -e "$dir/Log.txt" ] || e2e_fail "log to a closed pipe: a Log.txt was written as well"

e2e_pass "SIGHUP, SIGTERM and SIGINT end in order with the log whole and no .part; SIGKILL keeps every line; no SIGPIPE from the log"
