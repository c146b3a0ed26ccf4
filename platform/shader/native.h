// shader/native.h — prepared programs compiled to native code at load, private
// to the shader room (interp_*.cpp and native_*.cpp).
//
// The compiler (native_x86.cpp, through asmjit) turns a prepared program into
// one routine that runs the whole program on a block of lanes at a time (16
// with AVX-512 where every lane takes the same path, else 8) with the registers
// held in vector registers, instead of one pass over every lane per
// instruction; per-lane flow control runs per block of 8 under an execution
// mask, as the interpreter runs it per batch. It gives the interpreter's results bit
// for bit (docs/shader-compiler.md): the same operations in the same order,
// and the interpreter's own code for pow, exp, log, sincos, lit and sampling.
// Programs it does not compile (shader model 1, a few forms listed in
// docs/shader-compiler.md, processors without AVX2 and FMA) run on the interpreter, which
// stays the reference; LANTERN_JIT=0 in the environment turns compiling off.
#ifndef LANTERN_SHADER_NATIVE_H
#define LANTERN_SHADER_NATIVE_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "shader/interpreter.h"

namespace lantern::shader::detail {

struct PreparedCode;

// What a compiled routine is given for one run.
struct NativeArgs {
  float* const* lanes = nullptr;      // lane array of register component slot * 4 + c
  const float* consts = nullptr;      // the raw float constants, 4 floats a register
  uint8_t* discarded = nullptr;       // per lane: set by texkill
  const SamplerBinding* samplers = nullptr;
  const int32_t* ints = nullptr;      // the integer constants, 4 a register (loop and rep counts)
  const bool* bools = nullptr;        // the boolean constants (if b#, callnz b#)
  int64_t laneCount = 0;              // lanes to run (the last block may be partial; 16 lanes to a block read and write only these)
  float* scratch = nullptr;           // kNativeScratchArrays lane arrays of `stride` floats, for NativeProgram::Run
  int64_t stride = 0;
  float* const* samples = nullptr;    // set by NativeProgram::Run: the colours sampled before the routine (k * 4 + c)
};

// Scratch lane arrays a run may use (the interpreter's scratch: ExecutionContext::State).
constexpr int kNativeScratchArrays = 28;

// A texture read sampled for the whole batch before the routine runs, as the
// interpreter samples it: a straight-line program's texld at a coordinate the
// program reads from its inputs unchanged (most pixel programs' first reads).
struct NativePreSample {
  uint8_t op = 0;  // detail::Op: texld, texldb or texldl
  uint8_t sampler = 0;
  TextureType declared = TextureType::Unknown;
  bool quads = false;
  uint8_t channels = 15;   // the colour components the program reads (detail::ChannelsSampled)
  uint16_t coord[4] = {};  // the coordinate's lane arrays (slot * 4 + c)
};

// A texture instruction of a compiled routine, for the sampling call it makes.
struct NativeTextureSite {
  uint8_t op = 0;       // detail::Op
  uint8_t sampler = 0;
  TextureType declared = TextureType::Unknown;
  bool quads = false;   // pixel program: gradients from the 2x2 quads
  bool projectable = false;  // ps 1.1-1.3 tex: the stage's D3DTTFF_PROJECTED divides by w
  uint8_t lanes = 8;         // lanes to a block of the routine
  uint8_t channels = 15;     // the colour components the program reads (detail::ChannelsSampled)
};

class NativeProgram {
 public:
  ~NativeProgram();
  NativeProgram(const NativeProgram&) = delete;
  NativeProgram& operator=(const NativeProgram&) = delete;

