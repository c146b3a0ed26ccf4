// shader/disassembler.cpp — a decoded Program printed as shader assembly.
//
// The text reads like Microsoft's listings (four-space indent, blocks indented
// two more, a closing slot count) and Assemble turns it back into the same
// tokens: declarations, definitions and comment blocks are printed where they
// stood in the stream; comment blocks as Lantern's `#comment` directive, with
// a readable summary of a CTAB table above it; float literals that have no
// exact decimal form (NaN, infinities) as their bits, `0x7fc00000`; anything
// whose text would not give back its exact tokens (an opcode its model lacks,
// reserved bits) as `#tokens` with its raw tokens and the text as a comment.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "shader/opcode_table.h"
#include "shader/program.h"

namespace lantern::shader {
namespace {

// Indexed by component number, 0 to 3, as found in the two-bit swizzle fields and the mask bit
// positions.
constexpr char kLetters[] = {'x', 'y', 'z', 'w'};

std::string MaskText(uint8_t mask) {
  // A full mask is the default and is left out. Otherwise bit c selects letter c, so 0x5 prints as
  // .xz.
  if (mask == kMaskAll) return "";
  std::string text = ".";
  for (int c = 0; c < 4; ++c) {
    if (mask & (1 << c)) text += kLetters[c];
  }
  return text;
}

// The shortest spelling that parses back to the same swizzle.
std::string SwizzleText(uint8_t swizzle) {
  if (swizzle == kSwizzleIdentity) return "";
  int components[4];
  for (int c = 0; c < 4; ++c) components[c] = (swizzle >> (2 * c)) & 3;
  // A short swizzle repeats its last letter, so equal trailing components can be dropped: 0xA4 is
  // x,y,z,z and prints as .xyz, and 0x00 prints as .x. One letter is always kept.
  int length = 4;
  while (length > 1 && components[length - 1] == components[length - 2]) --length;
  std::string text = ".";
  for (int c = 0; c < length; ++c) text += kLetters[components[c]];
  return text;
}

std::string FloatText(float value) {
  // NaN and infinity are written as their bits, which also keeps a NaN's sign and payload.
  if (!std::isfinite(value)) {
    uint32_t bits = 0;
    std::memcpy(&bits, &value, 4);
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", static_cast<unsigned>(bits));
    return text;
  }
  char text[32];
  // Without a precision, to_chars writes the shortest text that reads back as the same float, so
  // 0.1f prints as 0.1. That form fits well within 32 characters.
  auto result = std::to_chars(text, text + sizeof text, value);
  return std::string(text, result.ptr);
}

std::string_view ComparisonText(Comparison comparison) {
  // The decoder casts the raw control byte to this type, so values without a name do reach the
  // default.
  switch (comparison) {
    case Comparison::Gt: return "_gt";
    case Comparison::Eq: return "_eq";
    case Comparison::Ge: return "_ge";
    case Comparison::Lt: return "_lt";
    case Comparison::Ne: return "_ne";
    case Comparison::Le: return "_le";
    default: return "_c" ;
  }
}

std::string_view UsageText(DeclUsage usage) {
  // Indexed by the five-bit usage from the dcl token. There are 14 names, so 14 to 31 fall through
  // to the placeholder.
  static constexpr std::string_view kNames[] = {"position", "blendweight", "blendindices", "normal", "psize",
                                                "texcoord", "tangent",     "binormal",     "tessfactor", "positiont",
                                                "color",    "fog",         "depth",        "sample"};
  const auto n = static_cast<std::size_t>(usage);
  return n < std::size(kNames) ? kNames[n] : std::string_view("usage?");
}

class Printer {
 public:
  // Holds a reference, so the program must stay alive and unchanged until Run has returned.
  explicit Printer(const Program& program) : p_(program) {}
  std::string Run();

