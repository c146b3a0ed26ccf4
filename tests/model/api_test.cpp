// LoadModelFile through the public API: handles, refusals, release.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include "engine/engine.h"
#include "lantern.h"
#include "model/model.h"
#include "test_support.h"

namespace {

using namespace modeltest;

// Each test starts the engine itself, once its environment and files are ready, and TearDown ends
// it even after a failed ASSERT or a skip. EndEngine therefore also runs when the engine was never
// started or the test has already ended it.
class Api : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before the body reaches StartEngine; the last argument, 1, replaces a value already in
    // the environment.
    setenv("LANTERN_HEADLESS", "1", 1);
    setenv("LANTERN_VSYNC", "0", 1);
  }
  void TearDown() override { EndEngine(); }
};

TEST_F(Api, LoadModelFileGivesAModelHandle) {
  if (!CorpusPresent()) GTEST_SKIP() << "shared corpus not found at " << kCorpus;
  EXPECT_EQ(LoadModelFile((kCorpus + "/wanwan_cube.mqo").c_str()), -1) << "the library is not running";
  ASSERT_EQ(StartEngine(), 0);
  EngineHandle handle = LoadModelFile((kCorpus + "/wanwan_cube.mqo").c_str());
  ASSERT_GT(handle, 0);
  auto* model = lantern::TheEngine().handles.Get<lantern::model::Model>(handle, lantern::HandleKind::Model);
  ASSERT_NE(model, nullptr);
  // Two triangles for each of the cube's six sides: 12 x 3 = 36 indices.
  EXPECT_EQ(model->mesh.indices.size(), 36u);
  EXPECT_EQ(ReleaseHandle(handle), 0);
  // The model was the only handle made since StartEngine, so a count above zero means the release
  // left something behind.
  EXPECT_EQ(lantern::TheEngine().handles.LiveCount(), 0u);
}

TEST_F(Api, FailedLoadsLogOneLineAndLeaveNothing) {
  ASSERT_EQ(StartEngine(), 0);
  // Capturing begins after StartEngine, so lines logged during start-up stay out of the exact
  // count below.
  LogCapture log;
  std::size_t live = lantern::TheEngine().handles.LiveCount();
  EXPECT_EQ(LoadModelFile((kFixtures + "/no-such-model.mqo").c_str()), -1);
  EXPECT_EQ(LoadModelFile((kFixtures + "/red2x2.png").c_str()), -1);
  EXPECT_EQ(LoadModelFile(kFixtures.c_str()), -1);
  // Only the count of four covers this call's line; its wording is not checked.
  EXPECT_EQ(LoadModelFile(nullptr), -1);
  // Has to be an ASSERT, because the checks below index into the lines.
  ASSERT_EQ(log.lines.size(), 4u) << log.All();
  EXPECT_NE(log.lines[0].find("LoadModelFile: " + kFixtures + "/no-such-model.mqo: cannot be opened"), std::string::npos);
  EXPECT_NE(log.lines[1].find("red2x2.png:1: not a Metasequoia document"), std::string::npos);
  EXPECT_NE(log.lines[2].find("is not a regular file"), std::string::npos);
  EXPECT_EQ(lantern::TheEngine().handles.LiveCount(), live);
}

// A fresh folder of this run's own (several suites may run at once).
std::string FreshFolder(const std::string& name) {
  // mkdtemp overwrites the six X's in place, so this string is first the template and then the
  // folder's name. On failure the test is marked failed, but the string is still returned.
  std::string pattern = ::testing::TempDir() + "/lantern-" + name + "-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed for " << pattern;
  return pattern;
}

// Bytes this process has read so far (the kernel's count).
long long BytesRead() {
  // The file holds pairs such as "rchar: 1234", and >> splits at white space, so the key keeps its
  // colon. If the file can't be opened or lacks the key, the result is -1. The counter includes
  // reads served from the page cache.
  std::ifstream io("/proc/self/io");
  std::string key;
  long long value = 0;
  while (io >> key >> value) {
    if (key == "rchar:") return value;
  }
  return -1;
}

