// shader/interp_prepare.cpp — turns a decoded Program into the interpreter's
// executable form: every operand resolved to a register slot of the execution
// context, every register number checked against its file, constants gathered,
// inputs and outputs listed by declaration usage.
//
// Owns PrepareProgram and the PreparedProgram lookups. Needs program.h only.
// Does not run anything (interp_exec.cpp) or sample (interp_texture.cpp).
#include <algorithm>
#include <cstdio>
#include <map>
#include <string>

#include "shader/interp_internal.h"
#include "shader/native.h"

namespace lantern::shader {

using detail::Dst;
using detail::Instr;
using detail::Op;
using detail::PreparedCode;
using detail::Src;
using detail::SrcKind;
using detail::SrcMod;

namespace {

// >>register files

// The register files of one model, and the slot each file starts at.
struct Files {
  bool vertex = true;
  int model = 200;
  int temps = 0;          // r# actually used
  int maxTemp = -1;
  int inputs = 0;         // vs v#, ps_3_0 v#, ps_2_x v0/v1
  int textures = 0;       // ps_2_x t#
  int misc = 0;           // ps_3_0 vPos, vFace
  int floatConsts = 0;
  int samplers = 0;
  int tempBase = 0, inputBase = 0, textureBase = 0, miscBase = 0;
  int rastBase = 0, attrBase = 0, texcrdBase = 0, outputBase = 0, colorBase = 0, depthBase = 0;
  int rastCount = 0, attrCount = 0, texcrdCount = 0, outputCount = 0, colorCount = 0, depthCount = 0;
  int addrSlot = 0, predSlot = 0, splatBase = 0;
};

struct Failure {
  std::string what;
};

std::string Where(const Instruction& in, int index) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "instruction %d (byte 0x%x)", index, static_cast<unsigned>(in.offsetBytes));
  return buf;
}

int ConstNumber(RegisterType type, int index) {
  switch (type) {
    case RegisterType::Const2: return index + 2048;
    case RegisterType::Const3: return index + 4096;
    case RegisterType::Const4: return index + 6144;
    default: return index;
  }
}

bool IsConst(RegisterType type) {
  return type == RegisterType::Const || type == RegisterType::Const2 || type == RegisterType::Const3 ||
         type == RegisterType::Const4;
}

class Preparer {
 public:
  explicit Preparer(const Program& program) : program_(program) {}

  Files files;
  std::map<int, int> splatOf;  // raw constant register -> splat slot (single reads)
  std::vector<uint16_t> splat;

  void Layout() {
    files.vertex = program_.stage == Stage::Vertex;
    files.model = program_.ModelNumber();
    int maxTemp = -1;
    auto seeTemp = [&](RegisterType t, int index) {
      if (t == RegisterType::Temp) maxTemp = std::max(maxTemp, index);
    };
    for (const Instruction& in : program_.instructions) {
      if (in.hasDestination) seeTemp(in.dst.type, in.dst.index);
      for (int s = 0; s < in.sourceCount && s < 4; ++s) {
        int rows = 1;
        if (s == 1) rows = MatrixRows(in.opcode);
        for (int j = 0; j < rows; ++j) seeTemp(in.src[s].type, in.src[s].index + j);
      }
    }
    files.maxTemp = maxTemp;
    files.temps = std::clamp(maxTemp + 1, 1, 33);  // 33 = past the file, refused later
    if (files.vertex) {
      files.inputs = 16;
      files.floatConsts = 8192;  // c0..c8191: software vertex processing has them all
      files.samplers = files.model >= 300 ? 4 : 0;
    } else {
      files.inputs = files.model >= 300 ? 10 : 2;
      files.textures = files.model >= 300 ? 0 : 8;
      files.misc = files.model >= 300 ? 2 : 0;
      files.floatConsts = files.model >= 300 ? 224 : 32;
      files.samplers = 16;
    }
    int slot = 0;
    files.tempBase = slot; slot += files.temps;
    files.inputBase = slot; slot += files.inputs;
    files.textureBase = slot; slot += files.textures;
    files.miscBase = slot; slot += files.misc;
    if (files.vertex && files.model < 300) {
      files.rastBase = slot; files.rastCount = 3; slot += 3;
      files.attrBase = slot; files.attrCount = 2; slot += 2;
      files.texcrdBase = slot; files.texcrdCount = 8; slot += 8;
    } else if (files.vertex) {
      files.outputBase = slot; files.outputCount = 12; slot += 12;
    } else {
      files.colorBase = slot; files.colorCount = 4; slot += 4;
      files.depthBase = slot; files.depthCount = 1; slot += 1;
    }
    files.addrSlot = slot++;
    files.predSlot = slot++;
    files.splatBase = slot;
  }

  static int MatrixRows(Opcode op) {
    switch (op) {
      case Opcode::M4x4: case Opcode::M3x4: return 4;
      case Opcode::M4x3: case Opcode::M3x3: return 3;
      case Opcode::M3x2: return 2;
      default: return 1;
    }
  }

