// shader/validator.cpp — the model rules a decoded program must keep, and the load.
//
// Applies the Direct3D 9 validation rules to a Program the decoder made, so
// that what loads here also loads on Windows: opcodes of the model, register
// files and counts, modifiers, swizzles and masks, read ports, reads of
// unwritten registers, dependent reads, relative addressing, flow-control
// nesting and counts, labels and calls, dcl before use, ps 1.x program shape,
// slot budgets (docs/shader-tools.md lists them). Lenient where the Windows
// runtime is (bit 31 of parameter tokens, NOT on a non-boolean operand, vs_1_1
// scalar sources, §9 item 4).
#include <algorithm>
#include <cstdio>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "shader/opcode_table.h"
#include "shader/program.h"

namespace lantern::shader {
namespace {

// Checks a decoded program against the rules of its shader model, and reads and loads program
// files. A rule fails by throwing a Refusal with a byte offset and a message, which
// ValidateProgram turns into a Problem. Run first records declarations, checks definitions and
// walks the flow control, because the operand checks need the declared registers and the loop and
// subroutine state. It then checks each instruction in stream order, and last makes the passes
// that need the whole program, such as dependent reads, outputs and slot budgets. LoadProgram
// chains decoding, the stage test and validation.
class Refusal {
 public:
  uint32_t offsetBytes;
  std::string what;
};

// Throws instead of returning a status, so the checks need no result plumbing. Because it is
// noreturn, code after a call may assume the rule held, and a switch case can end in Refuse
// without a break.
[[noreturn]] void Refuse(uint32_t offsetBytes, std::string what) { throw Refusal{offsetBytes, std::move(what)}; }

// Used to refuse a predicate prefix on these opcodes. Label, ret and the closing instructions
// count too, although they take no condition of their own.
bool IsFlowControl(Opcode op) {
  switch (op) {
    case Opcode::Call: case Opcode::CallNz: case Opcode::Loop: case Opcode::Ret: case Opcode::EndLoop:
    case Opcode::Label: case Opcode::Rep: case Opcode::EndRep: case Opcode::If: case Opcode::Ifc:
    case Opcode::Else: case Opcode::EndIf: case Opcode::Break: case Opcode::Breakc: case Opcode::Breakp:
      return true;
    default:
      return false;
  }
}

// Opcode 66 before model 2 is tex or the ps_1_4 texld, which have no sampler operand, so models
// below 2 answer false. From model 2 on, a true answer means src[1] must be a declared sampler.
bool IsSamplingOp(const Instruction& ins, const Program& p) {
  if (p.major < 2) return false;
  return ins.opcode == Opcode::Tex || ins.opcode == Opcode::TexLdl || ins.opcode == Opcode::TexLdd;
}

class Validator {
 public:
  explicit Validator(const Program& program) : p_(program) {}
  void Run();

 private:
  std::string Name(RegisterType type, uint32_t index) const;
  int Count(RegisterType type) const { return RegisterCount(p_.stage, p_.major, p_.minor, type); }
  void CheckExists(uint32_t at, RegisterType type, uint32_t index, bool relative) const;
  void CheckDestination(const Instruction& ins) const;
  void CheckSource(const Instruction& ins, const Source& src, int position) const;
  void CheckOperandKinds(const Instruction& ins) const;
  void CheckDeclarations();
  void CheckDefinitions() const;
  void CheckFlow();
  void CheckBudget() const;
  void CheckDeclaredUse(const Instruction& ins) const;
  void CheckLoopRegister(const Instruction& ins) const;
  void CheckSwizzles(const Instruction& ins) const;
  void CheckReadPorts(const Instruction& ins) const;
  void CheckWriteRules(const Instruction& ins) const;
  void CheckPs1Instruction(const Instruction& ins) const;
  void CheckPs1Program() const;
  void CheckDependentReads() const;
  void CheckStaticFlowCount() const;
  void CheckGradientsInFlow() const;
  void CheckTempReads() const;
  std::string SourceName(const Source& s) const;
  void CheckOutputs() const;
  void CheckLoopCalls() const;
  void CheckPs1Flow() const;

