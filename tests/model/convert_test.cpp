// Conversion to the mesh the device draws: winding, triangles, normals,
// mirrors, materials.
#include <algorithm>
#include <cmath>
#include <random>
#include <sstream>

#include "model/model_internal.h"
#include "test_support.h"

namespace {

using namespace modeltest;
using lantern::model::Mesh;

const std::string kHead = "Metasequoia Document\r\nFormat Text Ver 1.1\r\n\r\n";

std::string ObjectWith(const std::string& attributes, const std::string& vertices, int faceCount,
                       const std::string& faces, const std::string& materials = "") {
  int vertexCount = 0;
  std::istringstream lines(vertices);
  for (std::string l; std::getline(lines, l);) vertexCount += l.empty() ? 0 : 1;
  return kHead + materials + "Object \"o\" {\r\n" + attributes + "\tvertex " + std::to_string(vertexCount) +
         " {\r\n" + vertices + "\t}\r\n\tface " + std::to_string(faceCount) + " {\r\n" + faces + "\t}\r\n}\r\nEof\r\n";
}

// The demo's kind of box, as the editor writes it: a 200-unit cube centred on
// the origin, each face split 8 x 8, corners clockwise seen from outside.
std::string NormalBox() {
  const int n = 8;
  std::ostringstream v, f;
  int vertexCount = 0, faceCount = 0;
  // For each face: the outward axis and two in-plane axes (right, down seen
  // from outside in the right-handed frame, so that walking right then down
  // is clockwise seen from outside).
  struct Side {
    float normal[3], right[3], down[3];
  } sides[] = {
      {{0, 0, 1}, {1, 0, 0}, {0, -1, 0}},   {{0, 0, -1}, {-1, 0, 0}, {0, -1, 0}},
      {{1, 0, 0}, {0, 0, -1}, {0, -1, 0}},  {{-1, 0, 0}, {0, 0, 1}, {0, -1, 0}},
      {{0, 1, 0}, {1, 0, 0}, {0, 0, 1}},    {{0, -1, 0}, {1, 0, 0}, {0, 0, -1}},
  };
  for (const Side& s : sides) {
    int base = vertexCount;
    for (int r = 0; r <= n; ++r) {
      for (int c = 0; c <= n; ++c) {
        float a = -100 + 200.0f * c / n, b = -100 + 200.0f * r / n;
        v << "\t\t" << (s.normal[0] * 100 + s.right[0] * a + s.down[0] * b) << " "
          << (s.normal[1] * 100 + s.right[1] * a + s.down[1] * b) << " "
          << (s.normal[2] * 100 + s.right[2] * a + s.down[2] * b) << "\r\n";
        ++vertexCount;
      }
    }
    for (int r = 0; r < n; ++r) {
      for (int c = 0; c < n; ++c) {
        int i = base + r * (n + 1) + c;
        float u0 = float(c) / n, u1 = float(c + 1) / n, v0 = float(r) / n, v1 = float(r + 1) / n;
        f << "\t\t4 V(" << i << " " << i + 1 << " " << i + n + 2 << " " << i + n + 1 << ") M(0) UV(" << u0 << " " << v0
          << " " << u1 << " " << v0 << " " << u1 << " " << v1 << " " << u0 << " " << v1 << ")\r\n";
        ++faceCount;
      }
    }
  }
  return kHead +
         "Scene {\r\n\tpos 0 0 1500\r\n\tlookat 0 0 0\r\n\thead -0.5236\r\n\tpich 0.5236\r\n\tortho 0\r\n"
         "\tzoom2 5.0000\r\n\tamb 0.250 0.250 0.250\r\n}\r\n"
         "Material 1 {\r\n\t\"box\" shader(3) col(1.000 1.000 1.000 1.000) dif(0.800) amb(0.600) emi(0.000) "
         "spc(0.000) power(5.00)\r\n}\r\n"
         "Object \"NormalBox\" {\r\n\tdepth 0\r\n\tfolding 0\r\n\tscale 1 1 1\r\n\trotation 0 0 0\r\n"
         "\ttranslation 0 0 0\r\n\tvisible 15\r\n\tlocking 0\r\n\tshading 1\r\n\tfacet 59.5\r\n"
         "\tcolor 0.898 0.498 0.698\r\n\tcolor_type 0\r\n\tvertex " +
         std::to_string(vertexCount) + " {\r\n" + v.str() + "\t}\r\n\tface " + std::to_string(faceCount) + " {\r\n" +
         f.str() + "\t}\r\n}\r\nEof\r\n";
}

// The device culls counter-clockwise triangles, as Direct3D 9 does by
// default, and the left-handed camera looks along +z. A front face of the
// box must therefore come out clockwise on screen: with screen y down,
// s = (x1 - x0)(y2 - y0) - (x2 - x0)(y1 - y0) > 0. In world terms:
// cross(p1 - p0, p2 - p0) points out of the box, toward a viewer outside.
TEST(Convert, BoxFrontFacesAreClockwiseOnScreen) {
  LogCapture log;
  auto model = Load(NormalBox());
  ASSERT_NE(model, nullptr) << log.All();
  const Mesh& m = model->mesh;
  ASSERT_EQ(TriangleCount(m), 6u * 64 * 2);
  ASSERT_EQ(m.groups.size(), 1u);
  EXPECT_EQ(m.groups[0].material, 0u);
  EXPECT_EQ(m.materials.size(), 1u);
  EXPECT_TRUE(log.lines.empty()) << log.All();
  for (std::size_t t = 0; t < TriangleCount(m); ++t) {
    const float* p0 = m.vertices[m.indices[t * 3]].position;
    const float* p1 = m.vertices[m.indices[t * 3 + 1]].position;
    const float* p2 = m.vertices[m.indices[t * 3 + 2]].position;
    Vec centroid{(p0[0] + p1[0] + p2[0]) / 3, (p0[1] + p1[1] + p2[1]) / 3, (p0[2] + p1[2] + p2[2]) / 3};
    ASSERT_GT(Dot(TriangleCross(m, t), centroid), 0) << "triangle " << t << " faces into the box";
    // Flat cube faces, 90 degrees apart, stay hard at facet 59.5: every
    // corner's normal is its triangle's front direction, an axis.
    Vec front = TriangleCross(m, t);
    float length = std::sqrt(Dot(front, front));
    for (int k = 0; k < 3; ++k) {
      const float* n = m.vertices[m.indices[t * 3 + k]].normal;
      ASSERT_NEAR(Dot({n[0], n[1], n[2]}, front) / length, 1.0f, 1e-5f) << "triangle " << t;
      ASSERT_FLOAT_EQ(std::max({std::fabs(n[0]), std::fabs(n[1]), std::fabs(n[2])}), 1.0f);
    }
  }
  // The face toward the default camera (at -z, looking along +z) is the
  // file's front face (+z): on screen its triangles are clockwise.
  const float eyeZ = -500;
  std::size_t seen = 0;
  for (std::size_t t = 0; t < TriangleCount(m); ++t) {
    float sx[3], sy[3];
    bool front = true;
    for (int k = 0; k < 3; ++k) {
      const float* p = m.vertices[m.indices[t * 3 + k]].position;
      front = front && p[2] < -99.9f;
      sx[k] = p[0] / (p[2] - eyeZ);
      sy[k] = -p[1] / (p[2] - eyeZ);  // screen y grows downward
    }
    if (!front) continue;
    ++seen;
    float s = (sx[1] - sx[0]) * (sy[2] - sy[0]) - (sx[2] - sx[0]) * (sy[1] - sy[0]);
    EXPECT_GT(s, 0) << "front triangle " << t << " is counter-clockwise on screen and would be culled";
  }
  EXPECT_EQ(seen, 128u);
}

// The demo's own asset, once it is in the tree: it loads as a closed box
// whose triangles all face outward.
TEST(Convert, DemoAssetLoads) {
  const std::string path = std::string(ASSETS_DIR) + "/NormalBox.mqo";
  if (!std::ifstream(path).good()) GTEST_SKIP() << path << " is not in the tree yet";
  LogCapture log;
  auto model = modeltest::LoadFile(path);
  ASSERT_NE(model, nullptr) << log.All();
  const Mesh& m = model->mesh;
  ASSERT_GT(TriangleCount(m), 0u);
  for (std::size_t t = 0; t < TriangleCount(m); ++t) {
    Vec centroid{0, 0, 0};
    for (int k = 0; k < 3; ++k) {
      const float* p = m.vertices[m.indices[t * 3 + k]].position;
      centroid = {centroid.x + p[0] / 3, centroid.y + p[1] / 3, centroid.z + p[2] / 3};
    }
    ASSERT_GT(Dot(TriangleCross(m, t), centroid), 0) << "triangle " << t << " faces into the box";
  }
}

// A concave pentagon: a square with a notch cut from the top down to (50, 20).
// A fan from the first corner would cover the notch; ear clipping does not.
TEST(Convert, ConcavePentagonIsEarClipped) {
  // Listed clockwise seen from +z (the file's front): A E D C B.
  auto model = Load(ObjectWith("", "\t\t0 0 0\r\n\t\t100 0 0\r\n\t\t100 100 0\r\n\t\t50 20 0\r\n\t\t0 100 0\r\n", 1,
                               "\t\t5 V(0 4 3 2 1)\r\n"));
  ASSERT_NE(model, nullptr);
  const Mesh& m = model->mesh;
  ASSERT_EQ(TriangleCount(m), 3u);
  float area = 0;
  for (std::size_t t = 0; t < 3; ++t) {
    Vec c = TriangleCross(m, t);
    EXPECT_LT(c.z, 0) << "every triangle keeps the front toward -z (the file's +z)";
    area += std::fabs(c.z) / 2;
  }
  EXPECT_FLOAT_EQ(area, 6000);  // 100 x 100 less the 4000 of the notch
}

// One triangle off both planes, mirrored on X and then Y: four copies, one
// per quadrant, all facing the same way as the original.
TEST(Convert, MirrorOnTwoAxes) {
  auto model = Load(ObjectWith("\tmirror 1\r\n\tmirror_axis 3\r\n",
                               "\t\t10 10 0\r\n\t\t10 50 0\r\n\t\t50 10 0\r\n", 1, "\t\t3 V(0 1 2)\r\n"));
  ASSERT_NE(model, nullptr);
  const Mesh& m = model->mesh;
  ASSERT_EQ(TriangleCount(m), 4u);
  int quadrants = 0;
  for (std::size_t t = 0; t < 4; ++t) {
    float cx = 0, cy = 0;
    for (int k = 0; k < 3; ++k) {
      cx += m.vertices[m.indices[t * 3 + k]].position[0];
      cy += m.vertices[m.indices[t * 3 + k]].position[1];
    }
    quadrants |= 1 << ((cx > 0 ? 0 : 1) + (cy > 0 ? 0 : 2));
    Vec c = TriangleCross(m, t);
    EXPECT_LT(c.z, 0) << "copy " << t << " was not reversed with its reflection";
    EXPECT_NEAR(m.vertices[m.indices[t * 3]].normal[2], -1, 1e-6);
  }
  EXPECT_EQ(quadrants, 0xF);
}

// Connected mirror: an open edge off the plane is bridged to its copy; a
// vertex on the plane is shared, so smoothing runs across the seam.
TEST(Convert, ConnectedMirrorBridgesOpenEdges) {
  // A quad standing at x = 4 (like the corpus fish): its four open edges are
  // bridged to the copy at x = -4, closing a box of 6 quads.
  auto box = Load(ObjectWith("\tmirror 2\r\n\tmirror_axis 1\r\n",
                             "\t\t4 0 0\r\n\t\t4 0 10\r\n\t\t4 10 10\r\n\t\t4 10 0\r\n", 1, "\t\t4 V(0 1 2 3)\r\n"));
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(TriangleCount(box->mesh), 12u);
  // With mirror_dis 2 the edges at x = 4 are too far from the plane.
  auto apart = Load(ObjectWith("\tmirror 2\r\n\tmirror_axis 1\r\n\tmirror_dis 2\r\n",
                               "\t\t4 0 0\r\n\t\t4 0 10\r\n\t\t4 10 10\r\n\t\t4 10 0\r\n", 1, "\t\t4 V(0 1 2 3)\r\n"));
  ASSERT_NE(apart, nullptr);
  EXPECT_EQ(TriangleCount(apart->mesh), 4u);
  for (const Mesh* m : {&box->mesh, &apart->mesh}) {
    for (std::size_t t = 0; t < TriangleCount(*m); ++t) {
      Vec centroid{0, 0, 0};
      for (int k = 0; k < 3; ++k) {
        const float* q = m->vertices[m->indices[t * 3 + k]].position;
        centroid = {centroid.x + q[0] / 3, centroid.y + q[1] / 3, centroid.z + q[2] / 3};
      }
      // The box is centred on (0, 5, -5); every face looks outward, as the
      // original quad (facing +x) does.
      Vec out{centroid.x, centroid.y - 5, centroid.z + 5};
      EXPECT_GT(Dot(TriangleCross(*m, t), out), 0) << "triangle " << t;
    }
  }
}

// Two quads meeting at a 90 degree fold along the edge x = 0.
TEST(Convert, SmoothingAngleKeepsOrSmoothsAnEdge) {
  struct Case {
    const char* attributes;
    bool smoothEdge;
  } cases[] = {
      {"\tshading 1\r\n\tfacet 59.5\r\n", false},  // 90 > 59.5: a hard edge
      {"\tshading 1\r\n\tfacet 100\r\n", true},    // 90 < 100: one normal across the edge
      {"\tshading 0\r\n\tfacet 180\r\n", false},   // flat shading ignores facet
  };
  // Quad A lies in z = 0 (front +z), quad B in x = 0 (front -x); both share
  // vertices 0 and 1.
  const std::string vertices = "\t\t0 0 0\r\n\t\t0 100 0\r\n\t\t100 100 0\r\n\t\t100 0 0\r\n\t\t0 100 -100\r\n\t\t0 0 -100\r\n";
  const std::string faces = "\t\t4 V(0 1 2 3)\r\n\t\t4 V(5 4 1 0)\r\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.attributes);
    auto model = Load(ObjectWith(c.attributes, vertices, 2, faces));
    ASSERT_NE(model, nullptr);
    const Mesh& m = model->mesh;
    // Four corners a face; smoothed, the fold's two corners of A and of B are
    // equal and become one vertex each.
    ASSERT_EQ(m.vertices.size(), c.smoothEdge ? 6u : 8u);
    // Face A's first corner is vertex 0, at the fold.
    const float* n = m.vertices[0].normal;
    if (c.smoothEdge) {
      EXPECT_NEAR(n[0], -std::sqrt(0.5f), 1e-5);
      EXPECT_NEAR(n[2], -std::sqrt(0.5f), 1e-5);
    } else {
      EXPECT_NEAR(n[0], 0, 1e-6);
      EXPECT_NEAR(n[2], -1, 1e-6);  // the file's +z, negated
    }
    // Face A's far corner (vertex 2) is never smoothed with B.
    EXPECT_NEAR(m.vertices[2].normal[2], -1, 1e-6);
  }
}

