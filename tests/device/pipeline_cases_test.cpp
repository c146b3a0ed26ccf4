// lantern-run's whole-pipeline cases: programs drawn through the device over
// vertices of a case file, pixels read back and checked.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "pipeline.h"
#include "shader/shader.h"

namespace lantern::run {
namespace {

std::shared_ptr<const shader::PreparedProgram> Build(const std::string& text) {
  std::vector<uint32_t> tokens;
  std::string error;
  EXPECT_TRUE(shader::Assemble(text, "case", tokens, error)) << error;
  std::vector<uint8_t> bytes(tokens.size() * 4);
  std::memcpy(bytes.data(), tokens.data(), bytes.size());
  shader::Program program;
  shader::Problem problem;
  EXPECT_TRUE(shader::DecodeProgram(bytes, program, problem) && shader::ValidateProgram(program, problem))
      << problem.Format();
  auto prepared = shader::PrepareProgram(program, error);
  EXPECT_TRUE(prepared) << error;
  return prepared;
}

struct Result {
  bool ok = false;
  int failed = 0;
  std::string output, error;
};

Result Draw(const char* vs, const char* ps, const std::string& cases) {
  Result r;
  r.ok = RunPipelineCases(vs ? Build(vs) : nullptr, ps ? Build(ps) : nullptr, cases, r.output, r.failed, r.error);
  return r;
}

const char* const kColourVs = "vs_2_0\ndcl_position v0\ndcl_color v1\nmov oPos, v0\nmov oD0, v1\n";
const char* const kColourPs = "ps_2_0\ndcl v0\nmov oC0, v0\n";

// A full-screen quad: clip-space corners (-1, 1) red, (1, 1) green, (1, -1)
// blue, (-1, -1) white, on a 64 x 64 target. Direct3D 9 puts pixel centres on
// integer screen coordinates, so pixel (x, y) is at screen (x, y), corner 0 at
// (0, 0) and corner 2 at (64, 64); the diagonal from corner 0 to corner 2
// splits the quad into (0, 1, 2) above it and (0, 2, 3) below. Colours
// interpolate linearly (w = 1), then x255 with rounding half up.
uint32_t Expected(int x, int y) {
  const float sx = static_cast<float>(x) / 64, sy = static_cast<float>(y) / 64;
  float r, g, b;
  if (sx >= sy) {  // red (1 - sx), green (sx - sy), blue (sy)
    r = 1 - sx;
    g = sx - sy;
    b = sy;
  } else {  // red (1 - sy), blue (sx), white (sy - sx)
    r = 1 - sy + (sy - sx);
    g = sy - sx;
    b = sx + (sy - sx);
  }
  auto byte = [](float v) { return static_cast<uint32_t>(std::floor(v * 255 + 0.5f)); };
  return 0xFF000000u | byte(r) << 16 | byte(g) << 8 | byte(b);
}

std::string Hex(uint32_t c) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08x", c);
  return buf;
}

const char* const kQuad =
    "target 64 64\nclear 0xff000000\n"
    "vertex -1 1 0.5 color 0xffff0000\nvertex 1 1 0.5 color 0xff00ff00\n"
    "vertex 1 -1 0.5 color 0xff0000ff\nvertex -1 -1 0.5 color 0xffffffff\n"
    "triangle 0 1 2\ntriangle 0 2 3\n";

TEST(PipelineCases, AFullScreenQuadGivesTheInterpolatedColoursAtFourProbes) {
  std::string cases = kQuad;
  const int probes[4][2] = {{16, 8}, {60, 3}, {8, 40}, {30, 62}};
  for (const auto& p : probes)
    cases += "probe " + std::to_string(p[0]) + " " + std::to_string(p[1]) + " expect " + Hex(Expected(p[0], p[1])) + " tol 1\n";
  const Result r = Draw(kColourVs, kColourPs, cases);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.failed, 0) << r.output;
  EXPECT_NE(r.output.find("probe 16 8 = 0xffbf2020"), std::string::npos) << r.output;
}

