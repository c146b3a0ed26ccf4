// sjis/shift_jis.h — Shift_JIS (code page 932) to Unicode and to UTF-8.
//
// The only room that includes iconv. Text decodes PrintText's bytes with it,
// the model room the texture paths of Metasequoia documents.
#ifndef LANTERN_SJIS_SHIFT_JIS_H
#define LANTERN_SJIS_SHIFT_JIS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace lantern::sjis {

// What an invalid, truncated or unmapped byte sequence decodes to.
constexpr char32_t kReplacement = 0xFFFD;

// Shift_JIS as code page 932 with its NEC and IBM extensions, decoded one
// character at a time through iconv. Cheap to keep; not thread-safe.
class ShiftJisDecoder {
 public:
  ShiftJisDecoder();
  ~ShiftJisDecoder();
  ShiftJisDecoder(const ShiftJisDecoder&) = delete;
  ShiftJisDecoder& operator=(const ShiftJisDecoder&) = delete;

  // False when iconv has no CP932 converter: then only ASCII decodes and
  // every other character is kReplacement.
  bool HasConverter() const { return converter_ != nullptr; }

  // Decodes the character at the start of `bytes` (size > 0) into *out and
  // returns how many bytes it used (1 or 2, never more than size). A lead byte
  // without a valid trail byte gives kReplacement and uses one byte when the
  // next byte is ASCII (so that byte is read again as itself), two otherwise.
  std::size_t Next(const uint8_t* bytes, std::size_t size, char32_t* out);

  // The whole string; for tests and tools.
  std::u32string Decode(std::string_view bytes);

 private:
  void* converter_ = nullptr;  // an iconv_t
};

// The whole of `bytes` as UTF-8 in `out`. False, with `out` untouched, when a
// character is invalid, truncated or unmapped (or, beyond ASCII, when there is
// no CP932 converter).
bool ToUtf8(std::string_view bytes, std::string& out);

}  // namespace lantern::sjis

#endif  // LANTERN_SJIS_SHIFT_JIS_H