  // The slot of a lane register (not a constant), or -1 with the file size in `count`.
  int LaneSlot(RegisterType type, int index, int& count, const char*& name) const {
    auto in = [&](int base, int n, const char* what) {
      count = n;
      name = what;
      return index < n ? base + index : -1;
    };
    switch (type) {
      case RegisterType::Temp: return in(files.tempBase, files.temps > 32 ? 32 : files.temps, "r");
      case RegisterType::Input: return in(files.inputBase, files.inputs, "v");
      case RegisterType::Addr:
        if (files.vertex) return in(files.addrSlot, 1, "a");
        return in(files.textureBase, files.textures, "t");
      case RegisterType::MiscType: return in(files.miscBase, files.misc, "misc");
      case RegisterType::Predicate: return in(files.predSlot, 1, "p");
      case RegisterType::RastOut: return in(files.rastBase, files.rastCount, "oRast");
      case RegisterType::AttrOut: return in(files.attrBase, files.attrCount, "oD");
      case RegisterType::TexCrdOut:
        if (files.model >= 300) return in(files.outputBase, files.outputCount, "o");
        return in(files.texcrdBase, files.texcrdCount, "oT");
      case RegisterType::ColorOut: return in(files.colorBase, files.colorCount, "oC");
      case RegisterType::DepthOut: return in(files.depthBase, files.depthCount, "oDepth");
      default: count = 0; name = "?"; return -1;
    }
  }

  int SplatFor(int raw) {
    auto it = splatOf.find(raw);
    if (it != splatOf.end()) return it->second;
    int s = files.splatBase + static_cast<int>(splat.size());
    splat.push_back(static_cast<uint16_t>(raw));
    splatOf[raw] = s;
    return s;
  }

  // Consecutive splat slots for matrix rows raw..raw+rows-1.
  int SplatBlock(int raw, int rows) {
    if (rows == 1) return SplatFor(raw);
    int s = files.splatBase + static_cast<int>(splat.size());
    for (int j = 0; j < rows; ++j) splat.push_back(static_cast<uint16_t>(raw + j));
    return s;
  }

  void Fail(const std::string& what) { throw Failure{what}; }

  SrcMod Modifier(SourceModifier m) {
    switch (m) {
      case SourceModifier::None: return SrcMod::None;
      case SourceModifier::Neg: return SrcMod::Neg;
      case SourceModifier::Abs: return SrcMod::Abs;
      case SourceModifier::AbsNeg: return SrcMod::AbsNeg;
      case SourceModifier::Not: return SrcMod::Not;
      default:
        Fail("source modifier " + std::to_string(static_cast<int>(m)) + " is not one of shader model 2.0 and later");
    }
    return SrcMod::None;
  }

  // Resolves one source operand reading `rows` consecutive registers.
  Src Source(const Source& s, int rows) {
    Src out;
    out.mod = Modifier(s.modifier);
    for (int c = 0; c < 4; ++c) out.swz[c] = (s.swizzle >> (2 * c)) & 3;
    if (s.relative) {
      out.relLoop = s.relativeType == RegisterType::Loop;
      if (!out.relLoop && !(s.relativeType == RegisterType::Addr && files.vertex))
        Fail("relative addressing by a register other than a0 or aL");
      out.relComp = s.relativeComponent & 3;
      out.offset = static_cast<int16_t>(ConstNumber(s.type, s.index));
      if (IsConst(s.type)) {
        out.kind = SrcKind::ConstRel;
        out.rangeCount = static_cast<uint16_t>(files.floatConsts);
        return out;
      }
      if (s.type == RegisterType::Input) {
        out.kind = SrcKind::LanesRel;
        out.rangeBase = static_cast<uint16_t>(files.inputBase);
        out.rangeCount = static_cast<uint16_t>(files.inputs);
        return out;
      }
      Fail("relative addressing of " + std::string(RegisterTypeName(s.type)) + " registers");
    }
    if (IsConst(s.type)) {
      int raw = ConstNumber(s.type, s.index);
      if (raw + rows > files.floatConsts)
        Fail("c" + std::to_string(raw + rows - 1) + " is past the " + std::to_string(files.floatConsts) +
             " float constants");
      out.kind = SrcKind::Lanes;
      out.slot = static_cast<uint16_t>(SplatBlock(raw, rows));
      return out;
    }
    switch (s.type) {
      case RegisterType::ConstInt:
        if (s.index >= detail::kIntConstCount) Fail("i" + std::to_string(s.index) + " is past the 16 integer constants");
        out.kind = SrcKind::IntConst;
        out.slot = s.index;
        return out;
      case RegisterType::ConstBool:
        if (s.index >= detail::kBoolConstCount) Fail("b" + std::to_string(s.index) + " is past the 16 boolean constants");
        out.kind = SrcKind::BoolConst;
        out.slot = s.index;
        return out;
      case RegisterType::Sampler:
        if (s.index >= files.samplers)
          Fail("s" + std::to_string(s.index) + " is past the " + std::to_string(files.samplers) + " samplers");
        out.kind = SrcKind::Sampler;
        out.slot = s.index;
        return out;
      case RegisterType::Loop:
        out.kind = SrcKind::LoopValue;
        return out;
      case RegisterType::Temp: case RegisterType::Input: case RegisterType::Addr:
      case RegisterType::MiscType: case RegisterType::Predicate: {
        int count = 0;
        const char* name = "";
        int slot = LaneSlot(s.type, s.index + rows - 1, count, name);
        if (slot < 0)
          Fail(std::string(name) + std::to_string(s.index + rows - 1) + " is past the " + std::to_string(count) +
               " registers of its file");
        out.kind = SrcKind::Lanes;
        out.slot = static_cast<uint16_t>(slot - (rows - 1));
        return out;
      }
      default:
        Fail(std::string(RegisterTypeName(s.type)) + " registers cannot be read");
    }
    return out;
  }

