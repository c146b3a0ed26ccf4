// Compiled programs give the interpreter's bits: every program of the shared
// corpus that the compiler takes, the demo's and the built-in programs, over
// pseudo-random constants, inputs and textures and batch sizes that leave a
// partial block, compiled 16 lanes to a block (AVX-512, where the processor
// has it) and 8 (AVX2).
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
  for (int lanes : {4, 12, 36, 64}) {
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

// Each test of this fixture runs with programs compiled 16 lanes to a block and 8.
class NativeCodeAt : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    if (!detail::NativeCodeEnabled()) GTEST_SKIP() << "no compiled code on this processor or with LANTERN_JIT=0";
    if (detail::UseNativeLanes(GetParam()) != GetParam()) GTEST_SKIP() << "no AVX-512 on this processor";
  }
  void TearDown() override { detail::UseNativeLanes(16); }
};
INSTANTIATE_TEST_SUITE_P(Lanes, NativeCodeAt, ::testing::Values(16, 8));

TEST_P(NativeCodeAt, OwnProgramsAreCompiledAndAgreeBitForBit) {
  int compiled = 0;
  const char* files[] = {"assets/shaders/NormalMesh_SpotLight_PhongVS.vsa",
                         "assets/shaders/NormalMesh_SpotLight_PhongPS.psa", "platform/device/shaders/builtin_vs.vsa",
                         "platform/device/shaders/builtin_ps.psa", "platform/device/shaders/builtin_ps_textured.psa",
                         "platform/device/shaders/builtin_vs_lights.vsa"};
  for (const char* file : files) {
    SCOPED_TRACE(file);
    auto program = testing::Build(ReadText(kSourceTree + file));
    ASSERT_TRUE(program);
    EXPECT_TRUE(program->code().native) << "the compiler refuses one of Lantern's own programs";
    ExpectSameBits(program, compiled);
  }
  EXPECT_EQ(compiled, 6);
}

// Flow control, predication and relative addressing, with lanes taking different paths within
// a block of 8, loops cut by the instruction limit and indices outside their register files.
struct FlowRow {
  const char* name;
  const char* text;
};

