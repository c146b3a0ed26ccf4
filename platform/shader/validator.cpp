// shader/validator.cpp — the model rules a decoded program must keep, and the load.
//
// Applies §9 items 4-8 and the §8 limits of the bytecode reference to a
// Program the decoder made: opcodes of the model, register files and counts,
// modifiers, relative addressing, flow-control nesting, labels and calls, dcl
// before use, slot budgets. Lenient where the Windows runtime is (bit 31 of
// parameter tokens, NOT on a non-boolean operand, §9 item 4); Lantern's own
// interpreter does not depend on the hardware limits it does not check (read
// ports, reads of unwritten temporaries, which it defines as zero).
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

class Refusal {
 public:
  uint32_t offsetBytes;
  std::string what;
};

[[noreturn]] void Refuse(uint32_t offsetBytes, std::string what) { throw Refusal{offsetBytes, std::move(what)}; }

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

  const Program& p_;
  std::string profile_ = p_.ProfileName();
  bool vertex_ = p_.stage == Stage::Vertex;
  bool sm2_ = p_.major >= 2;
  std::set<std::pair<int, uint32_t>> declared_;       // (type, index)
  std::map<uint32_t, TextureType> samplers_;
  std::vector<int> loopDepth_;       // open `loop` blocks around each instruction
  std::vector<bool> inSubroutine_;   // instruction lies in a subroutine
  bool flowRefused_ = false;         // the first flow-control problem, reported in stream order
  Refusal flowRefusal_{0, {}};
};

