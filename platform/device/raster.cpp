// device/raster.cpp — homogeneous clipping, triangle setup and the quad rasterizer.
//
// Rules (Direct3D 9's): clip before the divide; screen
// x = X + (1 + x/w) W/2, y = Y + (1 - y/w) H/2, depth = MinZ + z/w (MaxZ - MinZ);
// pixel (i, j) is covered when the point (i, j) is inside the triangle, a
// point exactly on an edge only when the edge is a top or a left edge.
#include "device/raster.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#if defined(__SSE2__)
#include <immintrin.h>
#endif

namespace lantern::device {
namespace {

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

// Bit p set: the vertex is outside plane p.
inline unsigned Outcode(const float* v) {
  unsigned code = 0;
  for (int p = 0; p < kPlanes; ++p) {
    if (!(PlaneDistance(p, v) >= 0)) code |= 1u << p;
  }
  return code;
}

inline bool Finite4(const float* v) {
  return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]) && std::isfinite(v[3]);
}

}  // namespace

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
  return !Finite4(v0) || !Finite4(v1) || !Finite4(v2) || (Outcode(v0) & Outcode(v1) & Outcode(v2)) != 0;
}

void Rasterizer::DrawTriangle(const float* v0, const float* v1, const float* v2, CullMode cull) {
  if (!Finite4(v0) || !Finite4(v1) || !Finite4(v2)) return;  // a program wrote inf or NaN
  const int floats = 4 + varyingFloats_;
  unsigned c0 = Outcode(v0), c1 = Outcode(v1), c2 = Outcode(v2);
  if ((c0 & c1 & c2) != 0) return;  // wholly outside one plane (Rejects)
  const float halfW = viewport_.width * 0.5f, halfH = viewport_.height * 0.5f;
  if ((c0 | c1 | c2) == 0 && cull != CullMode::None && FacesAway(v0, v1, v2, cull, halfW, halfH)) return;

  float polygon[2][kMaxPolygon][kMaxVertexFloats];
  int count = 3;
  std::memcpy(polygon[0][0], v0, sizeof(float) * floats);
  std::memcpy(polygon[0][1], v1, sizeof(float) * floats);
  std::memcpy(polygon[0][2], v2, sizeof(float) * floats);
  int cur = 0;
  if ((c0 | c1 | c2) != 0) {
    // Sutherland-Hodgman against each plane some vertex is outside of.
    unsigned planes = c0 | c1 | c2;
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
  }

  // Divide and map to the viewport: x, y, depth, 1/w, then varyings / w.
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
    const float* tri[3] = {screen[0], screen[i], screen[i + 1]};
    SetupAndRaster(tri, cull);
  }
}

// Whether a triangle inside the view is culled (or has no area), decided as
// SetupAndRaster decides it, from the same snapped corners, before its
// varyings are divided: a back face costs three divisions, not the whole set-up.
// A corner past the reach of fixed point is left for the full path to drop.
bool Rasterizer::FacesAway(const float* v0, const float* v1, const float* v2, CullMode cull, float halfW,
                           float halfH) const {
  constexpr float kScale = 1 << kSubpixelBits;
  const float* c[3] = {v0, v1, v2};
  int64_t X[3], Y[3];
  for (int i = 0; i < 3; ++i) {
    const float iw = 1.0f / c[i][3];
    const float x = viewport_.x + (1.0f + c[i][0] * iw) * halfW;
    const float y = viewport_.y + (1.0f - c[i][1] * iw) * halfH;
    if (!(std::fabs(x) <= kMaxScreen) || !(std::fabs(y) <= kMaxScreen)) return false;
    X[i] = std::llround(x * kScale);
    Y[i] = std::llround(y * kScale);
  }
  const int64_t s = (X[1] - X[0]) * (Y[2] - Y[0]) - (X[2] - X[0]) * (Y[1] - Y[0]);
  if (s == 0) return true;
  return s < 0 ? cull == CullMode::CounterClockwise : cull == CullMode::Clockwise;
}

// >>setup and raster

