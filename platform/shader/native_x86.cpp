// shader/native_x86.cpp — compiles prepared programs to x86-64 code with AVX2
// or AVX-512 through asmjit's Compiler (its register allocator keeps each
// register component of a block of lanes in a vector register and spills when
// it must).
//
// The routine loops over the batch a block at a time and runs the whole
// program on each block: 16 lanes in zmm registers, comparisons in mask
// registers, where the processor has AVX-512 and every lane takes the same path
// (Emitter::RunsWide); otherwise 8 lanes in ymm registers, masks as vectors.
// Per block: sources read from the lane arrays once, constants
// broadcast from the constant file, results kept in registers, outputs stored
// as they are written (or at the end of the block when the program reads them
// back). Flow control runs per block under an execution mask as the
// interpreter runs it per batch (Emitter, below). Every operation is the interpreter's, in the
// interpreter's order (interp_machine.inc), so the bits are the same; pow,
// exp, log, sincos and lit are the interpreter's own lane_math.inc
// instantiated over a lane type that emits code; texture sampling and texkill
// call the interpreter's own functions. Why asmjit: docs/shader-compiler.md.
#include <asmjit/x86.h>
#include <immintrin.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <queue>
#include <system_error>
#include <thread>

#include "shader/interp_internal.h"
#include "shader/native.h"

namespace lantern::shader::detail {

namespace {

using namespace asmjit;

// What a program may take to be compiled, bounding the time and the code size
// an untrusted program can cost: a program past either runs on the
// interpreter. The code generator's time goes into its register allocator and
// grows with the values (virtual registers) the routine holds, faster than
// linearly, whatever the instructions that make them (docs/shader-compiler.md),
// so emitting stops once a routine holds more than its allowance of values
// (kMaxLoadValues at load, kMaxBackgroundValues on the background worker).
// Instructions count a call's body at every call.
constexpr int kMaxCompiledInstructions = 4096;

constexpr float kFltMax = std::numeric_limits<float>::max();

JitRuntime& Runtime() {
  static JitRuntime* runtime = new JitRuntime();  // lives as long as the process: code may run until exit
  return *runtime;
}

bool ProcessorSupported() {
  static const bool supported = [] {
    const CpuFeatures::X86& f = CpuInfo::host().features().x86();
    return f.hasAVX2() && f.hasFMA();
  }();
  return supported;
}

// Whether the processor runs 16 lanes to a block: AVX-512 F, BW, DQ and VL.
bool WideSupported() {
  static const bool supported = [] {
    const CpuFeatures::X86& f = CpuInfo::host().features().x86();
    return f.hasAVX512_F() && f.hasAVX512_BW() && f.hasAVX512_DQ() && f.hasAVX512_VL();
  }();
  return supported;
}
std::atomic<int> g_lanes{16};  // lanes to a block asked for (UseNativeLanes)
std::atomic<bool> g_shorterChains{true};  // UseShorterChains

bool EnabledByEnvironment() {
  static const bool enabled = [] {
    const char* v = std::getenv("LANTERN_JIT");
    return !(v && std::strcmp(v, "0") == 0);
  }();
  return enabled;
}

std::atomic<bool> g_use{true};

// LANTERN_JIT_PERF_MAP=1: each routine is named in /tmp/perf-PID.map, where perf looks for the
// symbols of code made at run time, so a profile shows which program's code the time is in.
void NameForProfilers(const void* code, std::size_t bytes, bool pixel, int lanes, std::size_t instructions) {
  static const bool enabled = [] {
    const char* v = std::getenv("LANTERN_JIT_PERF_MAP");
    return v && std::strcmp(v, "1") == 0;
  }();
  if (!enabled) return;
  static std::mutex mutex;
  const std::lock_guard<std::mutex> lock(mutex);
  static int serial = 0;
  char path[64];
  std::snprintf(path, sizeof path, "/tmp/perf-%ld.map", static_cast<long>(getpid()));
  if (FILE* f = std::fopen(path, "a")) {
    std::fprintf(f, "%lx %zx lantern_%s_program_%d_%zu_instructions_%d_lanes\n", reinterpret_cast<unsigned long>(code),
                 bytes, pixel ? "pixel" : "vertex", ++serial, instructions, lanes);
    std::fclose(f);
  }
}

// >>calls out of compiled code

// Compiled code calls with the upper halves of the ymm registers dirty (their
// values are saved already): clearing them first spares the callee's SSE code
// the processor's penalty for mixing the two.
#define LANTERN_CLEAN_UPPER __attribute__((target("avx")))
LANTERN_CLEAN_UPPER inline void CleanUpper() { _mm256_zeroupper(); }

// Texture instructions: buf holds, in arrays of the block's n lanes, the
// coordinate (4 arrays; the bias or level in the fourth), the gradients
// (texldd: arrays 4-6 and 8-10); the colour comes back in arrays 12-15.
LANTERN_CLEAN_UPPER void CallSample(const NativeTextureSite* site, const NativeArgs* args, int64_t lane, float* buf) {
  CleanUpper();
  const int n = site->lanes;
  uint32_t active[16];
  for (int i = 0; i < n; ++i) active[i] = lane + i < args->laneCount ? ~0u : 0u;
  SampleRequest rq;
  rq.binding = &args->samplers[site->sampler];
  rq.declared = site->declared;
  rq.lanes = n;
  rq.active = active;
  rq.quads = site->quads;
  for (int c = 0; c < 4; ++c) rq.coord[c] = buf + n * c;
  float projected[3][16];
  const Op op = static_cast<Op>(site->op);
  if (op == Op::TexLdp || (site->projectable && rq.binding->state.projected)) {
    for (int c = 0; c < 3; ++c) {
      for (int i = 0; i < n; ++i) projected[c][i] = buf[n * c + i] / buf[n * 3 + i];
      rq.coord[c] = projected[c];
    }
  }
  if (op == Op::TexLdb) rq.bias = buf + n * 3;
  if (op == Op::TexLdl) rq.lod = buf + n * 3;
  if (op == Op::TexLdd)
    for (int c = 0; c < 3; ++c) {
      rq.ddx[c] = buf + n * (4 + c);
      rq.ddy[c] = buf + n * (8 + c);
    }
  for (int c = 0; c < 4; ++c) rq.out[c] = buf + n * (12 + c);
  rq.channels = site->channels;
  SampleBatch(rq);
}

// texkill: `bits` has a bit for each lane of the block that goes.
void CallKill(const NativeArgs* args, int64_t lane, uint32_t bits) {
  for (int i = 0; i < 16; ++i)
    if ((bits >> i) & 1 && lane + i < args->laneCount) args->discarded[lane + i] = 1;
}

// >>lane math as code

// The lane type of lane_math.inc for compiled code: every operation emits its
// instruction into the routine being compiled, so pow, exp and log compile to
// the very operations the interpreter runs.
thread_local x86::Compiler* t_cc = nullptr;  // the compiler of the routine being emitted on this thread
// Lanes of a block in the routine being emitted: 8 (ymm, masks as vectors) or 16 (zmm, masks in k registers).
thread_local int t_lanes = 8;

bool Wide() { return t_lanes == 16; }
x86::Vec NewVec() {
  if (Wide()) return t_cc->newZmm();
  return t_cc->newYmm();
}
// A constant of the block's width, every lane `bits`.
x86::Mem Broadcast32(uint32_t bits) {
  uint32_t data[16];
  std::fill(data, data + 16, bits);
  return t_cc->newConst(ConstPoolScope::kLocal, data, static_cast<std::size_t>(t_lanes) * 4);
}
// A set of lanes: a vector of all-ones and all-zeros lanes (8 lanes) or a mask register (16).
struct LaneMask {
  x86::Vec v;
  x86::KReg k;
};
LaneMask NewMask() {
  LaneMask m;
  if (Wide()) {
    m.k = t_cc->newKw();
  } else {
    m.v = t_cc->newYmm();
  }
  return m;
}
// Straight-line code: comparisons, mask operations and absolute values already emitted in
// the code that dominates this point, so the same one is not computed twice (pow tests its
// operands in its fast path, in its series and in its special cases). Registers there are
// written once, so a register's id names its value; the list is emptied at every label and
// holds the last kRemembered (the repeats are near: a long program's compile stays linear).
struct Computed {
  uint32_t op;  // the predicate, or one of the kinds below
  uint32_t a;
  uint64_t b;   // a register's id, or a constant's label and offset
  LaneMask mask;
  x86::Vec value;
};
constexpr uint32_t kComputedAnd = 0x100, kComputedOr = 0x101, kComputedAbs = 0x102;
constexpr std::size_t kRemembered = 64;
thread_local bool t_remember = false;  // straight-line code
thread_local std::array<Computed, kRemembered> t_computed;
thread_local std::size_t t_computedCount = 0;  // ever remembered since the last label
uint64_t KeyOf(const Operand& b) {
  if (b.isMem()) {
    const x86::Mem& m = b.as<x86::Mem>();
    return (uint64_t{1} << 63) | (uint64_t{m.baseId()} << 32) | static_cast<uint32_t>(m.offsetLo32());
  }
  return b.id();
}
Computed* Recall(uint32_t op, uint32_t a, uint64_t b) {
  if (!t_remember) return nullptr;
  for (std::size_t i = 0; i < std::min(t_computedCount, kRemembered); ++i) {
    Computed& c = t_computed[i];
    if (c.op == op && c.a == a && c.b == b) return &c;
  }
  return nullptr;
}
void Remember(uint32_t op, uint32_t a, uint64_t b, const LaneMask& mask, const x86::Vec& value) {
  if (t_remember) t_computed[t_computedCount++ % kRemembered] = {op, a, b, mask, value};
}
void ForgetComputed() { t_computedCount = 0; }

LaneMask CompareLanes(const x86::Vec& a, const Operand& b, uint32_t predicate) {
  if (const Computed* c = Recall(predicate, a.id(), KeyOf(b))) return c->mask;
  LaneMask d = NewMask();
  if (Wide()) {
    b.isMem() ? t_cc->vcmpps(d.k, a, b.as<x86::Mem>(), predicate) : t_cc->vcmpps(d.k, a, b.as<x86::Vec>(), predicate);
  } else {
    b.isMem() ? t_cc->vcmpps(d.v, a, b.as<x86::Mem>(), predicate) : t_cc->vcmpps(d.v, a, b.as<x86::Vec>(), predicate);
  }
  Remember(predicate, a.id(), KeyOf(b), d, {});
  return d;
}
uint32_t IdOf(const LaneMask& m) { return Wide() ? m.k.id() : m.v.id(); }
// a and b, or a or b (`kind`: kComputedAnd, kComputedOr).
LaneMask MaskOf(uint32_t kind, const LaneMask& a, const LaneMask& b) {
  if (const Computed* c = Recall(kind, IdOf(a), IdOf(b))) return c->mask;
  LaneMask d = NewMask();
  const bool both = kind == kComputedAnd;
  if (Wide()) {
    t_cc->emit(both ? x86::Inst::kIdKandw : x86::Inst::kIdKorw, d.k, a.k, b.k);
  } else {
    t_cc->emit(both ? x86::Inst::kIdVandps : x86::Inst::kIdVorps, d.v, a.v, b.v);
  }
  Remember(kind, IdOf(a), IdOf(b), d, {});
  return d;
}
LaneMask MaskAnd(const LaneMask& a, const LaneMask& b) { return MaskOf(kComputedAnd, a, b); }
LaneMask MaskOr(const LaneMask& a, const LaneMask& b) { return MaskOf(kComputedOr, a, b); }
// m ? a : otherwise, a a register or a memory operand.
// 16 lanes: otherwise may be a constant too, and a constant 0 (`zero`) costs nothing.
x86::Vec SelectLanes(const LaneMask& m, const Operand& a, const Operand& otherwise, bool zero = false) {
  x86::Vec d = NewVec();
  if (Wide() && zero) {  // a where the mask is set, 0 elsewhere: one zeroing move
    a.isMem() ? t_cc->k(m.k).z().vmovups(d, a.as<x86::Mem>()) : t_cc->k(m.k).z().vmovaps(d, a.as<x86::Vec>());
  } else if (Wide()) {
    // b, then a where the mask is set: a masked blend would leave asmjit taking d as read
    // (merge masking), alive from the block before.
    otherwise.isMem() ? t_cc->vmovups(d, otherwise.as<x86::Mem>()) : t_cc->vmovaps(d, otherwise.as<x86::Vec>());
    a.isMem() ? t_cc->k(m.k).vmovups(d, a.as<x86::Mem>()) : t_cc->k(m.k).vmovaps(d, a.as<x86::Vec>());
  } else {
    const x86::Vec& b = otherwise.as<x86::Vec>();
    a.isMem() ? t_cc->vblendvps(d, b, a.as<x86::Mem>(), m.v) : t_cc->vblendvps(d, b, a.as<x86::Vec>(), m.v);
  }
  return d;
}
// A bit for each lane of the mask, in a general register.
x86::Gp MaskBits(const LaneMask& m) {
  x86::Gp bits = t_cc->newUInt32();
  Wide() ? t_cc->kmovw(bits, m.k) : t_cc->vmovmskps(bits, m.v);
  return bits;
}
// Every lane set when b is 1, none when it is 0 (b is changed).
LaneMask MaskOfBit(const x86::Gp& b) {
  t_cc->neg(b);
  LaneMask m = NewMask();
  if (Wide()) {
    t_cc->kmovw(m.k, b);
  } else {
    t_cc->vmovd(m.v.xmm(), b);
    t_cc->vpbroadcastd(m.v, m.v.xmm());
  }
  return m;
}
// floor(x), as roundps rounds toward minus infinity.
x86::Vec Floor(const x86::Vec& x) {
  x86::Vec f = NewVec();
  Wide() ? t_cc->vrndscaleps(f, x, 0x09) : t_cc->vroundps(f, x, 0x09);
  return f;
}

// A value: a register, or a constant left in the constant pool until an
// instruction needs it in a register (most take it as their memory operand).
struct JitValue {
  x86::Vec r;
  x86::Mem m;
  bool constant = false;
  uint32_t bits = 0;  // a constant's
  JitValue(const x86::Vec& y) : r(y) {}
  explicit JitValue(uint32_t k) : m(Broadcast32(k)), constant(true), bits(k) {}
  x86::Vec Reg() const {
    if (!constant) return r;
    x86::Vec y = NewVec();
    t_cc->vmovups(y, m);
    return y;
  }
  Operand Any() const {
    if (constant) return m;
    return r;
  }
};
struct JitLanes : JitValue {
  JitLanes(const x86::Vec& y) : JitValue(y) {}
  JitLanes(float k) : JitValue(std::bit_cast<uint32_t>(k)) {}
};
struct JitInts : JitValue {
  JitInts(const x86::Vec& y) : JitValue(y) {}
  JitInts(uint32_t k) : JitValue(k) {}
};
using JitMask = LaneMask;
// d = a OP b into a new register, a constant b as the memory operand; a
// constant a too where the operation commutes (the constants are never NaN,
// so the order cannot change a result's bits). `wide`: the instruction for 16 lanes.
#define LANTERN_JIT_BINARY(Type, Result, Operator, instruction, wide, commutes) \
  Result operator Operator(Type a, Type b) {                                    \
    x86::Vec d = NewVec();                                                      \
    x86::Vec x = a.constant && !b.constant && (commutes) ? b.r : a.Reg();       \
    const JitValue& y = a.constant && !b.constant && (commutes) ? a : b;        \
    if (Wide()) {                                                               \
      y.constant ? t_cc->wide(d, x, y.m) : t_cc->wide(d, x, y.r);               \
    } else {                                                                    \
      y.constant ? t_cc->instruction(d, x, y.m) : t_cc->instruction(d, x, y.r); \
    }                                                                           \
    return Result{d};                                                           \
  }
LANTERN_JIT_BINARY(JitLanes, JitLanes, +, vaddps, vaddps, true)
LANTERN_JIT_BINARY(JitLanes, JitLanes, -, vsubps, vsubps, false)
LANTERN_JIT_BINARY(JitLanes, JitLanes, *, vmulps, vmulps, true)
LANTERN_JIT_BINARY(JitLanes, JitLanes, /, vdivps, vdivps, false)
LANTERN_JIT_BINARY(JitInts, JitInts, +, vpaddd, vpaddd, true)
LANTERN_JIT_BINARY(JitInts, JitInts, -, vpsubd, vpsubd, false)
LANTERN_JIT_BINARY(JitInts, JitInts, &, vpand, vpandd, true)
LANTERN_JIT_BINARY(JitInts, JitInts, |, vpor, vpord, true)
#undef LANTERN_JIT_BINARY
JitMask operator&&(JitMask a, JitMask b) { return MaskAnd(a, b); }
JitMask operator||(JitMask a, JitMask b) { return MaskOr(a, b); }
JitMask operator<(JitLanes a, JitLanes b) { return CompareLanes(a.Reg(), b.Any(), 0x11); }
JitMask operator<=(JitLanes a, JitLanes b) { return CompareLanes(a.Reg(), b.Any(), 0x12); }
JitMask operator>(JitLanes a, JitLanes b) { return CompareLanes(a.Reg(), b.Any(), 0x1E); }
JitMask operator>=(JitLanes a, JitLanes b) { return CompareLanes(a.Reg(), b.Any(), 0x1D); }
JitMask operator==(JitLanes a, JitLanes b) { return CompareLanes(a.Reg(), b.Any(), 0x00); }
JitInts operator>>(JitInts a, int k) {
  x86::Vec d = NewVec();
  t_cc->vpsrld(d, a.Reg(), k);
  return {d};
}
JitInts operator<<(JitInts a, int k) {
  x86::Vec d = NewVec();
  t_cc->vpslld(d, a.Reg(), k);
  return {d};
}
// m ? a : b
JitLanes Select(JitMask m, JitLanes a, JitLanes b) {
  if (!Wide()) return SelectLanes(m, a.Any(), b.Reg());
  return SelectLanes(m, a.Any(), b.Any(), b.constant && b.bits == 0);
}
JitInts BitsOf(JitLanes x) { return {x.Reg()}; }
JitLanes FloatOfBits(JitInts u) { return {u.Reg()}; }
JitLanes FloatOfInt(JitInts u) {
  x86::Vec d = NewVec();
  t_cc->vcvtdq2ps(d, u.Reg());
  return {d};
}
JitInts HalfOfInt(JitInts u) {
  x86::Vec d = NewVec();
  t_cc->vpsrad(d, u.Reg(), 1);
  return {d};
}
JitLanes AbsOf(JitLanes x) {
  const x86::Vec v = x.Reg();
  if (const Computed* c = Recall(kComputedAbs, v.id(), 0)) return {c->value};
  x86::Vec d = NewVec();
  t_cc->vandps(d, v, Broadcast32(0x7FFFFFFFu));
  Remember(kComputedAbs, v.id(), 0, {}, d);
  return {d};
}

#include "shader/lane_math.inc"

// >>the emitter

// vcmpps predicates.
constexpr uint32_t kEq = 0x00, kLt = 0x11, kLe = 0x12, kNeq = 0x04, kGe = 0x1D, kGt = 0x1E;

// Nesting of if, loop, rep and call compiled (deeper programs run on the interpreter).
constexpr int kMaxCompiledNesting = 64;

// Reads of relative operands outside their register file come from here: (0, 0, 0, 0) for a
// constant, 8 zero lanes for a lane array.
alignas(32) const float kZeroBlock[16] = {};

// The vcmpps predicate of a comparison, or false for one that is never true.
bool PredicateOf(Comparison c, uint32_t& predicate) {
  switch (c) {
    case Comparison::Gt: predicate = kGt; return true;
    case Comparison::Eq: predicate = kEq; return true;
    case Comparison::Ge: predicate = kGe; return true;
    case Comparison::Lt: predicate = kLt; return true;
    case Comparison::Ne: predicate = kNeq; return true;
    case Comparison::Le: predicate = kLe; return true;
    default: return false;
  }
}

bool IsFlow(Op op) {
  switch (op) {
    case Op::Call: case Op::CallNz: case Op::Loop: case Op::EndLoop: case Op::Rep: case Op::EndRep: case Op::If:
    case Op::Ifc: case Op::Else: case Op::EndIf: case Op::Break: case Op::Breakc: case Op::Breakp:
      return true;
    default:
      return false;
  }
}

// Registers source 1 of an operation spans (the matrix rows).
int RowsOf(Op op) {
  switch (op) {
    case Op::M4x4: case Op::M3x4: return 4;
    case Op::M4x3: case Op::M3x3: return 3;
    case Op::M3x2: return 2;
    default: return 1;
  }
}

// Programs with flow control run on each block of 8 lanes as the interpreter runs a batch
// (interp_machine.inc, Machine::Step): an execution mask narrowed by if, flipped by else,
// cleared lane by lane by break, restored at the ends; a block skips the code the interpreter
// would skip when none of its lanes is active, and counts the instructions it executes as the
// interpreter does, so a block stops where an interpreter batch of its lanes alone would.
// Calls are compiled inline at every call site, nested as deep as the interpreter makes them.
class Emitter {
 public:
  Emitter(CodeHolder& holder, const PreparedCode& code, bool pixel, std::span<const uint16_t> outputSlots,
          std::deque<NativeTextureSite>& sites, std::vector<NativePreSample>& presamples, int lanes, bool avx512,
          std::size_t maxValues)
      : cc_(&holder), code_(code), pixel_(pixel), lanes_(lanes), wide_(lanes == 16), avx512_(avx512 || wide_),
        shorter_(g_shorterChains.load()), sites_(sites), presamples_(presamples), maxValues_(maxValues) {
    const std::size_t components = static_cast<std::size_t>(code.slotCount) * 4;
    cache_.resize(components);
    have_.assign(components, 0);
    dirty_.assign(components, 0);
    home_.assign(components, 0);
    read_.assign(components, 0);
    written_.assign(components, 0);
    observable_.assign(static_cast<std::size_t>(code.slotCount), 0);
    for (uint16_t s : outputSlots)
      if (s < code.slotCount) observable_[s] = 1;
    zeroTemp_.assign(static_cast<std::size_t>(code.slotCount), 0);
    for (uint16_t s : code.zeroSlots)
      if (s < code.slotCount && !observable_[s]) zeroTemp_[s] = 1;
    for (const Instr& in : code.code) flow_ = flow_ || IsFlow(in.op);
    for (const Instr& in : code.code) NoteUse(in);
    for (std::size_t k = 0; k < home_.size(); ++k) home_[k] = flow_ && written_[k] && read_[k];
  }

