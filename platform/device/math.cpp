// device/math.cpp — matrix products, look-at, projection and the per-target defaults.
#include "device/math.h"

namespace lantern::device {

// Matrix and vector helpers for building transforms, in the row-vector convention: a point is
// multiplied from the left and translation sits in row 3. Multiply(a, b) therefore applies a
// first, then b. The builders return matrices by value, and DefaultsForTarget combines the
// projection and look-at builders into a view whose scale matches the target's pixels.
Matrix Multiply(const Matrix& a, const Matrix& b) {
  Matrix r;
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j) {
      float sum = 0;
      for (int k = 0; k < 4; ++k) sum += a.m[i][k] * b.m[k][j];
      r.m[i][j] = sum;
    }
  }
  return r;
}

Matrix Transpose(const Matrix& a) {
  Matrix r;
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) r.m[i][j] = a.m[j][i];
  return r;
}

Float4 Transform(Float4 p, const Matrix& m) {
  return {p.x * m.m[0][0] + p.y * m.m[1][0] + p.z * m.m[2][0] + p.w * m.m[3][0],
          p.x * m.m[0][1] + p.y * m.m[1][1] + p.z * m.m[2][1] + p.w * m.m[3][1],
          p.x * m.m[0][2] + p.y * m.m[1][2] + p.z * m.m[2][2] + p.w * m.m[3][2],
          p.x * m.m[0][3] + p.y * m.m[1][3] + p.z * m.m[2][3] + p.w * m.m[3][3]};
}

// The resulting w is dropped without dividing, so a perspective matrix gives undivided coordinates
// here.
Float3 TransformPoint(Float3 p, const Matrix& m) {
  Float4 r = Transform({p.x, p.y, p.z, 1}, m);
  return {r.x, r.y, r.z};
}

// With w = 0 the translation in row 3 has no effect.
Float3 TransformVector(Float3 v, const Matrix& m) {
  Float4 r = Transform({v.x, v.y, v.z, 0}, m);
  return {r.x, r.y, r.z};
}

bool LookAtLH(Float3 eye, Float3 target, Float3 up, Matrix* out) {
  Float3 forward = target - eye;
  // Written as a negated comparison so that a NaN length is refused too; on failure `out` is left
  // untouched.
  if (!(Length(forward) > 0)) return false;
  Float3 f = Normalize(forward);
  Float3 side = Cross(up, f);
  // The cross product is zero when `up` is parallel to the view direction, which leaves no
  // sideways axis.
  if (!(Length(side) > 0)) return false;
  Float3 r = Normalize(side);
  Float3 u = Cross(f, r);
  Matrix v;
  v.m[0][0] = r.x; v.m[0][1] = u.x; v.m[0][2] = f.x; v.m[0][3] = 0;
  v.m[1][0] = r.y; v.m[1][1] = u.y; v.m[1][2] = f.y; v.m[1][3] = 0;
  v.m[2][0] = r.z; v.m[2][1] = u.z; v.m[2][2] = f.z; v.m[2][3] = 0;
  // Moves the eye to the origin after the rotation.
  v.m[3][0] = -Dot(r, eye); v.m[3][1] = -Dot(u, eye); v.m[3][2] = -Dot(f, eye); v.m[3][3] = 1;
  *out = v;
  return true;
}

Matrix PerspectiveFovLH(float fovY, float aspect, float zNear, float zFar) {
  float yScale = 1.0f / std::tan(fovY / 2);
  float xScale = yScale / aspect;
  // Depth after the divide by w (the view-space z) runs from 0 to 1: zNear gives zNear * q - zNear
  // * q = 0, zFar gives zFar / zFar = 1.
  float q = zFar / (zFar - zNear);
  Matrix p;
  p.m[0][0] = xScale; p.m[0][1] = 0; p.m[0][2] = 0; p.m[0][3] = 0;
  p.m[1][0] = 0; p.m[1][1] = yScale; p.m[1][2] = 0; p.m[1][3] = 0;
  p.m[2][0] = 0; p.m[2][1] = 0; p.m[2][2] = q; p.m[2][3] = 1;
  p.m[3][0] = 0; p.m[3][1] = 0; p.m[3][2] = -zNear * q; p.m[3][3] = 0;
  return p;
}

Matrix OrthographicLH(float width, float height, float zNear, float zFar) {
  // Only some entries are set; the rest, m[3][3] included, rely on Matrix's default values.
  Matrix p;
  p.m[0][0] = 2.0f / width;
  p.m[1][1] = 2.0f / height;
  p.m[2][2] = 1.0f / (zFar - zNear);
  p.m[3][2] = zNear / (zNear - zFar);
  return p;
}

Matrix Translation(Float3 t) {
  Matrix m;
  m.m[3][0] = t.x;
  m.m[3][1] = t.y;
  m.m[3][2] = t.z;
  return m;
}

Matrix Scaling(Float3 s) {
  Matrix m;
  m.m[0][0] = s.x;
  m.m[1][1] = s.y;
  m.m[2][2] = s.z;
  return m;
}

// The axis must have unit length, as it is not normalized here. A quarter turn about +z takes +x
// to +y.
Matrix RotationAxis(Float3 a, float angle) {
  const float c = std::cos(angle), s = std::sin(angle), t = 1 - c;
  Matrix m;
  m.m[0][0] = t * a.x * a.x + c;       m.m[0][1] = t * a.x * a.y + s * a.z; m.m[0][2] = t * a.x * a.z - s * a.y;
  m.m[1][0] = t * a.x * a.y - s * a.z; m.m[1][1] = t * a.y * a.y + c;       m.m[1][2] = t * a.y * a.z + s * a.x;
  m.m[2][0] = t * a.x * a.z + s * a.y; m.m[2][1] = t * a.y * a.z - s * a.x; m.m[2][2] = t * a.z * a.z + c;
  return m;
}

bool IsFinite(const Matrix& m) {
  for (const auto& row : m.m)
    for (float v : row)
      if (!std::isfinite(v)) return false;
  return true;
}

TargetDefaults DefaultsForTarget(int width, int height) {
  constexpr float kFovY = 1.0471976f;     // 60 degrees
  constexpr float kTan30 = 0.57735026f;
  TargetDefaults t;
  float halfHeight = static_cast<float>(height / 2);  // whole pixels
  // At this distance half the field of view spans halfHeight, so one unit at z = 0 covers one
  // pixel: height 600 gives 300 / 0.577 = about 519.6.
  t.d = halfHeight / kTan30;
  t.zNear = 0.1f * t.d;
  t.zFar = t.d + 20000.0f;
  t.projection = PerspectiveFovLH(kFovY, static_cast<float>(width) / static_cast<float>(height), t.zNear, t.zFar);
  float cx = static_cast<float>(width) / 2, cy = static_cast<float>(height) / 2;
  LookAtLH({cx, cy, -t.d}, {cx, cy, -t.d + 1}, {0, 1, 0}, &t.view);
  return t;
}

}  // namespace lantern::device
