// Loads from memory: programs and models from a byte buffer, drawing the
// same as their files; a model's textures from the folder the caller names.
#include <fstream>
#include <iterator>

#include "api_support.h"
#include "program_support.h"

namespace {

using apitest::Near;

// Loads models and shader programs from byte buffers and checks that they draw as they should. A
// model read from its file and from the same bytes in memory must give identical frames, and a
// texture must be looked up in the folder passed with the buffer. Programs are assembled from
// text, loaded as bytes, bound and recognised by the colour they write. Bad buffers must be
// refused without leaving a live handle behind.
const std::string kDemoDir = LANTERN_DEMO_DIR;
const std::string kFixtures = LANTERN_MODEL_FIXTURES;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened gives an empty string, so callers check for that. Binary mode
  // keeps the \r\n line ends as they are.
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class MemoryTest : public apitest::ApiTest {
 protected:
  // Sets target and camera anew on each call so that two frames can be compared, and returns a
  // copy of the pixels that the next call cannot overwrite. The checks are EXPECT because gtest's
  // ASSERT macros need a function returning void.
  std::vector<uint32_t> Frame(EngineHandle model) {
    EXPECT_EQ(SetDrawTarget(DRAW_TARGET_BACK_BUFFER), 0);
    EXPECT_EQ(SetCameraLookAt({400, 400, -400}, {0, 0, 0}), 0);
    EXPECT_EQ(ClearTarget(), 0);
    EXPECT_EQ(DrawModel(model), 0);
    return lantern::TheEngine().backBuffer.pixels;
  }
};

TEST_F(MemoryTest, ModelFromMemoryDrawsAsFromItsFile) {
  const std::string path = kDemoDir + "/NormalBox.mqo";
  const std::string bytes = ReadAll(path);
  ASSERT_FALSE(bytes.empty()) << path;
  EngineHandle fromFile = LoadModelFile(path.c_str());
  EngineHandle fromMemory = LoadModelFromMemory(bytes.data(), bytes.size(), nullptr);
  ASSERT_GE(fromFile, 1) << Log();
  ASSERT_GE(fromMemory, 1) << Log();
  const std::vector<uint32_t> a = Frame(fromFile), b = Frame(fromMemory);
  std::size_t lit = 0;
  // Counts the pixels that are not black; without this, two empty frames would pass as equal.
  for (uint32_t p : a) lit += p != 0;
  EXPECT_GT(lit, 5000u);
  EXPECT_TRUE(a == b);
}

TEST_F(MemoryTest, TexturesComeFromTheNamedFolder) {
  // The material is emissive only, so the lights do not alter the texture's colour. The quad
  // covers 440 x 280 pixels, so each texel of the 2 x 2 picture covers 220 x 140, and the top-left
  // one has its centre at (100 + 110, 100 + 70) = (210, 170).
  const std::string doc =
      "Metasequoia Document\r\nFormat Text Ver 1.1\r\n\r\nMaterial 1 {\r\n"
      "\t\"t\" col(1 1 1 1) dif(0) amb(0) emi(1) spc(0) power(0) tex(\"red2x2.png\")\r\n}\r\n"
      "Object \"o\" {\r\n\tvertex 4 {\r\n\t\t100 380 0\r\n\t\t540 380 0\r\n\t\t540 100 0\r\n\t\t100 100 0\r\n\t}\r\n"
      "\tface 1 {\r\n\t\t4 V(0 1 2 3) M(0) UV(0 0 1 0 1 1 0 1)\r\n\t}\r\n}\r\nEof\r\n";
  EngineHandle model = LoadModelFromMemory(doc.data(), doc.size(), kFixtures.c_str());
  ASSERT_GE(model, 1) << Log();
  ASSERT_EQ(ClearTarget(), 0);
  ASSERT_EQ(DrawModel(model), 0);
  // The centre of the top-left texel (red; its neighbours are not).
  EXPECT_TRUE(Near(Pixel(210, 170), {255, 0, 0}, 8)) << Log();
  // From another folder the texture is missing (logged), and the load still
  // succeeds as LoadModelFile's does, untextured.
  lines.clear();
  EngineHandle elsewhere = LoadModelFromMemory(doc.data(), doc.size(), dir.c_str());
  EXPECT_FALSE(lines.empty());
  if (elsewhere >= 1) {
    ASSERT_EQ(ClearTarget(), 0);
    ASSERT_EQ(DrawModel(elsewhere), 0);
    EXPECT_FALSE(Near(Pixel(210, 170), {255, 0, 0}, 8));
  }
}

TEST_F(MemoryTest, ProgramsFromMemoryDrawAsFromTheirFiles) {
  const std::vector<uint8_t> ps = apitest::Assembled("ps_2_0\nmov oC0, c30\n");
  // The vertex program multiplies by c0 to c3, which this test never sets: the rectangle lands in
  // its place only if the engine puts the transform there.
  const std::vector<uint8_t> vs =
      apitest::Assembled("vs_2_0\ndcl_position v0\nm4x4 oPos, v0, c0\nmov oD0, c40\n");
  EngineHandle p = LoadPixelProgramFromMemory(ps.data(), ps.size());
  EngineHandle v = LoadVertexProgramFromMemory(vs.data(), vs.size());
  ASSERT_GE(p, 1) << Log();
  ASSERT_GE(v, 1) << Log();
  EngineHandle rect = LoadRects("r.mqo", {{100, 100, 540, 380, 0, apitest::Material("m", 1, 1, 1, 1, 1, 0)}});
  const float colour[4] = {0.2f, 0.4f, 0.6f, 1};
  // The last argument counts registers of four floats, not single floats.
  ASSERT_EQ(SetShaderFloatConstants(SHADER_STAGE_PIXEL, 30, colour, 1), 0);
  ASSERT_EQ(EnableModelCustomShaders(1), 0);
  ASSERT_EQ(BindVertexProgram(v), 0);
  ASSERT_EQ(BindPixelProgram(p), 0);
  ASSERT_EQ(ClearTarget(), 0);
  ASSERT_EQ(DrawModel(rect), 0);
  // 0.2, 0.4 and 0.6 times 255 are 51, 102 and 153. The rectangle's own material is white, so this
  // colour can only come from c30.
  EXPECT_TRUE(Near(Pixel(320, 240), {51, 102, 153}));
  EXPECT_TRUE(Near(Pixel(50, 240), {0, 0, 0}));
}

TEST_F(MemoryTest, BadBuffersAreRefused) {
  const std::vector<uint8_t> ps = apitest::Assembled("ps_2_0\nmov oC0, c30\n");
  const std::string doc = apitest::Document({{0, 0, 10, 10, 0, apitest::Material("m", 1, 1, 1, 1, 1, 0)}});
  const uint8_t junk[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  lines.clear();
  // Taken before the refused loads and compared after them: a load that fails must not keep a
  // handle.
  const std::size_t live = lantern::TheEngine().handles.LiveCount();
  EXPECT_REFUSED(LoadPixelProgramFromMemory(ps.data(), 0), "LoadPixelProgramFromMemory: memory: the buffer is empty");
  EXPECT_REFUSED(LoadPixelProgramFromMemory(nullptr, 4), "no buffer given");
  // A valid pixel program, refused because it is handed to the vertex loader.
  EXPECT_REFUSED(LoadVertexProgramFromMemory(ps.data(), ps.size()), "LoadVertexProgramFromMemory: memory:");
  EXPECT_REFUSED(LoadPixelProgramFromMemory(junk, sizeof junk), "LoadPixelProgramFromMemory: memory: byte 0x");
  // One byte short, so the buffer no longer holds whole four-byte tokens.
  EXPECT_REFUSED(LoadPixelProgramFromMemory(ps.data(), ps.size() - 1), "LoadPixelProgramFromMemory");
  EXPECT_REFUSED(LoadModelFromMemory(doc.data(), 0, nullptr), "LoadModelFromMemory: the buffer is empty");
  EXPECT_REFUSED(LoadModelFromMemory(nullptr, 10, nullptr), "no buffer given");
  EXPECT_REFUSED(LoadModelFromMemory(doc.data(), doc.size() / 2, nullptr), "memory");
  EXPECT_EQ(lantern::TheEngine().handles.LiveCount(), live);
}

TEST(MemoryNotRunning, Refused) {
  // The pointer and size are in order, so neither a null nor an empty buffer accounts for the
  // refusals.
  const uint8_t b[4] = {};
  EXPECT_EQ(LoadPixelProgramFromMemory(b, 4), -1);
  EXPECT_EQ(LoadModelFromMemory(b, 4, nullptr), -1);
}

}  // namespace
