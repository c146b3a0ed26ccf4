# tests/e2e/lib.sh — shared helpers for end-to-end runs of the real demo.
#
# Source it from a tests/e2e/*_e2e.sh script. ctest provides LANTERN_DEMO,
# LANTERN_DEMO_DIR, E2E_WORK, LANTERN_SOURCE_DIR and LANTERN_BINARY_DIR.
# Exit 77 to skip. Everything started here is ended by pid on exit.
#
#   e2e_begin                     checks the environment, makes $E2E_WORK, sets the exit trap
#   e2e_require CMD...            skips unless every command exists
#   e2e_start_xvfb [WxHxD]        a private Xvfb (-noreset) on a free display; exports DISPLAY
#   e2e_start_wm                  openbox on that display (for minimize, activate, wmctrl)
#   e2e_run_dir NAME              prints a fresh work folder $E2E_WORK/NAME with the demo's assets linked in
#   e2e_start_demo DIR [VAR=VALUE...]
#                                 starts the demo in DIR with those settings; sets E2E_DEMO_PID
#   e2e_find_window PID [SECONDS] prints the id of the "Lantern" window of that process
#   e2e_key KEY [SECONDS]         presses and holds KEY (0.15 s) for the focused window, then releases it
#   e2e_key_down KEY / e2e_key_up KEY
#   e2e_click WID X Y [BUTTON]    moves the pointer to X,Y of the window, holds the button 0.15 s
#   e2e_focus WID                 gives the window the input focus
#   e2e_close_window WID          asks the window to close (WM_DELETE_WINDOW)
#   e2e_screenshot WID FILE       saves what the window shows as PNG
#   e2e_wait_exit PID [SECONDS]   waits for the process; sets E2E_STATUS to its exit status; fails on timeout
#   e2e_running PID               true while the process runs
#   e2e_count_frames DIR          prints how many frame-*.png files DIR holds
#   e2e_mean FILE [GEOMETRY]      prints the mean brightness (0..1) of the image or of a region WxH+X+Y
#   e2e_helper_window             starts a small other X window (to take focus); sets E2E_HELPER_WID
#   e2e_pass MSG / e2e_fail MSG / e2e_skip MSG
#   e2e_log DIR                   prints the run's Log.txt (for failure reports)

set -euo pipefail

# ImageMagick's own binaries: the `convert` first on PATH may be a stand-in.
E2E_MAGICK_DIR=${E2E_MAGICK_DIR:-/usr/bin}
E2E_PIDS=()
E2E_KEYS_HELD=()

e2e_pass() { echo "PASS: $*"; exit 0; }
e2e_fail() { echo "FAIL: $*" >&2; exit 1; }
e2e_skip() { echo "SKIP: $*"; exit 77; }

e2e_require() {
  local cmd
  for cmd in "$@"; do
    command -v "$cmd" >/dev/null 2>&1 || e2e_skip "$cmd is not installed"
  done
}

