// shader/interp_internal.h — the executable form of a prepared program and the
// register storage of an execution context. Private to the interpreter files
// (interp_*.cpp); nothing outside platform/shader/ includes it.
#ifndef LANTERN_SHADER_INTERP_INTERNAL_H
#define LANTERN_SHADER_INTERP_INTERNAL_H

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#if defined(__SSE2__)
#include <xmmintrin.h>
#endif

#include "shader/interp_ops.h"
#include "shader/interpreter.h"

namespace lantern::shader::detail {

// >>operands

// Where a source operand's values come from.
enum class SrcKind : uint8_t {
  Lanes,       // a register slot of the context (temps, inputs, outputs, a0, p0, splatted c#)
  LanesRel,    // v#/o# indexed by a0 (per lane) or aL (uniform): slots [rangeBase, rangeBase+rangeCount)
  ConstRel,    // c# indexed by a0 (per lane) or aL (uniform): the raw float constants
  LoopValue,   // aL read as a value
  IntConst,    // i# (flow control only)
  BoolConst,   // b# (flow control only)
  Sampler,     // s#
};

// Source modifier as the interpreter applies it.
// Bias .. X2Neg are pixel shader 1.x's: x - 0.5, 2x - 1, 1 - x and 2x, negated last.
// Dz, Dw are ps_1_4's projective divides of texld / texcrd: (x/z, y/z) or (x/w,
// y/w) with z, w the channels in the z and w slots of the swizzle, 1 where the
// divisor is 0; z and w of the result 0.
enum class SrcMod : uint8_t { None, Neg, Abs, AbsNeg, Not, Bias, BiasNeg, Sign, SignNeg, Comp, X2, X2Neg, Dz, Dw };

struct Src {
  SrcKind kind = SrcKind::Lanes;
  SrcMod mod = SrcMod::None;
  uint8_t swz[4] = {0, 1, 2, 3};  // register component read for channel c
  uint8_t needMask = 0;           // channels the instruction reads (set at prepare)
  uint16_t slot = 0;              // Lanes: the slot; IntConst/BoolConst/Sampler: the register number
  // Relative addressing (LanesRel, ConstRel): index = offset + a0[relComp] or aL.
  bool relLoop = false;
  uint8_t relComp = 0;
  int16_t offset = 0;
  uint16_t rangeBase = 0;   // LanesRel: slot of register 0 of the file
  uint16_t rangeCount = 0;  // registers in the file
};

struct Dst {
  uint16_t slot = 0;
  uint8_t mask = kMaskAll;
  bool sat = false;
  float scale = 1.0f;  // ps 1.x result shift (_x2 .. _d8), applied before _sat
  bool rel = false;  // vs_3_0 o[aL + n] / o[a0.c + n]
  bool relLoop = false;
  uint8_t relComp = 0;
  int16_t offset = 0;
  uint16_t rangeBase = 0;
  uint16_t rangeCount = 0;
};

// >>instructions (the operations and their rows: interp_ops.h)

struct Instr {
  Op op = Op::Nop;
  Comparison cmp = Comparison::None;
  uint8_t srcCount = 0;
  bool hasDst = false;
  bool direct = false;      // results may be written straight into the destination
  bool predicated = false;
  Dst dst;
  Src src[4];
  Src pred;
  int32_t elseAt = -1, endAt = -1, startAt = -1, targetAt = -1;
  uint8_t sampler = 0;
  TextureType samplerType = TextureType::Unknown;
  // Shader model 1 forms: mova (a vs_1_1 mov to a0) floors instead of
  // rounding; expp and logp give their four-part results instead of one
  // value; in ps 1.x every instruction is marked (the interpreter runs them),
  // and texld / texkill take the coordinate set of their stage.
  bool model1 = false;
  // ps 1.1-1.3 tex, texbem, texbeml: the stage's D3DTTFF_PROJECTED divides the
  // coordinate set by its w (q) before sampling (texbem: before the bump offset).
  bool projectable = false;
  Src eye;  // texm3x3spec: the eye vector's constant
};

// >>prepared code

class NativeProgram;  // the same code compiled to native code (native.h)

// Where a program's compiled routine is kept. It is set once: while the
// program is prepared, or later by the background compiler (native.h) while
// other threads run the program on the interpreter and look for it before
// each run.
class NativeSlot {
 public:
  NativeSlot() = default;
  NativeSlot(const NativeSlot& other) : owner_(other.owner_), routine_(owner_.get()) {}
  NativeSlot& operator=(const NativeSlot& other) { return *this = other.owner_; }
  NativeSlot& operator=(std::shared_ptr<const NativeProgram> routine) {
    owner_ = std::move(routine);
    routine_.store(owner_.get(), std::memory_order_release);
    return *this;
  }
  const NativeProgram* get() const { return routine_.load(std::memory_order_acquire); }
  const NativeProgram* operator->() const { return get(); }
  explicit operator bool() const { return get() != nullptr; }
  bool operator==(std::nullptr_t) const { return get() == nullptr; }

