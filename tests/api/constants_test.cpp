// Constants for a game's own programs: by register and by name, in both
// stages, read back through the drawn pixel; what Lantern's per-draw values
// leave to the game; and the refusals.
#include "api_support.h"
#include "program_support.h"

namespace {

using apitest::Assembled;
using apitest::Near;
using apitest::Rgb;
using apitest::TableEntry;

// Small programs copy constant registers into the output colour, so one pixel of a drawn rectangle
// tells what a register held. Program assembles a source with an optional constant table and loads
// it through a file; Draw binds both stages, clears, draws and returns the middle pixel. Values
// set by register stay when programs change, so they can be set before a program exists. Setting
// by name needs the program bound first, because its table turns the name into a register. Byte
// rounds an expected channel to its stored value without clamping, so its input must lie in 0..1.
int Byte(float v) { return static_cast<int>(v * 255.0f + 0.5f); }

// The rectangle's diffuse colour has three different channels, 0.25, 0.5 and 0.75, so a test can
// tell Lantern's material value from the constants it set itself, and a swapped channel shows.
class ConstantsTest : public apitest::ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    rect = LoadRects("rect.mqo", {{100, 100, 540, 380, 0, apitest::Material("m", 0.25f, 0.5f, 0.75f, 1, 1, 0)}});
    ASSERT_GE(rect, 1) << Log();
    ASSERT_EQ(EnableModelCustomShaders(1), 0);
  }
  // The file name depends on the stage alone, so a second program of a stage overwrites the first
  // one's file. The loader's result is returned unchecked, which leaves the check to the test.
  EngineHandle Program(bool vertex, const std::string& source, const std::vector<TableEntry>& table = {}) {
    const std::string path = Write(vertex ? "p.vso" : "p.pso", apitest::Bytes(Assembled(source, table)));
    return vertex ? LoadVertexProgram(path.c_str()) : LoadPixelProgram(path.c_str());
  }
  // Draws the rectangle with these programs (0: built-in) and reads its middle.
  Rgb Draw(EngineHandle vs, EngineHandle ps) {
    // EXPECT rather than ASSERT: googletest's fatal checks return without a value, which does not
    // compile in a function that returns a colour.
    EXPECT_EQ(BindVertexProgram(vs), 0);
    EXPECT_EQ(BindPixelProgram(ps), 0);
    // Cleared before every draw, so a draw that puts nothing down reads as background and not as
    // the previous call's colour.
    EXPECT_EQ(ClearTarget(), 0);
    EXPECT_EQ(DrawModel(rect), 0);
    return Pixel(320, 240);
  }
  EngineHandle rect = -1;
};

// m4x4 reads four registers, c0 to c3, where Lantern puts the matrix for a program without a
// table. The colour comes from c40, clear of those.
const char kColourVs[] =
    "vs_2_0\ndcl_position v0\nm4x4 oPos, v0, c0\nmov oD0, c40\n";
const char kColourPs[] = "ps_2_0\ndcl v0\nmov oC0, v0\n";

TEST_F(ConstantsTest, FloatRegistersReachBothStages) {
  EngineHandle ps = Program(false, "ps_2_0\nmov oC0, c28\n");
  ASSERT_GE(ps, 1) << Log();
  const float pixel[4] = {0.2f, 0.4f, 0.6f, 1};
  // The count is in registers of four floats, not in floats. The colour comes back as 0.2, 0.4 and
  // 0.6 of 255: 51, 102 and 153.
  ASSERT_EQ(SetShaderFloatConstants(SHADER_STAGE_PIXEL, 28, pixel, 1), 0);
  EXPECT_TRUE(Near(Draw(0, ps), {51, 102, 153}));

  EngineHandle vs = Program(true, kColourVs);
  EngineHandle through = Program(false, kColourPs);
  ASSERT_GE(vs, 1) << Log();
  ASSERT_GE(through, 1) << Log();
  const float vertex[8] = {0, 0, 0, 0, 0.8f, 0.6f, 0.4f, 1};  // c39 and c40
  // Starting at c39 with two registers puts the second four floats in c40, the one the program
  // reads. An offset error would show the zeros of c39.
  ASSERT_EQ(SetShaderFloatConstants(SHADER_STAGE_VERTEX, 39, vertex, 2), 0);
  EXPECT_TRUE(Near(Draw(vs, through), {204, 153, 102}));
  // The stages are apart: the vertex stage's c28 is not the pixel stage's.
  EngineHandle vs28 = Program(true, "vs_2_0\ndcl_position v0\nm4x4 oPos, v0, c0\nmov oD0, c28\n");
  // The vertex stage's c28 was not set and reads as zero, hence black. If the stages shared
  // registers, this would be (51, 102, 153).
  EXPECT_TRUE(Near(Draw(vs28, through), {0, 0, 0}));
}

