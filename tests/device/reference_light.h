// A plain C++ statement of Direct3D 9's fixed-function light model for one
// light (Direct3D 9's documented formulas), to check Lantern's programs against.
#ifndef LANTERN_TESTS_DEVICE_REFERENCE_LIGHT_H
#define LANTERN_TESTS_DEVICE_REFERENCE_LIGHT_H

#include <algorithm>
#include <cmath>

#include "device/device.h"

namespace lantern::device::reference {

struct Rgb {
  float r = 0, g = 0, b = 0;
};

inline float Sat(float v) { return std::clamp(v, 0.0f, 1.0f); }

// The lit colour of a surface point, all in one space (view space, camera at
// `eye`). Light and material as the device holds them; scene ambient 0..1.
inline Rgb Shade(const Light& light, const MaterialConstants& m, const float sceneAmbient[3], Float3 eye,
                 Float3 lightPosition, Float3 lightDirection, Float3 p, Float3 n) {
  Float3 N = Normalize(n);
  Float3 L;
  float atten = 1, spot = 1;
  if (light.type == LightType::Directional) {
    L = Normalize(lightDirection * -1.0f);
  } else {
    Float3 toLight = lightPosition - p;
    float d = Length(toLight);
    L = toLight * (1.0f / d);
    atten = d > light.range ? 0.0f
                            : 1.0f / (light.attenuation0 + light.attenuation1 * d + light.attenuation2 * d * d);
    if (light.type == LightType::Spot) {
      float rho = Dot(Normalize(lightDirection), L * -1.0f);
      float cosInner = std::cos(light.theta / 2), cosOuter = std::cos(light.phi / 2);
      if (rho > cosInner) spot = 1;
      else if (rho <= cosOuter) spot = 0;
      else spot = std::pow((rho - cosOuter) / (cosInner - cosOuter), light.falloff);
    }
  }
  float s = atten * spot;
  float nl = std::max(0.0f, Dot(N, L));
  Float3 H = Normalize(Normalize(eye - p) + L);
  float spec = Dot(N, L) > 0 ? std::pow(std::max(0.0f, Dot(N, H)), m.power) : 0.0f;
  const float* Ld = &light.diffuse.x;
  const float* Ls = &light.specular.x;
  const float* La = &light.ambient.x;
  float out[3];
  for (int c = 0; c < 3; ++c) {
    float ambient = m.ambient[c] * (sceneAmbient[c] + s * La[c]);
    float diffuse = m.diffuse[c] * Ld[c] * nl * s;
    float specular = m.specular[c] * Ls[c] * spec * s;
    out[c] = Sat(Sat(ambient + diffuse + m.emissive[c]) + Sat(specular));
  }
  return {out[0], out[1], out[2]};
}

}  // namespace lantern::device::reference

#endif  // LANTERN_TESTS_DEVICE_REFERENCE_LIGHT_H
