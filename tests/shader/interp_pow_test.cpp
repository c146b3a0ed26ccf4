// pow over special values and a sweep of ordinary ones: within its stated
// relative error of the exact |base|^exponent (FLT_MAX for what overflows, 1
// for x^0 and 1^y), and the same bits from the portable executor and the AVX2
// one; exp and log over sweeps of their whole ranges, within their bounds.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "interp_helpers.h"
#include "shader/interp_internal.h"

namespace lantern::shader {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kMax = std::numeric_limits<float>::max();

// The float nearest the exact power, by the C library in double precision.
float Reference(float base, float exponent) {
  const double r = std::pow(std::fabs(static_cast<double>(base)), static_cast<double>(exponent));
  const float f = static_cast<float>(r);
  return std::isinf(f) ? kMax : f;
}

// The bounds docs/shader-arithmetic.md states; Direct3D 9 asks for 15 bits
// (pow) and 21 bits (exp, log).
constexpr double kPowRelativeError = 0x1p-16;
constexpr double kExpRelativeError = 0x1p-22;
constexpr double kLogError = 0x1p-22;  // absolute below 1, relative above

TEST(InterpPow, WithinItsBoundAndTheSameOnEveryExecutor) {
  const float bases[] = {0.0f, -0.0f, 1.0f, -1.0f, 2.0f, -8.0f, 0.5f, 10.0f, 0.7f, 1e-40f, 1.17549435e-38f,
                         kMax, kInf, -kInf, kNaN, 0.999999f, 1.000001f, 3e-20f};
  const float exponents[] = {0.0f, -0.0f, 1.0f, -1.0f, 2.0f, 0.5f, 0.333333333f, 20.0f, 100.0f, -100.0f,
                             127.9961f, -127.9961f, 1e30f, -1e30f, kInf, -kInf, kNaN, 1e-30f};
  std::vector<float> base, exponent;
  for (float b : bases)
    for (float e : exponents) {
      base.push_back(b);
      exponent.push_back(e);
    }
  // Whole runs of exponent 1 and of zero bases, as a spot's falloff gives them.
  for (int i = 0; i < 256; ++i) {
    base.push_back(i % 64 == 0 ? 0.0f : std::ldexp(static_cast<float>(i) - 127.5f, i % 200 - 140));
    exponent.push_back(i % 64 == 0 ? 3.0f : 1.0f);
  }
  // Ordinary values, results inside float's range: bases over 2^-8..2^8 with
  // exponents over -15..15, and bases in (0, 1] with exponents up to 128 (specular powers).
  uint32_t seed = 12345;
  auto unit = [&seed] { return static_cast<float>((seed = seed * 1664525u + 1013904223u) >> 8) / 16777216.0f; };
  while (base.size() % 256 != 0 || base.size() < 8192) {
    if (base.size() % 2 == 0) {
      base.push_back(std::ldexp(1.0f + unit(), static_cast<int>(unit() * 16.0f) - 8));
      exponent.push_back((unit() - 0.5f) * 30.0f);
    } else {
      base.push_back(1.0f - unit());
      exponent.push_back(unit() * 128.0f);
    }
  }

  auto program = testing::Build(
      "vs_3_0\ndcl_texcoord0 v0\ndcl_texcoord1 v1\ndcl_position o0\ndcl_texcoord0 o1\n"
      "mov o0, c0\npow r0.x, v0.x, v1.x\nmov o1, r0.x\n");
  ASSERT_TRUE(program);
  const IoRegister* inBase = program->FindInput(DeclUsage::TexCoord, 0);
  const IoRegister* inExponent = program->FindInput(DeclUsage::TexCoord, 1);
  const IoRegister* out = program->FindOutput(DeclUsage::TexCoord, 0);
  ASSERT_TRUE(inBase && inExponent && out);

  std::vector<float> results[2];
  for (int pass = 0; pass < 2; ++pass) {
    const bool wide = detail::UsePortableExecutor(pass == 1);
    if (!wide && pass == 1) break;  // the portable executor only: nothing to compare
    ExecutionContext context;
    context.Bind(program, 256);
    for (std::size_t first = 0; first < base.size(); first += 256) {
      std::copy_n(base.data() + first, 256, context.InputLanes(*inBase, 0));
      std::copy_n(exponent.data() + first, 256, context.InputLanes(*inExponent, 0));
      ASSERT_TRUE(context.RunVertices(256));
      const float* r = context.OutputLanes(*out, 0);
      results[pass].insert(results[pass].end(), r, r + 256);
    }
  }
  detail::UsePortableExecutor(false);

  double worst = 0;
  for (std::size_t i = 0; i < base.size(); ++i) {
    SCOPED_TRACE(::testing::Message() << "pow(" << base[i] << ", " << exponent[i] << ")");
    const float expected = Reference(base[i], exponent[i]), got = results[0][i];
    if (std::isnan(expected)) {
      EXPECT_TRUE(std::isnan(got)) << got;
    } else if (exponent[i] == 1.0f && std::fabs(base[i]) <= kMax) {
      EXPECT_EQ(got, std::fabs(base[i]));  // exactly |base|, denormals included
    } else if (expected == kMax) {
      EXPECT_EQ(got, kMax);  // overflow
    } else if (expected < 0x1p-125f) {
      EXPECT_EQ(got, 0.0f);  // what falls below 2^-125 is 0 (no denormal arithmetic)
    } else {
      const double relative = std::fabs(static_cast<double>(got) - expected) / expected;
      worst = std::max(worst, relative);
      EXPECT_LE(relative, kPowRelativeError) << got << " against " << expected;
    }
    if (!results[1].empty()) {
      EXPECT_EQ(std::bit_cast<uint32_t>(got), std::bit_cast<uint32_t>(results[1][i]));
    }
  }
  std::printf("pow: worst relative error %.3g (2^%.1f)\n", worst, std::log2(worst));
}

// exp over (-125, 128) and log over every binade of positive floats, the
// denormals included, against the C library in double precision.
TEST(InterpPow, ExpAndLogWithinTheirBounds) {
  auto program = testing::Build(
      "vs_3_0\ndcl_texcoord0 v0\ndcl_position o0\ndcl_texcoord0 o1\n"
      "mov o0, c0\nexp o1.x, v0.x\nlog o1.y, v0.y\nmov o1.zw, c0\n");
  ASSERT_TRUE(program);
  const IoRegister* in = program->FindInput(DeclUsage::TexCoord, 0);
  const IoRegister* out = program->FindOutput(DeclUsage::TexCoord, 0);
  ASSERT_TRUE(in && out);
  ExecutionContext context;
  constexpr int kLanes = 256;
  context.Bind(program, kLanes);
  double worstExp = 0, worstLog = 0;
  uint32_t seed = 777;
  for (int batch = 0; batch < 64; ++batch) {
    float* x = context.InputLanes(*in, 0);
    float* y = context.InputLanes(*in, 1);
    for (int l = 0; l < kLanes; ++l) {
      seed = seed * 1664525u + 1013904223u;
      x[l] = -125.0f + 252.9f * static_cast<float>(seed >> 8) / 16777216.0f;
      // Log: bits spread over every positive float below infinity.
      y[l] = std::bit_cast<float>((seed ^ (seed >> 13) * 2654435761u) % 0x7F800000u);
    }
    ASSERT_TRUE(context.RunVertices(kLanes));
    for (int l = 0; l < kLanes; ++l) {
      const double e = std::exp2(static_cast<double>(x[l]));
      const double ge = context.OutputLanes(*out, 0)[l];
      worstExp = std::max(worstExp, std::fabs(ge - e) / e);
      EXPECT_LE(std::fabs(ge - e) / e, kExpRelativeError) << "exp " << x[l];
      const double g = std::log2(static_cast<double>(y[l]));
      const double gl = context.OutputLanes(*out, 1)[l];
      if (y[l] == 0.0f) continue;
      const double error = std::fabs(gl - g) / std::max(1.0, std::fabs(g));
      worstLog = std::max(worstLog, error);
      EXPECT_LE(error, kLogError) << "log " << y[l];
    }
  }
  std::printf("exp: worst relative error 2^%.1f; log: worst error 2^%.1f\n", std::log2(worstExp),
              std::log2(worstLog));
}

}  // namespace
}  // namespace lantern::shader
