// fuzz/native_fuzz.cpp — decode a program from the fuzz data, prepare it and,
// when the compiler takes it, run it on the interpreter and on its compiled
// code over the same inputs: any difference in the outputs aborts (so does a
// compiled run stopped where the interpreter finishes, or, for one block of 8
// lanes, a different count of executed instructions). The 8 bytes after the
// program's end token (if any) seed the constants, inputs and textures; the
// byte after them picks the batch size, the next one, when odd, integer
// constants up to 280 (loops long enough to reach the instruction limit and
// loop counters past the ends of the register files), and, when its second bit
// is set, compiles 8 lanes to a block where the processor would take 16. Seed
// with the corpus .bin files.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "../tests/shader/native_diff.h"
#include "shader/shader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace lantern::shader;
  Program program;
  Problem problem;
  if (!DecodeProgram(std::span<const uint8_t>(data, size), program, problem)) return 0;
  const std::size_t end = static_cast<std::size_t>(program.endOffsetBytes) + 4;
  std::string what;
  detail::UseNativeLanes(end + 9 < size && (data[end + 9] & 2) ? 8 : 16);
  auto prepared = PrepareProgram(program, what);
  detail::UseNativeLanes(16);
  if (!prepared) return 0;
  uint64_t seed = 1;
  int lanes = 12;
  for (std::size_t i = 0; i < 8 && end + i < size; ++i) seed ^= static_cast<uint64_t>(data[end + i]) << (8 * i);
  if (end + 8 < size) lanes = 4 * (1 + data[end + 8] % 24);
  std::vector<int32_t> ints;
  if (end + 9 < size && (data[end + 9] & 1)) {
    ints.resize(16 * 4);
    for (std::size_t i = 0; i < ints.size(); ++i) ints[i] = static_cast<int32_t>((i * 37 + data[end + 9]) % 300) - 20;
  }
  bool compiled = false;
  const std::string diff = testing::CompareExecutors(prepared, seed, lanes, compiled, ints.empty() ? nullptr : &ints);
  if (!diff.empty()) {
    std::fprintf(stderr, "compiled code and interpreter differ: %s\n", diff.c_str());
    std::abort();
  }
  return 0;
}
