// One whole demo frame on one thread — clear colour and depth, advance the
// light, draw the box with the demo's Phong programs, convert the target to
// the presentable ARGB buffer — against one plain clear of colour and depth.
// Target: the frame costs at most 5x the clear. jit:0 against jit:1 is the
// interpreter against the programs compiled to native code (jit:2: compiled
// 8 lanes to a block, as for an AVX2 processor); BM_DemoFramePixels
// packed:1 against packed:0 is the pixel stage's covered pixels against 2x2
// quads, lanes:16 against lanes:8 its AVX-512 code against its AVX2 code.
//   build/bench/bench_device --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "device/device.h"
#include "device/draw.h"
#include "model/model.h"
#include "shader/interp_internal.h"
#include "shader/native.h"
#include "shader/shader.h"

namespace {

using namespace lantern;

std::shared_ptr<const shader::PreparedProgram> LoadPrepared(const std::string& path, shader::Stage stage) {
  std::vector<uint8_t> bytes;
  std::string what;
  if (!shader::ReadProgramFile(path, shader::kMaxProgramBytes, bytes, what)) return nullptr;
  shader::Problem problem;
  auto program = shader::LoadProgram(bytes, stage, problem);
  if (!program) return nullptr;
  return shader::PrepareProgram(*program, what);
}

struct Scene {
  explicit Scene(int threads) : device(640, 480, threads) {}
  std::vector<uint32_t> target = std::vector<uint32_t>(640 * 480);
  std::vector<uint32_t> presentable = std::vector<uint32_t>(640 * 480);
  device::Device device;
  std::unique_ptr<model::Model> model;
  std::shared_ptr<const shader::PreparedProgram> vs, ps;
  float angle = 0;

  bool Load(bool custom) {
    const std::string dir = LANTERN_DEMO_DIR;
    log::Notes notes;
    model = model::LoadModel(dir + "/NormalBox.mqo", notes);
    if (custom) {
      vs = LoadPrepared(dir + "/NormalMesh_SpotLight_PhongVS.vso", shader::Stage::Vertex);
      ps = LoadPrepared(dir + "/NormalMesh_SpotLight_PhongPS.pso", shader::Stage::Pixel);
      if (!vs || !ps) return false;
    }
    device.SetTarget(target.data(), 640, 480);
    device.SetCameraLookAt({400, 400, -400}, {0, 0, 0});
    device.SetSpotLight({0, 0, 0}, {1, 0, 0}, 0.7f, 0.6f, 700.0f, 0.391586f, 0.001662f, 0.0f);
    device.SetLightAmbient({0, 0, 0, 0});
    device.SetSceneAmbient({0.2f, 0.2f, 0.2f, 0});
    return model != nullptr;
  }

