// Small documents drawn through Lantern's API, headless, and held against
// what the editor shows. The camera looks along +z at the origin from where
// one world unit is a pixel at z = 0 (x = 0 is column 320, y = 0 row 240),
// and the default light shines along +z: a face turned to the camera shows
// its material's diffuse colour. A failing picture is saved as a PNG.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "lantern.h"
#include "log/log.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wunused-parameter"
#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>
#pragma GCC diagnostic pop

namespace {

constexpr int kW = 640, kH = 480;
const std::string kHead = "Metasequoia Document\r\nFormat Text Ver 1.1\r\n\r\n";

struct Rgb {
  int r, g, b;
};
Rgb Split(uint32_t p) { return {static_cast<int>(p >> 16 & 0xFF), static_cast<int>(p >> 8 & 0xFF), static_cast<int>(p & 0xFF)}; }
int Distance(Rgb a, Rgb b) { return std::max({std::abs(a.r - b.r), std::abs(a.g - b.g), std::abs(a.b - b.b)}); }

// One object: its vertices ("x y z" per line) and face lines.
std::string Object(const std::string& name, const std::string& attributes, const std::vector<std::string>& vertices,
                   const std::vector<std::string>& faces) {
  std::string out = "Object \"" + name + "\" {\r\n" + attributes + "\tvertex " + std::to_string(vertices.size()) + " {\r\n";
  for (const std::string& v : vertices) out += "\t\t" + v + "\r\n";
  out += "\t}\r\n\tface " + std::to_string(faces.size()) + " {\r\n";
  for (const std::string& f : faces) out += "\t\t" + f + "\r\n";
  return out + "\t}\r\n}\r\n";
}

std::string Materials(const std::vector<std::string>& lines) {
  std::string out = "Material " + std::to_string(lines.size()) + " {\r\n";
  for (const std::string& l : lines) out += "\t" + l + "\r\n";
  return out + "}\r\n";
}

class Picture : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("LANTERN_HEADLESS", "1", 1);
    setenv("LANTERN_VSYNC", "0", 1);
    unsetenv("LANTERN_CAPTURE_DIR");
    ChangeWindowMode(1);
    ASSERT_EQ(StartEngine(), 0);
    ASSERT_EQ(SetDrawTarget(DRAW_TARGET_BACK_BUFFER), 0);
    ASSERT_EQ(SetCameraLookAt({0, 0, -240 * 1.7320508f}, {0, 0, 0}), 0);
    folder_ = std::filesystem::temp_directory_path() /
              ("lantern_picture_" + std::to_string(::getpid()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(folder_);
  }
  void TearDown() override {
    if (HasFailure()) Save();
    EndEngine();
    std::error_code error;
    std::filesystem::remove_all(folder_, error);
  }

  // Writes the document into the test's folder and loads it.
  EngineHandle LoadText(const std::string& body, const std::string& file = "fixture.mqo") {
    std::ofstream((folder_ / file).string(), std::ios::binary) << kHead << body << "Eof\r\n";
    return LoadModelFile((folder_ / file).string().c_str());
  }

  void Draw(EngineHandle model) {
    ASSERT_GE(model, 1);
    ASSERT_EQ(ClearTarget(), 0);
    ASSERT_EQ(DrawModel(model), 0);
  }

  // The pixel showing world point (x, y) of the plane z = 0.
 public:
  Rgb At(int x, int y) const { return Split(lantern::TheEngine().backBuffer.pixels[(240 - y) * kW + 320 + x]); }
  Rgb Pixel(int column, int row) const { return Split(lantern::TheEngine().backBuffer.pixels[row * kW + column]); }

  void Save() const {
    const auto& pixels = lantern::TheEngine().backBuffer.pixels;
    std::vector<uint8_t> rgb(kW * kH * 3);
    for (int i = 0; i < kW * kH; ++i) {
      rgb[i * 3] = pixels[i] >> 16 & 0xFF;
      rgb[i * 3 + 1] = pixels[i] >> 8 & 0xFF;
      rgb[i * 3 + 2] = pixels[i] & 0xFF;
    }
    std::string file = std::string("picture_") + ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".png";
    stbi_write_png(file.c_str(), kW, kH, 3, rgb.data(), kW * 3);
    std::printf("saved the actual picture as %s\n", file.c_str());
  }

  std::filesystem::path folder_;
};

// A 200 x 200 square framing an 80 x 80 hole, written as boolean tools write
// it: one polygon, clockwise seen from the front, that walks from a corner
// of the frame to the hole, round the hole the other way and back along the
// same edge. The hole shows the background.
TEST_F(Picture, FaceWithAHoleLeavesTheHoleOpen) {
  Draw(LoadText(Materials({"\"frame\" col(0.2 0.6 1 1) dif(1)"}) +
                Object("frame", "",
                       {"-100 100 0", "100 100 0", "100 -100 0", "-100 -100 0", "-40 -40 0", "40 -40 0", "40 40 0",
                        "-40 40 0"},
                       {"10 V(0 1 2 3 4 5 6 7 4 3) M(0)"})));
  const Rgb frame{51, 153, 255}, background{0, 0, 0};
  int wrongFrame = 0, wrongHole = 0;
  for (int y = -98; y <= 98; ++y) {
    for (int x = -98; x <= 98; ++x) {
      bool inHole = std::abs(x) < 38 && std::abs(y) < 38, inFrame = std::abs(x) > 42 || std::abs(y) > 42;
      if (inHole && Distance(At(x, y), background) != 0) ++wrongHole;
      if (inFrame && Distance(At(x, y), frame) > 1) ++wrongFrame;
    }
  }
  EXPECT_EQ(wrongHole, 0) << "pixels drawn over the hole";
  EXPECT_EQ(wrongFrame, 0) << "pixels of the frame not drawn";
}

// vcol(1) with faces that have no COL(): the material's colour stays; with
// COL() the corner colours multiply it (white and green halves of a red
// material: red and black).
TEST_F(Picture, VertexColoursMultiplyTheMaterialColour) {
  Draw(LoadText(Materials({"\"red\" vcol(1) col(1 0 0 1) dif(1)"}) +
                Object("quads", "", {"-100 100 0", "0 100 0", "100 100 0", "-100 -100 0", "0 -100 0", "100 -100 0"},
                       {"4 V(0 1 4 3) M(0)", "4 V(1 2 5 4) M(0) COL(4278255360 4278255360 4278255360 4278255360)"})));
  EXPECT_EQ(Distance(At(-50, 0), {255, 0, 0}), 0) << "no COL(): the material's red";
  EXPECT_EQ(Distance(At(50, 0), {0, 0, 0}), 0) << "green COL() times red";
}

// A flat 12-gon whose corners carry normals leaning out by different amounts,
// symmetric about the y axis, lit from the camera: the picture is as
// symmetric as the face, with no streaks along the diagonals of a fan from
// one corner.
TEST_F(Picture, ManyCorneredFacesShadeWithoutStreaks) {
  std::vector<std::string> vertices;
  std::string corners, flags, normals;
  for (int i = 0; i < 12; ++i) {
    // Clockwise seen from the front (+z), starting on the x axis.
    double a = -i * 3.14159265358979 / 6, lean = 0.2 + 0.6 * std::fabs(std::cos(2 * a)) + 0.3 * std::cos(a) * std::cos(a);
    std::ostringstream v, n;
    v << 150 * std::cos(a) << " " << 150 * std::sin(a) << " 0";
    n << lean * std::cos(a) << " " << lean * std::sin(a) << " 1 ";
    vertices.push_back(v.str());
    corners += std::to_string(i) + (i < 11 ? " " : "");
    flags += "2 ";
    normals += n.str();
  }
  Draw(LoadText(Materials({"\"white\" col(1 1 1 1) dif(1)"}) +
                Object("dome", "", vertices, {"12 V(" + corners + ") M(0) N(" + flags + normals + ")"})));
  int worst = 0, worstX = 0, worstY = 0;
  for (int y = -120; y <= 120; ++y) {
    for (int x = 1; x <= 120; ++x) {
      if (x * x + y * y > 138 * 138) continue;  // inside the edges, whose pixels the fill rule picks
      // Pixel column 320 + x - 1 mirrors column 320 - x.
      int d = Distance(Pixel(320 + x - 1, 240 - y), Pixel(320 - x, 240 - y));
      if (d > worst) worst = d, worstX = x, worstY = y;
    }
  }
  EXPECT_LE(worst, 2) << "left and right differ by " << worst << " at x = ±" << worstX << ", y = " << worstY;
  EXPECT_EQ(Distance(At(0, 0), {255, 255, 255}), 0) << "the centre's normal faces the light";
}

}  // namespace

