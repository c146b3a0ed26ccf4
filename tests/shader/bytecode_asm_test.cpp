// The assembler's text handling and the disassembler's spelling: one row per
// form, printed back exactly and reassembled to the same tokens.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shader/program.h"

namespace {

using namespace lantern::shader;

// Writes each token low byte first, whatever the host's byte order, because DecodeProgram reads
// bytes and not words. The token 0xFFFE0200 becomes 00 02 FE FF.
std::vector<uint8_t> Bytes(const std::vector<uint32_t>& tokens) {
  std::vector<uint8_t> bytes(tokens.size() * 4);
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    for (int b = 0; b < 4; ++b) bytes[i * 4 + b] = static_cast<uint8_t>(tokens[i] >> (8 * b));
  }
  return bytes;
}

// Hands back the message of a refused text so that callers can compare it whole; the default file
// name is why those messages start with x.vsa. If the text is accepted, the EXPECT records a
// failure but does not stop the test, so the caller's comparison still runs.
std::string Error(const std::string& text, const std::string& file = "x.vsa") {
  std::vector<uint32_t> tokens;
  std::string error;
  EXPECT_FALSE(Assemble(text, file, tokens, error)) << text;
  return error;
}

// The counterpart of Error for texts that must assemble. It uses EXPECT because gtest's ASSERT
// macros cannot be used in a function that returns a value; after a failure the caller goes on
// with whatever the vector holds.
std::vector<uint32_t> Tokens(const std::string& text) {
  std::vector<uint32_t> tokens;
  std::string error;
  EXPECT_TRUE(Assemble(text, "x.vsa", tokens, error)) << error;
  return tokens;
}

TEST(Assembler, LinesCommentsAndDirectives) {
  // CRLF, comments of both kinds, blank lines, a continued #define, vs.2.0 spelling, any case.
  const std::string text =
      "// header comment\r\n"
      "\r\n"
      "VS.2.0 ; version\r\n"
      "#define BASE 1 + \\\r\n"
      "  2\r\n"
      "DCL_POSITION v0\r\n"
      "mov oPos, c[BASE + 4]  // c7\r\n";
  // BASE is replaced as text, so the index is 1 + 2 + 4 = 7, found in the low bits of 0xA0E40007.
  // Before it come the version, dcl (opcode 0x1F, two operand tokens) with usage position 0 and v0
  // under a full write mask, then mov and oPos. 0x0000FFFF ends the program.
  EXPECT_EQ(Tokens(text), (std::vector<uint32_t>{0xFFFE0200, 0x0200001F, 0x80000000, 0x900F0000, 0x02000001,
                                                 0xC00F0000, 0xA0E40007, 0x0000FFFF}));
  // Errors name the physical line, counting comment lines and continuations.
  EXPECT_EQ(Error("vs_2_0\n// one\n#define X \\\n 1\n\nmov r0, r99\n"),
            "x.vsa:6: register r99 does not exist in vs_2_0 (12 registers)");
  // #line renames and renumbers.
  EXPECT_EQ(Error("#line 40 \"shading.vsh\"\nvs_2_0\nmov r0, q0\n"), "shading.vsh:41: unknown register 'q0'");
  EXPECT_EQ(Error(""), "x.vsa:1: no version line (vs_2_0, ps_2_0, ...)");
  EXPECT_EQ(Error("vs_4_0\n"), "x.vsa:1: unknown version vs_4_0");
  EXPECT_EQ(Error("ps_2_0\n#pragma x\n"), "x.vsa:2: unknown directive #pragma");
  EXPECT_EQ(Error("ps_2_0\nfrob r0, r1\n"), "x.vsa:2: unknown instruction 'frob'");
  EXPECT_EQ(Error("ps_2_0\nmov r0\n"), "x.vsa:2: mov takes 2 operands, 1 given");
  // A write mask must keep the order x, y, z, w. A source swizzle may use any order, as r1.wzyx
  // does in the table of forms.
  EXPECT_EQ(Error("ps_2_0\nmov r0.yx, r1\n"), "x.vsa:2: invalid write mask .yx");
  // Here and for setp the word is known but not offered by this version, so the message names the
  // version instead of calling the instruction unknown, as it does for frob.
  EXPECT_EQ(Error("vs_2_0\nmov_sat r0, r1\n"), "x.vsa:2: _sat is not available in vs_2_0");
  EXPECT_EQ(Error("vs_2_0\ndcl v0\n"), "x.vsa:2: dcl of v0 needs a usage such as _position");
  EXPECT_EQ(Error("ps_2_0\ndcl s0\n"), "x.vsa:2: dcl of s0 needs a texture type (_2d, _cube, _volume)");
  EXPECT_EQ(Error("vs_2_0\nsetp_gt p0, r0, r1\n"), "x.vsa:2: setp is not available in vs_2_0");
  EXPECT_EQ(Error("vs_3_0\ndef c0, 1, 2, 3\n"), "x.vsa:2: def takes a register and 4 values");
  EXPECT_EQ(Error("vs_3_0\ndef c0, 1, 2, 3, x\n"), "x.vsa:2: 'x' is not a number");
  // A macro that names itself many times grows each round; the line is refused, not built.
  EXPECT_EQ(Error("vs_2_0\n#define A A A A A A A A A\nmov r0, A\n"),
            "x.vsa:3: macros expand the line past 65536 characters");
}