TEST(Convert, ExplicitNormalsWin) {
  auto model = Load(ObjectWith("\tshading 1\r\n", "\t\t0 0 0\r\n\t\t0 100 0\r\n\t\t100 0 0\r\n", 1,
                               "\t\t3 V(0 1 2) N(2 0 2 0.6 0 0.8 0 0 2)\r\n"));
  ASSERT_NE(model, nullptr);
  const auto& v = model->mesh.vertices;
  EXPECT_NEAR(v[0].normal[0], 0.6f, 1e-6);
  EXPECT_NEAR(v[0].normal[2], -0.8f, 1e-6);  // z negated with the positions
  EXPECT_NEAR(v[1].normal[2], -1, 1e-6);     // flag 0: computed
  EXPECT_NEAR(v[2].normal[2], -1, 1e-6);     // (0 0 2) normalised, negated
}

// A placement that mirrors (scale -1 on x) keeps the front the front, and
// explicit normals turn with the surface; a non-uniform scale turns them by
// the inverse's transpose.
TEST(Convert, PlacementsTurnNormalsAndKeepFronts) {
  struct Case {
    const char* attributes;
    float position0[3], normal0[3];
  } cases[] = {
      {"\tscale -1 1 1\r\n", {0, 0, 0}, {-0.6f, 0, -0.8f}},
      {"\tscale 1 1 2\r\n\ttranslation 10 0 0\r\n", {10, 0, 0}, {0.8320503f, 0, -0.5547002f}},
      {"\trotation 90 0 0\r\n", {0, 0, 0}, {0.8f, 0, 0.6f}},  // heading: about y, x towards -z
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.attributes);
    auto model = Load(ObjectWith(c.attributes, "\t\t0 0 0\r\n\t\t0 100 0\r\n\t\t100 0 0\r\n", 1,
                                 "\t\t3 V(0 1 2) N(2 0 0 0.6 0 0.8)\r\n"));
    ASSERT_NE(model, nullptr);
    const Mesh& m = model->mesh;
    ASSERT_EQ(TriangleCount(m), 1u);
    // The file's corner 0 (a mirroring placement reverses the corners).
    const auto& v = m.vertices[std::fabs(m.vertices[0].normal[0]) > 0.1f ? 0 : 2];
    for (int k = 0; k < 3; ++k) {
      EXPECT_NEAR(v.position[k], c.position0[k], 1e-4f);
      EXPECT_NEAR(v.normal[k], c.normal0[k], 1e-5f);
    }
    // The computed normals of the other corners are the triangle's front.
    Vec front = TriangleCross(m, 0);
    const float* n = m.vertices[1].normal;
    EXPECT_GT(Dot(front, {n[0], n[1], n[2]}), 0);
  }
}