const FlowRow kFlowRows[] = {
    {"divergent if/else inside rep, break_ge, nested ifs",
     "vs_3_0\ndcl_position o0\ndcl_texcoord0 o1\ndcl_texcoord0 v0\nmov o0, c0\nmov r0, c0\nrep i0\n"
     "if_lt v0.x, c1.x\nadd r0.x, r0.x, c2.x\nif_ge v0.y, r0.x\nbreak\nelse\nmul r0.y, r0.y, c2.y\nendif\n"
     "else\nadd r0.z, r0.z, v0.z\nbreak_ge r0.z, c3.x\nendif\nadd r0.w, r0.w, c1.w\nendrep\nmov o1, r0\n"},
    {"nested loops: aL, c[aL] inside and outside the file, negative steps, counts from the caller",
     "vs_3_0\ndcl_position o0\ndcl_texcoord0 o1\ndcl_texcoord0 v0\ndefi i3, 40, 250, -7, 0\n"
     "defi i4, 30, 200, 100, 0\nmov o0, c0\nmov r0, c0\nloop aL, i0\nadd r0.x, r0.x, c[aL + 3].y\nmov r0.xyz, r0.zxy\n"
     "loop aL, i1\nmad r0.y, r0.y, c[aL].x, v0.y\nendloop\nadd r0.z, r0.z, c[aL].z\nendloop\n"
     "loop aL, i3\nadd r0.w, r0.w, c[aL + 7900].w\nendloop\nloop aL, i4\nadd r0.x, r0.x, c[aL].x\nendloop\n"
     "mov o1, r0\n"},
    {"c[aL] and v[aL] across the ends of their files",
     "vs_3_0\ndcl_position o0\ndcl_texcoord0 o1\ndcl_texcoord0 v0\ndcl_texcoord1 v1\ndefi i0, 40, 250, 1, 0\n"
     "defi i1, 20, 0, 1, 0\nmov r0, c0\nmov r1, c0\nloop aL, i0\nadd r0, r0, c[aL + 7922]\nendloop\n"
     "loop aL, i1\nadd r1, r1, v[aL]\nendloop\nmov o0, r0\nmov o1, r1\n"},
    {"c[a0 + n] per lane: inside, outside, far outside and NaN; matrices by a0",
     "vs_2_0\ndcl_position v0\ndcl_texcoord0 v1\nmul r0, v1, c200\nmova a0, r0\nm4x4 oPos, v0, c[a0.x + 10]\n"
     "add r1, c[a0.y + 8190], c[a0.z]\nmov oT0, r1\nmov oT1, c[a0.w]\n"},
    {"v[aL] and o[aL] in vs_3_0, o[a0.x] per lane, aL as a value",
     "vs_3_0\ndcl_position o0\ndcl_texcoord0 o1\ndcl_texcoord1 o2\ndcl_texcoord2 o3\ndcl_texcoord0 v0\n"
     "dcl_texcoord1 v1\ndcl_texcoord2 v2\nmov o0, c0\nmov r2, c1\nloop aL, i0\nmov o[aL + 1], v[aL]\n"
     "add r2.x, r2.x, aL\nendloop\nmul r0, v0, c3\nmova a0.x, r0.x\nmov o[a0.x + 2].xy, r2\nmov o3.zw, r2\n"},
    {"the same path for every lane: if b#/else nested in rep, callnz !b#, a predicated output written in the loop",
     "vs_3_0\ndcl_position o0\ndcl_texcoord0 o1\ndcl_texcoord1 o2\ndcl_texcoord0 v0\nmov o0, c0\nmov r0, c1\n"
     "setp_gt p0, v0, c2\nrep i0\nif b0\nadd r0.x, r0.x, v0.x\nelse\nmul r0.y, r0.y, c3.y\nif !b1\n"
     "add r0.z, r0.z, v0.z\nendif\nendif\n(p0) mov o2, r0\nendrep\ncallnz l4, !b2\nmov o1, r0\nret\n"
     "label l4\nadd r0.w, r0.w, c4.w\nret\n"},
    {"predicated writes by p0 and !p0, setp, if p0, breakp",
     "ps_3_0\ndcl_texcoord0 v0\ndcl_texcoord1 v1\nsetp_gt p0, v0, c0\nmov r0, c1\n(p0) mov r0, v1\n"
     "(!p0.y) add r0.xy, r0, c2\nif p0.z\n(p0.w) mul r0.z, r0.z, c3.z\nelse\nmov r0.w, c4.w\nendif\n"
     "rep i0\nadd r0.x, r0.x, c5.x\nsetp_ge p0.x, r0.x, v1.x\nbreakp p0.x\nendrep\nmov oC0, r0\n"},
    {"calls: callnz by b# and p0, recursion past the depth limit, a body with a texture read called twice",
     "vs_3_0\ndcl_position o0\ndcl_texcoord0 o1\ndcl_texcoord0 v0\ndcl_2d s0\nmov o0, c0\nmov r0, c0\n"
     "setp_lt p0.x, v0.x, c1.x\ncallnz l1, p0.x\ncallnz l2, b3\ncallnz l2, !b4\nif b5\ncall l3\nendif\ncall l3\n"
     "mov o1, r0\nret\nlabel l1\nadd r0.x, r0.x, c2.x\ncall l1\nret\nlabel l2\nrep i2\nadd r0.y, r0.y, c2.y\n"
     "endrep\nret\nlabel l3\nadd r0.z, r0.z, v0.z\ntexldl r4, v0, s0\nadd r0, r0, r4\nret\n"},
    {"loops past the instruction limit: the run stops",
     "vs_3_0\ndcl_position o0\ndcl_texcoord0 v0\ndefi i0, 255, 0, 1, 0\nmov r0, c0\nrep i0\n"
     "if_lt v0.x, c1.x\nrep i0\nrep i0\nadd r0.x, r0.x, c1.x\nendrep\nendrep\nendif\nendrep\nmov o0, r0\n"},
    {"texkill, texld and dsx inside branches and loops",
     "ps_3_0\ndcl_texcoord0 v0\ndcl_2d s0\nmov r0, c0\nif_lt v0.x, c1.x\ntexkill v0\n"
     "texld r1, v0, s0\ndsx r2, v0\nadd r0, r1, r2\nelse\nrep i1\ntexldl r1, v0, s0\nadd r0, r0, r1\nendrep\nendif\n"
     "mov oC0, r0\n"},
    {"vs_1_1: mov to a0 floors, the four-part expp and logp over special values",
     "vs_1_1\ndcl_position v0\ndcl_texcoord0 v1\nmul r0, v1, c200\nmov a0.x, r0.x\nexpp r1, v0.x\nlogp r2, v0.y\n"
     "logp r3, r0.z\nexpp r4, r0.w\nadd oPos, r1, r2\nmov oT0, r3\nmov oT1, r4\nmov oT2, c[a0.x + 20]\n"},
    {"ps_1_1: source modifiers and result shifts",
     "ps_1_1\ntex t0\ntexcoord t1\nmul_x2 r0, t0, v0\nadd_d2 r1, t1_bx2, 1-v1\nmad_x4_sat r1, r0_bias, -r1, c0\n"
     "sub_d4 r0, r1, t0_bx2\nmul_x2 r0.a, -t1_bias, v0_x2\n"},
    {"ps_1_3: texm3x3 and texm3x3tex from the pads",
     "ps_1_3\ntex t0\ntexm3x3pad t1, t0\ntexm3x3pad t2, t0\ntexm3x3 t3, t0\nadd r0, t3, t1_bx2\n"},
    {"ps_1_1: texbem and texm3x2 from its result",
     "ps_1_1\ntex t0\ntexbem t1, t0\ntexm3x2pad t2, t1\ntexm3x2tex t3, t1\nadd r0, t1, t3\n"},
    {"ps_1_1: texreg2ar, texreg2gb", "ps_1_1\ntex t0\ntexreg2ar t1, t0\ntexreg2gb t2, t0\nadd r0, t1, t2_bias\n"},
    {"ps_1_4: texld, texcrd, phase, texdepth",
     "ps_1_4\ntexld r0, t0\ntexcrd r5.rgb, t1\nphase\ntexdepth r5\nmul r0, r0, r5\n"},
    {"texture reads at input coordinates sampled for the whole batch: texldb, swizzled, texldl",
     "ps_2_0\ndcl t0\ndcl t1\ndcl_2d s0\ndcl_2d s1\ntexldb r0, t0, s0\ntexld r1, t1.yxzw, s1\ntexld r2, t1, s0\n"
     "add r0, r0, r1\nmad r0, r2.wzyx, c0, r0\nmov oC0, r0\n"},
    {"texture reads at inputs before and after a loop, and inside it",
     "ps_3_0\ndcl_texcoord0 v0\ndcl_texcoord1 v1\ndcl_2d s0\ntexld r0, v0, s0\nrep i0\ntexld r1, v1, s0\n"
     "add r0, r0, r1\nendrep\ntexldb r2, v1.wzyx, s0\nadd oC0, r0, r2\n"},
    {"ps_3_0 texldl at an input", "ps_3_0\ndcl_texcoord0 v0\ndcl_2d s0\ntexldl r0, v0, s0\nmov oC0, r0.yzwx\n"},
    {"zero counts, loops closed by the other end's counter, a body that runs to the end of the code",
     "vs_3_0\ndcl_position o0\ndcl_texcoord0 v0\ndefi i5, 0, 3, 1, 0\nmov r0, c0\nloop aL, i5\n"
     "add r0.x, r0.x, c1.x\nendloop\nrep i1\nadd r0.y, r0.y, c[aL].y\nendrep\nmov o0, r0\ncallnz l7, b1\n"
     "mov o0.x, c9.x\nret\nlabel l7\nmov o0.w, v0.w\n"},
};

