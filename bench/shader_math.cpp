// bench/shader_math.cpp — the functions of the arithmetic contract
// (docs/shader-arithmetic.md) on each executor: a vertex program running the
// function four times (on four independent inputs) over 512 lanes.
//   BM_Function/F/E   F: 0 rcp, 1 rsq, 2 nrm, 3 exp, 4 log, 5 pow, 6 sincos, 7 lit;
//                     E: 0 compiled code, 1 AVX2 interpreter, 2 portable interpreter
// ns_per_op is the time of one function on one lane.
//   build-rel/bench/bench_shader_math --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "shader/interp_internal.h"
#include "shader/native.h"
#include "shader/shader.h"

namespace {

using namespace lantern::shader;

// The function applied to r1..r4 (set from the inputs), results kept as outputs.
const char* const kBodies[] = {
    "rcp r5.x, r1.x\nrcp r5.y, r2.x\nrcp r5.z, r3.x\nrcp r5.w, r4.x\n",
    "rsq r5.x, r1.x\nrsq r5.y, r2.x\nrsq r5.z, r3.x\nrsq r5.w, r4.x\n",
    "nrm r5.xyz, r1\nnrm r6.xyz, r2\nnrm r7.xyz, r3\nnrm r8.xyz, r4\n",
    "exp r5.x, r1.x\nexp r5.y, r2.x\nexp r5.z, r3.x\nexp r5.w, r4.x\n",
    "log r5.x, r1.x\nlog r5.y, r2.x\nlog r5.z, r3.x\nlog r5.w, r4.x\n",
    "pow r5.x, r1.x, r1.y\npow r5.y, r2.x, r2.y\npow r5.z, r3.x, r3.y\npow r5.w, r4.x, r4.y\n",
    "sincos r5.xy, r1.x\nsincos r6.xy, r2.x\nsincos r7.xy, r3.x\nsincos r8.xy, r4.x\n",
    "lit r5, r1\nlit r6, r2\nlit r7, r3\nlit r8, r4\n",
};

std::shared_ptr<const PreparedProgram> Build(int function) {
  const std::string text = std::string(
                               "vs_3_0\ndcl_texcoord0 v0\ndcl_texcoord1 v1\ndcl_texcoord2 v2\ndcl_texcoord3 v3\n"
                               "dcl_position o0\ndcl_texcoord0 o1\ndcl_texcoord1 o2\ndcl_texcoord2 o3\ndcl_texcoord3 o4\n"
                               "dcl_texcoord4 o5\nmov o0, v0\nmov r1, v0\nmov r2, v1\nmov r3, v2\nmov r4, v3\n"
                               "mov r5, v0\nmov r6, v1\nmov r7, v2\nmov r8, v3\n") +
                           kBodies[function] + "mov o1, r5\nmov o2, r6\nmov o3, r7\nmov o4, r8\nmov o5, r1\n";
  std::vector<uint32_t> tokens;
  std::string error;
  Program program;
  Problem problem;
  if (!Assemble(text, "bench", tokens, error)) return nullptr;
  std::vector<uint8_t> bytes;
  for (uint32_t t : tokens)
    for (int b = 0; b < 4; ++b) bytes.push_back(static_cast<uint8_t>(t >> (8 * b)));
  if (!DecodeProgram(bytes, program, problem)) return nullptr;
  return PrepareProgram(program, error);
}

void BM_Function(benchmark::State& state) {
  const int function = static_cast<int>(state.range(0)), executor = static_cast<int>(state.range(1));
  auto program = Build(function);
  if (!program) {
    state.SkipWithError("the program does not build");
    return;
  }
  if (executor == 0 && !program->code().native) {
    state.SkipWithError("not compiled here (LANTERN_JIT=0 or no AVX2 and FMA)");
    return;
  }
  if (executor == 1 && !detail::UsePortableExecutor(false)) {
    state.SkipWithError("no AVX2 interpreter here");
    return;
  }
  constexpr int kLanes = 512;
  ExecutionContext context;
  context.Bind(program, kLanes);
  // Positive values of a few binades; angles in [-pi, pi]; exponents in [0, 64]; lit's x, y, w likewise.
  for (const IoRegister& io : program->Inputs())
    for (int c = 0; c < 4; ++c) {
      float* lanes = context.InputLanes(io, c);
      for (int l = 0; l < kLanes; ++l) {
        const float t = static_cast<float>((l * 37 + c * 101 + io.storage * 7) % 1000) / 1000.0f;
        lanes[l] = function == 6 ? (t - 0.5f) * 6.28f : (c == 1 && function == 5) || c == 3 ? t * 64.0f : 0.01f + 4.0f * t;
      }
    }
  detail::UseNativeCode(executor == 0);
  detail::UsePortableExecutor(executor == 2);
  for (auto _ : state) {
    context.RunVertices(kLanes);
    benchmark::ClobberMemory();
  }
  detail::UseNativeCode(true);
  detail::UsePortableExecutor(false);
  state.counters["ns_per_op"] = benchmark::Counter(4.0 * kLanes * static_cast<double>(state.iterations()),
                                                   benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_Function)->ArgNames({"function", "executor"})->ArgsProduct({{0, 1, 2, 3, 4, 5, 6, 7}, {0, 1, 2}});

}  // namespace

BENCHMARK_MAIN();
