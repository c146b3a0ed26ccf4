// The demo's scene rendered headless through Lantern's own API: the first
// frame's silhouette and ambient grey, the spot on the +x face at frame 79 and
// on the -z face at frame 157, custom and built-in shading agreeing, the
// missing-file cases, and the per-pixel program against the plain C++ light
// model. A failing picture is saved beside the test as a PNG.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "lantern.h"
#include "reference_light.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wunused-parameter"
#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>
#pragma GCC diagnostic pop

namespace {

using lantern::device::Float3;

const std::string kDemoDir = LANTERN_DEMO_DIR;
const std::string kVs = kDemoDir + "/NormalMesh_SpotLight_PhongVS.vso";
const std::string kPs = kDemoDir + "/NormalMesh_SpotLight_PhongPS.pso";
const std::string kModel = kDemoDir + "/NormalBox.mqo";
constexpr int kW = 640, kH = 480;
constexpr uint32_t kAmbientGrey = 0x333333;  // 51, 51, 51

enum Face { kNone = -1, kPlusX, kMinusX, kPlusY, kMinusY, kPlusZ, kMinusZ, kFaces };
const char* const kFaceNames[kFaces] = {"+x", "-x", "+y", "-y", "+z", "-z"};

// The light of frame n, as the demo's orbit computes it.
void LightOfFrame(int frame, Vec3f* position, Vec3f* direction) {
  float angle = 0;
  for (int i = 0; i < frame; ++i) angle = static_cast<float>(static_cast<double>(angle) + static_cast<double>(0.02f));
  float x = static_cast<float>(static_cast<float>(std::sin(static_cast<double>(angle))) * 400.0);
  float z = static_cast<float>(static_cast<float>(std::cos(static_cast<double>(angle))) * 400.0);
  *position = {x, 0.0f, z};
  *direction = {x * -1.0f, 0.0f * -1.0f, z * -1.0f};
}

// Which face of the cube the ray through a pixel centre meets first, and where.
struct Hit {
  Face face = kNone;
  Float3 point;
};
Hit CastPixel(int px, int py) {
  const Float3 eye{400, 400, -400};
  const Float3 f = lantern::device::Normalize(Float3{0, 0, 0} - eye);
  const Float3 r = lantern::device::Normalize(lantern::device::Cross({0, 1, 0}, f));
  const Float3 u = lantern::device::Cross(f, r);
  const float yScale = 1.7320508f, xScale = yScale / (640.0f / 480.0f);
  float vx = (px / 320.0f - 1) / xScale, vy = (1 - py / 240.0f) / yScale;
  Float3 dir = r * vx + u * vy + f;
  float tNear = -1e30f, tFar = 1e30f;
  Face face = kNone;
  const float o[3] = {eye.x, eye.y, eye.z}, d[3] = {dir.x, dir.y, dir.z};
  for (int a = 0; a < 3; ++a) {
    float t0 = (-100 - o[a]) / d[a], t1 = (100 - o[a]) / d[a];
    Face f0 = static_cast<Face>(2 * a + 1), f1 = static_cast<Face>(2 * a);  // entering through -a or +a
    if (t0 > t1) {
      std::swap(t0, t1);
      std::swap(f0, f1);
    }
    if (t0 > tNear) {
      tNear = t0;
      face = f0;
    }
    tFar = std::min(tFar, t1);
  }
  if (tNear > tFar) return {};
  return {face, eye + dir * tNear};
}

uint32_t Grey(uint32_t p) { return std::max({(p >> 16) & 0xFF, (p >> 8) & 0xFF, p & 0xFF}); }

class SceneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("LANTERN_HEADLESS", "1", 1);
    setenv("LANTERN_VSYNC", "0", 1);
    unsetenv("LANTERN_CAPTURE_DIR");
    ChangeWindowMode(1);
    ASSERT_EQ(StartEngine(), 0);
  }
  void TearDown() override { EndEngine(); }

  // The demo's setup, with the given files ("" for a missing one).
  void SetUpScene(const std::string& vs, const std::string& ps, const std::string& model) {
    vsHandle = LoadVertexProgram(vs.c_str());
    psHandle = LoadPixelProgram(ps.c_str());
    modelHandle = LoadModelFile(model.c_str());
    ASSERT_EQ(SetDrawTarget(DRAW_TARGET_BACK_BUFFER), 0);
    ASSERT_EQ(EnableModelCustomShaders(1), 0);
    ASSERT_EQ(BindVertexProgram(vsHandle), 0);
    ASSERT_EQ(BindPixelProgram(psHandle), 0);
    ASSERT_EQ(SetCameraLookAt({400, 400, -400}, {0, 0, 0}), 0);
    ASSERT_EQ(SetSpotLight({0, 0, 0}, {1, 0, 0}, 0.7f, 0.6f, 700.0f, 0.391586f, 0.001662f, 0.0f), 0);
    ASSERT_EQ(SetLightAmbient({0, 0, 0, 0}), 0);
    ASSERT_EQ(SetSceneAmbient({0.2f, 0.2f, 0.2f, 0}), 0);
  }

  // Clear, move and aim the light for frame n, draw; returns DrawModel's result.
  int Render(int frame) {
    Vec3f position, direction;
    LightOfFrame(frame, &position, &direction);
    EXPECT_EQ(ClearTarget(), 0);
    EXPECT_EQ(MoveLight(position), 0);
    EXPECT_EQ(AimLight(direction), 0);
    return DrawModel(modelHandle);
  }

  const std::vector<uint32_t>& Pixels() const { return lantern::TheEngine().backBuffer.pixels; }
  uint32_t At(int x, int y) const { return Pixels()[y * kW + x]; }

  void SaveOnFailure(const std::string& name) {
    if (!HasFailure()) return;
    std::vector<uint8_t> rgb(kW * kH * 3);
    for (int i = 0; i < kW * kH; ++i) {
      uint32_t p = Pixels()[i];
      rgb[i * 3] = (p >> 16) & 0xFF;
      rgb[i * 3 + 1] = (p >> 8) & 0xFF;
      rgb[i * 3 + 2] = p & 0xFF;
    }
    std::string file = name + "_actual.png";
    stbi_write_png(file.c_str(), kW, kH, 3, rgb.data(), kW * 3);
    std::printf("saved the actual picture as %s\n", file.c_str());
  }

  // Per face: pixels brighter than the ambient grey by more than a margin.
  struct FaceLight {
    int lit[kFaces] = {};
    int pixels[kFaces] = {};
    double sumX = 0, sumY = 0;
    int litTotal = 0;
    Face Brightest() const {
      Face best = kNone;
      for (int f = 0; f < kFaces; ++f)
        if (lit[f] > 0 && (best == kNone || lit[f] > lit[best])) best = static_cast<Face>(f);
      return best;
    }
  };
  FaceLight MeasureLight() const {
    FaceLight m;
    for (int y = 0; y < kH; ++y) {
      for (int x = 0; x < kW; ++x) {
        Hit h = CastPixel(x, y);
        if (h.face == kNone) continue;
        ++m.pixels[h.face];
        if (Grey(At(x, y)) > 51 + 20) {
          ++m.lit[h.face];
          m.sumX += x;
          m.sumY += y;
          ++m.litTotal;
        }
      }
    }
    return m;
  }

  EngineHandle vsHandle = -1, psHandle = -1, modelHandle = -1;
};

