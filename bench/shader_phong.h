// bench/shader_phong.h — the demo's per-pixel spot-light Phong computation,
// once as a ps_2_0 program and once as plain C++, over the same
// structure-of-arrays pixel data. Used by the benchmark and by the
// interpreter's tests (which check that both give the same colours).
#ifndef LANTERN_BENCH_SHADER_PHONG_H
#define LANTERN_BENCH_SHADER_PHONG_H

#include <cmath>
#include <cstdint>
#include <vector>

namespace lantern::bench {

// t0.xyz world normal, t1.xyz world position; c0 light position, c1 light
// direction (unit), c2 light diffuse, c3 ambient sum, c4 camera position,
// c5 (cos of half the outer cone, 1 / (cos inner - cos outer), falloff,
// specular power), c6 attenuation (a0, a1, a2), c7 specular colour.
inline constexpr const char* kPhongPixelProgram = R"(ps_2_0
def c8, 0, 1, 0, 0
dcl t0.xyz
dcl t1.xyz
nrm r0.xyz, t0
add r1.xyz, c0, -t1
dp3 r2.x, r1, r1
rsq r2.y, r2.x
mul r1.xyz, r1, r2.y
rcp r2.z, r2.y
mad r3.x, c6.y, r2.z, c6.x
mad r3.x, c6.z, r2.x, r3.x
rcp r3.x, r3.x
dp3 r3.y, -r1, c1
add r3.z, r3.y, -c5.x
mul_sat r3.z, r3.z, c5.y
pow r3.z, r3.z, c5.z
mul r3.x, r3.x, r3.z
dp3_sat r4.x, r0, r1
add r5.xyz, c4, -t1
nrm r6.xyz, r5
add r5.xyz, r6, r1
nrm r6.xyz, r5
dp3_sat r4.y, r0, r6
pow r4.z, r4.y, c5.w
mul r7.xyz, c2, r4.x
mad r7.xyz, c7, r4.z, r7
mad r7.xyz, r7, r3.x, c3
mov r7.w, c8.y
mov oC0, r7
)";

struct PhongConstants {
  float c[8][4] = {
      {0.0f, 0.0f, 400.0f, 1.0f},      // light position
      {0.0f, 0.0f, -1.0f, 0.0f},       // light direction
      {1.0f, 1.0f, 1.0f, 1.0f},        // diffuse
      {0.15f, 0.15f, 0.15f, 1.0f},     // ambient
      {0.0f, 200.0f, -600.0f, 1.0f},   // camera
      {0.906307787f, 1.0f / (0.984807753f - 0.906307787f), 1.0f, 20.0f},  // cones 50 and 20 degrees
      {1.0f, 0.0005f, 0.0f, 0.0f},     // attenuation
      {0.6f, 0.6f, 0.6f, 1.0f},        // specular
  };
};

// Pixel data as the rasteriser would hand it over: one array per component.
struct PhongPixels {
  int count = 0;
  std::vector<float> nx, ny, nz, px, py, pz;     // inputs
  std::vector<float> r, g, b, a;                 // output colour

  explicit PhongPixels(int w, int h) : count(w * h) {
    for (auto* v : {&nx, &ny, &nz, &px, &py, &pz, &r, &g, &b, &a}) v->assign(static_cast<std::size_t>(count), 0.0f);
    // A patch of a gently curved surface facing the light, in 2x2 quads:
    // pixel (x, y) of quad q sits at lane 4q + (y & 1) * 2 + (x & 1).
    int lane = 0;
    for (int qy = 0; qy < h; qy += 2)
      for (int qx = 0; qx < w; qx += 2)
        for (int k = 0; k < 4; ++k, ++lane) {
          const int x = qx + (k & 1), y = qy + (k >> 1);
          const float u = (static_cast<float>(x) / w - 0.5f) * 2.0f, v = (static_cast<float>(y) / h - 0.5f) * 2.0f;
          nx[lane] = u * 0.3f;
          ny[lane] = v * 0.3f;
          nz[lane] = 1.0f;
          px[lane] = u * 150.0f;
          py[lane] = v * 150.0f;
          pz[lane] = -20.0f * (u * u + v * v);
        }
  }
};

// The same computation in plain C++, pixel by pixel.
inline void PhongNative(const PhongConstants& k, PhongPixels& p) {
  const float* const* c = nullptr;
  (void)c;
  const auto& L = k.c[0];
  const auto& D = k.c[1];
  const auto& diffuse = k.c[2];
  const auto& ambient = k.c[3];
  const auto& eye = k.c[4];
  const auto& spot = k.c[5];
  const auto& att = k.c[6];
  const auto& spec = k.c[7];
  for (int i = 0; i < p.count; ++i) {
    const float n2 = p.nx[i] * p.nx[i] + p.ny[i] * p.ny[i] + p.nz[i] * p.nz[i];
    const float ni = 1.0f / std::sqrt(n2);
    const float nx = p.nx[i] * ni, ny = p.ny[i] * ni, nz = p.nz[i] * ni;
    float lx = L[0] - p.px[i], ly = L[1] - p.py[i], lz = L[2] - p.pz[i];
    const float d2 = lx * lx + ly * ly + lz * lz;
    const float di = 1.0f / std::sqrt(d2);
    lx *= di;
    ly *= di;
    lz *= di;
    const float d = 1.0f / di;
    const float attenuation = 1.0f / (att[2] * d2 + (att[1] * d + att[0]));
    const float cosAngle = -lx * D[0] + -ly * D[1] + -lz * D[2];
    float s = (cosAngle - spot[0]) * spot[1];
    s = s < 0.0f ? 0.0f : (s > 1.0f ? 1.0f : s);
    const float spotFactor = std::pow(s, spot[2]);
    const float scale = attenuation * spotFactor;
    float ndl = nx * lx + ny * ly + nz * lz;
    ndl = ndl < 0.0f ? 0.0f : (ndl > 1.0f ? 1.0f : ndl);
    float vx = eye[0] - p.px[i], vy = eye[1] - p.py[i], vz = eye[2] - p.pz[i];
    const float vi = 1.0f / std::sqrt(vx * vx + vy * vy + vz * vz);
    vx = vx * vi + lx;
    vy = vy * vi + ly;
    vz = vz * vi + lz;
    const float hi = 1.0f / std::sqrt(vx * vx + vy * vy + vz * vz);
    float ndh = nx * vx * hi + ny * vy * hi + nz * vz * hi;
    ndh = ndh < 0.0f ? 0.0f : (ndh > 1.0f ? 1.0f : ndh);
    const float specular = std::pow(ndh, spot[3]);
    p.r[i] = (spec[0] * specular + diffuse[0] * ndl) * scale + ambient[0];
    p.g[i] = (spec[1] * specular + diffuse[1] * ndl) * scale + ambient[1];
    p.b[i] = (spec[2] * specular + diffuse[2] * ndl) * scale + ambient[2];
    p.a[i] = 1.0f;
  }
}

}  // namespace lantern::bench

#endif  // LANTERN_BENCH_SHADER_PHONG_H
