// shader/native_x86.cpp — compiles prepared programs to x86-64 code with AVX2
// through asmjit's Compiler (its register allocator keeps each register
// component of a block of 8 lanes in a ymm register and spills when it must).
//
// The routine loops over the batch 8 lanes at a time and runs the whole
// program on each block: sources read from the lane arrays once, constants
// broadcast from the constant file, results kept in registers, outputs stored
// at the end of the block. Every operation is the interpreter's, in the
// interpreter's order (interp_machine.inc), so the bits are the same; pow,
// exp, log, sincos and lit are the interpreter's own lane_math.inc
// instantiated over a lane type that emits code; texture sampling and texkill
// call the interpreter's own functions. Why asmjit: docs/shader-compiler.md.
#include <asmjit/x86.h>
#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "shader/interp_internal.h"
#include "shader/native.h"

namespace lantern::shader::detail {

namespace {

using namespace asmjit;

// Longest program compiled (instructions): bounds the compile time and the
// code size of an untrusted program; longer ones run on the interpreter.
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

bool EnabledByEnvironment() {
  static const bool enabled = [] {
    const char* v = std::getenv("LANTERN_JIT");
    return !(v && std::strcmp(v, "0") == 0);
  }();
  return enabled;
}

std::atomic<bool> g_use{true};

// >>calls out of compiled code

// Compiled code calls with the upper halves of the ymm registers dirty (their
// values are saved already): clearing them first spares the callee's SSE code
// the processor's penalty for mixing the two.
#define LANTERN_CLEAN_UPPER __attribute__((target("avx")))
LANTERN_CLEAN_UPPER inline void CleanUpper() { _mm256_zeroupper(); }

// Texture instructions: buf holds the coordinate (4 x 8), the gradients
// (texldd: 2 x 4 x 8); the colour comes back at buf + 96.
LANTERN_CLEAN_UPPER void CallSample(const NativeTextureSite* site, const NativeArgs* args, int64_t lane, float* buf) {
  CleanUpper();
  uint32_t active[8];
  for (int i = 0; i < 8; ++i) active[i] = lane + i < args->laneCount ? ~0u : 0u;
  SampleRequest rq;
  rq.binding = &args->samplers[site->sampler];
  rq.declared = site->declared;
  rq.lanes = 8;
  rq.active = active;
  rq.quads = site->quads;
  for (int c = 0; c < 4; ++c) rq.coord[c] = buf + 8 * c;
  float projected[3][8];
  const Op op = static_cast<Op>(site->op);
  if (op == Op::TexLdp) {
    for (int c = 0; c < 3; ++c) {
      for (int i = 0; i < 8; ++i) projected[c][i] = buf[8 * c + i] / buf[24 + i];
      rq.coord[c] = projected[c];
    }
  }
  if (op == Op::TexLdb) rq.bias = buf + 24;
  if (op == Op::TexLdl) rq.lod = buf + 24;
  if (op == Op::TexLdd)
    for (int c = 0; c < 3; ++c) {
      rq.ddx[c] = buf + 32 + 8 * c;
      rq.ddy[c] = buf + 64 + 8 * c;
    }
  for (int c = 0; c < 4; ++c) rq.out[c] = buf + 96 + 8 * c;
  SampleBatch(rq);
}

// texkill: `bits` has a bit for each lane of the block that goes.
void CallKill(const NativeArgs* args, int64_t lane, uint32_t bits) {
  for (int i = 0; i < 8; ++i)
    if ((bits >> i) & 1 && lane + i < args->laneCount) args->discarded[lane + i] = 1;
}

// >>lane math as code

// The lane type of lane_math.inc for compiled code: every operation emits its
// instruction into the routine being compiled, so pow, exp and log compile to
// the very operations the interpreter runs.
thread_local x86::Compiler* t_cc = nullptr;  // the compiler of the routine being emitted on this thread

x86::Ymm NewYmm() { return t_cc->newYmm(); }
x86::Mem Broadcast32(uint32_t bits) {
  uint32_t data[8];
  std::fill(data, data + 8, bits);
  return t_cc->newConst(ConstPoolScope::kLocal, data, sizeof data);
}
// A value: a register, or a constant left in the constant pool until an
// instruction needs it in a register (most take it as their memory operand).
struct JitValue {
  x86::Ymm r;
  x86::Mem m;
  bool constant = false;
  JitValue(const x86::Ymm& y) : r(y) {}
  explicit JitValue(uint32_t bits) : m(Broadcast32(bits)), constant(true) {}
  x86::Ymm Reg() const {
    if (!constant) return r;
    x86::Ymm y = NewYmm();
    t_cc->vmovups(y, m);
    return y;
  }
};
struct JitLanes : JitValue {
  JitLanes(const x86::Ymm& y) : JitValue(y) {}
  JitLanes(float k) : JitValue(std::bit_cast<uint32_t>(k)) {}
};
struct JitInts : JitValue {
  JitInts(const x86::Ymm& y) : JitValue(y) {}
  JitInts(uint32_t k) : JitValue(k) {}
};
struct JitMask {
  x86::Ymm r;
};
// d = a OP b into a new register, a constant b as the memory operand; a
// constant a too where the operation commutes (the constants are never NaN,
// so the order cannot change a result's bits).
#define LANTERN_JIT_BINARY(Type, Result, Operator, instruction, commutes) \
  Result operator Operator(Type a, Type b) {                              \
    x86::Ymm d = NewYmm();                                                \
    if (b.constant) {                                                     \
      t_cc->instruction(d, a.Reg(), b.m);                                 \
    } else if (a.constant && (commutes)) {                                \
      t_cc->instruction(d, b.r, a.m);                                     \
    } else {                                                              \
      t_cc->instruction(d, a.Reg(), b.r);                                 \
    }                                                                     \
    return Result{d};                                                     \
  }
LANTERN_JIT_BINARY(JitLanes, JitLanes, +, vaddps, true)
LANTERN_JIT_BINARY(JitLanes, JitLanes, -, vsubps, false)
LANTERN_JIT_BINARY(JitLanes, JitLanes, *, vmulps, true)
LANTERN_JIT_BINARY(JitLanes, JitLanes, /, vdivps, false)
LANTERN_JIT_BINARY(JitInts, JitInts, +, vpaddd, true)
LANTERN_JIT_BINARY(JitInts, JitInts, -, vpsubd, false)
LANTERN_JIT_BINARY(JitInts, JitInts, &, vpand, true)
LANTERN_JIT_BINARY(JitInts, JitInts, |, vpor, true)
#undef LANTERN_JIT_BINARY
JitMask operator&&(JitMask a, JitMask b) {
  x86::Ymm d = NewYmm();
  t_cc->vandps(d, a.r, b.r);
  return {d};
}
JitMask operator||(JitMask a, JitMask b) {
  x86::Ymm d = NewYmm();
  t_cc->vorps(d, a.r, b.r);
  return {d};
}
JitMask Compare(const JitLanes& a, const JitLanes& b, uint32_t predicate) {
  x86::Ymm d = NewYmm();
  if (b.constant) {
    t_cc->vcmpps(d, a.Reg(), b.m, predicate);
  } else {
    t_cc->vcmpps(d, a.Reg(), b.r, predicate);
  }
  return {d};
}
JitMask operator<(JitLanes a, JitLanes b) { return Compare(a, b, 0x11); }
JitMask operator<=(JitLanes a, JitLanes b) { return Compare(a, b, 0x12); }
JitMask operator>(JitLanes a, JitLanes b) { return Compare(a, b, 0x1E); }
JitMask operator==(JitLanes a, JitLanes b) { return Compare(a, b, 0x00); }
JitInts operator>>(JitInts a, int k) {
  x86::Ymm d = NewYmm();
  t_cc->vpsrld(d, a.Reg(), k);
  return {d};
}
JitInts operator<<(JitInts a, int k) {
  x86::Ymm d = NewYmm();
  t_cc->vpslld(d, a.Reg(), k);
  return {d};
}
// m ? a : b
JitLanes Select(JitMask m, JitLanes a, JitLanes b) {
  x86::Ymm d = NewYmm();
  if (a.constant) {
    t_cc->vblendvps(d, b.Reg(), a.m, m.r);
  } else {
    t_cc->vblendvps(d, b.Reg(), a.r, m.r);
  }
  return {d};
}
JitInts BitsOf(JitLanes x) { return {x.Reg()}; }
JitLanes FloatOfBits(JitInts u) { return {u.Reg()}; }
JitLanes FloatOfInt(JitInts u) {
  x86::Ymm d = NewYmm();
  t_cc->vcvtdq2ps(d, u.Reg());
  return {d};
}
JitInts HalfOfInt(JitInts u) {
  x86::Ymm d = NewYmm();
  t_cc->vpsrad(d, u.Reg(), 1);
  return {d};
}
JitLanes AbsOf(JitLanes x) {
  x86::Ymm d = NewYmm();
  t_cc->vandps(d, x.Reg(), Broadcast32(0x7FFFFFFFu));
  return {d};
}

#include "shader/lane_math.inc"

// >>the emitter

// vcmpps predicates.
constexpr uint32_t kEq = 0x00, kLt = 0x11, kLe = 0x12, kNeq = 0x04, kGe = 0x1D, kGt = 0x1E;

class Emitter {
 public:
  Emitter(CodeHolder& holder, const PreparedCode& code, bool pixel, std::span<const uint16_t> outputSlots,
          std::vector<NativeTextureSite>& sites)
      : cc_(&holder), code_(code), pixel_(pixel), sites_(sites) {
    const std::size_t components = static_cast<std::size_t>(code.slotCount) * 4;
    cache_.resize(components);
    have_.assign(components, 0);
    dirty_.assign(components, 0);
    observable_.assign(static_cast<std::size_t>(code.slotCount), 0);
    for (uint16_t s : outputSlots)
      if (s < code.slotCount) observable_[s] = 1;
    zeroTemp_.assign(static_cast<std::size_t>(code.slotCount), 0);
    for (uint16_t s : code.zeroSlots)
      if (s < code.slotCount && !observable_[s]) zeroTemp_[s] = 1;
  }

