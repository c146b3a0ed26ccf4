// Rasterization rules: the top-left fill convention, shared edges, culling,
// clipping against the near plane and the guard band, perspective-correct
// interpolation and the early depth test.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include "device/math.h"
#include "device/raster.h"

namespace lantern::device {
namespace {

// Counts how often each pixel is covered, and keeps varying 0 of each pixel.
class CoverageSink : public QuadSink {
 public:
  CoverageSink(int w, int h) : width(w), height(h), hits(w * h, 0), value(w * h, 0.0f) {}
  void Flush(QuadBatch& b) override {
    for (int q = 0; q < b.count; ++q) {
      for (int i = 0; i < 4; ++i) {
        if ((b.mask[q] & (1u << i)) == 0) continue;
        int x = b.x[q] + (i & 1), y = b.y[q] + (i >> 1);
        ASSERT_TRUE(x >= 0 && x < width && y >= 0 && y < height);
        ++hits[y * width + x];
        if (b.varyingFloats > 0) value[y * width + x] = b.varying[0][q * 4 + i];
      }
    }
  }
  int Hits(int x, int y) const { return hits[y * width + x]; }
  int Total() const {
    int n = 0;
    for (int h : hits) n += h;
    return n;
  }
  int MaxHits() const {
    int m = 0;
    for (int h : hits) m = h > m ? h : m;
    return m;
  }
  int width, height;
  std::vector<int> hits;
  std::vector<float> value;
};

struct V {
  float f[kMaxVertexFloats] = {};
};

// A clip-space vertex (w = 1) that lands on screen point (sx, sy) of a
// width x height viewport.
V ScreenVertex(float sx, float sy, int width, int height, float z = 0.5f) {
  V v;
  v.f[0] = sx / (width * 0.5f) - 1.0f;
  v.f[1] = 1.0f - sy / (height * 0.5f);
  v.f[2] = z;
  v.f[3] = 1.0f;
  return v;
}

class RasterTest : public ::testing::Test {
 protected:
  void Draw(const V& a, const V& b, const V& c, CullMode cull = CullMode::CounterClockwise) {
    raster.Begin(viewport, nullptr, 0, varyings, &sink);
    raster.DrawTriangle(a.f, b.f, c.f, cull);
    raster.End();
  }
  int width = 64, height = 64, varyings = 0;
  Viewport viewport{0, 0, 64, 64, 0.0f, 1.0f};
  Rasterizer raster;
  CoverageSink sink{64, 64};
};

TEST_F(RasterTest, SquareSplitOnItsDiagonalCovers15And10Pixels) {
  Draw(ScreenVertex(0, 0, width, height), ScreenVertex(5, 0, width, height), ScreenVertex(5, 5, width, height));
  EXPECT_EQ(sink.Total(), 15);
  // The diagonal is this triangle's left edge: (2, 2) is in, (5, y) is not.
  EXPECT_EQ(sink.Hits(2, 2), 1);
  EXPECT_EQ(sink.Hits(5, 3), 0);
  EXPECT_EQ(sink.Hits(0, 0), 1);
  Draw(ScreenVertex(0, 5, width, height), ScreenVertex(0, 0, width, height), ScreenVertex(5, 5, width, height));
  EXPECT_EQ(sink.Total(), 25);
  EXPECT_EQ(sink.MaxHits(), 1);
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 5; ++x) EXPECT_EQ(sink.Hits(x, y), 1) << x << "," << y;
  EXPECT_EQ(sink.Hits(5, 5), 0);
}

// Triangles around a common point cover every pixel of their union exactly
// once, whether the spokes pass through pixel centres or between them.
TEST_F(RasterTest, FanCoversEachPixelExactlyOnce) {
  struct Fan {
    float cx, cy;
    std::vector<std::pair<float, float>> rim;  // clockwise on screen
  };
  std::vector<Fan> fans;
  fans.push_back({30, 30, {{10, 10}, {30, 6}, {50, 10}, {54, 30}, {50, 50}, {30, 54}, {10, 50}, {6, 30}}});
  Fan odd{31.37f, 28.61f, {}};
  for (int i = 0; i < 17; ++i) {
    double a = -i * 2 * 3.14159265358979 / 17;  // clockwise with y down
    odd.rim.push_back({static_cast<float>(31.37 + 25 * std::cos(a)), static_cast<float>(28.61 - 25 * std::sin(a))});
  }
  fans.push_back(odd);
  for (const Fan& f : fans) {
    sink = CoverageSink(width, height);
    raster.Begin(viewport, nullptr, 0, 0, &sink);
    for (std::size_t i = 0; i < f.rim.size(); ++i) {
      auto [x0, y0] = f.rim[i];
      auto [x1, y1] = f.rim[(i + 1) % f.rim.size()];
      V c = ScreenVertex(f.cx, f.cy, width, height);
      V a = ScreenVertex(x0, y0, width, height);
      V b = ScreenVertex(x1, y1, width, height);
      raster.DrawTriangle(c.f, a.f, b.f, CullMode::CounterClockwise);
    }
    raster.End();
    EXPECT_EQ(sink.MaxHits(), 1);
    // Every pixel well inside the rim is covered.
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        bool inside = true;
        for (std::size_t i = 0; i < f.rim.size(); ++i) {
          auto [x0, y0] = f.rim[i];
          auto [x1, y1] = f.rim[(i + 1) % f.rim.size()];
          float ex = x1 - x0, ey = y1 - y0;
          float e = (ex * (y - y0) - ey * (x - x0)) / std::sqrt(ex * ex + ey * ey);
          if (e < 0.01f) inside = false;
        }
        if (inside) {
          EXPECT_EQ(sink.Hits(x, y), 1) << x << "," << y;
        }
      }
    }
  }
}