  Dst Destination(const Destination& d) {
    Dst out;
    out.mask = d.writeMask & kMaskAll;
    out.sat = d.saturate;
    if (d.shift != 0) Fail("result shift is not one of shader model 2.0 and later");
    if (d.type == RegisterType::Addr && !files.vertex) Fail("t# registers cannot be written");
    if (d.relative) {
      if (!(files.vertex && files.model >= 300 && d.type == RegisterType::TexCrdOut))
        Fail("relative addressing of a destination other than vs_3_0 o#");
      out.rel = true;
      out.relLoop = d.relativeType == RegisterType::Loop;
      if (!out.relLoop && d.relativeType != RegisterType::Addr) Fail("relative addressing by a register other than a0 or aL");
      out.relComp = d.relativeComponent & 3;
      out.offset = static_cast<int16_t>(d.index);
      out.rangeBase = static_cast<uint16_t>(files.outputBase);
      out.rangeCount = static_cast<uint16_t>(files.outputCount);
      return out;
    }
    int count = 0;
    const char* name = "";
    int slot = LaneSlot(d.type, d.index, count, name);
    if (slot < 0 && count == 0) Fail(std::string(RegisterTypeName(d.type)) + " registers cannot be written");
    if (slot < 0)
      Fail(std::string(name) + std::to_string(d.index) + " is past the " + std::to_string(count) +
           " registers of its file");
    if (d.type == RegisterType::Input || d.type == RegisterType::MiscType) Fail("input registers cannot be written");
    out.slot = static_cast<uint16_t>(slot);
    return out;
  }

 private:
  const Program& program_;
};

Op MapOpcode(const Instruction& in, bool& ok) {
  ok = true;
  switch (in.opcode) {
    case Opcode::Nop: case Opcode::Label: return Op::Nop;
    case Opcode::Mov: return Op::Mov;
    case Opcode::Add: return Op::Add;
    case Opcode::Sub: return Op::Sub;
    case Opcode::Mad: return Op::Mad;
    case Opcode::Mul: return Op::Mul;
    case Opcode::Rcp: return Op::Rcp;
    case Opcode::Rsq: return Op::Rsq;
    case Opcode::Dp3: return Op::Dp3;
    case Opcode::Dp4: return Op::Dp4;
    case Opcode::Min: return Op::Min;
    case Opcode::Max: return Op::Max;
    case Opcode::Slt: return Op::Slt;
    case Opcode::Sge: return Op::Sge;
    case Opcode::Exp: return Op::Exp;
    case Opcode::Log: return Op::Log;
    case Opcode::Lit: return Op::Lit;
    case Opcode::Dst: return Op::Dst;
    case Opcode::Lrp: return Op::Lrp;
    case Opcode::Frc: return Op::Frc;
    case Opcode::M4x4: return Op::M4x4;
    case Opcode::M4x3: return Op::M4x3;
    case Opcode::M3x4: return Op::M3x4;
    case Opcode::M3x3: return Op::M3x3;
    case Opcode::M3x2: return Op::M3x2;
    case Opcode::Call: return Op::Call;
    case Opcode::CallNz: return Op::CallNz;
    case Opcode::Loop: return Op::Loop;
    case Opcode::Ret: return Op::Ret;
    case Opcode::EndLoop: return Op::EndLoop;
    case Opcode::Pow: return Op::Pow;
    case Opcode::Crs: return Op::Crs;
    case Opcode::Sgn: return Op::Sgn;
    case Opcode::Abs: return Op::Abs;
    case Opcode::Nrm: return Op::Nrm;
    case Opcode::SinCos: return Op::SinCos;
    case Opcode::Rep: return Op::Rep;
    case Opcode::EndRep: return Op::EndRep;
    case Opcode::If: return Op::If;
    case Opcode::Ifc: return Op::Ifc;
    case Opcode::Else: return Op::Else;
    case Opcode::EndIf: return Op::EndIf;
    case Opcode::Break: return Op::Break;
    case Opcode::Breakc: return Op::Breakc;
    case Opcode::Mova: return Op::Mova;
    case Opcode::ExpP: return Op::ExpP;
    case Opcode::LogP: return Op::LogP;
    case Opcode::Cnd: return Op::Cnd;
    case Opcode::Cmp: return Op::Cmp;
    case Opcode::Dp2Add: return Op::Dp2Add;
    case Opcode::Dsx: return Op::Dsx;
    case Opcode::Dsy: return Op::Dsy;
    case Opcode::Setp: return Op::Setp;
    case Opcode::Breakp: return Op::Breakp;
    case Opcode::TexKill: return Op::TexKill;
    case Opcode::TexLdd: return Op::TexLdd;
    case Opcode::TexLdl: return Op::TexLdl;
    case Opcode::Tex:
      switch (in.texLdKind) {
        case TexLdKind::Project: return Op::TexLdp;
        case TexLdKind::Bias: return Op::TexLdb;
        default: return Op::TexLd;
      }
    default: ok = false; return Op::Nop;
  }
}

