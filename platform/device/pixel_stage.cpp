// device/pixel_stage.cpp — the pixel stage: a batch's program inputs, the
// program run, then the late depth test and the depth and colour writes.
//
// Two kinds of batch (QuadBatch). A program that takes derivatives or texture
// gradients gets whole 2x2 quads, helper pixels included, with the varyings
// the rasterizer interpolated for every lane. Any other gets the covered
// pixels alone, packed one a lane: the stage interpolates, from each
// triangle's planes, only the varying components the program reads, straight
// into its input lanes, with the rasterizer's own operations in its order (so
// the bits are those of a quad's lane). With AVX2 or AVX-512 it does so while
// packing, 8 or 16 lanes of one triangle's quads at a time, for the pixels
// that pass the early depth test alone. Each pixel's results depend on that
// pixel alone, so the picture is the same.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <type_traits>
#if defined(__SSE2__)
// GCC 12's AVX-512 intrinsics leave their unused operand undefined on purpose
// (_mm512_undefined_*), which -Wmaybe-uninitialized reports from the header.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop
#endif

#include "device/draw.h"

namespace lantern::device {
namespace {

// Float to 8 bits: clamp to 0..1, times 255, round half up.
inline uint32_t ToByte(float v) { return static_cast<uint32_t>(Clamp01(v) * 255.0f + 0.5f); }

// out[l] = the 0x00RRGGBB of lanes l = 0..lanes-1 (a multiple of 4).
void PackColoursPortable(const float* r, const float* g, const float* b, int lanes, uint32_t* out) {
#if defined(__SSE2__)
  const __m128 zero = _mm_setzero_ps(), one = _mm_set1_ps(1.0f), scale = _mm_set1_ps(255.0f),
               half = _mm_set1_ps(0.5f);
  // ToByte four at a time: maxps and minps take NaN to 0 as Clamp01 does.
  auto bytes = [&](const float* v) {
    const __m128 c = _mm_min_ps(_mm_max_ps(_mm_loadu_ps(v), zero), one);
    return _mm_cvttps_epi32(_mm_add_ps(_mm_mul_ps(c, scale), half));
  };
  for (int l = 0; l < lanes; l += 4) {
    const __m128i rgb = _mm_or_si128(_mm_or_si128(_mm_slli_epi32(bytes(r + l), 16), _mm_slli_epi32(bytes(g + l), 8)),
                                     bytes(b + l));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + l), rgb);
  }
#else
  for (int l = 0; l < lanes; ++l) out[l] = (ToByte(r[l]) << 16) | (ToByte(g[l]) << 8) | ToByte(b[l]);
#endif
}

// Calls write(lane, index into the target) for every pixel of the batch that
// is covered, passed the early depth test and was not discarded.
template <class Write>
inline void ForEachPixel(const QuadBatch& b, const uint8_t* discarded, int pitch, Write write) {
  if (b.packed) {
    for (int k = 0; k < b.pixels; ++k) {
      if (discarded[k] != 0) continue;
      write(k, static_cast<std::size_t>(b.py[k]) * pitch + b.px[k]);
    }
    return;
  }
  for (int q = 0; q < b.count; ++q) {
    const unsigned mask = b.mask[q];
    const std::size_t top = static_cast<std::size_t>(b.y[q]) * pitch + b.x[q];
    for (int i = 0; i < 4; ++i) {
      if ((mask & (1u << i)) == 0) continue;
      const int lane = q * 4 + i;
      if (discarded[lane] != 0) continue;
      write(lane, top + (i >> 1) * static_cast<std::size_t>(pitch) + (i & 1));
    }
  }
}

// For each mask of a quad: how many pixels it covers, and which, in order.
constexpr auto kCovered = [] {
  std::array<std::array<uint8_t, 5>, 16> t{};
  for (int m = 0; m < 16; ++m)
    for (int i = 0; i < 4; ++i)
      if (m & (1 << i)) t[m][1 + t[m][0]++] = static_cast<uint8_t>(i);
  return t;
}();

// The pixels of a packed batch's quads that pass the early depth test, in
// order, one a lane; returns how many. Depth and test as Rasterizer::EmitQuad
// makes them for a batch of quads.
int PackPixels(QuadBatch& b) {
  int n = 0;
  const float lo = b.depthLo, hi = b.depthHi;
  for (int q = 0; q < b.count;) {
    // The run of quads of one triangle.
    const int t = b.quadTriangle[q];
    int end = q + 1;
    while (end < b.count && b.quadTriangle[end] == t) ++end;
    const QuadBatch::Triangle& tri = b.triangles[t];
    const float* p = tri.depthPlane;
    const uint32_t triangles = static_cast<uint32_t>(t) * 0x01010101u;
#if defined(__SSE2__)
    const __m128 p0 = _mm_set1_ps(p[0]), p1 = _mm_set1_ps(p[1]), p2 = _mm_set1_ps(p[2]);
    const __m128 vlo = _mm_set1_ps(lo), vhi = _mm_set1_ps(hi);
    const __m128 right = _mm_set_ps(1, 0, 1, 0), down = _mm_set_ps(1, 1, 0, 0);
    const __m128i col = _mm_set_epi32(1, 0, 1, 0), row = _mm_set_epi32(1, 1, 0, 0);
#endif
    for (; q < end; ++q) {
      const int qx = b.x[q], qy = b.y[q];
      unsigned mask = b.mask[q];
      const float dx0 = static_cast<float>(qx) - tri.x0, dy0 = static_cast<float>(qy) - tri.y0;
      const float* row0 =
          b.earlyDepth != nullptr ? b.earlyDepth + static_cast<std::size_t>(qy) * b.earlyPitch + qx : nullptr;
      float z[4];
#if defined(__SSE2__)
      // min(max(v, lo), hi) as maxps(lo, v) and minps(hi, v): NaN stays NaN and fails the test.
      const __m128 dx = _mm_add_ps(_mm_set1_ps(dx0), right), dy = _mm_add_ps(_mm_set1_ps(dy0), down);
      const __m128 zv =
          _mm_min_ps(vhi, _mm_max_ps(vlo, _mm_add_ps(_mm_add_ps(p0, _mm_mul_ps(p1, dx)), _mm_mul_ps(p2, dy))));
      _mm_storeu_ps(z, zv);
      if (row0 != nullptr && mask == 0xFu) {
        // A whole quad is inside the target: both rows can be read at once.
        const __m128 stored =
            _mm_movelh_ps(_mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(row0))),
                          _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(row0 + b.earlyPitch))));
        mask = static_cast<unsigned>(_mm_movemask_ps(_mm_cmple_ps(zv, stored)));
        row0 = nullptr;
      }
#else
      const float dxs[4] = {dx0, dx0 + 1, dx0, dx0 + 1};
      const float dys[4] = {dy0, dy0, dy0 + 1, dy0 + 1};
      for (int i = 0; i < 4; ++i) z[i] = std::min(std::max(p[0] + p[1] * dxs[i] + p[2] * dys[i], lo), hi);
