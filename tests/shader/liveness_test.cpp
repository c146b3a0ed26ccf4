// Results nobody reads are left out at prepare (dropped instructions, narrowed
// write masks): every program of the shared corpus and Lantern's own give the
// same bits in every output and discard with and without that, on the
// interpreter and on compiled code; small cases pin what is left out and what
// must stay (texkill, crs/sincos/matrix forms that keep components, outputs
// written twice, temporaries read before written, derivatives).
#include <gtest/gtest.h>

#include <bit>
#include <cstdio>
#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "interp_helpers.h"
#include "liveness_diff.h"
#include "native_diff.h"

namespace lantern::shader {
namespace {

// LANTERN_SHARED_DIR is a macro holding a string literal. The closing slash matters, because the
// index name and each row's file name are appended directly.
const std::string kCorpus = std::string(LANTERN_SHARED_DIR) + "/corpus/shaders/";
// The tree's root is derived from this source's own path, so the tests don't depend on the working
// directory: "/x/tests/shader/liveness_test.cpp" is cut at its last slash and becomes
// "/x/tests/shader/../../", which is "/x/".
const std::string kSourceTree = [] {
  const std::string here = __FILE__;
  return here.substr(0, here.rfind('/')) + "/../../";
}();

// Returns the bytes as they are, with no newline translation. A file that can't be opened gives an
// empty string rather than an error, so a wrong path shows up only later, when the program is
// built from that text.
std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Same outputs with and without what was left out, on both executors, and the
// interpreter's and the compiled code's bits the same.
void ExpectSameResults(const testing::Both& both) {
  // A failed ASSERT leaves this helper only, not the test that called it. It keeps the runs below
  // from working on a null program, but a caller that goes on to use the pair gets no protection
  // from it.
  ASSERT_TRUE(both.whole && both.optimised);
  // Lane counts must be multiples of 4, since pixel programs run in quads: these are 1, 3 and 16
  // of them. Adding the lane count to the scaled seed gives each of the nine runs its own random
  // sequence; seed 1 with 4 lanes, for example, starts from 104733.
  for (int lanes : {4, 12, 64})
    for (uint64_t seed = 1; seed <= 3; ++seed)
      ASSERT_EQ(testing::CompareDeadCodeRemoval(both, seed * 104729 + static_cast<uint64_t>(lanes), lanes), "")
          << "seed " << seed << ", " << lanes << " lanes";
  // The loop above compares the two preparations within one executor at a time, so a difference
  // between the executors that both preparations share would pass it. This check sets one executor
  // against the other, and is left out when the program has no compiled form.
  if (detail::NativeCodeEnabled() && both.optimised->code().native) {
    bool compiled = false;
    EXPECT_EQ(testing::CompareExecutors(both.optimised, 31, 12, compiled), "") << "interpreter against compiled code";
  }
}

// One small program and exactly what preparing it must leave out. The counts are exact, so a pass
// that removes too little fails just as one that removes too much.
struct Case {
  const char* name;
  const char* text;
  // An instruction dropped whole counts in both numbers, a narrowed one only in the second. In the
  // setp case the unread mov r2 and setp p0 go entirely, giving 2 instructions and 4 + 4 = 8
  // components.
  int deadInstructions, deadComponents;
};

// How the counts add up, on the case with a loop and a branch: the writes to r5, r6, r7 and r8 are
// dropped, 4 instructions and 16 components. The w of r0 goes from both the mov before the loop
// and the add in it, and the w of mov r1, r0 goes because c2.w replaces it: 16 + 2 + 1 = 19.
const Case kCases[] = {
    {"alpha replaced: the w of a chain is not computed",
     "ps_2_0\ndcl t0\nmul r1, c0, t0\nadd r1, r1, c2\nmov r1.w, c3.w\nmov oC0, r1\n", 0, 2},
    {"a temporary nobody reads, setp without predication",
     "ps_3_0\ndcl_texcoord0 v0\nmov r2, c4\nsetp_gt p0, v0, c0\nmov oC0, v0\n", 2, 8},
    {"mova without relative reads; an output written twice keeps its last write",
     "vs_2_0\ndcl_position v0\nmova a0.x, v0.x\nmov oPos, c0\nmov oPos.xy, v0\nmov oT0, v0\n", 1, 3},
    {"c[a0.x + n] reads a0, so mova stays; vs 1.x: expp narrowed, a temporary dropped",
     "vs_1_1\ndcl_position v0\nmov a0.x, v0.x\nexpp r1, v0.y\nmov r2, c[a0.x + 4]\nmov oPos, r2\nmov oT0.x, r1.z\n"
     "mov r3, v0\n",
     1, 7},
    {"crs leaves w: what w held before stays live",
     "ps_2_0\ndcl t0\ndcl t1\nmov r0, t0\ncrs r0, t0, t1\nmov oC0, r0\n", 0, 3},
    {"sincos leaves z and w; a scalar result only where read",
     "ps_3_0\ndcl_texcoord0 v0\nmov r0, v0\nsincos r0.xy, v0.x\npow r1, v0.x, v0.y\nmov r0.x, r1.z\nmov oC0, r0\n",
     0, 6},
    {"m3x2 writes x and y only; m4x4 narrowed to what is read",
     "vs_2_0\ndcl_position v0\nmov r0, v0\nm3x2 r0, v0, c0\nm4x4 r1, v0, c4\nmov oPos, r0\nmov oT0.x, r1.w\n", 0, 5},
    {"texkill stays though nothing reads it, and so does what it tests",
     "ps_2_0\ndcl t0\nadd r1, t0, c0\ntexkill r1\nmov oC0, c1\n", 0, 0},
    {"temporaries read before written read zero; oDepth is an output",
     "ps_2_0\ndcl t0\nadd r0, r0, t0\nmov r3, r2\nmov oC0, r0\nmov oDepth, r3.y\n", 0, 3},
    {"a derivative's source is live in the neighbouring lanes; texld at a narrowed coordinate",
     "ps_3_0\ndcl_texcoord0 v0\ndcl_2d s0\nmul r0, v0, c0\ndsx r1, r0\ndsy r2, r0\ntexld r3, v0, s0\n"
     "add r4, r1, r2\nmov r4.yz, r3.x\nmov oC0, r4\n",
     0, 11},
    {"through a loop and a branch: before the loop, in it and in the branch what nothing reads is left out, "
     "r0.w too, which only the loop reads again",
     "vs_3_0\ndcl_position o0\ndcl_texcoord0 o1\ndcl_texcoord0 v0\nmov r5, c1\nmov r0, c0\nrep i0\nadd r0, r0, v0\n"
     "mov r6, c2\nendrep\nif b0\nmov r7, c3\nendif\nmov r1, r0\nmov r1.w, c2.w\nmov o0, r1\nmov r8, r0\nmov o1, v0\n",
     4, 19},
    {"a loop reads in the next pass what its end writes; a write in one branch leaves what the other path keeps, "
     "one in both branches does not",
     "vs_2_0\ndcl_position v0\nmov r0, c0\nmov r1, c1\nmov r3, c5\nrep i0\nmov oT0, r1\nadd r1, r0, v0\nmov r2, v0\n"
     "endrep\nif b0\nmov r0, c2\nendif\nif b1\nmov r3, c3\nelse\nmov r3, c4\nendif\nmov oPos, r0\nmov oT1, r3\n",
     2, 8},
    {"a lane that breaks out keeps what was written before the loop; predicated writes are not barriers",
     "vs_3_0\ndcl_position o0\ndcl_texcoord0 v0\nmov r0, c0\nmov r4, c4\nsetp_gt p0, v0, c1\nloop aL, i0\n"
     "break_gt v0.x, c2.x\nmov r0, v0\n(p0) mov r5, c5\nendloop\n(p0) mov r0.x, c3.x\nmov o0, r0\n",
     2, 8},
    {"quad neighbours read where lanes part ways: the branches are barriers (the other branch's write is read "
     "by dsx though its own path overwrites it)",
     "ps_3_0\ndcl_texcoord0 v0\nmov r0, v0\nmov r2, c4\nif_gt v0.x, c0.x\nmov r0, c1\nmov r6, c5\nelse\n"
     "dsx r1, r0\nmov r2, r1\nendif\nmov r0, c2\nadd r3, r0, r2\nmov oC0, r3\n",
     0, 0},
    {"a call: the subroutine's links move with what main drops; its body keeps what it writes",
     "vs_3_0\ndcl_position o0\ndcl_texcoord0 v0\nmov r0, v0\ncall l1\nmov r5, c3\nmov o0, r0\nret\nlabel l1\n"
     "mov r9, c4\nrep i1\nadd r0, r0, c1\nendrep\nret\n",
     1, 4},
    {"a0 indexing, relative reads of v# and writes to o[aL]",
     "vs_3_0\ndcl_position o0\ndcl_texcoord0 o1\ndcl_texcoord0 v0\ndcl_texcoord1 v1\nmova a0.x, v0.x\n"
     "mov r0, c[a0.x + 2]\nmov o0, r0\nloop aL, i0\nmov o[aL + 1], v[aL]\nendloop\nmov r2, v1\n",
     1, 4},
};

TEST(Liveness, CasesLeaveOutWhatNobodyReads) {
  for (const Case& row : kCases) {
    SCOPED_TRACE(row.name);
    // PrepareBoth calls the lambda twice, first with removal switched off and then on, so the text
    // has to be built inside it. A program built beforehand and captured would be the same in both
    // halves and the comparison would prove nothing.
    const testing::Both both = testing::PrepareBoth([&] { return testing::Build(row.text, /*validate=*/false); });
    ASSERT_TRUE(both.whole && both.optimised);
    // Guards the baseline: if the switch had no effect, both halves would be reduced alike and the
    // result comparison would pass without testing anything.
    EXPECT_EQ(both.whole->code().deadComponents, 0);
    EXPECT_EQ(both.optimised->code().deadInstructions, row.deadInstructions);
    EXPECT_EQ(both.optimised->code().deadComponents, row.deadComponents);
    // Narrowing a write mask leaves the instruction in place, so only the dropped ones shorten the
    // program. In the crs case 3 components go and the count stays the same.
    EXPECT_EQ(both.optimised->InstructionCount(), both.whole->InstructionCount() - row.deadInstructions);
    ExpectSameResults(both);
  }
}

// Output registers a program never writes are listed nowhere and read by
// nobody: nothing zeroes them before a run; one written in part is, and its
// unwritten components read 0 on both executors.
TEST(Liveness, OutputsNobodyWritesAreNotZeroed) {
  // Only x and y of oC0 are written, which leaves z and w to show whether the slot was zeroed
  // before the run.
  auto program = testing::Build("ps_2_0\ndcl t0\nmov r0, t0\nmov oC0.xy, r0\n", /*validate=*/false);
  ASSERT_TRUE(program);
  ASSERT_EQ(program->Outputs().size(), 1u);
  const IoRegister& colour = program->Outputs()[0];
  // The whole list is compared, not just searched for this slot, so an extra entry for a register
  // the program never writes fails too.
  EXPECT_EQ(program->code().zeroSlots, std::vector<uint16_t>{colour.storage});
  for (bool native : {false, true}) {
    if (native && !program->code().native) continue;
    ExecutionContext context;
    // Lanes are counted singly here but RunPixels takes quads, so 8 lanes go with RunPixels(2)
    // below. Binding comes first because the input pointers are asked of the context for this
    // program.
    context.Bind(program, 8);
    for (int c = 0; c < 4; ++c) {
      float* lanes = context.InputLanes(program->Inputs()[0], c);
      std::fill(lanes, lanes + 8, 0.5f);
    }
    // The executor is chosen by a global switch, not by the context, so it is set just before the
    // run and turned back on afterwards for the code that follows.
    detail::UseNativeCode(native);
    ASSERT_TRUE(context.RunPixels(2));
    detail::UseNativeCode(true);
    for (int l = 0; l < 8; ++l) {
      // The written y must carry the input's 0.5, which shows that the program really ran and that
      // the zeros in z and w aren't just an untouched buffer.
      EXPECT_EQ(context.OutputLanes(colour, 1)[l], 0.5f);
      EXPECT_EQ(context.OutputLanes(colour, 2)[l], 0.0f) << "compiled " << native;
      EXPECT_EQ(context.OutputLanes(colour, 3)[l], 0.0f) << "compiled " << native;
    }
  }
}

// A vertex program drawn with a pixel program computes only the components
// that one reads (and the position): those keep their bits on both executors,
// the outputs' masks say which they are, and the program is made once per set.
TEST(Liveness, VertexProgramsComputeWhatTheirPixelProgramReads) {
  struct Pair {
    const char* name;
    std::string vertex, pixel;
    // Bits 1, 2, 4 and 8 stand for x, y, z and w: 15 keeps all four, 7 drops w, and 0 marks an
    // output that is still listed but no longer computed.
    std::vector<uint8_t> masks;  // of the vertex program's outputs, in order
  };
  // In the last pair the pixel program reads only v0.z, which is texcoord1. The vertex program
  // writes that to o1.zw, so its mask becomes 4, the z of the register. Texcoord0 shares o1 but
  // gets 0, and so does texcoord2, which is declared by the pixel program but not read.
  const Pair pairs[] = {
      {"the demo's pair: t0 unread, w of t1 and t2 unread",
       ReadText(kSourceTree + "assets/shaders/NormalMesh_SpotLight_PhongVS.vsa"),
       ReadText(kSourceTree + "assets/shaders/NormalMesh_SpotLight_PhongPS.psa"), {15, 0, 7, 7}},
      {"the built-in shading: no t#, the specular colour's alpha unread",
       ReadText(kSourceTree + "platform/device/shaders/builtin_vs.vsa"),
       ReadText(kSourceTree + "platform/device/shaders/builtin_ps.psa"), {15, 15, 7, 0, 0, 0}},
      {"two semantics in one register, a loop: one component of one read",
       "vs_3_0\ndcl_position o0\ndcl_texcoord0 o1.xy\ndcl_texcoord1 o1.zw\ndcl_texcoord2 o2\ndcl_position v0\n"
       "dcl_texcoord0 v1\nmov o0, v0\nmov r0, v1\nrep i0\nadd r0, r0, c0\nendrep\nmul o1.xy, r0, c1\n"
       "mov o1.zw, r0.x\nmov o2, r0.wzyx\n",
       "ps_3_0\ndcl_texcoord1 v0\ndcl_texcoord2 v1\nmov oC0, v0.z\n", {15, 0, 4, 0}},
  };
  for (const Pair& pair : pairs) {
    SCOPED_TRACE(pair.name);
    const auto vertex = testing::Build(pair.vertex, /*validate=*/false);
    const auto pixel = testing::Build(pair.pixel, /*validate=*/false);
    ASSERT_TRUE(vertex && pixel);
    const auto variant = ForPixelProgram(vertex, *pixel);
    ASSERT_NE(variant, vertex);
    // The pointers are compared, so an equal program built a second time would fail: the second
    // call has to hand back the first one's result.
    EXPECT_EQ(ForPixelProgram(vertex, *pixel), variant) << "made again";
    // Unread outputs stay in the list with mask 0, which keeps output k of the variant the same
    // output as k of the full program. CompareOutputsRead relies on that when it compares by
    // position.
    ASSERT_EQ(variant->Outputs().size(), pair.masks.size());
    for (std::size_t k = 0; k < pair.masks.size(); ++k) EXPECT_EQ(variant->Outputs()[k].mask, pair.masks[k]) << k;
    EXPECT_LT(variant->InstructionCount(), vertex->InstructionCount());
    // The variant must not quietly fall back to the interpreter when the full program was
    // compiled, nor the other way round.
    EXPECT_EQ(static_cast<bool>(variant->code().native), static_cast<bool>(vertex->code().native));
    // Both runs draw constants and inputs from the same seed, and only components still in the
    // variant's masks are compared, so the ones left out may hold anything.
    for (uint64_t seed = 1; seed <= 3; ++seed) EXPECT_EQ(testing::CompareOutputsRead(vertex, variant, seed, 12), "");
    // With removal off the full program itself must come back, even though a variant for this pair
    // was made just above. The switch is turned on again at the end because the next pair expects
    // a variant.
    detail::UseDeadCodeRemoval(false);
    EXPECT_EQ(ForPixelProgram(vertex, *pixel), vertex) << "LANTERN_SHADER_OPT=0";
    detail::UseDeadCodeRemoval(true);
  }
}

// A pixel program whose colour's alpha nothing reads: what only the alpha
// needs is left out, and so is what it read of its inputs; texkill stays.
TEST(Liveness, PixelProgramsWithoutTheirAlpha) {
  struct Row {
    const char* name;
    std::string text;
    // The components still read of each input, in the order of the program's inputs, with the same
    // bits as a write mask.
    std::vector<uint8_t> inputsRead;
  };
  // In the last row t0 gives 7, because r0.w is overwritten before the colour is written. The mov
  // from t1.x serves only the alpha and can go, yet t1 stays at 15 because texkill tests it.
  const Row rows[] = {
      {"Lantern's own", ReadText(kSourceTree + "platform/device/shaders/builtin_ps.psa"), {7, 7}},
      {"Lantern's own, textured", ReadText(kSourceTree + "platform/device/shaders/builtin_ps_textured.psa"), {7, 7, 3}},
      {"alpha from a coordinate, a texkill on another",
       "ps_2_0\ndcl t0\ndcl t1\nmov r0, t0\nmov r0.w, t1.x\ntexkill t1\nmov oC0, r0\n", {7, 15}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto pixel = testing::Build(row.text, /*validate=*/false);
    ASSERT_TRUE(pixel);
    const auto opaque = WithoutAlpha(pixel);
    ASSERT_NE(opaque, pixel);
    // The list of inputs must keep its length even if one is no longer read. RunResults fills the
    // inputs in list order from one random sequence, so a missing entry would shift the values of
    // those after it.
    ASSERT_EQ(opaque->Inputs().size(), row.inputsRead.size());
    for (std::size_t k = 0; k < row.inputsRead.size(); ++k)
      EXPECT_EQ(opaque->ComponentsRead(opaque->Inputs()[k]), row.inputsRead[k]) << "input " << k;
    // Twelve lanes make 3 quads. Beside the components that are kept, the discards of every lane
    // are compared, which is what catches a lost texkill.
    for (uint64_t seed = 1; seed <= 3; ++seed) EXPECT_EQ(testing::CompareOutputsRead(pixel, opaque, seed, 12), "");
  }
}

TEST(Liveness, CorpusAndOwnProgramsKeepTheirResults) {
  int programs = 0, instructions = 0, deadInstructions = 0, components = 0, deadComponents = 0;
  // Adds one pair to the totals printed at the end. It reads through both pointers, so both
  // preparations must exist. Only names with a slash, as the paths of Lantern's own programs have,
  // get a line of their own.
  auto count = [&](const testing::Both& both, const std::string& name) {
    ++programs;
    instructions += both.whole->InstructionCount();
    deadInstructions += both.optimised->code().deadInstructions;
    // Written components are counted on the full program, so the total is what would be written
    // without removal: a mov to r1.xyz adds 3, and an instruction without a destination adds
    // nothing.
    for (const auto& in : both.whole->code().code)
      if (in.hasDst) components += std::popcount(static_cast<unsigned>(in.dst.mask));
    deadComponents += both.optimised->code().deadComponents;
    if (both.optimised->code().deadComponents > 0 && name.find('/') != std::string::npos)
      std::printf("%s: %d of %d instructions dropped, %d components not written\n", name.c_str(),
                  both.optimised->code().deadInstructions, both.whole->InstructionCount(),
                  both.optimised->code().deadComponents);
  };
  // The order matters: the check on the demo's pixel program below picks its file as own[1].
  const char* own[] = {"assets/shaders/NormalMesh_SpotLight_PhongVS.vsa", "assets/shaders/NormalMesh_SpotLight_PhongPS.psa",
                       "platform/device/shaders/builtin_vs.vsa", "platform/device/shaders/builtin_ps.psa",
                       "platform/device/shaders/builtin_ps_textured.psa", "platform/device/shaders/builtin_vs_lights.vsa"};
  for (const char* file : own) {
    SCOPED_TRACE(file);
    const std::string text = ReadText(kSourceTree + file);
    const testing::Both both = testing::PrepareBoth([&] { return testing::Build(text); });
    ExpectSameResults(both);
    if (both.whole && both.optimised) count(both, file);
  }
  // The demo's pixel program computes the alpha of three colour terms that the material's alpha replaces.
  {
    const testing::Both demo = testing::PrepareBoth([&] { return testing::Build(ReadText(kSourceTree + own[1])); });
    ASSERT_TRUE(demo.optimised);
    // A lower bound rather than an exact count, unlike the small cases.
    EXPECT_GE(demo.optimised->code().deadComponents, 10);
  }
  // Without the corpus the test ends here and still passes on Lantern's own programs. It has to
  // return before the minimum of 100 corpus programs is checked.
  if (!std::ifstream(kCorpus + "index.tsv")) {
    std::printf("shared corpus not found at %s: only Lantern's own programs\n", kCorpus.c_str());
    return;
  }
  int corpus = 0;
  for (const std::vector<std::string>& cols : testing::CorpusIndexRows(kCorpus)) {
    // The column count is tested first, so a short row is skipped before its fourth column is
    // read.
    if (cols.size() < 4 || cols[3] == "0" || cols[3] == "-") continue;
    std::vector<uint8_t> bytes;
    std::string what;
    if (!ReadProgramFile(kCorpus + cols[0] + ".bin", kMaxProgramBytes, bytes, what)) continue;
    Program program;
    Problem problem;
    if (!DecodeProgram(bytes, program, problem)) continue;
    // The bytes are decoded once and the same decoded program is prepared twice, so the two halves
    // can differ only through the removal switch.
    const testing::Both both = testing::PrepareBoth([&] { return PrepareProgram(program, what); });
    // Only the full preparation decides whether to skip, so a program that prepares without
    // removal but not with it isn't passed over in silence.
    if (!both.whole) continue;
    SCOPED_TRACE(cols[0]);
    ExpectSameResults(both);
    count(both, cols[0]);
    ++corpus;
  }
  // The loop skips files that can't be read, decoded or prepared without failing. This minimum
  // keeps the test from passing when nearly all of them were skipped.
  EXPECT_GT(corpus, 100);
  std::printf("%d programs (%d of the corpus): %d of %d instructions dropped, %d of %d written components not written\n",
              programs, corpus, deadInstructions, instructions, deadComponents, components);
}

}  // namespace
}  // namespace lantern::shader
