// device/raster.cpp — homogeneous clipping, triangle setup and the quad rasterizer.
//
// Rules (Direct3D 9's): clip before the divide; screen
// x = X + (1 + x/w) W/2, y = Y + (1 - y/w) H/2, depth = MinZ + z/w (MaxZ - MinZ);
// pixel (i, j) is covered when the point (i, j) is inside the triangle, a
// point exactly on an edge only when the edge is a top or a left edge.
#include "device/raster.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#if defined(__SSE2__)
#include <immintrin.h>
#endif
// Coverage four pixels a register where the processor has AVX2 (chosen at
// start); the same edge values and tests as the portable path.
#if defined(__x86_64__) && defined(__SSE2__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_ADDRESS__)
#define LANTERN_RASTER_AVX2 1
#endif

namespace lantern::device {
namespace {

using detail::CoveragePath;

CoveragePath CpuCoverage() {
#ifdef LANTERN_RASTER_AVX2
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512dq") &&
      __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("popcnt")) {
    return CoveragePath::Avx512;
  }
  if (__builtin_cpu_supports("avx2")) return CoveragePath::Avx2;
#endif
  return CoveragePath::Portable;
}

const CoveragePath kBestCoverage = CpuCoverage();
std::atomic<CoveragePath> g_coverage{kBestCoverage};

// >>clipping

constexpr int kPlanes = 7;
constexpr int kMaxPolygon = 3 + kPlanes;
constexpr float kMinW = 1e-5f;
// The largest screen coordinate, in pixels, that is converted to fixed point:
// far past the guard band, small enough that edge products fit 64 bits.
constexpr float kMaxScreen = 1 << 20;

// Signed distance of a clip-space position to plane `p`; >= 0 is inside.
inline float PlaneDistance(int p, const float* v) {
  const float g = Rasterizer::kGuardBand;
  switch (p) {
    case 0: return v[2];             // near: z >= 0
    case 1: return v[3] - v[2];      // far: z <= w
    case 2: return v[3] - kMinW;     // w > 0
    case 3: return g * v[3] - v[0];  // guard band, right
    case 4: return g * v[3] + v[0];  // left
    case 5: return g * v[3] - v[1];  // top
    default: return g * v[3] + v[1]; // bottom
  }
}

// Moves a clip-space position along one axis onto plane `p`.
inline void OntoPlane(int p, float* v) {
  const float g = Rasterizer::kGuardBand;
  switch (p) {
    case 0: v[2] = 0; break;
    case 1: v[2] = v[3]; break;
    case 2: v[3] = kMinW; break;
    case 3: v[0] = g * v[3]; break;
    case 4: v[0] = -g * v[3]; break;
    case 5: v[1] = g * v[3]; break;
    default: v[1] = -g * v[3]; break;
  }
}

inline bool Finite4(const float* v) {
  return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]) && std::isfinite(v[3]);
}

// Bit p set: the vertex is outside plane p; bit kNotFinite: a coordinate is
// infinite or NaN (the other bits then mean nothing).
constexpr unsigned kNotFinite = 1u << 7;
inline unsigned Outcode(const float* v) {
#if defined(__SSE2__)
  // The seven distances as PlaneDistance makes them (a - b is a + -b, exactly).
  const float gw = Rasterizer::kGuardBand * v[3];
  // z - 0, w - z, w - kMinW, g w - x; then g w + x, g w - y, g w + y
  const __m128 first = _mm_sub_ps(_mm_setr_ps(v[2], v[3], v[3], gw), _mm_setr_ps(0.0f, v[2], kMinW, v[0]));
  const __m128 second = _mm_add_ps(_mm_set1_ps(gw), _mm_setr_ps(v[0], -v[1], v[1], 0.0f));
  const __m128 zero = _mm_setzero_ps();
  const __m128 p = _mm_loadu_ps(v);
  const __m128 none = _mm_sub_ps(p, p);  // 0 where finite, NaN where not
  const unsigned code = static_cast<unsigned>(_mm_movemask_ps(_mm_cmpnge_ps(first, zero))) |
                        static_cast<unsigned>(_mm_movemask_ps(_mm_cmpnge_ps(second, zero))) << 4;
  return (code & 0x7Fu) | (_mm_movemask_ps(_mm_cmpunord_ps(none, none)) != 0 ? kNotFinite : 0u);
#else
  unsigned code = 0;
  for (int p = 0; p < kPlanes; ++p) {
    if (!(PlaneDistance(p, v) >= 0)) code |= 1u << p;
  }
  return code | (Finite4(v) ? 0u : kNotFinite);
#endif
}

}  // namespace

CoveragePath detail::BestCoverage() { return kBestCoverage; }

CoveragePath detail::UseCoverage(CoveragePath path) { return g_coverage.exchange(std::min(path, kBestCoverage)); }

void Rasterizer::Begin(const Viewport& viewport, const float* depth, int depthPitch, int varyingFloats,
                       QuadSink* sink, int rowBegin, int rowEnd) {
  viewport_ = viewport;
  rowBegin_ = std::max(rowBegin, viewport.y);
  rowEnd_ = std::min(rowEnd, viewport.y + viewport.height);
  depth_ = depth;
  depthPitch_ = depthPitch;
  varyingFloats_ = std::clamp(varyingFloats, 0, kMaxVaryingFloats);
  sink_ = sink;
  batch_.count = 0;
  batch_.varyingFloats = varyingFloats_;
}

void Rasterizer::End() {
  if (batch_.count > 0 && sink_ != nullptr) sink_->Flush(batch_);
  batch_.count = 0;
}

bool Rasterizer::Rejects(const float* v0, const float* v1, const float* v2) {
  const unsigned c0 = Outcode(v0), c1 = Outcode(v1), c2 = Outcode(v2);
  return ((c0 | c1 | c2) & kNotFinite) != 0 || (c0 & c1 & c2) != 0;
}


// A triangle's corners snapped to the subpixel grid, clockwise on screen, and
// the pixels whose centres it can cover.
struct Rasterizer::Corners {
  int64_t X[3], Y[3];
  int order[3] = {0, 1, 2};  // the vertex each corner is, of the three given
  bool backFace = false;     // the vertices as given run counter-clockwise
  int minX = 0, minY = 0, maxX = -1, maxY = -1;  // trimmed to the viewport and band
};

// Edge k runs from corner k to corner k+1. E(P) = (B-A) x (P-A) is > 0 inside.
// A point on a top edge (horizontal, running right) or a left edge (running
// up) is inside, so those edges test E >= 0, the others E > 0: both as
// E + bias > 0, stored as E + bias - 1 >= 0.
struct Rasterizer::Edges {
  int64_t e[3];         // at the top-left pixel of the first quad (qx0, qy0)
  int64_t stepX[3];     // one pixel right
  int64_t stepY[3];     // one pixel down
  int64_t off[3][4];    // pixel i of a quad from its top-left pixel
  int qx0 = 0, qy0 = 0;
  int minX = 0, minY = 0, maxX = 0, maxY = 0;
};

// Attribute planes f(x, y) = f0 + A (x - x0) + B (y - y0) from the snapped
// positions: depth, 1/w, then each varying / w. Made at the first covered quad,
// so a triangle that covers no pixel costs no division.
struct Rasterizer::Planes {
  const Corners* corners = nullptr;
  const float* const* attributes = nullptr;
  const float* const* clip = nullptr;  // set: the varyings are to be divided from these
  bool ready = false;
  float x0 = 0, y0 = 0;
  float values[(2 + kMaxVaryingFloats) * 3];
};

void Rasterizer::DrawTriangle(const float* v0, const float* v1, const float* v2, CullMode cull) {
  const unsigned c0 = Outcode(v0), c1 = Outcode(v1), c2 = Outcode(v2);
  if (((c0 | c1 | c2) & kNotFinite) != 0) return;  // a program wrote inf or NaN
  if ((c0 & c1 & c2) != 0) return;  // wholly outside one plane (Rejects)
  if ((c0 | c1 | c2) == 0) {
    const float* const clip[3] = {v0, v1, v2};
    DrawInside(clip, cull);
    return;
  }

  // Sutherland-Hodgman against each plane some vertex is outside of.
  const int floats = 4 + varyingFloats_;
  float polygon[2][kMaxPolygon][kMaxVertexFloats];
  int count = 3;
  std::memcpy(polygon[0][0], v0, sizeof(float) * floats);
  std::memcpy(polygon[0][1], v1, sizeof(float) * floats);
  std::memcpy(polygon[0][2], v2, sizeof(float) * floats);
  int cur = 0;
  const unsigned planes = c0 | c1 | c2;
  for (int p = 0; p < kPlanes && count >= 3; ++p) {
    if ((planes & (1u << p)) == 0) continue;
    int out = 0;
    for (int i = 0; i < count; ++i) {
      const float* a = polygon[cur][i];
      const float* b = polygon[cur][(i + 1) % count];
      float da = PlaneDistance(p, a), db = PlaneDistance(p, b);
      bool ina = da >= 0, inb = db >= 0;
      if (ina) std::memcpy(polygon[1 - cur][out++], a, sizeof(float) * floats);
      if (ina != inb) {
        // Interpolate from the inside vertex so shared edges clip identically.
        const float* from = ina ? a : b;
        const float* to = ina ? b : a;
        float dFrom = ina ? da : db, dTo = ina ? db : da;
        // Weighted by t and 1 - t, each from its own distance: with t near 1
        // between far-apart points, from + t (to - from) cancels to nothing.
        float t = dFrom / (dFrom - dTo), u = dTo / (dTo - dFrom);
        float* o = polygon[1 - cur][out++];
        for (int f = 0; f < floats; ++f) o[f] = from[f] * u + to[f] * t;
        // Rounding (t near 1 between far-apart points) must not leave the new
        // point behind the eye or outside the plane: between two points in
        // front it stays in front, and it is put on the plane exactly.
        if (from[3] >= kMinW && to[3] >= kMinW) o[3] = std::max(o[3], kMinW);
        OntoPlane(p, o);
      }
    }
    count = out;
    cur = 1 - cur;
  }
  if (count < 3) return;

  // Divide and map to the viewport: x, y, depth, 1/w, then varyings / w.
  const float halfW = viewport_.width * 0.5f, halfH = viewport_.height * 0.5f;
  float screen[kMaxPolygon][kMaxVertexFloats];
  for (int i = 0; i < count; ++i) {
    const float* c = polygon[cur][i];
    float iw = 1.0f / c[3];
    float* s = screen[i];
    s[0] = viewport_.x + (1.0f + c[0] * iw) * halfW;
    s[1] = viewport_.y + (1.0f - c[1] * iw) * halfH;
    s[2] = viewport_.minZ + c[2] * iw * (viewport_.maxZ - viewport_.minZ);
    s[3] = iw;
    for (int f = 0; f < varyingFloats_; ++f) s[4 + f] = c[4 + f] * iw;
    // Only finite positions within reach become fixed point: a point past
    // them (a program's values overflowing while clipped) drops the triangle.
    if (!Finite4(s) || !(std::fabs(s[0]) <= kMaxScreen) || !(std::fabs(s[1]) <= kMaxScreen)) return;
  }
  for (int i = 1; i + 1 < count; ++i) {
    const int index[3] = {0, i, i + 1};
    Corners t;
    for (int k = 0; k < 3; ++k) {
      t.X[k] = Snap(screen[index[k]][0]);
      t.Y[k] = Snap(screen[index[k]][1]);
    }
    if (!Orient(t, cull)) continue;
    const float* const attributes[3] = {screen[index[0]] + 2, screen[index[1]] + 2, screen[index[2]] + 2};
    SetupAndRaster(t, attributes, nullptr);
  }
}