  // Whether the program runs 16 lanes to a block: every lane of a block takes the same path
  // (flow control only by loop and rep counts and boolean constants, no break), no relative
  // destination, input registers relative to aL only. Per-lane branches, v[a0.c + n] and
  // o[...] run 8 lanes to a block, under an execution mask of vectors.
  static bool RunsWide(const PreparedCode& code) {
    for (const Instr& in : code.code) {
      switch (in.op) {
        case Op::Break: case Op::Breakc: case Op::Breakp: case Op::Ifc: return false;
        case Op::If: if (in.src[0].kind != SrcKind::BoolConst) return false; break;
        case Op::CallNz: if (in.src[1].kind != SrcKind::BoolConst) return false; break;
        default: break;
      }
      if (in.hasDst && in.dst.rel) return false;
      for (int s = 0; s < in.srcCount && s < 4; ++s)  // c[a0.c + n] is a gather; v[a0.c + n] is not made wide
        if (in.src[s].kind == SrcKind::LanesRel && !in.src[s].relLoop) return false;
    }
    return true;
  }

  // Checks made before emitting anything.
  static bool Compilable(const PreparedCode& code, std::string& why) {
    const int size = static_cast<int>(code.code.size());
    if (size > kMaxCompiledInstructions) {
      why = "longer than " + std::to_string(kMaxCompiledInstructions) + " instructions";
      return false;
    }
    return true;
  }

  bool TooManyValues() const { return tooManyValues_; }

  bool Emit(std::string& why) {
    t_cc = &cc_;
    t_lanes = lanes_;
    t_remember = !flow_;
    ForgetComputed();
    FuncNode* func = cc_.addFunc(FuncSignatureT<int64_t, const NativeArgs*>());
    func->frame().setAvxEnabled();  // spills and reloads as VEX moves of whole vector registers
    // AVX-512: 32 vector registers (ymm16-31 too at 8 lanes: the allocator keeps VEX-only
    // instructions' operands in the first 16) and the mask registers.
    if (avx512_) func->frame().setAvx512Enabled();
    func->frame().setAvxCleanup();  // vzeroupper on the way out
    args_ = cc_.newIntPtr("args");
    cc_.func()->setArg(0, args_);
    table_ = cc_.newIntPtr("lanes");
    consts_ = cc_.newIntPtr("consts");
    lane_ = cc_.newIntPtr("lane");
    total_ = cc_.newInt64("total");
    buf_ = cc_.newStack(16 * lanes_ * 4, static_cast<uint32_t>(lanes_) * 4);
    cc_.mov(table_, x86::qword_ptr(args_, offsetof(NativeArgs, lanes)));
    cc_.mov(consts_, x86::qword_ptr(args_, offsetof(NativeArgs, consts)));
    cc_.xor_(lane_, lane_);
    cc_.xor_(total_, total_);
    if (flow_) {
      ints_ = cc_.newIntPtr("ints");
      bools_ = cc_.newIntPtr("bools");
      count_ = cc_.newInt64("count");
      if (!wide_) exec_ = cc_.newYmm("exec");
      cc_.mov(ints_, x86::qword_ptr(args_, offsetof(NativeArgs, ints)));
      cc_.mov(bools_, x86::qword_ptr(args_, offsetof(NativeArgs, bools)));
      for (std::size_t k = 0; k < home_.size(); ++k)
        if (home_[k]) cache_[k] = NewVec();
    }
    end_ = cc_.newLabel();
    cut_ = cc_.newLabel();
    Label loop = cc_.newLabel();
    BindHere(loop);
    if (wide_) LiveLanes();
    if (flow_) BlockStart();
    const int size = static_cast<int>(code_.code.size());
    const int stop = flow_ ? Sequence(0) : StraightLine();
    if (!failed_ && stop < size) {
      // The main program ends at its first ret; an else or end with nothing open stops the
      // interpreter's run as broken.
      if (code_.code[static_cast<std::size_t>(stop)].op != Op::Ret) Fail(stop, "flow control without its start");
      ++pending_;
    }
    if (failed_) {
      t_cc = nullptr;
      why = why_;
      return false;
    }
    if (flow_) {
      FlushCount();
      BindHere(end_);
      for (std::size_t k = 0; k < home_.size(); ++k)
        if (home_[k] && observable_[k / 4]) Store(static_cast<int>(k), cache_[k]);
      cc_.add(total_, count_);
      cc_.cmp(count_, kMaxExecutedInstructions);
      cc_.jg(cut_);
    } else {
      BindHere(end_);
      for (std::size_t k = 0; k < cache_.size(); ++k)
        if (dirty_[k]) Store(static_cast<int>(k), cache_[k]);
      cc_.add(total_, pending_);  // straight-line code: the same count for every block
    }
    cc_.add(lane_, lanes_);
    cc_.cmp(lane_, x86::qword_ptr(args_, offsetof(NativeArgs, laneCount)));
    cc_.jl(loop);
    cc_.ret(total_);
    BindHere(cut_);  // a block ran past the interpreter's limit: the run stops
    cc_.mov(total_, -1);
    cc_.ret(total_);
    cc_.endFunc();
    const Error err = cc_.finalize();
    t_cc = nullptr;
    if (err) {
      why = std::string("the code generator failed: ") + DebugUtils::errorAsString(err);
      return false;
    }
    return true;
  }

