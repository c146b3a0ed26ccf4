// fuzz/texture_fuzz.cpp — the texture decoder (PNG, JPEG, BMP, TGA) on any bytes.
// Seeded from the model tests' images: texture_fuzz -max_total_time=60 NEW_DIR tests/model/fixtures
//
// The decoder keeps its last refusal's reason per thread, and an input whose
// refusal has none would show the previous input's reason (or crash on none
// at all). So each input is decoded twice, the second time after another
// image was refused: the answer must not change.
#include <cstddef>
#include <cstdint>

#include "model/model.h"
#include "model/model_internal.h"

namespace {

std::string Decode(const uint8_t* data, size_t size, lantern::model::Texture& texture) {
  std::string why = lantern::model::DecodeImage(data, size, texture);
  if (why.empty()) {
    // A decoded texture is within the caps and holds exactly its pixels.
    if (texture.width <= 0 || texture.height <= 0 || texture.width > lantern::model::kMaxTextureSide ||
        texture.height > lantern::model::kMaxTextureSide ||
        texture.rgba.size() != static_cast<std::size_t>(texture.width) * texture.height * 4) {
      __builtin_trap();
    }
  } else if (!texture.rgba.empty()) {
    __builtin_trap();  // a refused image leaves nothing behind
  }
  return why;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  lantern::model::Texture first, other, second;
  const std::string alone = Decode(data, size, first);
  static const uint8_t kNotAnImage[] = {'B', 'M', 0, 0};  // refused with a reason of its own
  Decode(kNotAnImage, sizeof kNotAnImage, other);
  if (Decode(data, size, second) != alone) __builtin_trap();  // a reason left from the other image
  return 0;
}