 private:
  std::shared_ptr<const NativeProgram> owner_;
  std::atomic<const NativeProgram*> routine_{nullptr};
};

struct PreparedCode {
  std::vector<Instr> code;
  int mainEnd = 0;       // index of the first instruction after the main program
  int slotCount = 0;     // register slots of 4 lane arrays each
  int addrSlot = 0;      // a0
  int predSlot = 0;      // p0
  int floatConstCount = 0;
  std::vector<uint16_t> splatSource;  // splat slot k holds raw c[splatSource[k]]
  int splatBase = 0;
  std::vector<uint16_t> inputSlots;   // every input slot (defaults (0, 0, 0, 1) at bind)
  std::vector<uint16_t> zeroSlots;    // slots zeroed before each run
  std::vector<uint16_t> saturateSlots;  // ps 1.x colour inputs v#: clamped to [0, 1] before each run
  bool clampConstants = false;          // ps 1.x: float constants read clamped to [-1, 1]
  // Components of the listed vertex outputs (PreparedProgram::Outputs) not
  // surely written: set to these before each run.
  struct OutputFill {
    uint16_t slot;
    uint8_t mask;  // the components to set
    std::array<float, 4> value;
  };
  std::vector<OutputFill> outputFills;
  std::vector<std::pair<uint16_t, std::array<float, 4>>> floatDefs;
  std::vector<std::pair<uint16_t, std::array<int32_t, 4>>> intDefs;
  std::vector<std::pair<uint16_t, bool>> boolDefs;
  int stackDepth = 0;    // flow-control stack entries a run may need
  // What preparing left out because nothing reads it: instructions dropped,
  // destination components no longer written (those of dropped ones included).
  int deadInstructions = 0;
  int deadComponents = 0;
  NativeSlot native;  // empty: the interpreter runs it
};

// Whether preparing leaves out results nobody reads: on unless
// LANTERN_SHADER_OPT=0. For tests: UseDeadCodeRemoval sets it for the
// programs prepared after it.
bool DeadCodeRemovalInUse();
void UseDeadCodeRemoval(bool use);

// One entry of the flow-control stack of a run.
struct Frame {
  enum Kind : uint8_t { If, Loop, Call } kind = If;
  bool inElse = false;
  int32_t elseAt = -1, endAt = -1;  // If: its else / endif; Loop: its endloop / endrep
  int32_t count = 0;                // Loop: iterations left
  int32_t step = 0;                 // Loop: aL increment
  int32_t savedLoop = 0;            // Loop: aL of the enclosing loop
  int32_t returnAt = 0;             // Call: where ret continues
};

constexpr int kIntConstCount = 16;
constexpr int kBoolConstCount = 16;
constexpr int kMaxCallDepth = 4;

}  // namespace lantern::shader::detail

