// demo/scene.h — the scene's fixed values and the light's circular motion.
//
// Calls nothing in the library: the settings are constants, and the orbit is
// arithmetic on one angle.
#ifndef LANTERN_DEMO_SCENE_H
#define LANTERN_DEMO_SCENE_H

#include <cstdint>

#include "lantern.h"

struct SceneSettings {
  static constexpr const char* vertexProgramFile = "NormalMesh_SpotLight_PhongVS.vso";
  static constexpr const char* pixelProgramFile = "NormalMesh_SpotLight_PhongPS.pso";
  static constexpr const char* modelFile = "NormalBox.mqo";
  static constexpr int32_t requiredShaderModel = 200;

  static constexpr Vec3f cameraPosition = {400.0f, 400.0f, -400.0f};
  static constexpr Vec3f cameraTarget = {0.0f, 0.0f, 0.0f};

  static constexpr Vec3f spotStartPosition = {0.0f, 0.0f, 0.0f};
  static constexpr Vec3f spotStartDirection = {1.0f, 0.0f, 0.0f};
  static constexpr float spotOuterAngle = 0.7f;           // bits 0x3F333333
  static constexpr float spotInnerAngle = 0.6f;           // bits 0x3F19999A
  static constexpr float spotRange = 700.0f;
  static constexpr float spotAttenuation0 = 0.391586f;    // bits 0x3EC87DF6
  static constexpr float spotAttenuation1 = 0.001662f;    // bits 0x3AD9D777
  static constexpr float spotAttenuation2 = 0.0f;

  static constexpr ColorRGBAf lightAmbientColor = {0.0f, 0.0f, 0.0f, 0.0f};
  static constexpr ColorRGBAf sceneAmbientColor = {0.2f, 0.2f, 0.2f, 0.0f};  // 0.2: bits 0x3E4CCCCD

  static constexpr double orbitRadius = 400.0;
  static constexpr float orbitHeight = 0.0f;
  static constexpr float orbitStep = 0.02f;  // bits 0x3CA3D70A

  static constexpr int32_t quitKey = KEY_ESCAPE;

  // "プログラマブルシェーダー２．０が使用できない環境のようです" in Shift_JIS
  // (code page 932): 29 full-width characters, 58 bytes.
  static constexpr const char noticeText[] =
      "\x83\x76\x83\x8D\x83\x4F\x83\x89\x83\x7D\x83\x75\x83\x8B\x83\x56\x83\x46\x81\x5B"
      "\x83\x5F\x81\x5B\x82\x51\x81\x44\x82\x4F\x82\xAA\x8E\x67\x97\x70\x82\xC5\x82\xAB"
      "\x82\xC8\x82\xA2\x8A\xC2\x8B\xAB\x82\xCC\x82\xE6\x82\xA4\x82\xC5\x82\xB7";
  static constexpr int32_t noticePositionX = 0;
  static constexpr int32_t noticePositionY = 0;
  static constexpr uint8_t noticeColor[3] = {255, 255, 255};
  static constexpr uint32_t noticeEdgeColor = 0;
};

// Where the light stands and where it points after one step.
struct LightPose {
  Vec3f position;
  Vec3f direction;
};

// The moving light's state: one angle, accumulated in single precision and
// never wrapped or reset.
struct LightOrbit {
  float angle = 0.0f;

  // Adds orbitStep to the angle and returns the light's position on the
  // circle and the direction from it through the origin (unnormalised).
  LightPose Advance();
};

#endif  // LANTERN_DEMO_SCENE_H