  // Checks that every instruction is one the emitter handles.
  static bool Compilable(const PreparedCode& code, std::string& why) {
    const int size = static_cast<int>(code.code.size());
    if (size > kMaxCompiledInstructions) {
      why = "longer than " + std::to_string(kMaxCompiledInstructions) + " instructions";
      return false;
    }
    auto srcOk = [&](const Src& s, int rows) {
      const bool knownMod =
          s.mod == SrcMod::None || s.mod == SrcMod::Neg || s.mod == SrcMod::Abs || s.mod == SrcMod::AbsNeg;
      if (s.kind != SrcKind::Lanes || !knownMod) return false;
      return s.slot + rows <= code.slotCount;
    };
    for (int pc = 0; pc < size; ++pc) {
      const Instr& in = code.code[static_cast<std::size_t>(pc)];
      if (in.op == Op::Ret) break;  // the end of the main program (no calls: nothing follows it)
      if (in.predicated) return Refuse(why, pc, "predicated writes");
      if (in.model1) return Refuse(why, pc, "the vs 1.x forms of mova, expp and logp");
      if (in.hasDst && (in.dst.rel || in.dst.slot >= code.slotCount)) return Refuse(why, pc, "relative output addressing");
      int rows = 1;
      switch (in.op) {
        case Op::M4x4: case Op::M3x4: rows = 4; break;
        case Op::M4x3: case Op::M3x3: rows = 3; break;
        case Op::M3x2: rows = 2; break;
        default: break;
      }
      switch (in.op) {
        case Op::Call: case Op::CallNz: case Op::Loop: case Op::EndLoop: case Op::Rep: case Op::EndRep:
        case Op::If: case Op::Ifc: case Op::Else: case Op::EndIf: case Op::Break: case Op::Breakc:
        case Op::Breakp:
          return Refuse(why, pc, "flow control");
        case Op::TexLd: case Op::TexLdp: case Op::TexLdb: case Op::TexLdl: case Op::TexLdd:
          if (!srcOk(in.src[0], 1) || in.sampler >= kMaxSamplers) return Refuse(why, pc, "relative addressing");
          if (in.op == Op::TexLdd && (!srcOk(in.src[2], 1) || !srcOk(in.src[3], 1)))
            return Refuse(why, pc, "relative addressing");
          continue;
        default:
          if (!Emits(in.op)) return Refuse(why, pc, "an operation the compiler does not emit");
          break;
      }
      const int sources = in.srcCount;
      for (int i = 0; i < sources && i < 4; ++i)
        if (!srcOk(in.src[i], i == 1 ? rows : 1)) return Refuse(why, pc, "relative addressing or loop counter reads");
    }
    return true;
  }

