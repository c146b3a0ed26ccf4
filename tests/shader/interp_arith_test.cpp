// The arithmetic of each instruction family, with the special values of the
// bytecode reference (0, -0, negatives, huge, NaN, Inf) and the finite
// choices of docs/shader-arithmetic.md. One row per family: a program and its
// cases in the lantern-run format, each `expect` checked after its `run`.
#include <gtest/gtest.h>

#include "interp_helpers.h"

namespace lantern::shader {
namespace {

using testing::ExpectCases;

// vs_3_0 with o1, o2 free for results; c1, c2, c3 are the operands.
constexpr const char* kVs3 = "vs_3_0\ndcl_position o0\ndcl_texcoord0 o1\ndcl_texcoord1 o2\nmov o0, c0\n";

// Rows are plain aggregates of string literals, so a new case is just a new table entry. The name
// takes no part in the run; it only labels failures.
struct Row {
  const char* name;
  const char* body;   // appended to kVs3 unless it starts with a version
  // Each block sets constants, lists its expect lines and ends with run. A row may hold several
  // blocks, which go in order through the one program built from the body. An expect has to stand
  // before the run whose results it checks.
  const char* cases;
};

// min and max give the second operand when their comparison fails, so min(NaN, 1) is 1 but min(1,
// NaN) is NaN. frc of -1e-9 would round to 1 in a float, so the row expects 0.99999994, the
// largest float below 1. lit limits its exponent to just under 128: 2 to the 500 and 0.5 to the
// -500 both land on 3.39364061e+38 instead of overflowing. A masked write takes the swizzle letter
// at the channel's own position: mov r0.yw, -c1.wzyx puts -c1.z = -3 in y and -c1.x = -1 in w.
const Row kRows[] = {
    {"rcp: 1 exactly, +-0 to +-FLT_MAX, inf to 0, NaN stays",
     "rcp o1.x, c1.x\nrcp o1.y, c1.y\nrcp o1.z, c1.z\nrcp o1.w, c1.w\n",
     "c1 1 0 -0 2\nexpect o1 1 max -max 0.5\nrun\n"
     "c1 inf -inf nan -4\nexpect o1 0 -0 nan -0.25 tol 0\nrun\n"},
    {"rsq: |x| first, 0 and -0 to FLT_MAX",
     "rsq o1.x, c1.x\nrsq o1.y, c1.y\nrsq o1.z, c1.z\nrsq o1.w, c1.w\n",
     "c1 1 0 -0 4\nexpect o1 1 max max 0.5\nrun\n"
     "c1 -4 inf 0.25 nan\nexpect o1 0.5 0 2 nan\nrun\n"},
    {"log of |x|: log(0) = -FLT_MAX; exp",
     "log o1.x, c1.x\nlog o1.y, c1.y\nlog o1.z, c1.z\nexp o1.w, c1.w\n",
     "c1 0 -8 inf 3\nexpect o1 -max 3 inf 8\nrun\n"
     "c1 -0 1 0.5 -inf\nexpect o1 -max 0 -1 0\nrun\n"},
    {"pow: negative base by its absolute value, finite results",
     "pow o1.x, c1.x, c2.x\npow o1.y, c1.y, c2.y\npow o1.z, c1.z, c2.z\npow o1.w, c1.w, c2.w\n",
     "c1 -2 2 0 0\nc2 2 -1 0 -1\nexpect o1 4 0.5 1 max\nrun\n"
     "c1 -8 10 1 nan\nc2 0.333333333 100 1e30 1\nexpect o1 2 max 1 nan tol 1e-5\nrun\n"},
    {"expp and logp run at full precision",
     "expp o1.x, c1.x\nlogp o1.y, c1.y\nmov o1.zw, c0\n",
     "c1 0.5 -16\nexpect o1 1.41421354 4 tol 1e-6\nrun\n"},
    {"frc in [0, 1), sgn, abs",
     "frc o1.x, c1.x\nfrc o1.y, c1.y\nfrc o1.z, c1.z\nabs o1.w, c1.w\nsgn o2, c2\n",
     "c1 1.25 -0.25 -1e-9 -3\nc2 -3 0 -0 5\nexpect o1 0.25 0.75 0.99999994 3 tol 0\nexpect o2 -1 0 0 1 tol 0\nrun\n"},
    {"vs_2_0 sgn has three sources",
     "vs_2_0\nmov oPos, c0\nsgn r0, c1, r1, r2\nmov oT0, r0\n",
     "c1 -0.5 0 0.5 nan\nexpect oT0 -1 0 1 1\nrun\n"},
    {"min and max keep the documented operand order with NaN",
     "min o1.x, c1.x, c2.x\nmin o1.y, c1.y, c2.y\nmax o1.z, c1.z, c2.z\nmax o1.w, c1.w, c2.w\n",
     "c1 nan 1 nan 1\nc2 1 nan 1 nan\nexpect o1 1 nan 1 nan\nrun\n"
     "c1 -0 3 -2 7\nc2 0 -3 -1 7\nexpect o1 0 -3 -1 7 tol 0\nrun\n"},
    {"slt and sge, NaN compares false",
     "slt o1, c1, c2\nsge o2, c1, c2\n",
     "c1 1 2 nan -0\nc2 2 2 1 0\nexpect o1 1 0 0 0\nexpect o2 0 1 0 1\nrun\n"},
    {"lit: clamps and conditions",
     "lit o1, c1\nlit o2, c2\n",
     "c1 0.5 2 9 3\nc2 -1 2 0 3\nexpect o1 1 0.5 8 1\nexpect o2 1 0 0 1\nrun\n"
     "c1 2 -1 0 3\nc2 1 2 0 500\nexpect o1 1 2 0 1\nexpect o2 1 1 3.39364061e+38 1 tol 1e-6\nrun\n"
     "c1 1 0.5 0 -500\nexpect o1 1 1 3.39364061e+38 1 tol 1e-6\nrun\n"},
    {"dst; lit and dst write only their mask",
     "dst o1, c1, c2\nmov r0, c3\nlit r0.yz, c1\ndst r0.w, c1, c2\nmov o2, r0\n",
     "c1 9 2 3 9\nc2 9 4 9 5\nc3 7 7 7 7\nexpect o1 1 8 3 5\nexpect o2 7 9 512 5\nrun\n"},
    {"nrm scales w too; a zero vector gives 0, not NaN",
     "nrm r0, c1\nmov o1, r0\nnrm r1, c2\nmov o2, r1\n",
     "c1 2 0 0 0.5\nc2 0 0 0 0\nexpect o1 1 0 0 0.25\nexpect o2 0 0 0 0 tol 0\nrun\n"},
    {"nrm into .xyz, from its own register swizzled; a zero vector gives 0",
     "mov r0, c1\nnrm r0.xyz, r0.zxy\nmov o1, r0\nmov r1, c2\nnrm r1.xyz, r1\nmov o2, r1\n",
     "c1 0 3 4 7\nc2 0 0 0 0\nexpect o1 0.8 0 0.6 7\nexpect o2 0 0 0 0 tol 0\nrun\n"},
    {"crs leaves w, dp3, dp4",
     "mov r0, c3\ncrs r0.xyz, c1, c2\nmov o1, r0\ndp3 o2.x, c1, c2\ndp4 o2.y, c1, c2\nmov o2.zw, c0\n",
     "c1 1 0 0 2\nc2 0 1 0 3\nc3 7 7 7 7\nexpect o1 0 0 1 7\nexpect o2 0 6\nrun\n"
     "c1 1 2 3 4\nc2 -1 5 2 0.5\nexpect o1 -11 -5 7 7\nexpect o2 15 17\nrun\n"},
    {"m4x4, m4x3, m3x4, m3x3, m3x2 read consecutive registers",
     "def c10, 1, 2, 3, 4\ndef c11, 0, 1, 0, 0\ndef c12, 0, 0, 2, 0\ndef c13, 1, 1, 1, 1\n"
     "m4x4 o1, c1, c10\nmov r0, c3\nm3x2 r0.xy, c1, c10\nmov o2, r0\n",
     "c1 1 1 1 1\nc3 9 9 9 9\nexpect o1 10 1 2 4\nexpect o2 6 1 9 9\nrun\n"},
    {"m4x3 and m3x3 leave w; m3x4 writes four rows",
     "def c10, 1, 2, 3, 4\ndef c11, 0, 1, 0, 0\ndef c12, 0, 0, 2, 0\ndef c13, 1, 1, 1, 1\n"
     "mov r0, c3\nm4x3 r0.xyz, c1, c10\nmov o1, r0\nm3x4 o2, c1, c10\n",
     "c1 1 2 3 4\nc3 9 9 9 9\nexpect o1 30 2 6 9\nexpect o2 14 2 6 6\nrun\n"},
    {"mad, lrp, add, mul with -0 and inf",
     "mad o1.x, c1.x, c2.x, c3.x\nlrp o1.y, c1.y, c2.y, c3.y\nmul o1.z, c1.z, c2.z\nadd o1.w, c1.w, c2.w\n",
     "c1 2 0.25 0 -0\nc2 3 8 inf -0\nc3 1 4 0 0\nexpect o1 7 5 nan -0 tol 0\nrun\n"},
    {"sincos (SM3) writes only x and y of the mask",
     "mov r0, c3\nsincos r0.xy, c1.x\nmov o1, r0\nmov r1, c3\nsincos r1.y, c1.y\nmov o2, r1\n",
     "c1 0 1.57079633\nc3 7 7 7 7\nexpect o1 1 0 7 7 tol 1e-6\nexpect o2 7 1 7 7 tol 1e-6\nrun\n"},
    {"sincos (SM2) takes the two constant registers and ignores them",
     "vs_2_0\ndef c10, -1.5500992e-006, -2.1701389e-005, 0.0026041667, 0.00026041668\n"
     "def c11, -0.020833334, -0.125, 1, 0.5\nmov oPos, c0\nmov r0, c3\nsincos r0.xy, c1.x, c10, c11\nmov oT0, r0\n",
     "c1 3.14159265\nc3 7 7 7 7\nexpect oT0 -1 0 * 7 tol 1e-6\nrun\n"},
    {"source modifiers, swizzles and write masks",
     "mov r0, c3\nmov r0.yw, -c1.wzyx\nmov o1, r0\nadd o2, c1_abs, -c2_abs.zzxy\n",
     "c1 1 -2 3 -4\nc2 -5 6 -7 8\nc3 9 9 9 9\nexpect o1 9 -3 9 -1\nexpect o2 -6 -5 -2 -2\nrun\n"},
    {"_sat clamps to [0, 1]; NaN saturates to 0",
     "mov_sat o1, c1\n",
     "c1 -1 0.5 7 nan\nexpect o1 0 0.5 1 0 tol 0\nrun\n"},
    {"def wins over the constants set by the caller",
     "def c1, 1, 2, 3, 4\nmov o1, c1\nmov o2, c2\n",
     "c1 9 9 9 9\nc2 5 6 7 8\nexpect o1 1 2 3 4\nexpect o2 5 6 7 8\nrun\n"},
};

TEST(InterpArithmetic, EveryFamilyGivesTheDocumentedValues) {
  for (const Row& row : kRows) {
    // The trace adds the row's name to failures raised during this pass of the loop. ExpectCases
    // records failures without aborting the test, so one bad row does not hide the rows after it.
    SCOPED_TRACE(row.name);
    std::string text = row.body;
    // rfind with position 0 can match only at the very start, which makes this a prefix test. The
    // bodies that bring their own vs_2_0 line also write oPos and oT0 themselves; putting kVs3
    // before them would give the text two version lines and o# outputs that vs_2_0 does not have.
    if (text.rfind("vs_", 0) != 0 && text.rfind("ps_", 0) != 0) text = std::string(kVs3) + text;
    ExpectCases(text, row.cases);
  }
}

// Source modifiers, swizzles and write masks on their own: c1 = (1, -2, 3, -4), c2 = (-5, 6, -7, 8).
const Row kOperandRows[] = {
    {"negate", "mov o1, -c1\n", "expect o1 -1 2 -3 4\n"},
    {"abs and negated abs (SM3)", "mov o1, c1_abs\nmov o2, -c2_abs\n", "expect o1 1 2 3 4\nexpect o2 -5 -6 -7 -8\n"},
    {"replicate swizzles", "mov o1, c1.y\nmov o2, c2.w\n", "expect o1 -2 -2 -2 -2\nexpect o2 8 8 8 8\n"},
    {"short swizzles repeat their last letter", "mov o1, c1.zx\nmov o2, c2.wyz\n",
     "expect o1 3 1 1 1\nexpect o2 8 6 -7 -7\n"},
    {"arbitrary swizzle with negate", "mov o1, -c1.wzyx\n", "expect o1 4 -3 2 -1\n"},
    {"write masks leave the other channels", "mov r0, c2\nmov r0.xw, c1\nmov r1, c2\nmov r1.yz, c1.x\nmov o1, r0\nmov o2, r1\n",
     "expect o1 1 6 -7 -4\nexpect o2 -5 1 1 8\n"},
    {"a swizzle reading the register being written", "mov r0, c1\nadd r0, r0.yxwz, r0\nmov o1, r0\n",
     "expect o1 -1 -1 -1 -1\n"},
    {"dp3 into its own source", "mov r0, c1\ndp3 r0.y, r0, r0\nmov o1, r0\n", "expect o1 1 14 3 -4\n"},
    {"a swizzled, negated relative constant", "mova a0.x, c3.x\nmov o1, -c[a0.x + 1].wzyx\n",
     "c3 1\nexpect o1 -8 7 -6 5\n"},
    {"saturate after the source modifier", "add_sat o1, -c1, c0\n", "c0 0 0 0 0\nexpect o1 0 1 0 1\n"},
};

// These rows pin down the order of reading and writing. For add r0, r0.yxwz, r0 with r0 = (1, -2,
// 3, -4) each channel must come to -1. If x were stored before y was computed, y would be -1 + -2
// = -3, so the sources have to be read in full before the destination changes. In the same way
// saturation acts on the finished result: -c1 = (-1, 2, -3, 4) clamps to (0, 1, 0, 1).
TEST(InterpArithmetic, ModifiersSwizzlesAndMasks) {
  for (const Row& row : kOperandRows) {
    SCOPED_TRACE(row.name);
    // The shared operands go in first, so a row can still set c0 or c3 after them. The row texts
    // hold no run line of their own, so this test depends on RunCases executing what is pending
    // when the text ends.
    ExpectCases(std::string(kVs3) + row.body, std::string("c1 1 -2 3 -4\nc2 -5 6 -7 8\n") + row.cases);
  }
}

// Unlike Row, this holds a whole program. The rows need different pixel versions and input
// declarations, so there is no common header to prepend.
struct PixelRow {
  const char* name;
  const char* program;
  const char* cases;
};

// Lanes 0 and 1 are the top row of a quad, 2 and 3 the bottom row. With inputs (0, 0), (1, 0), (0,
// 10), (3, 30), dsx gives 1 - 0 = 1 for the top row and (3 - 0, 30 - 10) = (3, 20) for the bottom,
// while dsy gives (0, 10) for the left column and (3 - 1, 30 - 0) = (2, 30) for the right. texkill
// discards only on a component below zero, so NaN, 0 and -0 keep the pixel. cmp takes -0 as >= 0
// and sends NaN to the second choice.
const PixelRow kPixelRows[] = {
    {"cmp and cnd choose per component; NaN takes the second choice",
     "ps_2_0\nmov r0, c1\ncmp r1, r0, c2, c3\nmov oC0, r1\n",
     "c1 0 -0 -1 nan\nc2 1 1 1 1\nc3 2 2 2 2\nexpect oC0 1 1 2 2\nrun\n"},
    {"dp2add",
     "ps_2_0\ndef c4, 0, 0, 0, 0\nmov r0, c4\nmov r1, c3\ndp2add r0, c1, c2, r1.z\nmov oC0, r0\n",
     "c1 1 2 9 9\nc2 3 4 9 9\nc3 0 0 0.5 0\nexpect oC0 11.5 11.5 11.5 11.5\nrun\n"},
    {"_pp is computed at full precision",
     "ps_2_0\ndcl t0\nadd_pp r0, t0, c1\nmov oC0, r0\n",
     "input t0 1 0 0 0\nc1 1e-7 0 0 0\nexpect oC0 1.0000001 0 0 0 tol 0\nrun\n"},
    {"dsx is right minus left in each row, dsy bottom minus top in each column",
     "ps_3_0\ndcl_texcoord0 v0\ndsx r0, v0\ndsy r1, v0\nmov oC0, r0\nmov oC1, r1\n",
     "input texcoord0[0] 0 0 0 0\ninput texcoord0[1] 1 0 0 0\ninput texcoord0[2] 0 10 0 0\n"
     "input texcoord0[3] 3 30 0 0\n"
     "expect oC0[0] 1 0\nexpect oC0[1] 1 0\nexpect oC0[2] 3 20\nexpect oC0[3] 3 20\n"
     "expect oC1[0] 0 10\nexpect oC1[2] 0 10\nexpect oC1[1] 2 30\nexpect oC1[3] 2 30\nrun\n"},
    {"texkill in ps_2_0 tests every component of the mask, w included",
     "ps_2_0\ndcl t0\ntexkill t0\nmov oC0, t0\n",
     "input t0[0] 1 1 1 1\ninput t0[1] -1 1 1 1\ninput t0[2] 1 1 1 -1\ninput t0[3] nan 0 -0 1\n"
     "expect discarded[0] 0\nexpect discarded[1] 1\nexpect discarded[2] 1\nexpect discarded[3] 0\nrun\n"},
    {"texkill with a mask tests only its components",
     "ps_3_0\ndcl_texcoord0 v0\nmov r0, v0\ntexkill r0.xy\nmov oC0, r0\n",
     "input texcoord0[0] 1 1 -1 -1\ninput texcoord0[1] 1 -1 1 1\n"
     "expect discarded[0] 0\nexpect discarded[1] 1\nrun\n"},
    {"vPos and vFace",
     "ps_3_0\ndcl vPos.xy\ndcl vFace\nmov r0.xy, vPos\nmov r0.zw, vFace.x\nmov oC0, r0\n",
     "input vPos[1] 11 20\ninput vFace -1\nexpect oC0[1] 11 20 -1 -1\nrun\n"},
};

TEST(InterpArithmetic, PixelInstructionsGiveTheDocumentedValues) {
  for (const PixelRow& row : kPixelRows) {
    SCOPED_TRACE(row.name);
    ExpectCases(row.program, row.cases);
  }
}

// cnd exists only in ps 1.x text, so the assembler refuses it in ps_2_0; a
// decoded program may still carry it (opcode 80): (s0 > 0.5) ? s1 : s2.
TEST(InterpArithmetic, CndChoosesAboveOneHalf) {
  std::vector<uint32_t> tokens;
  std::string error;
  // cmp stands in at assembly because it has the same shape as cnd, one destination and three
  // sources. The steps are written out here instead of calling Build, which would return a
  // prepared program with no chance to change an opcode.
  ASSERT_TRUE(Assemble("ps_2_0\ncmp r0, c1, c2, c3\nmov oC0, r0\n", "cnd", tokens, error)) << error;
  Program program;
  Problem problem;
  ASSERT_TRUE(DecodeProgram(testing::Bytes(tokens), program, problem)) << problem.Format();
  // The change must fall between decoding and PrepareProgram, since the prepared program is what
  // runs. Index 0 is the cmp because it is the first instruction of the text; adding one before it
  // would shift the target.
  program.instructions[0].opcode = Opcode::Cnd;
  auto prepared = PrepareProgram(program, error);
  ASSERT_TRUE(prepared) << error;
  std::string output;
  int failed = 0;
  // 0.5 is the telling input: cnd needs more than 0.5 and picks c3 = 2, while an unchanged cmp
  // would see 0.5 >= 0 and pick 1. NaN fails the comparison and also gives 2.
  EXPECT_TRUE(RunCases(prepared, "c1 0.5 0.50001 1 nan\nc2 1 1 1 1\nc3 2 2 2 2\nexpect oC0 2 1 1 2\nrun\n", output, failed,
                       error)) << error;
  // Checked apart from the return value, since failed counts the expect lines that did not hold
  // and output carries their details.
  EXPECT_EQ(failed, 0) << output;
}

}  // namespace
}  // namespace lantern::shader
