// sjis/shift_jis.cpp — Shift_JIS (code page 932) to Unicode, one character at a time.
//
// The byte structure is ours, the mapping is iconv's: we find where a
// character ends (so a bad sequence costs one replacement and decoding goes
// on, never past the end), then let glibc's CP932 converter map exactly that
// character. CP932 is stateless, so characters convert independently.
#include <iconv.h>

#include <cerrno>
#include <utility>

#include "sjis/shift_jis.h"

namespace lantern::sjis {
namespace {

// Lead bytes of two-byte characters: 0x81–0x9F and 0xE0–0xFC.
bool IsLeadByte(uint8_t b) { return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC); }

// Trail bytes: 0x40–0x7E and 0x80–0xFC.
bool IsTrailByte(uint8_t b) { return (b >= 0x40 && b <= 0x7E) || (b >= 0x80 && b <= 0xFC); }

iconv_t AsIconv(void* converter) { return static_cast<iconv_t>(converter); }

void AppendUtf8(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

ShiftJisDecoder::ShiftJisDecoder() {
  iconv_t cd = iconv_open("UTF-32LE", "CP932");
  if (cd != reinterpret_cast<iconv_t>(-1)) converter_ = cd;
}

ShiftJisDecoder::~ShiftJisDecoder() {
  if (converter_ != nullptr) iconv_close(AsIconv(converter_));
}

std::size_t ShiftJisDecoder::Next(const uint8_t* bytes, std::size_t size, char32_t* out) {
  const uint8_t lead = bytes[0];
  // ASCII is the same in CP932 (0x5C and 0x7E included, as glibc maps them).
  if (lead < 0x80) {
    *out = lead;
    return 1;
  }
  std::size_t length = 1;
  if (IsLeadByte(lead)) {
    if (size < 2) {
      *out = kReplacement;  // truncated at the end
      return 1;
    }
    if (!IsTrailByte(bytes[1])) {
      *out = kReplacement;
      // An ASCII byte after a lead byte is read again as itself.
      return bytes[1] < 0x80 ? 1 : 2;
    }
    length = 2;
  }
  *out = kReplacement;
  if (converter_ == nullptr) return length;

  char in[2] = {static_cast<char>(bytes[0]), static_cast<char>(length == 2 ? bytes[1] : 0)};
  unsigned char utf32[8] = {};
  char* inPtr = in;
  char* outPtr = reinterpret_cast<char*>(utf32);
  std::size_t inLeft = length;
  std::size_t outLeft = sizeof utf32;
  iconv(AsIconv(converter_), nullptr, nullptr, nullptr, nullptr);  // reset the state
  const std::size_t result = iconv(AsIconv(converter_), &inPtr, &inLeft, &outPtr, &outLeft);
  // Unmapped (EILSEQ) or anything but exactly one code point: a replacement.
  if (result == static_cast<std::size_t>(-1) || inLeft != 0 || sizeof utf32 - outLeft != 4) return length;
  const char32_t cp = static_cast<char32_t>(utf32[0]) | (static_cast<char32_t>(utf32[1]) << 8) |
                      (static_cast<char32_t>(utf32[2]) << 16) | (static_cast<char32_t>(utf32[3]) << 24);
  if (cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF)) *out = cp;
  return length;
}

std::u32string ShiftJisDecoder::Decode(std::string_view bytes) {
  std::u32string result;
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  std::size_t left = bytes.size();
  while (left > 0) {
    char32_t cp = 0;
    const std::size_t used = Next(p, left, &cp);
    result.push_back(cp);
    p += used;
    left -= used;
  }
  return result;
}

bool ToUtf8(std::string_view bytes, std::string& out) {
  bool ascii = true;
  for (unsigned char c : bytes) ascii = ascii && c < 0x80;
  if (ascii) {
    out.assign(bytes);
    return true;
  }
  // CP932 maps no character to U+FFFD, so a replacement is always a fault.
  ShiftJisDecoder decoder;
  std::string utf8;
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  std::size_t left = bytes.size();
  while (left > 0) {
    char32_t cp = 0;
    const std::size_t used = decoder.Next(p, left, &cp);
    if (cp == kReplacement) return false;
    AppendUtf8(cp, utf8);
    p += used;
    left -= used;
  }
  out = std::move(utf8);
  return true;
}

}  // namespace lantern::sjis
