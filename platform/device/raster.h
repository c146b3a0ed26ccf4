// device/raster.h — clipping, viewport transform and triangle rasterization.
//
// Takes triangles whose vertices are clip-space positions followed by the
// varyings the pixel stage reads, clips them in homogeneous space, maps them
// to the viewport and rasterizes them by Direct3D 9's rules: pixel centres at
// integer coordinates, the top-left fill rule, culling by on-screen winding,
// perspective-correct interpolation of every varying. Covered pixels come out
// in 2x2 quads (helper pixels included, with their coverage mask), after an
// early less-or-equal depth test, collected into batches for the pixel stage.
// Knows nothing of programs or models.
#ifndef LANTERN_DEVICE_RASTER_H
#define LANTERN_DEVICE_RASTER_H

#include <cstdint>

namespace lantern::device {

// A box of pixels, columns x0..x1-1 and rows y0..y1-1; empty when x0 >= x1 or y0 >= y1.
struct PixelBox {
  int x0 = 0;
  int y0 = 0;
  int x1 = 0;
  int y1 = 0;
  bool Empty() const { return x0 >= x1 || y0 >= y1; }
  // The smallest box holding both (an empty one adds nothing).
  void Add(const PixelBox& other) {
    if (other.Empty()) return;
    if (Empty()) {
      *this = other;
      return;
    }
    if (other.x0 < x0) x0 = other.x0;
    if (other.y0 < y0) y0 = other.y0;
    if (other.x1 > x1) x1 = other.x1;
    if (other.y1 > y1) y1 = other.y1;
  }
};

// Four-float registers carried from the vertex stage to the pixel stage.
constexpr int kMaxVaryings = 12;
constexpr int kMaxVaryingFloats = kMaxVaryings * 4;
// A clip-space vertex: x, y, z, w, then the varyings.
constexpr int kMaxVertexFloats = 4 + kMaxVaryingFloats;

// Which on-screen winding is culled. Front faces run clockwise; the default
// culls counter-clockwise triangles.
enum class CullMode { None, Clockwise, CounterClockwise };

struct Viewport {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  float minZ = 0.0f;
  float maxZ = 1.0f;
};

// Quads waiting for the pixel stage. Lane q*4 + i is pixel i of quad q, in the
// order top-left, top-right, bottom-left, bottom-right. Varying f of lane l is
// varying[f][l]: component-major, so a stage reads each component as a run.
// 128 quads: long enough runs that a pixel program's per-instruction cost
// stays small, short enough that its registers stay in the second-level cache.
//
// Packed (Rasterizer::SetPacking): the quads come with their coverage alone
// (x, y, mask, quadTriangle), their triangles' planes once each; the stage
// computes their depth, tests it early against the target's depth and packs
// the pixels that pass one a lane (px, py, depth, triangle; `pixels` of them),
// then interpolates only the varyings its program reads. varying[] is unused.
struct QuadBatch {
  static constexpr int kQuads = 128;
  static constexpr int kLanes = kQuads * 4;
  static constexpr int kTriangles = 128;  // packed: triangles a batch holds at most
  // Packed: one triangle's depth plane, 1/w and varying planes (each f0, A,
  // B; as EmitQuad's `planes`) and their origin.
  struct Triangle {
    float x0 = 0;
    float y0 = 0;
    float depthPlane[3];
    float planes[(1 + kMaxVaryingFloats) * 3];  // 1/w, then the varyings
    uint8_t backFace = 0;
    uint32_t serial = 0;  // the rasterizer's number of the triangle
  };
  bool packed = false;
  uint64_t readFloats = ~uint64_t{0};  // quads: the varying floats interpolated (bit f: varying[f])
  int count = 0;                 // quads in the batch
  int varyingFloats = 0;         // floats per vertex after the position
  // Packed: entries the rasterizer may write past the last quad of x, y, mask and quadTriangle.
  static constexpr int kQuadSlack = 4;
  int32_t x[kQuads + kQuadSlack];  // top-left pixel of the quad (even coordinates)
  int32_t y[kQuads + kQuadSlack];
  uint8_t mask[kQuads + kQuadSlack];  // bit i: pixel i is covered and passed the early depth test (packed: covered)
  uint8_t backFace[kQuads];      // 1: the quad's triangle runs counter-clockwise on screen
  static constexpr int kSlack = 8;  // packed: lanes the stage may write past the last pixel
  float depth[kLanes + kSlack];  // z/w mapped to [minZ, maxZ]
  float varying[kMaxVaryingFloats][kLanes];
  // Packed: quad q is of triangles[quadTriangle[q]]; the early depth test is
  // against earlyDepth (null: none), depths clamped to depthLo..depthHi.
  uint8_t quadTriangle[kQuads + kQuadSlack];
  int triangleCount = 0;
  Triangle triangles[kTriangles];
  const float* earlyDepth = nullptr;
  int earlyPitch = 0;
  float depthLo = 0;
  float depthHi = 1;
  // Packed, made by the stage: pixel k is at (px[k], py[k]) of triangles[triangle[k]].
  int pixels = 0;
  int32_t px[kLanes + kSlack];
  int32_t py[kLanes + kSlack];
  uint8_t triangle[kLanes + kSlack];
};

// Receives full batches (and the last, partial one at End).
class QuadSink {
 public:
  virtual ~QuadSink() = default;
  virtual void Flush(QuadBatch& batch) = 0;
};

// Coordinates are snapped to 1/256 pixel. Geometry is clipped against near
// (z >= 0), far (z <= w), w > 0 and a guard band of kGuardBand times the
// viewport in x and y; the rest is trimmed by the scissor of the viewport.
class Rasterizer {
 public:
  static constexpr int kSubpixelBits = 8;
  static constexpr float kGuardBand = 8.0f;

