// The demo's spot-light Phong program interpreted over 64 x 64 pixels gives
// the colours of the same computation written in C++ (bench/shader_phong.h),
// whatever the batch size, and running it allocates nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include "../../bench/shader_phong.h"
#include "interp_helpers.h"
#include "shader/interp_internal.h"

namespace {
// Replaces the global operator new with a counting one, so that a test can compare the count
// before and after a stretch of code. The first test shades one 64 x 64 picture natively and then
// through the interpreter at several batch sizes, copying inputs into the context's lanes and
// colours back out. The second sends a single 16 x 16 batch through both executors and compares
// the raw bits. In both, a context is bound first, then given constants and inputs, then run and
// read.
int g_allocations = 0;
}  // namespace

void* operator new(std::size_t size) {
  ++g_allocations;
  // malloc(0) may return null without having failed, so an empty request asks for one byte rather
  // than throwing.
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
// The memory comes from malloc, so the plain and the sized form must both hand it to free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace lantern::shader {
namespace {

TEST(InterpPhong, InterpretedProgramMatchesNativeCode) {
  auto program = testing::Build(bench::kPhongPixelProgram);
  ASSERT_TRUE(program);
  bench::PhongConstants k;
  bench::PhongPixels native(64, 64), interpreted(64, 64);
  bench::PhongNative(k, native);
  const IoRegister* normal = program->FindInput(DeclUsage::TexCoord, 0);
  const IoRegister* position = program->FindInput(DeclUsage::TexCoord, 1);
  const IoRegister* colour = program->FindOutput(DeclUsage::Color, 0);
  ASSERT_TRUE(normal && position && colour);
  // 4096 pixels in batches of 60 leave a last run of 4096 - 68 * 60 = 16 lanes, so a partly filled
  // batch is covered too. Sizes must be multiples of 4: RunPixels counts quads, and lanes / 4
  // would drop a remainder.
  for (int batch : {4, 60, 256}) {
    SCOPED_TRACE(batch);
    ExecutionContext context;
    context.Bind(program, batch);
    context.SetFloatConstants(0, std::span<const float>(&k.c[0][0], 32));
    const std::vector<float>* in[2][3] = {{&interpreted.nx, &interpreted.ny, &interpreted.nz},
                                          {&interpreted.px, &interpreted.py, &interpreted.pz}};
    std::vector<float>* out[4] = {&interpreted.r, &interpreted.g, &interpreted.b, &interpreted.a};
    int allocationsInRuns = 0;
    for (int first = 0; first < interpreted.count; first += batch) {
      const int lanes = std::min(batch, interpreted.count - first);
      // Binding and the setting of constants lie before this point and may allocate; copying and
      // running may not.
      const int before = g_allocations;
      for (int c = 0; c < 3; ++c) {
        std::copy_n(in[0][c]->data() + first, lanes, context.InputLanes(*normal, c));
        std::copy_n(in[1][c]->data() + first, lanes, context.InputLanes(*position, c));
      }
      ASSERT_TRUE(context.RunPixels(lanes / 4));
      for (int c = 0; c < 4; ++c) std::copy_n(context.OutputLanes(*colour, c), lanes, out[c]->data() + first);
      allocationsInRuns += g_allocations - before;
    }
    EXPECT_EQ(allocationsInRuns, 0);
    double worst = 0;
    for (int i = 0; i < native.count; ++i) {
      worst = std::max({worst, std::fabs(double(native.r[i]) - interpreted.r[i]),
                        std::fabs(double(native.g[i]) - interpreted.g[i]),
                        std::fabs(double(native.b[i]) - interpreted.b[i])});
      ASSERT_EQ(interpreted.a[i], 1.0f);
    }
    EXPECT_LT(worst, 1e-5);
    // The picture is not flat: the spot's edge and the highlight are inside it.
    const auto [lo, hi] = std::minmax_element(interpreted.r.begin(), interpreted.r.end());
    EXPECT_LT(*lo, 0.2f);
    EXPECT_GT(*hi, 0.9f);
  }
}

// The AVX2 executor and the portable one give the same bits (no fused
// multiply-add, vector square roots round as scalar ones do).
TEST(InterpPhong, PortableAndWideExecutorsAgreeBitForBit) {
  auto program = testing::Build(bench::kPhongPixelProgram);
  ASSERT_TRUE(program);
  bench::PhongConstants k;
  bench::PhongPixels pixels(16, 16);
  std::vector<float> results[2];
  for (int pass = 0; pass < 2; ++pass) {
    // The returned flag says whether a wide executor exists, whichever one was just chosen;
    // without it, pass 1 would compare the portable executor with itself.
    const bool wide = detail::UsePortableExecutor(pass == 1);
    if (!wide && pass == 1) GTEST_SKIP() << "this processor runs the portable executor only";
    ExecutionContext context;
    context.Bind(program, 256);
    context.SetFloatConstants(0, std::span<const float>(&k.c[0][0], 32));
    const std::vector<float>* in[2][3] = {{&pixels.nx, &pixels.ny, &pixels.nz}, {&pixels.px, &pixels.py, &pixels.pz}};
    for (int c = 0; c < 3; ++c) {
      std::copy_n(in[0][c]->data(), 256, context.InputLanes(*program->FindInput(DeclUsage::TexCoord, 0), c));
      std::copy_n(in[1][c]->data(), 256, context.InputLanes(*program->FindInput(DeclUsage::TexCoord, 1), c));
    }
    ASSERT_TRUE(context.RunPixels(64));
    const IoRegister* colour = program->FindOutput(DeclUsage::Color, 0);
    for (int c = 0; c < 4; ++c) results[pass].insert(results[pass].end(), context.OutputLanes(*colour, c), context.OutputLanes(*colour, c) + 256);
  }
  // The choice is not made on the context, so it is set back for whatever runs next.
  detail::UsePortableExecutor(false);
  // Comparing bytes is stricter than ==, which takes 0 and -0 as equal.
  EXPECT_EQ(std::memcmp(results[0].data(), results[1].data(), results[0].size() * sizeof(float)), 0);
}

}  // namespace
}  // namespace lantern::shader