TEST_F(ConstantsTest, IntegerAndBooleanRegistersSteerFlowControl) {
  // rep i3 adds c41 i3.x times; if b5 picks c42 over c43 for green.
  EngineHandle vs = Program(true,
                            "vs_2_0\ndef c44, 0, 0, 0, 1\ndcl_position v0\nm4x4 oPos, v0, c0\nmov r0, c44\n"
                            "rep i3\nadd r0.x, r0.x, c41.x\nendrep\n"
                            "if b5\nmov r0.y, c42.y\nelse\nmov r0.y, c43.y\nendif\nmov oD0, r0\n");
  EngineHandle ps = Program(false, kColourPs);
  ASSERT_GE(vs, 1) << Log();
  ASSERT_GE(ps, 1) << Log();
  const float c41[12] = {0.1f, 0, 0, 0, 0, 0.9f, 0, 0, 0, 0.3f, 0, 0};
  // Three registers from twelve floats: c41.x is 0.1, c42.y is 0.9 and c43.y is 0.3.
  ASSERT_EQ(SetShaderFloatConstants(SHADER_STAGE_VERTEX, 41, c41, 3), 0);
  // An integer register takes four values, and rep counts by the first; a boolean register takes
  // one. Three passes of 0.1 give red 0.3, and b5 set picks green 0.9 from c42.
  const int32_t i3[4] = {3, 0, 1, 0};
  const int32_t b5[1] = {1};
  ASSERT_EQ(SetShaderIntConstants(SHADER_STAGE_VERTEX, 3, i3, 1), 0);
  ASSERT_EQ(SetShaderBoolConstants(SHADER_STAGE_VERTEX, 5, b5, 1), 0);
  EXPECT_TRUE(Near(Draw(vs, ps), {Byte(0.3f), Byte(0.9f), 0}));
  // Six passes give red 0.6, and b5 cleared picks green 0.3 from c43. Both outputs change, so
  // values kept from the first draw would be noticed.
  const int32_t i3b[4] = {6, 0, 1, 0};
  const int32_t off[1] = {0};
  ASSERT_EQ(SetShaderIntConstants(SHADER_STAGE_VERTEX, 3, i3b, 1), 0);
  ASSERT_EQ(SetShaderBoolConstants(SHADER_STAGE_VERTEX, 5, off, 1), 0);
  EXPECT_TRUE(Near(Draw(vs, ps), {Byte(0.6f), Byte(0.3f), 0}));
}

TEST_F(ConstantsTest, ByNameThroughTheBoundProgramsTable) {
  EngineHandle ps = Program(false, "ps_2_0\nadd r0, c9, c2\nmov oC0, r0\n",
                            {{"Tint", 2, 9, 1}, {"Offset", 2, 2, 1}});
  ASSERT_GE(ps, 1) << Log();
  // Bound before any value is set by name, since the name is looked up in the bound program's
  // table. Tint is found at c9 and Offset at c2, and their sum is 0.5 in every channel.
  ASSERT_EQ(BindPixelProgram(ps), 0);
  const float tint[4] = {0.5f, 0.25f, 0, 1};
  const float offset[3] = {0, 0.25f, 0.5f};  // w kept
  ASSERT_EQ(SetShaderConstant(SHADER_STAGE_PIXEL, "Tint", tint, 4), 0);
  ASSERT_EQ(SetShaderConstant(SHADER_STAGE_PIXEL, "Offset", offset, 3), 0);
  EXPECT_TRUE(Near(Draw(0, ps), {128, 128, 128})) << Log();
  // Integer and boolean constants by name, in the vertex stage.
  EngineHandle vs = Program(true,
                            "vs_2_0\ndef c44, 0, 0, 0, 1\ndcl_position v0\nm4x4 oPos, v0, c0\nmov r0, c44\n"
                            "rep i1\nadd r0.x, r0.x, c41.x\nendrep\nif b2\nmov r0.z, c41.x\nendif\nmov oD0, r0\n",
                            {{"Count", 1, 1, 1, 0, 2, 1, 1},
                             {"Blue", 0, 2, 1, 0, 1, 1, 1},
                             {"Step", 2, 41, 1},
                             {"LocalToProjection", 2, 0, 4, 3, 3, 4, 4}});
  // The vertex table has to name LocalToProjection at c0: with a table present, Lantern supplies
  // the matrix only where it is named, and m4x4 would otherwise read unset registers.
  EngineHandle through = Program(false, kColourPs);
  ASSERT_GE(vs, 1) << Log();
  ASSERT_EQ(BindVertexProgram(vs), 0);
  // Values given by name are floats even for integer and boolean constants, and are converted for
  // the register. Count 4 makes four passes of 0.2, so red is 0.8; Blue 1 turns the branch on and
  // copies 0.2 to blue.
  const float count[1] = {4}, blue[1] = {1}, step[1] = {0.2f};
  ASSERT_EQ(SetShaderConstant(SHADER_STAGE_VERTEX, "Count", count, 1), 0);
  ASSERT_EQ(SetShaderConstant(SHADER_STAGE_VERTEX, "Blue", blue, 1), 0);
  ASSERT_EQ(SetShaderConstant(SHADER_STAGE_VERTEX, "Step", step, 1), 0);
  EXPECT_TRUE(Near(Draw(vs, through), {Byte(0.8f), 0, Byte(0.2f)})) << Log();
}

