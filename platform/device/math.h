// device/math.h — vectors and 4x4 matrices in Direct3D 9's conventions.
//
// Row vectors multiplied on the left (p' = p * M), translation in the fourth
// row, matrices stored row by row, left-handed space. All arithmetic is in
// 32-bit floats, as Direct3D 9 computes them.
#ifndef LANTERN_DEVICE_MATH_H
#define LANTERN_DEVICE_MATH_H

#include <cmath>

namespace lantern::device {

struct Float3 {
  float x = 0, y = 0, z = 0;
};

struct Float4 {
  float x = 0, y = 0, z = 0, w = 0;
};

inline Float3 operator-(Float3 a, Float3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
inline Float3 operator+(Float3 a, Float3 b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
inline Float3 operator*(Float3 a, float s) { return {a.x * s, a.y * s, a.z * s}; }
inline float Dot(Float3 a, Float3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
inline Float3 Cross(Float3 a, Float3 b) {
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
inline float Length(Float3 a) { return std::sqrt(Dot(a, a)); }
// a / |a|; the zero vector stays zero.
inline Float3 Normalize(Float3 a) {
  float len = Length(a);
  return len > 0 ? a * (1.0f / len) : a;
}

// m[row][column]; p' = p * M with p a row vector.
struct Matrix {
  float m[4][4] = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}};
};

Matrix Multiply(const Matrix& a, const Matrix& b);  // a first, then b
Matrix Transpose(const Matrix& a);
Float4 Transform(Float4 p, const Matrix& m);         // p * m
Float3 TransformPoint(Float3 p, const Matrix& m);    // (p, 1) * m, w dropped
Float3 TransformVector(Float3 v, const Matrix& m);   // (v, 0) * m

// Left-handed look-at view matrix with the camera axes in the columns of the
// upper 3x3. Returns false (and leaves `out` alone) when eye and target
// coincide or the view direction is parallel to up.
bool LookAtLH(Float3 eye, Float3 target, Float3 up, Matrix* out);

// Left-handed perspective projection, field-of-view form: w_clip = z_view,
// z/w from 0 at the near plane to 1 at the far plane.
Matrix PerspectiveFovLH(float fovY, float aspect, float zNear, float zFar);

// Left-handed orthographic projection (D3DXMatrixOrthoLH): view-space x and
// y of -w/2..w/2 and -h/2..h/2 fill the target, z from 0 at zNear to 1 at zFar.
Matrix OrthographicLH(float width, float height, float zNear, float zFar);

// Building blocks of local-to-world transforms, in Direct3D 9's conventions.
Matrix Translation(Float3 t);
Matrix Scaling(Float3 s);
// Turns by `angle` radians about the unit `axis`, clockwise looking along the
// axis toward the origin (D3DXMatrixRotationAxis).
Matrix RotationAxis(Float3 axis, float angle);

// True when all sixteen entries are finite.
bool IsFinite(const Matrix& m);

// The defaults a drawing target of this size gets: d = (H/2) / tan 30 deg with
// H/2 in whole pixels, near 0.1 d, far d + 20000, field of view 60 degrees;
// the camera at (W/2, H/2, -d) looking along +z.
struct TargetDefaults {
  float d = 0;
  float zNear = 0;
  float zFar = 0;
  Matrix view;
  Matrix projection;
};
TargetDefaults DefaultsForTarget(int width, int height);

}  // namespace lantern::device

#endif  // LANTERN_DEVICE_MATH_H