// >>setup and raster

// The winding, the cull and the box of pixel centres, from the snapped
// corners; false when nothing is drawn. A back face that is drawn has its
// last two corners swapped, so every drawn triangle runs clockwise.
__attribute__((always_inline)) inline bool Rasterizer::Orient(Corners& t, CullMode cull) const {
  // Without branches on the corners (they are much the same for a model's
  // triangles, so a branch would guess wrong about as often as right).
  int64_t* X = t.X;
  int64_t* Y = t.Y;
  // s > 0: clockwise on screen (y grows downward), a front face.
  const int64_t s = (X[1] - X[0]) * (Y[2] - Y[0]) - (X[2] - X[0]) * (Y[1] - Y[0]);
  const bool back = s < 0;
  t.backFace = back;
  const bool drawn = (s != 0) & (back ? cull != CullMode::CounterClockwise : cull != CullMode::Clockwise);
  const int64_t x1 = back ? X[2] : X[1], x2 = back ? X[1] : X[2];
  const int64_t y1 = back ? Y[2] : Y[1], y2 = back ? Y[1] : Y[2];
  X[1] = x1;
  X[2] = x2;
  Y[1] = y1;
  Y[2] = y2;
  t.order[1] = back ? 2 : 1;
  t.order[2] = back ? 1 : 2;
  auto lesser = [](int64_t a, int64_t b) { return a < b ? a : b; };
  auto greater = [](int64_t a, int64_t b) { return a < b ? b : a; };
  // Pixels whose centres can be inside, trimmed to the viewport and band.
  const int64_t minXf = lesser(X[0], lesser(x1, x2)), maxXf = greater(X[0], greater(x1, x2));
  const int64_t minYf = lesser(Y[0], lesser(y1, y2)), maxYf = greater(Y[0], greater(y1, y2));
  const int64_t one = 1 << kSubpixelBits;
  t.minX = std::max(static_cast<int>((minXf + one - 1) >> kSubpixelBits), viewport_.x);
  t.minY = std::max(static_cast<int>((minYf + one - 1) >> kSubpixelBits), rowBegin_);
  t.maxX = std::min(static_cast<int>(maxXf >> kSubpixelBits), viewport_.x + viewport_.width - 1);
  t.maxY = std::min(static_cast<int>(maxYf >> kSubpixelBits), rowEnd_ - 1);
  return drawn & (t.minX <= t.maxX) & (t.minY <= t.maxY);
}

// A triangle wholly inside the clip volume: mapped to the viewport and
// snapped first; its depth is mapped when it is drawn, its varyings divided
// only when it covers a pixel.
void Rasterizer::DrawInside(const float* const clip[3], CullMode cull) {
  const float halfW = viewport_.width * 0.5f, halfH = viewport_.height * 0.5f;
  float iw[4], depth[4];
  Corners t;
#if defined(__SSE2__)
  // The three vertices side by side (lane 3 a spare, w = 1), each value made
  // by the operations of the scalar form below, in its order.
  __m128 x = _mm_loadu_ps(clip[0]), y = _mm_loadu_ps(clip[1]), z = _mm_loadu_ps(clip[2]);
  __m128 w = _mm_set1_ps(1.0f);
  _MM_TRANSPOSE4_PS(x, y, z, w);
  const __m128 one = _mm_set1_ps(1.0f);
  const __m128 inverse = _mm_div_ps(one, w);
  const __m128 sx = _mm_add_ps(_mm_set1_ps(static_cast<float>(viewport_.x)),
                               _mm_mul_ps(_mm_add_ps(one, _mm_mul_ps(x, inverse)), _mm_set1_ps(halfW)));
  const __m128 sy = _mm_add_ps(_mm_set1_ps(static_cast<float>(viewport_.y)),
                               _mm_mul_ps(_mm_sub_ps(one, _mm_mul_ps(y, inverse)), _mm_set1_ps(halfH)));
  // Only positions within reach become fixed point.
  const __m128 magnitude = _mm_set1_ps(-0.0f), reach = _mm_set1_ps(kMaxScreen);
  const int near = _mm_movemask_ps(_mm_cmple_ps(_mm_andnot_ps(magnitude, sx), reach)) &
                   _mm_movemask_ps(_mm_cmple_ps(_mm_andnot_ps(magnitude, sy), reach));
  if ((near & 7) != 7) return;
  // Snap, as Snap: toward zero, then one more where the rest is half or more.
  auto snap = [](__m128 v, int64_t* out) {
    const __m128 scaled = _mm_mul_ps(v, _mm_set1_ps(1 << kSubpixelBits));
    __m128i whole = _mm_cvttps_epi32(scaled);
    const __m128 rest = _mm_sub_ps(scaled, _mm_cvtepi32_ps(whole));
    whole = _mm_sub_epi32(whole, _mm_castps_si128(_mm_cmpge_ps(rest, _mm_set1_ps(0.5f))));
    whole = _mm_add_epi32(whole, _mm_castps_si128(_mm_cmple_ps(rest, _mm_set1_ps(-0.5f))));
    alignas(16) int32_t lanes[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes), whole);
    for (int i = 0; i < 3; ++i) out[i] = lanes[i];
  };
  snap(sx, t.X);
  snap(sy, t.Y);
  if (!Orient(t, cull)) return;
  _mm_storeu_ps(iw, inverse);
  _mm_storeu_ps(depth, _mm_add_ps(_mm_set1_ps(viewport_.minZ),
                                  _mm_mul_ps(_mm_mul_ps(z, inverse), _mm_set1_ps(viewport_.maxZ - viewport_.minZ))));
#else
  for (int i = 0; i < 3; ++i) {
    const float* c = clip[i];
    iw[i] = 1.0f / c[3];
    const float x = viewport_.x + (1.0f + c[0] * iw[i]) * halfW;
    const float y = viewport_.y + (1.0f - c[1] * iw[i]) * halfH;
    // Only positions within reach become fixed point.
    if (!(std::fabs(x) <= kMaxScreen) || !(std::fabs(y) <= kMaxScreen)) return;
    t.X[i] = Snap(x);
    t.Y[i] = Snap(y);
  }
  if (!Orient(t, cull)) return;
  for (int i = 0; i < 3; ++i) depth[i] = viewport_.minZ + clip[i][2] * iw[i] * (viewport_.maxZ - viewport_.minZ);
#endif
  float rows[3][2];  // depth and 1/w: the varyings are divided from clip when needed
  for (int i = 0; i < 3; ++i) {
    if (!std::isfinite(depth[i])) return;
    rows[i][0] = depth[i];
    rows[i][1] = iw[i];
  }
  const float* const attributes[3] = {rows[0], rows[1], rows[2]};
  SetupAndRaster(t, attributes, clip);
}

bool Rasterizer::PrepareCorner(const float* clip, const Viewport& viewport, Corner& out) {
  if (Outcode(clip) != 0) return false;
  const float halfW = viewport.width * 0.5f, halfH = viewport.height * 0.5f;
  const float iw = 1.0f / clip[3];
  const float x = viewport.x + (1.0f + clip[0] * iw) * halfW;
  const float y = viewport.y + (1.0f - clip[1] * iw) * halfH;
  if (!(std::fabs(x) <= kMaxScreen) || !(std::fabs(y) <= kMaxScreen)) return false;
  const float depth = viewport.minZ + clip[2] * iw * (viewport.maxZ - viewport.minZ);
  if (!std::isfinite(depth)) return false;
  out.x = static_cast<int32_t>(Snap(x));
  out.y = static_cast<int32_t>(Snap(y));
  out.inverseW = iw;
  out.depth = depth;
  return true;
}

