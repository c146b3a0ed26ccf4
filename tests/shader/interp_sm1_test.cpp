// Shader model 1.x in the interpreter: what each vs_1_1 and ps_1_1-1_4
// instruction and modifier computes by the documentation's pages and Windows
// drivers' results, and every such program of the corpus that Windows ran,
// prepared and run.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "interp_helpers.h"

namespace lantern::shader {
namespace {

using testing::ExpectCases;

// Runs shader model 1 programs and checks what they compute. Programs in the Row tables are
// assembly text and need no outside data; those in kVectors are binaries under this directory,
// which LoadCorpus decodes, validates and prepares. Both kinds are judged by case scripts that set
// registers and textures and list the values expected of a run. The last test expects no values:
// it runs the accepted model 1 programs of the corpus on made-up data and pins how many ran and
// how many were refused. Tests that need the corpus skip when it is absent.
const std::string kCorpus = std::string(LANTERN_SHARED_DIR) + "/corpus/shaders/";

// Being able to open the index is the whole check. A corpus that has its index but lacks a program
// counts as present, and the missing program then shows up as a failure of LoadCorpus.
bool CorpusPresent() { return static_cast<bool>(std::ifstream(kCorpus + "index.tsv")); }

// Returns null on failure and leaves the reason in what, for callers to print with their
// assertion. The wording of that reason matters: the corpus sweep at the end tells a refused
// program from other failures by how the text begins.
std::shared_ptr<const PreparedProgram> LoadCorpus(const std::string& id, std::string& what) {
  std::vector<uint8_t> bytes;
  if (!ReadProgramFile(kCorpus + id + ".bin", kMaxProgramBytes, bytes, what)) return nullptr;
  Program program;
  Problem problem;
  // The validator sees only a program that decoded successfully. Both steps report through the
  // same problem, so one Format() call serves whichever of them failed.
  if (!DecodeProgram(bytes, program, problem) || !ValidateProgram(program, problem)) {
    what = problem.Format();
    return nullptr;
  }
  // A null from this step concerns a program that has already passed validation, so the sweep at
  // the end does not expect it.
  return PrepareProgram(program, what);
}

// One check that stands by itself: a program, and a script of settings and expected values for it.
// Adding a row to either table is enough to have it run, as the tests walk the whole table.
struct Row {
  // States the rule under test. It goes into the trace, so a wrong value is reported together with
  // the rule it breaks.
  const char* name;
  // Assembly text, one instruction to a line. The version on its first line decides the rules as
  // well as the stage: under vs_1_1 a constant of 6 arrives as 6, while under ps_1_1 a constant of
  // 1.25 is read as 1.
  const char* program;
  // Lines apply in order, and a run's expectations stand before its run line. Settings last until
  // they are set again, so later runs give only what changes: the ps_1_1 cnd row sets c1 and c2
  // once, then moves v0.a from 0.51 to 0.5, which turns the result from c1 to c2.
  const char* cases;
};

// vs_1_1, per instruction ([ASM] pages and d3d9-sm1.md §10).
const Row kVertexRows[] = {
    {"mov a0.x floors (Windows drivers; mova of vs_2_0 rounds)",
     "vs_1_1\ndcl_position v0\nmov a0.x, v0.x\nmov oT0, c[a0.x + 4]\n",
     "c1 1\nc2 2\nc3 3\nc4 4\nc5 5\nc6 6\nc7 7\n"
     "input v0 -2.4\nexpect oT0 1\nrun\ninput v0 -1.6\nexpect oT0 2\nrun\ninput v0 -0.4\nexpect oT0 3\nrun\n"
     "input v0 0.4\nexpect oT0 4\nrun\ninput v0 1.6\nexpect oT0 5\nrun\ninput v0 2.4\nexpect oT0 6\nrun\n"
     "input v0 -9\nexpect oT0 0 0 0 0\nrun\n"},
    {"expp: 2^floor(v), v - floor(v), 2^v at partial precision, 1",
     "vs_1_1\nexpp oT0, c0.x\n",
     "c0 2.5\nexpect oT0 4 0.5 5.656854 1 tol 1e-3\nrun\nc0 -1.25\nexpect oT0 0.25 0.75 0.4204482 1 tol 1e-3\nrun\n"},
    {"logp: exponent, mantissa, log2 at partial precision, 1; 0 gives -max, 1, -max, 1",
     "vs_1_1\nlogp oT0, c0.x\n",
     "c0 10\nexpect oT0 3 1.25 3.321928 1 tol 1e-3\nrun\nc0 -0.375\nexpect oT0 -2 1.5 -1.415037 1 tol 1e-3\nrun\n"
     "c0 0\nexpect oT0 -max 1 -max 1\nrun\n"},
    {"exp and log at full precision, every component",
     "vs_1_1\nexp oT0, c0.x\nlog oT1, c0.x\n", "c0 3\nexpect oT0 8 8 8 8 tol 1e-5\nexpect oT1 1.584963 1.584963 1.584963 1.584963 tol 1e-5\nrun\n"},
    {"a one-component source without a replicate reads .w",
     "vs_1_1\nrcp oT0, c0\nrsq oT1, c0\n", "c0 0.25 0.5 1 2\nexpect oT0 0.5 0.5 0.5 0.5\nexpect oT1 0.7071068 0.7071068 0.7071068 0.7071068 tol 1e-6\nrun\n"},
    {"frc, lit, dst, slt, sge, m4x4",
     "vs_1_1\ndcl_position v0\nfrc oT0.xy, c0\nlit oT1, c1\nmov r0, c2\ndst oT2, r0, c3\nslt oT3, r0, c3\nsge oT4, r0, c3\n"
     "m4x4 oPos, v0, c4\n",
     "c0 1.25 -0.25\nc1 0.5 0.25 0 2\nc2 1 2 3 4\nc3 5 2 1 0.5\nc4 1 0 0 0\nc5 0 2 0 0\nc6 0 0 3 0\nc7 0 0 0 4\n"
     "input v0 1 1 1 1\nexpect oT0 0.25 0.75\nexpect oT1 1 0.5 0.0625 1\nexpect oT2 1 4 3 0.5\n"
     "expect oT3 1 0 0 0\nexpect oT4 0 1 1 1\nexpect oPos 1 2 3 4\nrun\n"},
};

// The address row shows how inputs are picked to tell rules apart. An input of -2.4 floors to -3,
// and -3 + 4 selects c1, while rounding would give -2 and select c2. An input of 1.6 floors to 1
// and selects c5, where rounding would select c6. With -9 the index is -5, outside the constants,
// and the expected read is all zeros.
TEST(InterpSm1, VertexInstructionsGiveTheDocumentedValues) {
  // In the logp row 10 is 1.25 * 2^3, hence exponent 3, mantissa 1.25 and log2 3.321928. The input
  // -0.375 is treated by its magnitude, 1.5 * 2^-2, which gives -2, 1.5 and -1.415037.
  for (const Row& row : kVertexRows) {
    // A row may cover several instructions, so the register in a message tells which one failed.
    // In the row with lit, oT1 comes from c1 = (0.5, 0.25, 0, 2): y is 0.5 and z is 0.25^2 =
    // 0.0625.
    SCOPED_TRACE(row.name);
    // The replicate row gives c0 four different components so that the one read can be told from
    // the result: rcp expects 0.5, which is 1 / 2 from w, where x would have given 4.
    ExpectCases(row.program, row.cases);
  }
}

// ps_1_1 - ps_1_4, per instruction and modifier (d3d9-sm1.md §2-§8). The colour is r0.
const Row kPixelRows[] = {
    {"constants read within [-1, 1], the API's and def's alike",
     "ps_1_1\ndef c2, -0.5, 1.25, 2, 1\nmov r1, c1\nadd r0, r1, c2\n",
     "c1 1.25 -0.5 -1.5 1\nexpect r0 0.5 0.5 0 2\n"},
    {"colour inputs read within [0, 1]; results are not clamped",
     "ps_1_1\nadd r0, v0, v1\n", "input v0 2 2 2 2\ninput v1 -1 0.5 3 0.25\nexpect r0 1 1.5 2 1.25\n"},
    {"mov, add, sub, mul, mad, lrp, dp3",
     "ps_1_1\ndef c0, 0.5, 0.25, -0.5, 1\ndef c1, 0.25, 0.5, 0.75, 0.5\nmov r1, c0\nadd r0, r1, c1\nsub r0, r0, c1\n"
     "mul r0, r0, c1\nmad r0, r0, c1, c0\nlrp r1, c1, r1, r0\ndp3 r0.rgb, r1, c1\n+mov r0.a, r1.a\n",
     "expect r0 -0.15625 -0.15625 -0.15625 1.125 tol 1e-6\n"},
    {"dp4 (ps_1_2) and cmp: s0 >= 0 ? s1 : s2 per component",
     "ps_1_2\ndef c0, 0.5, -0.25, 0, -1\ndef c1, 1, 1, 1, 1\ndef c2, 0.25, 0.25, 0.25, 0.25\nmov r1, c0\n"
     "cmp r0, r1, c1, c2\ndp4 r1, r1, c1\nadd r0.a, r0.a, r1.a\n",
     "expect r0 1 0.25 1 -0.5\n"},
    {"cnd: r0.a > 0.5 picks s1 for every component, exactly 0.5 s2",
     "ps_1_1\nmov r0, v0\ncnd r0, r0.a, c1, c2\n",
     "c1 1 0 1 1\nc2 0 1 0 0\ninput v0 0 0 0 0.51\nexpect r0 1 0 1 1\nrun\ninput v0 0 0 0 0.5\nexpect r0 0 1 0 0\nrun\n"},
    {"source modifiers _bias, _bx2, 1 - x and negation, last",
     "ps_1_1\ndef c1, 0.25, 0.5, 0.75, 1\nmov r1, c1\nmov r0, r1_bias\nadd r0, r0, -r1_bx2\nadd r0, r0, 1-r1\n",
     "expect r0 1 0.5 0 -0.5\n"},
    {"result shifts _x2, _x4, _d2 before _sat",
     "ps_1_1\ndef c1, 0.25, -0.5, 0.75, 0.125\nmov r1, c1\nmov_x4 r0, r1\nmov_d2 r1, r1\nadd_x2_sat r0.a, r0.a, r1.a\n",
     "expect r0 1 -2 3 1\n"},
    {"tex samples the stage's texture at its coordinate set; texcoord copies the set clamped, w 1",
     "ps_1_1\ntex t0\ntexcoord t1\nadd r0, t0, t1\n",
     "texture s0 2d 2x1 ff0000ff 00ff00ff\ninput t0 0.75 0.5\ninput t1 1.5 -0.5 0.25 7\nexpect r0 1 1 0.25 2\n"},
    {"texkill discards where x, y or z of the coordinate set is negative, not w",
     "ps_1_1\ntexkill t0\nmov r0, c0\n",
     "input t0 0.5 0.5 0.5 -1\nexpect discarded 0\nrun\ninput t0 0.5 -0.1 0.5 1\nexpect discarded 1\nrun\n"},
    {"texbem moves stage m's coordinate set by its bump matrix times t(n).rg",
     "ps_1_1\ntex t0\ntexbem t1, t0\nmov r0, t1\n",
     "texture s0 2d 1x1 80400000\ntexture s1 2d 2x1 ff0000ff 00ff00ff\nstate s1 bumpmat 1 0 0 1\n"
     "input t1 0.1 0.5\nexpect r0 0 1 0 1\nrun\nstate s1 bumpmat 0 0 0 0\nexpect r0 1 0 0 1\nrun\n"},
    {"ps_1_4: texcrd copies a coordinate set unclamped (.xyw too), texld samples the stage its destination names",
     "ps_1_4\ntexcrd r1.rgb, t0\ntexcrd r2.rgb, t1.xyw\ntexld r3, t0\nadd r1.rgb, r1, r2\nmov r0.rgb, r1\n+mov r0.a, r3.g\n",
     "texture s3 2d 2x1 ff0000ff 00ff00ff\ninput t0 0.75 0.5 2 -1\ninput t1 1 -3 5 7\nexpect r0 1.75 -2.5 9 1\n"},
    {"ps_1_4: texkill of a temporary; cnd per component; _x2 sources, _x8 and _d8 shifts",
     "ps_1_4\ndef c0, 0.5, 0.51, 0.25, 1\ndef c1, 1, 1, 1, 1\nmov r1, c0\nmov r3, c1\nphase\ntexkill r1\n"
     "cnd r0, r1, r3, -r3\nmov_x8 r2, r1_x2\nmul_d8 r0.a, r2.a, c1.a\nadd r0.r, r0.r, r2.b\n",
     "expect r0 3 1 -1 2\nexpect discarded 0\n"},
    {"ps_1_4: texdepth r5 sets the depth to r5.r / r5.g (1 where r5.g is 0); phase keeps registers",
     "ps_1_4\nmov r5, c0\nmov r0, c1\nphase\ntexdepth r5\n",
     "c0 0.25 0.5\nc1 0.5 0.5 0.5 1\nexpect oDepth 0.5\nexpect r0 0.5 0.5 0.5 1\nrun\nc0 0.5 0\nexpect oDepth 1\nrun\n"},
    {"texreg2ar samples at t(n).a, t(n).r, texreg2gb at t(n).g, t(n).b",
     "ps_1_1\ntex t0\ntexreg2ar t1, t0\ntexreg2gb t2, t0\nadd r0, t1, t2\n",
     "texture s0 2d 1x1 40c0ff80\ntexture s1 2d 2x2 ff0000ff 00ff00ff 0000ffff ffffffff\n"
     "texture s2 2d 2x2 ff0000ff 0000ffff 00ff00ff ffffffff\ninput t0 0.5 0.5\nexpect r0 0 1 1 2\n"},
    {"texdp3: the coordinate set dotted with t(n).rgb",
     "ps_1_2\ntex t0\ntexdp3 t1, t0\nmov r0, t1\n",
     "texture s0 2d 1x1 ff8000ff\ninput t1 0.5 1 0.25\nexpect r0 1.0019608 1.0019608 1.0019608 1.0019608 tol 1e-6\n"},
    {"texm3x2pad, texm3x2tex: sample stage m+1 at the two dot products",
     "ps_1_1\ntex t0\ntexm3x2pad t1, t0\ntexm3x2tex t2, t0\nmov r0, t2\n",
     "texture s0 2d 1x1 ff000000\ntexture s2 2d 2x2 ff0000ff 00ff00ff 0000ffff ffffffff\ninput t1 0.75 0 0\n"
     "input t2 0.25 0 0\nexpect r0 0 1 0 1\nrun\ninput t2 0.75 0 0\nexpect r0 1 1 1 1\nrun\n"},
    {"texm3x3pad twice, texm3x3: the three dot products and 1",
     "ps_1_2\ntex t0\ntexm3x3pad t1, t0\ntexm3x3pad t2, t0\ntexm3x3 t3, t0\nmov r0, t3\n",
     "texture s0 2d 1x1 ffff0000\ninput t1 1 2 3\ninput t2 4 5 6\ninput t3 7 8 9\nexpect r0 3 9 15 1\n"},
    {"texbeml: texbem, then times t(n).b * lscale + loffset of the sampled stage, within [0, 1]",
     "ps_1_1\ntex t0\ntexbeml t1, t0\nmov r0, t1\n",
     "texture s0 2d 1x1 00008000\ntexture s1 2d 1x1 ff0000ff\nstate s1 lscale 0.5 loffset 0.25\n"
     "expect r0 0.5009804 0 0 0.5009804 tol 1e-6\nrun\nstate s1 lscale 10 loffset 10\nexpect r0 1 0 0 1\nrun\n"
     "state s1 lscale 1 loffset -1\nexpect r0 0 0 0 0\nrun\nstate s0 lscale 0.5 loffset 0.25\nexpect r0 0 0 0 0\nrun\n"},
    {"texbem and texbeml read a signed (V8U8) bump map: u + 00 du + 10 dv, v + 01 du + 11 dv",
     "ps_1_1\ntex t0\ntexbem t1, t0\ntexbeml t2, t0\nadd r0, t1, t2\n",
     "texture s0 2d v8u8 1x1 c040\ntexture s1 2d 2x2 ff0000ff 00ff00ff 0000ffff ffffffff\n"
     "texture s2 2d 2x2 ff0000ff 00ff00ff 0000ffff ffffffff\nstate s1 bumpmat 0 0.5 -0.5 0\n"
     "state s2 bumpmat 1 0 0 1 lscale 0.5 loffset 0\ninput t1 0.75 0.75\ninput t2 0.75 0.25\n"
     // t0 = (-0.503937, 0.503937, 1, 1): t1 moves to (0.498, 0.498) (red), t2 to (0.246, 0.754) (blue) times 0.5.
     "expect r0 1 0 0.5 1.5 tol 1e-6\n"},
    {"texm3x2depth: the depth is the pad's dot product over its own (1 where that is 0)",
     "ps_1_3\ntex t0\ntexm3x2pad t1, t0\ntexm3x2depth t2, t0\nmov r0, t0\n",
     "texture s0 2d 1x1 ff000000\ninput t1 0.125 0.25 1\ninput t2 0.5 0 4\nexpect oDepth 0.25 tol 1e-6\nrun\n"
     "input t2 0 0 0\nexpect oDepth 1\nrun\n"},
    {"texm3x3spec: samples at the constant eye vector reflected about the three dot products",
     "ps_1_1\ntex t0\ntexm3x3pad t1, t0\ntexm3x3pad t2, t0\ntexm3x3spec t3, t0, c0\nmov r0, t3\n",
     "texture s0 2d 1x1 ff000000\ntexture s3 cube 1 ff0000ff 00ff00ff 0000ffff ffff00ff ff00ffff 00ffffff\n"
     // N = (0, 0, 2), E = (0, 0.6, 0.8): R = 2 (N.E) / (N.N) N - E = (0, -0.6, 0.8), the +z face;
     // E = (0, 0.8, 0.6): R = (0, -0.8, 0.6), the -y face; a zero N gives -E.
     "input t1 0 0 0\ninput t2 0 0 0\ninput t3 2 0 0\nc0 0 0.6 0.8\nexpect r0 1 0 1 1\nrun\n"
     "c0 0 0.8 0.6\nexpect r0 1 1 0 1\nrun\ninput t3 0 0 0\nc0 -0.8 0.6 0\nexpect r0 1 0 0 1\nrun\n"},
    {"texm3x3vspec: the eye vector is the w of the three coordinate sets",
     "ps_1_1\ntex t0\ntexm3x3pad t1, t0\ntexm3x3pad t2, t0\ntexm3x3vspec t3, t0\nmov r0, t3\n",
     "texture s0 2d 1x1 ff000000\ntexture s3 cube 1 ff0000ff 00ff00ff 0000ffff ffff00ff ff00ffff 00ffffff\n"
     "input t1 0 0 0 0\ninput t2 0 0 0 0.6\ninput t3 1 0 0 0.8\nexpect r0 1 0 1 1\nrun\n"
     "input t2 0 0 0 0.8\ninput t3 1 0 0 0.6\nexpect r0 1 1 0 1\nrun\n"},
    {"ps_1_4 bem: s0.rg moved by the bump matrix of the destination's stage times s1.rg",
     "ps_1_4\ndef c0, 0.25, 0.5, 0, 0\ndef c1, 0.5, 0.25, 0, 1\nmov r0, c1\nbem r1.rg, c0, r0\nphase\n"
     "mov r0.rg, r1\nmov r0.ba, c1\n",
     "state s1 bumpmat 0 0.5 -0.5 0\nexpect r0 0.125 0.75 0 1\nrun\nstate s1 bumpmat 0 0 0 0\nstate s0 bumpmat 1 1 1 1\n"
     "expect r0 0.25 0.5 0 1\nrun\n"},
    {"ps_1_4 _dw and _dz: texcrd and texld of x and y over w or z (1 where that is 0)",
     "ps_1_4\ntexcrd r0.rg, t0_dw.xyw\ntexcrd r3.rgb, t2\nphase\ntexld r1, r3_dz\nmov r0.b, r1\nmov r0.a, r1\n",
     "texture s1 2d 2x2 ff0000ff 00ff80ff 0000ffff ffffffff\ninput t0 1 3 7 2\ninput t2 1.5 0.5 2\n"
     "expect r0 0.5 1.5 0.5019608 1 tol 1e-6\nrun\ninput t0 1 3 7 0\ninput t2 1.5 0.5 0\nexpect r0 1 1 0 1\nrun\n"},
    {"D3DTTFF_PROJECTED: tex divides the set by its w, texbem the set before adding the offset",
     "ps_1_3\ntex t0\ntexbem t2, t0\ntex t3\nadd r0, t2, t3\n",
     "texture s0 2d v8u8 1x1 2600\ntexture s2 2d 4x1 ff0000ff 00ff00ff 0000ffff ffffff00\nstate s2 bumpmat 1 0 0 1\n"
     "texture s3 2d 2x1 ff000000 00ff0000\ninput t0 0.5 0.5\ninput t2 0.5 0.5 0 2\ninput t3 3 1 4 4\n"
     // projected: t2 (0.25 + 0.299, 0.25) blue, t3 (0.75, 0.25) green; not: t2 (0.799, 0.5) white, t3 (3, 1) red.
     "state s2 projected on\nstate s3 projected on\nexpect r0 0 1 1 1\nrun\n"
     "state s2 projected off\nstate s3 projected off\nexpect r0 2 1 1 0\nrun\n"},
    {"ps_1_4 ignores D3DTTFF_PROJECTED",
     "ps_1_4\ntexld r0, t0\n", "texture s0 2d 2x1 ff0000ff 00ff00ff\nstate s0 projected on\ninput t0 3 1 4 4\nexpect r0 1 0 0 1\n"},
    {"co-issue: both halves read before either writes",
     "ps_1_1\ndef c1, 1, 0, 0, 1\ndef c2, 0, 1, 0, 0\nmov r0, c1\nmov r0.a, c2.a\n+cnd r0.rgb, r0.a, c1, c2\n",
     "expect r0 1 0 0 0\n"},
};

// The first row shows where clamping happens. c1 = (1.25, -0.5, -1.5, 1) is read as (1, -0.5, -1,
// 1) and c2 = (-0.5, 1.25, 2, 1) as (-0.5, 1, 1, 1), so their sum is (0.5, 0.5, 0, 2). The final 2
// shows that the limit is on the constants read and not on the result.
TEST(InterpSm1, PixelInstructionsGiveTheDocumentedValues) {
  // The arithmetic row chains its instructions, so an error in an early one reaches the end. After
  // add, sub and mul, r0 is (0.125, 0.125, -0.375, 0.5); mad makes it (0.53125, 0.3125, -0.78125,
  // 1.25); lrp gives r1 = (0.5234375, 0.28125, -0.5703125, 1.125). The dot product with c1 is then
  // -0.15625, and alpha is r1's 1.125.
  for (const Row& row : kPixelRows) {
    // The shift row depends on the order of shift and saturation. Its alpha is 0.5 + 0.0625 =
    // 0.5625, doubled to 1.125 and then limited to 1; saturating before doubling would leave
    // 1.125. The other components keep -2 and 3, as mov_x4 has no _sat.
    SCOPED_TRACE(row.name);
    // The co-issue row starts with r0 = (1, 0, 0, 1). Its pair writes 0 to r0.a while cnd tests
    // r0.a: the old value 1 picks c1 and gives (1, 0, 0), with alpha 0. Had the mov written first,
    // cnd would have seen 0 and picked c2, giving (0, 1, 0).
    ExpectCases(row.program, row.cases);
  }
}

// Like Row, but the program is a binary of the corpus, so these checks go through the decoder and
// not the assembler. The expected values are results recorded from drivers, so a mismatch is to be
// settled in the interpreter, not by editing the numbers.
struct Vector {
  // The program's path below kCorpus without its .bin ending; LoadCorpus adds both. It serves as
  // the trace text as well.
  const char* id;
  // Same script format as in Row. In the projected row the set (3, 4.5, 4, 6) is divided by 6 to
  // (0.5, 0.75), which falls in the last texel of the 2 x 2 texture, the white one. Many of the
  // lists give three values or fewer, which leaves the remaining components unchecked.
  const char* cases;
};

// Windows drivers' results for these programs (d3d9-sm1.md §10: test_mova, test_scalar_instructions with
// c0 = (0.25, 0.5, 1, 2), test_compare_instructions with c0 = (0.8, 0.2, 0.2), c1 = (0.2, 0.8, 0.2); the
// scalar forms compare the components their tokens name, which differ from the listing beside them).
const Vector kVectors[] = {
    {"wine-d3d9-tests/d3d9-visual-test_mova-mov_test-L1989",
     "c7 -2.4\nexpect oD0 1 0 0 1\nrun\nc7 -1.6\nexpect oD0 1 1 0 1\nrun\nc7 -0.4\nexpect oD0 0 1 0 1\nrun\n"
     "c7 0.4\nexpect oD0 0 1 1 1\nrun\nc7 1.6\nexpect oD0 0 0 1 1\nrun\nc7 2.4\nexpect oD0 1 0 1 1\nrun\n"},
    {"wine-d3d8-tests/d3d8-visual-test_scalar_instructions-rcp_test-L2557", "c0 0.25 0.5 1 2\nexpect oD0 0.5 0.5 0.5 0.5\n"},
    {"wine-d3d8-tests/d3d8-visual-test_scalar_instructions-rsq_test-L2568",
     "c0 0.25 0.5 1 2\nexpect oD0 0.7071068 0.7071068 0.7071068 0.7071068 tol 1e-6\n"},
    {"wine-d3d8-tests/d3d8-visual-test_scalar_instructions-exp_test-L2579", "c0 0.25 0.5 1 2\nexpect oD0 0.25 0.25 0.25 0.25\n"},
    {"wine-d3d8-tests/d3d8-visual-test_scalar_instructions-expp_test-L2591", "c0 0.25 0.5 1 2\nexpect oD0 0.25 0.25 0.25 0.25\n"},
    {"wine-d3d8-tests/d3d8-visual-test_scalar_instructions-log_test-L2603", "c0 0.25 0.5 1 2\nexpect oD0 1 1 1 1\n"},
    {"wine-d3d8-tests/d3d8-visual-test_scalar_instructions-logp_test-L2614", "c0 0.25 0.5 1 2\nexpect oD0 1 1 1 1\n"},
    {"wine-d3d9-tests/d3d9-visual-test_compare_instructions-shader_sge_vec_code-L8464",
     "c0 0.8 0.2 0.2\nc1 0.2 0.8 0.2\nexpect oD0 1 0 1\n"},
    {"wine-d3d9-tests/d3d9-visual-test_compare_instructions-shader_slt_vec_code-L8473",
     "c0 0.8 0.2 0.2\nc1 0.2 0.8 0.2\nexpect oD0 0 1 0\n"},
    {"wine-d3d9-tests/d3d9-visual-test_compare_instructions-shader_sge_scalar_code-L8482",
     "c0 0.8 0.2 0.2\nc1 0.2 0.8 0.2\nexpect oD0 1 1 1\n"},
    // ps 1.x (d3d9-sm1.md §2.2, §5, §6: constant_clamp_ps_test, test_color_clamping, cnd_test).
    {"wine-d3d9-tests/d3d9-visual-constant_clamp_ps_test-shader_code_11-L7226",
     "c1 1.25 -0.5 -1.5 1\nc2 -0.5 1.25 2 1\nexpect r0 0.5 0.5 0\n"},
    {"wine-d3d9-tests/d3d9-visual-constant_clamp_ps_test-shader_code_12-L7233",
     "c1 1.25 -0.5 -1.5 1\nc2 -0.5 1.25 2 1\nexpect r0 0.5 0.5 0\n"},
    {"wine-d3d9-tests/d3d9-visual-test_color_clamping-ps1_code-L24098",
     "input v0 2 2 2 2\ninput v1 2 2 2 2\nexpect r0 0.5 0.5 0.5 0.5\n"},
    {"wine-d3d9-tests/d3d9-visual-cnd_test-shader_code_11-L7528",
     "c1 1 0 1 1\nc2 0 1 0 0\ninput t0 0.6 0.5\nexpect r0 1 0 1 1\nrun\ninput t0 0.5 0.5\nexpect r0 0 1 0 0\nrun\n"},
    {"wine-d3d9-tests/d3d9-visual-cnd_test-shader_code_11_coissue-L7583",
     "c1 1 0 1 1\nc2 0 1 0 0\ninput t0 0.1 0.5\nexpect r0 1 0 1\nrun\ninput t0 0.9 0.5\nexpect r0 1 0 1\nrun\n"},
    {"wine-d3d9-tests/d3d9-visual-cnd_test-shader_code_11_coissue_2-L7597",
     "c1 1 0 1 1\nc2 0 1 0 0\ninput t0 0.9 0.5\nexpect r0 1 1 1 1\nrun\ninput t0 0.6 0.5\nexpect r0 0 0 0 0\nrun\n"},
    {"wine-d3d9-tests/d3d9-visual-constant_clamp_ps_test-shader_code_14-L7244",
     "c1 1.25 -0.5 -1.5 1\nexpect r0 0.5 0.5 0\n"},
    {"wine-d3d9-tests/d3d9-visual-texdepth_test-shader_code-L6096", "c0 0.25 0.5\nexpect oDepth 0.5\nrun\nc0 0.25 2\nexpect oDepth 0.25\nrun\n"},
    // ps_1_4 cnd switches each channel on its own; its co-issued pairs behave as unpaired.
    {"wine-d3d9-tests/d3d9-visual-cnd_test-shader_code_14-L7561",
     "c1 1 1 1 1\nc2 0 0 0 0\ninput t0 0.6 0.5 0.2\nexpect r0 1 0 0 1\n"},
    {"wine-d3d9-tests/d3d9-visual-cnd_test-shader_code_14_coissue-L7675",
     "c1 1 1 1 1\nc2 0 0 0 0\ninput t0 0.6 0.5 0.2\nexpect r0 1 0 0 1\n"},
    {"wine-d3d9-tests/d3d9-visual-cnd_test-shader_code_14_coissue_2-L7684",
     "c1 1 1 1 1\nc2 0 0 0 0\ninput t0 0.6 0.5 0.2\nexpect r0 1 1 1 1\nrun\ninput t0 0.4 0.5 0.2\nexpect r0 0 0 0 1\nrun\n"},
    // texbem_test: stage 1's matrix (00 0, 01 0.5, 10 -0.5, 11 0) with V8U8 offsets (0, +-0.5), (+-0.5, 0)
    // brings each lane's coordinates to the centre texel: u + 00 du + 10 dv, v + 01 du + 11 dv (the
    // transposed matrix, WARP's, lands beside it).
    {"wine-d3d9-tests/d3d9-visual-texbem_test-pixel_shader_code-L3452",
     "texture s0 2d v8u8 2x2 0040 00c0 4000 c000\nstate s1 bumpmat 0 0.5 -0.5 0\n"
     "texture s1 2d 3x3 000000ff 000000ff 000000ff 000000ff 7e8000ff 000000ff 000000ff 000000ff 000000ff\n"
     "input t0[0] 0.25 0.25\ninput t0[1] 0.75 0.25\ninput t0[2] 0.25 0.75\ninput t0[3] 0.75 0.75\n"
     "input t1[0] 0.752 0.5\ninput t1[1] 0.248 0.5\ninput t1[2] 0.5 0.248\ninput t1[3] 0.5 0.752\n"
     "quads 1\nexpect r0 0.4941176 0.5019608 0 1 tol 1e-6\n"},
    // projected_textures_test: with a vertex program's coordinates (u, v, 4, 6) and PROJECTED, ps_1_3's tex
    // divides by q (6), not w.
    {"wine-d3d9-tests/d3d9-visual-projected_textures_test-pixel_shader-L5255",
     "texture s0 2d 2x2 ff0000ff 00ff00ff 0000ffff ffffffff\nstate s0 projected on\ninput t0 3 4.5 4 6\n"
     "expect r0 1 1 1 1\n"},
    // test_signed_formats: a Q8W8V8U8 alpha of -128 reads -1, not below (AMD r200's deviation sets blue).
    {"wine-d3d9-tests/d3d9-visual-test_signed_formats-shader_code_alpha-L21146",
     "texture s0 2d q8w8v8u8 1x1 00000080\nexpect r0 0 0 0\nrun\ntexture s0 2d q8w8v8u8 1x1 0000007f\nexpect r0 1 1 0\nrun\n"},
    {"wine-d3d9-tests/d3d9-visual-test_compare_instructions-shader_slt_scalar_code-L8493",
     "c0 0.8 0.2 0.2\nc1 0.2 0.8 0.2\nexpect oD0 0 0 1\n"},
};

TEST(InterpSm1, ProgramsGiveWindowsResults) {
  // The corpus lives outside the test sources, so a checkout without it reports a skip that names
  // the path looked for, instead of failing on the first program.
  if (!CorpusPresent()) GTEST_SKIP() << "shared corpus not found at " << kCorpus;
  for (const Vector& v : kVectors) {
    SCOPED_TRACE(v.id);
    // Declared inside the loop, so a reason left by one program cannot be printed for the next.
    std::string what;
    auto program = LoadCorpus(v.id, what);
    // A program that does not load ends the whole test, since there is nothing to run the cases
    // on; wrong values below are only recorded, and the loop goes on to the next program.
    ASSERT_TRUE(program) << what;
    std::string output, error;
    int failed = 0;
    // True does not mean that the values matched, only that the script was carried out, so the
    // count of failures needs its own check.
    EXPECT_TRUE(RunCases(program, v.cases, output, failed, error)) << error;
    EXPECT_EQ(failed, 0) << output;
  }
}

// Every shader model 1 program that Windows ran prepares and runs a batch, and
// so does every one the reference assembler built that the validator accepts
// (texbeml, texm3x2depth, texm3x3spec/vspec among them).
TEST(InterpSm1, EveryModel1ProgramOfTheCorpusPreparesAndRuns) {
  // With no index there would be no rows, and the exact counts at the end would fail; the skip has
  // to come before them.
  if (!CorpusPresent()) GTEST_SKIP() << "shared corpus not found at " << kCorpus;
  // Model 1 rows of the two accepted kinds end in one of these counters unless an assertion stops
  // the test, so the three together account for all rows taken.
  int ran = 0, assembled = 0, refused = 0;
  for (const std::vector<std::string>& cols : testing::CorpusIndexRows(kCorpus)) {
    // The length is tested first, because the line below reads cols[2] only when model1 holds. The
    // underscores on both sides select the major version: ps_1_4 contains _1_, while ps_2_1 does
    // not.
    const bool model1 = cols.size() >= 3 && cols[1].find("_1_") != std::string::npos;
    if (!model1 || (cols[2] != "runtime" && cols[2] != "assembled")) continue;
    SCOPED_TRACE(cols[0]);
    std::string what;
    auto prepared = LoadCorpus(cols[0], what);
    // Only an assembled program may be refused. A runtime one with the same message falls through
    // to the assertion, and so does an assembled one that failed for a reason worded otherwise,
    // such as an unreadable file. rfind with position 0 looks at the start of the text only.
    if (cols[2] == "assembled" && what.rfind("byte 0x", 0) == 0) {  // an invalid text the validator refuses
      ++refused;
      continue;
    }
    ASSERT_TRUE(prepared) << what;
    // A new context for each program, so registers and state left by one cannot reach the next. No
    // texture is bound here, so programs that sample have to run without one.
    ExecutionContext context;
    context.Bind(prepared, 16);
    // 256 registers of four components, 1024 floats, are passed for either stage, whatever number
    // the program reads.
    std::vector<float> c(256 * 4);
    // Gives values from -2.5 to 3.5 in steps of 1, never 0. As 7 is not a multiple of 4,
    // neighbouring registers differ: c0 is (-2.5, -1.5, -0.5, 0.5) and c1 is (1.5, 2.5, 3.5,
    // -2.5). Several lie outside [-1, 1], so pixel programs meet constants that must be clamped.
    for (std::size_t i = 0; i < c.size(); ++i) c[i] = static_cast<float>(i % 7) - 2.5f;
    context.SetFloatConstants(0, c);
    // Walking the program's own list of inputs covers vertex and pixel programs alike, with no
    // need to know their usages.
    for (const IoRegister& io : prepared->Inputs())
      for (int comp = 0; comp < 4; ++comp) {
        float* lanes = context.InputLanes(io, comp);
        // Fills the full lane capacity, so no lane is left unset. Lane 0 gets 0, -0.25, -0.5 and
        // -0.75 in x to w, and lane 15 gets 3.75 in x. Negative values, values above 1 and a zero
        // where l equals comp all occur, which brings in clamping, texkill and division by a zero
        // w.
        for (int l = 0; l < context.LaneCapacity(); ++l) lanes[l] = 0.25f * static_cast<float>(l - comp);
      }
    // Both calls cover the 16 lanes bound above: pixels are counted in quads, 4 * 4, and vertices
    // singly. Success is all that is checked, since no reference values exist for this data.
    EXPECT_TRUE(prepared->stage() == Stage::Pixel ? context.RunPixels(4) : context.RunVertices(16));
    // The filter above let through only two kinds, so whatever is not runtime is assembled.
    ++(cols[2] == "runtime" ? ran : assembled);
  }
  // Exact counts keep the sweep from shrinking unnoticed, for instance if the filter or the index
  // format changed and fewer rows matched. Adding model 1 programs to the corpus means updating
  // them.
  EXPECT_EQ(ran, 95);
  EXPECT_EQ(assembled, 56);
  // With the 56 above this makes 88 assembled programs. A validator that became more lenient would
  // move programs from this count to the other, and one that became stricter the opposite way, so
  // either change shows here.
  EXPECT_EQ(refused, 32);  // reads of unwritten registers, shifts of ps_1_4 in ps_1_3, a bem outside phase 1, ...
}

}  // namespace
}  // namespace lantern::shader
