// tests/shader/native_diff.h — runs one prepared program on the interpreter
// and on its compiled code over the same pseudo-random constants, inputs and
// textures, and reports the first output that differs. Shared by the
// differential test and the fuzz entry point.
#ifndef LANTERN_TESTS_SHADER_NATIVE_DIFF_H
#define LANTERN_TESTS_SHADER_NATIVE_DIFF_H

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "shader/interp_internal.h"
#include "shader/native.h"
#include "shader/shader.h"

namespace lantern::shader::testing {

// A small generator, so the same seed gives the same case everywhere.
struct CaseRandom {
  uint64_t state;
  uint32_t Next() {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<uint32_t>(state >> 33);
  }
  // Mostly ordinary values in [-4, 4), sometimes the ones arithmetic treats specially.
  float Value() {
    static constexpr float kSpecial[] = {0.0f, -0.0f, 1.0f, -1.0f, 0.5f, 1e-30f, 3e38f, -3e38f, 1e-40f, 127.0f};
    const uint32_t r = Next();
    if (r % 16 == 0) return kSpecial[(r >> 8) % (sizeof kSpecial / sizeof kSpecial[0])];
    return static_cast<float>(static_cast<int32_t>(Next() % 65536) - 32768) / 8192.0f;
  }
};

// A 4 x 4 texture of two levels with texels from the seed, for every sampler.
struct CaseTextures {
  uint8_t texels0[4 * 4 * 4];
  uint8_t texels1[2 * 2 * 4];
  Texture texture;
  explicit CaseTextures(CaseRandom& random) {
    for (uint8_t& t : texels0) t = static_cast<uint8_t>(random.Next());
    for (uint8_t& t : texels1) t = static_cast<uint8_t>(random.Next());
    texture.type = TextureType::Texture2D;
    texture.levelCount = 2;
    texture.faces[0][0] = {4, 4, 1, texels0};
    texture.faces[0][1] = {2, 2, 1, texels1};
  }
};

inline bool SameBits(float a, float b) {
  return std::bit_cast<uint32_t>(a) == std::bit_cast<uint32_t>(b) || (std::isnan(a) && std::isnan(b));
}

// Runs `program` on `lanes` lanes (a multiple of 4) both ways. Returns "" when
// every output component of every lane and every discard agrees, else the
// first difference. `compiled` tells whether there was compiled code to compare.
// A run the interpreter stops at its instruction limit has no outputs to compare,
// but the compiled code may stop only where the interpreter does; with one block
// of 8 lanes both count the same instructions. `ints` and `bools`, when given,
// replace the pseudo-random integer and boolean constants.
inline std::string CompareExecutors(const std::shared_ptr<const PreparedProgram>& program, uint64_t seed, int lanes,
                                    bool& compiled, const std::vector<int32_t>* givenInts = nullptr,
                                    const std::vector<int32_t>* givenBools = nullptr) {
  compiled = program->code().native != nullptr;
  if (!compiled) return "";
  CaseRandom random{seed};
  CaseTextures textures(random);
  std::vector<float> consts(256 * 4);
  for (float& c : consts) c = random.Value();
  std::vector<int32_t> ints(16 * 4);
  for (int32_t& i : ints) i = static_cast<int32_t>(random.Next() % 8);
  std::vector<int32_t> bools(16);
  for (int32_t& b : bools) b = static_cast<int32_t>(random.Next() % 2);
  if (givenInts) ints = *givenInts;
  if (givenBools) bools = *givenBools;
  SamplerBinding binding;
  binding.texture = &textures.texture;
  binding.state.magFilter = binding.state.minFilter = binding.state.mipFilter = TextureFilter::Linear;
  for (float& m : binding.state.bumpMatrix) m = random.Value();
  std::vector<std::vector<float>> inputs;
  for (std::size_t i = 0; i < program->Inputs().size() * 4; ++i) {
    inputs.emplace_back(static_cast<std::size_t>(lanes));
    for (float& v : inputs.back()) v = random.Value();
  }
  ExecutionContext contexts[2];
  bool whole[2] = {};
  for (int which = 0; which < 2; ++which) {
    ExecutionContext& context = contexts[which];
    context.Bind(program, lanes);
    context.SetFloatConstants(0, consts);
    context.SetIntConstants(0, ints);
    context.SetBoolConstants(0, bools);
    for (int s = 0; s < kMaxSamplers; ++s) context.SetSampler(s, binding);
    int k = 0;
    for (const IoRegister& io : program->Inputs())
      for (int c = 0; c < 4; ++c, ++k)
        std::copy(inputs[static_cast<std::size_t>(k)].begin(), inputs[static_cast<std::size_t>(k)].end(),
                  context.InputLanes(io, c));
    detail::UseNativeCode(which == 1);
    if (program->stage() == Stage::Pixel) {
      whole[which] = context.RunPixels(lanes / 4);
    } else {
      whole[which] = context.RunVertices(lanes);
    }
  }
  detail::UseNativeCode(true);
  if (!whole[1] && whole[0]) return "the compiled code stopped a run the interpreter finishes";
  if (lanes <= 8 && contexts[0].LastExecuted() != contexts[1].LastExecuted())
    return "instructions executed: interpreter " + std::to_string(contexts[0].LastExecuted()) + ", compiled " +
           std::to_string(contexts[1].LastExecuted());
  if (!whole[0]) return "";  // outputs undefined
  for (const IoRegister& io : program->Outputs())
    for (int c = 0; c < 4; ++c) {
      const float* a = contexts[0].OutputLanes(io, c);
      const float* b = contexts[1].OutputLanes(io, c);
      for (int l = 0; l < lanes; ++l) {
        if (SameBits(a[l], b[l])) continue;
        char text[160];
        std::snprintf(text, sizeof text, "%s.%c lane %d: interpreter %.9g (0x%08x), compiled %.9g (0x%08x)",
                      IoRegisterName(io, *program).c_str(), "xyzw"[c], l, a[l], std::bit_cast<uint32_t>(a[l]),
                      b[l], std::bit_cast<uint32_t>(b[l]));
        return text;
      }
    }
  if (program->stage() == Stage::Pixel)
    for (int l = 0; l < lanes; ++l)
      if ((contexts[0].Discarded()[l] != 0) != (contexts[1].Discarded()[l] != 0))
        return "discard of lane " + std::to_string(l) + " differs";
  return "";
}

}  // namespace lantern::shader::testing

#endif  // LANTERN_TESTS_SHADER_NATIVE_DIFF_H
