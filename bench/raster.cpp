// The rasterizer alone: set-up, coverage and quad emission of a grid of
// triangles (cells of S x S pixels, each cut on its diagonal, front faces)
// over a 256 x 256 box of a 640 x 480 view, into a sink that only counts.
//   BM_Raster/size:S/path:P/packed:K
//   S: 1 a detailed model's triangles (half a pixel each), 16 the demo's, 64 large ones
//   P: the coverage walk, 0 portable, 1 AVX2, 2 AVX-512 (the processor's best where it lacks one)
//   K: 1 packed batches (coverage alone, as for programs without derivatives), 0 quads with their varyings
//   BM_RasterCorners/size:S: the same grid from corners prepared once per vertex (as models are drawn)
#include <benchmark/benchmark.h>

#include <vector>

#include "device/raster.h"

namespace {

using namespace lantern::device;

class CountingSink : public QuadSink {
 public:
  void Flush(QuadBatch& batch) override { quads += batch.count; }
  long quads = 0;
};

constexpr int kWidth = 640, kHeight = 480, kBox = 256, kVaryings = 8;

// The clip-space corners (w = 1) of a grid of cells of size x size pixels,
// slightly off the pixel grid, kMaxVertexFloats each, row by row.
std::vector<float> GridVertices(int size) {
  const int cells = kBox / size;
  std::vector<float> vertices;
  for (int j = 0; j <= cells; ++j) {
    for (int i = 0; i <= cells; ++i) {
      const float x = 100.37f + i * size, y = 60.61f + j * size;
      std::vector<float> v(kMaxVertexFloats, 0.0f);
      v[0] = x / (kWidth * 0.5f) - 1.0f;
      v[1] = 1.0f - y / (kHeight * 0.5f);
      v[2] = 0.5f;
      v[3] = 1.0f;
      for (int f = 0; f < kVaryings; ++f) v[4 + f] = 0.1f * f + 0.001f * (i + j);
      vertices.insert(vertices.end(), v.begin(), v.end());
    }
  }
  return vertices;
}

void BM_Raster(benchmark::State& state) {
  const int size = static_cast<int>(state.range(0));
  const detail::CoveragePath was = detail::UseCoverage(static_cast<detail::CoveragePath>(state.range(1)));
  const int cells = kBox / size;
  const std::vector<float> vertices = GridVertices(size);
  auto at = [&](int i, int j) { return vertices.data() + static_cast<std::size_t>(j * (cells + 1) + i) * kMaxVertexFloats; };
  Rasterizer raster;
  CountingSink sink;
  const Viewport viewport{0, 0, kWidth, kHeight, 0.0f, 1.0f};
  for (auto _ : state) {
    raster.Begin(viewport, nullptr, 0, kVaryings, &sink);
    raster.SetPacking(state.range(2) == 1);
    for (int j = 0; j < cells; ++j) {
      for (int i = 0; i < cells; ++i) {
        // Clockwise on screen (y down): top-left, top-right, bottom-right; then the other half.
        raster.DrawTriangle(at(i, j), at(i + 1, j), at(i + 1, j + 1), CullMode::CounterClockwise);
        raster.DrawTriangle(at(i, j), at(i + 1, j + 1), at(i, j + 1), CullMode::CounterClockwise);
      }
    }
    raster.End();
  }
  state.SetItemsProcessed(state.iterations() * cells * cells * 2);
  state.counters["quads"] = static_cast<double>(sink.quads) / static_cast<double>(state.iterations());
  detail::UseCoverage(was);
}
BENCHMARK(BM_Raster)
    ->ArgNames({"size", "path", "packed"})
    ->ArgsProduct({{1, 4, 16, 64}, {0, 1, 2}, {1, 0}})
    ->Unit(benchmark::kMicrosecond);

// The same grid drawn as a model's groups are: corners prepared once per
// vertex (outside the timing, as the vertex stage does), each triangle drawn
// from them, packed, by the best walk.
//   BM_RasterCorners/size:S
void BM_RasterCorners(benchmark::State& state) {
  const int size = static_cast<int>(state.range(0));
  const int cells = kBox / size;
  const int side = cells + 1;
  const int n = side * side;
  const std::vector<float> vertices = GridVertices(size);
  // The positions a component a lane, as the vertex stage leaves them.
  std::vector<float> lanes[4];
  for (int v = 0; v < n; ++v) {
    for (int c = 0; c < 4; ++c) lanes[c].push_back(vertices[static_cast<std::size_t>(v) * kMaxVertexFloats + c]);
  }
  const Viewport viewport{0, 0, kWidth, kHeight, 0.0f, 1.0f};
  std::vector<Rasterizer::Corner> corners(n);
  std::vector<uint8_t> prepared(n);
  const float* const position[4] = {lanes[0].data(), lanes[1].data(), lanes[2].data(), lanes[3].data()};
  Rasterizer::PrepareCorners(position, n, viewport, corners.data(), prepared.data());
  std::vector<int> indices;
  for (int j = 0; j < cells; ++j) {
    for (int i = 0; i < cells; ++i) {
      const int a = j * side + i;
      indices.insert(indices.end(), {a, a + 1, a + side + 1, a, a + side + 1, a + side});
    }
  }
  const std::size_t triangles = indices.size() / 3;
  Rasterizer raster;
  CountingSink sink;
  for (auto _ : state) {
    raster.Begin(viewport, nullptr, 0, kVaryings, &sink);
    raster.SetPacking(true);
    for (std::size_t t = 0; t < triangles; ++t) {
      const int* k = &indices[t * 3];
      auto at = [&](int v) { return vertices.data() + static_cast<std::size_t>(v) * kMaxVertexFloats; };
      raster.DrawCorners(at(k[0]), at(k[1]), at(k[2]), corners[k[0]], corners[k[1]], corners[k[2]],
                         CullMode::CounterClockwise);
    }
    raster.End();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<long>(triangles));
  state.counters["quads"] = static_cast<double>(sink.quads) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_RasterCorners)->ArgName("size")->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Arg(16)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