// A 100-unit cube as the editor writes it, corners clockwise seen from outside.
std::vector<std::string> CubeVertices() {
  return {"-50 50 50", "50 50 50", "50 -50 50", "-50 -50 50", "-50 50 -50", "50 50 -50", "50 -50 -50", "-50 -50 -50"};
}
std::vector<std::string> CubeFaces(int material = 0) {
  std::vector<std::string> faces = {"4 V(0 1 2 3)", "4 V(5 4 7 6)", "4 V(4 0 3 7)",
                                    "4 V(1 5 6 2)", "4 V(4 5 1 0)", "4 V(3 2 6 7)"};
  for (std::string& f : faces) f += " M(" + std::to_string(material) + ")";
  return faces;
}

// Object placements: the left cube scaled to twice its height, then banked
// a quarter turn (so it lies 200 wide and 100 high), then moved to x = -150;
// the right one moved 50 within a parent moved 100. Their fronts face the
// light and show the material's colour; the fronts sit 50 nearer the
// camera, so they look 415.7 / 365.7 times as large as at z = 0.
TEST_F(Picture, ObjectPlacementsAreApplied) {
  const std::string placed = "\tdepth 0\r\n\tscale 1 2 1\r\n\trotation 0 0 90\r\n\ttranslation -150 0 0\r\n";
  Draw(LoadText(Materials({"\"grey\" col(0.5 0.5 0.5 1) dif(1)"}) + Object("left", placed, CubeVertices(), CubeFaces()) +
                Object("group", "\tdepth 0\r\n\ttranslation 100 0 0\r\n", {}, {}) +
                Object("right", "\tdepth 1\r\n\ttranslation 50 0 0\r\n", CubeVertices(), CubeFaces())));
  const Rgb grey{128, 128, 128}, background{0, 0, 0};
  struct Probe {
    int x, y;
    bool box;
  } probes[] = {
      {-150, 0, true}, {-270, 0, true}, {-60, 40, true}, {-150, 70, false}, {-150, -70, false}, {0, 0, false},
      {150, 0, true},  {120, 50, true}, {220, -50, true}, {150, 70, false}, {240, 0, false},  {100, 0, false},
  };
  for (const Probe& p : probes) {
    EXPECT_LE(Distance(At(p.x, p.y), p.box ? grey : background), 1) << "at " << p.x << ", " << p.y;
  }
}

