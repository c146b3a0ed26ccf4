// shader/interpreter.h — runs decoded vertex and pixel programs (vs_1_1,
// ps_1_1 to ps_1_4, shader models 2.0, 2.x and 3.0) over batches of lanes, and
// samples textures for them.
//
// Two steps. PrepareProgram turns a decoded Program (program.h) into a
// PreparedProgram once, at load: operands resolved to register storage,
// constant definitions gathered, the inputs and outputs listed by declaration
// usage. An ExecutionContext, one per thread, is bound to a prepared program
// once and owns every register of a batch in structure-of-arrays form (one
// array of lanes per register component); running it allocates nothing.
//
// Arithmetic follows the Direct3D 9 bytecode reference, with Microsoft's finite
// pseudo-code results where hardware disagrees (docs/shader-arithmetic.md).
// Untrusted programs are contained: no read or write leaves the register files,
// and every run stops after kMaxExecutedInstructions instructions.
//
// Knows nothing of the device or the window. Textures are 8-bit RGBA in memory
// that the caller owns and describes with Texture.
#ifndef LANTERN_SHADER_INTERPRETER_H
#define LANTERN_SHADER_INTERPRETER_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "shader/program.h"

namespace lantern::shader {

// >>limits

// Largest batch an ExecutionContext can be sized for (lanes; a multiple of 4).
constexpr int kMaxLanes = 1024;
// A run stops after this many executed instructions (each counts once for the
// whole batch): Direct3D 9 guarantees at least 65535 executed instructions per
// vertex or pixel; a program that runs longer is cut short with undefined outputs.
constexpr int kMaxExecutedInstructions = 1 << 16;
constexpr int kMaxSamplers = 16;       // s0..s15 (vs_3_0 uses s0..s3)
constexpr int kMaxTextureLevels = 16;  // mip levels, most detailed first

// >>textures

// One mip level (or, for cube maps, one face of one level): 8-bit RGBA texels,
// bytes R, G, B, A, rows of width texels tightly packed, `height` rows per
// slice, `depth` slices (1 except for volume textures).
struct TextureLevel {
  int width = 0;
  int height = 0;
  int depth = 1;
  const uint8_t* texels = nullptr;
};

// A texture described by its owner (the device); the interpreter only reads it.
// type is Texture2D, Cube or Volume. 2D and volume textures use faces[0];
// cube maps faces[0..5] = +X, -X, +Y, -Y, +Z, -Z. Every used level must have
// width, height, depth >= 1 and texels; a level count of 0 samples as unbound.
struct Texture {
  TextureType type = TextureType::Texture2D;
  int levelCount = 0;
  // The texel bytes are two's complement (the signed formats: V8U8 with its
  // blue and alpha bytes 127, Q8W8V8U8), read as max(b / 127, -1) in [-1, 1].
  bool signedTexels = false;
  TextureLevel faces[6][kMaxTextureLevels];
};

enum class TextureFilter : uint8_t { None = 0, Point = 1, Linear = 2 };  // D3DTEXF_*; anisotropic: use Linear
enum class TextureAddress : uint8_t { Wrap = 1, Mirror = 2, Clamp = 3, Border = 4, MirrorOnce = 5 };  // D3DTADDRESS_*

// Sampler state with the Direct3D 9 defaults.
struct SamplerState {
  TextureFilter magFilter = TextureFilter::Point;
  TextureFilter minFilter = TextureFilter::Point;
  TextureFilter mipFilter = TextureFilter::None;  // None: level 0 only
  TextureAddress addressU = TextureAddress::Wrap;
  TextureAddress addressV = TextureAddress::Wrap;
  TextureAddress addressW = TextureAddress::Wrap;
  float borderColor[4] = {0, 0, 0, 0};  // R, G, B, A in [0, 1]
  float mipLodBias = 0;                 // D3DSAMP_MIPMAPLODBIAS
  int maxMipLevel = 0;                  // D3DSAMP_MAXMIPLEVEL: most detailed level used when mipmapping
  // The texture stage's D3DTSS_BUMPENVMAT00, 01, 10, 11 (ps 1.x texbem): the
  // coordinate moves by (00 du + 10 dv, 01 du + 11 dv).
  float bumpMatrix[4] = {0, 0, 0, 0};
  // D3DTSS_BUMPENVLSCALE and BUMPENVLOFFSET (ps 1.x texbeml): the sample is
  // scaled by t(n).b * scale + offset, kept within [0, 1].
  float bumpLuminanceScale = 0;
  float bumpLuminanceOffset = 0;
  // D3DTTFF_PROJECTED in the stage's D3DTSS_TEXTURETRANSFORMFLAGS: ps 1.1-1.3
  // tex, texbem and texbeml divide the coordinate set by its w (q), as Windows
  // drivers do for coordinates a vertex program writes (ps_1_4 ignores it).
  bool projected = false;
};

// What a sampler register is bound to. texture nullptr (or a texture whose
// type does not match the sampler's declaration) samples as (0, 0, 0, 1).
struct SamplerBinding {
  const Texture* texture = nullptr;
  SamplerState state;
};

// Whether what a sampler samples through `binding` can depend on the level of
// detail: a texture of more than one level with mipmapping on, or different
// magnification and minification filters. When not, every level of detail
// samples alike.
inline bool LevelOfDetailMatters(const SamplerBinding& binding) {
  const Texture* t = binding.texture;
  if (t == nullptr || t->levelCount <= 0) return false;
  const SamplerState& s = binding.state;
  return (s.magFilter == TextureFilter::Linear) != (s.minFilter == TextureFilter::Linear) ||
         (s.mipFilter != TextureFilter::None && t->levelCount > 1);
}

// Samples one texture at one point the way texld does for a single lane, with
// an explicit level of detail (log2 of texels per pixel, bias included).
// coord: .xy for 2D, .xyz for cube and volume. Writes RGBA in [0, 1] ([-1, 1]
// for signed texels). For tools and tests; the interpreter samples whole batches.
void SampleTexture(const SamplerBinding& binding, const float coord[3], float lod, float rgba[4]);

// >>inputs and outputs

// What an input or output register carries.
enum class IoKind : uint8_t {
  Semantic = 0,        // usage + usageIndex (D3DDECLUSAGE)
  ScreenPosition = 1,  // ps_3_0 vPos: pixel x, y in .x .y
  Face = 2,            // ps_3_0 vFace: < 0 for a back face
};

// One input or output of a program, by declaration usage and index.
//   vertex inputs v#: the dcl usage.
//   vs_2_0/2_x outputs: oPos = Position 0, oFog = Fog 0 (.x), oPts = PSize 0 (.x),
//     oD0/oD1 = Color 0/1, oTn = TexCoord n; vs_3_0 o#: the dcl usage.
//   ps_2_0/2_x inputs: v0/v1 = Color 0/1, tn = TexCoord n; ps_3_0 v#: the dcl usage;
//     vPos and vFace by kind.
//   pixel outputs: oCn = Color n, oDepth = Depth 0 (.x).
// Components: semantic component c is register component c; mask says which
// components belong to this semantic (ps_3_0 and vs_3_0 may pack two semantics
// in one register with disjoint masks). For outputs, mask is what the program
// may write.
struct IoRegister {
  IoKind kind = IoKind::Semantic;
  DeclUsage usage = DeclUsage::Position;
  uint8_t usageIndex = 0;
  uint8_t mask = kMaskAll;
  RegisterType type = RegisterType::Input;  // the register as the program names it
  uint16_t index = 0;
  uint16_t storage = 0;                      // where it lives in an ExecutionContext
};

// What a vertex output reads where the program does not write it, as Direct3D 9
// hands it to the pixel stage: diffuse colour (Color 0) 1.0 in every channel,
// specular (Color 1) 0 in every channel, point size (PSize) 1.0 in x (the
// default D3DRS_POINTSIZE), everything else (texture coordinates, fog, the rest)
// (0, 0, 0, 1). Components a program leaves unwritten read these too.
void UnwrittenOutput(DeclUsage usage, int usageIndex, float value[4]);

namespace detail {
struct PreparedCode;  // the executable form (interp_internal.h)
}

// >>prepared program

// Immutable once made; share it between threads and contexts.
class PreparedProgram {
 public:
  Stage stage() const { return stage_; }
  int ModelNumber() const { return model_; }  // 100 .. 104 (1.x), 200, 201, 300