#ifdef LANTERN_RASTER_AVX2
#pragma GCC push_options
#pragma GCC target("avx2")
namespace {
// PrepareCorners' loop eight vertices at a time (the same operations, wider);
// returns the vertices done, a multiple of eight.
int PrepareCornersAvx2(const float* const position[4], int n, const Viewport& viewport,
                       Rasterizer::Corner* out, uint8_t* prepared) {
  const __m256 zero = _mm256_setzero_ps(), one = _mm256_set1_ps(1.0f), minW = _mm256_set1_ps(kMinW);
  const __m256 guard = _mm256_set1_ps(Rasterizer::kGuardBand), magnitude = _mm256_set1_ps(-0.0f);
  const __m256 reach = _mm256_set1_ps(kMaxScreen), infinity = _mm256_set1_ps(INFINITY);
  const __m256 hw = _mm256_set1_ps(viewport.width * 0.5f), hh = _mm256_set1_ps(viewport.height * 0.5f);
  const __m256 left = _mm256_set1_ps(static_cast<float>(viewport.x));
  const __m256 top = _mm256_set1_ps(static_cast<float>(viewport.y));
  const __m256 nearZ = _mm256_set1_ps(viewport.minZ), range = _mm256_set1_ps(viewport.maxZ - viewport.minZ);
  const __m256 grid = _mm256_set1_ps(1 << Rasterizer::kSubpixelBits), half = _mm256_set1_ps(0.5f);
  const __m256 minusHalf = _mm256_set1_ps(-0.5f);
  auto ge = [&](__m256 v) { return _mm256_cmp_ps(v, zero, _CMP_GE_OQ); };
  auto finite = [&](__m256 v) { return _mm256_cmp_ps(_mm256_andnot_ps(magnitude, v), infinity, _CMP_LT_OQ); };
  auto within = [&](__m256 v) { return _mm256_cmp_ps(_mm256_andnot_ps(magnitude, v), reach, _CMP_LE_OQ); };
  auto snap = [&](__m256 v) {
    const __m256 scaled = _mm256_mul_ps(v, grid);
    const __m256i whole = _mm256_cvttps_epi32(scaled);
    const __m256 rest = _mm256_sub_ps(scaled, _mm256_cvtepi32_ps(whole));
    return _mm256_add_epi32(_mm256_sub_epi32(whole, _mm256_castps_si256(_mm256_cmp_ps(rest, half, _CMP_GE_OQ))),
                            _mm256_castps_si256(_mm256_cmp_ps(rest, minusHalf, _CMP_LE_OQ)));
  };
  int i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 x = _mm256_loadu_ps(position[0] + i), y = _mm256_loadu_ps(position[1] + i),
                 z = _mm256_loadu_ps(position[2] + i), w = _mm256_loadu_ps(position[3] + i);
    const __m256 gw = _mm256_mul_ps(guard, w);
    __m256 ok = _mm256_and_ps(_mm256_and_ps(finite(x), finite(y)), _mm256_and_ps(finite(z), finite(w)));
    ok = _mm256_and_ps(ok, _mm256_and_ps(ge(_mm256_sub_ps(z, zero)), ge(_mm256_sub_ps(w, z))));
    ok = _mm256_and_ps(ok, _mm256_and_ps(ge(_mm256_sub_ps(w, minW)), ge(_mm256_sub_ps(gw, x))));
    ok = _mm256_and_ps(ok, _mm256_and_ps(ge(_mm256_add_ps(gw, x)), ge(_mm256_sub_ps(gw, y))));
    ok = _mm256_and_ps(ok, ge(_mm256_add_ps(gw, y)));
    const __m256 iw = _mm256_div_ps(one, w);
    const __m256 sx = _mm256_add_ps(left, _mm256_mul_ps(_mm256_add_ps(one, _mm256_mul_ps(x, iw)), hw));
    const __m256 sy = _mm256_add_ps(top, _mm256_mul_ps(_mm256_sub_ps(one, _mm256_mul_ps(y, iw)), hh));
    ok = _mm256_and_ps(ok, _mm256_and_ps(within(sx), within(sy)));
    const __m256 depth = _mm256_add_ps(nearZ, _mm256_mul_ps(_mm256_mul_ps(z, iw), range));
    ok = _mm256_and_ps(ok, finite(depth));
    // Each 128-bit half transposed: corners i..i+3 in the low halves, i+4..i+7 in the high.
    const __m256 c0 = _mm256_castsi256_ps(snap(sx)), c1 = _mm256_castsi256_ps(snap(sy));
    const __m256 t0 = _mm256_unpacklo_ps(c0, c1), t1 = _mm256_unpackhi_ps(c0, c1);
    const __m256 t2 = _mm256_unpacklo_ps(iw, depth), t3 = _mm256_unpackhi_ps(iw, depth);
    const __m256 r0 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0));
    const __m256 r1 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2));
    const __m256 r2 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0));
    const __m256 r3 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(3, 2, 3, 2));
    float* o = reinterpret_cast<float*>(out + i);
    _mm256_storeu_ps(o, _mm256_permute2f128_ps(r0, r1, 0x20));
    _mm256_storeu_ps(o + 8, _mm256_permute2f128_ps(r2, r3, 0x20));
    _mm256_storeu_ps(o + 16, _mm256_permute2f128_ps(r0, r1, 0x31));
    _mm256_storeu_ps(o + 24, _mm256_permute2f128_ps(r2, r3, 0x31));
    const int bits = _mm256_movemask_ps(ok);
    for (int k = 0; k < 8; ++k) prepared[i + k] = static_cast<uint8_t>((bits >> k) & 1);
  }
  _mm256_zeroupper();
  return i;
}
}  // namespace
#pragma GCC pop_options
#endif

void Rasterizer::PrepareCorners(const float* const position[4], int n, const Viewport& viewport, Corner* out,
                                uint8_t* prepared) {
  int i = 0;
#ifdef LANTERN_RASTER_AVX2
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2) i = PrepareCornersAvx2(position, n, viewport, out, prepared);
#endif
#if defined(__SSE2__)
  // Four vertices at a time, each value made by PrepareCorner's operations in
  // its order: Outcode's seven distances and finite test, 1/w, the mapping,
  // the reach, the depth and Snap as DrawInside's.
  const float halfW = viewport.width * 0.5f, halfH = viewport.height * 0.5f;
  const __m128 zero = _mm_setzero_ps(), one = _mm_set1_ps(1.0f), minW = _mm_set1_ps(kMinW);
  const __m128 guard = _mm_set1_ps(kGuardBand), magnitude = _mm_set1_ps(-0.0f), reach = _mm_set1_ps(kMaxScreen);
  const __m128 hw = _mm_set1_ps(halfW), hh = _mm_set1_ps(halfH);
  const __m128 left = _mm_set1_ps(static_cast<float>(viewport.x)), top = _mm_set1_ps(static_cast<float>(viewport.y));
  const __m128 nearZ = _mm_set1_ps(viewport.minZ), range = _mm_set1_ps(viewport.maxZ - viewport.minZ);
  const __m128 grid = _mm_set1_ps(1 << kSubpixelBits), half = _mm_set1_ps(0.5f), minusHalf = _mm_set1_ps(-0.5f);
  const __m128 infinity = _mm_set1_ps(INFINITY);
  auto snap = [&](__m128 v) {
    const __m128 scaled = _mm_mul_ps(v, grid);
    const __m128i whole = _mm_cvttps_epi32(scaled);
    const __m128 rest = _mm_sub_ps(scaled, _mm_cvtepi32_ps(whole));
    return _mm_add_epi32(_mm_sub_epi32(whole, _mm_castps_si128(_mm_cmpge_ps(rest, half))),
                         _mm_castps_si128(_mm_cmple_ps(rest, minusHalf)));
  };
  auto finite = [&](__m128 v) { return _mm_cmplt_ps(_mm_andnot_ps(magnitude, v), infinity); };
  for (; i + 4 <= n; i += 4) {
    const __m128 x = _mm_loadu_ps(position[0] + i), y = _mm_loadu_ps(position[1] + i),
                 z = _mm_loadu_ps(position[2] + i), w = _mm_loadu_ps(position[3] + i);
    const __m128 gw = _mm_mul_ps(guard, w);
    __m128 ok = _mm_and_ps(_mm_and_ps(finite(x), finite(y)), _mm_and_ps(finite(z), finite(w)));
    ok = _mm_and_ps(ok, _mm_cmpge_ps(_mm_sub_ps(z, zero), zero));
    ok = _mm_and_ps(ok, _mm_cmpge_ps(_mm_sub_ps(w, z), zero));
    ok = _mm_and_ps(ok, _mm_cmpge_ps(_mm_sub_ps(w, minW), zero));
    ok = _mm_and_ps(ok, _mm_cmpge_ps(_mm_sub_ps(gw, x), zero));
    ok = _mm_and_ps(ok, _mm_cmpge_ps(_mm_add_ps(gw, x), zero));
    ok = _mm_and_ps(ok, _mm_cmpge_ps(_mm_sub_ps(gw, y), zero));
    ok = _mm_and_ps(ok, _mm_cmpge_ps(_mm_add_ps(gw, y), zero));
    const __m128 iw = _mm_div_ps(one, w);
    const __m128 sx = _mm_add_ps(left, _mm_mul_ps(_mm_add_ps(one, _mm_mul_ps(x, iw)), hw));
    const __m128 sy = _mm_add_ps(top, _mm_mul_ps(_mm_sub_ps(one, _mm_mul_ps(y, iw)), hh));
    ok = _mm_and_ps(ok, _mm_cmple_ps(_mm_andnot_ps(magnitude, sx), reach));
    ok = _mm_and_ps(ok, _mm_cmple_ps(_mm_andnot_ps(magnitude, sy), reach));
    const __m128 depth = _mm_add_ps(nearZ, _mm_mul_ps(_mm_mul_ps(z, iw), range));
    ok = _mm_and_ps(ok, finite(depth));
    // Lanes of a vertex that is not prepared hold whatever came out.
    __m128 c0 = _mm_castsi128_ps(snap(sx)), c1 = _mm_castsi128_ps(snap(sy)), c2 = iw, c3 = depth;
    _MM_TRANSPOSE4_PS(c0, c1, c2, c3);
    _mm_storeu_ps(reinterpret_cast<float*>(out + i), c0);
    _mm_storeu_ps(reinterpret_cast<float*>(out + i + 1), c1);
    _mm_storeu_ps(reinterpret_cast<float*>(out + i + 2), c2);
    _mm_storeu_ps(reinterpret_cast<float*>(out + i + 3), c3);
    const int bits = _mm_movemask_ps(ok);
    for (int k = 0; k < 4; ++k) prepared[i + k] = static_cast<uint8_t>((bits >> k) & 1);
  }