 private:
  // The operations Instruction() emits (texture operations aside); any other,
  // an operation added to the interpreter later included, leaves the program
  // to the interpreter.
  static bool Emits(Op op) {
    switch (op) {
      case Op::Nop: case Op::Mov: case Op::Add: case Op::Sub: case Op::Mad: case Op::Mul: case Op::Rcp:
      case Op::Rsq: case Op::Dp3: case Op::Dp4: case Op::Min: case Op::Max: case Op::Slt: case Op::Sge:
      case Op::Exp: case Op::Log: case Op::Lit: case Op::Dst: case Op::Lrp: case Op::Frc: case Op::M4x4:
      case Op::M4x3: case Op::M3x4: case Op::M3x3: case Op::M3x2: case Op::Pow: case Op::Crs: case Op::Sgn:
      case Op::Abs: case Op::Nrm: case Op::SinCos: case Op::Mova: case Op::ExpP: case Op::LogP: case Op::Cmp:
      case Op::Cnd: case Op::Dp2Add: case Op::Dsx: case Op::Dsy: case Op::Setp: case Op::TexKill:
      case Op::TexLd: case Op::TexLdp: case Op::TexLdb: case Op::TexLdl: case Op::TexLdd: case Op::TexCoord:
      case Op::TexBem: case Op::TexDepth: case Op::TexReg2AR: case Op::TexReg2GB: case Op::TexReg2RGB:
      case Op::TexDP3: case Op::TexDP3Tex: case Op::TexM3x2Pad: case Op::TexM3x2Tex: case Op::TexM3x3Pad:
      case Op::TexM3x3Tex: case Op::TexM3x3:
        return true;
      default:
        return false;
    }
  }
  static bool Refuse(std::string& why, int pc, const char* what) {
    why = "instruction " + std::to_string(pc) + ": " + what + " run by the interpreter";
    return false;
  }
  int Fail(int pc, const char* what) {
    if (!failed_) Refuse(why_, pc, what);
    failed_ = true;
    return static_cast<int>(code_.code.size());
  }

  // >>what the program reads and writes

  std::size_t Component(int slot, int c) const { return static_cast<std::size_t>(slot) * 4 + static_cast<std::size_t>(c); }
  bool InSlots(int slot) const { return slot >= 0 && slot < code_.slotCount; }

  // Marks the components an instruction reads and writes: a component both written and read
  // somewhere lives in a register of its own for the whole block (its home) when the program has
  // flow control, since the code that writes it and the code that reads it may be joined by jumps.
  void NoteUse(const Instr& in) {
    ForEachUse(in, [&](std::size_t k) { read_[k] = 1; }, [&](std::size_t k) { written_[k] = 1; });
  }
  // Calls read(k) for every register component k that `in` reads, then write(k) for every one
  // it may write.
  template <class Read, class Write>
  void ForEachUse(const Instr& in, Read readComponent, Write writeComponent) const {
    auto read = [&](int slot, int c) {
      if (InSlots(slot)) readComponent(Component(slot, c));
    };
    for (int s = 0; s < in.srcCount && s < 4; ++s) {
      const Src& src = in.src[s];
      const int rows = s == 1 ? RowsOf(in.op) : 1;
      if (src.kind == SrcKind::Lanes) {
        for (int c = 0; c < 4; ++c)
          if (src.needMask & (1 << c))
            for (int j = 0; j < rows; ++j) read(src.slot + j, src.swz[c]);
      } else if (src.kind == SrcKind::ConstRel || src.kind == SrcKind::LanesRel) {
        if (!src.relLoop) read(code_.addrSlot, src.relComp);
        if (src.kind == SrcKind::LanesRel)
          for (int j = 0; j < src.rangeCount; ++j)
            for (int c = 0; c < 4; ++c) read(src.rangeBase + j, c);
      }
    }
    if (in.predicated)
      for (int c = 0; c < 4; ++c)
        if (in.dst.mask & (1 << c)) read(code_.predSlot, in.pred.swz[c]);
    if (!in.hasDst) return;
    auto write = [&](int slot) {
      for (int c = 0; c < 4; ++c)
        if ((in.dst.mask & (1 << c)) && InSlots(slot)) writeComponent(Component(slot, c));
    };
    if (in.dst.rel) {
      if (!in.dst.relLoop) read(code_.addrSlot, in.dst.relComp);
      for (int j = 0; j < in.dst.rangeCount; ++j) write(in.dst.rangeBase + j);
    } else {
      write(in.dst.slot);
    }
  }

  // >>the order of straight-line code

  // A rough latency of an operation in cycles, for ordering (div and sqrt about 11 and 15).
  static int Latency(Op op) {
    switch (op) {
      case Op::Pow: case Op::Lit: return 70;
      case Op::Exp: case Op::Log: case Op::ExpP: case Op::LogP: case Op::SinCos: return 40;
      case Op::Nrm: return 38;
      case Op::Rsq: return 28;
      case Op::Rcp: return 12;
      case Op::Dp4: case Op::M4x4: case Op::M4x3: case Op::M3x4: case Op::M3x3: case Op::M3x2: return 12;
      case Op::Dp3: case Op::Dp2Add: case Op::Lrp: return 9;
      case Op::Mad: case Op::Crs: return 6;
      case Op::Mov: return 1;
      default: return 3;
    }
  }
  // Straight-line code of operations alone (no texture instruction): the order to emit
  // instructions [0, stop) in, each after every instruction it depends on (what it reads,
  // and the reads and writes of what it writes, as the program orders them), so the results
  // are the program's; among those ready, the one with the longest chain of latencies after
  // it first, so that long chains start early and the processor overlaps them.
  std::vector<int> Schedule(int stop) const {
    const std::size_t n = static_cast<std::size_t>(stop);
    std::vector<std::vector<int>> after(n);
    std::vector<int> waiting(n, 0), lastWriter(cache_.size(), -1);
    std::vector<std::vector<int>> readers(cache_.size());
    auto edge = [&](int from, int to) {
      if (from < 0 || from == to) return;
      after[static_cast<std::size_t>(from)].push_back(to);
      ++waiting[static_cast<std::size_t>(to)];
    };
    for (int i = 0; i < stop; ++i)
      ForEachUse(
          code_.code[static_cast<std::size_t>(i)],
          [&](std::size_t k) {
            edge(lastWriter[k], i);
            readers[k].push_back(i);
          },
          [&](std::size_t k) {
            edge(lastWriter[k], i);
            for (int r : readers[k]) edge(r, i);
            readers[k].clear();
            lastWriter[k] = i;
          });
    std::vector<int> height(n, 0);
    for (int i = stop - 1; i >= 0; --i) {
      int longest = 0;
      for (int j : after[static_cast<std::size_t>(i)]) longest = std::max(longest, height[static_cast<std::size_t>(j)]);
      height[static_cast<std::size_t>(i)] = Latency(code_.code[static_cast<std::size_t>(i)].op) + longest;
    }
    std::priority_queue<std::pair<int, int>> ready;  // (height, -index)
    for (int i = 0; i < stop; ++i)
      if (waiting[static_cast<std::size_t>(i)] == 0) ready.push({height[static_cast<std::size_t>(i)], -i});
    std::vector<int> order;
    order.reserve(n);
    while (!ready.empty()) {
      const int i = -ready.top().second;
      ready.pop();
      order.push_back(i);
      for (int j : after[static_cast<std::size_t>(i)])
        if (--waiting[static_cast<std::size_t>(j)] == 0) ready.push({height[static_cast<std::size_t>(j)], -j});
    }
    return order;
  }

  // Whether the compiled code can read a source operand of `rows` registers.
  bool SourceOk(const Src& s, int rows) const {
    switch (s.mod) {  // the modifiers Source() applies; any other (one added later) is refused
      case SrcMod::None: case SrcMod::Neg: case SrcMod::Abs: case SrcMod::AbsNeg: case SrcMod::Bias:
      case SrcMod::BiasNeg: case SrcMod::Sign: case SrcMod::SignNeg: case SrcMod::Comp: case SrcMod::X2:
      case SrcMod::X2Neg:
        break;
      default:
        return false;
    }
    switch (s.kind) {
      case SrcKind::Lanes: return s.slot + rows <= code_.slotCount;
      case SrcKind::LoopValue: return true;
      case SrcKind::ConstRel:
        return s.rangeCount <= code_.floatConstCount && (s.relLoop || InSlots(code_.addrSlot));
      case SrcKind::LanesRel: {
        if (s.rangeBase + s.rangeCount > code_.slotCount || !(s.relLoop || InSlots(code_.addrSlot))) return false;
        for (int j = 0; j < s.rangeCount; ++j)  // read from memory: only files the program never writes
          for (int c = 0; c < 4; ++c)
            if (written_[Component(s.rangeBase + j, c)]) return false;
        return true;
      }
      default: return false;
    }
  }

  // Whether Instruction() can emit `in` (flow control aside).
  bool Supported(const Instr& in, int pc) {
    if (in.predicated && (in.pred.kind != SrcKind::Lanes || !InSlots(in.pred.slot) || in.pred.slot != code_.predSlot))
      return Fail(pc, "a predicate other than p0"), false;
    if (in.hasDst) {
      const bool ok = in.dst.rel ? in.dst.rangeBase + in.dst.rangeCount <= code_.slotCount &&
                                       (in.dst.relLoop || InSlots(code_.addrSlot))
                                 : InSlots(in.dst.slot);
      if (!ok) return Fail(pc, "a destination outside the register file"), false;
    }
    if (!Emits(in.op)) return Fail(pc, "an operation the compiler does not emit"), false;
    if (in.op >= Op::TexLd && in.op <= Op::TexLdd) {
      if (!SourceOk(in.src[0], 1) || in.sampler >= kMaxSamplers) return Fail(pc, "a texture operand"), false;
      if (in.op == Op::TexLdd && (!SourceOk(in.src[2], 1) || !SourceOk(in.src[3], 1)))
        return Fail(pc, "a texture operand"), false;
      return true;
    }
    if (in.op >= Op::TexBem && in.sampler >= kMaxSamplers) return Fail(pc, "a texture stage"), false;
    for (int i = 0; i < in.srcCount && i < 4; ++i)
      if (!SourceOk(in.src[i], i == 1 ? RowsOf(in.op) : 1)) return Fail(pc, "a source operand"), false;
    return true;
  }

  // >>flow control

  struct Frame {
    enum Kind : uint8_t { If, Loop, Call } kind = If;
    bool hasElse = false, inElse = false;
    bool counts = false;  // loop (not rep): has its own aL
    bool full = false;    // every lane of the block that runs at all runs here: writes need no mask
    x86::Vec saved, taken;
    x86::Gp count, loop, step;
    Label elseAt, endAt;  // If: the else and the endif; Loop: the endloop
  };

  // The instructions of the current run of code not yet added to the block's count.
  void FlushCount() {
    if (flow_ && pending_ > 0) cc_.add(count_, pending_);
    pending_ = 0;
  }
  // Binds a label: what was computed before it is not known to hold after it.
  void BindHere(const Label& label) {
    cc_.bind(label);
    ForgetComputed();
  }
  // A place other code jumps to: values loaded since the last one are not known here.
  void Bind(const Label& label) {
    FlushCount();
    BindHere(label);
    for (std::size_t k = 0; k < have_.size(); ++k)
      if (!home_[k]) have_[k] = 0;
    constantAddresses_.clear();
  }
  void JumpIfNoLane(const Label& label) {
    FlushCount();
    x86::Gp bits = cc_.newUInt32();
    cc_.vmovmskps(bits, exec_);
    cc_.test(bits, bits);
    cc_.jz(label);
  }
  // With no lane active the interpreter goes on at the else or end of the innermost if, or at
  // the end of the innermost loop; inside a call (or outside everything) it runs on.
  void SkipIfNoLane() {
    if (frames_.empty() || wide_) return;  // 16 lanes: every lane runs wherever the block does
    const Frame& f = frames_.back();
    if (f.kind == Frame::If) JumpIfNoLane(!f.inElse && f.hasElse ? f.elseAt : f.endAt);
    if (f.kind == Frame::Loop) JumpIfNoLane(f.endAt);
  }
  // Whether the execution mask here is the block's own (every lane runs): outside flow control,
  // in a loop no break leaves, in a call made unconditionally from such code.
  bool Full() const { return frames_.empty() || frames_.back().full; }
  // Whether a break inside the loop opened at `pc` (not inside a loop nested in it) leaves it.
  bool BrokenOutOf(int pc) const {
    const Instr& loop = code_.code[static_cast<std::size_t>(pc)];
    int nested = 0;
    for (int at = pc + 1; at < loop.endAt && at < static_cast<int>(code_.code.size()); ++at) {
      const Op op = code_.code[static_cast<std::size_t>(at)].op;
      if (op == Op::Loop || op == Op::Rep) ++nested;
      if (op == Op::EndLoop || op == Op::EndRep) --nested;
      if (nested == 0 && (op == Op::Break || op == Op::Breakc || op == Op::Breakp)) return true;
    }
    return false;
  }
  bool Push(const Frame& f, int pc) {
    if (static_cast<int>(frames_.size()) >= std::min(kMaxCompiledNesting, code_.stackDepth)) {
      Fail(pc, "flow control nested this deep");
      return false;
    }
    frames_.push_back(f);
    constantAddresses_.clear();  // another aL
    return true;
  }
  x86::Vec CopyOf(const x86::Vec& v) {
    x86::Vec t = NewVec();
    cc_.vmovaps(t, v);
    return t;
  }
  x86::Vec And(const x86::Vec& a, const x86::Vec& b) {
    x86::Vec t = NewVec();
    cc_.vandps(t, a, b);
    return t;
  }
  // The loop counter aL here: the innermost loop's (rep keeps its enclosing one), none outside loops (0).
  const x86::Gp* LoopCounter() const {
    for (auto f = frames_.rbegin(); f != frames_.rend(); ++f)
      if (f->kind == Frame::Loop && f->counts) return &f->loop;
    return nullptr;
  }
  // v clamped to [lo, hi] (signed).
  void Clamp(const x86::Gp& v, int lo, int hi) {
    x86::Gp t = cc_.newInt32();
    cc_.mov(t, lo);
    cc_.cmp(v, lo);
    cc_.cmovl(v, t);
    cc_.mov(t, hi);
    cc_.cmp(v, hi);
    cc_.cmovg(v, t);
  }
  // Per-lane condition of if/callnz/breakp (b# or [!]p0.c) or of ifc/breakc.
  bool ConditionOk(const Instr& in, const Src& s) const {
    if (in.op == Op::Ifc || in.op == Op::Breakc) return SourceOk(in.src[0], 1) && SourceOk(in.src[1], 1);
    if (s.kind == SrcKind::BoolConst) return s.slot < kBoolConstCount;
    return s.kind == SrcKind::Lanes && s.slot == code_.predSlot && InSlots(s.slot);
  }
  // (Flow control runs 8 lanes to a block: masks are vectors.)
  x86::Vec Condition(const Instr& in, const Src& s) { return ConditionMask(in, s).v; }
  LaneMask ConditionMask(const Instr& in, const Src& s) {
    if (in.op == Op::Ifc || in.op == Op::Breakc) {
      uint32_t predicate = 0;
      x86::Vec a = Source(in.src[0], 3), b = Source(in.src[1], 3);
      return PredicateOf(in.cmp, predicate) ? Cmp(a, b, predicate) : LaneMask{Zero(), {}};
    }
    const bool negate = s.mod == SrcMod::Not;
    if (s.kind == SrcKind::BoolConst) {
      x86::Gp b = cc_.newUInt32();
      cc_.movzx(b, x86::byte_ptr(bools_, s.slot));
      if (negate) cc_.xor_(b, 1);
      return MaskOfBit(b);
    }
    return Cmp(Value(code_.predSlot, s.swz[3]), Zero(), negate ? kEq : kNeq);
  }

