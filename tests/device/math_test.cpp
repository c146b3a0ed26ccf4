// The camera and projection against the worked numbers of the demo's scene,
// and the defaults a drawing target gets.
#include <gtest/gtest.h>

#include "device/math.h"

namespace lantern::device {
namespace {

void ExpectMatrixNear(const Matrix& actual, const float (&expected)[4][4], float tolerance) {
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j)
      EXPECT_NEAR(actual.m[i][j], expected[i][j], tolerance) << "element _" << i + 1 << j + 1;
}

TEST(Camera, DemoViewAndProjectionMatchTheWorkedNumbers) {
  Matrix view;
  ASSERT_TRUE(LookAtLH({400, 400, -400}, {0, 0, 0}, {0, 1, 0}, &view));
  const float expectedView[4][4] = {{0.7071068f, -0.4082483f, -0.5773503f, 0},
                                    {0.0f, 0.8164966f, -0.5773503f, 0},
                                    {0.7071068f, 0.4082483f, 0.5773503f, 0},
                                    {0.0f, 0.0f, 692.82031f, 1}};
  ExpectMatrixNear(view, expectedView, 2e-4f);

  TargetDefaults d = DefaultsForTarget(640, 480);
  EXPECT_NEAR(d.d, 415.6922f, 1e-3f);
  EXPECT_NEAR(d.zNear, 41.569221f, 1e-4f);
  EXPECT_NEAR(d.zFar, 20415.691f, 1e-2f);
  const float expectedProj[4][4] = {{1.2990381f, 0, 0, 0},
                                    {0, 1.7320508f, 0, 0},
                                    {0, 0, 1.0020403f, 1},
                                    {0, 0, -41.654034f, 0}};
  ExpectMatrixNear(d.projection, expectedProj, 1e-5f);
}

// The cube's corners through View * Proj and the viewport land where the
// worked table puts them (screen x, y with pixel centres at integers; depth).
TEST(Camera, CubeCornersLandOnTheWorkedScreenPositions) {
  Matrix view;
  ASSERT_TRUE(LookAtLH({400, 400, -400}, {0, 0, 0}, {0, 1, 0}, &view));
  Matrix vp = Multiply(view, DefaultsForTarget(640, 480).projection);
  struct Row {
    Float3 corner;
    float w, x, y, z;
  } rows[] = {
      {{100, 100, -100}, 519.615f, 320.000f, 240.000f, 0.921877f},
      {{100, 100, 100}, 635.085f, 412.567f, 186.557f, 0.936452f},
      {{-100, 100, -100}, 635.085f, 227.433f, 186.557f, 0.936452f},
      {{100, -100, -100}, 635.085f, 320.000f, 346.887f, 0.936452f},
      {{-100, 100, 100}, 750.555f, 320.000f, 149.557f, 0.946543f},
      {{100, -100, 100}, 750.555f, 398.326f, 285.221f, 0.946543f},
      {{-100, -100, -100}, 750.555f, 241.674f, 285.221f, 0.946543f},
      {{-100, -100, 100}, 866.025f, 320.000f, 240.000f, 0.953942f},
  };
  for (const Row& r : rows) {
    Float4 c = Transform({r.corner.x, r.corner.y, r.corner.z, 1}, vp);
    EXPECT_NEAR(c.w, r.w, 2e-3f);
    EXPECT_NEAR((1 + c.x / c.w) * 320, r.x, 2e-3f);
    EXPECT_NEAR((1 - c.y / c.w) * 240, r.y, 2e-3f);
    EXPECT_NEAR(c.z / c.w, r.z, 1e-5f);
  }
}

TEST(Camera, DefaultCameraLooksAlongZFromTheTargetCentre) {
  TargetDefaults d = DefaultsForTarget(640, 480);
  // The eye (320, 240, -d) maps to the view origin; +z stays +z.
  Float3 eye = TransformPoint({320, 240, -d.d}, d.view);
  EXPECT_NEAR(eye.x, 0, 1e-3f);
  EXPECT_NEAR(eye.y, 0, 1e-3f);
  EXPECT_NEAR(eye.z, 0, 1e-3f);
  Float3 ahead = TransformVector({0, 0, 1}, d.view);
  EXPECT_FLOAT_EQ(ahead.z, 1);
  // At distance d the view is exactly the target's size: the world origin
  // is the bottom-left corner (NDC -1, -1).
  Matrix vp = Multiply(d.view, d.projection);
  Float4 origin = Transform({0, 0, 0, 1}, vp);
  EXPECT_NEAR(origin.x / origin.w, -1.0f, 1e-5f);
  EXPECT_NEAR(origin.y / origin.w, -1.0f, 1e-5f);
}

TEST(Camera, DegenerateLookAtIsRefused) {
  Matrix view;
  view.m[0][0] = 7;
  EXPECT_FALSE(LookAtLH({1, 2, 3}, {1, 2, 3}, {0, 1, 0}, &view));
  EXPECT_FALSE(LookAtLH({0, 0, 0}, {0, 5, 0}, {0, 1, 0}, &view));
  EXPECT_EQ(view.m[0][0], 7);
}

}  // namespace
}  // namespace lantern::device