  const Program& p_;
  // Built from p_, as are the two flags below it. Members are initialised in declaration order, so
  // p_ has to stay declared before these.
  std::string profile_ = p_.ProfileName();
  bool vertex_ = p_.stage == Stage::Vertex;
  bool sm2_ = p_.major >= 2;
  // Filled by CheckDeclarations and read by CheckDeclaredUse. The type is part of the key because
  // register numbers repeat between files, as with v0 and t0.
  std::set<std::pair<int, uint32_t>> declared_;       // (type, index)
  // The declared samplers by number. Its emplace detects a second dcl of one sampler, and
  // CheckOperandKinds looks up the sampler of each sampling instruction here.
  std::map<uint32_t, TextureType> samplers_;
  // Counts only `loop`, not `rep`, because only `loop` provides aL. A check that cares about rep
  // blocks has to find them another way, as CheckOutputs does.
  std::vector<int> loopDepth_;       // open `loop` blocks around each instruction
  std::vector<bool> inSubroutine_;   // instruction lies in a subroutine
  bool flowRefused_ = false;         // the first flow-control problem, reported in stream order
  std::vector<uint8_t> ps1ArithmeticBefore_;  // ps 1.x: an arithmetic instruction since the start or the phase
  int ps1Phase_ = -1;                         // ps_1_4: index of the first phase
  // Meaningful only while flowRefused_ is set. Run throws it when its walk reaches this offset, so
  // an operand fault earlier in the stream is reported first.
  Refusal flowRefusal_{0, {}};
};

std::string Validator::Name(RegisterType type, uint32_t index) const {
  using R = RegisterType;
  // The same type number names different registers by stage and model: type 3 is a0 in vertex
  // programs and t0 in pixel programs, and type 6 is oT# below model 3 and o# from there on. The
  // extended constant types add their base, so Const2 with index 5 prints as c2053.
  const std::string n = std::to_string(index);
  switch (type) {
    case R::Temp: return "r" + n;
    case R::Input: return "v" + n;
    case R::Const: return "c" + n;
    case R::Addr: return vertex_ ? "a" + n : "t" + n;
    case R::RastOut: return index == 0 ? "oPos" : index == 1 ? "oFog" : index == 2 ? "oPts" : "oRast" + n;
    case R::AttrOut: return "oD" + n;
    case R::TexCrdOut: return p_.major >= 3 ? "o" + n : "oT" + n;
    case R::ConstInt: return "i" + n;
    case R::ColorOut: return "oC" + n;
    case R::DepthOut: return index == 0 ? "oDepth" : "oDepth" + n;
    case R::Sampler: return "s" + n;
    case R::Const2: return "c" + std::to_string(2048 + index);
    case R::Const3: return "c" + std::to_string(4096 + index);
    case R::Const4: return "c" + std::to_string(6144 + index);
    case R::ConstBool: return "b" + n;
    case R::Loop: return "aL";
    case R::MiscType: return index == 0 ? "vPos" : index == 1 ? "vFace" : "misc" + n;
    case R::Label: return "l" + n;
    case R::Predicate: return "p" + n;
    default: return "register type " + std::to_string(static_cast<int>(type));
  }
}

void Validator::CheckExists(uint32_t at, RegisterType type, uint32_t index, bool relative) const {
  // The type field is 5 bits wide and can hold values up to 31, while the enum ends at 19. This
  // test comes first so that a type with no enumerator never reaches the count lookup.
  if (static_cast<int>(type) >= kRegisterTypeCount) {
    Refuse(at, "register type " + std::to_string(static_cast<int>(type)) + " does not exist");
  }
  // A count of zero means the model lacks the whole register file. That is refused even for
  // relative operands, whose index is otherwise left alone because the final register number is
  // known only at run time.
  const int count = Count(type);
  if (count == 0) Refuse(at, "register " + Name(type, index) + " does not exist in " + profile_);
  if (!relative && index >= static_cast<uint32_t>(count)) {
    Refuse(at, "register " + Name(type, index) + " is past the end of its file in " + profile_ + " (" +
                   std::to_string(count) + " registers)");
  }
}

// >>operands

void Validator::CheckDestination(const Instruction& ins) const {
  using R = RegisterType;
  const Destination& d = ins.dst;
  const uint32_t at = ins.offsetBytes;
  CheckExists(at, d.type, d.index, d.relative);
  // Type 3 is t# in a pixel program. It can be written only in ps 1.x, where texture instructions
  // leave their result there; from ps_2_0 on it is an input.
  const bool ps1Texture = !vertex_ && p_.major < 2 && d.type == R::Addr;
  bool writable = false;
  switch (d.type) {
    case R::Temp: case R::RastOut: case R::AttrOut: case R::TexCrdOut: case R::ColorOut: case R::DepthOut:
    case R::Predicate:
      writable = true;
      break;
    case R::Addr:
      writable = vertex_ || ps1Texture;
      break;
    default:
      break;
  }
  // The operand of texkill sits in the destination slot but is tested, not written. The usual set
  // of writable files is therefore replaced by the files texkill may test, which takes in t# and,
  // in ps_3_0, v#.
  if (ins.opcode == Opcode::TexKill) {
    writable = d.type == R::Temp || d.type == R::Addr || (p_.major >= 3 && d.type == R::Input);
  }
  if (!writable) Refuse(at, std::string(OpcodeName(ins.opcode)) + " cannot write " + Name(d.type, d.index));
  if (d.type == R::Predicate && ins.opcode != Opcode::Setp) {
    // p0 is written by setp; other writes are refused by the runtime's validator too.
    Refuse(at, "only setp can write p0");
  }
  // An empty mask would make the instruction write nothing. Refusing it here lets the later mask
  // rules assume at least one channel.
  if (d.writeMask == 0) Refuse(at, "the write mask of " + Name(d.type, d.index) + " is empty");
  if (d.shift != 0 && (vertex_ || sm2_)) Refuse(at, "result shift is only available in ps 1.x");
  if (d.saturate && vertex_ && p_.major < 3) Refuse(at, "_sat is not available in " + profile_);
  if (d.relative) {
    // Only vs_3_0 outputs can be written through an index register, as in o1[aL]. For any other
    // destination the flag is refused before the index register itself is looked at.
    if (!(vertex_ && p_.major >= 3 && d.type == R::TexCrdOut)) {
      Refuse(at, "destination " + Name(d.type, d.index) + " cannot be addressed relatively in " + profile_);
    }
    if (d.relativeType != R::Addr && d.relativeType != R::Loop) {
      Refuse(at, "relative address of " + Name(d.type, d.index) + " is not a0 or aL");
    }
  }
}

void Validator::CheckSource(const Instruction& ins, const Source& s, int position) const {
  using R = RegisterType;
  using M = SourceModifier;
  const uint32_t at = ins.offsetBytes;
  // Runs before the switch, so the rules below deal only with registers the model has. The index
  // is checked against the size of the file only when the operand is not relative.
  CheckExists(at, s.type, s.index, s.relative);
  switch (s.type) {
    case R::RastOut: case R::AttrOut: case R::TexCrdOut: case R::ColorOut: case R::DepthOut:
      Refuse(at, "output " + Name(s.type, s.index) + " cannot be read");
    case R::Sampler:
      // In a sampling instruction the coordinate is source 0 and the sampler source 1. A sampler
      // at any other position, or in any other opcode, is refused as a value.
      if (!(IsSamplingOp(ins, p_) && position == 1)) Refuse(at, "sampler " + Name(s.type, s.index) + " read outside texld");
      break;
    case R::Label:
      // A label is a jump target with no contents, so it may appear only as the first operand of
      // call, callnz or label. The second operand of callnz is its condition.
      if (!(ins.opcode == Opcode::Call || ins.opcode == Opcode::CallNz || ins.opcode == Opcode::Label) || position != 0) {
        Refuse(at, "label " + Name(s.type, s.index) + " used as a value");
      }
      break;
    case R::Loop:
      // As an operand in its own right aL belongs to the `loop` instruction alone. Elsewhere it
      // appears only as the relative part of another operand, which is handled further down.
      if (!(ins.opcode == Opcode::Loop && position == 0)) Refuse(at, "aL can only index registers");
      break;
    default:
      break;
  }
  // Source modifiers per model (§2.4).
  const M m = s.modifier;
  // Starts from what each model allows, plain or negated, and then widens it. Absolute values need
  // model 3, and NOT needs model 2.
  bool allowed = m == M::None || m == M::Neg;
  if (m == M::Abs || m == M::AbsNeg) allowed = p_.major >= 3;
  if (m == M::Not) allowed = sm2_;  // also on non-boolean operands: shipped programs have it (§9 item 4)
  if (!vertex_ && p_.major < 2) {
    // Pixel models below 2 replace the decision made so far instead of adding to it. The
    // comparison relies on the enum order: None to Comp are 0 to 6 and cover _bias, _bx2 and 1 -
    // x. Abs (11) and Not (13) fall outside each alternative, and _dz and _dw need ps_1_4.
    allowed = m <= M::Comp || ((m == M::X2 || m == M::X2Neg)) || ((m == M::Dz || m == M::Dw) && p_.minor >= 4);
  }
  if (!allowed) {
    Refuse(at, "source modifier " + std::to_string(static_cast<int>(m)) + " on " + Name(s.type, s.index) +
                   " is not available in " + profile_);
  }
  if (s.relative) {
    const bool byLoop = s.relativeType == R::Loop;
    if (s.relativeType != R::Addr && !byLoop) Refuse(at, "relative address of " + Name(s.type, s.index) + " is not a0 or aL");
    bool ok = false;
    // Vertex programs below model 3 can index only constants, and vs_3_0 adds inputs. A pixel
    // program can index only its ps_3_0 inputs, and only by aL, so c2[aL] is refused there.
    if (vertex_) {
      if (p_.major < 2) ok = s.type == R::Const;
      else if (p_.major == 2) ok = s.type == R::Const;
      else ok = s.type == R::Const || s.type == R::Input;
    } else {
      ok = p_.major >= 3 && s.type == R::Input && byLoop;
    }
    if (!ok) Refuse(at, "register " + Name(s.type, s.index) + " cannot be addressed relatively in " + profile_);
    // An operand indexed by aL is a read of aL, although its own type is another file. Without
    // this call the loop rule would see only the operand of `loop` itself.
    if (byLoop) CheckLoopRegister(ins);
  }
  if (s.type == R::Loop) CheckLoopRegister(ins);
}

// aL exists only inside `loop`; a subroutine may use its caller's (§6.1).
void Validator::CheckLoopRegister(const Instruction& ins) const {
  // Recovers the position of the instruction from its address, so `ins` has to be a reference into
  // p_.instructions; a copy would give a meaningless index. CheckFlow must have sized both vectors
  // before this runs.
  const auto i = static_cast<std::size_t>(&ins - p_.instructions.data());
  // The head of a loop names aL in order to start it. Its recorded depth does not yet include the
  // block it opens, so an outermost loop would otherwise be refused.
  if (ins.opcode == Opcode::Loop) return;
  if (loopDepth_[i] == 0 && !inSubroutine_[i]) Refuse(ins.offsetBytes, "aL is used outside a loop");
}


// Operand kinds of particular instructions (§5 operand details).
void Validator::CheckOperandKinds(const Instruction& ins) const {
  using R = RegisterType;
  const uint32_t at = ins.offsetBytes;
  // Accepts the operand when its type is one of the listed ones, and refuses with the position
  // counted from 1 as in the assembly text. `want(1, ...)` therefore reports operand 2.
  auto want = [&](int i, std::initializer_list<R> types, const char* what) {
    for (R t : types) {
      if (ins.src[i].type == t) return;
    }
    Refuse(at, std::string(OpcodeName(ins.opcode)) + " needs " + what + " as operand " + std::to_string(i + 1) +
                   ", not " + Name(ins.src[i].type, ins.src[i].index));
  };
  switch (ins.opcode) {
    case Opcode::Call: case Opcode::Label: want(0, {R::Label}, "a label"); break;
    // The condition of callnz may be a constant b# or the predicate p0. Which of the two it is
    // matters later, because only the b# form counts as static flow control.
    case Opcode::CallNz: want(0, {R::Label}, "a label"); want(1, {R::ConstBool, R::Predicate}, "b# or p0"); break;
    case Opcode::If: want(0, {R::ConstBool, R::Predicate}, "b# or p0"); break;
    case Opcode::Loop: want(0, {R::Loop}, "aL"); want(1, {R::ConstInt}, "i#"); break;
    case Opcode::Rep: want(0, {R::ConstInt}, "i#"); break;
    case Opcode::Breakp: want(0, {R::Predicate}, "p0"); break;
    case Opcode::Setp:
      if (ins.dst.type != R::Predicate) Refuse(at, "setp writes p0, not " + Name(ins.dst.type, ins.dst.index));
      break;
    case Opcode::Mova:
      if (ins.dst.type != R::Addr) Refuse(at, "mova writes a0, not " + Name(ins.dst.type, ins.dst.index));
      break;
    default:
      break;
  }
  if (ins.opcode == Opcode::Ifc || ins.opcode == Opcode::Breakc || ins.opcode == Opcode::Setp) {
    // The comparison is a 3-bit idea with six legal values, so 0 and 7 or above have no meaning.
    // The message prints the raw control byte, which shows what the token really held.
    if (ins.comparison == Comparison::None || static_cast<int>(ins.comparison) > 6) {
      Refuse(at, std::string(OpcodeName(ins.opcode)) + " has comparison " + std::to_string(ins.control) +
                     ", not one of 1-6");
    }
  }
  // The control field selects between texld, texldp and texldb only from model 2 on. A value of 3
  // or more names none of them.
  if (ins.opcode == Opcode::Tex && sm2_ && ins.control > 2) {
    Refuse(at, "texld has control " + std::to_string(ins.control) + ", not 0 (texld), 1 (texldp) or 2 (texldb)");
  }
  if (IsSamplingOp(ins, p_)) {
    want(1, {R::Sampler}, "a sampler");
    // The dcl gives the sampler its texture type, and CheckDeclarations has already refused types
    // outside 1 to 4. Finding the number here therefore also guarantees a usable type.
    if (samplers_.find(ins.src[1].index) == samplers_.end()) {
      Refuse(at, "sampler s" + std::to_string(ins.src[1].index) + " is used without a dcl");
    }
  }
  // Operands that are not values must come without modifiers.
  for (int i = 0; i < ins.sourceCount; ++i) {
    // CheckSource judged modifiers by model only, so a negated i0 could get this far. Labels,
    // samplers, aL and i# have no value that a modifier could act on.
    const Source& s = ins.src[i];
    if ((s.type == R::Label || s.type == R::Sampler || s.type == R::Loop || s.type == R::ConstInt) &&
        s.modifier != SourceModifier::None) {
      Refuse(at, Name(s.type, s.index) + " takes no source modifier");
    }
  }
}

// Inputs, texture coordinates and vs_3_0 outputs must be declared (§2.8).
void Validator::CheckDeclaredUse(const Instruction& ins) const {
  using R = RegisterType;
  auto declared = [&](R type, uint32_t index) { return declared_.count({static_cast<int>(type), index}) != 0; };
  auto need = [&](R type, uint32_t index, bool relative) {
    // With an index register in play the register actually used is known only at run time, so no
    // single dcl can be asked for.
    if (relative) return;
    if (!declared(type, index)) Refuse(ins.offsetBytes, "register " + Name(type, index) + " is used without a dcl");
  };
  const bool vsInputs = vertex_ && sm2_;  // vs_1_1 programs of the corpus read undeclared inputs
  const bool psInputs = !vertex_ && sm2_;
  for (int i = 0; i < ins.sourceCount; ++i) {
    const Source& s = ins.src[i];
    if (s.type == R::Input && (vsInputs || psInputs)) need(s.type, s.index, s.relative);
    // Type 3 in a pixel program is t#, and MiscType covers vPos and vFace. Neither can be read
    // relatively, so the number is checked as it stands.
    if (!vertex_ && sm2_ && (s.type == R::Addr || s.type == R::MiscType)) need(s.type, s.index, false);
  }
  if (ins.hasDestination && vertex_ && p_.major >= 3 && ins.dst.type == R::TexCrdOut) {
    need(ins.dst.type, ins.dst.index, ins.dst.relative);
  }
  // The register texkill tests is stored as a destination, so the loop over the sources does not
  // see it. It still needs a dcl when it is t# or v#.
  if (ins.hasDestination && ins.opcode == Opcode::TexKill && psInputs &&
      (ins.dst.type == R::Addr || ins.dst.type == R::Input)) {
    need(ins.dst.type, ins.dst.index, false);
  }
}

// >>declarations and definitions

void Validator::CheckDeclarations() {
  using R = RegisterType;
  for (const Declaration& d : p_.declarations) {
    const uint32_t at = d.offsetBytes;
    const R type = d.reg.type;
    // beforeInstruction is the index of the instruction that follows the dcl. Zero means nothing
    // executable came before it, which is the only position accepted.
    if (d.beforeInstruction != 0) Refuse(at, "dcl of " + Name(type, d.reg.index) + " comes after the first instruction");
    CheckExists(at, type, d.reg.index, false);
    bool ok = false;
    if (vertex_) {
      ok = type == R::Input || (p_.major >= 3 && (type == R::TexCrdOut || type == R::Sampler));
    } else {
      // Pixel programs declare nothing below model 2. Type 3 is accepted only in model 2, where it
      // is t#, and vPos and vFace only in ps_3_0.
      ok = p_.major >= 2 &&
           (type == R::Input || type == R::Sampler || (p_.major == 2 && type == R::Addr) ||
            (p_.major >= 3 && type == R::MiscType));
    }
    if (!ok) Refuse(at, "register " + Name(type, d.reg.index) + " cannot be declared in " + profile_);
    if (d.reg.writeMask == 0) Refuse(at, "dcl of " + Name(type, d.reg.index) + " has an empty mask");
    if (type == R::Sampler) {
      const auto t = static_cast<int>(d.textureType);
      if (t < 1 || t > 4) {
        Refuse(at, "sampler s" + std::to_string(d.reg.index) + " is declared with texture type " + std::to_string(t));
      }
      // emplace leaves an existing entry untouched and returns false in its second member. One
      // sampler therefore cannot end up with two texture types.
      if (!samplers_.emplace(d.reg.index, d.textureType).second) {
        Refuse(at, "sampler s" + std::to_string(d.reg.index) + " is declared twice");
      }
    }
    if (static_cast<int>(d.usage) > static_cast<int>(DeclUsage::Sample)) {
      Refuse(at, "dcl of " + Name(type, d.reg.index) + " has usage " + std::to_string(static_cast<int>(d.usage)));
    }
    // Inserting into a set ignores a repeat, so several dcl of one non-sampler register are
    // accepted, for instance when different channels carry different usages.
    declared_.insert({static_cast<int>(type), d.reg.index});
  }
}

void Validator::CheckDefinitions() const {
  using R = RegisterType;
  auto check = [&](uint32_t at, uint32_t token, R wanted, const char* name) {
    // Rebuilds the 5-bit register type that a parameter token stores in two places: bits 30:28
    // hold the low three bits and bits 12:11 the high two. For b#, type 14, the low part is 6 and
    // bit 11 adds 8, and 6 | 8 = 14. The raw token is used because the definition records keep
    // only the index, not the type.
    const R type = static_cast<R>(((token >> 28) & 7) | ((token >> 8) & 0x18));
    const uint32_t index = token & 0x7FF;
    if (type != wanted) Refuse(at, std::string(name) + " cannot define " + Name(type, index));
    CheckExists(at, type, index, false);
  };
  // In stream order, so the first fault in the file is the one reported.
  struct Item {
    uint32_t offsetBytes, token;
    R wanted;
    const char* name;
  };
  std::vector<Item> items;
  for (const FloatDefinition& d : p_.floatDefinitions) items.push_back({d.offsetBytes, d.token, R::Const, "def"});
  for (const IntDefinition& d : p_.intDefinitions) items.push_back({d.offsetBytes, d.token, R::ConstInt, "defi"});
  for (const BoolDefinition& d : p_.boolDefinitions) items.push_back({d.offsetBytes, d.token, R::ConstBool, "defb"});
  // The three lists are each kept apart by the decoder. Sorting by byte offset interleaves them
  // again, so a bad defi at byte 8 is reported before a bad def at byte 32.
  std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.offsetBytes < b.offsetBytes; });
  for (const Item& item : items) check(item.offsetBytes, item.token, item.wanted, item.name);
}

