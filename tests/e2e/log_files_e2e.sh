#!/usr/bin/env bash
# Log.txt and the capture's temporary files in a hostile folder: a symbolic
# link, a FIFO (with no reader, and with a reader that leaves), a folder in
# its place, a read-only folder, a file size limit (a full disk), a device,
# a second copy of the demo beside a running one, a planted link at a capture
# temporary name. Each run ends in order (status 0), nothing outside the log
# is written through a link, and when the log cannot be used the lines reach
# standard error after one line that says why.
source "$(dirname "$0")/lib.sh"
e2e_begin
unset DISPLAY WAYLAND_DISPLAY LANTERN_LOG
export LANTERN_HEADLESS=1 LANTERN_VSYNC=0

# run_demo DIR SECONDS [VAR=VALUE...]: runs the demo to its end in DIR, its
# standard error and output through a pipe into DIR/demo.out (a pipe: a file
# size limit on the demo must not cut its own report). Sets STATUS (124: it
# did not end in time). RUN_LIMIT, when set, is a `ulimit` argument for it.
run_demo() {
  local dir=$1 seconds=$2
  shift 2
  set +e
  (cd "$dir" && { [ -z "${RUN_LIMIT:-}" ] || ulimit $RUN_LIMIT; } && exec timeout -s KILL "$seconds" env "$@" "$LANTERN_DEMO") 2>&1 | cat >"$dir/demo.out"
  STATUS=${PIPESTATUS[0]}
  set -e
}

expect_end() {  # expect_end DIR WHAT: status 0 and an orderly end on standard error or in Log.txt
  local dir=$1 what=$2
  [ "$STATUS" = 0 ] || { cat "$dir/demo.out"; e2e_fail "$what: exit status $STATUS, expected 0"; }
  grep -q 'info     EndEngine: ended' "$dir/demo.out" "$dir/Log.txt" 2>/dev/null ||
    { cat "$dir/demo.out"; e2e_fail "$what: no orderly end in the log"; }
}

expect_said() {  # expect_said DIR WHAT TEXT: standard error has a line containing TEXT
  grep -qF -- "$3" "$1/demo.out" || { cat "$1/demo.out"; e2e_fail "$2: standard error does not say \"$3\""; }
}

# A symbolic link at Log.txt: not followed; the file it names is untouched.
dir=$(e2e_run_dir symlink)
echo "keep me" >"$dir/precious.txt"
ln -s "$dir/precious.txt" "$dir/Log.txt"
run_demo "$dir" 30 LANTERN_FRAME_LIMIT=5
expect_end "$dir" "symlink"
[ "$(cat "$dir/precious.txt")" = "keep me" ] || e2e_fail "symlink: the file Log.txt links to was overwritten"
expect_said "$dir" "symlink" "warning  StartEngine: Log.txt: cannot be opened (it is a symbolic link); the lines go to standard error"

# A FIFO nobody reads: opening it used to wait for ever.
dir=$(e2e_run_dir fifo)
mkfifo "$dir/Log.txt"
run_demo "$dir" 30 LANTERN_FRAME_LIMIT=5
expect_end "$dir" "FIFO"
expect_said "$dir" "FIFO" "StartEngine: Log.txt: cannot be opened (it is not a regular file)"

# A FIFO whose reader leaves before the run ends: used to end the demo by SIGPIPE.
dir=$(e2e_run_dir fifo-reader)
mkfifo "$dir/Log.txt"
sh -c 'exec 3<"$1"; sleep 0.05' sh "$dir/Log.txt" &
E2E_PIDS+=($!)
run_demo "$dir" 30 LANTERN_FRAME_LIMIT=120
expect_end "$dir" "FIFO with a reader"
expect_said "$dir" "FIFO with a reader" "StartEngine: Log.txt: cannot be opened (it is not a regular file)"

# A folder where Log.txt goes.
dir=$(e2e_run_dir folder)
mkdir "$dir/Log.txt"
run_demo "$dir" 30 LANTERN_FRAME_LIMIT=5
expect_end "$dir" "folder"
expect_said "$dir" "folder" "StartEngine: Log.txt: cannot be opened ("

# A device: /dev/full named by LANTERN_LOG is not a regular file.
dir=$(e2e_run_dir device)
run_demo "$dir" 30 LANTERN_FRAME_LIMIT=5 LANTERN_LOG=/dev/full
expect_end "$dir" "/dev/full"
expect_said "$dir" "/dev/full" "StartEngine: /dev/full: cannot be opened (it is not a regular file)"

# No room to write (a file size limit of 0 stands in for a full disk): the
# first line fails, the rest go to standard error. Used to end by SIGXFSZ.
dir=$(e2e_run_dir full)
RUN_LIMIT="-f 0" run_demo "$dir" 30 LANTERN_FRAME_LIMIT=5
expect_end "$dir" "file size limit"
expect_said "$dir" "file size limit" "Log.txt: cannot be written (File too large); the lines go to standard error from here"
expect_said "$dir" "file size limit" "info     StartEngine: started"

