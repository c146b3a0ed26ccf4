// shader/interp_texture.cpp — texture sampling for the interpreter: 2D, cube
// and volume textures of 8-bit RGBA texels, point and linear filtering,
// mipmaps chosen from the 2x2 quad's gradients (or given: texldb, texldl,
// texldd), wrap, mirror, clamp, border and mirror-once addressing.
//
// Owns SampleTexture and SampleBatch. The texels belong to the caller. The
// common case (a 2D texture's one level, one filter, wrap or clamp) runs
// eight lanes at a time where the processor has AVX2, with the same bits.
// Unsigned texels read as b / 255, signed ones (V8U8, Q8W8V8U8) as
// max(b / 127, -1), so 0x80 and 0x81 both give -1.
// Missing or unbound samplers, and textures whose type does not match the
// sampler's declaration, read (0, 0, 0, 1).
#if defined(__x86_64__)
// GCC 12's AVX-512 intrinsics leave their unused operand undefined on purpose
// (_mm512_undefined_*), which -Wmaybe-uninitialized reports from the header.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop
#endif
#include <algorithm>
#include <cmath>

#include "shader/interp_internal.h"

namespace lantern::shader {

namespace {

constexpr float kInv255 = 1.0f / 255.0f;
constexpr float kInv127 = 1.0f / 127.0f;

// A texel coordinate (integer, any value) folded into [0, size) by the
// address mode, or -1 for a border texel.
int Address(int i, int size, TextureAddress mode) {
  if (i >= 0 && i < size) return i;
  switch (mode) {
    case TextureAddress::Wrap: {
      const int m = i % size;
      return m < 0 ? m + size : m;
    }
    case TextureAddress::Mirror: {
      const int period = 2 * size;
      int m = i % period;
      if (m < 0) m += period;
      return m < size ? m : period - 1 - m;
    }
    case TextureAddress::MirrorOnce: {
      const int m = i < 0 ? -i - 1 : i;
      return std::min(m, size - 1);
    }
    case TextureAddress::Border: return -1;
    case TextureAddress::Clamp:
    default: return std::clamp(i, 0, size - 1);
  }
}

// A float coordinate scaled to texels, kept where int conversion is defined.
float Texels(float u, int size) {
  const float t = u * static_cast<float>(size);
  if (!(t > -1.0e7f)) return t != t ? 0.0f : -1.0e7f;  // NaN reads texel 0
  return std::min(t, 1.0e7f);
}

struct Fetcher {
  const TextureLevel* level;
  const SamplerState* state;
  bool cube;  // cube faces always clamp
  bool signedTexels;

  void Texel(int x, int y, int z, float out[4]) const {
    const TextureAddress au = cube ? TextureAddress::Clamp : state->addressU;
    const TextureAddress av = cube ? TextureAddress::Clamp : state->addressV;
    const int ix = Address(x, level->width, au);
    const int iy = Address(y, level->height, av);
    const int iz = level->depth > 1 ? Address(z, level->depth, state->addressW) : 0;
    if (ix < 0 || iy < 0 || iz < 0) {
      for (int c = 0; c < 4; ++c) out[c] = state->borderColor[c];
      return;
    }
    const std::size_t at =
        ((static_cast<std::size_t>(iz) * level->height + iy) * level->width + ix) * 4;
    if (signedTexels) {
      for (int c = 0; c < 4; ++c)
        out[c] = std::max(static_cast<float>(static_cast<int8_t>(level->texels[at + c])) * kInv127, -1.0f);
      return;
    }
    for (int c = 0; c < 4; ++c) out[c] = level->texels[at + c] * kInv255;
  }

