// shader/decoder.cpp — reads a Direct3D 9 token stream into the decoded Program.
//
// Owns the structural checks of the bytecode reference §9 items 1-3: size,
// version token, comment sizes, instruction lengths (SM >= 2 length field, SM1
// operand table), known opcodes, the end token. The model rules (register
// files, modifiers, nesting, budgets) are the validator's. Every read goes
// through a cursor that cannot pass the end of the stream.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>

#include "shader/opcode_table.h"
#include "shader/program.h"

namespace lantern::shader {

// >>names

std::string Problem::Format() const {
  // The longest prefix, with eight hex digits, takes 17 characters and a terminator, so 32 bytes
  // are enough.
  char where[32];
  std::snprintf(where, sizeof where, "byte 0x%x: ", static_cast<unsigned>(offsetBytes));
  return where + what;
}

std::string Program::ProfileName() const {
  // Builds names such as vs_3_0 and ps_1_4. Adding a number to '0' works for single digits, which
  // IsKnownVersion guarantees for a decoded program. The disassembler puts this name ahead of each
  // item it reassembles, so the spelling has to be one Assemble accepts.
  std::string name = stage == Stage::Vertex ? "vs_" : "ps_";
  name += static_cast<char>('0' + major);
  name += '_';
  // Version 2.1 is spelled 2_x, so token minor 1 gives vs_2_x or ps_2_x.
  if (major == 2 && minor == 1) {
    name += 'x';
  } else {
    name += static_cast<char>('0' + minor);
  }
  return name;
}

std::string_view RegisterTypeName(RegisterType type) {
  // Indexed by the numeric register type, so the order must follow the enum. TypeOf can yield 0 to
  // 31 from an untrusted token, which is why the lookup below is bounded.
  static constexpr std::string_view kNames[kRegisterTypeCount] = {
      "TEMP",     "INPUT",    "CONST",     "ADDR/TEXTURE", "RASTOUT",     "ATTROUT", "TEXCRDOUT/OUTPUT",
      "CONSTINT", "COLOROUT", "DEPTHOUT",  "SAMPLER",      "CONST2",      "CONST3",  "CONST4",
      "CONSTBOOL", "LOOP",    "TEMPFLOAT16", "MISCTYPE",   "LABEL",       "PREDICATE"};
  auto n = static_cast<unsigned>(type);
  return n < kRegisterTypeCount ? kNames[n] : std::string_view("?");
}

std::string Hex(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%x", static_cast<unsigned>(value));
  return text;
}

namespace {

// >>cursor

class Decoder {
 public:
  // Keeps a view of the tokens and references to the results, so the caller's buffer and both
  // objects must outlive the decoder. The program is filled in as decoding proceeds and is
  // incomplete if Run returns false.
  Decoder(std::span<const uint32_t> tokens, Program& program, Problem& problem)
      : tokens_(tokens), program_(program), problem_(problem) {}

  bool Run();

 private:
  // Turns a token index into a byte offset and returns false, so a check can report and leave in
  // one statement. Token 3 is reported as byte 0xc.
  bool Fail(std::size_t tokenIndex, std::string what) {
    problem_.offsetBytes = static_cast<uint32_t>(tokenIndex * 4);
    problem_.what = std::move(what);
    return false;
  }
  // Meaningful only once Run has stored the version. It decides whether the length field or the
  // operand table sets an instruction's extent.
  bool Sm2() const { return program_.major >= 2; }

  // Expects start to be a valid index. On success next is the token after the operands; on failure
  // it is left as it was and problem_ holds the reason.
  bool DecodeInstruction(std::size_t start, std::size_t& next);
  void ReadDestination(uint32_t token, Destination& dst) const;
  void ReadSource(uint32_t token, Source& src) const;
  static void ReadRelative(uint32_t token, RegisterType& type, uint8_t& component, uint8_t& swizzle);
  void ResolveFlow();
  void Summarise();

