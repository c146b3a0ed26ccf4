// The decoder and the validator on small token streams: what the decoded
// form holds, and one row per malformed or invalid stream with its message.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shader/program.h"

namespace {

using namespace lantern::shader;

std::vector<uint8_t> Bytes(const std::vector<uint32_t>& tokens) {
  std::vector<uint8_t> bytes(tokens.size() * 4);
  std::memcpy(bytes.data(), tokens.data(), bytes.size());
  return bytes;
}

std::vector<uint32_t> Asm(const std::string& text) {
  std::vector<uint32_t> tokens;
  std::string error;
  EXPECT_TRUE(Assemble(text, "fixture", tokens, error)) << error;
  return tokens;
}

// Decode + validate; returns "" on success or the formatted problem.
std::string Check(const std::vector<uint8_t>& bytes) {
  Program program;
  Problem problem;
  if (!DecodeProgram(bytes, program, problem)) return "decode: " + problem.Format();
  if (!ValidateProgram(program, problem)) return "validate: " + problem.Format();
  return "";
}

// >>decoded form

TEST(Decode, SgnExampleOfTheReference) {
  // §2.10: the vs_2_0 program of the sgn test.
  const std::vector<uint32_t> tokens = {0xFFFE0200, 0x0200001F, 0x80000000, 0x900F0000, 0x05000051, 0xA00F0000,
                                        0xBF000000, 0x00000000, 0x3F000000, 0x41400000, 0x05000051, 0xA00F0001,
                                        0x3FC00000, 0x00000000, 0x00000000, 0x00000000, 0x02000001, 0xC00F0000,
                                        0x90E40000, 0x04000022, 0x800F0000, 0xA0E40000, 0x80E40001, 0x80E40002,
                                        0x03000002, 0xD00F0000, 0x80E40000, 0xA0E40001, 0x0000FFFF};
  Program p;
  Problem problem;
  ASSERT_TRUE(DecodeProgram(Bytes(tokens), p, problem)) << problem.Format();
  EXPECT_EQ(p.stage, Stage::Vertex);
  EXPECT_EQ(p.ProfileName(), "vs_2_0");
  ASSERT_EQ(p.declarations.size(), 1u);
  EXPECT_EQ(p.declarations[0].usage, DeclUsage::Position);
  EXPECT_EQ(p.declarations[0].reg.type, RegisterType::Input);
  ASSERT_EQ(p.floatDefinitions.size(), 2u);
  EXPECT_EQ(p.floatDefinitions[0].value, (std::array<float, 4>{-0.5f, 0.0f, 0.5f, 12.0f}));
  EXPECT_EQ(p.floatDefinitions[1].index, 1);
  ASSERT_EQ(p.instructions.size(), 3u) << "dcl and def are not instructions";
  const Instruction& mov = p.instructions[0];
  EXPECT_EQ(mov.opcode, Opcode::Mov);
  EXPECT_EQ(mov.dst.type, RegisterType::RastOut);
  EXPECT_EQ(mov.offsetBytes, 0x40u);
  const Instruction& sgn = p.instructions[1];
  EXPECT_EQ(sgn.opcode, Opcode::Sgn);
  EXPECT_EQ(sgn.sourceCount, 3) << "sgn has three sources in vs_2_0";
  EXPECT_EQ(sgn.src[0].type, RegisterType::Const);
  EXPECT_EQ(sgn.src[2].index, 2);
  EXPECT_EQ(p.instructions[2].dst.type, RegisterType::AttrOut);
  EXPECT_EQ(p.endOffsetBytes, 28u * 4);
}

TEST(Decode, OperandsModifiersAndPredicate) {
  Program p;
  Problem problem;
  ASSERT_TRUE(DecodeProgram(Bytes(Asm("vs_3_0\n"
                                      "dcl_position v0\n"
                                      "dcl_position o0\n"
                                      "defi i0, 3, 0, 1, 0\n"
                                      "setp_gt p0, v0, c0\n"
                                      "(!p0.y) add_sat r2.xz, -c4[a0.w + 5].yzxw, r1_abs.x\n"
                                      "loop aL, i0\n"
                                      "mov o[aL + 0], v0[aL]\n"
                                      "endloop\n")),
                            p, problem))
      << problem.Format();
  ASSERT_EQ(p.instructions.size(), 5u);
  EXPECT_EQ(p.instructions[0].comparison, Comparison::Gt);
  const Instruction& add = p.instructions[1];
  EXPECT_TRUE(add.predicated);
  EXPECT_EQ(add.predicate.type, RegisterType::Predicate);
  EXPECT_EQ(add.predicate.modifier, SourceModifier::Not);
  EXPECT_EQ(add.predicate.swizzle, 0x55) << ".y replicated";
  EXPECT_EQ(add.dst.writeMask, kMaskX | kMaskZ);
  EXPECT_TRUE(add.dst.saturate);
  EXPECT_EQ(add.src[0].modifier, SourceModifier::Neg);
  EXPECT_EQ(add.src[0].index, 9) << "c4[a0.w + 5]";
  EXPECT_TRUE(add.src[0].relative);
  EXPECT_EQ(add.src[0].relativeType, RegisterType::Addr);
  EXPECT_EQ(add.src[0].relativeComponent, 3);
  EXPECT_EQ(add.src[0].swizzle, 0xC9) << ".yzxw";
  EXPECT_EQ(add.src[1].modifier, SourceModifier::Abs);
  EXPECT_EQ(add.src[1].swizzle, 0x00);
  EXPECT_EQ(add.slots, 2) << "predication costs one slot more";
  const Instruction& mov = p.instructions[3];
  EXPECT_TRUE(mov.dst.relative);
  EXPECT_EQ(mov.dst.relativeType, RegisterType::Loop);
  EXPECT_EQ(mov.src[0].relativeType, RegisterType::Loop);
}

TEST(Decode, FlowControlLinksAreResolved) {
  Program p;
  Problem problem;
  ASSERT_TRUE(DecodeProgram(Bytes(Asm("vs_2_x\n"      // index:
                                      "rep i0\n"       // 0
                                      "if b0\n"        // 1
                                      "break\n"        // 2
                                      "else\n"         // 3
                                      "call l1\n"      // 4
                                      "endif\n"        // 5
                                      "if_lt r0.x, r1.y\n"  // 6
                                      "endif\n"        // 7
                                      "endrep\n"       // 8
                                      "ret\n"          // 9
                                      "label l1\n"     // 10
                                      "mov r0, c0\n"   // 11
                                      "ret\n")),       // 12
                            p, problem))
      << problem.Format();
  const auto& ins = p.instructions;
  ASSERT_EQ(ins.size(), 13u);
  EXPECT_EQ(ins[0].endAt, 8);
  EXPECT_EQ(ins[8].startAt, 0);
  EXPECT_EQ(ins[1].elseAt, 3);
  EXPECT_EQ(ins[1].endAt, 5);
  EXPECT_EQ(ins[3].endAt, 5);
  EXPECT_EQ(ins[2].startAt, 0) << "break leaves the rep";
  EXPECT_EQ(ins[2].endAt, 8);
  EXPECT_EQ(ins[4].targetAt, 11) << "the first instruction after label l1";
  EXPECT_EQ(ins[6].elseAt, -1);
  EXPECT_EQ(ins[6].endAt, 7);
  EXPECT_EQ(ins[6].comparison, Comparison::Lt);
  EXPECT_EQ(ins[6].src[1].swizzle, 0x55);
  EXPECT_EQ(Check(Bytes(Asm("vs_2_x\nrep i0\nif b0\nbreak\nelse\ncall l1\nendif\nendrep\nret\nlabel l1\nret\n"))), "");
}

TEST(Decode, ConstantTableOfAComment) {
  // A minimal CTAB: header, one FLOAT4 constant "f4" at c7, its type, strings.
  std::vector<uint32_t> data = {
      0x42415443,                                      // CTAB
      28, 0x40, 0xFFFE0300, 1, 28, 0, 0x44,            // header: creator at 0x40, 1 constant at 28, target 0x44
      0x30, 0x00070002, 1, 0x34, 0,                    // record: name 0x30, FLOAT4 c7 x1, type 0x34, no default
      0xAB003466,                                      // 0x30 "f4", padded with 0xAB
      0x00030001, 0x00040001, 0x00000001, 0,           // 0x34 type: VECTOR FLOAT 1x4, 1 element
      0x00000061,                                      // 0x44... creator "a" at 0x40 (see below)
  };
  // Put the creator at 0x40 and the target at 0x44: offsets are from the header start.
  data.resize(1 + 0x48 / 4, 0);
  data[1 + 0x40 / 4] = 0x00000061;  // "a"
  data[1 + 0x44 / 4] = 0x00000062;  // "b"
  ConstantTable table;
  std::string what;
  ASSERT_TRUE(ReadConstantTable(data, table, what)) << what;
  EXPECT_EQ(table.creator, "a");
  EXPECT_EQ(table.target, "b");
  ASSERT_EQ(table.constants.size(), 1u);
  EXPECT_EQ(table.constants[0].name, "f4");
  EXPECT_EQ(table.constants[0].registerSet, RegisterSet::Float4);
  EXPECT_EQ(table.constants[0].registerIndex, 7);
  EXPECT_EQ(table.constants[0].parameterClass, ParameterClass::Vector);
  EXPECT_EQ(table.constants[0].columns, 4);

  // Every offset is checked against the block: a name past the end is refused.
  std::vector<uint32_t> broken = data;
  broken[8] = 0x400;
  EXPECT_FALSE(ReadConstantTable(broken, table, what));
  EXPECT_NE(what.find("name outside the block"), std::string::npos) << what;
  broken = data;
  broken[4] = 0x7FFFFFFF;  // constant count
  EXPECT_FALSE(ReadConstantTable(broken, table, what));
  EXPECT_NE(what.find("run past the block"), std::string::npos) << what;

  // A malformed CTAB does not make the program invalid: the runtime ignores comments.
  std::vector<uint32_t> program = {0xFFFE0200, static_cast<uint32_t>(broken.size()) << 16 | 0xFFFE};
  program.insert(program.end(), broken.begin(), broken.end());
  program.push_back(0x0000FFFF);
  Program p;
  Problem problem;
  ASSERT_TRUE(DecodeProgram(Bytes(program), p, problem)) << problem.Format();
  EXPECT_FALSE(p.hasConstantTable);
  EXPECT_EQ(p.comments.size(), 1u);
}

// >>malformed streams

struct Malformed {
  const char* name;
  std::vector<uint32_t> tokens;
  const char* message;  // the whole formatted problem
};

TEST(Decode, MalformedStreamsAreRefusedWithPlaceAndRule) {
  const Malformed cases[] = {
      {"only a version", {0xFFFE0200}, "decode: byte 0x0: the program is shorter than a version token and an end token"},
      {"no end token", {0xFFFE0200, 0x02000001, 0x800F0000, 0x80E40001},
       "decode: byte 0x10: the stream ends without the end token 0x0000ffff"},
      {"unknown version", {0xFFFE0400, 0x0000FFFF}, "decode: byte 0x0: unknown shader version 0xfffe0400"},
      {"not a program", {0x12345678, 0x0000FFFF}, "decode: byte 0x0: version token 0x12345678 is neither vs nor ps"},
      {"length too long", {0xFFFE0200, 0x03000001, 0x800F0000, 0x80E40001, 0x80E40002, 0x0000FFFF},
       "decode: byte 0x4: mov length field says 3 tokens, its operands take 2"},
      {"length too short", {0xFFFE0200, 0x01000001, 0x800F0000, 0x80E40001, 0x0000FFFF},
       "decode: byte 0x4: mov has fewer operand tokens than it needs"},
      {"length past the end", {0xFFFE0200, 0x0F000001, 0x800F0000, 0x0000FFFF},
       "decode: byte 0x4: instruction length 15 runs past the end of the stream"},
      {"comment past the end", {0xFFFE0200, 0x0010FFFE, 0x42415443, 0x0000FFFF},
       "decode: byte 0x4: comment of 16 words runs past the end of the stream"},
      {"unknown opcode", {0xFFFF0200, 0x0000004B, 0x0000FFFF}, "decode: byte 0x4: unknown opcode 0x4b"},
      {"end token with stray bits", {0xFFFE0200, 0x8000FFFF, 0x0000FFFF},
       "decode: byte 0x4: end token 0x8000ffff has stray bits"},
      {"sm1 operands run into the end", {0xFFFE0101, 0x00000002, 0x800F0000, 0x80E40000, 0x0000FFFF},
       "decode: byte 0x4: add has fewer operand tokens than it needs"},
      {"opcode not in the model", {0xFFFF0200, 0x0300005F, 0x800F0000, 0xB0E40000, 0xA0E40800, 0x0000FFFF},
       "validate: byte 0x4: opcode 0x5f is not in ps_2_0"},
      {"register past its file", {0xFFFF0200, 0x02000001, 0x800F000C, 0xA0E40000, 0x0000FFFF},
       "validate: byte 0x4: register r12 is past the end of its file in ps_2_0 (12 registers)"},
      {"constant past its file", {0xFFFF0200, 0x02000001, 0x800F0000, 0xA0E40020, 0x0000FFFF},
       "validate: byte 0x4: register c32 is past the end of its file in ps_2_0 (32 registers)"},
      {"break outside a loop", {0xFFFE0201, 0x0000002C, 0x0000FFFF}, "validate: byte 0x4: break outside a loop or rep"},
      {"endif without if", {0xFFFE0200, 0x0000002B, 0x0000FFFF}, "validate: byte 0x4: endif without if"},
      {"rep not closed", {0xFFFE0200, 0x01000026, 0xF0E40000, 0x0000FFFF},
       "validate: byte 0xc: rep block is not closed at the end"},
      {"write to an input", {0xFFFE0200, 0x02000001, 0x900F0000, 0xA0E40000, 0x0000FFFF},
       "validate: byte 0x4: mov cannot write v0"},
      {"read of an undeclared input", {0xFFFE0200, 0x02000001, 0xC00F0000, 0x90E40000, 0x0000FFFF},
       "validate: byte 0x4: register v0 is used without a dcl"},
      {"relative address on a temp", {0xFFFE0200, 0x03000001, 0x800F0000, 0x80E42000, 0xB0000000, 0x0000FFFF},
       "validate: byte 0x4: register r0 cannot be addressed relatively in vs_2_0"},
      {"empty write mask", {0xFFFE0200, 0x02000001, 0x80000000, 0xA0E40000, 0x0000FFFF},
       "validate: byte 0x4: the write mask of r0 is empty"},
  };
  for (const Malformed& c : cases) {
    EXPECT_EQ(Check(Bytes(c.tokens)), c.message) << c.name;
  }
}

TEST(Decode, FileSizesThatAreNotPrograms) {
  Program p;
  Problem problem;
  EXPECT_FALSE(DecodeProgram({}, p, problem));
  EXPECT_EQ(problem.Format(), "byte 0x0: the file is empty");
  const std::vector<uint8_t> odd = {0x00, 0x02, 0xFE, 0xFF, 0xFF, 0xFF, 0x00};
  EXPECT_FALSE(DecodeProgram(odd, p, problem));
  EXPECT_EQ(problem.Format(), "byte 0x4: size 7 bytes is not a whole number of tokens");
  EXPECT_TRUE(p.instructions.empty()) << "a failed decode leaves an empty program";
}

TEST(Decode, AMillionTokensStopAtTheInstructionCap) {
  // 999,998 nops between the version and the end token: decoding stops at the
  // cap instead of building a million instructions.
  std::vector<uint32_t> tokens(1000000, 0x00000000);
  tokens.front() = 0xFFFF0300;
  tokens.back() = 0x0000FFFF;
  EXPECT_EQ(Check(Bytes(tokens)), "decode: byte 0x40004: more than 65536 instructions");
  // Under the cap, the slot budget refuses it.
  tokens.assign(40000, 0x00000000);
  tokens.front() = 0xFFFF0300;
  tokens.back() = 0x0000FFFF;
  EXPECT_EQ(Check(Bytes(tokens)), "validate: byte 0x20004: more than 32768 instruction slots in ps_3_0");
  // A million empty comments: capped too.
  tokens.assign(1000000, 0x0000FFFE);
  tokens.front() = 0xFFFE0300;
  tokens.back() = 0x0000FFFF;
  EXPECT_EQ(Check(Bytes(tokens)), "decode: byte 0x40004: more than 65536 comment blocks");
}

// >>validation rules

struct Rule {
  const char* text;     // assembly (the assembler does not check these rules)
  const char* message;  // "" = valid
};

TEST(Validate, ModelRules) {
  const Rule cases[] = {
      {"ps_2_0\ndcl t0\ndcl_2d s0\ntexld r0, t0, s0\nmov oC0, r0\n", ""},
      {"ps_2_0\ndcl t0\ntexld r0, t0, s0\n", "byte 0x10: sampler s0 is used without a dcl"},
      {"ps_2_0\ndcl_2d s0\ndcl_2d s0\n", "byte 0x10: sampler s0 is declared twice"},
      {"ps_2_0\nmov r0, c0\ndcl t0\n", "byte 0x10: dcl of t0 comes after the first instruction"},
      {"vs_3_0\nmov r0, c0[aL]\n", "byte 0x4: aL is used outside a loop"},
      {"vs_3_0\ndefi i0, 1, 0, 1, 0\nloop aL, i0\nmov r0, c0[aL]\nendloop\n", ""},
      {"vs_2_0\nrep i0\nrep i1\nendrep\nendrep\n", "byte 0xc: loop and rep blocks nest deeper than 1 in vs_2_0"},
      {"vs_3_0\nrep i0\nrep i1\nrep i2\nrep i3\nendrep\nendrep\nendrep\nendrep\n", ""},
      {"vs_2_0\nlabel l0\nret\n", "byte 0x4: label comes before the ret that ends the main program"},
      {"vs_2_0\ncall l3\nret\nlabel l0\nret\n", "byte 0x4: call of l3, which no label defines"},
      {"vs_2_0\nret\nlabel l0\nret\nlabel l0\nret\n", "byte 0x14: label l0 is defined twice"},
      {"vs_2_0\nret\nmov r0, c0\n", "byte 0x8: mov after ret outside any subroutine"},
      {"vs_2_0\ncall l0\nret\nlabel l0\ncall l1\nret\nlabel l1\nret\n", "byte 0x4: calls nest deeper than 1 in vs_2_0"},
      {"vs_2_x\nif b0\nret\nendif\n", "byte 0xc: ret inside a flow-control block"},
      {"vs_2_0\ncall l1\nret\nlabel l0\nmov r0, c0\nlabel l1\nret\n",
       "byte 0x24: the subroutine before this label does not end with ret"},
      {"vs_2_0\ncall l0\nret\nlabel l0\nmov r0, c0\n", "byte 0x24: the last subroutine does not end with ret"},
      {"vs_2_x\nsetp_ge p0, c0, c1\n(p0) mov r0, c0\n", ""},
      {"vs_2_x\n(p0) rep i0\nendrep\n", "byte 0x4: rep cannot be predicated"},
      {"vs_2_0\nmova r0, c0\n", "byte 0x4: mova writes a0, not r0"},
      {"vs_2_0\nmov r0, oPos\n", "byte 0x4: output oPos cannot be read"},
      {"vs_3_0\ndcl_position v0\nmov o0, v0\n", "byte 0x10: register o0 is used without a dcl"},
      {"ps_3_0\nmov r0, vFace\n", "byte 0x4: register vFace is used without a dcl"},
      {"ps_3_0\ndcl vFace\ndcl vPos.xy\nadd r0, vFace, vPos.xyxy\nmov oC0, r0\n", ""},
  };
  for (const Rule& c : cases) {
    Program p;
    Problem problem;
    ASSERT_TRUE(DecodeProgram(Bytes(Asm(c.text)), p, problem)) << c.text << problem.Format();
    const bool valid = ValidateProgram(p, problem);
    EXPECT_EQ(valid ? std::string() : problem.Format(), c.message) << c.text;
  }
}

TEST(Validate, Ps20SlotBudgets) {
  std::string text = "ps_2_0\n";
  for (int i = 0; i < 64; ++i) text += "add r0, r0, c0\n";
  EXPECT_EQ(Check(Bytes(Asm(text))), "");
  EXPECT_EQ(Check(Bytes(Asm(text + "mov r1, c0\n"))), "validate: byte 0x404: more than 64 arithmetic instruction slots in ps_2_0");
  std::string tex = "ps_2_0\ndcl t0\ndcl_2d s0\n";
  for (int i = 0; i < 33; ++i) tex += "texld r0, t0, s0\n";
  EXPECT_EQ(Check(Bytes(Asm(tex))), "validate: byte 0x21c: more than 32 texture instruction slots in ps_2_0");
}

// What the Windows runtime accepts although the pages say otherwise (§9 item 4).
TEST(Validate, RuntimeQuirksAreAccepted) {
  // A dcl and a destination token with bit 31 clear, as shipped games have them.
  const std::vector<uint32_t> bit31 = {0xFFFE0200, 0x0200001F, 0x80000000, 0x100F0000,
                                       0x02000001, 0x400F0000, 0x90E40000, 0x0000FFFF};
  EXPECT_EQ(Check(Bytes(bit31)), "");
  // The disassembler cannot spell a clear bit 31, so it prints those tokens raw.
  Program p;
  Problem problem;
  ASSERT_TRUE(DecodeProgram(Bytes(bit31), p, problem));
  std::vector<uint32_t> again;
  std::string error;
  ASSERT_TRUE(Assemble(Disassemble(p), "again", again, error)) << error;
  EXPECT_EQ(again, bit31);
  // NOT on a temporary register, as an effect compiler emitted it.
  const std::vector<uint32_t> notTemp = {0xFFFF0300, 0x02000001, 0x800F0800, 0x8DE40000, 0x0000FFFF};
  EXPECT_EQ(Check(Bytes(notTemp)), "");
}

TEST(Load, StageModelAndGoodProgram) {
  const std::vector<uint8_t> pixel = Bytes(Asm("ps_2_0\nmov oC0, c0\n"));
  const std::vector<uint8_t> vertex = Bytes(Asm("vs_2_0\ndcl_position v0\nmov oPos, v0\n"));
  Problem problem;
  std::shared_ptr<Program> program = LoadProgram(pixel, Stage::Pixel, problem);
  ASSERT_NE(program, nullptr) << problem.Format();
  EXPECT_EQ(program->instructions.size(), 1u);
  EXPECT_NE(LoadProgram(vertex, Stage::Vertex, problem), nullptr) << problem.Format();

  EXPECT_EQ(LoadProgram(pixel, Stage::Vertex, problem), nullptr);
  EXPECT_EQ(problem.Format(), "byte 0x0: this is a pixel program (ps_2_0), not a vertex program");
  EXPECT_EQ(LoadProgram(vertex, Stage::Pixel, problem), nullptr);
  EXPECT_EQ(problem.Format(), "byte 0x0: this is a vertex program (vs_2_0), not a pixel program");

  const std::vector<uint8_t> sm1 = Bytes(Asm("vs_1_1\ndcl_position v0\nmov oPos, v0\n"));
  EXPECT_EQ(LoadProgram(sm1, Stage::Vertex, problem), nullptr);
  EXPECT_NE(problem.what.find("vs_1_1 is shader model 1; Lantern runs shader models 2.0, 2.x and 3.0"),
            std::string::npos)
      << problem.what;

  // An invalid program is refused with the validator's message.
  const std::vector<uint32_t> r20 = {0xFFFF0200, 0x02000001, 0x800F0800, 0x80E40014, 0x0000FFFF};
  EXPECT_EQ(LoadProgram(Bytes(r20), Stage::Pixel, problem), nullptr);
  EXPECT_EQ(problem.Format(), "byte 0x4: register r20 is past the end of its file in ps_2_0 (12 registers)");
}

TEST(Load, ReadProgramFileBoundsAndErrors) {
  const std::string path = ::testing::TempDir() + "bytecode_load_test.pso";
  {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    const std::vector<uint8_t> bytes = Bytes(Asm("ps_2_0\nmov oC0, c0\n"));
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
  std::vector<uint8_t> bytes;
  std::string what;
  ASSERT_TRUE(ReadProgramFile(path, kMaxProgramBytes, bytes, what)) << what;
  EXPECT_EQ(bytes.size(), 5u * 4);
  EXPECT_FALSE(ReadProgramFile(path, 16, bytes, what));
  EXPECT_EQ(what, "the file is 20 bytes, more than the 16 a program may have");
  EXPECT_TRUE(bytes.empty());
  EXPECT_FALSE(ReadProgramFile(path + ".missing", kMaxProgramBytes, bytes, what));
  EXPECT_EQ(what, "the file cannot be read (No such file or directory)");
  std::remove(path.c_str());
}

}  // namespace
