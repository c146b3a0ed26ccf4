#!/usr/bin/env bash
# Builds the libFuzzer entry points with clang and runs one.
#   tools/fuzz.sh NAME SECONDS      e.g. tools/fuzz.sh model 60
#   tools/fuzz.sh --list            the entry points there are
# NAME is the part before _fuzz in fuzz/NAME_fuzz.cpp. The corpus grows in
# build-fuzz/corpus/NAME, seeded from the shared test files where present;
# crashes are written to build-fuzz/crashes/NAME and make the script fail.
# Inputs in fuzz/regressions/NAME (faults found before) are run first.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "${1:-}" = "--list" ]; then
  for f in fuzz/*_fuzz.cpp; do basename "$f" _fuzz.cpp; done
  exit 0
fi
if [ $# -ne 2 ] || ! [[ "$2" =~ ^[0-9]+$ ]]; then
  echo "usage: tools/fuzz.sh NAME SECONDS   (tools/fuzz.sh --list for the names)" >&2
  exit 2
fi
name=$1
seconds=$2
if [ ! -f "fuzz/${name}_fuzz.cpp" ]; then
  echo "tools/fuzz.sh: no entry point fuzz/${name}_fuzz.cpp" >&2
  exit 2
fi

build=${LANTERN_FUZZ_BUILD_DIR:-build-fuzz}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
  -DCMAKE_CXX_COMPILER=clang++ -DLANTERN_FUZZ=ON -DLANTERN_TESTS=OFF -DLANTERN_BENCH=OFF >/dev/null
if ! cmake --build "$build" --target "${name}_fuzz" -j "$(nproc)" >"$build/build-$name.log" 2>&1; then
  tail -30 "$build/build-$name.log" >&2
  echo "tools/fuzz.sh: building ${name}_fuzz failed (log: $build/build-$name.log)" >&2
  exit 1
fi

shared=${LANTERN_SHARED_DIR:-../shared}
corpus="$build/corpus/$name"
crashes="$build/crashes/$name"
mkdir -p "$corpus" "$crashes"
seed_from() {  # copies matching shared files into the corpus (once)
  [ -d "$shared" ] || return 0
  find "$shared/$1" -type f -name "$2" -size -1024k -exec cp -n {} "$corpus/" \; 2>/dev/null || true
}
case "$name" in
  model) seed_from corpus/mqo '*.mqo' ;;
  bytecode) seed_from corpus/shaders '*.bin'; seed_from corpus/shaders '*.asm' ;;
  interp | native | liveness | device) seed_from corpus/shaders '*.bin' ;;
  sjis) seed_from corpus/mqo 'mqoio_case[67]*.mqo' ;;
  texture) find tests/model/fixtures -type f -size -2k -exec cp -n {} "$corpus/" \; ;;  # not the large images: decoding them is slow
esac
seeds=()
[ -d "fuzz/regressions/$name" ] && seeds+=("fuzz/regressions/$name")

echo "fuzzing $name for ${seconds}s (corpus: $corpus)"
log="$build/$name.log"
status=0
# LANTERN_FUZZ_SEED fixes libFuzzer's random seed, so a short run (CI's) is repeatable.
seed=()
[ -n "${LANTERN_FUZZ_SEED:-}" ] && seed=(-seed="$LANTERN_FUZZ_SEED")
"$build/fuzz/${name}_fuzz" "$corpus" "${seeds[@]}" "${seed[@]}" -max_total_time="$seconds" -max_len=65536 \
  -timeout=30 -rss_limit_mb=2048 -artifact_prefix="$crashes/" -print_final_stats=1 >"$log" 2>&1 || status=$?
grep -E '^(#[0-9]+.*DONE|stat::number_of_executed_units|stat::peak_rss_mb)' "$log" || true
if [ "$status" -ne 0 ]; then
  grep -E -A30 '==[0-9]+==ERROR|deadly signal|timeout' "$log" | head -60 || true
  echo "tools/fuzz.sh: $name failed (exit $status); the input is in $crashes, the log in $log" >&2
fi
echo "corpus size: $(find "$corpus" -type f | wc -l) files"
exit "$status"
