// engine/api_lights.cpp — the eight lights: SetLight, QueryLight, EnableLight.
//
// Checks a light as Direct3D 9's SetLight does before the device stores it;
// each refusal is one log line and changes nothing.
#include <cmath>
#include <string>

#include "device/device.h"
#include "engine/engine.h"
#include "log/log.h"

namespace lantern {
namespace {

// A light passes from the caller's LightSource through the index check and Refusal into the
// device's own Light, and QueryLight copies it back the same way, field by field. Refusal names
// the first rule that is broken, and nothing reaches the device until it returns an empty string.
// Whether a light is on is set apart from its values: SetLight does not switch it on, and
// EnableLight leaves its values alone.
constexpr float kMaxRange = 1.8446743e19f;  // sqrt(FLT_MAX), Direct3D 9's limit

bool Finite(Vec3f v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }
bool Finite(ColorRGBAf c) {
  return std::isfinite(c.r) && std::isfinite(c.g) && std::isfinite(c.b) && std::isfinite(c.a);
}

// The running device with a valid index, or nullptr after logging why.
device::Device* DeviceForLight(const Call& call, int index) {
  Engine* engine = call.Running();
  if (engine == nullptr) return nullptr;
  if (index < 0 || index >= LIGHT_COUNT) {
    call.Fail(std::to_string(index), "no such light (0 to " + std::to_string(LIGHT_COUNT - 1) + ")");
    return nullptr;
  }
  return engine->device.get();
}

// Why Direct3D 9 would refuse the light, or "".
std::string Refusal(const LightSource& l) {
  // Checked first because the later rules depend on the type, and because SetLight casts it to the
  // device's enum.
  if (l.type != LIGHT_POINT && l.type != LIGHT_SPOT && l.type != LIGHT_DIRECTIONAL) {
    return "type " + std::to_string(l.type) + " is not LIGHT_POINT (1), LIGHT_SPOT (2) or LIGHT_DIRECTIONAL (3)";
  }
  // Covers fields the type does not use as well, so a directional light with a NaN range is
  // refused. It also has to come before the range tests, since NaN makes comparisons such as range
  // < 0 false.
  if (!Finite(l.diffuse) || !Finite(l.specular) || !Finite(l.ambient) || !Finite(l.position) ||
      !Finite(l.direction) || !std::isfinite(l.range) || !std::isfinite(l.falloff) ||
      !std::isfinite(l.attenuation0) || !std::isfinite(l.attenuation1) || !std::isfinite(l.attenuation2) ||
      !std::isfinite(l.theta) || !std::isfinite(l.phi)) {
    return "a value is not finite";
  }
  // A point light shines in all directions, so its direction may be zero.
  if (l.type != LIGHT_POINT && l.direction.x == 0 && l.direction.y == 0 && l.direction.z == 0) {
    return "the direction is zero";
  }
  // A directional light has no distance to fade over, so its range and attenuations may hold any
  // finite number.
  if (l.type != LIGHT_DIRECTIONAL) {
    if (l.range < 0 || l.range > kMaxRange) return "the range is outside 0 to 1.8e19";
    if (l.attenuation0 < 0 || l.attenuation1 < 0 || l.attenuation2 < 0) return "an attenuation is negative";
    // Direct3D 9 divides by attenuation0 + attenuation1 * d + attenuation2 * d * d, which would be
    // zero at every distance d.
    if (l.attenuation0 == 0 && l.attenuation1 == 0 && l.attenuation2 == 0) return "the attenuations are all 0";
  }
  // Theta is the inner cone and phi the outer one, both full angles in radians. Theta 0.5 with phi
  // 1.0 passes; theta 1.2 with phi 1.0 is refused.
  if (l.type == LIGHT_SPOT && !(l.theta >= 0 && l.theta <= l.phi && l.phi <= 3.14159265f)) {
    return "the cones need 0 <= theta <= phi <= pi";
  }
  return "";
}

device::Float4 ToFloat4(ColorRGBAf c) { return {c.r, c.g, c.b, c.a}; }
device::Float3 ToFloat3(Vec3f v) { return {v.x, v.y, v.z}; }
ColorRGBAf ToColor(device::Float4 c) { return {c.x, c.y, c.z, c.w}; }
Vec3f ToVec3(device::Float3 v) { return {v.x, v.y, v.z}; }

}  // namespace
}  // namespace lantern

int SetLight(int index, const LightSource* light) {
  const lantern::Call call("SetLight");
  lantern::device::Device* device = lantern::DeviceForLight(call, index);
  if (device == nullptr) return -1;
  if (light == nullptr) return call.Fail(std::to_string(index), "no light given");
  const std::string why = lantern::Refusal(*light);
  if (!why.empty()) return call.Fail(std::to_string(index), why + "; the light is unchanged");
  lantern::device::Light l;
  // The cast relies on the two enums sharing their numbers; Refusal has already limited the type
  // to the three known ones.
  l.type = static_cast<lantern::device::LightType>(light->type);
  l.diffuse = lantern::ToFloat4(light->diffuse);
  l.specular = lantern::ToFloat4(light->specular);
  l.ambient = lantern::ToFloat4(light->ambient);
  l.position = lantern::ToFloat3(light->position);
  l.direction = lantern::ToFloat3(light->direction);
  l.range = light->range;
  l.falloff = light->falloff;
  l.attenuation0 = light->attenuation0;
  l.attenuation1 = light->attenuation1;
  l.attenuation2 = light->attenuation2;
  l.theta = light->theta;
  l.phi = light->phi;
  device->SetLight(index, l);
  return 0;
}

int QueryLight(int index, LightSource* light) {
  const lantern::Call call("QueryLight");
  lantern::device::Device* device = lantern::DeviceForLight(call, index);
  if (device == nullptr) return -1;
  if (light == nullptr) return call.Fail(std::to_string(index), "no place for the light given");
  // Every field of the caller's struct is overwritten from here on, while the refusals above leave
  // it untouched.
  const lantern::device::Light& l = device->LightAt(index);
  light->type = static_cast<int>(l.type);
  light->diffuse = lantern::ToColor(l.diffuse);
  light->specular = lantern::ToColor(l.specular);
  light->ambient = lantern::ToColor(l.ambient);
  light->position = lantern::ToVec3(l.position);
  light->direction = lantern::ToVec3(l.direction);
  light->range = l.range;
  light->falloff = l.falloff;
  light->attenuation0 = l.attenuation0;
  light->attenuation1 = l.attenuation1;
  light->attenuation2 = l.attenuation2;
  light->theta = l.theta;
  light->phi = l.phi;
  return 0;
}

int EnableLight(int index, int enabled) {
  const lantern::Call call("EnableLight");
  lantern::device::Device* device = lantern::DeviceForLight(call, index);
  if (device == nullptr) return -1;
  if (enabled != 0 && enabled != 1) {
    return call.Fail(std::to_string(index) + ", " + std::to_string(enabled),
                              "expected 0 or 1");
  }
  // The values 0 and 1 are the only ones accepted, so the comparison gives an exact on or off.
  device->EnableLight(index, enabled == 1);
  return 0;
}