  void Frame() {
    device.ClearWithNextDraw();  // as ClearTarget: shared by the draw's threads
    angle = static_cast<float>(static_cast<double>(angle) + static_cast<double>(0.02f));
    float x = static_cast<float>(static_cast<float>(std::sin(static_cast<double>(angle))) * 400.0);
    float z = static_cast<float>(static_cast<float>(std::cos(static_cast<double>(angle))) * 400.0);
    device.MoveLight({x, 0, z});
    device.AimLight({-x, -0.0f, -z});
    device.DrawMesh(model->mesh, vs, ps);
    // The presentable buffer: opaque ARGB, as a window's streaming texture takes it.
    for (std::size_t i = 0; i < target.size(); ++i) presentable[i] = target[i] | 0xFF000000u;
    benchmark::DoNotOptimize(presentable.data());
  }
};

// A whole clear: a target just set is cleared whole (later clears clear only
// what was drawn since).
void BM_Clear(benchmark::State& state) {
  Scene scene(1);
  for (auto _ : state) {
    scene.device.SetTarget(scene.target.data(), 640, 480);
    scene.device.Clear();
    benchmark::DoNotOptimize(scene.target.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_Clear)->Unit(benchmark::kMicrosecond);

// The frame's fixed part: clear and convert, nothing drawn.
void BM_ClearAndConvert(benchmark::State& state) {
  Scene scene(1);
  for (auto _ : state) {
    scene.device.SetTarget(scene.target.data(), 640, 480);
    scene.device.Clear();
    for (std::size_t i = 0; i < scene.target.size(); ++i) scene.presentable[i] = scene.target[i] | 0xFF000000u;
    benchmark::DoNotOptimize(scene.presentable.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_ClearAndConvert)->Unit(benchmark::kMicrosecond);

void BM_DemoFrame(benchmark::State& state) {
  shader::detail::UseNativeCode(state.range(2) >= 1);
  // Programs are compiled at load and, some of them, again at the first draws (the warm-up).
  shader::detail::UseNativeLanes(state.range(2) == 2 ? 8 : 16);
  shader::detail::UseShorterChains(state.range(2) != 3);
  Scene scene(static_cast<int>(state.range(1)));
  if (!scene.Load(state.range(0) == 1)) {
    shader::detail::UseNativeLanes(16);
    shader::detail::UseShorterChains(true);
    state.SkipWithError("the demo's assets are missing (build the demo_assets target)");
    return;
  }
  for (int i = 0; i < 3; ++i) scene.Frame();  // warm-up: contexts bound, scratch grown
  state.counters["threads"] = scene.device.Threads();
  for (auto _ : state) {
    scene.Frame();
    benchmark::ClobberMemory();
  }
  shader::detail::UseNativeCode(true);
  shader::detail::UseNativeLanes(16);
  shader::detail::UseShorterChains(true);
}
// Arguments: programs (1: the demo's Phong programs, 0: built-in shading),
// drawing threads (1: single thread, 0: one per core) and executor (1: the
// programs compiled to native code where the processor allows, 16 lanes to a block
// with AVX-512; 2: compiled as for an AVX2 processor, 8 lanes; 3: as 1 without pow's
// ordinary form and the pixel programs' order of longest chains first; 0: the interpreter).
BENCHMARK(BM_DemoFrame)
    ->ArgNames({"phong", "threads", "jit"})
    ->ArgsProduct({{1, 0}, {1, 0}, {1, 0, 2}})
    ->Args({1, 1, 3})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// The demo's frame on one thread, compiled, with the pixel stage's fast paths
// (1: covered pixels packed, the varyings the program reads interpolated by
// the stage; 0: every pixel program on 2x2 quads, all varyings interpolated
// by the rasterizer, as a program with derivatives is drawn), the stage's code
// taking 16 lanes at a time (AVX-512), 8 (AVX2) or 4 (portable), as far as
// the processor allows.
void BM_DemoFramePixels(benchmark::State& state) {
  device::detail::UseFastPixelPaths(state.range(0) == 1);
  device::detail::UsePixelLanes(static_cast<int>(state.range(1)));
  Scene scene(1);
  if (!scene.Load(true)) {
    state.SkipWithError("the demo's assets are missing (build the demo_assets target)");
    return;
  }
  for (int i = 0; i < 3; ++i) scene.Frame();
  for (auto _ : state) {
    scene.Frame();
    benchmark::ClobberMemory();
  }
  device::detail::UseFastPixelPaths(true);
  device::detail::UsePixelLanes(16);
}
BENCHMARK(BM_DemoFramePixels)
    ->ArgNames({"packed", "lanes"})
    ->Args({1, 16})
    ->Args({1, 8})
    ->Args({1, 4})
    ->Args({0, 16})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// The demo frame with every program result computed, read or not
// (LANTERN_SHADER_OPT=0), against BM_DemoFrame/phong:1/threads:1.
void BM_DemoFrameKeepingDeadCode(benchmark::State& state) {
  shader::detail::UseDeadCodeRemoval(false);
  BM_DemoFrame(state);
  shader::detail::UseDeadCodeRemoval(true);
}
BENCHMARK(BM_DemoFrameKeepingDeadCode)
    ->ArgNames({"phong", "threads", "jit"})
    ->ArgsProduct({{1}, {1}, {1, 0}})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
