// Model transforms, camera and projection: where a known square lands on the
// 640 x 480 target, to the pixel.
#include <cmath>
#include <limits>

#include "api_support.h"

namespace {

using apitest::Near;
using apitest::Rgb;

constexpr float kPi = 3.14159265f;

class TransformTest : public apitest::ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    // A white square 200 x 200 centred on the origin, at depth 0.
    square = LoadRects("square.mqo", {{-100, -100, 100, 100, 0, apitest::Material("w", 1, 1, 1, 1, 0, 1)}});
    ASSERT_GE(square, 1) << Log();
  }
  bool Lit(int x, int y) const { return Pixel(x, y).r > 128; }
  // The bounding box of the lit pixels: x0, y0, x1, y1 inclusive.
  void Extent(int e[4]) const {
    e[0] = e[1] = 1 << 20;
    e[2] = e[3] = -1;
    for (int y = 0; y < 480; ++y)
      for (int x = 0; x < 640; ++x)
        if (Lit(x, y)) {
          e[0] = std::min(e[0], x);
          e[1] = std::min(e[1], y);
          e[2] = std::max(e[2], x);
          e[3] = std::max(e[3], y);
        }
  }
  void ExpectExtent(int x0, int y0, int x1, int y1) {
    int e[4];
    Extent(e);
    EXPECT_EQ(e[0], x0);
    EXPECT_EQ(e[1], y0);
    EXPECT_EQ(e[2], x1);
    EXPECT_EQ(e[3], y1);
  }
  EngineHandle square = -1;
};

TEST_F(TransformTest, TwoDrawsWithTwoTransformsStandInTwoPlaces) {
  Matrix4f left, right;
  ASSERT_EQ(BuildTranslationMatrix({150, 140, 0}, &left), 0);
  // Half size, a quarter turn (a square stays a square), then moved.
  ASSERT_EQ(BuildTransformMatrix({0.5f, 0.5f, 1}, {0, 0, 1}, kPi / 2, {470, 340, 0}, &right), 0);
  ASSERT_EQ(ClearTarget(), 0);
  ASSERT_EQ(SetModelTransform(&left), 0);
  ASSERT_EQ(DrawModel(square), 0);
  EngineHandle red = LoadRects("red.mqo", {{-100, -100, 100, 100, 0, apitest::Material("r", 1, 0, 0, 1, 0, 1)}});
  ASSERT_GE(red, 1) << Log();
  ASSERT_EQ(SetModelTransform(&right), 0);
  ASSERT_EQ(DrawModel(red), 0);
  EXPECT_TRUE(Near(Pixel(150, 340), {255, 255, 255}));
  EXPECT_TRUE(Near(Pixel(470, 140), {255, 0, 0}));
  // World units are pixels at depth 0 with the default camera; y grows up.
  EXPECT_TRUE(Lit(50, 480 - 41) && Lit(249, 480 - 239) && !Lit(49, 300) && !Lit(250, 300));
  EXPECT_TRUE(Lit(420, 480 - 291) && Lit(519, 480 - 389) && !Lit(419, 140) && !Lit(520, 140));
  EXPECT_FALSE(Lit(320, 240));
  // The transform holds across SetDrawTarget; the identity puts it back at the origin.
  ASSERT_EQ(SetDrawTarget(DRAW_TARGET_BACK_BUFFER), 0);
  ASSERT_EQ(ClearTarget(), 0);
  ASSERT_EQ(DrawModel(red), 0);
  EXPECT_TRUE(Lit(470, 140));
  Matrix4f identity;
  ASSERT_EQ(BuildIdentityMatrix(&identity), 0);
  ASSERT_EQ(SetModelTransform(&identity), 0);
  ASSERT_EQ(ClearTarget(), 0);
  ASSERT_EQ(DrawModel(square), 0);
  EXPECT_TRUE(Lit(0, 479) && Lit(99, 380) && !Lit(100, 380));
}