// A 2 GB sparse file is refused by its size, before anything is read.
TEST_F(Api, AnOversizedModelIsRefusedBeforeItIsRead) {
  const std::string folder = FreshFolder("sparse");
  const std::string path = folder + "/sparse.mqo";
  {
    // A proper first line rules out a refusal for the wrong signature. The temporary stream closes
    // at the end of the statement, so the text is on file before the resize.
    std::ofstream(path, std::ios::binary) << "Metasequoia Document\r\n";
  }
  // The shift is done in uintmax_t because 2 << 30 = 2147483648 does not fit a 32-bit int.
  std::filesystem::resize_file(path, std::uintmax_t{2} << 30);
  ASSERT_EQ(StartEngine(), 0);
  LogCapture log;
  const long long before = BytesRead();
  if (before < 0) GTEST_SKIP() << "/proc/self/io is not readable here";
  EXPECT_EQ(LoadModelFile(path.c_str()), -1);
  // The 1 MiB allowance leaves room for incidental reads, such as that of /proc/self/io itself,
  // yet is far below the file's 2 GiB.
  EXPECT_LT(BytesRead() - before, 1 << 20) << "bytes read before the refusal";
  // Removed before the ASSERT, which would leave the function on failure and keep the folder.
  std::filesystem::remove_all(folder);
  ASSERT_EQ(log.lines.size(), 1u) << log.All();
  EXPECT_NE(log.lines[0].find("LoadModelFile: " + path + ": larger than 256 MB; not read"), std::string::npos)
      << log.All();
}