bool Componentwise(Op op) {
  switch (op) {
    case Op::Mov: case Op::Add: case Op::Sub: case Op::Mad: case Op::Mul: case Op::Min: case Op::Max:
    case Op::Slt: case Op::Sge: case Op::Lrp: case Op::Frc: case Op::Sgn: case Op::Abs: case Op::Mova:
    case Op::Cmp: case Op::Cnd: case Op::Setp:
      return true;
    default: return false;
  }
}

// The channel a scalar operand is read from: the w slot of the swizzle, which
// for the replicate swizzles the rules require is the replicated component.
constexpr uint8_t kScalarChannel = kMaskW;

// Channels of each source the instruction reads (before swizzling).
void SetNeedMasks(Instr& in, int model) {
  uint8_t wm = in.dst.mask;
  for (int s = 0; s < 4; ++s) in.src[s].needMask = 0;
  switch (in.op) {
    case Op::Dp3: case Op::Crs: case Op::M3x4: case Op::M3x3: case Op::M3x2:
      in.src[0].needMask = in.src[1].needMask = kMaskX | kMaskY | kMaskZ;
      break;
    case Op::Nrm: in.src[0].needMask = kMaskX | kMaskY | kMaskZ | (wm & kMaskW); break;
    case Op::Dp4: case Op::M4x4: case Op::M4x3:
      in.src[0].needMask = in.src[1].needMask = kMaskAll;
      break;
    case Op::Dp2Add:
      in.src[0].needMask = in.src[1].needMask = kMaskX | kMaskY;
      in.src[2].needMask = kScalarChannel;
      break;
    case Op::Rcp: case Op::Rsq: case Op::Exp: case Op::Log: case Op::ExpP: case Op::LogP: case Op::SinCos:
      in.src[0].needMask = kScalarChannel;
      break;
    case Op::Pow: in.src[0].needMask = in.src[1].needMask = kScalarChannel; break;
    case Op::Lit: in.src[0].needMask = kMaskX | kMaskY | kMaskW; break;
    case Op::Dst:
      in.src[0].needMask = kMaskY | kMaskZ;
      in.src[1].needMask = kMaskY | kMaskW;
      break;
    case Op::Sgn: in.src[0].needMask = wm; break;
    case Op::TexLd: case Op::TexLdp: case Op::TexLdb: case Op::TexLdl:
      in.src[0].needMask = kMaskAll;
      break;
    case Op::TexLdd:
      in.src[0].needMask = kMaskAll;
      in.src[2].needMask = in.src[3].needMask = kMaskX | kMaskY | kMaskZ;
      break;
    case Op::TexKill: in.src[0].needMask = in.dst.mask; break;
    case Op::Ifc: case Op::Breakc: in.src[0].needMask = in.src[1].needMask = kScalarChannel; break;
    case Op::If: case Op::Breakp: in.src[0].needMask = kScalarChannel; break;
    case Op::CallNz: in.src[1].needMask = kScalarChannel; break;
    default:
      if (Componentwise(in.op) || in.op == Op::Dsx || in.op == Op::Dsy)
        for (int s = 0; s < in.srcCount; ++s) in.src[s].needMask = wm;
      break;
  }
  if (in.op == Op::Sgn && model < 300) in.src[1].needMask = in.src[2].needMask = 0;
  if (in.op == Op::SinCos) in.src[1].needMask = in.src[2].needMask = 0;
}

// Can the results go straight into the destination while the sources are read?
// Results computed lane by lane into one channel, then copied to the others.
bool ScalarResult(Op op) {
  switch (op) {
    case Op::Rcp: case Op::Rsq: case Op::Exp: case Op::Log: case Op::ExpP: case Op::LogP: case Op::Pow:
    case Op::Dp3: case Op::Dp4: case Op::Dp2Add:
      return true;
    default: return false;
  }
}

bool DirectWriteSafe(const Instr& in, int rows1) {
  if (!in.hasDst || in.dst.rel) return false;
  // Each lane reads its sources before writing the same lane: a scalar result
  // is safe whatever it overlaps.
  if (ScalarResult(in.op)) return true;
  for (int s = 0; s < in.srcCount; ++s) {
    const Src& src = in.src[s];
    if (src.needMask == 0) continue;
    if (src.kind == SrcKind::LanesRel) {
      if (in.dst.slot >= src.rangeBase && in.dst.slot < src.rangeBase + src.rangeCount) return false;
      continue;
    }
    if (src.kind != SrcKind::Lanes) continue;
    int rows = s == 1 ? rows1 : 1;
    if (in.dst.slot < src.slot || in.dst.slot >= src.slot + rows) continue;
    if (!Componentwise(in.op) && in.op != Op::Nrm) return false;
    // Components are computed x, y, z, w in turn: a later channel must not read
    // a component written by an earlier one.
    for (int c = 0; c < 4; ++c) {
      if (!(in.dst.mask & (1 << c))) continue;
      for (int later = c + 1; later < 4; ++later)
        if ((in.dst.mask & (1 << later)) && (src.needMask & (1 << later)) && src.swz[later] == c) return false;
    }
  }
  return true;
}

}  // namespace

