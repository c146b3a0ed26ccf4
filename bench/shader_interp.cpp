// bench/shader_interp.cpp — the interpreted ps_2_0 spot-light Phong program
// against the same computation in plain C++, over 64 x 64 pixels of
// structure-of-arrays data, single thread. Reports ns per pixel; the ratio of
// the two is the interpreter's overhead (target: at most 2).
//
//   build/bench/bench_shader --benchmark_filter=Phong
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "shader/shader.h"
#include "shader_phong.h"

namespace {

using namespace lantern::shader;
using lantern::bench::PhongConstants;
using lantern::bench::PhongPixels;

constexpr int kSide = 64;

std::shared_ptr<const PreparedProgram> PhongProgram() {
  std::vector<uint32_t> tokens;
  std::string error;
  if (!Assemble(lantern::bench::kPhongPixelProgram, "phong.psa", tokens, error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    std::abort();
  }
  std::vector<uint8_t> bytes(tokens.size() * 4);
  for (std::size_t i = 0; i < tokens.size(); ++i)
    for (int b = 0; b < 4; ++b) bytes[i * 4 + b] = static_cast<uint8_t>(tokens[i] >> (8 * b));
  Program program;
  Problem problem;
  if (!DecodeProgram(bytes, program, problem) || !ValidateProgram(program, problem)) {
    std::fprintf(stderr, "%s\n", problem.Format().c_str());
    std::abort();
  }
  auto prepared = PrepareProgram(program, error);
  if (!prepared) {
    std::fprintf(stderr, "%s\n", error.c_str());
    std::abort();
  }
  return prepared;
}

void BM_PhongNative(benchmark::State& state) {
  PhongConstants k;
  PhongPixels pixels(kSide, kSide);
  for (auto _ : state) {
    lantern::bench::PhongNative(k, pixels);
    benchmark::DoNotOptimize(pixels.r.data());
    benchmark::ClobberMemory();
  }
  state.counters["ns_per_pixel"] = benchmark::Counter(
      static_cast<double>(pixels.count) * static_cast<double>(state.iterations()),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_PhongNative)->Unit(benchmark::kMicrosecond);

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
// The same native code compiled for AVX2, for comparison with the
// interpreter's AVX2 executor (the C library's powf and the square roots
// keep it scalar, so it barely changes).
__attribute__((target("avx2"))) void PhongNativeAvx2(const PhongConstants& k, PhongPixels& p) {
  lantern::bench::PhongNative(k, p);
}
void BM_PhongNativeAvx2(benchmark::State& state) {
  if (!__builtin_cpu_supports("avx2")) {
    state.SkipWithError("no AVX2");
    return;
  }
  PhongConstants k;
  PhongPixels pixels(kSide, kSide);
  for (auto _ : state) {
    PhongNativeAvx2(k, pixels);
    benchmark::DoNotOptimize(pixels.r.data());
    benchmark::ClobberMemory();
  }
  state.counters["ns_per_pixel"] = benchmark::Counter(
      static_cast<double>(pixels.count) * static_cast<double>(state.iterations()),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_PhongNativeAvx2)->Unit(benchmark::kMicrosecond);
#endif

// Batches of state.range(0) lanes: inputs copied into the context's lane
// arrays, the program run, the colour copied out, as a rasteriser would.
void BM_PhongInterpreted(benchmark::State& state) {
  PhongConstants k;
  PhongPixels pixels(kSide, kSide);
  auto program = PhongProgram();
  ExecutionContext context;
  const int batch = static_cast<int>(state.range(0));
  context.Bind(program, batch);
  context.SetFloatConstants(0, std::span<const float>(&k.c[0][0], 8 * 4));
  const IoRegister* normal = program->FindInput(DeclUsage::TexCoord, 0);
  const IoRegister* position = program->FindInput(DeclUsage::TexCoord, 1);
  const IoRegister* colour = program->FindOutput(DeclUsage::Color, 0);
  const std::vector<float>* in[2][3] = {{&pixels.nx, &pixels.ny, &pixels.nz}, {&pixels.px, &pixels.py, &pixels.pz}};
  std::vector<float>* out[4] = {&pixels.r, &pixels.g, &pixels.b, &pixels.a};
  for (auto _ : state) {
    for (int first = 0; first < pixels.count; first += batch) {
      const int lanes = std::min(batch, pixels.count - first);
      for (int c = 0; c < 3; ++c) {
        std::copy_n(in[0][c]->data() + first, lanes, context.InputLanes(*normal, c));
        std::copy_n(in[1][c]->data() + first, lanes, context.InputLanes(*position, c));
      }
      context.RunPixels(lanes / 4);
      for (int c = 0; c < 4; ++c) std::copy_n(context.OutputLanes(*colour, c), lanes, out[c]->data() + first);
    }
    benchmark::DoNotOptimize(pixels.r.data());
    benchmark::ClobberMemory();
  }
  state.counters["ns_per_pixel"] = benchmark::Counter(
      static_cast<double>(pixels.count) * static_cast<double>(state.iterations()),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_PhongInterpreted)->Arg(64)->Arg(256)->Arg(1024)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
