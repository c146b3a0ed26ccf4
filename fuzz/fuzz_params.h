// fuzz/fuzz_params.h — the parameters an entry point reads after its program's bytes.
#ifndef LANTERN_FUZZ_FUZZ_PARAMS_H
#define LANTERN_FUZZ_FUZZ_PARAMS_H

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace fuzzing {

// Reads parameter bytes in turn, cycling; zeros when there are none.
struct Params {
  const uint8_t* data;
  std::size_t size;
  std::size_t at = 0;
  uint8_t Byte() { return size ? data[at++ % size] : 0; }
  uint32_t Word() {
    uint32_t w = 0;
    for (int i = 0; i < 4; ++i) w |= static_cast<uint32_t>(Byte()) << (8 * i);
    return w;
  }
  float Float() {
    const uint32_t w = Word();
    float f;
    std::memcpy(&f, &w, 4);
    return f;
  }
};

}  // namespace fuzzing

#endif  // LANTERN_FUZZ_FUZZ_PARAMS_H
