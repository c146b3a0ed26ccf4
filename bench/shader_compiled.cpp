// bench/shader_compiled.cpp — Lantern's own programs (the demo's pair and the
// built-in shading) compiled to native code against the interpreter:
//   BM_Compile/N     compiling program N at load (the code generator's share of PrepareProgram)
//   BM_Run/N/jit:J   one batch of 512 lanes (128 quads) on the interpreter (J=0) or the compiled code
//                    (J=1: 16 lanes to a block on processors with AVX-512, J=2: 8 lanes, AVX2; J=3: as
//                    J=1 without pow's ordinary form and the pixel programs' order of longest chains first)
//   BM_RunKeepingDeadCode/N/jit:J   the same with every result computed, read or not (LANTERN_SHADER_OPT=0)
//   BM_RunForPixel/V/P/jit:J   vertex program V as drawn with pixel program P: only what P reads computed
//   BM_RunWithoutAlpha/N/jit:J   pixel program N where nothing reads its colour's alpha
// Programs: 0 demo vertex, 1 demo pixel, 2 built-in vertex, 3 built-in pixel, 4 built-in textured pixel,
// 5 built-in vertex program with its loop over the lights (three lights, as i0 asks).
// Target: compiling a demo program takes at most 2 ms.
//   build/bench/bench_shader_compiled --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "shader/interp_internal.h"
#include "shader/native.h"
#include "shader/shader.h"

