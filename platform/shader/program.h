// shader/program.h — Direct3D 9 shader programs: the decoded form, and the
// decoder, validator, loader, assembler and disassembler that make and print it.
//
// The decoded form is what the interpreter runs: one flat array of executable
// instructions with every operand unpacked and every flow-control link
// resolved at load, so nothing is parsed or searched per vertex or pixel.
// Declarations, literal definitions and comment blocks are kept apart from the
// instructions (with the place they had in the stream, for the disassembler).
//
// Names follow the Direct3D 9 bytecode reference: register types are
// D3DSHADER_PARAM_REGISTER_TYPE, opcodes D3DSIO_*, modifiers D3DSPSM_* /
// D3DSPDM_*. Plain C++ over the standard library.
#ifndef LANTERN_SHADER_PROGRAM_H
#define LANTERN_SHADER_PROGRAM_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lantern::shader {

// >>enums

enum class Stage : uint8_t {
  Vertex = 0,  // version token 0xFFFE....
  Pixel = 1,   // version token 0xFFFF....
};

// D3DSHADER_PARAM_REGISTER_TYPE: the 5-bit type of a parameter token.
enum class RegisterType : uint8_t {
  Temp = 0,          // r#
  Input = 1,         // v#
  Const = 2,         // c#
  Addr = 3,          // a0 (vertex); the same number is Texture in pixel programs
  RastOut = 4,       // oPos (0), oFog (1), oPts (2); vs < 3.0
  AttrOut = 5,       // oD0, oD1; vs < 3.0
  TexCrdOut = 6,     // oT# (vs < 3.0); the same number is Output o# in vs_3_0
  ConstInt = 7,      // i#
  ColorOut = 8,      // oC#
  DepthOut = 9,      // oDepth
  Sampler = 10,      // s#
  Const2 = 11,       // c2048..c4095 (number field = n - 2048)
  Const3 = 12,       // c4096..c6143
  Const4 = 13,       // c6144..c8191
  ConstBool = 14,    // b#
  Loop = 15,         // aL
  TempFloat16 = 16,  // no assembly syntax
  MiscType = 17,     // vPos (0), vFace (1); ps_3_0
  Label = 18,        // l#
  Predicate = 19,    // p0
};
constexpr RegisterType kTexture = RegisterType::Addr;      // t# in pixel programs
constexpr RegisterType kOutput = RegisterType::TexCrdOut;  // o# in vs_3_0
constexpr int kRegisterTypeCount = 20;

// D3DSHADER_INSTRUCTION_OPCODE_TYPE (D3DSIO_*).
enum class Opcode : uint16_t {
  Nop = 0, Mov = 1, Add = 2, Sub = 3, Mad = 4, Mul = 5, Rcp = 6, Rsq = 7,
  Dp3 = 8, Dp4 = 9, Min = 10, Max = 11, Slt = 12, Sge = 13, Exp = 14, Log = 15,
  Lit = 16, Dst = 17, Lrp = 18, Frc = 19, M4x4 = 20, M4x3 = 21, M3x4 = 22,
  M3x3 = 23, M3x2 = 24, Call = 25, CallNz = 26, Loop = 27, Ret = 28,
  EndLoop = 29, Label = 30, Dcl = 31, Pow = 32, Crs = 33, Sgn = 34, Abs = 35,
  Nrm = 36, SinCos = 37, Rep = 38, EndRep = 39, If = 40, Ifc = 41, Else = 42,
  EndIf = 43, Break = 44, Breakc = 45, Mova = 46, DefB = 47, DefI = 48,
  TexCoord = 64,  // texcoord (ps 1.0-1.3) / texcrd (ps 1.4)
  TexKill = 65,
  Tex = 66,       // tex (ps 1.0-1.3) / texld, texldp, texldb (ps >= 1.4)
  TexBem = 67, TexBemL = 68, TexReg2AR = 69, TexReg2GB = 70, TexM3x2Pad = 71,
  TexM3x2Tex = 72, TexM3x3Pad = 73, TexM3x3Tex = 74, Reserved0 = 75,
  TexM3x3Spec = 76, TexM3x3VSpec = 77, ExpP = 78, LogP = 79, Cnd = 80,
  Def = 81, TexReg2RGB = 82, TexDP3Tex = 83, TexM3x2Depth = 84, TexDP3 = 85,
  TexM3x3 = 86, TexDepth = 87, Cmp = 88, Bem = 89, Dp2Add = 90, Dsx = 91,
  Dsy = 92, TexLdd = 93, Setp = 94, TexLdl = 95, Breakp = 96,
  Phase = 0xFFFD, Comment = 0xFFFE, End = 0xFFFF,
};