#endif
      if (row0 != nullptr) {
        const float* row1 = row0 + b.earlyPitch;
        // Pixels outside the target are never in the mask, so only masked ones are read.
        if ((mask & 1u) && !(z[0] <= row0[0])) mask &= ~1u;
        if ((mask & 2u) && !(z[1] <= row0[1])) mask &= ~2u;
        if ((mask & 4u) && !(z[2] <= row1[0])) mask &= ~4u;
        if ((mask & 8u) && !(z[3] <= row1[1])) mask &= ~8u;
      }
      // Four lanes are written whatever the mask (n + 4 <= 4 (q + 1) lanes),
      // the pixels of the mask first.
      std::memcpy(b.triangle + n, &triangles, 4);
#if defined(__SSE2__)
      if (mask == 0xFu) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(b.px + n), _mm_add_epi32(_mm_set1_epi32(qx), col));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(b.py + n), _mm_add_epi32(_mm_set1_epi32(qy), row));
        _mm_storeu_ps(b.depth + n, zv);
        n += 4;
        continue;
      }
#endif
      const auto& covered = kCovered[mask];
      for (int k = 0; k < 4; ++k) {
        const int i = covered[1 + k];
        b.px[n + k] = qx + (i & 1);
        b.py[n + k] = qy + (i >> 1);
        b.depth[n + k] = z[i];
      }
      n += covered[0];
    }
  }
  return n;
}

// The offsets of pixel (x, y) from a triangle's plane origin, as
// Rasterizer::EmitQuad takes them: from the quad's even corner, plus one.
inline void Offsets(const QuadBatch::Triangle& t, int32_t x, int32_t y, float& dx, float& dy) {
  dx = static_cast<float>(x & ~1) - t.x0;
  if (x & 1) dx = dx + 1;
  dy = static_cast<float>(y & ~1) - t.y0;
  if (y & 1) dy = dy + 1;
}

// Lanes l..l+3 of every interpolant of a packed batch:
// (f0 + A dx + B dy) / (w0 + A' dx + B' dy), from each lane's triangle.
inline void InterpolateFour(const QuadBatch& b, int l, const Interpolant* items, int count) {
#if defined(__SSE2__)
  // Triangle indices only grow along the lanes: four lanes of one triangle share its planes.
  if (b.triangle[l] == b.triangle[l + 3]) {
    const QuadBatch::Triangle& t = b.triangles[b.triangle[l]];
    const __m128 one = _mm_set1_ps(1.0f);
    const __m128i lowBit = _mm_set1_epi32(1);
    auto offset = [&](const int32_t* at, float origin) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
      const __m128 d = _mm_sub_ps(_mm_cvtepi32_ps(_mm_andnot_si128(lowBit, v)), _mm_set1_ps(origin));
      const __m128 odd = _mm_castsi128_ps(_mm_cmpeq_epi32(_mm_and_si128(v, lowBit), lowBit));
      return _mm_or_ps(_mm_and_ps(odd, _mm_add_ps(d, one)), _mm_andnot_ps(odd, d));
    };
    const __m128 dx = offset(b.px + l, t.x0), dy = offset(b.py + l, t.y0);
    auto plane = [&](const float* p) {
      return _mm_add_ps(_mm_add_ps(_mm_set1_ps(p[0]), _mm_mul_ps(_mm_set1_ps(p[1]), dx)),
                        _mm_mul_ps(_mm_set1_ps(p[2]), dy));
    };
    const __m128 w = _mm_div_ps(one, plane(t.planes));
    const __m128 zero = _mm_setzero_ps();
    for (int k = 0; k < count; ++k) {
      __m128 v = _mm_mul_ps(plane(t.planes + items[k].plane), w);
      if (items[k].clamp01) v = _mm_min_ps(_mm_max_ps(v, zero), one);
      _mm_storeu_ps(items[k].lanes + l, v);
    }
    return;
  }
#endif
  for (int i = l; i < l + 4; ++i) {
    const QuadBatch::Triangle& t = b.triangles[b.triangle[i]];
    float dx, dy;
    Offsets(t, b.px[i], b.py[i], dx, dy);
    const float w = 1.0f / (t.planes[0] + t.planes[1] * dx + t.planes[2] * dy);
    for (int k = 0; k < count; ++k) {
      const float* p = t.planes + items[k].plane;
      const float v = (p[0] + p[1] * dx + p[2] * dy) * w;
      items[k].lanes[i] = items[k].clamp01 ? Clamp01(v) : v;
    }
  }
}

void InterpolatePortable(const QuadBatch& b, int lanes, const Interpolant* items, int count) {
  for (int l = 0; l < lanes; l += 4) InterpolateFour(b, l, items, count);
}

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define LANTERN_PIXEL_AVX2 1
std::atomic<int> g_lanes{16};
// The lanes the stage's code takes at a time: 16 with AVX-512 (F, BW, VL,
// DQ, CD) and BMI2, 8 with AVX2, else 4 (the portable code); fewer where a test asked.
int Lanes() {
  static const int best = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                                  __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512dq") &&
                                  __builtin_cpu_supports("avx512cd") && __builtin_cpu_supports("bmi2")
                              ? 16
                          : __builtin_cpu_supports("avx2") ? 8
                                                           : 4;
  return std::min(best, g_lanes.load(std::memory_order_relaxed));
}
#pragma GCC push_options
#pragma GCC target("avx2")
// (No FMA: the bits stay those of the portable code.)
void PackColoursAvx2(const float* r, const float* g, const float* b, int lanes, uint32_t* out) {
  const __m256 zero = _mm256_setzero_ps(), one = _mm256_set1_ps(1.0f), scale = _mm256_set1_ps(255.0f),
               half = _mm256_set1_ps(0.5f);
  auto bytes = [&](const float* v) {
    const __m256 c = _mm256_min_ps(_mm256_max_ps(_mm256_loadu_ps(v), zero), one);
    return _mm256_cvttps_epi32(_mm256_add_ps(_mm256_mul_ps(c, scale), half));
  };
  for (int l = 0; l < lanes; l += 8) {
    const __m256i rgb = _mm256_or_si256(
        _mm256_or_si256(_mm256_slli_epi32(bytes(r + l), 16), _mm256_slli_epi32(bytes(g + l), 8)), bytes(b + l));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + l), rgb);
  }
}
// For each mask of two quads' eight pixels: the lanes of its pixels, in
// order, a byte each.
constexpr auto kCoveredPair = [] {
  std::array<uint64_t, 256> t{};
  for (int m = 0; m < 256; ++m) {
    int k = 0;
    for (int i = 0; i < 8; ++i)
      if (m & (1 << i)) t[m] |= static_cast<uint64_t>(i) << (8 * k++);
  }
  return t;
}();

