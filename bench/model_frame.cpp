// Real models from the shared corpus drawn as a game draws them (the public
// API, headless: LoadModelFile, ClearTarget + DrawModel with Lantern's own
// shading, its directional light and scene ambient 0.25), seen from the front
// at the distance where their box spans half the view, but never nearer than
// 1.05 near planes to any vertex (gl-model's framing, ../shared/peers):
//   BM_ModelFrame/model:M/threads:T/jit:J
//   M: 0 matereal_Jss_miku, 1 lsbattle_miku (23,000 triangles), 2 lsbattle_wyvern,
//      3 matereal_Jss_miku with a generated 256 x 256 texture for its material
//      (the corpus has none beside it), read from the corpus file's bytes
//   T: 1 one drawing thread, 0 one per core; J: 1 compiled programs, 0 the interpreter
//   BM_ModelFrameTurning/model:M/threads:T/jit:1: models 0 and 2 (translucent
//      groups) seen from a camera going round them, sorted again every frame
//   BM_ModelsFrame/threads:T/jit:1: models 0, 1 and 2 side by side in one frame
// A frame is ClearTarget + DrawModel (the picture is then complete in memory).
// Targets: at least 2x faster than llvmpipe on one core (gl-model's
// run_side_by_side.sh), at least 6x faster on 15 threads than on one.
//   build/bench/bench_model_frame --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "lantern.h"
#include "log/notes.h"
#include "model/model.h"
#include "shader/native.h"

namespace {

using namespace lantern;

const char* const kModels[] = {"matereal_Jss_miku.mqo", "lsbattle_miku.mqo", "lsbattle_wyvern.mqo",
                               "matereal_Jss_miku.mqo"};

// Lantern's fixed projection: 60 degrees vertical, 4:3, near plane 0.1 x 240 / tan 30.
constexpr double kTan30 = 0.57735026;
constexpr double kAspect = 640.0 / 480.0;
const double kNear = 0.1 * (240.0 / 0.57735026f);

// The larger of the width and height fractions of the view spanned by the
// projected box of `points`, seen from `eyeZ` looking along +z at (cx, cy).
double FillAt(const std::vector<const float*>& points, double cx, double cy, double eyeZ) {
  double lo[2] = {1e300, 1e300}, hi[2] = {-1e300, -1e300};
  for (const float* p : points) {
    const double z = p[2] - eyeZ;
    if (!(z > 1e-9)) continue;
    const double sx = (p[0] - cx) / z / (kTan30 * kAspect), sy = (p[1] - cy) / z / kTan30;
    lo[0] = std::min(lo[0], sx), hi[0] = std::max(hi[0], sx);
    lo[1] = std::min(lo[1], sy), hi[1] = std::max(hi[1], sy);
  }
  return std::max(hi[0] - lo[0], hi[1] - lo[1]) / 2;
}

struct View {
  Vec3f eye, target;
};

// The front view of the vertices the visible groups draw, at half the view.
bool FrameModel(const model::Mesh& mesh, View& view) {
  std::vector<const float*> points;
  for (const model::Group& g : mesh.groups) {
    if (!g.visible) continue;
    for (uint32_t i = g.firstIndex; i < g.firstIndex + g.indexCount && i < mesh.indices.size(); ++i)
      if (mesh.indices[i] < mesh.vertices.size()) points.push_back(mesh.vertices[mesh.indices[i]].position);
  }
  if (points.empty()) return false;
  double lo[3] = {1e300, 1e300, 1e300}, hi[3] = {-1e300, -1e300, -1e300};
  for (const float* p : points)
    for (int c = 0; c < 3; ++c) lo[c] = std::min(lo[c], double{p[c]}), hi[c] = std::max(hi[c], double{p[c]});
  const double c[3] = {(lo[0] + hi[0]) / 2, (lo[1] + hi[1]) / 2, (lo[2] + hi[2]) / 2};
  // Nearest allowed eye: 1.05 near planes before the nearest vertex; farther while the box spans more than half.
  double nearest = c[2] - lo[2] + kNear * 1.05, farthest = nearest;
  if (FillAt(points, c[0], c[1], c[2] - nearest) > 0.5) {
    while (FillAt(points, c[0], c[1], c[2] - farthest) > 0.5) farthest *= 2;
    for (int it = 0; it < 60; ++it) {
      const double mid = 0.5 * (nearest + farthest);
      (FillAt(points, c[0], c[1], c[2] - mid) > 0.5 ? nearest : farthest) = mid;
    }
    nearest = farthest;
  }
  view.eye = {static_cast<float>(c[0]), static_cast<float>(c[1]), static_cast<float>(c[2] - nearest)};
  view.target = {static_cast<float>(c[0]), static_cast<float>(c[1]), static_cast<float>(c[2])};
  return true;
}

// A 24-bit BMP of w x h texels: a smooth colour gradient with a checker on it.
std::vector<uint8_t> GeneratedBmp(int w, int h) {
  const int rowBytes = (w * 3 + 3) & ~3;
  const uint32_t size = 54 + static_cast<uint32_t>(rowBytes * h);
  std::vector<uint8_t> b(size, 0);
  auto put32 = [&](int at, uint32_t v) {
    for (int k = 0; k < 4; ++k) b[static_cast<std::size_t>(at + k)] = static_cast<uint8_t>(v >> (8 * k));
  };
  b[0] = 'B', b[1] = 'M';
  put32(2, size), put32(10, 54), put32(14, 40), put32(18, static_cast<uint32_t>(w)), put32(22, static_cast<uint32_t>(h));
  b[26] = 1, b[28] = 24;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t* p = &b[static_cast<std::size_t>(54 + y * rowBytes + x * 3)];
      const bool dark = ((x >> 4) ^ (y >> 4)) & 1;
      p[0] = static_cast<uint8_t>(x), p[1] = static_cast<uint8_t>(y), p[2] = static_cast<uint8_t>(dark ? 64 : 224);
    }
  return b;
}