  // Emits instructions from pc on until one that closes the enclosing block (else, endif,
  // endloop, endrep, ret) or the end of the code; returns where it stopped.
  int Sequence(int pc) {
    const int size = static_cast<int>(code_.code.size());
    while (pc < size && !failed_) {
      const Instr& in = code_.code[static_cast<std::size_t>(pc)];
      if (++emitted_ > kMaxCompiledInstructions) return Fail(pc, "code longer, with its calls, than the compiler takes");
      if (cc_.virtRegs().size() > maxValues_) {
        tooManyValues_ = true;
        return Fail(pc, "code holding more values than the compiler takes");
      }
      switch (in.op) {
        case Op::Else: case Op::EndIf: case Op::EndLoop: case Op::EndRep: case Op::Ret: return pc;
        case Op::If: case Op::Ifc: pc = IfBlock(pc); break;
        case Op::Loop: case Op::Rep: pc = LoopBlock(pc); break;
        case Op::Break: case Op::Breakc: case Op::Breakp: pc = BreakOp(pc); break;
        case Op::Call: case Op::CallNz: pc = CallOp(pc); break;
        default:
          if (!Supported(in, pc)) return size;
          ++pending_;
          Instruction(in);
          ++pc;
          break;
      }
    }
    return pc;
  }

  // Code without flow control, up to its first ret: in the order Schedule gives where it
  // holds operations alone. Returns where it stopped, as Sequence does.
  int StraightLine() {
    const int size = static_cast<int>(code_.code.size());
    int stop = 0;
    bool operations = pixel_ && shorter_;  // (vertex programs measured no faster for it)
    for (; stop < size && code_.code[static_cast<std::size_t>(stop)].op != Op::Ret; ++stop)
      operations = operations && code_.code[static_cast<std::size_t>(stop)].op < Op::TexLd;
    std::vector<int> order;
    if (operations) {
      order = Schedule(stop);
    } else {
      for (int pc = 0; pc < stop; ++pc) order.push_back(pc);
    }
    for (int pc : order) {
      const Instr& in = code_.code[static_cast<std::size_t>(pc)];
      if (++emitted_ > kMaxCompiledInstructions) return Fail(pc, "code longer, with its calls, than the compiler takes");
      if (cc_.virtRegs().size() > maxValues_) {
        tooManyValues_ = true;
        return Fail(pc, "code holding more values than the compiler takes");
      }
      if (!Supported(in, pc)) return size;
      ++pending_;
      Instruction(in);
    }
    return stop;
  }

  // A boolean constant in a general register, 1 where the branch or call is taken.
  x86::Gp BoolOf(const Src& s) {
    x86::Gp b = cc_.newUInt32();
    cc_.movzx(b, x86::byte_ptr(bools_, s.slot));
    if (s.mod == SrcMod::Not) cc_.xor_(b, 1);
    return b;
  }

  // 16 lanes: if b# for the whole block, a jump. Counted as the masked form counts: the else
  // is executed (counted) after the branch it ends as well as before the one it starts.
  int UniformIfBlock(int pc) {
    const Instr& in = code_.code[static_cast<std::size_t>(pc)];
    ++pending_;
    if (in.src[0].kind != SrcKind::BoolConst || in.src[0].slot >= kBoolConstCount) return Fail(pc, "an if condition");
    Frame f;
    f.kind = Frame::If;
    f.full = Full();
    f.hasElse = in.elseAt >= 0;
    f.elseAt = cc_.newLabel();
    f.endAt = cc_.newLabel();
    if (!Push(f, pc)) return Fail(pc, "");
    const x86::Gp b = BoolOf(in.src[0]);
    FlushCount();
    cc_.test(b, b);
    cc_.jz(f.hasElse ? f.elseAt : f.endAt);
    int stop = Sequence(pc + 1);
    if (failed_) return stop;
    const Frame g = frames_.back();
    if (g.hasElse) {
      if (stop != in.elseAt || code_.code[static_cast<std::size_t>(stop)].op != Op::Else) return Fail(pc, "an if without its else");
      ++pending_;
      FlushCount();
      cc_.jmp(g.endAt);
      Bind(g.elseAt);
      ++pending_;
      frames_.back().inElse = true;
      stop = Sequence(stop + 1);
      if (failed_) return stop;
    }
    if (stop != in.endAt || code_.code[static_cast<std::size_t>(stop)].op != Op::EndIf) return Fail(pc, "an if without its endif");
    Bind(g.endAt);
    ++pending_;
    frames_.pop_back();
    return stop + 1;
  }

  int IfBlock(int pc) {
    if (wide_) return UniformIfBlock(pc);
    const Instr& in = code_.code[static_cast<std::size_t>(pc)];
    ++pending_;
    if (!ConditionOk(in, in.src[0])) return Fail(pc, "an if condition");
    const x86::Vec cond = Condition(in, in.src[0]);
    Frame f;
    f.kind = Frame::If;
    f.saved = CopyOf(exec_);
    f.taken = And(exec_, cond);
    f.hasElse = in.elseAt >= 0;
    f.elseAt = cc_.newLabel();
    f.endAt = cc_.newLabel();
    cc_.vmovaps(exec_, f.taken);
    if (!Push(f, pc)) return Fail(pc, "");
    SkipIfNoLane();
    int stop = Sequence(pc + 1);
    if (failed_) return stop;
    const std::size_t at = frames_.size() - 1;
    if (frames_[at].hasElse) {
      if (stop != in.elseAt || code_.code[static_cast<std::size_t>(stop)].op != Op::Else) return Fail(pc, "an if without its else");
      Bind(frames_[at].elseAt);
      ++pending_;
      frames_[at].inElse = true;
      cc_.vandnps(exec_, frames_[at].taken, frames_[at].saved);  // saved & ~taken
      JumpIfNoLane(frames_[at].endAt);
      stop = Sequence(stop + 1);
      if (failed_) return stop;
    }
    if (stop != in.endAt || code_.code[static_cast<std::size_t>(stop)].op != Op::EndIf) return Fail(pc, "an if without its endif");
    Bind(frames_[at].endAt);
    ++pending_;
    cc_.vmovaps(exec_, frames_[at].saved);
    frames_.pop_back();
    SkipIfNoLane();  // every lane left a loop inside
    return stop + 1;
  }

  int LoopBlock(int pc) {
    const Instr& in = code_.code[static_cast<std::size_t>(pc)];
    ++pending_;
    const bool counts = in.op == Op::Loop;
    const Src& iv = in.src[counts ? 1 : 0];
    if (iv.kind != SrcKind::IntConst || iv.slot >= kIntConstCount) return Fail(pc, "a loop count");
    Frame f;
    f.kind = Frame::Loop;
    f.counts = counts;
    f.full = Full() && !BrokenOutOf(pc);
    if (!wide_) f.saved = CopyOf(exec_);
    f.count = cc_.newInt32();
    cc_.mov(f.count, x86::dword_ptr(ints_, iv.slot * 16));
    Clamp(f.count, 0, 255);
    if (counts) {
      f.loop = cc_.newInt32();
      f.step = cc_.newInt32();
      cc_.mov(f.loop, x86::dword_ptr(ints_, iv.slot * 16 + 4));
      Clamp(f.loop, 0, 255);
      cc_.mov(f.step, x86::dword_ptr(ints_, iv.slot * 16 + 8));
      Clamp(f.step, -128, 127);
    }
    f.endAt = cc_.newLabel();
    Label body = cc_.newLabel(), exit = cc_.newLabel(), after = cc_.newLabel();
    if (!Push(f, pc)) return Fail(pc, "");
    FlushCount();
    cc_.test(f.count, f.count);
    cc_.jz(after);  // no iteration: on after the end
    Bind(body);
    const int stop = Sequence(pc + 1);
    if (failed_) return stop;
    const Instr& end = code_.code[static_cast<std::size_t>(stop)];
    if (stop != in.endAt || (end.op != Op::EndLoop && end.op != Op::EndRep) || end.startAt != pc)
      return Fail(pc, "a loop without its end");
    const Frame& g = frames_.back();
    Bind(g.endAt);
    ++pending_;
    FlushCount();
    cc_.sub(g.count, 1);
    cc_.jle(exit);
    if (!g.full) {  // a loop no break leaves keeps the block's lanes (at least one)
      x86::Gp bits = cc_.newUInt32();
      cc_.vmovmskps(bits, exec_);
      cc_.test(bits, bits);
      cc_.jz(exit);
    }
    if (end.op == Op::EndLoop && g.counts) cc_.add(g.loop, g.step);
    cc_.cmp(count_, kMaxExecutedInstructions);  // as far as the interpreter would go
    cc_.jg(cut_);
    cc_.jmp(body);
    Bind(exit);
    if (!wide_) cc_.vmovaps(exec_, g.saved);
    frames_.pop_back();
    Bind(after);
    return stop + 1;
  }

  int BreakOp(int pc) {
    const Instr& in = code_.code[static_cast<std::size_t>(pc)];
    ++pending_;
    int loop = static_cast<int>(frames_.size()) - 1;
    while (loop >= 0 && frames_[static_cast<std::size_t>(loop)].kind == Frame::If) --loop;
    // Outside a loop of its own body: ignored, as the interpreter ignores it.
    if (loop < 0 || frames_[static_cast<std::size_t>(loop)].kind != Frame::Loop) return pc + 1;
    x86::Vec leaving;
    if (in.op == Op::Break) {
      leaving = CopyOf(exec_);
    } else {
      const Src& s = in.src[0];
      if (!ConditionOk(in, s)) return Fail(pc, "a break condition");
      leaving = And(Condition(in, s), exec_);
    }
    for (std::size_t f = static_cast<std::size_t>(loop) + 1; f < frames_.size(); ++f)
      cc_.vandnps(frames_[f].saved, leaving, frames_[f].saved);
    cc_.vandnps(exec_, leaving, exec_);
    SkipIfNoLane();
    return pc + 1;
  }

  int CallOp(int pc) {
    const Instr& in = code_.code[static_cast<std::size_t>(pc)];
    const int size = static_cast<int>(code_.code.size());
    ++pending_;
    if (in.targetAt >= size || in.targetAt < 0) return pc + 1;  // an empty body at the end
    if (calls_ >= kMaxCallDepth) return pc + 1;                  // deeper calls are not made
    const bool conditional = in.op == Op::CallNz;
    if (conditional && !ConditionOk(in, in.src[1])) return Fail(pc, "a call condition");
    Frame f;
    f.kind = Frame::Call;
    f.full = Full() && (!conditional || wide_);
    if (!wide_) f.saved = CopyOf(exec_);
    Label after = cc_.newLabel();
    if (conditional && wide_) {  // callnz b#: the whole block calls or none of it
      const x86::Gp b = BoolOf(in.src[1]);
      FlushCount();
      cc_.test(b, b);
      cc_.jz(after);
    } else if (conditional) {
      cc_.vandps(exec_, exec_, Condition(in, in.src[1]));
      JumpIfNoLane(after);
    }
    if (!Push(f, pc)) return Fail(pc, "");
    ++calls_;
    const int stop = Sequence(in.targetAt);
    if (failed_) return stop;
    --calls_;
    if (stop >= size) {  // the body runs to the end of the code: so does the program
      FlushCount();
      cc_.jmp(end_);
    } else {
      ++pending_;  // its ret
      if (code_.code[static_cast<std::size_t>(stop)].op != Op::Ret) return Fail(stop, "a subroutine that closes what it did not open");
    }
    const x86::Vec saved = frames_.back().saved;
    frames_.pop_back();
    Bind(after);
    if (!wide_) cc_.vmovaps(exec_, saved);
    return pc + 1;
  }

  // Each block: its lanes active (those below the batch's count), the registers that have homes set.
  void BlockStart() {
    cc_.xor_(count_, count_);
    if (!wide_) ExecutionMaskStart();
    for (std::size_t k = 0; k < home_.size(); ++k) {
      if (!home_[k]) continue;
      have_[k] = 1;
      if (!observable_[k / 4]) {
        cc_.vxorps(cache_[k], cache_[k], cache_[k]);
      } else if (wide_) {
        const x86::Mem at = LaneMemory(static_cast<int>(k));
        cc_.k(live_).z().vmovups(cache_[k], at);
      } else {
        cc_.vmovups(cache_[k], LaneMemory(static_cast<int>(k)));
      }
    }
  }
  void ExecutionMaskStart() {
    x86::Gp left = cc_.newInt64();
    cc_.mov(left, x86::qword_ptr(args_, offsetof(NativeArgs, laneCount)));
    cc_.sub(left, lane_);
    x86::Vec l = NewVec();
    cc_.vmovd(l.xmm(), left.r32());
    cc_.vpbroadcastd(l, l.xmm());
    uint32_t iota[8];
    for (uint32_t i = 0; i < 8; ++i) iota[i] = i;
    cc_.vpcmpgtd(exec_, l, cc_.newConst(ConstPoolScope::kLocal, iota, sizeof iota));
  }