#endif
  for (; i < n; ++i) {
    const float clip[4] = {position[0][i], position[1][i], position[2][i], position[3][i]};
    prepared[i] = PrepareCorner(clip, viewport, out[i]) ? 1 : 0;
  }
}

void Rasterizer::DrawCorners(const float* v0, const float* v1, const float* v2, const Corner& c0, const Corner& c1,
                             const Corner& c2, CullMode cull) {
  const Corner* c[3] = {&c0, &c1, &c2};
  Corners t;
  for (int i = 0; i < 3; ++i) {
    t.X[i] = c[i]->x;
    t.Y[i] = c[i]->y;
  }
  if (!Orient(t, cull)) return;
  float rows[3][2];  // depth and 1/w: the varyings are divided from the vertices when needed
  for (int i = 0; i < 3; ++i) {
    rows[i][0] = c[i]->depth;
    rows[i][1] = c[i]->inverseW;
  }
  const float* const attributes[3] = {rows[0], rows[1], rows[2]};
  const float* const clip[3] = {v0, v1, v2};
  SetupAndRaster(t, attributes, clip);
}

bool Rasterizer::Culls(const Corner& c0, const Corner& c1, const Corner& c2, CullMode cull) {
  const int64_t s = (int64_t{c1.x} - c0.x) * (int64_t{c2.y} - c0.y) - (int64_t{c2.x} - c0.x) * (int64_t{c1.y} - c0.y);
  return s == 0 || (s < 0 ? cull == CullMode::CounterClockwise : cull == CullMode::Clockwise);
}

PixelBox Rasterizer::CentresBox(const Corner& c0, const Corner& c1, const Corner& c2) {
  const int32_t one = 1 << kSubpixelBits;
  return {(std::min({c0.x, c1.x, c2.x}) + one - 1) >> kSubpixelBits,
          (std::min({c0.y, c1.y, c2.y}) + one - 1) >> kSubpixelBits,
          (std::max({c0.x, c1.x, c2.x}) >> kSubpixelBits) + 1, (std::max({c0.y, c1.y, c2.y}) >> kSubpixelBits) + 1};
}

__attribute__((always_inline)) inline void Rasterizer::SetupAndRaster(const Corners& t,
                                                                       const float* const attributes[3],
                                                                       const float* const clip[3]) {
  // Only pixels of the trimmed box enter a quad's mask.
  reached_.Add({t.minX, t.minY, t.maxX + 1, t.maxY + 1});
  Edges edges;
  edges.minX = t.minX;
  edges.minY = t.minY;
  edges.maxX = t.maxX;
  edges.maxY = t.maxY;
  edges.qx0 = t.minX & ~1;
  edges.qy0 = t.minY & ~1;
  const int64_t one = 1 << kSubpixelBits;
  const int64_t px = static_cast<int64_t>(edges.qx0) << kSubpixelBits;
  const int64_t py = static_cast<int64_t>(edges.qy0) << kSubpixelBits;
  for (int k = 0; k < 3; ++k) {
    const int a = k, b = (k + 1) % 3;
    const int64_t dx = t.X[b] - t.X[a], dy = t.Y[b] - t.Y[a];
    const bool top = dy == 0 && dx > 0;
    const bool left = dy < 0;
    edges.e[k] = dx * (py - t.Y[a]) - dy * (px - t.X[a]) + ((top || left) ? 0 : -1);
    edges.stepX[k] = -dy * one;
    edges.stepY[k] = dx * one;
    for (int i = 0; i < 4; ++i) edges.off[k][i] = (i & 1) * edges.stepX[k] + (i >> 1) * edges.stepY[k];
  }
  Planes planes;
  planes.corners = &t;
  planes.attributes = attributes;
  planes.clip = clip;
  if (t.maxX <= edges.qx0 + 1 && t.maxY <= edges.qy0 + 1) {
    // The box within one quad (most triangles of a detailed model): its mask directly.
    unsigned mask = 0;
    for (int i = 0; i < 4; ++i) {
      const int64_t all = (edges.e[0] + edges.off[0][i]) | (edges.e[1] + edges.off[1][i]) |
                          (edges.e[2] + edges.off[2][i]);
      mask |= (all >= 0 ? 1u : 0u) << i;
    }
    mask &= (edges.qy0 >= t.minY ? 0x3u : 0u) | (edges.qy0 + 1 <= t.maxY ? 0xCu : 0u);
    mask &= (edges.qx0 >= t.minX ? 0x5u : 0u) | (edges.qx0 + 1 <= t.maxX ? 0xAu : 0u);
    if (mask != 0) Emit(edges.qx0, edges.qy0, mask, planes);
  } else {
    switch (g_coverage.load(std::memory_order_relaxed)) {
      case CoveragePath::Avx512: CoverAvx512(edges, planes); break;
      case CoveragePath::Avx2: CoverAvx2(edges, planes); break;
      default: Cover(edges, planes); break;
    }
  }
}

void Rasterizer::MakePlanes(Planes& planes) {
  constexpr float kScale = 1 << kSubpixelBits;
  const Corners& t = *planes.corners;
  const float* v[3] = {planes.attributes[t.order[0]], planes.attributes[t.order[1]], planes.attributes[t.order[2]]};
  const float* clip[3] = {nullptr, nullptr, nullptr};
  if (planes.clip != nullptr) {
    for (int k = 0; k < 3; ++k) clip[k] = planes.clip[t.order[k]];
  }
  // Attribute f of corner k: depth, 1/w, then the varyings / w (divided here
  // from the clip-space vertex where it is given).
  auto attribute = [&](int k, int f) { return clip[k] != nullptr && f >= 2 ? clip[k][2 + f] * v[k][1] : v[k][f]; };
  const float x0 = t.X[0] / kScale, y0 = t.Y[0] / kScale;
  const float x1 = t.X[1] / kScale - x0, y1 = t.Y[1] / kScale - y0;
  const float x2 = t.X[2] / kScale - x0, y2 = t.Y[2] / kScale - y0;
  const float invArea = 1.0f / (x1 * y2 - x2 * y1);
  int f = 0;
#if defined(__SSE2__)
  // Four planes at a time, the same operations lane by lane, stored as
  // (f0, A, B) triples.
  const __m128 vx1 = _mm_set1_ps(x1), vy1 = _mm_set1_ps(y1), vx2 = _mm_set1_ps(x2), vy2 = _mm_set1_ps(y2);
  const __m128 vInvArea = _mm_set1_ps(invArea);
  // Attributes f .. f + 3 of corner k, each made as `attribute` makes it, in
  // registers (not stored and read again: a read that spans several stores
  // waits for all of them).
  auto four = [&](int k, int f) {
    if (clip[k] == nullptr) return _mm_loadu_ps(v[k] + f);
    const __m128 divided = _mm_mul_ps(_mm_loadu_ps(clip[k] + 2 + f), _mm_set1_ps(v[k][1]));
    if (f > 0) return divided;
    return _mm_shuffle_ps(_mm_setr_ps(v[k][0], v[k][1], 0.0f, 0.0f), divided, _MM_SHUFFLE(3, 2, 1, 0));
  };
  for (; f + 4 <= 2 + varyingFloats_; f += 4) {
    const __m128 f0 = four(0, f);
    const __m128 d1 = _mm_sub_ps(four(1, f), f0), d2 = _mm_sub_ps(four(2, f), f0);
    const __m128 a = _mm_mul_ps(_mm_sub_ps(_mm_mul_ps(d1, vy2), _mm_mul_ps(d2, vy1)), vInvArea);
    const __m128 b = _mm_mul_ps(_mm_sub_ps(_mm_mul_ps(d2, vx1), _mm_mul_ps(d1, vx2)), vInvArea);
    const __m128 lo = _mm_unpacklo_ps(f0, a);  // f0 a0 f1 a1
    const __m128 hi = _mm_unpackhi_ps(f0, a);  // f2 a2 f3 a3
    const __m128 out0 = _mm_shuffle_ps(lo, _mm_shuffle_ps(b, lo, _MM_SHUFFLE(2, 2, 0, 0)), _MM_SHUFFLE(2, 0, 1, 0));
    const __m128 out1 = _mm_shuffle_ps(_mm_shuffle_ps(lo, b, _MM_SHUFFLE(1, 1, 3, 3)), hi, _MM_SHUFFLE(1, 0, 2, 0));
    const __m128 out2 = _mm_shuffle_ps(_mm_shuffle_ps(b, hi, _MM_SHUFFLE(2, 2, 2, 2)),
                                       _mm_shuffle_ps(hi, b, _MM_SHUFFLE(3, 3, 3, 3)), _MM_SHUFFLE(2, 0, 2, 0));
    _mm_storeu_ps(planes.values + f * 3, out0);      // f0 a0 b0 f1
    _mm_storeu_ps(planes.values + f * 3 + 4, out1);  // a1 b1 f2 a2
    _mm_storeu_ps(planes.values + f * 3 + 8, out2);  // b2 f3 a3 b3
  }
#endif
  for (; f < 2 + varyingFloats_; ++f) {
    const float f0 = attribute(0, f), d1 = attribute(1, f) - f0, d2 = attribute(2, f) - f0;
    planes.values[f * 3 + 0] = f0;
    planes.values[f * 3 + 1] = (d1 * y2 - d2 * y1) * invArea;
    planes.values[f * 3 + 2] = (d2 * x1 - d1 * x2) * invArea;
  }
  planes.x0 = x0;
  planes.y0 = y0;
  planes.ready = true;
  ++triangleSerial_;
}