 private:
  std::string Register(RegisterType type, uint32_t index, bool bracketed) const;
  std::string Relative(RegisterType type, uint8_t swizzle) const;
  std::string Dst(const Destination& d) const;
  std::string Src(const Source& s) const;
  std::string Mnemonic(const Instruction& ins) const;
  // Four spaces plus two per open block, so a depth of 2 gives eight. The cast relies on indent_
  // not being negative, which Run ensures.
  void Line(const std::string& text) { out_ += std::string(4 + 2 * static_cast<std::size_t>(indent_), ' ') + text + "\n"; }
  void Emit(const std::string& text, uint32_t offsetBytes, std::size_t lengthTokens);
  void PrintComment(const CommentBlock& block);
  void PrintDeclaration(const Declaration& d);

  const Program& p_;
  std::string out_;
  int indent_ = 0;
};

std::string Printer::Register(RegisterType type, uint32_t index, bool bracketed) const {
  using R = RegisterType;
  const bool vertex = p_.stage == Stage::Vertex;
  // A relatively addressed register prints its number (the offset) before the [ ], as c0[a0.x].
  (void)bracketed;
  const std::string n = std::to_string(index);
  // Some spellings drop the index or fold several into one, such as oDepth, aL and oPts. Emit
  // notices the loss, because one text can match one token sequence at most, and prints the raw
  // tokens for the others.
  switch (type) {
    case R::Temp: return "r" + n;
    case R::Input: return "v" + n;
    case R::Const: return "c" + n;
    // One register type serves both stages: the address register in a vertex shader, a texture
    // coordinate in a pixel shader.
    case R::Addr: return vertex ? "a" + std::to_string(index) : "t" + std::to_string(index);
    case R::RastOut: return index == 0 ? "oPos" : index == 1 ? "oFog" : "oPts";
    case R::AttrOut: return "oD" + std::to_string(index);
    // From version 3 on this type is the general output register; before that it is a texture
    // coordinate output.
    case R::TexCrdOut: return p_.major >= 3 ? "o" + n : "oT" + std::to_string(index);
    case R::ConstInt: return "i" + std::to_string(index);
    case R::ColorOut: return "oC" + std::to_string(index);
    case R::DepthOut: return "oDepth";
    case R::Sampler: return "s" + std::to_string(index);
    // An index reaches 2047 at most, so higher constants use further register types, each a bank
    // of 2048. Const3 with index 5 is c4101.
    case R::Const2: return "c" + std::to_string(2048 + index);
    case R::Const3: return "c" + std::to_string(4096 + index);
    case R::Const4: return "c" + std::to_string(6144 + index);
    case R::ConstBool: return "b" + std::to_string(index);
    case R::Loop: return "aL";
    case R::MiscType: return index == 0 ? "vPos" : "vFace";
    case R::Label: return "l" + std::to_string(index);
    case R::Predicate: return "p" + std::to_string(index);
    default: return "?" + std::to_string(static_cast<int>(type)) + "_" + std::to_string(index);
  }
}

std::string Printer::Relative(RegisterType type, uint8_t swizzle) const {
  if (type == RegisterType::Loop) return "[aL]";
  std::string text = "[a0";
  const int x = swizzle & 3;
  // Multiplying by 0x55 copies a two-bit component into all four slots: 3 gives 0xFF. So 0xFF
  // prints as [a0.w], the identity as plain [a0], and other orders with four letters.
  const bool replicate = swizzle == static_cast<uint8_t>(x * 0x55);
  if (replicate) {
    text += '.';
    text += kLetters[x];
  } else if (swizzle != kSwizzleIdentity) {
    std::string letters;
    for (int c = 0; c < 4; ++c) letters += kLetters[(swizzle >> (2 * c)) & 3];
    text += "." + letters;
  }
  return text + "]";
}

std::string Printer::Dst(const Destination& d) const {
  std::string text = Register(d.type, d.index, d.relative);
  // The address goes between register and mask, as in o1[a0.x].xy.
  if (d.relative) text += Relative(d.relativeType, d.relativeSwizzle);
  return text + MaskText(d.writeMask);
}

std::string Printer::Src(const Source& s) const {
  using M = SourceModifier;
  std::string prefix, suffix;
  // A modifier can add text on both sides of the register. The order is prefix, register, address,
  // suffix, swizzle: an AbsNeg source reads -c4[a0.x]_abs.y.
  switch (s.modifier) {
    case M::Neg: prefix = "-"; break;
    case M::Bias: suffix = "_bias"; break;
    case M::BiasNeg: prefix = "-"; suffix = "_bias"; break;
    case M::Sign: suffix = "_bx2"; break;
    case M::SignNeg: prefix = "-"; suffix = "_bx2"; break;
    case M::Comp: prefix = "1 - "; break;
    case M::X2: suffix = "_x2"; break;
    case M::X2Neg: prefix = "-"; suffix = "_x2"; break;
    case M::Dz: suffix = "_dz"; break;
    case M::Dw: suffix = "_dw"; break;
    case M::Abs: suffix = "_abs"; break;
    case M::AbsNeg: prefix = "-"; suffix = "_abs"; break;
    case M::Not: prefix = "!"; break;
    default: break;
  }
  std::string text = prefix + Register(s.type, s.index, s.relative);
  if (s.relative) text += Relative(s.relativeType, s.relativeSwizzle);
  text += suffix;
  // aL is scalar: it takes no swizzle in the text.
  if (s.type != RegisterType::Loop) text += SwizzleText(s.swizzle);
  return text;
}

std::string Printer::Mnemonic(const Instruction& ins) const {
  std::string name(OpcodeName(ins.opcode));
  const bool ps1 = p_.stage == Stage::Pixel && p_.major < 2;
  // The same opcode has different names by model, so the table name is replaced where needed. In
  // ps_1_4 tex is texld and texcoord is texcrd; from SM2 on the lookup kind chooses between texld,
  // texldp and texldb.
  switch (ins.opcode) {
    case Opcode::Tex:
      if (ps1) {
        name = p_.minor >= 4 ? "texld" : "tex";
      } else {
        name = ins.texLdKind == TexLdKind::Project ? "texldp" : ins.texLdKind == TexLdKind::Bias ? "texldb" : "texld";
      }
      break;
    case Opcode::TexCoord:
      name = ps1 && p_.minor >= 4 ? "texcrd" : "texcoord";
      break;
    case Opcode::Ifc:
    case Opcode::Breakc:
    case Opcode::Setp:
      // The comparison becomes part of the opcode name, so it has to precede the destination
      // modifiers added below.
      name += ComparisonText(ins.comparison);
      break;
    default:
      break;
  }
  if (ins.hasDestination) {
    const Destination& d = ins.dst;
    // Shifts outside -3 to 3 have no spelling and add nothing. The text then no longer matches the
    // tokens, and Emit writes them raw.
    switch (d.shift) {
      case 1: name += "_x2"; break;
      case 2: name += "_x4"; break;
      case 3: name += "_x8"; break;
      case -1: name += "_d2"; break;
      case -2: name += "_d4"; break;
      case -3: name += "_d8"; break;
      default: break;
    }
    if (d.saturate) name += "_sat";
    if (d.partialPrecision) name += "_pp";
    if (d.centroid) name += "_centroid";
  }
  return name;
}

// Prints `text` when it assembles to exactly the tokens the item had in the
// stream; otherwise (an opcode the model lacks, reserved bits set, bit 31 of a
// parameter clear) the tokens themselves, with the text as a comment.
void Printer::Emit(const std::string& text, uint32_t offsetBytes, std::size_t lengthTokens) {
  const std::size_t first = offsetBytes / 4;
  // Keeps both the comparison and the raw dump inside the stored stream.
  if (first + lengthTokens > p_.tokens.size()) lengthTokens = p_.tokens.size() - first;
  std::vector<uint32_t> tokens;
  std::string error;
  // The item is assembled alone under the program's profile. The result has a version token in
  // front and an end token behind, so a three-token mov must give five. The size test comes first
  // because std::equal reads as many original tokens as lie between those two.
  if (Assemble(p_.ProfileName() + "\n" + text + "\n", "", tokens, error) && tokens.size() == lengthTokens + 2 &&
      std::equal(tokens.begin() + 1, tokens.end() - 1, p_.tokens.begin() + static_cast<std::ptrdiff_t>(first))) {
    Line(text);
    return;
  }
  std::string line = "#tokens";
  for (std::size_t k = first; k < first + lengthTokens; ++k) {
    char word[16];
    std::snprintf(word, sizeof word, " 0x%08x", static_cast<unsigned>(p_.tokens[k]));
    line += word;
  }
  // Written without Line, so the directive starts in the first column whatever the block depth.
  // The text follows as a comment, with the assembler's message when there is one.
  out_ += line + "  // " + text + (error.empty() ? std::string() : " (" + error.substr(error.find(": ") + 2) + ")") + "\n";
}

// Text from a file, safe inside a `//` comment line: printable ASCII only.
std::string Printable(const std::string& text) {
  std::string out;
  // A newline in the name would end the comment line and turn the rest into assembly text. Each
  // rejected byte becomes one question mark, and bytes from 0x80 up fail the test whether char is
  // signed or not.
  for (char c : text) out += (c >= 0x20 && c < 0x7F) ? c : '?';
  return out;
}

void Printer::PrintComment(const CommentBlock& block) {
  ConstantTable table;
  std::string what;
  // The block is parsed again instead of using the program's own table, because a stream can hold
  // several tables and each summary belongs above its own block.
  if (!block.words.empty() && block.words[0] == 0x42415443u && ReadConstantTable(block.words, table, what)) {
    out_ += "//\n// Generated by " + Printable(table.creator) + "\n//\n// Parameters:\n";
    for (const ConstantInfo& c : table.constants) {
      // Ordered by register set number: bool, int, float, sampler. ReadConstantTable refuses sets
      // above 3, so the index stays in range.
      static constexpr const char* kSets[] = {"b", "i", "c", "s"};
      out_ += "//   " + Printable(c.name) + "  " + kSets[static_cast<int>(c.registerSet)] + std::to_string(c.registerIndex) +
              "  " + std::to_string(c.registerCount) + "\n";
    }
    out_ += "//\n";
  }
  // The raw words are printed whether or not a summary was, since the summary is only for the
  // reader and cannot restore the block.
  std::string line = "#comment";
  for (uint32_t word : block.words) {
    char text[16];
    std::snprintf(text, sizeof text, " 0x%08x", static_cast<unsigned>(word));
    line += text;
  }
  out_ += line + "\n";
}

void Printer::PrintDeclaration(const Declaration& d) {
  using R = RegisterType;
  std::string name = "dcl";
  const bool vertex = p_.stage == Stage::Vertex;
  // The suffix says what the register needs: samplers name their texture type, vertex inputs and
  // the version 3 inputs and outputs name a usage. Other registers, such as t0 in ps_2_0, get a
  // plain dcl.
  if (d.reg.type == R::Sampler) {
    switch (d.textureType) {
      case TextureType::Texture1D: name += "_1d"; break;
      case TextureType::Texture2D: name += "_2d"; break;
      case TextureType::Cube: name += "_cube"; break;
      case TextureType::Volume: name += "_volume"; break;
      default: name += "_unknown"; break;
    }
  } else if ((vertex && d.reg.type == R::Input) || (vertex && p_.major >= 3 && d.reg.type == R::TexCrdOut) ||
             (!vertex && p_.major >= 3 && d.reg.type == R::Input)) {
    name += "_";
    name += UsageText(d.usage);
    // Usage index 0 is implied: color stands for color0, while index 2 gives texcoord2.
    if (d.usageIndex != 0) name += std::to_string(d.usageIndex);
  }
  if (d.reg.partialPrecision) name += "_pp";
  if (d.reg.centroid) name += "_centroid";
  // A dcl is three tokens long: instruction, usage or texture type, and register.
  Emit(name + " " + Dst(d.reg), d.offsetBytes, 3);
}

std::string Printer::Run() {
  Line(p_.ProfileName());
  std::size_t nextDcl = 0, nextDef = 0, nextDefI = 0, nextDefB = 0, nextComment = 0;
  const std::size_t count = p_.instructions.size();
  // Runs one step past the last instruction so that items standing between it and the end token
  // are printed too.
  for (std::size_t i = 0; i <= count; ++i) {
    // Everything that stood before instruction i, in stream order.
    while (true) {
      // Merges five lists, each already in stream order, by taking the item with the lowest offset
      // until none belongs before instruction i. Printing list by list would lose the original mix
      // of comments, declarations and definitions.
      uint32_t best = UINT32_MAX;
      int which = -1;
      auto consider = [&](auto& list, std::size_t next, int id) {
        if (next < list.size() && list[next].beforeInstruction <= i && list[next].offsetBytes < best) {
          best = list[next].offsetBytes;
          which = id;
        }
      };
      consider(p_.declarations, nextDcl, 0);
      consider(p_.floatDefinitions, nextDef, 1);
      consider(p_.intDefinitions, nextDefI, 2);
      consider(p_.boolDefinitions, nextDefB, 3);
      consider(p_.comments, nextComment, 4);
      if (which < 0) break;
      if (which == 0) PrintDeclaration(p_.declarations[nextDcl++]);
      if (which == 1) {
        const FloatDefinition& d = p_.floatDefinitions[nextDef++];
        Emit("def c" + std::to_string(d.index) + ", " + FloatText(d.value[0]) + ", " + FloatText(d.value[1]) + ", " +
                 FloatText(d.value[2]) + ", " + FloatText(d.value[3]),
             d.offsetBytes, 6);
      }
      if (which == 2) {
        const IntDefinition& d = p_.intDefinitions[nextDefI++];
        Emit("defi i" + std::to_string(d.index) + ", " + std::to_string(d.value[0]) + ", " + std::to_string(d.value[1]) +
                 ", " + std::to_string(d.value[2]) + ", " + std::to_string(d.value[3]),
             d.offsetBytes, 6);
      }
      if (which == 3) {
        const BoolDefinition& d = p_.boolDefinitions[nextDefB++];
        Emit("defb b" + std::to_string(d.index) + ", " + (d.value ? "true" : "false"), d.offsetBytes, 3);
      }
      if (which == 4) PrintComment(p_.comments[nextComment++]);
    }
    // Comes after the merge on purpose: the last step has items to print but no instruction.
    if (i == count) break;
    const Instruction& ins = p_.instructions[i];
    switch (ins.opcode) {
      case Opcode::Else: case Opcode::EndIf: case Opcode::EndLoop: case Opcode::EndRep:
        // Closers and else step out before they are printed, so they line up with their opener.
        // The guard keeps an unmatched closer from pushing the depth below zero.
        if (indent_ > 0) --indent_;
        break;
      default:
        break;
    }
    std::string text;
    if (ins.coissue) text += "+";
    // The predicate is printed like a source, so a Not modifier gives (!p0) before the opcode.
    if (ins.predicated) text += "(" + Src(ins.predicate) + ") ";
    text += Mnemonic(ins);
    std::string operands;
    if (ins.hasDestination) operands = Dst(ins.dst);
    for (int s = 0; s < ins.sourceCount; ++s) {
      if (!operands.empty()) operands += ", ";
      operands += Src(ins.src[s]);
    }
    if (!operands.empty()) text += " " + operands;
    Emit(text, ins.offsetBytes, ins.lengthTokens);
    // The depth grows after printing, so the opener stays at the outer level. else appears in both
    // switches: out for its own line, in again for its body.
    switch (ins.opcode) {
      case Opcode::If: case Opcode::Ifc: case Opcode::Else: case Opcode::Loop: case Opcode::Rep:
        ++indent_;
        break;
      default:
        break;
    }
  }
  // The total comes from the decoder's summary, where predicated instructions count one extra
  // slot.
  out_ += "\n// approximately " + std::to_string(p_.slotCount) + " instruction slot" +
          (p_.slotCount == 1 ? "" : "s") + " used\n";
  return out_;
}

}  // namespace

std::string Disassemble(const Program& program) { return Printer(program).Run(); }

}  // namespace lantern::shader