// PackPixels two quads of one triangle at a time, and the interpolants of
// the pixels that pass, as InterpolatePortable makes them, straight from the
// pair's offsets into their lanes; items clampedFrom.. are those limited to 0..1.
int PackInterpolateAvx2(QuadBatch& b, const Interpolant* items, int count, int clampedFrom) {
  int n = 0;
  const float lo = b.depthLo, hi = b.depthHi;
  const __m256 right = _mm256_setr_ps(0, 1, 0, 1, 0, 1, 0, 1), down = _mm256_setr_ps(0, 0, 1, 1, 0, 0, 1, 1);
  const __m256i col = _mm256_setr_epi32(0, 1, 0, 1, 0, 1, 0, 1), row = _mm256_setr_epi32(0, 0, 1, 1, 0, 0, 1, 1);
  const __m256 vlo = _mm256_set1_ps(lo), vhi = _mm256_set1_ps(hi);
  const __m256 one = _mm256_set1_ps(1.0f), zero = _mm256_setzero_ps();
  const __m256i firstLanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  for (int q = 0; q < b.count;) {
    const int t = b.quadTriangle[q];
    const bool pair = q + 1 < b.count && b.quadTriangle[q + 1] == t;
    const int quads = pair ? 2 : 1;
    const QuadBatch::Triangle& tri = b.triangles[t];
    const float* p = tri.depthPlane;
    const int qx[2] = {b.x[q], b.x[q + quads - 1]}, qy[2] = {b.y[q], b.y[q + quads - 1]};
    const float dxA = static_cast<float>(qx[0]) - tri.x0, dxB = static_cast<float>(qx[1]) - tri.x0;
    const float dyA = static_cast<float>(qy[0]) - tri.y0, dyB = static_cast<float>(qy[1]) - tri.y0;
    const __m256 dx = _mm256_add_ps(_mm256_setr_ps(dxA, dxA, dxA, dxA, dxB, dxB, dxB, dxB), right);
    const __m256 dy = _mm256_add_ps(_mm256_setr_ps(dyA, dyA, dyA, dyA, dyB, dyB, dyB, dyB), down);
    auto plane = [&](const float* f) {
      return _mm256_add_ps(_mm256_add_ps(_mm256_broadcast_ss(f), _mm256_mul_ps(_mm256_broadcast_ss(f + 1), dx)),
                           _mm256_mul_ps(_mm256_broadcast_ss(f + 2), dy));
    };
    // min(max(v, lo), hi) as maxps(lo, v) and minps(hi, v): NaN stays NaN and fails the test.
    const __m256 zv = _mm256_min_ps(vhi, _mm256_max_ps(vlo, plane(p)));
    float z[8];
    _mm256_storeu_ps(z, zv);
    unsigned mask = 0;
    for (int j = 0; j < quads; ++j) {
      unsigned m = b.mask[q + j];
      if (b.earlyDepth != nullptr) {
        const float* row0 = b.earlyDepth + static_cast<std::size_t>(qy[j]) * b.earlyPitch + qx[j];
        const float* row1 = row0 + b.earlyPitch;
        const float* zj = z + 4 * j;
        if (m == 0xFu) {
          // A whole quad is inside the target: both rows can be read at once.
          const __m128 stored =
              _mm_movelh_ps(_mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(row0))),
                            _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(row1))));
          m = static_cast<unsigned>(_mm_movemask_ps(_mm_cmple_ps(_mm_loadu_ps(zj), stored)));
        } else {
          // Pixels outside the target are never in the mask, so only masked ones are read.
          if ((m & 1u) && !(zj[0] <= row0[0])) m &= ~1u;
          if ((m & 2u) && !(zj[1] <= row0[1])) m &= ~2u;
          if ((m & 4u) && !(zj[2] <= row1[0])) m &= ~4u;
          if ((m & 8u) && !(zj[3] <= row1[1])) m &= ~8u;
        }
      }
      mask |= m << (4 * j);
    }
    q += quads;
    if (mask == 0) continue;
    // Eight lanes are written from n whatever the mask (n + 8 <= 4 (q + 2)
    // lanes, at most kLanes + kSlack), the pixels of the mask first.
    const __m256i order = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(&kCoveredPair[mask])));
    const __m256i px = _mm256_add_epi32(_mm256_setr_epi32(qx[0], qx[0], qx[0], qx[0], qx[1], qx[1], qx[1], qx[1]), col);
    const __m256i py = _mm256_add_epi32(_mm256_setr_epi32(qy[0], qy[0], qy[0], qy[0], qy[1], qy[1], qy[1], qy[1]), row);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(b.px + n), _mm256_permutevar8x32_epi32(px, order));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(b.py + n), _mm256_permutevar8x32_epi32(py, order));
    _mm256_storeu_ps(b.depth + n, _mm256_permutevar8x32_ps(zv, order));
    std::memset(b.triangle + n, t, 8);
    const int passed = __builtin_popcount(mask);
    // The input lanes end at kLanes: past n + 8 there only the passed ones.
    const bool whole = n + 8 <= QuadBatch::kLanes;
    const __m256i kept = _mm256_cmpgt_epi32(_mm256_set1_epi32(passed), firstLanes);
    const __m256 w = _mm256_div_ps(one, plane(tri.planes));
    // The colours limited to 0..1 come last.
    for (int k = 0; k < count; ++k) {
      __m256 v = _mm256_mul_ps(plane(tri.planes + items[k].plane), w);
      if (k >= clampedFrom) v = _mm256_min_ps(_mm256_max_ps(v, zero), one);
      v = _mm256_permutevar8x32_ps(v, order);
      if (whole) {
        _mm256_storeu_ps(items[k].lanes + n, v);
      } else {
        _mm256_maskstore_ps(items[k].lanes + n, kept, v);
      }
    }
    n += passed;
  }
  return n;
}
#pragma GCC pop_options

#pragma GCC push_options
#pragma GCC target("avx2,bmi2,avx512f,avx512bw,avx512vl,avx512dq,avx512cd")
// The lane operations below are the portable code's one for one: the
// library is built with -ffp-contract=off, so no multiply and add fuse.
void PackColoursAvx512(const float* r, const float* g, const float* b, int lanes, uint32_t* out) {
  const __m512 zero = _mm512_setzero_ps(), one = _mm512_set1_ps(1.0f), scale = _mm512_set1_ps(255.0f),
               half = _mm512_set1_ps(0.5f);
  auto bytes = [&](const float* v, __mmask16 m) {
    const __m512 c = _mm512_min_ps(_mm512_max_ps(_mm512_maskz_loadu_ps(m, v), zero), one);
    return _mm512_cvttps_epi32(_mm512_add_ps(_mm512_mul_ps(c, scale), half));
  };
  for (int l = 0; l < lanes; l += 16) {
    // lanes is a multiple of 8: the last block may be half.
    const __mmask16 m = lanes - l >= 16 ? 0xFFFF : 0xFF;
    const __m512i rgb = _mm512_or_si512(
        _mm512_or_si512(_mm512_slli_epi32(bytes(r + l, m), 16), _mm512_slli_epi32(bytes(g + l, m), 8)), bytes(b + l, m));
    _mm512_mask_storeu_epi32(out + l, m, rgb);
  }
}

