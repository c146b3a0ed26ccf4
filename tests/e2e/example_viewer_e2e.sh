#!/usr/bin/env bash
# The model_viewer example in a real window: holding the Left arrow turns the
# model (the picture changes), nothing changes at rest; Escape ends it.
source "$(dirname "$0")/lib.sh"
e2e_begin
example="$LANTERN_BINARY_DIR/examples/model_viewer"
[ -x "$example" ] || e2e_skip "the examples are not built: $example"
[ -f "$LANTERN_DEMO_DIR/NormalBox.mqo" ] || e2e_skip "NormalBox.mqo is not beside the demo yet"
e2e_require xdotool
e2e_start_xvfb

dir=$(e2e_run_dir viewer)
(cd "$dir" && exec "$example" NormalBox.mqo >"$dir/example.out" 2>&1) &
pid=$!
E2E_PIDS+=("$pid")
wid=$(e2e_find_window "$pid" 15) || { e2e_log "$dir"; e2e_fail "no window titled Lantern appeared"; }
sleep 1
e2e_screenshot "$wid" "$E2E_WORK/before.png" || e2e_fail "no screenshot of window $wid"
sleep 0.5
e2e_screenshot "$wid" "$E2E_WORK/resting.png" || e2e_fail "no second screenshot"
still=$("$E2E_MAGICK_DIR/compare" -metric AE "$E2E_WORK/before.png" "$E2E_WORK/resting.png" null: 2>&1 || true)
[ "${still%% *}" -lt 50 ] 2>/dev/null || e2e_fail "the picture changed without input: $still pixels"

e2e_focus "$wid"
e2e_key Left 0.6
sleep 0.3
e2e_screenshot "$wid" "$E2E_WORK/after.png" || e2e_fail "no screenshot after the key"
turned=$("$E2E_MAGICK_DIR/compare" -metric AE "$E2E_WORK/before.png" "$E2E_WORK/after.png" null: 2>&1 || true)
[ "${turned%% *}" -gt 2000 ] 2>/dev/null || { e2e_log "$dir"; e2e_fail "Left did not turn the model: $turned pixels changed"; }

e2e_key Escape
e2e_wait_exit "$pid" 10 || e2e_fail "model_viewer did not end on Escape"
[ "$E2E_STATUS" = 0 ] || e2e_fail "model_viewer ended with $E2E_STATUS"
e2e_pass "Left changed $turned pixels; at rest $still"
