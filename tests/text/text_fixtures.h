// Shared data for the text tests: the notice bytes, canvases and image dumps.
#ifndef LANTERN_TESTS_TEXT_FIXTURES_H
#define LANTERN_TESTS_TEXT_FIXTURES_H

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace lantern_test {

// "プログラマブルシェーダー２．０が使用できない環境のようです" in code page 932.
inline constexpr char kNotice[] =
    "\x83\x76\x83\x8D\x83\x4F\x83\x89\x83\x7D\x83\x75\x83\x8B\x83\x56\x83\x46\x81\x5B"
    "\x83\x5F\x81\x5B\x82\x51\x81\x44\x82\x4F\x82\xAA\x8E\x67\x97\x70\x82\xC5\x82\xAB"
    "\x82\xC8\x82\xA2\x8A\xC2\x8B\xAB\x82\xCC\x82\xE6\x82\xA4\x82\xC5\x82\xB7";
static_assert(sizeof kNotice - 1 == 58);

// The ink box of every non-background pixel; width 0 when there is none.
struct Ink {
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;  // [x0, x1) x [y0, y1)
  int Width() const { return x1 - x0; }
  int Height() const { return y1 - y0; }
};

inline Ink InkBox(const std::vector<uint32_t>& pixels, int width, int height, uint32_t background = 0) {
  Ink ink{width, height, 0, 0};
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      if (pixels[static_cast<std::size_t>(y) * width + x] == background) continue;
      ink.x0 = std::min(ink.x0, x);
      ink.y0 = std::min(ink.y0, y);
      ink.x1 = std::max(ink.x1, x + 1);
      ink.y1 = std::max(ink.y1, y + 1);
    }
  }
  if (ink.x1 == 0) return Ink{};
  return ink;
}

// Writes X8R8G8B8 pixels as a binary PPM (for a look at a failure).
inline void SavePpm(const std::string& path, const std::vector<uint32_t>& pixels, int width, int height) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return;
  std::fprintf(f, "P6\n%d %d\n255\n", width, height);
  for (uint32_t p : pixels) {
    const unsigned char rgb[3] = {static_cast<unsigned char>(p >> 16), static_cast<unsigned char>(p >> 8),
                                  static_cast<unsigned char>(p)};
    std::fwrite(rgb, 1, 3, f);
  }
  std::fclose(f);
}

}  // namespace lantern_test

#endif  // LANTERN_TESTS_TEXT_FIXTURES_H