// A texture named in other case than its file, in a folder also spelt
// otherwise, as files made on Windows do: found, logged, drawn.
TEST_F(Picture, TexturesAreFoundWhateverTheCase) {
  std::filesystem::create_directories(folder_ / "maps");
  std::filesystem::copy_file(std::string(FIXTURE_DIR) + "/red2x2.png", folder_ / "maps" / "red.png");
  std::vector<std::string> lines;
  lantern::log::SetSink([&](std::string_view line) { lines.emplace_back(line); });
  EngineHandle model = LoadText(Materials({"\"painted\" col(1 1 1 1) dif(1) tex(\"Maps\\Red.PNG\")"}) +
                                Object("quad", "", {"-100 100 0", "100 100 0", "100 -100 0", "-100 -100 0"},
                                       {"4 V(0 1 2 3) M(0) UV(0 0 1 0 1 1 0 1)"}));
  lantern::log::SetSink(nullptr);
  Draw(model);
  // The 2 x 2 image is red on the left of its top row and blue on the right
  // (filtered, so mixed with the others); untextured, the quad would be white.
  Rgb left = At(-75, 75), right = At(75, 75);
  EXPECT_GT(left.r, left.b + 60);
  EXPECT_GT(right.b, right.r + 60);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("texture \"Maps/Red.PNG\" found as \"" + (folder_ / "maps" / "red.png").string() + "\""),
            std::string::npos)
      << lines[0];
}

// >>materials