  // 16 lanes to a block: the lanes of this block below the batch's count (all but in the
  // last block), which every load and store of a lane array is masked by, so a batch's
  // arrays need hold only its lanes.
  void LiveLanes() {
    live_ = cc_.newKw();
    x86::Gp left = cc_.newInt64();
    cc_.mov(left, x86::qword_ptr(args_, offsetof(NativeArgs, laneCount)));
    cc_.sub(left, lane_);
    x86::Vec l = NewVec();
    cc_.vpbroadcastd(l, left.r32());
    uint32_t iota[16];
    for (uint32_t i = 0; i < 16; ++i) iota[i] = i;
    cc_.vpcmpgtd(live_, l, cc_.newConst(ConstPoolScope::kLocal, iota, sizeof iota));
  }

  // >>constants and values

  x86::Mem Splat(float v) { return Broadcast32(std::bit_cast<uint32_t>(v)); }
  x86::Mem SplatBits(uint32_t bits) { return Broadcast32(bits); }
  x86::Vec Load(const x86::Mem& m) {
    x86::Vec y = NewVec();
    cc_.vmovups(y, m);
    return y;
  }
  x86::Vec Zero() {
    x86::Vec y = NewVec();
    cc_.vxorps(y, y, y);
    return y;
  }
  x86::Vec One() { return Load(Splat(1.0f)); }

  // This block's 8 lanes of lane array k (slot * 4 + c).
  x86::Mem LaneMemory(int k) {
    x86::Gp p = cc_.newIntPtr();
    cc_.mov(p, x86::qword_ptr(table_, k * 8));
    return BlockOf(p);
  }
  // This block's lanes of the lane array at p.
  x86::Mem BlockOf(const x86::Gp& p) {
    x86::Mem m = x86::ptr(p, lane_, 2);
    m.setSize(static_cast<uint32_t>(lanes_) * 4);
    return m;
  }
  // Loads and stores of lane arrays: 16 lanes to a block only those below the batch's count.
  x86::Vec LoadLanes(const x86::Mem& m) {
    x86::Vec y = NewVec();
    if (wide_) {
      cc_.k(live_).z().vmovups(y, m);
    } else {
      cc_.vmovups(y, m);
    }
    return y;
  }
  void StoreLanes(const x86::Mem& m, const x86::Vec& v) {
    if (wide_) {
      cc_.k(live_).vmovups(m, v);
    } else {
      cc_.vmovups(m, v);
    }
  }
  void Store(int k, const x86::Vec& v) { StoreLanes(LaneMemory(k), v); }

  // The value of register component (slot, c) in this block.
  x86::Vec Value(int slot, int c) {
    const std::size_t k = Component(slot, c);
    if (have_[k]) return cache_[k];
    x86::Vec y = NewVec();
    const int splat = slot - code_.splatBase;
    if (splat >= 0 && splat < static_cast<int>(code_.splatSource.size())) {
      const int raw = code_.splatSource[static_cast<std::size_t>(splat)];
      cc_.vbroadcastss(y, x86::dword_ptr(consts_, raw * 16 + c * 4));
    } else if (zeroTemp_[static_cast<std::size_t>(slot)]) {
      cc_.vxorps(y, y, y);  // zeroed before each run, and not yet written in this block
    } else {
      y = LoadLanes(LaneMemory(static_cast<int>(k)));
    }
    cache_[k] = y;
    have_[k] = 1;
    return y;
  }

  // 16 lanes: a component of a constant register not yet in a register of this block, as a
  // broadcast memory operand (an arithmetic instruction's last source: no instruction of its own).
  bool ConstantOperand(const Src& s, int c, int row, x86::Mem& m) const {
    if (!wide_ || s.kind != SrcKind::Lanes || s.mod != SrcMod::None) return false;
    const int slot = s.slot + row, splat = slot - code_.splatBase;
    if (splat < 0 || splat >= static_cast<int>(code_.splatSource.size()) || have_[Component(slot, s.swz[c])]) return false;
    const int raw = code_.splatSource[static_cast<std::size_t>(splat)];
    m = x86::dword_ptr(consts_, raw * 16 + s.swz[c] * 4)._1to16();
    return true;
  }
  // a OP b for sources a and b (channel c, b `row` registers on); a constant b is read by the
  // instruction itself, and so is a constant a where the operation commutes (a + b and a * b are
  // b + a and b * a exactly: only a NaN's payload may differ, which no result depends on).
  x86::Vec Arith(InstId id, const Src& a, int ca, const Src& b, int cb, int rowB = 0) {
    x86::Vec d = NewVec();
    x86::Mem m;
    const bool commutes = id == x86::Inst::kIdVaddps || id == x86::Inst::kIdVmulps;
    if (ConstantOperand(b, cb, rowB, m)) {
      cc_.emit(id, d, Source(a, ca), m);
    } else if (commutes && ConstantOperand(a, ca, 0, m)) {
      cc_.emit(id, d, Source(b, cb, rowB), m);
    } else {
      cc_.emit(id, d, Source(a, ca), Source(b, cb, rowB));
    }
    return d;
  }
  // v OP b for a value v and source b.
  x86::Vec Arith(InstId id, const x86::Vec& v, const Src& b, int cb) {
    x86::Vec d = NewVec();
    x86::Mem m;
    if (ConstantOperand(b, cb, 0, m)) {
      cc_.emit(id, d, v, m);
    } else {
      cc_.emit(id, d, v, Source(b, cb));
    }
    return d;
  }

  // The register number a relative operand names in each lane: offset + a0.c (as the
  // interpreter's IndexOf takes it), and the lanes where that is inside a file of `count`.
  void LaneIndex(int relComp, int offset, int count, x86::Vec& index, LaneMask& valid) {
    const x86::Vec a = Value(code_.addrSlot, relComp);
    const LaneMask lo = Cmp(a, Load(Splat(-65536.0f)), kGe), hi = Cmp(a, Load(Splat(65536.0f)), kLe);
    index = NewVec();
    cc_.vcvttps2dq(index, a);
    cc_.vpaddd(index, index, SplatBits(static_cast<uint32_t>(offset)));
    LaneMask above = NewMask(), below = NewMask();
    const x86::Vec limit = Load(SplatBits(static_cast<uint32_t>(count)));
    if (wide_) {
      cc_.vpcmpgtd(above.k, index, SplatBits(0xFFFFFFFFu));  // index >= 0
      cc_.vpcmpgtd(below.k, limit, index);
    } else {
      cc_.vpcmpgtd(above.v, index, SplatBits(0xFFFFFFFFu));
      cc_.vpcmpgtd(below.v, limit, index);
    }
    valid = MaskAnd(MaskAnd(lo, hi), MaskAnd(above, below));
  }
  // The uniform register number offset + aL in a general register (64 bits), or false outside loops
  // (aL is 0 there: `offset` alone).
  bool LoopIndex(int offset, x86::Gp& index) {
    const x86::Gp* loop = LoopCounter();
    if (!loop) return false;
    index = cc_.newIntPtr();
    cc_.movsxd(index, *loop);
    cc_.add(index, offset);
    return true;
  }
  // Address of `inside` when index (unsigned) < count, else of kZeroBlock.
  void ZeroUnlessInside(const x86::Gp& address, const x86::Gp& index, int count) {
    x86::Gp zero = cc_.newIntPtr();
    cc_.mov(zero, imm(reinterpret_cast<uint64_t>(kZeroBlock)));
    cc_.cmp(index, count);
    cc_.cmovae(address, zero);
  }

  // The address of constant offset + aL (index), or of kZeroBlock outside the file; one for
  // each offset until aL may change.
  x86::Gp ConstantAddress(const x86::Gp& index, int offset, int count) {
    for (const auto& [at, address] : constantAddresses_)
      if (at == offset) return address;
    x86::Gp address = cc_.newIntPtr();
    cc_.mov(address, index);
    cc_.shl(address, 4);
    cc_.add(address, consts_);
    ZeroUnlessInside(address, index, count);
    constantAddresses_.emplace_back(offset, address);
    return address;
  }

  // c[aL + n] and c[a0.c + n]: a constant of the file, (0, 0, 0, 0) outside it.
  x86::Vec RelativeConstant(const Src& s, int component, int row) {
    const int offset = s.offset + row;
    x86::Vec y = NewVec();
    if (s.relLoop) {
      x86::Gp index;
      if (!LoopIndex(offset, index)) {
        if (offset < 0 || offset >= s.rangeCount) return Zero();
        cc_.vbroadcastss(y, x86::dword_ptr(consts_, offset * 16 + component * 4));
        return y;
      }
      cc_.vbroadcastss(y, x86::dword_ptr(ConstantAddress(index, offset, s.rangeCount), component * 4));
      return y;
    }
    x86::Vec index;
    LaneMask valid;
    LaneIndex(s.relComp, offset, s.rangeCount, index, valid);
    x86::Vec element = NewVec();
    cc_.vpslld(element, index, 2);
    cc_.vpaddd(element, element, SplatBits(static_cast<uint32_t>(component)));
    cc_.vxorps(y, y, y);
    if (wide_) {  // the gather clears its mask: a copy (the mask may be remembered for another read)
      x86::KReg lanes = cc_.newKw();
      cc_.kmovw(lanes, valid.k);
      const x86::Mem at = x86::ptr(consts_, element, 2);
      cc_.k(lanes).vgatherdps(y, at);  // lanes outside the file keep 0
    } else {
      cc_.vgatherdps(y, x86::ptr(consts_, element, 2), valid.v);  // lanes outside the file keep 0
    }
    return y;
  }
  // v[aL + n] and v[a0.c + n]: a register of the file (never written: read from its lane
  // arrays), 0 outside it.
  x86::Vec RelativeLanes(const Src& s, int component, int row) {
    const int offset = s.offset + row;
    if (s.rangeCount == 0) return Zero();
    if (s.relLoop) {
      x86::Gp index;
      if (!LoopIndex(offset, index)) {
        if (offset < 0 || offset >= s.rangeCount) return Zero();
        return LoadLanes(LaneMemory(static_cast<int>(Component(s.rangeBase + offset, component))));
      }
      // The lane array of the register named, or of register 0 outside the file (not read then).
      x86::Gp address = cc_.newIntPtr(), slot = cc_.newIntPtr();
      cc_.xor_(slot, slot);
      cc_.cmp(index, s.rangeCount);
      cc_.cmovb(slot, index);
      cc_.add(slot, s.rangeBase);
      cc_.shl(slot, 2);
      cc_.mov(address, x86::qword_ptr(table_, slot, 3, component * 8));
      cc_.lea(address, x86::ptr(address, lane_, 2));
      ZeroUnlessInside(address, index, s.rangeCount);
      x86::Mem block = x86::ptr(address);
      block.setSize(static_cast<uint32_t>(lanes_) * 4);
      return LoadLanes(block);
    }
    x86::Vec index;  // (8 lanes to a block)
    LaneMask valid;
    LaneIndex(s.relComp, offset, s.rangeCount, index, valid);
    x86::Vec y = Zero();
    for (int j = 0; j < s.rangeCount; ++j) {
      x86::Vec is = NewVec();
      cc_.vpcmpeqd(is, index, SplatBits(static_cast<uint32_t>(j)));
      y = Select(LaneMask{And(is, valid.v), {}}, Load(LaneMemory(static_cast<int>(Component(s.rangeBase + j, component)))), y);
    }
    return y;
  }
  // aL as a value: the innermost loop's counter, 0 outside loops.
  x86::Vec LoopValue() {
    const x86::Gp* loop = LoopCounter();
    if (!loop) return Zero();
    x86::Vec y = Zero();
    cc_.vcvtsi2ss(y.xmm(), y.xmm(), *loop);
    cc_.vbroadcastss(y, y.xmm());
    return y;
  }

  static Src Unmodified(const Src& s) {
    Src plain = s;
    plain.mod = SrcMod::None;
    return plain;
  }
  // Channel c of a source (the register component its swizzle picks), `row`
  // registers after the named one, with its modifier.
  x86::Vec Source(const Src& s, int c, int row = 0) {
    x86::Vec v;
    switch (s.kind) {
      case SrcKind::Lanes: v = Value(s.slot + row, s.swz[c]); break;
      case SrcKind::ConstRel: v = RelativeConstant(s, s.swz[c], row); break;
      case SrcKind::LanesRel: v = RelativeLanes(s, s.swz[c], row); break;
      case SrcKind::LoopValue: v = LoopValue(); break;
      default: v = Zero(); break;  // refused by SourceOk
    }
    if (s.mod == SrcMod::None) return v;
    x86::Vec t = NewVec();
    switch (s.mod) {
      case SrcMod::Neg: cc_.vxorps(t, v, SplatBits(0x80000000u)); break;
      case SrcMod::Abs: cc_.vandps(t, v, SplatBits(0x7FFFFFFFu)); break;
      case SrcMod::AbsNeg: cc_.vorps(t, v, SplatBits(0x80000000u)); break;  // -|x|
      // ps 1.x's, as Modified() computes them: x - 0.5, 0.5 - x, 2x - 1, 1 - 2x, 1 - x, 2x, -2x
      case SrcMod::Bias: cc_.vsubps(t, v, Splat(0.5f)); break;
      case SrcMod::BiasNeg: cc_.vsubps(t, Load(Splat(0.5f)), v); break;
      case SrcMod::Sign: cc_.vsubps(t, Mul(v, Load(Splat(2.0f))), Splat(1.0f)); break;
      case SrcMod::SignNeg: cc_.vsubps(t, One(), Mul(v, Load(Splat(2.0f)))); break;
      case SrcMod::Comp: cc_.vsubps(t, One(), v); break;
      case SrcMod::X2: cc_.vmulps(t, v, Splat(2.0f)); break;
      case SrcMod::X2Neg: cc_.vmulps(t, v, Splat(-2.0f)); break;
      default: return v;  // refused by SourceOk
    }
    return t;
  }

  // x > 0 ? min(x, 1) : 0, NaN to 0.
  x86::Vec Saturate(const x86::Vec& x) {
    x86::Vec t = NewVec();
    cc_.vmaxps(t, x, Zero());
    cc_.vminps(t, t, Splat(1.0f));
    return t;
  }