namespace {

using namespace lantern::shader;

// Paths in the source tree (LANTERN_SOURCE_DIR).
const char* const kPrograms[] = {"assets/shaders/NormalMesh_SpotLight_PhongVS.vsa",
                                 "assets/shaders/NormalMesh_SpotLight_PhongPS.psa",
                                 "platform/device/shaders/builtin_vs.vsa", "platform/device/shaders/builtin_ps.psa",
                                 "platform/device/shaders/builtin_ps_textured.psa",
                                 "platform/device/shaders/builtin_vs_lights.vsa"};
constexpr int kProgramCount = 6;

std::shared_ptr<const PreparedProgram> Load(int which) {
  std::ifstream in(std::string(LANTERN_SOURCE_DIR) + "/" + kPrograms[which], std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  std::vector<uint32_t> tokens;
  std::string error;
  Program program;
  Problem problem;
  std::vector<uint8_t> bytes;
  if (Assemble(text.str(), kPrograms[which], tokens, error)) {
    for (uint32_t t : tokens)
      for (int b = 0; b < 4; ++b) bytes.push_back(static_cast<uint8_t>(t >> (8 * b)));
    if (DecodeProgram(bytes, program, problem))
      if (auto prepared = PrepareProgram(program, error)) return prepared;
  }
  std::fprintf(stderr, "%s: %s%s\n", kPrograms[which], error.c_str(), problem.Format().c_str());
  std::abort();
}

void BM_Compile(benchmark::State& state) {
  auto program = Load(static_cast<int>(state.range(0)));
  std::vector<uint16_t> outputs;
  for (const IoRegister& io : program->Outputs()) outputs.push_back(io.storage);
  const bool pixel = program->stage() == Stage::Pixel;
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string why;
    auto native = detail::CompileNative(program->code(), pixel, outputs, why);
    if (!native) {
      state.SkipWithError(why.c_str());
      return;
    }
    bytes = native->CodeBytes();
  }
  state.counters["code_bytes"] = static_cast<double>(bytes);
  state.counters["instructions"] = static_cast<double>(program->code().code.size());
}
BENCHMARK(BM_Compile)->DenseRange(0, kProgramCount - 1)->Unit(benchmark::kMicrosecond);

// Batches of `program`, compiled (jit) or on the interpreter.
void RunBatches(benchmark::State& state, const std::shared_ptr<const PreparedProgram>& program, bool jit) {
  if (jit && !program->code().native) {
    state.SkipWithError("not compiled here (LANTERN_JIT=0 or no AVX2 and FMA)");
    return;
  }
  constexpr int kLanes = 512;
  ExecutionContext context;
  context.Bind(program, kLanes);
  std::vector<float> constants(64 * 4);
  for (std::size_t i = 0; i < constants.size(); ++i) constants[i] = 0.1f + 0.01f * static_cast<float>(i % 37);
  context.SetFloatConstants(0, constants);
  const int32_t lights[4] = {3, 32, 8, 0};  // the light loop: three lights from c32, 8 registers each
  context.SetIntConstants(0, lights);
  static uint8_t texels[16 * 16 * 4];
  for (std::size_t i = 0; i < sizeof texels; ++i) texels[i] = static_cast<uint8_t>(i * 13);
  Texture texture;
  texture.levelCount = 1;
  texture.faces[0][0] = TextureLevel{16, 16, 1, texels};
  SamplerBinding binding;
  binding.texture = &texture;
  binding.state.magFilter = binding.state.minFilter = TextureFilter::Linear;
  context.SetSampler(0, binding);
  for (const IoRegister& io : program->Inputs())
    for (int c = 0; c < 4; ++c) {
      float* lanes = context.InputLanes(io, c);
      for (int l = 0; l < kLanes; ++l) lanes[l] = 0.3f + 0.001f * static_cast<float>(l) + 0.2f * static_cast<float>(c);
    }
  detail::UseNativeCode(jit);
  const bool pixel = program->stage() == Stage::Pixel;
  for (auto _ : state) {
    if (pixel) {
      context.RunPixels(kLanes / 4);
    } else {
      context.RunVertices(kLanes);
    }
    benchmark::ClobberMemory();
  }
  detail::UseNativeCode(true);
  state.counters["instructions"] = static_cast<double>(program->InstructionCount());
  state.counters["ns_per_lane"] = benchmark::Counter(static_cast<double>(kLanes) * static_cast<double>(state.iterations()),
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
void BM_Run(benchmark::State& state) {
  // jit:2 compiles 8 lanes to a block (AVX2) where jit:1 takes 16 (AVX-512, where the processor has it).
  detail::UseNativeLanes(state.range(1) == 2 ? 8 : 16);
  detail::UseShorterChains(state.range(1) != 3);
  auto program = Load(static_cast<int>(state.range(0)));
  detail::UseNativeLanes(16);
  detail::UseShorterChains(true);
  RunBatches(state, program, state.range(1) >= 1);
}
BENCHMARK(BM_Run)->ArgNames({"program", "jit"})->ArgsProduct({{0, 1, 2, 3, 4, 5}, {0, 1, 2, 3}})->Unit(benchmark::kMicrosecond);

// A vertex program as drawn with a pixel program: computing only what the pixel program reads.
void BM_RunForPixel(benchmark::State& state) {
  const auto vertex = Load(static_cast<int>(state.range(0)));
  const auto variant = ForPixelProgram(vertex, *Load(static_cast<int>(state.range(1))));
  RunBatches(state, variant, state.range(2) == 1);
}
BENCHMARK(BM_RunForPixel)
    ->ArgNames({"vertex", "pixel", "jit"})
    ->ArgsProduct({{0}, {1}, {0, 1}})
    ->ArgsProduct({{2, 5}, {3, 4}, {0, 1}})
    ->Unit(benchmark::kMicrosecond);

// A pixel program drawn where nothing reads its alpha (no alpha test, no blending by it).
void BM_RunWithoutAlpha(benchmark::State& state) {
  RunBatches(state, WithoutAlpha(Load(static_cast<int>(state.range(0)))), state.range(1) == 1);
}
BENCHMARK(BM_RunWithoutAlpha)->ArgNames({"program", "jit"})->ArgsProduct({{1, 3, 4}, {0, 1}})->Unit(benchmark::kMicrosecond);

void BM_RunKeepingDeadCode(benchmark::State& state) {
  detail::UseDeadCodeRemoval(false);
  BM_Run(state);
  detail::UseDeadCodeRemoval(true);
}
BENCHMARK(BM_RunKeepingDeadCode)
    ->ArgNames({"program", "jit"})
    ->ArgsProduct({{0, 1, 2, 3, 4, 5}, {0, 1}})
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
