// Blending, the alpha test and depth writes: a red rectangle of alpha 0.4
// drawn over a grey one, read back from the target.
#include <cmath>

#include "api_support.h"
#include "device/device.h"
#include "model/model.h"

namespace {

using apitest::ApiTest;
using apitest::Near;
using apitest::Rgb;

// Rectangles of known colour and depth are drawn with one piece of render state changed at a time,
// and the pixels read back are compared with colours worked out by hand. The fixture loads a grey
// rectangle and a nearer, smaller red one, then leaves the target cleared. Render state outlasts
// the draw it was set for, so the looping tests clear the target and set their state again for
// each case. Both() sees the blend or the depth result, BackOnly() the grey left alone. The last
// test hands its state to the device group by group instead of setting it.
class BlendTest : public ApiTest {
 protected:
  void SetUp() override {
    // The base goes first: it makes the scratch folder that LoadRects writes to and starts the
    // engine that loads the models.
    ApiTest::SetUp();
    // Emissive only, so built-in shading gives the material's colour exactly.
    back = LoadRects("back.mqo", {{100, 100, 540, 380, 10, apitest::Material("grey", 0.5f, 0.5f, 0.5f, 1, 0, 1)}});
    // Depth 0 is nearer than the grey one's 10, and the red area lies wholly inside the grey one,
    // so x = 150 is still bare grey.
    front = LoadRects("front.mqo", {{200, 150, 440, 330, 0, apitest::Material("red", 1, 0, 0, 0.4f, 0, 1)}});
    ASSERT_GE(back, 1) << Log();
    ASSERT_GE(front, 1) << Log();
    ASSERT_EQ(ClearTarget(), 0);
  }
  // A pixel inside both rectangles, one inside the grey one only.
  Rgb Both() const { return Pixel(320, 240); }
  Rgb BackOnly() const { return Pixel(150, 240); }
  EngineHandle back = -1, front = -1;
};

// Clamps to 0..1, then rounds to the nearest byte: 0.4 + 0.6 * 128/255 is 0.701, or 178.8 of 255,
// which gives 179. A negative value such as grey - 1 gives 0.
int Byte(float v) { return static_cast<int>(std::fmin(std::fmax(v, 0.0f), 1.0f) * 255.0f + 0.5f); }

TEST_F(BlendTest, PresetsGiveDirect3DsBlendedColours) {
  const float grey = 128 / 255.0f;  // 0.5 as stored
  // Additive scales red by its alpha first: 0.4 + 0.502 = 0.902, or 230. Premultiplied takes red
  // unscaled, so 1 + 0.6 * grey passes 1 and is listed as 1.
  struct Case {
    int mode;
    float r, g;  // expected red and green (blue equals green)
  } cases[] = {
      {BLEND_MODE_OPAQUE, 1, 0},
      {BLEND_MODE_ALPHA, 0.4f + 0.6f * grey, 0.6f * grey},
      {BLEND_MODE_ADDITIVE, 0.4f + grey, grey},
      {BLEND_MODE_MULTIPLY, grey, 0},
      {BLEND_MODE_PREMULTIPLIED, 1, 0.6f * grey},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(ClearTarget(), 0);
    // The last case's mode is still set here. Without this reset the grey one would be blended
    // too: after multiply, grey times the cleared black would leave black.
    ASSERT_EQ(SetBlendMode(BLEND_MODE_OPAQUE), 0);
    ASSERT_EQ(DrawModel(back), 0);
    ASSERT_EQ(SetBlendMode(c.mode), 0);
    ASSERT_EQ(DrawModel(front), 0);
    EXPECT_TRUE(Near(Both(), {Byte(c.r), Byte(c.g), Byte(c.g)})) << "mode " << c.mode;
    EXPECT_TRUE(Near(BackOnly(), {128, 128, 128})) << "mode " << c.mode;
  }
  // Valid calls log nothing, so a line here means that a setting or a draw complained.
  EXPECT_TRUE(lines.empty()) << Log();
}

TEST_F(BlendTest, RedAtAlphaPointFourOverAWhiteBox) {
  EngineHandle white = LoadRects("white.mqo", {{100, 100, 540, 380, 10, apitest::Material("w", 1, 1, 1, 1, 0, 1)}});
  ASSERT_GE(white, 1) << Log();
  ASSERT_EQ(DrawModel(white), 0);
  ASSERT_EQ(SetBlendMode(BLEND_MODE_ALPHA), 0);
  ASSERT_EQ(EnableDepthWrite(0), 0);
  ASSERT_EQ(DrawModel(front), 0);
  // 0.4 red + 0.6 white.
  EXPECT_TRUE(Near(Both(), {255, 153, 153}));
  // Tolerance 0: white at alpha 1 must come out exact, and the red draw must not touch pixels
  // outside its own rectangle.
  EXPECT_TRUE(Near(BackOnly(), {255, 255, 255}, 0));
}

TEST_F(BlendTest, FactorsAndOperations) {
  const float grey = 128 / 255.0f;
  // The grey one leaves a destination alpha of 1, so BLEND_DEST_ALPHA keeps all of the grey and
  // BLEND_INV_DEST_ALPHA none. The two BOTH factors set both sides: BLEND_ZERO is passed as
  // destination, yet 0.6 * grey is expected. MIN and MAX ignore the factors, or zero times both
  // colours would give black. Reverse subtract is destination minus source: grey - 1 clamps to 0
  // in red, and green stays grey.
  struct Case {
    int source, destination, operation;
    float r, g;
  } cases[] = {
      {BLEND_SRC_ALPHA, BLEND_INV_SRC_ALPHA, BLEND_OP_ADD, 0.4f + 0.6f * grey, 0.6f * grey},
      {BLEND_BOTH_SRC_ALPHA, BLEND_ZERO, BLEND_OP_ADD, 0.4f + 0.6f * grey, 0.6f * grey},
      {BLEND_BOTH_INV_SRC_ALPHA, BLEND_ZERO, BLEND_OP_ADD, 0.6f + 0.4f * grey, 0.4f * grey},
      {BLEND_ONE, BLEND_ONE, BLEND_OP_REV_SUBTRACT, grey - 1, grey},
      {BLEND_ONE, BLEND_ONE, BLEND_OP_SUBTRACT, 1 - grey, 0},
      {BLEND_ZERO, BLEND_ZERO, BLEND_OP_MAX, 1, grey},
      {BLEND_ONE, BLEND_ONE, BLEND_OP_MIN, grey, 0},
      {BLEND_INV_DEST_COLOR, BLEND_DEST_ALPHA, BLEND_OP_ADD, (1 - grey) + grey, grey},
      {BLEND_SRC_COLOR, BLEND_INV_DEST_ALPHA, BLEND_OP_ADD, 1, 0},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(ClearTarget(), 0);
    ASSERT_EQ(SetBlendMode(BLEND_MODE_OPAQUE), 0);
    ASSERT_EQ(DrawModel(back), 0);
    ASSERT_EQ(SetBlendFactors(c.source, c.destination, c.operation), 0);
    ASSERT_EQ(DrawModel(front), 0);
    EXPECT_TRUE(Near(Both(), {Byte(c.r), Byte(c.g), Byte(c.g)}))
        << c.source << " " << c.destination << " " << c.operation;
  }
}

TEST_F(BlendTest, AlphaTestKeepsOrDropsColourAndDepth) {
  // The reference is compared with alpha as a byte, 102 here: 102 > 101 passes, while 102 > 102
  // and 102 < 102 fail.
  struct Case {
    int compare, reference;
    bool kept;
  } cases[] = {
      {COMPARE_GREATER, 101, true},  {COMPARE_GREATER, 102, false}, {COMPARE_EQUAL, 102, true},
      {COMPARE_LESS, 102, false},    {COMPARE_NEVER, 0, false},     {COMPARE_ALWAYS, 255, true},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(ClearTarget(), 0);
    ASSERT_EQ(SetAlphaTest(c.compare, c.reference), 0);
    ASSERT_EQ(DrawModel(front), 0);  // alpha 0.4: 102 of 255
    // The test must be off again before the grey one is drawn, or that draw would be judged by the
    // case's comparison as well.
    ASSERT_EQ(SetAlphaTest(COMPARE_ALWAYS, 0), 0);
    ASSERT_EQ(DrawModel(back), 0);  // behind: hidden only where the front one wrote depth
    // A dropped pixel must lose its depth too: if depth were still written, the grey one would be
    // hidden and the pixel would stay the cleared black.
    EXPECT_TRUE(Near(Both(), c.kept ? Rgb{255, 0, 0} : Rgb{128, 128, 128})) << c.compare << " " << c.reference;
  }
}

TEST_F(BlendTest, DepthWritesOffLetLaterDrawsThrough) {
  ASSERT_EQ(EnableDepthWrite(0), 0);
  ASSERT_EQ(DrawModel(front), 0);
  // The grey one is farther, yet it covers the red one, because the red draw left no depth to fail
  // against.
  ASSERT_EQ(DrawModel(back), 0);
  EXPECT_TRUE(Near(Both(), {128, 128, 128}));
  // The depth test stays on: the front one, drawn again, passes over the back one.
  ASSERT_EQ(EnableDepthWrite(1), 0);
  ASSERT_EQ(DrawModel(back), 0);
  ASSERT_EQ(DrawModel(front), 0);
  // This draw must fail the depth test against the red one's depth; otherwise the pixel would end
  // grey.
  ASSERT_EQ(DrawModel(back), 0);
  EXPECT_TRUE(Near(Both(), {255, 0, 0}));
}

TEST_F(BlendTest, StateOutlivesDrawTargetChanges) {
  ASSERT_EQ(SetBlendMode(BLEND_MODE_ALPHA), 0);
  // Selecting the target again must not reset the blend state: with opaque drawing the pixel would
  // be pure red (255, 0, 0), not about (179, 77, 77).
  ASSERT_EQ(SetDrawTarget(DRAW_TARGET_BACK_BUFFER), 0);
  ASSERT_EQ(DrawModel(back), 0);
  ASSERT_EQ(DrawModel(front), 0);
  // Grey over black at alpha 1, then red at 0.4 over grey.
  EXPECT_TRUE(Near(Both(), {Byte(0.4f + 0.6f * 128 / 255.0f), Byte(0.6f * 128 / 255.0f), Byte(0.6f * 128 / 255.0f)}));
}

TEST_F(BlendTest, BadValuesAreRefusedAndChangeNothing) {
  ASSERT_EQ(SetBlendMode(BLEND_MODE_ALPHA), 0);
  lines.clear();
  EXPECT_REFUSED(SetBlendMode(5), "SetBlendMode: 5: not one of");
  EXPECT_REFUSED(SetBlendMode(-1), "SetBlendMode");
  // The message repeats the arguments as numbers, so BLEND_ONE reads 2 and BLEND_OP_ADD reads 1.
  EXPECT_REFUSED(SetBlendFactors(0, BLEND_ONE, BLEND_OP_ADD), "SetBlendFactors: 0, 2, 1: a blend factor");
  EXPECT_REFUSED(SetBlendFactors(BLEND_ONE, 14, BLEND_OP_ADD), "a blend factor");
  EXPECT_REFUSED(SetBlendFactors(BLEND_ONE, BLEND_ONE, 6), "the operation");
  EXPECT_REFUSED(SetAlphaTest(9, 0), "SetAlphaTest: 9, 0: the comparison");
  // 256 and -1 are the first values past either end of the range; the alpha test above uses 255
  // and is accepted.
  EXPECT_REFUSED(SetAlphaTest(COMPARE_GREATER, 256), "the reference is outside 0..255");
  EXPECT_REFUSED(SetAlphaTest(COMPARE_GREATER, -1), "the reference");
  EXPECT_REFUSED(EnableDepthWrite(2), "EnableDepthWrite: 2: expected 0 or 1");
  // Still the alpha preset, alpha test off, depth writes on.
  ASSERT_EQ(DrawModel(back), 0);
  ASSERT_EQ(DrawModel(front), 0);
  // This draw shows that depth writes are still on: had they been turned off, the grey one would
  // paint over the blend.
  ASSERT_EQ(DrawModel(back), 0);
  EXPECT_TRUE(Near(Both(), {Byte(0.4f + 0.6f * 128 / 255.0f), Byte(0.6f * 128 / 255.0f), Byte(0.6f * 128 / 255.0f)}));
}

// No fixture here, so no engine is running, and each setter must answer -1.
TEST(BlendNotRunning, Refused) {
  EXPECT_EQ(SetBlendMode(BLEND_MODE_ALPHA), -1);
  EXPECT_EQ(SetBlendFactors(BLEND_ONE, BLEND_ZERO, BLEND_OP_ADD), -1);
  EXPECT_EQ(SetAlphaTest(COMPARE_ALWAYS, 0), -1);
  EXPECT_EQ(EnableDepthWrite(1), -1);
}

}  // namespace

