// fuzz/liveness_fuzz.cpp — decode a program from the fuzz data and prepare it
// twice, with the results nobody reads left out and with everything kept; run
// both over the same inputs on the interpreter and on compiled code: any
// difference in the outputs or discards aborts; so does a difference in the
// output components (or discards) a program made to compute only some
// (chosen by the seed) keeps. The 8 bytes after the program's end token (if any) seed the
// constants, inputs and textures; the byte after them picks the batch size.
// Seed with the corpus .bin files.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "../tests/shader/liveness_diff.h"
#include "shader/shader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace lantern::shader;
  Program program;
  Problem problem;
  if (!DecodeProgram(std::span<const uint8_t>(data, size), program, problem)) return 0;
  std::string what;
  const testing::Both both = testing::PrepareBoth([&] { return PrepareProgram(program, what); });
  if (!both.whole && !both.optimised) return 0;
  const std::size_t end = static_cast<std::size_t>(program.endOffsetBytes) + 4;
  uint64_t seed = 1;
  int lanes = 12;
  for (std::size_t i = 0; i < 8 && end + i < size; ++i) seed ^= static_cast<uint64_t>(data[end + i]) << (8 * i);
  if (end + 8 < size) lanes = 4 * (1 + data[end + 8] % 24);
  const std::string diff = testing::CompareDeadCodeRemoval(both, seed, lanes);
  if (!diff.empty()) {
    std::fprintf(stderr, "prepared with and without the results nobody reads left out: %s\n", diff.c_str());
    std::abort();
  }
  // A program as what reads some of its outputs needs it: the components by the seed.
  if (both.whole && both.optimised) {
    std::vector<uint8_t> read;
    for (std::size_t k = 0; k < both.optimised->Outputs().size(); ++k)
      read.push_back(static_cast<uint8_t>((seed >> (4 * (k % 16))) & 15));
    const std::string part = testing::CompareOutputsRead(both.whole, ForOutputsRead(both.optimised, read), seed, lanes);
    if (!part.empty()) {
      std::fprintf(stderr, "a program computing only the outputs read: %s\n", part.c_str());
      std::abort();
    }
  }
  return 0;
}
