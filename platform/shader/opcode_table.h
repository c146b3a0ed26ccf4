// shader/opcode_table.h — the opcode table of the bytecode reference (§5), private to the room.
//
// One row per opcode: its name, its operands, and its slot cost in each shader
// model (-1: not in that model). Read through FindOpcode, which is bounds-checked.
#ifndef LANTERN_SHADER_OPCODE_TABLE_H
#define LANTERN_SHADER_OPCODE_TABLE_H

#include <cstdint>
#include <string_view>

#include "shader/program.h"

namespace lantern::shader {

// The columns of the availability table.
enum ModelColumn : uint8_t {
  kVs1 = 0,  // vs_1_0, vs_1_1
  kVs20 = 1,
  kVs2x = 2,
  kVs30 = 3,
  kPs1 = 4,  // ps_1_0 .. ps_1_4 (see ps1Min / ps1Max)
  kPs20 = 5,
  kPs2x = 6,
  kPs30 = 7,
  kColumnCount = 8,
};

// What follows the instruction token.
enum class OperandForm : uint8_t {
  Standard,  // [dst] sources (counts below)
  Dcl,       // declaration token, dst
  Def,       // dst, 4 literal words
  DefB,      // dst, 1 literal word
};

struct OpcodeInfo {
  Opcode opcode;
  std::string_view name;
  OperandForm form;
  bool dst;             // has a destination token
  int8_t sources;       // source tokens in SM >= 2 (the SM2 form for sgn/sincos)
  int8_t slots[kColumnCount];
  uint8_t ps1Min;       // lowest ps 1.x minor version that has it (when slots[kPs1] >= 0)
  uint8_t ps1Max;       // highest
};

// The rows, one per opcode the bytecode reference lists, in opcode order.
// Slots per column: vs_1_x, vs_2_0, vs_2_x, vs_3_0, ps_1_x, ps_2_0, ps_2_x, ps_3_0.
namespace opcode_rows {
constexpr int8_t N = -1;  // not in this model
using F = OperandForm;
using O = Opcode;

inline constexpr OpcodeInfo kOpcodes[] = {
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
}  // namespace opcode_rows
using opcode_rows::kOpcodes;

// The row of an opcode at compile time, or nullptr.
constexpr const OpcodeInfo* OpcodeRow(Opcode opcode) {
  for (const OpcodeInfo& info : kOpcodes)
    if (info.opcode == opcode) return &info;
  return nullptr;
}

// The row of an opcode, or nullptr for a number no model uses (75 included).
const OpcodeInfo* FindOpcode(uint32_t opcode);

// The row of a mnemonic ("mov", "texld" is "tex" here), or nullptr.
const OpcodeInfo* FindOpcodeByName(std::string_view name);

// The column of a model.
ModelColumn ColumnOf(Stage stage, int major, int minor);

// Number of source tokens the opcode takes in this model (the SM1 forms of
// tex/texcoord, the SM3 forms of sgn/sincos).
int SourceCountFor(const OpcodeInfo& info, Stage stage, int major, int minor);

// Whether the opcode exists in this model.
bool OpcodeInModel(const OpcodeInfo& info, Stage stage, int major, int minor);

// Number of registers of a type in a model (0: the type does not exist
// there). t# and a0 share type 3, told apart by the stage. These are Lantern's
// device limits: 256 vertex constants, 32 temporaries in the 2_x and 3_0
// models, labels l0-l2047.
int RegisterCount(Stage stage, int major, int minor, RegisterType type);

}  // namespace lantern::shader

#endif  // LANTERN_SHADER_OPCODE_TABLE_H