namespace {

// The device's passes, as the model room uses them for translucent groups:
// the listed groups only, in the listed order, each with its own state.
TEST_F(BlendTest, DevicePassesDrawListedGroupsInOrderWithTheirState) {
  EngineHandle both = LoadRects("both.mqo", {{200, 150, 440, 330, 0, apitest::Material("red", 1, 0, 0, 0.4f, 0, 1)},
                                             {100, 100, 540, 380, 10, apitest::Material("grey", 0.5f, 0.5f, 0.5f, 1, 0, 1)}});
  ASSERT_GE(both, 1) << Log();
  lantern::Engine& engine = lantern::TheEngine();
  const auto* model = engine.handles.Get<lantern::model::Model>(both, lantern::HandleKind::Model);
  ASSERT_NE(model, nullptr);
  // The passes below pick groups by index, red 0 and grey 1 in document order, so the count is
  // settled first.
  ASSERT_EQ(model->mesh.groups.size(), 2u);
  lantern::device::RenderState translucent;
  translucent.blendSource = lantern::device::Blend::SrcAlpha;
  translucent.blendDestination = lantern::device::Blend::InvSrcAlpha;
  translucent.depthWrite = false;
  // Grey is listed first although it is second in the mesh. In mesh order red would blend with
  // black, leave no depth, and be covered by opaque grey. Index 7 is past the two groups: it is
  // skipped and DrawMesh still returns 0.
  const lantern::device::GroupPass passes[] = {{1, {}}, {0, translucent}, {7, {}}};
  ASSERT_EQ(engine.device->DrawMesh(model->mesh, nullptr, nullptr, passes), 0);
  EXPECT_TRUE(Near(Both(), {Byte(0.4f + 0.6f * 128 / 255.0f), Byte(0.6f * 128 / 255.0f), Byte(0.6f * 128 / 255.0f)}));
  // The device's own state was not touched by the passes.
  EXPECT_FALSE(engine.device->RenderStateNow().Blends());
  // Only the listed groups: the grey one alone.
  ASSERT_EQ(ClearTarget(), 0);
  // Red is nearer, so if its group were drawn as well it would show in this pixel.
  const lantern::device::GroupPass greyOnly[] = {{1, {}}};
  ASSERT_EQ(engine.device->DrawMesh(model->mesh, nullptr, nullptr, greyOnly), 0);
  EXPECT_TRUE(Near(Both(), {128, 128, 128}));
}

}  // namespace