// A sphere of `radius` at `centre` (file coordinates), each face listed
// clockwise seen from outside, of material `material`.
std::string Sphere(const std::string& name, double radius, double cx, double cy, double cz, int material) {
  const int rings = 12, segments = 24;
  std::vector<std::string> vertices, faces;
  std::vector<std::array<double, 3>> p;
  for (int i = 0; i <= rings; ++i) {
    for (int j = 0; j < segments; ++j) {
      double t = 3.14159265358979 * i / rings, f = 2 * 3.14159265358979 * j / segments;
      p.push_back({cx + radius * std::sin(t) * std::cos(f), cy + radius * std::cos(t), cz + radius * std::sin(t) * std::sin(f)});
      std::ostringstream v;
      v << p.back()[0] << " " << p.back()[1] << " " << p.back()[2];
      vertices.push_back(v.str());
    }
  }
  for (int i = 0; i < rings; ++i) {
    for (int j = 0; j < segments; ++j) {
      int a = i * segments + j, b = i * segments + (j + 1) % segments, c = b + segments, d = a + segments;
      std::vector<int> quad = {a, b, c, d};
      if (i == 0) quad = {a, c, d};                // the pole is one point
      if (i == rings - 1) quad = {a, b, c};
      // Clockwise seen from outside: (v0 - v1) x (v2 - v1) points outward.
      const auto &v0 = p[quad[0]], &v1 = p[quad[1]], &v2 = p[quad[2]];
      double e[3] = {v0[0] - v1[0], v0[1] - v1[1], v0[2] - v1[2]}, g[3] = {v2[0] - v1[0], v2[1] - v1[1], v2[2] - v1[2]};
      double n[3] = {e[1] * g[2] - e[2] * g[1], e[2] * g[0] - e[0] * g[2], e[0] * g[1] - e[1] * g[0]};
      if (n[0] * (v1[0] - cx) + n[1] * (v1[1] - cy) + n[2] * (v1[2] - cz) < 0) std::reverse(quad.begin(), quad.end());
      std::string face = std::to_string(quad.size()) + " V(";
      for (std::size_t k = 0; k < quad.size(); ++k) face += std::to_string(quad[k]) + (k + 1 < quad.size() ? " " : "");
      faces.push_back(face + ") M(" + std::to_string(material) + ")");
    }
  }
  return Object(name, "\tshading 1\r\n\tfacet 80\r\n", vertices, faces);
}

// The brightest and darkest pixels (by their largest channel) within
// `radius` of world point (x, y) on screen.
std::pair<Rgb, Rgb> Extremes(const Picture& picture, int x, int y, int radius) {
  Rgb bright{-1, -1, -1}, dark{256, 256, 256};
  auto level = [](Rgb c) { return std::max({c.r, c.g, c.b}); };
  for (int dy = -radius; dy <= radius; ++dy) {
    for (int dx = -radius; dx <= radius; ++dx) {
      if (dx * dx + dy * dy > radius * radius) continue;
      Rgb c = picture.At(x + dx, y + dy);
      if (level(c) > level(bright)) bright = c;
      if (level(c) < level(dark)) dark = c;
    }
  }
  return {bright, dark};
}

// shader(1) Constant: one flat colour, col as it is, whatever the light, the
// factors and the highlight; shader(2) Lambert: lit, with no highlight;
// shader(3) Phong: lit, with one.
TEST_F(Picture, ConstantIsUnlitAndLambertHasNoHighlight) {
  Draw(LoadText(Materials({"\"constant\" shader(1) col(0.2 0.8 0.4 1) dif(0.5) amb(0.6) emi(0.3) spc(1) power(20)",
                           "\"lambert\" shader(2) col(0.2 0.8 0.4 1) dif(1) spc(1) power(20)",
                           "\"phong\" shader(3) col(0.2 0.8 0.4 1) dif(1) spc(1) power(20)"}) +
                Sphere("constant", 70, -200, 0, 0, 0) + Sphere("lambert", 70, 0, 0, 0, 1) +
                Sphere("phong", 70, 200, 0, 0, 2)));
  auto [constantBright, constantDark] = Extremes(*this, -200, 0, 68);
  EXPECT_EQ(Distance(constantBright, {51, 204, 102}), 0);
  EXPECT_EQ(Distance(constantDark, {51, 204, 102}), 0) << "one colour over the whole sphere";
  auto [lambertBright, lambertDark] = Extremes(*this, 0, 0, 68);
  EXPECT_LE(Distance(lambertBright, {51, 204, 102}), 1) << "at most the diffuse colour, facing the light";
  EXPECT_LT(lambertDark.g, 150) << "lit: darker where the surface turns away";
  auto [phongBright, phongDark] = Extremes(*this, 200, 0, 68);
  // The highlight: specular col x spc, added to the diffuse colour.
  EXPECT_GT(phongBright.g, lambertBright.g + 30) << "the highlight";
}

