// tests/shader/liveness_diff.h — one program prepared with and without the
// results nobody reads left out, run over the same pseudo-random constants,
// inputs and textures: the outputs and discards must agree bit for bit, on the
// interpreter and on compiled code. Shared by the test and the fuzz entry point.
#ifndef LANTERN_TESTS_SHADER_LIVENESS_DIFF_H
#define LANTERN_TESTS_SHADER_LIVENESS_DIFF_H

#include <bit>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "native_diff.h"

namespace lantern::shader::testing {

// A program prepared twice: as the device gets it, and with nothing left out.
struct Both {
  std::shared_ptr<const PreparedProgram> optimised, whole;
};

template <typename Prepare>
Both PrepareBoth(Prepare prepare) {
  Both both;
  const bool use = detail::DeadCodeRemovalInUse();
  detail::UseDeadCodeRemoval(false);
  both.whole = prepare();
  detail::UseDeadCodeRemoval(true);
  both.optimised = prepare();
  detail::UseDeadCodeRemoval(use);
  return both;
}

// Every output component of every lane as bits (any NaN as one), then the
// discards; empty when the run stopped at the instruction limit.
inline std::vector<uint32_t> RunResults(const std::shared_ptr<const PreparedProgram>& program, uint64_t seed, int lanes,
                                        bool native) {
  CaseRandom random{seed};
  CaseTextures textures(random);
  std::vector<float> consts(256 * 4);
  for (float& c : consts) c = random.Value();
  std::vector<int32_t> ints(16 * 4), bools(16);
  for (int32_t& i : ints) i = static_cast<int32_t>(random.Next() % 8);
  for (int32_t& b : bools) b = static_cast<int32_t>(random.Next() % 2);
  SamplerBinding binding;
  binding.texture = &textures.texture;
  binding.state.magFilter = binding.state.minFilter = binding.state.mipFilter = TextureFilter::Linear;
  ExecutionContext context;
  context.Bind(program, lanes);
  context.SetFloatConstants(0, consts);
  context.SetIntConstants(0, ints);
  context.SetBoolConstants(0, bools);
  for (int s = 0; s < kMaxSamplers; ++s) context.SetSampler(s, binding);
  for (const IoRegister& io : program->Inputs())
    for (int c = 0; c < 4; ++c) {
      float* in = context.InputLanes(io, c);
      for (int l = 0; l < lanes; ++l) in[l] = random.Value();
    }
  detail::UseNativeCode(native);
  const bool whole = program->stage() == Stage::Pixel ? context.RunPixels(lanes / 4) : context.RunVertices(lanes);
  detail::UseNativeCode(true);
  std::vector<uint32_t> bits;
  if (!whole) return bits;
  for (const IoRegister& io : program->Outputs())
    for (int c = 0; c < 4; ++c) {
      const float* out = context.OutputLanes(io, c);
      for (int l = 0; l < lanes; ++l) bits.push_back(std::isnan(out[l]) ? 0x7fc00000u : std::bit_cast<uint32_t>(out[l]));
    }
  if (program->stage() == Stage::Pixel)
    for (int l = 0; l < lanes; ++l) bits.push_back(context.Discarded()[l] != 0);
  return bits;
}

// "" when both preparations give the same inputs, outputs and results on
// every executor there is, else what differs. `lanes`: a multiple of 4.
inline std::string CompareDeadCodeRemoval(const Both& both, uint64_t seed, int lanes) {
  if (!both.whole || !both.optimised) return both.whole ? "prepared only in full" : "";
  if (both.whole->Inputs().size() != both.optimised->Inputs().size() ||
      both.whole->Outputs().size() != both.optimised->Outputs().size())
    return "inputs or outputs differ";
  for (bool native : {false, true}) {
    if (native && !detail::NativeCodeEnabled()) continue;
    const std::vector<uint32_t> whole = RunResults(both.whole, seed, lanes, native);
    if (whole.empty()) continue;  // stopped at the instruction limit: no outputs (with fewer instructions it may not)
    if (whole != RunResults(both.optimised, seed, lanes, native))
      return std::string(native ? "compiled code" : "interpreter") + ": outputs differ";
  }
  return "";
}

// "" when `part`, made of `whole` by ForOutputsRead, gives the bits of
// `whole` in every output component it keeps in its outputs' masks (a part of
// those of `whole`) and the same discards, on every executor there is; else
// what differs.
inline std::string CompareOutputsRead(const std::shared_ptr<const PreparedProgram>& whole,
                                      const std::shared_ptr<const PreparedProgram>& part, uint64_t seed, int lanes) {
  if (whole->Outputs().size() != part->Outputs().size()) return "outputs differ";
  for (std::size_t k = 0; k < whole->Outputs().size(); ++k)
    if (part->Outputs()[k].mask & ~whole->Outputs()[k].mask) return "output " + std::to_string(k) + " gains components";
  for (bool native : {false, true}) {
    if (native && !detail::NativeCodeEnabled()) continue;
    const std::vector<uint32_t> a = RunResults(whole, seed, lanes, native);
    if (a.empty()) continue;  // stopped at the instruction limit
    const std::vector<uint32_t> b = RunResults(part, seed, lanes, native);
    if (a.size() != b.size()) return "runs differ";
    const auto per = static_cast<std::size_t>(lanes);
    const std::size_t outputs = part->Outputs().size() * 4 * per;  // then the discards, all kept
    for (std::size_t i = 0; i < a.size(); ++i) {
      const std::size_t k = i / (4 * per), c = i / per % 4;
      if (i >= outputs && a[i] != b[i]) return std::string(native ? "compiled code" : "interpreter") + ": discards differ";
      if (i < outputs && (part->Outputs()[k].mask & (1u << c)) && a[i] != b[i])
        return std::string(native ? "compiled code" : "interpreter") + ": output " + std::to_string(k) + "." +
               std::to_string(c) + " differs";
    }
  }
  return "";
}

}  // namespace lantern::shader::testing

#endif  // LANTERN_TESTS_SHADER_LIVENESS_DIFF_H