std::string Validator::Name(RegisterType type, uint32_t index) const {
  using R = RegisterType;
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
  if (static_cast<int>(type) >= kRegisterTypeCount) {
    Refuse(at, "register type " + std::to_string(static_cast<int>(type)) + " does not exist");
  }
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
  if (ins.opcode == Opcode::TexKill) {
    writable = d.type == R::Temp || d.type == R::Addr || (p_.major >= 3 && d.type == R::Input);
  }
  if (!writable) Refuse(at, std::string(OpcodeName(ins.opcode)) + " cannot write " + Name(d.type, d.index));
  if (d.type == R::Predicate && ins.opcode != Opcode::Setp) {
    // p0 is written by setp; other writes are refused by the runtime's validator too.
    Refuse(at, "only setp can write p0");
  }
  if (d.writeMask == 0) Refuse(at, "the write mask of " + Name(d.type, d.index) + " is empty");
  if (d.shift != 0 && (vertex_ || sm2_)) Refuse(at, "result shift is only available in ps 1.x");
  if (d.saturate && vertex_ && p_.major < 3) Refuse(at, "_sat is not available in " + profile_);
  if (d.relative) {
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
  CheckExists(at, s.type, s.index, s.relative);
  switch (s.type) {
    case R::RastOut: case R::AttrOut: case R::TexCrdOut: case R::ColorOut: case R::DepthOut:
      Refuse(at, "output " + Name(s.type, s.index) + " cannot be read");
    case R::Sampler:
      if (!(IsSamplingOp(ins, p_) && position == 1)) Refuse(at, "sampler " + Name(s.type, s.index) + " read outside texld");
      break;
    case R::Label:
      if (!(ins.opcode == Opcode::Call || ins.opcode == Opcode::CallNz || ins.opcode == Opcode::Label) || position != 0) {
        Refuse(at, "label " + Name(s.type, s.index) + " used as a value");
      }
      break;
    case R::Loop:
      if (!(ins.opcode == Opcode::Loop && position == 0)) Refuse(at, "aL can only index registers");
      break;
    default:
      break;
  }
  // Source modifiers per model (§2.4).
  const M m = s.modifier;
  bool allowed = m == M::None || m == M::Neg;
  if (m == M::Abs || m == M::AbsNeg) allowed = p_.major >= 3;
  if (m == M::Not) allowed = sm2_;  // also on non-boolean operands: shipped programs have it (§9 item 4)
  if (!vertex_ && p_.major < 2) {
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
    if (vertex_) {
      if (p_.major < 2) ok = s.type == R::Const;
      else if (p_.major == 2) ok = s.type == R::Const;
      else ok = s.type == R::Const || s.type == R::Input;
    } else {
      ok = p_.major >= 3 && s.type == R::Input && byLoop;
    }
    if (!ok) Refuse(at, "register " + Name(s.type, s.index) + " cannot be addressed relatively in " + profile_);
    if (byLoop) CheckLoopRegister(ins);
  }
  if (s.type == R::Loop) CheckLoopRegister(ins);
}

// aL exists only inside `loop`; a subroutine may use its caller's (§6.1).
void Validator::CheckLoopRegister(const Instruction& ins) const {
  const auto i = static_cast<std::size_t>(&ins - p_.instructions.data());
  if (ins.opcode == Opcode::Loop) return;
  if (loopDepth_[i] == 0 && !inSubroutine_[i]) Refuse(ins.offsetBytes, "aL is used outside a loop");
}


// Operand kinds of particular instructions (§5 operand details).
void Validator::CheckOperandKinds(const Instruction& ins) const {
  using R = RegisterType;
  const uint32_t at = ins.offsetBytes;
  auto want = [&](int i, std::initializer_list<R> types, const char* what) {
    for (R t : types) {
      if (ins.src[i].type == t) return;
    }
    Refuse(at, std::string(OpcodeName(ins.opcode)) + " needs " + what + " as operand " + std::to_string(i + 1) +
                   ", not " + Name(ins.src[i].type, ins.src[i].index));
  };
  switch (ins.opcode) {
    case Opcode::Call: case Opcode::Label: want(0, {R::Label}, "a label"); break;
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
    if (ins.comparison == Comparison::None || static_cast<int>(ins.comparison) > 6) {
      Refuse(at, std::string(OpcodeName(ins.opcode)) + " has comparison " + std::to_string(ins.control) +
                     ", not one of 1-6");
    }
  }
  if (ins.opcode == Opcode::Tex && sm2_ && ins.control > 2) {
    Refuse(at, "texld has control " + std::to_string(ins.control) + ", not 0 (texld), 1 (texldp) or 2 (texldb)");
  }
  if (IsSamplingOp(ins, p_)) {
    want(1, {R::Sampler}, "a sampler");
    if (samplers_.find(ins.src[1].index) == samplers_.end()) {
      Refuse(at, "sampler s" + std::to_string(ins.src[1].index) + " is used without a dcl");
    }
  }
  // Operands that are not values must come without modifiers.
  for (int i = 0; i < ins.sourceCount; ++i) {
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
    if (relative) return;
    if (!declared(type, index)) Refuse(ins.offsetBytes, "register " + Name(type, index) + " is used without a dcl");
  };
  const bool vsInputs = vertex_ && sm2_;  // vs_1_1 programs of the corpus read undeclared inputs
  const bool psInputs = !vertex_ && sm2_;
  for (int i = 0; i < ins.sourceCount; ++i) {
    const Source& s = ins.src[i];
    if (s.type == R::Input && (vsInputs || psInputs)) need(s.type, s.index, s.relative);
    if (!vertex_ && sm2_ && (s.type == R::Addr || s.type == R::MiscType)) need(s.type, s.index, false);
  }
  if (ins.hasDestination && vertex_ && p_.major >= 3 && ins.dst.type == R::TexCrdOut) {
    need(ins.dst.type, ins.dst.index, ins.dst.relative);
  }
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
    if (d.beforeInstruction != 0) Refuse(at, "dcl of " + Name(type, d.reg.index) + " comes after the first instruction");
    CheckExists(at, type, d.reg.index, false);
    bool ok = false;
    if (vertex_) {
      ok = type == R::Input || (p_.major >= 3 && (type == R::TexCrdOut || type == R::Sampler));
    } else {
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
      if (!samplers_.emplace(d.reg.index, d.textureType).second) {
        Refuse(at, "sampler s" + std::to_string(d.reg.index) + " is declared twice");
      }
    }
    if (static_cast<int>(d.usage) > static_cast<int>(DeclUsage::Sample)) {
      Refuse(at, "dcl of " + Name(type, d.reg.index) + " has usage " + std::to_string(static_cast<int>(d.usage)));
    }
    declared_.insert({static_cast<int>(type), d.reg.index});
  }
}