namespace lantern::shader {

// The storage of one ExecutionContext: lane arrays and constants.
struct ExecutionContext::State {
  int stride = 0;                      // floats per lane array (capacity rounded up to 16)
  std::vector<float> regs;             // slotCount * 4 * stride (aligned by construction)
  std::vector<float> scratch;          // operand and result scratch: 24 lane arrays
  std::vector<uint32_t> masks;         // exec mask + two per stack frame, (2 * stackDepth + 4) * stride
  std::vector<detail::Frame> frames;   // stackDepth
  std::vector<float> floatConsts;      // floatConstCount * 4
  std::vector<uint8_t> floatDefined;   // per register: set by def (wins over SetFloatConstants)
  int32_t intConsts[detail::kIntConstCount][4] = {};
  bool intDefined[detail::kIntConstCount] = {};
  bool boolConsts[detail::kBoolConstCount] = {};
  bool boolDefined[detail::kBoolConstCount] = {};
  SamplerBinding samplers[kMaxSamplers];
  std::vector<float*> lanePtrs;        // compiled code: the lane array of slot * 4 + c
  // Constant registers staleFrom..staleTo changed since their splat lanes
  // were filled: the interpreter's next run fills them again (compiled code
  // reads floatConsts itself).
  int staleFrom = 0, staleTo = -1;
  int executed = 0;                    // instructions the last run executed (once each for the batch)
  float* Lanes(int slot, int component) { return regs.data() + (slot * 4 + component) * stride; }
};

namespace detail {
// Samples `lanes` lanes of a batch (interp_texture.cpp). coord[c] and, for
// explicit gradients, ddx[c]/ddy[c] are lane arrays; lod: per-lane explicit
// level when not null. active: lanes to sample (others left as they are).
struct SampleRequest {
  const SamplerBinding* binding = nullptr;
  TextureType declared = TextureType::Unknown;
  const float* coord[4] = {};
  const float* ddx[3] = {};   // gradients of the coordinate per pixel, or null
  const float* ddy[3] = {};
  const float* lod = nullptr; // explicit level of detail (texldl), or null
  const float* bias = nullptr;  // texldb: per-lane bias, or null
  bool quads = false;         // derive gradients from the 2x2 quads when ddx is null
  const uint32_t* active = nullptr;
  int lanes = 0;
  float* out[4] = {};
  // The colour components wanted (bit c: out[c]); the others may be left as
  // they were.
  uint8_t channels = kMaskAll;
};
void SampleBatch(const SampleRequest& request);

// The components of the sampled colour a texture instruction reads: those its
// write mask keeps, through the sampler's swizzle.
inline uint8_t ChannelsSampled(const Instr& in) {
  uint8_t channels = 0;
  for (int c = 0; c < 4; ++c)
    if (in.dst.mask & (1 << c)) channels |= static_cast<uint8_t>(1 << (in.src[1].swz[c] & 3));
  return channels;
}

// For tests: run every context on the portable executor (true) or on the one
// chosen for this processor (false). Returns whether a wider one was chosen.
bool UsePortableExecutor(bool portable);

// The floating-point mode programs run in, whatever the calling thread set:
// round to nearest, denormals kept (no flush to zero, no denormals read as
// zero), every exception masked (docs/shader-arithmetic.md). Set for the
// lifetime of the object and put back after; one register read when the
// thread is in that mode already.
class ArithmeticMode {
 public:
#if defined(__SSE2__)
  static constexpr unsigned kControl = 0xFFC0u;  // MXCSR without its sticky exception flags
  static constexpr unsigned kDefault = 0x1F80u;  // the processor's reset value
  ArithmeticMode() : saved_(_mm_getcsr()) {
    if ((saved_ & kControl) != kDefault) _mm_setcsr(kDefault);
  }
  ~ArithmeticMode() {
    if ((saved_ & kControl) != kDefault) _mm_setcsr(saved_);
  }
  ArithmeticMode(const ArithmeticMode&) = delete;
  ArithmeticMode& operator=(const ArithmeticMode&) = delete;

 private:
  unsigned saved_;
#endif
};
}  // namespace detail

}  // namespace lantern::shader

#endif  // LANTERN_SHADER_INTERP_INTERNAL_H
