// device/builtin_programs.h — Lantern's own shading programs, assembled at build
// time from device/shaders/builtin_*.vsa|psa and embedded as token arrays.
#ifndef LANTERN_DEVICE_BUILTIN_PROGRAMS_H
#define LANTERN_DEVICE_BUILTIN_PROGRAMS_H

#include <cstddef>
#include <cstdint>

namespace lantern::device {

struct EmbeddedProgram {
  const char* name;
  const uint8_t* bytes;
  std::size_t size;
};

// Per-vertex fixed-function lighting (vs_2_0): one light (c18-c25), and any
// number summed in a loop (i0, from c32).
extern const EmbeddedProgram kBuiltinVertexProgram;
extern const EmbeddedProgram kBuiltinVertexProgramLights;
// Base colour plus specular (ps_2_0), without and with a texture.
extern const EmbeddedProgram kBuiltinPixelProgram;
extern const EmbeddedProgram kBuiltinPixelProgramTextured;

}  // namespace lantern::device

#endif  // LANTERN_DEVICE_BUILTIN_PROGRAMS_H