e2e_cleanup() {
  local key pid
  if [ -n "${DISPLAY:-}" ] && [ "${#E2E_KEYS_HELD[@]}" -gt 0 ]; then
    for key in "${E2E_KEYS_HELD[@]}"; do xdotool keyup "$key" >/dev/null 2>&1 || true; done
  fi
  # Newest first: the demo and helper windows before the X server.
  for ((i = ${#E2E_PIDS[@]} - 1; i >= 0; i--)); do
    pid=${E2E_PIDS[$i]}
    if kill -0 "$pid" 2>/dev/null; then
      kill "$pid" 2>/dev/null || true
      for _ in $(seq 20); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
      kill -9 "$pid" 2>/dev/null || true
    fi
  done
}

e2e_begin() {
  : "${LANTERN_DEMO:?run through ctest (LANTERN_DEMO is not set)}"
  : "${E2E_WORK:?run through ctest (E2E_WORK is not set)}"
  [ -x "$LANTERN_DEMO" ] || e2e_fail "the demo binary is missing: $LANTERN_DEMO"
  LANTERN_DEMO_DIR=${LANTERN_DEMO_DIR:-$(dirname "$LANTERN_DEMO")}
  rm -rf "$E2E_WORK"
  mkdir -p "$E2E_WORK"
  trap e2e_cleanup EXIT
}

e2e_start_xvfb() {
  local screen=${1:-1280x1024x24}
  e2e_require Xvfb xdpyinfo
  local fifo="$E2E_WORK/xvfb-display"
  rm -f "$fifo"
  # -displayfd: the server takes a free display itself and writes its number.
  Xvfb -displayfd 3 -screen 0 "$screen" -noreset -nolisten tcp 3>"$fifo" >"$E2E_WORK/xvfb.log" 2>&1 &
  E2E_PIDS+=($!)
  local xvfb_pid=$!
  local number=""
  for _ in $(seq 100); do
    number=$(tr -dc '0-9' <"$fifo" 2>/dev/null || true)
    [ -n "$number" ] && break
    kill -0 "$xvfb_pid" 2>/dev/null || e2e_skip "Xvfb did not start: $(tail -n 3 "$E2E_WORK/xvfb.log")"
    sleep 0.05
  done
  [ -n "$number" ] || e2e_skip "Xvfb did not report a display"
  export DISPLAY=":$number"
  unset WAYLAND_DISPLAY
  for _ in $(seq 100); do xdpyinfo >/dev/null 2>&1 && return 0; sleep 0.05; done
  e2e_skip "Xvfb on $DISPLAY does not answer"
}

e2e_start_wm() {
  e2e_require openbox wmctrl
  openbox --sm-disable >"$E2E_WORK/openbox.log" 2>&1 &
  E2E_PIDS+=($!)
  for _ in $(seq 100); do wmctrl -m >/dev/null 2>&1 && return 0; sleep 0.05; done
  e2e_skip "openbox did not start: $(tail -n 3 "$E2E_WORK/openbox.log")"
}

e2e_run_dir() {
  local dir="$E2E_WORK/$1" file name
  rm -rf "$dir"
  mkdir -p "$dir"
  # The demo opens its assets by relative name: link what sits beside it.
  for file in "$LANTERN_DEMO_DIR"/*; do
    [ -f "$file" ] || continue
    name=$(basename "$file")
    case "$name" in
      Log.txt | *.cmake | *.a | *.ninja | Makefile) continue ;;
    esac
    [ -x "$file" ] && continue
    ln -s "$file" "$dir/$name"
  done
  echo "$dir"
}

e2e_start_demo() {
  local dir=$1
  shift
  (cd "$dir" && exec env "$@" "$LANTERN_DEMO" >"$dir/demo.out" 2>&1) &
  E2E_DEMO_PID=$!
  E2E_PIDS+=("$E2E_DEMO_PID")
}

e2e_find_window() {
  local pid=$1 seconds=${2:-10} id
  local tries=$((seconds * 20))
  for _ in $(seq "$tries"); do
    # The renderer may replace the X window once: take the last match, mapped only.
    id=$(xdotool search --onlyvisible --pid "$pid" --name '^Lantern$' 2>/dev/null | tail -n 1 || true)
    if [ -n "$id" ]; then
      echo "$id"
      return 0
    fi
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.05
  done
  return 1
}

e2e_key_down() { E2E_KEYS_HELD+=("$1"); xdotool keydown "$1"; }
e2e_key_up() { xdotool keyup "$1"; }

# Sent to the focused window, never with --window: a window that closes on the
# key-down would leave the key held in the X server for the next program.
e2e_key() {
  e2e_key_down "$1"
  sleep "${2:-0.15}"
  e2e_key_up "$1"
}

e2e_click() {
  local wid=$1 x=$2 y=$3 button=${4:-1}
  xdotool mousemove --window "$wid" "$x" "$y"
  sleep 0.05
  xdotool mousedown "$button"
  sleep 0.15
  xdotool mouseup "$button"
}

e2e_focus() { xdotool windowfocus --sync "$1" 2>/dev/null || xdotool windowfocus "$1"; }

e2e_close_window() {
  local helper="$LANTERN_BINARY_DIR/tests/window/lantern-x11-close"
  [ -x "$helper" ] || e2e_fail "the close helper is not built: $helper"
  "$helper" "$1"
}

e2e_screenshot() { "$E2E_MAGICK_DIR/import" -window "$1" "$2"; }

e2e_running() { kill -0 "$1" 2>/dev/null; }

# Not in $(...): only this shell can wait for its children. Sets E2E_STATUS.
e2e_wait_exit() {
  local pid=$1 seconds=${2:-10}
  local tries=$((seconds * 20))
  E2E_STATUS=""
  for _ in $(seq "$tries"); do
    if ! kill -0 "$pid" 2>/dev/null; then
      E2E_STATUS=0
      wait "$pid" || E2E_STATUS=$?
      return 0
    fi
    sleep 0.05
  done
  return 1
}

e2e_count_frames() {
  local dir=$1
  find "$dir" -maxdepth 1 -name 'frame-*.png' | wc -l
}

e2e_mean() {
  local file=$1 region=${2:-}
  if [ -n "$region" ]; then
    "$E2E_MAGICK_DIR/convert" "$file" -crop "$region" +repage -colorspace Gray -format '%[fx:mean]' info:
  else
    "$E2E_MAGICK_DIR/convert" "$file" -colorspace Gray -format '%[fx:mean]' info:
  fi
}

# Not in $(...): the helper's pid must be kept for the cleanup. Sets E2E_HELPER_WID.
e2e_helper_window() {
  e2e_require xlogo
  xlogo -geometry 100x100+0+0 >/dev/null 2>&1 &
  local pid=$!
  E2E_PIDS+=("$pid")
  E2E_HELPER_WID=""
  for _ in $(seq 100); do
    # xlogo sets no _NET_WM_PID; on a private display its class is enough.
    E2E_HELPER_WID=$(xdotool search --onlyvisible --class '^xlogo$' 2>/dev/null | tail -n 1 || true)
    [ -n "$E2E_HELPER_WID" ] && return 0
    sleep 0.05
  done
  return 1
}

e2e_log() { cat "$1/Log.txt" 2>/dev/null || echo "(no Log.txt in $1)"; }