  // Writes results r[c] of the channels in `mask` (with _sat): every result
  // is computed before any is written, as the interpreter's scratch does.
  void Write(const Instr& in, const x86::Vec r[4], uint8_t mask) {
    mask &= in.dst.mask;
    x86::Vec v[4];
    for (int c = 0; c < 4; ++c) {
      if (!(mask & (1 << c))) continue;
      v[c] = r[c];
      if (in.dst.scale != 1.0f) v[c] = Mul(v[c], Load(Splat(in.dst.scale)));  // ps 1.x result shift, before _sat
      if (in.dst.sat) v[c] = Saturate(v[c]);
    }
    if (!in.dst.rel) {
      WriteSlot(in, in.dst.slot, v, mask, nullptr);
      return;
    }
    if (in.dst.relLoop) {  // o[aL + n]: one register for every lane
      x86::Gp index;
      if (!LoopIndex(in.dst.offset, index)) {
        if (in.dst.offset >= 0 && in.dst.offset < in.dst.rangeCount) WriteSlot(in, in.dst.rangeBase + in.dst.offset, v, mask, nullptr);
        return;  // outside o#: dropped
      }
      x86::Vec at = NewVec();
      cc_.vmovd(at.xmm(), index.r32());
      cc_.vpbroadcastd(at, at.xmm());
      for (int j = 0; j < in.dst.rangeCount; ++j) {
        x86::Vec only = NewVec();
        cc_.vpcmpeqd(only, at, SplatBits(static_cast<uint32_t>(j)));
        WriteSlot(in, in.dst.rangeBase + j, v, mask, &only);
      }
      return;
    }
    x86::Vec index;  // o[a0.c + n]: each lane its own register (8 lanes to a block)
    LaneMask valid;
    LaneIndex(in.dst.relComp, in.dst.offset, in.dst.rangeCount, index, valid);
    for (int j = 0; j < in.dst.rangeCount; ++j) {
      x86::Vec is = NewVec();
      cc_.vpcmpeqd(is, index, SplatBits(static_cast<uint32_t>(j)));
      const x86::Vec only = And(is, valid.v);
      WriteSlot(in, in.dst.rangeBase + j, v, mask, &only);
    }
  }

  // Writes v[c] into slot under the execution mask (inside flow control), the predicate and
  // `only` (lanes a relative destination names this slot in).
  void WriteSlot(const Instr& in, int slot, const x86::Vec v[4], uint8_t mask, const x86::Vec* only) {
    x86::Vec t[4];
    for (int c = 0; c < 4; ++c) {
      if (!(mask & (1 << c))) continue;
      LaneMask m;
      bool any = false;
      auto narrow = [&](const LaneMask& by) {
        m = any ? MaskAnd(m, by) : by;
        any = true;
      };
      if (flow_ && !Full()) narrow(LaneMask{exec_, {}});
      if (in.predicated)
        narrow(Cmp(Value(code_.predSlot, in.pred.swz[c]), Zero(), in.pred.mod == SrcMod::Not ? kEq : kNeq));
      if (only) narrow(LaneMask{*only, {}});  // relative destinations: 8 lanes to a block
      const std::size_t k = Component(slot, c);
      if (flow_ && !home_[k]) {
        // Never read: an output stored now (only its masked lanes), anything else dropped.
        if (!observable_[static_cast<std::size_t>(slot)]) continue;
        if (any && wide_) {  // a predicated write: the predicate's lanes of the batch
          const x86::Mem at = LaneMemory(static_cast<int>(k));  // (its address before the masked store)
          const LaneMask lanes = MaskAnd(m, LaneMask{{}, live_});
          cc_.k(lanes.k).vmovups(at, v[c]);
        } else if (any) {
          cc_.vmaskmovps(LaneMemory(static_cast<int>(k)), m.v, v[c]);
        } else {
          Store(static_cast<int>(k), v[c]);
        }
        continue;
      }
      t[c] = any ? Select(m, v[c], Value(slot, c)) : (flow_ && IsHomeOf(v[c], slot) ? CopyOf(v[c]) : v[c]);
    }
    for (int c = 0; c < 4; ++c) {
      if (!(mask & (1 << c))) continue;
      const std::size_t k = Component(slot, c);
      if (flow_) {
        if (home_[k]) cc_.vmovaps(cache_[k], t[c]);
        continue;
      }
      cache_[k] = t[c];
      have_[k] = 1;
      // An output the program never reads goes to memory now rather than held to the end.
      if (observable_[static_cast<std::size_t>(slot)]) {
        if (read_[k]) {
          dirty_[k] = 1;
        } else {
          Store(static_cast<int>(k), t[c]);
        }
      }
    }
  }
  // Whether v is the home of a component of slot (which the write may overwrite before it is read).
  bool IsHomeOf(const x86::Vec& v, int slot) const {
    for (int c = 0; c < 4; ++c) {
      const std::size_t k = Component(slot, c);
      if (home_[k] && cache_[k].id() == v.id()) return true;
    }
    return false;
  }
  void WriteScalar(const Instr& in, const x86::Vec& v, uint8_t mask = kMaskAll) {
    const x86::Vec r[4] = {v, v, v, v};
    Write(in, r, mask);
  }

  x86::Vec Mul(const x86::Vec& a, const x86::Vec& b) {
    x86::Vec t = NewVec();
    cc_.vmulps(t, a, b);
    return t;
  }
  x86::Vec Add(const x86::Vec& a, const x86::Vec& b) {
    x86::Vec t = NewVec();
    cc_.vaddps(t, a, b);
    return t;
  }
  x86::Vec Sub(const x86::Vec& a, const x86::Vec& b) {
    x86::Vec t = NewVec();
    cc_.vsubps(t, a, b);
    return t;
  }
  LaneMask Cmp(const x86::Vec& a, const Operand& b, uint32_t predicate) { return CompareLanes(a, b, predicate); }
  // mask ? b : a
  x86::Vec Select(const LaneMask& mask, const x86::Vec& b, const x86::Vec& a) { return SelectLanes(mask, b, a); }
  // 1.0 in the lanes of the mask, 0 elsewhere.
  x86::Vec OneWhere(const LaneMask& mask) {
    x86::Vec t = NewVec();
    if (wide_) {
      const x86::Mem one = Splat(1.0f);  // (made before the masked move takes its options)
      cc_.k(mask.k).z().vmovups(t, one);
    } else {
      cc_.vandps(t, mask.v, Splat(1.0f));
    }
    return t;
  }

  // a0 b0 + a1 b1 (+ a2 b2) (+ a3 b3), summed left to right.
  x86::Vec Dot(const Src& a, const Src& b, int terms, int row = 0) {
    constexpr InstId kMul = x86::Inst::kIdVmulps;
    x86::Vec s = Add(Arith(kMul, a, 0, b, 0, row), Arith(kMul, a, 1, b, 1, row));
    for (int c = 2; c < terms; ++c) s = Add(s, Arith(kMul, a, c, b, c, row));
    return s;
  }

  // 1/sqrt(v), FLT_MAX where v is 0.
  x86::Vec Rsqrt(const x86::Vec& v) {
    x86::Vec root = NewVec(), r = NewVec();
    cc_.vsqrtps(root, v);
    cc_.vdivps(r, One(), root);
    return SelectLanes(Cmp(v, Splat(0.0f), kEq), Splat(kFltMax), r);
  }

  // >>calls

  // Stores values into the scratch buffer at 8-float positions, calls fn(buf).
  x86::Gp BufferAddress() {
    x86::Gp p = cc_.newIntPtr();
    cc_.lea(p, buf_);
    return p;
  }
  x86::Mem BufferAt(int position) {
    x86::Mem m = buf_;
    m.addOffset(position * lanes_ * 4);
    m.setSize(static_cast<uint32_t>(lanes_) * 4);
    return m;
  }
  void CallBuffer(void (*fn)(float*), std::initializer_list<x86::Vec> in) {
    int i = 0;
    for (const x86::Vec& v : in) cc_.vmovaps(BufferAt(i++), v);
    x86::Gp p = BufferAddress();
    InvokeNode* call;
    cc_.invoke(&call, reinterpret_cast<uint64_t>(fn), FuncSignatureT<void, float*>());
    call->setArg(0, p);
  }
  x86::Vec FromBuffer(int position) { return Load(BufferAt(position)); }

  // Samples stage `sampler` at the coordinate (and the operands the form takes) already in the
  // scratch buffer; the colour comes back at buffer positions 12-15.
  void Sample(Op op, uint8_t sampler, TextureType declared, bool projectable = false, uint8_t channels = kMaskAll) {
    NativeTextureSite site;
    site.channels = channels;
    site.projectable = projectable;
    site.op = static_cast<uint8_t>(op);
    site.sampler = sampler;
    site.declared = declared;
    site.quads = pixel_;
    site.lanes = static_cast<uint8_t>(lanes_);
    sites_.push_back(site);
    x86::Gp p = BufferAddress(), sitePtr = cc_.newIntPtr();
    cc_.mov(sitePtr, imm(reinterpret_cast<uint64_t>(&sites_.back())));
    InvokeNode* call;
    cc_.invoke(&call, reinterpret_cast<uint64_t>(&CallSample),
               FuncSignatureT<void, const NativeTextureSite*, const NativeArgs*, int64_t, float*>());
    call->setArg(0, sitePtr);
    call->setArg(1, args_);
    call->setArg(2, lane_);
    call->setArg(3, p);
  }

  // Whether a texture read can be sampled for the whole batch before the routine: outside flow
  // control in the main program (every lane reads it, once), its coordinate the program's inputs
  // as they came in.
  bool PreSampled(const Instr& in) {
    if (!frames_.empty() || (in.op != Op::TexLd && in.op != Op::TexLdb && in.op != Op::TexLdl)) return false;
    if (in.projectable) return false;  // ps 1.1-1.3 tex: CallSample divides when the stage projects
    if (static_cast<int>(presamples_.size()) * 4 + 4 > kNativeScratchArrays) return false;
    const Src& s = in.src[0];
    if (s.kind != SrcKind::Lanes || s.mod != SrcMod::None) return false;
    if (std::find(code_.inputSlots.begin(), code_.inputSlots.end(), s.slot) == code_.inputSlots.end()) return false;
    NativePreSample p;
    for (int c = 0; c < 4; ++c) {
      const std::size_t k = Component(s.slot, s.swz[c]);
      if (written_[k]) return false;
      p.coord[c] = static_cast<uint16_t>(k);
    }
    p.op = static_cast<uint8_t>(in.op);
    p.sampler = in.sampler;
    p.declared = in.samplerType;
    p.quads = pixel_;
    p.channels = ChannelsSampled(in);
    presamples_.push_back(p);
    return true;
  }

  void Texture(const Instr& in) {
    const Src& swizzle = in.src[1];  // the sampler's swizzle applies to the colour
    if (PreSampled(in)) {
      const int k = static_cast<int>(presamples_.size()) - 1;
      x86::Gp table = cc_.newIntPtr();
      cc_.mov(table, x86::qword_ptr(args_, offsetof(NativeArgs, samples)));
      x86::Vec colour[4], r[4];
      for (int c = 0; c < 4; ++c) {
        if (!(presamples_[k].channels & (1 << c))) continue;  // not sampled, not read
        x86::Gp p = cc_.newIntPtr();
        cc_.mov(p, x86::qword_ptr(table, (k * 4 + c) * 8));
        colour[c] = LoadLanes(BlockOf(p));
      }
      for (int c = 0; c < 4; ++c) r[c] = colour[swizzle.swz[c] & 3];
      Write(in, r, kMaskAll);
      return;
    }
    for (int c = 0; c < 4; ++c) cc_.vmovaps(BufferAt(c), Source(in.src[0], c));
    if (in.op == Op::TexLdd)
      for (int c = 0; c < 3; ++c) {
        cc_.vmovaps(BufferAt(4 + c), Source(in.src[2], c));
        cc_.vmovaps(BufferAt(8 + c), Source(in.src[3], c));
      }
    Sample(in.op, in.sampler, in.samplerType, in.projectable, ChannelsSampled(in));
    x86::Vec colour[4];
    for (int c = 0; c < 4; ++c) colour[c] = FromBuffer(12 + c);
    x86::Vec r[4];
    for (int c = 0; c < 4; ++c) r[c] = colour[swizzle.swz[c] & 3];
    Write(in, r, kMaskAll);
  }

  // >>shader model 1 pixel programs (interp_machine.inc: TexCoordOp, TexBem, TexAddress, texdepth)

