// Fuzz entry point: decode + validate + disassemble any bytes as a program,
// and reassemble what was printed. Must never crash, hang or grow without bound.
// Seed it from shared/corpus/shaders/**/*.bin.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "shader/program.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace lantern::shader;
  if (size > kMaxProgramBytes) return 0;
  Program program;
  Problem problem;
  if (!DecodeProgram(std::span<const uint8_t>(data, size), program, problem)) return 0;
  (void)ValidateProgram(program, problem);
  // Whatever decodes prints as text that reassembles to exactly its tokens.
  std::vector<uint32_t> tokens;
  std::string error;
  if (!Assemble(Disassemble(program), "fuzz", tokens, error) || tokens != program.tokens) std::abort();
  (void)LoadProgram(std::span<const uint8_t>(data, size), program.stage, problem);
  return 0;
}