// D3DSHADER_COMPARISON, in bits 23:16 of ifc, breakc and setp.
enum class Comparison : uint8_t { None = 0, Gt = 1, Eq = 2, Ge = 3, Lt = 4, Ne = 5, Le = 6 };

// Bits 23:16 of texld (opcode 66) in ps >= 2.0.
enum class TexLdKind : uint8_t { Plain = 0, Project = 1 /* texldp */, Bias = 2 /* texldb */ };

// D3DSHADER_PARAM_SRCMOD_TYPE (bits 27:24 of a source token).
enum class SourceModifier : uint8_t {
  None = 0, Neg = 1, Bias = 2, BiasNeg = 3, Sign = 4 /* _bx2 */, SignNeg = 5,
  Comp = 6 /* 1 - x */, X2 = 7, X2Neg = 8, Dz = 9, Dw = 10, Abs = 11, AbsNeg = 12,
  Not = 13,
};

// D3DDECLUSAGE, bits 4:0 of a declaration token.
enum class DeclUsage : uint8_t {
  Position = 0, BlendWeight = 1, BlendIndices = 2, Normal = 3, PSize = 4,
  TexCoord = 5, Tangent = 6, Binormal = 7, TessFactor = 8, PositionT = 9,
  Color = 10, Fog = 11, Depth = 12, Sample = 13,
};

// D3DSAMPLER_TEXTURE_TYPE, bits 30:27 of a sampler declaration token.
enum class TextureType : uint8_t { Unknown = 0, Texture1D = 1, Texture2D = 2, Cube = 3, Volume = 4 };

// Write-mask bits (bit 16..19 of a destination token, shifted down).
constexpr uint8_t kMaskX = 1, kMaskY = 2, kMaskZ = 4, kMaskW = 8, kMaskAll = 15;
// The identity swizzle .xyzw: component read for channel c is (swizzle >> 2c) & 3.
constexpr uint8_t kSwizzleIdentity = 0xE4;

// >>operands

// A source operand: register, swizzle, modifier and optional relative address.
struct Source {
  RegisterType type = RegisterType::Temp;
  uint16_t index = 0;                      // register number (with relative addressing: the offset)
  uint8_t swizzle = kSwizzleIdentity;      // 2 bits per channel, channel x in bits 1:0
  SourceModifier modifier = SourceModifier::None;
  bool relative = false;                   // index += value of relativeType.relativeComponent
  RegisterType relativeType = RegisterType::Addr;  // Addr (a0) or Loop (aL)
  uint8_t relativeComponent = 0;           // 0..3: the a0 component used (x for aL)
  uint8_t relativeSwizzle = 0;             // the relative-address token's swizzle field as written
  uint32_t token = 0;                      // the source token as read
};

// A destination operand.
struct Destination {
  RegisterType type = RegisterType::Temp;
  uint16_t index = 0;
  uint8_t writeMask = kMaskAll;            // kMaskX | kMaskY | ...
  bool saturate = false;                   // _sat
  bool partialPrecision = false;           // _pp
  bool centroid = false;                   // _centroid
  int8_t shift = 0;                        // ps 1.x result shift: result * 2^shift (-3..3)
  bool relative = false;                   // vs_3_0 o#[aL] / o#[a0]; and vs_1_x a0.x
  RegisterType relativeType = RegisterType::Addr;
  uint8_t relativeComponent = 0;
  uint8_t relativeSwizzle = 0;
  uint32_t token = 0;                      // the destination token as read
};

// >>instructions

// One executable instruction. dcl, def, defi, defb and comments are not
// instructions here (see Program); label stays, as a no-op jump target.
struct Instruction {
  Opcode opcode = Opcode::Nop;
  uint8_t control = 0;                     // bits 23:16 of the instruction token as read
  Comparison comparison = Comparison::None;  // ifc, breakc, setp
  TexLdKind texLdKind = TexLdKind::Plain;  // texld in ps >= 2.0 (from control)
  bool coissue = false;                    // ps < 2.0 '+' pairing
  bool hasDestination = false;
  uint8_t sourceCount = 0;
  bool predicated = false;                 // ([!]p0.swz) prefix; predicate is valid
  Destination dst;
  std::array<Source, 4> src{};
  Source predicate;                        // type Predicate; modifier Not for '!'

  // Flow-control links, instruction indices into Program::instructions,
  // resolved at load (-1 where not applicable):
  //   if / ifc:          elseAt = the matching else or -1; endAt = the matching endif
  //   else:              endAt = the matching endif
  //   loop / rep:        endAt = the matching endloop / endrep
  //   endloop / endrep:  startAt = the matching loop / rep
  //   break / breakc / breakp: startAt, endAt = the innermost loop/rep and its end
  //   call / callnz:     targetAt = the first instruction after `label lN`
  //                      (targetAt == instructions.size() for an empty body ending the program)
  int32_t elseAt = -1;
  int32_t endAt = -1;
  int32_t startAt = -1;
  int32_t targetAt = -1;