// One row per form: the disassembler prints exactly `line` for the tokens
// `line` assembles to, and the printed program reassembles to the same tokens.
struct Form {
  const char* version;
  // Spelled exactly as the disassembler prints it, without the indent. Another accepted spelling
  // of the same tokens would fail the search.
  const char* line;
};

// Each row goes from text to tokens, bytes, Program and back to text. The program is decoded but
// not validated, so a row may hold a fragment that is no complete program, such as an if_ge
// without its endif.
TEST(Disassembler, PrintsEveryFormBackExactly) {
  const Form forms[] = {
      {"vs_1_1", "dcl_normal12 v15"},
      {"vs_1_1", "mov r0, c14[a0.x]"},
      {"vs_1_1", "dp4 r0.xw, r1.wzyx, r2.xxw"},
      {"vs_1_1", "def c12, 0, -1, -0.5, 1024"},
      {"vs_2_0", "mov r0, -c5[a0.w].x"},
      {"vs_2_0", "mov r0, c0[a0.xyww]"},
      {"vs_2_0", "mov r0, c0[a0]"},
      {"vs_2_0", "callnz l0, !b0"},
      {"vs_2_0", "defi i0, -1, 1, 10, 0"},
      {"vs_2_0", "defb b1, false"},
      {"vs_2_0", "sincos r0.xy, r1.x, c2, c3"},
      {"vs_2_x", "(!p0) add r2, r2, r3"},
      {"vs_2_x", "if_ge r0.x, r1.y"},
      {"vs_2_x", "break_ne r0.x, r1.x"},
      {"vs_2_x", "callnz l0, !p0.z"},
      {"vs_3_0", "dcl_texcoord12 o11"},
      {"vs_3_0", "mov o12[a0.x], r0"},
      {"vs_3_0", "mov_sat r2, -r1_abs.xyyz"},
      {"vs_3_0", "def c0, 0x7fc00000, 0xff800000, -0, 0.1"},
      {"ps_1_1", "+mov r0.w, t0"},
      {"ps_1_3", "mov_x2_sat r0, 1 - r1"},
      {"ps_1_3", "mov_x4_sat r0.w, -r1_bx2.w"},
      {"ps_1_4", "texld r5, r2_dz"},
      {"ps_1_4", "texcrd r4, t3"},
      {"ps_1_4", "bem_d2 r1, c0, r0"},
      {"ps_2_0", "dcl t0.xy"},
      {"ps_2_0", "dcl_cube s1"},
      {"ps_2_0", "texldp r0, t1, s2"},
      {"ps_2_0", "texkill t0"},
      {"ps_2_0", "mov oDepth, c0.x"},
      {"ps_2_x", "texldd r0, v1, s2, r3, r4"},
      {"ps_3_0", "dcl_texcoord3_centroid v2"},
      {"ps_3_0", "dcl_2d_pp s0"},
      {"ps_3_0", "dcl vFace"},
      {"ps_3_0", "mov r0, v12[aL]"},
      {"ps_3_0", "texldl_pp r0, v0.xyz, s0.wzyx"},
      {"ps_3_0", "#comment 0x54584554 0x00000001"},
  };
  for (const Form& form : forms) {
    const std::string text = std::string(form.version) + "\n" + form.line + "\n";
    const std::vector<uint32_t> tokens = Tokens(text);
    Program program;
    Problem problem;
    ASSERT_TRUE(DecodeProgram(Bytes(tokens), program, problem)) << form.line << ": " << problem.Format();
    const std::string printed = Disassemble(program);
    // Lines starting with # are printed at the left edge, instructions after four spaces.
    const std::string indent = form.line[0] == '#' ? "" : "    ";
    // The line breaks on both sides make this a match of a whole line, so extra text before or
    // after the form fails. The leading one can match because the version line is printed first.
    EXPECT_NE(printed.find("\n" + indent + form.line + "\n"), std::string::npos) << form.line << " printed as\n"
                                                                                 << printed;
    // The whole printout is assembled again, not just the row's line, so the version line and the
    // closing slot comment must be valid input too.
    EXPECT_EQ(Tokens(printed), tokens) << printed;
  }
}

