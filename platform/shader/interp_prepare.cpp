// shader/interp_prepare.cpp — turns a decoded Program into the interpreter's
// executable form: every operand resolved to a register slot of the execution
// context, every register number checked against its file, constants gathered,
// inputs and outputs listed by declaration usage.
//
// Owns PrepareProgram and the PreparedProgram lookups. Needs program.h only.
// Does not run anything (interp_exec.cpp) or sample (interp_texture.cpp).
#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "shader/interp_internal.h"
#include "shader/native.h"

namespace lantern::shader {

using detail::Dst;
using detail::Instr;
using detail::Arg;
using detail::Flow;
using detail::Op;
using detail::OpRow;
using detail::Result;
using detail::Shape;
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
        if (s == 1) rows = MatrixRows(in);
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
      if (files.model < 200) {
        // ps 1.x: t# are registers that texture instructions write; the
        // coordinate sets they read take the misc slots, one per stage.
        files.misc = 8;
        files.floatConsts = 8;
      }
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

  static int MatrixRows(const Instruction& in) {
    const detail::OpRow* row = detail::RowFor(in.opcode, in.texLdKind);
    return row ? row->rows : 1;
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
    if (!files.vertex && files.model < 200) {
      switch (m) {
        case SourceModifier::Bias: return SrcMod::Bias;
        case SourceModifier::BiasNeg: return SrcMod::BiasNeg;
        case SourceModifier::Sign: return SrcMod::Sign;
        case SourceModifier::SignNeg: return SrcMod::SignNeg;
        case SourceModifier::Comp: return SrcMod::Comp;
        case SourceModifier::X2: return SrcMod::X2;
        case SourceModifier::X2Neg: return SrcMod::X2Neg;
        default: break;
      }
    }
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
    const bool ps1 = !files.vertex && files.model < 200;
    if (d.shift != 0 && !ps1) Fail("result shift is not one of shader model 2.0 and later");
    out.scale = std::ldexp(1.0f, std::clamp<int>(d.shift, -3, 3));
    if (d.type == RegisterType::Addr && !files.vertex && !ps1) Fail("t# registers cannot be written");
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

// >>steps of preparing

// The steps of PrepareProgram, in order, each adding to what the ones before
// built. A step that finds the program unfit throws Failure (through Fail).
class Builder {
 public:
  explicit Builder(const Program& program) : program_(program), prep_(program), model_(program.ModelNumber()) {}

  Preparer& prep() { return prep_; }
  int index = 0;  // the instruction a failure is reported at
  std::vector<IoRegister> inputs, outputs;
  TextureType samplerTypes[kMaxSamplers] = {};
  bool usesTexKill = false;
  std::shared_ptr<PreparedCode> code = std::make_shared<PreparedCode>();

  // >>declarations: inputs, samplers, vs_3_0 outputs
  void Declarations() {
    const Files& f = prep_.files;
    for (const Declaration& d : program_.declarations) {
      const RegisterType t = d.reg.type;
      if (t == RegisterType::Sampler) {
        if (d.reg.index >= f.samplers) prep_.Fail("sampler s" + std::to_string(d.reg.index) + " is past the samplers");
        samplerTypes[d.reg.index] = d.textureType;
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
      int slot = prep_.LaneSlot(t, d.reg.index, count, name);
      if (slot < 0) prep_.Fail("declared register " + std::string(name) + std::to_string(d.reg.index) + " is past its file");
      io.storage = static_cast<uint16_t>(slot);
      const bool isInput = t == RegisterType::Input || t == RegisterType::MiscType ||
                           (t == RegisterType::Addr && program_.stage == Stage::Pixel);
      if (isInput) {
        if (program_.stage == Stage::Pixel && model_ < 300) {
          io.usage = t == RegisterType::Input ? DeclUsage::Color : DeclUsage::TexCoord;
          io.usageIndex = static_cast<uint8_t>(d.reg.index);
        }
        if (t == RegisterType::MiscType) {
          io.kind = d.reg.index == 0 ? IoKind::ScreenPosition : IoKind::Face;
          io.usage = DeclUsage::Position;
          io.usageIndex = 0;
        }
        inputs.push_back(io);
      } else if (t == RegisterType::TexCrdOut && program_.stage == Stage::Vertex && model_ >= 300) {
        outputs.push_back(io);
      }
    }
  }

  // >>definitions
  void Definitions() {
    for (const FloatDefinition& d : program_.floatDefinitions) {
      if (d.index >= prep_.files.floatConsts) prep_.Fail("def c" + std::to_string(d.index) + " is past the float constants");
      code->floatDefs.push_back({d.index, d.value});
    }
    for (const IntDefinition& d : program_.intDefinitions) {
      if (d.index >= detail::kIntConstCount) prep_.Fail("defi i" + std::to_string(d.index) + " is past the integer constants");
      code->intDefs.push_back({d.index, d.value});
    }
    for (const BoolDefinition& d : program_.boolDefinitions) {
      if (d.index >= detail::kBoolConstCount) prep_.Fail("defb b" + std::to_string(d.index) + " is past the boolean constants");
      code->boolDefs.push_back({d.index, d.value});
    }
  }

  // >>instructions
  void Instructions() {
    const int count = static_cast<int>(program_.instructions.size());
    code->mainEnd = count;
    written_.assign(static_cast<std::size_t>(prep_.files.splatBase), 0);
    zeroSlot_.assign(written_.size(), 0);
    for (index = 0; index < count; ++index) {
      const Instruction& src = program_.instructions[static_cast<std::size_t>(index)];
      const OpRow* row = detail::RowFor(src.opcode, src.texLdKind);
      // vs 1.x writes a0 with mov, which floors: the mova operation in its 1.x form.
      const bool model1 = model_ < 200;
      const bool ps1 = model1 && !prep_.files.vertex;
      if (model1 && prep_.files.vertex && src.opcode == Opcode::Mov && src.hasDestination &&
          src.dst.type == RegisterType::Addr)
        row = &RowOf(Op::Mova);
      if (ps1 && (src.opcode == Opcode::Tex || src.opcode == Opcode::TexKill)) row = nullptr;
      if (!ps1 && row != nullptr && row->op >= Op::TexCoord) row = nullptr;  // ps 1.x only
      const bool addressing = row != nullptr && row->op >= Op::TexReg2AR && row->op <= Op::TexM3x3VSpec;
      Instr in;
      if (ps1 && src.opcode == Opcode::Phase) row = &RowOf(Op::Nop);  // ps_1_4: the alpha it may lose is kept
      if (ps1 && (src.opcode == Opcode::Tex || src.opcode == Opcode::TexCoord || src.opcode == Opcode::TexKill ||
                  src.opcode == Opcode::TexBem || src.opcode == Opcode::TexBemL || src.opcode == Opcode::TexDepth ||
                  addressing)) {
        in = Ps1Texture(src);
        row = &RowOf(in.op);
      } else {
        if (row == nullptr)
          prep_.Fail(std::string("opcode ") + std::string(OpcodeName(src.opcode)) + " (" +
                     std::to_string(static_cast<int>(src.opcode)) + ") is not run by the interpreter");
        in = Translate(src, *row);
        if (in.op == Op::Bem) {  // the bump matrix of the stage the destination names
          if (src.dst.index >= 6) prep_.Fail("bem writes no stage r0-r5");
          in.sampler = static_cast<uint8_t>(src.dst.index);
        }
      }
      in.model1 = ps1 || (model1 && (in.op == Op::Mova || in.op == Op::ExpP || in.op == Op::LogP));
      if (ps1) {
        if (in.dst.scale != 1.0f) in.direct = false;  // the shift is applied on the way to the register
        for (int s = 0; s < in.srcCount; ++s) {
          const Src& so = in.src[s];
          const int v = so.slot - prep_.files.inputBase;
          if (so.kind == SrcKind::Lanes && v >= 0 && v < prep_.files.inputs) colourRead_[v] = true;
        }
      }
      TrackRegisterUse(in, *row);
      TrackBlocks(*row);
      code->code.push_back(in);
    }
    if (model_ < 200 && !prep_.files.vertex) Ps1Pairs();
  }

  // ps 1.1-1.3 texture instructions: t(m) names the stage, its sampler and its
  // coordinate set at once (tex samples the set, texcoord copies it clamped,
  // texkill tests its x, y, z).
  Instr Ps1Texture(const Instruction& src) {
    if (model_ >= 104) return Ps14Texture(src);
    const Files& f = prep_.files;
    const int m = src.dst.index;
    if (src.dst.type != RegisterType::Addr || m >= f.textures) prep_.Fail("a texture instruction names no stage t0-t7");
    Instr in;
    Src coord;
    coord.slot = static_cast<uint16_t>(f.miscBase + m);
    coord.needMask = kMaskX | kMaskY | kMaskZ;
    in.src[0] = coord;
    in.srcCount = 1;
    coordUsed_[m] = true;
    if (src.opcode == Opcode::TexKill) {
      in.op = Op::TexKill;
      usesTexKill = true;
      return in;
    }
    in.hasDst = true;
    in.dst = prep_.Destination(src.dst);
    if (src.opcode == Opcode::TexCoord) {
      in.op = Op::TexCoord;
      return in;
    }
    if (const OpRow* row = detail::RowFor(src.opcode, TexLdKind::Plain);
        row != nullptr && row->op >= Op::TexReg2AR && row->op <= Op::TexM3x3VSpec) {
      // t(m), t(n): src 0 t(n), src 1 the set, src 2 and 3 the pad registers t(m-1), t(m-2).
      if (src.sourceCount < 1 || src.src[0].type != RegisterType::Addr || src.src[0].index >= m)
        prep_.Fail(std::string(OpcodeName(src.opcode)) + " reads the result of an earlier stage");
      in.op = row->op;
      in.src[1] = coord;
      in.src[0] = prep_.Source(src.src[0], 1);
      in.src[0].needMask = kMaskAll;
      const bool m3x2 = in.op == Op::TexM3x2Tex || in.op == Op::TexM3x2Depth;
      const bool m3x3 = in.op == Op::TexM3x3Tex || in.op == Op::TexM3x3 || in.op == Op::TexM3x3Spec ||
                        in.op == Op::TexM3x3VSpec;
      if ((m3x2 && m < 1) || (m3x3 && m < 2)) prep_.Fail(std::string(OpcodeName(src.opcode)) + " needs the pads before it");
      in.srcCount = 2;
      if (m3x2 || m3x3) {
        in.src[2].slot = static_cast<uint16_t>(f.textureBase + m - 1);
        in.src[2].needMask = kMaskX;
        in.srcCount = 3;
      }
      if (m3x3) {
        in.src[3].slot = static_cast<uint16_t>(f.textureBase + m - 2);
        in.src[3].needMask = kMaskX;
        in.srcCount = 4;
      }
      if (in.op == Op::TexM3x2Depth) {  // writes the pixel's depth, not t(m)
        in.dst = Dst{};
        in.dst.slot = static_cast<uint16_t>(f.depthBase);
        in.dst.mask = kMaskX;
      }
      if (in.op == Op::TexM3x3Spec) {
        if (src.sourceCount < 2 || !IsConst(src.src[1].type)) prep_.Fail("texm3x3spec takes its eye vector from c#");
        in.eye = prep_.Source(src.src[1], 1);
        in.eye.needMask = kMaskX | kMaskY | kMaskZ;
      }
      if (in.op == Op::TexM3x3VSpec) {  // the eye vector: w of the three sets
        in.src[1].needMask = kMaskAll;
        coordUsed_[m - 1] = coordUsed_[m - 2] = true;
      }
      in.sampler = static_cast<uint8_t>(m);
      return in;
    }
    if (src.opcode == Opcode::TexBem || src.opcode == Opcode::TexBemL) {
      const bool luminance = src.opcode == Opcode::TexBemL;
      if (src.sourceCount < 1 || src.src[0].type != RegisterType::Addr || src.src[0].index >= m)
        prep_.Fail(std::string(luminance ? "texbeml" : "texbem") + " reads the result of an earlier stage");
      in.op = luminance ? Op::TexBemL : Op::TexBem;
      in.src[1] = coord;
      in.src[1].needMask = kMaskAll;
      in.src[0] = prep_.Source(src.src[0], 1);
      in.src[0].needMask = luminance ? kMaskX | kMaskY | kMaskZ : kMaskX | kMaskY;
      in.srcCount = 2;
      in.sampler = static_cast<uint8_t>(m);
      in.projectable = true;
      return in;
    }
    in.op = Op::TexLd;
    in.projectable = true;
    in.src[0].needMask = kMaskAll;  // w: the divisor when the stage projects
    in.src[1].kind = SrcKind::Sampler;
    in.src[1].slot = static_cast<uint16_t>(m);
    in.srcCount = 2;
    in.sampler = static_cast<uint8_t>(m);
    in.samplerType = TextureType::Unknown;  // the texture bound decides
    return in;
  }

  // ps_1_4 texture instructions: the destination r(m) names the stage; t(n)
  // are coordinate sets, read only here. texcrd copies a set (no clamp),
  // texld samples stage m at a set or at r(n), texkill tests x, y, z of a set
  // or of r(n), texdepth r5 sets the pixel's depth.
  Instr Ps14Texture(const Instruction& src) {
    const Files& f = prep_.files;
    Instr in;
    // _dz / _dw divide x and y by the channel in the z or w slot of the swizzle.
    auto projective = [](const Source& s) {
      return s.modifier == SourceModifier::Dz ? SrcMod::Dz : s.modifier == SourceModifier::Dw ? SrcMod::Dw : SrcMod::None;
    };
    auto coordinate = [&](const Source& s) {
      if (s.type == RegisterType::Addr) {
        if (s.index >= 8) prep_.Fail("t" + std::to_string(s.index) + " is past the coordinate sets");
        Src c;
        c.slot = static_cast<uint16_t>(f.miscBase + s.index);
        for (int k = 0; k < 4; ++k) c.swz[k] = (s.swizzle >> (2 * k)) & 3;
        c.mod = projective(s);
        coordUsed_[s.index] = true;
        return c;
      }
      if (projective(s) == SrcMod::None) return prep_.Source(s, 1);
      Source plain = s;
      plain.modifier = SourceModifier::None;
      Src c = prep_.Source(plain, 1);
      c.mod = projective(s);
      return c;
    };
    // Channels a texld / texcrd reads of its source: those it needs, and a divisor.
    auto reads = [](const Src& c, uint8_t need) {
      if (c.mod == SrcMod::Dz) return static_cast<uint8_t>(kMaskX | kMaskY | kMaskZ);
      if (c.mod == SrcMod::Dw) return static_cast<uint8_t>(kMaskX | kMaskY | kMaskW);
      return need;
    };
    if (src.opcode == Opcode::TexKill || src.opcode == Opcode::TexDepth) {
      Source tested;
      tested.type = src.dst.type;
      tested.index = src.dst.index;
      in.src[0] = coordinate(tested);
      in.srcCount = 1;
      if (src.opcode == Opcode::TexKill) {
        in.op = Op::TexKill;
        in.src[0].needMask = kMaskX | kMaskY | kMaskZ;
        usesTexKill = true;
        return in;
      }
      in.op = Op::TexDepth;
      in.src[0].needMask = kMaskX | kMaskY;
      in.hasDst = true;
      in.dst.slot = static_cast<uint16_t>(f.depthBase);
      in.dst.mask = kMaskX;
      return in;
    }
    if (src.sourceCount < 1 || !src.hasDestination || src.dst.type != RegisterType::Temp)
      prep_.Fail("a ps_1_4 texture instruction writes a temporary from one source");
    in.hasDst = true;
    in.dst = prep_.Destination(src.dst);
    in.src[0] = coordinate(src.src[0]);
    in.src[0].needMask = reads(in.src[0], kMaskAll);
    in.srcCount = 1;
    if (src.opcode == Opcode::TexCoord) {  // texcrd
      in.op = Op::Mov;
      in.src[0].needMask = reads(in.src[0], in.dst.mask);
      return in;
    }
    in.op = Op::TexLd;
    const int m = src.dst.index;
    if (m >= 6) prep_.Fail("a ps_1_4 texture instruction names no stage r0-r5");
    in.src[1].kind = SrcKind::Sampler;
    in.src[1].slot = static_cast<uint16_t>(m);
    in.srcCount = 2;
    in.sampler = static_cast<uint8_t>(m);
    in.samplerType = TextureType::Unknown;
    return in;
  }

  // A co-issued pair runs as one step: both halves read their sources before
  // either writes. Run in stream order that is the same unless the second
  // reads what the first writes; then the second runs first, which is the
  // same unless the first also reads what the second writes.
  void Ps1Pairs() {
    auto reads = [](const Instr& in, const Instr& writer) {
      if (!writer.hasDst) return false;
      for (int s = 0; s < in.srcCount; ++s) {
        const Src& so = in.src[s];
        if (so.kind != SrcKind::Lanes || so.slot != writer.dst.slot) continue;
        for (int c = 0; c < 4; ++c)
          if ((so.needMask & (1 << c)) && (writer.dst.mask & (1 << so.swz[c]))) return true;
      }
      return false;
    };
    auto& list = code->code;
    for (std::size_t i = 1; i < list.size(); ++i) {
      if (!program_.instructions[i].coissue) continue;
      Instr& first = list[i - 1];
      Instr& second = list[i];
      if (!reads(second, first)) continue;
      if (reads(first, second)) {
        index = static_cast<int>(i);
        prep_.Fail("the halves of a co-issued pair read each other's results");
      }
      std::swap(first, second);
    }
  }

  // >>legacy outputs, by what the program writes
  void LegacyOutputs() {
    const Files& f = prep_.files;
    if (f.vertex && model_ >= 300) return;
    auto add = [&](RegisterType t, int idx, int slot, DeclUsage usage, int usageIndex) {
      if (!outputsWritten_[slot]) return;
      IoRegister io;
      io.type = t;
      io.index = static_cast<uint16_t>(idx);
      io.usage = usage;
      io.usageIndex = static_cast<uint8_t>(usageIndex);
      io.mask = outputsWritten_[slot];
      io.storage = static_cast<uint16_t>(slot);
      outputs.push_back(io);
    };
    if (f.vertex) {
      add(RegisterType::RastOut, 0, f.rastBase, DeclUsage::Position, 0);
      add(RegisterType::RastOut, 1, f.rastBase + 1, DeclUsage::Fog, 0);
      add(RegisterType::RastOut, 2, f.rastBase + 2, DeclUsage::PSize, 0);
      for (int i = 0; i < 2; ++i) add(RegisterType::AttrOut, i, f.attrBase + i, DeclUsage::Color, i);
      for (int i = 0; i < 8; ++i) add(RegisterType::TexCrdOut, i, f.texcrdBase + i, DeclUsage::TexCoord, i);
    } else if (model_ < 200) {
      // ps 1.x: the colour is r0 at the end, its components never written 0;
      // the inputs are the colours and coordinate sets the program reads.
      IoRegister r0;
      r0.type = RegisterType::Temp;
      r0.usage = DeclUsage::Color;
      r0.storage = static_cast<uint16_t>(f.tempBase);
      outputs.push_back(r0);
      if (written_[static_cast<std::size_t>(f.tempBase)] != kMaskAll) zeroSlot_[static_cast<std::size_t>(f.tempBase)] = 1;
      add(RegisterType::DepthOut, 0, f.depthBase, DeclUsage::Depth, 0);  // texdepth
      auto input = [&](RegisterType type, int n, DeclUsage usage, int slot) {
        IoRegister io;
        io.type = type;
        io.index = static_cast<uint16_t>(n);
        io.usage = usage;
        io.usageIndex = static_cast<uint8_t>(n);
        io.storage = static_cast<uint16_t>(slot);
        inputs.push_back(io);
      };
      for (int v = 0; v < 2; ++v) {
        if (!colourRead_[v]) continue;
        input(RegisterType::Input, v, DeclUsage::Color, f.inputBase + v);
        code->saturateSlots.push_back(static_cast<uint16_t>(f.inputBase + v));
      }
      for (int m = 0; m < 8; ++m)
        if (coordUsed_[m]) input(RegisterType::Addr, m, DeclUsage::TexCoord, f.miscBase + m);
      code->clampConstants = true;
    } else {
      for (int i = 0; i < 4; ++i) add(RegisterType::ColorOut, i, f.colorBase + i, DeclUsage::Color, i);
      add(RegisterType::DepthOut, 0, f.depthBase, DeclUsage::Depth, 0);
    }
  }

  // >>storage: slots, what each run zeroes, the flow-control stack
  void Storage() {
    const Files& f = prep_.files;
    code->slotCount = f.splatBase + static_cast<int>(prep_.splat.size());
    code->addrSlot = f.addrSlot;
    code->predSlot = f.predSlot;
    code->floatConstCount = f.floatConsts;
    code->splatBase = f.splatBase;
    code->splatSource = prep_.splat;
    for (int s = f.inputBase; s < f.miscBase + f.misc; ++s) code->inputSlots.push_back(static_cast<uint16_t>(s));
    // Temporaries, a0 and p0 read before written, and pixel outputs not
    // surely written whole, start each run at 0; vertex outputs not surely
    // written whole at what Direct3D 9 passes on for unwritten ones. An output
    // slot no listed output names is never read: it is left as it is.
    const int outputsBegin = f.miscBase + f.misc;
    for (int slot = 0; slot < f.splatBase; ++slot) {
      const bool input = slot >= f.inputBase && slot < outputsBegin;
      const bool output = slot >= outputsBegin && slot < f.addrSlot;
      if (input) continue;
      const bool whole = written_[static_cast<std::size_t>(slot)] == kMaskAll;
      const bool listed = output && std::any_of(outputs.begin(), outputs.end(),
                                                [&](const IoRegister& io) { return io.storage == slot; });
      if (output && !listed) continue;
      if (output && f.vertex && !whole) {
        const auto unwritten = static_cast<uint8_t>(kMaskAll & ~written_[static_cast<std::size_t>(slot)]);
        code->outputFills.push_back({static_cast<uint16_t>(slot), unwritten, Unwritten(slot)});
      } else if (zeroSlot_[static_cast<std::size_t>(slot)] || (output && !whole)) {
        code->zeroSlots.push_back(static_cast<uint16_t>(slot));
      }
    }
    // If, loop and call frames: nesting of one body, for each call level.
    code->stackDepth = (maxDepth_ + 2) * (detail::kMaxCallDepth + 1) + 2;
  }

  // >>liveness: results nobody reads are not computed
  // Every output component is read at the end of a run. Pixel shader model 1
  // (co-issued pairs, its texture forms) is left as it is. Runs after Storage:
  // the slots zeroed and the outputs filled per run are those of the whole
  // program (a dropped write leaves nothing read unwritten: nothing read it).
  void Liveness() {
    const Files& f = prep_.files;
    if ((model_ < 200 && !f.vertex) || !detail::DeadCodeRemovalInUse()) return;
    std::vector<uint8_t> atEnd(static_cast<std::size_t>(f.splatBase), 0);
    for (int slot = f.miscBase + f.misc; slot < f.addrSlot; ++slot) atEnd[static_cast<std::size_t>(slot)] = kMaskAll;
    LeaveOutUnread(*code, atEnd);
  }

  // Leaves out of `code` the results nothing reads when the components
  // `atEnd` (per lane slot) are read after the run: an instruction writing
  // none of its live components is dropped, one writing some of them writes
  // only those. Each lane is followed along its own path (a lane's writes
  // under an execution mask are its own): a backward fixed point over the
  // blocks, loops taking their bodies again until nothing more is live. Where
  // the blocks do not nest as their links say, or a pixel's quad neighbours
  // are read (derivatives, gradients of samples) while lanes may part ways
  // (if_comp, if p0, break_comp, breakp, callnz p0), flow control, labels,
  // predicated writes and writes to o[a0]/o[aL] are barriers instead where
  // every component counts as read. The return of a subroutine reads
  // everything.
  static void LeaveOutUnread(PreparedCode& code, const std::vector<uint8_t>& atEnd) {
    std::vector<Instr>& list = code.code;
    const int count = static_cast<int>(list.size());
    const int mainEnd = std::clamp(code.mainEnd, 0, count);
    const int laneSlots = static_cast<int>(atEnd.size());
    const auto width = static_cast<std::size_t>(laneSlots);
    // The ret that ends the main program ends the run when it is outside every block.
    int depth = 0;
    for (int i = 0; i + 1 < mainEnd; ++i) {
      const Flow flow = RowOf(list[static_cast<std::size_t>(i)].op).flow;
      if (flow == Flow::Open) ++depth;
      if (flow == Flow::EndIf || flow == Flow::EndLoop) depth = std::max(0, depth - 1);
    }
    const int mainRet = mainEnd > 0 && list[static_cast<std::size_t>(mainEnd - 1)].op == Op::Ret && depth == 0
                            ? mainEnd - 1
                            : -1;
    // Live components before each instruction; row `count` is the end of the
    // code (of a subroutine when the main program ends before it).
    bool paths = Structured(code) && static_cast<std::size_t>(count) * width <= kLivenessCells;
    std::vector<uint8_t> before;
    const std::vector<uint8_t> all(width, kMaskAll);
    std::vector<uint8_t> live(width);
    auto row = [&](int at) { return before.data() + static_cast<std::size_t>(at) * width; };
    // What is live after instruction i: the union of what its successors read.
    auto after = [&](int i) {
      const Instr& in = list[static_cast<std::size_t>(i)];
      const Flow flow = RowOf(in.op).flow;
      auto join = [&](int at) {
        const uint8_t* r = at >= 0 && at <= count ? row(at) : all.data();
        for (std::size_t k = 0; k < width; ++k) live[k] |= r[k];
      };
      std::fill(live.begin(), live.end(), 0);
      if (flow == Flow::Ret) {
        live = i == mainRet ? atEnd : all;  // the end of the run, or a subroutine's return
        return;
      }
      if (!paths) {
        join(i + 1);
        return;
      }
      switch (flow) {
        case Flow::Open:
          join(i + 1);
          if (in.op == Op::Loop || in.op == Op::Rep) join(in.endAt + 1);  // no iteration
          else join(in.elseAt >= 0 ? in.elseAt + 1 : in.endAt);
          break;
        case Flow::Else: join(in.endAt); break;
        case Flow::EndLoop: join(in.startAt + 1); join(i + 1); break;
        case Flow::Break:
          join(in.endAt + 1);
          if (in.op != Op::Break) join(i + 1);
          break;
        case Flow::Call: join(std::min(in.targetAt, count)); join(i + 1); break;  // calls past the depth are not made
        default: join(i + 1); break;
      }
    };
    auto solve = [&] {
      before.assign((static_cast<std::size_t>(count) + 1) * width, 0);
      std::copy(atEnd.begin(), atEnd.end(), row(count));
      if (mainEnd < count) std::fill_n(row(count), width, kMaskAll);
      for (int pass = 0; pass < kLivenessPasses; ++pass) {
        bool changed = false;
        for (int i = count; i-- > 0;) {
          after(i);
          Transfer(code, i, paths, live, nullptr);
          uint8_t* r = row(i);
          if (std::equal(live.begin(), live.end(), r)) continue;
          std::copy(live.begin(), live.end(), r);
          changed = true;
        }
        if (!changed || !paths) return true;
      }
      return false;
    };
    if (!solve()) {  // not settled within the passes
      paths = false;
      solve();
    }
    std::vector<uint8_t> keep(list.size(), 1);
    for (int i = 0; i < count; ++i) {
      after(i);
      keep[static_cast<std::size_t>(i)] = Transfer(code, i, paths, live, &code) ? 1 : 0;
    }
    // Links to instructions move with what is dropped before them.
    std::vector<int32_t> moved(static_cast<std::size_t>(count) + 1, 0);
    int kept = 0;
    for (int i = 0; i < count; ++i) {
      moved[static_cast<std::size_t>(i)] = kept;
      if (keep[static_cast<std::size_t>(i)]) list[static_cast<std::size_t>(kept++)] = list[static_cast<std::size_t>(i)];
    }
    moved[static_cast<std::size_t>(count)] = kept;
    list.resize(static_cast<std::size_t>(kept));
    auto move = [&](int32_t& at) {
      if (at >= 0 && at <= count) at = moved[static_cast<std::size_t>(at)];
    };
    for (Instr& in : list) {
      move(in.elseAt);
      move(in.endAt);
      move(in.startAt);
      move(in.targetAt);
    }
    code.mainEnd = moved[static_cast<std::size_t>(mainEnd)];
  }

  // The components of each lane slot some instruction reads.
  static std::vector<uint8_t> SlotsRead(const PreparedCode& code) {
    std::vector<uint8_t> read(static_cast<std::size_t>(code.splatBase), 0);
    for (const Instr& in : code.code)
      ForEachRead(code, in, [&](int s) { return in.src[s].needMask; }, [&](int slot, uint8_t comps) {
        if (slot >= 0 && slot < code.splatBase) read[static_cast<std::size_t>(slot)] |= comps;
      });
    return read;
  }

 private:
  // Bounds on the work of LeaveOutUnread for any program: live components kept
  // (instructions x slots; a program of 4,096 instructions and 256 slots), and
  // passes over the program (a few more than loops nest deep);
  // past them it falls back to barriers, one pass.
  static constexpr std::size_t kLivenessCells = std::size_t{1} << 20;
  static constexpr int kLivenessPasses = 32;

  // Turns what is live after instruction i (`live`) into what is live before
  // it. Returns false when the instruction is dead. With `apply`, drops
  // nothing but narrows the instruction to its live components and counts what
  // is left out.
  static bool Transfer(const PreparedCode& code, int i, bool paths, std::vector<uint8_t>& live, PreparedCode* apply) {
    const Instr& in = code.code[static_cast<std::size_t>(i)];
    const OpRow& row = RowOf(in.op);
    const int laneSlots = static_cast<int>(live.size());
    const bool barrier = row.flow != Flow::None || in.op == Op::Nop || in.predicated || (in.hasDst && in.dst.rel);
    if (!paths && barrier) {  // every component counts as read
      if (row.flow != Flow::Ret) std::fill(live.begin(), live.end(), kMaskAll);  // a ret: as after() says
      return true;
    }
    uint8_t mask = in.dst.mask;
    const bool result = in.hasDst && row.result != Result::Tested && !in.dst.rel && in.dst.slot < laneSlots;
    if (result) {
      uint8_t& slotLive = live[in.dst.slot];
      const auto wanted = static_cast<uint8_t>(mask & slotLive);
      if (wanted == 0) {
        if (apply) {
          ++apply->deadInstructions;
          apply->deadComponents += std::popcount(static_cast<unsigned>(mask));
        }
        return false;
      }
      if (!in.predicated) slotLive &= static_cast<uint8_t>(~Overwritten(in, row, wanted));
      if (wanted != mask && apply) {
        Instr& narrowed = apply->code[static_cast<std::size_t>(i)];
        apply->deadComponents += std::popcount(static_cast<unsigned>(mask ^ wanted));
        narrowed.dst.mask = wanted;
        for (int s = 0; s < in.srcCount; ++s)
          narrowed.src[s].needMask = detail::ChannelsRead(row.reads[static_cast<std::size_t>(s)], wanted);
        narrowed.direct = DirectWriteSafe(narrowed, row);
      }
      mask = wanted;
    }
    auto need = [&](int s) {
      return result ? detail::ChannelsRead(row.reads[static_cast<std::size_t>(s)], mask) : in.src[s].needMask;
    };
    ForEachRead(code, in, need, [&](int slot, uint8_t comps) {
      if (slot >= 0 && slot < laneSlots) live[static_cast<std::size_t>(slot)] |= comps;
    });
    return true;
  }


  // Calls read(slot, components) for what instruction `in` reads of the lane
  // slots, need(s) being the channels it takes of source s.
  template <typename Need, typename Read>
  static void ForEachRead(const PreparedCode& code, const Instr& in, Need need, Read read) {
    const OpRow& row = RowOf(in.op);
    if (in.predicated) read(code.predSlot, kMaskAll);
    if (in.hasDst && in.dst.rel && !in.dst.relLoop) read(code.addrSlot, static_cast<uint8_t>(1 << in.dst.relComp));
    for (int s = 0; s < in.srcCount; ++s) {
      const Src& so = in.src[s];
      const uint8_t channels = need(s);
      if (channels == 0) continue;
      const bool relative = so.kind == SrcKind::ConstRel || so.kind == SrcKind::LanesRel;
      if (relative && !so.relLoop) read(code.addrSlot, static_cast<uint8_t>(1 << so.relComp));  // the index
      if (so.kind == SrcKind::LanesRel)
        for (int r = 0; r < so.rangeCount; ++r) read(so.rangeBase + r, kMaskAll);
      if (so.kind != SrcKind::Lanes) continue;
      uint8_t comps = 0;
      for (int c = 0; c < 4; ++c)
        if (channels & (1 << c)) comps |= static_cast<uint8_t>(1 << so.swz[c]);
      const int rows = s == 1 ? row.rows : 1;
      for (int j = 0; j < rows; ++j) read(so.slot + j, comps);
    }
  }

  // Whether the blocks nest as their links say, every break leaves its
  // innermost loop, every ret closes the main program or a subroutine outside
  // all blocks, calls go to subroutines after the main program, and no
  // pixel's quad neighbours are read where lanes may part ways.
  static bool Structured(const PreparedCode& code) {
    const std::vector<Instr>& list = code.code;
    const int count = static_cast<int>(list.size());
    const int mainEnd = std::clamp(code.mainEnd, 0, count);
    bool quads = false, parting = false;
    std::vector<int> open;
    auto isLoop = [&](int at) {
      const Op op = list[static_cast<std::size_t>(at)].op;
      return op == Op::Loop || op == Op::Rep;
    };
    for (int i = 0; i < count; ++i) {
      const Instr& in = list[static_cast<std::size_t>(i)];
      const bool byPredicate = in.srcCount > 0 && in.src[in.op == Op::CallNz ? 1 : 0].kind == SrcKind::Lanes;
      switch (in.op) {
        case Op::Dsx: case Op::Dsy: case Op::TexLd: case Op::TexLdp: case Op::TexLdb: quads = true; break;
        case Op::Ifc: case Op::Breakc: case Op::Breakp: parting = true; break;
        case Op::If: case Op::CallNz: parting = parting || byPredicate; break;
        default: break;
      }
      switch (RowOf(in.op).flow) {
        case Flow::Open:
          if (in.endAt <= i || in.endAt >= count) return false;
          open.push_back(i);
          break;
        case Flow::Else: {
          if (open.empty() || isLoop(open.back())) return false;
          const Instr& opened = list[static_cast<std::size_t>(open.back())];
          if (opened.elseAt != i || opened.endAt != in.endAt) return false;
          break;
        }
        case Flow::EndIf: {
          if (open.empty() || isLoop(open.back())) return false;
          const Instr& opened = list[static_cast<std::size_t>(open.back())];
          const bool elsewhere =
              opened.elseAt >= 0 && (opened.elseAt >= i || list[static_cast<std::size_t>(opened.elseAt)].op != Op::Else);
          if (opened.endAt != i || elsewhere) return false;
          open.pop_back();
          break;
        }
        case Flow::EndLoop:
          if (open.empty() || !isLoop(open.back()) || list[static_cast<std::size_t>(open.back())].endAt != i ||
              in.startAt != open.back())
            return false;
          open.pop_back();
          break;
        case Flow::Break: {
          auto loop = std::find_if(open.rbegin(), open.rend(), isLoop);
          if (loop == open.rend() || in.startAt != *loop || in.endAt != list[static_cast<std::size_t>(*loop)].endAt)
            return false;
          break;
        }
        case Flow::Call:
          if (in.targetAt < mainEnd) return false;
          if (in.targetAt < count && list[static_cast<std::size_t>(in.targetAt)].op != Op::Nop) return false;
          break;
        case Flow::Ret:
          if (!open.empty()) return false;
          break;
        case Flow::None: break;
      }
      if (i + 1 == mainEnd && !open.empty()) return false;
    }
    return open.empty() && !(quads && parting);
  }
  // The components an instruction surely replaces in every lane: its
  // destination's, for operations known to write every component they are
  // given; fewer for those that write some only (crs, sincos, matrices); none
  // for the rest, so nothing written before them is taken as dead.
  static uint8_t Overwritten(const Instr& in, const OpRow& row, uint8_t mask) {
    switch (in.op) {
      case Op::Crs: return mask & (kMaskX | kMaskY | kMaskZ);
      case Op::SinCos: return mask & (kMaskX | kMaskY);
      case Op::M4x4: case Op::M4x3: case Op::M3x4: case Op::M3x3: case Op::M3x2:
        return static_cast<uint8_t>(mask & ((1 << row.rows) - 1));
      case Op::Lit: case Op::Dst: case Op::Dsx: case Op::Dsy:
      case Op::TexLd: case Op::TexLdp: case Op::TexLdb: case Op::TexLdl: case Op::TexLdd:
        return mask;
      default: break;
    }
    if (row.shape == Shape::Componentwise || row.shape == Shape::Scalar || row.shape == Shape::Scaled) return mask;
    return 0;
  }

  // One instruction in executable form: links, operands, their checks, the channels read.
  Instr Translate(const Instruction& src, const OpRow& row) {
    Instr in;
    in.op = row.op;
    in.cmp = src.comparison;
    in.elseAt = src.elseAt;
    in.endAt = src.endAt;
    in.startAt = src.startAt;
    in.targetAt = src.targetAt;
    CheckLinks(in, row.flow);
    in.srcCount = static_cast<uint8_t>(std::min<int>(src.sourceCount, 4));
    if (row.op == Op::Nop) in.srcCount = 0;  // label l#: only a jump target
    Operands(src, row, in);
    CheckOperands(in, row);
    if (row.args[1] == Arg::Sampler) {
      in.sampler = static_cast<uint8_t>(in.src[1].slot);
      in.samplerType = samplerTypes[in.sampler];
    }
    for (int s = 0; s < 4; ++s) in.src[s].needMask = detail::ChannelsRead(row.reads[static_cast<std::size_t>(s)], in.dst.mask);
    in.direct = DirectWriteSafe(in, row);
    return in;
  }

  // What Direct3D 9 passes on for a vertex output slot the program does not write.
  std::array<float, 4> Unwritten(int slot) const {
    const Files& f = prep_.files;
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
    for (const IoRegister& io : outputs) {  // vs_3_0: by the declarations of the register
      if (io.storage != slot) continue;
      float v[4];
      UnwrittenOutput(io.usage, io.usageIndex, v);
      for (int c = 0; c < 4; ++c)
        if (io.mask & (1u << c)) value[static_cast<std::size_t>(c)] = v[c];
    }
    return value;
  }

  // Links the executor follows must exist.
  void CheckLinks(const Instr& in, Flow flow) {
    const int count = static_cast<int>(program_.instructions.size());
    auto inRange = [&](int32_t at) { return at >= -1 && at <= count; };
    if (!inRange(in.elseAt) || !inRange(in.endAt) || !inRange(in.startAt) || !inRange(in.targetAt))
      prep_.Fail("flow-control link outside the program");
    switch (flow) {
      case Flow::Open: case Flow::Else:
        if (in.endAt <= index) prep_.Fail("flow control without its end");
        break;
      case Flow::EndLoop:
        if (in.startAt < 0 || in.startAt >= index) prep_.Fail("loop end without its start");
        break;
      case Flow::Break:
        if (in.endAt <= index || in.startAt < 0) prep_.Fail("break outside a loop");
        break;
      case Flow::Call:
        if (in.targetAt < 0) prep_.Fail("call of a missing label");
        break;
      case Flow::None: case Flow::EndIf: case Flow::Ret: break;
    }
  }

  // The destination, the sources and the predicate, resolved to slots.
  void Operands(const Instruction& src, const OpRow& row, Instr& in) {
    in.hasDst = src.hasDestination && row.result != Result::Tested;
    if (row.result == Result::Tested) {
      // The tested register is written as a destination token: read it as a source.
      Source asSource;
      asSource.type = src.dst.type;
      asSource.index = src.dst.index;
      in.src[0] = prep_.Source(asSource, 1);
      in.srcCount = 1;
      in.dst.mask = src.dst.writeMask & kMaskAll;
      usesTexKill = true;
    } else {
      if (src.hasDestination) in.dst = prep_.Destination(src.dst);
      for (int s = 0; s < in.srcCount; ++s) {
        const Arg arg = row.args[static_cast<std::size_t>(s)];
        if (arg == Arg::Label) {
          in.src[s].kind = SrcKind::IntConst;  // unused: targetAt holds the label
        } else if (arg == Arg::LoopReg) {
          in.src[s].kind = SrcKind::LoopValue;
        } else {
          in.src[s] = prep_.Source(src.src[static_cast<std::size_t>(s)], s == 1 ? row.rows : 1);
        }
      }
    }
    if (src.predicated) {
      in.predicated = true;
      in.pred = prep_.Source(src.predicate, 1);
      if (in.pred.kind != SrcKind::Lanes || in.pred.slot != prep_.files.predSlot) prep_.Fail("predicate other than p0");
    }
  }

  // Operand kinds and destinations each operation relies on.
  void CheckOperands(const Instr& in, const OpRow& row) {
    const Files& f = prep_.files;
    const int wanted = SourceCount(row, model_);
    auto fail = [&](int s, const char* what) { prep_.Fail("operand " + std::to_string(s) + " must be " + what); };
    if (in.srcCount >= wanted) {
      for (int s = 0; s < wanted; ++s) {
        const Src& so = in.src[s];
        const Arg arg = row.args[static_cast<std::size_t>(s)];
        if (arg == Arg::Int && so.kind != SrcKind::IntConst) fail(s, "i#");
        if (arg != Arg::Cond && arg != Arg::Pred) continue;
        const bool isPred = so.kind == SrcKind::Lanes && so.slot == f.predSlot;
        if (so.kind != SrcKind::BoolConst && !isPred) prep_.Fail("condition must be b# or p0");
        if (arg == Arg::Pred && !isPred) prep_.Fail(std::string(OpcodeName(row.opcode)) + " needs p0");
      }
    }
    if (in.srcCount < wanted) prep_.Fail("too few operands");
    const bool result = row.result != Result::None && row.result != Result::Tested;
    if (result && !in.hasDst) prep_.Fail("missing destination");
    for (int s = 0; s < wanted; ++s) {
      const Arg arg = row.args[static_cast<std::size_t>(s)];
      const SrcKind k = in.src[s].kind;
      if (arg == Arg::Sampler && k != SrcKind::Sampler) fail(s, "a sampler");
      if (arg == Arg::Float && k != SrcKind::Lanes && k != SrcKind::LanesRel && k != SrcKind::ConstRel &&
          k != SrcKind::LoopValue)
        fail(s, "a float register");
    }
    if (!result) return;
    if (row.result == Result::A0 && in.dst.slot != f.addrSlot) prep_.Fail(std::string(OpcodeName(row.opcode)) + " must write a0");
    if (row.result == Result::P0 && in.dst.slot != f.predSlot) prep_.Fail(std::string(OpcodeName(row.opcode)) + " must write p0");
    if (row.result != Result::A0 && f.vertex && in.dst.slot == f.addrSlot) prep_.Fail("a0 is written only by mova");
  }

  // Can the results go straight into the destination while the sources are read?
  static bool DirectWriteSafe(const Instr& in, const OpRow& row) {
    if (!in.hasDst || in.dst.rel) return false;
    // Each lane reads its sources before writing the same lane: a scalar result
    // is safe whatever it overlaps.
    if (row.shape == Shape::Scalar) return true;
    for (int s = 0; s < in.srcCount; ++s) {
      const Src& src = in.src[s];
      if (src.needMask == 0) continue;
      if (src.kind == SrcKind::LanesRel) {
        if (in.dst.slot >= src.rangeBase && in.dst.slot < src.rangeBase + src.rangeCount) return false;
        continue;
      }
      if (src.kind != SrcKind::Lanes) continue;
      int rows = s == 1 ? row.rows : 1;
      if (in.dst.slot < src.slot || in.dst.slot >= src.slot + rows) continue;
      if (row.shape != Shape::Componentwise && row.shape != Shape::Scaled) return false;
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

  // Slots read before they are surely written get zeroed per run; outputs
  // written are listed.
  void TrackRegisterUse(const Instr& in, const OpRow& row) {
    const Files& f = prep_.files;
    const auto addr = static_cast<std::size_t>(f.addrSlot);
    const auto pred = static_cast<std::size_t>(f.predSlot);
    const int laneSlots = f.splatBase;
    const bool inSub = mainEnded_;
    for (int s = 0; s < in.srcCount; ++s) {
      const Src& so = in.src[s];
      const bool byA0 = (so.kind == SrcKind::ConstRel || so.kind == SrcKind::LanesRel) && !so.relLoop;
      if (byA0 && (inSub || !(written_[addr] & (1 << so.relComp)))) zeroSlot_[addr] = 1;
      if (so.kind != SrcKind::Lanes || so.slot >= laneSlots) continue;
      const int rows = s == 1 ? row.rows : 1;
      uint8_t comps = 0;
      for (int c = 0; c < 4; ++c)
        if (so.needMask & (1 << c)) comps |= static_cast<uint8_t>(1 << so.swz[c]);
      for (int j = 0; j < rows; ++j) {
        const auto r = static_cast<std::size_t>(so.slot + j);
        if (r < written_.size() && (inSub || (comps & ~written_[r]))) zeroSlot_[r] = 1;
      }
    }
    if (in.hasDst && in.dst.rel && !in.dst.relLoop) zeroSlot_[addr] = 1;
    if (in.predicated) zeroSlot_[pred] |= (written_[pred] & 15) != 15;
    if (in.hasDst && !in.dst.rel && depth_ == 0 && !in.predicated && !inSub && in.dst.slot < laneSlots)
      written_[in.dst.slot] |= in.dst.mask;
    if (in.hasDst && in.dst.slot < 64) outputsWritten_[in.dst.slot] |= in.dst.mask;
    if (in.hasDst && in.dst.rel)
      for (int o = 0; o < f.outputCount; ++o) outputsWritten_[f.outputBase + o] |= in.dst.mask;
  }

  // Nesting depth (for the stack) and the end of the main program.
  void TrackBlocks(const OpRow& row) {
    switch (row.flow) {
      case Flow::Open: ++depth_; break;
      case Flow::EndIf: case Flow::EndLoop: depth_ = std::max(0, depth_ - 1); break;
      case Flow::Ret:
        if (!mainEnded_) code->mainEnd = index + 1;
        mainEnded_ = true;
        depth_ = 0;
        break;
      case Flow::None: case Flow::Else: case Flow::Break: case Flow::Call: break;
    }
    maxDepth_ = std::max(maxDepth_, depth_);
  }

  const Program& program_;
  Preparer prep_;
  const int model_;
  int depth_ = 0, maxDepth_ = 0;
  bool mainEnded_ = false;
  // Components of each lane slot surely written so far (outside flow control,
  // unpredicated, in the main program), and the slots read before that.
  std::vector<uint8_t> written_, zeroSlot_;
  uint8_t outputsWritten_[64] = {};
  bool colourRead_[2] = {};  // ps 1.x: v0, v1 read
  bool coordUsed_[8] = {};   // ps 1.x: coordinate sets read by texture instructions
};

bool RunByInterpreter(const Program& program) {
  if (program.major == 1)  // vs_1_0, vs_1_1, ps_1_1 .. ps_1_4
    return program.stage == Stage::Vertex ? program.minor <= 1 : program.minor >= 1 && program.minor <= 4;
  return !(program.major < 2 || program.major > 3 || (program.major == 2 && program.minor > 1) ||
           (program.major == 3 && program.minor != 0));
}

// The components of each input that `code` reads (every one with `all`).
std::vector<uint8_t> InputsRead(const std::vector<IoRegister>& inputs, const PreparedCode& code, bool all) {
  const std::vector<uint8_t> slotsRead = Builder::SlotsRead(code);
  std::vector<uint8_t> read;
  for (const IoRegister& io : inputs)
    read.push_back(all || io.storage >= slotsRead.size() ? io.mask
                                                         : static_cast<uint8_t>(io.mask & slotsRead[io.storage]));
  return read;
}

std::atomic<int> g_deadCodeRemoval{-1};  // -1: as the environment says

}  // namespace

bool detail::DeadCodeRemovalInUse() {
  int use = g_deadCodeRemoval.load(std::memory_order_relaxed);
  if (use < 0) {
    const char* v = std::getenv("LANTERN_SHADER_OPT");
    use = v && std::strcmp(v, "0") == 0 ? 0 : 1;
    g_deadCodeRemoval.store(use, std::memory_order_relaxed);
  }
  return use != 0;
}

void detail::UseDeadCodeRemoval(bool use) { g_deadCodeRemoval.store(use ? 1 : 0); }

const detail::OpRow* detail::RowFor(Opcode opcode, TexLdKind texLd) {
  if (opcode == Opcode::Label) return &RowOf(Op::Nop);  // only a jump target
  const OpRow* plain = nullptr;
  for (const OpRow& row : kOpRows) {
    if (row.opcode != opcode) continue;
    if (row.texLd == texLd) return &row;
    if (row.texLd == TexLdKind::Plain) plain = &row;
  }
  return plain;
}

std::shared_ptr<const PreparedProgram> PrepareProgram(const Program& program, std::string& what) {
  if (!RunByInterpreter(program)) {
    what = "shader model " + program.ProfileName() + " is not run by the interpreter";
    return nullptr;
  }
  Builder build(program);
  try {
    build.prep().Layout();
    const Files& f = build.prep().files;
    if (f.temps > 32) {
      what = std::string("r").append(std::to_string(f.maxTemp)).append(" is past the 32 temporaries");
      return nullptr;
    }
    build.Declarations();
    build.Definitions();
    build.Instructions();
    build.LegacyOutputs();
    build.Storage();
    build.Liveness();
  } catch (const Failure& failure) {
    const int index = build.index;
    what = (index < static_cast<int>(program.instructions.size())
                ? Where(program.instructions[static_cast<std::size_t>(index)], index) + ": "
                : std::string()) +
           failure.what;
    return nullptr;
  }
  auto result = std::make_shared<PreparedProgram>();
  result->stage_ = program.stage;
  result->model_ = program.ModelNumber();
  result->inputs_ = std::move(build.inputs);
  result->outputs_ = std::move(build.outputs);
  std::copy(std::begin(build.samplerTypes), std::end(build.samplerTypes), result->samplerTypes_);
  result->usesTexKill_ = build.usesTexKill;
  result->instructionCount_ = static_cast<int>(build.code->code.size());
  // Gradients from the quad: derivatives, and every sample without its own
  // level or gradients (ps 1.x's sampling texture instructions among them).
  for (const Instr& in : build.code->code) {
    switch (in.op) {
      case Op::Dsx: case Op::Dsy: result->takesDerivatives_ = true; break;
      case Op::TexLd: case Op::TexLdp: case Op::TexLdb: case Op::TexBem: case Op::TexBemL: case Op::TexReg2AR:
      case Op::TexReg2GB: case Op::TexReg2RGB: case Op::TexDP3Tex: case Op::TexM3x2Tex: case Op::TexM3x3Tex:
      case Op::TexM3x3Spec: case Op::TexM3x3VSpec:
        result->gradientSamplers_ |= 1u << (in.sampler % kMaxSamplers);
        break;
      default: break;
    }
  }
  result->needsQuads_ = result->takesDerivatives_ || result->gradientSamplers_ != 0;
  // ps 1.x reads its inputs through texture stages: all of them.
  const bool ps1 = program.stage == Stage::Pixel && result->model_ < 200;
  result->inputsRead_ = InputsRead(result->inputs_, *build.code, ps1);
  // Compiled to native code where the compiler takes it, at once or (a large program) soon on a
  // background worker; until then, or otherwise, the interpreter runs it.
  std::vector<uint16_t> outputSlots;
  for (const IoRegister& io : result->outputs_) outputSlots.push_back(io.storage);
  detail::CompileForLoad(build.code, result->stage_ == Stage::Pixel, std::move(outputSlots));
  result->code_ = build.code;
  return result;
}

// >>variants by the outputs read

struct PreparedProgram::Variants {
  static constexpr std::size_t kMost = 16;  // sets of outputs read kept; for more the program itself
  std::mutex mutex;
  std::vector<std::pair<std::vector<uint8_t>, std::shared_ptr<const PreparedProgram>>> made;
};

PreparedProgram::PreparedProgram() : variants_(std::make_unique<Variants>()) {}
PreparedProgram::~PreparedProgram() = default;

std::shared_ptr<const PreparedProgram> ForOutputsRead(const std::shared_ptr<const PreparedProgram>& program,
                                                      std::span<const uint8_t> read) {
  const bool pixel = program && program->stage_ == Stage::Pixel;
  if (!program || (pixel && program->model_ < 200) || read.size() != program->outputs_.size() ||
      !detail::DeadCodeRemovalInUse())
    return program;
  std::vector<uint8_t> key(read.begin(), read.end());
  bool narrower = false;
  for (std::size_t k = 0; k < key.size(); ++k) {
    key[k] &= program->outputs_[k].mask;
    narrower = narrower || key[k] != program->outputs_[k].mask;
  }
  if (!narrower) return program;
  PreparedProgram::Variants& variants = *program->variants_;
  std::lock_guard<std::mutex> lock(variants.mutex);
  for (const auto& [set, made] : variants.made)
    if (set == key) return made;
  if (variants.made.size() >= PreparedProgram::Variants::kMost) return program;
  auto code = std::make_shared<PreparedCode>(*program->code_);
  code->native = nullptr;
  std::vector<uint8_t> atEnd(static_cast<std::size_t>(code->splatBase), 0);
  for (std::size_t k = 0; k < key.size(); ++k)
    if (program->outputs_[k].storage < atEnd.size()) atEnd[program->outputs_[k].storage] |= key[k];
  Builder::LeaveOutUnread(*code, atEnd);
  auto& fills = code->outputFills;
  for (PreparedCode::OutputFill& fill : fills)
    fill.mask &= fill.slot < atEnd.size() ? atEnd[fill.slot] : kMaskAll;
  fills.erase(std::remove_if(fills.begin(), fills.end(), [](const PreparedCode::OutputFill& f) { return f.mask == 0; }),
              fills.end());
  auto result = std::make_shared<PreparedProgram>();
  result->stage_ = program->stage_;
  result->model_ = program->model_;
  result->inputs_ = program->inputs_;
  result->outputs_ = program->outputs_;
  for (std::size_t k = 0; k < key.size(); ++k) result->outputs_[k].mask = key[k];
  std::copy(std::begin(program->samplerTypes_), std::end(program->samplerTypes_), result->samplerTypes_);
  result->usesTexKill_ = program->usesTexKill_;
  result->needsQuads_ = program->needsQuads_;
  result->takesDerivatives_ = program->takesDerivatives_;
  result->gradientSamplers_ = program->gradientSamplers_;
  result->instructionCount_ = static_cast<int>(code->code.size());
  result->inputsRead_ = InputsRead(result->inputs_, *code, false);
  std::vector<uint16_t> outputSlots;
  for (const IoRegister& io : result->outputs_) outputSlots.push_back(io.storage);
  // As the program itself: at once, or on the background worker when it holds many values (the
  // program may still be waiting there).
  detail::CompileForLoad(code, pixel, std::move(outputSlots));
  result->code_ = code;
  variants.made.emplace_back(std::move(key), result);
  return result;
}

std::shared_ptr<const PreparedProgram> WithoutAlpha(const std::shared_ptr<const PreparedProgram>& pixel) {
  if (!pixel) return pixel;
  std::vector<uint8_t> read;
  for (const IoRegister& out : pixel->Outputs()) {
    const bool colour = out.kind == IoKind::Semantic && out.usage == DeclUsage::Color && out.usageIndex == 0;
    read.push_back(colour ? static_cast<uint8_t>(out.mask & ~kMaskW) : out.mask);
  }
  return ForOutputsRead(pixel, read);
}

std::shared_ptr<const PreparedProgram> ForPixelProgram(const std::shared_ptr<const PreparedProgram>& vertex,
                                                       const PreparedProgram& pixel) {
  if (!vertex) return vertex;
  const std::span<const IoRegister> outputs = vertex->Outputs();
  std::vector<uint8_t> read(outputs.size(), 0);
  for (const IoRegister& in : pixel.Inputs()) {
    if (in.kind != IoKind::Semantic) continue;
    if (const IoRegister* out = vertex->FindOutput(in.usage, in.usageIndex))
      read[static_cast<std::size_t>(out - outputs.data())] |= pixel.ComponentsRead(in);
  }
  if (const IoRegister* out = vertex->FindOutput(DeclUsage::Position, 0))
    read[static_cast<std::size_t>(out - outputs.data())] = kMaskAll;
  return ForOutputsRead(vertex, read);
}

// >>lookups

uint8_t PreparedProgram::ComponentsRead(const IoRegister& input) const {
  for (std::size_t k = 0; k < inputs_.size() && k < inputsRead_.size(); ++k)
    if (&inputs_[k] == &input) return inputsRead_[k];
  return input.mask;
}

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
