// The scene's constants: exact bit patterns and the notice's bytes.
#include <bit>
#include <cstdint>
#include <cstring>

#include <gtest/gtest.h>

#include "scene.h"

namespace {

// Bit patterns catch a constant that is off by one unit in the last place or has the wrong sign of
// zero, which a comparison with a rounded literal could hide.
uint32_t Bits(float v) { return std::bit_cast<uint32_t>(v); }

TEST(SceneSettings, FloatBitPatterns) {
  // The name is printed on failure, since all rows share one expectation and its line number would
  // not tell them apart.
  struct Row { const char* name; float value; uint32_t bits; };
  // The patterns are IEEE 754 single precision. 0x442F0000, for instance, has exponent 136 - 127 =
  // 9 and fraction 0.3671875, so it is 512 * 1.3671875 = 700. The two camera rows differ only in
  // the top bit, the sign: 400 and -400.
  const Row rows[] = {
      {"spotOuterAngle", SceneSettings::spotOuterAngle, 0x3F333333},
      {"spotInnerAngle", SceneSettings::spotInnerAngle, 0x3F19999A},
      {"spotRange", SceneSettings::spotRange, 0x442F0000},
      {"spotAttenuation0", SceneSettings::spotAttenuation0, 0x3EC87DF6},
      {"spotAttenuation1", SceneSettings::spotAttenuation1, 0x3AD9D777},
      {"spotAttenuation2", SceneSettings::spotAttenuation2, 0x00000000},
      {"sceneAmbientColor.r", SceneSettings::sceneAmbientColor.r, 0x3E4CCCCD},
      {"sceneAmbientColor.g", SceneSettings::sceneAmbientColor.g, 0x3E4CCCCD},
      {"sceneAmbientColor.b", SceneSettings::sceneAmbientColor.b, 0x3E4CCCCD},
      {"sceneAmbientColor.a", SceneSettings::sceneAmbientColor.a, 0x00000000},
      {"orbitHeight", SceneSettings::orbitHeight, 0x00000000},
      {"orbitStep", SceneSettings::orbitStep, 0x3CA3D70A},
      {"cameraPosition.x", SceneSettings::cameraPosition.x, 0x43C80000},
      {"cameraPosition.z", SceneSettings::cameraPosition.z, 0xC3C80000},
      {"spotStartDirection.x", SceneSettings::spotStartDirection.x, 0x3F800000},
  };
  for (const Row& row : rows) EXPECT_EQ(Bits(row.value), row.bits) << row.name;
  // The orbit adds this step after widening it to double, so the widened value matters, not the
  // decimal 0.02.
  EXPECT_EQ(static_cast<double>(SceneSettings::orbitStep), 0.0199999995529651641845703125);
  EXPECT_EQ(SceneSettings::orbitRadius, 400.0);
}

// The bytes are written as numbers so that the expectation does not depend on how this source file
// is encoded.
TEST(SceneSettings, NoticeIsThe58ShiftJisBytes) {
  const unsigned char expected[58] = {
      0x83, 0x76, 0x83, 0x8D, 0x83, 0x4F, 0x83, 0x89, 0x83, 0x7D, 0x83, 0x75, 0x83, 0x8B, 0x83,
      0x56, 0x83, 0x46, 0x81, 0x5B, 0x83, 0x5F, 0x81, 0x5B, 0x82, 0x51, 0x81, 0x44, 0x82, 0x4F,
      0x82, 0xAA, 0x8E, 0x67, 0x97, 0x70, 0x82, 0xC5, 0x82, 0xAB, 0x82, 0xC8, 0x82, 0xA2, 0x8A,
      0xC2, 0x8B, 0xAB, 0x82, 0xCC, 0x82, 0xE6, 0x82, 0xA4, 0x82, 0xC5, 0x82, 0xB7};
  // Checked first and fatally, because memcmp would read past the end of a shorter text. The
  // expected array has no terminator, so it must not be handled as a C string.
  ASSERT_EQ(std::strlen(SceneSettings::noticeText), 58u);
  EXPECT_EQ(std::memcmp(SceneSettings::noticeText, expected, 58), 0);
}

// EXPECT_STREQ compares characters, not pointers. These names and the key 1 also appear in the
// driver's expected call list, so a change here has to be made there too.
TEST(SceneSettings, NamesAndIntegers) {
  EXPECT_STREQ(SceneSettings::vertexProgramFile, "NormalMesh_SpotLight_PhongVS.vso");
  EXPECT_STREQ(SceneSettings::pixelProgramFile, "NormalMesh_SpotLight_PhongPS.pso");
  EXPECT_STREQ(SceneSettings::modelFile, "NormalBox.mqo");
  EXPECT_EQ(SceneSettings::requiredShaderModel, 200);
  EXPECT_EQ(SceneSettings::quitKey, 1);
  EXPECT_EQ(SceneSettings::noticeEdgeColor, 0u);
}

}  // namespace