// Lantern's assembler writes a table from #constant lines, as a compiler does.
TEST_F(ConstantsTest, AssembledConstantTableNamesRegisters) {
  // Tint is the game's to set, while MaterialDiffuse is a name Lantern fills in itself, here at c3
  // and not at its fixed place c12.
  const std::vector<uint8_t> ps = Assembled(
      "ps_2_0\n#constant Tint c7\n#constant MaterialDiffuse c3\n#constant Unused c20 4\n"
      "mul r0, c7, c3\nmov oC0, r0\n");
  EngineHandle p = LoadPixelProgramFromMemory(ps.data(), ps.size());
  ASSERT_GE(p, 1) << Log();
  ASSERT_EQ(BindPixelProgram(p), 0);
  const float half[4] = {0.5f, 0.5f, 0.5f, 1};
  ASSERT_EQ(SetShaderConstant(SHADER_STAGE_PIXEL, "Tint", half, 4), 0) << Log();
  // Half the material's diffuse (0.25, 0.5, 0.75).
  EXPECT_TRUE(Near(Draw(0, p), {32, 64, 96}));
  lines.clear();
  // Unused spans four registers, so it takes up to 16 floats and 17 is one too many. No
  // instruction reads it, yet the table still knows it.
  EXPECT_REFUSED(SetShaderConstant(SHADER_STAGE_PIXEL, "Unused", half, 17), "count 17 is not 1..16");
  std::vector<uint32_t> tokens;
  std::string error;
  EXPECT_FALSE(lantern::shader::Assemble("ps_2_0\n#constant 9x c0\n", "t", tokens, error));
  EXPECT_NE(error.find("t:2: #constant needs a name"), std::string::npos) << error;
  EXPECT_FALSE(lantern::shader::Assemble("ps_2_0\n#constant A c0\n#constant A c1\n", "t", tokens, error));
  EXPECT_NE(error.find("named twice"), std::string::npos) << error;
  EXPECT_FALSE(lantern::shader::Assemble("ps_2_0\n#constant A r0\n", "t", tokens, error));
  EXPECT_NE(error.find("c#, i#, b# or s#"), std::string::npos) << error;
}