inline void Rasterizer::Emit(int qx, int qy, unsigned mask, Planes& planes) {
  if (!planes.ready) MakePlanes(planes);
  EmitQuad(qx, qy, mask, planes.values, planes.x0, planes.y0, planes.corners->backFace);
}

namespace {

// Boxes narrower than this (pixels) have every quad of a row tested: that
// costs less than the divisions that find where the triangle starts.
constexpr int kNarrowBox = 48;
// Boxes of at most this many steps of CoverAvx512 have all their steps tested before any is emitted.
constexpr int kSmallSteps = 16;

// The first quad of a row that can be covered: an edge whose value rises to
// the right and is negative at all four pixels of the row's first quad stays
// so for `skip` more quads.
inline int FirstQuad(const int64_t e[3], const int64_t stepX[3], const int64_t off[3][4], int qx0, int maxX) {
  int64_t skip = 0;
  for (int k = 0; k < 3; ++k) {
    if (stepX[k] <= 0) continue;
    const int64_t best = e[k] + std::max({off[k][0], off[k][1], off[k][2], off[k][3]});
    if (best < 0) skip = std::max(skip, (-best + 2 * stepX[k] - 1) / (2 * stepX[k]));
  }
  return static_cast<int>(std::min<int64_t>(qx0 + 2 * skip, maxX + 2));
}

}  // namespace

// The quads of the triangle, row by row, left to right; each quad's mask has
// bit i set when its pixel i is inside all three edges and in the box.
void Rasterizer::Cover(const Edges& edges, Planes& planes) {
  int64_t e[3] = {edges.e[0], edges.e[1], edges.e[2]};
  const int64_t* stepX = edges.stepX;
  const int minX = edges.minX, maxX = edges.maxX, minY = edges.minY, maxY = edges.maxY;
  for (int qy = edges.qy0; qy <= maxY; qy += 2) {
    // Pixels of this quad row inside the trimmed box: bits 0-1 top, 2-3 bottom.
    const unsigned rowValid = (qy >= minY ? 0x3u : 0u) | (qy + 1 <= maxY ? 0xCu : 0u);
    const int qxStart = FirstQuad(e, stepX, edges.off, edges.qx0, maxX);
    int64_t start[3];
    for (int k = 0; k < 3; ++k) start[k] = e[k] + (qxStart - edges.qx0) / 2 * 2 * stepX[k];
#if defined(__SSE2__)
    // A pixel is covered when none of its three edge values is negative: the
    // sign bit of their OR. Two pixels per register, top pair and bottom pair.
    __m128i top[3], bottom[3], step[3];
    for (int k = 0; k < 3; ++k) {
      top[k] = _mm_add_epi64(_mm_set1_epi64x(start[k]), _mm_set_epi64x(edges.off[k][1], edges.off[k][0]));
      bottom[k] = _mm_add_epi64(_mm_set1_epi64x(start[k]), _mm_set_epi64x(edges.off[k][3], edges.off[k][2]));
      step[k] = _mm_set1_epi64x(2 * stepX[k]);
    }
    for (int qx = qxStart; qx <= maxX; qx += 2) {
      const unsigned colValid = (qx >= minX ? 0x5u : 0u) | (qx + 1 <= maxX ? 0xAu : 0u);
      const __m128i t = _mm_or_si128(_mm_or_si128(top[0], top[1]), top[2]);
      const __m128i b = _mm_or_si128(_mm_or_si128(bottom[0], bottom[1]), bottom[2]);
      const unsigned outside = static_cast<unsigned>(_mm_movemask_pd(_mm_castsi128_pd(t))) |
                               static_cast<unsigned>(_mm_movemask_pd(_mm_castsi128_pd(b))) << 2;
      const unsigned mask = ~outside & rowValid & colValid;
      if (mask != 0) {
        Emit(qx, qy, mask, planes);
      } else if (outside == 0xF) {
        // An edge whose value falls to the right, negative at all four pixels:
        // the rest of the row is outside it too.
        bool past = false;
        for (int k = 0; k < 3; ++k)
          past |= stepX[k] < 0 && _mm_movemask_pd(_mm_castsi128_pd(_mm_and_si128(top[k], bottom[k]))) == 3;
        if (past) break;
      }
      for (int k = 0; k < 3; ++k) {
        top[k] = _mm_add_epi64(top[k], step[k]);
        bottom[k] = _mm_add_epi64(bottom[k], step[k]);
      }
    }
#else
    int64_t row[3] = {start[0], start[1], start[2]};
    for (int qx = qxStart; qx <= maxX; qx += 2) {
      const unsigned colValid = (qx >= minX ? 0x5u : 0u) | (qx + 1 <= maxX ? 0xAu : 0u);
      unsigned mask = 0;
      for (int i = 0; i < 4; ++i) {
        if (((row[0] + edges.off[0][i]) | (row[1] + edges.off[1][i]) | (row[2] + edges.off[2][i])) >= 0) {
          mask |= 1u << i;
        }
      }
      mask &= rowValid & colValid;
      if (mask != 0) Emit(qx, qy, mask, planes);
      for (int k = 0; k < 3; ++k) row[k] += 2 * stepX[k];
    }
#endif
    for (int k = 0; k < 3; ++k) e[k] += 2 * edges.stepY[k];
  }
}