  // Starts a draw. `depth` (may be null: no early test) is read, not written.
  // Only rows rowBegin..rowEnd-1 of the viewport are drawn (a band of the
  // target, for drawing on several threads); rowBegin must be even.
  void Begin(const Viewport& viewport, const float* depth, int depthPitch, int varyingFloats,
             QuadSink* sink, int rowBegin = 0, int rowEnd = 1 << 30);
  // One triangle of kMaxVertexFloats-wide vertices (4 + varyingFloats used).
  void DrawTriangle(const float* v0, const float* v1, const float* v2, CullMode cull);
  // True when DrawTriangle draws nothing of these clip-space positions
  // whatever the viewport: one is not finite, or all three are outside one plane.
  static bool Rejects(const float* v0, const float* v1, const float* v2);
  // Batches of packed pixels (QuadBatch) instead of quads, for a stage whose
  // program needs no 2x2 quads; in batches of quads only the varying floats
  // of `readFloats` (bit f: varying[f]) are interpolated. Holds until changed
  // (Begin keeps it).
  void SetPacking(bool packed, uint64_t readFloats = ~uint64_t{0}) {
    batch_.packed = packed;
    batch_.readFloats = readFloats;
  }
  // Hands the last partial batch to the sink.
  void End();

  // A vertex inside the clip volume mapped to the viewport as DrawTriangle
  // maps it: its position snapped to 1/256 pixel, 1/w and its depth. Made once
  // per vertex, it serves every triangle (and band) that uses the vertex.
  struct Corner {
    int32_t x = 0;  // 1/256 pixels
    int32_t y = 0;
    float inverseW = 0;
    float depth = 0;
  };
  // False (and `out` unusable) when the vertex is not finite, outside the
  // clip volume or out of reach: a triangle using it goes to DrawTriangle.
  static bool PrepareCorner(const float* clip, const Viewport& viewport, Corner& out);
  static_assert(sizeof(Corner) == 16, "PrepareCorners stores a corner as four 32-bit values");
  // PrepareCorner for `n` vertices whose clip-space positions are the
  // component lanes position[0..3] (x, y, z, w of vertex i at [i]): the same
  // corners, bit for bit; prepared[i] is 1 where PrepareCorner gives true, 0
  // where it gives false (and out[i] is unusable).
  static void PrepareCorners(const float* const position[4], int n, const Viewport& viewport, Corner* out,
                             uint8_t* prepared);
  // DrawTriangle(v0, v1, v2, cull) for vertices whose corners were prepared
  // for this viewport: the same quads in the same order.
  void DrawCorners(const float* v0, const float* v1, const float* v2, const Corner& c0, const Corner& c1,
                   const Corner& c2, CullMode cull);
  // True when three prepared corners draw nothing, whatever the box: no area,
  // or a winding that `cull` culls.
  static bool Culls(const Corner& c0, const Corner& c1, const Corner& c2, CullMode cull);
  // The pixels whose centres three prepared corners can cover (empty: none).
  static PixelBox CentresBox(const Corner& c0, const Corner& c1, const Corner& c2);
  // The nearest point of the 1/256-pixel grid to screen coordinate v (|v| at
  // most 2^20 pixels), in 1/256 pixels, halves away from zero: llround(v * 256).
  static int64_t Snap(float v) {
    const float scaled = v * (1 << kSubpixelBits);     // exact: a power of two
    const auto whole = static_cast<int32_t>(scaled);    // toward zero
    const float rest = scaled - static_cast<float>(whole);  // exact, in (-1, 1)
    return static_cast<int64_t>(whole) + (rest >= 0.5f) - (rest <= -0.5f);
  }
  // Holds every pixel of every quad sent to a sink since the last TakeReached
  // (from any Begin on): the stage can have written those pixels and no others.
  PixelBox TakeReached() {
    const PixelBox box = reached_;
    reached_ = PixelBox{};
    return box;
  }