  // texcoord: the stage's coordinate set clamped to [0, 1], w = 1.
  void TexCoord(const Instr& in) {
    x86::Vec r[4];
    for (int c = 0; c < 3; ++c) r[c] = Saturate(Source(in.src[0], c));
    r[3] = One();
    Write(in, r, kMaskAll);
  }
  // texdepth r5: depth = r5.r / r5.g, 1 where r5.g is 0.
  void TexDepth(const Instr& in) {
    x86::Vec r = Source(in.src[0], 0), g = Source(in.src[0], 1), q = NewVec();
    cc_.vdivps(q, r, g);
    const x86::Vec v[4] = {Select(Cmp(g, Zero(), kEq), One(), q), q, q, q};
    Write(in, v, kMaskX);
  }
  // texbem t(m), t(n): stage m at its set moved by its bump matrix times t(n).rg.
  void TexBem(const Instr& in) {
    const x86::Vec d0 = Source(in.src[0], 0), d1 = Source(in.src[0], 1);
    x86::Gp samplers = cc_.newIntPtr();
    cc_.mov(samplers, x86::qword_ptr(args_, offsetof(NativeArgs, samplers)));
    const int32_t matrix = static_cast<int32_t>(in.sampler * sizeof(SamplerBinding) + offsetof(SamplerBinding, state) +
                                                offsetof(SamplerState, bumpMatrix));
    x86::Vec m[4];
    for (int k = 0; k < 4; ++k) {
      m[k] = NewVec();
      cc_.vbroadcastss(m[k], x86::dword_ptr(samplers, matrix + 4 * k));
    }
    x86::Vec u0 = Source(in.src[1], 0), v0 = Source(in.src[1], 1);
    if (in.projectable) {  // the stage's D3DTTFF_PROJECTED divides the set by w (by 1 when off: the same bits)
      x86::Gp on = cc_.newUInt32();
      cc_.movzx(on, x86::byte_ptr(samplers, static_cast<int32_t>(in.sampler * sizeof(SamplerBinding) +
                                                              offsetof(SamplerBinding, state) +
                                                              offsetof(SamplerState, projected))));
      const x86::Vec q = Select(MaskOfBit(on), Source(in.src[1], 3), One());
      x86::Vec pu = NewVec(), pv = NewVec();
      cc_.vdivps(pu, u0, q);
      cc_.vdivps(pv, v0, q);
      u0 = pu;
      v0 = pv;
    }
    const x86::Vec u = Add(Add(u0, Mul(m[0], d0)), Mul(m[2], d1));
    const x86::Vec v = Add(Add(v0, Mul(m[1], d0)), Mul(m[3], d1));
    cc_.vmovaps(BufferAt(0), u);
    cc_.vmovaps(BufferAt(1), v);
    cc_.vmovaps(BufferAt(2), Source(in.src[1], 2));
    cc_.vmovaps(BufferAt(3), Source(in.src[1], 3));
    Sample(Op::TexLd, in.sampler, in.samplerType);
    x86::Vec r[4];
    for (int c = 0; c < 4; ++c) r[c] = FromBuffer(12 + c);
    Write(in, r, kMaskAll);
  }
  // Texture addressing from t(n) (src 0) and the stage's set (src 1): samples at its
  // components or at dot products of sets with it; the pads keep their dot product.
  void TexAddress(const Instr& in) {
    x86::Vec t[4];
    for (int c = 0; c < 4; ++c) t[c] = Source(in.src[0], c);
    const x86::Vec dot = Add(Add(Mul(Source(in.src[1], 0), t[0]), Mul(Source(in.src[1], 1), t[1])),
                             Mul(Source(in.src[1], 2), t[2]));
    const x86::Vec zero = Zero();
    x86::Vec coord[4] = {zero, zero, zero, zero};
    bool sample = true;
    switch (in.op) {
      case Op::TexReg2AR: coord[0] = t[3]; coord[1] = t[0]; break;
      case Op::TexReg2GB: coord[0] = t[1]; coord[1] = t[2]; break;
      case Op::TexReg2RGB: coord[0] = t[0]; coord[1] = t[1]; coord[2] = t[2]; break;
      case Op::TexDP3Tex: coord[0] = dot; break;
      case Op::TexM3x2Tex: coord[0] = Source(in.src[2], 0); coord[1] = dot; break;
      case Op::TexM3x3Tex: case Op::TexM3x3:
        coord[0] = Source(in.src[3], 0);
        coord[1] = Source(in.src[2], 0);
        coord[2] = dot;
        sample = in.op == Op::TexM3x3Tex;
        break;
      default: sample = false; break;  // texdp3 and the pads: the dot product itself
    }
    x86::Vec r[4];
    if (sample) {
      for (int c = 0; c < 4; ++c) cc_.vmovaps(BufferAt(c), coord[c]);
      Sample(Op::TexLd, in.sampler, in.samplerType);
      for (int c = 0; c < 4; ++c) r[c] = FromBuffer(12 + c);
    } else if (in.op == Op::TexM3x3) {
      for (int c = 0; c < 3; ++c) r[c] = coord[c];
      r[3] = One();
    } else {
      for (int c = 0; c < 4; ++c) r[c] = dot;
    }
    Write(in, r, kMaskAll);
  }

  void TexKill(const Instr& in) {
    LaneMask any;
    bool first = true;
    for (int c = 0; c < 4; ++c) {
      if (!(in.src[0].needMask & (1 << c))) continue;
      const LaneMask lt = Cmp(Source(in.src[0], c), Zero(), kLt);
      any = first ? lt : MaskOr(any, lt);
      first = false;
    }
    if (first) return;
    if (flow_ && !wide_) any = MaskAnd(any, LaneMask{exec_, {}});  // only the lanes running here
    x86::Gp bits = MaskBits(any);
    Label none = cc_.newLabel();
    cc_.test(bits, bits);
    cc_.jz(none);
    InvokeNode* call;
    cc_.invoke(&call, reinterpret_cast<uint64_t>(&CallKill),
               FuncSignatureT<void, const NativeArgs*, int64_t, uint32_t>());
    call->setArg(0, args_);
    call->setArg(1, lane_);
    call->setArg(2, bits);
    BindHere(none);
  }

  // >>instructions

  void Instruction(const Instr& in) {
    const Src* s = in.src;
    x86::Vec r[4];
    auto each = [&](auto f) {
      for (int c = 0; c < 4; ++c)
        if (in.dst.mask & (1 << c)) r[c] = f(c);
      Write(in, r, kMaskAll);
    };
    switch (in.op) {
      case Op::Nop: return;
      case Op::Mov: each([&](int c) { return Source(s[0], c); }); return;
      // x + -y is x - y and x - -y is x + y exactly (IEEE defines subtraction so): a negated
      // addend costs no instruction of its own.
      case Op::Add:
        each([&](int c) {
          if (s[1].mod == SrcMod::Neg) return Arith(x86::Inst::kIdVsubps, s[0], c, Unmodified(s[1]), c);
          if (s[0].mod == SrcMod::Neg) return Arith(x86::Inst::kIdVsubps, s[1], c, Unmodified(s[0]), c);
          return Arith(x86::Inst::kIdVaddps, s[0], c, s[1], c);
        });
        return;
      case Op::Sub:
        each([&](int c) {
          if (s[1].mod == SrcMod::Neg) return Arith(x86::Inst::kIdVaddps, s[0], c, Unmodified(s[1]), c);
          return Arith(x86::Inst::kIdVsubps, s[0], c, s[1], c);
        });
        return;
      case Op::Mul: each([&](int c) { return Arith(x86::Inst::kIdVmulps, s[0], c, s[1], c); }); return;
      case Op::Mad:
        each([&](int c) {
          const x86::Vec product = Arith(x86::Inst::kIdVmulps, s[0], c, s[1], c);
          if (s[2].mod == SrcMod::Neg) return Arith(x86::Inst::kIdVsubps, product, Unmodified(s[2]), c);
          return Arith(x86::Inst::kIdVaddps, product, s[2], c);
        });
        return;
      case Op::Min:  // x < y ? x : y is minps exactly (the second operand for NaN and for equal values)
        each([&](int c) {
          x86::Vec t = NewVec();
          cc_.vminps(t, Source(s[0], c), Source(s[1], c));
          return t;
        });
        return;
      case Op::Max:  // x >= y ? x : y
        each([&](int c) {
          x86::Vec x = Source(s[0], c), y = Source(s[1], c);
          return Select(Cmp(x, y, kGe), x, y);
        });
        return;
      case Op::Slt: case Op::Sge: {
        const uint32_t predicate = in.op == Op::Slt ? kLt : kGe;
        each([&](int c) {
          return OneWhere(Cmp(Source(s[0], c), Source(s[1], c), predicate));
        });
        return;
      }
      case Op::Setp: {
        uint32_t predicate = 0;
        bool never = false;
        switch (in.cmp) {
          case Comparison::Gt: predicate = kGt; break;
          case Comparison::Eq: predicate = kEq; break;
          case Comparison::Ge: predicate = kGe; break;
          case Comparison::Lt: predicate = kLt; break;
          case Comparison::Ne: predicate = kNeq; break;
          case Comparison::Le: predicate = kLe; break;
          default: never = true; break;
        }
        each([&](int c) {
          if (never) return Zero();
          return OneWhere(Cmp(Source(s[0], c), Source(s[1], c), predicate));
        });
        return;
      }
      case Op::Abs:
        each([&](int c) {
          x86::Vec t = NewVec();
          cc_.vandps(t, Source(s[0], c), SplatBits(0x7FFFFFFFu));
          return t;
        });
        return;
      case Op::Frc:  // x - floor(x), below 1 even where that rounds to 1
        each([&](int c) {
          x86::Vec x = Source(s[0], c), f = Floor(x);
          x86::Vec d = Sub(x, f);
          return Select(Cmp(d, One(), kGe), Load(Splat(0x1.fffffep-1f)), d);
        });
        return;
      case Op::Sgn:
        each([&](int c) {
          x86::Vec x = Source(s[0], c), zero = Zero();
          x86::Vec r0 = Select(Cmp(x, zero, kEq), zero, One());
          return Select(Cmp(x, zero, kLt), Load(Splat(-1.0f)), r0);
        });
        return;
      case Op::Mova:  // floor(x + 0.5); vs 1.x's mov to a0: floor(x)
        each([&](int c) {
          return Floor(in.model1 ? Source(s[0], c) : Add(Source(s[0], c), Load(Splat(0.5f))));
        });
        return;
      case Op::Lrp:  // s (x - y) + y
        each([&](int c) {
          x86::Vec y = Source(s[2], c);
          return Add(Mul(Source(s[0], c), Sub(Source(s[1], c), y)), y);
        });
        return;
      case Op::Cmp: case Op::Cnd: {
        const bool isCmp = in.op == Op::Cmp;
        each([&](int c) {
          // -x >= 0 exactly where x <= 0 (zeros and NaN alike)
          const bool negated = isCmp && s[0].mod == SrcMod::Neg;
          x86::Vec sel = Source(negated ? Unmodified(s[0]) : s[0], c);
          const LaneMask m = isCmp ? Cmp(sel, Zero(), negated ? kLe : kGe) : Cmp(sel, Load(Splat(0.5f)), kGt);
          return Select(m, Source(s[1], c), Source(s[2], c));
        });
        return;
      }
      case Op::Rcp: {  // 1/x, FLT_MAX with x's sign where x is 0
        x86::Vec v = Source(s[0], 3), q = NewVec(), big = NewVec();
        cc_.vdivps(q, One(), v);
        cc_.vandps(big, v, SplatBits(0x80000000u));
        cc_.vorps(big, big, Splat(kFltMax));
        WriteScalar(in, Select(Cmp(v, Splat(0.0f), kEq), big, q));
        return;
      }
      case Op::Rsq: {
        x86::Vec a = NewVec();
        cc_.vandps(a, Source(s[0], 3), SplatBits(0x7FFFFFFFu));
        WriteScalar(in, Rsqrt(a));
        return;
      }
      case Op::Dp3: WriteScalar(in, Dot(s[0], s[1], 3)); return;
      case Op::Dp4: WriteScalar(in, Dot(s[0], s[1], 4)); return;
      case Op::Dp2Add: {
        x86::Vec addend = Source(s[2], 3);
        WriteScalar(in, Add(Dot(s[0], s[1], 2), addend));
        return;
      }
      case Op::M4x4: Matrix(in, 4, 4); return;
      case Op::M4x3: Matrix(in, 4, 3); return;
      case Op::M3x4: Matrix(in, 3, 4); return;
      case Op::M3x3: Matrix(in, 3, 3); return;
      case Op::M3x2: Matrix(in, 3, 2); return;
      case Op::Nrm: {
        x86::Vec x = Source(s[0], 0), y = Source(s[0], 1), z = Source(s[0], 2);
        x86::Vec f = Rsqrt(Add(Add(Mul(x, x), Mul(y, y)), Mul(z, z)));
        each([&](int c) { return Mul(Source(s[0], c), f); });
        return;
      }
      case Op::Crs: {
        static constexpr int kNext[3][2] = {{1, 2}, {2, 0}, {0, 1}};
        for (int c = 0; c < 3; ++c) {
          if (!(in.dst.mask & (1 << c))) continue;
          const int p = kNext[c][0], q = kNext[c][1];
          r[c] = Sub(Mul(Source(s[0], p), Source(s[1], q)), Mul(Source(s[0], q), Source(s[1], p)));
        }
        Write(in, r, kMaskX | kMaskY | kMaskZ);
        return;
      }
      case Op::Dst: {
        for (int c = 0; c < 4; ++c) {
          if (!(in.dst.mask & (1 << c))) continue;
          switch (c) {
            case 0: r[c] = One(); break;
            case 1: r[c] = Mul(Source(s[0], 1), Source(s[1], 1)); break;
            case 2: r[c] = Source(s[0], 2); break;
            default: r[c] = Source(s[1], 3); break;
          }
        }
        Write(in, r, kMaskAll);
        return;
      }
      case Op::Lit: {
        const JitLanes one(1.0f);
        JitLanes y(r[0]), z(r[0]);
        LitT(JitLanes(Source(s[0], 0)), JitLanes(Source(s[0], 1)), JitLanes(Source(s[0], 3)), y, z);
        r[0] = r[3] = one.Reg();
        r[1] = y.Reg();
        r[2] = z.Reg();
        Write(in, r, kMaskAll);
        return;
      }
      case Op::ExpP: case Op::LogP:
        if (in.model1) {
          in.op == Op::ExpP ? ExpParts(Source(s[0], 3), r) : LogParts(Source(s[0], 3), r);
          Write(in, r, kMaskAll);
          return;
        }
        WriteScalar(in, (in.op == Op::ExpP ? Exp2T(JitLanes(Source(s[0], 3))) : Log2T(JitLanes(Source(s[0], 3)))).Reg());
        return;
      case Op::Exp: WriteScalar(in, Exp2T(JitLanes(Source(s[0], 3))).Reg()); return;
      case Op::Log: WriteScalar(in, Log2T(JitLanes(Source(s[0], 3))).Reg()); return;
      case Op::Pow: WriteScalar(in, Pow(Source(s[0], 3), Source(s[1], 3))); return;
      case Op::SinCos: {
        JitLanes cosine(r[0]), sine(r[0]);
        SinCosT(JitLanes(Source(s[0], 3)), cosine, sine);
        r[0] = cosine.Reg();
        r[1] = sine.Reg();
        Write(in, r, kMaskX | kMaskY);
        return;
      }
      case Op::Dsx: case Op::Dsy:
        each([&](int c) {
          if (!pixel_) return Zero();
          // dsx: right minus left in each row of a quad; dsy: bottom minus top in each column.
          x86::Vec v = Source(s[0], c), hi = NewVec(), lo = NewVec();
          cc_.vpermilps(hi, v, in.op == Op::Dsx ? 0xF5 : 0xEE);
          cc_.vpermilps(lo, v, in.op == Op::Dsx ? 0xA0 : 0x44);
          return Sub(hi, lo);
        });
        return;
      case Op::TexLd: case Op::TexLdp: case Op::TexLdb: case Op::TexLdl: case Op::TexLdd:
        Texture(in);
        return;
      case Op::TexKill: TexKill(in); return;
      case Op::TexCoord: TexCoord(in); return;
      case Op::TexDepth: TexDepth(in); return;
      case Op::TexBem: TexBem(in); return;
      case Op::TexReg2AR: case Op::TexReg2GB: case Op::TexReg2RGB: case Op::TexDP3: case Op::TexDP3Tex:
      case Op::TexM3x2Pad: case Op::TexM3x2Tex: case Op::TexM3x3Pad: case Op::TexM3x3Tex: case Op::TexM3x3:
        TexAddress(in);
        return;
      default: return;  // flow control: refused by Compilable
    }
  }

