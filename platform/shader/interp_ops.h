// shader/interp_ops.h — the interpreter's operations: one constexpr row each,
// holding every fact about an operation that preparing or running it needs
// besides the code that computes it. Private to the shader room (the
// interpreter, and whatever else turns prepared code into results).
//
// A row says which bytecode opcode the operation is prepared from, what it
// writes, how it moves the flow of control, the shape of its result, what
// each source operand must be and which of its channels are read. The rows
// are in Op order, one per Op: compile-time checks below hold them to that,
// and to the bytecode's own rows (opcode_table.h: source counts).
//
// To add an instruction:
//   1. add its Op (at the end of its group; if it is the new last one, move
//      kLastOp to it),
//   2. add its row at the same place in kOpRows,
//   3. compute it in Machine::Step (interp_machine.inc; the compiler warns
//      while a case is missing).
// Preparing needs nothing more unless the instruction brings a rule no
// column says; a new kind of operand or read is a new Arg or Reads value,
// used by every instruction of that kind.
#ifndef LANTERN_SHADER_INTERP_OPS_H
#define LANTERN_SHADER_INTERP_OPS_H

#include <array>
#include <cstddef>
#include <cstdint>

#include "shader/opcode_table.h"
#include "shader/program.h"

namespace lantern::shader::detail {

enum class Op : uint8_t {
  Nop, Mov, Add, Sub, Mad, Mul, Rcp, Rsq, Dp3, Dp4, Min, Max, Slt, Sge, Exp, Log, Lit, Dst,
  Lrp, Frc, M4x4, M4x3, M3x4, M3x3, M3x2, Pow, Crs, Sgn, Abs, Nrm, SinCos, Mova, ExpP, LogP,
  Cmp, Cnd, Dp2Add, Dsx, Dsy, Setp,
  TexLd, TexLdp, TexLdb, TexLdl, TexLdd, TexKill,
  Call, CallNz, Loop, Ret, EndLoop, Rep, EndRep, If, Ifc, Else, EndIf, Break, Breakc, Breakp,
  TexCoord,  // ps 1.1-1.3 texcoord: a coordinate set clamped to [0, 1], w = 1
  TexBem,    // ps 1.1-1.3 texbem: sample at a coordinate set moved by the bump matrix
  TexDepth,  // ps_1_4 texdepth r5: the pixel's depth from r5.r / r5.g
  // ps 1.1-1.3 texture addressing from an earlier stage's result t(n): sample at
  // its components (texreg2*), or at dot products of coordinate sets with it
  // (texdp3*, texm3x2*, texm3x3*; a pad keeps its dot product in its register).
  TexReg2AR, TexReg2GB, TexReg2RGB, TexDP3, TexDP3Tex, TexM3x2Pad, TexM3x2Tex, TexM3x3Pad, TexM3x3Tex, TexM3x3,
  // texm3x2depth: the pixel's depth from the pad's dot product over its own;
  // texm3x3spec / vspec: sample at the reflection of an eye vector (a constant,
  // or the w of the three coordinate sets) about the three dot products.
  TexM3x2Depth, TexM3x3Spec, TexM3x3VSpec,
  TexBemL,  // ps 1.1-1.3 texbeml: texbem, then scaled by t(n).b times the stage's luminance scale plus offset
  Bem,      // ps_1_4 bem (phase 1): s0.rg moved by the bump matrix of the destination's stage times s1.rg
};
constexpr Op kLastOp = Op::Bem;
constexpr std::size_t kOpCount = static_cast<std::size_t>(kLastOp) + 1;

// What the operation writes.
enum class Result : uint8_t {
  None,      // nothing (nop, flow control)
  Register,  // its destination register
  A0,        // its destination, which must be a0 (mova); no other operation writes a0
  P0,        // its destination, which must be p0 (setp)
  Tested,    // nothing: the destination token names the register tested, read as source 0 (texkill)
};

// How the operation moves the flow of control.
enum class Flow : uint8_t {
  None,
  Open,     // opens a block that needs its end (if, if_comp, loop, rep)
  Else,     // needs its end
  EndIf,    // closes an if
  EndLoop,  // closes a loop or rep: needs its start
  Break,    // leaves a loop: needs the loop's start and end
  Call,     // needs its label
  Ret,      // the first one ends the main program
};

// The shape of the result.
enum class Shape : uint8_t {
  Componentwise,  // channel c from channel c of each source; written x, y, z, w in turn
  Scaled,         // channel c of source 0 times one value per lane (nrm); written in turn
  Scalar,         // one value per lane, copied to every written channel
  Other,          // reads across channels (dots into vectors, matrices, crs, lit, dst,
                  // sincos, derivatives, samples) or writes nothing
};

// What a source operand must be.
enum class Arg : uint8_t {
  None,     // no operand
  Float,    // a float register: lanes, relative, constant or aL
  Sampler,  // s#
  Int,      // i#
  Cond,     // b# or p0
  Pred,     // p0
  Label,    // l#: the call's target, held as a link
  LoopReg,  // aL, loop's counter register: named, not read
  Scratch,  // a temporary the shader model 2 forms name (sgn, sincos): neither read nor
            // checked, and absent from shader model 3.0
};

// Channels read of one source, before swizzling: the low four bits are read
// always, the high four bits when the destination writes them.
using Reads = uint8_t;
constexpr Reads kReadNone = 0;
constexpr Reads kReadXY = kMaskX | kMaskY;
constexpr Reads kReadXYZ = kMaskX | kMaskY | kMaskZ;
constexpr Reads kReadAll = kMaskAll;
constexpr Reads kReadScalar = kMaskW;  // a scalar operand: the w slot of the swizzle, which for
                                       // the replicate swizzles the rules require is the one read
constexpr Reads kReadWritten = kMaskAll << 4;
constexpr uint8_t ChannelsRead(Reads reads, uint8_t writeMask) {
  return static_cast<uint8_t>((reads & kMaskAll) | (writeMask & (reads >> 4)));
}

struct OpRow {
  Op op;
  Opcode opcode;  // the bytecode opcode it is prepared from
  Result result;
  Flow flow;
  Shape shape;
  std::array<Arg, 4> args;
  std::array<Reads, 4> reads;
  uint8_t rows = 1;                        // registers source 1 spans (the matrix rows)
  TexLdKind texLd = TexLdKind::Plain;      // which form of opcode 66 (texld, texldp, texldb)
};

namespace op_rows {
using O = Opcode;
using R = Result;
using Fl = Flow;
using Sh = Shape;
constexpr Arg F = Arg::Float, S = Arg::Sampler, I = Arg::Int, C = Arg::Cond, P = Arg::Pred,
              L = Arg::Label, aL = Arg::LoopReg, T = Arg::Scratch;
constexpr Reads W = kReadWritten, XY = kReadXY, XYZ = kReadXYZ, All = kReadAll, Sc = kReadScalar;

inline constexpr OpRow kOpRows[] = {
    // op        opcode     result       flow         shape               args          reads
    {Op::Nop,    O::Nop,    R::None,     Fl::None,    Sh::Other,          {},           {}},
    {Op::Mov,    O::Mov,    R::Register, Fl::None,    Sh::Componentwise,  {F},          {W}},
    {Op::Add,    O::Add,    R::Register, Fl::None,    Sh::Componentwise,  {F, F},       {W, W}},
    {Op::Sub,    O::Sub,    R::Register, Fl::None,    Sh::Componentwise,  {F, F},       {W, W}},
    {Op::Mad,    O::Mad,    R::Register, Fl::None,    Sh::Componentwise,  {F, F, F},    {W, W, W}},
    {Op::Mul,    O::Mul,    R::Register, Fl::None,    Sh::Componentwise,  {F, F},       {W, W}},
    {Op::Rcp,    O::Rcp,    R::Register, Fl::None,    Sh::Scalar,         {F},          {Sc}},
    {Op::Rsq,    O::Rsq,    R::Register, Fl::None,    Sh::Scalar,         {F},          {Sc}},
    {Op::Dp3,    O::Dp3,    R::Register, Fl::None,    Sh::Scalar,         {F, F},       {XYZ, XYZ}},
    {Op::Dp4,    O::Dp4,    R::Register, Fl::None,    Sh::Scalar,         {F, F},       {All, All}},
    {Op::Min,    O::Min,    R::Register, Fl::None,    Sh::Componentwise,  {F, F},       {W, W}},
    {Op::Max,    O::Max,    R::Register, Fl::None,    Sh::Componentwise,  {F, F},       {W, W}},
    {Op::Slt,    O::Slt,    R::Register, Fl::None,    Sh::Componentwise,  {F, F},       {W, W}},
    {Op::Sge,    O::Sge,    R::Register, Fl::None,    Sh::Componentwise,  {F, F},       {W, W}},
    {Op::Exp,    O::Exp,    R::Register, Fl::None,    Sh::Scalar,         {F},          {Sc}},
    {Op::Log,    O::Log,    R::Register, Fl::None,    Sh::Scalar,         {F},          {Sc}},
    {Op::Lit,    O::Lit,    R::Register, Fl::None,    Sh::Other,          {F},          {XY | kMaskW}},
    {Op::Dst,    O::Dst,    R::Register, Fl::None,    Sh::Other,          {F, F},       {kMaskY | kMaskZ, kMaskY | kMaskW}},
    {Op::Lrp,    O::Lrp,    R::Register, Fl::None,    Sh::Componentwise,  {F, F, F},    {W, W, W}},
    {Op::Frc,    O::Frc,    R::Register, Fl::None,    Sh::Componentwise,  {F},          {W}},
    {Op::M4x4,   O::M4x4,   R::Register, Fl::None,    Sh::Other,          {F, F},       {All, All}, 4},
    {Op::M4x3,   O::M4x3,   R::Register, Fl::None,    Sh::Other,          {F, F},       {All, All}, 3},
    {Op::M3x4,   O::M3x4,   R::Register, Fl::None,    Sh::Other,          {F, F},       {XYZ, XYZ}, 4},
    {Op::M3x3,   O::M3x3,   R::Register, Fl::None,    Sh::Other,          {F, F},       {XYZ, XYZ}, 3},
    {Op::M3x2,   O::M3x2,   R::Register, Fl::None,    Sh::Other,          {F, F},       {XYZ, XYZ}, 2},
    {Op::Pow,    O::Pow,    R::Register, Fl::None,    Sh::Scalar,         {F, F},       {Sc, Sc}},
    {Op::Crs,    O::Crs,    R::Register, Fl::None,    Sh::Other,          {F, F},       {XYZ, XYZ}},
    {Op::Sgn,    O::Sgn,    R::Register, Fl::None,    Sh::Componentwise,  {F, T, T},    {W}},
    {Op::Abs,    O::Abs,    R::Register, Fl::None,    Sh::Componentwise,  {F},          {W}},
    {Op::Nrm,    O::Nrm,    R::Register, Fl::None,    Sh::Scaled,         {F},          {XYZ | (kMaskW << 4)}},
    {Op::SinCos, O::SinCos, R::Register, Fl::None,    Sh::Other,          {F, T, T},    {Sc}},
    {Op::Mova,   O::Mova,   R::A0,       Fl::None,    Sh::Componentwise,  {F},          {W}},
    {Op::ExpP,   O::ExpP,   R::Register, Fl::None,    Sh::Scalar,         {F},          {Sc}},
    {Op::LogP,   O::LogP,   R::Register, Fl::None,    Sh::Scalar,         {F},          {Sc}},
    {Op::Cmp,    O::Cmp,    R::Register, Fl::None,    Sh::Componentwise,  {F, F, F},    {W, W, W}},
    {Op::Cnd,    O::Cnd,    R::Register, Fl::None,    Sh::Componentwise,  {F, F, F},    {W, W, W}},
    {Op::Dp2Add, O::Dp2Add, R::Register, Fl::None,    Sh::Scalar,         {F, F, F},    {XY, XY, Sc}},
    {Op::Dsx,    O::Dsx,    R::Register, Fl::None,    Sh::Other,          {F},          {W}},
    {Op::Dsy,    O::Dsy,    R::Register, Fl::None,    Sh::Other,          {F},          {W}},
    {Op::Setp,   O::Setp,   R::P0,       Fl::None,    Sh::Componentwise,  {F, F},       {W, W}},
    {Op::TexLd,  O::Tex,    R::Register, Fl::None,    Sh::Other,          {F, S},       {All}},
    {Op::TexLdp, O::Tex,    R::Register, Fl::None,    Sh::Other,          {F, S},       {All}, 1, TexLdKind::Project},
    {Op::TexLdb, O::Tex,    R::Register, Fl::None,    Sh::Other,          {F, S},       {All}, 1, TexLdKind::Bias},
    {Op::TexLdl, O::TexLdl, R::Register, Fl::None,    Sh::Other,          {F, S},       {All}},
    {Op::TexLdd, O::TexLdd, R::Register, Fl::None,    Sh::Other,          {F, S, F, F}, {All, 0, XYZ, XYZ}},
    {Op::TexKill, O::TexKill, R::Tested, Fl::None,    Sh::Other,          {F},          {W}},
    {Op::Call,   O::Call,   R::None,     Fl::Call,    Sh::Other,          {L},          {}},
    {Op::CallNz, O::CallNz, R::None,     Fl::Call,    Sh::Other,          {L, C},       {0, Sc}},
    {Op::Loop,   O::Loop,   R::None,     Fl::Open,    Sh::Other,          {aL, I},      {}},
    {Op::Ret,    O::Ret,    R::None,     Fl::Ret,     Sh::Other,          {},           {}},
    {Op::EndLoop, O::EndLoop, R::None,   Fl::EndLoop, Sh::Other,          {},           {}},
    {Op::Rep,    O::Rep,    R::None,     Fl::Open,    Sh::Other,          {I},          {}},
    {Op::EndRep, O::EndRep, R::None,     Fl::EndLoop, Sh::Other,          {},           {}},
    {Op::If,     O::If,     R::None,     Fl::Open,    Sh::Other,          {C},          {Sc}},
    {Op::Ifc,    O::Ifc,    R::None,     Fl::Open,    Sh::Other,          {F, F},       {Sc, Sc}},
    {Op::Else,   O::Else,   R::None,     Fl::Else,    Sh::Other,          {},           {}},
    {Op::EndIf,  O::EndIf,  R::None,     Fl::EndIf,   Sh::Other,          {},           {}},
    {Op::Break,  O::Break,  R::None,     Fl::Break,   Sh::Other,          {},           {}},
    {Op::Breakc, O::Breakc, R::None,     Fl::Break,   Sh::Other,          {F, F},       {Sc, Sc}},
    {Op::Breakp, O::Breakp, R::None,     Fl::Break,   Sh::Other,          {P},          {Sc}},
    {Op::TexCoord, O::TexCoord, R::Register, Fl::None, Sh::Other,         {F},          {XYZ}},
    {Op::TexBem, O::TexBem, R::Register, Fl::None,    Sh::Other,          {F},          {XY}},
    {Op::TexDepth, O::TexDepth, R::Tested, Fl::None,  Sh::Other,          {F},          {XY}},
    {Op::TexReg2AR, O::TexReg2AR, R::Register, Fl::None, Sh::Other, {F}, {All}},
    {Op::TexReg2GB, O::TexReg2GB, R::Register, Fl::None, Sh::Other, {F}, {All}},
    {Op::TexReg2RGB, O::TexReg2RGB, R::Register, Fl::None, Sh::Other, {F}, {All}},
    {Op::TexDP3, O::TexDP3, R::Register, Fl::None, Sh::Other, {F}, {All}},
    {Op::TexDP3Tex, O::TexDP3Tex, R::Register, Fl::None, Sh::Other, {F}, {All}},
    {Op::TexM3x2Pad, O::TexM3x2Pad, R::Register, Fl::None, Sh::Other, {F}, {All}},
    {Op::TexM3x2Tex, O::TexM3x2Tex, R::Register, Fl::None, Sh::Other, {F}, {All}},
    {Op::TexM3x3Pad, O::TexM3x3Pad, R::Register, Fl::None, Sh::Other, {F}, {All}},
    {Op::TexM3x3Tex, O::TexM3x3Tex, R::Register, Fl::None, Sh::Other, {F}, {All}},
    {Op::TexM3x3, O::TexM3x3, R::Register, Fl::None, Sh::Other, {F}, {All}},
    {Op::TexM3x2Depth, O::TexM3x2Depth, R::Register, Fl::None, Sh::Other, {F}, {All}},
    {Op::TexM3x3Spec, O::TexM3x3Spec, R::Register, Fl::None, Sh::Other, {F, F}, {All, XYZ}},
    {Op::TexM3x3VSpec, O::TexM3x3VSpec, R::Register, Fl::None, Sh::Other, {F}, {All}},
    {Op::TexBemL, O::TexBemL, R::Register, Fl::None, Sh::Other, {F}, {XYZ}},
    {Op::Bem,    O::Bem,    R::Register, Fl::None,    Sh::Other,          {F, F},       {XY, XY}},
};
}  // namespace op_rows
using op_rows::kOpRows;

// The row of an operation.
constexpr const OpRow& RowOf(Op op) { return kOpRows[static_cast<std::size_t>(op)]; }

// Source operands the operation takes in a shader model (300 for vs_3_0 / ps_3_0).
constexpr int SourceCount(const OpRow& row, int model) {
  int n = 0;
  for (Arg a : row.args)
    if (a != Arg::None && !(a == Arg::Scratch && model >= 300)) ++n;
  return n;
}

// The operation a bytecode instruction runs as, or nullptr when the
// interpreter does not run it. label runs as nop (it is only a jump target).
const OpRow* RowFor(Opcode opcode, TexLdKind texLd);

// >>compile-time checks of the rows

namespace op_rows {
constexpr bool InOpOrder() {
  if (std::size(kOpRows) != kOpCount) return false;
  for (std::size_t i = 0; i < std::size(kOpRows); ++i)
    if (static_cast<std::size_t>(kOpRows[i].op) != i) return false;
  return true;
}
static_assert(InOpOrder(), "kOpRows holds one row per Op, in Op order, up to kLastOp");

// Each bytecode form runs as one operation.
constexpr bool OneOpPerForm() {
  for (std::size_t i = 0; i < std::size(kOpRows); ++i)
    for (std::size_t j = i + 1; j < std::size(kOpRows); ++j)
      if (kOpRows[i].opcode == kOpRows[j].opcode && kOpRows[i].texLd == kOpRows[j].texLd) return false;
  return true;
}
static_assert(OneOpPerForm(), "two rows are prepared from the same opcode");

// The operands a row lists are those the bytecode row counts (in its shader
// model 2 form), the tested register of texkill being its destination token.
constexpr bool SourcesAsBytecode() {
  // Indices rather than OpcodeRow's pointer: a pointer compared with null is
  // not a constant expression under GCC's -fsanitize=undefined.
  for (const OpRow& row : kOpRows) {
    std::size_t k = 0;
    while (k < std::size(kOpcodes) && kOpcodes[k].opcode != row.opcode) ++k;
    if (k == std::size(kOpcodes)) return false;
    const int fromDst = row.result == Result::Tested ? 1 : 0;
    if (SourceCount(row, 200) != kOpcodes[k].sources + fromDst) return false;
    if ((row.result != Result::None) != kOpcodes[k].dst) return false;
  }
  return true;
}
static_assert(SourcesAsBytecode(), "a row's operands differ from its bytecode row's");

// Reads only where there is an operand; componentwise operations read the
// channels they write of every float operand.
constexpr bool ReadsFitArgs() {
  for (const OpRow& row : kOpRows)
    for (std::size_t s = 0; s < 4; ++s) {
      const bool operand = row.args[s] != Arg::None && row.args[s] != Arg::Scratch;
      if (!operand && row.reads[s] != kReadNone) return false;
      if (row.shape == Shape::Componentwise && row.args[s] == Arg::Float && row.reads[s] != kReadWritten)
        return false;
      if (row.result == Result::None && (row.reads[s] >> 4) != 0) return false;
    }
  return true;
}
static_assert(ReadsFitArgs(), "a row reads channels of an operand it does not have");
}  // namespace op_rows

}  // namespace lantern::shader::detail

#endif  // LANTERN_SHADER_INTERP_OPS_H