  bool Emit(std::string& why) {
    t_cc = &cc_;
    FuncNode* func = cc_.addFunc(FuncSignatureT<void, const NativeArgs*>());
    func->frame().setAvxEnabled();  // spills and reloads as VEX moves of whole ymm registers
    func->frame().setAvxCleanup();  // vzeroupper on the way out
    args_ = cc_.newIntPtr("args");
    cc_.func()->setArg(0, args_);
    table_ = cc_.newIntPtr("lanes");
    consts_ = cc_.newIntPtr("consts");
    lane_ = cc_.newIntPtr("lane");
    buf_ = cc_.newStack(128 * 4, 32);
    cc_.mov(table_, x86::qword_ptr(args_, offsetof(NativeArgs, lanes)));
    cc_.mov(consts_, x86::qword_ptr(args_, offsetof(NativeArgs, consts)));
    cc_.xor_(lane_, lane_);
    Label loop = cc_.newLabel();
    cc_.bind(loop);
    const int size = static_cast<int>(code_.code.size());
    for (int pc = 0; pc < size; ++pc) {
      const Instr& in = code_.code[static_cast<std::size_t>(pc)];
      if (in.op == Op::Ret) break;
      Instruction(in);
    }
    for (std::size_t k = 0; k < cache_.size(); ++k) {
      if (!dirty_[k]) continue;
      x86::Gp p = cc_.newIntPtr();
      cc_.mov(p, x86::qword_ptr(table_, static_cast<int32_t>(k * 8)));
      cc_.vmovups(x86::ymmword_ptr(p, lane_, 2), cache_[k]);
    }
    cc_.add(lane_, 8);
    cc_.cmp(lane_, x86::qword_ptr(args_, offsetof(NativeArgs, laneCount)));
    cc_.jl(loop);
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
        return true;
      default:
        return false;
    }
  }
  static bool Refuse(std::string& why, int pc, const char* what) {
    why = "instruction " + std::to_string(pc) + ": " + what + " run by the interpreter";
    return false;
  }