  uint32_t offsetBytes = 0;                // byte offset of the instruction token in the file
  uint16_t slots = 0;                      // instruction slots this instruction costs
  uint16_t lengthTokens = 0;               // tokens it took in the stream, the instruction token included
};

// >>declarations and literals

// dcl: one declared register.
struct Declaration {
  Destination reg;                         // the declared register, its mask and _pp/_centroid
  DeclUsage usage = DeclUsage::Position;   // vertex inputs, vs_3_0 outputs, ps_3_0 inputs
  uint8_t usageIndex = 0;
  TextureType textureType = TextureType::Unknown;  // samplers
  uint32_t token = 0;                      // the declaration token as read
  uint32_t offsetBytes = 0;
  uint32_t beforeInstruction = 0;          // index of the instruction it precedes in the stream
};

struct FloatDefinition {   // def c#, f, f, f, f
  uint16_t index = 0;
  std::array<float, 4> value{};
  uint32_t token = 0;      // destination token as read
  uint32_t offsetBytes = 0;
  uint32_t beforeInstruction = 0;
};
struct IntDefinition {     // defi i#, n, n, n, n
  uint16_t index = 0;
  std::array<int32_t, 4> value{};
  uint32_t token = 0;
  uint32_t offsetBytes = 0;
  uint32_t beforeInstruction = 0;
};
struct BoolDefinition {    // defb b#, true|false
  uint16_t index = 0;
  bool value = false;
  uint32_t word = 0;       // the literal word as read (1 true, 0 false)
  uint32_t token = 0;
  uint32_t offsetBytes = 0;
  uint32_t beforeInstruction = 0;
};

// A comment block: the data words after the comment token.
struct CommentBlock {
  std::vector<uint32_t> words;
  uint32_t offsetBytes = 0;
  uint32_t beforeInstruction = 0;
};

// >>constant table (CTAB)

// D3DXREGISTER_SET, D3DXPARAMETER_CLASS, D3DXPARAMETER_TYPE.
enum class RegisterSet : uint16_t { Bool = 0, Int4 = 1, Float4 = 2, Sampler = 3 };
enum class ParameterClass : uint16_t {
  Scalar = 0, Vector = 1, MatrixRows = 2, MatrixColumns = 3, Object = 4, Struct = 5,
};
enum class ParameterType : uint16_t {
  Void = 0, Bool = 1, Int = 2, Float = 3, String = 4, Texture = 5, Texture1D = 6,
  Texture2D = 7, Texture3D = 8, TextureCube = 9, Sampler = 10, Sampler1D = 11,
  Sampler2D = 12, Sampler3D = 13, SamplerCube = 14, PixelShader = 15,
  VertexShader = 16, PixelFragment = 17, VertexFragment = 18, Unsupported = 19,
};

// One constant record of a CTAB block, with its type record.
struct ConstantInfo {
  std::string name;
  RegisterSet registerSet = RegisterSet::Float4;
  uint16_t registerIndex = 0;
  uint16_t registerCount = 0;
  ParameterClass parameterClass = ParameterClass::Scalar;
  ParameterType parameterType = ParameterType::Float;
  uint16_t rows = 0;
  uint16_t columns = 0;
  uint16_t elements = 0;
  uint16_t structMembers = 0;
  std::vector<float> defaultValue;         // raw register contents (empty: none)
};

struct ConstantTable {
  std::string creator;
  std::string target;
  uint32_t version = 0;
  uint32_t flags = 0;
  std::vector<ConstantInfo> constants;
};

// >>program

struct Program {
  Stage stage = Stage::Vertex;
  uint8_t major = 0;
  uint8_t minor = 0;                       // 1 for the 2_x profiles
  uint32_t versionToken = 0;

  std::vector<Instruction> instructions;   // executable, in stream order
  std::vector<Declaration> declarations;
  std::vector<FloatDefinition> floatDefinitions;
  std::vector<IntDefinition> intDefinitions;
  std::vector<BoolDefinition> boolDefinitions;
  std::vector<CommentBlock> comments;
  std::vector<uint32_t> tokens;            // the stream as read, version token to end token
  bool hasConstantTable = false;
  ConstantTable constantTable;             // the first CTAB block, when hasConstantTable

  // Summary of register use, for sizing register files before running.
  uint16_t tempCount = 0;                  // highest r# read or written + 1
  uint32_t endOffsetBytes = 0;             // byte offset of the end token
  uint32_t slotCount = 0;                  // instruction slots, as the validator counts them

