// text/font.cpp — the text room: FreeType glyphs, their cache, and drawing lines of text.
//
// Owns one FreeType face at one pixel size and the glyphs rendered from it.
// Needs a font file (found by font_lookup.cpp or given by the caller) and a
// canvas to draw on; knows nothing of the engine, the window or the device.
// Does not shape text: one code point is one glyph, laid out left to right.
#include <fcntl.h>
#include <ft2build.h>
#include <sys/stat.h>
#include <unistd.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <limits>

#include "text/text.h"

namespace lantern::text {
namespace {

FT_Library AsLibrary(void* p) { return static_cast<FT_Library>(p); }
FT_Face AsFace(void* p) { return static_cast<FT_Face>(p); }

// A glyph bitmap larger than this many times the pixel size on a side is a
// broken font: the character draws as a box instead.
constexpr int kMaxGlyphScale = 4;

// Characters whose cell is half the pixel size wide: ASCII and half-width katakana.
bool IsHalfWidth(char32_t cp) { return (cp >= 0x20 && cp < 0x7F) || (cp >= 0xFF61 && cp <= 0xFF9F); }

// Code points the default font must have for Japanese: hiragana, katakana,
// the prolonged sound mark, a full-width digit and two kanji.
constexpr char32_t kJapaneseSample[] = {0x3042, 0x30A2, 0x30FC, 0xFF12, 0x6F22, 0x74B0};

// Blends src over dst with coverage a (0..255), per channel, rounded.
inline uint32_t Blend(uint32_t dst, uint32_t src, unsigned a) {
  if (a >= 255) return src;
  const unsigned inv = 255 - a;
  const unsigned r = (((src >> 16) & 0xFF) * a + ((dst >> 16) & 0xFF) * inv + 127) / 255;
  const unsigned g = (((src >> 8) & 0xFF) * a + ((dst >> 8) & 0xFF) * inv + 127) / 255;
  const unsigned b = ((src & 0xFF) * a + (dst & 0xFF) * inv + 127) / 255;
  return (r << 16) | (g << 8) | b;
}

// Draws a coverage mask with its top-left at (x, y), clipped to the canvas,
// growing `ink` by the pixels it changed.
void DrawMask(const Canvas& canvas, int64_t x, int64_t y, const uint8_t* mask, int width, int rows,
              uint32_t color, int64_t ink[4]) {
  const int64_t x0 = std::max<int64_t>(x, 0);
  const int64_t y0 = std::max<int64_t>(y, 0);
  const int64_t x1 = std::min<int64_t>(x + width, canvas.width);
  const int64_t y1 = std::min<int64_t>(y + rows, canvas.height);
  for (int64_t py = y0; py < y1; ++py) {
    const uint8_t* src = mask + (py - y) * width;
    uint32_t* dst = canvas.pixels + py * canvas.pitch;
    for (int64_t px = x0; px < x1; ++px) {
      const unsigned a = src[px - x];
      if (a == 0) continue;
      dst[px] = Blend(dst[px], color, a);
      ink[0] = std::min(ink[0], px);
      ink[1] = std::min(ink[1], py);
      ink[2] = std::max(ink[2], px + 1);
      ink[3] = std::max(ink[3], py + 1);
    }
  }
}

}  // namespace

// >>opening

std::shared_ptr<Font> Font::Open(const std::string& path, int faceIndex, int pixelSize, std::string* error) {
  std::shared_ptr<Font> font(new Font());
  font->path_ = path;
  font->pixelSize_ = std::clamp(pixelSize, 4, 256);
  font->ascender_ = font->pixelSize_ - font->pixelSize_ / 8;
  font->lineHeight_ = font->pixelSize_;
  auto fail = [&](const std::string& why) {
    if (error != nullptr) *error = why;
    if (font->face_ != nullptr) FT_Done_Face(AsFace(font->face_));
    font->face_ = nullptr;
    return font;
  };

  FT_Library library = nullptr;
  if (FT_Init_FreeType(&library) != 0) return fail("FreeType could not start");
  font->library_ = library;
  if (path.empty()) return fail("no font file");
  // Only a regular file: opening a FIFO for reading would wait for a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  struct stat info {};
  const bool regular = fd >= 0 && ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
  if (fd >= 0) ::close(fd);
  if (fd >= 0 && !regular) return fail("not a regular file");
  FT_Face face = nullptr;
  if (FT_New_Face(library, path.c_str(), faceIndex, &face) != 0) {
    return fail("not a font file FreeType can read, or it cannot be opened");
  }
  font->face_ = face;
  if (FT_Set_Pixel_Sizes(face, 0, static_cast<FT_UInt>(font->pixelSize_)) != 0) {
    // A bitmap-only face without this size: take its first strike.
    if (face->num_fixed_sizes < 1 || FT_Select_Size(face, 0) != 0) {
      return fail("the font cannot be rendered at " + std::to_string(font->pixelSize_) + " pixels");
    }
  }
  if (face->family_name != nullptr) font->family_ = face->family_name;

  // Size metrics are 26.6 fixed point, already rounded to whole pixels for
  // scalable faces. A line is ascender to descender; the line gap is not used.
  const long ascender = face->size->metrics.ascender / 64;
  const long descender = face->size->metrics.descender / 64;
  const long limit = static_cast<long>(font->pixelSize_) * 4;
  if (ascender > 0 && ascender <= limit && descender <= 0 && ascender - descender <= limit) {
    font->ascender_ = static_cast<int>(ascender);
    font->lineHeight_ = static_cast<int>(std::max(ascender - descender, static_cast<long>(font->pixelSize_ / 2)));
  }
  return font;
}

Font::~Font() {
  if (face_ != nullptr) FT_Done_Face(AsFace(face_));
  if (library_ != nullptr) FT_Done_FreeType(AsLibrary(library_));
}

bool Font::HasGlyph(char32_t codePoint) const {
  return face_ != nullptr && FT_Get_Char_Index(AsFace(face_), codePoint) != 0;
}

bool Font::CoversJapanese() const {
  return std::all_of(std::begin(kJapaneseSample), std::end(kJapaneseSample),
                     [this](char32_t cp) { return HasGlyph(cp); });
}

// >>glyphs

// The missing-glyph box: a one-pixel frame inside the character's cell, from
// just below the line's top to the baseline.
void Font::MakeBox(char32_t codePoint, Glyph& glyph) const {
  glyph.advance = IsHalfWidth(codePoint) ? pixelSize_ / 2 : pixelSize_;
  glyph.left = 1;
  glyph.width = std::max(glyph.advance - 2, 1);
  glyph.rows = std::max(ascender_ - 1, 1);
  glyph.top = glyph.rows;
  glyph.coverage.assign(static_cast<std::size_t>(glyph.width) * glyph.rows, 0);
  for (int y = 0; y < glyph.rows; ++y) {
    for (int x = 0; x < glyph.width; ++x) {
      if (y == 0 || y == glyph.rows - 1 || x == 0 || x == glyph.width - 1) {
        glyph.coverage[static_cast<std::size_t>(y) * glyph.width + x] = 255;
      }
    }
  }
}

const Font::Glyph& Font::GlyphFor(char32_t codePoint) {
  auto found = glyphs_.find(codePoint);
  if (found != glyphs_.end()) return found->second;

  Glyph glyph;
  const bool control = codePoint < 0x20 || codePoint == 0x7F;
  FT_Face face = AsFace(face_);
  const FT_UInt index = (face != nullptr && !control) ? FT_Get_Char_Index(face, codePoint) : 0;
  bool rendered = false;
  if (index != 0) {
    // Outlines rendered anti-aliased; a bitmap-only face gives its own bitmap.
    FT_Error err = FT_Load_Glyph(face, index, FT_LOAD_RENDER | FT_LOAD_NO_BITMAP);
    if (err != 0) err = FT_Load_Glyph(face, index, FT_LOAD_RENDER);
    const FT_Bitmap& bitmap = face->glyph->bitmap;
    const long maxSide = static_cast<long>(pixelSize_) * kMaxGlyphScale;
    const long advance = (face->glyph->advance.x + 32) / 64;
    if (err == 0 && bitmap.width <= static_cast<unsigned>(maxSide) && bitmap.rows <= static_cast<unsigned>(maxSide) &&
        advance >= 0 && advance <= maxSide && face->glyph->bitmap_left >= -maxSide &&
        face->glyph->bitmap_left <= maxSide && face->glyph->bitmap_top >= -maxSide &&
        face->glyph->bitmap_top <= maxSide &&
        (bitmap.pixel_mode == FT_PIXEL_MODE_GRAY || bitmap.pixel_mode == FT_PIXEL_MODE_MONO)) {
      glyph.left = face->glyph->bitmap_left;
      glyph.top = face->glyph->bitmap_top;
      glyph.width = static_cast<int>(bitmap.width);
      glyph.rows = static_cast<int>(bitmap.rows);
      glyph.advance = static_cast<int>(advance);
      glyph.coverage.assign(static_cast<std::size_t>(glyph.width) * glyph.rows, 0);
      const int pitch = bitmap.pitch;
      for (int y = 0; y < glyph.rows; ++y) {
        // A negative pitch means the rows are stored bottom-up.
        const unsigned char* row =
            pitch >= 0 ? bitmap.buffer + static_cast<std::ptrdiff_t>(y) * pitch
                       : bitmap.buffer + static_cast<std::ptrdiff_t>(glyph.rows - 1 - y) * -pitch;
        for (int x = 0; x < glyph.width; ++x) {
          const unsigned value = bitmap.pixel_mode == FT_PIXEL_MODE_GRAY
                                     ? (bitmap.num_grays > 1 ? row[x] * 255u / (bitmap.num_grays - 1u) : row[x])
                                     : ((row[x >> 3] >> (7 - (x & 7))) & 1u) * 255u;
          glyph.coverage[static_cast<std::size_t>(y) * glyph.width + x] = static_cast<uint8_t>(std::min(value, 255u));
        }
      }
      rendered = true;
    }
  }
  if (!rendered) {
    if (control) {
      glyph = Glyph{};  // draws nothing, takes no room
    } else {
      MakeBox(codePoint, glyph);
    }
  }

  // The outline mask: the coverage spread by one pixel in all eight directions.
  const int ow = glyph.width + 2;
  const int oh = glyph.rows + 2;
  if (glyph.width > 0 && glyph.rows > 0) {
    glyph.outline.assign(static_cast<std::size_t>(ow) * oh, 0);
    for (int y = 0; y < glyph.rows; ++y) {
      for (int x = 0; x < glyph.width; ++x) {
        const uint8_t a = glyph.coverage[static_cast<std::size_t>(y) * glyph.width + x];
        if (a == 0) continue;
        for (int dy = 0; dy < 3; ++dy) {
          for (int dx = 0; dx < 3; ++dx) {
            uint8_t& o = glyph.outline[static_cast<std::size_t>(y + dy) * ow + (x + dx)];
            o = std::max(o, a);
          }
        }
      }
    }
  }
  return glyphs_.emplace(codePoint, std::move(glyph)).first->second;
}

// >>drawing

Box Font::Draw(const Canvas& canvas, int x, int y, std::string_view bytes, uint32_t color, bool outline) {
  int64_t ink[4] = {std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::max(),
                    std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::min()};
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  std::size_t left = bytes.size();
  // Pen positions in 64 bits: a start near INT_MAX plus advances cannot overflow.
  int64_t penX = x;
  int64_t lineTop = y;
  while (left > 0 && lineTop < canvas.height) {
    char32_t cp = 0;
    const std::size_t used = decoder_.Next(p, left, &cp);
    p += used;
    left -= used;
    if (cp == U'\n') {
      penX = x;
      lineTop += lineHeight_;
      continue;
    }
    // Past the right edge nothing more of this line shows, but a later line may.
    if (penX >= canvas.width) continue;
    const Glyph& glyph = GlyphFor(cp);
    const int64_t baseline = lineTop + ascender_;
    if (outline) {
      if (!glyph.outline.empty()) {
        DrawMask(canvas, penX + glyph.left - 1, baseline - glyph.top - 1, glyph.outline.data(), glyph.width + 2,
                 glyph.rows + 2, color, ink);
      }
    } else if (!glyph.coverage.empty()) {
      DrawMask(canvas, penX + glyph.left, baseline - glyph.top, glyph.coverage.data(), glyph.width, glyph.rows,
               color, ink);
    }
    penX += glyph.advance;
  }
  Box box;
  if (ink[2] > ink[0]) {
    box.x = static_cast<int>(ink[0]);
    box.y = static_cast<int>(ink[1]);
    box.width = static_cast<int>(ink[2] - ink[0]);
    box.height = static_cast<int>(ink[3] - ink[1]);
  }
  return box;
}

Box Font::DrawShiftJis(const Canvas& canvas, int x, int y, std::string_view bytes, uint32_t color,
                       uint32_t edgeColor) {
  if (canvas.pixels == nullptr || canvas.width <= 0 || canvas.height <= 0 || canvas.pitch < canvas.width) {
    return Box{};
  }
  // X8R8G8B8: the top byte of a drawn pixel is 0. Any non-zero edge colour
  // asks for an outline, so 0xFF000000 gives a black one.
  const bool outline = edgeColor != 0;
  color &= 0xFFFFFFu;
  edgeColor &= 0xFFFFFFu;
  Box edge;
  // Every outline first, then every glyph on top, so one character's outline
  // never covers its neighbour's strokes.
  if (outline) edge = Draw(canvas, x, y, bytes, edgeColor, true);
  const Box body = Draw(canvas, x, y, bytes, color, false);
  if (edge.width == 0) return body;
  if (body.width == 0) return edge;
  const int x0 = std::min(edge.x, body.x);
  const int y0 = std::min(edge.y, body.y);
  return Box{x0, y0, std::max(edge.x + edge.width, body.x + body.width) - x0,
             std::max(edge.y + edge.height, body.y + body.height) - y0};
}

int64_t Font::MeasureShiftJis(std::string_view bytes) {
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  std::size_t left = bytes.size();
  int64_t width = 0;
  while (left > 0) {
    char32_t cp = 0;
    const std::size_t used = decoder_.Next(p, left, &cp);
    p += used;
    left -= used;
    width += GlyphFor(cp).advance;
  }
  return width;
}

}  // namespace lantern::text
