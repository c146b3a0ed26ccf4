// engine/api_transform.cpp — model transform, camera, projection and the matrix helpers.
//
// Checks every value (finite, sound ranges) before the device sees it, so a
// refused call changes nothing; each refusal is one log line.
#include <cmath>
#include <cstring>
#include <string>

#include "device/device.h"
#include "device/math.h"
#include "engine/engine.h"
#include "log/log.h"

namespace lantern {
namespace {

// Sets the model transform, view and projection on the device, and builds matrices for the caller.
// The setters open a Call, fetch the device through Running, test their arguments and only then
// hand the values over, so they need a started library. The builders touch no engine state: they
// go through Helper, which writes the caller's matrix as its last step. FromApi and ToApi cross
// between the two matrix types by copying raw bytes, which holds only while both arrays have the
// same size and layout.
device::Matrix FromApi(const Matrix4f& m) {
  device::Matrix r;
  std::memcpy(r.m, m.m, sizeof r.m);
  return r;
}

void ToApi(const device::Matrix& m, Matrix4f* out) { std::memcpy(out->m, m.m, sizeof out->m); }

bool Finite(Vec3f v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }
bool Finite(float v) { return std::isfinite(v); }
device::Float3 ToFloat3(Vec3f v) { return {v.x, v.y, v.z}; }

// The running engine's device, or nullptr after the call logged the refusal.
device::Device* Running(const Call& call) {
  Engine* engine = call.Running();
  // The pointer is borrowed from the Engine, which owns the device, so callers use it within the
  // one call and do not keep it.
  return engine != nullptr ? engine->device.get() : nullptr;
}

// Checks a matrix argument; logs and returns false when it cannot be used.
bool UsableMatrix(const Call& call, const Matrix4f* m) {
  // Null must be ruled out first, because the finite check below dereferences the pointer.
  if (m == nullptr) {
    call.Fail("", "no matrix given");
    return false;
  }
  if (!device::IsFinite(FromApi(*m))) {
    call.Fail("", "the matrix has an entry that is not finite; nothing is changed");
    return false;
  }
  return true;
}

// Shared path of the matrix builders and MultiplyMatrices. The build callback runs only after out
// and the inputs pass, and out is written only once the result is finite, so on -1 the caller's
// matrix keeps its old contents. Finite inputs can still overflow: multiplying two scalings of
// 1e30 gives 1e60, far above the float limit near 3.4e38, and the second check catches it.
template <class Build>
int Helper(const char* operation, Matrix4f* out, bool inputsFinite, Build build) {
  if (out == nullptr) return log::Fail(operation, "", "no matrix to write given");
  if (!inputsFinite) return log::Fail(operation, "", "an input is not finite");
  device::Matrix m = build();
  if (!device::IsFinite(m)) return log::Fail(operation, "", "the result is not finite");
  ToApi(m, out);
  return 0;
}

// The turn of BuildRotationMatrix, or false for a zero axis.
bool Rotation(Vec3f axis, float angle, device::Matrix& m) {
  const device::Float3 a = ToFloat3(axis);
  const float length = device::Length(a);
  // The negated comparison also turns away a NaN length. The infinity test is needed because
  // finite but huge components can overflow when squared.
  if (!(length > 0) || !std::isfinite(length)) return false;
  // Scales the axis to unit length first: (0, 0, 2) has length 2, is multiplied by 0.5 and becomes
  // (0, 0, 1).
  m = device::RotationAxis(a * (1.0f / length), angle);
  return true;
}

}  // namespace
}  // namespace lantern

using lantern::Finite;

int SetModelTransform(const Matrix4f* localToWorld) {
  const lantern::Call call("SetModelTransform");
  lantern::device::Device* device = lantern::Running(call);
  // The device test comes first and short-circuits, so a stopped library logs one refusal and the
  // matrix is not looked at.
  if (device == nullptr || !lantern::UsableMatrix(call, localToWorld)) return -1;
  device->SetWorld(lantern::FromApi(*localToWorld));
  return 0;
}

int SetCameraLookAtUp(Vec3f eye, Vec3f target, Vec3f up) {
  const lantern::Call call("SetCameraLookAtUp");
  lantern::device::Device* device = lantern::Running(call);
  if (device == nullptr) return -1;
  if (!Finite(eye) || !Finite(target) || !Finite(up)) {
    return call.Fail("", "a vector is not finite; the view is unchanged");
  }
  // Finite vectors can still define no view, and that is left to the device to detect; a nonzero
  // result is its refusal.
  if (device->SetCameraLookAt(lantern::ToFloat3(eye), lantern::ToFloat3(target), lantern::ToFloat3(up)) != 0) {
    return call.Fail("",
                              "eye and target coincide, up is zero or the view is parallel to up; the view is unchanged");
  }
  return 0;
}

int SetViewMatrix(const Matrix4f* view) {
  const lantern::Call call("SetViewMatrix");
  lantern::device::Device* device = lantern::Running(call);
  if (device == nullptr || !lantern::UsableMatrix(call, view)) return -1;
  device->SetView(lantern::FromApi(*view));
  return 0;
}