// PackInterpolateAvx2 four quads at a time, of one triangle or several (each
// quad's four lanes then take their triangle's planes): the passed pixels
// compressed into their lanes, only those lanes written. With `written` (the
// early depth buffer, made writable) the depth of each pixel that passes is
// written there at once, so the test of every later pixel is the final one:
// no two quads of a step in one place are tested at once (those are tested
// and written one pixel after another), and b.depth is not made. b.triangle
// is made only when `triangles` asks for it.
int PackInterpolateAvx512(QuadBatch& b, const Interpolant* items, int count, int clampedFrom, float* written,
                          bool triangles) {
  using Triangle = QuadBatch::Triangle;
  int n = 0;
  const __m512 right = _mm512_setr_ps(0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1);
  const __m512 down = _mm512_setr_ps(0, 0, 1, 1, 0, 0, 1, 1, 0, 0, 1, 1, 0, 0, 1, 1);
  const __m512i col = _mm512_setr_epi32(0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1);
  const __m512i row = _mm512_setr_epi32(0, 0, 1, 1, 0, 0, 1, 1, 0, 0, 1, 1, 0, 0, 1, 1);
  const __m512i quadOf = _mm512_setr_epi32(0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3);
  const __m512 vlo = _mm512_set1_ps(b.depthLo), vhi = _mm512_set1_ps(b.depthHi);
  const __m512 one = _mm512_set1_ps(1.0f), zero = _mm512_setzero_ps();
  const int pitch = b.earlyPitch;
  for (int q = 0; q < b.count; q += 4) {
    const int quads = std::min(4, b.count - q);
    const __mmask8 valid = static_cast<__mmask8>((1u << quads) - 1);
    // The step's four bytes of masks and of triangles (x, y, mask and
    // quadTriangle have room for four quads past the last); those past the
    // batch: no pixels, the first quad's triangle.
    const uint32_t inBatch = quads == 4 ? ~0u : (1u << (8 * quads)) - 1;
    uint32_t masks, quadTriangles;
    std::memcpy(&masks, b.mask + q, 4);
    std::memcpy(&quadTriangles, b.quadTriangle + q, 4);
    const uint32_t firstEverywhere = (quadTriangles & 0xFFu) * 0x01010101u;
    quadTriangles = (quadTriangles & inBatch) | (firstEverywhere & ~inBatch);
    const bool oneTriangle = quadTriangles == firstEverywhere;
    const int t[4] = {static_cast<int>(quadTriangles & 0xFFu), static_cast<int>(quadTriangles >> 8 & 0xFFu),
                      static_cast<int>(quadTriangles >> 16 & 0xFFu), static_cast<int>(quadTriangles >> 24)};
    const Triangle* tri[4] = {&b.triangles[t[0]], &b.triangles[t[1]], &b.triangles[t[2]], &b.triangles[t[3]]};
    // The step with one triangle's planes broadcast (single), or each quad's own.
    auto step = [&](auto single) -> int {
      // The floats at `f` of each lane's triangle and the two after them.
      struct Floats {
        __m512 a, b, c;
      };
      auto floats = [&](std::size_t at) -> Floats {
        const auto* p0 = reinterpret_cast<const float*>(reinterpret_cast<const char*>(tri[0]) + at);
        if constexpr (decltype(single)::value) {
          return {_mm512_set1_ps(p0[0]), _mm512_set1_ps(p0[1]), _mm512_set1_ps(p0[2])};
        }
        auto four = [&](int j) {
          return _mm_loadu_ps(reinterpret_cast<const float*>(reinterpret_cast<const char*>(tri[j]) + at));
        };
        const __m512 v =
            _mm512_insertf32x4(_mm512_insertf32x4(_mm512_insertf32x4(_mm512_castps128_ps512(four(0)), four(1), 1), four(2), 2),
                               four(3), 3);
        return {_mm512_permute_ps(v, 0x00), _mm512_permute_ps(v, 0x55), _mm512_permute_ps(v, 0xAA)};
      };
      const __m128i quadX = _mm_maskz_loadu_epi32(valid, b.x + q), quadY = _mm_maskz_loadu_epi32(valid, b.y + q);
      const __m512i qx = _mm512_permutexvar_epi32(quadOf, _mm512_castsi128_si512(quadX));
      const __m512i qy = _mm512_permutexvar_epi32(quadOf, _mm512_castsi128_si512(quadY));
      const Floats origin = floats(offsetof(Triangle, x0));  // x0, y0
      const __m512 dx = _mm512_add_ps(_mm512_sub_ps(_mm512_cvtepi32_ps(qx), origin.a), right);
      const __m512 dy = _mm512_add_ps(_mm512_sub_ps(_mm512_cvtepi32_ps(qy), origin.b), down);
      auto plane = [&](std::size_t at) {
        const Floats f = floats(at);
        return _mm512_add_ps(_mm512_add_ps(f.a, _mm512_mul_ps(f.b, dx)), _mm512_mul_ps(f.c, dy));
      };
      // min(max(v, lo), hi) as maxps(lo, v) and minps(hi, v): NaN stays NaN and fails the test.
      const __m512 zv = _mm512_min_ps(vhi, _mm512_max_ps(vlo, plane(offsetof(Triangle, depthPlane))));
      unsigned covered = _pext_u32(masks & inBatch, 0x0F0F0F0Fu);  // quad j's mask at bit 4j
      __mmask16 mask = static_cast<__mmask16>(covered);
      const __mmask8 sideBySide =
          _mm_mask_cmpeq_epi32_mask(valid, quadX, _mm_add_epi32(_mm_set1_epi32(b.x[q]), _mm_setr_epi32(0, 2, 4, 6))) &
          _mm_mask_cmpeq_epi32_mask(valid, quadY, _mm_set1_epi32(b.y[q]));
      const bool inRow = sideBySide == valid;
      if (written != nullptr && !inRow) {
        // Two quads in one place have the same x and the same y.
        const __m128i same =
            _mm_and_si128(_mm_maskz_conflict_epi32(valid, quadX), _mm_maskz_conflict_epi32(valid, quadY));
        if (_mm_test_epi32_mask(same, same) != 0) {
          alignas(64) float z[16];
          _mm512_store_ps(z, zv);
          for (unsigned m = covered; m != 0; m &= m - 1) {
            const int i = __builtin_ctz(m), j = i >> 2;
            float& stored = written[static_cast<std::ptrdiff_t>(b.y[q + j] + ((i >> 1) & 1)) * pitch + b.x[q + j] + (i & 1)];
            if (z[i] <= stored) {
              stored = z[i];
            } else {
              mask = static_cast<__mmask16>(mask & ~(1u << i));
            }
          }
          covered = 0;  // tested
        }
      }
      if (b.earlyDepth != nullptr && covered != 0) {
        // Only covered pixels are read (pixels outside the target are never covered).
        const float* row0 = b.earlyDepth + static_cast<std::ptrdiff_t>(b.y[q]) * pitch + b.x[q];
        __m512 depth;
        if (inRow) {
          // The quads side by side: each row of them at once, then in the lanes' order.
          const __m256 top = _mm256_maskz_loadu_ps(static_cast<__mmask8>(_pext_u32(covered, 0x3333u)), row0);
          const __m256 bottom = _mm256_maskz_loadu_ps(static_cast<__mmask8>(_pext_u32(covered, 0xCCCCu)), row0 + pitch);
          const __m512i lanesOfRows = _mm512_setr_epi32(0, 1, 16, 17, 2, 3, 18, 19, 4, 5, 20, 21, 6, 7, 22, 23);
          depth = _mm512_permutex2var_ps(_mm512_castps256_ps512(top), lanesOfRows, _mm512_castps256_ps512(bottom));
        } else {
          // Each quad's two rows; the lanes of quads past the batch read nothing.
          auto stored = [&](int j) {
            const unsigned m = j < quads ? b.mask[q + j] : 0u;
            const float* at = j < quads ? b.earlyDepth + static_cast<std::ptrdiff_t>(b.y[q + j]) * pitch + b.x[q + j] : row0;
            const __m128 upper = _mm_maskz_loadu_ps(static_cast<__mmask8>(m & 3u), at);
            return _mm_mask_loadu_ps(upper, static_cast<__mmask8>(m & 12u), at + pitch - 2);
          };
          depth = _mm512_insertf32x4(
              _mm512_insertf32x4(_mm512_insertf32x4(_mm512_castps128_ps512(stored(0)), stored(1), 1), stored(2), 2),
              stored(3), 3);
        }
        mask = _mm512_mask_cmp_ps_mask(mask, zv, depth, _CMP_LE_OS);
        if (written != nullptr && mask != 0) {
          float* at = written + (row0 - b.earlyDepth);
          if (inRow) {
            // Back to the two rows of the quads.
            const __m512i rowsOfLanes = _mm512_setr_epi32(0, 1, 4, 5, 8, 9, 12, 13, 2, 3, 6, 7, 10, 11, 14, 15);
            const __m512 rows = _mm512_permutexvar_ps(rowsOfLanes, zv);
            _mm256_mask_storeu_ps(at, static_cast<__mmask8>(_pext_u32(mask, 0x3333u)), _mm512_castps512_ps256(rows));
            _mm256_mask_storeu_ps(at + pitch, static_cast<__mmask8>(_pext_u32(mask, 0xCCCCu)),
                                  _mm512_extractf32x8_ps(rows, 1));
          } else {
            auto quad = [&](int j, __m128 four) {
              const unsigned m = (static_cast<unsigned>(mask) >> (4 * j)) & 15u;
              if (m == 0) return;
              float* to = written + static_cast<std::ptrdiff_t>(b.y[q + j]) * pitch + b.x[q + j];
              _mm_mask_storeu_ps(to, static_cast<__mmask8>(m & 3u), four);
              _mm_mask_storeu_ps(to + pitch - 2, static_cast<__mmask8>(m & 12u), four);
            };
            quad(0, _mm512_castps512_ps128(zv));
            quad(1, _mm512_extractf32x4_ps(zv, 1));
            quad(2, _mm512_extractf32x4_ps(zv, 2));
            quad(3, _mm512_extractf32x4_ps(zv, 3));
          }
        }
      }
      if (mask == 0) return 0;
      const int passed = __builtin_popcount(mask);
      const __mmask16 first = static_cast<__mmask16>((1u << passed) - 1);
      _mm512_mask_storeu_epi32(b.px + n, first, _mm512_maskz_compress_epi32(mask, _mm512_add_epi32(qx, col)));
      _mm512_mask_storeu_epi32(b.py + n, first, _mm512_maskz_compress_epi32(mask, _mm512_add_epi32(qy, row)));
      if (written == nullptr) _mm512_mask_storeu_ps(b.depth + n, first, _mm512_maskz_compress_ps(mask, zv));
      if (triangles) {
        const __m512i lanes = _mm512_permutexvar_epi32(quadOf, _mm512_castsi128_si512(_mm_cvtepu8_epi32(_mm_cvtsi32_si128(static_cast<int>(quadTriangles)))));
        _mm_mask_storeu_epi8(b.triangle + n, first, _mm512_cvtepi32_epi8(_mm512_maskz_compress_epi32(mask, lanes)));
      }
      const std::size_t planes = offsetof(Triangle, planes);
      const __m512 w = _mm512_div_ps(one, plane(planes));
      // The colours limited to 0..1 come last.
      int k = 0;
      for (; k < clampedFrom; ++k) {
        const __m512 v = _mm512_mul_ps(plane(planes + sizeof(float) * static_cast<std::size_t>(items[k].plane)), w);
        _mm512_mask_storeu_ps(items[k].lanes + n, first, _mm512_maskz_compress_ps(mask, v));
      }
      for (; k < count; ++k) {
        const __m512 v = _mm512_mul_ps(plane(planes + sizeof(float) * static_cast<std::size_t>(items[k].plane)), w);
        _mm512_mask_storeu_ps(items[k].lanes + n, first,
                              _mm512_maskz_compress_ps(mask, _mm512_min_ps(_mm512_max_ps(v, zero), one)));
      }
      return passed;
    };
    n += oneTriangle ? step(std::true_type{}) : step(std::false_type{});
  }
  return n;
}
#pragma GCC pop_options
#endif