  // >>constants and values

  x86::Mem Splat(float v) {
    float data[8];
    std::fill(data, data + 8, v);
    return cc_.newConst(ConstPoolScope::kLocal, data, sizeof data);
  }
  x86::Mem SplatBits(uint32_t bits) {
    uint32_t data[8];
    std::fill(data, data + 8, bits);
    return cc_.newConst(ConstPoolScope::kLocal, data, sizeof data);
  }
  x86::Ymm Load(const x86::Mem& m) {
    x86::Ymm y = cc_.newYmm();
    cc_.vmovups(y, m);
    return y;
  }
  x86::Ymm Zero() {
    x86::Ymm y = cc_.newYmm();
    cc_.vxorps(y, y, y);
    return y;
  }
  x86::Ymm One() { return Load(Splat(1.0f)); }

  // The value of register component (slot, c) in this block.
  x86::Ymm Value(int slot, int c) {
    const std::size_t k = static_cast<std::size_t>(slot) * 4 + static_cast<std::size_t>(c);
    if (have_[k]) return cache_[k];
    x86::Ymm y = cc_.newYmm();
    const int splat = slot - code_.splatBase;
    if (splat >= 0 && splat < static_cast<int>(code_.splatSource.size())) {
      const int raw = code_.splatSource[static_cast<std::size_t>(splat)];
      cc_.vbroadcastss(y, x86::dword_ptr(consts_, raw * 16 + c * 4));
    } else if (zeroTemp_[static_cast<std::size_t>(slot)]) {
      cc_.vxorps(y, y, y);  // zeroed before each run, and not yet written in this block
    } else {
      x86::Gp p = cc_.newIntPtr();
      cc_.mov(p, x86::qword_ptr(table_, static_cast<int32_t>(k * 8)));
      cc_.vmovups(y, x86::ymmword_ptr(p, lane_, 2));
    }
    cache_[k] = y;
    have_[k] = 1;
    return y;
  }