TEST_F(TransformTest, HelpersFollowDirect3D) {
  Matrix4f turn, moved, both;
  ASSERT_EQ(BuildRotationMatrix({0, 0, 2}, kPi / 2, &turn), 0);  // any axis length
  // (1, 0, 0) turns to (0, 1, 0) about +z, as D3DXMatrixRotationZ.
  EXPECT_NEAR(turn.m[0][0], 0, 1e-6f);
  EXPECT_NEAR(turn.m[0][1], 1, 1e-6f);
  EXPECT_NEAR(turn.m[1][0], -1, 1e-6f);
  ASSERT_EQ(BuildTranslationMatrix({5, 6, 7}, &moved), 0);
  ASSERT_EQ(MultiplyMatrices(&turn, &moved, &both), 0);
  EXPECT_NEAR(both.m[0][1], 1, 1e-6f);
  EXPECT_EQ(both.m[3][0], 5);
  EXPECT_EQ(both.m[3][2], 7);
  ASSERT_EQ(MultiplyMatrices(&both, &both, &both), 0);  // in place
  EXPECT_NEAR(both.m[0][0], -1, 1e-6f);
  Matrix4f scaled;
  ASSERT_EQ(BuildScalingMatrix({2, 3, 4}, &scaled), 0);
  EXPECT_EQ(scaled.m[1][1], 3);
  EXPECT_EQ(scaled.m[3][3], 1);
}

TEST_F(TransformTest, PerspectiveOfAnotherFieldOfViewFramesTheSquareExactly) {
  // 90 degrees: at distance 240, half the height (240 pixels) spans 240 units.
  ASSERT_EQ(SetCameraLookAt({0, 0, -240}, {0, 0, 0}), 0);
  ASSERT_EQ(SetPerspective(kPi / 2, 640.0f / 480.0f, 10, 1000), 0);
  ASSERT_EQ(ClearTarget(), 0);
  ASSERT_EQ(DrawModel(square), 0);
  ExpectExtent(220, 140, 419, 339);
  // SetDrawTarget brings back the 60-degree default: the square is smaller.
  ASSERT_EQ(SetDrawTarget(DRAW_TARGET_BACK_BUFFER), 0);
  ASSERT_EQ(SetCameraLookAt({0, 0, -240}, {0, 0, 0}), 0);
  ASSERT_EQ(ClearTarget(), 0);
  ASSERT_EQ(DrawModel(square), 0);
  int e[4];
  Extent(e);
  EXPECT_EQ(e[0], 147) << "the default field of view (60 degrees) is back";
}

TEST_F(TransformTest, OrthographicFramesTheSquareExactlyAtAnyDistance) {
  for (float distance : {50.0f, 900.0f}) {
    ASSERT_EQ(SetCameraLookAt({0, 0, -distance}, {0, 0, 0}), 0);
    ASSERT_EQ(SetOrthographic(640, 480, 1, 2000), 0);
    ASSERT_EQ(ClearTarget(), 0);
    ASSERT_EQ(DrawModel(square), 0);
    ExpectExtent(220, 140, 419, 339);
  }
  // Half the box: the square twice the size.
  ASSERT_EQ(SetOrthographic(320, 240, 1, 2000), 0);
  ASSERT_EQ(ClearTarget(), 0);
  ASSERT_EQ(DrawModel(square), 0);
  ExpectExtent(120, 40, 519, 439);
}

TEST_F(TransformTest, LookAtWithAnyUpVector) {
  Matrix4f aside;
  ASSERT_EQ(BuildTranslationMatrix({125, 0, 0}, &aside), 0);
  Matrix4f small;
  ASSERT_EQ(BuildScalingMatrix({0.1f, 0.1f, 1}, &small), 0);
  ASSERT_EQ(MultiplyMatrices(&small, &aside, &aside), 0);
  ASSERT_EQ(SetModelTransform(&aside), 0);
  ASSERT_EQ(SetOrthographic(640, 480, 1, 2000), 0);
  // Up along +x: what lies to the right in the world is above the middle.
  ASSERT_EQ(SetCameraLookAtUp({0, 0, -100}, {0, 0, 0}, {1, 0, 0}), 0);
  ASSERT_EQ(ClearTarget(), 0);
  ASSERT_EQ(DrawModel(square), 0);
  ExpectExtent(310, 105, 329, 124);
  // Up along -y: upside down, so it is to the left.
  ASSERT_EQ(SetCameraLookAtUp({0, 0, -100}, {0, 0, 0}, {0, -1, 0}), 0);
  ASSERT_EQ(ClearTarget(), 0);
  ASSERT_EQ(DrawModel(square), 0);
  ExpectExtent(185, 230, 204, 249);
  // A view matrix of one's own: the same as the look-at it equals.
  Matrix4f view;
  ASSERT_EQ(BuildTranslationMatrix({0, 0, 100}, &view), 0);
  ASSERT_EQ(SetViewMatrix(&view), 0);
  ASSERT_EQ(ClearTarget(), 0);
  ASSERT_EQ(DrawModel(square), 0);
  ExpectExtent(435, 230, 454, 249);
}

