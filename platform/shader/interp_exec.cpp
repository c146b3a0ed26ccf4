// shader/interp_exec.cpp — the execution context: register storage sized once
// per program, constants and samplers, and the choice of executor.
//
// The executor (interp_machine.inc) is compiled twice on x86-64 with GCC: a
// portable copy for any x86-64 and an AVX2 copy, picked once at run time from
// the processor's features. Other compilers and architectures get the portable
// copy alone. Results are the same bit for bit: the AVX2 copy is not allowed
// to fuse multiplies and adds (no FMA target).
#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "shader/interp_internal.h"
#include "shader/native.h"

#if defined(__x86_64__) || defined(__SSE2__)
#include <immintrin.h>
#define LANTERN_INTERP_SSE2 1
#endif

namespace lantern::shader {

namespace portable {
#include "shader/interp_machine.inc"
}  // namespace portable

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_ADDRESS__)
#define LANTERN_INTERP_AVX2 1
#pragma GCC push_options
#pragma GCC target("avx2")
#define LANTERN_INTERP_WIDE 1  // 8-lane intrinsics inside interp_machine.inc
namespace avx2 {
#include "shader/interp_machine.inc"
}  // namespace avx2
#undef LANTERN_INTERP_WIDE
#pragma GCC pop_options
#endif

namespace {

using ExecuteFn = bool (*)(ExecutionContext::State&, const detail::PreparedCode&, int, bool, uint8_t*);

ExecuteFn ChooseExecutor() {
#ifdef LANTERN_INTERP_AVX2
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2")) return avx2::Execute;
#endif
  return portable::Execute;
}

const ExecuteFn kChosen = ChooseExecutor();
std::atomic<ExecuteFn> g_execute{kChosen};

}  // namespace

bool detail::UsePortableExecutor(bool portable) {
  g_execute.store(portable ? portable::Execute : kChosen);
  return kChosen != portable::Execute;
}

namespace {
// ps 1.x constants read within [-1, 1] (NaN as 0).
void ClampConstant(float* v) {
  for (int c = 0; c < 4; ++c) v[c] = v[c] > -1.0f ? (v[c] < 1.0f ? v[c] : 1.0f) : (v[c] <= -1.0f ? -1.0f : 0.0f);
}
}  // namespace

ExecutionContext::ExecutionContext() : state_(std::make_unique<State>()) {}
ExecutionContext::~ExecutionContext() = default;

void ExecutionContext::Bind(std::shared_ptr<const PreparedProgram> program, int laneCapacity) {
  program_ = std::move(program);
  capacity_ = std::clamp((laneCapacity + 3) & ~3, 4, kMaxLanes);
  State& st = *state_;
  st = State{};
  st.stride = (capacity_ + 15) & ~15;
  discarded_.assign(static_cast<std::size_t>(st.stride), 0);
  if (!program_) return;
  const detail::PreparedCode& code = program_->code();
  const auto stride = static_cast<std::size_t>(st.stride);
  st.regs.assign(static_cast<std::size_t>(code.slotCount) * 4 * stride, 0.0f);
  st.scratch.assign(28 * stride, 0.0f);
  st.masks.assign(static_cast<std::size_t>(3 + 2 * code.stackDepth) * stride, 0u);
  st.frames.assign(static_cast<std::size_t>(code.stackDepth), detail::Frame{});
  st.floatConsts.assign(static_cast<std::size_t>(code.floatConstCount) * 4, 0.0f);
  st.floatDefined.assign(static_cast<std::size_t>(code.floatConstCount), 0);
  for (const auto& [index, value] : code.floatDefs) {
    std::copy(value.begin(), value.end(), st.floatConsts.begin() + index * 4);
    if (code.clampConstants) ClampConstant(st.floatConsts.data() + index * 4);
    st.floatDefined[index] = 1;
  }
  for (const auto& [index, value] : code.intDefs) {
    std::copy(value.begin(), value.end(), st.intConsts[index]);
    st.intDefined[index] = true;
  }
  for (const auto& [index, value] : code.boolDefs) {
    st.boolConsts[index] = value;
    st.boolDefined[index] = true;
  }
  for (std::size_t k = 0; k < code.splatSource.size(); ++k) {
    const int raw = code.splatSource[k];
    for (int c = 0; c < 4; ++c) {
      float* d = st.Lanes(code.splatBase + static_cast<int>(k), c);
      std::fill(d, d + st.stride, st.floatConsts[static_cast<std::size_t>(raw) * 4 + c]);
    }
  }
  // The compiled routine's lane table, also for a program whose routine the background compiler
  // has not made yet.
  if (detail::NativeCodeEnabled()) {
    st.lanePtrs.resize(static_cast<std::size_t>(code.slotCount) * 4);
    for (int k = 0; k < code.slotCount * 4; ++k) st.lanePtrs[static_cast<std::size_t>(k)] = st.Lanes(k / 4, k % 4);
  }
  for (uint16_t slot : code.inputSlots)
    for (int c = 0; c < 4; ++c) {
      float* d = st.Lanes(slot, c);
      std::fill(d, d + st.stride, c == 3 ? 1.0f : 0.0f);
    }
}