std::shared_ptr<const PreparedProgram> PrepareProgram(const Program& program, std::string& what) {
  auto result = std::make_shared<PreparedProgram>();
  auto code = std::make_shared<PreparedCode>();
  const int model = program.ModelNumber();
  if (program.major < 2 || program.major > 3 || (program.major == 2 && program.minor > 1) ||
      (program.major == 3 && program.minor != 0)) {
    what = "shader model " + program.ProfileName() + " is not run by the interpreter";
    return nullptr;
  }
  Preparer prep(program);
  int index = 0;
  try {
    prep.Layout();
    const Files& f = prep.files;
    if (f.temps > 32) {
      what = "r" + std::to_string(f.maxTemp) + " is past the 32 temporaries";
      return nullptr;
    }
    result->stage_ = program.stage;
    result->model_ = model;

    // >>declarations: inputs, samplers
    for (const Declaration& d : program.declarations) {
      const RegisterType t = d.reg.type;
      if (t == RegisterType::Sampler) {
        if (d.reg.index >= f.samplers) prep.Fail("sampler s" + std::to_string(d.reg.index) + " is past the samplers");
        result->samplerTypes_[d.reg.index] = d.textureType;
        continue;
      }
      IoRegister io;
      io.type = t;
      io.index = d.reg.index;
      io.mask = d.reg.writeMask;
      io.usage = d.usage;
      io.usageIndex = d.usageIndex;
      int count = 0;
      const char* name = "";
      int slot = prep.LaneSlot(t, d.reg.index, count, name);
      if (slot < 0) prep.Fail("declared register " + std::string(name) + std::to_string(d.reg.index) + " is past its file");
      io.storage = static_cast<uint16_t>(slot);
      const bool isInput = t == RegisterType::Input || t == RegisterType::MiscType ||
                           (t == RegisterType::Addr && program.stage == Stage::Pixel);
      if (isInput) {
        if (program.stage == Stage::Pixel && model < 300) {
          io.usage = t == RegisterType::Input ? DeclUsage::Color : DeclUsage::TexCoord;
          io.usageIndex = static_cast<uint8_t>(d.reg.index);
        }
        if (t == RegisterType::MiscType) {
          io.kind = d.reg.index == 0 ? IoKind::ScreenPosition : IoKind::Face;
          io.usage = DeclUsage::Position;
          io.usageIndex = 0;
        }
        result->inputs_.push_back(io);
      } else if (t == RegisterType::TexCrdOut && program.stage == Stage::Vertex && model >= 300) {
        result->outputs_.push_back(io);
      }
    }

    // >>definitions
    for (const FloatDefinition& d : program.floatDefinitions) {
      if (d.index >= f.floatConsts) prep.Fail("def c" + std::to_string(d.index) + " is past the float constants");
      code->floatDefs.push_back({d.index, d.value});
    }
    for (const IntDefinition& d : program.intDefinitions) {
      if (d.index >= detail::kIntConstCount) prep.Fail("defi i" + std::to_string(d.index) + " is past the integer constants");
      code->intDefs.push_back({d.index, d.value});
    }
    for (const BoolDefinition& d : program.boolDefinitions) {
      if (d.index >= detail::kBoolConstCount) prep.Fail("defb b" + std::to_string(d.index) + " is past the boolean constants");
      code->boolDefs.push_back({d.index, d.value});
    }

    // >>instructions
    const int count = static_cast<int>(program.instructions.size());
    int depth = 0, maxDepth = 0;
    bool mainEnded = false;
    code->mainEnd = count;
    // Components of each lane slot surely written so far (outside flow control,
    // unpredicated, in the main program), and the slots read before that.
    const int laneSlots = f.splatBase;
    std::vector<uint8_t> written(static_cast<std::size_t>(laneSlots), 0);
    std::vector<uint8_t> zeroSlot(static_cast<std::size_t>(laneSlots), 0);
    uint8_t outputsWritten[64] = {};
    auto inRange = [&](int32_t at) { return at >= -1 && at <= count; };
    for (index = 0; index < count; ++index) {
      const Instruction& src = program.instructions[static_cast<std::size_t>(index)];
      bool ok = false;
      Instr in;
      in.op = MapOpcode(src, ok);
      if (!ok) prep.Fail(std::string("opcode ") + std::string(OpcodeName(src.opcode)) + " (" +
                         std::to_string(static_cast<int>(src.opcode)) + ") is not run by the interpreter");
      in.cmp = src.comparison;
      in.elseAt = src.elseAt;
      in.endAt = src.endAt;
      in.startAt = src.startAt;
      in.targetAt = src.targetAt;
      if (!inRange(in.elseAt) || !inRange(in.endAt) || !inRange(in.startAt) || !inRange(in.targetAt))
        prep.Fail("flow-control link outside the program");
      // Links the executor follows must exist.
      switch (in.op) {
        case Op::If: case Op::Ifc: case Op::Else: case Op::Loop: case Op::Rep:
          if (in.endAt <= index) prep.Fail("flow control without its end");
          break;
        case Op::EndLoop: case Op::EndRep:
          if (in.startAt < 0 || in.startAt >= index) prep.Fail("loop end without its start");
          break;
        case Op::Break: case Op::Breakc: case Op::Breakp:
          if (in.endAt <= index || in.startAt < 0) prep.Fail("break outside a loop");
          break;
        case Op::Call: case Op::CallNz:
          if (in.targetAt < 0) prep.Fail("call of a missing label");
          break;
        default: break;
      }
      const int rows1 = Preparer::MatrixRows(src.opcode);
      in.srcCount = static_cast<uint8_t>(std::min<int>(src.sourceCount, 4));
      if (in.op == Op::Nop) in.srcCount = 0;  // label l#: only a jump target
      in.hasDst = src.hasDestination && in.op != Op::TexKill;
      if (in.op == Op::TexKill) {
        // The tested register is written as a destination token: read it as a source.
        Source asSource;
        asSource.type = src.dst.type;
        asSource.index = src.dst.index;
        in.src[0] = prep.Source(asSource, 1);
        in.srcCount = 1;
        in.dst.mask = src.dst.writeMask & kMaskAll;
        result->usesTexKill_ = true;
      } else if (src.hasDestination) {
        in.dst = prep.Destination(src.dst);
      }
      for (int s = 0; s < in.srcCount && in.op != Op::TexKill; ++s) {
        const Source& so = src.src[static_cast<std::size_t>(s)];
        if (s == 0 && (in.op == Op::Call || in.op == Op::CallNz)) {
          in.src[0].kind = SrcKind::IntConst;  // the label: unused, targetAt holds it
          continue;
        }
        if (s == 0 && in.op == Op::Loop) {
          in.src[0].kind = SrcKind::LoopValue;  // aL
          continue;
        }
        in.src[s] = prep.Source(so, s == 1 ? rows1 : 1);
      }
      if (src.predicated) {
        in.predicated = true;
        in.pred = prep.Source(src.predicate, 1);
        if (in.pred.kind != SrcKind::Lanes || in.pred.slot != f.predSlot) prep.Fail("predicate other than p0");
      }
      // Operand kinds each instruction relies on.
      auto needKind = [&](int s, SrcKind kind, const char* what) {
        if (in.src[s].kind != kind) prep.Fail(std::string("operand ") + std::to_string(s) + " must be " + what);
      };
      auto laneOperand = [&](int s) {
        const SrcKind k = in.src[s].kind;
        if (k != SrcKind::Lanes && k != SrcKind::LanesRel && k != SrcKind::ConstRel && k != SrcKind::LoopValue)
          prep.Fail("operand " + std::to_string(s) + " must be a float register");
      };
      int wantSources = 0;
      switch (in.op) {
        case Op::Nop: case Op::Ret: case Op::EndLoop: case Op::EndRep: case Op::Else: case Op::EndIf:
        case Op::Break:
          break;
        case Op::Call: wantSources = 1; break;
        case Op::CallNz: case Op::If: case Op::Breakp: {
          const int c = in.op == Op::CallNz ? 1 : 0;
          wantSources = c + 1;
          if (in.srcCount < wantSources) break;
          const Src& cond = in.src[c];
          const bool isBool = cond.kind == SrcKind::BoolConst;
          const bool isPred = cond.kind == SrcKind::Lanes && cond.slot == f.predSlot;
          if (!isBool && !isPred) prep.Fail("condition must be b# or p0");
          if (in.op == Op::Breakp && !isPred) prep.Fail("breakp needs p0");
          break;
        }
        case Op::Loop: wantSources = 2; if (in.srcCount >= 2) needKind(1, SrcKind::IntConst, "i#"); break;
        case Op::Rep: wantSources = 1; if (in.srcCount >= 1) needKind(0, SrcKind::IntConst, "i#"); break;
        case Op::Ifc: case Op::Breakc: wantSources = 2; break;
        case Op::Mov: case Op::Rcp: case Op::Rsq: case Op::Exp: case Op::Log: case Op::Lit: case Op::Frc:
        case Op::Abs: case Op::Nrm: case Op::Mova: case Op::ExpP: case Op::LogP: case Op::Dsx: case Op::Dsy:
          wantSources = 1; break;
        case Op::Sgn: wantSources = model >= 300 ? 1 : 3; break;
        case Op::SinCos: wantSources = model >= 300 ? 1 : 3; break;
        case Op::Add: case Op::Sub: case Op::Mul: case Op::Dp3: case Op::Dp4: case Op::Min: case Op::Max:
        case Op::Slt: case Op::Sge: case Op::Dst: case Op::M4x4: case Op::M4x3: case Op::M3x4: case Op::M3x3:
        case Op::M3x2: case Op::Pow: case Op::Crs: case Op::Setp: case Op::TexLd: case Op::TexLdp:
        case Op::TexLdb: case Op::TexLdl:
          wantSources = 2; break;
        case Op::Mad: case Op::Lrp: case Op::Cmp: case Op::Cnd: case Op::Dp2Add: wantSources = 3; break;
        case Op::TexLdd: wantSources = 4; break;
        case Op::TexKill: wantSources = 1; break;
      }
      if (in.srcCount < wantSources) prep.Fail("too few operands");
      const bool isTex = in.op == Op::TexLd || in.op == Op::TexLdp || in.op == Op::TexLdb ||
                         in.op == Op::TexLdl || in.op == Op::TexLdd;
      const bool needsDst = in.op != Op::TexKill && in.op != Op::Nop && in.op < Op::Call;
      if (needsDst && !in.hasDst) prep.Fail("missing destination");
      if (needsDst) {
        for (int s = 0; s < wantSources; ++s) {
          if (isTex && s == 1) {
            needKind(1, SrcKind::Sampler, "a sampler");
            continue;
          }
          if ((in.op == Op::Sgn || in.op == Op::SinCos) && s > 0) continue;
          laneOperand(s);
        }
        if (in.op == Op::Mova && in.dst.slot != f.addrSlot) prep.Fail("mova must write a0");
        if (in.op == Op::Setp && in.dst.slot != f.predSlot) prep.Fail("setp must write p0");
        if (in.op != Op::Mova && f.vertex && in.dst.slot == f.addrSlot) prep.Fail("a0 is written only by mova");
      }
      if (in.op == Op::TexKill) laneOperand(0);
      if (in.op == Op::Ifc || in.op == Op::Breakc) { laneOperand(0); laneOperand(1); }
      if (isTex) {
        in.sampler = static_cast<uint8_t>(in.src[1].slot);
        in.samplerType = result->samplerTypes_[in.sampler];
      }
      SetNeedMasks(in, model);
      in.direct = DirectWriteSafe(in, rows1);

      // >>register use: slots read before they are surely written get zeroed per run
      const bool inSub = mainEnded;
      for (int s = 0; s < in.srcCount; ++s) {
        const Src& so = in.src[s];
        const bool byA0 = (so.kind == SrcKind::ConstRel || so.kind == SrcKind::LanesRel) && !so.relLoop;
        if (byA0 && (inSub || !(written[static_cast<std::size_t>(f.addrSlot)] & (1 << so.relComp))))
          zeroSlot[static_cast<std::size_t>(f.addrSlot)] = 1;
        if (so.kind != SrcKind::Lanes || so.slot >= laneSlots) continue;
        const int rows = s == 1 ? rows1 : 1;
        uint8_t comps = 0;
        for (int c = 0; c < 4; ++c)
          if (so.needMask & (1 << c)) comps |= static_cast<uint8_t>(1 << so.swz[c]);
        for (int j = 0; j < rows; ++j) {
          const auto r = static_cast<std::size_t>(so.slot + j);
          if (r < written.size() && (inSub || (comps & ~written[r]))) zeroSlot[r] = 1;
        }
      }
      if (in.hasDst && in.dst.rel && !in.dst.relLoop) zeroSlot[static_cast<std::size_t>(f.addrSlot)] = 1;
      if (in.predicated) zeroSlot[static_cast<std::size_t>(f.predSlot)] |= (written[static_cast<std::size_t>(f.predSlot)] & 15) != 15;
      if (in.hasDst && !in.dst.rel && depth == 0 && !in.predicated && !inSub && in.dst.slot < laneSlots)
        written[in.dst.slot] |= in.dst.mask;
      if (in.hasDst && in.dst.slot < 64) outputsWritten[in.dst.slot] |= in.dst.mask;
      if (in.hasDst && in.dst.rel)
        for (int o = 0; o < f.outputCount; ++o) outputsWritten[f.outputBase + o] |= in.dst.mask;

      switch (in.op) {
        case Op::If: case Op::Ifc: case Op::Loop: case Op::Rep: ++depth; break;
        case Op::EndIf: case Op::EndLoop: case Op::EndRep: depth = std::max(0, depth - 1); break;
        case Op::Ret:
          if (!mainEnded) code->mainEnd = index + 1;
          mainEnded = true;
          depth = 0;
          break;
        default: break;
      }
      maxDepth = std::max(maxDepth, depth);
      code->code.push_back(in);
    }

    // >>legacy outputs, by what the program writes
    if (!(f.vertex && model >= 300)) {
      auto add = [&](RegisterType t, int idx, int slot, DeclUsage usage, int usageIndex) {
        if (!outputsWritten[slot]) return;
        IoRegister io;
        io.type = t;
        io.index = static_cast<uint16_t>(idx);
        io.usage = usage;
        io.usageIndex = static_cast<uint8_t>(usageIndex);
        io.mask = outputsWritten[slot];
        io.storage = static_cast<uint16_t>(slot);
        result->outputs_.push_back(io);
      };
      if (f.vertex) {
        add(RegisterType::RastOut, 0, f.rastBase, DeclUsage::Position, 0);
        add(RegisterType::RastOut, 1, f.rastBase + 1, DeclUsage::Fog, 0);
        add(RegisterType::RastOut, 2, f.rastBase + 2, DeclUsage::PSize, 0);
        for (int i = 0; i < 2; ++i) add(RegisterType::AttrOut, i, f.attrBase + i, DeclUsage::Color, i);
        for (int i = 0; i < 8; ++i) add(RegisterType::TexCrdOut, i, f.texcrdBase + i, DeclUsage::TexCoord, i);
      } else {
        for (int i = 0; i < 4; ++i) add(RegisterType::ColorOut, i, f.colorBase + i, DeclUsage::Color, i);
        add(RegisterType::DepthOut, 0, f.depthBase, DeclUsage::Depth, 0);
      }
    }

    code->slotCount = f.splatBase + static_cast<int>(prep.splat.size());
    code->addrSlot = f.addrSlot;
    code->predSlot = f.predSlot;
    code->floatConstCount = f.floatConsts;
    code->splatBase = f.splatBase;
    code->splatSource = prep.splat;
    for (int s = f.inputBase; s < f.miscBase + f.misc; ++s) code->inputSlots.push_back(static_cast<uint16_t>(s));
    // Temporaries, a0 and p0 read before written, and outputs not surely
    // written whole, start each run at 0.
    const int outputsBegin = f.miscBase + f.misc;
    // Vertex outputs start at what Direct3D 9 passes on for unwritten ones.
    auto unwritten = [&](int slot) {
      std::array<float, 4> value = {0, 0, 0, 0};
      if (f.model < 300) {
        DeclUsage usage = DeclUsage::TexCoord;
        int usageIndex = slot - f.texcrdBase;
        if (slot == f.rastBase) usage = DeclUsage::Position, usageIndex = 0;
        if (slot == f.rastBase + 1) usage = DeclUsage::Fog, usageIndex = 0;
        if (slot == f.rastBase + 2) usage = DeclUsage::PSize, usageIndex = 0;
        if (slot >= f.attrBase && slot < f.attrBase + f.attrCount) usage = DeclUsage::Color, usageIndex = slot - f.attrBase;
        UnwrittenOutput(usage, usageIndex, value.data());
        return value;
      }
      for (const IoRegister& io : result->outputs_) {  // vs_3_0: by the declarations of the register
        if (io.storage != slot) continue;
        float v[4];
        UnwrittenOutput(io.usage, io.usageIndex, v);
        for (int c = 0; c < 4; ++c)
          if (io.mask & (1u << c)) value[static_cast<std::size_t>(c)] = v[c];
      }
      return value;
    };
    for (int slot = 0; slot < laneSlots; ++slot) {
      const bool input = slot >= f.inputBase && slot < outputsBegin;
      const bool output = slot >= outputsBegin && slot < f.addrSlot;
      if (input) continue;
      if (output && f.vertex && written[static_cast<std::size_t>(slot)] != kMaskAll) {
        code->outputFills.push_back({static_cast<uint16_t>(slot), unwritten(slot)});
      } else if (zeroSlot[static_cast<std::size_t>(slot)] ||
                 (output && written[static_cast<std::size_t>(slot)] != kMaskAll)) {
        code->zeroSlots.push_back(static_cast<uint16_t>(slot));
      }
    }
    // If, loop and call frames: nesting of one body, for each call level.
    code->stackDepth = (maxDepth + 2) * (detail::kMaxCallDepth + 1) + 2;
  } catch (const Failure& failure) {
    what = (index < static_cast<int>(program.instructions.size())
                ? Where(program.instructions[static_cast<std::size_t>(index)], index) + ": "
                : std::string()) +
           failure.what;
    return nullptr;
  }
  // Compiled to native code where the compiler takes it; otherwise the interpreter runs it.
  std::vector<uint16_t> outputSlots;
  for (const IoRegister& io : result->outputs_) outputSlots.push_back(io.storage);
  std::string notCompiled;
  code->native = detail::CompileNative(*code, result->stage_ == Stage::Pixel, outputSlots, notCompiled);
  result->code_ = code;
  return result;
}