// With a table, Lantern's values go only where the table names them: every
// one of ps_2_0's 32 float registers stays the game's.
TEST_F(ConstantsTest, ProgramWithATableKeepsEveryRegisterForTheGame) {
  float values[32 * 4];
  // Every register gets its own colour: red rises and green falls by 1/40, about 6 of 255, from
  // one register to the next, well beyond the tolerance of 1. A value read from a neighbour
  // therefore fails. The largest channel is 0.8, so Byte needs no clamp.
  for (int r = 0; r < 32; ++r) {
    values[r * 4] = (r + 1) / 40.0f;
    values[r * 4 + 1] = (32 - r) / 40.0f;
    values[r * 4 + 2] = (r % 5) / 5.0f;
    values[r * 4 + 3] = 1;
  }
  // Set once, before the loop: the values must survive 32 programs being loaded, bound and
  // released.
  ASSERT_EQ(SetShaderFloatConstants(SHADER_STAGE_PIXEL, 0, values, 32), 0);
  for (int r = 0; r < 32; ++r) {
    const std::string reg = "c" + std::to_string(r);
    EngineHandle ps = Program(false, "ps_2_0\nmov oC0, " + reg + "\n", {{"Value", 2, r, 1}});
    ASSERT_GE(ps, 1) << Log();
    EXPECT_TRUE(Near(Draw(0, ps), {Byte(values[r * 4]), Byte(values[r * 4 + 1]), Byte(values[r * 4 + 2])})) << reg;
    // The program is still bound when it is released; the next Draw binds another in its place.
    ASSERT_EQ(ReleaseHandle(ps), 0);
  }
  // Without a table the fixed layout holds: c12 is the material's diffuse colour.
  EngineHandle fixed = Program(false, "ps_2_0\nmov oC0, c12\n");
  // The game's own c12 holds (0.325, 0.5, 0.4), but without a table Lantern's diffuse colour takes
  // that register for the draw.
  EXPECT_TRUE(Near(Draw(0, fixed), {64, 128, 191}));
  // With one, a Lantern name puts Lantern's value where the table says.
  EngineHandle named = Program(false, "ps_2_0\nmov oC0, c30\n", {{"MaterialDiffuse", 2, 30, 1}});
  EXPECT_TRUE(Near(Draw(0, named), {64, 128, 191}));
  EngineHandle unnamed = Program(false, "ps_2_0\nmov oC0, c12\n", {{"Other", 2, 3, 1}});
  // The game's c12 is back, at values[48] onwards since 12 * 4 = 48. Lantern's value from the
  // fixed draw did not replace it for good.
  EXPECT_TRUE(Near(Draw(0, unnamed), {Byte(values[48]), Byte(values[49]), Byte(values[50])}));
  // A vertex program that takes its matrix at c100 draws where the built-in one does.
  EngineHandle vs = Program(true, "vs_2_0\ndcl_position v0\nm4x4 oPos, v0, c100\nmov oD0, c0\n",
                            {{"LocalToProjection", 2, 100, 4, 3, 3, 4, 4}});
  const float red[4] = {1, 0, 0, 1};
  // With the matrix at c100 to c103, c0 is free for the game's colour.
  ASSERT_EQ(SetShaderFloatConstants(SHADER_STAGE_VERTEX, 0, red, 1), 0);
  EngineHandle through = Program(false, kColourPs);
  EXPECT_TRUE(Near(Draw(vs, through), {255, 0, 0}));
  EXPECT_TRUE(Near(Pixel(90, 240), {0, 0, 0}));  // outside the rectangle
  // The rectangle's left edge is at x = 100, so 90 and 110 lie ten pixels either side of it and
  // show that the matrix put it in the right place.
  EXPECT_TRUE(Near(Pixel(110, 240), {255, 0, 0}));
}