// out[l] = the 0x00RRGGBB of lanes l = 0..lanes-1 (a multiple of 8).
void PackColours(const float* r, const float* g, const float* b, int lanes, uint32_t* out) {
#if defined(LANTERN_PIXEL_AVX2)
  const int wide = Lanes();
  if (wide == 16) {
    PackColoursAvx512(r, g, b, lanes, out);
    return;
  }
  if (wide == 8) {
    PackColoursAvx2(r, g, b, lanes, out);
    return;
  }
#endif
  PackColoursPortable(r, g, b, lanes, out);
}

bool Passes(Compare compare, uint32_t value, uint32_t reference) {
  switch (compare) {
    case Compare::Never: return false;
    case Compare::Less: return value < reference;
    case Compare::Equal: return value == reference;
    case Compare::LessEqual: return value <= reference;
    case Compare::Greater: return value > reference;
    case Compare::NotEqual: return value != reference;
    case Compare::GreaterEqual: return value >= reference;
    case Compare::Always: return true;
  }
  return true;
}

// The factor of one colour channel; src and dst are 0..1, the destination's
// alpha is 1 (no alpha channel in the target).
inline float Factor(Blend blend, float src, float srcAlpha, float dst) {
  switch (blend) {
    case Blend::Zero: return 0.0f;
    case Blend::One: return 1.0f;
    case Blend::SrcColor: return src;
    case Blend::InvSrcColor: return 1.0f - src;
    case Blend::SrcAlpha: case Blend::BothSrcAlpha: return srcAlpha;
    case Blend::InvSrcAlpha: case Blend::BothInvSrcAlpha: return 1.0f - srcAlpha;
    case Blend::DestAlpha: return 1.0f;
    case Blend::InvDestAlpha: return 0.0f;
    case Blend::DestColor: return dst;
    case Blend::InvDestColor: return 1.0f - dst;
    case Blend::SrcAlphaSat: return std::min(srcAlpha, 0.0f);  // min(As, 1 - Ad), Ad = 1
  }
  return 0.0f;
}

// Min and max take the colours themselves, the factors unused.
inline float Combine(const RenderState& state, Blend destination, float src, float srcAlpha, float dst) {
  switch (state.blendOperation) {
    case BlendOp::Min: return std::min(src, dst);
    case BlendOp::Max: return std::max(src, dst);
    default: break;
  }
  const float s = src * Factor(state.blendSource, src, srcAlpha, dst);
  const float d = dst * Factor(destination, src, srcAlpha, dst);
  if (state.blendOperation == BlendOp::Subtract) return s - d;
  if (state.blendOperation == BlendOp::RevSubtract) return d - s;
  return s + d;
}

