// Texture sampling through texld/texldp/texldb/texldl/texldd: addressing
// modes, point and linear filtering, mip levels chosen from the quad's
// gradients, cube faces, volumes, unbound and mismatched samplers.
#include <gtest/gtest.h>

#include "interp_helpers.h"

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
};

TEST(InterpTexture, SamplingFollowsTheSamplerState) {
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    ExpectCases(row.program, row.cases);
  }
  (void)kTwoTexels;
}

}  // namespace
}  // namespace lantern::shader
