// shader/opcode_table.cpp — the opcode table (bytecode reference §5).
#include "shader/opcode_table.h"

#include <array>

namespace lantern::shader {
namespace {

constexpr int8_t N = -1;  // not in this model
using F = OperandForm;
using O = Opcode;

// Slots per column: vs_1_x, vs_2_0, vs_2_x, vs_3_0, ps_1_x, ps_2_0, ps_2_x, ps_3_0.
constexpr OpcodeInfo kOpcodes[] = {
    {O::Nop, "nop", F::Standard, false, 0, {1, 1, 1, 1, 0, 1, 1, 1}, 0, 4},                //  0
    {O::Mov, "mov", F::Standard, true, 1, {1, 1, 1, 1, 1, 1, 1, 1}, 0, 4},                 //  1
    {O::Add, "add", F::Standard, true, 2, {1, 1, 1, 1, 1, 1, 1, 1}, 0, 4},                 //  2
    {O::Sub, "sub", F::Standard, true, 2, {1, 1, 1, 1, 1, 1, 1, 1}, 0, 4},                 //  3
    {O::Mad, "mad", F::Standard, true, 3, {1, 1, 1, 1, 1, 1, 1, 1}, 0, 4},                 //  4
    {O::Mul, "mul", F::Standard, true, 2, {1, 1, 1, 1, 1, 1, 1, 1}, 0, 4},                 //  5
    {O::Rcp, "rcp", F::Standard, true, 1, {1, 1, 1, 1, N, 1, 1, 1}, 0, 4},                 //  6
    {O::Rsq, "rsq", F::Standard, true, 1, {1, 1, 1, 1, N, 1, 1, 1}, 0, 4},                 //  7
    {O::Dp3, "dp3", F::Standard, true, 2, {1, 1, 1, 1, 1, 1, 1, 1}, 0, 4},                 //  8
    {O::Dp4, "dp4", F::Standard, true, 2, {1, 1, 1, 1, 1, 1, 1, 1}, 2, 4},                 //  9
    {O::Min, "min", F::Standard, true, 2, {1, 1, 1, 1, N, 1, 1, 1}, 0, 4},                 // 10
    {O::Max, "max", F::Standard, true, 2, {1, 1, 1, 1, N, 1, 1, 1}, 0, 4},                 // 11
    {O::Slt, "slt", F::Standard, true, 2, {1, 1, 1, 1, N, N, N, N}, 0, 4},                 // 12
    {O::Sge, "sge", F::Standard, true, 2, {1, 1, 1, 1, N, N, N, N}, 0, 4},                 // 13
    {O::Exp, "exp", F::Standard, true, 1, {10, 1, 1, 1, N, 1, 1, 1}, 0, 4},                // 14
    {O::Log, "log", F::Standard, true, 1, {10, 1, 1, 1, N, 1, 1, 1}, 0, 4},                // 15
    {O::Lit, "lit", F::Standard, true, 1, {1, 3, 3, 3, N, N, N, N}, 0, 4},                 // 16
    {O::Dst, "dst", F::Standard, true, 2, {1, 1, 1, 1, N, N, N, N}, 0, 4},                 // 17
    {O::Lrp, "lrp", F::Standard, true, 3, {N, 2, 2, 2, 1, 2, 2, 2}, 0, 4},                 // 18
    {O::Frc, "frc", F::Standard, true, 1, {3, 1, 1, 1, N, 1, 1, 1}, 0, 4},                 // 19
    {O::M4x4, "m4x4", F::Standard, true, 2, {4, 4, 4, 4, N, 4, 4, 4}, 0, 4},               // 20
    {O::M4x3, "m4x3", F::Standard, true, 2, {3, 3, 3, 3, N, 3, 3, 3}, 0, 4},               // 21
    {O::M3x4, "m3x4", F::Standard, true, 2, {4, 4, 4, 4, N, 4, 4, 4}, 0, 4},               // 22
    {O::M3x3, "m3x3", F::Standard, true, 2, {3, 3, 3, 3, N, 3, 3, 3}, 0, 4},               // 23
    {O::M3x2, "m3x2", F::Standard, true, 2, {2, 2, 2, 2, N, 2, 2, 2}, 0, 4},               // 24
    {O::Call, "call", F::Standard, false, 1, {N, 2, 2, 2, N, N, 2, 2}, 0, 4},              // 25
    {O::CallNz, "callnz", F::Standard, false, 2, {N, 3, 3, 3, N, N, 3, 3}, 0, 4},          // 26
    {O::Loop, "loop", F::Standard, false, 2, {N, 3, 3, 3, N, N, N, 3}, 0, 4},              // 27
    {O::Ret, "ret", F::Standard, false, 0, {N, 1, 1, 1, N, N, 1, 1}, 0, 4},                // 28
    {O::EndLoop, "endloop", F::Standard, false, 0, {N, 2, 2, 2, N, N, N, 2}, 0, 4},        // 29
    {O::Label, "label", F::Standard, false, 1, {N, 0, 0, 0, N, N, 0, 0}, 0, 4},            // 30
    {O::Dcl, "dcl", F::Dcl, true, 0, {0, 0, 0, 0, N, 0, 0, 0}, 0, 4},                      // 31
    {O::Pow, "pow", F::Standard, true, 2, {N, 3, 3, 3, N, 3, 3, 3}, 0, 4},                 // 32
    {O::Crs, "crs", F::Standard, true, 2, {N, 2, 2, 2, N, 2, 2, 2}, 0, 4},                 // 33
    {O::Sgn, "sgn", F::Standard, true, 3, {N, 3, 3, 3, N, N, N, N}, 0, 4},                 // 34
    {O::Abs, "abs", F::Standard, true, 1, {N, 1, 1, 1, N, 1, 1, 1}, 0, 4},                 // 35
    {O::Nrm, "nrm", F::Standard, true, 1, {N, 3, 3, 3, N, 3, 3, 3}, 0, 4},                 // 36
    {O::SinCos, "sincos", F::Standard, true, 3, {N, 8, 8, 8, N, 8, 8, 8}, 0, 4},           // 37
    {O::Rep, "rep", F::Standard, false, 1, {N, 3, 3, 3, N, N, 3, 3}, 0, 4},                // 38
    {O::EndRep, "endrep", F::Standard, false, 0, {N, 2, 2, 2, N, N, 2, 2}, 0, 4},          // 39
    {O::If, "if", F::Standard, false, 1, {N, 3, 3, 3, N, N, 3, 3}, 0, 4},                  // 40
    {O::Ifc, "if", F::Standard, false, 2, {N, N, 3, 3, N, N, 3, 3}, 0, 4},                 // 41 if_comp
    {O::Else, "else", F::Standard, false, 0, {N, 1, 1, 1, N, N, 1, 1}, 0, 4},              // 42
    {O::EndIf, "endif", F::Standard, false, 0, {N, 1, 1, 1, N, N, 1, 1}, 0, 4},            // 43
    {O::Break, "break", F::Standard, false, 0, {N, N, 1, 1, N, N, 1, 1}, 0, 4},            // 44
    {O::Breakc, "break", F::Standard, false, 2, {N, N, 3, 3, N, N, 3, 3}, 0, 4},           // 45 break_comp
    {O::Mova, "mova", F::Standard, true, 1, {N, 1, 1, 1, N, N, N, N}, 0, 4},               // 46
    {O::DefB, "defb", F::DefB, true, 0, {N, 0, 0, 0, N, N, 0, 0}, 0, 4},                   // 47
    {O::DefI, "defi", F::Def, true, 0, {N, 0, 0, 0, N, N, 0, 0}, 0, 4},                    // 48
    {O::TexCoord, "texcoord", F::Standard, true, 1, {N, N, N, N, 1, N, N, N}, 0, 4},       // 64 (texcrd in 1.4)
    {O::TexKill, "texkill", F::Standard, true, 0, {N, N, N, N, 1, 1, 1, 2}, 0, 4},         // 65
    {O::Tex, "texld", F::Standard, true, 2, {N, N, N, N, 1, 1, 1, 1}, 0, 4},               // 66 (tex in 1.0-1.3)
    {O::TexBem, "texbem", F::Standard, true, 1, {N, N, N, N, 1, N, N, N}, 0, 3},           // 67
    {O::TexBemL, "texbeml", F::Standard, true, 1, {N, N, N, N, 2, N, N, N}, 0, 3},         // 68
    {O::TexReg2AR, "texreg2ar", F::Standard, true, 1, {N, N, N, N, 1, N, N, N}, 0, 3},     // 69
    {O::TexReg2GB, "texreg2gb", F::Standard, true, 1, {N, N, N, N, 1, N, N, N}, 0, 3},     // 70
    {O::TexM3x2Pad, "texm3x2pad", F::Standard, true, 1, {N, N, N, N, 1, N, N, N}, 0, 3},   // 71
    {O::TexM3x2Tex, "texm3x2tex", F::Standard, true, 1, {N, N, N, N, 1, N, N, N}, 0, 3},   // 72
    {O::TexM3x3Pad, "texm3x3pad", F::Standard, true, 1, {N, N, N, N, 1, N, N, N}, 0, 3},   // 73
    {O::TexM3x3Tex, "texm3x3tex", F::Standard, true, 1, {N, N, N, N, 1, N, N, N}, 0, 3},   // 74
    {O::TexM3x3Spec, "texm3x3spec", F::Standard, true, 2, {N, N, N, N, 1, N, N, N}, 0, 3}, // 76
    {O::TexM3x3VSpec, "texm3x3vspec", F::Standard, true, 1, {N, N, N, N, 1, N, N, N}, 0, 3},  // 77
    {O::ExpP, "expp", F::Standard, true, 1, {1, 1, 1, 1, N, N, N, N}, 0, 4},               // 78
    {O::LogP, "logp", F::Standard, true, 1, {1, 1, 1, 1, N, N, N, N}, 0, 4},               // 79
    {O::Cnd, "cnd", F::Standard, true, 3, {N, N, N, N, 1, N, N, N}, 0, 4},                 // 80
    {O::Def, "def", F::Def, true, 0, {0, 0, 0, 0, 0, 0, 0, 0}, 0, 4},                      // 81
    {O::TexReg2RGB, "texreg2rgb", F::Standard, true, 1, {N, N, N, N, 1, N, N, N}, 2, 3},   // 82
    {O::TexDP3Tex, "texdp3tex", F::Standard, true, 1, {N, N, N, N, 1, N, N, N}, 2, 3},     // 83
    {O::TexM3x2Depth, "texm3x2depth", F::Standard, true, 1, {N, N, N, N, 1, N, N, N}, 3, 3},  // 84
    {O::TexDP3, "texdp3", F::Standard, true, 1, {N, N, N, N, 1, N, N, N}, 2, 3},           // 85
    {O::TexM3x3, "texm3x3", F::Standard, true, 1, {N, N, N, N, 1, N, N, N}, 2, 3},         // 86
    {O::TexDepth, "texdepth", F::Standard, true, 0, {N, N, N, N, 1, N, N, N}, 4, 4},       // 87
    {O::Cmp, "cmp", F::Standard, true, 3, {N, N, N, N, 1, 1, 1, 1}, 2, 4},                 // 88
    {O::Bem, "bem", F::Standard, true, 2, {N, N, N, N, 2, N, N, N}, 4, 4},                 // 89
    {O::Dp2Add, "dp2add", F::Standard, true, 3, {N, N, N, N, N, 2, 2, 2}, 0, 4},           // 90
    {O::Dsx, "dsx", F::Standard, true, 1, {N, N, N, N, N, N, 2, 2}, 0, 4},                 // 91
    {O::Dsy, "dsy", F::Standard, true, 1, {N, N, N, N, N, N, 2, 2}, 0, 4},                 // 92
    {O::TexLdd, "texldd", F::Standard, true, 4, {N, N, N, N, N, N, 3, 3}, 0, 4},           // 93
    {O::Setp, "setp", F::Standard, true, 2, {N, N, 1, 1, N, N, 1, 1}, 0, 4},               // 94
    {O::TexLdl, "texldl", F::Standard, true, 2, {N, N, N, 2, N, N, N, 2}, 0, 4},           // 95
    {O::Breakp, "breakp", F::Standard, false, 1, {N, N, 3, 3, N, N, 3, 3}, 0, 4},          // 96
    {O::Phase, "phase", F::Standard, false, 0, {N, N, N, N, 0, N, N, N}, 4, 4},            // 0xFFFD
};

// Row of each opcode number 0..96, built once.
struct Index {
  std::array<int16_t, 97> row{};
  Index() {
    row.fill(-1);
    for (int i = 0; i < static_cast<int>(std::size(kOpcodes)); ++i) {
      auto op = static_cast<uint32_t>(kOpcodes[i].opcode);
      if (op < row.size()) row[op] = static_cast<int16_t>(i);
    }
  }
};
const Index& TheIndex() {
  static const Index index;
  return index;
}

}  // namespace

const OpcodeInfo* FindOpcode(uint32_t opcode) {
  if (opcode == static_cast<uint32_t>(Opcode::Phase)) return &kOpcodes[std::size(kOpcodes) - 1];
  if (opcode >= TheIndex().row.size()) return nullptr;
  int16_t row = TheIndex().row[opcode];
  return row < 0 ? nullptr : &kOpcodes[row];
}

const OpcodeInfo* FindOpcodeByName(std::string_view name) {
  for (const OpcodeInfo& info : kOpcodes) {
    if (info.name == name) return &info;
  }
  return nullptr;
}

ModelColumn ColumnOf(Stage stage, int major, int minor) {
  if (stage == Stage::Vertex) {
    if (major < 2) return kVs1;
    if (major == 2) return minor == 0 ? kVs20 : kVs2x;
    return kVs30;
  }
  if (major < 2) return kPs1;
  if (major == 2) return minor == 0 ? kPs20 : kPs2x;
  return kPs30;
}

int SourceCountFor(const OpcodeInfo& info, Stage stage, int major, int minor) {
  switch (info.opcode) {
    case Opcode::Tex:
      if (stage == Stage::Pixel && major == 1) return minor >= 4 ? 1 : 0;
      return 2;
    case Opcode::TexCoord:
      return (stage == Stage::Pixel && major == 1 && minor >= 4) ? 1 : 0;
    case Opcode::Sgn:
    case Opcode::SinCos:
      return major >= 3 ? 1 : 3;
    default:
      return info.sources;
  }
}

bool OpcodeInModel(const OpcodeInfo& info, Stage stage, int major, int minor) {
  ModelColumn column = ColumnOf(stage, major, minor);
  if (info.slots[column] < 0) return false;
  if (column == kPs1) return minor >= info.ps1Min && minor <= info.ps1Max;
  return true;
}

int RegisterCount(Stage stage, int major, int minor, RegisterType type) {
  using R = RegisterType;
  const ModelColumn column = ColumnOf(stage, major, minor);
  switch (type) {
    case R::Temp:
      switch (column) {
        case kVs1: case kVs20: case kPs20: return 12;
        case kPs1: return minor >= 4 ? 6 : 2;
        default: return 32;
      }
    case R::Input:
      if (stage == Stage::Vertex) return 16;
      return column == kPs30 ? 10 : 2;
    case R::Const:
      if (stage == Stage::Vertex) return 256;
      return column == kPs1 ? 8 : column == kPs30 ? 224 : 32;
    case R::Addr:  // a0 (vertex), t# (pixel)
      if (stage == Stage::Vertex) return 1;
      return column == kPs1 ? (minor >= 4 ? 6 : 4) : column == kPs30 ? 0 : 8;
    case R::RastOut: return column == kVs1 || column == kVs20 || column == kVs2x ? 3 : 0;
    case R::AttrOut: return column == kVs1 || column == kVs20 || column == kVs2x ? 2 : 0;
    case R::TexCrdOut:  // oT# before vs_3_0, o# in vs_3_0
      if (stage == Stage::Pixel) return 0;
      return column == kVs30 ? 12 : 8;
    case R::ConstInt:
    case R::ConstBool:
      return column == kVs1 || column == kPs1 || column == kPs20 ? 0 : 16;
    case R::ColorOut: return stage == Stage::Pixel && column != kPs1 ? 4 : 0;
    case R::DepthOut: return stage == Stage::Pixel && column != kPs1 ? 1 : 0;
    case R::Sampler:
      if (stage == Stage::Vertex) return column == kVs30 ? 4 : 0;
      return column == kPs1 ? 0 : 16;
    case R::Loop: return column == kVs20 || column == kVs2x || column == kVs30 || column == kPs30 ? 1 : 0;
    case R::MiscType: return column == kPs30 ? 2 : 0;
    case R::Label: return column == kVs1 || column == kPs1 || column == kPs20 ? 0 : 2048;
    case R::Predicate: return column == kVs2x || column == kVs30 || column == kPs2x || column == kPs30 ? 1 : 0;
    default: return 0;  // CONST2-4 (beyond every constant file here), TEMPFLOAT16
  }
}

std::string_view OpcodeName(Opcode opcode) {
  const OpcodeInfo* info = FindOpcode(static_cast<uint32_t>(opcode));
  return info ? info->name : std::string_view();
}

}  // namespace lantern::shader