 private:
  struct Corners;
  struct Edges;
  struct Planes;
  void DrawInside(const float* const clip[3], CullMode cull);
  bool Orient(Corners& t, CullMode cull) const;
  // attributes[i]: depth, 1/w, then the varyings / w of vertex i (in the
  // order given); with `clip`, depth and 1/w alone, the varyings divided from
  // its vertices when the triangle's first quad is found.
  void SetupAndRaster(const Corners& t, const float* const attributes[3], const float* const clip[3]);
  void Cover(const Edges& edges, Planes& planes);
  void CoverAvx2(const Edges& edges, Planes& planes);
  void CoverAvx512(const Edges& edges, Planes& planes);
  // For CoverAvx512, out of its loop: a packed batch's last quads given
  // their triangle's entry; gathered quads emitted.
  __attribute__((noinline)) int SettlePacked(Planes& planes, int settled, int n);
  __attribute__((noinline)) int EmitRun(Planes& planes, const int32_t* x, const int32_t* y, const uint8_t* mask, int n);
  // A packed batch that holds kQuads quads or more: the first kQuads to the
  // sink, the rest to the next batch; returns the triangle entry they are of there.
  int FlushFullPacked(Planes& planes);
  void MakePlanes(Planes& planes);
  void Emit(int qx, int qy, unsigned mask, Planes& planes);
  void EmitQuad(int qx, int qy, unsigned mask, const float* planes, float x0, float y0, bool backFace);
  // EmitQuad for a batch of quads: the early depth test, then every varying of the quad's lanes.
  void EmitLanes(int qx, int qy, unsigned mask, const float* planes, float x0, float y0, bool backFace);
  // The packed batch's entry for the triangle of the quad being emitted.
  int PackedTriangle(const float* planes, float x0, float y0, bool backFace);

  Viewport viewport_;
  int rowBegin_ = 0;
  int rowEnd_ = 0;
  const float* depth_ = nullptr;
  int depthPitch_ = 0;
  int varyingFloats_ = 0;
  QuadSink* sink_ = nullptr;
  PixelBox reached_;
  QuadBatch batch_;
  // One more for each triangle whose planes are made (before its first quad
  // is emitted): EmitQuad can tell that a quad starts another triangle.
  uint32_t triangleSerial_ = 0;
};

namespace detail {
// The coverage walks: plain code, AVX2 (8 pixels a register), AVX-512 (16).
enum class CoveragePath { Portable, Avx2, Avx512 };
// The best walk the processor offers.
CoveragePath BestCoverage();
// For tests and benchmarks: coverage through `path` (or the best the
// processor offers below it) until changed. Returns the walk in use before.
CoveragePath UseCoverage(CoveragePath path);
}  // namespace detail

}  // namespace lantern::device

#endif  // LANTERN_DEVICE_RASTER_H
