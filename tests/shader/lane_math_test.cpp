// The arithmetic contract of docs/shader-arithmetic.md over sweeps of
// millions of inputs: rcp, rsq, nrm, exp, log, pow, sincos and lit within
// their stated bounds of a double-precision reference, their special values
// (0, -0, denormals, inf, NaN, huge and tiny), and the same bits from every
// executor: compiled code, the AVX2 interpreter and the portable one.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "interp_helpers.h"
#include "shader/interp_internal.h"
#include "shader/native.h"

#if defined(__SSE2__)
#include <xmmintrin.h>
#endif

namespace lantern::shader {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kMax = std::numeric_limits<float>::max();
constexpr float kDenormMin = std::numeric_limits<float>::denorm_min();

// Special values every function meets in the sweeps.
const float kSpecials[] = {0.0f,         -0.0f,       kDenormMin, -kDenormMin, 1e-40f, -1e-40f, 0x1p-126f,
                           -0x1p-126f,   1e-30f,      1.0f,       -1.0f,       0.5f,   2.0f,    3.14159265f,
                           -3.14159265f, 1.57079633f, 65536.0f,   65537.0f,    1e10f,  -1e10f,  1e30f,
                           kMax,         -kMax,       kInf,       -kInf,       kNaN,   -kNaN,   127.9961f};

// Inputs of one sweep: the first `width` components of v0 (the others read
// 0), padded to a multiple of kBatch.
constexpr int kBatch = 1024;
struct Inputs {
  int width;
  std::vector<float> v[4];
  explicit Inputs(int w) : width(w) {}
  void Add(float x, float y = 0.0f, float z = 0.0f, float w = 0.0f) {
    const float c[4] = {x, y, z, w};
    for (int k = 0; k < width; ++k) v[k].push_back(c[k]);
  }
  std::size_t size() const { return v[0].size(); }
  float At(int c, std::size_t i) const { return c < width ? v[c][i] : 0.0f; }
};

struct Random {
  uint64_t state;
  uint32_t Next() {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<uint32_t>(state >> 33);
  }
  float Unit() { return static_cast<float>(Next() >> 8) / 16777216.0f; }  // [0, 1)
  float Bits() { return std::bit_cast<float>(Next()); }                   // any float, NaN and inf included
};

bool SameBits(float a, float b) {
  return std::bit_cast<uint32_t>(a) == std::bit_cast<uint32_t>(b) || (std::isnan(a) && std::isnan(b));
}

enum class Executor { Compiled, Wide, Portable };
const char* NameOf(Executor e) {
  return e == Executor::Compiled ? "compiled code" : e == Executor::Wide ? "AVX2 interpreter" : "portable interpreter";
}

// Runs the vs_3_0 program `body` (reads v0, writes o1) over the inputs on
// every executor this processor has, requires the same bits of o1 from all,
// and calls check(v0, o1) for every input.
template <class Check>
void Sweep(const std::string& body, Inputs in, Check check) {
  auto program = testing::Build("vs_3_0\ndcl_texcoord0 v0\ndcl_position o0\ndcl_texcoord0 o1\nmov o0, v0\n" + body);
  ASSERT_TRUE(program);
  while (in.size() % kBatch != 0) in.Add(1.0f, 1.0f, 1.0f, 1.0f);
  std::vector<Executor> executors;
  if (program->code().native && detail::UseNativeCode(true)) executors.push_back(Executor::Compiled);
  if (detail::UsePortableExecutor(false)) executors.push_back(Executor::Wide);
  executors.push_back(Executor::Portable);
  const IoRegister* input = program->FindInput(DeclUsage::TexCoord, 0);
  const IoRegister* output = program->FindOutput(DeclUsage::TexCoord, 0);
  ASSERT_TRUE(input && output);
  ExecutionContext contexts[3];
  for (ExecutionContext& context : contexts) context.Bind(program, kBatch);
  int reported = 0;
  for (std::size_t first = 0; first < in.size(); first += kBatch) {
    const float* o[3][4];
    for (std::size_t k = 0; k < executors.size(); ++k) {
      detail::UseNativeCode(executors[k] == Executor::Compiled);
      detail::UsePortableExecutor(executors[k] == Executor::Portable);
      ExecutionContext& context = contexts[k];
      for (int c = 0; c < 4; ++c) {
        float* lanes = context.InputLanes(*input, c);
        for (int l = 0; l < kBatch; ++l) lanes[l] = in.At(c, first + static_cast<std::size_t>(l));
      }
      ASSERT_TRUE(context.RunVertices(kBatch));
      for (int c = 0; c < 4; ++c) o[k][c] = context.OutputLanes(*output, c);
    }
    detail::UseNativeCode(true);
    detail::UsePortableExecutor(false);
    for (int l = 0; l < kBatch; ++l) {
      const std::size_t i = first + static_cast<std::size_t>(l);
      for (std::size_t k = 1; k < executors.size(); ++k)
        for (int c = 0; c < 4; ++c)
          if (!SameBits(o[0][c][l], o[k][c][l]) && reported++ < 5)
            ADD_FAILURE() << body << "o1."
                          << "xyzw"[c] << " for v0 = (" << in.At(0, i) << ", " << in.At(1, i) << ", " << in.At(2, i)
                          << ", " << in.At(3, i) << "): " << NameOf(executors[0]) << " " << o[0][c][l] << " (0x"
                          << std::hex << std::bit_cast<uint32_t>(o[0][c][l]) << "), " << NameOf(executors[k]) << " "
                          << o[k][c][l] << " (0x" << std::bit_cast<uint32_t>(o[k][c][l]) << std::dec << ")";
      const float v[4] = {in.At(0, i), in.At(1, i), in.At(2, i), in.At(3, i)};
      const float result[4] = {o[0][0][l], o[0][1][l], o[0][2][l], o[0][3][l]};
      check(v, result);
    }
  }
  EXPECT_EQ(reported, 0) << "results that differ between executors";
  std::printf("%zu inputs on %zu executors, %s: %s", in.size(), executors.size(),
              reported == 0 ? "the same bits" : "results differ", body.c_str());
}

// Distance in units in the last place of the float nearest `exact` (the
// spacing of floats at |exact|, denormal spacing below FLT_MIN).
double Ulps(float got, double exact) {
  const double spacing = std::ldexp(1.0, std::max(std::ilogb(static_cast<float>(exact)), -126) - 23);
  return std::fabs(static_cast<double>(got) - exact) / spacing;
}

// The worst error seen, with its input, for the report line.
struct Worst {
  double error = 0;
  float at = 0;
  void See(double e, float x) {
    if (e > error) {
      error = e;
      at = x;
    }
  }
};

TEST(LaneMath, RcpAndRsqAreCorrectlyRoundedWithTheDocumentedSpecialValues) {
  // Every float of [1, 4): 1/x and 1/sqrt(x) of x 2^2k are those of x scaled by
  // 2^-2k exactly, so these binades stand for all normal floats.
  Inputs in(1);
  for (uint32_t b = std::bit_cast<uint32_t>(1.0f); b < std::bit_cast<uint32_t>(4.0f); ++b)
    in.Add(std::bit_cast<float>(b));
  Random random{1};
  for (int i = 0; i < 1 << 20; ++i) in.Add(random.Bits());  // every exponent, denormals, inf and NaN included
  for (float s : kSpecials) in.Add(s);
  Worst rsq, rsqRelative;
  Sweep("rcp o1.x, v0.x\nrsq o1.y, v0.x\nmov o1.zw, v0\n", in, [&](const float* v, const float* o) {
    const float x = v[0], a = std::fabs(x);
    // rcp: 1/x rounded once; +-0 to +-FLT_MAX, +-inf to +-0, NaN stays.
    if (std::isnan(x)) {
      EXPECT_TRUE(std::isnan(o[0])) << x;
    } else if (x == 0.0f) {
      EXPECT_EQ(o[0], std::signbit(x) ? -kMax : kMax);
    } else {
      const float want = static_cast<float>(1.0 / static_cast<double>(x));  // inf below 2^-128
      if (!SameBits(o[0], want)) ADD_FAILURE() << "rcp " << x << ": " << o[0] << " against " << want;
    }
    // rsq: 1/sqrt|x| within 1.5 ulps (two roundings); +-0 to FLT_MAX, inf to 0.
    if (std::isnan(x)) {
      EXPECT_TRUE(std::isnan(o[1])) << x;
    } else if (a == 0.0f) {
      EXPECT_EQ(o[1], kMax);
    } else if (a == kInf) {
      EXPECT_TRUE(SameBits(o[1], 0.0f)) << o[1];
    } else {
      const double want = 1.0 / std::sqrt(static_cast<double>(a)), ulps = Ulps(o[1], want);
      rsq.See(ulps, x);
      rsqRelative.See(std::fabs(o[1] - want) / want, x);
      if (ulps > 1.5) ADD_FAILURE() << "rsq " << x << ": " << o[1] << ", " << ulps << " ulps";
    }
  });
  std::printf("rsq: worst %.3f ulps (at %.9g), relative error 2^%.2f\n", rsq.error, rsq.at,
              std::log2(rsqRelative.error));
}

// nrm of vectors whose squared length is a normal float: x, y, z within
// 2^-22 of the exact unit vector, w within a relative 2^-21 of w / length; a
// zero vector gives 0 in x, y, z and w * FLT_MAX in w.
TEST(LaneMath, NrmWithinItsBound) {
  Inputs in(4);
  Random random{2};
  for (int i = 0; i < 1 << 20; ++i) {
    const int scale = static_cast<int>(random.Next() % 121) - 60;
    float v[4];
    for (float& c : v) c = std::ldexp(random.Unit() * 2.0f - 1.0f, scale);
    if (i % 16 == 0) v[i / 16 % 3] = 0.0f;  // vectors in a plane and on an axis
    if (i % 48 == 0) v[(i / 16 + 1) % 3] = -0.0f;
    in.Add(v[0], v[1], v[2], v[3]);
  }
  in.Add(0.0f, 0.0f, 0.0f, 0.0f);
  in.Add(-0.0f, 0.0f, -0.0f, 5.0f);
  in.Add(2.0f, 0.0f, 0.0f, 0.5f);
  Worst worst;
  Sweep("nrm r0, v0\nmov o1, r0\n", in, [&](const float* v, const float* o) {
    const double x = v[0], y = v[1], z = v[2];
    const double squared = x * x + y * y + z * z, length = std::sqrt(squared);
    if (squared == 0.0) {  // 0 * FLT_MAX in x, y, z; w * FLT_MAX
      for (int c = 0; c < 3; ++c) EXPECT_EQ(o[c], 0.0f) << "nrm of a zero vector, component " << c;
      EXPECT_TRUE(SameBits(o[3], v[3] * kMax)) << o[3];
      return;
    }
    if (squared < 0x1p-126 || squared > 0x1p127) return;  // the squared length leaves the normal floats
    for (int c = 0; c < 3; ++c) {
      const double error = std::fabs(o[c] - v[c] / length);
      worst.See(error, v[c]);
      if (error > 0x1p-22)
        ADD_FAILURE() << "nrm (" << x << ", " << y << ", " << z << ")."
                      << "xyz"[c] << ": " << o[c];
    }
    const double w = v[3] / length;
    if (std::fabs(o[3] - w) > 0x1p-21 * std::fabs(w)) ADD_FAILURE() << "nrm w " << o[3] << " against " << w;
  });
  std::printf("nrm: worst absolute error 2^%.2f\n", std::log2(worst.error));
}

// sin and cos: absolute error <= 2^-22 for |x| <= 2^16 (where the angle is
// reduced by parts of pi/2), <= 2^-21 + |x| 2^-22 beyond it, where it is taken
// in whole turns first; sin(+-0) = +-0 and cos(+-0) = 1, NaN for inf and NaN,
// every result in [-1, 1]; a sincos writing only .y gives the same sine and
// leaves the rest of its register.
TEST(LaneMath, SinCosWithinItsBounds) {
  Inputs in(3);
  // Every 251st float of [0, pi], both signs: 4.3 million angles of the documented range.
  const uint32_t pi = std::bit_cast<uint32_t>(3.14159265f);
  for (uint32_t b = 0; b <= pi; b += 251) in.Add(std::bit_cast<float>(b | (b & 64u) << 25), 0.0f, 7.0f);
  Random random{3};
  for (int i = 0; i < 1 << 21; ++i)
    in.Add((random.Unit() * 2.0f - 1.0f) * 65536.0f, 0.0f, 7.0f);  // reduced by parts of pi/2
  for (int i = 0; i < 1 << 20; ++i) {                              // beyond, to FLT_MAX
    const float x = std::ldexp(1.0f + random.Unit(), 16 + static_cast<int>(random.Next() % 112));
    in.Add(random.Next() % 2 ? -x : x, 0.0f, 7.0f);
  }
  for (int i = 0; i < 1 << 18; ++i) in.Add(random.Bits(), 0.0f, 7.0f);
  for (float s : kSpecials) in.Add(s, 0.0f, 7.0f);
  Worst range, near, far;
  Sweep("sincos r0.xy, v0.x\nmov o1.xy, r0\nmov r1, v0\nsincos r1.y, v0.x\nmov o1.zw, r1.xyzy\n", in,
        [&](const float* v, const float* o) {
          const float x = v[0], c = o[0], s = o[1];
          if (!SameBits(o[3], s) || o[2] != v[2])
            ADD_FAILURE() << "sincos .y of " << x << ": " << o[3] << ", z " << o[2];
          if (!std::isfinite(x)) {
            EXPECT_TRUE(std::isnan(c) && std::isnan(s)) << "sincos " << x << ": " << c << " " << s;
            return;
          }
          if (x == 0.0f && !(SameBits(s, x) && c == 1.0f)) ADD_FAILURE() << "sincos " << x << ": " << c << " " << s;
          if (!(std::fabs(c) <= 1.0f && std::fabs(s) <= 1.0f)) ADD_FAILURE() << "sincos " << x << ": " << c << " " << s;
          const double error = std::max(std::fabs(c - std::cos(static_cast<double>(x))),
                                        std::fabs(s - std::sin(static_cast<double>(x))));
          const double a = std::fabs(x);
          if (a <= 3.14159265) range.See(error, x);
          if (a <= 65536.0) {
            near.See(error, x);
            if (error > 0x1p-22)
              ADD_FAILURE() << "sincos " << x << ": " << c << " " << s << ", error 2^" << std::log2(error);
          } else {
            far.See(error / a, x);
            if (error > 0x1p-21 + a * 0x1p-22)
              ADD_FAILURE() << "sincos " << x << ": " << c << " " << s << ", error " << error;
          }
        });
  std::printf(
      "sincos: worst absolute error 2^%.2f on [-pi, pi] (at %.9g), 2^%.2f to 2^16 (at %.9g); "
      "beyond, 2^%.2f |x| (at %.9g)\n",
      std::log2(range.error), range.at, std::log2(near.error), near.at, std::log2(far.error), far.at);
}

// exp over every 509th float of (-125, 128) (both signs) and log over every
// 1019th positive float, in two interleaved halves, denormals included, within their stated bounds; the
// special values as documented.
TEST(LaneMath, ExpAndLogOverEveryBinade) {
  Inputs in(2);
  const uint32_t top = std::bit_cast<uint32_t>(128.0f), bottom = std::bit_cast<uint32_t>(125.0f);
  for (uint32_t b = 0; b < top; b += 509) {
    in.Add(std::bit_cast<float>(b), std::bit_cast<float>(b / 509u * 1019u % 0x7F800000u));
    if (b < bottom) in.Add(-std::bit_cast<float>(b), std::bit_cast<float>((b / 509u * 1019u + 509u) % 0x7F800000u));
  }
  for (float s : kSpecials) in.Add(s, s);
  Worst exp, log;
  Sweep("exp o1.x, v0.x\nlog o1.y, v0.y\nmov o1.zw, v0\n", in, [&](const float* v, const float* o) {
    const float x = v[0], y = v[1], a = std::fabs(y);
    if (std::isnan(x)) {
      EXPECT_TRUE(std::isnan(o[0]));
    } else if (x < -125.0f) {
      EXPECT_TRUE(SameBits(o[0], 0.0f)) << "exp " << x << ": " << o[0];  // below 2^-125: 0, no denormal arithmetic
    } else if (x >= 128.0f) {
      EXPECT_EQ(o[0], kInf) << "exp " << x;
    } else {
      const double want = std::exp2(static_cast<double>(x)), relative = std::fabs(o[0] - want) / want;
      exp.See(relative, x);
      if (relative > 0x1p-22) ADD_FAILURE() << "exp " << x << ": " << o[0] << " against " << want;
    }
    if (std::isnan(y)) {
      EXPECT_TRUE(std::isnan(o[1]));
    } else if (a == 0.0f) {
      EXPECT_EQ(o[1], -kMax) << "log " << y;
    } else if (a == kInf) {
      EXPECT_EQ(o[1], kInf) << "log " << y;
    } else {
      const double want = std::log2(static_cast<double>(a));
      const double error = std::fabs(o[1] - want) / std::max(1.0, std::fabs(want));  // absolute below 1, relative above
      log.See(error, y);
      if (error > 0x1p-22) ADD_FAILURE() << "log " << y << ": " << o[1] << " against " << want;
    }
  });
  std::printf("exp: worst relative error 2^%.2f (at %.9g); log: worst error 2^%.2f (at %.9g)\n", std::log2(exp.error),
              exp.at, std::log2(log.error), log.at);
}

// pow and lit over a million pairs, special values crossed. pow: relative
// error <= 2^-16 where the result is in [2^-125, 2^127]; lit is (1, x where
// x > 0, y^power where x > 0 and y > 0, 1) with power = w clamped to
// +-127.9961, its z the very bits of pow with that power.
TEST(LaneMath, PowAndLitOverAMillionPairs) {
  Inputs in(4);  // (x, y, w clamped, w)
  auto add = [&in](float x, float y, float w) {
    in.Add(x, y, w < -127.9961f ? -127.9961f : (w > 127.9961f ? 127.9961f : w), w);
  };
  Random random{4};
  for (int i = 0; i < 1 << 20; ++i) {
    const float x = random.Unit() * 2.0f - 0.5f;
    const float base =
        i % 2 ? random.Unit() : std::ldexp(1.0f + random.Unit(), static_cast<int>(random.Next() % 17) - 8);
    const float power = i % 3 ? random.Unit() * 300.0f - 150.0f : (random.Unit() - 0.5f) * 30.0f;
    add(i % 64 == 0 ? random.Bits() : x, i % 97 == 0 ? random.Bits() : base, i % 89 == 0 ? random.Bits() : power);
  }
  for (float a : kSpecials)
    for (float b : kSpecials) add(a, a, b);
  Worst worst;
  Sweep("lit r0, v0\nadd o1.x, r0.x, r0.w\nmov o1.yz, r0\npow o1.w, v0.y, v0.z\n", in,
        [&](const float* v, const float* o) {
          const float x = v[0], y = v[1], power = v[2];
          if (o[0] != 2.0f) ADD_FAILURE() << "lit x + w: " << o[0];
          if (!SameBits(o[1], x > 0.0f ? x : 0.0f)) ADD_FAILURE() << "lit (" << x << ", " << y << ").y = " << o[1];
          const float z = x > 0.0f && y > 0.0f ? o[3] : 0.0f;
          if (!SameBits(o[2], z))
            ADD_FAILURE() << "lit (" << x << ", " << y << ", 0, " << v[3] << ").z = " << o[2] << ", not " << z;
          const double want = std::pow(std::fabs(static_cast<double>(y)), static_cast<double>(power));
          if (std::isfinite(y) && y != 0.0f && std::fabs(y) != 1.0f && want >= 0x1p-125 && want <= 0x1p127) {
            const double relative = std::fabs(o[3] - want) / want;
            worst.See(relative, y);
            if (relative > 0x1p-16) ADD_FAILURE() << "pow(" << y << ", " << power << ") = " << o[3] << ", not " << want;
          }
        });
  std::printf("pow: worst relative error 2^%.2f (base %.9g)\n", std::log2(worst.error), worst.at);
}

// Compiled code takes pow over a block without its special cases where every
// lane is ordinary (a normal base, y log2|x| in [-125, 127)) or exact (x^0,
// 1^y, x^1, 0^y with y > 0): one lane just past an edge, at each place of a
// block whose other lanes are ordinary, must still give the interpreter's bits,
// at 16 lanes to a block and at 8. Whole blocks of ordinary pairs too.
TEST(LaneMath, PowAgreesWhereOneLaneOfABlockLeavesTheOrdinaryRange) {
  const float edges[][2] = {
      {2.0f, 126.9f},     {2.0f, 127.0f},        {2.0f, 127.4f},      {2.0f, 127.6f},      {2.0f, 128.0f},
      {0.5f, 125.0f},     {0.5f, 125.0001f},     {0.5f, 125.6f},      {0.5f, 126.4f},      {0.5f, 150.0f},
      {0x1p-126f, 0.5f},  {0x1p-127f, 0.5f},     {kDenormMin, -0.1f}, {kMax, 0.5f},        {kInf, 0.5f},
      {kNaN, 0.5f},       {0.0f, 2.0f},          {-0.0f, -2.0f},      {0.0f, 0.0f},        {1.0f, kNaN},
      {1.0f, kInf},       {2.0f, 0.0f},          {kNaN, 0.0f},        {3.0f, 1.0f},        {kInf, 1.0f},
      {3.0f, kInf},       {0.5f, -kInf},         {3.0f, kNaN},        {-3.0f, 2.5f},       {0.999999f, 1e30f},
      {1.000001f, -1e7f}, {0x1.fffffep-1f, 2.0f}, {0x1.6a09e6p+0f, 3.0f}, {0x1.6a09e8p+0f, 3.0f}, {1e-30f, -4.1f}};
  Inputs in(2);
  for (const auto& e : edges)
    for (int at = 0; at < 16; ++at)
      for (int l = 0; l < 16; ++l) l == at ? in.Add(e[0], e[1]) : in.Add(0.5f + 0.03125f * static_cast<float>(l), 3.0f);
  Random random{7};
  while (in.size() % kBatch != 0 || in.size() < 16 * kBatch) {
    const float base = std::ldexp(1.0f + random.Unit(), static_cast<int>(random.Next() % 17) - 8);  // log2 within +-9
    in.Add(random.Next() % 8 == 0 ? -base : base, random.Unit() * 26.0f - 13.0f);                   // y log2|x| within +-117
  }
  for (int lanes : {16, 8}) {
    if (detail::UseNativeLanes(lanes) != lanes) continue;  // no AVX-512: 8 lanes only
    Sweep("pow r0.x, v0.x, v0.y\nmov o1, r0.x\n", in, [](const float*, const float*) {});
  }
  detail::UseNativeLanes(16);
}

#if defined(__SSE2__)
// A host that runs with flush-to-zero, denormals-are-zero, rounding toward
// zero and the invalid-operation exception unmasked changes no bit of any
// executor's results (NaN arithmetic does not trap) and gets its mode back.
TEST(LaneMath, TheCallersFloatingPointModeChangesNothing) {
  auto program = testing::Build(
      "vs_3_0\ndcl_texcoord0 v0\ndcl_position o0\ndcl_texcoord0 o1\ndcl_texcoord1 o2\ndcl_texcoord2 o3\n"
      "mov o0, v0\nrcp o1.x, v0.x\nrsq o1.y, v0.y\nexp o1.z, v0.z\nlog o1.w, v0.w\nsincos r0.xy, v0.x\n"
      "pow r0.z, v0.y, v0.z\nmad r0.w, v0.x, v0.y, v0.w\nmov o2, r0\nnrm r1, v0\nmov o3, r1\n");
  ASSERT_TRUE(program);
  const IoRegister* input = program->FindInput(DeclUsage::TexCoord, 0);
  ASSERT_TRUE(input);
  Random random{5};
  std::vector<float> values;
  for (float s : kSpecials) values.push_back(s);
  while (values.size() < 4 * kBatch)
    values.push_back(random.Next() % 4 ? std::ldexp(random.Unit() - 0.5f, static_cast<int>(random.Next() % 300) - 150)
                                       : random.Bits());
  auto run = [&](bool native, bool portable, unsigned mode) {
    detail::UseNativeCode(native);
    detail::UsePortableExecutor(portable);
    ExecutionContext context;
    context.Bind(program, kBatch);
    for (int c = 0; c < 4; ++c) {
      float* lanes = context.InputLanes(*input, c);
      for (int l = 0; l < kBatch; ++l) lanes[l] = values[static_cast<std::size_t>((l * 4 + c * 1031) % (4 * kBatch))];
    }
    const unsigned saved = _mm_getcsr();
    _mm_setcsr(mode);
    const bool ran = context.RunVertices(kBatch);
    const unsigned after = _mm_getcsr();
    _mm_setcsr(saved);
    EXPECT_TRUE(ran);
    EXPECT_EQ(after & 0xFFC0u, mode & 0xFFC0u) << "the caller's mode is put back";
    std::vector<float> out;
    for (const IoRegister& io : program->Outputs())
      for (int c = 0; c < 4; ++c) out.insert(out.end(), context.OutputLanes(io, c), context.OutputLanes(io, c) + kBatch);
    detail::UseNativeCode(true);
    detail::UsePortableExecutor(false);
    return out;
  };
  // FTZ (bit 15), DAZ (bit 6), rounding toward zero (bits 13-14 = 3), invalid operation unmasked (bit 7 clear).
  const unsigned hostile = (0x1F80u & ~0x0080u) | 0x8000u | 0x0040u | 0x6000u;
  for (const bool native : {true, false})
    for (const bool portable : {false, true}) {
      if (native && portable) continue;
      SCOPED_TRACE(native ? "compiled code" : portable ? "portable interpreter" : "chosen interpreter");
      const std::vector<float> want = run(native, portable, 0x1F80u), got = run(native, portable, hostile);
      ASSERT_EQ(want.size(), got.size());
      int differ = 0;
      for (std::size_t i = 0; i < want.size(); ++i) differ += !SameBits(want[i], got[i]);
      EXPECT_EQ(differ, 0) << "results that the caller's mode changed";
    }
}
#endif

}  // namespace
}  // namespace lantern::shader
