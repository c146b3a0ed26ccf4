// The eight lights: a blue directional and a red point light on a white
// cube, seen from the front-left above, light the faces Direct3D 9's
// fixed-function model says; enabling, disabling and the refusals.
#include <cmath>
#include <limits>
#include <sstream>

#include "api_support.h"
#include "device/device.h"

namespace {

using apitest::Near;
using apitest::Rgb;

// A 200-unit cube centred on the origin, one flat quad a side, white,
// diffuse only.
std::string Cube() {
  struct Side {
    float normal[3], right[3], down[3];
  } sides[] = {
      {{0, 0, 1}, {1, 0, 0}, {0, -1, 0}},  {{0, 0, -1}, {-1, 0, 0}, {0, -1, 0}}, {{1, 0, 0}, {0, 0, -1}, {0, -1, 0}},
      {{-1, 0, 0}, {0, 0, 1}, {0, -1, 0}}, {{0, 1, 0}, {1, 0, 0}, {0, 0, 1}},    {{0, -1, 0}, {1, 0, 0}, {0, 0, -1}},
  };
  std::ostringstream v, f;
  int n = 0;
  for (const Side& s : sides) {
    const float corners[4][2] = {{-100, -100}, {100, -100}, {100, 100}, {-100, 100}};
    for (const auto& c : corners) {
      for (int k = 0; k < 3; ++k) v << (k ? " " : "\t\t") << s.normal[k] * 100 + s.right[k] * c[0] + s.down[k] * c[1];
      v << "\r\n";
    }
    f << "\t\t4 V(" << n << " " << n + 1 << " " << n + 2 << " " << n + 3 << ") M(0)\r\n";
    n += 4;
  }
  return "Metasequoia Document\r\nFormat Text Ver 1.1\r\n\r\nMaterial 1 {\r\n"
         "\t\"white\" col(1 1 1 1) dif(1) amb(0) emi(0) spc(0) power(0)\r\n}\r\n"
         "Object \"cube\" {\r\n\tshading 0\r\n\tvertex 24 {\r\n" +
         v.str() + "\t}\r\n\tface 6 {\r\n" + f.str() + "\t}\r\n}\r\nEof\r\n";
}

LightSource Directional(ColorRGBAf colour, Vec3f direction) {
  LightSource l{};
  l.type = LIGHT_DIRECTIONAL;
  l.diffuse = colour;
  l.direction = direction;
  return l;
}

class LightsTest : public apitest::ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    cube = LoadModelFile(Write("cube.mqo", Cube()).c_str());
    ASSERT_GE(cube, 1) << Log();
  }
  // The pixel where a world point lands with the current camera.
  Rgb At(float x, float y, float z) {
    using namespace lantern::device;
    const Device& d = *lantern::TheEngine().device;
    const Float4 clip = Transform(Transform({x, y, z, 1}, d.View()), d.Projection());
    const int px = static_cast<int>((1 + clip.x / clip.w) * 320), py = static_cast<int>((1 - clip.y / clip.w) * 240);
    return Pixel(px, py);
  }
  Rgb Left() { return At(-100, 0, 0); }
  Rgb Top() { return At(0, 100, 0); }
  Rgb Front() { return At(0, 0, -100); }
  void Draw() {
    ASSERT_EQ(SetCameraLookAt({-400, 300, -500}, {0, 0, 0}), 0);
    ASSERT_EQ(ClearTarget(), 0);
    ASSERT_EQ(DrawModel(cube), 0);
  }
  EngineHandle cube = -1;
};

TEST_F(LightsTest, BlueDirectionalAndRedPointLightTheirFaces) {
  // The default light 0 (white, along +z) lights the front face alone.
  Draw();
  EXPECT_TRUE(Near(Front(), {255, 255, 255}, 0));
  EXPECT_TRUE(Near(Left(), {0, 0, 0}, 0));
  ASSERT_EQ(EnableLight(0, 0), 0);

  const LightSource blue = Directional({0, 0, 1, 1}, {3, 0, 0});  // towards +x
  ASSERT_EQ(SetLight(2, &blue), 0);
  LightSource point{};
  point.type = LIGHT_POINT;
  point.diffuse = {1, 0, 0, 1};
  point.position = {0, 400, 0};
  point.range = 1000;
  point.attenuation0 = 1;
  ASSERT_EQ(SetLight(5, &point), 0);
  ASSERT_EQ(EnableLight(2, 1), 0);
  ASSERT_EQ(EnableLight(5, 1), 0);
  Draw();
  // Left face (normal -x): N.L = 1 for the blue light, below 0 for the red.
  EXPECT_TRUE(Near(Left(), {0, 0, 255}, 0));
  // Top face: every corner sees the red light at 300 / |(100, 300, 100)|.
  EXPECT_TRUE(Near(Top(), {static_cast<int>(300 / std::sqrt(110000.0f) * 255 + 0.5f), 0, 0}, 1));
  // Front face: neither.
  EXPECT_TRUE(Near(Front(), {0, 0, 0}, 0));

  // The red light alone (built-in shading then takes its one-light program).
  ASSERT_EQ(EnableLight(2, 0), 0);
  Draw();
  EXPECT_TRUE(Near(Left(), {0, 0, 0}, 0));
  EXPECT_TRUE(Near(Top(), {static_cast<int>(300 / std::sqrt(110000.0f) * 255 + 0.5f), 0, 0}, 1));
  // Disabled lights give nothing; the point light beyond its range neither.
  point.range = 100;
  ASSERT_EQ(SetLight(5, &point), 0);
  Draw();
  EXPECT_TRUE(Near(Left(), {0, 0, 0}, 0));
  EXPECT_TRUE(Near(Top(), {0, 0, 0}, 0));
}