  std::span<const uint32_t> tokens_;
  Program& program_;
  Problem& problem_;
};

RegisterType TypeOf(uint32_t token) {
  // The five-bit type is split: bits 28-30 hold the low three bits, bits 11-12 the high two. For
  // 0xA0000800 the parts are 2 and 8, giving type 10, the sampler.
  return static_cast<RegisterType>(((token >> 28) & 7) | ((token >> 8) & 0x18));
}

void Decoder::ReadDestination(uint32_t token, Destination& dst) const {
  dst.token = token;
  dst.type = TypeOf(token);
  // The index is eleven bits, 0 to 2047. The bits just above it belong to the type (11-12) and the
  // relative flag (13), so a wider mask would mix them in.
  dst.index = static_cast<uint16_t>(token & 0x7FF);
  dst.writeMask = static_cast<uint8_t>((token >> 16) & 0xF);
  uint32_t modifiers = (token >> 20) & 0xF;
  dst.saturate = modifiers & 1;
  dst.partialPrecision = modifiers & 2;
  dst.centroid = modifiers & 4;
  // The shift is a four-bit two's complement number: 1 stays 1, while 15 becomes -1 and 14 becomes
  // -2. Mnemonic prints these as _x2, _d2 and _d4.
  int shift = static_cast<int>((token >> 24) & 0xF);
  dst.shift = static_cast<int8_t>(shift >= 8 ? shift - 16 : shift);
  dst.relative = token & (1u << 13);
}

void Decoder::ReadSource(uint32_t token, Source& src) const {
  src.token = token;
  src.type = TypeOf(token);
  src.index = static_cast<uint16_t>(token & 0x7FF);
  // Two bits per component, x lowest. 0xE4 is 3,2,1,0 from the top down, which is the plain xyzw
  // order.
  src.swizzle = static_cast<uint8_t>((token >> 16) & 0xFF);
  src.modifier = static_cast<SourceModifier>((token >> 24) & 0xF);
  src.relative = token & (1u << 13);
}

// §2.5: the component of a0 is the replicated one, or the x slot otherwise.
void Decoder::ReadRelative(uint32_t token, RegisterType& type, uint8_t& component, uint8_t& swizzle) {
  type = TypeOf(token);
  // The whole swizzle is kept beside the component because the printer needs it to tell a
  // replicated a0.x (0x00) from the identity order.
  swizzle = static_cast<uint8_t>((token >> 16) & 0xFF);
  component = swizzle & 3;
}

// >>instructions

bool Decoder::DecodeInstruction(std::size_t start, std::size_t& next) {
  const uint32_t token = tokens_[start];
  const uint32_t opcode = token & 0xFFFF;
  const OpcodeInfo* info = FindOpcode(opcode);
  if (info == nullptr) return Fail(start, "unknown opcode " + Hex(opcode));
  // Bit 31 marks parameter tokens, so a set bit here means the stream is out of step, for example
  // after a wrong length.
  if (token & 0x80000000u) return Fail(start, "instruction token " + Hex(token) + " has bit 31 set");

  const Stage stage = program_.stage;
  const int major = program_.major, minor = program_.minor;
  // Bit 28 is read as the predicate flag from SM2 on; in SM1 it has no effect on how operands are
  // read.
  const bool predicated = Sm2() && (token & (1u << 28));
  // The count depends on stage and version as well as opcode: tex, for one, takes different
  // operands in ps_1_1, ps_1_4 and ps_2_0.
  const int sources = SourceCountFor(*info, stage, major, minor);

  // The operand tokens: for SM >= 2 the length field bounds them exactly.
  std::size_t end;
  if (Sm2()) {
    // The field counts operand tokens without the instruction token. A mov at index 5 with length
    // 2 owns tokens 6 and 7, so end is 8.
    std::size_t length = (token >> 24) & 0xF;
    end = start + 1 + length;
    if (end > tokens_.size()) {
      return Fail(start, "instruction length " + std::to_string(length) + " runs past the end of the stream");
    }
  } else {
    // The last token is kept out of reach, since an end token has to follow the operands. Run has
    // checked that there are at least two tokens, so the subtraction cannot wrap.
    end = tokens_.size() - 1;  // the SM1 operand table decides; bounded by the end token's place
  }
  std::size_t at = start + 1;
  // Operand reads go through here and share one position, so the order of the calls below is the
  // order of the tokens. A false result leaves the word and the position unchanged.
  auto take = [&](uint32_t& word) {
    if (at >= end) return false;
    word = tokens_[at++];
    return true;
  };
  auto truncated = [&]() {
    return Fail(start, std::string(info->name) + " has fewer operand tokens than it needs");
  };

  const uint32_t offsetBytes = static_cast<uint32_t>(start * 4);
  // The number of instructions stored so far, which is the index the next one will get.
  // Declarations and definitions do not advance it; the printer uses it to put them back where
  // they stood.
  const auto position = static_cast<uint32_t>(program_.instructions.size());
  // Declarations and definitions share one limit across their four lists; ordinary instructions
  // have their own. The test runs before storing, so exactly the maximum is accepted and the next
  // one fails.
  if (info->form != OperandForm::Standard) {
    const std::size_t listed = program_.declarations.size() + program_.floatDefinitions.size() +
                               program_.intDefinitions.size() + program_.boolDefinitions.size();
    if (listed >= kMaxDeclarations) {
      return Fail(start, "more than " + std::to_string(kMaxDeclarations) + " declarations and definitions");
    }
  } else if (program_.instructions.size() >= kMaxInstructions) {
    return Fail(start, "more than " + std::to_string(kMaxInstructions) + " instructions");
  }

  if (info->form == OperandForm::Dcl) {
    Declaration dcl;
    uint32_t declToken = 0, dstToken = 0;
    if (!take(declToken) || !take(dstToken)) return truncated();
    dcl.token = declToken;
    // Usage and texture type are both extracted whatever the register is; the reader picks the one
    // that applies. For 0x80010005 the usage is 5 and the usage index 1, printed as texcoord1.
    dcl.usage = static_cast<DeclUsage>(declToken & 0x1F);
    dcl.usageIndex = static_cast<uint8_t>((declToken >> 16) & 0xF);
    dcl.textureType = static_cast<TextureType>((declToken >> 27) & 0xF);
    ReadDestination(dstToken, dcl.reg);
    dcl.offsetBytes = offsetBytes;
    dcl.beforeInstruction = position;
    // A relative register could bring an address token along, and a dcl is read as exactly two
    // operand tokens.
    if (dcl.reg.relative) return Fail(start, "dcl register has relative addressing");
    // A length that is too short has already failed in take, so this catches the surplus: a length
    // of 3 leaves one token unread.
    if (Sm2() && at != end) return Fail(start, "dcl length field says " + std::to_string(end - start - 1) + " tokens, it has 2");
    program_.declarations.push_back(dcl);
    next = at;
    return true;
  }
  if (info->form == OperandForm::Def || info->form == OperandForm::DefB) {
    uint32_t dstToken = 0;
    if (!take(dstToken)) return truncated();
    Destination dst;
    ReadDestination(dstToken, dst);
    // defb carries one literal word, def and defi four. With the instruction and register tokens
    // that makes 3 or 6 tokens, the lengths the printer passes to Emit.
    const int words = info->form == OperandForm::DefB ? 1 : 4;
    uint32_t literal[4] = {};
    for (int i = 0; i < words; ++i) {
      if (!take(literal[i])) return truncated();
    }
    if (Sm2() && at != end) {
      return Fail(start, std::string(info->name) + " length field says " + std::to_string(end - start - 1) +
                             " tokens, it has " + std::to_string(1 + words));
    }
    if (dst.relative) return Fail(start, std::string(info->name) + " register has relative addressing");
    if (info->opcode == Opcode::Def) {
      FloatDefinition def;
      def.index = dst.index;
      // Copies the bits rather than converting the number: 0x3F800000 must become 1.0, and a NaN
      // has to keep its payload to be printed back as the same word.
      for (int i = 0; i < 4; ++i) std::memcpy(&def.value[i], &literal[i], 4);
      def.token = dstToken;
      def.offsetBytes = offsetBytes;
      def.beforeInstruction = position;
      program_.floatDefinitions.push_back(def);
    } else if (info->opcode == Opcode::DefI) {
      IntDefinition def;
      def.index = dst.index;
      for (int i = 0; i < 4; ++i) def.value[i] = static_cast<int32_t>(literal[i]);
      def.token = dstToken;
      def.offsetBytes = offsetBytes;
      def.beforeInstruction = position;
      program_.intDefinitions.push_back(def);
    } else {
      BoolDefinition def;
      def.index = dst.index;
      // The raw word is kept because value turns every nonzero literal into true.
      def.word = literal[0];
      def.value = literal[0] != 0;
      def.token = dstToken;
      def.offsetBytes = offsetBytes;
      def.beforeInstruction = position;
      program_.boolDefinitions.push_back(def);
    }
    next = at;
    return true;
  }

  Instruction ins;
  ins.opcode = info->opcode;
  // The control byte means different things per opcode: a comparison for ifc, breakc and setp, a
  // lookup kind in its low two bits for SM2 tex. The comparison is stored without a range check,
  // so readers must cope with unnamed values.
  ins.control = static_cast<uint8_t>((token >> 16) & 0xFF);
  if (ins.opcode == Opcode::Ifc || ins.opcode == Opcode::Breakc || ins.opcode == Opcode::Setp) {
    ins.comparison = static_cast<Comparison>(ins.control);
  }
  if (ins.opcode == Opcode::Tex && Sm2()) ins.texLdKind = static_cast<TexLdKind>(ins.control & 3);
  // Bit 30 is honoured for ps_1_x only. It pairs the instruction with the one before it and is
  // printed as a leading +.
  ins.coissue = stage == Stage::Pixel && major < 2 && (token & (1u << 30));
  ins.offsetBytes = offsetBytes;
  ins.hasDestination = info->dst;
  ins.sourceCount = static_cast<uint8_t>(sources);
  ins.predicated = predicated;

  // Relative-address tokens follow a source in vs >= 2.0 and ps >= 3.0, a
  // destination in SM >= 3.0 (vs_2_x dst bit 13 also takes one; the validator
  // refuses it); in vs_1_x bit 13 alone means a0.x.
  auto relativeToken = [&](bool relative, RegisterType& type, uint8_t& component, uint8_t& swizzle) {
    if (!relative) return true;
    // SM1 has no address token to read, so the fixed a0.x is filled in without advancing. Taking a
    // word here would swallow the next operand.
    if (!Sm2()) {
      type = RegisterType::Addr;
      component = 0;
      swizzle = 0;
      return true;
    }
    uint32_t word = 0;
    if (!take(word)) return false;
    ReadRelative(word, type, component, swizzle);
    return true;
  };

  // Operand tokens carry no role of their own, so the order is the format: destination, its
  // address token, predicate, then the sources, each followed by its address token. A predicated
  // add without relative addressing therefore has four operand tokens.
  if (info->dst) {
    uint32_t word = 0;
    if (!take(word)) return truncated();
    ReadDestination(word, ins.dst);
    if (!relativeToken(ins.dst.relative, ins.dst.relativeType, ins.dst.relativeComponent, ins.dst.relativeSwizzle)) {
      return truncated();
    }
  }
  if (predicated) {
    uint32_t word = 0;
    if (!take(word)) return truncated();
    ReadSource(word, ins.predicate);
  }
  // The count comes from the opcode table, and ins.src must have room for it.
  for (int i = 0; i < sources; ++i) {
    uint32_t word = 0;
    if (!take(word)) return truncated();
    Source& src = ins.src[i];
    ReadSource(word, src);
    // Must come before relativeToken, which would otherwise fill in a0.x for a pixel shader
    // source.
    if (src.relative && stage == Stage::Pixel && major < 2) src.relative = false;  // no such bit in ps 1.x
    if (!relativeToken(src.relative, src.relativeType, src.relativeComponent, src.relativeSwizzle)) {
      return truncated();
    }
  }
  // The operands must use up the declared length exactly. A mov with length 3 has one token left
  // over and is refused, because skipping it would hide a malformed instruction.
  if (Sm2() && at != end) {
    return Fail(start, std::string(info->name) + " length field says " + std::to_string(end - start - 1) +
                           " tokens, its operands take " + std::to_string(at - start - 1));
  }
  // Counts the instruction token too, unlike the length field: a plain mov stores 3. Emit relies
  // on this to find the instruction's raw tokens.
  ins.lengthTokens = static_cast<uint16_t>(at - start);
  program_.instructions.push_back(ins);
  next = at;
  return true;
}

// >>flow links

void Decoder::ResolveFlow() {
  auto& list = program_.instructions;
  // Labels are collected in a pass of their own because a call usually comes before the subroutine
  // it names.
  std::map<uint16_t, int32_t> labels;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (list[i].opcode == Opcode::Label && list[i].sourceCount >= 1) {
      // emplace keeps the first entry, so with duplicate labels calls go to the earliest one.
      labels.emplace(list[i].src[0].index, static_cast<int32_t>(i));
    }
  }
  // A stack of instruction indexes, innermost block last. A closer that does not match the top
  // pops nothing and sets no link, so badly nested code passes through here without an error.
  std::vector<int32_t> open;  // if/ifc/loop/rep not yet closed
  for (std::size_t i = 0; i < list.size(); ++i) {
    Instruction& ins = list[i];
    const auto here = static_cast<int32_t>(i);
    switch (ins.opcode) {
      case Opcode::If:
      case Opcode::Ifc:
      case Opcode::Loop:
      case Opcode::Rep:
        open.push_back(here);
        break;
      case Opcode::Else:
        // An else binds only when the innermost open block is an if or ifc, and the first one
        // wins. A negative elseAt means none has been seen.
        if (!open.empty()) {
          Instruction& head = list[open.back()];
          if ((head.opcode == Opcode::If || head.opcode == Opcode::Ifc) && head.elseAt < 0) head.elseAt = here;
        }
        break;
      case Opcode::EndIf:
        if (!open.empty() && (list[open.back()].opcode == Opcode::If || list[open.back()].opcode == Opcode::Ifc)) {
          Instruction& head = list[open.back()];
          head.endAt = here;
          // Both halves learn the end. With if at 2, else at 4 and endif at 6, instruction 2 gets
          // elseAt 4 and endAt 6, and instruction 4 gets endAt 6.
          if (head.elseAt >= 0) list[head.elseAt].endAt = here;
          open.pop_back();
        }
        break;
      case Opcode::EndLoop:
      case Opcode::EndRep: {
        const Opcode wanted = ins.opcode == Opcode::EndLoop ? Opcode::Loop : Opcode::Rep;
        if (!open.empty() && list[open.back()].opcode == wanted) {
          list[open.back()].endAt = here;
          // The closer points back to its opener, the reverse of the endAt link set just above.
          ins.startAt = open.back();
          open.pop_back();
        }
        break;
      }
      case Opcode::Break:
      case Opcode::Breakc:
      case Opcode::Breakp:
        // Searches outward past enclosing ifs, so a break inside an if still finds its loop. The
        // inner break statement leaves this search, the one after it the switch.
        for (auto it = open.rbegin(); it != open.rend(); ++it) {
          if (list[*it].opcode == Opcode::Loop || list[*it].opcode == Opcode::Rep) {
            ins.startAt = *it;
            break;
          }
        }
        break;
      case Opcode::Call:
      case Opcode::CallNz:
        if (ins.sourceCount >= 1) {
          auto found = labels.find(ins.src[0].index);
          // The target is the instruction after the label: a label at 9 gives 10. It equals the
          // list size when the label comes last.
          if (found != labels.end()) ins.targetAt = found->second + 1;
        }
        break;
      default:
        break;
    }
  }
  // Breaks need a second pass because their loop's end is not known when they are met. A break at
  // 5 in a loop from 3 to 8 first gets startAt 3, then endAt 8 here.
  for (Instruction& ins : list) {
    if ((ins.opcode == Opcode::Break || ins.opcode == Opcode::Breakc || ins.opcode == Opcode::Breakp) &&
        ins.startAt >= 0) {
      ins.endAt = list[ins.startAt].endAt;
    }
  }
}

void Decoder::Summarise() {
  // Instruction slots (§5): the model's count, one more for a predicated instruction.
  const ModelColumn column = ColumnOf(program_.stage, program_.major, program_.minor);
  uint32_t slots = 0;
  for (Instruction& ins : program_.instructions) {
    const OpcodeInfo* info = FindOpcode(static_cast<uint32_t>(ins.opcode));
    // A table entry of zero or less costs nothing, so it cannot reduce the total. A one-slot
    // instruction that is predicated counts as 2.
    int cost = info && info->slots[column] > 0 ? info->slots[column] : 0;
    if (ins.predicated) ++cost;
    ins.slots = static_cast<uint16_t>(cost);
    slots += static_cast<uint32_t>(cost);
  }
  program_.slotCount = slots;
  uint16_t temps = 0;
  auto note = [&](RegisterType type, uint16_t index) {
    // Records the highest index plus one, not the number of distinct registers: using just r0 and
    // r7 gives 8. An index has eleven bits, so adding one cannot overflow.
    if (type == RegisterType::Temp) temps = std::max<uint16_t>(temps, static_cast<uint16_t>(index + 1));
  };
  for (const Instruction& ins : program_.instructions) {
    if (ins.hasDestination) note(ins.dst.type, ins.dst.index);
    for (int i = 0; i < ins.sourceCount; ++i) note(ins.src[i].type, ins.src[i].index);
  }
  program_.tempCount = temps;
}

bool IsKnownVersion(Stage stage, int major, int minor) {
  // Vertex shaders run from 1.0 to 1.1 and pixel shaders from 1.0 to 1.4; both then allow 2.0, 2.1
  // (the 2_x profile) and 3.0.
  if (stage == Stage::Vertex) {
    return (major == 1 && minor <= 1) || (major == 2 && minor <= 1) || (major == 3 && minor == 0);
  }
  return (major == 1 && minor <= 4) || (major == 2 && minor <= 1) || (major == 3 && minor == 0);
}

bool Decoder::Run() {
  // Two tokens are the minimum, and the SM1 bound in DecodeInstruction depends on it.
  if (tokens_.size() < 2) return Fail(0, "the program is shorter than a version token and an end token");
  const uint32_t version = tokens_[0];
  const uint32_t kind = version >> 16;
  if (kind != 0xFFFE && kind != 0xFFFF) return Fail(0, "version token " + Hex(version) + " is neither vs nor ps");
  // Stage and version must be in place before the first instruction, as operand counts,
  // predication and the length field are all read according to them.
  program_.stage = kind == 0xFFFE ? Stage::Vertex : Stage::Pixel;
  program_.major = static_cast<uint8_t>((version >> 8) & 0xFF);
  program_.minor = static_cast<uint8_t>(version & 0xFF);
  program_.versionToken = version;
  if (!IsKnownVersion(program_.stage, program_.major, program_.minor)) {
    return Fail(0, "unknown shader version " + Hex(version));
  }

  std::size_t at = 1;
  while (true) {
    if (at >= tokens_.size()) return Fail(tokens_.size(), "the stream ends without the end token 0x0000ffff");
    const uint32_t token = tokens_[at];
    // The exact end token is tested first, because the stray-bits check further down matches the
    // same low half.
    if (token == 0x0000FFFF) {
      program_.endOffsetBytes = static_cast<uint32_t>(at * 4);
      break;
    }
    // Comments are skipped by their size, so payload words that look like an end token or an
    // opcode are not interpreted.
    if ((token & 0xFFFF) == 0xFFFE) {
      if (token & 0x80000000u) return Fail(at, "comment token " + Hex(token) + " has bit 31 set");
      const std::size_t size = (token >> 16) & 0x7FFF;
      // Compared by subtraction from what is left. at is below the token count here, so the
      // difference cannot wrap. 0x0003FFFE needs three more words.
      if (size > tokens_.size() - at - 1) {
        return Fail(at, "comment of " + std::to_string(size) + " words runs past the end of the stream");
      }
      if (program_.comments.size() >= kMaxInstructions) {
        return Fail(at, "more than " + std::to_string(kMaxInstructions) + " comment blocks");
      }
      CommentBlock block;
      block.words.assign(tokens_.begin() + static_cast<std::ptrdiff_t>(at + 1),
                         tokens_.begin() + static_cast<std::ptrdiff_t>(at + 1 + size));
      block.offsetBytes = static_cast<uint32_t>(at * 4);
      block.beforeInstruction = static_cast<uint32_t>(program_.instructions.size());
      // The first table that parses becomes the program's. A malformed one is not a decoding
      // error: its words stay in the comment list and a later block may still supply the table.
      if (!program_.hasConstantTable && size >= 1 && block.words[0] == 0x42415443u) {  // "CTAB"
        std::string ignored;
        ConstantTable table;
        if (ReadConstantTable(block.words, table, ignored)) {
          program_.constantTable = std::move(table);
          program_.hasConstantTable = true;
        }
      }
      program_.comments.push_back(std::move(block));
      at += 1 + size;
      continue;
    }
    if ((token & 0xFFFF) == 0xFFFF) return Fail(at, "end token " + Hex(token) + " has stray bits");
    std::size_t next = at;
    if (!DecodeInstruction(at, next)) return false;
    // A decoded instruction covers at least its own token, so the loop moves forward on each pass.
    at = next;
  }
  // Copies the version token through the end token and drops whatever follows. An end token at
  // byte 20 is index 5, so six tokens are kept.
  program_.tokens.assign(tokens_.begin(), tokens_.begin() + program_.endOffsetBytes / 4 + 1);
  // Both passes need the complete instruction list: links are indexes into it, and the totals run
  // over the whole of it.
  ResolveFlow();
  Summarise();
  return true;
}

}  // namespace