TEST_F(SceneTest, FirstFrameShowsTheSilhouetteInAmbientGrey) {
  SetUpScene(kVs, kPs, kModel);
  ASSERT_GE(vsHandle, 1);
  ASSERT_GE(psHandle, 1);
  ASSERT_GE(modelHandle, 1);
  ASSERT_EQ(Render(1), 0);
  int area = 0, minX = kW, maxX = -1, minY = kH, maxY = -1, notGrey = 0;
  for (int y = 0; y < kH; ++y) {
    for (int x = 0; x < kW; ++x) {
      uint32_t p = At(x, y);
      if (p == 0) continue;
      ++area;
      minX = std::min(minX, x);
      maxX = std::max(maxX, x);
      minY = std::min(minY, y);
      maxY = std::max(maxY, y);
      if (p != kAmbientGrey) ++notGrey;
    }
  }
  // The hexagon of the worked numbers: x 227.4 .. 412.6, y 149.6 .. 346.9.
  EXPECT_NEAR(area, 25116, 30);
  EXPECT_EQ(minX, 228);
  EXPECT_EQ(maxX, 412);
  EXPECT_EQ(minY, 150);
  EXPECT_EQ(maxY, 346);
  EXPECT_EQ(notGrey, 0) << "the light is behind the box: only ambient (51, 51, 51) shows";
  SaveOnFailure("scene_frame1");
}

TEST_F(SceneTest, SpotSweepsFromThePlusXFaceToTheMinusZFace) {
  SetUpScene(kVs, kPs, kModel);
  struct Case {
    int frame;
    Face face;
  } cases[] = {{79, kPlusX}, {157, kMinusZ}};
  for (const Case& c : cases) {
    ASSERT_EQ(Render(c.frame), 0);
    FaceLight m = MeasureLight();
    EXPECT_EQ(m.Brightest(), c.face) << "frame " << c.frame;
    EXPECT_GT(m.lit[c.face], m.pixels[c.face] / 4) << "frame " << c.frame << ": a spot, not a speck";
    for (int f = 0; f < kFaces; ++f) {
      if (f != c.face) {
        EXPECT_EQ(m.lit[f], 0) << "frame " << c.frame << " face " << kFaceNames[f];
      }
    }
    SaveOnFailure("scene_frame" + std::to_string(c.frame));
  }
}