// >>flow control

// Limits of §6.2 as Lantern's device sets its caps (the 2_x models at the top of their ranges).
struct FlowLimits {
  int loopDepth;
  int ifDepth;
  int callDepth;
};

void Validator::CheckFlow() {
  const auto& list = p_.instructions;
  // Both vectors are sized before the early return for model 1. Later checks index them whatever
  // the model, and there they read depth 0 and no subroutine, which also means aL is refused.
  loopDepth_.assign(list.size(), 0);
  inSubroutine_.assign(list.size(), false);
  if (!sm2_) return;
  // vs_2_0 allows one loop or rep level and one call level, while the other models that get here
  // allow four of each. Twenty-four nested if blocks apply to both.
  const FlowLimits limits = (vertex_ && p_.major == 2 && p_.minor == 0) ? FlowLimits{1, 24, 1} : FlowLimits{4, 24, 4};
  // Records the first problem and lets the walk go on, so loopDepth_ and inSubroutine_ are still
  // filled for the whole list. Run needs them for instructions before the fault, and the later
  // calls to fail are ignored.
  auto fail = [&](uint32_t at, std::string what) {
    if (!flowRefused_) {
      flowRefused_ = true;
      flowRefusal_ = Refusal{at, std::move(what)};
    }
  };
  struct Open {
    Opcode opcode;
    bool sawElse;
  };
  // The stack of open blocks, innermost last. A closing instruction must match its top entry,
  // which is what refuses crossed blocks such as if, loop, endif, endloop.
  std::vector<Open> open;
  int loops = 0, repsAndLoops = 0, ifs = 0;
  // bodyEnded is set by ret and cleared by the next label, so between the two nothing may stand.
  // mainEnded stays set once the main program has returned, and inSub turns on at the first label
  // and never off.
  bool mainEnded = false, inSub = false, bodyEnded = false;
  std::set<uint32_t> labels;
  std::vector<int> bodyOf(list.size(), 0);  // 0 main, n: n-th subroutine
  std::map<uint32_t, int> bodyOfLabel;
  int body = 0;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const Instruction& ins = list[i];
    const uint32_t at = ins.offsetBytes;
    const Opcode op = ins.opcode;
    if (op == Opcode::Label) {
      if (!mainEnded && !bodyEnded) fail(at, "label comes before the ret that ends the main program");
      if (inSub && !bodyEnded) fail(at, "the subroutine before this label does not end with ret");
      // insert reports a repeated label number through its second member. Labels have to be unique
      // because calls find their body by number.
      if (ins.sourceCount >= 1 && !labels.insert(ins.src[0].index).second) {
        fail(at, "label l" + std::to_string(ins.src[0].index) + " is defined twice");
      }
      if (!open.empty()) fail(at, "label inside a flow-control block");
      inSub = true;
      bodyEnded = false;
      // Bodies are numbered in stream order, with 0 for the main program. The label itself already
      // belongs to the new body, since bodyOf is written after this step.
      ++body;
      if (ins.sourceCount >= 1) bodyOfLabel[ins.src[0].index] = body;
    } else if (bodyEnded) {
      fail(at, std::string(OpcodeName(op)) + " after ret outside any subroutine");
    }
    // Taken before the switch, so a `loop` records the depth outside it and its `endloop` the
    // depth inside. With one loop at index 2 and its end at index 5, entries 3 to 5 hold 1 and
    // entry 2 holds 0.
    loopDepth_[i] = loops;
    inSubroutine_[i] = inSub;
    bodyOf[i] = body;
    switch (op) {
      case Opcode::If:
      case Opcode::Ifc:
        open.push_back({op, false});
        if (++ifs > limits.ifDepth) fail(at, "if blocks nest deeper than " + std::to_string(limits.ifDepth));
        break;
      case Opcode::Else:
        if (open.empty() || (open.back().opcode != Opcode::If && open.back().opcode != Opcode::Ifc)) {
          fail(at, "else without if");
        } else if (open.back().sawElse) {
          fail(at, "second else in one if block");
        } else {
          // Remembered on the open block so that a second else in the same if is caught. A nested
          // if has an entry of its own and does not disturb the outer one.
          open.back().sawElse = true;
        }
        break;
      case Opcode::EndIf:
        if (open.empty() || (open.back().opcode != Opcode::If && open.back().opcode != Opcode::Ifc)) {
          fail(at, "endif without if");
        } else {
          open.pop_back();
          --ifs;
        }
        break;
      case Opcode::Loop:
      case Opcode::Rep:
        open.push_back({op, false});
        if (op == Opcode::Loop) ++loops;
        // loop and rep share one nesting budget, although only `loop` raises the separate count
        // used for aL.
        if (++repsAndLoops > limits.loopDepth) {
          fail(at, "loop and rep blocks nest deeper than " + std::to_string(limits.loopDepth) + " in " + profile_);
        }
        break;
      case Opcode::EndLoop:
      case Opcode::EndRep: {
        // Derives the opener that this closer requires, so endrep cannot close a loop. On a
        // mismatch the stack and counters are left alone, and the recorded failure already decides
        // the outcome.
        const Opcode head = op == Opcode::EndLoop ? Opcode::Loop : Opcode::Rep;
        if (open.empty() || open.back().opcode != head) {
          fail(at, std::string(OpcodeName(op)) + " without " + std::string(OpcodeName(head)));
        } else {
          open.pop_back();
          --repsAndLoops;
          if (op == Opcode::EndLoop) --loops;
        }
        break;
      }
      case Opcode::Break:
      case Opcode::Breakc:
      case Opcode::Breakp:
        // The combined counter is enough here. A break may sit inside if blocks as long as some
        // loop or rep around it is still open.
        if (repsAndLoops == 0) fail(at, "break outside a loop or rep");
        break;
      case Opcode::Ret:
        if (!open.empty()) fail(at, "ret inside a flow-control block");
        if (!inSub) mainEnded = true;
        bodyEnded = true;
        break;
      case Opcode::Call:
      case Opcode::CallNz:
        if (ins.targetAt < 0) {
          // The link is -1 when the decoder found no label with this number. Otherwise the target
          // must lie after the call, which rules out recursion and is what lets the depth pass
          // below work in one backward sweep.
          fail(at, "call of l" + std::to_string(ins.src[0].index) + ", which no label defines");
        } else if (ins.targetAt <= static_cast<int32_t>(i)) {
          fail(at, "call of l" + std::to_string(ins.src[0].index) + " goes backwards (only forward calls)");
        }
        break;
      default:
        break;
    }
  }
  if (!open.empty()) {
    fail(p_.endOffsetBytes, std::string(OpcodeName(open.back().opcode)) + " block is not closed at the end");
  }
  if (inSub && !bodyEnded) fail(p_.endOffsetBytes, "the last subroutine does not end with ret");
  // The depth pass relies on labels that exist and calls that go forward. After a failure neither
  // is certain, so it is skipped.
  if (flowRefused_) return;
  // Call depth: calls go forward only, so each body's depth follows from later ones.
  std::vector<int> depth(static_cast<std::size_t>(body) + 1, 0);
  // Visits later bodies first, so the depth of a callee is final before its caller is reached. If
  // main calls l0 and l0 calls l1, the inner call gives l0 depth 1 and the call in main gets 1 + 1
  // = 2, which breaks the vs_2_0 limit of 1. The limit is tested at calls in main, where a chain
  // begins.
  for (std::size_t k = list.size(); k-- > 0;) {
    const Instruction& ins = list[k];
    if (ins.opcode != Opcode::Call && ins.opcode != Opcode::CallNz) continue;
    const int callee = bodyOfLabel[ins.src[0].index];
    const int d = 1 + depth[static_cast<std::size_t>(callee)];
    int& mine = depth[static_cast<std::size_t>(bodyOf[k])];
    if (d > mine) mine = d;
    if (bodyOf[k] == 0 && d > limits.callDepth) {
      fail(ins.offsetBytes, "calls nest deeper than " + std::to_string(limits.callDepth) + " in " + profile_);
    }
  }
}

// >>budget