// Translucent materials over an opaque box, whatever the file's order: a red
// quad of alpha 0.4 shows the white box through it at 0.4 red + 0.6 white;
// two quads of alpha 0.5 over the background blend far one first.
TEST_F(Picture, TranslucentFacesBlendBackToFront) {
  const std::vector<std::string> quad = {"-60 60 0", "60 60 0", "60 -60 0", "-60 -60 0"};
  auto at = [](const std::string& attributes) { return attributes; };
  Draw(LoadText(Materials({"\"red\" col(1 0 0 0.4) dif(1)", "\"white\" col(1 1 1 1) dif(1)",
                           "\"near\" col(1 0 0 0.5) dif(1)", "\"far\" col(0 0 1 0.5) dif(1)"}) +
                Object("glass", at("\ttranslation -100 0 100\r\n"), quad, {"4 V(0 1 2 3) M(0)"}) +
                Object("box", at("\ttranslation -150 0 0\r\n"), CubeVertices(), CubeFaces(1)) +
                Object("near", at("\ttranslation 150 0 100\r\n"), quad, {"4 V(0 1 2 3) M(2)"}) +
                Object("far", at("\ttranslation 180 0 0\r\n"), quad, {"4 V(0 1 2 3) M(3)"})));
  // On screen the box's front (world z = -50) spans x -227 .. -113 (1.137
  // times its place), the glass (world z = -100) -210 .. -52 (1.317 times).
  EXPECT_LE(Distance(At(-150, 0), {255, 153, 153}), 1) << "the box through the glass";
  EXPECT_LE(Distance(At(-200, -40), {255, 153, 153}), 1);
  EXPECT_LE(Distance(At(-218, 30), {255, 255, 255}), 1) << "the box beside the glass";
  EXPECT_LE(Distance(At(-80, 0), {102, 0, 0}), 1) << "the glass over the background";
  // Right: the near red quad spans x 119 .. 277 on screen, the far blue one 120 .. 240.
  EXPECT_LE(Distance(At(200, 0), {128, 0, 64}), 1) << "red over blue over black";
  EXPECT_LE(Distance(At(260, 0), {128, 0, 0}), 1) << "red alone";
}

// >>curved surfaces

// A surface drawn smooth and closed: every pixel within `radius` of world
// point (x, y) is drawn (nothing missing), and neighbours along the rows and
// columns differ by at most `step` (no facets, no seams).
void ExpectSmoothAndClosed(const Picture& picture, int x, int y, int radius, int step) {
  int missing = 0, jumps = 0, worst = 0;
  for (int dy = -radius; dy <= radius; ++dy) {
    for (int dx = -radius; dx <= radius; ++dx) {
      if (dx * dx + dy * dy > radius * radius) continue;
      Rgb c = picture.At(x + dx, y + dy);
      if (c.r + c.g + c.b == 0) ++missing;
      int d = std::max(Distance(c, picture.At(x + dx + 1, y + dy)), Distance(c, picture.At(x + dx, y + dy + 1)));
      if (d > step) ++jumps;
      worst = std::max(worst, d);
    }
  }
  EXPECT_EQ(missing, 0) << "pixels not drawn inside the surface";
  EXPECT_EQ(jumps, 0) << "neighbouring pixels differ by up to " << worst;
}

