// shader/opcode_table.cpp — the opcode table (bytecode reference §5).
#include "shader/opcode_table.h"

#include <array>

namespace lantern::shader {
namespace {

// Row of each opcode number 0..96, built once.
struct Index {
  // Each entry is an index into kOpcodes, not an opcode number, and -1 marks a gap. The two
  // diverge after 48, since texcoord (64) sits in row 49.
  std::array<int16_t, 97> row{};
  Index() {
    row.fill(-1);
    for (int i = 0; i < static_cast<int>(std::size(kOpcodes)); ++i) {
      auto op = static_cast<uint32_t>(kOpcodes[i].opcode);
      // Phase is 0xFFFD, far past the 97 entries, so this check keeps its row from being written
      // out of bounds.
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
  // Phase has to be caught before the range check, which would reject it. This relies on its row
  // staying last in kOpcodes.
  if (opcode == static_cast<uint32_t>(Opcode::Phase)) return &kOpcodes[std::size(kOpcodes) - 1];
  if (opcode >= TheIndex().row.size()) return nullptr;
  int16_t row = TheIndex().row[opcode];
  return row < 0 ? nullptr : &kOpcodes[row];
}

// A linear scan where the first match wins, so names shared by two rows give the earlier one: "if"
// yields If, never Ifc, and "break" yields Break, never Breakc.
const OpcodeInfo* FindOpcodeByName(std::string_view name) {
  for (const OpcodeInfo& info : kOpcodes) {
    if (info.name == name) return &info;
  }
  return nullptr;
}

// The minor version matters only for major 2, and any major above 3 lands in the 3_0 column.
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
      // ps_1_0 to ps_1_3 name no source, while ps_1_4 has one; the table's 2 holds from ps_2_0 on.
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
  // Only a negative cost means absent. Zero is a valid cost, as for def or phase.
  if (info.slots[column] < 0) return false;
  // The minor range applies to ps_1_x alone: cmp has 2 to 4, so ps_1_1 fails and ps_1_2 passes.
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
    // Zero in vs_3_0, where outputs go through the o# registers counted under TexCrdOut.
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
    // Nonzero in the same columns where the loop opcode has a slot cost, so ps_2_x gets none; keep
    // the two in step.
    case R::Loop: return column == kVs20 || column == kVs2x || column == kVs30 || column == kPs30 ? 1 : 0;
    case R::MiscType: return column == kPs30 ? 2 : 0;
    case R::Label: return column == kVs1 || column == kPs1 || column == kPs20 ? 0 : 2048;
    case R::Predicate: return column == kVs2x || column == kVs30 || column == kPs2x || column == kPs30 ? 1 : 0;
    default: return 0;  // CONST2-4 (beyond every constant file here), TEMPFLOAT16
  }
}

std::string_view OpcodeName(Opcode opcode) {
  const OpcodeInfo* info = FindOpcode(static_cast<uint32_t>(opcode));
  // An unknown opcode gives an empty view whose data() is null.
  return info ? info->name : std::string_view();
}

}  // namespace lantern::shader