// A placement that would put vertices past the range of floats is not
// applied, and says so.
TEST(Convert, PlacementsOutOfRangeAreRefused) {
  LogCapture log;
  auto model = Load(ObjectWith("\tscale 1e30 1 1\r\n", "\t\t0 0 0\r\n\t\t0 100 0\r\n\t\t1e20 0 0\r\n", 1,
                               "\t\t3 V(0 1 2)\r\n"));
  ASSERT_NE(model, nullptr);
  for (const auto& v : model->mesh.vertices) EXPECT_TRUE(std::isfinite(v.position[0]));
  EXPECT_TRUE(log.Has("fixture.mqo:4: object \"o\" placed out of range (scale, rotation, translation); drawn unplaced"))
      << log.All();
}

// Material colours as the file's first column reads them; a face without M()
// gets the default material, logged once; COL() only with vcol(1).
TEST(Convert, MaterialsAndVertexColours) {
  const std::string materials =
      "Material 2 {\r\n"
      "\t\"lit\" col(0.5 1 0.25 0.4) dif(0.8) amb(0.5) emi(0.25) spc(1) power(30) dbls(1)\r\n"
      "\t\"vc\" vcol(1) col(1 0.5 1 1) dif(1)\r\n"
      "}\r\n";
  LogCapture log;
  auto model = Load(ObjectWith("", "\t\t0 0 0\r\n\t\t0 100 0\r\n\t\t100 0 0\r\n", 5,
                               "\t\t3 V(0 1 2) M(0) COL(4278194175 4278194175 4278194175)\r\n"
                               "\t\t3 V(0 1 2) M(1) COL(4278194175 4278194175 2147483903)\r\n"
                               "\t\t3 V(0 1 2) M(1)\r\n"
                               "\t\t3 V(0 1 2)\r\n\t\t3 V(0 1 2) M(-1)\r\n",
                               materials));
  ASSERT_NE(model, nullptr);
  const Mesh& m = model->mesh;
  ASSERT_EQ(m.materials.size(), 3u);
  const auto& lit = m.materials[0];
  const float diffuse[4] = {0.4f, 0.8f, 0.2f, 0.4f}, ambient[3] = {0.25f, 0.5f, 0.125f},
              emissive[3] = {0.125f, 0.25f, 0.0625f}, specular[3] = {0.5f, 1, 0.25f};
  for (int i = 0; i < 4; ++i) EXPECT_FLOAT_EQ(lit.diffuse[i], diffuse[i]);
  for (int i = 0; i < 3; ++i) {
    EXPECT_FLOAT_EQ(lit.ambient[i], ambient[i]);
    EXPECT_FLOAT_EQ(lit.emissive[i], emissive[i]);
    EXPECT_FLOAT_EQ(lit.specular[i], specular[i]);
  }
  EXPECT_FLOAT_EQ(lit.power, 30);
  EXPECT_TRUE(lit.doubleSided);
  EXPECT_FALSE(m.materials[1].doubleSided);
  // The default material: a fresh material of the editor.
  const auto& fallback = m.materials[2];
  EXPECT_FLOAT_EQ(fallback.diffuse[0], 0.8f);
  EXPECT_FLOAT_EQ(fallback.ambient[0], 0.6f);
  EXPECT_FLOAT_EQ(fallback.power, 5);
  ASSERT_EQ(m.groups.size(), 3u);
  EXPECT_EQ(m.groups[2].material, 2u);
  EXPECT_EQ(m.groups[2].indexCount, 6u);  // both faces without a usable M()
  EXPECT_EQ(log.lines.size(), 1u) << log.All();
  EXPECT_TRUE(log.Has("fixture.mqo: 2 faces without a material drawn with the default material")) << log.All();
  // COL 4278194175 = 0xFF000FFF stored as 0xAABBGGRR: red FF, green 0F, blue 00.
  EXPECT_EQ(m.vertices[m.indices[m.groups[0].firstIndex]].color, 0xFFFFFFFFu) << "no vcol(1): colour unused";
  // With vcol(1) the corner's diffuse colour is the material's times COL():
  // green 0x0F x 0.5 rounds to 8; 2147483903 = 0x800000FF is half-transparent
  // red. A face without COL() keeps the material's colour.
  const auto& vc = m.vertices;
  const uint32_t* vi = &m.indices[m.groups[1].firstIndex];
  EXPECT_EQ(vc[vi[0]].color, 0xFFFF0800u);
  EXPECT_EQ(vc[vi[2]].color, 0x80FF0000u);
  EXPECT_EQ(vc[vi[3]].color, 0xFFFF80FFu);
}