TEST_F(LightsTest, EightLightsSum) {
  ASSERT_EQ(EnableLight(0, 0), 0);
  for (int i = 0; i < LIGHT_COUNT; ++i) {
    const LightSource down = Directional({0.1f, 0.05f, 0, 1}, {0, -1, 0});
    ASSERT_EQ(SetLight(i, &down), 0);
    ASSERT_EQ(EnableLight(i, 1), 0);
  }
  Draw();
  EXPECT_TRUE(Near(Top(), {204, 102, 0}, 1));  // 8 x 0.1, 8 x 0.05
}

TEST_F(LightsTest, DefaultLightCallsChangeLightZero) {
  ASSERT_EQ(SetSpotLight({0, 0, -300}, {0, 0, 1}, 1.6f, 1.5f, 900, 1, 0, 0), 0);
  LightSource l{};
  ASSERT_EQ(QueryLight(0, &l), 0);
  EXPECT_EQ(l.type, LIGHT_SPOT);
  EXPECT_EQ(l.position.z, -300);
  EXPECT_EQ(l.phi, 1.6f);
  // Light 0 counts for built-in shading: the spot lights the front face's middle.
  Draw();
  EXPECT_GT(Front().r, 200);
  EXPECT_TRUE(Near(Left(), {0, 0, 0}, 0));
  ASSERT_EQ(MoveLight({1, 2, 3}), 0);
  ASSERT_EQ(SetLightAmbient({0.5f, 0.25f, 0, 1}), 0);
  ASSERT_EQ(QueryLight(0, &l), 0);
  EXPECT_EQ(l.position.y, 2);
  EXPECT_EQ(l.ambient.g, 0.25f);
  EXPECT_EQ(l.ambient.a, 0);
  ASSERT_EQ(QueryLight(3, &l), 0);
  EXPECT_EQ(l.type, LIGHT_DIRECTIONAL);
}

TEST_F(LightsTest, BadLightsAreRefusedAndChangeNothing) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  LightSource good = Directional({0, 0, 1, 1}, {3, 0, 0});
  ASSERT_EQ(SetLight(1, &good), 0);
  lines.clear();
  LightSource l = good;
  EXPECT_REFUSED(SetLight(8, &l), "SetLight: 8: no such light (0 to 7)");
  EXPECT_REFUSED(SetLight(-1, &l), "no such light");
  EXPECT_REFUSED(SetLight(1, nullptr), "no light given");
  l.type = 4;
  EXPECT_REFUSED(SetLight(1, &l), "type 4 is not");
  l = good;
  l.direction = {0, 0, 0};
  EXPECT_REFUSED(SetLight(1, &l), "the direction is zero");
  l = good;
  l.diffuse.g = nan;
  EXPECT_REFUSED(SetLight(1, &l), "not finite");
  l = good;
  l.type = LIGHT_POINT;
  l.range = 10;
  EXPECT_REFUSED(SetLight(1, &l), "the attenuations are all 0");
  l.attenuation1 = -1;
  EXPECT_REFUSED(SetLight(1, &l), "an attenuation is negative");
  l.attenuation1 = 1;
  l.range = -1;
  EXPECT_REFUSED(SetLight(1, &l), "the range");
  l.range = 10;
  l.type = LIGHT_SPOT;
  l.theta = 1;
  l.phi = 0.5f;
  EXPECT_REFUSED(SetLight(1, &l), "theta <= phi");
  EXPECT_REFUSED(EnableLight(1, 2), "EnableLight: 1, 2: expected 0 or 1");
  EXPECT_REFUSED(EnableLight(9, 1), "no such light");
  EXPECT_REFUSED(QueryLight(1, nullptr), "QueryLight");
  LightSource now{};
  ASSERT_EQ(QueryLight(1, &now), 0);
  EXPECT_EQ(now.type, LIGHT_DIRECTIONAL);
  EXPECT_EQ(now.direction.x, 3);
  EXPECT_EQ(now.diffuse.b, 1);
}

TEST(LightsNotRunning, Refused) {
  LightSource l{};
  EXPECT_EQ(SetLight(0, &l), -1);
  EXPECT_EQ(QueryLight(0, &l), -1);
  EXPECT_EQ(EnableLight(0, 1), -1);
}

}  // namespace