TEST_P(NativeCodeAt, FlowPredicationAndRelativeAddressingAgreeBitForBit) {
  for (const FlowRow& row : kFlowRows) {
    SCOPED_TRACE(row.name);
    auto program = testing::Build(row.text, /*validate=*/false);
    ASSERT_TRUE(program);
    ASSERT_TRUE(program->code().native) << "not compiled";
    int compiled = 0;
    ExpectSameBits(program, compiled);
    for (int lanes : {4, 8, 20}) {  // counts larger than the pseudo-random ones: long loops
      std::vector<int32_t> ints(16 * 4), bools(16);
      for (int i = 0; i < 16 * 4; ++i) ints[static_cast<std::size_t>(i)] = (i * 37 + lanes) % 300 - 20;
      for (int i = 0; i < 16; ++i) bools[static_cast<std::size_t>(i)] = (i + lanes) % 3 == 0;
      bool hasCode = false;
      EXPECT_EQ(testing::CompareExecutors(program, 77 + static_cast<uint64_t>(lanes), lanes, hasCode, &ints, &bools), "")
          << lanes << " lanes, long loops";
    }
  }
}

// Compile time grows with the values a routine holds, faster than linearly: a program holding more
// than a load may take runs on the interpreter while the background worker compiles it, then on
// its routine with the same bits, even in a context bound before the routine was ready; one
// holding more than the worker takes stays on the interpreter. Each row is made of `unit`
// repeated: `few` times compiles at load, `later` times in the background, `never` times (0: no
// such case) not at all.
struct HeavyRow {
  const char* name;
  const char* head;  // declarations
  std::string (*unit)(int i);
  int few, later, never;
};

