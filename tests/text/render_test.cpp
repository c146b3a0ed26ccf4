// Drawing with the default font (IPAGothic through fontconfig): the notice's
// ink, outlines, clipping, missing glyphs, and the glyph cache.
#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "text/text.h"
#include "allocation_counter.h"
#include "text_fixtures.h"

namespace {

using lantern::text::Box;
using lantern::text::Canvas;
using lantern::text::Font;
using lantern_test::InkBox;
using lantern_test::kNotice;

// Draws Shift_JIS text into in-memory images and checks the pixels, mostly by comparing one
// drawing with another or with its ink box. The tests on the DefaultFont fixture rely on the
// metrics of IPAGothic and are skipped when fontconfig picks another family. The box test opens
// its own fonts instead, so it runs without IPAGothic. Drawing goes through a Canvas, a view of
// pixels that the test owns.
constexpr uint32_t kWhite = 0xFFFFFF;
constexpr uint32_t kRed = 0xFF0000;

// A tightly packed, row-major pixel buffer. The Canvas from canvas() points into pixels, so it is
// valid only while the Image lives and the vector is not resized. Its last field is the pitch,
// counted in pixels and here equal to the width. at() does no bounds check.
struct Image {
  int width;
  int height;
  std::vector<uint32_t> pixels;
  Image(int w, int h, uint32_t fill = 0) : width(w), height(h), pixels(static_cast<std::size_t>(w) * h, fill) {}
  Canvas canvas() { return Canvas{pixels.data(), width, height, width}; }
  uint32_t at(int x, int y) const { return pixels[static_cast<std::size_t>(y) * width + x]; }
};

class DefaultFont : public ::testing::Test {
 protected:
  void SetUp() override {
    const lantern::text::FontChoice choice = lantern::text::FindFont(lantern::text::kDefaultFontPattern);
    if (choice.family != "IPAGothic") {
      // Skipping in SetUp also keeps the test body from running, so no test sees a null font_.
      GTEST_SKIP() << "fontconfig's Japanese sans-serif is \"" << choice.family
                   << "\", not IPAGothic (install fonts-ipafont-gothic)";
    }
    std::string error;
    font_ = Font::Open(choice.path, choice.faceIndex, lantern::text::kDefaultPixelSize, &error);
    // Open hands back a Font even when the file cannot be opened, so success is judged by
    // HasFace(), not by a null check.
    ASSERT_TRUE(font_->HasFace()) << choice.path << ": " << error;
  }
  std::shared_ptr<Font> font_;
};

TEST_F(DefaultFont, NoticeInkStartsTopLeftInWhiteShadesWithEveryCellInked) {
  EXPECT_EQ(font_->FamilyName(), "IPAGothic");
  EXPECT_TRUE(font_->CoversJapanese());
  EXPECT_EQ(font_->Ascender(), 15);
  EXPECT_EQ(font_->LineHeight(), 17);
  EXPECT_EQ(font_->MeasureShiftJis(kNotice), 29 * 16) << "29 full-width characters of 16 pixels";

  Image image(640, 480);
  const Box box = font_->DrawShiftJis(image.canvas(), 0, 0, kNotice, kWhite, 0);
  const lantern_test::Ink ink = InkBox(image.pixels, image.width, image.height);
  // The picture is saved before the checks, and only when the ink's size or its right or bottom
  // edge is out of range.
  if (ink.Width() < 455 || ink.x1 > 464 || ink.Height() < 14 || ink.y1 > 17) {
    lantern_test::SavePpm("notice_actual.ppm", image.pixels, image.width, image.height);
  }
  EXPECT_GE(ink.x0, 0);
  EXPECT_LE(ink.x0, 3);
  EXPECT_LE(ink.y0, 3);
  EXPECT_GE(ink.Width(), 455);
  EXPECT_LE(ink.x1, 464);
  EXPECT_GE(ink.Height(), 14);
  EXPECT_LE(ink.y1, 17);
  // The returned box must be the exact ink box, not the larger area of the character cells.
  EXPECT_EQ(box.x, ink.x0);
  EXPECT_EQ(box.y, ink.y0);
  EXPECT_EQ(box.width, ink.Width());
  EXPECT_EQ(box.height, ink.Height());

  int fullyWhite = 0;
  for (uint32_t p : image.pixels) {
    // r is not masked, so a stray top byte would also make it differ from g and b.
    const uint32_t r = p >> 16, g = (p >> 8) & 0xFF, b = p & 0xFF;
    ASSERT_TRUE((p >> 24) == 0 && r == g && g == b) << "not a shade of white: " << std::hex << p;
    if (p == kWhite) ++fullyWhite;
  }
  EXPECT_GT(fullyWhite, 29 * 10) << "anti-aliased strokes still have solid cores";
  // Cell n covers columns 16n to 16n + 15, so the last one, 28, ends at column 463, in line with
  // the limit of 464 above. The 17 rows are the line height checked earlier.
  for (int cell = 0; cell < 29; ++cell) {
    int inked = 0;
    for (int y = 0; y < 17; ++y) {
      for (int x = cell * 16; x < cell * 16 + 16; ++x) inked += image.at(x, y) != 0;
    }
    EXPECT_GE(inked, 3) << "cell " << cell << " is (nearly) empty";  // "．" has the least ink
  }
}

// The outline is exactly the pixels next to the ink: drawn in the edge colour
// where the glyph does not cover them, never farther out, never over solid strokes.
TEST_F(DefaultFont, EdgeColourOutlinesTheGlyphsByOnePixel) {
  const char text[] = "AB\x8A\xBF";  // "AB漢"
  // Both drawings start at (4, 4), which leaves room for the outline on the left and top without
  // clipping.
  Image plain(64, 32), edged(64, 32);
  font_->DrawShiftJis(plain.canvas(), 4, 4, text, kWhite, 0);
  const Box box = font_->DrawShiftJis(edged.canvas(), 4, 4, text, kWhite, kRed);
  const lantern_test::Ink plainInk = InkBox(plain.pixels, plain.width, plain.height);
  ASSERT_GT(plainInk.Width(), 0);
  EXPECT_EQ(box.x, plainInk.x0 - 1);
  EXPECT_EQ(box.y, plainInk.y0 - 1);
  // One outline pixel on each side makes the box two pixels wider than the plain ink.
  EXPECT_EQ(box.width, plainInk.Width() + 2);

  int outlinePixels = 0;
  for (int y = 0; y < plain.height; ++y) {
    for (int x = 0; x < plain.width; ++x) {
      bool nearInk = false;
      for (int dy = -1; dy <= 1; ++dy) {
        for (int dx = -1; dx <= 1; ++dx) {
          const int nx = x + dx, ny = y + dy;
          // The range test must come before at(), which does not check. The pixel itself is among
          // the nine, so inked pixels also count as near ink.
          if (nx >= 0 && ny >= 0 && nx < plain.width && ny < plain.height && plain.at(nx, ny) != 0) nearInk = true;
        }
      }
      const uint32_t p = edged.at(x, y);
      // Partly covered pixels, neither 0 nor kWhite in the plain drawing, match none of the three
      // branches and are not checked.
      if (plain.at(x, y) == kWhite) {
        EXPECT_EQ(p, kWhite) << "solid stroke at (" << x << ", " << y << ") covered by the outline";
      } else if (plain.at(x, y) == 0 && nearInk) {
        // Any strength of pure red passes, not just full kRed.
        EXPECT_TRUE((p >> 16) > 0 && (p & 0xFFFF) == 0) << "outline pixel (" << x << ", " << y << ") is " << std::hex << p;
        ++outlinePixels;
      } else if (!nearInk) {
        EXPECT_EQ(p, 0u) << "outline too wide at (" << x << ", " << y << ")";
      }
    }
  }
  // Without this count, a drawing with few or no outline pixels to check could pass unnoticed.
  EXPECT_GT(outlinePixels, 50);

  // The top byte is ignored but counts as non-zero: 0xFF000000 is a black outline.
  Image grey(64, 32, 0x404040);
  // The grey background makes a black outline visible; on the usual 0 it could not be told from
  // untouched pixels.
  font_->DrawShiftJis(grey.canvas(), 4, 4, text, kWhite, 0xFF000000u);
  int black = 0;
  for (uint32_t p : grey.pixels) {
    EXPECT_EQ(p >> 24, 0u);
    black += p == 0;
  }
  EXPECT_GT(black, 50);
}

// Drawing into a small canvas, at any position, gives exactly the matching
// window of the same text drawn whole, and touches nothing outside the canvas.
TEST_F(DefaultFont, ClippedDrawingIsACropOfTheWholeDrawing) {
  std::string text = std::string(kNotice) + "\n" + "\x82\xA0g|";  // two lines, a descender
  constexpr int kOx = 20, kOy = 20;
  Image whole(520, 80);
  font_->DrawShiftJis(whole.canvas(), kOx, kOy, text, kWhite, kRed);
  const lantern_test::Ink wholeInk = InkBox(whole.pixels, whole.width, whole.height);
  // The ink must stay clear of the border, because the comparison below takes everything outside
  // the reference drawing as 0.
  ASSERT_TRUE(wholeInk.x0 > 0 && wholeInk.y0 > 0 && wholeInk.x1 < whole.width && wholeInk.y1 < whole.height)
      << "the reference drawing must fit inside its canvas";

  struct Case {
    int width, height, x, y;
  };
  // These cut the text at each edge, miss it entirely, or put the origin near the limits of int,
  // where careless position arithmetic would overflow.
  const Case cases[] = {
      {100, 10, -8, -5},       {100, 10, 90, 5},          {40, 40, -440, -3},  {64, 16, 0, -16},
      {640, 480, 630, 470},    {8, 8, -3, -3},            {1, 1, 0, 0},        {100, 30, 0, 10},
      {50, 20, INT_MIN, INT_MIN}, {50, 20, INT_MAX, INT_MAX}, {50, 20, INT_MAX - 4, 0}, {50, 20, -2000000000, 3},
  };
  constexpr uint32_t kGuard = 0x00123456;
  constexpr int kBand = 4;
  for (const Case& c : cases) {
    // The canvas sits inside a larger block with a 4-pixel band of kGuard on every side. A 100x10
    // canvas gets a pitch of 108 and starts at index 4 * 108 + 4 = 436, so the pitch also differs
    // from the width.
    const int pitch = c.width + 2 * kBand;
    std::vector<uint32_t> memory(static_cast<std::size_t>(pitch) * (c.height + 2 * kBand), kGuard);
    Canvas canvas{memory.data() + kBand * pitch + kBand, c.width, c.height, pitch};
    // Only the canvas is cleared; the band keeps kGuard, which reveals writes outside the canvas.
    for (int y = 0; y < c.height; ++y) {
      for (int x = 0; x < c.width; ++x) canvas.pixels[static_cast<std::size_t>(y) * pitch + x] = 0;
    }
    font_->DrawShiftJis(canvas, c.x, c.y, text, kWhite, kRed);
    int wrong = 0;
    for (int y = -kBand; y < c.height + kBand; ++y) {
      for (int x = -kBand; x < c.width + kBand; ++x) {
        // Indices are signed because rows and columns in the band above and left of the canvas are
        // negative.
        const uint32_t got = canvas.pixels[static_cast<std::ptrdiff_t>(y) * pitch + x];
        uint32_t want = kGuard;
        if (x >= 0 && y >= 0 && x < c.width && y < c.height) {
          // Maps a canvas pixel to the reference drawing: with the text at (-8, -5), pixel (0, 0)
          // matches (28, 25). The 64-bit arithmetic matters for INT_MIN, where x - c.x does not
          // fit in an int.
          const int64_t wx = int64_t{x} - c.x + kOx, wy = int64_t{y} - c.y + kOy;
          want = (wx >= 0 && wy >= 0 && wx < whole.width && wy < whole.height)
                     ? whole.at(static_cast<int>(wx), static_cast<int>(wy))
                     : 0;
        }
        // Reports only the first difference per canvas, so one shifted drawing does not flood the
        // log.
        if (got != want && wrong++ == 0) {
          ADD_FAILURE() << "canvas " << c.width << "x" << c.height << " at (" << c.x << ", " << c.y
                        << "): first difference at (" << x << ", " << y << "): " << std::hex << got
                        << ", expected " << want;
        }
      }
    }
  }
}

TEST_F(DefaultFont, CachedGlyphsDrawWithoutAllocating) {
  Image image(640, 480);
  font_->DrawShiftJis(image.canvas(), 0, 0, kNotice, kWhite, kRed);  // caches the glyphs
  // The counter covers operator new in the whole program, so nothing else may allocate between the
  // two readings. Direct calls of malloc are not counted.
  const long before = lantern_test::AllocationCount();
  for (int i = 0; i < 10; ++i) font_->DrawShiftJis(image.canvas(), i, i * 20, kNotice, kWhite, i % 2 ? kRed : 0);
  EXPECT_EQ(lantern_test::AllocationCount() - before, 0);
}

bool FileExists(const char* path) {
  std::FILE* f = std::fopen(path, "rb");
  if (f != nullptr) std::fclose(f);
  return f != nullptr;
}

// A face without Japanese glyphs, and no face at all: characters draw as boxes.
TEST(MissingGlyphs, DrawAsBoxes) {
  const char* dejavu = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
  struct Case {
    const char* name;
    std::string path;
  };
  const Case cases[] = {{"DejaVu Sans (no Japanese)", dejavu}, {"no font file", "/nonexistent/font.ttf"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // c.path is a std::string, so this compares the text of the paths, not pointers.
    if (c.path == dejavu && !FileExists(dejavu)) continue;  // a font of the test machines, not a dependency
    std::string error;
    std::shared_ptr<Font> font = Font::Open(c.path, 0, 16, &error);
    EXPECT_FALSE(font->CoversJapanese());
    EXPECT_EQ(font->HasFace(), c.path == dejavu) << error;
    if (!font->HasFace()) {
      EXPECT_FALSE(error.empty());
    }

    Image image(640, 40);
    font->DrawShiftJis(image.canvas(), 0, 0, kNotice, kWhite, 0);
    for (int cell = 0; cell < 29; ++cell) {
      // A frame: its corners are inked, its middle is not.
      const int left = cell * 16 + 1, right = cell * 16 + 14;
      // The frame lies one pixel inside its cell: cell 1 covers columns 16 to 31 and its frame
      // runs from 17 to 30.
      const int top = 1, bottom = font->Ascender() - 1;
      EXPECT_EQ(image.at(left, top), kWhite) << "cell " << cell;
      EXPECT_EQ(image.at(right, bottom), kWhite) << "cell " << cell;
      EXPECT_EQ(image.at(left + 6, (top + bottom) / 2), 0u) << "cell " << cell;
    }
    // Half-width katakana gets a half-width box.
    EXPECT_EQ(font->MeasureShiftJis("\xB1\xB2"), 16);
  }
}

}  // namespace