# A read-only folder. Root writes anyway, so as root the demo runs as nobody.
dir=$(e2e_run_dir readonly)
as=()
if [ "$(id -u)" = 0 ]; then
  command -v setpriv >/dev/null || e2e_skip "running as root without setpriv"
  as=(setpriv --reuid=65534 --regid=65534 --clear-groups)
fi
chmod 555 "$dir"
set +e
(cd "$dir" && exec timeout -s KILL 30 "${as[@]}" env HOME=/tmp LANTERN_FRAME_LIMIT=5 "$LANTERN_DEMO") 2>&1 | cat >"$E2E_WORK/readonly.out"
STATUS=${PIPESTATUS[0]}
set -e
chmod 755 "$dir"
mv "$E2E_WORK/readonly.out" "$dir/demo.out"
expect_end "$dir" "read-only folder"
expect_said "$dir" "read-only folder" "StartEngine: Log.txt: cannot be opened (Permission denied); the lines go to standard error"

# A second copy in the folder of a running one: it writes Log-PID.txt and the
# first copy's Log.txt stays whole (one start, one end, no line of the other).
dir=$(e2e_run_dir two)
e2e_start_demo "$dir" LANTERN_VSYNC=1
first=$E2E_DEMO_PID
for _ in $(seq 100); do grep -q 'StartEngine: started' "$dir/Log.txt" 2>/dev/null && break; sleep 0.05; done
grep -q 'StartEngine: started' "$dir/Log.txt" || { e2e_log "$dir"; e2e_fail "two copies: the first did not start"; }
(cd "$dir" && exec env LANTERN_FRAME_LIMIT=5 "$LANTERN_DEMO") >"$E2E_WORK/second.out" 2>&1 &
second=$!
E2E_PIDS+=("$second")
e2e_wait_exit "$second" 30 || e2e_fail "two copies: the second did not end"
[ "$E2E_STATUS" = 0 ] || e2e_fail "two copies: the second ended with status $E2E_STATUS"
[ -f "$dir/Log-$second.txt" ] || { ls "$dir"; e2e_fail "two copies: the second wrote no Log-$second.txt"; }
grep -q "warning  StartEngine: Log.txt: in use by another process; this one writes Log-$second.txt" "$dir/Log-$second.txt" ||
  { cat "$dir/Log-$second.txt"; e2e_fail "two copies: Log-$second.txt does not say why it is there"; }
grep -q 'EndEngine: ended' "$dir/Log-$second.txt" || e2e_fail "two copies: the second's log has no end"
kill -TERM "$first"
e2e_wait_exit "$first" 10 || e2e_fail "two copies: the first did not end on SIGTERM"
[ "$E2E_STATUS" = 0 ] || e2e_fail "two copies: the first ended with status $E2E_STATUS"
[ "$(grep -c 'StartEngine: starting' "$dir/Log.txt")" = 1 ] || { e2e_log "$dir"; e2e_fail "two copies: Log.txt has another copy's start"; }
[ "$(grep -c 'EndEngine: ended' "$dir/Log.txt")" = 1 ] || { e2e_log "$dir"; e2e_fail "two copies: Log.txt has not exactly one end"; }
if grep -q 'frame limit of 5' "$dir/Log.txt"; then e2e_log "$dir"; e2e_fail "two copies: Log.txt has the second copy's lines"; fi

# A planted link at a capture temporary name: the link is replaced, never
# written through, and the frame is captured.
dir=$(e2e_run_dir capture)
mkdir "$dir/frames"
echo "keep me" >"$dir/precious.png"
ln -s "$dir/precious.png" "$dir/frames/frame-000002.png.part"
run_demo "$dir" 30 LANTERN_FRAME_LIMIT=3 LANTERN_CAPTURE_DIR="$dir/frames" LANTERN_CAPTURE_FRAMES=1,2,3
expect_end "$dir" "capture link"
[ "$(cat "$dir/precious.png")" = "keep me" ] || e2e_fail "capture link: the file the temporary name linked to was overwritten"
[ ! -L "$dir/frames/frame-000002.png" ] && [ -f "$dir/frames/frame-000002.png" ] || e2e_fail "capture link: frame 2 is not a file of its own"
[ "$("$E2E_MAGICK_DIR/identify" -format '%m %wx%h' "$dir/frames/frame-000002.png")" = "PNG 640x480" ] || e2e_fail "capture link: frame 2 is not a 640x480 PNG"
[ -z "$(find "$dir/frames" -name '*.part')" ] || e2e_fail "capture link: a .part file is left"

e2e_pass "the log and the captures hold against links, FIFOs, a folder, a device, a read-only folder, no room and a second copy"