std::string Reg(int i) { return std::string(1, 'r').append(std::to_string(i % 32)); }

const HeavyRow kHeavyRows[] = {
    {"straight-line mad over 32 live temporaries", "vs_3_0\ndcl_position o0\ndcl_texcoord0 v0\n",
     [](int i) { return "mad " + Reg(i) + ", " + Reg(i * 7 + 3) + ", c" + std::to_string(i % 200) + ", " + Reg(i * 13 + 5) + "\n"; },
     120, 700, 3800},
    {"pow, nrm, sincos, lit and m4x4", "vs_3_0\ndcl_position o0\ndcl_texcoord0 v0\n",
     [](int i) {
       return "pow " + Reg(i) + ".x, " + Reg(i + 5) + ".y, " + Reg(i + 9) + ".z\nnrm " + Reg(i + 1) + ".xyz, " +
              Reg(i + 11) + "\nsincos " + Reg(i + 2) + ".xy, " + Reg(i + 17) + ".w\nlit " + Reg(i + 3) + ", " +
              Reg(i + 21) + "\nm4x4 " + Reg(i + 4) + ", " + Reg(i + 25) + ", c" + std::to_string(i % 200) + "\n";
     },
     4, 30, 400},
    {"texture reads between arithmetic", "ps_3_0\ndcl_texcoord0 v0\ndcl_2d s0\n",
     [](int i) { return "texld " + Reg(i) + ", " + Reg(i + 3) + ", s0\nadd " + Reg(i + 1) + ", " + Reg(i + 9) + ", c" + std::to_string(i % 200) + "\n"; },
     40, 1000, 0},
    {"if/else in a rep, each branch writing temporaries read later", "vs_3_0\ndcl_position o0\ndcl_texcoord0 v0\n",
     [](int i) {
       return "if_gt " + Reg(i) + ".x, c" + std::to_string(i % 200) + ".y\nmad " + Reg(i + 1) + ", " + Reg(i + 2) +
              ", c1, " + Reg(i + 3) + "\nelse\nmul " + Reg(i + 4) + ", " + Reg(i + 5) + ", c2\nendif\n";
     },
     20, 200, 0},
    {"loops in ifs in loops", "vs_3_0\ndcl_position o0\ndcl_texcoord0 v0\n",
     [](int i) {
       return "if_lt " + Reg(i) + ".x, c3.x\nloop aL, i1\nadd " + Reg(i + 1) + ", " + Reg(i + 1) + ", c[aL]\nendloop\n"
              "endif\nmul " + Reg(i + 2) + ", " + Reg(i + 2) + ", c4\n";
     },
     20, 200, 0},
};

