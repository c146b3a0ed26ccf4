// bench/shader_texture.cpp — sampling a batch of lanes (detail::SampleBatch) as
// a pixel program's texld does: a 256 x 256 texture of 8-bit RGBA texels, one
// level, wrapped, bilinear, read by 2x2 quads four to a block of 16 lanes
// over a strip of pixels turned 30 degrees on the texture:
//   BM_SampleBatch/footprint:F/channels:C
//   F: texels a pixel step covers, in tenths (5: magnified twice, 10, 20:
//      minified twice); 0: every lane somewhere else on the texture
//   C: 4 every colour component, 3 all but alpha (what opaque draws read)
//   build/bench/bench_shader_texture --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "shader/interp_internal.h"

namespace {

using namespace lantern::shader;

void BM_SampleBatch(benchmark::State& state) {
  constexpr int kSize = 256, kLanes = 4096, kStrip = 64;  // pixels a row of the strip
  std::vector<uint8_t> texels(kSize * kSize * 4);
  std::mt19937 random(7);
  for (uint8_t& t : texels) t = static_cast<uint8_t>(random());
  Texture texture;
  texture.levelCount = 1;
  texture.faces[0][0] = TextureLevel{kSize, kSize, 1, texels.data()};
  SamplerBinding binding;
  binding.texture = &texture;
  binding.state.magFilter = binding.state.minFilter = TextureFilter::Linear;
  const float step = static_cast<float>(state.range(0)) / 10.0f / kSize;
  const float cs = std::cos(0.5236f) * step, sn = std::sin(0.5236f) * step;
  std::vector<float> u(kLanes), v(kLanes), out[4];
  std::uniform_real_distribution<float> anywhere(0.0f, 1.0f);
  for (int i = 0; i < kLanes; ++i) {
    // Lane i: quad i / 4, pixel (i & 1, i >> 1 & 1) of it; quads side by side along rows of the strip.
    const int quad = i / 4, x = quad % (kStrip / 2) * 2 + (i & 1), y = quad / (kStrip / 2) * 2 + (i >> 1 & 1);
    u[i] = state.range(0) == 0 ? anywhere(random) : 0.3f + cs * static_cast<float>(x) - sn * static_cast<float>(y);
    v[i] = state.range(0) == 0 ? anywhere(random) : 0.2f + sn * static_cast<float>(x) + cs * static_cast<float>(y);
  }
  for (auto& o : out) o.resize(kLanes);
  const std::vector<uint32_t> active(kLanes, ~0u);
  detail::SampleRequest rq;
  rq.binding = &binding;
  rq.coord[0] = u.data();
  rq.coord[1] = v.data();
  rq.coord[2] = v.data();
  rq.active = active.data();
  rq.lanes = kLanes;
  rq.quads = true;
  rq.channels = state.range(1) == 4 ? kMaskAll : static_cast<uint8_t>(kMaskX | kMaskY | kMaskZ);
  for (int c = 0; c < 4; ++c) rq.out[c] = out[c].data();
  for (auto _ : state) {
    detail::SampleBatch(rq);
    benchmark::ClobberMemory();
  }
  state.counters["ns_per_lane"] = benchmark::Counter(static_cast<double>(kLanes) * static_cast<double>(state.iterations()),
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_SampleBatch)
    ->ArgNames({"footprint", "channels"})
    ->ArgsProduct({{5, 10, 20, 0}, {4, 3}})
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