  // Channel c of a source (the register component its swizzle picks), `row`
  // registers after the named one, with its modifier.
  x86::Ymm Source(const Src& s, int c, int row = 0) {
    x86::Ymm v = Value(s.slot + row, s.swz[c]);
    if (s.mod == SrcMod::None) return v;
    x86::Ymm t = cc_.newYmm();
    switch (s.mod) {
      case SrcMod::Neg: cc_.vxorps(t, v, SplatBits(0x80000000u)); break;
      case SrcMod::Abs: cc_.vandps(t, v, SplatBits(0x7FFFFFFFu)); break;
      case SrcMod::AbsNeg: cc_.vorps(t, v, SplatBits(0x80000000u)); break;  // -|x|
      default: return v;  // refused by Compilable
    }
    return t;
  }

  // Writes results r[c] of the channels in `mask` (with _sat): every result
  // is computed before any is written, as the interpreter's scratch does.
  void Write(const Instr& in, const x86::Ymm r[4], uint8_t mask) {
    mask &= in.dst.mask;
    for (int c = 0; c < 4; ++c) {
      if (!(mask & (1 << c))) continue;
      x86::Ymm v = r[c];
      if (in.dst.sat) {  // x > 0 ? min(x, 1) : 0, NaN to 0
        x86::Ymm t = cc_.newYmm();
        cc_.vmaxps(t, v, Zero());
        cc_.vminps(t, t, Splat(1.0f));
        v = t;
      }
      const std::size_t k = static_cast<std::size_t>(in.dst.slot) * 4 + static_cast<std::size_t>(c);
      cache_[k] = v;
      have_[k] = 1;
      if (observable_[in.dst.slot]) dirty_[k] = 1;
    }
  }
  void WriteScalar(const Instr& in, const x86::Ymm& v, uint8_t mask = kMaskAll) {
    const x86::Ymm r[4] = {v, v, v, v};
    Write(in, r, mask);
  }

  x86::Ymm Mul(const x86::Ymm& a, const x86::Ymm& b) {
    x86::Ymm t = cc_.newYmm();
    cc_.vmulps(t, a, b);
    return t;
  }
  x86::Ymm Add(const x86::Ymm& a, const x86::Ymm& b) {
    x86::Ymm t = cc_.newYmm();
    cc_.vaddps(t, a, b);
    return t;
  }
  x86::Ymm Sub(const x86::Ymm& a, const x86::Ymm& b) {
    x86::Ymm t = cc_.newYmm();
    cc_.vsubps(t, a, b);
    return t;
  }
  x86::Ymm Cmp(const x86::Ymm& a, const x86::Ymm& b, uint32_t predicate) {
    x86::Ymm t = cc_.newYmm();
    cc_.vcmpps(t, a, b, predicate);
    return t;
  }
  // mask ? b : a
  x86::Ymm Select(const x86::Ymm& mask, const x86::Ymm& b, const x86::Ymm& a) {
    x86::Ymm t = cc_.newYmm();
    cc_.vblendvps(t, a, b, mask);
    return t;
  }

  // a0 b0 + a1 b1 (+ a2 b2) (+ a3 b3), summed left to right.
  x86::Ymm Dot(const Src& a, const Src& b, int terms, int row = 0) {
    x86::Ymm s = Add(Mul(Source(a, 0), Source(b, 0, row)), Mul(Source(a, 1), Source(b, 1, row)));
    for (int c = 2; c < terms; ++c) s = Add(s, Mul(Source(a, c), Source(b, c, row)));
    return s;
  }

  // 1/sqrt(v), FLT_MAX where v is 0.
  x86::Ymm Rsqrt(const x86::Ymm& v) {
    x86::Ymm root = cc_.newYmm(), r = cc_.newYmm();
    cc_.vsqrtps(root, v);
    cc_.vdivps(r, One(), root);
    return Select(Cmp(v, Zero(), kEq), Load(Splat(kFltMax)), r);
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
    m.addOffset(position * 32);
    m.setSize(32);
    return m;
  }
  void CallBuffer(void (*fn)(float*), std::initializer_list<x86::Ymm> in) {
    int i = 0;
    for (const x86::Ymm& v : in) cc_.vmovaps(BufferAt(i++), v);
    x86::Gp p = BufferAddress();
    InvokeNode* call;
    cc_.invoke(&call, reinterpret_cast<uint64_t>(fn), FuncSignatureT<void, float*>());
    call->setArg(0, p);
  }
  x86::Ymm FromBuffer(int position) { return Load(BufferAt(position)); }

