// Texture sampling through texld/texldp/texldb/texldl/texldd: addressing
// modes, point and linear filtering, mip levels chosen from the quad's
// gradients, cube faces, volumes, unbound and mismatched samplers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "interp_helpers.h"
#include "shader/interp_internal.h"

namespace lantern::shader {
namespace {

using testing::ExpectCases;

constexpr const char* kTexld2d = "ps_2_0\ndcl t0\ndcl_2d s0\ntexld r0, t0, s0\nmov oC0, r0\n";

// 2x1: red, green.
constexpr const char* kTwoTexels = "texture s0 2d 2x1 ff0000ff 00ff00ff\n";

struct Row {
  const char* name;
  const char* program;
  const char* cases;
};

const Row kRows[] = {
    {"point sampling picks the texel under the coordinate", kTexld2d,
     "texture s0 2d 2x1 ff0000ff 00ff00ff\ninput t0 0.25 0.5\nexpect oC0 1 0 0 1\nrun\n"
     "input t0 0.75 0.5\nexpect oC0 0 1 0 1\nrun\n"},
    {"wrap, mirror, clamp, border and mirror-once at u = 1.25 and -0.25", kTexld2d,
     "texture s0 2d 2x1 ff0000ff 00ff00ff\ninput t0 1.25 0.5\nexpect oC0 1 0 0 1\nrun\n"
     "state s0 address mirror\nexpect oC0 0 1 0 1\nrun\n"
     "state s0 address clamp\nexpect oC0 0 1 0 1\nrun\n"
     "state s0 address border border 0 0 1 0.5\nexpect oC0 0 0 1 0.5\nrun\n"
     "state s0 address mirroronce\ninput t0 -0.25 0.5\nexpect oC0 1 0 0 1\nrun\n"
     "state s0 address wrap\nexpect oC0 0 1 0 1\nrun\n"},
    {"linear filtering blends the neighbours", kTexld2d,
     "texture s0 2d 2x1 000000ff ffffffff\nstate s0 filter linear address clamp\ninput t0 0.5 0.5\n"
     "expect oC0 0.5 0.5 0.5 1\nrun\ninput t0 0.625 0.5\nexpect oC0 0.75 0.75 0.75 1\nrun\n"},
    {"mip level from the quad's gradients",
     "ps_2_0\ndcl t0\ndcl_2d s0\ntexld r0, t0, s0\nmov oC0, r0\n",
     "texture s0 2d 4x4 ff0000ff ff0000ff ff0000ff ff0000ff ff0000ff ff0000ff ff0000ff ff0000ff "
     "ff0000ff ff0000ff ff0000ff ff0000ff ff0000ff ff0000ff ff0000ff ff0000ff\n"
     "level s0 2x2 00ff00ff 00ff00ff 00ff00ff 00ff00ff\nlevel s0 1x1 0000ffff\n"
     "state s0 mip point\n"
     "input t0[0] 0.1 0.1\ninput t0[1] 0.35 0.1\ninput t0[2] 0.1 0.35\ninput t0[3] 0.35 0.35\n"
     "expect oC0 1 0 0 1\nrun\n"
     "input t0[1] 0.6 0.1\ninput t0[2] 0.1 0.6\ninput t0[3] 0.6 0.6\nexpect oC0 0 1 0 1\nrun\n"
     "state s0 maxlevel 2\nexpect oC0 0 0 1 1\nrun\n"
     // Mipmapping off: level 0 only, MAXMIPLEVEL ignored.
     "state s0 mip none\nexpect oC0 1 0 0 1\nrun\n"
     "state s0 maxlevel 0 mip none\nexpect oC0 1 0 0 1\nrun\n"
     "state s0 mip linear\ninput t0[1] 0.45 0.1\ninput t0[2] 0.1 0.45\ninput t0[3] 0.45 0.45\n"
     "expect oC0 0.5 0.5 0 1 tol 0.03\nrun\n"},
    {"texldb adds its bias, texldl picks the level, texldd takes gradients",
     "ps_3_0\ndcl_texcoord0 v0\ndcl_2d s0\ntexldb r0, v0, s0\ntexldl r1, v0, s0\ntexldd r2, v0, s0, c1, c2\n"
     "mov oC0, r0\nmov oC1, r1\nmov oC2, r2\n",
     "texture s0 2d 4x4 ff0000ff ff0000ff ff0000ff ff0000ff ff0000ff ff0000ff ff0000ff ff0000ff "
     "ff0000ff ff0000ff ff0000ff ff0000ff ff0000ff ff0000ff ff0000ff ff0000ff\n"
     "level s0 2x2 00ff00ff 00ff00ff 00ff00ff 00ff00ff\nlevel s0 1x1 0000ffff\nstate s0 mip point\n"
     "input texcoord0[0] 0.1 0.1 0 1\ninput texcoord0[1] 0.35 0.1 0 1\ninput texcoord0[2] 0.1 0.35 0 1\n"
     "input texcoord0[3] 0.35 0.35 0 1\nc1 0.5 0 0 0\nc2 0 0.5 0 0\n"
     "expect oC0 0 1 0 1\nexpect oC1 0 1 0 1\nexpect oC2 0 1 0 1\nrun\n"
     "input texcoord0 0.1 0.1 0 2\nexpect oC1 0 0 1 1\nrun\n"},
    {"texldp divides by w",
     "ps_2_0\ndcl t0\ndcl_2d s0\ntexldp r0, t0, s0\nmov oC0, r0\n",
     "texture s0 2d 2x1 ff0000ff 00ff00ff\ninput t0 1.5 0.5 0 2\nexpect oC0 0 1 0 1\nrun\n"},
    {"cube faces by the major axis",
     "ps_2_0\ndcl t0\ndcl_cube s0\ntexld r0, t0, s0\nmov oC0, r0\n",
     "texture s0 cube 1 ff0000ff 00ff00ff 0000ffff ffff00ff ff00ffff 00ffffff\n"
     "input t0 1 0.2 -0.3\nexpect oC0 1 0 0 1\nrun\ninput t0 -2 0.2 0.3\nexpect oC0 0 1 0 1\nrun\n"
     "input t0 0.1 3 0.3\nexpect oC0 0 0 1 1\nrun\ninput t0 0.1 -3 0.3\nexpect oC0 1 1 0 1\nrun\n"
     "input t0 0.1 0.2 0.5\nexpect oC0 1 0 1 1\nrun\ninput t0 0.1 0.2 -0.5\nexpect oC0 0 1 1 1\nrun\n"},
    {"volume slices",
     "ps_2_0\ndcl t0\ndcl_volume s0\ntexld r0, t0, s0\nmov oC0, r0\n",
     "texture s0 volume 1x1x2 ff0000ff 0000ffff\ninput t0 0.5 0.5 0.25\nexpect oC0 1 0 0 1\nrun\n"
     "input t0 0.5 0.5 0.75\nexpect oC0 0 0 1 1\nrun\n"},
    {"unbound samplers and a texture of the wrong type read (0, 0, 0, 1)", kTexld2d,
     "input t0 0.5 0.5\nexpect oC0 0 0 0 1\nrun\n"
     "texture s0 volume 1x1x1 ffffffff\nexpect oC0 0 0 0 1\nrun\n"},
    {"ps_3_0: the sampler's swizzle applies to the fetched colour",
     "ps_3_0\ndcl_texcoord0 v0\ndcl_2d s0\ntexld r0, v0, s0.yzxw\nmov oC0, r0\n",
     "texture s0 2d 1x1 336699ff\ninput texcoord0 0.5 0.5\nexpect oC0 0.4 0.6 0.2 1 tol 1e-6\nrun\n"},
    {"a read of some of the colour's components samples those, through the swizzle (16 lanes: the wide paths)",
     "ps_3_0\ndcl_texcoord0 v0\ndcl_2d s0\ntexld r0.x, v0, s0.wzyx\ntexld r1.xy, v0, s0.yzxw\n"
     "mov oC0, r0.x\nmov oC1, r1.xyxy\n",
     "quads 4\ntexture s0 2d 1x1 336699cc\ninput texcoord0 0.5 0.5\nexpect oC0 0.8 0.8 0.8 0.8 tol 1e-6\n"
     "expect oC1 0.4 0.6 0.4 0.6 tol 1e-6\nrun\n"},
};

TEST(InterpTexture, SamplingFollowsTheSamplerState) {
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    ExpectCases(row.program, row.cases);
  }
  (void)kTwoTexels;
}

// A 2D texture of one level, its bytes a pattern of no short period.
struct PatternTexture {
  PatternTexture(int w, int h) : texels(static_cast<std::size_t>(w) * h * 4) {
    for (std::size_t i = 0; i < texels.size(); ++i) texels[i] = static_cast<uint8_t>(i * 37 + 11);
    tex.type = TextureType::Texture2D;
    tex.levelCount = 1;
    tex.faces[0][0] = {w, h, 1, texels.data()};
  }
  PatternTexture(const PatternTexture&) = delete;
  std::vector<uint8_t> texels;
  Texture tex;
};

// Samples `u`, `v` as one batch (only the components in `channels`
// compared) and lane by lane; expects the same bits in every active lane and
// the others untouched.
void ExpectBatchAsLanes(const SamplerBinding& b, const float* u, const float* v, const uint32_t* active, int lanes,
                        uint8_t channels = kMaskAll) {
  constexpr int kMax = 64;
  ASSERT_LE(lanes, kMax);
  float out[4][kMax];
  for (auto& o : out) std::fill(o, o + kMax, -7.0f);
  detail::SampleRequest rq;
  rq.binding = &b;
  rq.coord[0] = u;
  rq.coord[1] = v;
  rq.coord[2] = v;
  rq.active = active;
  rq.lanes = lanes;
  rq.channels = channels;
  for (int c = 0; c < 4; ++c) rq.out[c] = out[c];
  detail::SampleBatch(rq);
  for (int i = 0; i < lanes; ++i) {
    float want[4] = {-7.0f, -7.0f, -7.0f, -7.0f};
    const float coord[3] = {u[i], v[i], v[i]};
    if (active[i]) SampleTexture(b, coord, 0.0f, want);
    float got[4] = {out[0][i], out[1][i], out[2][i], out[3][i]};
    for (int c = 0; c < 4; ++c)
      if (!(channels & (1 << c))) got[c] = want[c];
    ASSERT_EQ(std::memcmp(got, want, sizeof got), 0)
        << "lane " << i << " at " << u[i] << ", " << v[i] << ": " << got[0] << " " << got[1] << " " << got[2] << " "
        << got[3] << " against " << want[0] << " " << want[1] << " " << want[2] << " " << want[3];
  }
}

// A batch samples every active lane as the one-lane path does, to the bit,
// and leaves the other lanes alone: both filters, every addressing mode,
// sizes of two's powers and not, coordinates on texel edges, in runs away
// from them, far outside, NaN and infinite, over a batch whose length is no
// multiple of 8 (the wide paths take 16 and 8 lanes at a time).
TEST(InterpTexture, BatchesSampleAsOneLaneDoes) {
  struct Size {
    int w, h;
  };
  const Size sizes[] = {{8, 4}, {5, 3}, {1, 1}, {256, 2}};
  std::vector<float> coords;
  for (int k = -40; k <= 40; ++k) coords.push_back(static_cast<float>(k) / 16.0f);  // edges of 8 and 4 texels
  for (float f : {0.3f, -0.3f, 0.99999994f, 1.0f, -1e-8f, 1e-8f, 7.77f, -123.456f, 1e9f, -1e9f, 3e38f})
    coords.push_back(f);
  for (int k = 0; k < 32; ++k) coords.push_back(0.2f + 0.013f * static_cast<float>(k));  // runs away from edges
  coords.push_back(std::numeric_limits<float>::quiet_NaN());
  coords.push_back(std::numeric_limits<float>::infinity());
  coords.push_back(-std::numeric_limits<float>::infinity());
  const TextureAddress modes[] = {TextureAddress::Wrap, TextureAddress::Clamp, TextureAddress::Mirror,
                                  TextureAddress::Border};
  constexpr int kLanes = 45;
  for (const Size& size : sizes) {
    const PatternTexture pattern(size.w, size.h);
    const Texture& tex = pattern.tex;
    for (TextureFilter filter : {TextureFilter::Point, TextureFilter::Linear})
      for (TextureAddress au : modes)
        for (TextureAddress av : modes) {
          SamplerBinding b;
          b.texture = &tex;
          b.state.magFilter = b.state.minFilter = filter;
          b.state.addressU = au;
          b.state.addressV = av;
          b.state.borderColor[2] = 0.5f;
          SCOPED_TRACE(::testing::Message() << size.w << "x" << size.h << " filter " << int(filter) << " address "
                                            << int(au) << "/" << int(av));
          for (std::size_t first = 0; first < coords.size() * coords.size(); first += kLanes) {
            float u[kLanes], v[kLanes];
            uint32_t active[kLanes];
            for (int i = 0; i < kLanes; ++i) {
              const std::size_t k = (first + static_cast<std::size_t>(i)) % (coords.size() * coords.size());
              u[i] = coords[k % coords.size()];
              v[i] = coords[k / coords.size()];
              active[i] = i % 7 != 3;
            }
            ExpectBatchAsLanes(b, u, v, active, kLanes);
          }
        }
  }
}

// Blocks of lanes whose texels lie close together, as a triangle's pixels
// read them (the wide paths read such texels from the rows around them):
// footprints from magnified to spread over many rows, placed across the
// texture and over its edges, where wrapping or clamping folds a column or a
// row; every colour component or all but alpha.
TEST(InterpTexture, NearbyTexelsSampleAsOneLaneDoes) {
  struct Footprint {
    float du, dv;  // texels from lane to lane along a row of 8 lanes and from row to row
  };
  const Footprint footprints[] = {{0.3f, 0.3f}, {1.0f, 1.0f}, {1.7f, 0.4f}, {0.2f, 2.9f}, {1.9f, 3.3f}, {-0.9f, -1.1f},
                                 {2.1f, 0.6f},  {0.4f, 6.1f}, {0.6f, 6.9f}};
  struct Size {
    int w, h;
  };
  const Size sizes[] = {{256, 256}, {16, 8}, {32, 4}};
  constexpr int kLanes = 48;  // three blocks of 16, six of 8
  for (const Size& size : sizes) {
    const PatternTexture pattern(size.w, size.h);
    const Texture& tex = pattern.tex;
    for (TextureAddress au : {TextureAddress::Wrap, TextureAddress::Clamp})
      for (TextureAddress av : {TextureAddress::Wrap, TextureAddress::Clamp})
        for (const Footprint& f : footprints)
          for (uint8_t channels : {kMaskAll, static_cast<uint8_t>(kMaskX | kMaskY | kMaskZ)}) {
            SamplerBinding b;
            b.texture = &tex;
            b.state.magFilter = b.state.minFilter = TextureFilter::Linear;
            b.state.addressU = au;
            b.state.addressV = av;
            SCOPED_TRACE(::testing::Message() << size.w << "x" << size.h << " address " << int(au) << "/" << int(av)
                                              << " footprint " << f.du << ", " << f.dv << " channels " << int(channels));
            // Origins a third of a texel apart from 2 texels before the texture to 2 past it.
            for (float x = -2.0f; x < static_cast<float>(size.w) + 2.0f; x += 0.34f * static_cast<float>(size.w) / 8.0f) {
              float u[kLanes], v[kLanes];
              uint32_t active[kLanes];
              for (int i = 0; i < kLanes; ++i) {
                const int block = i / 16, lane = i % 16;
                const float y = static_cast<float>(size.h) * (0.3f * static_cast<float>(block) - 0.05f) + 0.37f * x;
                u[i] = (x + f.du * static_cast<float>(lane % 8)) / static_cast<float>(size.w);
                v[i] = (y + f.dv * static_cast<float>(lane / 8)) / static_cast<float>(size.h);
                active[i] = i % 11 != 5;
              }
              ExpectBatchAsLanes(b, u, v, active, kLanes, channels);
            }
          }
  }
}

}  // namespace
}  // namespace lantern::shader