// Every temporary set first and read at the end, so none of them is dropped as unread.
std::string HeavyProgram(const HeavyRow& row, int units) {
  const bool pixel = std::string(row.head).rfind("ps", 0) == 0;
  const bool flow = std::string(row.unit(0)).find("if") != std::string::npos;
  std::string text = row.head;
  for (int i = 0; i < 32; ++i) text += "mov " + Reg(i) + ", c" + std::to_string(i) + "\n";
  if (flow) text += "rep i0\n";
  for (int i = 0; i < units; ++i) text += row.unit(i);
  if (flow) text += "endrep\n";
  for (int i = 1; i < 32; ++i) text += "add r0, r0, " + Reg(i) + "\n";
  return text + (pixel ? "mov oC0, r0\n" : "mov o0, r0\n");
}

bool RunOn(ExecutionContext& context, const std::shared_ptr<const PreparedProgram>& program) {
  return program->stage() == Stage::Pixel ? context.RunPixels(2) : context.RunVertices(8);
}

TEST(NativeCode, LargeProgramsCompileInTheBackground) {
  if (!detail::NativeCodeEnabled()) GTEST_SKIP() << "no compiled code on this processor or with LANTERN_JIT=0";
  struct Case {
    std::shared_ptr<const PreparedProgram> few, later, never;
    ExecutionContext context;  // bound to `later` before its routine is ready
    std::vector<float> first;  // its outputs then, from the interpreter
  };
  std::vector<Case> cases(std::size(kHeavyRows));
  detail::HoldBackgroundCompiles(true);
  for (std::size_t r = 0; r < cases.size(); ++r) {
    const HeavyRow& row = kHeavyRows[r];
    SCOPED_TRACE(row.name);
    Case& c = cases[r];
    c.few = testing::Build(HeavyProgram(row, row.few), false);
    c.later = testing::Build(HeavyProgram(row, row.later), false);
    if (row.never) c.never = testing::Build(HeavyProgram(row, row.never), false);
    ASSERT_TRUE(c.few && c.later && (c.never || !row.never));
    EXPECT_TRUE(c.few->code().native) << "not compiled at load";
    EXPECT_FALSE(c.later->code().native) << "compiled at load";
    std::vector<uint16_t> outputs;
    for (const IoRegister& io : c.later->Outputs()) outputs.push_back(io.storage);
    std::string why;
    bool tooManyValues = false;
    EXPECT_FALSE(detail::CompileNative(c.later->code(), c.later->stage() == Stage::Pixel, outputs, why,
                                       detail::kMaxLoadValues, &tooManyValues));
    EXPECT_TRUE(tooManyValues) << why;
    c.context.Bind(c.later, 8);
    std::vector<float> constants(200 * 4);
    for (std::size_t i = 0; i < constants.size(); ++i) constants[i] = 0.25f + 0.001f * static_cast<float>(i % 97);
    c.context.SetFloatConstants(0, constants);
    ASSERT_TRUE(RunOn(c.context, c.later));
    for (const IoRegister& io : c.later->Outputs())
      for (int k = 0; k < 4; ++k) c.first.insert(c.first.end(), c.context.OutputLanes(io, k), c.context.OutputLanes(io, k) + 8);
  }
  // A run of `c.later` in its context gives the interpreter's first outputs, whichever executor runs it.
  auto sameAsFirst = [](Case& c) {
    if (!RunOn(c.context, c.later)) return false;
    std::size_t at = 0;
    for (const IoRegister& io : c.later->Outputs())
      for (int k = 0; k < 4; ++k)
        for (int l = 0; l < 8; ++l, ++at)
          if (!testing::SameBits(c.first[at], c.context.OutputLanes(io, k)[l])) return false;
    return true;
  };
  detail::HoldBackgroundCompiles(false);
  // Runs go on while the worker compiles the first program and its routine takes over.
  for (int run = 0; run < 100000 && !cases[0].later->code().native; ++run)
    ASSERT_TRUE(sameAsFirst(cases[0])) << "run " << run;
  detail::WaitForBackgroundCompiles();
  for (std::size_t r = 0; r < cases.size(); ++r) {
    SCOPED_TRACE(kHeavyRows[r].name);
    Case& c = cases[r];
    ASSERT_TRUE(c.later->code().native) << "not compiled in the background";
    EXPECT_FALSE(c.never && c.never->code().native) << "compiled past the background worker's allowance";
    int compiled = 0;
    ExpectSameBits(c.few, compiled);
    ExpectSameBits(c.later, compiled);
    EXPECT_TRUE(sameAsFirst(c)) << "the routine in a context bound before it was ready";
  }
}