void Rasterizer::SetupAndRaster(const float* const screen[3], CullMode cull) {
  constexpr float kScale = 1 << kSubpixelBits;
  const float* v[3] = {screen[0], screen[1], screen[2]};
  int64_t X[3], Y[3];
  for (int i = 0; i < 3; ++i) {
    X[i] = std::llround(v[i][0] * kScale);
    Y[i] = std::llround(v[i][1] * kScale);
  }
  // s > 0: clockwise on screen (y grows downward), a front face.
  int64_t s = (X[1] - X[0]) * (Y[2] - Y[0]) - (X[2] - X[0]) * (Y[1] - Y[0]);
  if (s == 0) return;
  const bool backFace = s < 0;
  if (s < 0) {
    if (cull == CullMode::CounterClockwise) return;
    std::swap(v[1], v[2]);
    std::swap(X[1], X[2]);
    std::swap(Y[1], Y[2]);
    s = -s;
  } else if (cull == CullMode::Clockwise) {
    return;
  }

  // Pixels whose centres can be inside, trimmed to the viewport.
  int64_t minXf = std::min({X[0], X[1], X[2]}), maxXf = std::max({X[0], X[1], X[2]});
  int64_t minYf = std::min({Y[0], Y[1], Y[2]}), maxYf = std::max({Y[0], Y[1], Y[2]});
  const int64_t one = 1 << kSubpixelBits;
  int minX = static_cast<int>((minXf + one - 1) >> kSubpixelBits);
  int maxX = static_cast<int>(maxXf >> kSubpixelBits);
  int minY = static_cast<int>((minYf + one - 1) >> kSubpixelBits);
  int maxY = static_cast<int>(maxYf >> kSubpixelBits);
  minX = std::max(minX, viewport_.x);
  minY = std::max(minY, rowBegin_);
  maxX = std::min(maxX, viewport_.x + viewport_.width - 1);
  maxY = std::min(maxY, rowEnd_ - 1);
  if (minX > maxX || minY > maxY) return;
  // Only pixels of the trimmed box enter a quad's mask.
  reached_.Add({minX, minY, maxX + 1, maxY + 1});

  // Edge k runs from vertex k to vertex k+1. E(P) = (B-A) x (P-A) is > 0
  // inside. A point on a top edge (horizontal, running right) or a left edge
  // (running up) is inside, so those edges test E >= 0, the others E > 0:
  // both as E + bias > 0, stored as E + bias - 1 >= 0.
  int64_t e[3], stepX[3], stepY[3];
  const int qx0 = minX & ~1, qy0 = minY & ~1;
  for (int k = 0; k < 3; ++k) {
    int a = k, b = (k + 1) % 3;
    int64_t dx = X[b] - X[a], dy = Y[b] - Y[a];
    bool top = dy == 0 && dx > 0;
    bool left = dy < 0;
    int64_t px = static_cast<int64_t>(qx0) << kSubpixelBits, py = static_cast<int64_t>(qy0) << kSubpixelBits;
    e[k] = dx * (py - Y[a]) - dy * (px - X[a]) + ((top || left) ? 0 : -1);
    stepX[k] = -dy * one;
    stepY[k] = dx * one;
  }

  // Attribute planes f(x, y) = f0 + A (x - x0) + B (y - y0), from the snapped
  // positions: depth, 1/w, then each varying / w.
  const int planeCount = 2 + varyingFloats_;
  float planes[(2 + kMaxVaryingFloats) * 3];
  const float x0 = X[0] / kScale, y0 = Y[0] / kScale;
  const float x1 = X[1] / kScale - x0, y1 = Y[1] / kScale - y0;
  const float x2 = X[2] / kScale - x0, y2 = Y[2] / kScale - y0;
  const float invArea = 1.0f / (x1 * y2 - x2 * y1);
  for (int f = 0; f < planeCount; ++f) {
    int src = f + 2;  // skip x, y
    float f0 = v[0][src], d1 = v[1][src] - f0, d2 = v[2][src] - f0;
    planes[f * 3 + 0] = f0;
    planes[f * 3 + 1] = (d1 * y2 - d2 * y1) * invArea;
    planes[f * 3 + 2] = (d2 * x1 - d1 * x2) * invArea;
  }

  // Edge offsets of the quad's four pixels from its top-left one.
  int64_t off[3][4];
  for (int k = 0; k < 3; ++k) {
    for (int i = 0; i < 4; ++i) off[k][i] = (i & 1) * stepX[k] + (i >> 1) * stepY[k];
  }
  for (int qy = qy0; qy <= maxY; qy += 2) {
    // Pixels of this quad row inside the trimmed box: bits 0-1 top, 2-3 bottom.
    const unsigned rowValid = (qy >= minY ? 0x3u : 0u) | (qy + 1 <= maxY ? 0xCu : 0u);
    // Quads left of the triangle: an edge whose value rises to the right and
    // is negative at all four pixels stays so for `skip` more quads.
    int64_t skip = 0;
    for (int k = 0; k < 3; ++k) {
      if (stepX[k] <= 0) continue;
      const int64_t best = e[k] + std::max({off[k][0], off[k][1], off[k][2], off[k][3]});
      if (best < 0) skip = std::max(skip, (-best + 2 * stepX[k] - 1) / (2 * stepX[k]));
    }
    const int qxStart = static_cast<int>(std::min<int64_t>(qx0 + 2 * skip, maxX + 2));
    int64_t start[3];
    for (int k = 0; k < 3; ++k) start[k] = e[k] + (qxStart - qx0) / 2 * 2 * stepX[k];
#if defined(__SSE2__)
    // A pixel is covered when none of its three edge values is negative: the
    // sign bit of their OR. Two pixels per register, top pair and bottom pair.
    __m128i top[3], bottom[3], step[3];
    for (int k = 0; k < 3; ++k) {
      top[k] = _mm_add_epi64(_mm_set1_epi64x(start[k]), _mm_set_epi64x(off[k][1], off[k][0]));
      bottom[k] = _mm_add_epi64(_mm_set1_epi64x(start[k]), _mm_set_epi64x(off[k][3], off[k][2]));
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
        EmitQuad(qx, qy, mask, planes, x0, y0, backFace);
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
        if (((row[0] + off[0][i]) | (row[1] + off[1][i]) | (row[2] + off[2][i])) >= 0) mask |= 1u << i;
      }
      mask &= rowValid & colValid;
      if (mask != 0) EmitQuad(qx, qy, mask, planes, x0, y0, backFace);
      for (int k = 0; k < 3; ++k) row[k] += 2 * stepX[k];
    }
#endif
    for (int k = 0; k < 3; ++k) e[k] += 2 * stepY[k];
  }
}