// Pins the layout: each open block indents its body by two more spaces, and the end of the block
// returns to the level of its start. The slot count is a static one, the loop body counting once
// although i0 asks for 4 rounds: rep 3, if 3, add 1, endif 1, endrep 2 and mov 1 make 11, and defi
// takes none.
TEST(Disassembler, ListingShape) {
  const std::vector<uint32_t> tokens = Tokens("ps_2_x\ndefi i0, 4, 0, 0, 0\nrep i0\nif b0\nadd r0, r0, c0\nendif\nendrep\nmov oC0, r0\n");
  Program program;
  Problem problem;
  ASSERT_TRUE(DecodeProgram(Bytes(tokens), program, problem));
  EXPECT_EQ(Disassemble(program),
            "    ps_2_x\n"
            "    defi i0, 4, 0, 0, 0\n"
            "    rep i0\n"
            "      if b0\n"
            "        add r0, r0, c0\n"
            "      endif\n"
            "    endrep\n"
            "    mov oC0, r0\n"
            "\n"
            "// approximately 11 instruction slots used\n");
}

// The tokens are written by hand because no ps_2_0 text with a plain rep would assemble.
// 0x01000026 is opcode 0x26 with one operand token, 0xF0E40000 is i0 and 0x00000027 is endrep.
TEST(Disassembler, OpcodesOutsideTheModelPrintAsTokens) {
  // rep in ps_2_0 (the runtime refuses it): the assembler would not take `rep`,
  // so the disassembler writes the instruction's tokens.
  const std::vector<uint32_t> tokens = {0xFFFF0200, 0x01000026, 0xF0E40000, 0x00000027, 0x0000FFFF};
  Program program;
  Problem problem;
  ASSERT_TRUE(DecodeProgram(Bytes(tokens), program, problem));
  const std::string printed = Disassemble(program);
  EXPECT_NE(printed.find("#tokens 0x01000026 0xf0e40000  // rep i0 (rep is not available in ps_2_0)"), std::string::npos) << printed;
  // This also covers the endrep token, which the search above does not look at.
  EXPECT_EQ(Tokens(printed), tokens);
}

}  // namespace