// A program narrowed to the outputs another reads is compiled as the program itself: in the
// background when it holds many values.
TEST(NativeCode, NarrowedLargeProgramsCompileInTheBackground) {
  if (!detail::NativeCodeEnabled()) GTEST_SKIP() << "no compiled code on this processor or with LANTERN_JIT=0";
  const HeavyRow& row = kHeavyRows[0];
  auto program = testing::Build(HeavyProgram(row, row.later), false);
  ASSERT_TRUE(program);
  detail::WaitForBackgroundCompiles();
  ASSERT_TRUE(program->code().native);
  const uint8_t xyz = 0x7;
  auto narrowed = ForOutputsRead(program, std::span<const uint8_t>(&xyz, 1));
  ASSERT_TRUE(narrowed && narrowed != program);
  detail::WaitForBackgroundCompiles();
  EXPECT_TRUE(narrowed->code().native);
  int compiled = 0;
  ExpectSameBits(narrowed, compiled);
}

// Length alone does not refuse a program: 1,100 instructions holding few values compile, with
// flow control or without.
TEST(NativeCode, LongProgramsHoldingFewValuesCompile) {
  if (!detail::NativeCodeEnabled()) GTEST_SKIP() << "no compiled code on this processor or with LANTERN_JIT=0";
  std::string body;
  for (int i = 0; i < 1100; ++i) body += "add r0.x, r0.x, c" + std::to_string(i % 2) + ".x\n";
  const std::string head = "vs_3_0\ndcl_position o0\nmov r0, c0\n";
  auto straight = testing::Build(head + body + "mov o0, r0\n", false);
  auto flow = testing::Build(head + "rep i0\n" + body + "endrep\nmov o0, r0\n", false);
  ASSERT_TRUE(straight && flow);
  EXPECT_TRUE(straight->code().native);
  EXPECT_TRUE(flow->code().native);
  int compiled = 0;
  ExpectSameBits(flow, compiled);
}

// A run past the instruction limit stops on compiled code too (returns false), and the
// frame's count of work is the interpreter's limit.
TEST(NativeCode, RunsPastTheInstructionLimitStop) {
  if (!detail::NativeCodeEnabled()) GTEST_SKIP() << "no compiled code on this processor or with LANTERN_JIT=0";
  auto program = testing::Build(
      "vs_3_0\ndcl_position o0\ndefi i0, 255, 0, 1, 0\nmov r0, c0\nrep i0\nrep i0\nadd r0.x, r0.x, c1.x\n"
      "endrep\nendrep\nmov o0, r0\n",
      false);
  ASSERT_TRUE(program && program->code().native);
  for (bool compiled : {false, true}) {
    detail::UseNativeCode(compiled);
    ExecutionContext context;
    context.Bind(program, 16);
    EXPECT_FALSE(context.RunVertices(16)) << "compiled " << compiled;
    EXPECT_EQ(context.LastExecuted(), kMaxExecutedInstructions) << "compiled " << compiled;
  }
  detail::UseNativeCode(true);
}