  // Inputs: the declared ones, in declaration order. Outputs: vs_3_0 the
  // declared o#, in declaration order; otherwise every output register the
  // program writes, in register order (mask = the components written).
  // Vertex outputs start each run at UnwrittenOutput's values, so lanes and
  // components the program does not write read those.
  std::span<const IoRegister> Inputs() const { return inputs_; }
  std::span<const IoRegister> Outputs() const { return outputs_; }
  // The input or output carrying usage/index (kind Semantic), or nullptr.
  const IoRegister* FindInput(DeclUsage usage, int usageIndex) const;
  const IoRegister* FindOutput(DeclUsage usage, int usageIndex) const;
  // vPos / vFace (ps_3_0) if the program declares them, else nullptr.
  const IoRegister* FindInput(IoKind kind) const;

  // Sampler s# declared with this texture type (Unknown when not declared).
  TextureType SamplerType(int sampler) const;
  bool UsesTexKill() const { return usesTexKill_; }
  // Whether a pixel's results depend on its 2x2 quad's other pixels (dsx, dsy,
  // samples with their gradients from the quad: texld/texldp/texldb and the
  // ps 1.x texture instructions that sample). When not, a pixel
  // batch may hold any pixels in any lanes.
  bool NeedsQuads() const { return needsQuads_; }
  // Whether it takes derivatives (dsx, dsy), and the samplers s# (bit s) its
  // texld/texldp/texldb and ps 1.x sampling texture instructions (texbem,
  // texreg2*, texm3x*, ...) take their level of detail for from the quad: a pixel
  // depends on its quad only through these, and through a sampler only where
  // LevelOfDetailMatters for what is bound to it.
  bool TakesDerivatives() const { return takesDerivatives_; }
  uint32_t GradientSamplers() const { return gradientSamplers_; }
  // Instructions of the program (its subroutines included).
  int InstructionCount() const { return instructionCount_; }
  // The components of one of Inputs() the program reads (bit c: component c;
  // within its mask).
  uint8_t ComponentsRead(const IoRegister& input) const;