TEST(Convert, LinesAndPointsAreNotDrawn) {
  auto model = Load(ObjectWith("", "\t\t0 0 0\r\n\t\t0 100 0\r\n\t\t100 0 0\r\n", 3,
                               "\t\t2 V(0 1)\r\n\t\t1 V(2)\r\n\t\t3 V(0 1 1)\r\n"));
  ASSERT_NE(model, nullptr);
  EXPECT_EQ(TriangleCount(model->mesh), 0u);
  EXPECT_TRUE(model->mesh.groups.empty());
}

}  // namespace

// >>triangulation

namespace triangulation {

using lantern::model::Point2;

double Cross(Point2 o, Point2 a, Point2 b) { return (a.x - o.x) * (b.y - o.y) - (a.y - o.y) * (b.x - o.x); }

// How many times the polygon winds round q (counter-clockwise positive).
int Winding(const std::vector<Point2>& p, Point2 q) {
  int w = 0;
  for (std::size_t i = 0; i < p.size(); ++i) {
    Point2 a = p[i], b = p[(i + 1) % p.size()];
    if (a.y <= q.y && b.y > q.y && Cross(a, b, q) > 0) ++w;
    if (a.y > q.y && b.y <= q.y && Cross(a, b, q) < 0) --w;
  }
  return w;
}

// The triangles cover the polygon once and nothing else: their areas add up
// to the polygon's within 0.1 %, none turns the other way, and on a grid of
// sample points each point is covered as often as the polygon winds round it.
void ExpectExactCover(const std::vector<Point2>& p) {
  std::vector<uint32_t> tris;
  lantern::model::TriangulateScratch scratch;
  std::vector<Point2> pts = p;
  if (lantern::model::TriangulatePolygon(p, tris, scratch)) {
    Point2 c{0, 0};
    for (Point2 q : p) c = {c.x + q.x / p.size(), c.y + q.y / p.size()};
    pts.push_back(c);
  }
  ASSERT_EQ(tris.size() % 3, 0u);
  double area = 0, sum = 0;
  for (std::size_t i = 0; i < p.size(); ++i) area += Cross({0, 0}, p[i], p[(i + 1) % p.size()]) / 2;
  const double sign = area > 0 ? 1 : -1;
  for (std::size_t t = 0; t < tris.size(); t += 3) {
    double a = Cross(pts[tris[t]], pts[tris[t + 1]], pts[tris[t + 2]]) / 2 * sign;
    EXPECT_GE(a, -1e-9 * std::fabs(area)) << "triangle " << t / 3 << " turns against the polygon";
    sum += std::fabs(a);
  }
  EXPECT_NEAR(sum, std::fabs(area), std::fabs(area) * 1e-3);
  double minX = 1e30, maxX = -1e30, minY = 1e30, maxY = -1e30;
  for (Point2 q : p) {
    minX = std::min(minX, q.x), maxX = std::max(maxX, q.x), minY = std::min(minY, q.y), maxY = std::max(maxY, q.y);
  }
  int wrong = 0;
  // Off any line of the fixtures: different steps across and down.
  for (int iy = 0; iy < 89; ++iy) {
    for (int ix = 0; ix < 97; ++ix) {
      Point2 q{minX + (maxX - minX) * (ix + 0.4142) / 97, minY + (maxY - minY) * (iy + 0.3183) / 89};
      int covered = 0;
      for (std::size_t t = 0; t < tris.size(); t += 3) {
        Point2 a = pts[tris[t]], b = pts[tris[t + 1]], c = pts[tris[t + 2]];
        double o1 = Cross(a, b, q) * sign, o2 = Cross(b, c, q) * sign, o3 = Cross(c, a, q) * sign;
        if (o1 > 0 && o2 > 0 && o3 > 0) ++covered;
      }
      if (covered != std::abs(Winding(p, q)) && wrong++ == 0) ADD_FAILURE() << q.x << "," << q.y << " covered " << covered << " winding " << Winding(p, q);
    }
  }
  EXPECT_EQ(wrong, 0) << "sample points covered other than the polygon winds round them";
}

}  // namespace triangulation