void Validator::CheckBudget() const {
  const ModelColumn column = ColumnOf(p_.stage, p_.major, p_.minor);
  // Indexed by ModelColumn, so the order of the entries must follow that enum. The two pixel
  // columns that have separate texture and arithmetic limits return before the table is read.
  static constexpr uint32_t kLimits[kColumnCount] = {128, 256, 256, 32768, 12, 96, 512, 32768};
  if (column == kPs20) {
    uint32_t texture = 0, arithmetic = 0;
    for (const Instruction& ins : p_.instructions) {
      // In ps_2_0 the two kinds have separate allowances of 32 and 64 slots, and one cannot borrow
      // from the other. The test follows each addition, so the offset reported is that of the
      // instruction that crosses the limit.
      const bool tex = ins.opcode == Opcode::Tex || ins.opcode == Opcode::TexKill;
      (tex ? texture : arithmetic) += ins.slots;
      if (texture > 32) Refuse(ins.offsetBytes, "more than 32 texture instruction slots in ps_2_0");
      if (arithmetic > 64) Refuse(ins.offsetBytes, "more than 64 arithmetic instruction slots in ps_2_0");
    }
    return;
  }
  if (column == kPs1) {
    // ps 1.x: 4 (1.4: 6 per phase) texture + 8 arithmetic; co-issued pairs count once.
    uint32_t texture = 0, arithmetic = 0;
    const uint32_t textureLimit = p_.minor >= 4 ? 6 : 4;
    for (const Instruction& ins : p_.instructions) {
      if (ins.opcode == Opcode::Phase) {
        // The phase instruction starts a new allowance of both kinds in ps_1_4 and costs nothing
        // itself.
        texture = 0;
        arithmetic = 0;
        continue;
      }
      const auto op = static_cast<uint32_t>(ins.opcode);
      // Texture opcodes lie between 64 and 87, but cnd, def, expp and logp have numbers inside
      // that range and are taken out again.
      const bool tex = (op >= 64 && op <= 87 && ins.opcode != Opcode::Cnd && ins.opcode != Opcode::Def &&
                        ins.opcode != Opcode::ExpP && ins.opcode != Opcode::LogP);
      // The second half of a co-issued pair is skipped, because its partner has already paid for
      // the shared slot.
      if (ins.coissue) continue;
      // texbeml costs a texture and an arithmetic slot; cmp and dp4 two arithmetic slots before ps_1_4.
      if (ins.opcode == Opcode::TexBemL) {
        ++texture;
        ++arithmetic;
      } else if ((ins.opcode == Opcode::Cmp || ins.opcode == Opcode::Dp4) && p_.minor < 4) {
        // A fixed cost of two replaces the slots field here. Eight arithmetic slots thus hold at
        // most four such instructions in ps_1_2, and fewer when others are present.
        arithmetic += 2;
      } else {
        (tex ? texture : arithmetic) += ins.slots;
      }
      if (texture > textureLimit) Refuse(ins.offsetBytes, "more than " + std::to_string(textureLimit) + " texture instructions in " + profile_);
      if (arithmetic > 8) Refuse(ins.offsetBytes, "more than 8 arithmetic instructions in " + profile_);
    }
    return;
  }
  uint32_t total = 0;
  for (const Instruction& ins : p_.instructions) {
    // Adds the cost of each instruction rather than counting instructions, since some take several
    // slots. The sum is compared as it grows, so the message points at the instruction that
    // overruns.
    total += ins.slots;
    if (total > kLimits[column]) {
      Refuse(ins.offsetBytes, "more than " + std::to_string(kLimits[column]) + " instruction slots in " + profile_);
    }
  }
}

// >>rules of masks, swizzles, read ports and dependencies

namespace {

std::string SwizzleName(uint8_t swizzle) {
  std::string name = ".";
  // Unpacks two bits per channel from the low end. 0x1B is 00 01 10 11 in binary, and read from
  // the right that gives 3, 2, 1, 0, or .wzyx.
  for (int c = 0; c < 4; ++c) name += "xyzw"[(swizzle >> (2 * c)) & 3];
  return name;
}

std::string MaskName(uint8_t mask) {
  std::string name = ".";
  // Lists only the channels whose bit is set, so mask 11 (1 + 2 + 8) prints as .xyw and an empty
  // mask as a lone dot.
  for (int c = 0; c < 4; ++c)
    if (mask & (1u << c)) name += "xyzw"[c];
  return name;
}

// A replicate repeats one 2-bit component in all four places, so its value is the component times
// 0x55: .x is 0x00, .y 0x55, .z 0xAA and .w 0xFF.
bool IsReplicate(uint8_t swizzle) { return swizzle == 0x00 || swizzle == 0x55 || swizzle == 0xAA || swizzle == 0xFF; }

// Registers that hold values an instruction computes with (not labels, samplers, loop counters, predicates).
bool IsValue(RegisterType type) {
  using R = RegisterType;
  switch (type) {
    case R::Temp: case R::Input: case R::Const: case R::Addr: case R::Const2: case R::Const3: case R::Const4:
    case R::MiscType: case R::TempFloat16:
      return true;
    default:
      return false;
  }
}

// Constants are split over four register types because the number field of a token is too narrow
// for all of them. The read-port check uses this to treat them as one file.
bool IsConstFloat(RegisterType type) {
  using R = RegisterType;
  return type == R::Const || type == R::Const2 || type == R::Const3 || type == R::Const4;
}

uint32_t ConstNumber(const Source& s) {
  // Maps the split files onto one flat numbering. Index 3 of Const2 becomes 2051, so it cannot be
  // mistaken for c3 when registers are compared.
  switch (s.type) {
    case RegisterType::Const2: return 2048u + s.index;
    case RegisterType::Const3: return 4096u + s.index;
    case RegisterType::Const4: return 6144u + s.index;
    default: return s.index;
  }
}

// Instructions whose source is one scalar (§4.2: a replicate swizzle is required).
bool ScalarSource(Opcode op, int position) {
  // The position matters because many of these opcodes also have operands that are not scalars.
  // dp2add takes two vectors and only its third source is one component, and callnz has its label
  // first and its condition second.
  switch (op) {
    case Opcode::Rcp: case Opcode::Rsq: case Opcode::Exp: case Opcode::Log: case Opcode::ExpP: case Opcode::LogP:
      return position == 0;
    case Opcode::Pow: case Opcode::Ifc: case Opcode::Breakc:
      return position <= 1;
    case Opcode::SinCos:
      return position == 0;
    case Opcode::Dp2Add:
      return position == 2;
    case Opcode::If: case Opcode::Breakp:
      return position == 0;
    case Opcode::CallNz:
      return position == 1;
    default:
      return false;
  }
}

// ps 1.x texture-addressing instructions (texture slots).
bool IsPs1Texture(Opcode op) {
  // Works on opcode numbers. The gap from 78 to 81 holds expp, logp, cnd and def, which are not
  // texture instructions, and cmp at 88 lies past the end.
  const auto n = static_cast<uint32_t>(op);
  return (n >= 64 && n <= 77) || (n >= 82 && n <= 87);
}

bool IsMatrix(Opcode op) {
  return op == Opcode::M4x4 || op == Opcode::M4x3 || op == Opcode::M3x4 || op == Opcode::M3x3 || op == Opcode::M3x2;
}

// The channels of each source an instruction surely reads (for reads of unwritten temporaries).
uint8_t ChannelsRead(const Instruction& ins, int position) {
  // Gives a lower bound: a channel is included only when the instruction is known to use it. A
  // zero means that nothing is checked for this source, so too small an answer lets a read pass,
  // while too large an answer would refuse valid programs.
  const Source& s = ins.src[position];
  const uint8_t mask = ins.hasDestination ? ins.dst.writeMask : kMaskAll;
  // Sends channels of the operation through the swizzle to channels of the register. With mask .xy
  // and swizzle .wzyx, x reads w and y reads z, so the result is 8 | 4 = 12.
  auto through = [&](uint8_t channels) {
    uint8_t read = 0;
    for (int c = 0; c < 4; ++c)
      if (channels & (1u << c)) read |= static_cast<uint8_t>(1u << ((s.swizzle >> (2 * c)) & 3));
    return read;
  };
  // For scalar sources the last swizzle slot is enough. With a replicate swizzle the four slots
  // name the same component, and where a replicate is not demanded, only this slot is counted.
  auto wSlot = [&] { return static_cast<uint8_t>(1u << ((s.swizzle >> 6) & 3)); };
  switch (ins.opcode) {
    case Opcode::Mov: case Opcode::Add: case Opcode::Sub: case Opcode::Mad: case Opcode::Mul: case Opcode::Min:
    case Opcode::Max: case Opcode::Slt: case Opcode::Sge: case Opcode::Lrp: case Opcode::Frc: case Opcode::Abs:
    case Opcode::Cmp: case Opcode::Cnd: case Opcode::Setp: case Opcode::Mova: case Opcode::Dsx: case Opcode::Dsy:
      return through(mask);
    case Opcode::Sgn:
      return position == 0 ? through(mask) : 0;
    case Opcode::Dp3: case Opcode::Nrm: case Opcode::Crs:
      return through(kMaskX | kMaskY | kMaskZ);
    case Opcode::Dp4:
      return through(kMaskAll);
    case Opcode::Dp2Add:
      return position == 2 ? wSlot() : through(kMaskX | kMaskY);
    case Opcode::Rcp: case Opcode::Rsq: case Opcode::Exp: case Opcode::Log: case Opcode::ExpP: case Opcode::LogP:
    case Opcode::Pow:
      return wSlot();
    case Opcode::SinCos:
      return position == 0 ? wSlot() : 0;
    case Opcode::Lit:
      return through(kMaskX);
    case Opcode::M4x4: case Opcode::M4x3:
      // Only the vector operand is counted. The matrix operand stands for several consecutive
      // registers, which one channel mask cannot describe, so it reports 0.
      return position == 0 ? through(kMaskAll) : 0;
    case Opcode::M3x4: case Opcode::M3x3: case Opcode::M3x2:
      return position == 0 ? through(kMaskX | kMaskY | kMaskZ) : 0;
    case Opcode::Tex: case Opcode::TexLdl: case Opcode::TexLdd:
      return position == 0 ? through(kMaskX | kMaskY) : 0;
    case Opcode::Ifc: case Opcode::Breakc:
      return wSlot();
    default:
      return 0;  // the rest read nothing a temporary could leave unwritten, or their channels are not fixed
  }
}

}  // namespace

std::string Validator::SourceName(const Source& s) const {
  std::string name = Name(s.type, s.index);
  // Names the index register but not its component, so c4[a0.y] appears as c4[a0]. The swizzle is
  // added only when it differs from .xyzw, which keeps messages close to the assembly text.
  if (s.relative) name = Name(s.type, s.index) + "[" + (s.relativeType == RegisterType::Loop ? "aL" : "a0") + "]";
  if (s.swizzle != kSwizzleIdentity) name += SwizzleName(s.swizzle);
  return name;
}

// Swizzles per model (§4.2).
void Validator::CheckSwizzles(const Instruction& ins) const {
  const uint32_t at = ins.offsetBytes;
  const std::string op(OpcodeName(ins.opcode));
  const bool ps2 = !vertex_ && p_.major == 2;
  for (int i = 0; i < ins.sourceCount; ++i) {
    const Source& s = ins.src[i];
    const bool face = s.type == RegisterType::MiscType && s.index == 1;  // vFace is one scalar however it is read
    // Applies from model 2 on, so a model 1 program may give a scalar instruction any swizzle. The
    // predicate is named separately because IsValue leaves it out, although if, callnz and breakp
    // read one component of it.
    if (sm2_ && ScalarSource(ins.opcode, i) && !IsReplicate(s.swizzle) && !face &&
        (IsValue(s.type) || s.type == RegisterType::Predicate)) {
      Refuse(at, op + " reads one component: its source " + SourceName(s) +
                     " needs a replicate swizzle (.x, .y, .z or .w)");
    }
    // Has to follow the replicate test, which also covers predicates. From here on labels,
    // samplers and counters are of no interest.
    if (!IsValue(s.type)) continue;
    if (ps2 && ins.opcode == Opcode::Tex && s.swizzle != kSwizzleIdentity) {
      Refuse(at, "texld takes its coordinate without a swizzle in " + profile_ + ", not " + SourceName(s));
    }
    if (ps2 && ins.opcode == Opcode::Tex && s.modifier != SourceModifier::None) {
      Refuse(at, "texld takes its coordinate without a source modifier in " + profile_);
    }
    if (ins.opcode == Opcode::Crs && s.swizzle != kSwizzleIdentity) {
      Refuse(at, "crs takes its sources without a swizzle, not " + SourceName(s));
    }
    // The matrix operand names the first of several registers holding rows, so a swizzle is
    // refused on it. The vector operand at position 0 may still have one.
    if (IsMatrix(ins.opcode) && i == 1 && s.swizzle != kSwizzleIdentity) {
      Refuse(at, op + " takes its matrix operand without a swizzle, not " + SourceName(s));
    }
    if (!vertex_ && p_.major == 2 && p_.minor == 0) {
      const uint8_t w = s.swizzle;
      // The three constants are the permutations ps_2_0 has besides the identity. 0xC9 is 11 00 10
      // 01 in binary, which reads from the right as y, z, x, w; 0xD2 gives .zxyw and 0x1B gives
      // .wzyx.
      if (!(w == kSwizzleIdentity || w == 0xC9 || w == 0xD2 || w == 0x1B || IsReplicate(w))) {
        Refuse(at, "swizzle " + SwizzleName(w) + " of " + Name(s.type, s.index) +
                       " is not one ps_2_0 allows (.xyzw, .yzxw, .zxyw, .wzyx or a replicate)");
      }
    }
  }
  // The sampler is not a value, so the loop above passed over it before reaching the texld rules.
  // It gets its own test here.
  if (ps2 && ins.opcode == Opcode::Tex && ins.sourceCount >= 2 && ins.src[1].swizzle != kSwizzleIdentity) {
    Refuse(at, "texld takes its sampler without a swizzle in " + profile_ + ", not " + SourceName(ins.src[1]));
  }
}