// The engine started headless on `threads` drawing threads (0: one per core),
// compiled programs or the interpreter, drawing to the back buffer with
// Lantern's own shading and scene ambient 0.25; false (the benchmark
// skipped) when it does not start. rc: the settings' results, or'd.
bool StartScene(benchmark::State& state, int64_t threads, bool jit, int& rc) {
  setenv("LANTERN_HEADLESS", "1", 1);
  setenv("LANTERN_VSYNC", "0", 1);
  setenv("LANTERN_LOG", "off", 0);
  setenv("LANTERN_THREADS", std::to_string(threads).c_str(), 1);
  shader::detail::UseNativeCode(jit);
  if (StartEngine() != 0) {
    state.SkipWithError("StartEngine failed");
    return false;
  }
  rc |= SetDrawTarget(DRAW_TARGET_BACK_BUFFER);
  rc |= EnableModelCustomShaders(0);
  rc |= SetSceneAmbient({0.25f, 0.25f, 0.25f, 0});
  return true;
}

// `turning`: the eye goes round the target by a third of a degree a frame
// (the translucent groups sorted again every frame, as a game's camera turns).
void ModelFrame(benchmark::State& state, bool turning) {
  const std::string path = std::string(LANTERN_SHARED_DIR) + "/corpus/mqo/" + kModels[state.range(0)];
  log::Notes notes;
  auto model = model::LoadModel(path, notes);
  View view;
  if (!model || !FrameModel(model->mesh, view)) {
    state.SkipWithError("the shared corpus's model is missing");
    return;
  }
  // The textured variant: the corpus file's bytes, its texture file from a folder of our own.
  std::string folder;
  std::vector<char> bytes;
  if (state.range(0) == 3) {
    char name[] = "/tmp/lantern-bench-XXXXXX";
    if (mkdtemp(name) == nullptr) {
      state.SkipWithError("cannot make a folder for the texture");
      return;
    }
    folder = name;
    const std::vector<uint8_t> bmp = GeneratedBmp(256, 256);
    std::ofstream(folder + "/s_texture.bmp", std::ios::binary)
        .write(reinterpret_cast<const char*>(bmp.data()), static_cast<std::streamsize>(bmp.size()));
    std::ifstream in(path, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  int rc = 0;
  if (!StartScene(state, state.range(1), state.range(2) == 1, rc)) return;
  const EngineHandle handle =
      bytes.empty() ? LoadModelFile(path.c_str()) : LoadModelFromMemory(bytes.data(), bytes.size(), folder.c_str());
  // The model viewer's light: forward - 0.45 up + 0.35 right.
  rc |= SetCameraLookAt(view.eye, view.target);
  rc |= AimLight({0.35f, -0.45f, 1.0f});
  if (!folder.empty()) {
    unlink((folder + "/s_texture.bmp").c_str());
    rmdir(folder.c_str());
  }
  if (handle < 1 || rc != 0) {
    state.SkipWithError("loading or setting the view failed");
    EndEngine();
    return;
  }
  for (int i = 0; i < 3; ++i) {  // warm-up: contexts bound, scratch grown
    ClearTarget();
    DrawModel(handle);
  }
  int failures = 0;
  const float dx = view.eye.x - view.target.x, dz = view.eye.z - view.target.z;
  double angle = 0;
  for (auto _ : state) {
    if (turning) {
      angle += 0.0058;
      const Vec3f eye{view.target.x + static_cast<float>(dx * std::cos(angle) - dz * std::sin(angle)), view.eye.y,
                      view.target.z + static_cast<float>(dx * std::sin(angle) + dz * std::cos(angle))};
      failures += SetCameraLookAt(eye, view.target) != 0;
    }
    failures += ClearTarget() != 0;
    failures += DrawModel(handle) != 0;
    benchmark::ClobberMemory();
  }
  if (failures) state.SkipWithError("a draw failed");
  ReleaseHandle(handle);
  EndEngine();
  shader::detail::UseNativeCode(true);
}
void BM_ModelFrame(benchmark::State& state) { ModelFrame(state, false); }
BENCHMARK(BM_ModelFrame)
    ->ArgNames({"model", "threads", "jit"})
    ->ArgsProduct({{0, 1, 2, 3}, {1, 0}, {1, 0}})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// The models with translucent groups, seen from a turning camera.
void BM_ModelFrameTurning(benchmark::State& state) { ModelFrame(state, true); }
BENCHMARK(BM_ModelFrameTurning)
    ->ArgNames({"model", "threads", "jit"})
    ->ArgsProduct({{0, 2}, {1, 0}, {1}})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// A scene of several models: the three real models side by side in one
// frame, each scaled to a box of the same size, in a row across the view
// (ClearTarget + SetModelTransform and DrawModel for each).
//   BM_ModelsFrame/threads:T/jit:1
void BM_ModelsFrame(benchmark::State& state) {
  int rc = 0;
  if (!StartScene(state, state.range(0), state.range(1) == 1, rc)) return;
  rc |= SetPerspective(1.0471976f, 640.0f / 480.0f, 0.1f, 100.0f);
  rc |= SetCameraLookAt({0, 0, -2.1f}, {0, 0, 0});
  rc |= AimLight({0.35f, -0.45f, 1.0f});
  EngineHandle handles[3] = {};
  Matrix4f transforms[3];
  for (int k = 0; k < 3; ++k) {
    handles[k] = LoadModelFile((std::string(LANTERN_SHARED_DIR) + "/corpus/mqo/" + kModels[k]).c_str());
    Vec3f lo, hi;
    if (handles[k] < 1 || QueryModelBounds(handles[k], &lo, &hi) != 0) {
      state.SkipWithError("the shared corpus's model is missing");
      EndEngine();
      return;
    }
    // Centred, its larger extent across the view 1, at x = -1.05, 0, 1.05.
    const float size = std::max({hi.x - lo.x, hi.y - lo.y, 1e-6f});
    Matrix4f centre, place;
    rc |= BuildTranslationMatrix({-(lo.x + hi.x) / 2, -(lo.y + hi.y) / 2, -(lo.z + hi.z) / 2}, &centre);
    rc |= BuildTransformMatrix({1 / size, 1 / size, 1 / size}, {0, 1, 0}, 0, {1.05f * static_cast<float>(k - 1), 0, 0},
                               &place);
    rc |= MultiplyMatrices(&centre, &place, &transforms[k]);
  }
  auto frame = [&] {
    int failures = ClearTarget() != 0;
    for (int k = 0; k < 3; ++k) {
      failures += SetModelTransform(&transforms[k]) != 0;
      failures += DrawModel(handles[k]) != 0;
    }
    return failures;
  };
  for (int i = 0; i < 3; ++i) rc |= frame();  // warm-up: contexts bound, scratch grown
  if (rc != 0) {
    state.SkipWithError("loading or setting the view failed");
    EndEngine();
    return;
  }
  int failures = 0;
  for (auto _ : state) {
    failures += frame();
    benchmark::ClobberMemory();
  }
  if (failures) state.SkipWithError("a draw failed");
  for (EngineHandle h : handles) ReleaseHandle(h);
  EndEngine();
  shader::detail::UseNativeCode(true);
}
BENCHMARK(BM_ModelsFrame)
    ->ArgNames({"threads", "jit"})
    ->ArgsProduct({{1, 0}, {1}})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