TEST(PipelineCases, ExpectationsAlternativesAndFailures) {
  const std::string cases = std::string(kQuad) +
                            "probe 0 0 expect 0xff00ff00 | 0xffff0000\n"  // the second alternative holds
                            "probe 0 0 expect 0xff00ff00 or 0xff0000ff\n"  // neither
                            "probe 63 63 expect 0xff0400fb\n";
  const Result r = Draw(kColourVs, kColourPs, cases);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.failed, 1) << r.output;
  EXPECT_NE(r.output.find("line 10: expect failed: probe 0 0: got 0xffff0000, want 0xff00ff00 or 0xff0000ff"),
            std::string::npos)
      << r.output;
}

// Constants and samplers of the case file reach the programs; render states
// and culling are the device's.
TEST(PipelineCases, ConstantsSamplersAndRenderStates) {
  const char* vs = "vs_2_0\ndcl_position v0\ndcl_texcoord v1\nadd oPos, v0, c4\nmov oT0, v1\n";
  const char* ps = "ps_2_0\ndcl t0\ndcl_2d s0\ntexld r0, t0, s0\nmul r0, r0, c1\nmov oC0, r0\n";
  const std::string quad =
      "vertex -1 1 0.5 uv 0 0\nvertex 1 1 0.5 uv 1 0\nvertex 1 -1 0.5 uv 1 1\nvertex -1 -1 0.5 uv 0 1\n"
      "triangle 0 1 2\ntriangle 0 2 3\n";
  const std::string cases =
      "target 8 8\nclear 0xff102030\nvs c4 0 0 0 0\nps c1 1 0.5 1 1\n"
      "texture s0 2d 2x1 ff0000ff 0000ffff\nstate s0 filter point address clamp\n" + quad +
      "probe 1 4 expect 0xffff0000\nprobe 6 4 expect 0xff0000ff\n"
      // Blending adds the destination; with depth writes off the second quad passes the depth test again.
      "depthwrite off\nblend one one\nps c1 0 0.5 0 1\nsolid s0 1 1 1 1\n" + quad +
      "probe 1 4 expect 0xffff8000\ndepthwrite on\nblend one zero\n"
      // Counter-clockwise triangles are culled unless culling is off.
      "clear 0xff000000\nps c1 1 1 1 1\nvertex -1 1 0.5 uv 0 0\nvertex 1 -1 0.5 uv 1 1\nvertex 1 1 0.5 uv 1 0\n"
      "triangle 0 1 2\nprobe 6 1 expect 0xff000000\ncull none\nvertex -1 1 0.5 uv 0 0\nvertex 1 -1 0.5 uv 1 1\n"
      "vertex 1 1 0.5 uv 1 0\ntriangle 0 1 2\nprobe 6 1 expect 0xffffffff\n";
  const Result r = Draw(vs, ps, cases);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.failed, 0) << r.output;
}

// What happens between the stages: colours clamped to 0..1 from vs_2_0 to
// ps_2_0 but not between the 3.0 models, vPos at the pixel centre, vFace.
TEST(PipelineCases, BetweenTheStages) {
  const std::string quad = "target 8 8\nvs c0 2 0.25 -1 1\nps c0 0.25 0.125 0 0\n"
                           "vertex -1 1 0.5\nvertex 1 1 0.5\nvertex 1 -1 0.5\nvertex -1 -1 0.5\n"
                           "triangle 0 1 2\ntriangle 0 2 3\n";
  struct Row {
    const char* vs;
    const char* ps;
    const char* probes;
  };
  const Row rows[] = {
      // oD0 = (2, 0.25, -1) reaches v0 as (1, 0.25, 0): 0.25 of each.
      {"vs_2_0\ndcl_position v0\nmov oPos, v0\nmov oD0, c0\n", "ps_2_0\ndcl v0\nmul r0, v0, c0.x\nmov oC0, r0\n",
       "probe 3 3 expect 0xff401000\n"},
      // The same through the 3.0 models: (2, 0.25, -1) * 0.25, the pixel's clamp only at the end.
      {"vs_3_0\ndcl_position v0\ndcl_position o0\ndcl_color o1\nmov o0, v0\nmov o1, c0\n",
       "ps_3_0\ndcl_color v0\nmul r0, v0, c0.x\nadd r0.x, r0.x, -c0.x\nmov oC0, r0\n", "probe 3 3 expect 0xff401000\n"},
      // vPos: pixel (5, 2) sees (5, 2), so 5/8 red, 2/8 green; vFace is positive on a front face.
      {"vs_3_0\ndcl_position v0\ndcl_position o0\nmov o0, v0\n",
       "ps_3_0\ndcl vPos.xy\ndcl vFace\ndef c1, 0.125, 0.125, 0, 1\nmul r0.xy, vPos, c1\ncmp r0.z, vFace, c1.w, c1.z\n"
       "mov r0.w, c1.w\nmov oC0, r0\n",
       "probe 5 2 expect 0xff9f40ff\nprobe 0 7 expect 0xff00dfff\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.vs);
    const Result r = Draw(row.vs, row.ps, quad + row.probes);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.failed, 0) << r.output;
  }
}

