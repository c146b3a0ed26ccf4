// A draw runs its programs computing only what is read of them: the pixel
// program no alpha where the state reads none (no alpha test, no blending by
// the source's alpha: the target keeps none), the vertex program only the
// outputs that pixel program reads. The pictures and depths are those of the
// programs with every result computed, whatever the state.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "device/device.h"
#include "device/draw.h"
#include "log/notes.h"
#include "model/model.h"
#include "shader/interp_internal.h"
#include "shader/shader.h"
#include "test_programs.h"

namespace lantern::device {
namespace {

// Checks that leaving out unread results changes neither colour nor depth. The first test pins
// ReadsAlpha, the question that decides whether the pixel program's alpha is wanted, over a table
// of blend and alpha-test states. The second has Draw render one mesh twice for each program pair
// and state, once with dead code removal off and once with it on, and compares the two Pictures
// element by element. The removal switch lives outside the Device, so Draw sets it before
// preparing programs and leaves it on when done.
TEST(StageLink, AlphaIsReadByTheAlphaTestAndByBlendingByIt) {
  struct Row {
    const char* name;
    Blend source, destination;
    BlendOp op;
    Compare test;
    bool reads;
  };
  // Compare::Always passes whatever the alpha is, so in those rows the answer hangs on the blend
  // factors alone. The first two rows differ only in the compare, which shows that the alpha test
  // is enough by itself. Source alpha is tried as a source factor and as a destination factor,
  // since either one makes it matter.
  const Row rows[] = {
      {"plain", Blend::One, Blend::Zero, BlendOp::Add, Compare::Always, false},
      {"plain, alpha tested", Blend::One, Blend::Zero, BlendOp::Add, Compare::Greater, true},
      {"additive", Blend::One, Blend::One, BlendOp::Add, Compare::Always, false},
      {"by colours", Blend::DestColor, Blend::InvSrcColor, BlendOp::Max, Compare::Always, false},
      {"destination alpha (1 here)", Blend::DestAlpha, Blend::InvDestAlpha, BlendOp::Add, Compare::Always, false},
      {"over", Blend::SrcAlpha, Blend::InvSrcAlpha, BlendOp::Add, Compare::Always, true},
      {"destination by source alpha", Blend::One, Blend::SrcAlpha, BlendOp::Subtract, Compare::Always, true},
      {"both", Blend::BothInvSrcAlpha, Blend::Zero, BlendOp::Add, Compare::Always, true},
      {"saturated", Blend::SrcAlphaSat, Blend::One, BlendOp::Add, Compare::Always, true},
  };
  for (const Row& row : rows) {
    RenderState state;
    state.blendSource = row.source;
    state.blendDestination = row.destination;
    state.blendOperation = row.op;
    state.alphaCompare = row.test;
    EXPECT_EQ(ReadsAlpha(state), row.reads) << row.name;
  }
}

// Decode has already recorded a test failure when the text does not assemble or load, so the null
// check here only keeps the dereference from running.
std::shared_ptr<const shader::PreparedProgram> Prepare(const std::string& text, shader::Stage stage) {
  auto program = test_programs::Decode(text, stage);
  std::string what;
  return program ? shader::PrepareProgram(*program, what) : nullptr;
}

// Both vectors hold 640 * 480 entries, so one index names the same pixel in each.
struct Picture {
  std::vector<uint32_t> pixels;
  std::vector<float> depth;
};

// The mesh drawn with `state`, the programs (nullptr: Lantern's own, a light
// or three) prepared with results nobody reads left out or not.
Picture Draw(const model::Mesh& mesh, const char* vs, const char* ps, const RenderState& state, int lights,
             bool leaveOut) {
  shader::detail::UseDeadCodeRemoval(leaveOut);
  Picture p;
  p.pixels.assign(640 * 480, 0x203040u);
  {
    Device dev(640, 480, 1);
    auto vertex = vs ? Prepare(vs, shader::Stage::Vertex) : nullptr;
    auto pixel = ps ? Prepare(ps, shader::Stage::Pixel) : nullptr;
    // The device draws straight into the vector's storage, so `pixels` must not be resized while
    // `dev` lives. The camera comes after this call because SetTarget puts the view back to its
    // default.
    dev.SetTarget(p.pixels.data(), 640, 480);
    EXPECT_EQ(dev.SetCameraLookAt({300, 250, -420}, {0, 0, 0}), 0);
    dev.SetSceneAmbient({0.2f, 0.2f, 0.2f, 0});
    // Each light leans another way and has its own green: direction x runs 0.4, -0.1, -0.6 and
    // diffuse green 0.8, 0.6, 0.4 for lights 0, 1 and 2.
    for (int l = 0; l < lights; ++l) {
      Light light;
      light.direction = {0.4f - 0.5f * static_cast<float>(l), -0.6f, 0.7f};
      light.diffuse = {0.9f, 0.8f - 0.2f * static_cast<float>(l), 0.7f, 0.6f};
      light.specular = {0.5f, 0.5f, 0.6f, 0.4f};
      dev.SetLight(l, light);
      dev.EnableLight(l, true);
    }
    dev.SetRenderState(state);
    dev.Clear();
    EXPECT_EQ(dev.DrawMesh(mesh, vertex, pixel), 0);
    // The depth buffer is reached through the device, so it is copied out before the block ends
    // and destroys `dev`.
    p.depth.assign(dev.Depth(), dev.Depth() + 640 * 480);
  }
  // Removal is left on whatever `leaveOut` was, so a run with it off does not affect later tests.
  shader::detail::UseDeadCodeRemoval(true);
  return p;
}

TEST(StageLink, LeavingOutWhatIsNotReadKeepsPictures) {
  const std::string dir = LANTERN_DEMO_DIR;
  log::Notes notes;
  auto box = model::LoadModel(dir + "/NormalBox.mqo", notes);
  ASSERT_TRUE(box);
  // Built to have results that go unread next to alphaPs. oT0 is not declared there, and only xyz
  // of the second colour is used, so oD1.w is idle. With it goes `mov r1.w, v0.y`, whose other
  // use, oD0.w, is overwritten by the next instruction.
  const std::string vs =
      "vs_2_0\ndcl_position v0\ndcl_normal v1\nm4x4 oPos, v0, c0\nm3x3 r1.xyz, v1, c4\nmov r1.w, v0.y\nmov oD0, r1\nmov oD0.w, r1.y\n"
      "mov oD1, r1.zxyw\nmov oT0, v1\n";
  // The first mov copies v0.w into r0.w, but the last write to r0.w replaces it with v0.y. The
  // output alpha is therefore the first colour's green, and that final step matters only when the
  // state reads alpha.
  const std::string alphaPs = "ps_2_0\ndcl v0\ndcl v1\nmov r0, v0\nadd_sat r0.xyz, r0, v1\nmov r0.w, v0.y\nmov oC0, r0\n";
  RenderState plain, over, additive, tested;
  over.blendSource = Blend::SrcAlpha;
  over.blendDestination = Blend::InvSrcAlpha;
  // With depth writes off, this state also covers a draw that leaves the depth buffer as Clear set
  // it.
  over.depthWrite = false;
  // Blends without touching source alpha, so blending and reading alpha are exercised separately.
  additive.blendSource = additive.blendDestination = Blend::One;
  tested.alphaCompare = Compare::Greater;
  tested.alphaReference = 100;
  struct Case {
    const char* name;
    const char* vs;
    const char* ps;
    int lights;
  };
  const Case cases[] = {
      {"Lantern's programs, one light", nullptr, nullptr, 1},
      {"Lantern's programs, three lights", nullptr, nullptr, 3},
      {"alpha from a colour", vs.c_str(), alphaPs.c_str(), 1},
  };
  for (const Case& c : cases) {
    for (const RenderState& state : {plain, over, additive, tested}) {
      SCOPED_TRACE(std::string(c.name) + ", " + (ReadsAlpha(state) ? "alpha read" : "no alpha read") +
                   (state.Blends() ? ", blended" : ""));
      const Picture whole = Draw(box->mesh, c.vs, c.ps, state, c.lights, false);
      const Picture part = Draw(box->mesh, c.vs, c.ps, state, c.lights, true);
      int drawn = 0, wrong = 0, wrongDepth = 0;
      for (std::size_t i = 0; i < whole.pixels.size(); ++i) {
        drawn += whole.pixels[i] != 0x203040u;
        wrong += part.pixels[i] != whole.pixels[i];
        // Compares bit patterns, stricter than ==: 0.0 and -0.0 would count as different, and
        // equal NaN bits as the same.
        wrongDepth += std::memcmp(&part.depth[i], &whole.depth[i], sizeof(float)) != 0;
      }
      EXPECT_GT(drawn, 5000);
      EXPECT_EQ(wrong, 0);
      EXPECT_EQ(wrongDepth, 0);
    }
  }
}

}  // namespace
}  // namespace lantern::device
