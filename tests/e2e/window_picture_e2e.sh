#!/usr/bin/env bash
# What the window shows: a screenshot of the running demo has the lit box in
# the middle of a black background. Skips while the demo's assets are not
# beside it (then every frame is black by design).
source "$(dirname "$0")/lib.sh"
e2e_begin
for asset in NormalBox.mqo NormalMesh_SpotLight_PhongVS.vso NormalMesh_SpotLight_PhongPS.pso; do
  [ -f "$LANTERN_DEMO_DIR/$asset" ] || e2e_skip "$asset is not beside the demo yet"
done
e2e_require xdotool
e2e_start_xvfb

dir=$(e2e_run_dir picture)
e2e_start_demo "$dir"
pid=$E2E_DEMO_PID
wid=$(e2e_find_window "$pid" 15) || { e2e_log "$dir"; e2e_fail "no window titled Lantern appeared"; }
sleep 1.5
shot="$E2E_WORK/screenshot.png"
e2e_screenshot "$wid" "$shot" || e2e_fail "no screenshot of window $wid"
size=$("$E2E_MAGICK_DIR/identify" -format '%wx%h' "$shot")
[ "$size" = 640x480 ] || e2e_fail "screenshot is $size"
middle=$(e2e_mean "$shot" 240x240+200+120)
corner=$(e2e_mean "$shot" 60x60+0+0)
awk -v m="$middle" -v c="$corner" 'BEGIN { exit !(m > 0.03 && c < 0.01 && m > 4 * c) }' ||
  { e2e_log "$dir"; e2e_fail "no box in the screenshot ($shot): middle brightness $middle, corner $corner"; }
e2e_key Escape
e2e_wait_exit "$pid" 10 || e2e_fail "the demo did not end on Escape"
e2e_pass "screenshot: middle brightness $middle, corner $corner"
