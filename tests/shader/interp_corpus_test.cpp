// Programs from the shared corpus (real token streams run on Windows drivers
// by Wine's tests): known results where the tests' own values give them, and
// every shader model 2/3 program prepared and run for containment.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "interp_helpers.h"

namespace lantern::shader {
namespace {

const std::string kCorpus = std::string(LANTERN_SHARED_DIR) + "/corpus/shaders/";

bool CorpusPresent() {
  std::ifstream index(kCorpus + "index.tsv");
  return static_cast<bool>(index);
}

std::shared_ptr<const PreparedProgram> LoadCorpus(const std::string& id, std::string& what) {
  std::vector<uint8_t> bytes;
  if (!ReadProgramFile(kCorpus + id + ".bin", kMaxProgramBytes, bytes, what)) return nullptr;
  Program program;
  Problem problem;
  if (!DecodeProgram(bytes, program, problem)) {
    what = problem.Format();
    return nullptr;
  }
  return PrepareProgram(program, what);
}

struct Vector {
  const char* id;
  const char* cases;
};

// Expected values: the reference sheet's account of each test (sgn_test, test_mova,
// test_nrm_instruction, unbound_sampler_test) or arithmetic on the program's own defs.
const Vector kVectors[] = {
    {"wine-d3d9-tests/d3d9-visual-sgn_test-shader_code-L14584", "expect oD0 0.5 0 1 1\n"},
    {"wine-d3d9-tests/d3d9-visual-test_mova-mova_test-L1973",
     "c7 -2.4\nexpect oD0 1 1 0 1\nrun\nc7 -1.6\nexpect oD0 1 1 0 1\nrun\nc7 -0.4\nexpect oD0 0 1 1 1\nrun\n"
     "c7 0.4\nexpect oD0 0 1 1 1\nrun\nc7 1.6\nexpect oD0 1 0 1 1\nrun\nc7 2.4\nexpect oD0 1 0 1 1\nrun\n"},
    {"wine-d3d9-tests/d3d9-visual-test_nrm_instruction-vs_code-L26229",
     "input texcoord1 2 0 0 0.5\nexpect o3 1 0 0 0.25\nrun\ninput texcoord1 0 0 0 0\nexpect o3 0 0 0 0\nrun\n"},
    {"wine-d3d9-tests/d3d9-visual-nested_loop_test-shader_code-L8067", "expect oC0 0.5 0 0 1\n"},
    {"wine-d3d9-tests/d3d9-visual-dp2add_ps_test-shader_code_dp2add-L7405", "expect oC0 0.5 0.5 0.5 1\n"},
    {"wine-d3d9-tests/d3d9-visual-unbound_sampler_test-ps_code-L17398", "expect oC0 0 0 0 1\n"},
    {"wine-d3d9-tests/d3d9-visual-unbound_sampler_test-ps_code_cube-L17407", "expect oC0 0 0 0 1\n"},
    {"wine-d3d9-tests/d3d9-visual-unbound_sampler_test-ps_code_volume-L17416", "expect oC0 0 0 0 1\n"},
    {"wine-d3d9-tests/d3d9-visual-loop_index_test-shader_code-L14459",
     "c0 1 0 0 0\nc1 0 1 0 0\nc2 0 0 1 0\nc3 0 0 0 1\nc4 5 5 5 5\ni0 3 0 1 0\nexpect oD0 1 1 1 1\nrun\n"
     "i0 2 1 2 0\nexpect oD0 6 5 6 5\nrun\n"},
    // Components the program leaves unwritten (test_uninitialized_varyings): diffuse 1, specular 0,
    // texture coordinates (0, 0, 0, 1).
    {"wine-d3d9-tests/d3d9-visual-test_uninitialized_varyings-vs2_partial_code-L22803",
     "expect oD0 0.5 1 1 1\nexpect oD1 0.5 0 0 0\nexpect oT0 0.5 0 0 1\n"},
    {"wine-d3d9-tests/d3d9-visual-test_uninitialized_varyings-vs3_partial_code-L22822",
     "expect o1 0.5 1 1 1\nexpect o2 0.5 0 0 0\nexpect o3 0.5 0 0 1\n"},
    {"wine-d3d9-tests/d3d9-visual-test_dsy-ps_code-L24439",
     "input color0[0] 0 0 0 0\ninput color0[2] 0.25 0 0 0\ninput color0[1] 0 0 0 0\ninput color0[3] 0.25 0 0 0\n"
     "expect oC0 60.5 0.5 0.5 0.5\nrun\n"},
};

TEST(InterpCorpus, ProgramsGiveTheResultsTheirTestsExpect) {
  if (!CorpusPresent()) GTEST_SKIP() << "shared corpus not found at " << kCorpus;
  for (const Vector& v : kVectors) {
    SCOPED_TRACE(v.id);
    std::string what;
    auto program = LoadCorpus(v.id, what);
    ASSERT_TRUE(program) << what;
    std::string output, error;
    int failed = 0;
    EXPECT_TRUE(RunCases(program, v.cases, output, failed, error)) << error;
    EXPECT_EQ(failed, 0) << output;
  }
}

// Every program of shader model 2.x/3.0 with tokens that the runtime accepted
// (runtime, assembled, d3dx-parsed) decodes, prepares and runs a batch of
// non-trivial inputs without leaving its register files.
TEST(InterpCorpus, EveryModel2And3ProgramPreparesAndRuns) {
  if (!CorpusPresent()) GTEST_SKIP() << "shared corpus not found at " << kCorpus;
  int ran = 0;
  for (const std::vector<std::string>& cols : testing::CorpusIndexRows(kCorpus)) {
    if (cols.size() < 4) continue;
    const std::string& id = cols[0];
    const std::string& profile = cols[1];
    const std::string& kind = cols[2];
    if (profile.find("_2_") == std::string::npos && profile.find("_3_") == std::string::npos) continue;
    if (kind != "runtime" && kind != "assembled" && kind != "d3dx-parsed") continue;
    SCOPED_TRACE(id);
    std::vector<uint8_t> bytes;
    std::string what;
    ASSERT_TRUE(ReadProgramFile(kCorpus + id + ".bin", kMaxProgramBytes, bytes, what)) << what;
    Program program;
    Problem problem;
    if (!DecodeProgram(bytes, program, problem)) {
      // A few d3dx blobs carry deliberately broken tables; the runtime ones must decode.
      EXPECT_NE(kind, "runtime") << problem.Format();
      continue;
    }
    auto prepared = PrepareProgram(program, what);
    if (kind == "runtime") {
      ASSERT_TRUE(prepared) << what;
    } else if (!prepared) {
      continue;  // assembled with validation off (e.g. vs_3_0-14): may be refused
    }
    ExecutionContext context;
    context.Bind(prepared, 16);
    std::vector<float> c(256 * 4);
    for (std::size_t i = 0; i < c.size(); ++i) c[i] = static_cast<float>(i % 7) - 2.5f;
    context.SetFloatConstants(0, c);
    const int32_t ints[16 * 4] = {3, 1, 1, 0, 2, 0, 2, 0, 4, 0, 1, 0, 1, 0, 0, 0};
    context.SetIntConstants(0, ints);
    for (const IoRegister& io : prepared->Inputs())
      for (int comp = 0; comp < 4; ++comp) {
        float* lanes = context.InputLanes(io, comp);
        for (int l = 0; l < context.LaneCapacity(); ++l) lanes[l] = 0.25f * static_cast<float>(l - comp);
      }
    if (prepared->stage() == Stage::Pixel) {
      context.RunPixels(4);
    } else {
      context.RunVertices(16);
    }
    ++ran;
  }
  EXPECT_GT(ran, 150);
}

}  // namespace
}  // namespace lantern::shader