TEST(Triangulate, CoversThePolygonAndNothingElse) {
  using lantern::model::Point2;
  struct Case {
    const char* what;
    std::vector<Point2> corners;
  } cases[] = {
      {"notched square", {{0, 0}, {0, 100}, {50, 20}, {100, 100}, {100, 0}}},
      // A 200 x 200 frame round an 80 x 80 hole, the hole reached along the
      // doubled edge (0,0)-(60,60).
      {"hole along a doubled edge",
       {{0, 0}, {0, 200}, {200, 200}, {200, 0}, {0, 0}, {60, 60}, {140, 60}, {140, 140}, {60, 140}, {60, 60}}},
      // The hole touches the outline at one repeated corner, as a boolean tool writes it.
      {"hole at a repeated corner",
       {{0, 0}, {0, 200}, {200, 200}, {200, 0}, {100, 0}, {60, 60}, {140, 60}, {140, 140}, {60, 140}, {100, 0}}},
      {"corners on a line", {{0, 0}, {0, 50}, {0, 100}, {50, 100}, {100, 100}, {100, 50}, {50, 50}, {50, 0}}},
      {"repeated and spiked corners", {{0, 0}, {0, 0}, {0, 100}, {30, 100}, {30, 140}, {30, 100}, {100, 100}, {100, 0}}},
      {"comb", {{0, 0}, {0, 100}, {20, 100}, {20, 20}, {40, 20}, {40, 100}, {60, 100}, {60, 20}, {80, 20},
                {80, 100}, {100, 100}, {100, 0}}},
      {"spiral", {{0, 0}, {0, 100}, {100, 100}, {100, 20}, {40, 20}, {40, 60}, {60, 60}, {60, 40}, {80, 40},
                  {80, 80}, {20, 80}, {20, 0}}},
      {"regular 12-gon", {}},
  };
  for (int i = 0; i < 12; ++i) {
    double a = -i * 2 * 3.14159265358979 / 12;
    cases[7].corners.push_back({100 * std::cos(a), 100 * std::sin(a)});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    triangulation::ExpectExactCover(c.corners);
    std::vector<Point2> reversed(c.corners.rbegin(), c.corners.rend());
    triangulation::ExpectExactCover(reversed);
  }
}