TEST_F(RasterTest, CullingFollowsOnScreenWinding) {
  V a = ScreenVertex(2, 2, width, height), b = ScreenVertex(20, 2, width, height), c = ScreenVertex(2, 20, width, height);
  // a, b, c runs clockwise on screen: a front face.
  Draw(a, b, c, CullMode::CounterClockwise);
  int front = sink.Total();
  EXPECT_GT(front, 0);
  sink = CoverageSink(width, height);
  Draw(a, c, b, CullMode::CounterClockwise);
  EXPECT_EQ(sink.Total(), 0);
  Draw(a, c, b, CullMode::None);
  EXPECT_EQ(sink.Total(), front);  // the same pixels, drawn from the back
  sink = CoverageSink(width, height);
  Draw(a, b, c, CullMode::Clockwise);
  EXPECT_EQ(sink.Total(), 0);
}

// A floor triangle reaching behind the camera: what is drawn is exactly the
// part in front of the near plane, seen through each pixel centre.
TEST(RasterClip, TriangleCrossingTheNearPlane) {
  const int w = 640, h = 480;
  TargetDefaults d = DefaultsForTarget(w, h);
  Matrix view;  // eye at the origin looking along +z
  const Matrix& proj = d.projection;
  Float3 tri[3] = {{-60, -20, 300}, {60, -20, 300}, {0, -20, -200}};
  V v[3];
  for (int i = 0; i < 3; ++i) {
    Float4 c = Transform({tri[i].x, tri[i].y, tri[i].z, 1}, Multiply(view, proj));
    v[i].f[0] = c.x; v[i].f[1] = c.y; v[i].f[2] = c.z; v[i].f[3] = c.w;
    v[i].f[4] = tri[i].z;  // view depth as a varying
  }
  Rasterizer raster;
  CoverageSink sink(w, h);
  raster.Begin({0, 0, w, h, 0, 1}, nullptr, 0, 1, &sink);
  // Either winding: the floor is seen from above.
  raster.DrawTriangle(v[0].f, v[1].f, v[2].f, CullMode::None);
  raster.End();
  EXPECT_EQ(sink.MaxHits(), 1);

  // The reference: the ray through each pixel centre meets y = -20 at z.
  const float xScale = proj.m[0][0], yScale = proj.m[1][1];
  int expected = 0, mismatches = 0;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      float ndcX = x / (w * 0.5f) - 1, ndcY = 1 - y / (h * 0.5f);
      bool in = false;
      float z = 0;
      if (ndcY < 0) {
        z = -20 * yScale / ndcY;  // y_view / z_view = ndcY / yScale
        float px = ndcX * z / xScale;
        // Inside the triangle (its edges in the plane y = -20) and past the near plane.
        auto side = [&](Float3 a, Float3 b) { return (b.x - a.x) * (z - a.z) - (b.z - a.z) * (px - a.x); };
        float s0 = side(tri[0], tri[1]), s1 = side(tri[1], tri[2]), s2 = side(tri[2], tri[0]);
        in = ((s0 > 0 && s1 > 0 && s2 > 0) || (s0 < 0 && s1 < 0 && s2 < 0)) && z >= d.zNear;
      }
      expected += in;
      bool got = sink.Hits(x, y) > 0;
      if (got != in) ++mismatches;
      if (got && in) {
        // Perspective-correct: the interpolated view depth is the ray's.
        EXPECT_NEAR(sink.value[y * w + x], z, 0.01f * z) << x << "," << y;
      }
    }
  }
  EXPECT_GT(expected, 10000);
  // Only pixels whose centres sit on an edge may differ.
  EXPECT_LT(mismatches, expected / 100);
}

