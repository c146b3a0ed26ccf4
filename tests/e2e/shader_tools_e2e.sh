#!/usr/bin/env bash
# The shader tools as a user runs them: lantern-asm builds the same bytes as
# the reference assembler (when the shared corpus is present) and as the build
# did for the demo's programs, lantern-dis prints text that assembles back to
# the same bytes, and bad input or a missing file gives a located message and
# exit status 1.
source "$(dirname "$0")/lib.sh"
e2e_begin
asm="$LANTERN_BINARY_DIR/tools/lantern-asm/lantern-asm"
dis="$LANTERN_BINARY_DIR/tools/lantern-dis/lantern-dis"
[ -x "$asm" ] && [ -x "$dis" ] || e2e_fail "the shader tools are not built ($asm, $dis)"
w=$E2E_WORK

"$asm" --help >"$w/help.txt" || e2e_fail "lantern-asm --help exited with $?"
grep -q "usage: lantern-asm" "$w/help.txt" || e2e_fail "lantern-asm --help prints no usage line"
"$dis" --help >/dev/null || e2e_fail "lantern-dis --help exited with $?"

# name of the source, bytes it must give
pairs=()
src=$LANTERN_SOURCE_DIR/assets/shaders
pairs+=("$src/NormalMesh_SpotLight_PhongVS.vsa" "$LANTERN_DEMO_DIR/NormalMesh_SpotLight_PhongVS.vso")
pairs+=("$src/NormalMesh_SpotLight_PhongPS.psa" "$LANTERN_DEMO_DIR/NormalMesh_SpotLight_PhongPS.pso")
corpus=${LANTERN_SHARED_DIR:-}/corpus/shaders/wine-d3dcompiler-asm
if [ -d "$corpus" ]; then
  for name in ps_2_0-03 vs_3_0-00 ps_3_0-00; do
    [ -f "$corpus/$name.asm" ] || e2e_fail "the shared corpus lacks $name.asm"
    pairs+=("$corpus/$name.asm" "$corpus/$name.bin")
  done
else
  echo "shared corpus absent: checking the demo's programs only"
fi

for ((i = 0; i < ${#pairs[@]}; i += 2)); do
  in=${pairs[i]} want=${pairs[i + 1]} base=$(basename "${pairs[i]}")
  "$asm" "$in" -o "$w/$base.bin" || e2e_fail "lantern-asm $base exited with $?"
  cmp -s "$w/$base.bin" "$want" || e2e_fail "lantern-asm $base: bytes differ from $want"
  "$dis" "$w/$base.bin" -o "$w/$base.txt" || e2e_fail "lantern-dis $base exited with $?"
  "$asm" "$w/$base.txt" -o "$w/$base.again" || e2e_fail "lantern-asm of lantern-dis's $base.txt exited with $?"
  cmp -s "$w/$base.again" "$want" || e2e_fail "$base: disassembled and assembled again, the bytes differ"
done

printf 'ps_2_0\nmov oC0, c0\nfrobnicate r0, r1\n' >"$w/bad.psa"
status=0
"$asm" "$w/bad.psa" -o "$w/bad.pso" 2>"$w/bad.err" || status=$?
[ "$status" -eq 1 ] || e2e_fail "lantern-asm on an unknown instruction: exit status $status, not 1"
grep -q "bad.psa:3:" "$w/bad.err" || e2e_fail "lantern-asm's message does not name bad.psa line 3: $(cat "$w/bad.err")"
[ ! -e "$w/bad.pso" ] || e2e_fail "lantern-asm wrote an output file for a failed assembly"

status=0
"$dis" "$w/nowhere.pso" 2>"$w/missing.err" >/dev/null || status=$?
[ "$status" -eq 1 ] || e2e_fail "lantern-dis on a missing file: exit status $status, not 1"
grep -q "nowhere.pso" "$w/missing.err" || e2e_fail "lantern-dis's message does not name the missing file"

head -c 10 "$LANTERN_DEMO_DIR/NormalMesh_SpotLight_PhongPS.pso" >"$w/cut.pso"
status=0
"$dis" "$w/cut.pso" 2>"$w/cut.err" >/dev/null || status=$?
[ "$status" -eq 1 ] || e2e_fail "lantern-dis on a cut program: exit status $status, not 1"
# lantern-run's pipeline mode with no program for either stage (fixed function): a quad's corner colours.
run="$LANTERN_BINARY_DIR/tools/lantern-run/lantern-run"
[ -x "$run" ] || e2e_fail "lantern-run is not built ($run)"
printf 'target 8 8\nvertex -1 1 0.5 color 0xffff0000\nvertex 1 1 0.5 color 0xff00ff00\nvertex 1 -1 0.5 color 0xff0000ff\nvertex -1 -1 0.5 color 0xff0000ff\ntriangle 0 1 2\ntriangle 0 2 3\nprobe 0 0 expect 0xffff0000\nprobe 7 7 expect 0xff2000df tol 1\n' >"$w/quad.txt"
"$run" --pipeline none none "$w/quad.txt" >"$w/quad.out" || e2e_fail "lantern-run --pipeline none none exited with $?: $(cat "$w/quad.out")"
grep -q "probe 0 0 = 0xffff0000" "$w/quad.out" || e2e_fail "lantern-run printed no probe line: $(cat "$w/quad.out")"
printf 'vs_3_0\ndcl_position v0\ndcl_position o0\nmov o0, v0\n' >"$w/three.vsa"
status=0
"$run" --pipeline "$w/three.vsa" none "$w/quad.txt" 2>"$w/three.err" >/dev/null || status=$?
[ "$status" -eq 2 ] || e2e_fail "lantern-run with vs_3_0 and no pixel program: exit status $status, not 2"
grep -q "three.vsa: a shader model 3.0 program" "$w/three.err" || e2e_fail "lantern-run's message: $(cat "$w/three.err")"
# Every shader model 1 program of the corpus that Windows ran runs through lantern-run.
if [ -d "$corpus" ]; then
  ran=0
  while IFS=$'\t' read -r id profile kind _; do
    case "$profile:$kind" in *_1_*:runtime) ;; *) continue ;; esac
    printf 'run\n' | "$run" "${corpus%/*}/$id.bin" >/dev/null 2>"$w/sm1.err" || e2e_fail "lantern-run $id exited with $?: $(cat "$w/sm1.err")"
    ran=$((ran + 1))
  done <"${corpus%/*}/index.tsv"
  [ "$ran" -eq 95 ] || e2e_fail "lantern-run ran $ran shader model 1 programs of the corpus, not 95"
fi
e2e_pass "assembled, disassembled and refused as a user would see it ($(( ${#pairs[@]} / 2 )) programs)"
