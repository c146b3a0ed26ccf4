// text/text.h — Shift_JIS decoding, the default font and text drawing.
//
// The only room that includes FreeType and fontconfig. The engine's
// facade (engine/api_text.cpp) opens one Font at StartEngine and draws
// PrintText's bytes with it onto the current drawing target.
#ifndef LANTERN_TEXT_TEXT_H
#define LANTERN_TEXT_TEXT_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "sjis/shift_jis.h"

namespace lantern::text {

// >>decoding (the Shift_JIS library, sjis/shift_jis.h)

using sjis::kReplacement;
using sjis::ShiftJisDecoder;

// >>drawing

// An X8R8G8B8 drawing target (0x00RRGGBB), `pitch` pixels from one row to the next.
struct Canvas {
  uint32_t* pixels = nullptr;
  int width = 0;
  int height = 0;
  int pitch = 0;
};

// The pixel box a drawing covered (after clipping); empty when width or height is 0.
struct Box {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

// The pixel size the default font is rendered at.
constexpr int kDefaultPixelSize = 16;

// A font face rendered anti-aliased with FreeType at one pixel size, with its
// glyphs cached after first use. A Font with no face (the file could not be
// opened) still draws: every character is a box.
class Font {
 public:
  // Opens face `faceIndex` of a font file. Never fails: when the file cannot
  // be used, *error (if given) says why and the Font draws boxes only.
  static std::shared_ptr<Font> Open(const std::string& path, int faceIndex = 0,
                                    int pixelSize = kDefaultPixelSize, std::string* error = nullptr);
  ~Font();
  Font(const Font&) = delete;
  Font& operator=(const Font&) = delete;

  bool HasFace() const { return face_ != nullptr; }
  bool HasConverter() const { return decoder_.HasConverter(); }
  const std::string& Path() const { return path_; }
  const std::string& FamilyName() const { return family_; }
  bool HasGlyph(char32_t codePoint) const;
  // True when the face has glyphs for kana, full-width forms and common kanji.
  bool CoversJapanese() const;

  int Ascender() const { return ascender_; }   // pixels above the baseline
  int LineHeight() const { return lineHeight_; }  // pixels from one line's top to the next

  // Draws Shift_JIS bytes with the top-left corner of the first line at (x, y)
  // in `color`, with a one-pixel outline in `edgeColor` when it is non-zero
  // (the top byte of either colour is ignored, so 0xFF000000 outlines in black).
  // '\n' starts a new line; other control characters draw nothing. Pixels
  // outside the canvas are left alone. Returns the box of changed pixels.
  // Allocates only to cache a glyph seen for the first time.
  Box DrawShiftJis(const Canvas& canvas, int x, int y, std::string_view bytes, uint32_t color,
                   uint32_t edgeColor);

  // The pen advance of a line of Shift_JIS bytes (no line breaks), in pixels.
  int64_t MeasureShiftJis(std::string_view bytes);

 private:
  // A cached glyph: coverage (0..255) and its one-pixel dilation for outlines.
  struct Glyph {
    int left = 0;     // from the pen to the bitmap's left column
    int top = 0;      // from the baseline up to the bitmap's top row
    int width = 0;
    int rows = 0;
    int advance = 0;  // whole pixels
    std::vector<uint8_t> coverage;  // width * rows
    std::vector<uint8_t> outline;   // (width + 2) * (rows + 2), origin one pixel up-left
  };

  Font() = default;
  const Glyph& GlyphFor(char32_t codePoint);
  void MakeBox(char32_t codePoint, Glyph& glyph) const;
  Box Draw(const Canvas& canvas, int x, int y, std::string_view bytes, uint32_t color, bool outline);

  void* library_ = nullptr;  // FT_Library
  void* face_ = nullptr;     // FT_Face
  std::string path_;
  std::string family_;
  int pixelSize_ = kDefaultPixelSize;
  int ascender_ = 14;
  int lineHeight_ = 16;
  ShiftJisDecoder decoder_;
  std::unordered_map<char32_t, Glyph> glyphs_;
};

// >>font lookup

// A font file found by fontconfig.
struct FontChoice {
  std::string path;  // empty when fontconfig found nothing
  int faceIndex = 0;
  std::string family;
};

// Asks fontconfig for the best match of a pattern such as "sans-serif:lang=ja".
FontChoice FindFont(const std::string& pattern);

// The pattern the default font is looked up by.
constexpr const char* kDefaultFontPattern = "sans-serif:lang=ja";

}  // namespace lantern::text

#endif  // LANTERN_TEXT_TEXT_H