TEST(RasterClip, GuardBandAndOutsideTriangles) {
  const int w = 640, h = 480;
  Rasterizer raster;
  CoverageSink sink(w, h);
  raster.Begin({0, 0, w, h, 0, 1}, nullptr, 0, 0, &sink);
  // A huge quad (as two triangles) far past every edge: each pixel once.
  auto at = [](float x, float y) {
    V v;
    v.f[0] = x; v.f[1] = y; v.f[2] = 0.5f; v.f[3] = 1;
    return v;
  };
  V a = at(-1e6f, 1e6f), b = at(1e6f, 1e6f), c = at(1e6f, -1e6f), e = at(-1e6f, -1e6f);
  raster.DrawTriangle(a.f, b.f, c.f, CullMode::CounterClockwise);
  raster.DrawTriangle(a.f, c.f, e.f, CullMode::CounterClockwise);
  // Wholly right of the screen, and wholly behind the camera.
  V r0 = at(3, 0), r1 = at(5, 1), r2 = at(5, -1);
  raster.DrawTriangle(r0.f, r1.f, r2.f, CullMode::None);
  V n0 = at(0, 0), n1 = at(1, 0), n2 = at(0, 1);
  n0.f[2] = n1.f[2] = n2.f[2] = -0.5f;
  raster.DrawTriangle(n0.f, n1.f, n2.f, CullMode::None);
  // Non-finite positions are dropped.
  V bad = at(NAN, 0);
  raster.DrawTriangle(bad.f, b.f, c.f, CullMode::None);
  raster.End();
  EXPECT_EQ(sink.Total(), w * h);
  EXPECT_EQ(sink.MaxHits(), 1);
}

// Records every covered pixel and whether its depth is finite.
class FiniteSink : public CoverageSink {
 public:
  using CoverageSink::CoverageSink;
  void Flush(QuadBatch& b) override {
    for (int q = 0; q < b.count; ++q) {
      for (int i = 0; i < 4; ++i) {
        if ((b.mask[q] & (1u << i)) != 0 && !std::isfinite(b.depth[q * 4 + i])) ++nonFinite;
      }
    }
    CoverageSink::Flush(b);
  }
  int nonFinite = 0;
};

// Two vertices far in front (w = 1e30) and one behind the eye: the edges to
// it cross w = 0 at t so near 1 that interpolating rounds onto w = 0 (and
// 1/w to infinity). Clipping keeps the part in front: a strip from the two
// near vertices out to the guard band, the same as at w = 1.
TEST(RasterClip, ATriangleReachingBehindTheEyeKeepsItsPartInFront) {
  const int w = 64, h = 64;
  using Position = std::array<float, 4>;
  auto draw = [&](const Position& av, const Position& bv, const Position& cv, FiniteSink& sink) {
    V a, b, c;
    std::memcpy(a.f, av.data(), sizeof av);
    std::memcpy(b.f, bv.data(), sizeof bv);
    std::memcpy(c.f, cv.data(), sizeof cv);
    Rasterizer raster;
    raster.Begin({0, 0, w, h, 0, 1}, nullptr, 0, 0, &sink);
    raster.DrawTriangle(a.f, b.f, c.f, CullMode::None);
    raster.End();
  };
  for (float behindX : {-3.0f, 0.5f}) {
    SCOPED_TRACE(behindX);
    FiniteSink huge(w, h), unit(w, h);
    for (auto [far, sink] : {std::pair{1e30f, &huge}, std::pair{1.0f, &unit}}) {
      draw({0, 0, 0.5f * far, far}, {behindX, 0.5f, 0, -1}, {0.1f * far, -0.1f * far, 0.5f * far, far}, *sink);
    }
    EXPECT_GT(unit.Total(), 100);
    EXPECT_EQ(huge.hits, unit.hits);
    EXPECT_EQ(huge.MaxHits(), 1);
    EXPECT_EQ(huge.nonFinite, 0);
  }
  // Values that overflow while clipped (inf - inf) draw nothing rather than
  // reach the fixed-point conversion.
  FiniteSink sink(w, h);
  draw({3e38f, -3e38f, 1e38f, 3e38f}, {-3e38f, 3e38f, -3e38f, -3e38f}, {3e38f, 3e38f, 1e38f, 3e38f}, sink);
  EXPECT_EQ(sink.nonFinite, 0);
}

TEST_F(RasterTest, EarlyDepthTestIsLessOrEqual) {
  std::vector<float> depth(width * height, 0.5f);
  depth[3 * width + 3] = 0.25f;
  raster.Begin(viewport, depth.data(), width, 0, &sink);
  V a = ScreenVertex(0, 0, width, height, 0.5f), b = ScreenVertex(8, 0, width, height, 0.5f),
    c = ScreenVertex(0, 8, width, height, 0.5f);
  raster.DrawTriangle(a.f, b.f, c.f, CullMode::CounterClockwise);
  raster.End();
  EXPECT_EQ(sink.Hits(2, 2), 1);  // equal depth passes
  EXPECT_EQ(sink.Hits(3, 3), 0);  // nearer stored depth wins
}

}  // namespace
}  // namespace lantern::device

