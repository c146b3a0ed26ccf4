#!/usr/bin/env bash
# The orbit_box example in a real window: dragging with the left mouse button
# turns the camera round the box (the picture changes), and it stays put
# while the mouse rests; Escape ends it.
source "$(dirname "$0")/lib.sh"
e2e_begin
example="$LANTERN_BINARY_DIR/examples/orbit_box"
[ -x "$example" ] || e2e_skip "the examples are not built: $example"
[ -f "$LANTERN_DEMO_DIR/NormalBox.mqo" ] || e2e_skip "NormalBox.mqo is not beside the demo yet"
e2e_require xdotool
e2e_start_xvfb

dir=$(e2e_run_dir orbit)
(cd "$dir" && exec "$example" >"$dir/example.out" 2>&1) &
pid=$!
E2E_PIDS+=("$pid")
wid=$(e2e_find_window "$pid" 15) || { e2e_log "$dir"; e2e_fail "no window titled Lantern appeared"; }
sleep 1
e2e_screenshot "$wid" "$E2E_WORK/before.png" || e2e_fail "no screenshot of window $wid"
sleep 0.5
e2e_screenshot "$wid" "$E2E_WORK/resting.png" || e2e_fail "no second screenshot"
still=$("$E2E_MAGICK_DIR/compare" -metric AE "$E2E_WORK/before.png" "$E2E_WORK/resting.png" null: 2>&1 || true)
[ "${still%% *}" -lt 50 ] 2>/dev/null || e2e_fail "the picture changed without input: $still pixels"

# Drag from left to right across the window.
xdotool mousemove --window "$wid" 200 240
sleep 0.1
xdotool mousedown 1
for x in 230 260 290 320 350 380 410 440; do
  xdotool mousemove --window "$wid" "$x" 250
  sleep 0.05
done
xdotool mouseup 1
sleep 0.5
e2e_screenshot "$wid" "$E2E_WORK/after.png" || e2e_fail "no screenshot after the drag"
moved=$("$E2E_MAGICK_DIR/compare" -metric AE "$E2E_WORK/before.png" "$E2E_WORK/after.png" null: 2>&1 || true)
[ "${moved%% *}" -gt 2000 ] 2>/dev/null || { e2e_log "$dir"; e2e_fail "dragging did not turn the camera: $moved pixels changed"; }

e2e_focus "$wid"
e2e_key Escape
e2e_wait_exit "$pid" 10 || e2e_fail "orbit_box did not end on Escape"
[ "$E2E_STATUS" = 0 ] || e2e_fail "orbit_box ended with $E2E_STATUS"
e2e_pass "the drag changed $moved pixels; at rest $still"