#if defined(LANTERN_PIXEL_AVX2)
#pragma GCC push_options
#pragma GCC target("avx2,bmi2,avx512f,avx512bw,avx512vl,avx512dq,avx512cd")
// The lanes of a value among 0..255 (a byte's lanes) that pass the alpha test.
inline __mmask16 AlphaPassesAvx512(Compare compare, __m512i value, __m512i reference) {
  switch (compare) {
    case Compare::Never: return 0;
    case Compare::Less: return _mm512_cmp_epu32_mask(value, reference, _MM_CMPINT_LT);
    case Compare::Equal: return _mm512_cmp_epu32_mask(value, reference, _MM_CMPINT_EQ);
    case Compare::LessEqual: return _mm512_cmp_epu32_mask(value, reference, _MM_CMPINT_LE);
    case Compare::Greater: return _mm512_cmp_epu32_mask(value, reference, _MM_CMPINT_NLE);
    case Compare::NotEqual: return _mm512_cmp_epu32_mask(value, reference, _MM_CMPINT_NE);
    case Compare::GreaterEqual: return _mm512_cmp_epu32_mask(value, reference, _MM_CMPINT_NLT);
    case Compare::Always: break;
  }
  return 0xFFFF;
}

// The late depth test and the writes of a packed batch sixteen lanes at a
// time, for plain colour (over: false) or colour blended over the target by
// its alpha (as WriteOver), the depth written unless `depthWrite` is false.
// A block where two lanes that pass share a pixel goes through `one(lane,
// at)`, the per-pixel path, in lane order; elsewhere every pixel's test reads
// what was there before the block (a lane failing against it fails against
// anything a lane before it could have written, which is nearer still).
// Without `late` the early test was the final one (the packing wrote the
// depth, or nothing writes it): the depth is neither tested nor written, and
// plain colour is written whatever lanes share a pixel (a scatter writes its
// lanes in order).
template <class One>
void WritePackedAvx512(const QuadBatch& b, const float* const ch[4], const float* z, const uint8_t* discarded,
                       float* depth, uint32_t* pixels, int pitch, const RenderState& state, bool over,
                       bool depthWrite, bool late, One one) {
  const __m512 zero = _mm512_setzero_ps(), unit = _mm512_set1_ps(1.0f), scale = _mm512_set1_ps(255.0f),
               half = _mm512_set1_ps(0.5f), toUnit = _mm512_set1_ps(1.0f / 255.0f);
  const __m512i vpitch = _mm512_set1_epi32(pitch), byte = _mm512_set1_epi32(0xFF);
  const __m512i reference = _mm512_set1_epi32(static_cast<int>(state.alphaReference));
  auto clamped = [&](const float* v, int l) { return _mm512_min_ps(_mm512_max_ps(_mm512_loadu_ps(v + l), zero), unit); };
  auto toByte = [&](__m512 v) { return _mm512_cvttps_epi32(_mm512_add_ps(_mm512_mul_ps(v, scale), half)); };
  for (int l = 0; l < b.pixels; l += 16) {
    // Lanes past the batch's pixels, and discarded ones, are left alone.
    const int left = b.pixels - l;
    __mmask16 live = left >= 16 ? 0xFFFF : static_cast<__mmask16>((1u << left) - 1);
    live = _mm_mask_cmpeq_epi8_mask(live, _mm_loadu_si128(reinterpret_cast<const __m128i*>(discarded + l)),
                                    _mm_setzero_si128());
    __m512 alpha = unit;
    if (over) {
      alpha = clamped(ch[3], l);
      if (state.alphaCompare != Compare::Always) live &= AlphaPassesAvx512(state.alphaCompare, toByte(alpha), reference);
    }
    const __m512i at = _mm512_add_epi32(_mm512_mullo_epi32(_mm512_loadu_si512(b.py + l), vpitch),
                                        _mm512_loadu_si512(b.px + l));
    __mmask16 pass = live;
    if (late) {
      const __m512 d = z ? clamped(z, l) : _mm512_loadu_ps(b.depth + l);
      const __m512 stored = _mm512_mask_i32gather_ps(zero, live, at, depth, 4);
      pass = _mm512_mask_cmp_ps_mask(live, d, stored, _CMP_LE_OS);
    }
    if (pass == 0) continue;
    if (late || over) {
      const __m512i twice = _mm512_and_si512(_mm512_maskz_conflict_epi32(pass, at), _mm512_set1_epi32(pass));
      if (_mm512_test_epi32_mask(twice, twice) != 0) {
        for (int lane = l; lane < l + 16 && lane < b.pixels; ++lane) {
          if (discarded[lane] != 0) continue;
          one(lane, static_cast<std::size_t>(b.py[lane]) * pitch + b.px[lane]);
        }
        continue;
      }
    }
    if (late && depthWrite) _mm512_mask_i32scatter_ps(depth, pass, at, z ? clamped(z, l) : _mm512_loadu_ps(b.depth + l), 4);
    if (ch[0] == nullptr) continue;
    __m512i rgb;
    if (over) {
      // Each channel src a + dst (1 - a), as WriteOver.
      const __m512i target = _mm512_mask_i32gather_epi32(_mm512_setzero_si512(), pass, at, pixels, 4);
      const __m512 rest = _mm512_sub_ps(unit, alpha);
      auto channel = [&](int c, int shift) {
        const __m512 src = _mm512_mul_ps(clamped(ch[c], l), alpha);
        const __m512 dst =
            _mm512_mul_ps(_mm512_cvtepi32_ps(_mm512_and_si512(_mm512_srli_epi32(target, shift), byte)), toUnit);
        const __m512 value = _mm512_add_ps(src, _mm512_mul_ps(dst, rest));
        return _mm512_slli_epi32(toByte(_mm512_min_ps(_mm512_max_ps(value, zero), unit)), shift);
      };
      rgb = _mm512_or_si512(_mm512_or_si512(channel(0, 16), channel(1, 8)), channel(2, 0));
    } else {
      rgb = _mm512_or_si512(_mm512_or_si512(_mm512_slli_epi32(toByte(clamped(ch[0], l)), 16),
                                            _mm512_slli_epi32(toByte(clamped(ch[1], l)), 8)),
                            toByte(clamped(ch[2], l)));
    }
    _mm512_mask_i32scatter_epi32(pixels, pass, at, rgb, 4);
  }
}
#pragma GCC pop_options
#endif

std::atomic<bool> g_fast{true};

}  // namespace

bool detail::UseFastPixelPaths(bool fast) { return g_fast.exchange(fast); }

int detail::UsePixelLanes(int lanes) {
#if defined(LANTERN_PIXEL_AVX2)
  const int used = Lanes();
  g_lanes.store(lanes);
  return used;
#else
  (void)lanes;
  return 4;
#endif
}

bool PixelStage::Packs(std::span<const shader::SamplerBinding> bound) const {
  if (context == nullptr || !g_fast.load(std::memory_order_relaxed)) return false;
  const shader::PreparedProgram& program = *context->program();
  if (program.TakesDerivatives()) return false;
  // A texture of one level with one filter both ways samples alike at every
  // level of detail: its quad's other pixels do not matter.
  for (std::size_t s = 0; s < bound.size(); ++s)
    if ((program.GradientSamplers() >> s & 1u) != 0 && shader::LevelOfDetailMatters(bound[s])) return false;
  return true;
}

