// demo/light_orbit.cpp — one step of the light along its circle.
#include <cmath>

#include "scene.h"

LightPose LightOrbit::Advance() {
  // Each step is formed in double precision from 32-bit values and rounded to
  // 32 bits, so the angle's effective step shrinks and finally stalls as it grows.
  angle = static_cast<float>(static_cast<double>(angle) + static_cast<double>(SceneSettings::orbitStep));
  const float s = static_cast<float>(std::sin(static_cast<double>(angle)));
  const float x = static_cast<float>(static_cast<double>(s) * SceneSettings::orbitRadius);
  const float c = static_cast<float>(std::cos(static_cast<double>(angle)));
  const float z = static_cast<float>(static_cast<double>(c) * SceneSettings::orbitRadius);

  LightPose pose;
  pose.position = {x, SceneSettings::orbitHeight, z};
  // Each component negated, so the light points through the origin; y is -0.0.
  pose.direction = {pose.position.x * -1.0f, pose.position.y * -1.0f, pose.position.z * -1.0f};
  return pose;
}
