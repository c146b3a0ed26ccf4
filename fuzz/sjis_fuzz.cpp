// Fuzz entry point: Shift_JIS decoding and text layout with the default font.
// The first three bytes place the text and choose the outline; the rest is the text.
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "text/text.h"

namespace {

lantern::text::Font& DefaultFont() {
  static std::shared_ptr<lantern::text::Font> font = [] {
    const lantern::text::FontChoice choice = lantern::text::FindFont(lantern::text::kDefaultFontPattern);
    return lantern::text::Font::Open(choice.path, choice.faceIndex);
  }();
  return *font;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const int x = static_cast<int8_t>(data[0]);
  const int y = static_cast<int8_t>(data[1]) / 4;
  const uint32_t edge = (data[2] & 1) != 0 ? 0xFF0000u : 0u;
  // An exact-size copy, so a read past the end is caught.
  const std::vector<char> text(data + 3, data + size);
  const std::string_view bytes(text.data(), text.size());

  lantern::text::ShiftJisDecoder decoder;
  std::size_t at = 0;
  while (at < text.size()) {
    char32_t cp = 0;
    const std::size_t used =
        decoder.Next(reinterpret_cast<const uint8_t*>(text.data()) + at, text.size() - at, &cp);
    if (used < 1 || used > 2 || used > text.size() - at || cp > 0x10FFFF) std::abort();
    at += used;
  }

  constexpr int kWidth = 96, kHeight = 40;
  static std::vector<uint32_t> pixels(kWidth * kHeight);
  std::fill(pixels.begin(), pixels.end(), 0u);
  const lantern::text::Canvas canvas{pixels.data(), kWidth, kHeight, kWidth};
  const lantern::text::Box box = DefaultFont().DrawShiftJis(canvas, x, y, bytes, 0xFFFFFF, edge);
  if (box.width < 0 || box.height < 0 || box.x < 0 || box.y < 0 || box.x + box.width > kWidth ||
      box.y + box.height > kHeight) {
    std::abort();
  }
  return 0;
}