int SetPerspective(float fovY, float aspect, float zNear, float zFar) {
  const lantern::Call call("SetPerspective");
  lantern::device::Device* device = lantern::Running(call);
  if (device == nullptr) return -1;
  // Built before the checks so that each refusal below can quote the values. std::to_string prints
  // six decimals, so a zNear of 0.0000001 appears in the log as 0.000000.
  const std::string subject = std::to_string(fovY) + ", " + std::to_string(aspect) + ", " + std::to_string(zNear) +
                              ", " + std::to_string(zFar);
  if (!Finite(fovY) || !Finite(aspect) || !Finite(zNear) || !Finite(zFar)) {
    return call.Fail(subject, "a value is not finite; the projection is unchanged");
  }
  // Both ends of the fovY range are excluded, as is zNear equal to zFar. The bound on pi is in
  // radians, so 60 passed as degrees is refused.
  if (!(fovY > 0 && fovY < 3.14159265f) || !(aspect > 0) || !(zNear > 0) || !(zFar > zNear)) {
    return call.Fail(subject,
                              "expected 0 < fovY < pi, aspect > 0 and 0 < zNear < zFar; the projection is unchanged");
  }
  const lantern::device::Matrix p = lantern::device::PerspectiveFovLH(fovY, aspect, zNear, zFar);
  // Values inside the ranges can still overflow: a fovY of 1e-40 is above zero, but the cotangent
  // of its half is about 2e40, too large for a float.
  if (!lantern::device::IsFinite(p)) {
    return call.Fail(subject, "the projection would not be finite; it is unchanged");
  }
  device->SetProjection(p);
  return 0;
}

int SetOrthographic(float width, float height, float zNear, float zFar) {
  const lantern::Call call("SetOrthographic");
  lantern::device::Device* device = lantern::Running(call);
  if (device == nullptr) return -1;
  const std::string subject = std::to_string(width) + ", " + std::to_string(height) + ", " + std::to_string(zNear) +
                              ", " + std::to_string(zFar);
  if (!Finite(width) || !Finite(height) || !Finite(zNear) || !Finite(zFar)) {
    return call.Fail(subject, "a value is not finite; the projection is unchanged");
  }
  // Looser than SetPerspective: zNear may be zero, negative or greater than zFar. Only equal
  // planes are refused, since the depth scale divides by their difference.
  if (!(width > 0) || !(height > 0) || zNear == zFar) {
    return call.Fail(subject,
                              "expected width > 0, height > 0 and zNear != zFar; the projection is unchanged");
  }
  const lantern::device::Matrix p = lantern::device::OrthographicLH(width, height, zNear, zFar);
  if (!lantern::device::IsFinite(p)) {
    return call.Fail(subject, "the projection would not be finite; it is unchanged");
  }
  device->SetProjection(p);
  return 0;
}

int SetProjectionMatrix(const Matrix4f* projection) {
  const lantern::Call call("SetProjectionMatrix");
  lantern::device::Device* device = lantern::Running(call);
  if (device == nullptr || !lantern::UsableMatrix(call, projection)) return -1;
  device->SetProjection(lantern::FromApi(*projection));
  return 0;
}

int BuildIdentityMatrix(Matrix4f* out) {
  // Relies on a default-built device::Matrix being the identity.
  return lantern::Helper("BuildIdentityMatrix", out, true, [] { return lantern::device::Matrix{}; });
}

int BuildTranslationMatrix(Vec3f offset, Matrix4f* out) {
  return lantern::Helper("BuildTranslationMatrix", out, Finite(offset),
                         [&] { return lantern::device::Translation(lantern::ToFloat3(offset)); });
}

int BuildScalingMatrix(Vec3f scale, Matrix4f* out) {
  return lantern::Helper("BuildScalingMatrix", out, Finite(scale),
                         [&] { return lantern::device::Scaling(lantern::ToFloat3(scale)); });
}

int BuildRotationMatrix(Vec3f axis, float angle, Matrix4f* out) {
  lantern::device::Matrix turn;
  // Rotation runs only when out and the inputs are usable. Otherwise the condition stops early and
  // Helper below logs the actual reason, which keeps a failure to one log line.
  if (out != nullptr && Finite(axis) && Finite(angle) && !lantern::Rotation(axis, angle, turn)) {
    return lantern::log::Fail("BuildRotationMatrix", "", "the axis is zero");
  }
  // The callback returns the turn filled in above; when Rotation was skipped, Helper refuses
  // before calling it.
  return lantern::Helper("BuildRotationMatrix", out, Finite(axis) && Finite(angle), [&] { return turn; });
}

int BuildTransformMatrix(Vec3f scale, Vec3f axis, float angle, Vec3f offset, Matrix4f* out) {
  const bool finite = Finite(scale) && Finite(axis) && Finite(angle) && Finite(offset);
  lantern::device::Matrix turn;
  if (out != nullptr && finite && !lantern::Rotation(axis, angle, turn)) {
    return lantern::log::Fail("BuildTransformMatrix", "", "the axis is zero");
  }
  return lantern::Helper("BuildTransformMatrix", out, finite, [&] {
    using namespace lantern::device;
    // The order matters: scale, then turn, then offset, in the same first-to-last argument order
    // that MultiplyMatrices uses. Moving the translation forward would let the scale and the turn
    // act on the offset too.
    return Multiply(Multiply(Scaling(lantern::ToFloat3(scale)), turn), Translation(lantern::ToFloat3(offset)));
  });
}

int MultiplyMatrices(const Matrix4f* first, const Matrix4f* then, Matrix4f* out) {
  if (first == nullptr || then == nullptr) return lantern::log::Fail("MultiplyMatrices", "", "no matrix given");
  // Both inputs are copied before anything is written, so out may be the same matrix as first or
  // then.
  const lantern::device::Matrix a = lantern::FromApi(*first), b = lantern::FromApi(*then);
  return lantern::Helper("MultiplyMatrices", out, lantern::device::IsFinite(a) && lantern::device::IsFinite(b),
                         [&] { return lantern::device::Multiply(a, b); });
}
