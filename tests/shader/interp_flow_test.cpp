// Flow control with lanes of one batch taking different paths: dynamic if,
// break_comp that ends some lanes' loop early, breaks inside ifs with lanes
// waiting in the else, nested loop/rep with aL, call depth, predication.
#include <gtest/gtest.h>

#include "interp_helpers.h"

namespace lantern::shader {
namespace {

using testing::ExpectCases;

// Four lanes whose texcoord0.x is 0, 1, 2, 3 (as v0).
constexpr const char* kHead =
    "vs_3_0\ndcl_position o0\ndcl_texcoord0 o1\ndcl_texcoord0 v0\nmov o0, c0\n";
// Sets the batch size and then each lane's x to its own index, so a comparison of v0.x with a
// constant splits the batch at a known lane.
constexpr const char* kLanes =
    "lanes 4\ninput texcoord0[0] 0\ninput texcoord0[1] 1\ninput texcoord0[2] 2\ninput texcoord0[3] 3\n";

// The arithmetic tests define a Row and kRows in the same outer namespace. The unnamed namespace
// gives each file its own, so the differing layouts do not clash when both are linked into one
// binary.
struct Row {
  const char* name;
  const char* body;
  // Constants and inputs stay set from one run to the next, while expect lines apply to one run
  // only. The first row relies on this: its second block changes just c1 to -1, and all lanes then
  // take the else and read the c3 set earlier.
  const char* cases;
};

// In the break_ge row lane 2 stops once r0.x reaches 2, while lane 3 compares with 20 and so uses
// up all 10 iterations. In the nested loops aL is 10, 11, 12 outside, summing c10 to c12 to 7, and
// 12, 15 inside, adding 4 + 8 = 12 three times for 36. The read after the inner endloop gives 7
// again only if the outer aL was restored. A count of 300 is cut to 255. In the predicated row
// only lane 0 has p0.x false, so only its w goes from 5 to 6.
const Row kRows[] = {
    {"half the lanes take each side of an if",
     "if_lt v0.x, c1.x\nmov r0, c2\nelse\nmov r0, c3\nendif\nmov o1, r0\n",
     "c1 2\nc2 1 1 1 1\nc3 2 2 2 2\n"
     "expect o1[0] 1 1 1 1\nexpect o1[1] 1 1 1 1\nexpect o1[2] 2 2 2 2\nexpect o1[3] 2 2 2 2\nrun\n"
     "c1 -1\nexpect o1 2 2 2 2\nrun\n"},
    {"nested dynamic ifs",
     "mov r0, c0\nif_ge v0.x, c1.x\nif_lt v0.x, c1.y\nmov r0.x, c2.x\nelse\nmov r0.y, c2.y\nendif\n"
     "else\nmov r0.z, c2.z\nendif\nmov o1, r0\n",
     "c0 0 0 0 0\nc1 1 3\nc2 5 6 7\n"
     "expect o1[0] 0 0 7\nexpect o1[1] 5 0 0\nexpect o1[2] 5 0 0\nexpect o1[3] 0 6 0\nrun\n"},
    {"break_ge ends some lanes' loop early",
     "defi i0, 10, 0, 1, 0\nmov r0, c0\nrep i0\nadd r0.x, r0.x, c1.x\nbreak_ge r0.x, v0.x\nendrep\nmov o1, r0\n",
     "c0 0 0 0 0\nc1 1\ninput texcoord0[3] 20\n"
     "expect o1[0] 1\nexpect o1[1] 1\nexpect o1[2] 2\nexpect o1[3] 10\nrun\n"},
    {"a break inside an if leaves the lanes of its else running",
     "defi i0, 4, 0, 1, 0\nmov r0, c0\nrep i0\nif_lt v0.x, c1.x\nbreak\nelse\nadd r0.x, r0.x, c2.x\nendif\n"
     "add r0.y, r0.y, c2.x\nendrep\nmov o1, r0\n",
     "c0 0 0 0 0\nc1 2\nc2 1\n"
     "expect o1[0] 0 0\nexpect o1[1] 0 0\nexpect o1[2] 4 4\nexpect o1[3] 4 4\nrun\n"},
    {"breakp with a per-lane predicate",
     "defi i0, 8, 0, 1, 0\nmov r0, c0\nrep i0\nadd r0.x, r0.x, c1.x\nsetp_ge p0.x, r0.x, v0.x\nbreakp p0.x\nendrep\nmov o1, r0\n",
     "c0 0 0 0 0\nc1 1\nexpect o1[0] 1\nexpect o1[1] 1\nexpect o1[2] 2\nexpect o1[3] 3\nrun\n"},
    {"nested loops: aL is the innermost loop's, restored after it",
     "defi i0, 3, 10, 1, 0\ndefi i1, 2, 12, 3, 0\nmov r0, c0\nloop aL, i0\nadd r0.x, r0.x, c[aL].x\n"
     "loop aL, i1\nadd r0.y, r0.y, c[aL].x\nendloop\nadd r0.z, r0.z, c[aL].x\nendloop\nmov o1, r0\n",
     "c0 0 0 0 0\nc10 1\nc11 2\nc12 4\nc15 8\nexpect o1 7 36 7\nrun\n"},
    {"rep counts come from the integer constants the caller sets",
     "mov r0, c0\nrep i3\nadd r0.x, r0.x, c1.x\nrep i4\nadd r0.y, r0.y, c1.x\nendrep\nendrep\nmov o1, r0\n",
     "c0 0 0 0 0\nc1 1\ni3 3\ni4 5\nexpect o1 3 15\nrun\ni3 0\nexpect o1 0 0\nrun\ni3 300\ni4 1\nexpect o1 255 255\nrun\n"},
    {"callnz by predicate per lane, nested call",
     "setp_lt p0.x, v0.x, c1.x\nmov r0, c0\ncallnz l1, p0.x\nmov o1, r0\nret\n"
     "label l1\nadd r0.x, r0.x, c2.x\ncall l2\nret\nlabel l2\nadd r0.y, r0.y, c2.y\nret\n",
     "c0 0 0 0 0\nc1 2\nc2 1 10\n"
     "expect o1[0] 1 10\nexpect o1[1] 1 10\nexpect o1[2] 0 0\nexpect o1[3] 0 0\nrun\n"},
    {"predicated writes per channel and negated predicate",
     "mov r0, c3\nsetp_gt p0, v0.xxxx, c1\n(p0) mov r0, c2\n(!p0.x) add r0.w, r0.w, c2.w\nmov o1, r0\n",
     "c1 0 1 2 3\nc2 1 1 1 1\nc3 0 0 0 5\n"
     "expect o1[0] 0 0 0 6\nexpect o1[1] 1 0 0 5\nexpect o1[2] 1 1 0 5\nexpect o1[3] 1 1 1 5\nrun\n"},
    {"if b# and if !b# on booleans the caller sets; defb wins",
     "defb b1, true\nmov r0, c0\nif b0\nmov r0.x, c2.x\nendif\nif !b0\nmov r0.y, c2.y\nendif\nif b1\nmov r0.z, c2.z\nendif\nmov o1, r0\n",
     "c0 0 0 0 0\nc2 1 2 3\nb1 false\nexpect o1 0 2 3\nrun\nb0 true\nexpect o1 1 0 3\nrun\n"},
    {"if p0.c on a predicate channel",
     "setp_eq p0.y, v0.x, c1.x\nmov r0, c0\nif !p0.y\nmov r0.x, c2.x\nendif\nmov o1, r0\n",
     "c0 0 0 0 0\nc1 1\nc2 9\nexpect o1[0] 9\nexpect o1[1] 0\nexpect o1[2] 9\nrun\n"},
    {"a loop with no lane left stops iterating",
     "defi i0, 255, 0, 1, 0\nmov r0, c0\nrep i0\nadd r0.x, r0.x, c1.x\nbreak_ge r0.x, c1.y\nendrep\nmov o1, r0\n",
     "c0 0 0 0 0\nc1 1 3\nexpect o1 3\nrun\n"},
};

TEST(InterpFlow, LanesOfOneBatchTakeTheirOwnPaths) {
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    // Both orders matter. kHead holds the version line and declarations, so it must open the
    // program. kLanes comes before the row's own settings so that a row can override a lane, as
    // the break_ge row does when it sets lane 3 to 20.
    ExpectCases(std::string(kHead) + row.body, std::string(kLanes) + row.cases);
  }
}

// ps_2_x flow control over quads: lanes of one quad take different sides.
TEST(InterpFlow, PixelQuadsDiverge) {
  // Two quads make eight lanes, and lane 6 is the third pixel of the second quad. The line without
  // an index sets t0 for the whole batch and must come before the lines for lanes 1 and 6, or it
  // would overwrite them. There is no else, so lanes that skip the branch have to keep the c0
  // value already in r0.
  ExpectCases("ps_2_x\ndcl t0\nmov r0, c0\nif_gt t0.x, c1.x\nmov r0, c2\nendif\nmov oC0, r0\n",
              "quads 2\nc0 0 0 0 1\nc1 0.5\nc2 1 1 1 1\ninput t0 0\ninput t0[1] 1\ninput t0[6] 1\n"
              "expect oC0[0] 0 0 0 1\nexpect oC0[1] 1 1 1 1\nexpect oC0[5] 0 0 0 1\nexpect oC0[6] 1 1 1 1\nrun\n");
}

// v[aL] in ps_3_0 walks the inputs; o[aL] in vs_3_0 the outputs.
TEST(InterpFlow, LoopCounterIndexesInputsAndOutputs) {
  // aL runs 0, 1, 2 and the sum collects one input at each step. Only lane 3 has 8 in the third
  // input, so its different result shows that the indexed read still fetches each lane's own
  // value.
  ExpectCases("ps_3_0\ndcl_texcoord0 v0\ndcl_texcoord1 v1\ndcl_texcoord2 v2\ndefi i0, 3, 0, 1, 0\ndef c0, 0, 0, 0, 0\n"
              "mov r0, c0\nloop aL, i0\nadd r0, r0, v[aL]\nendloop\nmov oC0, r0\n",
              "input texcoord0 1 0 0 0\ninput texcoord1 0 2 0 0\ninput texcoord2 0 0 4 1\n"
              "input texcoord2[3] 0 0 8 1\nexpect oC0[0] 1 2 4 1\nexpect oC0[3] 1 2 8 1\nrun\n");
  // The loop starts at 1, so aL is 1 and then 2 and the indexed writes fill o1 and o2 while o0
  // keeps what the mov gave it.
  ExpectCases("vs_3_0\ndcl_position o0\ndcl_texcoord0 o1\ndcl_texcoord1 o2\ndefi i0, 2, 1, 1, 0\nmov o0, c0\n"
              "loop aL, i0\nmov o[aL], c[aL]\nendloop\n",
              "c1 1 1 1 1\nc2 2 2 2 2\nexpect o1 1 1 1 1\nexpect o2 2 2 2 2\nrun\n", /*validate=*/false);
}

// texkill inside a dynamic branch discards only the lanes that ran it.
TEST(InterpFlow, TexkillInsideABranchDiscardsOnlyItsLanes) {
  // c1 is -1 in each component, so a lane that executes texkill is sure to be discarded and only
  // the branch can spare it. Lane 2 alone has v0.x below 0.
  ExpectCases("ps_3_0\ndcl_texcoord0 v0\ndef c0, 0, 0, 0, 0\ndef c1, -1, -1, -1, -1\nif_lt v0.x, c0.x\ntexkill c1\nendif\n"
              "mov oC0, v0\n",
              "input texcoord0 1\ninput texcoord0[2] -1\n"
              "expect discarded[0] 0\nexpect discarded[1] 0\nexpect discarded[2] 1\nexpect discarded[3] 0\nrun\n",
              /*validate=*/false);
}

// Calls nest four deep; a fifth nested call is not made (and the run goes on).
TEST(InterpFlow, CallsDeeperThanFourAreNotMade) {
  // l1 to l4 each add 1 to x, giving 4, and only l5 touches y, so y = 0 shows that the fifth call
  // was skipped. o1 is written after the calls, so the expected 4 also needs l4 and its callers to
  // return normally. The ret before the first label keeps the main program from running on into
  // the subroutines.
  ExpectCases("vs_3_0\ndcl_position o0\ndcl_texcoord0 o1\nmov r0, c0\ncall l1\nmov o0, c0\nmov o1, r0\nret\n"
              "label l1\nadd r0.x, r0.x, c1.x\ncall l2\nret\n"
              "label l2\nadd r0.x, r0.x, c1.x\ncall l3\nret\n"
              "label l3\nadd r0.x, r0.x, c1.x\ncall l4\nret\n"
              "label l4\nadd r0.x, r0.x, c1.x\ncall l5\nret\n"
              "label l5\nadd r0.y, r0.y, c1.x\nret\n",
              "c0 0 0 0 0\nc1 1\nexpect o1 4 0\nrun\n", /*validate=*/false);
}

}  // namespace
}  // namespace lantern::shader