// How many different registers of one file one instruction may read (§8, the register pages).
void Validator::CheckReadPorts(const Instruction& ins) const {
  using R = RegisterType;
  // The defaults describe the most permissive case, and the branches below tighten them by stage
  // and model. Model 3 programs keep them and are held only to three temporaries.
  int constLimit = 0, tempLimit = 3, inputLimit = 0, textureLimit = 0;  // 0: unlimited
  if (vertex_) {
    if (p_.major < 3) constLimit = 1, inputLimit = 1;
  } else if (!sm2_) {
    constLimit = 2;
    tempLimit = p_.minor >= 4 ? 3 : 2;
    inputLimit = 2;
    // ps_1_4 may read one t# per instruction, ps_1_2 and ps_1_3 three, and ps_1_1 two.
    textureLimit = p_.minor >= 4 ? 1 : (p_.minor >= 2 ? 3 : 2);
  } else if (p_.major == 2) {
    constLimit = 2;
    textureLimit = 1;
  }
  struct Key {
    R file;
    uint32_t number;
    bool relative;
    uint8_t component;
    bool operator==(const Key& o) const {
      return file == o.file && number == o.number && relative == o.relative && component == o.component;
    }
  };
  std::vector<Key> seen;
  for (int i = 0; i < ins.sourceCount; ++i) {
    const Source& s = ins.src[i];
    if (!IsValue(s.type)) continue;
    if (ins.opcode == Opcode::SinCos && i > 0) continue;  // SM2's two constants are the documented exception
    // Two reads are the same register only if file, number and index component agree, so c1 and
    // c1[a0.x] count as two. Swizzle and modifier are left out of the key: r0.x and -r0.y use one
    // port. For example `mad r0, c1, c1, c2` reads two constants, which ps_2_0 allows and vs_2_0,
    // with a limit of 1, refuses.
    Key k{IsConstFloat(s.type) ? R::Const : s.type, IsConstFloat(s.type) ? ConstNumber(s) : s.index, s.relative,
          s.relative ? s.relativeComponent : uint8_t{0}};
    if (std::find(seen.begin(), seen.end(), k) == seen.end()) seen.push_back(k);
  }
  // Counts the distinct keys of one file and collects their names for the message. A limit of 0
  // switches the check off, so it must not be used to mean that no register may be read.
  auto check = [&](R file, int limit, const char* what) {
    if (limit == 0) return;
    std::string names;
    int count = 0;
    for (const Key& k : seen) {
      if (k.file != file) continue;
      ++count;
      names += (names.empty() ? "" : ", ") + (file == R::Const ? "c" + std::to_string(k.number) : Name(file, k.number)) +
               (k.relative ? "[a0]" : "");
    }
    if (count > limit) {
      Refuse(ins.offsetBytes, std::string(OpcodeName(ins.opcode)) + " reads " + std::to_string(count) + " different " +
                                  what + " registers (" + names + "); one instruction may read " +
                                  std::to_string(limit) + " in " + profile_);
    }
  };
  check(R::Const, constLimit, "constant");
  check(R::Temp, tempLimit, "temporary");
  check(R::Input, inputLimit, "input");
  // In vertex programs type 3 is the address register, for which this rule has no meaning.
  if (!vertex_) check(R::Addr, textureLimit, "texture");
}

// Destinations: masks and modifiers per instruction and model (§4.1, §4.3).
void Validator::CheckWriteRules(const Instruction& ins) const {
  using R = RegisterType;
  if (!ins.hasDestination) return;
  const uint32_t at = ins.offsetBytes;
  const Destination& d = ins.dst;
  const std::string op(OpcodeName(ins.opcode));
  const std::string mask = MaskName(d.writeMask);
  // sincos puts the cosine in x and the sine in y, so a mask may ask for either or both but not
  // for z or w.
  if (ins.opcode == Opcode::SinCos && d.writeMask != kMaskX && d.writeMask != kMaskY && d.writeMask != (kMaskX | kMaskY)) {
    Refuse(at, "sincos writes .x, .y or .xy, not " + mask);
  }
  if (d.saturate && (ins.opcode == Opcode::Frc || ins.opcode == Opcode::SinCos || ins.opcode == Opcode::Tex ||
                     ins.opcode == Opcode::TexLdl || ins.opcode == Opcode::TexLdd) && sm2_) {
    Refuse(at, "_sat is not available on " + op);
  }
  if (vertex_) {
    const uint8_t xyz = kMaskX | kMaskY | kMaskZ;
    // Each matrix form yields one channel per row, so the mask has to match the number of rows:
    // two for m3x2 and three for m3x3 and m4x3. The four-row forms may also leave out w.
    if (ins.opcode == Opcode::M3x2 && d.writeMask != (kMaskX | kMaskY)) Refuse(at, "m3x2 writes .xy, not " + mask);
    if ((ins.opcode == Opcode::M3x3 || ins.opcode == Opcode::M4x3) && d.writeMask != xyz) {
      Refuse(at, op + " writes .xyz, not " + mask);
    }
    if ((ins.opcode == Opcode::M3x4 || ins.opcode == Opcode::M4x4) && d.writeMask != xyz && d.writeMask != kMaskAll) {
      Refuse(at, op + " writes .xyz or .xyzw, not " + mask);
    }
    return;
  }
  // What follows concerns ps_2_0 and ps_2_x only. Pixel programs of model 1 have their own rules
  // in CheckPs1Instruction, and model 3 is not restricted here.
  if (p_.major != 2) return;
  // ps_2_0, ps_2_x: texture loads into whole temporaries; colours and depth by plain mov.
  if (ins.opcode == Opcode::Tex || ins.opcode == Opcode::TexLdd) {
    if (d.type != R::Temp || d.writeMask != kMaskAll) {
      Refuse(at, op + " writes a whole temporary (r#.xyzw) in " + profile_ + ", not " + Name(d.type, d.index) + mask);
    }
  }
  if (d.type == R::ColorOut) {
    // The opcode is compared first, so by the time src[0] is looked at the instruction is known to
    // be a mov and the operand exists. A colour that needs a swizzle or a modifier must be
    // prepared in a temporary.
    if (ins.opcode != Opcode::Mov || d.writeMask != kMaskAll || d.saturate || ins.src[0].modifier != SourceModifier::None ||
        ins.src[0].swizzle != kSwizzleIdentity) {
      Refuse(at, Name(d.type, d.index) + " is written only by mov with the whole mask, no swizzle and no modifier in " +
                     profile_);
    }
  }
  if (d.type == R::DepthOut) {
    // Depth is a single number, so the source must select one component. Unlike for the colours, a
    // source modifier is not tested here.
    if (ins.opcode != Opcode::Mov || d.saturate || !IsReplicate(ins.src[0].swizzle)) {
      Refuse(at, "oDepth is written only by mov of one replicated component, without _sat, in " + profile_);
    }
  }
}