// A barrel as a lathe object: its profile (five lines up the side, and the
// two lids' radii) swept round y in 32 steps, drawn from both sides.
TEST_F(Picture, LatheObjectsAreSweptSurfaces) {
  EngineHandle model = LoadText(
      Materials({"\"wood\" col(0.8 0.6 0.4 1) dif(1)"}) +
      Object("barrel", "\tshading 1\r\n\tfacet 59.5\r\n\tlathe 3\r\n\tlathe_axis 1\r\n\tlathe_seg 32\r\n",
             {"0 -80 0", "60 -80 0", "80 -40 0", "86 0 0", "80 40 0", "60 80 0", "0 80 0"},
             {"2 V(0 1) M(0)", "2 V(1 2) M(0)", "2 V(2 3) M(0)", "2 V(3 4) M(0)", "2 V(4 5) M(0)", "2 V(5 6) M(0)"}));
  Draw(model);
  // The outline is where the side is seen edge on, about z = 0.
  EXPECT_GT(At(-82, 0).r, 0) << "the widest part";
  EXPECT_EQ(At(-95, 0).r, 0) << "the outline";
  EXPECT_EQ(At(-82, 60).r, 0) << "narrower towards the lid";
  EXPECT_EQ(At(0, 110).r, 0) << "above the lid";
  ExpectSmoothAndClosed(*this, 0, 0, 60, 6);
  // From above, the lid: closed too.
  ASSERT_EQ(SetCameraLookAt({0, 400, -1}, {0, 0, 0}), 0);
  ASSERT_EQ(AimLight({0, -1, 0}), 0);
  Draw(model);
  ExpectSmoothAndClosed(*this, 0, 0, 50, 6);
}

// A cube cage as a patch object (Catmull-Clark, three levels): drawn as a
// rounded, smooth, closed body, no longer reaching the cube's corners.
TEST_F(Picture, PatchObjectsAreSmoothed) {
  Draw(LoadText(Materials({"\"clay\" col(0.6 0.7 0.9 1) dif(1)"}) +
                Object("cube", "\tpatch 3\r\n\tsegment 3\r\n\tshading 1\r\n\tfacet 59.5\r\n", CubeVertices(),
                       CubeFaces())));
  EXPECT_GT(At(0, 0).b, 200) << "the middle faces the light";
  EXPECT_EQ(At(52, 52).b, 0) << "the cube's corner is rounded off";
  ExpectSmoothAndClosed(*this, 0, 0, 30, 6);
}

// An aplane() alpha map makes a white material see-through where the map is
// dark (its left half) and leaves it opaque where it is light; bump maps and
// texture projections are logged once each as not drawn.
TEST_F(Picture, AlphaMapsBlendAndUndrawnMapsAreLogged) {
  const uint8_t grey[8] = {0, 0, 0, 0, 255, 255, 255, 255};
  ASSERT_NE(stbi_write_png((folder_ / "Alpha.png").string().c_str(), 8, 1, 1, grey, 8), 0);
  std::vector<std::string> lines;
  lantern::log::SetSink([&](std::string_view line) { lines.emplace_back(line); });
  EngineHandle model = LoadText(
      Materials({"\"veil\" col(1 1 1 1) dif(1) aplane(\"alpha.png\")",
                 "\"bumpy\" col(1 1 1 1) bump(\"bump.png\") proj_type(1)", "\"bumpy too\" col(1 1 1 1) bump(\"b.png\")"}) +
      Object("quad", "", {"-100 100 0", "100 100 0", "100 -100 0", "-100 -100 0"},
             {"4 V(0 1 2 3) M(0) UV(0 0 1 0 1 1 0 1)"}));
  lantern::log::SetSink(nullptr);
  Draw(model);
  EXPECT_LE(Distance(At(-60, 0), {0, 0, 0}), 1) << "the dark half of the map lets the background through";
  EXPECT_LE(Distance(At(60, 0), {255, 255, 255}), 1) << "the light half is opaque";
  std::string all;
  for (const std::string& l : lines) all += l + "\n";
  ASSERT_EQ(lines.size(), 3u) << all;
  EXPECT_NE(all.find("alpha map \"alpha.png\" found as"), std::string::npos) << all;
  EXPECT_NE(all.find("fixture.mqo:6: bump maps not drawn (2 materials, the first \"bumpy\")"), std::string::npos) << all;
  EXPECT_NE(all.find("fixture.mqo:6: texture projections (proj_type) not drawn: the faces' UVs are used (1 material, "
                     "the first \"bumpy\")"),
            std::string::npos)
      << all;
}