  void Texture(const Instr& in) {
    NativeTextureSite site;
    site.op = static_cast<uint8_t>(in.op);
    site.sampler = in.sampler;
    site.declared = in.samplerType;
    site.quads = pixel_;
    sites_.push_back(site);
    for (int c = 0; c < 4; ++c) cc_.vmovaps(BufferAt(c), Source(in.src[0], c));
    if (in.op == Op::TexLdd)
      for (int c = 0; c < 3; ++c) {
        cc_.vmovaps(BufferAt(4 + c), Source(in.src[2], c));
        cc_.vmovaps(BufferAt(8 + c), Source(in.src[3], c));
      }
    x86::Gp p = BufferAddress(), sitePtr = cc_.newIntPtr();
    // The site's address: the vector is reserved before emitting and never grows past it.
    cc_.mov(sitePtr, imm(reinterpret_cast<uint64_t>(&sites_.back())));
    InvokeNode* call;
    cc_.invoke(&call, reinterpret_cast<uint64_t>(&CallSample),
               FuncSignatureT<void, const NativeTextureSite*, const NativeArgs*, int64_t, float*>());
    call->setArg(0, sitePtr);
    call->setArg(1, args_);
    call->setArg(2, lane_);
    call->setArg(3, p);
    const Src& s = in.src[1];  // the sampler's swizzle applies to the colour
    x86::Ymm colour[4];
    for (int c = 0; c < 4; ++c) colour[c] = FromBuffer(12 + c);
    x86::Ymm r[4];
    for (int c = 0; c < 4; ++c) r[c] = colour[s.swz[c] & 3];
    Write(in, r, kMaskAll);
  }

  void TexKill(const Instr& in) {
    x86::Ymm any;
    bool first = true;
    for (int c = 0; c < 4; ++c) {
      if (!(in.src[0].needMask & (1 << c))) continue;
      x86::Ymm lt = Cmp(Source(in.src[0], c), Zero(), kLt);
      if (first) {
        any = lt;
        first = false;
      } else {
        x86::Ymm t = cc_.newYmm();
        cc_.vorps(t, any, lt);
        any = t;
      }
    }
    if (first) return;
    x86::Gp bits = cc_.newUInt32();
    cc_.vmovmskps(bits, any);
    Label none = cc_.newLabel();
    cc_.test(bits, bits);
    cc_.jz(none);
    InvokeNode* call;
    cc_.invoke(&call, reinterpret_cast<uint64_t>(&CallKill),
               FuncSignatureT<void, const NativeArgs*, int64_t, uint32_t>());
    call->setArg(0, args_);
    call->setArg(1, lane_);
    call->setArg(2, bits);
    cc_.bind(none);
  }

  // >>instructions