// Lantern's built-in shading draws where a program is not given.
TEST(PipelineCases, BuiltInShadingStandsInForAMissingProgram) {
  const Result r = Draw(kColourVs, nullptr, std::string(kQuad) + "probe 0 0 expect 0xffff0000 tol 1\n");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.failed, 0) << r.output;
}

// A vs_1_1 program draws: mov a0.x floors, so -2.4 picks c[-3 + 3] (red) and 1.6 c[1 + 3] (blue).
TEST(PipelineCases, AShaderModel1VertexProgramDraws) {
  const char* vs = "vs_1_1\ndcl_position v0\nmov a0.x, c7.x\nmov oD0, c[a0.x + 3]\nmov oPos, v0\n";
  const std::string quad = kQuad + 13;  // the quad without its target line, so the constants stay
  const std::string cases = "target 64 64\nvs c0 1 0 0 1\nvs c4 0 0 1 1\nvs c7 -2.4\n" + quad +
                            "probe 32 32 expect 0xffff0000\nvs c7 1.6\n" + quad + "probe 32 32 expect 0xff0000ff\n";
  const Result r = Draw(vs, kColourPs, cases);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.failed, 0) << r.output;
}

// ps_1_1 draws: tex samples stage 0 at coordinate set 0, v0 arrives saturated, r0 is the colour.
TEST(PipelineCases, AShaderModel1PixelProgramDraws) {
  const char* vs = "vs_1_1\ndcl_position v0\ndcl_texcoord v1\nmov oPos, v0\nmov oT0, v1\nmov oD0, c0\n";
  const char* ps = "ps_1_1\ntex t0\nmul r0, t0, v0\n";
  const std::string cases =
      "target 8 8\nvs c0 2 0.5 1 1\ntexture s0 2d 2x1 ff0000ff 0000ffff\nstate s0 filter point\n"
      "vertex -1 1 0.5 uv 0 0\nvertex 1 1 0.5 uv 1 0\nvertex 1 -1 0.5 uv 1 1\nvertex -1 -1 0.5 uv 0 1\n"
      "triangle 0 1 2\ntriangle 0 2 3\nprobe 1 4 expect 0xffff0000\nprobe 6 4 expect 0xff0000ff\n";
  const Result r = Draw(vs, ps, cases);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.failed, 0) << r.output;
}

std::shared_ptr<const shader::PreparedProgram> FixedFunction(bool vertex) {
  std::string what;
  auto program = FixedFunctionProgram(vertex, what);
  EXPECT_TRUE(program) << what;
  return program;
}

// `none`, the fixed-function stage beside a shader model 1 program: the same
// quad through vs_1_1 and no pixel program gives the same interpolated colours;
// no vertex program passes the clip-space position, the colour and uv on.
TEST(PipelineCases, NoProgramIsTheFixedFunctionStage) {
  std::string probes;
  const int at[4][2] = {{16, 8}, {60, 3}, {8, 40}, {30, 62}};
  for (const auto& p : at)
    probes += "probe " + std::to_string(p[0]) + " " + std::to_string(p[1]) + " expect " + Hex(Expected(p[0], p[1])) + " tol 1\n";
  const char* vs11 = "vs_1_1\ndcl_position v0\ndcl_color v1\nmov oPos, v0\nmov oD0, v1\n";
  std::string output, error;
  int failed = 0;
  ASSERT_TRUE(RunPipelineCases(Build(vs11), FixedFunction(false), kQuad + probes, output, failed, error)) << error;
  EXPECT_EQ(failed, 0) << output;
  ASSERT_TRUE(RunPipelineCases(FixedFunction(true), FixedFunction(false), kQuad + probes, output, failed, error)) << error;
  EXPECT_EQ(failed, 0) << output;
  // ps_1_1 after no vertex program: tex t0 at uv, times the colour.
  const std::string textured =
      "target 8 8\ntexture s0 2d 2x1 ff0000ff 00ff00ff\nvertex -1 1 0.5 uv 0 0 color 0xff808080\n"
      "vertex 1 1 0.5 uv 1 0 color 0xff808080\nvertex 1 -1 0.5 uv 1 1 color 0xff808080\n"
      "vertex -1 -1 0.5 uv 0 1 color 0xff808080\ntriangle 0 1 2\ntriangle 0 2 3\n"
      "probe 1 4 expect 0xff800000 tol 1\nprobe 6 4 expect 0xff008000 tol 1\n";
  ASSERT_TRUE(RunPipelineCases(FixedFunction(true), Build("ps_1_1\ntex t0\nmul r0, t0, v0\n"), textured, output, failed,
                               error))
      << error;
  EXPECT_EQ(failed, 0) << output;
}

