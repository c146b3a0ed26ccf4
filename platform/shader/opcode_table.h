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