  void Instruction(const Instr& in) {
    const Src* s = in.src;
    x86::Ymm r[4];
    auto each = [&](auto f) {
      for (int c = 0; c < 4; ++c)
        if (in.dst.mask & (1 << c)) r[c] = f(c);
      Write(in, r, kMaskAll);
    };
    switch (in.op) {
      case Op::Nop: return;
      case Op::Mov: each([&](int c) { return Source(s[0], c); }); return;
      case Op::Add: each([&](int c) { return Add(Source(s[0], c), Source(s[1], c)); }); return;
      case Op::Sub: each([&](int c) { return Sub(Source(s[0], c), Source(s[1], c)); }); return;
      case Op::Mul: each([&](int c) { return Mul(Source(s[0], c), Source(s[1], c)); }); return;
      case Op::Mad:
        each([&](int c) { return Add(Mul(Source(s[0], c), Source(s[1], c)), Source(s[2], c)); });
        return;
      case Op::Min:  // x < y ? x : y is minps exactly (the second operand for NaN and for equal values)
        each([&](int c) {
          x86::Ymm t = cc_.newYmm();
          cc_.vminps(t, Source(s[0], c), Source(s[1], c));
          return t;
        });
        return;
      case Op::Max:  // x >= y ? x : y
        each([&](int c) {
          x86::Ymm x = Source(s[0], c), y = Source(s[1], c);
          return Select(Cmp(x, y, kGe), x, y);
        });
        return;
      case Op::Slt: case Op::Sge: {
        const uint32_t predicate = in.op == Op::Slt ? kLt : kGe;
        each([&](int c) {
          x86::Ymm t = cc_.newYmm();
          cc_.vandps(t, Cmp(Source(s[0], c), Source(s[1], c), predicate), Splat(1.0f));
          return t;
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
          x86::Ymm t = cc_.newYmm();
          cc_.vandps(t, Cmp(Source(s[0], c), Source(s[1], c), predicate), Splat(1.0f));
          return t;
        });
        return;
      }
      case Op::Abs:
        each([&](int c) {
          x86::Ymm t = cc_.newYmm();
          cc_.vandps(t, Source(s[0], c), SplatBits(0x7FFFFFFFu));
          return t;
        });
        return;
      case Op::Frc:  // x - floor(x), below 1 even where that rounds to 1
        each([&](int c) {
          x86::Ymm x = Source(s[0], c), f = cc_.newYmm();
          cc_.vroundps(f, x, 0x09);
          x86::Ymm d = Sub(x, f);
          return Select(Cmp(d, One(), kGe), Load(Splat(0x1.fffffep-1f)), d);
        });
        return;
      case Op::Sgn:
        each([&](int c) {
          x86::Ymm x = Source(s[0], c), zero = Zero();
          x86::Ymm r0 = Select(Cmp(x, zero, kEq), zero, One());
          return Select(Cmp(x, zero, kLt), Load(Splat(-1.0f)), r0);
        });
        return;
      case Op::Mova:  // floor(x + 0.5)
        each([&](int c) {
          x86::Ymm t = Add(Source(s[0], c), Load(Splat(0.5f))), f = cc_.newYmm();
          cc_.vroundps(f, t, 0x09);
          return f;
        });
        return;
      case Op::Lrp:  // s (x - y) + y
        each([&](int c) {
          x86::Ymm y = Source(s[2], c);
          return Add(Mul(Source(s[0], c), Sub(Source(s[1], c), y)), y);
        });
        return;
      case Op::Cmp: case Op::Cnd: {
        const bool isCmp = in.op == Op::Cmp;
        each([&](int c) {
          x86::Ymm sel = Source(s[0], c);
          x86::Ymm m = isCmp ? Cmp(sel, Zero(), kGe) : Cmp(sel, Load(Splat(0.5f)), kGt);
          return Select(m, Source(s[1], c), Source(s[2], c));
        });
        return;
      }
      case Op::Rcp: {  // 1/x, FLT_MAX with x's sign where x is 0
        x86::Ymm v = Source(s[0], 3), q = cc_.newYmm(), big = cc_.newYmm();
        cc_.vdivps(q, One(), v);
        cc_.vandps(big, v, SplatBits(0x80000000u));
        cc_.vorps(big, big, Splat(kFltMax));
        WriteScalar(in, Select(Cmp(v, Zero(), kEq), big, q));
        return;
      }
      case Op::Rsq: {
        x86::Ymm a = cc_.newYmm();
        cc_.vandps(a, Source(s[0], 3), SplatBits(0x7FFFFFFFu));
        WriteScalar(in, Rsqrt(a));
        return;
      }
      case Op::Dp3: WriteScalar(in, Dot(s[0], s[1], 3)); return;
      case Op::Dp4: WriteScalar(in, Dot(s[0], s[1], 4)); return;
      case Op::Dp2Add: {
        x86::Ymm addend = Source(s[2], 3);
        WriteScalar(in, Add(Dot(s[0], s[1], 2), addend));
        return;
      }
      case Op::M4x4: Matrix(in, 4, 4); return;
      case Op::M4x3: Matrix(in, 4, 3); return;
      case Op::M3x4: Matrix(in, 3, 4); return;
      case Op::M3x3: Matrix(in, 3, 3); return;
      case Op::M3x2: Matrix(in, 3, 2); return;
      case Op::Nrm: {
        x86::Ymm x = Source(s[0], 0), y = Source(s[0], 1), z = Source(s[0], 2);
        x86::Ymm f = Rsqrt(Add(Add(Mul(x, x), Mul(y, y)), Mul(z, z)));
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
      case Op::Exp: case Op::ExpP: WriteScalar(in, Exp2T(JitLanes(Source(s[0], 3))).Reg()); return;
      case Op::Log: case Op::LogP: WriteScalar(in, Log2T(JitLanes(Source(s[0], 3))).Reg()); return;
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
          x86::Ymm v = Source(s[0], c), hi = cc_.newYmm(), lo = cc_.newYmm();
          cc_.vpermilps(hi, v, in.op == Op::Dsx ? 0xF5 : 0xEE);
          cc_.vpermilps(lo, v, in.op == Op::Dsx ? 0xA0 : 0x44);
          return Sub(hi, lo);
        });
        return;
      case Op::TexLd: case Op::TexLdp: case Op::TexLdb: case Op::TexLdl: case Op::TexLdd:
        Texture(in);
        return;
      case Op::TexKill: TexKill(in); return;
      default: return;  // flow control: refused by Compilable
    }
  }