  const detail::PreparedCode& code() const { return *code_; }

  PreparedProgram();
  ~PreparedProgram();
  PreparedProgram(const PreparedProgram&) = delete;
  PreparedProgram& operator=(const PreparedProgram&) = delete;

 private:
  struct Variants;  // the programs ForOutputsRead made of this one
  friend std::shared_ptr<const PreparedProgram> PrepareProgram(const Program&, std::string&);
  friend std::shared_ptr<const PreparedProgram> ForOutputsRead(const std::shared_ptr<const PreparedProgram>&,
                                                               std::span<const uint8_t>);
  Stage stage_ = Stage::Vertex;
  int model_ = 0;
  std::vector<IoRegister> inputs_;
  std::vector<IoRegister> outputs_;
  TextureType samplerTypes_[kMaxSamplers] = {};
  bool usesTexKill_ = false;
  bool needsQuads_ = false;
  bool takesDerivatives_ = false;
  uint32_t gradientSamplers_ = 0;
  int instructionCount_ = 0;
  std::vector<uint8_t> inputsRead_;  // ComponentsRead of each input
  std::shared_ptr<const detail::PreparedCode> code_;
  std::unique_ptr<Variants> variants_;
};

// Prepares a decoded program (vs_1_0, vs_1_1, ps_1_1 to ps_1_4, or of model 2.0, 2.x or 3.0) for running. Checks
// what the interpreter relies on whatever the validator said: every register
// inside its file, known opcodes, flow-control links inside the program.
// Returns nullptr with `what` set ("instruction 4: r40 is past the 32 temporaries").
std::shared_ptr<const PreparedProgram> PrepareProgram(const Program& program, std::string& what);

// A vertex program as a pixel program that reads only some of its outputs
// needs it: `read[k]` the components (bit c: component c) read of Outputs()[k]
// (the position's all). The same inputs and outputs, each output's mask
// narrowed to what is read; instructions and components only unread outputs
// need are left out, so the components not read hold values of no meaning.
// Made once for each set and kept with `program`, which is returned itself
// where nothing would be left out, for other programs, or when results nobody
// reads are kept (LANTERN_SHADER_OPT=0).
std::shared_ptr<const PreparedProgram> ForOutputsRead(const std::shared_ptr<const PreparedProgram>& program,
                                                      std::span<const uint8_t> read);
// ForOutputsRead for a pixel program whose colour's alpha (oC0.w) nobody reads.
std::shared_ptr<const PreparedProgram> WithoutAlpha(const std::shared_ptr<const PreparedProgram>& pixel);
// ForOutputsRead for what `pixel` reads of `vertex`: the components each of its
// inputs reads (ComponentsRead) of the output of the same usage and index.
std::shared_ptr<const PreparedProgram> ForPixelProgram(const std::shared_ptr<const PreparedProgram>& vertex,
                                                       const PreparedProgram& pixel);

// >>execution context

// Registers of one batch, for one thread. Bind once (it allocates), then per
// batch: write inputs, Run, read outputs. Constants and samplers stay set
// across runs until changed. Lane layout of a pixel batch: quad q holds lanes
// 4q (x, y), 4q+1 (x+1, y), 4q+2 (x, y+1), 4q+3 (x+1, y+1).
class ExecutionContext {
 public:
  ExecutionContext();
  ~ExecutionContext();
  ExecutionContext(const ExecutionContext&) = delete;
  ExecutionContext& operator=(const ExecutionContext&) = delete;