// The boolean tool's faces with holes in the mug: a 66-gon (the hole at a
// repeated corner) and a 42-gon and a 52-gon reaching theirs along doubled
// edges.
TEST(Triangulate, BooleanFacesOfTheCorpusKeepTheirHoles) {
  if (!CorpusPresent()) GTEST_SKIP() << "shared corpus not found at " << kCorpus;
  std::string bytes = ReadAll(kCorpus + "/jsmacro_autocsg_sample.mqo");
  auto doc = modeltest::Parse(bytes, "jsmacro_autocsg_sample.mqo");
  ASSERT_NE(doc, nullptr);
  int checked = 0;
  for (const auto& o : doc->objects) {
    for (const auto& f : o.faces) {
      if (f.line != 1591 && f.line != 1596 && f.line != 1597) continue;
      SCOPED_TRACE("line " + std::to_string(f.line));
      // The plane across the face's normal's largest axis (Newell).
      double n[3] = {0, 0, 0};
      for (uint32_t i = 0; i < f.count; ++i) {
        const float* a = &o.positions[o.corners[f.first + i] * 3];
        const float* b = &o.positions[o.corners[f.first + (i + 1) % f.count] * 3];
        n[0] += (a[1] - b[1]) * (a[2] + b[2]);
        n[1] += (a[2] - b[2]) * (a[0] + b[0]);
        n[2] += (a[0] - b[0]) * (a[1] + b[1]);
      }
      int axis = std::fabs(n[0]) > std::fabs(n[1]) ? (std::fabs(n[0]) > std::fabs(n[2]) ? 0 : 2)
                                                     : (std::fabs(n[1]) > std::fabs(n[2]) ? 1 : 2);
      std::vector<lantern::model::Point2> flat;
      for (uint32_t i = 0; i < f.count; ++i) {
        const float* a = &o.positions[o.corners[f.first + i] * 3];
        flat.push_back({a[(axis + 1) % 3], a[(axis + 2) % 3]});
      }
      triangulation::ExpectExactCover(flat);
      ++checked;
    }
  }
  EXPECT_EQ(checked, 3);
}