// ps 1.x: masks, selectors, modifiers, co-issue and the order of texture and arithmetic instructions.
void Validator::CheckPs1Instruction(const Instruction& ins) const {
  using R = RegisterType;
  const uint32_t at = ins.offsetBytes;
  const bool ps14 = p_.minor >= 4;
  std::string op(OpcodeName(ins.opcode));
  // These two opcodes are written differently in ps_1_4 and in the earlier versions, so the
  // messages use the spelling of the program's own version.
  if (ins.opcode == Opcode::Tex) op = ps14 ? "texld" : "tex";
  if (ins.opcode == Opcode::TexCoord) op = ps14 ? "texcrd" : "texcoord";
  const bool texture = IsPs1Texture(ins.opcode);
  const auto index = static_cast<std::size_t>(&ins - p_.instructions.data());
  // Neither instruction has operands or a place in a pair, so none of the mask, selector and
  // ordering rules below concern them.
  if (ins.opcode == Opcode::Phase || ins.opcode == Opcode::Nop) return;
  // Shifts of 1.4 only.
  if (!ps14 && (ins.dst.shift == 3 || ins.dst.shift == -2 || ins.dst.shift == -3)) {
    Refuse(at, "result shifts _x8, _d4 and _d8 are only in ps_1_4");
  }
  if (ins.hasDestination && !texture && !ps14) {
    const uint8_t m = ins.dst.writeMask;
    // The colour and alpha parts are separate units in these versions, so a mask takes the whole
    // colour, alpha alone, or both. A mask such as .rg is refused, and ps_1_4 is exempt.
    if (m != kMaskAll && m != (kMaskX | kMaskY | kMaskZ) && m != kMaskW) {
      Refuse(at, "write mask " + MaskName(m) + " is not one " + profile_ + " allows (.rgba, .rgb or .a)");
    }
    if (ins.opcode == Opcode::Dp3 && m == kMaskW) Refuse(at, "dp3 writes .rgb or .rgba in " + profile_);
  }
  // Before ps_1_4 a texture instruction fills its whole register, so anything but the full mask is
  // an error.
  if (texture && !ps14 && ins.hasDestination && ins.dst.writeMask != kMaskAll) {
    Refuse(at, op + " takes no write mask in " + profile_);
  }
  for (int i = 0; i < ins.sourceCount; ++i) {
    const Source& s = ins.src[i];
    if (!IsValue(s.type)) continue;
    const uint8_t w = s.swizzle;
    bool ok = w == kSwizzleIdentity || w == 0xFF;
    // The blue selector is available only to an instruction that writes alpha alone: `mov r0.a,
    // r1.b` passes and `mov r0.rgb, r1.b` does not.
    if (!ps14 && w == 0xAA) ok = ins.hasDestination && ins.dst.writeMask == kMaskW;
    // The two extra codes are the coordinate forms of texld and texcrd. 0xA4 reads x, y, z, z and
    // stands for .xyz, while 0xF4 reads x, y, w, w and stands for .xyw.
    if (ps14) ok = ok || IsReplicate(w) || (texture && (w == 0xA4 || w == 0xF4));
    if (!ok) {
      Refuse(at, "selector " + SwizzleName(w) + " of " + Name(s.type, s.index) + " is not one " + profile_ +
                     (ps14 ? " allows (none, .r, .g, .b, .a; .xyz or .xyw on texld and texcrd)"
                           : " allows (none, .a, or .b when writing .a)"));
    }
    if (ps14 && IsConstFloat(s.type) && s.modifier != SourceModifier::None) {
      Refuse(at, "constant " + Name(s.type, s.index) + " takes no source modifier in ps_1_4");
    }
    if (ps14 && s.type == R::Addr && !texture) {
      Refuse(at, "texture register " + Name(s.type, s.index) + " is read only by texld and texcrd in ps_1_4");
    }
    // Stages run in order, so a source must have a lower number than the destination. `texbem t1,
    // t0` passes because 0 < 1, and `texbem t1, t1` is refused.
    if (texture && !ps14 && s.type == R::Addr && ins.hasDestination && ins.dst.type == R::Addr &&
        s.index >= ins.dst.index) {
      Refuse(at, op + " " + Name(ins.dst.type, ins.dst.index) + " reads " + Name(s.type, s.index) +
                     ": a texture instruction reads only the results of earlier stages");
    }
  }
  if (ins.opcode == Opcode::Cnd && !ps14 &&
      !(ins.src[0].type == R::Temp && ins.src[0].index == 0 && ins.src[0].swizzle == 0xFF)) {
    Refuse(at, "cnd's condition is r0.a in " + profile_ + ", not " + SourceName(ins.src[0]));
  }
  if (ins.opcode == Opcode::Cmp && !ps14) {
    for (int i = 0; i < ins.sourceCount; ++i) {
      if (ins.src[i].type == ins.dst.type && ins.src[i].index == ins.dst.index) {
        Refuse(at, "cmp writes " + Name(ins.dst.type, ins.dst.index) + ", which it reads; in " + profile_ +
                       " its destination must differ from its sources");
      }
    }
  }
  // Co-issue: a colour and an alpha instruction, the first of the pair without '+'.
  if (ins.coissue) {
    // The partner is the instruction directly before. It must not be marked as co-issued itself,
    // which keeps groups at two, and index 0 has no partner at all.
    const Instruction* first = index > 0 ? &p_.instructions[index - 1] : nullptr;
    if (!first || first->coissue || IsPs1Texture(first->opcode) || first->opcode == Opcode::Phase) {
      Refuse(at, "+" + op + " has no arithmetic instruction to pair with");
    }
    if (texture || ins.opcode == Opcode::Dp4 || ins.opcode == Opcode::Bem || first->opcode == Opcode::Dp4 ||
        first->opcode == Opcode::Bem) {
      Refuse(at, "+" + op + ": texture instructions, dp4 and bem are never co-issued");
    }
    const uint8_t a = first->dst.writeMask, b = ins.dst.writeMask;
    // One half must write exactly alpha and the other must leave alpha alone. Masks .rgb and .a
    // pair up in either order, while .rgba with .a fails because both write alpha.
    const bool pair = (a == kMaskW && (b & kMaskW) == 0) || (b == kMaskW && (a & kMaskW) == 0);
    if (!pair) {
      Refuse(at, "+" + op + ": a co-issued pair is one colour (.rgb) and one alpha (.a) instruction, not " +
                     MaskName(a) + " and " + MaskName(b));
    }
  }
  // Texture instructions come before arithmetic (ps_1_4: within each phase); v# only in phase 2 of ps_1_4.
  const bool arithmeticBefore = ps1ArithmeticBefore_[index] != 0;
  const bool phaseBefore = ps1Phase_ >= 0 && index > static_cast<std::size_t>(ps1Phase_);
  // Without a phase instruction both flags are false, and the program is treated as if it
  // consisted of the second phase alone. Inputs and dependent reads are then allowed, and bem is
  // refused.
  const bool phaseAfter = ps1Phase_ >= 0 && index < static_cast<std::size_t>(ps1Phase_);
  if (texture && arithmeticBefore) {
    Refuse(at, op + " comes after an arithmetic instruction; " +
                   (ps14 ? std::string("in ps_1_4 each phase has its texture instructions first")
                         : "texture instructions come first in " + profile_));
  }
  if (ins.opcode == Opcode::Phase && !ps14) Refuse(at, "phase is only in ps_1_4");
  if (ps14 && phaseAfter) {
    for (int i = 0; i < ins.sourceCount; ++i) {
      if (ins.src[i].type == R::Input) Refuse(at, "v" + std::to_string(ins.src[i].index) + " is read only in the second phase of ps_1_4");
    }
    // A coordinate in a temporary was computed or loaded by the program. In the first phase texld
    // may take its coordinate only from t#.
    if (ins.opcode == Opcode::Tex && ins.sourceCount >= 1 && ins.src[0].type == R::Temp) {
      Refuse(at, "texld from a temporary (a dependent read) is only in the second phase of ps_1_4");
    }
  }
  if (ps14 && ins.opcode == Opcode::Bem && (phaseBefore || !phaseAfter)) {
    Refuse(at, "bem is only in the first phase of ps_1_4");
  }
}

// ps 1.x limits per program (§1.2 of the 1.x sheet).
void Validator::CheckPs1Program() const {
  int cmp = 0, dp4 = 0, bem = 0, dz = 0, phases = 0;
  for (const Instruction& ins : p_.instructions) {
    const uint32_t at = ins.offsetBytes;
    // Phase is counted before the version tests. Validity of the two-phase rules elsewhere rests
    // on this, because Run remembers only the position of the first phase.
    if (ins.opcode == Opcode::Phase && ++phases > 1) Refuse(at, "a second phase in ps_1_4");
    if (p_.minor >= 2 && p_.minor <= 3) {
      if (ins.opcode == Opcode::Cmp && ++cmp > 3) Refuse(at, "more than 3 cmp in " + profile_);
      if (ins.opcode == Opcode::Dp4 && ++dp4 > 4) Refuse(at, "more than 4 dp4 in " + profile_);
    }
    if (p_.minor >= 4) {
      if (ins.opcode == Opcode::Bem && ++bem > 1) Refuse(at, "more than one bem in ps_1_4");
      for (int i = 0; i < ins.sourceCount; ++i) {
        if (ins.src[i].modifier == SourceModifier::Dz && ++dz > 2) Refuse(at, "more than two _dz in ps_1_4");
      }
    }
  }
}

// ps_2_0 without NODEPENDENTREADLIMIT: a texture load may be at most third-order dependent (§7.4).
void Validator::CheckDependentReads() const {
  if (vertex_ || p_.major != 2 || p_.minor != 0) return;
  // Per temporary: the highest order of the loads its value depends on (-1: none); whether it was written.
  int order[32];
  bool written[32] = {};
  // -1 stands for a value that no texture load has influenced, which is different from 0, a load
  // from an unmodified coordinate.
  std::fill(order, order + 32, -1);
  for (const Instruction& ins : p_.instructions) {
    int from = -1;
    for (int i = 0; i < ins.sourceCount; ++i) {
      const Source& s = ins.src[i];
      if (s.type == RegisterType::Temp && s.index < 32) from = std::max(from, order[s.index]);
    }
    if (!ins.hasDestination || ins.dst.type != RegisterType::Temp || ins.dst.index >= 32) continue;
    const uint16_t d = ins.dst.index;
    if (ins.opcode == Opcode::Tex) {
      const bool computed = ins.src[0].type == RegisterType::Temp;
      // A coordinate from an input gives order 0. One from a temporary gives one more than the
      // highest order behind it and at least 1, so a computed coordinate without any load is order
      // 1. With r0 loaded from t0, the chain r1 from r0, r2 from r1, r3 from r2 has orders 1, 2
      // and 3, and a load from r3 would be the fourth.
      int level = computed ? std::max(from + 1, 1) : 0;
      if (written[d]) level = std::max(level, 1);
      if (level > 3) {
        Refuse(ins.offsetBytes, "texld into r" + std::to_string(d) + " is a fourth-order dependent read; ps_2_0 allows "
                                "at most three orders of dependent reads");
      }
      order[d] = level;
    } else {
      // A full write replaces the old value and with it the old order. A partial write keeps the
      // other channels, so the register keeps the higher of its own order and that of the new
      // sources.
      order[d] = ins.dst.writeMask == kMaskAll ? from : std::max(order[d], from);
    }
    written[d] = true;
  }
}

// vs_2_0 and vs_2_x: at most 16 static flow-control instructions (§6.2).
void Validator::CheckStaticFlowCount() const {
  if (!vertex_ || p_.major != 2) return;
  int count = 0;
  for (const Instruction& ins : p_.instructions) {
    // The condition of callnz is its second operand, while for if it is the first. Only a b#
    // condition is fixed for the whole draw, so p0 forms are not counted as static.
    const bool boolean = ins.sourceCount >= 1 && ins.src[ins.opcode == Opcode::CallNz ? 1 : 0].type == RegisterType::ConstBool;
    bool counts = false;
    switch (ins.opcode) {
      case Opcode::If:
        counts = boolean;
        // The else is added before the if itself is counted and tested, so an if with an else
        // takes two of the sixteen places. With 14 used it still fits, and with 15 used it is
        // refused.
        if (boolean && ins.elseAt >= 0) ++count;  // its else counts too
        break;
      case Opcode::CallNz: counts = boolean; break;
      case Opcode::Rep: case Opcode::Loop: case Opcode::Call: counts = true; break;
      default: break;
    }
    // The increment happens only when `counts` is true, because the test is short-circuited.
    if (counts && ++count > 16) {
      Refuse(ins.offsetBytes, "more than 16 static flow-control instructions in " + profile_);
    }
  }
}

// Gradient instructions (texld, texldb, texldp of a computed coordinate; dsx, dsy of a temporary) are not
// allowed where pixels of a quad may take different paths (§6.3).
void Validator::CheckGradientsInFlow() const {
  if (vertex_ || !sm2_) return;
  const auto& list = p_.instructions;
  // A difference array: +1 where a region starts and -1 where it ends, so a running sum tells how
  // many dynamic regions cover an instruction. The extra element leaves room for a region that
  // ends at the end of the list.
  std::vector<int> dynamic(list.size() + 1, 0);  // prefix sums of dynamic regions
  for (std::size_t i = 0; i < list.size(); ++i) {
    const Instruction& ins = list[i];
    const bool dynamicIf = ins.opcode == Opcode::Ifc ||
                           (ins.opcode == Opcode::If && ins.sourceCount >= 1 && ins.src[0].type == RegisterType::Predicate);
    const auto size = static_cast<int32_t>(list.size());
    // The region runs from the instruction after the if up to, but not including, the endif, and
    // covers the else branch as well. For an ifc at 3 with its endif at 7, the entries at 4 and 7
    // change and instructions 4 to 6 are covered.
    if (dynamicIf && ins.endAt > static_cast<int32_t>(i) && ins.endAt <= size) {
      ++dynamic[i + 1];
      --dynamic[static_cast<std::size_t>(ins.endAt)];
    }
    if ((ins.opcode == Opcode::Breakc || ins.opcode == Opcode::Breakp) && ins.startAt >= 0 && ins.endAt > ins.startAt &&
        ins.endAt <= size) {
      // After a dynamic break the rest of the loop, and its later iterations, run for some pixels only.
      ++dynamic[static_cast<std::size_t>(ins.startAt) + 1];
      // Closes the region at the loop's end. It opened at the top of the body and not at the
      // break, because a later iteration runs the instructions before the break again for only
      // some pixels.
      --dynamic[static_cast<std::size_t>(ins.endAt)];
    }
  }
  int depth = 0;
  for (std::size_t i = 0; i < list.size(); ++i) {
    depth += dynamic[i];
    const Instruction& ins = list[i];
    // Only coordinates held in temporaries are counted. texldl and texldd do not appear because
    // they are given their level or gradients explicitly.
    const bool gradient = (ins.opcode == Opcode::Tex && ins.sourceCount >= 1 && ins.src[0].type == RegisterType::Temp) ||
                          ((ins.opcode == Opcode::Dsx || ins.opcode == Opcode::Dsy) && ins.src[0].type == RegisterType::Temp);
    if (gradient && (depth > 0 || ins.predicated)) {
      Refuse(ins.offsetBytes, std::string(OpcodeName(ins.opcode)) + " of a computed value needs gradients, which it "
                              "cannot take inside dynamic flow control or predication");
    }
  }
}