TEST_F(ConstantsTest, BadInputIsRefusedAndChangesNothing) {
  EngineHandle ps = Program(false, "ps_2_0\nmov oC0, c30\n", {{"Tint", 2, 30, 1}, {"Map", 3, 0, 1, 4, 12, 1, 1}});
  ASSERT_GE(ps, 1) << Log();
  const float grey[4] = {0.5f, 0.5f, 0.5f, 1};
  // Grey in c30 is the witness for the whole test. The refused calls pass zeros, and several aim
  // at c30, so a call that wrote before refusing would turn the last pixel black.
  ASSERT_EQ(SetShaderFloatConstants(SHADER_STAGE_PIXEL, 30, grey, 1), 0);
  ASSERT_EQ(BindPixelProgram(ps), 0);
  lines.clear();
  float many[300 * 4] = {};
  const int32_t ints[17 * 4] = {};
  EXPECT_REFUSED(SetShaderFloatConstants(SHADER_STAGE_PIXEL, 224, many, 1), "registers past the pixel stage's float");
  // 30 + 195 = 225, one past the pixel stage's 224 registers. The range is judged as a whole: the
  // registers that would fit are not written either. The vertex case below is likewise 250 + 7 =
  // 257 against 256.
  EXPECT_REFUSED(SetShaderFloatConstants(SHADER_STAGE_PIXEL, 30, many, 195), "SetShaderFloatConstants: pixel 30, 195");
  EXPECT_REFUSED(SetShaderFloatConstants(SHADER_STAGE_VERTEX, 250, many, 7), "(0..255)");
  EXPECT_REFUSED(SetShaderFloatConstants(SHADER_STAGE_PIXEL, -1, many, 1), "registers past");
  EXPECT_REFUSED(SetShaderFloatConstants(SHADER_STAGE_PIXEL, 30, many, 0), "the count must be 1 or more");
  EXPECT_REFUSED(SetShaderFloatConstants(SHADER_STAGE_PIXEL, 30, nullptr, 1), "no values given");
  EXPECT_REFUSED(SetShaderFloatConstants(2, 0, many, 1), "unknown stage");
  // Register 15 is the last one, so a count of 2 runs past the end although the start is valid.
  EXPECT_REFUSED(SetShaderIntConstants(SHADER_STAGE_VERTEX, 15, ints, 2), "integer file (0..15)");
  EXPECT_REFUSED(SetShaderBoolConstants(SHADER_STAGE_PIXEL, 16, ints, 1), "boolean file (0..15)");
  EXPECT_REFUSED(SetShaderConstant(SHADER_STAGE_PIXEL, "Missing", many, 1), "Missing: not in the constant table");
  EXPECT_REFUSED(SetShaderConstant(SHADER_STAGE_PIXEL, "Tint", many, 5), "count 5 is not 1..4");
  EXPECT_REFUSED(SetShaderConstant(SHADER_STAGE_PIXEL, "Tint", many, 0), "count 0");
  EXPECT_REFUSED(SetShaderConstant(SHADER_STAGE_PIXEL, "Map", many, 1), "names a sampler");
  EXPECT_REFUSED(SetShaderConstant(SHADER_STAGE_PIXEL, nullptr, many, 1), "no name given");
  // Tint exists in the pixel program's table, but names are looked up per stage, and the vertex
  // stage has no program yet.
  EXPECT_REFUSED(SetShaderConstant(SHADER_STAGE_VERTEX, "Tint", many, 1), "no vertex program is bound");
  EngineHandle plain = Program(true, kColourVs);
  // With a program bound that carries no table, the refusal changes from no program to no constant
  // table.
  ASSERT_EQ(BindVertexProgram(plain), 0);
  EXPECT_REFUSED(SetShaderConstant(SHADER_STAGE_VERTEX, "Tint", many, 1), "has no constant table");
  // c30 is still grey.
  EXPECT_TRUE(Near(Draw(0, ps), {128, 128, 128}));
}

// A table is the program file's word: registers past every file, counts past
// the end and Lantern's names in odd places draw without harm.
TEST_F(ConstantsTest, HostileTablesAreClippedToTheFiles) {
  EngineHandle ps = Program(false, "ps_2_0\nmov oC0, c12\n",
                            {{"LocalToProjection", 2, 254, 4, 3, 3, 4, 4},
                             {"MaterialDiffuse", 2, 9000, 1},
                             {"LightKind", 1, 3, 1},
                             {"Big", 2, 200, 65535},
                             {"Far", 2, 9000, 1}});
  // Loading succeeds: ranges past the end of a file are not a reason to reject the program.
  ASSERT_GE(ps, 1) << Log();
  ASSERT_EQ(BindPixelProgram(ps), 0);
  const float v[4] = {1, 1, 1, 1};
  // Big claims 65535 registers from c200, but four floats fill just one, which lies inside the
  // file, so the call is accepted. Far starts outside the file and is refused.
  EXPECT_EQ(SetShaderConstant(SHADER_STAGE_PIXEL, "Big", v, 4), 0);
  lines.clear();
  EXPECT_REFUSED(SetShaderConstant(SHADER_STAGE_PIXEL, "Far", v, 1), "outside the stage's float file");
  EXPECT_TRUE(Near(Draw(0, ps), {0, 0, 0}));  // c12 is the game's and unset
}

// Without the fixture no engine is running, so setting by register and by name must both answer
// -1.
TEST(ConstantsNotRunning, Refused) {
  const float v[4] = {};
  EXPECT_EQ(SetShaderFloatConstants(SHADER_STAGE_PIXEL, 0, v, 1), -1);
  EXPECT_EQ(SetShaderConstant(SHADER_STAGE_PIXEL, "Tint", v, 1), -1);
}

}  // namespace