namespace lantern::device {
namespace {

TEST(RasterSnap, RoundsAsLlroundToTheSubpixelGrid) {
  std::vector<float> values = {0.0f, -0.0f, 1.0f / 512, -1.0f / 512, 1048576.0f, -1048576.0f, 1048575.998f};
  // Every half step of the grid (the ties) and its neighbours, over a span of pixels.
  for (int k = -4096; k <= 4096; ++k) {
    const float tie = k / 512.0f;
    values.push_back(tie);
    values.push_back(std::nextafter(tie, 1e9f));
    values.push_back(std::nextafter(tie, -1e9f));
    values.push_back(tie * 251.0f);  // ties far from zero
  }
  std::mt19937 random(7);
  std::uniform_real_distribution<float> anywhere(-1048576.0f, 1048576.0f), near(-4.0f, 4.0f);
  for (int i = 0; i < 200000; ++i) values.push_back(i % 2 ? anywhere(random) : near(random));
  int wrong = 0;
  for (float v : values) {
    if (Rasterizer::Snap(v) != std::llround(v * 256.0f)) {
      if (++wrong < 5) ADD_FAILURE() << v;
    }
  }
  EXPECT_EQ(wrong, 0);
}

// Each covered pixel in stream order, with the bits of its depth and of its
// first two varyings.
class StreamSink : public QuadSink {
 public:
  void Flush(QuadBatch& b) override {
    for (int q = 0; q < b.count; ++q) {
      for (int i = 0; i < 4; ++i) {
        if ((b.mask[q] & (1u << i)) == 0) continue;
        Pixel p{b.x[q] + (i & 1), b.y[q] + (i >> 1), {}, b.backFace[q]};
        std::memcpy(&p.bits[0], &b.depth[q * 4 + i], sizeof(float));
        for (int f = 0; f < std::min(b.varyingFloats, 2); ++f) std::memcpy(&p.bits[1 + f], &b.varying[f][q * 4 + i], sizeof(float));
        pixels.push_back(p);
      }
    }
  }
  struct Pixel {
    int x, y;
    uint32_t bits[3];
    int back;
    bool operator==(const Pixel&) const = default;
  };
  std::vector<Pixel> pixels;
};

// Each packed batch as the pixel stage gets it: its size, then each quad with
// its triangle's entry (number, winding and the bits of its planes).
class PackedSink : public QuadSink {
 public:
  void Flush(QuadBatch& b) override {
    ASSERT_TRUE(b.packed);
    ASSERT_LE(b.count, QuadBatch::kQuads);
    batches.push_back(b.count);
    for (int q = 0; q < b.count; ++q) {
      ASSERT_LT(b.quadTriangle[q], b.triangleCount);
      const QuadBatch::Triangle& t = b.triangles[b.quadTriangle[q]];
      Quad quad{b.x[q], b.y[q], b.mask[q], t.serial, t.backFace, {}};
      std::memcpy(quad.planes, &t.x0, sizeof(float));
      std::memcpy(quad.planes + 1, &t.y0, sizeof(float));
      std::memcpy(quad.planes + 2, t.depthPlane, sizeof t.depthPlane);
      std::memcpy(quad.planes + 5, t.planes, sizeof(float) * 3 * static_cast<std::size_t>(1 + std::min(b.varyingFloats, 2)));
      quads.push_back(quad);
    }
  }
  // The covered pixels in the order of the quads, as a stage packs them.
  std::vector<std::pair<int, int>> Pixels() const {
    std::vector<std::pair<int, int>> pixels;
    for (const Quad& q : quads)
      for (int i = 0; i < 4; ++i)
        if (q.mask & (1u << i)) pixels.push_back({q.x + (i & 1), q.y + (i >> 1)});
    return pixels;
  }
  struct Quad {
    int x, y;
    unsigned mask;
    uint32_t serial;
    int back;
    uint32_t planes[14];
    bool operator==(const Quad&) const = default;
  };
  std::vector<int> batches;
  std::vector<Quad> quads;
};

std::vector<std::pair<int, int>> PixelsOf(const StreamSink& sink) {
  std::vector<std::pair<int, int>> pixels;
  for (const StreamSink::Pixel& p : sink.pixels) pixels.push_back({p.x, p.y});
  return pixels;
}

// The coverage walks this processor runs: the portable one and each it has the instructions for.
std::vector<detail::CoveragePath> Walks() {
  std::vector<detail::CoveragePath> walks;
  for (auto walk : {detail::CoveragePath::Portable, detail::CoveragePath::Avx2, detail::CoveragePath::Avx512}) {
    if (walk <= detail::BestCoverage()) walks.push_back(walk);
  }
  return walks;
}

// Direct3D 9's rule from first principles: corners rounded to 1/256 pixel,
// pixel (i, j) covered when (i, j) is inside each edge, or on a top or left one.
std::vector<std::pair<int, int>> ReferenceCoverage(const float sx[3], const float sy[3], CullMode cull,
                                                   const Viewport& vp, int rowBegin, int rowEnd) {
  int64_t X[3], Y[3];
  for (int i = 0; i < 3; ++i) {
    X[i] = std::llround(sx[i] * 256.0f);
    Y[i] = std::llround(sy[i] * 256.0f);
  }
  int64_t area = (X[1] - X[0]) * (Y[2] - Y[0]) - (X[2] - X[0]) * (Y[1] - Y[0]);
  std::vector<std::pair<int, int>> covered;
  if (area == 0 || (area < 0 && cull == CullMode::CounterClockwise) || (area > 0 && cull == CullMode::Clockwise)) {
    return covered;
  }
  if (area < 0) {
    std::swap(X[1], X[2]);
    std::swap(Y[1], Y[2]);
  }
  const int64_t boxX0 = std::min({X[0], X[1], X[2]}) >> 8, boxX1 = (std::max({X[0], X[1], X[2]}) >> 8) + 1;
  const int64_t boxY0 = std::min({Y[0], Y[1], Y[2]}) >> 8, boxY1 = (std::max({Y[0], Y[1], Y[2]}) >> 8) + 1;
  const int j0 = static_cast<int>(std::max<int64_t>({vp.y, rowBegin, boxY0}));
  const int j1 = static_cast<int>(std::min<int64_t>({vp.y + vp.height - 1, rowEnd - 1, boxY1}));
  const int i0 = static_cast<int>(std::max<int64_t>(vp.x, boxX0)), i1 = static_cast<int>(std::min<int64_t>(vp.x + vp.width - 1, boxX1));
  for (int j = j0; j <= j1; ++j) {
    for (int i = i0; i <= i1; ++i) {
      bool in = true;
      for (int k = 0; k < 3 && in; ++k) {
        const int64_t dx = X[(k + 1) % 3] - X[k], dy = Y[(k + 1) % 3] - Y[k];
        const int64_t e = dx * (j * 256 - Y[k]) - dy * (i * 256 - X[k]);
        const bool topLeft = (dy == 0 && dx > 0) || dy < 0;
        in = e > 0 || (e == 0 && topLeft);
      }
      if (in) covered.push_back({i, j});
    }
  }
  std::sort(covered.begin(), covered.end());
  return covered;
}

// Triangles of every kind the coverage walk treats apart: corners on pixel
// centres (edges through centres, horizontal and vertical ones), within one
// quad, slivers, large ones, ones reaching into the guard band, both
// windings, every cull, bands of rows, an odd viewport and the demo's. The covered pixels
// are the reference's, and every coverage walk hands out the same quads in
// the same order, as do corners prepared once (which also tell the culling
// and the box exactly); packed, the same quads again, one triangle entry each.
TEST(RasterCoverage, MatchesTheEdgeFunctionsOnEveryPath) {
  // Columns 3-62, rows 2-48: each side cuts a quad; then a large view, whose
  // guard band reaches where edge values need more than 32 bits.
  const Viewport views[] = {{3, 2, 60, 47, 0.0f, 1.0f}, {0, 0, 640, 480, 0.0f, 1.0f}};
  Viewport vp = views[0];
  std::mt19937 random(11);
  auto uniform = [&](float lo, float hi) { return std::uniform_real_distribution<float>(lo, hi)(random); };
  auto integer = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(random); };
  struct Case {
    const char* name;
    std::function<void(float*, float*)> corners;  // screen positions of three corners
    int inLargeView = 60;                          // triangles drawn in the large view
  };
  float cx = 0, cy = 0;
  const std::vector<Case> cases = {
      {"anywhere", [&](float* x, float* y) { for (int i = 0; i < 3; ++i) { x[i] = uniform(-5, 70); y[i] = uniform(-5, 55); } }},
      {"on pixel centres", [&](float* x, float* y) { for (int i = 0; i < 3; ++i) { x[i] = integer(0, 66); y[i] = integer(0, 51); } }},
      {"axis-aligned on centres", [&](float* x, float* y) {
         const int x0 = integer(0, 60), y0 = integer(0, 45), w = integer(1, 9), h = integer(1, 9);
         x[0] = x0; y[0] = y0; x[1] = x0 + w; y[1] = y0; x[2] = integer(0, 1) ? x0 : x0 + w; y[2] = y0 + h; }},
      {"on the subpixel grid", [&](float* x, float* y) { for (int i = 0; i < 3; ++i) { x[i] = integer(0, 66 * 8) / 8.0f; y[i] = integer(0, 51 * 8) / 8.0f; } }},
      {"within a quad", [&](float* x, float* y) {
         const float x0 = uniform(0, 64), y0 = uniform(0, 49);
         for (int i = 0; i < 3; ++i) { x[i] = x0 + uniform(0, 2); y[i] = y0 + uniform(0, 2); } }},
      {"within a quad across the view's edge", [&](float* x, float* y) {
         const float x0 = integer(0, 1) ? uniform(vp.x - 2.0f, vp.x + 0.5f) : uniform(vp.x + vp.width - 2.5f, vp.x + vp.width);
         const float y0 = integer(0, 1) ? uniform(vp.y - 2.0f, vp.y + 0.5f) : uniform(vp.y + vp.height - 2.5f, vp.y + vp.height);
         for (int i = 0; i < 3; ++i) { x[i] = x0 + uniform(0, 2.5f); y[i] = y0 + uniform(0, 2.5f); } }},
      {"one or two quads wide", [&](float* x, float* y) {
         const float x0 = uniform(0, 62), y0 = uniform(0, 49), w = uniform(0.2f, 4.5f), h = uniform(1, 45);
         x[0] = x0; y[0] = y0; x[1] = x0 + w; y[1] = y0 + uniform(0, h); x[2] = x0 + uniform(0, w); y[2] = y0 + h; }},
      {"sliver", [&](float* x, float* y) {
         x[0] = uniform(0, 64); y[0] = uniform(0, 49); x[1] = uniform(0, 64); y[1] = uniform(0, 49);
         const float t = uniform(0, 1);
         x[2] = x[0] + t * (x[1] - x[0]) + uniform(-0.7f, 0.7f); y[2] = y[0] + t * (y[1] - y[0]) + uniform(-0.7f, 0.7f); }},
      {"into the guard band", [&](float* x, float* y) {
         for (int i = 0; i < 3; ++i) { x[i] = cx + uniform(-7.5f, 7.5f) * vp.width / 2; y[i] = cy + uniform(-7.5f, 7.5f) * vp.height / 2; } }},
      {"narrow and tall into the guard band", [&](float* x, float* y) {
         const float x0 = uniform(vp.x, vp.x + vp.width - 15);
         const float reach = uniform(6.0f, 7.95f) * vp.height / 2;
         x[0] = x0; y[0] = cy - reach; x[1] = x0 + uniform(12.0f, 14.9f); y[1] = cy + reach;
         x[2] = x0 + uniform(0, 14.9f); y[2] = cy + uniform(-reach, reach); },
       300},
  };
  const CullMode culls[] = {CullMode::None, CullMode::Clockwise, CullMode::CounterClockwise};
  long checked = 0, preparedCount = 0;
  for (int view = 0; view < 2 * static_cast<int>(cases.size()); ++view) {
    const Case& c = cases[view % cases.size()];
    vp = views[view / cases.size()];
    cx = vp.x + vp.width / 2.0f;
    cy = vp.y + vp.height / 2.0f;
    SCOPED_TRACE(c.name);
    SCOPED_TRACE(vp.width);
    for (int n = 0; n < (vp.width < 100 ? 300 : c.inLargeView); ++n) {
      float sx[3], sy[3];
      c.corners(sx, sy);
      const CullMode cull = culls[n % 3];
      const int rowBegin = n % 4 == 0 ? 2 * integer(0, 20) : 0, rowEnd = n % 4 == 0 ? rowBegin + 2 * integer(1, 8) : 1 << 30;
      // Clip space (w = 1 or another), mapped back to exactly these screen positions.
      V v[3];
      for (int i = 0; i < 3; ++i) {
        const float w = n % 2 ? 1.0f : 0.5f + (n % 7);
        v[i].f[0] = ((sx[i] - vp.x) / (vp.width * 0.5f) - 1.0f) * w;
        v[i].f[1] = (1.0f - (sy[i] - vp.y) / (vp.height * 0.5f)) * w;
        v[i].f[2] = uniform(0.1f, 0.9f) * w;
        v[i].f[3] = w;
        v[i].f[4] = uniform(-1, 1) * w;
        v[i].f[5] = uniform(0, 100) * w;
        const float iw = 1.0f / w;
        sx[i] = vp.x + (1.0f + v[i].f[0] * iw) * (vp.width * 0.5f);
        sy[i] = vp.y + (1.0f - v[i].f[1] * iw) * (vp.height * 0.5f);
      }
      Rasterizer::Corner corners[3];
      bool prepared = true;
      for (int i = 0; i < 3; ++i) prepared &= Rasterizer::PrepareCorner(v[i].f, vp, corners[i]);
      // Each walk, then the best from the prepared corners; quads, then packed.
      std::vector<detail::CoveragePath> walks = Walks();
      walks.push_back(detail::BestCoverage());
      std::vector<StreamSink> paths(walks.size());
      std::vector<PackedSink> packedPaths(walks.size());
      for (std::size_t path = 0; path < walks.size(); ++path) {
        detail::UseCoverage(walks[path]);
        for (const bool packed : {false, true}) {
          Rasterizer raster;
          raster.Begin(vp, nullptr, 0, 2, packed ? static_cast<QuadSink*>(&packedPaths[path]) : &paths[path], rowBegin,
                       rowEnd);
          raster.SetPacking(packed);
          if (path + 1 == walks.size() && prepared) {
            raster.DrawCorners(v[0].f, v[1].f, v[2].f, corners[0], corners[1], corners[2], cull);
          } else {
            raster.DrawTriangle(v[0].f, v[1].f, v[2].f, cull);
          }
          raster.End();
        }
      }
      detail::UseCoverage(detail::BestCoverage());
      for (std::size_t path = 1; path < walks.size(); ++path) {
        ASSERT_EQ(paths[0].pixels, paths[path].pixels) << n << " walk " << path;
        ASSERT_EQ(packedPaths[0].quads, packedPaths[path].quads) << n << " walk " << path;
        ASSERT_EQ(packedPaths[0].batches, packedPaths[path].batches) << n << " walk " << path;
      }
      ASSERT_EQ(packedPaths[0].Pixels(), PixelsOf(paths[0])) << n;
      for (const PackedSink::Quad& q : packedPaths[0].quads) ASSERT_EQ(q.serial, packedPaths[0].quads[0].serial) << n;
      if (prepared) {
        const PixelBox box = Rasterizer::CentresBox(corners[0], corners[1], corners[2]);
        if (Rasterizer::Culls(corners[0], corners[1], corners[2], cull)) {
          EXPECT_TRUE(paths[0].pixels.empty()) << n;
        }
        for (const StreamSink::Pixel& p : paths[0].pixels) {
          ASSERT_TRUE(p.x >= box.x0 && p.x < box.x1 && p.y >= box.y0 && p.y < box.y1) << n;
        }
        ++preparedCount;
      }
      std::vector<std::pair<int, int>> got;
      for (const StreamSink::Pixel& p : paths[0].pixels) got.push_back({p.x, p.y});
      std::sort(got.begin(), got.end());
      ASSERT_EQ(got, ReferenceCoverage(sx, sy, cull, vp, rowBegin, rowEnd)) << n;
      checked += static_cast<long>(got.size());
    }
  }
  EXPECT_GT(checked, 100000);
  EXPECT_GT(preparedCount, 1000);
}

// Many triangles, small and large, in one draw: every walk fills and hands
// out the same packed batches (a triangle continued in the next batch has an
// entry there too), whose pixels are the quads', in the same order.
TEST(RasterCoverage, PackedBatchesAreTheSameOnEveryWalk) {
  constexpr int kWidth = 200, kHeight = 120;
  const Viewport vp{0, 0, kWidth, kHeight, 0.0f, 1.0f};
  std::mt19937 random(3);
  auto uniform = [&](float lo, float hi) { return std::uniform_real_distribution<float>(lo, hi)(random); };
  std::vector<V> vertices;
  for (int t = 0; t < 3000; ++t) {
    const float size = t % 10 == 0 ? 60.0f : t % 3 == 0 ? 8.0f : 1.5f;
    const float x0 = uniform(-10, kWidth + 10), y0 = uniform(-10, kHeight + 10);
    for (int i = 0; i < 3; ++i) {
      V v = ScreenVertex(x0 + uniform(0, size), y0 + uniform(0, size), kWidth, kHeight, uniform(0.1f, 0.9f));
      v.f[4] = uniform(-1, 1);
      v.f[5] = uniform(0, 100);
      vertices.push_back(v);
    }
  }
  std::vector<PackedSink> packed;
  std::vector<StreamSink> quads;
  for (const detail::CoveragePath walk : Walks()) {
    detail::UseCoverage(walk);
    packed.emplace_back();
    quads.emplace_back();
    for (const bool pack : {true, false}) {
      Rasterizer raster;
      raster.Begin(vp, nullptr, 0, 2, pack ? static_cast<QuadSink*>(&packed.back()) : &quads.back());
      raster.SetPacking(pack);
      for (std::size_t t = 0; t < vertices.size(); t += 3) {
        raster.DrawTriangle(vertices[t].f, vertices[t + 1].f, vertices[t + 2].f, CullMode::None);
      }
      raster.End();
    }
  }
  detail::UseCoverage(detail::BestCoverage());
  for (std::size_t w = 1; w < packed.size(); ++w) {
    EXPECT_EQ(packed[0].batches, packed[w].batches) << w;
    EXPECT_TRUE(packed[0].quads == packed[w].quads) << w;
    EXPECT_EQ(quads[0].pixels, quads[w].pixels) << w;
  }
  for (std::size_t w = 0; w < packed.size(); ++w) EXPECT_EQ(packed[w].Pixels(), PixelsOf(quads[w])) << w;
  // The draw fills batches, and one ends within a triangle.
  const PackedSink& first = packed[0];
  ASSERT_GT(first.batches.size(), 10u);
  bool split = false;
  for (std::size_t b = 0, at = 0; b + 1 < first.batches.size(); ++b) {
    EXPECT_EQ(first.batches[b], QuadBatch::kQuads);
    at += static_cast<std::size_t>(first.batches[b]);
    split |= first.quads[at].serial == first.quads[at - 1].serial;
  }
  EXPECT_TRUE(split);
}

}  // namespace
}  // namespace lantern::device

