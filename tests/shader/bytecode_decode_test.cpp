// The decoder and the validator on small token streams: what the decoded
// form holds, and one row per malformed or invalid stream with its message.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shader/program.h"

namespace {

using namespace lantern::shader;

// Copies the words in host byte order, so the streams have the little-endian layout of a program
// file only on a little-endian host. Offsets in the expected messages are therefore token index
// times 4.
std::vector<uint8_t> Bytes(const std::vector<uint32_t>& tokens) {
  std::vector<uint8_t> bytes(tokens.size() * 4);
  std::memcpy(bytes.data(), tokens.data(), bytes.size());
  return bytes;
}

// A fixture that does not assemble is reported with EXPECT, not ASSERT, because gtest's ASSERT
// macros return without a value and cannot stand in a function that returns tokens. The test then
// goes on with whatever the assembler left in the vector, so the first failure printed is the one
// to look at.
std::vector<uint32_t> Asm(const std::string& text) {
  std::vector<uint32_t> tokens;
  std::string error;
  EXPECT_TRUE(Assemble(text, "fixture", tokens, error)) << error;
  return tokens;
}

// Decode + validate; returns "" on success or the formatted problem.
std::string Check(const std::vector<uint8_t>& bytes) {
  // The prefix records which stage refused the stream. The expected strings depend on it: a row
  // fails when a problem moves from the decoder to the validator, even if the rest of the text is
  // the same. The validator sees only programs that decoded.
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
  // ASSERT here, because the checks below index into vectors that a failed decode leaves empty.
  // The same holds for the size checks: they end the test before an element is read out of range.
  ASSERT_TRUE(DecodeProgram(Bytes(tokens), p, problem)) << problem.Format();
  EXPECT_EQ(p.stage, Stage::Vertex);
  EXPECT_EQ(p.ProfileName(), "vs_2_0");
  ASSERT_EQ(p.declarations.size(), 1u);
  EXPECT_EQ(p.declarations[0].usage, DeclUsage::Position);
  // The register type sits in the top bits of the operand token: 0x900F0000 gives Input,
  // 0xC00F0000 RastOut and 0xD00F0000 AttrOut. The low bits hold the index.
  EXPECT_EQ(p.declarations[0].reg.type, RegisterType::Input);
  ASSERT_EQ(p.floatDefinitions.size(), 2u);
  // The four words after the register are raw IEEE floats: 0xBF000000 is -0.5, 0x3F000000 is 0.5
  // and 0x41400000 is 12. Their bits are reinterpreted, not converted from integers, so exact
  // comparison is fine.
  EXPECT_EQ(p.floatDefinitions[0].value, (std::array<float, 4>{-0.5f, 0.0f, 0.5f, 12.0f}));
  EXPECT_EQ(p.floatDefinitions[1].index, 1);
  ASSERT_EQ(p.instructions.size(), 3u) << "dcl and def are not instructions";
  const Instruction& mov = p.instructions[0];
  EXPECT_EQ(mov.opcode, Opcode::Mov);
  EXPECT_EQ(mov.dst.type, RegisterType::RastOut);
  // The offset is that of the instruction token: one version token, three for the dcl and six for
  // each of the two defs put mov at token 16, and 16 * 4 is 0x40. Skipped declarations still count
  // towards it.
  EXPECT_EQ(mov.offsetBytes, 0x40u);
  const Instruction& sgn = p.instructions[1];
  EXPECT_EQ(sgn.opcode, Opcode::Sgn);
  // The length field of 0x04000022 says four operand tokens: one destination and three sources.
  EXPECT_EQ(sgn.sourceCount, 3) << "sgn has three sources in vs_2_0";
  EXPECT_EQ(sgn.src[0].type, RegisterType::Const);
  EXPECT_EQ(sgn.src[2].index, 2);
  EXPECT_EQ(p.instructions[2].dst.type, RegisterType::AttrOut);
  // The stream has 29 tokens, so the end token has index 28. The offset points at that token, not
  // past it.
  EXPECT_EQ(p.endOffsetBytes, 28u * 4);
}

// One stream covers the operand forms that need extra tokens or bits. It is only decoded, never
// validated, so a failure here lies in the assembler or the decoder and not in a model rule.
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
  // The five are setp, add, loop, mov and endloop, at indices 0 to 4. The two dcl lines and the
  // defi are kept out of the list, which matters when reading the indices below.
  ASSERT_EQ(p.instructions.size(), 5u);
  EXPECT_EQ(p.instructions[0].comparison, Comparison::Gt);
  const Instruction& add = p.instructions[1];
  EXPECT_TRUE(add.predicated);
  EXPECT_EQ(add.predicate.type, RegisterType::Predicate);
  // The ! of !p0.y is stored as a source modifier on the predicate operand, the same field that
  // holds Neg and Abs for ordinary sources.
  EXPECT_EQ(add.predicate.modifier, SourceModifier::Not);
  // A swizzle packs two bits for each component, x lowest. Component y is 1, so .yyyy is 01 01 01
  // 01 in binary, or 0x55.
  EXPECT_EQ(add.predicate.swizzle, 0x55) << ".y replicated";
  EXPECT_EQ(add.dst.writeMask, kMaskX | kMaskZ);
  EXPECT_TRUE(add.dst.saturate);
  EXPECT_EQ(add.src[0].modifier, SourceModifier::Neg);
  // The constant offset in the brackets is folded into the register index, 4 + 5 = 9. Only the
  // a0.w part stays as a relative address.
  EXPECT_EQ(add.src[0].index, 9) << "c4[a0.w + 5]";
  EXPECT_TRUE(add.src[0].relative);
  EXPECT_EQ(add.src[0].relativeType, RegisterType::Addr);
  // Components are numbered x = 0 to w = 3, so a0.w gives 3.
  EXPECT_EQ(add.src[0].relativeComponent, 3);
  // Worked out from the lowest pair up: y = 1, z = 2 shifted by 2 is 8, x = 0, w = 3 shifted by 6
  // is 192. The sum 201 is 0xC9.
  EXPECT_EQ(add.src[0].swizzle, 0xC9) << ".yzxw";
  EXPECT_EQ(add.src[1].modifier, SourceModifier::Abs);
  // A replicated .x is four zero pairs, so 0 is a real swizzle here and does not mean that none
  // was given.
  EXPECT_EQ(add.src[1].swizzle, 0x00);
  EXPECT_EQ(add.slots, 2) << "predication costs one slot more";
  const Instruction& mov = p.instructions[3];
  // A destination can be relative too. Both sides of this mov use aL, which decodes as register
  // type Loop, where the a0 of the add above decodes as Addr.
  EXPECT_TRUE(mov.dst.relative);
  EXPECT_EQ(mov.dst.relativeType, RegisterType::Loop);
  EXPECT_EQ(mov.src[0].relativeType, RegisterType::Loop);
}