void ExecutionContext::SetFloatConstants(int first, std::span<const float> xyzw) {
  if (!program_) return;
  State& st = *state_;
  const detail::PreparedCode& code = program_->code();
  const int count = static_cast<int>(xyzw.size() / 4);
  // Registers whose bits change, lowest to highest: only their lane copies are filled again,
  // by the interpreter's next run (a device sets the same constants again for every band of
  // a draw, and each group's on every context that draws it; compiled code reads floatConsts).
  int lowest = first + count, highest = first - 1;
  for (int r = 0; r < count; ++r) {
    const int reg = first + r;
    if (reg < 0 || reg >= code.floatConstCount || st.floatDefined[static_cast<std::size_t>(reg)]) continue;
    float* held = st.floatConsts.data() + static_cast<std::size_t>(reg) * 4;
    float value[4];
    std::copy(xyzw.begin() + r * 4, xyzw.begin() + r * 4 + 4, value);
    if (code.clampConstants) ClampConstant(value);
    if (std::memcmp(held, value, sizeof value) == 0) continue;
    std::copy(value, value + 4, held);
    lowest = std::min(lowest, reg);
    highest = std::max(highest, reg);
  }
  if (lowest > highest) return;
  if (st.staleFrom > st.staleTo) {
    st.staleFrom = lowest;
    st.staleTo = highest;
  } else {
    st.staleFrom = std::min(st.staleFrom, lowest);
    st.staleTo = std::max(st.staleTo, highest);
  }
}

namespace {
// The splat lanes of constant registers st.staleFrom..st.staleTo filled again.
void FillStaleSplats(ExecutionContext::State& st, const detail::PreparedCode& code) {
  if (st.staleFrom > st.staleTo) return;
  for (std::size_t k = 0; k < code.splatSource.size(); ++k) {
    const int raw = code.splatSource[k];
    if (raw < st.staleFrom || raw > st.staleTo) continue;
    for (int c = 0; c < 4; ++c) {
      float* d = st.Lanes(code.splatBase + static_cast<int>(k), c);
      std::fill(d, d + st.stride, st.floatConsts[static_cast<std::size_t>(raw) * 4 + c]);
    }
  }
  st.staleFrom = 0;
  st.staleTo = -1;
}
}  // namespace

void ExecutionContext::SetIntConstants(int first, std::span<const int32_t> xyzw) {
  State& st = *state_;
  const int count = static_cast<int>(xyzw.size() / 4);
  for (int r = 0; r < count; ++r) {
    const int reg = first + r;
    if (reg < 0 || reg >= detail::kIntConstCount || st.intDefined[reg]) continue;
    std::copy(xyzw.begin() + r * 4, xyzw.begin() + r * 4 + 4, st.intConsts[reg]);
  }
}

void ExecutionContext::SetBoolConstants(int first, std::span<const int32_t> values) {
  State& st = *state_;
  for (std::size_t r = 0; r < values.size(); ++r) {
    const int reg = first + static_cast<int>(r);
    if (reg < 0 || reg >= detail::kBoolConstCount || st.boolDefined[reg]) continue;
    st.boolConsts[reg] = values[r] != 0;
  }
}

void ExecutionContext::SetSampler(int sampler, const SamplerBinding& binding) {
  if (sampler < 0 || sampler >= kMaxSamplers) return;
  state_->samplers[sampler] = binding;
}

float* ExecutionContext::InputLanes(const IoRegister& input, int component) {
  return state_->Lanes(input.storage, component & 3);
}