void Rasterizer::EmitQuad(int qx, int qy, unsigned mask, const float* planes, float x0, float y0, bool backFace) {
  // The quad's four pixels as four lanes: offsets from the plane origin.
  const float dx0 = static_cast<float>(qx) - x0, dy0 = static_cast<float>(qy) - y0;
  const float dxs[4] = {dx0, dx0 + 1, dx0, dx0 + 1};
  const float dys[4] = {dy0, dy0, dy0 + 1, dy0 + 1};
  // Depth, clamped to the viewport's range (snapping may step just outside),
  // and the early less-or-equal test against the stored depth.
  const float lo = std::min(viewport_.minZ, viewport_.maxZ), hi = std::max(viewport_.minZ, viewport_.maxZ);
  float z[4];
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
  if (batch_.packed) {
    EmitPixels(qx, qy, mask, z, planes, x0, y0, backFace);
    return;
  }
  const int q = batch_.count;
  const int lane0 = q * 4;
  std::memcpy(batch_.depth + lane0, z, sizeof z);
  float w[4];
  for (int i = 0; i < 4; ++i) w[i] = 1.0f / (planes[3] + planes[4] * dxs[i] + planes[5] * dys[i]);
  for (int f = 0; f < varyingFloats_; ++f) {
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

// The triangle's planes go into the batch once, when its first quad comes (or
// again after a flush): a quad whose origin, facing and 1/w and varying planes
// are the bits of the last triangle's interpolates as that triangle's would.
void Rasterizer::EmitPixels(int qx, int qy, unsigned mask, const float* z, const float* planes, float x0, float y0,
                            bool backFace) {
  QuadBatch& b = batch_;
  if (b.count + 4 > QuadBatch::kLanes) {
    if (sink_ != nullptr) sink_->Flush(b);
    b.count = 0;
  }
  if (b.count == 0) b.triangleCount = 0;
  const std::size_t planeBytes = sizeof(float) * 3 * static_cast<std::size_t>(1 + varyingFloats_);
  const uint8_t back = backFace ? 1 : 0;
  int t = b.triangleCount - 1;
  if (t < 0 || b.triangles[t].backFace != back || std::memcmp(&b.triangles[t].x0, &x0, sizeof x0) != 0 ||
      std::memcmp(&b.triangles[t].y0, &y0, sizeof y0) != 0 ||
      std::memcmp(b.triangles[t].planes, planes + 3, planeBytes) != 0) {
    if (b.triangleCount == QuadBatch::kTriangles) {
      if (sink_ != nullptr) sink_->Flush(b);
      b.count = 0;
      b.triangleCount = 0;
    }
    t = b.triangleCount++;
    QuadBatch::Triangle& tri = b.triangles[t];
    tri.x0 = x0;
    tri.y0 = y0;
    tri.backFace = back;
    std::memcpy(tri.planes, planes + 3, planeBytes);
  }
  int n = b.count;
  for (int i = 0; i < 4; ++i) {
    if ((mask & (1u << i)) == 0) continue;
    b.px[n] = qx + (i & 1);
    b.py[n] = qy + (i >> 1);
    b.depth[n] = z[i];
    b.triangle[n] = static_cast<uint8_t>(t);
    ++n;
  }
  b.count = n;
}

}  // namespace lantern::device