TEST_F(TransformTest, BadInputIsRefusedAndChangesNothing) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  Matrix4f bad;
  ASSERT_EQ(BuildIdentityMatrix(&bad), 0);
  bad.m[2][1] = nan;
  Matrix4f out;
  ASSERT_EQ(BuildIdentityMatrix(&out), 0);
  ASSERT_EQ(SetCameraLookAt({0, 0, -240}, {0, 0, 0}), 0);
  ASSERT_EQ(SetPerspective(kPi / 2, 640.0f / 480.0f, 10, 1000), 0);
  lines.clear();
  EXPECT_REFUSED(SetModelTransform(&bad), "SetModelTransform: the matrix has an entry that is not finite");
  EXPECT_REFUSED(SetModelTransform(nullptr), "no matrix given");
  EXPECT_REFUSED(SetViewMatrix(&bad), "SetViewMatrix");
  EXPECT_REFUSED(SetProjectionMatrix(&bad), "SetProjectionMatrix");
  EXPECT_REFUSED(SetPerspective(nan, 1, 1, 10), "SetPerspective");
  EXPECT_REFUSED(SetPerspective(0, 1, 1, 10), "expected 0 < fovY < pi");
  EXPECT_REFUSED(SetPerspective(1, 1, 10, 10), "0 < zNear < zFar");
  EXPECT_REFUSED(SetPerspective(1, -1, 1, 10), "aspect > 0");
  EXPECT_REFUSED(SetOrthographic(0, 480, 1, 10), "SetOrthographic");
  EXPECT_REFUSED(SetOrthographic(640, 480, 5, 5), "zNear != zFar");
  EXPECT_REFUSED(SetOrthographic(640, inf, 1, 10), "not finite");
  EXPECT_REFUSED(SetCameraLookAtUp({0, 0, -1}, {0, 0, 0}, {0, 0, 0}), "SetCameraLookAtUp");
  EXPECT_REFUSED(SetCameraLookAtUp({0, 0, -1}, {0, 0, 0}, {0, 0, 5}), "parallel to up");
  EXPECT_REFUSED(SetCameraLookAtUp({nan, 0, -1}, {0, 0, 0}, {0, 1, 0}), "not finite");
  EXPECT_REFUSED(BuildRotationMatrix({0, 0, 0}, 1, &out), "BuildRotationMatrix: the axis is zero");
  EXPECT_REFUSED(BuildTranslationMatrix({nan, 0, 0}, &out), "an input is not finite");
  EXPECT_REFUSED(BuildScalingMatrix({1, 1, 1}, nullptr), "no matrix to write given");
  EXPECT_REFUSED(MultiplyMatrices(&bad, &out, &out), "MultiplyMatrices");
  EXPECT_REFUSED(BuildTransformMatrix({1, 1, 1}, {0, 0, 0}, 1, {0, 0, 0}, &out), "the axis is zero");
  EXPECT_EQ(out.m[0][0], 1);  // untouched by the refusals
  EXPECT_EQ(out.m[2][1], 0);
  ASSERT_EQ(ClearTarget(), 0);
  ASSERT_EQ(DrawModel(square), 0);
  ExpectExtent(220, 140, 419, 339);
}

TEST(TransformNotRunning, SettersRefuseHelpersWork) {
  Matrix4f m{};
  EXPECT_EQ(SetModelTransform(&m), -1);
  EXPECT_EQ(SetPerspective(1, 1, 1, 10), -1);
  EXPECT_EQ(SetOrthographic(1, 1, 1, 10), -1);
  EXPECT_EQ(BuildTranslationMatrix({1, 2, 3}, &m), 0);
  EXPECT_EQ(m.m[3][1], 2);
}

}  // namespace