  void Sample(const float uvw[3], bool linear, bool volume, float out[4]) const {
    const float u = Texels(uvw[0], level->width);
    const float v = Texels(uvw[1], level->height);
    const float w = volume ? Texels(uvw[2], level->depth) : 0.0f;
    if (!linear) {
      Texel(static_cast<int>(std::floor(u)), static_cast<int>(std::floor(v)),
            static_cast<int>(std::floor(w)), out);
      return;
    }
    const float fu = u - 0.5f, fv = v - 0.5f, fw = w - 0.5f;
    const float bu = std::floor(fu), bv = std::floor(fv), bw = std::floor(fw);
    const float tu = fu - bu, tv = fv - bv, tw = fw - bw;
    const int x0 = static_cast<int>(bu), y0 = static_cast<int>(bv), z0 = static_cast<int>(bw);
    for (int c = 0; c < 4; ++c) out[c] = 0.0f;
    const int layers = volume ? 2 : 1;
    for (int dz = 0; dz < layers; ++dz) {
      const float wz = volume ? (dz ? tw : 1.0f - tw) : 1.0f;
      for (int dy = 0; dy < 2; ++dy) {
        const float wy = dy ? tv : 1.0f - tv;
        for (int dx = 0; dx < 2; ++dx) {
          const float wx = dx ? tu : 1.0f - tu;
          float t[4];
          Texel(x0 + dx, y0 + dy, volume ? z0 + dz : 0, t);
          const float weight = wx * wy * wz;
          for (int c = 0; c < 4; ++c) out[c] += weight * t[c];
        }
      }
    }
  }
};

// Cube coordinate -> face and (s, t) in [0, 1] (major-axis rule).
int CubeFace(const float d[3], float st[2]) {
  const float ax = std::fabs(d[0]), ay = std::fabs(d[1]), az = std::fabs(d[2]);
  int face;
  float sc, tc, ma;
  if (ax >= ay && ax >= az) {
    face = d[0] >= 0 ? 0 : 1;
    ma = ax;
    sc = d[0] >= 0 ? -d[2] : d[2];
    tc = -d[1];
  } else if (ay >= az) {
    face = d[1] >= 0 ? 2 : 3;
    ma = ay;
    sc = d[0];
    tc = d[1] >= 0 ? d[2] : -d[2];
  } else {
    face = d[2] >= 0 ? 4 : 5;
    ma = az;
    sc = d[2] >= 0 ? d[0] : -d[0];
    tc = -d[1];
  }
  if (!(ma > 0.0f) || std::isinf(ma)) {
    st[0] = st[1] = 0.5f;
    return face;
  }
  st[0] = 0.5f * (sc / ma + 1.0f);
  st[1] = 0.5f * (tc / ma + 1.0f);
  return face;
}

// Samples at one coordinate with level of detail `lod` (bias included).
void SampleOne(const SamplerBinding& b, TextureType declared, const float coord[3], float lod, float out[4]) {
  const Texture* tex = b.texture;
  if (!tex || tex->levelCount <= 0 || (declared != TextureType::Unknown && declared != tex->type)) {
    out[0] = out[1] = out[2] = 0.0f;
    out[3] = 1.0f;
    return;
  }
  const SamplerState& s = b.state;
  const bool cube = tex->type == TextureType::Cube;
  const bool volume = tex->type == TextureType::Volume;
  int face = 0;
  float uvw[3] = {coord[0], coord[1], coord[2]};
  if (cube) {
    float st[2];
    face = CubeFace(coord, st);
    uvw[0] = st[0];
    uvw[1] = st[1];
  }
  const int levels = std::min(tex->levelCount, kMaxTextureLevels);
  const int top = std::clamp(s.maxMipLevel, 0, levels - 1);  // most detailed level used
  if (lod != lod) lod = 0.0f;
  const bool magnify = lod <= 0.0f;
  const bool linear = (magnify ? s.magFilter : s.minFilter) == TextureFilter::Linear;
  auto fetch = [&](int level, float rgba[4]) {
    const TextureLevel& l = tex->faces[face][level];
    if (!l.texels || l.width <= 0 || l.height <= 0 || l.depth <= 0) {
      rgba[0] = rgba[1] = rgba[2] = 0.0f;
      rgba[3] = 1.0f;
      return;
    }
    Fetcher{&l, &s, cube, tex->signedTexels}.Sample(uvw, linear, volume, rgba);
  };
  // With mipmapping off only level 0 is used, whatever MAXMIPLEVEL says.
  if (s.mipFilter == TextureFilter::None || levels == 1) {
    fetch(0, out);
    return;
  }
  if (magnify) {
    fetch(top, out);
    return;
  }
  const float clamped = std::min(lod, 64.0f);
  if (s.mipFilter == TextureFilter::Point) {
    const int level = std::clamp(static_cast<int>(std::floor(clamped + 0.5f)), top, levels - 1);
    fetch(level, out);
    return;
  }
  const int l0 = std::clamp(static_cast<int>(std::floor(clamped)), top, levels - 1);
  const int l1 = std::min(l0 + 1, levels - 1);
  const float t = (l0 == l1 || clamped < static_cast<float>(top)) ? 0.0f : clamped - std::floor(clamped);
  float a[4], c[4];
  fetch(l0, a);
  if (t == 0.0f) {
    for (int k = 0; k < 4; ++k) out[k] = a[k];
    return;
  }
  fetch(l1, c);
  for (int k = 0; k < 4; ++k) out[k] = a[k] + (c[k] - a[k]) * t;
}

// log2 of the texel footprint from per-pixel gradients of the coordinate.
float LodFromGradients(const Texture& tex, const float coord[3], const float dx[3], const float dy[3]) {
  const TextureLevel& l = tex.faces[0][0];  // the level of detail counts from level 0
  float w = static_cast<float>(std::max(l.width, 1));
  float h = static_cast<float>(std::max(l.height, 1));
  float d = static_cast<float>(std::max(l.depth, 1));
  float gx[3] = {dx[0], dx[1], dx[2]}, gy[3] = {dy[0], dy[1], dy[2]};
  if (tex.type == TextureType::Cube) {
    // Gradients of the face coordinate: the direction's change over twice the
    // major axis, in texels of a face.
    const float ma = std::max({std::fabs(coord[0]), std::fabs(coord[1]), std::fabs(coord[2])});
    const float k = ma > 0.0f ? 0.5f / ma : 0.0f;
    for (int c = 0; c < 3; ++c) {
      gx[c] *= k;
      gy[c] *= k;
    }
    d = w;
  } else if (tex.type != TextureType::Volume) {
    gx[2] = gy[2] = 0.0f;
  }
  const float ax = gx[0] * w, ay = gx[1] * h, az = gx[2] * d;
  const float bx = gy[0] * w, by = gy[1] * h, bz = gy[2] * d;
  const float rho2 = std::max(ax * ax + ay * ay + az * az, bx * bx + by * by + bz * bz);
  if (!(rho2 > 0.0f)) return rho2 == 0.0f ? -64.0f : 0.0f;
  return 0.5f * std::log2(rho2);
}

// >>the common case, eight lanes at a time: a 2D texture's level 0 with one
// filter, wrapped (power-of-two sizes) or clamped in each direction. The
// same operations in the same order as Fetcher::Sample, so the same bits.

// AVX2 code, built where GCC can target it (not under the address sanitizer).
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_ADDRESS__)
#define LANTERN_TEXTURE_AVX2 1

struct Plain2D {
  const uint8_t* texels;
  int width, height;
  bool linear;
  bool wrapU, wrapV;  // else clamped
  int widthShift;     // log2 of the width where it is a power of two, else -1
};

bool PowerOfTwo(int n) { return n > 0 && (n & (n - 1)) == 0; }

// Whether the texture and state sample as Plain2D does (given that no level of detail is needed).
bool PlainOf(const SamplerBinding& b, Plain2D& p) {
  const Texture& tex = *b.texture;
  if (tex.type != TextureType::Texture2D || tex.signedTexels) return false;  // signed texels: Fetcher
  const TextureLevel& l = tex.faces[0][0];
  if (!l.texels || l.width <= 0 || l.height <= 0 || l.depth <= 0) return false;
  if (static_cast<long long>(l.width) * l.height > (1 << 28)) return false;  // texel indices stay in int32
  auto mode = [](TextureAddress a, int size, bool& wrap) {
    wrap = a == TextureAddress::Wrap;
    return (wrap && PowerOfTwo(size)) || a == TextureAddress::Clamp;
  };
  if (!mode(b.state.addressU, l.width, p.wrapU) || !mode(b.state.addressV, l.height, p.wrapV)) return false;
  p.texels = l.texels;
  p.width = l.width;
  p.widthShift = PowerOfTwo(l.width) ? __builtin_ctz(static_cast<unsigned>(l.width)) : -1;
  p.height = l.height;
  p.linear = b.state.magFilter == TextureFilter::Linear;  // the same filter both ways
  return true;
}

// The operations of interp_texture_lanes.inc for AVX2 (8 lanes) and AVX-512 (16).
#pragma GCC push_options
#pragma GCC target("avx2")
namespace avx2 {

constexpr int kLanes = 8;
using F = __m256;
using I = __m256i;
inline F Load(const float* v) { return _mm256_loadu_ps(v); }
inline F Set(float v) { return _mm256_set1_ps(v); }
inline I SetI(int v) { return _mm256_set1_epi32(v); }
inline F Sub(F a, F b) { return _mm256_sub_ps(a, b); }
inline F Mul(F a, F b) { return _mm256_mul_ps(a, b); }
inline F Add(F a, F b) { return _mm256_add_ps(a, b); }
inline I AddI(I a, I b) { return _mm256_add_epi32(a, b); }
inline F Floor(F x) { return _mm256_floor_ps(x); }
inline I Truncate(F x) { return _mm256_cvttps_epi32(x); }
inline bool AllEqual(I a, I b) { return _mm256_movemask_epi8(_mm256_cmpeq_epi32(a, b)) == -1; }
// Texels(): NaN reads 0, the rest kept within +-1e7.
inline F Texels(F u, int size) {
  F t = _mm256_mul_ps(u, Set(static_cast<float>(size)));
  t = _mm256_andnot_ps(_mm256_cmp_ps(t, t, _CMP_UNORD_Q), t);
  return _mm256_min_ps(_mm256_max_ps(t, Set(-1.0e7f)), Set(1.0e7f));
}
// Address(): wrap (power-of-two size) or clamp.
inline I Address(I i, int size, bool wrap) {
  if (wrap) return _mm256_and_si256(i, SetI(size - 1));
  return _mm256_min_epi32(_mm256_max_epi32(i, _mm256_setzero_si256()), SetI(size - 1));
}
inline I Row(const Plain2D& p, I iy) { return _mm256_mullo_epi32(iy, SetI(p.width)); }
// The first kChannels channels of the texels, each byte times 1/255.
template <int kChannels>
inline void Channels(I texel, F rgba[4]) {
  const I byte = SetI(0xFF);
  rgba[0] = Mul(_mm256_cvtepi32_ps(_mm256_and_si256(texel, byte)), Set(kInv255));
  rgba[1] = Mul(_mm256_cvtepi32_ps(_mm256_and_si256(_mm256_srli_epi32(texel, 8), byte)), Set(kInv255));
  rgba[2] = Mul(_mm256_cvtepi32_ps(_mm256_and_si256(_mm256_srli_epi32(texel, 16), byte)), Set(kInv255));
  if (kChannels == 4) rgba[3] = Mul(_mm256_cvtepi32_ps(_mm256_srli_epi32(texel, 24)), Set(kInv255));
}
inline I Gather(const Plain2D& p, I at) { return _mm256_i32gather_epi32(reinterpret_cast<const int*>(p.texels), at, 4); }
// Pairs of neighbouring texels, at and at + 1: the first of each in `left`,
// the second in `right` (half the loads of two gathers).
inline void GatherPairs(const Plain2D& p, I at, I& left, I& right) {
  const auto* base = reinterpret_cast<const long long*>(p.texels);
  const F a = _mm256_castsi256_ps(_mm256_i32gather_epi64(base, _mm256_castsi256_si128(at), 4));
  const F b = _mm256_castsi256_ps(_mm256_i32gather_epi64(base, _mm256_extracti128_si256(at, 1), 4));
  // a: lanes 0-3 as (left, right) pairs, b: lanes 4-7; shuffled into lane order.
  left = _mm256_permute4x64_epi64(_mm256_castps_si256(_mm256_shuffle_ps(a, b, 0x88)), 0xD8);
  right = _mm256_permute4x64_epi64(_mm256_castps_si256(_mm256_shuffle_ps(a, b, 0xDD)), 0xD8);
}
inline void StoreActive(const detail::SampleRequest& rq, int i, const F out[4], int channels) {
  const I active = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rq.active + i));
  const I store = _mm256_xor_si256(_mm256_cmpeq_epi32(active, _mm256_setzero_si256()), SetI(-1));
  for (int c = 0; c < channels; ++c) _mm256_maskstore_ps(rq.out[c] + i, store, out[c]);
}