// Constants a run of compiled code reads from the register file, the
// interpreter from lane copies of it, filled again before its next run:
// constants set in any order between runs of either executor are what the
// next run reads, on both.
TEST_P(NativeCodeAt, ConstantsSetBetweenRunsOfEitherExecutorAreRead) {
  auto program = testing::Build("vs_3_0\ndcl_texcoord0 v0\ndcl_position o0\ndcl_texcoord0 o1\n"
                                "mov o0, v0\nmad o1, v0, c3, c7\n");
  ASSERT_TRUE(program);
  ASSERT_TRUE(program->code().native) << "compiled";
  const IoRegister* input = program->FindInput(DeclUsage::TexCoord, 0);
  const IoRegister* output = program->FindOutput(DeclUsage::TexCoord, 0);
  ASSERT_TRUE(input && output);
  struct Step {
    int reg;        // set before the run (-1: none)
    float value;    // every component
    bool compiled;  // the run's executor
    float want;     // o1.x for v0 = 2: 2 c3 + c7
  };
  const Step steps[] = {{-1, 0, false, 7}, {3, 4, true, 11}, {7, 1, true, 9},  {-1, 0, false, 9},
                        {3, 0.5f, true, 2}, {-1, 0, false, 2}, {7, 5, false, 6}, {-1, 0, true, 6}};
  ExecutionContext context;
  context.Bind(program, 16);
  float constants[8][4] = {};
  std::fill(constants[3], constants[3] + 4, 2.0f);
  std::fill(constants[7], constants[7] + 4, 3.0f);
  context.SetFloatConstants(0, std::span<const float>(&constants[0][0], 32));
  for (const Step& step : steps) {
    SCOPED_TRACE(::testing::Message() << "c" << step.reg << " = " << step.value << ", then "
                                    << (step.compiled ? "compiled" : "interpreted"));
    if (step.reg >= 0) {
      const float v[4] = {step.value, step.value, step.value, step.value};
      context.SetFloatConstants(step.reg, v);
    }
    detail::UseNativeCode(step.compiled);
    for (int c = 0; c < 4; ++c) std::fill_n(context.InputLanes(*input, c), 16, 2.0f);
    const bool ran = context.RunVertices(16);
    detail::UseNativeCode(true);
    ASSERT_TRUE(ran);
    for (int c = 0; c < 4; ++c) EXPECT_EQ(context.OutputLanes(*output, c)[15], step.want) << "xyzw"[c];
  }
}

TEST_P(NativeCodeAt, CorpusProgramsAgreeBitForBit) {
  if (!std::ifstream(kCorpus + "index.tsv")) GTEST_SKIP() << "shared corpus not found at " << kCorpus;
  int compiled[2] = {}, prepared[2] = {};  // shader model 1; 2 and 3
  for (const std::vector<std::string>& cols : testing::CorpusIndexRows(kCorpus)) {
    if (cols.size() < 4 || cols[3] == "0" || cols[3] == "-") continue;
    std::vector<uint8_t> bytes;
    std::string what;
    if (!ReadProgramFile(kCorpus + cols[0] + ".bin", kMaxProgramBytes, bytes, what)) continue;
    Program program;
    Problem problem;
    if (!DecodeProgram(bytes, program, problem)) continue;
    auto ready = PrepareProgram(program, what);
    if (!ready) continue;
    const int group = ready->ModelNumber() >= 200 ? 1 : 0;
    ++prepared[group];
    SCOPED_TRACE(cols[0]);
    ExpectSameBits(ready, compiled[group]);
  }
  // Shader model 2 and 3 compile whole (flow control, predication and relative addressing
  // included); of shader model 1 the vertex programs do.
  EXPECT_GE(compiled[1] * 10, prepared[1] * 9) << compiled[1] << " of " << prepared[1] << " compiled";
  EXPECT_GT(compiled[0], 0);
  std::printf("compiled %d of %d corpus programs of shader model 2 and 3, %d of %d of shader model 1\n", compiled[1],
              prepared[1], compiled[0], prepared[0]);
}

// Inputs read where the caller keeps them give what copies into the context
// give; the interpreter refuses them (the caller then copies).
TEST_P(NativeCodeAt, InputsReadInPlace) {
  auto program = testing::Build(ReadText(kAssets + "NormalMesh_SpotLight_PhongPS.psa"));
  ASSERT_TRUE(program && program->code().native);
  EXPECT_EQ(program->code().native->lanes(), GetParam());
  constexpr int kLanes = 20;  // a partial last block, the arrays no longer than the lanes rounded to 8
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
  // ps 1.x colour inputs are read clamped to [0, 1] from the context's own copy: not in place.
  auto ps1 = testing::Build("ps_1_1\nmov r0, v0\n", false);
  ASSERT_TRUE(ps1 && ps1->code().native);
  ExecutionContext context;
  context.Bind(ps1, 8);
  EXPECT_FALSE(context.ReadInputFrom(ps1->Inputs()[0], 0, values[0][0].data()));
}

}  // namespace
}  // namespace lantern::shader