#ifdef LANTERN_RASTER_AVX2
#pragma GCC push_options
#pragma GCC target("avx2")
// As Cover, a quad's four pixels in one register (top-left, top-right,
// bottom-left, bottom-right), two quads a step, the box's columns tested as
// two more edges.
void Rasterizer::CoverAvx2(const Edges& edges, Planes& planes) {
  // The planes are made, and quads emitted, by code of the portable kind:
  // the upper halves of the registers cleared first, or each of its
  // instructions there waits on them.
  auto emit = [&](int qx, int qy, unsigned mask) {
    if (!planes.ready) {
      _mm256_zeroupper();
      MakePlanes(planes);
    }
    EmitQuad(qx, qy, mask, planes.values, planes.x0, planes.y0, planes.corners->backFace);
  };
  int64_t e[3] = {edges.e[0], edges.e[1], edges.e[2]};
  const int64_t* stepX = edges.stepX;
  const int minX = edges.minX, maxX = edges.maxX, minY = edges.minY, maxY = edges.maxY;
  __m256i off[3], step2[3], step4[3], falls[3];
  for (int k = 0; k < 3; ++k) {
    off[k] = _mm256_setr_epi64x(edges.off[k][0], edges.off[k][1], edges.off[k][2], edges.off[k][3]);
    step2[k] = _mm256_set1_epi64x(2 * stepX[k]);
    step4[k] = _mm256_set1_epi64x(4 * stepX[k]);
    // Edges whose value falls to the right: a quad wholly outside one of them ends its row.
    falls[k] = _mm256_set1_epi64x(stepX[k] < 0 ? -1 : 0);
  }
  const __m256i two = _mm256_set1_epi64x(2), four = _mm256_set1_epi64x(4);
  // A narrow box is walked whole, every row the same steps; a wide one skips
  // the quads left of the triangle and stops at its right.
  const bool wide = maxX - edges.qx0 >= kNarrowBox;
  {
    // Where every edge value of the walked pixels fits 32 bits (all but
    // huge triangles), eight pixels a register: two quads.
    const int64_t columns = maxX + 4 - edges.qx0, rows = maxY + 2 - edges.qy0;
    bool fits = true;
    for (int k = 0; k < 3; ++k) {
      const int64_t reach = std::abs(e[k]) + std::abs(stepX[k]) * columns + std::abs(edges.stepY[k]) * rows;
      fits &= reach < (int64_t{1} << 31);
    }
    if (fits) {
      // Gathered without a branch on what is covered (which quads of a small
      // triangle are is hard to guess), then emitted in order.
      constexpr int kRun = 32;
      uint32_t found[kRun + 2];
      int n = 0;
      __m256i v[3], pairStep[3], rowStep32[3];
      for (int k = 0; k < 3; ++k) {
        const auto o = [&](int i) { return static_cast<int32_t>(edges.off[k][i & 3] + (i >> 2) * 2 * stepX[k]); };
        v[k] = _mm256_add_epi32(_mm256_set1_epi32(static_cast<int32_t>(e[k])),
                                _mm256_setr_epi32(o(0), o(1), o(2), o(3), o(4), o(5), o(6), o(7)));
        pairStep[k] = _mm256_set1_epi32(static_cast<int32_t>(4 * stepX[k]));
        rowStep32[k] = _mm256_set1_epi32(static_cast<int32_t>(2 * edges.stepY[k]));
      }
      // Columns of the eight pixels from the box's left side and to its right side.
      const int c = edges.qx0 - minX, r = maxX - edges.qx0;
      const __m256i firstLeft32 = _mm256_setr_epi32(c, c + 1, c, c + 1, c + 2, c + 3, c + 2, c + 3);
      const __m256i firstRight32 = _mm256_setr_epi32(r, r - 1, r, r - 1, r - 2, r - 3, r - 2, r - 3);
      const __m256i four32 = _mm256_set1_epi32(4);
      const __m256i falls0 = _mm256_set1_epi32(stepX[0] < 0 ? -1 : 0);
      const __m256i falls1 = _mm256_set1_epi32(stepX[1] < 0 ? -1 : 0);
      const __m256i falls2 = _mm256_set1_epi32(stepX[2] < 0 ? -1 : 0);
      for (int qy = edges.qy0; qy <= maxY; qy += 2) {
        const unsigned rowValid = ((qy >= minY ? 0x3u : 0u) | (qy + 1 <= maxY ? 0xCu : 0u)) * 0x11u;
        __m256i a0 = v[0], a1 = v[1], a2 = v[2], left = firstLeft32, right = firstRight32;
        int qxStart = edges.qx0;
        if (wide) {
          qxStart = FirstQuad(e, stepX, edges.off, edges.qx0, maxX);
          const int64_t skipped = (qxStart - edges.qx0) / 2;
          a0 = _mm256_add_epi32(a0, _mm256_set1_epi32(static_cast<int32_t>(skipped * 2 * stepX[0])));
          a1 = _mm256_add_epi32(a1, _mm256_set1_epi32(static_cast<int32_t>(skipped * 2 * stepX[1])));
          a2 = _mm256_add_epi32(a2, _mm256_set1_epi32(static_cast<int32_t>(skipped * 2 * stepX[2])));
          const __m256i shift = _mm256_set1_epi32(qxStart - edges.qx0);
          left = _mm256_add_epi32(left, shift);
          right = _mm256_sub_epi32(right, shift);
        }
        if (wide) {
          for (int qx = qxStart; qx <= maxX; qx += 4) {
            const __m256i inside = _mm256_or_si256(_mm256_or_si256(a0, a1), a2);
            const __m256i out = _mm256_or_si256(inside, _mm256_or_si256(left, right));
            const unsigned masks = ~static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(out))) & rowValid;
            // A large triangle's quads are mostly covered: a branch on each guesses well.
            if ((masks & 0xF) != 0) emit(qx, qy, masks & 0xF);
            if ((masks >> 4) != 0) emit(qx + 2, qy, masks >> 4);
            const unsigned outB = static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(inside))) >> 4;
            if (outB == 0xF) {
              // Some falling edge negative at all four pixels of the second quad ends the row.
              auto fallen = [](__m256i a, __m256i falls) {
                return (_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_and_si256(a, falls))) >> 4) == 0xF;
              };
              if (fallen(a0, falls0) || fallen(a1, falls1) || fallen(a2, falls2)) break;
            }
            a0 = _mm256_add_epi32(a0, pairStep[0]);
            a1 = _mm256_add_epi32(a1, pairStep[1]);
            a2 = _mm256_add_epi32(a2, pairStep[2]);
            left = _mm256_add_epi32(left, four32);
            right = _mm256_sub_epi32(right, four32);
          }
        } else {
          // A quad as one word: its row and column in the box (quads), its mask.
          const uint32_t rowWord = static_cast<uint32_t>(qy - edges.qy0) << 11;
          for (int qx = qxStart; qx <= maxX; qx += 4) {
            const __m256i out = _mm256_or_si256(_mm256_or_si256(_mm256_or_si256(a0, a1), a2), _mm256_or_si256(left, right));
            const unsigned masks = ~static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(out))) & rowValid;
            const uint32_t word = rowWord | static_cast<uint32_t>(qx - edges.qx0) << 3;
            found[n] = word | (masks & 0xF);
            n += (masks & 0xF) != 0;
            found[n] = (word + (2u << 3)) | (masks >> 4);
            n += (masks >> 4) != 0;
            if (n >= kRun) {
              for (int i = 0; i < n; ++i) {
                emit(edges.qx0 + static_cast<int>((found[i] >> 3) & 0xFE), edges.qy0 + static_cast<int>(found[i] >> 11),
                     found[i] & 0xF);
              }
              n = 0;
            }
            a0 = _mm256_add_epi32(a0, pairStep[0]);
            a1 = _mm256_add_epi32(a1, pairStep[1]);
            a2 = _mm256_add_epi32(a2, pairStep[2]);
            left = _mm256_add_epi32(left, four32);
            right = _mm256_sub_epi32(right, four32);
          }
        }
        for (int k = 0; k < 3; ++k) {
          v[k] = _mm256_add_epi32(v[k], rowStep32[k]);
          e[k] += 2 * edges.stepY[k];
        }
      }
      for (int i = 0; i < n; ++i) {
        emit(edges.qx0 + static_cast<int>((found[i] >> 3) & 0xFE), edges.qy0 + static_cast<int>(found[i] >> 11),
             found[i] & 0xF);
      }
      return;
    }
  }
  // The edges at the first quad of the row, and its columns: negative left
  // of minX and right of maxX.
  __m256i row[3], rowStep[3];
  for (int k = 0; k < 3; ++k) {
    row[k] = _mm256_add_epi64(_mm256_set1_epi64x(e[k]), off[k]);
    rowStep[k] = _mm256_set1_epi64x(2 * edges.stepY[k]);
  }
  auto columns = [&](int qx, __m256i& left, __m256i& right) {
    left = _mm256_setr_epi64x(qx - minX, qx + 1 - minX, qx - minX, qx + 1 - minX);
    right = _mm256_setr_epi64x(maxX - qx, maxX - qx - 1, maxX - qx, maxX - qx - 1);
  };
  __m256i firstLeft, firstRight;
  columns(edges.qx0, firstLeft, firstRight);
  for (int qy = edges.qy0; qy <= maxY; qy += 2) {
    // Pixels of this quad row inside the box: bits 0-1 top, 2-3 bottom, for both quads of a pair.
    const unsigned rowValid = ((qy >= minY ? 0x3u : 0u) | (qy + 1 <= maxY ? 0xCu : 0u)) * 0x11u;
    int qxStart = edges.qx0;
    __m256i a0 = row[0], a1 = row[1], a2 = row[2], left = firstLeft, right = firstRight;
    if (wide) {
      qxStart = FirstQuad(e, stepX, edges.off, edges.qx0, maxX);
      const int64_t skipped = (qxStart - edges.qx0) / 2;
      a0 = _mm256_add_epi64(a0, _mm256_set1_epi64x(skipped * 2 * stepX[0]));
      a1 = _mm256_add_epi64(a1, _mm256_set1_epi64x(skipped * 2 * stepX[1]));
      a2 = _mm256_add_epi64(a2, _mm256_set1_epi64x(skipped * 2 * stepX[2]));
      columns(qxStart, left, right);
    }
    for (int qx = qxStart; qx <= maxX; qx += 4) {
      const __m256i b0 = _mm256_add_epi64(a0, step2[0]);
      const __m256i b1 = _mm256_add_epi64(a1, step2[1]);
      const __m256i b2 = _mm256_add_epi64(a2, step2[2]);
      const __m256i ua = _mm256_or_si256(_mm256_or_si256(a0, a1), _mm256_or_si256(a2, _mm256_or_si256(left, right)));
      const __m256i ub = _mm256_or_si256(_mm256_or_si256(b0, b1), b2);
      const __m256i boxB = _mm256_or_si256(_mm256_add_epi64(left, two), _mm256_sub_epi64(right, two));
      const int outA = _mm256_movemask_pd(_mm256_castsi256_pd(ua));
      const int outB = _mm256_movemask_pd(_mm256_castsi256_pd(ub));
      const int outBoxB = _mm256_movemask_pd(_mm256_castsi256_pd(boxB));
      const unsigned masks = ~static_cast<unsigned>(outA | (outB | outBoxB) << 4) & rowValid;
      // A large triangle's quads are mostly covered: a branch on each guesses well.
      if ((masks & 0xF) != 0) emit(qx, qy, masks & 0xF);
      if ((masks >> 4) != 0) emit(qx + 2, qy, masks >> 4);
      a0 = _mm256_add_epi64(a0, step4[0]);
      a1 = _mm256_add_epi64(a1, step4[1]);
      a2 = _mm256_add_epi64(a2, step4[2]);
      left = _mm256_add_epi64(left, four);
      right = _mm256_sub_epi64(right, four);
      if (wide && outB == 0xF) {
        // Sign bits of each falling edge at the second quad: all four set for one of them.
        const int f0 = _mm256_movemask_pd(_mm256_castsi256_pd(_mm256_and_si256(b0, falls[0])));
        const int f1 = _mm256_movemask_pd(_mm256_castsi256_pd(_mm256_and_si256(b1, falls[1])));
        const int f2 = _mm256_movemask_pd(_mm256_castsi256_pd(_mm256_and_si256(b2, falls[2])));
        if (f0 == 0xF || f1 == 0xF || f2 == 0xF) break;
      }
    }
    for (int k = 0; k < 3; ++k) {
      e[k] += 2 * edges.stepY[k];
      row[k] = _mm256_add_epi64(row[k], rowStep[k]);
    }
  }
}
#pragma GCC pop_options

#pragma GCC push_options
#pragma GCC target("avx2,avx512f,avx512bw,avx512dq,avx512vl,bmi,bmi2,popcnt")
namespace {
// CoverAvx512's steps of four quads, 1 x 4, 2 x 2 and 4 x 1: each quad's
// column, then row, in pixels from the step's first.
alignas(16) constexpr int32_t kStepQuads[3][2][4] = {
    {{0, 0, 0, 0}, {0, 2, 4, 6}}, {{0, 2, 0, 2}, {0, 0, 2, 2}}, {{0, 2, 4, 6}, {0, 0, 0, 0}}};
// Lane 4 j + i of a step: pixel i of quad j, its column, then row, from the step's first.
struct StepLanes {
  alignas(64) int32_t lanes[3][2][16];
};
constexpr StepLanes kStepLanes = [] {
  StepLanes t{};
  for (int layout = 0; layout < 3; ++layout) {
    for (int l = 0; l < 16; ++l) {
      t.lanes[layout][0][l] = kStepQuads[layout][0][l >> 2] + (l & 1);
      t.lanes[layout][1][l] = kStepQuads[layout][1][l >> 2] + ((l >> 1) & 1);
    }
  }
  return t;
}();
}  // namespace