  // pow as the interpreter computes it; a block whose exponents are all 1 (a
  // spot's usual falloff) or whose bases are all 0 with positive exponents is
  // |base| without the series, as the interpreter's lanes take it too.
  x86::Ymm Pow(const x86::Ymm& base, const x86::Ymm& exponent) {
    const JitLanes x = AbsOf(JitLanes(base)), y(exponent);
    const JitMask exact = (y == JitLanes(1.0f) && x <= JitLanes(kFltMax)) || (x == JitLanes(0.0f) && y > JitLanes(0.0f));
    x86::Gp bits = cc_.newUInt32();
    cc_.vmovmskps(bits, exact.r);
    x86::Ymm result = cc_.newYmm();
    cc_.vmovaps(result, x.r);
    Label done = cc_.newLabel();
    cc_.cmp(bits, 0xFF);
    cc_.je(done);
    cc_.vmovaps(result, PowT(JitLanes(base), y).Reg());
    cc_.bind(done);
    return result;
  }

  void Matrix(const Instr& in, int terms, int rows) {
    x86::Ymm r[4];
    for (int row = 0; row < rows; ++row)
      if (in.dst.mask & (1 << row)) r[row] = Dot(in.src[0], in.src[1], terms, row);
    Write(in, r, static_cast<uint8_t>((1 << rows) - 1));
  }

  x86::Compiler cc_;
  const PreparedCode& code_;
  const bool pixel_;
  std::vector<NativeTextureSite>& sites_;
  x86::Gp args_, table_, consts_, lane_;
  x86::Mem buf_;
  std::vector<x86::Ymm> cache_;
  std::vector<uint8_t> have_, dirty_, observable_, zeroTemp_;
};

}  // namespace

NativeProgram::~NativeProgram() {
  if (entry_) Runtime().release(entry_);
}

bool NativeCodeEnabled() { return EnabledByEnvironment() && ProcessorSupported(); }

bool UseNativeCode(bool use) {
  g_use.store(use);
  return NativeCodeEnabled();
}

bool NativeCodeInUse() { return g_use.load(std::memory_order_relaxed); }

std::shared_ptr<const NativeProgram> CompileNative(const PreparedCode& code, bool pixel,
                                                   std::span<const uint16_t> outputSlots, std::string& why) {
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
  int textures = 0;
  for (const Instr& in : code.code)
    if (in.op >= Op::TexLd && in.op <= Op::TexLdd) ++textures;
  program->sites_.reserve(static_cast<std::size_t>(textures));
  CodeHolder holder;
  holder.init(Runtime().environment());
  FileLogger logger(stderr);
  if (std::getenv("LANTERN_JIT_DUMP")) holder.setLogger(&logger);
  {
    Emitter emitter(holder, code, pixel, outputSlots, program->sites_);
    if (!emitter.Emit(why)) return nullptr;
  }
  NativeProgram::Entry entry = nullptr;
  if (const Error err = Runtime().add(&entry, &holder)) {
    why = std::string("the code generator failed: ") + DebugUtils::errorAsString(err);
    return nullptr;
  }
  program->entry_ = entry;
  program->codeBytes_ = holder.codeSize();
  // Outputs are stored by the routine and read from memory: zeroed before each run as before.
  for (uint16_t slot : code.zeroSlots)
    if (std::find(outputSlots.begin(), outputSlots.end(), slot) != outputSlots.end())
      program->zeroSlots_.push_back(slot);
  return program;
}

}  // namespace lantern::shader::detail