// ps 1.x depth from the program (texdepth, texm3x2depth) replaces the
// interpolated depth (0.5 here) in the device's depth test: a second quad
// whose program gives 0.5 stays behind the first one's 0.25, a third at
// 0.125 covers it.
TEST(PipelineCases, ShaderModel1DepthReplacesTheInterpolatedDepth) {
  const std::string quad = "vertex -1 1 0.5\nvertex 1 1 0.5\nvertex 1 -1 0.5\nvertex -1 -1 0.5\ntriangle 0 1 2\ntriangle 0 2 3\n";
  struct Row {
    const char* vs;  // nullptr: none
    const char* ps;
    const char* depth;  // the case line that gives the depth, with %s for it
  };
  const Row rows[] = {
      {nullptr, "ps_1_4\nmov r5, c2\nphase\ntexdepth r5\nmov r0, c1\n", "ps c2 %s 1\n"},
      {"vs_1_1\ndcl_position v0\nmov oPos, v0\nmov oT0, c0\nmov oT1, c2\nmov oT2, c3\n",
       "ps_1_3\ntex t0\ntexm3x2pad t1, t0\ntexm3x2depth t2, t0\nmov r0, c1\n", "vs c2 %s\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.ps);
    auto depth = [&](const char* value) {
      char buf[64];
      std::snprintf(buf, sizeof buf, row.depth, value);
      return std::string(buf);
    };
    const std::string cases = "target 8 8\nsolid s0 1 0 0 1\nvs c3 1\nps c1 1 0 0 1\n" + depth("0.25") + quad +
                              "probe 4 4 expect 0xffff0000\nps c1 0 1 0 1\n" + depth("0.5") + quad +
                              "probe 4 4 expect 0xffff0000\n" + depth("0.125") + quad + "probe 4 4 expect 0xff00ff00\n";
    std::string output, error;
    int failed = 0;
    ASSERT_TRUE(RunPipelineCases(row.vs ? Build(row.vs) : FixedFunction(true), Build(row.ps), cases, output, failed, error))
        << error;
    EXPECT_EQ(failed, 0) << output;
  }
}

TEST(PipelineCases, MalformedLinesNameTheLine) {
  const std::pair<const char*, const char*> rows[] = {
      {"target 0 4\n", "line 1: a target side must be 1 to 2048, not 0"},
      {"vertex 1 2\n", "line 1: vertex X Y Z [normal X Y Z] [uv U V] [color 0xAARRGGBB]"},
      {"vertex 0 0 0\ntriangle 0 0 1\ndraw\n", "line 3: triangle names vertex 1 of 1"},
      {"cull cw\n", "line 1: cull none|ccw (the device culls counter-clockwise triangles or none)"},
      {"probe 64 0\n", "line 1: x must be 0 to 63, not 64"},
      {"ps c1 x\n", "line 1: bad number x"},
      {"texture s0 2d 2x1 ff0000ff\n", "line 1: expected 2 texels, got 1"},
      {"blend one sideways\n", "line 1: unknown blend factor sideways"},
  };
  for (const auto& [cases, error] : rows) {
    const Result r = Draw(kColourVs, kColourPs, cases);
    EXPECT_FALSE(r.ok) << cases;
    EXPECT_EQ(r.error, error) << cases;
  }
}

}  // namespace
}  // namespace lantern::run