// As CoverAvx2 where every edge value of the walk fits 32 bits: sixteen
// pixels a register, four quads a step, side by side (4 x 1 quads), or 2 x 2
// and 1 x 4 quads where the box is two or one quads wide (a step then spans
// the box's width, so quads still come row by row, left to right). The box's
// columns and rows are unsigned compares of each pixel's place in it. Packed
// quads go straight into the batch, without a branch on which are covered.
void Rasterizer::CoverAvx512(const Edges& edges, Planes& planes) {
  const int minX = edges.minX, maxX = edges.maxX, minY = edges.minY, maxY = edges.maxY;
  const int qx0 = edges.qx0, qy0 = edges.qy0;
  const int64_t* stepX = edges.stepX;
  const int64_t* stepY = edges.stepY;
  const int quadsWide = ((maxX - qx0) >> 1) + 1;
  const int layout = quadsWide >= 3 ? 2 : quadsWide - 1;  // 0: 1 x 4 quads a step, 1: 2 x 2, 2: 4 x 1
  const int across = 1 << layout, down = 4 >> layout;
  int64_t e[3] = {edges.e[0], edges.e[1], edges.e[2]};
  {
    // Every value the walk makes, also a step past the box, within 32 bits.
    const int64_t columns = maxX + 2 * across + 2 - qx0, rows = maxY + 2 * down + 2 - qy0;
    for (int k = 0; k < 3; ++k) {
      if (std::abs(e[k]) + std::abs(stepX[k]) * columns + std::abs(stepY[k]) * rows >= (int64_t{1} << 31)) {
        CoverAvx2(edges, planes);
        return;
      }
    }
  }
  // Quad j of a step at (quadDx[j], quadDy[j]) pixels from its first.
  const int32_t* quadDx = kStepQuads[layout][0];
  const int32_t* quadDy = kStepQuads[layout][1];
  const __m128i quadXs = _mm_load_si128(reinterpret_cast<const __m128i*>(quadDx));
  const __m128i quadYs = _mm_load_si128(reinterpret_cast<const __m128i*>(quadDy));
  const __m512i dxs = _mm512_load_si512(kStepLanes.lanes[layout][0]);
  const __m512i dys = _mm512_load_si512(kStepLanes.lanes[layout][1]);
  __m512i v[3];
  for (int k = 0; k < 3; ++k) {
    v[k] = _mm512_add_epi32(_mm512_set1_epi32(static_cast<int32_t>(e[k])),
                            _mm512_add_epi32(_mm512_mullo_epi32(dxs, _mm512_set1_epi32(static_cast<int32_t>(stepX[k]))),
                                             _mm512_mullo_epi32(dys, _mm512_set1_epi32(static_cast<int32_t>(stepY[k])))));
  }
  // Each pixel's column and row in the box: inside when 0 .. width / height.
  const __m512i col0 = _mm512_add_epi32(dxs, _mm512_set1_epi32(qx0 - minX));
  __m512i row = _mm512_add_epi32(dys, _mm512_set1_epi32(qy0 - minY));
  const __m512i width = _mm512_set1_epi32(maxX - minX), height = _mm512_set1_epi32(maxY - minY);
  const __m512i sign = _mm512_set1_epi32(INT32_MIN);
  QuadBatch& b = batch_;
  const bool packed = b.packed;
  // Packed: the quads go into the batch (their triangle's entry is made with
  // the first, lazily, out of the loop). Else they are gathered here, then
  // emitted (interpolated) by code of the portable kind.
  constexpr int kRun = 32;
  int32_t runX[kRun + QuadBatch::kQuadSlack], runY[kRun + QuadBatch::kQuadSlack];
  uint8_t runMask[kRun + QuadBatch::kQuadSlack];
  int32_t* const outX = packed ? b.x : runX;
  int32_t* const outY = packed ? b.y : runY;
  uint8_t* const outMask = packed ? b.mask : runMask;
  const int full = packed ? QuadBatch::kQuads : kRun;
  int n = packed ? b.count : 0;
  int settled = n;  // packed: quads before this one have their triangle's entry
  auto hand = [&] {
    // The upper halves of the registers cleared first, or each instruction
    // of the portable kind there waits on them.
    _mm256_zeroupper();
    n = packed ? SettlePacked(planes, settled, n) : EmitRun(planes, runX, runY, runMask, n);
    settled = n;
  };
  // The pixels m (bit 4 j + i: pixel i of quad j) of the step at (qx, qy).
  auto step = [&](int qx, int qy, unsigned m) {
    // Bit j: quad j has a covered pixel.
    unsigned spread = m | m >> 1;
    spread |= spread >> 2;
    const unsigned quads = _pext_u32(spread, 0x1111u);
    // The covered quads' masks a byte each, then x and y, moved to the front.
    const uint32_t masks = _pext_u32(_pdep_u32(m, 0x0F0F0F0Fu), _pdep_u32(quads, 0x01010101u) * 0xFFu);
    std::memcpy(outMask + n, &masks, 4);
    const __mmask8 keep = static_cast<__mmask8>(quads);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(outX + n),
                     _mm_maskz_compress_epi32(keep, _mm_add_epi32(_mm_set1_epi32(qx), quadXs)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(outY + n),
                     _mm_maskz_compress_epi32(keep, _mm_add_epi32(_mm_set1_epi32(qy), quadYs)));
    n += __builtin_popcount(quads);
    if (__builtin_expect(n >= full, 0)) hand();
  };
  auto finish = [&] {
    if (n > settled || !packed) hand();
  };
  // A wide box (only ever 4 x 1 quads a step) skips the quads left of the
  // triangle and stops at its right.
  const bool wide = maxX - qx0 >= kNarrowBox;
  if (quadsWide <= across && maxY - qy0 < 2 * down) {
    // The whole box in one step (most triangles of a detailed model).
    const __mmask16 inBox = _mm512_mask_cmple_epu32_mask(_mm512_cmple_epu32_mask(row, height), col0, width);
    step(qx0, qy0, _mm512_mask_testn_epi32_mask(inBox, _mm512_ternarylogic_epi32(v[0], v[1], v[2], 0xFE), sign));
    finish();
    return;
  }
  __m512i colStep[3], rowStep[3], falls[3];
  for (int k = 0; k < 3; ++k) {
    colStep[k] = _mm512_set1_epi32(static_cast<int32_t>(2 * across * stepX[k]));
    rowStep[k] = _mm512_set1_epi32(static_cast<int32_t>(2 * down * stepY[k]));
    falls[k] = _mm512_set1_epi32(stepX[k] < 0 ? -1 : 0);
  }
  const __m512i acrossStep = _mm512_set1_epi32(2 * across), downStep = _mm512_set1_epi32(2 * down);
  const int stepsX = (quadsWide + across - 1) >> layout;
  const int stepsY = (((maxY - qy0) >> 1) + down) >> (2 - layout);
  if (!wide && stepsX * stepsY <= kSmallSteps) {
    // A small box: every step's pixels first, in registers (no call between
    // to make them spill), then the steps emitted in the same order.
    // The steps with a covered pixel are kept, in order, without a branch.
    uint16_t masks[kSmallSteps];
    int32_t stepX0[kSmallSteps], stepY0[kSmallSteps];
    int s = 0;
    for (int j = 0, qy = qy0; j < stepsY; ++j, qy += 2 * down) {
      const __mmask16 rowsIn = _mm512_cmple_epu32_mask(row, height);
      __m512i a0 = v[0], a1 = v[1], a2 = v[2], col = col0;
      for (int i = 0, qx = qx0; i < stepsX; ++i, qx += 2 * across) {
        const __mmask16 inBox = _mm512_mask_cmple_epu32_mask(rowsIn, col, width);
        const unsigned m = _mm512_mask_testn_epi32_mask(inBox, _mm512_ternarylogic_epi32(a0, a1, a2, 0xFE), sign);
        masks[s] = static_cast<uint16_t>(m);
        stepX0[s] = qx;
        stepY0[s] = qy;
        s += m != 0;
        a0 = _mm512_add_epi32(a0, colStep[0]);
        a1 = _mm512_add_epi32(a1, colStep[1]);
        a2 = _mm512_add_epi32(a2, colStep[2]);
        col = _mm512_add_epi32(col, acrossStep);
      }
      for (int k = 0; k < 3; ++k) v[k] = _mm512_add_epi32(v[k], rowStep[k]);
      row = _mm512_add_epi32(row, downStep);
    }
    for (int i = 0; i < s; ++i) step(stepX0[i], stepY0[i], masks[i]);
    finish();
    return;
  }
  for (int qy = qy0; qy <= maxY; qy += 2 * down) {
    const __mmask16 rowsIn = _mm512_cmple_epu32_mask(row, height);
    __m512i a0 = v[0], a1 = v[1], a2 = v[2], col = col0;
    int qx = qx0;
    if (wide) {
      qx = FirstQuad(e, stepX, edges.off, qx0, maxX);
      const int64_t skipped = (qx - qx0) / 2;
      a0 = _mm512_add_epi32(a0, _mm512_set1_epi32(static_cast<int32_t>(skipped * 2 * stepX[0])));
      a1 = _mm512_add_epi32(a1, _mm512_set1_epi32(static_cast<int32_t>(skipped * 2 * stepX[1])));
      a2 = _mm512_add_epi32(a2, _mm512_set1_epi32(static_cast<int32_t>(skipped * 2 * stepX[2])));
      col = _mm512_add_epi32(col, _mm512_set1_epi32(qx - qx0));
    }
    for (; qx <= maxX; qx += 2 * across) {
      const __m512i any = _mm512_ternarylogic_epi32(a0, a1, a2, 0xFE);  // a0 | a1 | a2: negative outside some edge
      const __mmask16 inBox = _mm512_mask_cmple_epu32_mask(rowsIn, col, width);
      step(qx, qy, _mm512_mask_testn_epi32_mask(inBox, any, sign));
      if (wide) {
        // Some falling edge negative at all four pixels of the last quad ends the row.
        auto fallen = [](__m512i a, __m512i falls) {
          return (_mm512_movepi32_mask(_mm512_and_si512(a, falls)) & 0xF000u) == 0xF000u;
        };
        if (fallen(a0, falls[0]) || fallen(a1, falls[1]) || fallen(a2, falls[2])) break;
      }
      a0 = _mm512_add_epi32(a0, colStep[0]);
      a1 = _mm512_add_epi32(a1, colStep[1]);
      a2 = _mm512_add_epi32(a2, colStep[2]);
      col = _mm512_add_epi32(col, acrossStep);
    }
    for (int k = 0; k < 3; ++k) {
      v[k] = _mm512_add_epi32(v[k], rowStep[k]);
      e[k] += 2 * down * stepY[k];
    }
    row = _mm512_add_epi32(row, downStep);
  }
  finish();
}
#pragma GCC pop_options
#else
void Rasterizer::CoverAvx2(const Edges& edges, Planes& planes) { Cover(edges, planes); }
void Rasterizer::CoverAvx512(const Edges& edges, Planes& planes) { Cover(edges, planes); }
#endif