uint64_t PixelStage::ReadFloats() const {
  uint64_t read = 0;
  for (int k = 0; k < linkCount; ++k) {
    const PixelInputLink& link = links[k];
    if (link.varyingOffset < 0) continue;
    for (int c = 0; c < 4; ++c)
      if ((Read(link) & (1u << c)) != 0 && link.varyingOffset + c < 64) read |= uint64_t{1} << (link.varyingOffset + c);
  }
  return read;
}

void PixelStage::Flush(QuadBatch& b) {
  if (frame != nullptr && !frame->MayRun()) return;  // past the frame's budget, or quitting: not drawn
  if (b.packed) {
    FlushPacked(b);
    return;
  }
  inputsMade_ = false;  // the inputs below may point the compiled code elsewhere
  const int lanes = b.count * 4;
  for (int k = 0; k < linkCount; ++k) {
    const PixelInputLink& link = links[k];
    const unsigned read = Read(link);
    for (int c = 0; c < 4; ++c) {
      if ((read & (1u << c)) == 0) continue;
      // Compiled code reads the interpolated values where they are.
      if (link.varyingOffset >= 0 && !link.clamp01 &&
          context->ReadInputFrom(*link.input, c, b.varying[link.varyingOffset + c]))
        continue;
      context->ReadInputFrom(*link.input, c, nullptr);
      float* dst = context->InputLanes(*link.input, c);
      if (link.varyingOffset < 0) {
        std::fill(dst, dst + lanes, link.constant[c]);
      } else if (link.clamp01) {
        const float* src = b.varying[link.varyingOffset + c];
#if defined(__SSE2__)
        const __m128 zero = _mm_setzero_ps(), one = _mm_set1_ps(1.0f);
        for (int i = 0; i < lanes; i += 4) {  // lanes is a multiple of 4
          _mm_storeu_ps(dst + i, _mm_min_ps(_mm_max_ps(_mm_loadu_ps(src + i), zero), one));
        }
#else
        for (int i = 0; i < lanes; ++i) dst[i] = Clamp01(src[i]);
#endif
      } else {
        std::memcpy(dst, b.varying[link.varyingOffset + c], sizeof(float) * lanes);
      }
    }
  }
  if (screenPosition != nullptr) {
    float* x = context->InputLanes(*screenPosition, 0);
    float* y = context->InputLanes(*screenPosition, 1);
    for (int q = 0; q < b.count; ++q) {
      for (int i = 0; i < 4; ++i) {
        x[q * 4 + i] = static_cast<float>(b.x[q] + (i & 1));
        y[q * 4 + i] = static_cast<float>(b.y[q] + (i >> 1));
      }
    }
  }
  if (face != nullptr) {
    // A scalar: every declared component carries it.
    for (int c = 0; c < 4; ++c) {
      if ((face->mask & (1u << c)) == 0) continue;
      float* f = context->InputLanes(*face, c);
      for (int q = 0; q < b.count; ++q)
        for (int i = 0; i < 4; ++i) f[q * 4 + i] = b.backFace[q] ? -1.0f : 1.0f;
    }
  }
  if (!context->RunPixels(b.count)) cutShort = true;
  if (frame != nullptr) frame->Add(context->LastExecuted(), lanes);
  WriteOutputs(b, lanes);
}

// The inputs of the packed pixels: the varyings the program reads, from each
// pixel's triangle; constants; vPos and vFace. The last pixel fills the lanes
// up to a whole block of 8 (compiled code runs 8 at a time).
void PixelStage::MakePackedInputs(int varyingFloats) {
  int count = 0;
  constantCount_ = 0;
  for (int k = 0; k < linkCount; ++k) {
    const PixelInputLink& link = links[k];
    const unsigned read = Read(link);
    for (int c = 0; c < 4; ++c) {
      if ((read & (1u << c)) == 0) continue;
      context->ReadInputFrom(*link.input, c, nullptr);
      float* lanes = context->InputLanes(*link.input, c);
      if (link.varyingOffset < 0 || link.varyingOffset + c >= varyingFloats) {
        constants_[constantCount_++] = {lanes, link.constant[c]};
      } else {
        interpolants_[count++] = {3 * (1 + link.varyingOffset + c), link.clamp01, lanes};
      }
    }
  }
  // Those limited to 0..1 last.
  clampedFrom_ = static_cast<int>(
      std::partition(interpolants_, interpolants_ + count, [](const Interpolant& i) { return !i.clamp01; }) -
      interpolants_);
  interpolantCount_ = count;
  inputsFloats_ = varyingFloats;
  inputsMade_ = true;
}

void PixelStage::FlushPacked(QuadBatch& b) {
  if (!inputsMade_ || inputsFloats_ != b.varyingFloats) MakePackedInputs(b.varyingFloats);
  const int count = interpolantCount_, clampedFrom = clampedFrom_;
  int n = 0;
  depthAtPack_ = false;
  lateTest_ = true;
#if defined(LANTERN_PIXEL_AVX2)
  const int wide = Lanes();
  if (wide == 16) {
    // The early test is the final one when the packing writes the depth of
    // what passes (plain colour, no texkill) or nothing writes it.
    const bool final = b.earlyDepth == depth && b.earlyPitch == pitch && depthOut == nullptr;
    depthAtPack_ = final && state.Plain() && !context->program()->UsesTexKill();
    lateTest_ = !depthAtPack_ && !(final && !state.depthWrite);
    n = PackInterpolateAvx512(b, interpolants_, count, clampedFrom, depthAtPack_ ? depth : nullptr, face != nullptr);
  }
  if (wide == 8) n = PackInterpolateAvx2(b, interpolants_, count, clampedFrom);
  if (wide == 4) n = PackPixels(b);
#else
  constexpr int wide = 4;
  n = PackPixels(b);
#endif
  b.pixels = n;
  if (n == 0) return;
  const int lanes = (n + 7) & ~7;
  for (int k = n; k < lanes; ++k) {
    b.px[k] = b.px[n - 1];
    b.py[k] = b.py[n - 1];
    if (!depthAtPack_) b.depth[k] = b.depth[n - 1];
    if (wide != 16 || face != nullptr) b.triangle[k] = b.triangle[n - 1];
  }
  if (wide == 4) {
    InterpolatePortable(b, lanes, interpolants_, count);
  } else {
    for (int i = 0; i < count; ++i) std::fill(interpolants_[i].lanes + n, interpolants_[i].lanes + lanes, interpolants_[i].lanes[n - 1]);
  }
  for (int k = 0; k < constantCount_; ++k) std::fill(constants_[k].lanes, constants_[k].lanes + lanes, constants_[k].value);
  if (screenPosition != nullptr) {
    float* x = context->InputLanes(*screenPosition, 0);
    float* y = context->InputLanes(*screenPosition, 1);
    for (int k = 0; k < lanes; ++k) {
      x[k] = static_cast<float>(b.px[k]);
      y[k] = static_cast<float>(b.py[k]);
    }
  }
  if (face != nullptr) {
    for (int c = 0; c < 4; ++c) {
      if ((face->mask & (1u << c)) == 0) continue;
      float* f = context->InputLanes(*face, c);
      for (int k = 0; k < lanes; ++k) f[k] = b.triangles[b.triangle[k]].backFace ? -1.0f : 1.0f;
    }
  }
  if (!context->RunPixels(lanes / 4)) cutShort = true;
  if (frame != nullptr) frame->Add(context->LastExecuted(), lanes);
  WriteOutputs(b, lanes);
}

