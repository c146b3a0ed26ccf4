// The device's pipeline with real programs: the demo's box asset, colour
// conversion, depth order, culling and double-sided materials, texkill, and
// built-in per-vertex lighting against the plain C++ light model.
#include <gtest/gtest.h>

#include <time.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "device/device.h"
#include "model/model.h"
#include "reference_light.h"
#include "shader/shader.h"
#include "test_programs.h"

namespace lantern::device {
namespace {

using test_programs::Decode;

std::shared_ptr<const shader::PreparedProgram> Assemble(const std::string& text, shader::Stage stage) {
  return test_programs::Prepare(Decode(text, stage));
}

// A vertex program that passes clip-space positions through and colour 0.
const char* const kPassThroughVs =
    "vs_2_0\n"
    "dcl_position v0\n"
    "dcl_color v1\n"
    "mov oPos, v0\n"
    "mov oD0, v1\n";

// A mesh of quads given in clip space (w = 1), one material.
model::Mesh Quads(const std::vector<std::array<float, 3>>& corners, const std::vector<uint32_t>& colors) {
  model::Mesh mesh;
  for (std::size_t i = 0; i < corners.size(); ++i) {
    model::Vertex v{};
    v.position[0] = corners[i][0];
    v.position[1] = corners[i][1];
    v.position[2] = corners[i][2];
    v.normal[2] = -1;
    v.color = colors[i / 4];
    mesh.vertices.push_back(v);
  }
  for (uint32_t q = 0; q < corners.size() / 4; ++q) {
    for (uint32_t k : {0u, 1u, 2u, 0u, 2u, 3u}) mesh.indices.push_back(q * 4 + k);
  }
  mesh.materials.resize(1);
  mesh.groups.push_back({0, 0, static_cast<uint32_t>(mesh.indices.size()), true});
  return mesh;
}

// A clockwise (front-facing) square in clip space at depth z.
std::vector<std::array<float, 3>> Square(float x0, float y0, float x1, float y1, float z) {
  return {{x0, y1, z}, {x1, y1, z}, {x1, y0, z}, {x0, y0, z}};
}

class PipelineTest : public ::testing::Test {
 protected:
  PipelineTest() : pixels(64 * 64, 0xABCDEFu), dev(64, 64) { dev.SetTarget(pixels.data(), 64, 64); }
  uint32_t At(int x, int y) const { return pixels[y * 64 + x]; }
  std::vector<uint32_t> pixels;
  Device dev;
};

TEST(DemoAsset, NormalBoxIsTheBoxTheDemoNeeds) {
  log::Notes notes;
  auto model = model::LoadModel(std::string(LANTERN_DEMO_DIR) + "/NormalBox.mqo", notes);
  ASSERT_TRUE(model);
  const model::Mesh& m = model->mesh;
  ASSERT_EQ(m.indices.size(), 6u * 64 * 2 * 3);
  ASSERT_EQ(m.materials.size(), 1u);
  EXPECT_FLOAT_EQ(m.materials[0].diffuse[0], 0.7f);
  EXPECT_FLOAT_EQ(m.materials[0].ambient[0], 1.0f);
  EXPECT_FLOAT_EQ(m.materials[0].specular[0], 0.5f);
  EXPECT_FLOAT_EQ(m.materials[0].power, 30.0f);
  for (std::size_t t = 0; t < m.indices.size() / 3; ++t) {
    const float* p[3];
    for (int k = 0; k < 3; ++k) p[k] = m.vertices[m.indices[t * 3 + k]].position;
    Float3 a{p[0][0], p[0][1], p[0][2]}, b{p[1][0], p[1][1], p[1][2]}, c{p[2][0], p[2][1], p[2][2]};
    Float3 front = Cross(b - a, c - a);
    Float3 centre = (a + b + c) * (1.0f / 3);
    ASSERT_GT(Dot(front, centre), 0) << "triangle " << t << " faces into the box";
    const float* n = m.vertices[m.indices[t * 3]].normal;
    ASSERT_NEAR(Dot(Normalize(front), {n[0], n[1], n[2]}), 1.0f, 1e-5f) << "flat normal of triangle " << t;
    for (int k = 0; k < 3; ++k)
      for (int i = 0; i < 3; ++i) ASSERT_LE(std::fabs(p[k][i]), 100.0f);
  }
}

// Colour out of the pixel program: clamp, x255, round half up; NaN gives 0.
TEST_F(PipelineTest, ColourConversion) {
  auto vs = Assemble(kPassThroughVs, shader::Stage::Vertex);
  auto ps = Assemble(
      "ps_2_0\n"
      "def c28, 0.5, 0.2, 1.5, 0\n"
      "def c29, 0.0019607, 0.0019609, -0.5, 0\n"
      "dcl v0\n"
      "mov r0, c28\n"
      "mov oC0, r0\n",
      shader::Stage::Pixel);
  ASSERT_TRUE(vs && ps);
  model::Mesh mesh = Quads(Square(-1, -1, 1, 1, 0.5f), {0xFFFFFFFF});
  ASSERT_EQ(dev.DrawMesh(mesh, vs, ps), 0);
  EXPECT_EQ(At(10, 10), 0x8033FFu);  // 127.5 -> 128, 51.0 -> 51, 1.5 -> 255
  auto ps2 = Assemble(
      "ps_2_0\n"
      "def c29, 0.0019607, 0.0019609, -0.5, 0\n"
      "mov r0, c29\n"
      "mov oC0, r0\n",
      shader::Stage::Pixel);
  dev.Clear();
  ASSERT_EQ(dev.DrawMesh(mesh, vs, ps2), 0);
  EXPECT_EQ(At(10, 10), 0x000100u);  // 0.49999 -> 0, 0.50003 -> 1, negative -> 0
}

// What the pixel stage reads for vertex outputs the program leaves unwritten,
// wholly or in some components: diffuse 1.0 in every channel, specular 0,
// texture coordinates (0, 0, 0, 1).
TEST_F(PipelineTest, UnwrittenVertexOutputsReadTheirDefaults) {
  struct Row {
    const char* vs;
    const char* ps;
    uint32_t want;
  };
  const char* const kPs2 = "ps_2_0\ndcl v0\ndcl v1\ndcl t0\nmov r0, v0\nmov r0.y, v1.y\nadd r0.z, r0.z, t0.w\nmov oC0, r0\n";
  const char* const kPs3 = "ps_3_0\ndcl_color0 v0\ndcl_color1 v1\ndcl_texcoord0 v2\nmov r0, v0\nmov r0.y, v1.y\n"
                           "add r0.z, v2.w, -v2.z\nmov oC0, r0\n";
  const Row rows[] = {
      {"vs_2_0\ndcl_position v0\nmov oPos, v0\n", kPs2, 0xFF00FFu},
      {"vs_2_0\ndcl_position v0\ndef c0, 0.5, 0.5, 0.5, 0.5\nmov oPos, v0\nmov oD0.x, c0\nmov oD1.x, c0\n"
       "mov oT0.x, c0\n", kPs2, 0x8000FFu},
      {"vs_3_0\ndcl_position v0\ndcl_position o0\ndcl_color0 o1\ndcl_color1 o2\ndcl_texcoord0 o3\n"
       "def c0, 0.5, 0.5, 0.5, 0.5\nmov o0, v0\nmov o1.x, c0\nmov o2.x, c0\nmov o3.x, c0\n", kPs3, 0x8000FFu},
      // Outputs declared in part: the components left out are defaults too.
      {"vs_3_0\ndcl_position v0\ndcl_position o0\ndcl_color0 o1.x\ndcl_color1 o2.x\ndcl_texcoord0 o3.x\n"
       "def c0, 0.5, 0.5, 0.5, 0.5\nmov o0, v0\nmov o1.x, c0\nmov o2.x, c0\nmov o3.x, c0\n", kPs3, 0x8000FFu},
  };
  // The whole target, then two small squares in the top corners: twelve
  // vertices, so that runs of eight and the rest both carry defaults.
  std::vector<std::array<float, 3>> corners = Square(-1, -1, 1, 1, 0.5f);
  for (float x0 : {0.75f, -1.0f}) {
    for (const auto& c : Square(x0, 0.75f, x0 + 0.25f, 1, 0.25f)) corners.push_back(c);
  }
  model::Mesh mesh = Quads(corners, {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF});
  for (const Row& row : rows) {
    SCOPED_TRACE(row.vs);
    auto vs = Assemble(row.vs, shader::Stage::Vertex);
    auto ps = Assemble(row.ps, shader::Stage::Pixel);
    ASSERT_TRUE(vs && ps);
    dev.Clear();
    ASSERT_EQ(dev.DrawMesh(mesh, vs, ps), 0);
    EXPECT_EQ(At(10, 10), row.want);
    EXPECT_EQ(At(60, 3), row.want);
    EXPECT_EQ(At(3, 3), row.want);
  }
}

// Every vertex's position, normal, texture coordinates and colour reach the
// vertex program (w of the position and normal 1, the coordinates' z 0),
// and its outputs the pixel program, over several runs of vertices and a
// last run of any length: 99 triangles of their own values; copied from the
// vertices, or read from the mesh's lanes where it has them.
TEST(VertexStage, EveryVertexReachesThePrograms) {
  auto vs = Assemble(
      "vs_2_0\ndcl_position v0\ndcl_normal v1\ndcl_texcoord0 v2\ndcl_color0 v3\n"
      "mov oPos, v0\nmov oD0, v3\nmul oD1, v1, v1.w\nmov oT0, v2\n",
      shader::Stage::Vertex);
  auto ps = Assemble("ps_2_0\ndcl v0\ndcl v1\ndcl t0\nmov r0, v0\nmov r0.y, v1.y\nadd r0.z, t0.x, t0.z\nmov oC0, r0\n",
                     shader::Stage::Pixel);
  ASSERT_TRUE(vs && ps);
  // Cells of 6 x 6 pixels in 10 rows of 10; triangle t: its corners at the
  // top left, top right and bottom right of cell t.
  constexpr int kTriangles = 99;
  model::Mesh mesh;
  auto clip = [](int pixels) { return pixels / 32.0f - 1.0f; };
  for (int t = 0; t < kTriangles; ++t) {
    const int x0 = (t % 10) * 6, y0 = (t / 10) * 6;
    const int corners[3][2] = {{x0, y0}, {x0 + 6, y0}, {x0 + 6, y0 + 6}};
    for (const auto& c : corners) {
      model::Vertex v{};
      v.position[0] = clip(c[0]);
      v.position[1] = -clip(c[1]);
      v.position[2] = 0.5f;
      v.normal[1] = static_cast<float>(2 * t) / 255.0f;
      v.uv[0] = static_cast<float>(255 - t) / 255.0f;
      v.color = 0xFF000000u | static_cast<uint32_t>(t + 50) << 16;
      mesh.vertices.push_back(v);
      mesh.indices.push_back(static_cast<uint32_t>(mesh.indices.size()));
    }
  }
  mesh.materials.resize(1);
  mesh.groups.push_back({0, 0, static_cast<uint32_t>(mesh.indices.size()), true});
  // Drawn first each time, with lanes of other values: a draw without lanes
  // must not read them.
  model::Mesh other = mesh;
  for (model::Vertex& v : other.vertices) v.color = 0xFF000000u, v.uv[0] = 0, v.normal[1] = 0;
  model::MakeVertexLanes(other);
  for (int run = 0; run < 4; ++run) {
    const int threads = run % 2 ? 3 : 1;
    if (run == 2) model::MakeVertexLanes(mesh);
    SCOPED_TRACE(run < 2 ? "copied" : "lanes");
    SCOPED_TRACE(threads);
    std::vector<uint32_t> pixels(64 * 64, 0);
    Device dev(64, 64, threads);
    dev.SetTarget(pixels.data(), 64, 64);
    ASSERT_EQ(dev.DrawMesh(other, vs, ps), 0);
    dev.Clear();
    ASSERT_EQ(dev.DrawMesh(mesh, vs, ps), 0);
    for (int t = 0; t < kTriangles; ++t) {
      const int x = (t % 10) * 6 + 4, y = (t / 10) * 6 + 1;
      const uint32_t want = static_cast<uint32_t>(t + 50) << 16 | static_cast<uint32_t>(2 * t) << 8 |
                            static_cast<uint32_t>(255 - t);
      ASSERT_EQ(pixels[static_cast<std::size_t>(y) * 64 + x], want) << "triangle " << t;
    }
  }
}

TEST_F(PipelineTest, NearerWinsWhateverTheOrderAndEqualDepthPasses) {
  auto vs = Assemble(kPassThroughVs, shader::Stage::Vertex);
  auto ps = Assemble("ps_2_0\ndcl v0\nmov oC0, v0\n", shader::Stage::Pixel);
  ASSERT_TRUE(vs && ps);
  dev.Clear();
  // Far red first, then near green: green. Then near blue at the same depth: blue.
  auto far = Square(-1, -1, 0.5f, 0.5f, 0.75f), nearer = Square(-0.5f, -0.5f, 1, 1, 0.25f);
  std::vector<std::array<float, 3>> corners = far;
  corners.insert(corners.end(), nearer.begin(), nearer.end());
  ASSERT_EQ(dev.DrawMesh(Quads(corners, {0xFFFF0000, 0xFF00FF00}), vs, ps), 0);
  EXPECT_EQ(At(32, 32), 0x00FF00u);
  EXPECT_EQ(At(4, 60), 0xFF0000u);
  EXPECT_NEAR(dev.Depth()[32 * 64 + 32], 0.25f, 1e-6f);
  ASSERT_EQ(dev.DrawMesh(Quads(Square(-1, -1, 1, 1, 0.75f), {0xFF0000FF}), vs, ps), 0);
  EXPECT_EQ(At(4, 60), 0x0000FFu);   // equal depth: less-or-equal passes
  EXPECT_EQ(At(32, 32), 0x00FF00u);  // behind the green
}

TEST_F(PipelineTest, BackFacesAreCulledUnlessDoubleSided) {
  auto vs = Assemble(kPassThroughVs, shader::Stage::Vertex);
  auto ps = Assemble(
      "ps_3_0\n"
      "def c28, 1, 0, 0, 1\n"
      "def c29, 0, 1, 0, 1\n"
      "dcl vFace\n"
      "if_lt vFace, c28.y\n"
      "mov oC0, c28\n"
      "else\n"
      "mov oC0, c29\n"
      "endif\n",
      shader::Stage::Pixel);
  ASSERT_TRUE(vs && ps);
  auto square = Square(-1, -1, 1, 1, 0.5f);
  std::swap(square[1], square[3]);  // counter-clockwise
  model::Mesh mesh = Quads(square, {0xFFFFFFFF});
  dev.Clear();
  ASSERT_EQ(dev.DrawMesh(mesh, vs, ps), 0);
  EXPECT_EQ(At(32, 32), 0u);
  mesh.materials[0].doubleSided = true;
  ASSERT_EQ(dev.DrawMesh(mesh, vs, ps), 0);
  EXPECT_EQ(At(32, 32), 0xFF0000u);  // vFace < 0: a back face
}

TEST_F(PipelineTest, TexKillDiscardsColourAndDepth) {
  auto vs = Assemble(
      "vs_2_0\ndcl_position v0\ndcl_texcoord v1\nmov oPos, v0\nmov oT0, v1\n", shader::Stage::Vertex);
  auto ps = Assemble(
      "ps_2_0\n"
      "def c28, 1, 1, 1, 1\n"
      "def c29, 0.5, 0, 0, 0\n"
      "dcl t0.xy\n"
      "mov r1, t0\n"
      "add r1, r1, -c29\n"
      "texkill r1\n"
      "mov oC0, c28\n",
      shader::Stage::Pixel);
  ASSERT_TRUE(vs && ps);
  model::Mesh mesh = Quads(Square(-1, -1, 1, 1, 0.5f), {0xFFFFFFFF});
  const float us[4] = {0, 1, 1, 0};  // u runs from 0 at the left to 1 at the right
  for (int i = 0; i < 4; ++i) mesh.vertices[i].uv[0] = us[i];
  dev.Clear();
  ASSERT_EQ(dev.DrawMesh(mesh, vs, ps), 0);
  EXPECT_EQ(At(8, 32), 0u);
  EXPECT_EQ(dev.Depth()[32 * 64 + 8], 1.0f);
  EXPECT_EQ(At(56, 32), 0xFFFFFFu);
}

// A square of two triangles facing the default camera, white, normal -z.
// With the default camera, world (x, y, 0) is pixel (x, 480 - y).
model::Mesh FacingSquare(const float xs[4], const float ys[4], const float* us, const float* vs) {
  model::Mesh mesh;
  for (int i = 0; i < 4; ++i) {
    model::Vertex v{};
    v.position[0] = xs[i];
    v.position[1] = ys[i];
    v.normal[2] = -1;
    if (us != nullptr) {
      v.uv[0] = us[i];
      v.uv[1] = vs[i];
    }
    v.color = 0xFFFFFFFF;
    mesh.vertices.push_back(v);
  }
  mesh.indices = {0, 1, 2, 0, 2, 3};
  return mesh;
}

// Built-in shading lights each vertex by the fixed-function model: a quad
// facing the default camera, corners on pixel centres, shows at each corner
// the reference colour of that vertex.
TEST(BuiltInShading, VertexColoursFollowTheReferenceModel) {
  std::vector<uint32_t> pixels(640 * 480);
  Device dev(640, 480);
  dev.SetTarget(pixels.data(), 640, 480);
  const float xs[4] = {200, 400, 400, 200}, ys[4] = {330, 330, 130, 130};
  model::Mesh mesh = FacingSquare(xs, ys, nullptr, nullptr);
  model::Material mat;
  mat.diffuse[0] = 0.7f; mat.diffuse[1] = 0.6f; mat.diffuse[2] = 0.5f;
  mat.ambient[0] = mat.ambient[1] = mat.ambient[2] = 1.0f;
  mat.specular[0] = mat.specular[1] = mat.specular[2] = 0.5f;
  mat.emissive[2] = 0.1f;
  mat.power = 10;
  mesh.materials.push_back(mat);
  mesh.groups.push_back({0, 0, 6, true});
  dev.SetSpotLight({300, 230, -300}, {0, 0, 1}, 1.2f, 0.5f, 1000, 0.5f, 0.001f, 0.000001f);
  dev.SetSceneAmbient({0.1f, 0.1f, 0.1f, 0});
  dev.SetLightAmbient({0.05f, 0.05f, 0.05f, 1});
  dev.Clear();
  ASSERT_EQ(dev.DrawMesh(mesh, nullptr, nullptr), 0);

  MaterialConstants m;
  std::copy(mat.diffuse, mat.diffuse + 4, m.diffuse);
  std::copy(mat.ambient, mat.ambient + 3, m.ambient);
  std::copy(mat.specular, mat.specular + 3, m.specular);
  std::copy(mat.emissive, mat.emissive + 3, m.emissive);
  m.power = mat.power;
  const float ga[3] = {25 / 255.0f, 25 / 255.0f, 25 / 255.0f};
  const Light& l = dev.CurrentLight();
  const Float3 eye{320, 240, -DefaultsForTarget(640, 480).d};
  // The first triangle's corners, at the pixel just inside each (right and
  // bottom edges are not drawn), inside the spot's soft edge.
  for (int i : {0, 1, 2}) {
    reference::Rgb e = reference::Shade(l, m, ga, eye, l.position, Normalize(l.direction), {xs[i], ys[i], 0}, {0, 0, -1});
    int px = static_cast<int>(xs[i]) - (i == 1 || i == 2 ? 1 : 0);
    int py = 480 - static_cast<int>(ys[i]) - (i == 2 ? 1 : 0);
    EXPECT_GT(e.r, 0.2f) << "corner " << i << " should be lit";
    uint32_t p = pixels[py * 640 + px];
    EXPECT_NEAR(static_cast<int>((p >> 16) & 0xFF), e.r * 255, 3) << "corner " << i;
    EXPECT_NEAR(static_cast<int>((p >> 8) & 0xFF), e.g * 255, 3) << "corner " << i;
    EXPECT_NEAR(static_cast<int>(p & 0xFF), e.b * 255, 3) << "corner " << i;
  }
}

// Built-in shading with a textured material: the texture modulated by the lit
// colour (here an unlit, emissive-only material: the texture shows as it is).
TEST(BuiltInShading, TexturedMaterialShowsTheTexture) {
  std::vector<uint32_t> pixels(640 * 480);
  Device dev(640, 480);
  dev.SetTarget(pixels.data(), 640, 480);
  const float xs[4] = {100, 300, 300, 100}, ys[4] = {400, 400, 200, 200};
  const float us[4] = {0, 1, 1, 0}, vs[4] = {0, 0, 1, 1};
  model::Mesh mesh = FacingSquare(xs, ys, us, vs);
  model::Material mat;
  mat.diffuse[0] = mat.diffuse[1] = mat.diffuse[2] = 0;
  mat.ambient[0] = mat.ambient[1] = mat.ambient[2] = 0;
  mat.emissive[0] = mat.emissive[1] = mat.emissive[2] = 1;
  mat.texture = 0;
  mesh.materials.push_back(mat);
  // 2 x 2 texels: red, green / blue, white (R, G, B, A bytes, rows top down).
  model::Texture tex;
  tex.width = tex.height = 2;
  tex.rgba = {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255, 255, 255, 255};
  mesh.textures.push_back(tex);
  mesh.groups.push_back({0, 0, 6, true});
  dev.Clear();
  ASSERT_EQ(dev.DrawMesh(mesh, nullptr, nullptr), 0);
  // Quarter points of the square sample each texel's centre.
  EXPECT_EQ(pixels[(480 - 350) * 640 + 150], 0xFF0000u);  // top left: red
  EXPECT_EQ(pixels[(480 - 350) * 640 + 250], 0x00FF00u);  // top right: green
  EXPECT_EQ(pixels[(480 - 250) * 640 + 150], 0x0000FFu);  // bottom left: blue
  EXPECT_EQ(pixels[(480 - 250) * 640 + 250], 0xFFFFFFu);
  // Without the texture the same material is plain white (emissive 1).
  mesh.materials[0].texture = -1;
  dev.Clear();
  ASSERT_EQ(dev.DrawMesh(mesh, nullptr, nullptr), 0);
  EXPECT_EQ(pixels[(480 - 350) * 640 + 150], 0xFFFFFFu);
}

// Clear clears again only what was drawn or marked since the last clear, yet
// the target and the depth buffer read exactly as after a whole clear: after
// drawing, after text-like writes reported by MarkDrawn, after a new clear
// colour and after a change of target holding other pixels.
TEST(DeviceClear, ReadsAsAWholeClear) {
  auto vs = Assemble(kPassThroughVs, shader::Stage::Vertex);
  auto ps = Assemble("ps_2_0\ndcl v0\nmov oC0, v0\n", shader::Stage::Pixel);
  ASSERT_TRUE(vs && ps);
  const model::Mesh left = Quads(Square(-0.9f, -0.2f, -0.3f, 0.6f, 0.25f), {0xFF102030});
  const model::Mesh right = Quads(Square(0.1f, -0.9f, 0.95f, 0.1f, 0.75f), {0xFF405060});
  // Large enough that several threads share the clear's rows.
  constexpr int n = 256;
  for (int threads : {1, 3}) {
    SCOPED_TRACE(testing::Message() << threads << " threads");
    std::vector<uint32_t> a(n * n, 0xABCDEFu), b(n * n, 0x777777u);
    Device dev(n, n, threads);
    uint32_t colour = 0;
    auto expectCleared = [&](const std::vector<uint32_t>& target, const char* after) {
      int wrongColour = 0, wrongDepth = 0;
      for (uint32_t p : target) wrongColour += p != colour;
      for (int i = 0; i < n * n; ++i) wrongDepth += dev.Depth()[i] != 1.0f;
      EXPECT_EQ(wrongColour, 0) << after;
      EXPECT_EQ(wrongDepth, 0) << after;
    };
    dev.SetTarget(a.data(), n, n);
    dev.Clear();
    expectCleared(a, "the first clear");
    ASSERT_EQ(dev.DrawMesh(left, vs, ps), 0);
    ASSERT_EQ(dev.DrawMesh(right, vs, ps), 0);
    ASSERT_EQ(a[n / 2 * n + n / 4], 0x102030u);  // drawn
    dev.Clear();
    expectCleared(a, "drawing");
    ASSERT_EQ(dev.DrawMesh(right, vs, ps), 0);
    colour = 0x123456u;
    dev.SetClearColor(colour);
    dev.Clear();
    expectCleared(a, "a new clear colour");
    for (int y = 3; y < 9; ++y)
      for (int x = 50; x < 63; ++x) a[y * n + x] = 0xFFFFFFu;
    dev.MarkDrawn(50, 3, 13, 6);
    dev.MarkDrawn(-5, n - 4, 1000, 1000);  // clipped to the target
    a[(n - 1) * n + n - 1] = 0xFFFFFFu;
    dev.Clear();
    expectCleared(a, "MarkDrawn");
    ASSERT_EQ(dev.DrawMesh(left, vs, ps), 0);
    dev.SetTarget(b.data(), n, n);
    ASSERT_EQ(dev.DrawMesh(right, vs, ps), 0);
    dev.Clear();
    expectCleared(b, "a new target");
    dev.SetTarget(a.data(), n, n);  // a still holds the left square
    dev.Clear();
    expectCleared(a, "the first target again");
  }
}

// A clear left for the next draw gives, step after step, the very target and
// depth of a clear done at once: drawn with a draw of few vertices and with
// one of many (its vertex stage shared), finished by a draw that draws
// nothing, by FinishClear, by another clear and by a change of target.
TEST(DeviceClear, WithTheNextDrawReadsAsAClearDoneAtOnce) {
  auto vs = Assemble(kPassThroughVs, shader::Stage::Vertex);
  auto ps = Assemble("ps_2_0\ndcl v0\nmov oC0, v0\n", shader::Stage::Pixel);
  ASSERT_TRUE(vs && ps);
  const model::Mesh big = Quads(Square(-0.95f, -0.9f, 0.9f, 0.95f, 0.5f), {0xFF102030});
  // A grid of 25 x 25 squares (2,500 vertices), one colour each, nearer than `big`.
  std::vector<std::array<float, 3>> cells;
  std::vector<uint32_t> colours;
  for (int y = 0; y < 25; ++y)
    for (int x = 0; x < 25; ++x) {
      const float x0 = -0.9f + x * 0.07f, y0 = -0.85f + y * 0.07f;
      for (const auto& c : Square(x0, y0, x0 + 0.06f, y0 + 0.06f, 0.25f)) cells.push_back(c);
      colours.push_back(0xFF000000u | static_cast<uint32_t>(x * 10) << 16 | static_cast<uint32_t>(y * 10));
    }
  const model::Mesh grid = Quads(cells, colours);
  const model::Mesh nothing = Quads({}, {});
  constexpr int n = 320;
  enum Step { kDrawBig, kDrawGrid, kDrawNothing, kFinish, kClearAgain, kOtherTarget, kBackAgain };
  const Step steps[] = {kDrawBig, kDrawGrid, kDrawBig, kDrawNothing, kDrawGrid, kFinish, kDrawBig, kClearAgain,
                        kDrawGrid, kOtherTarget, kDrawBig, kBackAgain, kDrawGrid};
  for (int threads : {1, 3}) {
    SCOPED_TRACE(testing::Message() << threads << " threads");
    std::vector<uint32_t> targets[2][2];
    for (auto& pair : targets) {
      pair[0].assign(n * n, 0xABCDEFu);
      pair[1].assign(n * n, 0x777777u);
    }
    Device at(n, n, threads), later(n, n, threads);
    Device* devices[2] = {&at, &later};
    for (int d = 0; d < 2; ++d) devices[d]->SetTarget(targets[d][0].data(), n, n);
    int current = 0;
    for (std::size_t i = 0; i < std::size(steps); ++i) {
      SCOPED_TRACE(testing::Message() << "step " << i);
      for (int d = 0; d < 2; ++d) {
        Device& dev = *devices[d];
        if (d == 0) {
          dev.Clear();
        } else {
          dev.ClearWithNextDraw();
        }
        switch (steps[i]) {
          case kDrawBig: ASSERT_EQ(dev.DrawMesh(big, vs, ps), 0); break;
          case kDrawGrid: ASSERT_EQ(dev.DrawMesh(grid, vs, ps), 0); break;
          case kDrawNothing: ASSERT_EQ(dev.DrawMesh(nothing, vs, ps), 0); break;
          case kFinish: dev.FinishClear(); break;
          case kClearAgain: dev.Clear(); break;
          case kOtherTarget:
          case kBackAgain: dev.SetTarget(targets[d][current ^ 1].data(), n, n); break;
        }
        dev.FinishClear();  // what presenting or reading the picture does first
      }
      if (steps[i] == kOtherTarget || steps[i] == kBackAgain) current ^= 1;
      for (int t = 0; t < 2; ++t) ASSERT_TRUE(targets[1][t] == targets[0][t]) << "target " << t;
      ASSERT_TRUE(std::equal(at.Depth(), at.Depth() + n * n, later.Depth()));
    }
    int drawn = 0;
    for (uint32_t p : targets[0][current]) drawn += p != 0;
    EXPECT_GT(drawn, 10000);  // the grid's squares
  }
}

// The pixels of quads a rasterizer hands on.
struct CoverageSink : QuadSink {
  std::vector<uint8_t> covered = std::vector<uint8_t>(64 * 64, 0);
  void Flush(QuadBatch& b) override {
    for (int q = 0; q < b.count; ++q)
      for (int i = 0; i < 4; ++i)
        if (b.mask[q] & (1u << i)) covered[(b.y[q] + (i >> 1)) * 64 + b.x[q] + (i & 1)] = 1;
  }
};

// Slivers of either winding, a few subpixels from edge-on, some with w far
// from 1: the device culls some before the rasterizer sees them, yet it draws
// exactly the pixels the rasterizer draws with the same culling, on one
// thread and on several.
TEST(DeviceCulling, EarlyCullingDrawsWhatTheRasterizerDraws) {
  auto vs = Assemble(
      "vs_2_0\ndcl_position v0\ndcl_normal v1\nmov r1, v1\nmul r0, v0, r1.x\nmov r0.w, r1.x\nmov oPos, r0\n",
      shader::Stage::Vertex);
  auto ps = Assemble("ps_2_0\ndef c28, 1, 1, 1, 1\nmov oC0, c28\n", shader::Stage::Pixel);
  ASSERT_TRUE(vs && ps);
  uint32_t seed = 12345;
  auto next = [&] {
    seed = seed * 1664525u + 1013904223u;
    return static_cast<float>(seed >> 8) / static_cast<float>(1 << 24);
  };
  for (int threads : {1, 3}) {
    std::vector<uint32_t> pixels(64 * 64);
    Device dev(64, 64, threads);
    dev.SetTarget(pixels.data(), 64, 64);
    int drawn = 0, culled = 0;
    for (int n = 0; n < 600; ++n) {
      // In pixels: p0, p1 and p2 near the line through them, both windings.
      // Every fourth: whole-pixel ends on a diagonal, so that pixel centres lie
      // on the sliver's long edges and snapping decides its winding.
      const bool diagonal = n % 4 == 1;
      float x0 = 4 + 56 * next(), y0 = 4 + 56 * next();
      float dx = 40 * next() - 20, dy = 40 * next() - 20, t = next();
      if (diagonal) {
        x0 = std::floor(x0 / 2) + 16;
        y0 = std::floor(y0 / 2) + 16;
        dx = std::floor(dx);
        dy = next() < 0.5f ? dx : -dx;
      }
      const float spread[3] = {8.0f, 0.05f, 0.006f};  // pixels; a subpixel is 1/256
      const float off = (next() - 0.5f) * (diagonal ? 1.0f / 256 : spread[n % 3]);
      const float len = std::sqrt(dx * dx + dy * dy) + 1e-3f;
      const float px[3] = {x0, x0 + dx, x0 + dx * t - dy / len * off};
      const float py[3] = {y0, y0 + dy, y0 + dy * t + dx / len * off};
      const float w = n % 4 == 0 ? 0.25f + 3 * next() : 1.0f;
      model::Mesh mesh;
      Rasterizer raster;
      CoverageSink sink;
      raster.Begin({0, 0, 64, 64, 0, 1}, nullptr, 0, 0, &sink);
      float clip[3][kMaxVertexFloats] = {};
      for (int k = 0; k < 3; ++k) {
        model::Vertex v{};
        v.position[0] = px[k] / 32.0f - 1.0f;  // screen x = (1 + x) * 32
        v.position[1] = 1.0f - py[k] / 32.0f;
        v.position[2] = 0.5f;
        v.normal[0] = w;
        mesh.vertices.push_back(v);
        mesh.indices.push_back(static_cast<uint32_t>(k));
        clip[k][0] = v.position[0] * w;
        clip[k][1] = v.position[1] * w;
        clip[k][2] = 0.5f * w;
        clip[k][3] = w;
      }
      mesh.materials.resize(1);
      mesh.groups.push_back({0, 0, 3, true});
      raster.DrawTriangle(clip[0], clip[1], clip[2], CullMode::CounterClockwise);
      raster.End();
      dev.Clear();
      ASSERT_EQ(dev.DrawMesh(mesh, vs, ps), 0);
      int mismatched = 0, count = 0;
      for (int i = 0; i < 64 * 64; ++i) {
        mismatched += (pixels[i] != 0) != (sink.covered[i] != 0);
        count += sink.covered[i];
      }
      ASSERT_EQ(mismatched, 0) << "triangle " << n << " on " << threads << " threads";
      (count > 0 ? drawn : culled) += 1;
    }
    EXPECT_GT(drawn, 50);
    EXPECT_GT(culled, 100);
  }
}

std::shared_ptr<const shader::PreparedProgram> LoadPrepared(const std::string& path, shader::Stage stage) {
  std::vector<uint8_t> bytes;
  std::string what;
  EXPECT_TRUE(shader::ReadProgramFile(path, shader::kMaxProgramBytes, bytes, what)) << what;
  shader::Problem problem;
  auto program = shader::LoadProgram(bytes, stage, problem);
  EXPECT_TRUE(program) << problem.Format();
  if (!program) return nullptr;
  return shader::PrepareProgram(*program, what);
}

// Bands drawn on several threads give the very same picture and depth.
TEST(DrawingThreads, SamePictureOnAnyNumberOfThreads) {
  const std::string dir = LANTERN_DEMO_DIR;
  log::Notes notes;
  auto model = model::LoadModel(dir + "/NormalBox.mqo", notes);
  ASSERT_TRUE(model);
  auto vs = LoadPrepared(dir + "/NormalMesh_SpotLight_PhongVS.vso", shader::Stage::Vertex);
  auto ps = LoadPrepared(dir + "/NormalMesh_SpotLight_PhongPS.pso", shader::Stage::Pixel);
  ASSERT_TRUE(vs && ps);
  std::vector<uint32_t> pictures[3];
  std::vector<float> depths[3];
  const int threadCounts[3] = {1, 4, 7};
  for (int t = 0; t < 3; ++t) {
    pictures[t].assign(640 * 480, 0);
    Device dev(640, 480, threadCounts[t]);
    EXPECT_EQ(dev.Threads(), threadCounts[t]);
    dev.SetTarget(pictures[t].data(), 640, 480);
    ASSERT_EQ(dev.SetCameraLookAt({400, 400, -400}, {0, 0, 0}), 0);
    dev.SetSpotLight({0, 0, 0}, {1, 0, 0}, 0.7f, 0.6f, 700.0f, 0.391586f, 0.001662f, 0.0f);
    dev.SetSceneAmbient({0.2f, 0.2f, 0.2f, 0});
    dev.MoveLight({283, 0, -283});  // between +x and -z: both faces lit
    ASSERT_EQ(dev.AimLight({-283, 0, 283}), 0);
    dev.Clear();
    ASSERT_EQ(dev.DrawMesh(model->mesh, vs, ps), 0);
    ASSERT_EQ(dev.DrawMesh(model->mesh, nullptr, nullptr), 0);  // again, over itself: depth equal passes
    depths[t].assign(dev.Depth(), dev.Depth() + 640 * 480);
  }
  int lit = 0;
  for (uint32_t p : pictures[0]) lit += (p & 0xFF) > 100;
  EXPECT_GT(lit, 3000);
  for (int t = 1; t < 3; ++t) {
    EXPECT_TRUE(pictures[t] == pictures[0]) << threadCounts[t] << " threads";
    EXPECT_TRUE(depths[t] == depths[0]) << threadCounts[t] << " threads";
  }
}

// Frames of one mesh moving across the view: a frame's bands are cut on what
// the last one reached, and this one's triangles reach rows beyond them (the
// box moves down, up, then fills the view), yet every pixel is drawn and
// cleared as on one thread.
TEST(DrawingThreads, MovingMeshSamePictureOnAnyNumberOfThreads) {
  const std::string dir = LANTERN_DEMO_DIR;
  log::Notes notes;
  auto model = model::LoadModel(dir + "/NormalBox.mqo", notes);
  ASSERT_TRUE(model);
  struct View {
    Float3 eye, target;
  };
  const View views[] = {{{400, 400, -400}, {0, 0, 0}},     {{400, 400, -400}, {0, 250, 0}},
                        {{400, 400, -400}, {0, -250, 0}},  {{400, 400, -400}, {0, 250, 0}},
                        {{150, 150, -150}, {0, 0, 0}},     {{400, 400, -400}, {0, 0, 0}}};
  const int threadCounts[3] = {1, 3, 15};
  std::vector<std::vector<uint32_t>> pictures[3];
  std::vector<std::vector<float>> depths[3];
  for (int t = 0; t < 3; ++t) {
    std::vector<uint32_t> target(640 * 480, 0);
    Device dev(640, 480, threadCounts[t]);
    dev.SetTarget(target.data(), 640, 480);
    dev.SetSceneAmbient({0.3f, 0.3f, 0.3f, 0});
    for (const View& view : views) {
      ASSERT_EQ(dev.SetCameraLookAt(view.eye, view.target), 0);
      dev.ClearWithNextDraw();
      ASSERT_EQ(dev.DrawMesh(model->mesh, nullptr, nullptr), 0);
      pictures[t].push_back(target);
      depths[t].emplace_back(dev.Depth(), dev.Depth() + 640 * 480);
    }
  }
  for (std::size_t f = 0; f < std::size(views); ++f) {
    SCOPED_TRACE(testing::Message() << "frame " << f);
    int drawn = 0;
    for (float d : depths[0][f]) drawn += d < 1.0f;
    EXPECT_GT(drawn, 2000);
    for (int t = 1; t < 3; ++t) {
      EXPECT_TRUE(pictures[t][f] == pictures[0][f]) << threadCounts[t] << " threads";
      EXPECT_TRUE(depths[t][f] == depths[0][f]) << threadCounts[t] << " threads";
    }
  }
  // The views do move the box: no two consecutive frames alike.
  for (std::size_t f = 1; f < std::size(views); ++f) EXPECT_FALSE(pictures[0][f] == pictures[0][f - 1]) << f;
}

// The centre of a mesh's box, and its larger extent across the view (x or y).
struct MeshBox {
  Float3 centre;
  float size;
};
MeshBox BoxOf(const model::Mesh& mesh) {
  float lo[3] = {1e30f, 1e30f, 1e30f}, hi[3] = {-1e30f, -1e30f, -1e30f};
  for (const model::Vertex& v : mesh.vertices)
    for (int c = 0; c < 3; ++c) {
      lo[c] = std::min(lo[c], v.position[c]);
      hi[c] = std::max(hi[c], v.position[c]);
    }
  return {{(lo[0] + hi[0]) / 2, (lo[1] + hi[1]) / 2, (lo[2] + hi[2]) / 2}, std::max(hi[0] - lo[0], hi[1] - lo[1])};
}

// A real model of 23,000 triangles, enough that vertex runs and bands are
// shared by the threads, gives the very same picture and depth on 1, 4 and 15.
TEST(DrawingThreads, RealModelSamePictureOnAnyNumberOfThreads) {
  const std::string path = std::string(LANTERN_SHARED_DIR) + "/corpus/mqo/lsbattle_miku.mqo";
  log::Notes notes;
  auto model = model::LoadModel(path, notes);
  if (!model) GTEST_SKIP() << "shared corpus not found at " << path;
  const auto [centre, size] = BoxOf(model->mesh);
  std::vector<uint32_t> pictures[3];
  std::vector<float> depths[3];
  const int threadCounts[3] = {1, 4, 15};
  for (int t = 0; t < 3; ++t) {
    pictures[t].assign(640 * 480, 0);
    Device dev(640, 480, threadCounts[t]);
    dev.SetTarget(pictures[t].data(), 640, 480);
    ASSERT_EQ(dev.SetCameraLookAt({centre.x, centre.y, centre.z - 2.5f * size}, centre), 0);
    dev.SetSceneAmbient({0.25f, 0.25f, 0.25f, 0});
    dev.Clear();
    ASSERT_EQ(dev.DrawMesh(model->mesh, nullptr, nullptr), 0);
    depths[t].assign(dev.Depth(), dev.Depth() + 640 * 480);
  }
  int drawn = 0;
  for (float d : depths[0]) drawn += d < 1.0f;
  EXPECT_GT(drawn, 5000);
  for (int t = 1; t < 3; ++t) {
    EXPECT_TRUE(pictures[t] == pictures[0]) << threadCounts[t] << " threads";
    EXPECT_TRUE(depths[t] == depths[0]) << threadCounts[t] << " threads";
  }
}

// Groups of one draw in the order given, translucent ones blended over the
// opaque ones and over each other without depth writes: every pixel gets
// them in that order whatever thread draws it, so the picture and depth are
// the same on 1, 2, 4 and 15 threads, also when the next draw starts while
// threads still look for work.
TEST(DrawingThreads, GroupsInOrderWithTranslucentOnesSamePictureOnAnyNumberOfThreads) {
  const std::string path = std::string(LANTERN_SHARED_DIR) + "/corpus/mqo/matereal_Jss_miku.mqo";
  log::Notes notes;
  auto model = model::LoadModel(path, notes);
  if (!model) GTEST_SKIP() << "shared corpus not found at " << path;
  ASSERT_GE(model->mesh.groups.size(), 6u);
  const auto [centre, size] = BoxOf(model->mesh);
  // Every third group half transparent, drawn after the others, last first.
  std::vector<GroupPass> passes;
  std::vector<GroupPass> translucent;
  for (uint32_t g = 0; g < model->mesh.groups.size(); ++g) {
    GroupPass pass;
    pass.group = g;
    if (g % 3 == 1) {
      model->mesh.materials[model->mesh.groups[g].material].diffuse[3] = 0.5f;
      pass.state.blendSource = Blend::SrcAlpha;
      pass.state.blendDestination = Blend::InvSrcAlpha;
      pass.state.depthWrite = false;
      translucent.insert(translucent.begin(), pass);
    } else {
      passes.push_back(pass);
    }
  }
  ASSERT_GE(translucent.size(), 2u);
  passes.insert(passes.end(), translucent.begin(), translucent.end());
  const int threadCounts[4] = {1, 2, 4, 15};
  std::vector<uint32_t> pictures[4], opaque;
  std::vector<float> depths[4];
  for (int t = 0; t < 4; ++t) {
    SCOPED_TRACE(testing::Message() << threadCounts[t] << " threads");
    pictures[t].assign(640 * 480, 0);
    Device dev(640, 480, threadCounts[t]);
    dev.SetTarget(pictures[t].data(), 640, 480);
    ASSERT_EQ(dev.SetCameraLookAt({centre.x + 0.5f * size, centre.y, centre.z - 2.0f * size}, centre), 0);
    dev.SetSceneAmbient({0.25f, 0.25f, 0.25f, 0});
    if (t == 0) {  // the opaque groups alone, to see the translucent ones change the picture
      dev.Clear();
      ASSERT_EQ(dev.DrawMesh(model->mesh, nullptr, nullptr,
                             std::span<const GroupPass>(passes.data(), passes.size() - translucent.size())),
                0);
      opaque = pictures[0];
    }
    for (int frame = 0; frame < 3; ++frame) {
      dev.Clear();
      ASSERT_EQ(dev.DrawMesh(model->mesh, nullptr, nullptr, passes), 0);
    }
    depths[t].assign(dev.Depth(), dev.Depth() + 640 * 480);
  }
  int drawn = 0, blended = 0;
  for (std::size_t i = 0; i < opaque.size(); ++i) {
    drawn += depths[0][i] < 1.0f;
    blended += pictures[0][i] != opaque[i];
  }
  EXPECT_GT(drawn, 5000);
  EXPECT_GT(blended, 1000);
  for (int t = 1; t < 4; ++t) {
    EXPECT_TRUE(pictures[t] == pictures[0]) << threadCounts[t] << " threads";
    EXPECT_TRUE(depths[t] == depths[0]) << threadCounts[t] << " threads";
  }
}

// The drawing threads look for work a little after a draw, then sleep: an
// idle device takes no processor time (a thread spinning on would take all
// of the quiet 300 ms measured here), and wakes for the next draw.
TEST(DrawingThreads, AnIdleDeviceTakesNoProcessorTime) {
  std::vector<uint32_t> picture(64 * 64, 0);
  Device dev(64, 64, 4);
  dev.SetTarget(picture.data(), 64, 64);
  const model::Mesh quad = [] {
    model::Mesh m;
    m.vertices.resize(600);
    for (std::size_t i = 0; i < m.vertices.size(); ++i) {
      m.vertices[i].position[0] = static_cast<float>(i % 2 == 0 ? -200 : 200);
      m.vertices[i].position[1] = static_cast<float>(i % 4 < 2 ? -200 : 200);
      m.vertices[i].normal[2] = -1;
    }
    for (uint32_t i = 0; i + 3 < 600; i += 4) m.indices.insert(m.indices.end(), {i, i + 2, i + 1, i + 1, i + 2, i + 3});
    m.materials.emplace_back();
    m.groups.push_back(model::Group{0, 0, static_cast<uint32_t>(m.indices.size())});
    return m;
  }();
  auto processSeconds = [] {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + t.tv_nsec * 1e-9;
  };
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    dev.Clear();
    ASSERT_EQ(dev.DrawMesh(quad, nullptr, nullptr), 0);
    EXPECT_NE(picture[32 * 64 + 32], 0u) << "drawn";
    std::fill(picture.begin(), picture.end(), 0u);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // past the threads' spinning
    const double before = processSeconds();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_LT(processSeconds() - before, 0.03);
  }
}

// A group's triangles are drawn from the vertex range kept with the mesh:
// indices changed in place without making the ranges again can name
// vertices outside it, and those triangles are not drawn (nothing outside
// the group's vertices is read); made again, they are.
TEST(VertexStage, TrianglesOutsideTheirGroupsKeptRangeAreNotDrawn) {
  auto vs = Assemble(kPassThroughVs, shader::Stage::Vertex);
  auto ps = Assemble("ps_2_0\ndcl v0\nmov oC0, v0\n", shader::Stage::Pixel);
  ASSERT_TRUE(vs && ps);
  std::vector<std::array<float, 3>> corners = Square(-1, -1, 0, 1, 0.5f);
  for (const auto& c : Square(0, -1, 1, 1, 0.5f)) corners.push_back(c);
  model::Mesh mesh = Quads(corners, {0xFFFF0000u, 0xFF0000FFu});
  mesh.groups = {{0, 0, 6, true}, {0, 6, 6, true}};  // the left square, the right one
  model::MakeVertexRanges(mesh);
  for (int threads : {1, 3}) {
    SCOPED_TRACE(threads);
    model::Mesh m = mesh;
    std::swap_ranges(m.indices.begin(), m.indices.begin() + 6, m.indices.begin() + 6);
    std::vector<uint32_t> pixels(64 * 64, 0x123456u);
    Device dev(64, 64, threads);
    dev.SetTarget(pixels.data(), 64, 64);
    ASSERT_EQ(dev.DrawMesh(m, vs, ps), 0);
    EXPECT_EQ(pixels[32 * 64 + 16], 0x123456u);
    EXPECT_EQ(pixels[32 * 64 + 48], 0x123456u);
    model::MakeVertexRanges(m);
    ASSERT_EQ(dev.DrawMesh(m, vs, ps), 0);
    EXPECT_EQ(pixels[32 * 64 + 16], 0xFF0000u);
    EXPECT_EQ(pixels[32 * 64 + 48], 0x0000FFu);
  }
}

// Loaded meshes share the equal corners of a group: real models (one of them
// with vertex colours) draw the very picture and depth
// of the same mesh with a vertex of its own for every corner, on 1 and 4 threads.
TEST(VertexStage, SharedVerticesDrawAsCopiesOfThemDo) {
  for (const char* name : {"matereal_Jss_miku.mqo", "lsbattle_wyvern.mqo"}) {
    SCOPED_TRACE(name);
    const std::string path = std::string(LANTERN_SHARED_DIR) + "/corpus/mqo/" + name;
    log::Notes notes;
    auto model = model::LoadModel(path, notes);
    if (!model) GTEST_SKIP() << "shared corpus not found at " << path;
    const model::Mesh& shared = model->mesh;
    model::Mesh copies = shared;
    copies.vertices.clear();
    for (uint32_t& index : copies.indices) {
      copies.vertices.push_back(shared.vertices[index]);
      index = static_cast<uint32_t>(copies.vertices.size() - 1);
    }
    EXPECT_LT(shared.vertices.size() * 2, copies.vertices.size()) << "corners shared";
    const auto [centre, size] = BoxOf(shared);
    for (int threads : {1, 4}) {
      std::vector<uint32_t> pictures[2];
      std::vector<float> depths[2];
      for (int k = 0; k < 2; ++k) {
        pictures[k].assign(640 * 480, 0);
        Device dev(640, 480, threads);
        dev.SetTarget(pictures[k].data(), 640, 480);
        ASSERT_EQ(dev.SetCameraLookAt({centre.x, centre.y, centre.z - 2.0f * size}, centre), 0);
        dev.SetSceneAmbient({0.25f, 0.25f, 0.25f, 0});
        dev.Clear();
        ASSERT_EQ(dev.DrawMesh(k == 0 ? shared : copies, nullptr, nullptr), 0);
        depths[k].assign(dev.Depth(), dev.Depth() + 640 * 480);
      }
      int drawn = 0;
      for (float d : depths[0]) drawn += d < 1.0f;
      EXPECT_GT(drawn, 2000);
      EXPECT_TRUE(pictures[1] == pictures[0]) << threads << " threads";
      EXPECT_TRUE(depths[1] == depths[0]) << threads << " threads";
    }
  }
}

}  // namespace
}  // namespace lantern::device
