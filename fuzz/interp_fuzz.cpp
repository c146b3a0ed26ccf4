// fuzz/interp_fuzz.cpp — decode a program from the fuzz data and run it on a
// small batch. The bytes after the program's end token (if any) give the
// float, integer and boolean constants, the inputs, whether texels are
// signed and the sampler states (bump matrices included), raw, so NaN,
// infinities, huge loop counts and wild a0 values all occur.
// Seed with the corpus .bin files; append bytes to vary the parameters.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_params.h"
#include "shader/shader.h"

namespace {

using namespace lantern::shader;
using fuzzing::Params;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  Program program;
  Problem problem;
  if (!DecodeProgram(std::span<const uint8_t>(data, size), program, problem)) return 0;
  std::string what;
  auto prepared = PrepareProgram(program, what);
  if (!prepared) return 0;
  const std::size_t end = static_cast<std::size_t>(program.endOffsetBytes) + 4;
  Params p{end < size ? data + end : nullptr, end < size ? size - end : 0};

  ExecutionContext context;
  context.Bind(prepared, 8);
  std::vector<float> floats(64 * 4);
  for (float& f : floats) f = p.Float();
  context.SetFloatConstants(0, floats);
  int32_t ints[16 * 4];
  for (int32_t& v : ints) v = static_cast<int32_t>(p.Word());
  context.SetIntConstants(0, ints);
  int32_t bools[16];
  for (int32_t& v : bools) v = p.Byte() & 1;
  context.SetBoolConstants(0, bools);
  for (const IoRegister& io : prepared->Inputs())
    for (int c = 0; c < 4; ++c) {
      float* lanes = context.InputLanes(io, c);
      for (int l = 0; l < context.LaneCapacity(); ++l) lanes[l] = p.Float();
    }

  // A 2x2, two-level texture of every type, on every sampler.
  static uint8_t texels[4 * 4 * 2 * 6];
  for (std::size_t i = 0; i < sizeof texels; ++i) texels[i] = static_cast<uint8_t>(i * 37);
  Texture textures[3];
  const TextureType types[3] = {TextureType::Texture2D, TextureType::Cube, TextureType::Volume};
  const bool signedTexels = p.Byte() & 1;
  for (int t = 0; t < 3; ++t) {
    textures[t].type = types[t];
    textures[t].signedTexels = signedTexels;
    textures[t].levelCount = 2;
    for (int face = 0; face < 6; ++face) {
      textures[t].faces[face][0] = TextureLevel{2, 2, t == 2 ? 2 : 1, texels};
      textures[t].faces[face][1] = TextureLevel{1, 1, 1, texels + 64};
    }
  }
  for (int s = 0; s < kMaxSamplers; ++s) {
    SamplerBinding b;
    const TextureType declared = prepared->SamplerType(s);
    const uint8_t pick = p.Byte();
    b.texture = (pick & 3) == 3 ? nullptr
                : declared == TextureType::Cube ? &textures[1]
                : declared == TextureType::Volume ? &textures[2]
                                                   : &textures[pick & 1 ? 0 : 1];
    b.state.magFilter = static_cast<TextureFilter>(p.Byte() % 3);
    b.state.minFilter = static_cast<TextureFilter>(p.Byte() % 3);
    b.state.mipFilter = static_cast<TextureFilter>(p.Byte() % 3);
    b.state.addressU = static_cast<TextureAddress>(1 + p.Byte() % 5);
    b.state.addressV = static_cast<TextureAddress>(1 + p.Byte() % 5);
    b.state.addressW = static_cast<TextureAddress>(1 + p.Byte() % 5);
    b.state.mipLodBias = p.Float();
    b.state.maxMipLevel = static_cast<int>(p.Word());
    for (float& m : b.state.bumpMatrix) m = p.Float();
    b.state.bumpLuminanceScale = p.Float();
    b.state.bumpLuminanceOffset = p.Float();
    context.SetSampler(s, b);
  }
  if (prepared->stage() == Stage::Pixel) {
    context.RunPixels(2);
  } else {
    context.RunVertices(8);
  }
  return 0;
}
