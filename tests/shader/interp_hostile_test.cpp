// Malformed or hostile programs: registers past their files, relative
// addresses outside the constants and outputs, loops at their limits, broken
// flow-control structure. Each is refused at prepare with a message naming
// the fault, or runs bounded and contained (and clean under the sanitizers).
#include <gtest/gtest.h>

#include <cmath>

#include "interp_helpers.h"

namespace lantern::shader {
namespace {

using testing::Build;
using testing::ExpectCases;

// Stops after decoding, so callers can alter the instructions before PrepareProgram sees them. The
// checks are EXPECT rather than ASSERT because a fatal assertion needs a function returning void.
Program Decoded(const std::string& text) {
  std::vector<uint32_t> tokens;
  std::string error;
  EXPECT_TRUE(Assemble(text, "case", tokens, error)) << error;
  Program program;
  Problem problem;
  EXPECT_TRUE(DecodeProgram(testing::Bytes(tokens), program, problem)) << problem.Format();
  return program;
}

struct Refusal {
  const char* name;
  const char* text;
  // Applied to the decoded program, so the assembler and decoder see only the untouched text and
  // PrepareProgram is what has to notice the damage. A plain function pointer is enough because
  // the lambdas capture nothing.
  void (*tamper)(Program&);
  // A part of the expected message, not the whole, so the wording around it may change without
  // breaking the row.
  const char* message;
};

// Instruction indices leave out declarations, so in the first row instructions[0] is the mov and
// not the dcl. Range checks have to cover all that an instruction reads: m4x4 takes four
// consecutive rows, so c28 is the last legal start in a file of 32 (c28 to c31), and moving it to
// c29 makes the last row c32, which is the register the message names.
const Refusal kRefusals[] = {
    {"temporary past the file", "vs_3_0\ndcl_position o0\nmov o0, c0\n",
     [](Program& p) { p.instructions[0].src[0] = Source{RegisterType::Temp, 40}; }, "r40"},
    {"constant past the ps_3_0 file", "ps_3_0\nmov oC0, c0\n",
     [](Program& p) { p.instructions[0].src[0].index = 224; }, "c224 is past the 224 float constants"},
    {"matrix rows past the ps_2_0 constants", "ps_2_0\ndcl t0\nm4x4 r0, t0, c28\nmov oC0, r0\n",
     [](Program& p) { p.instructions[0].src[1].index = 29; }, "c32 is past the 32 float constants"},
    {"sampler past the file", "ps_2_0\ndcl t0\ndcl_2d s0\ntexld r0, t0, s0\nmov oC0, r0\n",
     [](Program& p) { p.instructions[0].src[1].index = 16; }, "s16 is past the 16 samplers"},
    {"relative addressing of a temporary", "vs_3_0\ndcl_position o0\nmov o0, c0\n",
     [](Program& p) {
       // The index stays 0, which is a valid temporary, so the relative flag set next is the only
       // thing left to refuse.
       p.instructions[0].src[0].type = RegisterType::Temp;
       p.instructions[0].src[0].relative = true;
     },
     "relative addressing of TEMP"},
    {"a texture register written", "ps_2_0\ndcl t0\nmov r0, t0\nmov oC0, r0\n",
     [](Program& p) { p.instructions[0].dst.type = RegisterType::Addr; }, "t# registers cannot be written"},
    {"a shader model 1 source modifier", "ps_2_0\nmov oC0, c0\n",
     [](Program& p) { p.instructions[0].src[0].modifier = SourceModifier::Sign; }, "source modifier 4"},
    {"a shader model 1 opcode", "ps_2_0\nmov oC0, c0\n",
     [](Program& p) { p.instructions[0].opcode = Opcode::TexBem; }, "is not run by the interpreter"},
    {"a flow-control link out of the program", "vs_2_0\nmov oPos, c0\nrep i0\nendrep\n",
     [](Program& p) { p.instructions[1].endAt = 99; }, "flow-control link outside the program"},
    {"an if whose end comes before it", "vs_2_0\nmov oPos, c0\nif b0\nendif\n",
     [](Program& p) { p.instructions[1].endAt = 0; }, "flow control without its end"},
    {"ps_1_0", "ps_1_1\ntex t0\nmov r0, t0\n", [](Program& p) { p.minor = 0; },
     "shader model ps_1_0 is not run by the interpreter"},
    {"a texm3x3spec eye vector not from c#", "ps_1_1\ntex t0\ntexm3x3pad t1, t0\ntexm3x3pad t2, t0\ntexm3x3spec t3, t0, c0\n",
     [](Program& p) { p.instructions[3].src[1].type = RegisterType::Temp; }, "eye vector from c#"},
    {"a texm3x3vspec without room for its pads", "ps_1_1\ntex t0\ntexm3x3pad t1, t0\ntexm3x3pad t2, t0\ntexm3x3vspec t3, t0\n",
     [](Program& p) {
       // The instruction ends a three-row matrix and needs two pad stages before its own. At t3
       // those are t1 and t2; at t1 only stage 0 comes before it.
       p.instructions[3].dst.index = 1;
       p.instructions[3].src[0].index = 0;
     },
     "needs the pads before it"},
    {"a bem naming no stage", "ps_1_4\nbem r1.rg, c0, c1\nphase\nmov r0, c0\n",
     [](Program& p) { p.instructions[0].dst.index = 9; }, "bem writes no stage r0-r5"},
    {"a ps_1_1 texture instruction naming no stage", "ps_1_1\ntex t0\nmov r0, t0\n",
     [](Program& p) { p.instructions[0].dst.index = 9; }, "names no stage"},
    {"a ps_1_4 texld naming a stage past r5", "ps_1_4\ntexld r0, t0\n",
     [](Program& p) { p.instructions[0].dst.index = 21; }, "names no stage r0-r5"},
    {"a vs_1_1 mov to a0 from past the constants", "vs_1_1\ndcl_position v0\nmov a0.x, v0.x\nmov oPos, v0\n",
     [](Program& p) {
       p.instructions[0].src[0].type = RegisterType::Const;
       // The type change alone would give the legal c0, so the index is what carries the operand
       // past the file.
       p.instructions[0].src[0].index = 9000;
     },
     "c9000 is past the"},
};

TEST(InterpHostile, PrepareRefusesWhatLeavesTheRegisterFiles) {
  for (const Refusal& r : kRefusals) {
    SCOPED_TRACE(r.name);
    Program program = Decoded(r.text);
    // Must come before PrepareProgram; after it, the change would no longer be tested.
    r.tamper(program);
    std::string what;
    EXPECT_EQ(PrepareProgram(program, what), nullptr);
    // Checking the text as well as the null result keeps a row from passing because the program
    // was refused for some other reason.
    EXPECT_NE(what.find(r.message), std::string::npos) << what;
  }
}

// c[a0.x + 2] with a0 far outside the constants (or NaN) reads (0, 0, 0, 0).
TEST(InterpHostile, RelativeConstantReadsOutsideTheFileReadZero) {
  // mova rounds to the nearest integer, so 8189.2 becomes 8189 and the offset of 2 reaches c8191,
  // the last constant; 8190 gives 8192, one past it. -3 gives -1, just below the file. 1e30 fits
  // no integer register index, so it must be handled before it is used as one.
  ExpectCases("vs_2_0\nmova a0.x, c1.x\nmov oPos, c0\nmov oT0, c[a0.x + 2]\n",
              "c2 1 2 3 4\nc8191 5 6 7 8\n"
              "c1 0\nexpect oT0 1 2 3 4\nrun\n"
              "c1 8189.2\nexpect oT0 5 6 7 8\nrun\n"
              "c1 8190\nexpect oT0 0 0 0 0\nrun\n"
              "c1 -3\nexpect oT0 0 0 0 0\nrun\n"
              "c1 1e30\nexpect oT0 0 0 0 0\nrun\n"
              "c1 nan\nexpect oT0 0 0 0 0\nrun\n");
}

// o[a0.x] writes outside o0..o11 are dropped; v[aL] reads outside v0..v15 read 0.
TEST(InterpHostile, RelativeOutputWritesOutsideTheFileAreDropped) {
  // With the offset of 1, a0 = 0 hits o1, 40 gives 41 and -2 gives -1. o0 and o1 are zeroed before
  // the relative write, so a stray write that was clamped or wrapped onto either of them would
  // show up as 1 2 3 4.
  ExpectCases("vs_3_0\ndcl_position o0\ndcl_texcoord0 o1\ndcl_texcoord0 v0\nmova a0.x, c1.x\n"
              "mov o0, c0\nmov o1, c0\nmov o[a0.x + 1], c2\n",
              "c0 0 0 0 0\nc2 1 2 3 4\nc1 0\nexpect o1 1 2 3 4\nrun\nc1 40\nexpect o1 0 0 0 0\nexpect o0 0 0 0 0\nrun\n"
              "c1 -2\nexpect o1 0 0 0 0\nexpect o0 0 0 0 0\nrun\n",
              /*validate=*/false);
}

// Four nested rep at 255 iterations: far past the instruction limit, so the
// run stops, reports it, and leaves the context usable.
TEST(InterpHostile, LoopsAtTheirLimitsStopAtTheInstructionLimit) {
  // The four loops share i0, so the add would run 255 to the fourth power times, over four
  // billion, if nothing stopped it.
  auto program = Build(
      "vs_3_0\ndcl_position o0\ndefi i0, 255, 0, 1, 0\nmov r0, c0\nrep i0\nrep i0\nrep i0\nrep i0\n"
      "add r0, r0, c1\nendrep\nendrep\nendrep\nendrep\nmov o0, r0\n");
  ASSERT_TRUE(program);
  ExecutionContext context;
  context.Bind(program, 8);
  // False is how the caller learns that the run was cut short.
  EXPECT_FALSE(context.RunVertices(8));
  // A program within the limit still runs to its end afterwards.
  auto small = Build("vs_3_0\ndcl_position o0\ndefi i0, 255, 0, 1, 0\nmov r0, c0\nrep i0\nadd r0, r0, c1\nendrep\nmov o0, r0\n");
  ASSERT_TRUE(small);
  // The same context is bound again on purpose: loop or lane state left by the stopped run would
  // spoil this result.
  context.Bind(small, 8);
  const float one[4] = {1, 1, 1, 1};
  // The first argument is the register to start from, so the four floats fill c1, which the loop
  // adds.
  context.SetFloatConstants(1, one);
  EXPECT_TRUE(context.RunVertices(8));
  // Lane 7 is the last of the eight, so the whole batch must have finished. 255 additions of 1 are
  // exact in a float, which allows a plain equality check.
  EXPECT_EQ(context.OutputLanes(*small->FindOutput(DeclUsage::Position, 0), 0)[7], 255.0f);
}

// Structures the decoder would never produce, made by hand: a call back to
// itself, an endif with no if, a ret inside a loop of the main program.
TEST(InterpHostile, BrokenStructureRunsBounded) {
  // In the first case the call is instruction 0 and is made to target itself. Where an opcode is
  // swapped for EndIf or Ret, the destination flag and source count are cleared too, since those
  // instructions take no operands here and the mov's would otherwise remain.
  struct Case {
    const char* name;
    const char* text;
    void (*tamper)(Program&);
  } cases[] = {
      {"call to itself", "vs_3_0\ndcl_position o0\ncall l0\nmov o0, c0\nret\nlabel l0\nret\n",
       [](Program& p) { p.instructions[0].targetAt = 0; }},
      {"endif with no if", "vs_3_0\ndcl_position o0\nmov o0, c0\n",
       [](Program& p) { p.instructions[0].opcode = Opcode::EndIf; p.instructions[0].hasDestination = false; p.instructions[0].sourceCount = 0; }},
      {"endloop jumping before its loop", "vs_3_0\ndcl_position o0\nmov o0, c0\nrep i0\nadd r0, r0, c0\nendrep\nrep i0\nendrep\n",
       [](Program& p) { p.instructions[4].startAt = 0; }},
      {"ret inside a loop", "vs_3_0\ndcl_position o0\nrep i0\nmov o0, c0\nendrep\n",
       [](Program& p) { p.instructions[1].opcode = Opcode::Ret; p.instructions[1].hasDestination = false; p.instructions[1].sourceCount = 0; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Program program = Decoded(c.text);
    c.tamper(program);
    std::string what;
    auto prepared = PrepareProgram(program, what);
    // Both outcomes pass: a refusal ends the case here, and an accepted program must still come
    // back from the run below.
    if (!prepared) continue;  // refusing is contained too
    ExecutionContext context;
    context.Bind(prepared, 8);
    // The texts do not define i0, so the caller gives it 255 iterations, the most a loop makes, to
    // put the damaged flow under the longest run.
    const int32_t loops[4] = {255, 0, 1, 0};
    context.SetIntConstants(0, loops);
    // The return value is left unchecked because a stop at the instruction limit is as acceptable
    // as a normal end.
    context.RunVertices(8);  // returns; outputs are whatever the program left
  }
}

}  // namespace
}  // namespace lantern::shader
