// The lantern-run case format: the fixtures in interp_cases/ (a program and
// its cases each) hold, and malformed case lines are refused with the line
// and the reason.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "interp_helpers.h"

namespace lantern::shader {
namespace {

// Feeds program text and case text to RunCases and checks its three results: the returned flag,
// the count of failed expectations and the messages. The fixtures are found beside this source
// file through __FILE__, so they must still be there when the test runs. Valid scripts must return
// true even when a value is wrong; scripts with a bad line must return false with an exact
// message.
std::string CasesDir() {
  std::string file = __FILE__;
  return file.substr(0, file.find_last_of('/')) + "/interp_cases/";
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // An ASSERT cannot be used in a function that returns a value, so a missing file is recorded as
  // a failure and the caller goes on with empty text.
  EXPECT_TRUE(in) << path;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(InterpRunner, FixturesHold) {
  for (const char* name : {"phong.psa", "transform.vsa"}) {
    SCOPED_TRACE(name);
    const std::string base = CasesDir() + name;
    auto program = testing::Build(ReadText(base));
    ASSERT_TRUE(program);
    std::string output, error;
    int failed = 0;
    // Dropping four characters removes .psa or .vsa, so phong.psa is paired with phong.txt.
    EXPECT_TRUE(RunCases(program, ReadText(base.substr(0, base.size() - 4) + ".txt"), output, failed, error)) << error;
    EXPECT_EQ(failed, 0) << output;
    // A case file that never ran anything would also have no failures; this rules that out.
    EXPECT_NE(output.find("run 1\n"), std::string::npos);
  }
}

TEST(InterpRunner, FailedExpectationsAreCountedAndShown) {
  auto program = testing::Build("ps_2_0\nmov oC0, c0\n");
  ASSERT_TRUE(program);
  std::string output, error;
  int failed = 0;
  EXPECT_TRUE(RunCases(program, "c0 1 2 3 4\nexpect oC0[1] 1 2 3 5\nexpect oC0 * * 3\nrun\n", output, failed, error));
  // The third line passes: the stars skip x and y, and the unnamed w is not compared.
  EXPECT_EQ(failed, 1);
  EXPECT_NE(output.find("line 2: expect failed: oC0[1]: got 1 2 3 4, want 1 2 3 5"), std::string::npos) << output;
}

TEST(InterpRunner, MalformedLinesNameTheLineAndTheFault) {
  auto program = testing::Build("ps_2_0\ndcl t0\ndcl_2d s0\ntexld r0, t0, s0\nmov oC0, r0\n");
  ASSERT_TRUE(program);
  // Where a row has two lines the first is valid, so the 2 in its message shows that lines are
  // counted.
  const struct {
    const char* cases;
    const char* error;
  } rows[] = {
      {"bogus 1", "line 1: unknown line 'bogus'"},
      {"c0 1\ninput texcoord5 1", "line 2: the program declares no input texcoord5"},
      {"texture s0 2d 2x2 ff0000ff", "line 1: expected 4 texels, got 1"},
      {"texture s0 2d 1x1 red", "line 1: texel red is not RRGGBBAA hex"},
      {"texture s0 2d v8u8 1x1 ff0000ff", "line 1: texel ff0000ff is not UUVV hex"},
      {"texture s0 cube q8w8v8u8", "line 1: texture sN TYPE q8w8v8u8 SIZE texels..."},
      {"texture s0 2d v8u8 1x1 0000\nlevel s0 1x1 ff0000ff", "line 2: texel ff0000ff is not UUVV hex"},
      {"state s0 lscale big", "line 1: state lscale takes a number"},
      {"expect oC3 1", "line 1: the program writes no output oC3"},
      {"lanes 3", "line 1: a pixel program runs whole quads: use quads"},
      {"quads 0", "line 1: quads must be 1 to 256"},
      {"state s0 filter cubic", "line 1: filter must be none, point or linear"},
      {"input t0[5000] 1", "line 1: bad lane in t0[5000]"},
      {"c0 1 2 x", "line 1: bad number x"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.cases);
    std::string output, error;
    int failed = 0;
    EXPECT_FALSE(RunCases(program, row.cases, output, failed, error));
    // The whole message is compared, so rewording one in the runner means changing its row here.
    EXPECT_EQ(error, row.error);
  }
}

}  // namespace
}  // namespace lantern::shader