#include "shader/interp_texture_lanes.inc"

}  // namespace avx2
#pragma GCC pop_options

#pragma GCC push_options
#pragma GCC target("avx512f,avx512bw")
namespace avx512 {

constexpr int kLanes = 16;
using F = __m512;
using I = __m512i;
inline F Load(const float* v) { return _mm512_loadu_ps(v); }
inline F Set(float v) { return _mm512_set1_ps(v); }
inline I SetI(int v) { return _mm512_set1_epi32(v); }
inline F Sub(F a, F b) { return _mm512_sub_ps(a, b); }
inline F Mul(F a, F b) { return _mm512_mul_ps(a, b); }
inline F Add(F a, F b) { return _mm512_add_ps(a, b); }
inline I AddI(I a, I b) { return _mm512_add_epi32(a, b); }
inline F Floor(F x) { return _mm512_roundscale_ps(x, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC); }
inline I Truncate(F x) { return _mm512_cvttps_epi32(x); }
inline bool AllEqual(I a, I b) { return _mm512_cmpeq_epi32_mask(a, b) == 0xFFFF; }
inline F Texels(F u, int size) {
  F t = _mm512_mul_ps(u, Set(static_cast<float>(size)));
  // NaN (quiet or signalling: the table's first two responses) to +0 (response 8), the rest kept (1).
  t = _mm512_fixupimm_ps(t, t, SetI(0x11111188), 0);
  return _mm512_min_ps(_mm512_max_ps(t, Set(-1.0e7f)), Set(1.0e7f));
}
inline I Address(I i, int size, bool wrap) {
  if (wrap) return _mm512_and_si512(i, SetI(size - 1));
  return _mm512_min_epi32(_mm512_max_epi32(i, _mm512_setzero_si512()), SetI(size - 1));
}
inline I Row(const Plain2D& p, I iy) {
  return p.widthShift >= 0 ? _mm512_slli_epi32(iy, p.widthShift) : _mm512_mullo_epi32(iy, SetI(p.width));
}
// The shuffle that moves byte c of each texel to its lowest byte and zeroes the others (it
// picks bytes within 128 bits: texel j of them at bytes 4j .. 4j + 3).
inline I ByteOfEach(int c) {
  const int z = static_cast<int>(0x80808000u);
  return _mm512_broadcast_i32x4(_mm_setr_epi32(z | c, z | (4 + c), z | (8 + c), z | (12 + c)));
}
template <int kChannels>
inline void Channels(I texel, F rgba[4]) {
  rgba[0] = Mul(_mm512_cvtepi32_ps(_mm512_and_si512(texel, SetI(0xFF))), Set(kInv255));
  rgba[1] = Mul(_mm512_cvtepi32_ps(_mm512_shuffle_epi8(texel, ByteOfEach(1))), Set(kInv255));
  rgba[2] = Mul(_mm512_cvtepi32_ps(_mm512_shuffle_epi8(texel, ByteOfEach(2))), Set(kInv255));
  if (kChannels == 4) rgba[3] = Mul(_mm512_cvtepi32_ps(_mm512_srli_epi32(texel, 24)), Set(kInv255));
}
inline I Gather(const Plain2D& p, I at) { return _mm512_i32gather_epi32(at, p.texels, 4); }
inline void GatherPairs(const Plain2D& p, I at, I& left, I& right) {
  const I a = _mm512_i32gather_epi64(_mm512_castsi512_si256(at), p.texels, 4);
  const I b = _mm512_i32gather_epi64(_mm512_extracti64x4_epi64(at, 1), p.texels, 4);
  const I even = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
  left = _mm512_permutex2var_epi32(a, even, b);
  right = _mm512_permutex2var_epi32(a, _mm512_add_epi32(even, SetI(1)), b);
}
inline void StoreActive(const detail::SampleRequest& rq, int i, const F out[4], int channels) {
  const __mmask16 store = _mm512_cmpneq_epi32_mask(_mm512_loadu_si512(rq.active + i), _mm512_setzero_si512());
  for (int c = 0; c < channels; ++c) _mm512_mask_storeu_ps(rq.out[c] + i, store, out[c]);
}

#include "shader/interp_texture_lanes.inc"

}  // namespace avx512
#pragma GCC pop_options
#endif

}  // namespace