// A temporary's component is read only after some instruction before it writes it.
void Validator::CheckTempReads() const {
  // One channel mask per temporary, built up in stream order without following branches, so a
  // write inside an if counts for the code after it.
  uint8_t written[32] = {};
  for (const Instruction& ins : p_.instructions) {
    for (int i = 0; i < ins.sourceCount; ++i) {
      const Source& s = ins.src[i];
      if (s.type != RegisterType::Temp || s.index >= 32) continue;
      const uint8_t need = ChannelsRead(ins, i);
      // Keeps the needed channels that have not been written yet. If .xy is needed (3) and only .x
      // is written (1), 2 remains and the message names .y.
      const uint8_t missing = static_cast<uint8_t>(need & ~written[s.index]);
      if (missing) {
        Refuse(ins.offsetBytes, std::string(OpcodeName(ins.opcode)) + " reads r" + std::to_string(s.index) +
                                    MaskName(missing) + ", which no earlier instruction writes");
      }
    }
    // texkill reads the register in its destination slot, so the loop over the sources misses it.
    // Its mask tells which channels it tests.
    if (ins.opcode == Opcode::TexKill && ins.dst.type == RegisterType::Temp && ins.dst.index < 32 &&
        (ins.dst.writeMask & ~written[ins.dst.index])) {
      Refuse(ins.offsetBytes, "texkill reads r" + std::to_string(ins.dst.index) +
                                  MaskName(static_cast<uint8_t>(ins.dst.writeMask & ~written[ins.dst.index])) +
                                  ", which no earlier instruction writes");
    }
    // Recorded after the sources are checked, so an instruction cannot satisfy its own read: `add
    // r0, r0, c0` as the first instruction is refused. texkill is left out because it writes
    // nothing.
    if (ins.hasDestination && ins.opcode != Opcode::TexKill && ins.dst.type == RegisterType::Temp && ins.dst.index < 32) {
      written[ins.dst.index] |= ins.dst.writeMask;
    }
  }
}

// Outputs written as their pages require: ps_2_0/2_x colours once each from oC0 up and depth once outside flow
// control; vs 1.x/2.x texture coordinates from oT0 up, each written as .x, .xy, .xyz or .xyzw in all.
void Validator::CheckOutputs() const {
  using R = RegisterType;
  if (!vertex_ && p_.major == 2) {
    int colourWrites[4] = {}, depthWrites = 0;
    int highest = -1;
    for (std::size_t i = 0; i < p_.instructions.size(); ++i) {
      const Instruction& ins = p_.instructions[i];
      if (!ins.hasDestination) continue;
      if (ins.dst.type == R::ColorOut && ins.dst.index < 4) {
        // Counts instructions, not channels, and does not look at branches, so one write in an if
        // and another in its else are two writes.
        if (++colourWrites[ins.dst.index] > 1) {
          Refuse(ins.offsetBytes, "oC" + std::to_string(ins.dst.index) + " is written twice; " + profile_ +
                                      " writes each colour output once");
        }
        highest = std::max(highest, static_cast<int>(ins.dst.index));
      }
      if (ins.dst.type == R::DepthOut) {
        if (++depthWrites > 1) Refuse(ins.offsetBytes, "oDepth is written twice; " + profile_ + " writes it once");
        // loopDepth_ knows only `loop` blocks, so the function on this line looks for an if, ifc
        // or rep that started earlier and ends after this instruction. Their endAt links are set,
        // because a program with broken nesting has already been refused.
        if (ins.predicated || loopDepth_[i] > 0 || [&] {
              for (std::size_t k = 0; k < i; ++k) {
                const Instruction& head = p_.instructions[k];
                if ((head.opcode == Opcode::If || head.opcode == Opcode::Ifc || head.opcode == Opcode::Rep) &&
                    head.endAt > static_cast<int32_t>(i))
                  return true;
              }
              return false;
            }()) {
          Refuse(ins.offsetBytes, "oDepth is written inside flow control or predication; " + profile_ +
                                      " writes it outside");
        }
      }
    }
    // Runs only when something was written, since highest starts at -1. If oC0 and oC2 are
    // written, n = 1 finds the gap. The end token is the place reported because a later
    // instruction could still have filled it.
    for (int n = 0; n < highest; ++n) {
      if (colourWrites[n] == 0) {
        Refuse(p_.endOffsetBytes, "oC" + std::to_string(highest) + " is written but oC" + std::to_string(n) +
                                      " is not; colour outputs are written from oC0 up");
      }
    }
  }
  if (vertex_ && p_.major < 3) {
    uint8_t masks[8] = {};
    uint32_t firstAt[8] = {};
    for (const Instruction& ins : p_.instructions) {
      if (!ins.hasDestination || ins.dst.type != R::TexCrdOut || ins.dst.index >= 8) continue;
      // Set while the mask is still empty, so it keeps the first write of each coordinate. The
      // messages below point there, because the fault lies in the sum of the writes and not in a
      // single one.
      if (!masks[ins.dst.index]) firstAt[ins.dst.index] = ins.offsetBytes;
      masks[ins.dst.index] |= ins.dst.writeMask;
    }
    for (int n = 0; n < 8; ++n) {
      const uint8_t m = masks[n];
      if (m == 0) continue;
      // Tested on the combined mask, so writing .x and .y of oT0 in two instructions gives .xy and
      // passes, while .y alone or .xz is refused.
      if (m != kMaskX && m != (kMaskX | kMaskY) && m != (kMaskX | kMaskY | kMaskZ) && m != kMaskAll) {
        Refuse(firstAt[n], "oT" + std::to_string(n) + " is written as " + MaskName(m) +
                               "; a texture coordinate is written as .x, .xy, .xyz or .xyzw");
      }
      for (int k = 0; k < n; ++k) {
        if (!masks[k]) {
          Refuse(firstAt[n], "oT" + std::to_string(n) + " is written but oT" + std::to_string(k) +
                                 " is not; texture coordinates are written from oT0 up");
        }
      }
    }
  }
}

// A subroutine that reads aL uses its caller's loop: every call of it lies inside a loop (§6.1).
void Validator::CheckLoopCalls() const {
  const auto& list = p_.instructions;
  // Per instruction: whether it or a later one of its body (up to ret or label) reads aL.
  std::vector<uint8_t> loopFromHere(list.size() + 1, 0);
  // Goes backwards so that each entry can take over the answer of the one after it. ret and label
  // keep their 0, which stops a use in one subroutine from reaching the code before it. The
  // additional last element makes k + 1 valid at the end of the list and also serves as the target
  // of an empty body.
  for (std::size_t k = list.size(); k-- > 0;) {
    const Instruction& ins = list[k];
    if (ins.opcode == Opcode::Ret || ins.opcode == Opcode::Label) continue;
    bool usesLoop = loopFromHere[k + 1] != 0;
    for (int s = 0; s < ins.sourceCount; ++s)
      usesLoop |= ins.src[s].type == RegisterType::Loop || (ins.src[s].relative && ins.src[s].relativeType == RegisterType::Loop);
    usesLoop |= ins.hasDestination && ins.dst.relative && ins.dst.relativeType == RegisterType::Loop;
    loopFromHere[k] = usesLoop;
  }
  for (std::size_t i = 0; i < list.size(); ++i) {
    const Instruction& call = list[i];
    if ((call.opcode != Opcode::Call && call.opcode != Opcode::CallNz) || call.targetAt < 0) continue;
    if (loopDepth_[i] > 0 || inSubroutine_[i]) continue;
    // targetAt is the first instruction of the subroutine, so its entry covers the whole body up
    // to the ret. The bound includes list.size(), which is a legal target.
    if (static_cast<std::size_t>(call.targetAt) <= list.size() && loopFromHere[static_cast<std::size_t>(call.targetAt)]) {
      Refuse(call.offsetBytes, std::string(OpcodeName(call.opcode)) + " of l" + std::to_string(call.src[0].index) +
                                   " outside a loop: the subroutine uses aL, which only a loop around its calls gives");
    }
  }
}

