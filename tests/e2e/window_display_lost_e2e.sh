#!/usr/bin/env bash
# The X server dying under a running demo (the scene, and the notice path)
# ends the run in order: PumpMessages reports the window closed, EndEngine
# completes and Log.txt says what happened, and the process exits soon after,
# with nothing torn down over the dead connection.
source "$(dirname "$0")/lib.sh"
e2e_begin
e2e_require xdotool

for path in scene notice; do
  e2e_start_xvfb
  xvfb_pid=${E2E_PIDS[-1]}
  dir=$(e2e_run_dir "$path")
  if [ "$path" = notice ]; then
    e2e_start_demo "$dir" LANTERN_SHADER_MODEL=0
  else
    e2e_start_demo "$dir"
  fi
  pid=$E2E_DEMO_PID
  e2e_find_window "$pid" 15 >/dev/null || { e2e_log "$dir"; e2e_fail "$path: no window titled Lantern appeared"; }
  sleep 0.5
  e2e_running "$pid" || { e2e_log "$dir"; e2e_fail "$path: the demo ended by itself"; }
  kill -KILL "$xvfb_pid"
  start=$(date +%s%N)
  e2e_wait_exit "$pid" 10 || { e2e_log "$dir"; e2e_fail "$path: the demo still runs 10 s after the X server died"; }
  took_ms=$((($(date +%s%N) - start) / 1000000))
  [ "$E2E_STATUS" = 0 ] || { e2e_log "$dir"; cat "$dir/demo.out"; e2e_fail "$path: exit status $E2E_STATUS, expected 0"; }
  # Named after the operation that noticed it (PumpMessages, PresentFrame or WaitForAnyInput).
  grep -qE 'error    (PumpMessages|PresentFrame|WaitForAnyInput): window: the display connection was lost' "$dir/Log.txt" ||
    { e2e_log "$dir"; e2e_fail "$path: Log.txt does not say the display was lost"; }
  grep -q 'EndEngine: ended' "$dir/Log.txt" || { e2e_log "$dir"; e2e_fail "$path: Log.txt shows no orderly end"; }
  # Within a second (it takes well under 100 ms): a run that hangs or spins never ends at all.
  [ "$took_ms" -le 1000 ] || { e2e_log "$dir"; e2e_fail "$path: the demo took $took_ms ms to end"; }
  echo "$path: ended in order $took_ms ms after the X server died"
done
e2e_pass "a lost display ends both paths in order"