bool ExecutionContext::ReadInputFrom(const IoRegister& input, int component, const float* lanes) {
  State& st = *state_;
  if (!program_->code().native) return false;  // not compiled (or not yet: the copies are read then)
  const std::size_t k = static_cast<std::size_t>(input.storage) * 4 + static_cast<std::size_t>(component & 3);
  if (k >= st.lanePtrs.size()) return false;
  const auto& saturated = program_->code().saturateSlots;  // ps 1.x colours: clamped in the context's copy
  if (std::find(saturated.begin(), saturated.end(), input.storage) != saturated.end()) return false;
  float* own = st.Lanes(input.storage, component & 3);
  const bool compiled = detail::NativeCodeInUse();
  // Compiled code only reads inputs, never writes them.
  st.lanePtrs[k] = compiled && lanes ? const_cast<float*>(lanes) : own;
  return compiled;
}

const float* ExecutionContext::OutputLanes(const IoRegister& output, int component) const {
  return state_->Lanes(output.storage, component & 3);
}

namespace {
// Vertex outputs a run may leave unwritten start at what Direct3D 9 passes on for them.
// Only the lanes of the run (rounded up to 8, the executors' block) are filled:
// the others hold values of no meaning.
void FillUnwrittenOutputs(ExecutionContext::State& st, const detail::PreparedCode& code, int lanes) {
  const int n = std::min((lanes + 7) & ~7, st.stride);
  for (const detail::PreparedCode::OutputFill& fill : code.outputFills)
    for (int c = 0; c < 4; ++c)
      if (fill.mask & (1u << c)) std::fill_n(st.Lanes(fill.slot, c), n, fill.value[c]);
  // ps 1.x reads its colour inputs saturated.
  for (uint16_t slot : code.saturateSlots)
    for (int c = 0; c < 4; ++c) {
      float* v = st.Lanes(slot, c);
      for (int i = 0; i < n; ++i) v[i] = v[i] > 0.0f ? (v[i] < 1.0f ? v[i] : 1.0f) : 0.0f;
    }
}
// Slots every run starts from at 0, over the lanes of the run (rounded up to 8).
void ZeroSlots(ExecutionContext::State& st, const std::vector<uint16_t>& slots, int lanes) {
  const auto n = static_cast<std::size_t>(std::min((lanes + 7) & ~7, st.stride));
  for (uint16_t slot : slots)
    for (int c = 0; c < 4; ++c) std::memset(st.Lanes(slot, c), 0, sizeof(float) * n);
}
}  // namespace

bool ExecutionContext::RunVertices(int lanes) { return Run(lanes, false); }

bool ExecutionContext::RunPixels(int quads) { return Run(quads * 4, true); }

int ExecutionContext::LastExecuted() const { return state_ ? state_->executed : 0; }

bool ExecutionContext::Run(int lanes, bool pixel) {
  if (state_) state_->executed = 0;
  if (!program_ || lanes <= 0) return true;
  lanes = std::min(lanes, capacity_);
  const detail::ArithmeticMode mode;
  State& st = *state_;
  const detail::PreparedCode& code = program_->code();
  const detail::NativeProgram* native = code.native.get();
  if (native && native->pixel() == pixel && detail::NativeCodeInUse()) {
    // The compiled routine keeps temporaries in registers: only the slots it
    // reads or stores are zeroed.
    ZeroSlots(st, native->ZeroSlots(), lanes);
    FillUnwrittenOutputs(st, code, lanes);
    if (program_->UsesTexKill()) std::fill(discarded_.begin(), discarded_.end(), 0);
    detail::NativeArgs args;
    args.lanes = st.lanePtrs.data();
    args.consts = st.floatConsts.data();
    args.discarded = discarded_.data();
    args.samplers = st.samplers;
    args.ints = &st.intConsts[0][0];
    args.bools = st.boolConsts;
    args.laneCount = lanes;
    args.scratch = st.scratch.data();
    args.stride = st.stride;
    // Each block of 8 runs its own flow: the count is the average block's, at most the
    // interpreter's for the batch (its work is this times the lanes, as the interpreter's).
    const int executed = native->Run(args);
    st.executed = executed < 0 ? kMaxExecutedInstructions : executed;
    return executed >= 0;
  }
  FillStaleSplats(st, code);
  ZeroSlots(st, code.zeroSlots, lanes);
  FillUnwrittenOutputs(st, code, lanes);
  std::fill(discarded_.begin(), discarded_.end(), 0);
  return g_execute.load(std::memory_order_relaxed)(st, code, lanes, pixel, discarded_.data());
}

}  // namespace lantern::shader
