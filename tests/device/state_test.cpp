// The device's state operations and the constants it hands to programs.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "device/device.h"

namespace lantern::device {
namespace {

// Drives a Device through its setters and reads the state back, then checks the registers
// FillConstants builds from it. Exact comparisons mark values that must be stored untouched, and
// tolerances mark those that went through arithmetic such as normalising or a view transform.
// Refused calls must return -1 and leave the earlier state in place. Where a target and a camera
// are both set, the target goes first, because SetTarget resets the view.
TEST(DeviceState, SpotLightKeepsExactlyTheValuesGiven) {
  Device dev(640, 480);
  dev.SetSpotLight({0, 0, 0}, {1, 0, 0}, 0.7f, 0.6f, 700.0f, 0.391586f, 0.001662f, 0.0f);
  const Light& l = dev.CurrentLight();
  EXPECT_EQ(l.type, LightType::Spot);
  EXPECT_EQ(l.phi, 0.7f);
  EXPECT_EQ(l.theta, 0.6f);
  EXPECT_EQ(l.range, 700.0f);
  EXPECT_EQ(l.attenuation0, 0.391586f);
  EXPECT_EQ(l.attenuation1, 0.001662f);
  EXPECT_EQ(l.attenuation2, 0.0f);
  // Falloff, diffuse and specular are not arguments of SetSpotLight, yet a spot light set this way
  // must have them at one.
  EXPECT_EQ(l.falloff, 1.0f);
  EXPECT_EQ(l.diffuse.x, 1.0f);
  EXPECT_EQ(l.specular.w, 1.0f);
  // Stored as given, not normalised.
  dev.SetSpotLight({1, 2, 3}, {-8, 0, -400}, 0.7f, 0.6f, 700.0f, 1, 0, 0);
  // A normalised direction would give about -0.9998 here, as the vector's length is about 400.08.
  EXPECT_EQ(dev.CurrentLight().direction.z, -400.0f);
  EXPECT_EQ(dev.CurrentLight().position.y, 2.0f);
}

TEST(DeviceState, AimNormalisesAndRefusesZeroOrNonFinite) {
  Device dev(640, 480);
  dev.MoveLight({7.999466f, 0, 399.920013f});
  EXPECT_EQ(dev.CurrentLight().position.x, 7.999466f);
  // The direction is the negated position, so the light points at the origin. Its length is 400,
  // which makes the unit z -399.92 / 400 = -0.9998.
  ASSERT_EQ(dev.AimLight({-7.999466f, -0.0f, -399.920013f}), 0);
  Float3 d = dev.CurrentLight().direction;
  EXPECT_NEAR(Length(d), 1.0f, 1e-6f);
  EXPECT_NEAR(d.z, -0.99980f, 1e-5f);
  EXPECT_EQ(dev.AimLight({0, 0, 0}), -1);
  EXPECT_EQ(dev.AimLight({INFINITY, 0, 0}), -1);
  EXPECT_EQ(dev.AimLight({NAN, 1, 0}), -1);
  // The three refused calls must not have disturbed the last good direction.
  EXPECT_EQ(dev.CurrentLight().direction.z, d.z);
}

TEST(DeviceState, AmbientColours) {
  Device dev(640, 480);
  dev.SetSceneAmbient({0.2f, 0.2f, 0.2f, 0.0f});
  EXPECT_EQ(dev.SceneAmbient()[0], 51);
  EXPECT_EQ(dev.SceneAmbient()[2], 51);
  // Clamped, times 255, truncated (not rounded); NaN counts as 0.
  dev.SetSceneAmbient({1.5f, -0.3f, 0.999f, 1.0f});
  EXPECT_EQ(dev.SceneAmbient()[0], 255);
  EXPECT_EQ(dev.SceneAmbient()[1], 0);
  // 0.999 * 255 is 254.745, which rounding would turn into 255. In the same way 0.5 gives 127.5
  // and is kept as 127.
  EXPECT_EQ(dev.SceneAmbient()[2], 254);
  dev.SetSceneAmbient({NAN, 0.5f, 0.0f, 0.0f});
  EXPECT_EQ(dev.SceneAmbient()[0], 0);
  EXPECT_EQ(dev.SceneAmbient()[1], 127);
  dev.SetLightAmbient({0.1f, 0.2f, 0.3f, 0.9f});
  // Light ambient stays a float, unlike the scene ambient's 0..255 steps, and its w is stored as 0
  // whatever was passed.
  EXPECT_EQ(dev.CurrentLight().ambient.y, 0.2f);
  EXPECT_EQ(dev.CurrentLight().ambient.w, 0.0f);
}

TEST(DeviceState, TargetResetsCameraAndClearSetsBlackAndFarDepth) {
  Device dev(640, 480);
  std::vector<uint32_t> pixels(640 * 480, 0x00FF00FFu);
  ASSERT_EQ(dev.SetCameraLookAt({400, 400, -400}, {0, 0, 0}), 0);
  // The translation sits in row 3. Its z is the distance from the eye to the origin, 400 * sqrt(3)
  // = 692.82.
  EXPECT_NEAR(dev.View().m[3][2], 692.82031f, 1e-3f);
  dev.SetTarget(pixels.data(), 640, 480);
  EXPECT_EQ(dev.View().m[3][2], DefaultsForTarget(640, 480).view.m[3][2]);
  // Half the target's width, negated.
  EXPECT_NEAR(dev.View().m[3][0], -320.0f, 1e-3f);
  // Eye and target coincide, so there is no viewing direction to build from.
  EXPECT_EQ(dev.SetCameraLookAt({1, 1, 1}, {1, 1, 1}), -1);
  EXPECT_NEAR(dev.View().m[3][0], -320.0f, 1e-3f);  // unchanged
  dev.Clear();
  for (uint32_t p : pixels) ASSERT_EQ(p, 0u);
  for (int i = 0; i < 640 * 480; ++i) ASSERT_EQ(dev.Depth()[i], 1.0f);
}

// What programs read, for the demo's scene on its first frame.
TEST(DeviceConstants, DemoSceneLayout) {
  Device dev(640, 480);
  std::vector<uint32_t> pixels(640 * 480);
  dev.SetTarget(pixels.data(), 640, 480);
  ASSERT_EQ(dev.SetCameraLookAt({400, 400, -400}, {0, 0, 0}), 0);
  dev.SetSpotLight({0, 0, 0}, {1, 0, 0}, 0.7f, 0.6f, 700.0f, 0.391586f, 0.001662f, 0.0f);
  dev.SetSceneAmbient({0.2f, 0.2f, 0.2f, 0});
  dev.MoveLight({7.999466f, 0, 399.920013f});
  ASSERT_EQ(dev.AimLight({-7.999466f, -0.0f, -399.920013f}), 0);
  MaterialConstants m;
  // Only the first component is set, so the checks below look at .x alone.
  m.diffuse[0] = 0.7f;
  m.ambient[0] = 1.0f;
  m.specular[0] = 0.5f;
  m.power = 30;
  Float4 c[kConstantRegisterCount];
  dev.FillConstants(m, c);
  // c0-c3 hold the columns of local-to-projection: dp4 with the nearest
  // corner gives its clip position (w = 519.615).
  Float4 p{100, 100, -100, 1};
  auto dp4 = [](Float4 a, Float4 b) { return a.x * b.x + a.y * b.y + a.z * b.z + a.w * b.w; };
  // From the eye the corner lies at (-300, -300, 300). Along the view direction (-1, -1, 1) /
  // sqrt(3) that is 900 / sqrt(3) = 519.615. Clip w equals view depth, so the z column of
  // local-to-view must give the same number.
  EXPECT_NEAR(dp4(p, c[kLocalToProjection + 3]), 519.615f, 1e-2f);
  EXPECT_NEAR(dp4(p, c[kLocalToView + 2]), 519.615f, 1e-2f);
  EXPECT_EQ(c[kLocalToWorld].x, 1.0f);
  EXPECT_EQ(c[kMaterialDiffuse].x, 0.7f);
  EXPECT_EQ(c[kMaterialPower].x, 30.0f);
  EXPECT_FLOAT_EQ(c[kSceneAmbient].x, 0.2f);
  // The light in view space: its view depth is the world position through View.
  EXPECT_NEAR(c[kLightPosition].z, 7.999466f * -0.5773503f + 399.920013f * 0.5773503f + 692.82031f, 1e-2f);
  EXPECT_NEAR(std::sqrt(c[kLightDirection].x * c[kLightDirection].x + c[kLightDirection].y * c[kLightDirection].y +
                        c[kLightDirection].z * c[kLightDirection].z),
              1.0f, 1e-6f);
  EXPECT_EQ(c[kLightAttenuation].x, 0.391586f);
  EXPECT_EQ(c[kLightAttenuation].w, 700.0f);
  // The cosines are of half the cone angles: theta 0.6 gives x and phi 0.7 gives y.
  EXPECT_NEAR(c[kLightSpot].x, 0.955336f, 1e-6f);  // cos 0.30
  EXPECT_NEAR(c[kLightSpot].y, 0.939373f, 1e-6f);  // cos 0.35
  // The reciprocal of the gap between the two cosines, about 62.6. The tolerance is wide because
  // the gap is small and the cosines here have only six digits.
  EXPECT_NEAR(c[kLightSpot].w, 1.0f / (0.955336f - 0.939373f), 0.05f);
  EXPECT_EQ(c[kLightKind].w, 2.0f);
}

}  // namespace
}  // namespace lantern::device