  // Runs the routine; returns the instructions it executed, as the interpreter counts them,
  // averaged over the blocks of lanes (rounded up), or -1 when a block passed
  // kMaxExecutedInstructions and the run was stopped (its outputs undefined, as the
  // interpreter's are then).
  int Run(const NativeArgs& args) const;
  bool pixel() const { return pixel_; }
  int lanes() const { return lanes_; }  // lanes to a block: 8 (AVX2) or 16 (AVX-512)
  std::size_t CodeBytes() const { return codeBytes_; }
  // Lane arrays the routine reads from memory or stores (slot * 4 + c), so a
  // context knows which slots it must still zero before a run.
  const std::vector<uint16_t>& ZeroSlots() const { return zeroSlots_; }

 private:
  friend std::shared_ptr<const NativeProgram> CompileNative(const PreparedCode&, bool, std::span<const uint16_t>,
                                                            std::string&, std::size_t, bool*);
  NativeProgram() = default;
  using Entry = int64_t (*)(const NativeArgs*);  // instructions executed over all blocks, or -1
  Entry entry_ = nullptr;
  bool pixel_ = false;
  int lanes_ = 8;
  std::size_t codeBytes_ = 0;
  std::vector<uint16_t> zeroSlots_;
  std::deque<NativeTextureSite> sites_;  // addresses baked into the routine: a deque never moves them
  std::vector<NativePreSample> presamples_;
};

// Values (the code generator's virtual registers) a routine may hold when it is
// compiled at load, and when it is compiled on the background worker: the
// code generator's time grows with them, faster than linearly
// (docs/shader-compiler.md: at worst some 50 ms for the first, 1 s for the second).
constexpr std::size_t kMaxLoadValues = 3000;
constexpr std::size_t kMaxBackgroundValues = 16384;

// Compiles `code` (a pixel program when `pixel`) whose outputs live in
// `outputSlots`, its routine holding at most `maxValues`. Returns nullptr with
// `why` set when it does not compile the program ("flow control (if) is run by
// the interpreter"), compiling is off, or the processor lacks AVX2 and FMA;
// `tooManyValues`, when given, tells whether `maxValues` alone refused it.
std::shared_ptr<const NativeProgram> CompileNative(const PreparedCode& code, bool pixel,
                                                   std::span<const uint16_t> outputSlots, std::string& why,
                                                   std::size_t maxValues = kMaxLoadValues,
                                                   bool* tooManyValues = nullptr);

// Compiles a program being prepared into code->native: at once when its routine
// holds at most kMaxLoadValues, else on a background worker (up to
// kMaxBackgroundValues) while the interpreter runs it, the routine taking over
// from the next run after it is ready (same results). A program the worker
// cannot take, or arriving while kMaxQueuedCompiles wait, stays on the interpreter.
void CompileForLoad(const std::shared_ptr<PreparedCode>& code, bool pixel, std::vector<uint16_t> outputSlots);
constexpr int kMaxQueuedCompiles = 16;
// For tests: holds the background worker (programs queued wait) or lets it go
// on, and waits until no program is queued or being compiled (returns at once while held).
void HoldBackgroundCompiles(bool hold);
void WaitForBackgroundCompiles();

// Whether prepared programs are compiled and their compiled code run: on
// unless LANTERN_JIT=0, and only on processors with AVX2 and FMA.
bool NativeCodeEnabled();
// For tests: run compiled code where there is some (true) or always the
// interpreter (false). Returns whether compiled code can run at all here.
bool UseNativeCode(bool use);
bool NativeCodeInUse();
// For tests and benchmarks: the lanes to a block of programs compiled from now on, 16
// (programs whose lanes all take the same path, on processors with AVX-512 F, BW, DQ and
// VL, the others 8 lanes with AVX-512's 32 registers; the default) or 8 (the code an AVX2
// processor gets). Returns the lanes straight-line programs then get here.
int UseNativeLanes(int lanes);
// For benchmarks: whether programs compiled from now on take pow's ordinary form and
// straight-line pixel programs their order of longest chains first (true, the default), or
// neither (docs/shader-compiler.md, "Code a block runs"). The same results either way.
void UseShorterChains(bool use);

}  // namespace lantern::shader::detail

#endif  // LANTERN_SHADER_NATIVE_H
