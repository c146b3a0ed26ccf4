// Fuzz entry point: decode + validate + disassemble any bytes as a program,
// and reassemble what was printed; and assemble the same bytes as text. Must
// never crash, hang or grow without bound. Seed it from
// shared/corpus/shaders/**/*.bin (and *.asm for the assembler).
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
  {
    // The same bytes as assembly text: refused or assembled, never a crash;
    // what assembles decodes.
    std::vector<uint32_t> tokens;
    std::string error;
    if (Assemble(std::string_view(reinterpret_cast<const char*>(data), size), "fuzz", tokens, error)) {
      std::vector<uint8_t> bytes(tokens.size() * 4);
      for (std::size_t i = 0; i < tokens.size(); ++i) {
        for (int b = 0; b < 4; ++b) bytes[i * 4 + b] = static_cast<uint8_t>(tokens[i] >> (8 * b));
      }
      Program assembled;
      Problem problem;
      if (!DecodeProgram(bytes, assembled, problem)) std::abort();
    }
  }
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
