// Compiled programs give the interpreter's bits: every program of the shared
// corpus that the compiler takes, the demo's and the built-in programs, over
// pseudo-random constants, inputs and textures and batch sizes that leave a
// partial block of 8 lanes.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "interp_helpers.h"
#include "native_diff.h"

namespace lantern::shader {
namespace {

const std::string kCorpus = std::string(LANTERN_SHARED_DIR) + "/corpus/shaders/";
// Lantern's own programs, in the source tree above this file.
const std::string kSourceTree = [] {
  const std::string here = __FILE__;
  return here.substr(0, here.rfind('/')) + "/../../";
}();
const std::string kAssets = kSourceTree + "assets/shaders/";

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void ExpectSameBits(const std::shared_ptr<const PreparedProgram>& program, int& compiled) {
  bool any = false;
  for (int lanes : {4, 12, 64}) {
    for (uint64_t seed = 1; seed <= 6; ++seed) {
      bool hasCode = false;
      const std::string diff = testing::CompareExecutors(program, seed * 7919 + lanes, lanes, hasCode);
      EXPECT_EQ(diff, "") << "seed " << seed << ", " << lanes << " lanes";
      any = any || hasCode;
      if (!diff.empty()) return;
    }
  }
  if (any) ++compiled;
}

TEST(NativeCode, OwnProgramsAreCompiledAndAgreeBitForBit) {
  if (!detail::NativeCodeEnabled()) GTEST_SKIP() << "no compiled code on this processor or with LANTERN_JIT=0";
  int compiled = 0;
  const char* files[] = {"assets/shaders/NormalMesh_SpotLight_PhongVS.vsa",
                         "assets/shaders/NormalMesh_SpotLight_PhongPS.psa", "platform/device/shaders/builtin_vs.vsa",
                         "platform/device/shaders/builtin_ps.psa", "platform/device/shaders/builtin_ps_textured.psa"};
  for (const char* file : files) {
    SCOPED_TRACE(file);
    auto program = testing::Build(ReadText(kSourceTree + file));
    ASSERT_TRUE(program);
    EXPECT_TRUE(program->code().native) << "the compiler refuses one of Lantern's own programs";
    ExpectSameBits(program, compiled);
  }
  EXPECT_EQ(compiled, 5);
}

TEST(NativeCode, CorpusProgramsAgreeBitForBit) {
  if (!detail::NativeCodeEnabled()) GTEST_SKIP() << "no compiled code on this processor or with LANTERN_JIT=0";
  std::ifstream index(kCorpus + "index.tsv");
  if (!index) GTEST_SKIP() << "shared corpus not found at " << kCorpus;
  std::string line;
  std::getline(index, line);
  int compiled = 0, prepared = 0;
  while (std::getline(index, line)) {
    std::vector<std::string> cols;
    std::stringstream ss(line);
    std::string col;
    while (std::getline(ss, col, '\t')) cols.push_back(col);
    if (cols.size() < 4 || cols[3] == "0" || cols[3] == "-") continue;
    std::vector<uint8_t> bytes;
    std::string what;
    if (!ReadProgramFile(kCorpus + cols[0] + ".bin", kMaxProgramBytes, bytes, what)) continue;
    Program program;
    Problem problem;
    if (!DecodeProgram(bytes, program, problem)) continue;
    auto ready = PrepareProgram(program, what);
    if (!ready) continue;
    if (ready->ModelNumber() >= 200) ++prepared;  // shader model 1 stays with the interpreter
    SCOPED_TRACE(cols[0]);
    ExpectSameBits(ready, compiled);
  }
  // Most shader model 2 and 3 programs compile; flow control and relative addressing stay interpreted.
  EXPECT_GT(compiled, prepared / 2) << compiled << " of " << prepared << " compiled";
  std::printf("compiled %d of %d corpus programs of shader model 2 and 3\n", compiled, prepared);
}

// Inputs read where the caller keeps them give what copies into the context
// give; the interpreter refuses them (the caller then copies).
TEST(NativeCode, InputsReadInPlace) {
  if (!detail::NativeCodeEnabled()) GTEST_SKIP() << "no compiled code on this processor or with LANTERN_JIT=0";
  auto program = testing::Build(ReadText(kAssets + "NormalMesh_SpotLight_PhongPS.psa"));
  ASSERT_TRUE(program && program->code().native);
  constexpr int kLanes = 20;  // a partial last block of 8
  std::vector<float> values[2][4];
  for (int r = 0; r < 2; ++r)
    for (int c = 0; c < 4; ++c) {
      values[r][c].resize(24);
      for (int l = 0; l < 24; ++l) values[r][c][static_cast<std::size_t>(l)] = 0.1f * static_cast<float>(l - 7 * c + 3 * r);
    }
  std::vector<float> consts(32 * 4);
  for (std::size_t i = 0; i < consts.size(); ++i) consts[i] = 0.05f * static_cast<float>(i % 29) - 0.3f;
  const IoRegister* colour = program->FindOutput(DeclUsage::Color, 0);
  ASSERT_TRUE(colour);
  std::vector<float> results[2];
  for (int inPlace = 0; inPlace < 2; ++inPlace) {
    ExecutionContext context;
    context.Bind(program, 32);
    context.SetFloatConstants(0, consts);
    int r = 0;
    for (const IoRegister& io : program->Inputs()) {
      for (int c = 0; c < 4; ++c) {
        const float* lanes = values[r][c].data();
        if (inPlace) {
          ASSERT_TRUE(context.ReadInputFrom(io, c, lanes));
        } else {
          std::copy(lanes, lanes + kLanes, context.InputLanes(io, c));
        }
      }
      ++r;
    }
    ASSERT_TRUE(context.RunPixels(kLanes / 4));
    for (int c = 0; c < 4; ++c)
      results[inPlace].insert(results[inPlace].end(), context.OutputLanes(*colour, c), context.OutputLanes(*colour, c) + kLanes);
    detail::UseNativeCode(false);
    EXPECT_FALSE(context.ReadInputFrom(program->Inputs()[0], 0, values[0][0].data()));
    detail::UseNativeCode(true);
  }
  EXPECT_EQ(results[0], results[1]);
}

}  // namespace
}  // namespace lantern::shader