// A model file in a fresh folder whose materials name the given texture paths.
std::string WriteTexturedModel(const std::string& folder, const std::string& name, const std::vector<std::string>& texs) {
  // The texture at index i becomes material "m<i>", so material order follows the argument. The
  // single face uses M(0); further materials are declared but used by no face.
  std::string text = "Metasequoia Document\r\nFormat Text Ver 1.0\r\n\r\nMaterial " + std::to_string(texs.size()) + " {\r\n";
  for (std::size_t i = 0; i < texs.size(); ++i) text += "\t\"m" + std::to_string(i) + "\" tex(\"" + texs[i] + "\")\r\n";
  text += "}\r\nObject \"o\" {\r\n\tvertex 3 {\r\n\t\t0 0 0\r\n\t\t0 1 0\r\n\t\t1 0 0\r\n\t}\r\n\tface 1 {\r\n"
          "\t\t3 V(0 1 2) M(0) UV(0 0 0 1 1 0)\r\n\t}\r\n}\r\nEof\r\n";
  std::filesystem::create_directories(folder);
  const std::string path = folder + "/" + name;
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

// Looks the handle up in the running engine, so the result is for use before the model is released
// or the engine ended.
const lantern::model::Model* ModelOf(EngineHandle handle) {
  return lantern::TheEngine().handles.Get<lantern::model::Model>(handle, lantern::HandleKind::Model);
}

// A corrupt PNG the decoder refuses without a reason of its own (in a fresh
// process, where no earlier image left one): the model loads, the material
// is drawn untextured, and the line says so.
TEST_F(Api, ATextureRefusedWithoutAReasonLeavesTheMaterialUntextured) {
  const std::string folder = FreshFolder("no-reason");
  const std::string path = WriteTexturedModel(folder, "m.mqo", {kFixtures + "/no-reason.png"});
  ASSERT_EQ(StartEngine(), 0);
  LogCapture log;
  const EngineHandle handle = LoadModelFile(path.c_str());
  ASSERT_GT(handle, 0) << log.All();
  EXPECT_TRUE(ModelOf(handle)->mesh.textures.empty());
  // A material's texture is an index into mesh.textures, with -1 for none.
  EXPECT_EQ(ModelOf(handle)->mesh.materials[0].texture, -1);
  EXPECT_TRUE(log.Has("no-reason.png\": cannot be decoded (not a decodable image); drawn untextured")) << log.All();
  std::filesystem::remove_all(folder);
}

// One file named in many spellings, and through a link, is decoded once.
TEST_F(Api, ATextureIsSharedByTheFileNotTheSpelling) {
  const std::string folder = FreshFolder("spellings");
  // The folder stays empty but must exist: the system resolves "sub/../big.png" by way of sub.
  std::filesystem::create_directories(folder + "/sub");
  std::filesystem::copy_file(kFixtures + "/green1024x512.png", folder + "/big.png");
  std::filesystem::create_symlink(folder + "/big.png", folder + "/link.png");
  std::vector<std::string> spellings = {"big.png", "./big.png", "sub/../big.png", ".//big.png", "link.png",
                                        folder + "/big.png", "sub\\..\\big.png"};
  std::string dots;
  // The prefix grows by one "./" a turn, from "./big.png" to forty of them, which makes 47
  // spellings with the seven above.
  for (int i = 0; i < 40; ++i) spellings.push_back((dots += "./") + "big.png");
  const std::string path = WriteTexturedModel(folder, "many.mqo", spellings);
  ASSERT_EQ(StartEngine(), 0);
  LogCapture log;
  EngineHandle handle = LoadModelFile(path.c_str());
  ASSERT_GT(handle, 0) << log.All();
  const lantern::model::Model* model = ModelOf(handle);
  ASSERT_NE(model, nullptr);
  EXPECT_EQ(model->mesh.textures.size(), 1u) << log.All();
  ASSERT_EQ(model->mesh.materials.size(), spellings.size());
  for (const auto& material : model->mesh.materials) EXPECT_EQ(material.texture, 0) << material.name;
  EXPECT_TRUE(log.lines.empty()) << log.All();
  std::filesystem::remove_all(folder);
}

// Decoded textures share one budget per engine (LANTERN_TEXTURE_BUDGET, MiB):
// past it a texture is refused with a line and its material drawn
// untextured; a released model gives its share back.
TEST_F(Api, DecodedTexturesHaveOneBudget) {
  const std::string folder = FreshFolder("budget");
  const std::string big = kFixtures + "/green1024x512.png";  // 2 MiB decoded
  const std::string path = WriteTexturedModel(folder, "one.mqo", {big});
  // Room for one 2 MiB texture but not two: after the first load 3 - 2 = 1 MiB is left. It is set
  // before StartEngine, and the engine is restarted below for the next value.
  setenv("LANTERN_TEXTURE_BUDGET", "3", 1);
  ASSERT_EQ(StartEngine(), 0);
  LogCapture log;
  EngineHandle first = LoadModelFile(path.c_str());
  // The same file again: sharing holds within one model, so a second model needs its own 2 MiB and
  // is refused them.
  EngineHandle second = LoadModelFile(path.c_str());
  ASSERT_GT(first, 0);
  ASSERT_GT(second, 0);
  EXPECT_EQ(ModelOf(first)->mesh.textures.size(), 1u) << log.All();
  EXPECT_TRUE(ModelOf(second)->mesh.textures.empty());
  EXPECT_EQ(ModelOf(second)->mesh.materials[0].texture, -1);
  ASSERT_EQ(log.lines.size(), 1u) << log.All();
  EXPECT_NE(log.lines[0].find("LoadModelFile: " + path + ": texture \"" + big +
                              "\": 1024 x 512 pixels take 2 MiB decoded, more than the 1 MiB left of the texture "
                              "budget; drawn untextured"),
            std::string::npos)
      << log.All();
  // Returns the first model's 2 MiB, so the third load finds 3 MiB free again and gets its
  // texture.
  EXPECT_EQ(ReleaseHandle(first), 0);
  EngineHandle third = LoadModelFile(path.c_str());
  ASSERT_GT(third, 0);
  EXPECT_EQ(ModelOf(third)->mesh.textures.size(), 1u) << log.All();
  EndEngine();

  // 0: no texture is decoded.
  setenv("LANTERN_TEXTURE_BUDGET", "0", 1);
  ASSERT_EQ(StartEngine(), 0);
  EngineHandle none = LoadModelFile(path.c_str());
  ASSERT_GT(none, 0);
  EXPECT_TRUE(ModelOf(none)->mesh.textures.empty());
  EndEngine();
  // The environment belongs to the whole process, so a budget of 0 would carry over to later
  // tests.
  unsetenv("LANTERN_TEXTURE_BUDGET");
  std::filesystem::remove_all(folder);
}

}  // namespace