// The decoder turns nesting and labels into instruction indices, which the numbers beside the
// source lines give. Inserting a line in the text shifts the expected links after it.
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
  // Label, else, endif and ret take a place in the list like any other instruction, so 13 source
  // lines after the version give 13 entries.
  ASSERT_EQ(ins.size(), 13u);
  EXPECT_EQ(ins[0].endAt, 8);
  // The link runs both ways: rep knows its endrep and endrep knows its rep, so either end of the
  // block can be reached without a search.
  EXPECT_EQ(ins[8].startAt, 0);
  EXPECT_EQ(ins[1].elseAt, 3);
  EXPECT_EQ(ins[1].endAt, 5);
  // The else carries the same end as its if, so the end of the block is known from the else alone
  // when the first branch runs into it.
  EXPECT_EQ(ins[3].endAt, 5);
  // The break at 2 stands directly inside the if at 1, yet it links to the rep at 0. An enclosing
  // if is passed over when the block to leave is looked up.
  EXPECT_EQ(ins[2].startAt, 0) << "break leaves the rep";
  EXPECT_EQ(ins[2].endAt, 8);
  // The call stands before the label in the stream, so its target is a forward reference that can
  // be known only once the label at 10 has been read.
  EXPECT_EQ(ins[4].targetAt, 11) << "the first instruction after label l1";
  // -1 marks a link that is absent. 0 could not serve, because it is the index of a real
  // instruction, the rep in this stream.
  EXPECT_EQ(ins[6].elseAt, -1);
  EXPECT_EQ(ins[6].endAt, 7);
  EXPECT_EQ(ins[6].comparison, Comparison::Lt);
  EXPECT_EQ(ins[6].src[1].swizzle, 0x55);
  // The same shape must also pass validation: break and call inside an if inside a rep. This text
  // leaves out the if_lt of the stream above, whose r1 nothing writes.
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
  // The extra 1 skips the CTAB mark, since offsets count from the word after it. Offset 0x40 is
  // data[17], the last of the four type words starting at 0x34, so the string replaces the 0
  // listed there.
  data[1 + 0x40 / 4] = 0x00000061;  // "a"
  // Offset 0x44 is data[18], the last word of the block. This replaces the 0x61 that the list put
  // there, and the zero bytes above the letter end the string.
  data[1 + 0x44 / 4] = 0x00000062;  // "b"
  ConstantTable table;
  std::string what;
  ASSERT_TRUE(ReadConstantTable(data, table, what)) << what;
  EXPECT_EQ(table.creator, "a");
  EXPECT_EQ(table.target, "b");
  ASSERT_EQ(table.constants.size(), 1u);
  EXPECT_EQ(table.constants[0].name, "f4");
  EXPECT_EQ(table.constants[0].registerSet, RegisterSet::Float4);
  // One word of the record holds two 16-bit fields: in 0x00070002 the lower half 2 is the register
  // set and the upper half 7 is the first register.
  EXPECT_EQ(table.constants[0].registerIndex, 7);
  EXPECT_EQ(table.constants[0].parameterClass, ParameterClass::Vector);
  // Taken from the upper half of 0x00040001 in the type block. The lower half holds the 1 row.
  EXPECT_EQ(table.constants[0].columns, 4);

  // Every offset is checked against the block: a name past the end is refused.
  std::vector<uint32_t> broken = data;
  // The record starts at offset 28, which is data[1 + 28 / 4] = data[8], and its first word is the
  // name offset. The block ends at 0x48, so 0x400 lies well outside.
  broken[8] = 0x400;
  EXPECT_FALSE(ReadConstantTable(broken, table, what));
  EXPECT_NE(what.find("name outside the block"), std::string::npos) << what;
  broken = data;
  // The size check has to survive overflow. Records are 20 bytes, and 28 + 0x7FFFFFFF * 20 wraps
  // to 8 in 32 bits, which would look as if it fitted a block of 0x48 bytes.
  broken[4] = 0x7FFFFFFF;  // constant count
  EXPECT_FALSE(ReadConstantTable(broken, table, what));
  EXPECT_NE(what.find("run past the block"), std::string::npos) << what;

  // A malformed CTAB does not make the program invalid: the runtime ignores comments.
  std::vector<uint32_t> program = {0xFFFE0200, static_cast<uint32_t>(broken.size()) << 16 | 0xFFFE};
  // The comment token above holds the word count in its upper half and 0xFFFE in its lower half.
  // The block is 19 words with the CTAB mark, so the token is 0x0013FFFE. A wrong count would make
  // the decoder read table words as instructions.
  program.insert(program.end(), broken.begin(), broken.end());
  program.push_back(0x0000FFFF);
  Program p;
  Problem problem;
  ASSERT_TRUE(DecodeProgram(Bytes(program), p, problem)) << problem.Format();
  // The table is dropped but the comment is kept, so a caller must test this flag before using the
  // constant table, even when the program has comments.
  EXPECT_FALSE(p.hasConstantTable);
  EXPECT_EQ(p.comments.size(), 1u);
}