  // "vs_2_0", "ps_2_x", ...
  std::string ProfileName() const;
  // 100 * major + minor: 101 (1_1), 200, 201 (2_x), 300
  int ModelNumber() const { return major * 100 + minor; }
};

// >>decoding, validation, loading

// What went wrong and where: `byte 0x2c: opcode 0x5f is not in ps_2_0`.
struct Problem {
  uint32_t offsetBytes = 0;
  std::string what;
  std::string Format() const;              // "byte 0x2c: what"
};

// Largest program file a load accepts (bytes); a bigger file is refused unread.
constexpr std::size_t kMaxProgramBytes = 4u << 20;
// Most instructions, and most declarations plus definitions, a program may
// have (the largest budget, ps_3_0/vs_3_0, is 32768 slots); the decoder stops
// there instead of growing without bound.
constexpr std::size_t kMaxInstructions = 65536;
constexpr std::size_t kMaxDeclarations = 8192;

// Decodes a token stream (the bytes of a .vso/.pso) of any version 1.0-3.0 into
// `program`. Checks the stream's structure: size, version, token lengths,
// comment sizes, the end token, known opcodes; resolves flow-control links.
// Returns false with `problem` set when the stream cannot be decoded.
bool DecodeProgram(std::span<const uint8_t> bytes, Program& program, Problem& problem);

// Applies the rules of the program's model (register files and counts,
// modifiers, relative addressing, flow-control nesting, dcl before use,
// slot budgets). Returns false with `problem` set at the first broken rule.
//
// What a validated SM2/SM3 program guarantees its interpreter:
// - every register number without relative addressing is inside its file
//   (RegisterCount); relative ones are not (base + a0/aL is only known at run
//   time: bound-check them, out-of-range constants read (0, 0, 0, 0));
// - if/ifc, else, endif, loop/rep, endloop/endrep and break* are properly
//   nested and all their links are set; break* lies inside a loop or rep;
// - call/callnz targets exist and lie after the call (no recursion), call
//   depth <= 1 (vs_2_0) or 4; every subroutine ends with ret; the main program
//   ends at its first top-level ret or at the end of the list;
// - loop/rep nesting <= 1 (vs_2_0) or 4; aL is read inside a loop, or in a
//   subroutine (then it is the caller's, undefined when called outside a loop);
// - texld/texldl/texldd name a declared sampler with a texture type (1-4);
// - source modifiers are those of the model; NOT (13) may also appear on a
//   non-boolean operand, as the Windows runtime accepts it (§9 item 4); what
//   it does there is not documented.
bool ValidateProgram(const Program& program, Problem& problem);

// Reads a CTAB block from the data words of a comment (the FOURCC first).
// Returns false with `what` set when the table is malformed; never reads past
// the words given.
bool ReadConstantTable(std::span<const uint32_t> words, ConstantTable& table, std::string& what);

// Writes a CTAB comment block (the comment token first) naming these
// constants as a compiler lays the table out: header, constant records, type
// records (class, type, rows, columns, elements of each), then the strings.
// `version` is the program's version token, `target` its profile name.
std::vector<uint32_t> WriteConstantTable(uint32_t version, std::string_view target,
                                         std::span<const ConstantInfo> constants);

// Reads a whole file into `bytes`, refusing files larger than maxBytes.
// Returns false with `what` set ("cannot be read", "is larger than ...").
bool ReadProgramFile(const std::string& path, std::size_t maxBytes, std::vector<uint8_t>& bytes,
                     std::string& what);

// Decodes and validates the bytes of a program file for the given stage, and
// refuses what Lantern cannot run (the other stage, ps_1_0).
// Returns the program, or nullptr with `problem` set.
std::shared_ptr<Program> LoadProgram(std::span<const uint8_t> bytes, Stage stage, Problem& problem);

// >>assembler and disassembler

// Assembles shader assembly text (vs_1_1..vs_3_0, ps_1_1..ps_3_0) into tokens.
// Returns false with `error` = "file:line: what is wrong".
bool Assemble(std::string_view text, std::string_view fileName, std::vector<uint32_t>& tokens,
              std::string& error);

// Prints a decoded program as assembly text that Assemble turns back into the
// same tokens.
std::string Disassemble(const Program& program);

// Short names for messages and listings.
std::string_view OpcodeName(Opcode opcode);            // "mov", "texld", ... ("" if unknown)
std::string_view RegisterTypeName(RegisterType type);  // "TEMP", "INPUT", ...
std::string Hex(uint32_t value);                       // "0x1f": a token or offset as messages print it

}  // namespace lantern::shader

#endif  // LANTERN_SHADER_PROGRAM_H
