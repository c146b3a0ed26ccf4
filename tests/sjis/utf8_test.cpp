// Shift_JIS to UTF-8: the same answer as glibc's whole-string CP932 converter,
// refusals included, for well-formed, extended, truncated and unmapped bytes.
#include <iconv.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sjis/shift_jis.h"

namespace {

// iconv's own conversion of the whole string: false when it stops anywhere.
bool IconvUtf8(const std::string& bytes, std::string& out) {
  iconv_t cd = iconv_open("UTF-8", "CP932");
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  std::string buffer(bytes.size() * 4 + 4, '\0');
  char* in = const_cast<char*>(bytes.data());
  std::size_t inLeft = bytes.size();
  char* dst = buffer.data();
  std::size_t outLeft = buffer.size();
  const std::size_t r = iconv(cd, &in, &inLeft, &dst, &outLeft);
  iconv_close(cd);
  if (r == static_cast<std::size_t>(-1) || inLeft != 0) return false;
  out = buffer.substr(0, buffer.size() - outLeft);
  return true;
}

TEST(ShiftJisUtf8, AgreesWithTheWholeStringConverter) {
  const std::vector<std::string> cases = {
      "",
      "textures\\wood.png",
      "\x83\x5C\\a.png",                      // ソ: its trail byte is the backslash
      "\x82\xA0\x82\xA2\x82\xA4",             // あいう
      "\xA1\xB1\xDD\xDF",                     // single-byte katakana
      "\x87\x40\xED\x40\xFC\x4B\xF0\x40",     // NEC row, IBM extensions, user-defined area
      "\x81\x5F\x81\x60",                     // full-width reverse solidus and tilde
      "abc\x82",                              // a lead byte cut off at the end
      "\x82\x20z",                            // a lead byte before ASCII
      "\x85\x40",                             // well-formed but unmapped
      "\x80", "\xA0", "\xFD", "\xFE", "\xFF",  // single bytes with no mapping
      std::string("\x82\0x", 3),              // NUL after a lead byte
  };
  for (const std::string& bytes : cases) {
    std::string want;
    const bool wantOk = IconvUtf8(bytes, want);
    std::string got = "untouched";
    const bool ok = lantern::sjis::ToUtf8(bytes, got);
    EXPECT_EQ(ok, wantOk) << testing::PrintToString(bytes);
    EXPECT_EQ(got, ok ? want : std::string("untouched")) << testing::PrintToString(bytes);
  }
}

TEST(ShiftJisUtf8, EncodesEveryMappedPairAsTheConverterDoes) {
  // Every two-byte sequence with a lead and trail byte, mapped or not.
  int mapped = 0;
  for (int lead = 0x81; lead <= 0xFC; ++lead) {
    if (lead > 0x9F && lead < 0xE0) continue;
    for (int trail = 0x40; trail <= 0xFC; ++trail) {
      if (trail == 0x7F) continue;
      const std::string bytes{static_cast<char>(lead), static_cast<char>(trail)};
      std::string want, got;
      const bool wantOk = IconvUtf8(bytes, want);
      ASSERT_EQ(lantern::sjis::ToUtf8(bytes, got), wantOk) << std::hex << lead << " " << trail;
      if (wantOk) {
        ASSERT_EQ(got, want) << std::hex << lead << " " << trail;
        ++mapped;
      }
    }
  }
  EXPECT_GT(mapped, 7000) << "code page 932 maps over 7,000 two-byte characters";
}

}  // namespace
