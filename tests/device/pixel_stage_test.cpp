// The pixel stage's packed batches (only the covered pixels, the varyings the
// program reads interpolated by the stage) and its blending of colour over the
// target by alpha, against whole 2x2 quads run by the interpreter and the
// general per-pixel writes: the very same colours and depths, for the demo's programs and
// Lantern's own, vPos and vFace, texkill, oDepth, alpha test, blending and
// depth writes off, textures sampled alike at every level of detail (packed)
// or not (quads), on the demo's box and on thousands of small overlapping
// triangles (several triangles to a batch, and to a block of lanes).
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "device/device.h"
#include "device/draw.h"
#include "model/model.h"
#include "shader/native.h"
#include "shader/shader.h"
#include "test_programs.h"

namespace lantern::device {
namespace {

using test_programs::Prepare;

std::shared_ptr<const shader::PreparedProgram> Assemble(const std::string& text) {
  return Prepare(test_programs::Decode(text, shader::Stage::Pixel));
}

std::shared_ptr<const shader::PreparedProgram> Load(const std::string& path, shader::Stage stage) {
  std::vector<uint8_t> bytes;
  std::string what;
  EXPECT_TRUE(shader::ReadProgramFile(path, shader::kMaxProgramBytes, bytes, what)) << what;
  shader::Problem problem;
  auto program = shader::LoadProgram(bytes, stage, problem);
  EXPECT_TRUE(program) << problem.Format();
  return Prepare(program);
}

// Small triangles of random size, place, depth, facing and colour, drawn double-sided.
model::Mesh Confetti(int triangles) {
  std::mt19937 random(7);
  std::uniform_real_distribution<float> centre(-220.0f, 220.0f), depth(-150.0f, 150.0f), corner(-9.0f, 9.0f);
  std::uniform_int_distribution<uint32_t> colour(0, 0xFFFFFFFFu);
  model::Mesh mesh;
  for (int t = 0; t < triangles; ++t) {
    const float cx = centre(random), cy = centre(random) * 0.75f, cz = depth(random);
    for (int k = 0; k < 3; ++k) {
      model::Vertex v{};
      v.position[0] = cx + corner(random);
      v.position[1] = cy + corner(random);
      v.position[2] = cz + corner(random) * 4;
      v.normal[0] = corner(random) / 9;
      v.normal[1] = corner(random) / 9;
      v.normal[2] = -1;
      v.color = colour(random);
      v.uv[0] = cx / 40 + corner(random) / 9 * (1 + t % 5);
      v.uv[1] = cy / 40 + corner(random) / 9 * (1 + t % 3);
      mesh.indices.push_back(static_cast<uint32_t>(mesh.vertices.size()));
      mesh.vertices.push_back(v);
    }
  }
  mesh.materials.resize(1);
  mesh.materials[0].vertexColors = true;
  mesh.materials[0].doubleSided = true;
  mesh.materials[0].specular[0] = mesh.materials[0].specular[1] = 0.5f;
  mesh.materials[0].power = 12;
  mesh.groups.push_back({0, 0, static_cast<uint32_t>(mesh.indices.size()), true});
  return mesh;
}

// Confetti whose every triangle comes twice in a row, the second a little
// nearer or farther and of another colour: pixels of one block of lanes land
// on the same place of the target.
model::Mesh StackedConfetti(int triangles) {
  model::Mesh mesh = Confetti(triangles);
  std::mt19937 random(5);
  std::vector<model::Vertex> stacked;
  for (std::size_t i = 0; i < mesh.vertices.size(); i += 3) {
    const float shift = random() % 2 ? 3.0f : -3.0f;
    for (std::size_t k = 0; k < 3; ++k) stacked.push_back(mesh.vertices[i + k]);
    for (std::size_t k = 0; k < 3; ++k) {
      model::Vertex v = mesh.vertices[i + k];
      v.position[2] += shift;
      v.color ^= 0x00FFFFFFu;
      stacked.push_back(v);
    }
  }
  mesh.vertices = stacked;
  mesh.indices.resize(stacked.size());
  for (std::size_t i = 0; i < stacked.size(); ++i) mesh.indices[i] = static_cast<uint32_t>(i);
  mesh.groups[0].indexCount = static_cast<uint32_t>(mesh.indices.size());
  return mesh;
}

// Confetti with a 16 x 16 texture of random texels.
model::Mesh TexturedConfetti(int triangles) {
  model::Mesh mesh = Confetti(triangles);
  std::mt19937 random(11);
  model::Texture texture;
  texture.width = texture.height = 16;
  for (int i = 0; i < 16 * 16 * 4; ++i) texture.rgba.push_back(static_cast<uint8_t>(random()));
  mesh.textures.push_back(texture);
  mesh.materials[0].texture = 0;
  return mesh;
}

struct Picture {
  std::vector<uint32_t> pixels;
  std::vector<float> depth;
};

struct Case {
  const char* name;
  const model::Mesh* mesh;
  std::shared_ptr<const shader::PreparedProgram> vs, ps;  // nullptr: Lantern's own
  RenderState state;
  std::vector<shader::SamplerBinding> samplers = {};  // Device::SetSamplers when not empty
};

Picture Draw(const Case& c, bool packed, bool compiled) {
  detail::UseFastPixelPaths(packed);
  shader::detail::UseNativeCode(compiled);
  Picture p;
  p.pixels.assign(640 * 480, 0x203040u);
  Device dev(640, 480, 1);
  dev.SetTarget(p.pixels.data(), 640, 480);
  EXPECT_EQ(dev.SetCameraLookAt({400, 400, -400}, {0, 0, 0}), 0);
  dev.SetSpotLight({0, 0, 0}, {1, 0, 0}, 0.7f, 0.6f, 700.0f, 0.391586f, 0.001662f, 0.0f);
  dev.SetSceneAmbient({0.2f, 0.2f, 0.2f, 0});
  dev.MoveLight({283, 0, -283});
  EXPECT_EQ(dev.AimLight({-283, 0, 283}), 0);
  dev.SetRenderState(c.state);
  if (!c.samplers.empty()) dev.SetSamplers(c.samplers);
  dev.Clear();
  EXPECT_EQ(dev.DrawMesh(*c.mesh, c.vs, c.ps), 0);
  p.depth.assign(dev.Depth(), dev.Depth() + 640 * 480);
  detail::UseFastPixelPaths(true);
  shader::detail::UseNativeCode(true);
  return p;
}

TEST(PackedPixels, SamePicturesAndDepthsAsQuads) {
  const std::string dir = LANTERN_DEMO_DIR;
  log::Notes notes;
  auto box = model::LoadModel(dir + "/NormalBox.mqo", notes);
  ASSERT_TRUE(box);
  const model::Mesh confetti = Confetti(4000);
  const model::Mesh stacked = StackedConfetti(2000);
  auto demoVs = Load(dir + "/NormalMesh_SpotLight_PhongVS.vso", shader::Stage::Vertex);
  auto demoPs = Load(dir + "/NormalMesh_SpotLight_PhongPS.pso", shader::Stage::Pixel);
  ASSERT_TRUE(demoVs && demoPs);
  // Lantern's own vertex program feeds v0 (diffuse) and v1 (specular) to these.
  auto screen = Assemble(
      "ps_3_0\ndcl_color0 v0\ndcl vPos.xy\ndcl vFace\ndef c0, 0.001953125, 0.5, 0.25, 1\n"
      "mul r0.xy, vPos, c0.x\ncmp r0.z, vFace, c0.y, c0.z\nmul r0.w, v0.x, c0.w\nmov oC0, r0\n");
  auto kill = Assemble(
      "ps_2_0\ndcl v0\ndef c0, -0.35, -0.2, -0.5, 0\nadd r1, v0, c0\ntexkill r1\nmov oC0, v0\n");
  auto alpha = Assemble(
      "ps_2_0\ndcl v0\ndcl v1\nmov r0, v0\nadd_sat r0.xyz, r0, v1\nmov r0.w, v0.y\nmov oC0, r0\n");
  auto depthOut = Assemble("ps_2_0\ndcl v0\nmov r0, v0\nmov oC0, r0\nmov oDepth, v0.z\n");
  // ps 1.x: a bump map read at t0 moves the coordinate of the texture of stage 1.
  auto bumped = Assemble("ps_1_1\ntex t0\ntexbem t1, t0\nmov r0, t1\n");
  ASSERT_TRUE(screen && kill && alpha && depthOut && bumped);
  RenderState translucent;
  translucent.blendSource = Blend::SrcAlpha;
  translucent.blendDestination = Blend::InvSrcAlpha;
  translucent.depthWrite = false;
  RenderState testedOver = translucent;
  testedOver.alphaCompare = Compare::GreaterEqual;
  testedOver.alphaReference = 90;
  testedOver.depthWrite = true;
  RenderState belowOver = translucent;
  belowOver.alphaCompare = Compare::Less;
  belowOver.alphaReference = 160;
  RenderState tested;
  tested.alphaCompare = Compare::Greater;
  tested.alphaReference = 120;
  tested.blendSource = Blend::One;
  tested.blendDestination = Blend::One;
  tested.blendOperation = BlendOp::Max;
  // The texture's sampling as the device binds it (linear both ways, one
  // level: no level of detail, packed), then with a level of detail that
  // matters (point magnification, linear minification: quads).
  const model::Mesh textured = TexturedConfetti(4000);
  shader::Texture texture;
  texture.levelCount = 1;
  texture.faces[0][0] = {16, 16, 1, textured.textures[0].rgba.data()};
  shader::SamplerBinding lodMatters;
  lodMatters.texture = &texture;
  lodMatters.state.minFilter = shader::TextureFilter::Linear;
  shader::SamplerBinding alike = lodMatters;  // the bump map: one level, one filter
  alike.state.magFilter = shader::TextureFilter::Linear;
  shader::SamplerBinding bumpedLod = lodMatters;
  bumpedLod.state.bumpMatrix[0] = bumpedLod.state.bumpMatrix[3] = 0.25f;
  const Case cases[] = {
      {"textured confetti, Lantern's programs", &textured, nullptr, nullptr, {}},
      {"textured confetti, level of detail matters", &textured, nullptr, nullptr, {}, {lodMatters}},
      {"textured confetti, texbem, level of detail matters", &textured, nullptr, bumped, {}, {alike, bumpedLod}},
      {"demo box, demo programs", &box->mesh, demoVs, demoPs, {}},
      {"demo box, Lantern's programs", &box->mesh, nullptr, nullptr, {}},
      {"confetti, demo programs", &confetti, demoVs, demoPs, {}},
      {"confetti, Lantern's programs", &confetti, nullptr, nullptr, {}},
      {"confetti, vPos and vFace", &confetti, nullptr, screen, {}},
      {"confetti, texkill", &confetti, nullptr, kill, {}},
      {"confetti, oDepth", &confetti, nullptr, depthOut, {}},
      {"confetti, blended, no depth writes", &confetti, nullptr, alpha, translucent},
      {"confetti, alpha test, max", &confetti, nullptr, alpha, tested},
      {"confetti, alpha test, blended", &confetti, nullptr, alpha, testedOver},
      {"confetti, alpha test less, blended, no depth writes", &confetti, nullptr, alpha, belowOver},
      {"stacked confetti, Lantern's programs", &stacked, nullptr, nullptr, {}},
      {"stacked confetti, blended", &stacked, nullptr, alpha, testedOver},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The reference: 2x2 quads on the interpreter, blending by the general path.
    const Picture quads = Draw(c, false, false);
    int drawn = 0;
    for (uint32_t p : quads.pixels) drawn += p != 0x203040u;
    EXPECT_GT(drawn, 2000);
    for (const int lanes : {16, 8, 4}) {
      // The stage's AVX-512 and AVX2 code where the processor has them, and its portable code.
      detail::UsePixelLanes(lanes);
      for (const bool compiled : {false, true}) {
        const Picture packed = Draw(c, true, compiled);
        int wrong = 0, wrongDepth = 0;
        for (std::size_t i = 0; i < quads.pixels.size(); ++i) {
          wrong += packed.pixels[i] != quads.pixels[i];
          wrongDepth += std::memcmp(&packed.depth[i], &quads.depth[i], sizeof(float)) != 0;
        }
        const std::string run = std::string(compiled ? "compiled, " : "interpreted, ") + std::to_string(lanes) + " lanes";
        EXPECT_EQ(wrong, 0) << run << ": pixels of another colour";
        EXPECT_EQ(wrongDepth, 0) << run << ": pixels of another depth";
      }
    }
    detail::UsePixelLanes(16);
  }
}

}  // namespace
}  // namespace lantern::device