void SampleTexture(const SamplerBinding& binding, const float coord[3], float lod, float rgba[4]) {
  SampleOne(binding, TextureType::Unknown, coord, lod + binding.state.mipLodBias, rgba);
}

namespace detail {

void SampleBatch(const SampleRequest& rq) {
  const SamplerBinding& b = *rq.binding;
  const Texture* tex = b.texture;
  const bool usable = tex && tex->levelCount > 0 && (rq.declared == TextureType::Unknown || rq.declared == tex->type);
  // The level of detail picks a level and chooses between the magnification and
  // minification filters: with one level (or mipmapping off) and the same
  // filter both ways, every level of detail samples alike, and none is computed.
  const bool needLod = usable && LevelOfDetailMatters(b);
  int i = 0;
#ifdef LANTERN_TEXTURE_AVX2
  static const int wide = [] {  // 16: AVX-512 (F and BW), 8: AVX2, 0: neither
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw")) return 16;
    return __builtin_cpu_supports("avx2") ? 8 : 0;
  }();
  Plain2D plain;
  if (wide != 0 && usable && !needLod && PlainOf(b, plain)) {
    if (rq.channels & kMaskW) {
      if (wide == 16) i = avx512::SamplePlain<4>(plain, rq, i);
      i = avx2::SamplePlain<4>(plain, rq, i);
    } else {
      if (wide == 16) i = avx512::SamplePlain<3>(plain, rq, i);
      i = avx2::SamplePlain<3>(plain, rq, i);
    }
  }
#endif
  for (; i < rq.lanes; ++i) {
    if (!rq.active[i]) continue;
    float rgba[4] = {0.0f, 0.0f, 0.0f, 1.0f};
    if (usable) {
      const float coord[3] = {rq.coord[0][i], rq.coord[1][i], rq.coord[2][i]};
      float lod = 0.0f;
      if (!needLod) {
        // sampled at level 0 with the one filter
      } else if (rq.lod) {
        lod = rq.lod[i];
      } else if (rq.ddx[0]) {
        const float dx[3] = {rq.ddx[0][i], rq.ddx[1][i], rq.ddx[2][i]};
        const float dy[3] = {rq.ddy[0][i], rq.ddy[1][i], rq.ddy[2][i]};
        lod = LodFromGradients(*tex, coord, dx, dy);
      } else if (rq.quads) {
        // Gradients within the 2x2 quad: right minus left in this lane's row,
        // bottom minus top in its column.
        const int q = i & ~3, col = i & 1, row = (i >> 1) & 1;
        float dx[3], dy[3];
        for (int c = 0; c < 3; ++c) {
          const float* v = rq.coord[c];
          dx[c] = v[q + row * 2 + 1] - v[q + row * 2];
          dy[c] = v[q + 2 + col] - v[q + col];
        }
        lod = LodFromGradients(*tex, coord, dx, dy);
      }
      if (rq.bias) lod += rq.bias[i];
      lod += b.state.mipLodBias;
      SampleOne(b, rq.declared, coord, lod, rgba);
    }
    for (int c = 0; c < 4; ++c) rq.out[c][i] = rgba[c];
  }
}

}  // namespace detail

}  // namespace lantern::shader