// >>entry points

bool DecodeProgram(std::span<const uint8_t> bytes, Program& program, Problem& problem) {
  // Clears results from an earlier call, so a failure on the first checks leaves an empty program
  // too.
  program = Program{};
  if (bytes.empty()) {
    problem = {0, "the file is empty"};
    return false;
  }
  if (bytes.size() % 4 != 0) {
    // Rounds down to where the incomplete token starts: a size of 10 bytes is reported at byte 8.
    problem = {static_cast<uint32_t>(bytes.size() & ~std::size_t{3}),
               "size " + std::to_string(bytes.size()) + " bytes is not a whole number of tokens"};
    return false;
  }
  std::vector<uint32_t> tokens(bytes.size() / 4);
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const uint8_t* b = bytes.data() + i * 4;
    // Assembled byte by byte as little-endian, which gives the same tokens on any host and needs
    // no alignment of the input.
    tokens[i] = uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
  }
  Decoder decoder(tokens, program, problem);
  if (!decoder.Run()) {
    // Discards what was decoded before the error, so a caller does not get a partial program. The
    // problem has already been filled in.
    program = Program{};
    return false;
  }
  return true;
}

// >>constant table

bool ReadConstantTable(std::span<const uint32_t> words, ConstantTable& table, std::string& what) {
  // On failure the table may be partly filled and what holds the reason, so use the table only
  // after a true result.
  table = ConstantTable{};
  if (words.empty() || words[0] != 0x42415443u) {
    what = "the comment is not a CTAB block";
    return false;
  }
  // Everything after the FOURCC, as bytes; every offset is from its start.
  std::vector<uint8_t> data((words.size() - 1) * 4);
  for (std::size_t i = 1; i < words.size(); ++i) {
    // Unpacks the words in little-endian order, so data[0] is the low byte of words[1].
    for (int b = 0; b < 4; ++b) data[(i - 1) * 4 + b] = static_cast<uint8_t>(words[i] >> (8 * b));
  }
  auto u32 = [&](std::size_t offset, uint32_t& value) {
    // Testing the remaining size instead of offset + 4 avoids an overflow, since offsets come
    // straight from the block.
    if (offset > data.size() || data.size() - offset < 4) return false;
    value = uint32_t{data[offset]} | uint32_t{data[offset + 1]} << 8 | uint32_t{data[offset + 2]} << 16 |
            uint32_t{data[offset + 3]} << 24;
    return true;
  };
  auto u16 = [&](std::size_t offset, uint16_t& value) {
    if (offset > data.size() || data.size() - offset < 2) return false;
    value = static_cast<uint16_t>(data[offset] | data[offset + 1] << 8);
    return true;
  };
  auto text = [&](uint32_t offset, std::string& out) {
    // A string must start inside the block and have its terminator there as well; one that runs to
    // the end of the data is refused.
    if (offset >= data.size()) return false;
    auto first = data.begin() + offset;
    auto nul = std::find(first, data.end(), uint8_t{0});
    if (nul == data.end()) return false;
    out.assign(first, nul);
    return true;
  };
  uint32_t size = 0, creator = 0, version = 0, count = 0, info = 0, flags = 0, target = 0;
  // Seven 32-bit fields make the 28-byte header. creator, info and target are offsets into the
  // block, while count is the number of 20-byte records at info.
  if (!u32(0, size) || !u32(4, creator) || !u32(8, version) || !u32(12, count) || !u32(16, info) ||
      !u32(20, flags) || !u32(24, target)) {
    what = "the CTAB header is cut short";
    return false;
  }
  if (size != 28) {
    what = "the CTAB header size is " + std::to_string(size) + ", not 28";
    return false;
  }
  if (!text(creator, table.creator)) {
    what = "the CTAB creator string lies outside the block";
    return false;
  }
  // An offset of zero means no target string. The creator has no such exception and must be
  // readable.
  if (target != 0 && !text(target, table.target)) {
    what = "the CTAB target string lies outside the block";
    return false;
  }
  table.version = version;
  table.flags = flags;
  // The second test keeps the subtraction in the third from wrapping. With 100 bytes of data and
  // info 28, 72 bytes remain, so three records fit and a count of 4 fails.
  if (count > data.size() / 20 || info > data.size() || (data.size() - info) / 20 < count) {
    what = "the CTAB constant records run past the block";
    return false;
  }
  for (uint32_t i = 0; i < count; ++i) {
    const std::size_t at = info + std::size_t{i} * 20;
    ConstantInfo constant;
    uint32_t name = 0, type = 0, defaults = 0;
    uint16_t set = 0;
    // The results of these reads can be ignored because the check before the loop showed that all
    // 20 bytes of the record are inside the block.
    u32(at, name);
    u16(at + 4, set);
    u16(at + 6, constant.registerIndex);
    u16(at + 8, constant.registerCount);
    u32(at + 12, type);
    u32(at + 16, defaults);
    if (!text(name, constant.name)) {
      what = "constant " + std::to_string(i) + " has its name outside the block";
      return false;
    }
    // The cast below needs a named set, and the disassembler indexes a four-entry table with it.
    if (set > 3) {
      what = "constant " + constant.name + " has register set " + std::to_string(set);
      return false;
    }
    constant.registerSet = static_cast<RegisterSet>(set);
    uint16_t cls = 0, ptype = 0;
    // The type record is six consecutive 16-bit values. The first read that fails stops the chain,
    // so the later sums are made only from an offset already known to be in range.
    if (!u16(type, cls) || !u16(type + 2, ptype) || !u16(type + 4, constant.rows) ||
        !u16(type + 6, constant.columns) || !u16(type + 8, constant.elements) ||
        !u16(type + 10, constant.structMembers)) {
      what = "constant " + constant.name + " has its type record outside the block";
      return false;
    }
    constant.parameterClass = static_cast<ParameterClass>(cls);
    constant.parameterType = static_cast<ParameterType>(ptype);
    // Zero means the constant has no default. Otherwise the values are flattened register by
    // register: two float4 registers give 8 words, or 32 bytes.
    if (defaults != 0) {
      // Raw register contents: 4 words per register (one per BOOL register).
      const std::size_t perRegister = constant.registerSet == RegisterSet::Bool ? 1 : 4;
      const std::size_t n = perRegister * constant.registerCount;
      if (defaults > data.size() || (data.size() - defaults) / 4 < n) {
        what = "constant " + constant.name + " has its default value outside the block";
        return false;
      }
      for (std::size_t k = 0; k < n; ++k) {
        uint32_t word = 0;
        u32(defaults + k * 4, word);
        float value = 0;
        if (constant.registerSet == RegisterSet::Float4) {
          // Float registers are reinterpreted bit for bit, integers converted by value, so
          // 0xFFFFFFFF in an int4 becomes -1.0. Other sets reduce to 1 or 0.
          std::memcpy(&value, &word, 4);
        } else if (constant.registerSet == RegisterSet::Int4) {
          value = static_cast<float>(static_cast<int32_t>(word));
        } else {
          value = word != 0 ? 1.0f : 0.0f;
        }
        constant.defaultValue.push_back(value);
      }
    }
    table.constants.push_back(std::move(constant));
  }
  return true;
}

}  // namespace lantern::shader