  // pow as the interpreter computes it; a block whose exponents are all 1 (a
  // spot's usual falloff) or whose bases are all 0 with positive exponents is
  // |base| without the series, as the interpreter's lanes take it too. A block
  // whose every lane is ordinary (a normal base, 2^-125 <= the result's
  // 2^(y log2 x) < 2^127), or is one of the exact cases, takes the series
  // without the special cases' selects (Log2Normal, Exp2Ordinary: the same
  // bits); any other block the whole of PowT.
  x86::Vec Pow(const x86::Vec& base, const x86::Vec& exponent) {
    const JitLanes x = AbsOf(JitLanes(base)), y(exponent);
    const JitMask finite = x <= JitLanes(kFltMax);
    const JitMask exact = (y == JitLanes(1.0f) && finite) || (x == JitLanes(0.0f) && y > JitLanes(0.0f));
    x86::Gp bits = MaskBits(exact);
    x86::Vec result = NewVec();
    cc_.vmovaps(result, x.r);
    Label done = cc_.newLabel(), full = cc_.newLabel();
    cc_.cmp(bits, (1 << lanes_) - 1);
    cc_.je(done);
    if (!shorter_) {
      cc_.vmovaps(result, PowT(JitLanes(base), y).Reg());
      BindHere(done);
      return result;
    }
    const JitMask one = y == JitLanes(0.0f) || x == JitLanes(1.0f);
    const JitLanes t = y * Log2Normal(x);
    const JitMask ordinary = (x >= JitLanes(kFltMinNormal) && finite) && (t >= JitLanes(-125.0f) && t < JitLanes(127.0f));
    JumpUnlessEvery((ordinary || exact) || one, full);
    cc_.vmovaps(result, detail::Select(one, JitLanes(1.0f), detail::Select(exact, x, Exp2Ordinary(t))).Reg());
    cc_.jmp(done);
    BindHere(full);
    cc_.vmovaps(result, PowT(JitLanes(base), y).Reg());
    BindHere(done);
    return result;
  }
  // Jumps to `to` unless every lane of the block in use is in `m`.
  void JumpUnlessEvery(const LaneMask& m, const Label& to) {
    if (wide_) {
      cc_.ktestw(m.k, live_);  // carry: no lane of live_ outside m
      cc_.jnc(to);
    } else {
      cc_.cmp(MaskBits(m), 0xFF);
      cc_.jne(to);
    }
  }

  // vs 1.x expp: (2^floor(v), v - floor(v), 2^v at partial precision, 1), as ExpPartsLane.
  void ExpParts(const x86::Vec& v, x86::Vec r[4]) {
    const x86::Vec whole = Floor(v);
    r[0] = Exp2T(JitLanes(whole)).Reg();
    r[1] = Sub(v, whole);
    r[2] = FloatOfBits(BitsOf(Exp2T(JitLanes(v))) & JitInts(0xFFFFFF00u)).Reg();
    r[3] = One();
  }
  // vs 1.x logp: (exponent of |v|, mantissa of |v| in [1, 2), log2|v| at partial precision, 1);
  // 0 gives (-FLT_MAX, 1, -FLT_MAX, 1), infinity and NaN (l, 1, l, 1), as LogPartsLane.
  void LogParts(const x86::Vec& v, x86::Vec r[4]) {
    const JitLanes a = AbsOf(JitLanes(v));
    const JitMask small = a < JitLanes(0x1p-126f);  // denormals counted from their own exponent
    const JitLanes scaled = detail::Select(small, a * JitLanes(0x1p23f), a);
    const JitInts bits = BitsOf(scaled);
    const JitLanes exponent = FloatOfInt((bits >> 23) - JitInts(127u)) - detail::Select(small, JitLanes(23.0f), JitLanes(0.0f));
    const JitLanes mantissa = FloatOfBits((bits & JitInts(0x007FFFFFu)) | JitInts(0x3F800000u));
    const JitLanes l = Log2T(a);
    const JitLanes partial = FloatOfBits(BitsOf(l) & JitInts(0xFFFFFF00u));
    const JitMask finite = a > JitLanes(0.0f) && a <= JitLanes(kFltMax);
    const JitLanes special = detail::Select(a == JitLanes(0.0f), JitLanes(-kFltMax), l);
    r[0] = detail::Select(finite, exponent, special).Reg();
    r[1] = detail::Select(finite, mantissa, JitLanes(1.0f)).Reg();
    r[2] = detail::Select(finite, partial, special).Reg();
    r[3] = One();
  }

  void Matrix(const Instr& in, int terms, int rows) {
    x86::Vec r[4];
    for (int row = 0; row < rows; ++row)
      if (in.dst.mask & (1 << row)) r[row] = Dot(in.src[0], in.src[1], terms, row);
    Write(in, r, static_cast<uint8_t>((1 << rows) - 1));
  }

  x86::Compiler cc_;
  const PreparedCode& code_;
  const bool pixel_;
  const int lanes_;  // lanes to a block: 8 or 16
  const bool wide_;
  const bool avx512_;  // the processor's AVX-512 is used (always at 16 lanes)
  x86::KReg live_;   // 16 lanes: this block's lanes below the batch's count
  const bool shorter_;  // pow's ordinary form, pixel programs longest chains first (UseShorterChains)
  std::deque<NativeTextureSite>& sites_;
  std::vector<NativePreSample>& presamples_;
  x86::Gp args_, table_, consts_, lane_, total_;
  x86::Mem buf_;
  std::vector<x86::Vec> cache_;
  std::vector<uint8_t> have_, dirty_, observable_, zeroTemp_;
  // Flow control: whether the program has any, the components with homes, what is read and
  // written anywhere, the execution mask, the instructions executed in this block.
  bool flow_ = false;
  std::vector<uint8_t> home_, read_, written_;
  x86::Gp ints_, bools_, count_;
  x86::Vec exec_;
  Label end_, cut_;
  int pending_ = 0;
  std::vector<Frame> frames_;
  std::vector<std::pair<int, x86::Gp>> constantAddresses_;  // c[aL + offset] in this run of code
  int calls_ = 0;
  int emitted_ = 0;
  const std::size_t maxValues_;
  bool tooManyValues_ = false;  // refused for its values alone
  bool failed_ = false;
  std::string why_;
};

}  // namespace

namespace {
// Every lane active, for the reads sampled before a routine (lanes past the batch's count are
// sampled too: their values are never used).
const std::array<uint32_t, kMaxLanes> kAllLanes = [] {
  std::array<uint32_t, kMaxLanes> a{};
  a.fill(~0u);
  return a;
}();
}  // namespace

int NativeProgram::Run(const NativeArgs& args) const {
  float* samples[kNativeScratchArrays];
  NativeArgs with = args;
  if (!presamples_.empty()) {
    const int lanes = static_cast<int>(std::min<int64_t>((args.laneCount + lanes_ - 1) & -lanes_, args.stride));
    for (std::size_t k = 0; k < presamples_.size(); ++k) {
      const NativePreSample& p = presamples_[k];
      SampleRequest rq;
      rq.binding = &args.samplers[p.sampler];
      rq.declared = p.declared;
      rq.lanes = lanes;
      rq.active = kAllLanes.data();
      rq.quads = p.quads;
      for (int c = 0; c < 4; ++c) rq.coord[c] = args.lanes[p.coord[c]];
      if (static_cast<Op>(p.op) == Op::TexLdb) rq.bias = rq.coord[3];
      if (static_cast<Op>(p.op) == Op::TexLdl) rq.lod = rq.coord[3];
      for (int c = 0; c < 4; ++c) rq.out[c] = samples[k * 4 + c] = args.scratch + (k * 4 + c) * args.stride;
      rq.channels = p.channels;
      SampleBatch(rq);
    }
    with.samples = samples;
  }
  const int64_t total = entry_(&with);
  if (total < 0) return -1;
  const int64_t blocks = std::max<int64_t>(1, (args.laneCount + lanes_ - 1) / lanes_);
  return static_cast<int>(std::min<int64_t>((total + blocks - 1) / blocks, kMaxExecutedInstructions));
}

NativeProgram::~NativeProgram() {
  if (entry_) Runtime().release(entry_);
}

bool NativeCodeEnabled() { return EnabledByEnvironment() && ProcessorSupported(); }

bool UseNativeCode(bool use) {
  g_use.store(use);
  return NativeCodeEnabled();
}

bool NativeCodeInUse() { return g_use.load(std::memory_order_relaxed); }

void UseShorterChains(bool use) { g_shorterChains.store(use); }

int UseNativeLanes(int lanes) {
  g_lanes.store(lanes);
  return lanes == 16 && WideSupported() ? 16 : 8;
}

std::shared_ptr<const NativeProgram> CompileNative(const PreparedCode& code, bool pixel,
                                                   std::span<const uint16_t> outputSlots, std::string& why,
                                                   std::size_t maxValues, bool* tooManyValues) {
  if (tooManyValues) *tooManyValues = false;
  if (!EnabledByEnvironment()) {
    why = "compiling is off (LANTERN_JIT=0)";
    return nullptr;
  }
  if (!ProcessorSupported()) {
    why = "the processor has no AVX2 and FMA";
    return nullptr;
  }
  if (!Emitter::Compilable(code, why)) return nullptr;
  std::shared_ptr<NativeProgram> program(new NativeProgram());
  program->pixel_ = pixel;
  const bool avx512 = g_lanes.load() == 16 && WideSupported();
  program->lanes_ = avx512 && Emitter::RunsWide(code) ? 16 : 8;
  CodeHolder holder;
  holder.init(Runtime().environment());
  FileLogger logger(stderr);
  if (std::getenv("LANTERN_JIT_DUMP")) holder.setLogger(&logger);
  {
    Emitter emitter(holder, code, pixel, outputSlots, program->sites_, program->presamples_, program->lanes_, avx512,
                    maxValues);
    if (!emitter.Emit(why)) {
      if (tooManyValues) *tooManyValues = emitter.TooManyValues();
      return nullptr;
    }
  }
  NativeProgram::Entry entry = nullptr;
  if (const Error err = Runtime().add(&entry, &holder)) {
    why = std::string("the code generator failed: ") + DebugUtils::errorAsString(err);
    return nullptr;
  }
  program->entry_ = entry;
  program->codeBytes_ = holder.codeSize();
  NameForProfilers(reinterpret_cast<const void*>(entry), program->codeBytes_, pixel, program->lanes_, code.code.size());
  // Outputs are stored by the routine and read from memory: zeroed before each run as before.
  for (uint16_t slot : code.zeroSlots)
    if (std::find(outputSlots.begin(), outputSlots.end(), slot) != outputSlots.end())
      program->zeroSlots_.push_back(slot);
  return program;
}

// >>the background worker

namespace {

// Programs too large to compile at load, compiled one at a time on a thread of
// their own at a lower priority. A job keeps only a weak reference: a program
// released before its turn is not compiled.
struct BackgroundJob {
  std::weak_ptr<PreparedCode> code;
  bool pixel = false;
  std::vector<uint16_t> outputSlots;
};

struct Background {
  std::mutex mutex;
  std::condition_variable wake, idle;
  std::deque<BackgroundJob> jobs;
  bool busy = false;  // a job is being compiled
  bool held = false;
  bool started = false;
};

Background& Worker() {
  static Background* background = new Background();  // lives as long as the process, as its thread
  return *background;
}

void WorkerLoop() {
  setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 10);  // behind the drawing threads
  Background& b = Worker();
  std::unique_lock<std::mutex> lock(b.mutex);
  for (;;) {
    b.wake.wait(lock, [&] { return !b.held && !b.jobs.empty(); });
    BackgroundJob job = std::move(b.jobs.front());
    b.jobs.pop_front();
    b.busy = true;
    lock.unlock();
    if (std::shared_ptr<PreparedCode> code = job.code.lock()) {
      std::string why;
      if (auto program = CompileNative(*code, job.pixel, job.outputSlots, why, kMaxBackgroundValues))
        code->native = std::move(program);
    }
    lock.lock();
    b.busy = false;
    b.idle.notify_all();
  }
}

}  // namespace

void CompileForLoad(const std::shared_ptr<PreparedCode>& code, bool pixel, std::vector<uint16_t> outputSlots) {
  std::string why;
  bool tooManyValues = false;
  code->native = CompileNative(*code, pixel, outputSlots, why, kMaxLoadValues, &tooManyValues);
  if (code->native || !tooManyValues) return;
  Background& b = Worker();
  std::lock_guard<std::mutex> lock(b.mutex);
  if (static_cast<int>(b.jobs.size()) >= kMaxQueuedCompiles) return;
  if (!b.started) {
    try {
      std::thread(WorkerLoop).detach();
    } catch (const std::system_error&) {
      return;  // no thread to be had: the interpreter runs it
    }
    b.started = true;
  }
  b.jobs.push_back(BackgroundJob{code, pixel, std::move(outputSlots)});
  b.wake.notify_one();
}

void HoldBackgroundCompiles(bool hold) {
  Background& b = Worker();
  std::lock_guard<std::mutex> lock(b.mutex);
  b.held = hold;
  if (!hold) b.wake.notify_one();
}

void WaitForBackgroundCompiles() {
  Background& b = Worker();
  std::unique_lock<std::mutex> lock(b.mutex);
  b.idle.wait(lock, [&] { return b.held || (b.jobs.empty() && !b.busy); });
}

}  // namespace lantern::shader::detail
