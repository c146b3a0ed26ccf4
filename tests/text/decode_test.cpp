// Shift_JIS (code page 932) decoding: the notice, the byte classes, and bad sequences.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "text/text.h"
#include "text_fixtures.h"

namespace {

using lantern::text::ShiftJisDecoder;

// Runs ShiftJisDecoder over one shared table of byte strings and their expected code points. The
// first test decodes each string whole with Decode and compares the result; the second walks every
// non-empty prefix of the same strings with Next, checking only how many bytes each step takes. A
// row added to the table is therefore covered by both tests.
struct DecodeCase {
  const char* name;
  std::string bytes;
  std::u32string expected;
};

// Converts to hex for failure messages.
std::string Hex(const std::u32string& s) {
  std::string out;
  char buf[16];
  for (char32_t c : s) {
    // Even the largest 32-bit value, "U+FFFFFFFF " with its NUL, needs 12 bytes, so buf cannot
    // overflow. The trailing space separates this text from "expected" in the failure message.
    std::snprintf(buf, sizeof buf, "U+%04X ", static_cast<unsigned>(c));
    out += buf;
  }
  return out;
}

const std::vector<DecodeCase>& Cases() {
  // Literals are split, as in "\x82\x20" "B", because a hex escape would otherwise swallow a
  // following hex digit. Rows with an embedded NUL pass their length, or the string would end
  // there.
  static const std::vector<DecodeCase> cases = {
      {"notice: 58 bytes, 29 characters", std::string(lantern_test::kNotice, 58),
       U"プログラマブルシェーダー２．０が使用できない環境のようです"},
      {"ASCII, 0x5C and 0x7E as themselves", "a\\~ Z", U"a\\~ Z"},
      {"single-byte katakana 0xA1-0xDF", "\xA1\xB1\xDD\xDF", U"\uFF61\uFF71\uFF9D\uFF9F"},
      {"lead 0x81, first and last trail", "\x81\x40\x81\xFC", U"\u3000\u25EF"},
      {"lead 0x9F", "\x9F\xFC", U"\u6ECC"},
      {"lead 0xE0", "\xE0\x40", U"\u6F3E"},
      {"lead 0xEA", "\xEA\xA4", U"\u7199"},
      {"NEC special row (0x87)", "\x87\x40", U"\u2460"},
      {"NEC-selected IBM extension (0xED)", "\xED\x40", U"\u7E8A"},
      {"IBM extension (0xFC)", "\xFC\x4B", U"\u9ED1"},
      {"user-defined area (0xF0) to private use", "\xF0\x40", U"\uE000"},
      {"full-width reverse solidus and tilde", "\x81\x5F\x81\x60", U"\uFF3C\uFF5E"},
      {"lone lead byte at the end", "A\x82", U"A\uFFFD"},
      {"lone lead byte 0xFC alone", "\xFC", U"\uFFFD"},
      {"invalid ASCII trail is read again", "\x82\x20" "B", U"\uFFFD B"},
      {"invalid trail 0x7F is read again", "\x82\x7F", U"\uFFFD\u007F"},
      {"invalid non-ASCII trail is taken with its lead", "\x82\xFD" "C", U"\uFFFDC"},
      {"well-formed but unmapped pair", "\x85\x40" "D", U"\uFFFDD"},
      {"single bytes with no mapping", "\x80\xA0\xFD\xFE\xFF", U"\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"embedded NUL after a lead", std::string("\x82\0" "E", 3), std::u32string(U"\uFFFD\0E", 3)},
      {"empty", "", U""},
  };
  return cases;
}

TEST(ShiftJis, DecodesTheTable) {
  // One decoder serves all rows, so state left behind by a row ending in a lone lead byte would
  // spoil the next.
  ShiftJisDecoder decoder;
  ASSERT_TRUE(decoder.HasConverter()) << "glibc's iconv has no CP932 converter";
  for (const DecodeCase& c : Cases()) {
    const std::u32string got = decoder.Decode(c.bytes);
    EXPECT_EQ(got, c.expected) << c.name << ": got " << Hex(got) << "expected " << Hex(c.expected);
  }
}

// Next on an exact-size heap copy (AddressSanitizer sees any read past it):
// every step uses 1 or 2 bytes, never more than are left.
TEST(ShiftJis, NextNeverPassesTheEnd) {
  ShiftJisDecoder decoder;
  for (const DecodeCase& c : Cases()) {
    // Cutting the 58-byte notice at 57 leaves a lone lead byte, where Next may use only 1.
    for (std::size_t cut = 1; cut <= c.bytes.size(); ++cut) {
      std::vector<uint8_t> bytes(c.bytes.begin(), c.bytes.begin() + static_cast<std::ptrdiff_t>(cut));
      std::size_t at = 0;
      while (at < bytes.size()) {
        char32_t cp = 0;
        const std::size_t used = decoder.Next(bytes.data() + at, bytes.size() - at, &cp);
        // A step of 0 would loop forever; the assertion leaves the test instead.
        ASSERT_GE(used, 1u) << c.name;
        ASSERT_LE(used, std::min<std::size_t>(2, bytes.size() - at)) << c.name;
        at += used;
      }
    }
  }
}

}  // namespace