// Lathe and patch objects whose settings or cages are odd still give a
// sound mesh: every index in range, every position and normal finite.
TEST(Convert, OddLatheAndPatchObjectsGiveSoundMeshes) {
  const std::string profile = "\t\t0 -50 0\r\n\t\t40 -50 0\r\n\t\t40 50 0\r\n\t\t0 50 0\r\n";
  const std::string lines = "\t\t2 V(0 1)\r\n\t\t2 V(1 2)\r\n\t\t2 V(2 3)\r\n";
  // Three triangles on one edge, one repeating a corner, and a lone quad.
  const std::string cage = "\t\t0 0 0\r\n\t\t100 0 0\r\n\t\t0 100 0\r\n\t\t0 0 100\r\n\t\t0 -100 0\r\n";
  const std::string cageFaces =
      "\t\t3 V(0 1 2)\r\n\t\t3 V(1 0 3)\r\n\t\t3 V(0 1 4)\r\n\t\t4 V(2 3 4 2)\r\n\t\t4 V(4 3 2 1)\r\n";
  struct Case {
    const char* what;
    std::string text;
    bool someTriangles;
  } cases[] = {
      {"a million lathe steps", ObjectWith("\tlathe 3\r\n\tlathe_axis 1\r\n\tlathe_seg 1000000\r\n", profile, 3, lines), true},
      {"no lathe steps", ObjectWith("\tlathe 1\r\n\tlathe_axis 1\r\n\tlathe_seg 0\r\n", profile, 3, lines), true},
      {"an unknown axis and kind", ObjectWith("\tlathe 9\r\n\tlathe_axis 7\r\n\tlathe_seg 8\r\n", profile, 3, lines), true},
      {"a profile on the axis", ObjectWith("\tlathe 3\r\n\tlathe_axis 0\r\n\tlathe_seg 8\r\n",
                                           "\t\t-50 0 0\r\n\t\t50 0 0\r\n", 1, "\t\t2 V(0 1)\r\n"), false},
      {"a hundred patch levels", ObjectWith("\tpatch 3\r\n\tsegment 100\r\n", cage, 5, cageFaces), true},
      {"a spline patch, mirrored and joined",
       ObjectWith("\tpatch 1\r\n\tsegment 2\r\n\tmirror 2\r\n\tmirror_axis 1\r\n", cage, 5, cageFaces), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture log;
    auto model = Load(c.text);
    ASSERT_NE(model, nullptr) << log.All();
    const Mesh& m = model->mesh;
    EXPECT_EQ(TriangleCount(m) > 0, c.someTriangles);
    for (uint32_t i : m.indices) ASSERT_LT(i, m.vertices.size());
    for (const auto& v : m.vertices) {
      for (int k = 0; k < 3; ++k) {
        ASSERT_TRUE(std::isfinite(v.position[k]));
        ASSERT_TRUE(std::isfinite(v.normal[k]));
      }
    }
  }
}

// Drawing order: opaque groups first as they are, then translucent ones by
// their objects' centres, farthest first, each with its triangles sorted
// back to front; seen from the other side, the order turns round.
TEST(Convert, TranslucentGroupsAreOrderedBackToFront) {
  const std::string materials = "Material 2 {\r\n\t\"glass\" col(1 1 1 0.5)\r\n\t\"stone\" col(1 1 1 1)\r\n}\r\n";
  // Two objects, each a stack of three glass triangles at z = 0, 10, 20 (+
  // 100 for the second) and one stone triangle.
  std::string text = kHead + materials;
  for (int o = 0; o < 2; ++o) {
    text += "Object \"o" + std::to_string(o) + "\" {\r\n\tvertex 12 {\r\n";
    for (int z : {0, 20, 10, 30}) {
      int at = z + 100 * o;
      text += "\t\t0 0 " + std::to_string(at) + "\r\n\t\t0 100 " + std::to_string(at) + "\r\n\t\t100 0 " +
              std::to_string(at) + "\r\n";
    }
    text += "\t}\r\n\tface 4 {\r\n\t\t3 V(0 1 2) M(0)\r\n\t\t3 V(3 4 5) M(0)\r\n\t\t3 V(6 7 8) M(0)\r\n\t\t3 V(9 10 11) M(1)\r\n\t}\r\n}\r\n";
  }
  auto model = Load(text + "Eof\r\n");
  ASSERT_NE(model, nullptr);
  Mesh& m = model->mesh;
  ASSERT_EQ(m.groups.size(), 4u);
  ASSERT_TRUE(lantern::model::HasTranslucentGroups(m));
  // World z is the file's negated: seen along +z (depth = z), the second
  // object (z -100 .. -130) is nearer.
  auto firstZ = [&](const lantern::model::Group& g, int t) { return m.vertices[m.indices[g.firstIndex + t * 3]].position[2]; };
  for (float direction : {1.0f, -1.0f}) {
    SCOPED_TRACE(direction);
    const float viewZ[4] = {0, 0, direction, 0};
    lantern::model::OrderForDrawing(m, viewZ, model->order);
    const std::vector<uint32_t>& order = model->order.groups;
    ASSERT_EQ(order.size(), 4u);
    EXPECT_FALSE(m.groups[order[0]].translucent);
    EXPECT_FALSE(m.groups[order[1]].translucent);
    const auto& farther = m.groups[order[2]];
    const auto& nearer = m.groups[order[3]];
    ASSERT_TRUE(farther.translucent && nearer.translucent);
    EXPECT_GT(farther.centre[2] * direction, nearer.centre[2] * direction);
    for (const auto* g : {&farther, &nearer}) {
      EXPECT_GT(firstZ(*g, 0) * direction, firstZ(*g, 1) * direction);
      EXPECT_GT(firstZ(*g, 1) * direction, firstZ(*g, 2) * direction);
    }
    // The same view again: the same order, every triangle where it was.
    const std::vector<uint32_t> indices = m.indices, groups = order;
    lantern::model::OrderForDrawing(m, viewZ, model->order);
    EXPECT_EQ(m.indices, indices);
    EXPECT_EQ(model->order.groups, groups);
  }
}

// Many translucent triangles, as a stable sort of their corners' depth sums
// orders them (farthest first; equal sums, -0 and +0 among them, keep the
// mesh's order; a sum that is not a number, or a corner out of range, sorts
// as 0), for groups of every size through several turns of the view and
// back. Half the vertices are at whole coordinates so that sums tie often.
TEST(Convert, TranslucentTrianglesSortAsAStableSortByDepth) {
  std::mt19937 random(3);
  Mesh m;
  const float values[] = {0.0f, -0.0f, 1.0f, -1.0f, 0.5f, 1e30f, -1e-30f, 3e38f, NAN, INFINITY, 2.0f, -7.25f};
  for (int v = 0; v < 600; ++v) {
    lantern::model::Vertex vertex{};
    for (float& p : vertex.position) {
      p = v % 7 == 0   ? values[random() % 12]
          : v % 2 == 0 ? static_cast<float>(random() % 9) - 4
                       : std::uniform_real_distribution<float>(-100, 100)(random);
    }
    m.vertices.push_back(vertex);
  }
  for (uint32_t triangles : {1u, 2u, 3000u, 0u, 257u}) {
    lantern::model::Group g;
    g.firstIndex = static_cast<uint32_t>(m.indices.size());
    g.indexCount = triangles * 3;
    g.translucent = true;
    for (uint32_t i = 0; i < triangles * 3; ++i) m.indices.push_back(random() % 1000 == 0 ? 600 + i : random() % 600);
    m.groups.push_back(g);
  }
  m.groups[1].translucent = false;  // kept as it is
  lantern::model::DrawOrder order;
  const float views[][4] = {{0, 0, 1, 0}, {0.6f, 0, -0.8f, 5}, {0.6f, 0.1f, -0.8f, 5}, {0, 0, 1, 0}, {1, 0, 0, -3}};
  for (const auto& viewZ : views) {
    Mesh expected = m;
    for (const lantern::model::Group& g : expected.groups) {
      if (!g.translucent) continue;
      auto key = [&](uint32_t t) {
        float sum = 0;
        for (int k = 0; k < 3; ++k) {
          const uint32_t v = expected.indices[g.firstIndex + t * 3 + k];
          if (v >= m.vertices.size()) return 0.0f;
          const float* p = m.vertices[v].position;
          const float d = p[0] * viewZ[0] + p[1] * viewZ[1] + p[2] * viewZ[2] + viewZ[3];
          sum += std::isfinite(d) ? d : 0.0f;
        }
        return std::isfinite(sum) ? -sum : 0.0f;
      };
      std::vector<uint32_t> place(g.indexCount / 3);
      for (uint32_t t = 0; t < place.size(); ++t) place[t] = t;
      std::stable_sort(place.begin(), place.end(), [&](uint32_t a, uint32_t b) { return key(a) < key(b); });
      std::vector<uint32_t> sorted;
      for (uint32_t t : place)
        for (int k = 0; k < 3; ++k) sorted.push_back(expected.indices[g.firstIndex + t * 3 + k]);
      std::copy(sorted.begin(), sorted.end(), expected.indices.begin() + g.firstIndex);
    }
    lantern::model::OrderForDrawing(m, viewZ, order);
    ASSERT_EQ(m.indices, expected.indices) << viewZ[0] << " " << viewZ[2];
    EXPECT_EQ(order.groups, (std::vector<uint32_t>{1, 0, 2, 3, 4}));
  }
}

// A group's vertex range: the lowest to the highest vertex its whole
// triangles use, indices past the mesh's vertices and a last partial
// triangle left out; kept for the mesh until its vertices or indices change
// in number.
TEST(Convert, GroupVertexRangesCoverWhatTheirTrianglesUse) {
  struct Case {
    std::vector<uint32_t> indices;
    uint32_t firstIndex, indexCount;
    uint32_t first, count;  // expected
  };
  const Case cases[] = {
      {{5, 3, 7, 4, 6, 5}, 0, 6, 3, 5},
      {{5, 3, 7, 1}, 0, 4, 3, 5},          // index 1 is past the last whole triangle
      {{2, 9, 4, 8, 8, 8}, 0, 6, 2, 7},    // 9 is past the vertices (0..8): 2..8
      {{9, 9, 9}, 0, 3, 0, 0},             // none drawn
      {{1, 2, 3, 4, 5, 6}, 3, 3, 4, 3},
      {{1, 2, 3}, 2, 3, 0, 0},             // past the indices
      {{1, 2}, 0, 2, 0, 0},
  };
  for (const Case& c : cases) {
    Mesh m;
    m.vertices.resize(9);
    m.indices = c.indices;
    lantern::model::Group g;
    g.firstIndex = c.firstIndex;
    g.indexCount = c.indexCount;
    m.groups = {g, g};
    lantern::model::MakeVertexRanges(m);
    const lantern::model::VertexRange* ranges = lantern::model::VertexRangesOf(m);
    ASSERT_NE(ranges, nullptr);
    EXPECT_EQ(ranges[1].first, c.first) << c.indices.size() << " indices from " << c.firstIndex;
    EXPECT_EQ(ranges[1].count, c.count) << c.indices.size() << " indices from " << c.firstIndex;
    m.vertices.pop_back();
    EXPECT_EQ(lantern::model::VertexRangesOf(m), nullptr) << "vertices changed";
    m.vertices.resize(9);
    m.indices.push_back(0);
    EXPECT_EQ(lantern::model::VertexRangesOf(m), nullptr) << "indices changed";
  }
}