namespace lantern::device {
namespace {

// Positions on, just inside and just outside every clip plane, -0, huge,
// infinite and NaN coordinates: a triangle is rejected exactly when a
// coordinate is not finite or all three corners are outside one plane, each
// distance made as the planes are written (z, w - z, w - 1e-5, 8w -+ x, 8w -+ y).
TEST(RasterClip, RejectsExactlyWhatIsOutsideOnePlane) {
  std::mt19937 random(5);
  const float ws[] = {1.0f, 0.5f, 1e-5f, 3e-5f, -1.0f, 0.0f, -0.0f, 1e30f};
  auto pick = [&](float w) {
    const float g = Rasterizer::kGuardBand * w;
    const float values[] = {0.0f, -0.0f, w, -w, g, -g, std::nextafter(g, 1e38f), std::nextafter(-g, -1e38f),
                            std::nextafter(w, 0.0f), std::nextafter(w, 1e38f), 0.3f * w, -1e-30f,
                            INFINITY, -INFINITY, NAN, 3e38f};
    return values[std::uniform_int_distribution<int>(0, 15)(random)];
  };
  auto outside = [](int p, const float* v) {
    const float g = Rasterizer::kGuardBand;
    const float d[7] = {v[2], v[3] - v[2], v[3] - 1e-5f, g * v[3] - v[0], g * v[3] + v[0], g * v[3] - v[1], g * v[3] + v[1]};
    return !(d[p] >= 0);
  };
  int rejected = 0, total = 0;
  for (int n = 0; n < 20000; ++n) {
    float v[3][4];
    for (auto& c : v) {
      c[3] = n % 5 == 0 ? pick(1.0f) : ws[std::uniform_int_distribution<int>(0, 7)(random)];
      for (int i = 0; i < 3; ++i) c[i] = n % 3 == 0 ? pick(c[3]) : pick(std::isfinite(c[3]) ? c[3] : 1.0f);
    }
    bool expected = false;
    for (auto& c : v)
      for (float f : c) expected |= !std::isfinite(f);
    for (int p = 0; p < 7; ++p) expected |= outside(p, v[0]) && outside(p, v[1]) && outside(p, v[2]);
    const bool got = Rasterizer::Rejects(v[0], v[1], v[2]);
    EXPECT_EQ(got, expected) << n;
    rejected += got;
    ++total;
  }
  EXPECT_GT(rejected, total / 10);
  EXPECT_LT(rejected, total - total / 10);
}

}  // namespace
}  // namespace lantern::device