// ps 1.x rules that span instructions: texture coordinates read alike (1.4), dependent reads of what phase 1
// wrote (1.4), texbem's data kept for texbem, t# read only after a texture instruction wrote it (1.1-1.3),
// _bx2 the only modifier on texture instruction sources, three registers of a file across a co-issued pair.
void Validator::CheckPs1Flow() const {
  using R = RegisterType;
  using M = SourceModifier;
  const bool ps14 = p_.minor >= 4;
  int selector[8];
  // -1 means the coordinate has not been read yet, and after that 0 stands for .xyz and 1 for
  // .xyw.
  std::fill(selector, selector + 8, -1);
  uint8_t phase1[8] = {};  // ps_1_4: components of r# written in phase 1
  bool inPhase2 = false, phased = false;
  // Found ahead of the main walk, so that the walk can tell a program with two phases from one
  // without.
  for (const Instruction& ins : p_.instructions) phased |= ins.opcode == Opcode::Phase;
  bool textureWritten[8] = {}, bumpData[8] = {};
  const auto& list = p_.instructions;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const Instruction& ins = list[i];
    const uint32_t at = ins.offsetBytes;
    const std::string op(OpcodeName(ins.opcode));
    if (ins.opcode == Opcode::Phase) {
      inPhase2 = true;
      continue;
    }
    const bool texture = IsPs1Texture(ins.opcode);
    const bool bem = ins.opcode == Opcode::TexBem || ins.opcode == Opcode::TexBemL;
    for (int s = 0; s < ins.sourceCount; ++s) {
      const Source& src = ins.src[s];
      if (ps14 && texture && src.type == R::Addr && src.index < 8) {
        const int form = src.swizzle == 0xF4 ? 1 : 0;  // .xyw, or .xyz / none
        // The first read fixes the form and later ones must agree. After `texld r0, t0.xyw` a
        // second read of t0 as .xyz is refused.
        if (selector[src.index] >= 0 && selector[src.index] != form) {
          Refuse(at, "t" + std::to_string(src.index) + " is read as " + (form ? ".xyw" : ".xyz") + " here and as " +
                         (form ? ".xyz" : ".xyw") + " before; ps_1_4 reads each texture coordinate one way");
        }
        selector[src.index] = form;
      }
      if (ps14 && ins.opcode == Opcode::Tex && src.type == R::Temp && src.index < 8 && phased && inPhase2 &&
          (phase1[src.index] & 7) != 7) {
        Refuse(at, "texld reads r" + std::to_string(src.index) + ", whose .xyz the first phase does not write");
      }
      if (!ps14 && src.type == R::Addr && src.index < 8) {
        if (!textureWritten[src.index]) {
          Refuse(at, op + " reads t" + std::to_string(src.index) + ", which no texture instruction before it writes");
        }
        // Tested before the mark is set, so the instruction that first uses the register as bump
        // data passes, and so do later texbem and texbeml. Any other reader is refused from then
        // on.
        if (bumpData[src.index] && !bem) {
          Refuse(at, op + " reads t" + std::to_string(src.index) +
                         ", which texbem or texbeml has read: their data is read only by texbem and texbeml");
        }
        if (bem) bumpData[src.index] = true;
      }
      if (texture && !ps14 && src.modifier != M::None) {
        const bool matrix = ins.opcode == Opcode::TexM3x2Pad || ins.opcode == Opcode::TexM3x2Tex ||
                            ins.opcode == Opcode::TexM3x3Pad || ins.opcode == Opcode::TexM3x3Tex ||
                            ins.opcode == Opcode::TexM3x3Spec || ins.opcode == Opcode::TexM3x3VSpec;
        const bool unsignedOnly = bem || ins.opcode == Opcode::TexReg2AR || ins.opcode == Opcode::TexReg2GB;
        // _bx2 is the only candidate. ps_1_2 and ps_1_3 accept it on texture instructions other
        // than texbem, texbeml, texreg2ar and texreg2gb, while ps_1_1 accepts it only on the
        // matrix instructions.
        const bool ok = src.modifier == M::Sign && (p_.minor >= 2 ? !unsignedOnly : matrix);
        if (!ok) Refuse(at, op + " takes no source modifier on " + Name(src.type, src.index) + " here (only _bx2, where " + profile_ + " allows it)");
      }
    }
    // Marked after the sources have been looked at, so a texture instruction cannot count its own
    // result as already available.
    if (!ps14 && texture && ins.hasDestination && ins.dst.type == R::Addr && ins.dst.index < 8) {
      textureWritten[ins.dst.index] = true;
    }
    if (ps14 && !inPhase2 && ins.hasDestination && ins.dst.type == R::Temp && ins.dst.index < 8) {
      phase1[ins.dst.index] |= ins.dst.writeMask;
    }
    if (ins.coissue && i > 0) {
      const Instruction& first = list[i - 1];
      for (R file : {R::Temp, R::Const, R::Addr, R::Input}) {
        std::vector<uint32_t> seen;
        // Both halves run together, so their registers are counted as one set, destinations
        // included. Reading r1, r2 and r3 while writing r0 makes four different temporaries and is
        // refused.
        for (const Instruction* half : {&first, &ins}) {
          for (int s = 0; s < half->sourceCount; ++s)
            if (half->src[s].type == file) seen.push_back(half->src[s].index);
          if (half->hasDestination && half->dst.type == file) seen.push_back(half->dst.index);
        }
        // unique drops only neighbouring duplicates, so the list has to be sorted first.
        std::sort(seen.begin(), seen.end());
        seen.erase(std::unique(seen.begin(), seen.end()), seen.end());
        if (seen.size() > 3) {
          // The first letter of the register name stands for the file in the message. seen[0]
          // exists here because the list has more than three entries.
          Refuse(at, "the co-issued pair uses " + std::to_string(seen.size()) + " different " +
                         Name(file, seen[0]).substr(0, 1) + "# registers; a pair may use 3 of one file");
        }
      }
    }
  }
}

// >>run

void Validator::Run() {
  // The order matters: CheckDeclarations fills the tables of declared registers and samplers, and
  // CheckFlow the loop and subroutine vectors. The checks inside the instruction loop read all of
  // them.
  CheckDeclarations();
  CheckDefinitions();
  CheckFlow();
  if (!vertex_ && !sm2_) {
    bool arithmetic = false;
    ps1ArithmeticBefore_.assign(p_.instructions.size(), 0);
    for (std::size_t k = 0; k < p_.instructions.size(); ++k) {
      // Stored before the instruction itself is classified, so an entry tells only about what came
      // before it. After tex, mul, tex the entries are 0, 0, 1, and the last tex is refused.
      ps1ArithmeticBefore_[k] = arithmetic;
      const Opcode o = p_.instructions[k].opcode;
      if (o == Opcode::Phase) {
        // Only the first phase is kept, while the arithmetic flag is cleared at each one, which
        // lets the second phase begin with texture instructions again.
        if (ps1Phase_ < 0) ps1Phase_ = static_cast<int>(k);
        arithmetic = false;
      } else if (!IsPs1Texture(o) && o != Opcode::Nop) {
        arithmetic = true;
      }
    }
  }
  for (const Instruction& ins : p_.instructions) {
    // Instructions before the fault have passed their own checks by now. With <= a flow fault also
    // takes precedence over an operand fault in the same instruction.
    if (flowRefused_ && flowRefusal_.offsetBytes <= ins.offsetBytes) throw flowRefusal_;
    const uint32_t at = ins.offsetBytes;
    const OpcodeInfo* info = FindOpcode(static_cast<uint32_t>(ins.opcode));
    // Comes before the operand checks, which assume that the opcode belongs to the model. An
    // opcode unknown to the table and one from another model give the same message.
    if (info == nullptr || !OpcodeInModel(*info, p_.stage, p_.major, p_.minor)) {
      Refuse(at, "opcode " + Hex(static_cast<uint32_t>(ins.opcode)) + " is not in " + profile_);
    }
    if (ins.predicated) {
      // A model without a p0 register file has no predication. The predicate is stored apart from
      // src, so the source checks do not reach it and its type, number and modifier are tested
      // here.
      if (Count(RegisterType::Predicate) == 0) Refuse(at, "predication is not available in " + profile_);
      if (IsFlowControl(ins.opcode)) Refuse(at, std::string(OpcodeName(ins.opcode)) + " cannot be predicated");
      if (ins.predicate.type != RegisterType::Predicate || ins.predicate.index != 0) {
        Refuse(at, "the predicate operand is not p0");
      }
      if (ins.predicate.modifier != SourceModifier::None && ins.predicate.modifier != SourceModifier::Not) {
        Refuse(at, "the predicate operand takes only '!'");
      }
    }
    if (ins.hasDestination) CheckDestination(ins);
    for (int i = 0; i < ins.sourceCount; ++i) CheckSource(ins, ins.src[i], i);
    CheckOperandKinds(ins);
    CheckDeclaredUse(ins);
    CheckSwizzles(ins);
    CheckReadPorts(ins);
    CheckWriteRules(ins);
    if (!vertex_ && !sm2_) CheckPs1Instruction(ins);
  }
  // Faults found only at the end, such as an unclosed block, lie at the end token, past the last
  // instruction, so the loop does not throw them.
  if (flowRefused_) throw flowRefusal_;
  // These passes look across instructions and rely on operands and links the loop has accepted.
  // Each one makes its own walk, so a fault found here may lie earlier in the stream than one a
  // later pass would report.
  CheckStaticFlowCount();
  CheckGradientsInFlow();
  CheckDependentReads();
  CheckTempReads();
  CheckOutputs();
  CheckLoopCalls();
  if (!vertex_ && !sm2_) CheckPs1Program();
  if (!vertex_ && !sm2_) CheckPs1Flow();
  CheckBudget();
}

}  // namespace

bool ValidateProgram(const Program& program, Problem& problem) {
  try {
    // Only Refusal is caught below. Anything else, such as running out of memory, passes on to the
    // caller, and `problem` is left untouched when the program is valid.
    Validator(program).Run();
  } catch (const Refusal& refusal) {
    problem = {refusal.offsetBytes, refusal.what};
    return false;
  }
  return true;
}

// >>load

bool ReadProgramFile(const std::string& path, std::size_t maxBytes, std::vector<uint8_t>& bytes, std::string& what) {
  // Emptied first, so a caller that reuses its buffer does not see old contents after a failure.
  bytes.clear();
  // Only regular files: a folder has no contents to read, and opening a pipe
  // or a device could block or never end.
  std::error_code error;
  // This overload reports through `error` instead of throwing. It follows symbolic links, so a
  // link to a regular file is accepted.
  const std::filesystem::file_status status = std::filesystem::status(path, error);
  if (error) {
    what = "the file cannot be read (" + error.message() + ")";
    return false;
  }
  if (!std::filesystem::is_regular_file(status)) {
    what = std::filesystem::is_directory(status) ? "is a folder, not a file" : "is not a regular file";
    return false;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    what = std::string("the file cannot be read (") + std::strerror(errno) + ")";
    return false;
  }
  // Going to the end gives the size before any memory is reserved, so a file over the limit is
  // refused without being read.
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  if (size < 0) {
    what = "the file cannot be read";
    return false;
  }
  // The cast to unsigned is valid only because a negative size has been turned away just above. A
  // file of exactly maxBytes is accepted.
  if (static_cast<std::uintmax_t>(size) > maxBytes) {
    what = "the file is " + std::to_string(size) + " bytes, more than the " + std::to_string(maxBytes) +
           " a program may have";
    return false;
  }
  in.seekg(0, std::ios::beg);
  bytes.resize(static_cast<std::size_t>(size));
  // An empty file skips the read and succeeds with no bytes, which leaves it to the decoder to
  // judge. A short read is a failure, and the partly filled buffer is cleared so that it cannot be
  // taken for the file.
  if (size > 0 && !in.read(reinterpret_cast<char*>(bytes.data()), size)) {
    bytes.clear();
    what = "the file cannot be read";
    return false;
  }
  return true;
}

std::shared_ptr<Program> LoadProgram(std::span<const uint8_t> bytes, Stage stage, Problem& problem) {
  auto program = std::make_shared<Program>();
  // On failure `problem` has been set by the decoder, and the partly filled program is released
  // with its pointer.
  if (!DecodeProgram(bytes, *program, problem)) return nullptr;
  // Tested before validation, so a file for the other stage gets this plain message and not a
  // complaint about some rule. The offset is 0 because the version token, which holds the stage,
  // opens the stream.
  if (program->stage != stage) {
    problem = {0, std::string("this is a ") + (program->stage == Stage::Vertex ? "vertex" : "pixel") + " program (" +
                      program->ProfileName() + "), not a " + (stage == Stage::Vertex ? "vertex" : "pixel") +
                      " program"};
    return nullptr;
  }
  if (!ValidateProgram(*program, problem)) return nullptr;
  // Only ps_1_0 meets all three conditions. The test comes after validation, so a ps_1_0 program
  // that breaks a rule is reported for that rule first.
  if (program->major < 2 && program->stage == Stage::Pixel && program->minor < 1) {
    problem = {0, program->ProfileName() +
                      " is not run by Lantern, which runs vs_1_1, ps_1_1 to ps_1_4 and shader models 2.0, 2.x and 3.0 "
                      "(reassemble it for ps_1_1)"};
    return nullptr;
  }
  return program;
}

}  // namespace lantern::shader