// Quads settled..n-1 of the packed batch are the triangle's, still without
// their entry: gives them it (made with the triangle's first quad, its planes
// then too) and hands a full batch to the sink. Returns the quads the batch then holds.
int Rasterizer::SettlePacked(Planes& planes, int settled, int n) {
  QuadBatch& b = batch_;
  if (!planes.ready) MakePlanes(planes);
  b.count = settled;
  int t = b.triangleCount - 1;
  // A batch has room for a triangle a quad, so the entry is made without a flush.
  static_assert(QuadBatch::kTriangles >= QuadBatch::kQuads);
  if (settled == 0 || b.triangles[t].serial != triangleSerial_) {
    t = PackedTriangle(planes.values, planes.x0, planes.y0, planes.corners->backFace);
  }
  std::memset(b.quadTriangle + settled, t, static_cast<std::size_t>(n - settled));
  b.count = n;
  if (n >= QuadBatch::kQuads) FlushFullPacked(planes);
  return b.count;
}

// Gathered quads through EmitQuad, the triangle's planes made first; returns 0.
int Rasterizer::EmitRun(Planes& planes, const int32_t* x, const int32_t* y, const uint8_t* mask, int n) {
  if (n > 0 && !planes.ready) MakePlanes(planes);
  for (int i = 0; i < n; ++i) EmitQuad(x[i], y[i], mask[i], planes.values, planes.x0, planes.y0, planes.corners->backFace);
  return 0;
}

// The first kQuads quads to the sink, the rest (at most kQuadSlack) kept for
// the next batch, which they start with the triangle's entry.
int Rasterizer::FlushFullPacked(Planes& planes) {
  QuadBatch& b = batch_;
  const int extra = b.count - QuadBatch::kQuads;
  int32_t x[QuadBatch::kQuadSlack], y[QuadBatch::kQuadSlack];
  uint8_t mask[QuadBatch::kQuadSlack];
  for (int i = 0; i < extra; ++i) {
    x[i] = b.x[QuadBatch::kQuads + i];
    y[i] = b.y[QuadBatch::kQuads + i];
    mask[i] = b.mask[QuadBatch::kQuads + i];
  }
  b.count = QuadBatch::kQuads;
  if (sink_ != nullptr) sink_->Flush(b);
  b.count = 0;
  const int t = PackedTriangle(planes.values, planes.x0, planes.y0, planes.corners->backFace);
  for (int i = 0; i < extra; ++i) {
    b.x[i] = x[i];
    b.y[i] = y[i];
    b.mask[i] = mask[i];
    b.quadTriangle[i] = static_cast<uint8_t>(t);
  }
  b.count = extra;
  return t;
}

__attribute__((always_inline)) inline void Rasterizer::EmitQuad(int qx, int qy, unsigned mask, const float* planes, float x0,
                                                                 float y0, bool backFace) {
  if (!batch_.packed) {
    EmitLanes(qx, qy, mask, planes, x0, y0, backFace);
    return;
  }
  // Packed: the quad's coverage alone; the stage does the rest.
  QuadBatch& b = batch_;
  const int t = b.count > 0 && b.triangles[b.triangleCount - 1].serial == triangleSerial_
                    ? b.triangleCount - 1
                    : PackedTriangle(planes, x0, y0, backFace);
  const int q = b.count;
  b.x[q] = qx;
  b.y[q] = qy;
  b.mask[q] = static_cast<uint8_t>(mask);
  b.quadTriangle[q] = static_cast<uint8_t>(t);
  if (++b.count == QuadBatch::kQuads) {
    if (sink_ != nullptr) sink_->Flush(b);
    b.count = 0;
  }
}

// A packed batch's entry for the triangle being emitted, made with its first
// quad (or again after a flush); returns its index.
int Rasterizer::PackedTriangle(const float* planes, float x0, float y0, bool backFace) {
  QuadBatch& b = batch_;
  if (b.count > 0 && b.triangleCount == QuadBatch::kTriangles) {
    if (sink_ != nullptr) sink_->Flush(b);
    b.count = 0;
  }
  if (b.count == 0) {
    b.triangleCount = 0;
    b.earlyDepth = depth_;
    b.earlyPitch = depthPitch_;
    b.depthLo = std::min(viewport_.minZ, viewport_.maxZ);
    b.depthHi = std::max(viewport_.minZ, viewport_.maxZ);
  }
  QuadBatch::Triangle& tri = b.triangles[b.triangleCount];
  tri.serial = triangleSerial_;
  tri.x0 = x0;
  tri.y0 = y0;
  tri.backFace = backFace ? 1 : 0;
  std::memcpy(tri.depthPlane, planes, sizeof tri.depthPlane);
  std::memcpy(tri.planes, planes + 3, sizeof(float) * 3 * static_cast<std::size_t>(1 + varyingFloats_));
  return b.triangleCount++;
}

// Quads: depth and the early test here, every varying interpolated for all
// four lanes, helper pixels included.
void Rasterizer::EmitLanes(int qx, int qy, unsigned mask, const float* planes, float x0, float y0, bool backFace) {
  // The quad's four pixels as four lanes: offsets from the plane origin.
  const float dx0 = static_cast<float>(qx) - x0, dy0 = static_cast<float>(qy) - y0;
  const float dxs[4] = {dx0, dx0 + 1, dx0, dx0 + 1};
  const float dys[4] = {dy0, dy0, dy0 + 1, dy0 + 1};
  // Depth, clamped to the viewport's range (snapping may step just outside),
  // and the early less-or-equal test against the stored depth.
  const float lo = std::min(viewport_.minZ, viewport_.maxZ), hi = std::max(viewport_.minZ, viewport_.maxZ);
  const int q = batch_.count;
  const int lane0 = q * 4;
  float* z = batch_.depth + lane0;
  for (int i = 0; i < 4; ++i) z[i] = std::min(std::max(planes[0] + planes[1] * dxs[i] + planes[2] * dys[i], lo), hi);
  if (depth_ != nullptr) {
    const float* row0 = depth_ + static_cast<std::size_t>(qy) * depthPitch_ + qx;
    const float* row1 = row0 + depthPitch_;
    // Pixels outside the target are never in the mask, so only masked ones are read.
    if ((mask & 1u) && !(z[0] <= row0[0])) mask &= ~1u;
    if ((mask & 2u) && !(z[1] <= row0[1])) mask &= ~2u;
    if ((mask & 4u) && !(z[2] <= row1[0])) mask &= ~4u;
    if ((mask & 8u) && !(z[3] <= row1[1])) mask &= ~8u;
  }
  if (mask == 0) return;
  float w[4];
  for (int i = 0; i < 4; ++i) w[i] = 1.0f / (planes[3] + planes[4] * dxs[i] + planes[5] * dys[i]);
  static_assert(kMaxVaryingFloats <= 64);
  const uint64_t floats = varyingFloats_ < 64 ? (uint64_t{1} << varyingFloats_) - 1 : ~uint64_t{0};
  for (uint64_t read = batch_.readFloats & floats; read != 0; read &= read - 1) {
    const int f = __builtin_ctzll(read);
    const float* p = planes + (f + 2) * 3;
    float* out = batch_.varying[f] + lane0;
    float v[4];
    for (int i = 0; i < 4; ++i) v[i] = (p[0] + p[1] * dxs[i] + p[2] * dys[i]) * w[i];
    std::memcpy(out, v, sizeof v);  // one 16-byte store
  }
  batch_.x[q] = qx;
  batch_.y[q] = qy;
  batch_.mask[q] = static_cast<uint8_t>(mask);
  batch_.backFace[q] = backFace ? 1 : 0;
  if (++batch_.count == QuadBatch::kQuads) {
    if (sink_ != nullptr) sink_->Flush(batch_);
    batch_.count = 0;
  }
}

}  // namespace lantern::device
