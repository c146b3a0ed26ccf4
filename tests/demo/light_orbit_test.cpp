// LightOrbit::Advance, bit for bit.
#include <bit>
#include <cmath>
#include <cstdint>

#include <gtest/gtest.h>

#include "scene.h"

namespace {

// Comparing bits tells -0 from +0 and shows a difference in the last place; == treats the two
// zeros as equal.
uint32_t Bits(float v) { return std::bit_cast<uint32_t>(v); }

TEST(LightOrbit, FirstStep) {
  LightOrbit orbit;
  LightPose pose = orbit.Advance();
  // This is the exact value of the float 0.02f. Adding it to 0 loses nothing, so the first angle
  // must equal it.
  EXPECT_EQ(static_cast<double>(orbit.angle), 0.0199999995529651641845703125);
  EXPECT_NEAR(pose.position.x, 7.999466f, 1e-5f);
  EXPECT_EQ(Bits(pose.position.y), Bits(0.0f));
  EXPECT_NEAR(pose.position.z, 399.920013f, 1e-4f);
  // The position is only checked to be near its literals, but the direction must be its exact
  // negation, sign bit included.
  EXPECT_EQ(Bits(pose.direction.x), Bits(-pose.position.x));
  EXPECT_EQ(Bits(pose.direction.y), 0x80000000u) << "direction y must be negative zero";
  EXPECT_EQ(Bits(pose.direction.z), Bits(-pose.position.z));
}

TEST(LightOrbit, StepsAreRoundedFromDoubles) {
  // The whole chain of Advance, restated as a reference in double arithmetic.
  LightOrbit orbit;
  float angle = 0.0f;
  // 400 steps of 0.02 reach about 8 radians, more than a full turn, so both signs of sine and
  // cosine are covered.
  for (int call = 1; call <= 400; ++call) {
    LightPose pose = orbit.Advance();
    // The sum is formed in double and rounded to float once per call, so the rounding error
    // carries into the next angle.
    angle = static_cast<float>(static_cast<double>(angle) + static_cast<double>(0.02f));
    // The sine is narrowed to float before it is multiplied by 400.0, then the product is narrowed
    // again. Leaving out the inner cast can change the last bit and fail the comparison.
    float x = static_cast<float>(static_cast<double>(static_cast<float>(std::sin(static_cast<double>(angle)))) * 400.0);
    float z = static_cast<float>(static_cast<double>(static_cast<float>(std::cos(static_cast<double>(angle)))) * 400.0);
    ASSERT_EQ(Bits(orbit.angle), Bits(angle)) << "call " << call;
    ASSERT_EQ(Bits(pose.position.x), Bits(x)) << "call " << call;
    ASSERT_EQ(Bits(pose.position.z), Bits(z)) << "call " << call;
    ASSERT_EQ(Bits(pose.direction.y), 0x80000000u) << "call " << call;
  }
}

// 314 steps of 0.02 give about 6.28, just under 2 pi (6.2832); the 315th gives about 6.30.
TEST(LightOrbit, GoesRoundOnceIn315Calls) {
  LightOrbit orbit;
  for (int i = 0; i < 314; ++i) orbit.Advance();
  EXPECT_LT(orbit.angle, 2.0 * M_PI);
  orbit.Advance();
  EXPECT_GT(orbit.angle, 2.0 * M_PI) << "the angle is never wrapped";
}

struct LargeAngleCase {
  float start;
  float step;  // 0: the sum rounds back to the same angle
};

class LightOrbitLargeAngle : public ::testing::TestWithParam<LargeAngleCase> {};

// Neighbouring floats this large are close enough for their difference to be exact, so the step
// can be compared with ==.
TEST_P(LightOrbitLargeAngle, EffectiveStep) {
  LightOrbit orbit;
  orbit.angle = GetParam().start;
  for (int i = 0; i < 3; ++i) {
    float before = orbit.angle;
    orbit.Advance();
    EXPECT_EQ(orbit.angle - before, GetParam().step) << "from " << before;
  }
}

// The step becomes a whole multiple of the float spacing. At 98304 the spacing is 0.0078125, so
// 0.02 is 2.56 units and rounds to 3, or 0.0234375. At 196608 it is 1.28 units of 0.015625 and
// rounds to 1; at 393216 it is 0.64 units of 0.03125 and also rounds to 1. From 524288 the spacing
// is 0.0625, and 0.32 units round to 0.
INSTANTIATE_TEST_SUITE_P(Ranges, LightOrbitLargeAngle,
                         ::testing::Values(LargeAngleCase{65536.0f * 1.5f, 0.0234375f},
                                           LargeAngleCase{131072.0f * 1.5f, 0.015625f},
                                           LargeAngleCase{262144.0f * 1.5f, 0.03125f},
                                           LargeAngleCase{524288.0f, 0.0f},
                                           LargeAngleCase{524288.0f * 1.5f, 0.0f}));

// Once the sum rounds back to the old angle, each later call repeats the same pose and the light
// stands still.
TEST(LightOrbit, StallsFrom524288Radians) {
  LightOrbit orbit;
  orbit.angle = 524288.0f;
  LightPose first = orbit.Advance();
  LightPose second = orbit.Advance();
  EXPECT_EQ(orbit.angle, 524288.0f);
  EXPECT_EQ(Bits(first.position.x), Bits(second.position.x));
  EXPECT_EQ(Bits(first.position.z), Bits(second.position.z));
}

}  // namespace
