#!/usr/bin/env bash
# The real demo, headless, with its real asset files: the spot light sweeps
# round the box. Frame 1 shows only ambient grey (the light is behind the box),
# frame 79 a lit spot on the +x face (lower right on screen), frame 157 on the
# -z face (lower left). Then the missing-file cases: without the model, black
# frames; without both programs, the built-in shading still shows the spot.
source "$(dirname "$0")/lib.sh"
e2e_begin
e2e_require bc

# Regions of 20 x 20 pixels inside each visible face (the worked corners of
# the box's silhouette) and one of the background.
PLUS_X=20x20+353+255
MINUS_Z=20x20+267+255
TOP=20x20+310+180
BACKGROUND=20x20+10+10

run() {  # run NAME [VAR=VALUE...]: 160 frames, captures 1, 79, 157
  local name=$1
  shift
  local dir
  dir=$(e2e_run_dir "$name")
  mkdir -p "$dir/frames"
  e2e_start_demo "$dir" LANTERN_HEADLESS=1 LANTERN_VSYNC=0 LANTERN_FRAME_LIMIT=160 \
    LANTERN_CAPTURE_DIR="$dir/frames" LANTERN_CAPTURE_FRAMES=1,79,157 "$@"
  e2e_wait_exit "$E2E_DEMO_PID" 60 || e2e_fail "$name: the demo did not end after its frame limit"
  [ "$E2E_STATUS" = 0 ] || { e2e_log "$dir"; e2e_fail "$name: exit status $E2E_STATUS"; }
  [ "$(e2e_count_frames "$dir/frames")" = 3 ] || { e2e_log "$dir"; e2e_fail "$name: expected 3 captured frames"; }
  RUN_DIR=$dir
}

mean() { e2e_mean "$RUN_DIR/frames/frame-$(printf %06d "$1").png" "$2"; }
# near VALUE TARGET TOLERANCE
near() { [ "$(echo "d = $1 - $2; if (d < 0) d = -d; d <= $3" | bc -l)" = 1 ]; }
above() { [ "$(echo "$1 > $2" | bc -l)" = 1 ]; }
expect() {  # expect WHAT CONDITION...
  local what=$1
  shift
  "$@" || { e2e_log "$RUN_DIR"; e2e_fail "$what (frames in $RUN_DIR/frames)"; }
}

grey=0.2  # 51 / 255: scene ambient 0.2 times the material's ambient 1.0

run demo
expect "frame 1: +x face ambient grey" near "$(mean 1 $PLUS_X)" $grey 0.01
expect "frame 1: -z face ambient grey" near "$(mean 1 $MINUS_Z)" $grey 0.01
expect "frame 1: top face ambient grey" near "$(mean 1 $TOP)" $grey 0.01
expect "frame 1: black background" near "$(mean 1 $BACKGROUND)" 0 0.001
expect "frame 79: the spot on the +x face" above "$(mean 79 $PLUS_X)" 0.6
expect "frame 79: -z face unlit" near "$(mean 79 $MINUS_Z)" $grey 0.01
expect "frame 157: the spot on the -z face" above "$(mean 157 $MINUS_Z)" 0.6
expect "frame 157: +x face unlit" near "$(mean 157 $PLUS_X)" $grey 0.01
DEMO_DIR=$RUN_DIR

# Without the model: black frames.
dir=$(e2e_run_dir no-model)
rm -f "$dir/NormalBox.mqo"
mkdir -p "$dir/frames"
e2e_start_demo "$dir" LANTERN_HEADLESS=1 LANTERN_VSYNC=0 LANTERN_FRAME_LIMIT=160 \
  LANTERN_CAPTURE_DIR="$dir/frames" LANTERN_CAPTURE_FRAMES=1,79,157
e2e_wait_exit "$E2E_DEMO_PID" 60 || e2e_fail "no-model: the demo did not end"
[ "$E2E_STATUS" = 0 ] || e2e_fail "no-model: exit status $E2E_STATUS"
RUN_DIR=$dir
for f in 1 79 157; do expect "no model: frame $f is black" near "$(mean $f)" 0 0.0001; done
grep -q "LoadModelFile: NormalBox.mqo" "$dir/Log.txt" || e2e_fail "no-model: Log.txt does not name the missing model"

# Without both program files: Lantern's own shading, the same spot.
dir=$(e2e_run_dir no-programs)
rm -f "$dir"/*.vso "$dir"/*.pso
mkdir -p "$dir/frames"
e2e_start_demo "$dir" LANTERN_HEADLESS=1 LANTERN_VSYNC=0 LANTERN_FRAME_LIMIT=160 \
  LANTERN_CAPTURE_DIR="$dir/frames" LANTERN_CAPTURE_FRAMES=1,79,157
e2e_wait_exit "$E2E_DEMO_PID" 60 || e2e_fail "no-programs: the demo did not end"
[ "$E2E_STATUS" = 0 ] || e2e_fail "no-programs: exit status $E2E_STATUS"
RUN_DIR=$dir
expect "no programs: frame 1 ambient grey" near "$(mean 1 $PLUS_X)" $grey 0.01
expect "no programs: frame 79 spot on the +x face" above "$(mean 79 $PLUS_X)" 0.5
expect "no programs: frame 157 spot on the -z face" above "$(mean 157 $MINUS_Z)" 0.5
expect "no programs: frame 157 +x face unlit" near "$(mean 157 $PLUS_X)" $grey 0.01

e2e_pass "the spot sweeps from +x (frame 79) to -z (frame 157); missing files behave (frames in $DEMO_DIR/frames)"