// >>lookups

void UnwrittenOutput(DeclUsage usage, int usageIndex, float value[4]) {
  float fill = 0.0f;
  if (usage == DeclUsage::Color && usageIndex == 0) fill = 1.0f;
  value[0] = value[1] = value[2] = fill;
  value[3] = usage == DeclUsage::Color ? fill : 1.0f;
  if (usage == DeclUsage::PSize) value[0] = 1.0f;
}

const IoRegister* PreparedProgram::FindInput(DeclUsage usage, int usageIndex) const {
  for (const IoRegister& io : inputs_)
    if (io.kind == IoKind::Semantic && io.usage == usage && io.usageIndex == usageIndex) return &io;
  return nullptr;
}

const IoRegister* PreparedProgram::FindOutput(DeclUsage usage, int usageIndex) const {
  for (const IoRegister& io : outputs_)
    if (io.kind == IoKind::Semantic && io.usage == usage && io.usageIndex == usageIndex) return &io;
  return nullptr;
}

const IoRegister* PreparedProgram::FindInput(IoKind kind) const {
  for (const IoRegister& io : inputs_)
    if (io.kind == kind) return &io;
  return nullptr;
}

TextureType PreparedProgram::SamplerType(int sampler) const {
  if (sampler < 0 || sampler >= kMaxSamplers) return TextureType::Unknown;
  return samplerTypes_[sampler];
}

}  // namespace lantern::shader
