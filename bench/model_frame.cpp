// Real models from the shared corpus drawn whole with Lantern's own shading,
// framed so that their bounding box spans half the view, from the front:
//   BM_ModelFrame/model:M/threads:T/jit:J
//   M: 0 matereal_Jss_miku (textured), 1 lsbattle_miku (23,000 triangles), 2 lsbattle_wyvern
//   T: 1 one thread, 0 one per core; J: 1 compiled programs, 0 the interpreter
// A frame is clear + draw (the picture is then complete in memory).
// Targets: at least 6x faster on 15 threads than on one.
//   build/bench/bench_model_frame --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "device/device.h"
#include "model/model.h"
#include "shader/native.h"

namespace {

using namespace lantern;

const char* const kModels[] = {"matereal_Jss_miku.mqo", "lsbattle_miku.mqo", "lsbattle_wyvern.mqo"};

void BM_ModelFrame(benchmark::State& state) {
  log::Notes notes;
  auto model = model::LoadModel(std::string(LANTERN_SHARED_DIR) + "/corpus/mqo/" + kModels[state.range(0)], notes);
  if (!model || model->mesh.vertices.empty()) {
    state.SkipWithError("the shared corpus's model is missing");
    return;
  }
  shader::detail::UseNativeCode(state.range(2) == 1);
  std::vector<uint32_t> target(640 * 480);
  device::Device device(640, 480, static_cast<int>(state.range(1)));
  device.SetTarget(target.data(), 640, 480);
  // The box of the vertices; the eye in front of it (-z), at the distance where
  // the larger of its height/480 and width/640 on the screen is one half.
  float lo[3] = {1e30f, 1e30f, 1e30f}, hi[3] = {-1e30f, -1e30f, -1e30f};
  for (const model::Vertex& v : model->mesh.vertices)
    for (int c = 0; c < 3; ++c) {
      lo[c] = std::min(lo[c], v.position[c]);
      hi[c] = std::max(hi[c], v.position[c]);
    }
  const float centre[3] = {(lo[0] + hi[0]) / 2, (lo[1] + hi[1]) / 2, (lo[2] + hi[2]) / 2};
  const float halfHeight = (hi[1] - lo[1]) / 2, halfWidth = (hi[0] - lo[0]) / 2 * (480.0f / 640.0f);
  const float tanHalfFov = std::tan(30.0f * 3.14159265f / 180.0f);
  const float distance = std::max(halfHeight, halfWidth) / (0.5f * tanHalfFov) + (hi[2] - lo[2]) / 2;
  device.SetCameraLookAt({centre[0], centre[1], centre[2] - distance}, {centre[0], centre[1], centre[2]});
  device.SetSceneAmbient({0.25f, 0.25f, 0.25f, 0});
  for (int i = 0; i < 3; ++i) {  // warm-up: contexts bound, scratch grown
    device.Clear();
    device.DrawMesh(model->mesh, nullptr, nullptr);
  }
  state.counters["threads"] = device.Threads();
  for (auto _ : state) {
    device.Clear();
    device.DrawMesh(model->mesh, nullptr, nullptr);
    benchmark::DoNotOptimize(target.data());
    benchmark::ClobberMemory();
  }
  shader::detail::UseNativeCode(true);
}
BENCHMARK(BM_ModelFrame)
    ->ArgNames({"model", "threads", "jit"})
    ->ArgsProduct({{0, 1, 2}, {1, 0}, {1, 0}})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