// The demo's pixel program computes the fixed-function model per pixel: its
// colours match the plain C++ statement of that model at points of the lit face.
TEST_F(SceneTest, PhongProgramMatchesTheReferenceLightModel) {
  SetUpScene(kVs, kPs, kModel);
  ASSERT_EQ(Render(79), 0);
  lantern::device::Device& dev = *lantern::TheEngine().device;
  lantern::device::MaterialConstants m;
  m.diffuse[0] = m.diffuse[1] = m.diffuse[2] = 0.7f;
  m.ambient[0] = m.ambient[1] = m.ambient[2] = 1.0f;
  m.specular[0] = m.specular[1] = m.specular[2] = 0.5f;
  m.power = 30;
  const float ambient[3] = {51 / 255.0f, 51 / 255.0f, 51 / 255.0f};
  const lantern::device::Light& light = dev.CurrentLight();
  int checked = 0, worst = 0;
  for (int y = 160; y < 340; y += 7) {
    for (int x = 300; x < 420; x += 7) {
      Hit h = CastPixel(x, y);
      if (h.face != kPlusX) continue;
      // Away from the face's edges, where the pixel centre could miss the face.
      if (std::fabs(h.point.y) > 95 || std::fabs(h.point.z) > 95) continue;
      lantern::device::reference::Rgb expected = lantern::device::reference::Shade(
          light, m, ambient, {400, 400, -400}, light.position, light.direction, h.point, {1, 0, 0});
      uint32_t p = At(x, y);
      int diff = std::abs(static_cast<int>((p >> 16) & 0xFF) - static_cast<int>(expected.r * 255 + 0.5f));
      worst = std::max(worst, diff);
      EXPECT_LE(diff, 2) << "pixel " << x << "," << y << " world (" << h.point.x << ", " << h.point.y << ", "
                         << h.point.z << ")";
      ++checked;
    }
  }
  EXPECT_GT(checked, 50);
  SaveOnFailure("scene_phong_reference");
}

TEST_F(SceneTest, BuiltInShadingLightsTheSameFaceAsThePhongPrograms) {
  SetUpScene(kVs, kPs, kModel);
  ASSERT_EQ(Render(79), 0);
  FaceLight custom = MeasureLight();
  ASSERT_EQ(EnableModelCustomShaders(0), 0);
  ASSERT_EQ(Render(79), 0);
  FaceLight builtin = MeasureLight();
  EXPECT_EQ(custom.Brightest(), kPlusX);
  EXPECT_EQ(builtin.Brightest(), kPlusX);
  ASSERT_GT(builtin.litTotal, 0);
  EXPECT_NEAR(builtin.sumX / builtin.litTotal, custom.sumX / custom.litTotal, 12);
  EXPECT_NEAR(builtin.sumY / builtin.litTotal, custom.sumY / custom.litTotal, 12);
  SaveOnFailure("scene_builtin");
}

TEST_F(SceneTest, MissingModelGivesBlackFrames) {
  SetUpScene(kVs, kPs, kDemoDir + "/no-such-model.mqo");
  EXPECT_EQ(modelHandle, -1);
  for (int frame : {1, 79}) {
    EXPECT_EQ(Render(frame), -1);
    for (uint32_t p : Pixels()) ASSERT_EQ(p, 0u);
  }
}

// Without one or both program files, that stage uses Lantern's own program,
// under the same spot light: the spot still sits on the +x face at frame 79.
TEST_F(SceneTest, MissingProgramsFallBackToBuiltInShading) {
  struct Case {
    std::string vs, ps;
  } cases[] = {{"", ""}, {"", kPs}, {kVs, ""}};
  for (const Case& c : cases) {
    SetUpScene(c.vs.empty() ? kDemoDir + "/missing.vso" : c.vs, c.ps.empty() ? kDemoDir + "/missing.pso" : c.ps,
               kModel);
    ASSERT_EQ(Render(79), 0);
    FaceLight m = MeasureLight();
    SCOPED_TRACE("vertex program " + std::string(c.vs.empty() ? "missing" : "present") + ", pixel program " +
                 (c.ps.empty() ? "missing" : "present"));
    if (c.ps.empty() && !c.vs.empty()) {
      // The demo's vertex program computes no lighting colours: the built-in
      // pixel stage shows the unwritten diffuse input, white.
      int white = 0, box = 0;
      for (int i = 0; i < kW * kH; ++i) {
        box += Pixels()[i] != 0;
        white += Pixels()[i] == 0xFFFFFFu;
      }
      EXPECT_GT(box, 25000);
      EXPECT_EQ(white, box);
      ReleaseHandle(vsHandle);
      ReleaseHandle(psHandle);
      ReleaseHandle(modelHandle);
      continue;
    }
    EXPECT_EQ(m.Brightest(), kPlusX);
    EXPECT_GT(m.lit[kPlusX], m.pixels[kPlusX] / 4);
    ReleaseHandle(vsHandle);
    ReleaseHandle(psHandle);
    ReleaseHandle(modelHandle);
  }
  SaveOnFailure("scene_missing_programs");
}

}  // namespace