// The late depth test (less-or-equal again: an earlier pixel of this batch
// may have come nearer), then depth and colour, for the lanes of the batch
// that were covered and not discarded.
void PixelStage::WriteOutputs(const QuadBatch& b, int lanes) {
  const float* z = depthOut ? context->OutputLanes(*depthOut, 0) : nullptr;
  const uint8_t* discarded = context->Discarded();
  const float* ch[4] = {};
  if (color != nullptr) {
    for (int c = 0; c < 4; ++c) ch[c] = context->OutputLanes(*color, c);
  }
  const bool blends = state.Blends();
  // BOTHSRCALPHA and BOTHINVSRCALPHA set the destination factor too.
  Blend destination = state.blendDestination;
  if (state.blendSource == Blend::BothSrcAlpha) destination = Blend::InvSrcAlpha;
  if (state.blendSource == Blend::BothInvSrcAlpha) destination = Blend::SrcAlpha;
  // Alpha test, depth write and blending, one pixel.
  auto general = [&](int lane, std::size_t at) {
    const float alpha = ch[3] ? Clamp01(ch[3][lane]) : 1.0f;
    if (!Passes(state.alphaCompare, static_cast<uint32_t>(alpha * 255.0f + 0.5f), state.alphaReference)) return;
    const float d = z ? Clamp01(z[lane]) : b.depth[lane];
    if (!(d <= depth[at])) return;
    if (state.depthWrite) depth[at] = d;
    if (ch[0] == nullptr) return;
    uint32_t out = 0;
    for (int c = 0; c < 3; ++c) {
      const float src = Clamp01(ch[c][lane]);
      float value = src;
      if (blends) {
        const int shift = 16 - 8 * c;
        const float dst = static_cast<float>((pixels[at] >> shift) & 0xFF) * (1.0f / 255.0f);
        value = Combine(state, destination, src, alpha, dst);
      }
      out = (out << 8) | ToByte(value);
    }
    pixels[at] = out;
  };
  // Colour blended by its alpha over the target.
  const bool over = ch[0] != nullptr && state.blendOperation == BlendOp::Add &&
                    (state.blendSource == Blend::SrcAlpha || state.blendSource == Blend::BothSrcAlpha) &&
                    destination == Blend::InvSrcAlpha && g_fast.load(std::memory_order_relaxed);
#if defined(LANTERN_PIXEL_AVX2)
  if (b.packed && (state.Plain() || over) && Lanes() == 16) {
    WritePackedAvx512(b, ch, z, discarded, depth, pixels, pitch, state, over, state.depthWrite, lateTest_, general);
    return;
  }
#endif
  if (state.Plain()) {
    if (color != nullptr) {
      // Whole blocks of 8: a context's lane arrays and colours_ have room for them.
      PackColours(ch[0], ch[1], ch[2], (lanes + 7) & ~7, colours_);
    }
    ForEachPixel(b, discarded, pitch, [&](int lane, std::size_t at) {
      const float d = z ? Clamp01(z[lane]) : b.depth[lane];
      if (!(d <= depth[at])) return;
      depth[at] = d;
      if (color != nullptr) pixels[at] = colours_[lane];
    });
    return;
  }
#if defined(__SSE2__)
  if (over) {
    WriteOver(b, lanes, ch, z, discarded);
    return;
  }
#endif
  ForEachPixel(b, discarded, pitch, general);
}

#if defined(__SSE2__)
// Blended by the source's alpha over the target (SRCALPHA, INVSRCALPHA, ADD),
// as the general path computes it: each channel src a + dst (1 - a), the three
// channels of a pixel in one register. What does not depend on the target is
// computed for every lane first.
void PixelStage::WriteOver(const QuadBatch& b, int lanes, const float* const ch[4], const float* z,
                           const uint8_t* discarded) {
  const __m128 zero = _mm_setzero_ps(), one = _mm_set1_ps(1.0f), scale = _mm_set1_ps(255.0f),
               half = _mm_set1_ps(0.5f), toUnit = _mm_set1_ps(1.0f / 255.0f);
  const bool always = state.alphaCompare == Compare::Always;
  // Four lanes at a time (lanes is a multiple of 4); Clamp01 as maxps and minps.
  auto clamped = [&](const float* v) { return _mm_min_ps(_mm_max_ps(_mm_loadu_ps(v), zero), one); };
  for (int l = 0; l < lanes; l += 4) {
    const __m128 alpha = clamped(ch[3] + l);
    // Channels in the target's byte order: blue, green, red; then 1 - alpha.
    __m128 blue = _mm_mul_ps(clamped(ch[2] + l), alpha), green = _mm_mul_ps(clamped(ch[1] + l), alpha);
    __m128 red = _mm_mul_ps(clamped(ch[0] + l), alpha), rest = _mm_sub_ps(one, alpha);
    _MM_TRANSPOSE4_PS(blue, green, red, rest);
    _mm_storeu_ps(over_[l], blue);
    _mm_storeu_ps(over_[l + 1], green);
    _mm_storeu_ps(over_[l + 2], red);
    _mm_storeu_ps(over_[l + 3], rest);
    if (always) continue;
    float a[4];
    _mm_storeu_ps(a, alpha);
    for (int i = 0; i < 4; ++i)
      passes_[l + i] = Passes(state.alphaCompare, static_cast<uint32_t>(a[i] * 255.0f + 0.5f), state.alphaReference);
  }
  if (always) std::fill(passes_, passes_ + lanes, true);
  const __m128i noBytes = _mm_setzero_si128();
  ForEachPixel(b, discarded, pitch, [&](int lane, std::size_t at) {
    if (!passes_[lane]) return;
    const float d = z ? Clamp01(z[lane]) : b.depth[lane];
    if (!(d <= depth[at])) return;
    if (state.depthWrite) depth[at] = d;
    const __m128 over = _mm_loadu_ps(over_[lane]);
    const __m128i target = _mm_unpacklo_epi16(
        _mm_unpacklo_epi8(_mm_cvtsi32_si128(static_cast<int>(pixels[at])), noBytes), noBytes);
    const __m128 dst = _mm_mul_ps(_mm_cvtepi32_ps(target), toUnit);
    const __m128 value = _mm_add_ps(over, _mm_mul_ps(dst, _mm_shuffle_ps(over, over, _MM_SHUFFLE(3, 3, 3, 3))));
    const __m128 clamped = _mm_min_ps(_mm_max_ps(value, zero), one);
    const __m128i bytes = _mm_cvttps_epi32(_mm_add_ps(_mm_mul_ps(clamped, scale), half));
    const __m128i packed = _mm_packus_epi16(_mm_packs_epi32(bytes, noBytes), noBytes);
    pixels[at] = static_cast<uint32_t>(_mm_cvtsi128_si32(packed)) & 0xFFFFFFu;
  });
}
#endif

}  // namespace lantern::device