// >>malformed streams

struct Malformed {
  // Printed only when the row fails, to tell which one it was. It plays no part in the comparison.
  const char* name;
  // The whole stream with version and end token, given as raw words because most of these faults
  // could not be written as assembly text. No row is completed or corrected before decoding.
  std::vector<uint32_t> tokens;
  const char* message;  // the whole formatted problem
};

// The byte in a message is the start of the instruction at fault, except where the fault shows
// only at the end. For the unclosed rep, version, rep and operand fill tokens 0 to 2, so the place
// is the end token at 3 * 4 = 0xc.
TEST(Decode, MalformedStreamsAreRefusedWithPlaceAndRule) {
  // Two neighbouring rows show where the stages divide. Opcode 0x4b is unknown to the decoder and
  // stops there, while 0x5f decodes and is refused by the validator because ps_2_0 lacks it. For
  // lengths, 0x03000001 claims 3 operand tokens where mov takes a destination and a source, which
  // is 2.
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
    // EXPECT lets the remaining rows run after a mismatch. The whole string is compared, so
    // changing the wording of a message means changing its row.
    EXPECT_EQ(Check(Bytes(c.tokens)), c.message) << c.name;
  }
}

TEST(Decode, FileSizesThatAreNotPrograms) {
  Program p;
  Problem problem;
  // No data at all has its own message. Zero is a multiple of four, so the check for whole tokens
  // alone would let it through.
  EXPECT_FALSE(DecodeProgram({}, p, problem));
  EXPECT_EQ(problem.Format(), "byte 0x0: the file is empty");
  // In little-endian order the first four bytes are the valid version 0xFFFE0200, so only the size
  // can be refused. The place is the start of the incomplete token: 7 rounded down to a multiple
  // of 4 is 4.
  const std::vector<uint8_t> odd = {0x00, 0x02, 0xFE, 0xFF, 0xFF, 0xFF, 0x00};
  EXPECT_FALSE(DecodeProgram(odd, p, problem));
  EXPECT_EQ(problem.Format(), "byte 0x4: size 7 bytes is not a whole number of tokens");
  EXPECT_TRUE(p.instructions.empty()) << "a failed decode leaves an empty program";
}

TEST(Decode, AMillionTokensStopAtTheInstructionCap) {
  // 999,998 nops between the version and the end token: decoding stops at the
  // cap instead of building a million instructions.
  std::vector<uint32_t> tokens(1000000, 0x00000000);
  // The fill value 0 is a nop, a whole instruction in one token. Only the two ends are changed, so
  // the stream is well formed apart from its length.
  tokens.front() = 0xFFFF0300;
  tokens.back() = 0x0000FFFF;
  // The first nop is token 1, so the 65,537th, the first one over the cap, is token 65,537, and
  // times 4 that is 0x40004.
  EXPECT_EQ(Check(Bytes(tokens)), "decode: byte 0x40004: more than 65536 instructions");
  // Under the cap, the slot budget refuses it.
  tokens.assign(40000, 0x00000000);
  // assign has overwritten the version and end tokens along with the rest, so both are set again.
  tokens.front() = 0xFFFF0300;
  tokens.back() = 0x0000FFFF;
  // 39,998 nops stay below the decoder's cap of 65,536 and reach the validator. A nop costs one
  // slot, so number 32,769 is the first too many, at 32,769 * 4 = 0x20004.
  EXPECT_EQ(Check(Bytes(tokens)), "validate: byte 0x20004: more than 32768 instruction slots in ps_3_0");
  // A million empty comments: capped too.
  tokens.assign(1000000, 0x0000FFFE);
  tokens.front() = 0xFFFE0300;
  tokens.back() = 0x0000FFFF;
  // 0x0000FFFE is a comment of zero words, so a block costs one token and adds no instruction. The
  // instruction cap would never stop this stream, which is why comments have a cap of their own.
  EXPECT_EQ(Check(Bytes(tokens)), "decode: byte 0x40004: more than 65536 comment blocks");
}

// >>validation rules

struct Rule {
  const char* text;     // assembly (the assembler does not check these rules)
  // Without the "validate: " prefix of the rows for malformed streams, because the test calls the
  // validator directly instead of going through Check.
  const char* message;  // "" = valid
};