  // Sizes the registers for `program` and up to laneCapacity lanes (rounded up
  // to a multiple of 4, at most kMaxLanes; a few hundred lanes keep a batch's
  // registers in the caches and the per-instruction cost small: see
  // bench/shader_interp.cpp, and the device's pixel batches of 512 lanes,
  // the fastest for the demo's frame). Resets constants to 0 / false,
  // then applies the program's def/defi/defb; unbinds every sampler; sets
  // every input to (0, 0, 0, 1).
  void Bind(std::shared_ptr<const PreparedProgram> program, int laneCapacity);
  const PreparedProgram* program() const { return program_.get(); }
  int LaneCapacity() const { return capacity_; }

  // Constants set by the caller, 4 values per register from register `first`.
  // Registers past the file are ignored. A register the program defines with
  // def/defi/defb keeps the defined value.
  void SetFloatConstants(int first, std::span<const float> xyzw);
  void SetIntConstants(int first, std::span<const int32_t> xyzw);
  void SetBoolConstants(int first, std::span<const int32_t> values);  // nonzero = true

  // Sampler s# (0..kMaxSamplers-1). The texture must outlive the runs.
  void SetSampler(int sampler, const SamplerBinding& binding);

  // The lanes of one component (0..3) of an input or output register:
  // LaneCapacity() floats, lane i at [i]. Write inputs before Run (the
  // components of input.mask; the others keep (0, 0, 0, 1) from Bind, and
  // every input keeps its lanes until written again); read outputs after.
  // Lanes past those run hold values of no meaning.
  float* InputLanes(const IoRegister& input, int component);
  const float* OutputLanes(const IoRegister& output, int component) const;
  // Where the program's compiled code reads one input component in the runs
  // of its stage: `lanes` (the caller's array of at least the lanes run,
  // rounded up to 8, kept until the run), or the context's own InputLanes
  // again with nullptr. Returns false when runs go to the interpreter, which
  // reads only InputLanes: then write those instead.
  bool ReadInputFrom(const IoRegister& input, int component, const float* lanes);

  // Runs the program on lanes 0..lanes-1 of a vertex batch. Returns false when
  // the run was cut short by kMaxExecutedInstructions.
  bool RunVertices(int lanes);
  // Runs a pixel program on `quads` whole 2x2 quads (lanes 0..4*quads-1).
  bool RunPixels(int quads);

  // Instructions the last run executed, each counted once for the whole batch
  // (at most kMaxExecutedInstructions): its work is this times its lanes.
  int LastExecuted() const;

  // After a pixel run: nonzero for each lane discarded by texkill.
  const uint8_t* Discarded() const { return discarded_.data(); }

  struct State;  // the register storage (interp_internal.h)

 private:
  bool Run(int lanes, bool pixel);
  std::shared_ptr<const PreparedProgram> program_;
  int capacity_ = 0;
  std::unique_ptr<State> state_;
  std::vector<uint8_t> discarded_;
};

// >>runner

// Runs a program on the cases of a text in the lantern-run format
// (docs/shader-runner.md): constants, inputs by usage or register, samplers as
// solid colours or small images, lanes or quads, `run` and `expect` lines.
// Appends every output register of every lane of every run to `output`, and a
// line per failed expectation. Returns false with `error` = "line N: what" on
// a line it cannot read; `failed` counts the expectations that did not hold.
bool RunCases(std::shared_ptr<const PreparedProgram> program, std::string_view cases, std::string& output,
              int& failed, std::string& error);

// A line of a case file that cannot be read (what() says why).
class CaseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The textures and sampler states of a case file: its `texture`, `level`,
// `solid` and `state` lines (docs/shader-runner.md), for tools that draw with
// them as RunCases runs with them.
class CaseSamplers {
 public:
  CaseSamplers();
  ~CaseSamplers();
  // Takes one such line (words as CaseWords splits it): true when it was one,
  // false for any other line; throws CaseError on a malformed one.
  bool Line(const std::vector<std::string>& words);
  // What sampler s# is bound to now; the textures live as long as this.
  SamplerBinding Binding(int sampler) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The words of a case-file line: split at spaces, tabs and commas, up to a `#`.
std::vector<std::string> CaseWords(std::string_view line);
// A value of a case file: decimal or hex float, nan, inf, -inf, max, -max, -0.
bool CaseNumber(const std::string& word, float& value);

// The register name of an input or output as assembly writes it (oPos, oT2, o3, oC0, v1, t0, vPos).
std::string IoRegisterName(const IoRegister& io, const PreparedProgram& program);

}  // namespace lantern::shader

#endif  // LANTERN_SHADER_INTERPRETER_H