namespace lantern::device {
namespace {

// The batch form gives every vertex PrepareCorner's answer and corner, bit for
// bit: positions on and beside every clip plane, -0, infinite, NaN, out of
// reach, on and beside the ties of the 1/256 grid, and ordinary ones, in
// batches whose length leaves a tail, through two viewports.
TEST(RasterCorners, ManyAtOnceAsOneAtATime) {
  std::mt19937 random(11);
  auto uniform = [&](float lo, float hi) { return std::uniform_real_distribution<float>(lo, hi)(random); };
  const Viewport views[] = {{0, 0, 640, 480, 0.0f, 1.0f}, {3, 17, 333, 101, 0.25f, 0.75f}};
  for (const Viewport& vp : views) {
    SCOPED_TRACE(vp.width);
    const float halfW = vp.width * 0.5f;
    auto coordinate = [&](float w) {
      const float g = Rasterizer::kGuardBand * w;
      // Clip x that maps to (about) a half step of the grid.
      const float tie = (std::floor(uniform(-40000, 40000)) + 0.5f) / 256.0f;
      const float values[] = {0.0f,      -0.0f,     w,         -w,          g, -g, std::nextafter(g, 1e38f),
                              std::nextafter(-g, -1e38f), INFINITY, -INFINITY, NAN, 3e38f, -1e-30f,
                              ((tie - vp.x) / halfW - 1.0f) * w, uniform(-1, 1) * w, uniform(-g, g)};
      return values[std::uniform_int_distribution<int>(0, 15)(random)];
    };
    const float ws[] = {1.0f, 0.5f, 1e-5f, 3e-5f, -1.0f, 0.0f, -0.0f, 1e30f, 1e-30f, NAN, INFINITY, 7.0f};
    for (int n : {1, 3, 4, 7, 256, 1001}) {
      std::vector<float> lanes[4];
      for (int i = 0; i < n; ++i) {
        const float w = i % 4 == 0 ? ws[std::uniform_int_distribution<int>(0, 11)(random)] : uniform(0.5f, 50.0f);
        const float z = i % 3 == 0 ? coordinate(w) : uniform(0, 1) * w;
        lanes[0].push_back(coordinate(w));
        lanes[1].push_back(i % 2 ? coordinate(w) : uniform(-1, 1) * w);
        lanes[2].push_back(z);
        lanes[3].push_back(w);
      }
      const float* const position[4] = {lanes[0].data(), lanes[1].data(), lanes[2].data(), lanes[3].data()};
      std::vector<Rasterizer::Corner> corners(n);
      std::vector<uint8_t> prepared(n, 7);
      Rasterizer::PrepareCorners(position, n, vp, corners.data(), prepared.data());
      int count = 0;
      for (int i = 0; i < n; ++i) {
        const float clip[4] = {lanes[0][i], lanes[1][i], lanes[2][i], lanes[3][i]};
        Rasterizer::Corner one;
        const bool expected = Rasterizer::PrepareCorner(clip, vp, one);
        ASSERT_EQ(prepared[i], expected ? 1 : 0) << n << " " << i << ": " << clip[0] << " " << clip[1] << " "
                                                 << clip[2] << " " << clip[3];
        if (!expected) continue;
        ++count;
        ASSERT_EQ(std::memcmp(&one, &corners[i], sizeof one), 0)
            << n << " " << i << ": " << corners[i].x << " vs " << one.x << ", " << corners[i].y << " vs " << one.y;
      }
      if (n > 100) {
        EXPECT_GT(count, n / 10);
        EXPECT_LT(count, n - n / 10);
      }
    }
  }
}

}  // namespace
}  // namespace lantern::device