// Each rule is tested on assembled text, which must decode cleanly so that the refusal can come
// only from the validator. Several refusals have a valid neighbour, which shows that the rule does
// not reach too far.
TEST(Validate, ModelRules) {
  // Places follow from token counts: a dcl takes 3 tokens, so after the version and one dcl the
  // next instruction is at 4 * 4 = 0x10. For calls nested too deep the place is the outer call at
  // 0x4, not the inner one at 0x18 that makes the chain too long.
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
      {"vs_2_x\ndcl_position v0\nsetp_ge p0, v0, c1\n(p0) mov r0, c0\n", ""},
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
    // A row that does not decode ends the whole test, so the rows after it are not run. The text
    // is streamed first to show which row it was.
    ASSERT_TRUE(DecodeProgram(Bytes(Asm(c.text)), p, problem)) << c.text << problem.Format();
    const bool valid = ValidateProgram(p, problem);
    // Validity comes from the return value, and the problem is formatted only on a refusal. A
    // valid program becomes the empty string, so one comparison covers both kinds of row.
    EXPECT_EQ(valid ? std::string() : problem.Format(), c.message) << c.text;
  }
}

// Builds programs that sit exactly on a count limit or one past it. A count of zero or less gives
// an empty string.
std::string Repeat(const std::string& text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

// The Direct3D 9 rules of masks, swizzles, read ports, dependencies and ps 1.x
// program shape: each refused at its instruction, naming the rule; a valid
// neighbour beside the edge cases.
TEST(Validate, DirectXRulesNameTheRuleAndTheByte) {
  struct Case {
    // A std::string and not a const char*, because some rows are put together with Repeat and the
    // pointer would outlive the temporary string.
    std::string text;
    const char* message;  // "" = valid
  };
  // Places can be traced through the counts. After version and dcl at 0x10, an if b0 and endif
  // pair is 3 tokens or 12 bytes, so 16 pairs end at 0xd0, where the 17th if is refused. A gap in
  // the ps_2_0 colour outputs is reported at the end token instead, since a later mov could still
  // write oC0. In ps_1_4 a v0 read before the phase is reported at the read, although the phase
  // token follows it.
  const Case cases[] = {
      // ps_2_0 swizzles: .xyzw, .yzxw, .zxyw, .wzyx and replicates only.
      {"ps_2_0\ndcl t0\nmov r0, t0.xxxy\nmov oC0, r0\n", "byte 0x10: swizzle .xxxy of t0 is not one ps_2_0 allows (.xyzw, .yzxw, .zxyw, .wzyx or a replicate)"},
      {"ps_2_0\ndcl t0\nmov r0, t0.yzxw\nmov oC0, r0\n", ""},
      // texld in ps_2_0/2_x: no swizzle or modifier on the coordinate or sampler, a whole temporary written.
      {"ps_2_0\ndcl t0\ndcl_2d s0\ntexld r0, t0.xyxx, s0\nmov oC0, r0\n", "byte 0x1c: texld takes its coordinate without a swizzle in ps_2_0, not t0.xyxx"},
      {"ps_2_0\ndcl t0\ndcl_2d s0\ntexld r0, -t0, s0\nmov oC0, r0\n", "byte 0x1c: texld takes its coordinate without a source modifier in ps_2_0"},
      {"ps_2_0\ndcl t0\ndcl_2d s0\ntexld r0.xy, t0, s0\nmov oC0, r0\n", "byte 0x1c: texld writes a whole temporary (r#.xyzw) in ps_2_0, not r0.xy"},
      // a one-component source needs a replicate swizzle.
      {"vs_2_0\ndcl_position v0\nrcp r0, v0\nmov oPos, r0\n", "byte 0x10: rcp reads one component: its source v0 needs a replicate swizzle (.x, .y, .z or .w)"},
      // crs sources and the matrix operand of m4x4 and its kind are not swizzled.
      {"vs_2_0\ndcl_position v0\ncrs r0.xyz, v0.yzxw, c0\nmov oPos, v0\n", "byte 0x10: crs takes its sources without a swizzle, not v0.yzxw"},
      {"vs_2_0\ndcl_position v0\nm4x4 oPos, v0, c0.yzxw\n", "byte 0x10: m4x4 takes its matrix operand without a swizzle, not c0.yzxw"},
      // read ports: different registers of one file in one instruction.
      {"vs_2_0\ndcl_position v0\nadd oPos, c0, c1\n", "byte 0x10: add reads 2 different constant registers (c0, c1); one instruction may read 1 in vs_2_0"},
      {"vs_1_1\ndcl_position v0\ndcl_normal v1\nadd oPos, v0, v1\n", "byte 0x1c: add reads 2 different input registers (v0, v1); one instruction may read 1 in vs_1_1"},
      {"ps_2_0\ndcl t0\ndcl t1\nadd r0, t0, t1\nmov oC0, r0\n", "byte 0x1c: add reads 2 different texture registers (t0, t1); one instruction may read 1 in ps_2_0"},
      {"ps_2_0\ndcl t0\nmad r0, c0, c1, c2\nmov oC0, r0\n", "byte 0x10: mad reads 3 different constant registers (c0, c1, c2); one instruction may read 2 in ps_2_0"},
      // ps_2_0 outputs: oC# and oDepth by mov.
      {"ps_2_0\ndcl t0\nadd oC0, t0, c0\n", "byte 0x10: oC0 is written only by mov with the whole mask, no swizzle and no modifier in ps_2_0"},
      {"ps_2_0\ndcl t0\nmov oDepth, t0\n", "byte 0x10: oDepth is written only by mov of one replicated component, without _sat, in ps_2_0"},
      // result masks of sincos and the matrix instructions.
      {"vs_2_0\ndcl_position v0\nsincos r0.xyz, v0.x, c0, c1\nmov oPos, v0\n", "byte 0x10: sincos writes .x, .y or .xy, not .xyz"},
      {"vs_2_0\ndcl_position v0\nm3x3 r0, v0, c0\nmov oPos, r0\n", "byte 0x10: m3x3 writes .xyz, not .xyzw"},
      // ps_2_0's dependent reads: at most three orders.
      {"ps_2_0\ndcl t0\ndcl_2d s0\ntexld r0, t0, s0\ntexld r1, r0, s0\ntexld r2, r1, s0\ntexld r3, r2, s0\ntexld r4, r3, s0\nmov oC0, r4\n", "byte 0x5c: texld into r4 is a fourth-order dependent read; ps_2_0 allows at most three orders of dependent reads"},
      {"ps_2_0\ndcl t0\ndcl_2d s0\ntexld r0, t0, s0\ntexld r1, r0, s0\ntexld r2, r1, s0\ntexld r3, r2, s0\nmov oC0, r3\n", ""},
      // gradients of computed values outside dynamic flow control.
      {"ps_3_0\ndcl_texcoord0 v0\ndcl_2d s0\nmov r0, v0\nif_gt v0.x, c0.x\ntexld r1, r0, s0\nendif\nmov oC0, r0\n", "byte 0x34: texld of a computed value needs gradients, which it cannot take inside dynamic flow control or predication"},
      {"ps_3_0\ndcl_texcoord0 v0\ndcl_2d s0\nif_gt v0.x, c0.x\ntexld r1, v0, s0\nendif\nmov oC0, v0\n", ""},
      // temporaries are read only after a write.
      {"vs_2_0\ndcl_position v0\nadd r0, r1, v0\nmov oPos, r0\n", "byte 0x10: add reads r1.xyzw, which no earlier instruction writes"},
      {"vs_2_0\ndcl_position v0\nmov r0.xy, v0\nmov oPos, r0\n", "byte 0x1c: mov reads r0.zw, which no earlier instruction writes"},
      // ps_1_1-1_3 masks, selectors and shifts.
      {"ps_1_1\ntex t0\nmov r0.rg, t0\n", "byte 0xc: write mask .xy is not one ps_1_1 allows (.rgba, .rgb or .a)"},
      {"ps_1_1\ntex t0\nmov r0, t0.r\n", "byte 0xc: selector .xxxx of t0 is not one ps_1_1 allows (none, .a, or .b when writing .a)"},
      {"ps_1_1\ntex t0\nmov r0.a, t0.b\nmov r0.rgb, t0\n", ""},
      {"ps_1_1\ntex t0\nmov_d4 r0, t0\n", "byte 0xc: result shifts _x8, _d4 and _d8 are only in ps_1_4"},
      // texture instructions first; co-issued pairs of a colour and an alpha instruction.
      {"ps_1_1\ntex t0\nmov r0, t0\ntex t1\n", "byte 0x18: tex comes after an arithmetic instruction; texture instructions come first in ps_1_1"},
      {"ps_1_1\ntex t0\ntexcoord t1\nadd r1, t0, c0\nmov r0, r1\n+mov r0.a, t1\n", "byte 0x30: +mov: a co-issued pair is one colour (.rgb) and one alpha (.a) instruction, not .xyzw and .w"},
      {"ps_1_1\ntex t0\nmov r0.a, t0\n+mov r0, c0\n", "byte 0x18: +mov: a co-issued pair is one colour (.rgb) and one alpha (.a) instruction, not .w and .xyzw"},
      // texture instructions read earlier stages only; cnd's r0.a; cmp's own destination; cmp per program.
      {"ps_1_1\ntex t0\ntexbem t1, t2\nmov r0, t1\n", "byte 0xc: texbem t1 reads t2: a texture instruction reads only the results of earlier stages"},
      {"ps_1_1\ntex t0\ntex t1\ntex t2\nadd r0, t0, t1\nadd r0, r0, t2\n", ""},
      {"ps_1_1\ntex t0\nmov r1, t0\ncnd r0, r1.a, c0, c1\n", "byte 0x18: cnd's condition is r0.a in ps_1_1, not r1.wwww"},
      {"ps_1_2\ntex t0\nmov r0, t0\ncmp r0, r0, c0, c1\n", "byte 0x18: cmp writes r0, which it reads; in ps_1_2 its destination must differ from its sources"},
      // ps_1_4: constants without modifiers, t# only in texld/texcrd, v# and dependent reads in phase 2, bem in phase 1.
      {"ps_1_3\ntex t0\nmov r0, t0\ncmp r1, r0, c0, c1\ncmp r1, r0, c0, c2\ncmp r1, r0, c1, c2\ncmp r1, r0, c1, c0\n", "byte 0x54: more than 3 cmp in ps_1_3"},
      {"ps_1_4\ntexld r0, t0\nmov r0, -c0\n", "byte 0x10: constant c0 takes no source modifier in ps_1_4"},
      {"ps_1_4\ntexld r0, t0\nadd r0, r0, t0\n", "byte 0x10: texture register t0 is read only by texld and texcrd in ps_1_4"},
      {"ps_1_4\ntexld r0, t0\nmov r1, v0\nphase\ntexld r2, t1\nmov r0, r1\n", "byte 0x10: v0 is read only in the second phase of ps_1_4"},
      {"ps_1_4\ntexld r0, t0\nphase\ntexld r1, t1\nbem r0.rg, r1, r0\n", "byte 0x20: bem is only in the first phase of ps_1_4"},
      // vs_2_0's 16 static flow-control instructions.
      {"ps_1_4\ntexld r0, t0\ntexld r1, r0\nphase\nmov r0, r1\n", "byte 0x10: texld from a temporary (a dependent read) is only in the second phase of ps_1_4"},
      {"vs_2_0\ndcl_position v0\n" + Repeat("if b0\nendif\n", 17) + "mov oPos, v0\n", "byte 0xd0: more than 16 static flow-control instructions in vs_2_0"},
      // _sat, sampler swizzle.
      {"vs_2_0\ndcl_position v0\n" + Repeat("if b0\nendif\n", 16) + "mov oPos, v0\n", ""},
      {"vs_3_0\ndcl_position v0\ndcl_position o0\nfrc_sat r0, v0\nmov o0, r0\n", "byte 0x1c: _sat is not available on frc"},
      // ps 1.x per-program counts: dp4, bem, _dz, phase.
      {"ps_2_0\ndcl t0\ndcl_2d s0\ntexld r0, t0, s0.yxzw\nmov oC0, r0\n", "byte 0x1c: texld takes its sampler without a swizzle in ps_2_0, not s0.yxzw"},
      {"ps_1_3\ntex t0\nmov r0, t0\ndp4 r1, r0, c0\ndp4 r1, r0, c0\ndp4 r1, r0, c0\ndp4 r1, r0, c0\ndp4 r1, r0, c0\n", "byte 0x58: more than 4 dp4 in ps_1_3"},
      {"ps_1_4\ntexld r0, t0\ntexld r1, t1\nbem r2.rg, r0, r1\nbem r2.rg, r0, r1\nphase\ntexld r3, r2\nmov r0, r3\n", "byte 0x2c: more than one bem in ps_1_4"},
      {"ps_1_4\ntexld r0, t0\ntexld r1, t1\ntexld r2, t2\nphase\ntexld r3, r0_dz\ntexld r4, r1_dz\ntexld r5, r2_dz\nmov r0, r3\n", "byte 0x44: more than two _dz in ps_1_4"},
      {"ps_1_4\nphase\nphase\ntexld r0, t0\n", "byte 0x8: a second phase in ps_1_4"},
      // ps_2_0/2_x outputs: each colour once, from oC0 up; depth outside flow control.
      {"ps_2_0\ndcl t0\nmov oC0, t0\nmov oC0, t0\n", "byte 0x1c: oC0 is written twice; ps_2_0 writes each colour output once"},
      {"ps_2_0\ndcl t0\nmov oC1, t0\n", "byte 0x1c: oC1 is written but oC0 is not; colour outputs are written from oC0 up"},
      {"ps_2_x\ndcl t0\nmov oC0, t0\nif b0\nmov oDepth, t0.x\nendif\n", "byte 0x24: oDepth is written inside flow control or predication; ps_2_x writes it outside"},
      // vs 1.x/2.x texture coordinates: whole leading masks, from oT0 up.
      {"vs_2_0\ndcl_position v0\nmov oPos, v0\nmov oT0.xz, v0\n", "byte 0x1c: oT0 is written as .xz; a texture coordinate is written as .x, .xy, .xyz or .xyzw"},
      {"vs_2_0\ndcl_position v0\nmov oPos, v0\nmov oT1, v0\n", "byte 0x1c: oT1 is written but oT0 is not; texture coordinates are written from oT0 up"},
      // a subroutine that reads aL is called inside a loop.
      {"vs_2_0\ndcl_position v0\nmov oPos, v0\ncall l0\nret\nlabel l0\nmov oD0, c0[aL]\nret\n", "byte 0x1c: call of l0 outside a loop: the subroutine uses aL, which only a loop around its calls gives"},
      // ps_1_4: one selector per texture coordinate; dependent reads of what phase 1 wrote.
      {"ps_1_4\ntexcrd r0.rgb, t0.xyw\ntexld r1, t0.xyz\nmov r0, r1\n", "byte 0x10: t0 is read as .xyz here and as .xyw before; ps_1_4 reads each texture coordinate one way"},
      {"ps_1_4\ntexcrd r0.rg, t0_dw.xyw\nphase\ntexld r1, r0\nmov r0, r1\n", "byte 0x14: texld reads r0, whose .xyz the first phase does not write"},
      // ps_1_1-1_3: t# read after a texture instruction wrote it; texbem's data; _bx2 on texture sources; co-issued pairs use 3 registers of a file.
      {"ps_1_1\nmov r0, t0\n", "byte 0x4: mov reads t0, which no texture instruction before it writes"},
      {"ps_1_1\ntex t0\ntexbem t1, t0\nmov r0, t0\n", "byte 0x18: mov reads t0, which texbem or texbeml has read: their data is read only by texbem and texbeml"},
      {"ps_1_1\ntex t0\ntexreg2ar t1, t0_bx2\nmov r0, t1\n", "byte 0xc: texreg2ar takes no source modifier on t0 here (only _bx2, where ps_1_1 allows it)"},
      {"ps_1_2\ntex t0\ntexm3x3pad t1, t0_bx2\ntexm3x3pad t2, t0_bx2\ntexm3x3tex t3, t0_bx2\nmov r0, t3\n", ""},
      {"ps_1_1\ntex t0\ntex t1\ntex t2\ntex t3\nadd r0.rgb, t0, t1\n+add r1.a, t2, t3\nmov r0.a, r1.a\n", "byte 0x34: the co-issued pair uses 4 different t# registers; a pair may use 3 of one file"},
  };
  // Program and Problem are made anew for each row, so neither the decoded form nor a message can
  // carry over from the row before.
  for (const Case& c : cases) {
    Program p;
    Problem problem;
    ASSERT_TRUE(DecodeProgram(Bytes(Asm(c.text)), p, problem)) << c.text << problem.Format();
    const bool valid = ValidateProgram(p, problem);
    EXPECT_EQ(valid ? std::string() : problem.Format(), c.message) << c.text;
  }
}

TEST(Validate, Ps20SlotBudgets) {
  std::string text = "ps_2_0\n";
  // r0 has to be written before an add may read it, so the chain starts with a mov. That mov
  // counts as the first of the 64 arithmetic slots.
  text += "mov r0, c0\n";
  for (int i = 1; i < 64; ++i) text += "add r0, r0, c0\n";
  // One mov and 63 adds are exactly 64 slots. The program writes no colour output and is still
  // expected to be valid.
  EXPECT_EQ(Check(Bytes(Asm(text))), "");
  // Version 1 token, mov 3 and 63 adds of 4 tokens make 256 tokens, so the 65th instruction starts
  // at 256 * 4 = 0x400.
  EXPECT_EQ(Check(Bytes(Asm(text + "mov r1, c0\n"))), "validate: byte 0x400: more than 64 arithmetic instruction slots in ps_2_0");
  std::string tex = "ps_2_0\ndcl t0\ndcl_2d s0\n";
  for (int i = 0; i < 33; ++i) tex += "texld r0, t0, s0\n";
  // Version and two dcls are 7 tokens and 32 texlds are 128, so the 33rd starts at 135 * 4 =
  // 0x21c. The declarations use no slots. Texture slots are counted apart from the arithmetic
  // ones.
  EXPECT_EQ(Check(Bytes(Asm(tex))), "validate: byte 0x21c: more than 32 texture instruction slots in ps_2_0");
}

// Instruction slots of the other models: the last instruction that fits is
// accepted, one more is refused at that instruction. In ps 1.x texbeml costs
// a texture and an arithmetic slot, cmp and dp4 two arithmetic slots before 1.4.
TEST(Validate, SlotBudgetsOfEveryModel) {
  struct Case {
    std::string head, body, tail;
    // Head and tail use slots as well, so this is the limit less their cost. For vs_1_1 the two
    // movs around the body leave 128 - 2 = 126.
    int fits;             // copies of body that fit
    const char* refusal;  // with one copy more
  };
  // The mov and the arithmetic half of texbeml use 2 of the 8 arithmetic slots, which leaves 6
  // adds. The three tex and the texbeml also fill the 4 texture slots.
  const std::string ps1Tex = "ps_1_1\ntex t0\ntex t1\ntex t2\ntexbeml t3, t2\nmov r0, t3\n";
  // In the dp4 row the two movs take 2 slots and three dp4 take 6, which is 8. One copy more is
  // still only four dp4, so the separate limit of 4 dp4 in ps_1_3 does not come into play.
  const Case cases[] = {
      {"vs_1_1\ndcl_position v0\nmov r0, v0\n", "add r0, r0, v0\n", "mov oPos, r0\n", 126, "more than 128 instruction slots in vs_1_1"},
      {"vs_2_0\ndcl_position v0\nmov r0, v0\n", "add r0, r0, v0\n", "mov oPos, r0\n", 254, "more than 256 instruction slots in vs_2_0"},
      {"ps_2_x\nmov r0, c0\n", "add r0, r0, c0\n", "mov oC0, r0\n", 510, "more than 512 instruction slots in ps_2_x"},
      {"ps_1_1\n", "tex t0\n", "mov r0, t0\n", 4, "more than 4 texture instructions in ps_1_1"},
      {"ps_1_1\ntex t0\nmov r0, t0\n", "add r0, r0, t0\n", "", 7, "more than 8 arithmetic instructions in ps_1_1"},
      {ps1Tex, "add r0, r0, c0\n", "", 6, "more than 8 arithmetic instructions in ps_1_1"},
      {"ps_1_3\ntex t0\nmov r0, t0\n", "dp4 r1, r0, c0\n", "mov r0, r1\n", 3, "more than 8 arithmetic instructions in ps_1_3"},
      {"ps_1_4\n", "texld r0, t0\n", "", 6, "more than 6 texture instructions in ps_1_4"},
  };
  for (const Case& c : cases) {
    std::string text = c.head;
    for (int i = 0; i < c.fits; ++i) text += c.body;
    EXPECT_EQ(Check(Bytes(Asm(text + c.tail))), "") << c.head;
    // The extra copy need not be the instruction that is refused. In vs_1_1 the mov and 127 adds
    // fill all 128 slots, and the mov of the tail is the one too many.
    const std::string refused = Check(Bytes(Asm(text + c.body + c.tail)));
    // Only part of the message is compared, since the rows do not give the byte. The loop builds
    // the text, so the offset would have to be worked out for every row.
    EXPECT_NE(refused.find(c.refusal), std::string::npos) << c.head << refused;
  }
}

// What the Windows runtime accepts although the pages say otherwise (§9 item 4).
TEST(Validate, RuntimeQuirksAreAccepted) {
  // A dcl and a destination token with bit 31 clear, as shipped games have them.
  const std::vector<uint32_t> bit31 = {0xFFFE0200, 0x0200001F, 0x80000000, 0x100F0000,
                                       0x02000001, 0x400F0000, 0x90E40000, 0x0000FFFF};
  // 0x100F0000 and 0x400F0000 are v0 and oPos with the top bit missing. Both must still be taken
  // as operands, and the dcl must still count for the read of 0x90E40000.
  EXPECT_EQ(Check(Bytes(bit31)), "");
  // The disassembler cannot spell a clear bit 31, so it prints those tokens raw.
  Program p;
  Problem problem;
  ASSERT_TRUE(DecodeProgram(Bytes(bit31), p, problem));
  std::vector<uint32_t> again;
  std::string error;
  ASSERT_TRUE(Assemble(Disassemble(p), "again", again, error)) << error;
  // The round trip has to be exact to the bit. Had the disassembler written v0 or oPos in the
  // usual way, assembling it would set bit 31 again and the tokens would differ.
  EXPECT_EQ(again, bit31);
  // NOT on a temporary register, as an effect compiler emitted it.
  const std::vector<uint32_t> notTemp = {0xFFFF0300, 0x02000001, 0x800F0000, 0xA0E40000,
                                         0x02000001, 0x800F0800, 0x8DE40000, 0x0000FFFF};
  // The modifier bits in 0x8DE40000 are NOT, which is otherwise seen on a predicate. The first mov
  // writes r0, so the rule against reading an unwritten temporary cannot be what decides this
  // case.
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

  // The stage asked for must match the version token. Both programs loaded above, so nothing but
  // the stage can be the reason for the null pointer here.
  EXPECT_EQ(LoadProgram(pixel, Stage::Vertex, problem), nullptr);
  EXPECT_EQ(problem.Format(), "byte 0x0: this is a pixel program (ps_2_0), not a vertex program");
  EXPECT_EQ(LoadProgram(vertex, Stage::Pixel, problem), nullptr);
  EXPECT_EQ(problem.Format(), "byte 0x0: this is a vertex program (vs_2_0), not a pixel program");

  // vs_1_1 and ps_1_1 to ps_1_4 run; ps_1_0 does not.
  const std::vector<uint8_t> vs11 = Bytes(Asm("vs_1_1\ndcl_position v0\nmov oPos, v0\n"));
  EXPECT_NE(LoadProgram(vs11, Stage::Vertex, problem), nullptr) << problem.Format();
  std::vector<uint8_t> ps1 = Bytes(Asm("ps_1_1\ntex t0\nmov r0, t0\n"));
  EXPECT_NE(LoadProgram(ps1, Stage::Pixel, problem), nullptr) << problem.Format();
  // There is no phase instruction in this ps_1_4 program and it still loads, so the phase is
  // optional.
  EXPECT_NE(LoadProgram(Bytes(Asm("ps_1_4\ntexld r0, t0\n")), Stage::Pixel, problem), nullptr) << problem.Format();
  // The minor version is the lowest byte of the version token and comes first in the little-endian
  // file: 0xFFFF0101 becomes 0xFFFF0100. The rest of the program stays valid ps_1_1 code.
  ps1[0] = 0x00;  // ps_1_0
  EXPECT_EQ(LoadProgram(ps1, Stage::Pixel, problem), nullptr);
  // Looks in what, the bare text without the place, and only for the start of the sentence, so the
  // list of shader models after it can change without breaking the test.
  EXPECT_NE(problem.what.find("ps_1_0 is not run by Lantern, which runs vs_1_1, ps_1_1 to ps_1_4 and shader models"),
            std::string::npos)
      << problem.what;

  // An invalid program is refused with the validator's message.
  const std::vector<uint32_t> r20 = {0xFFFF0200, 0x02000001, 0x800F0800, 0x80E40014, 0x0000FFFF};
  // The low bits of 0x80E40014 are 0x14 = 20, and ps_2_0 has r0 to r11. The stream decodes, so a
  // null result shows that loading also runs the validator.
  EXPECT_EQ(LoadProgram(Bytes(r20), Stage::Pixel, problem), nullptr);
  EXPECT_EQ(problem.Format(), "byte 0x4: register r20 is past the end of its file in ps_2_0 (12 registers)");
}

TEST(Load, ReadProgramFileBoundsAndErrors) {
  const std::string path = ::testing::TempDir() + "bytecode_load_test.pso";
  {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    // A null file would crash the fwrite below, so the test stops here.
    ASSERT_NE(f, nullptr);
    const std::vector<uint8_t> bytes = Bytes(Asm("ps_2_0\nmov oC0, c0\n"));
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    // Closing flushes the buffered bytes. The file must be closed before it is read back, or the
    // reader could find it shorter than 20 bytes.
    std::fclose(f);
  }
  std::vector<uint8_t> bytes;
  std::string what;
  ASSERT_TRUE(ReadProgramFile(path, kMaxProgramBytes, bytes, what)) << what;
  // Five tokens: version, mov, its destination, its source and the end token.
  EXPECT_EQ(bytes.size(), 5u * 4);
  // The same file is now over the limit, 20 bytes against 16. The limit is an argument, so the
  // bound can be tested without writing a huge file.
  EXPECT_FALSE(ReadProgramFile(path, 16, bytes, what));
  EXPECT_EQ(what, "the file is 20 bytes, more than the 16 a program may have");
  // The vector still held the 20 bytes of the successful read, so this shows that a refusal clears
  // it and no stale program is left for the caller.
  EXPECT_TRUE(bytes.empty());
  EXPECT_FALSE(ReadProgramFile(path + ".missing", kMaxProgramBytes, bytes, what));
  // The part in brackets is the C library's own text for a missing file, so this comparison
  // depends on the platform's wording.
  EXPECT_EQ(what, "the file cannot be read (No such file or directory)");
  // Not reached when an ASSERT above fails. A file left behind does no harm, since the next run
  // opens it with "wb" and truncates it.
  std::remove(path.c_str());
}

}  // namespace