void Validator::CheckDefinitions() const {
  using R = RegisterType;
  auto check = [&](uint32_t at, uint32_t token, R wanted, const char* name) {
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
  loopDepth_.assign(list.size(), 0);
  inSubroutine_.assign(list.size(), false);
  if (!sm2_) return;
  const FlowLimits limits = (vertex_ && p_.major == 2 && p_.minor == 0) ? FlowLimits{1, 24, 1} : FlowLimits{4, 24, 4};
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
  std::vector<Open> open;
  int loops = 0, repsAndLoops = 0, ifs = 0;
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
      if (ins.sourceCount >= 1 && !labels.insert(ins.src[0].index).second) {
        fail(at, "label l" + std::to_string(ins.src[0].index) + " is defined twice");
      }
      if (!open.empty()) fail(at, "label inside a flow-control block");
      inSub = true;
      bodyEnded = false;
      ++body;
      if (ins.sourceCount >= 1) bodyOfLabel[ins.src[0].index] = body;
    } else if (bodyEnded) {
      fail(at, std::string(OpcodeName(op)) + " after ret outside any subroutine");
    }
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
        if (++repsAndLoops > limits.loopDepth) {
          fail(at, "loop and rep blocks nest deeper than " + std::to_string(limits.loopDepth) + " in " + profile_);
        }
        break;
      case Opcode::EndLoop:
      case Opcode::EndRep: {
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
  if (flowRefused_) return;
  // Call depth: calls go forward only, so each body's depth follows from later ones.
  std::vector<int> depth(static_cast<std::size_t>(body) + 1, 0);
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
  static constexpr uint32_t kLimits[kColumnCount] = {128, 256, 256, 32768, 12, 96, 512, 32768};
  if (column == kPs20) {
    uint32_t texture = 0, arithmetic = 0;
    for (const Instruction& ins : p_.instructions) {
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
        texture = 0;
        arithmetic = 0;
        continue;
      }
      const auto op = static_cast<uint32_t>(ins.opcode);
      const bool tex = (op >= 64 && op <= 87 && ins.opcode != Opcode::Cnd && ins.opcode != Opcode::Def &&
                        ins.opcode != Opcode::ExpP && ins.opcode != Opcode::LogP);
      if (ins.coissue) continue;
      (tex ? texture : arithmetic) += ins.slots;
      if (texture > textureLimit) Refuse(ins.offsetBytes, "more than " + std::to_string(textureLimit) + " texture instructions in " + profile_);
      if (arithmetic > 8) Refuse(ins.offsetBytes, "more than 8 arithmetic instructions in " + profile_);
    }
    return;
  }
  uint32_t total = 0;
  for (const Instruction& ins : p_.instructions) {
    total += ins.slots;
    if (total > kLimits[column]) {
      Refuse(ins.offsetBytes, "more than " + std::to_string(kLimits[column]) + " instruction slots in " + profile_);
    }
  }
}

// >>run

void Validator::Run() {
  CheckDeclarations();
  CheckDefinitions();
  CheckFlow();
  for (const Instruction& ins : p_.instructions) {
    if (flowRefused_ && flowRefusal_.offsetBytes <= ins.offsetBytes) throw flowRefusal_;
    const uint32_t at = ins.offsetBytes;
    const OpcodeInfo* info = FindOpcode(static_cast<uint32_t>(ins.opcode));
    if (info == nullptr || !OpcodeInModel(*info, p_.stage, p_.major, p_.minor)) {
      Refuse(at, "opcode " + Hex(static_cast<uint32_t>(ins.opcode)) + " is not in " + profile_);
    }
    if (ins.predicated) {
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
  }
  if (flowRefused_) throw flowRefusal_;
  CheckBudget();
}

}  // namespace

bool ValidateProgram(const Program& program, Problem& problem) {
  try {
    Validator(program).Run();
  } catch (const Refusal& refusal) {
    problem = {refusal.offsetBytes, refusal.what};
    return false;
  }
  return true;
}

// >>load

bool ReadProgramFile(const std::string& path, std::size_t maxBytes, std::vector<uint8_t>& bytes, std::string& what) {
  bytes.clear();
  // Only regular files: a folder has no contents to read, and opening a pipe
  // or a device could block or never end.
  std::error_code error;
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
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  if (size < 0) {
    what = "the file cannot be read";
    return false;
  }
  if (static_cast<std::uintmax_t>(size) > maxBytes) {
    what = "the file is " + std::to_string(size) + " bytes, more than the " + std::to_string(maxBytes) +
           " a program may have";
    return false;
  }
  in.seekg(0, std::ios::beg);
  bytes.resize(static_cast<std::size_t>(size));
  if (size > 0 && !in.read(reinterpret_cast<char*>(bytes.data()), size)) {
    bytes.clear();
    what = "the file cannot be read";
    return false;
  }
  return true;
}

std::shared_ptr<Program> LoadProgram(std::span<const uint8_t> bytes, Stage stage, Problem& problem) {
  auto program = std::make_shared<Program>();
  if (!DecodeProgram(bytes, *program, problem)) return nullptr;
  if (program->stage != stage) {
    problem = {0, std::string("this is a ") + (program->stage == Stage::Vertex ? "vertex" : "pixel") + " program (" +
                      program->ProfileName() + "), not a " + (stage == Stage::Vertex ? "vertex" : "pixel") +
                      " program"};
    return nullptr;
  }
  if (!ValidateProgram(*program, problem)) return nullptr;
  if (program->major < 2) {
    problem = {0, program->ProfileName() +
                      " is shader model 1; Lantern runs shader models 2.0, 2.x and 3.0 (reassemble it for vs_2_0/ps_2_0)"};
    return nullptr;
  }
  return program;
}

}  // namespace lantern::shader
