// model/reader.cpp — the Metasequoia text document reader: lines, tokens, chunks.
//
// Owns ParseDocument. Reads the header, Scene, Material and Object chunks into
// a Document and skips every other chunk by structure: a chunk ends at a line
// whose first non-blank byte is `}`, and a `[size]` payload is skipped by its
// byte count. Strings are found by their quotes, so a Shift_JIS trail byte that
// looks like `}` or `{` inside a name changes nothing. Counts in the file are
// checked against what follows and never size an allocation beyond what the
// remaining bytes could fill. Knows nothing of meshes (see convert.cpp).
#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>

#include "log/notes.h"
#include "model/model.h"
#include "model/model_internal.h"

namespace lantern::model {
namespace {

// Turns the bytes of a document into a Document in one forward pass. Cursor hands out lines and
// jumps over binary payloads, Tokens takes one line apart, and Parser has a method per kind of
// chunk. These methods share one cursor: each is entered with its opening line already read and
// returns with its closing line consumed. Refusals travel as ParseError up to ParseDocument, which
// gives nullptr, while repairable details are noted and reading goes on. Faces are checked against
// vertices only when their object closes. The assertion holds because vertex bytes are copied
// straight into floats.
static_assert(std::endian::native == std::endian::little, "BVertex floats are read as stored");

// >>cursor

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Folds only ASCII letters and ignores the locale, so bytes of 0x80 and above must match exactly.
bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Walks the file line by line; never reads past the end.
class Cursor {
 public:
  // Keeps a view, not a copy: the bytes must outlive the cursor and every line or payload view it
  // gives out.
  explicit Cursor(std::string_view bytes) : bytes_(bytes) {}

  // The next line without its line break (LF or CR LF); false at the end.
  bool Next(std::string_view& line) {
    // A last line without a line break is still returned, and a file ending in a line break gives
    // no extra empty line after it.
    if (pos_ >= bytes_.size()) return false;
    const char* start = bytes_.data() + pos_;
    std::size_t left = bytes_.size() - pos_;
    const void* lf = std::memchr(start, '\n', left);
    std::size_t length = lf != nullptr ? static_cast<std::size_t>(static_cast<const char*>(lf) - start) : left;
    pos_ += length + (lf != nullptr ? 1 : 0);
    // pos_ has already moved by the full length, so dropping the CR shortens only the view and the
    // next line still starts in the right place.
    if (length > 0 && start[length - 1] == '\r') --length;
    line = std::string_view(start, length);
    ++line_;
    return true;
  }

  // Skips a binary payload that starts right after the current line.
  void SkipPayload(std::size_t size, std::string_view what) {
    // Compared with what is left instead of adding size to pos_, so an enormous declared size
    // cannot wrap round and pass. pos_ never exceeds the file's size, so the subtraction cannot
    // wrap either.
    if (size > bytes_.size() - pos_) {
      throw ParseError(line_, std::string(what) + ": binary block of " + std::to_string(size) +
                                  " bytes runs past the end of the file");
    }
    // Line numbers keep counting the payload's line breaks, as a text editor does.
    line_ += static_cast<uint32_t>(std::count(bytes_.data() + pos_, bytes_.data() + pos_ + size, '\n'));
    // The next line starts at the first byte after the payload. If a line break follows the
    // payload, Next gives an empty line there, which the chunk loops pass over.
    pos_ += size;
  }

  // Looks at the bytes after the current line without moving; SkipPayload must follow, or they
  // would be read as lines. substr shortens the view at the end of the file, so the caller checks
  // the size against Remaining first.
  std::string_view Payload(std::size_t size) const { return bytes_.substr(pos_, size); }

  std::size_t Remaining() const { return bytes_.size() - pos_; }
  uint32_t line() const { return line_; }

 private:
  std::string_view bytes_;
  std::size_t pos_ = 0;
  uint32_t line_ = 0;
};

// Tokens of one line: words, numbers, quoted strings, parentheses.
class Tokens {
 public:
  // Parser passes the trimmed line and its number; the number is kept only for messages.
  Tokens(std::string_view text, uint32_t line) : s_(text), line_(line) {}

  void SkipBlanks() {
    while (i_ < s_.size() && IsBlank(s_[i_])) ++i_;
  }
  bool AtEnd() {
    SkipBlanks();
    return i_ >= s_.size();
  }
  // Gives a zero byte at the end of the line, so Accept of a real character simply fails there
  // without a separate end test.
  char Peek() {
    SkipBlanks();
    return i_ < s_.size() ? s_[i_] : '\0';
  }
  bool Accept(char c) {
    if (Peek() != c) return false;
    ++i_;
    return true;
  }
  void Expect(char c, std::string_view where) {
    if (!Accept(c)) Fail(std::string(where) + ": expected '" + c + "'");
  }

  // A keyword: a run of bytes up to a blank, a bracket or a quote.
  std::string_view Word() {
    SkipBlanks();
    std::size_t start = i_;
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (IsBlank(c) || c == '(' || c == ')' || c == '{' || c == '}' || c == '[' || c == ']' || c == '"') break;
      ++i_;
    }
    // Empty when the line is used up or the next byte is a bracket or a quote. Callers that loop
    // over attributes must refuse an empty word, since nothing was consumed. The view points into
    // the file's bytes.
    return s_.substr(start, i_ - start);
  }

  // Tries the fast path, then the general parser. False means no number starts here, with nothing
  // but blanks consumed, so a caller's loop can stop and look for ')'. A number that is there but
  // cannot be held refuses the whole file instead.
  bool TryFloat(float& value) {
    SkipBlanks();
    const char* first = s_.data() + i_;
    const char* last = s_.data() + s_.size();
    // from_chars does not accept a leading '+', so it is stepped over here.
    if (first < last && *first == '+') ++first;
    if (FastDecimal(first, last, value)) return true;
    auto [ptr, ec] = std::from_chars(first, last, value);
    if (ec == std::errc::result_out_of_range) {
      // Too small for a float reads as zero; too large is refused.
      double wide = 0;
      // The range error does not say which way the value went, so it is read again as a double.
      // 1e-50 comes out below 1 and becomes 0; 1e50 comes out above 1 and is refused.
      auto r = std::from_chars(first, last, wide);
      if (r.ec != std::errc() || std::fabs(wide) > 1.0) Fail("number out of range");
      value = 0;
      ptr = r.ptr;
      ec = std::errc();
    }
    if (ec != std::errc() || ptr == first) return false;
    // from_chars also accepts the words for infinity and not-a-number, which must not reach the
    // coordinates.
    if (!std::isfinite(value)) Fail("number is not finite");
    i_ = static_cast<std::size_t>(ptr - s_.data());
    return true;
  }
  // The common spelling "-12.345" (at most 18 digits, no exponent) without
  // the general parser: the digits as an exact integer divided by an exact
  // power of ten. Anything else goes to from_chars.
  bool FastDecimal(const char* first, const char* last, float& value) {
    // Indexed by the count of fraction digits, which the 18-digit limit below keeps within 0 to
    // 18. Each of these powers is exact in a double.
    static constexpr double kPowers[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,
                                         1e10, 1e11, 1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18};
    const char* p = first;
    bool negative = p < last && *p == '-';
    if (negative) ++p;
    uint64_t mantissa = 0;
    int digits = 0, fraction = 0;
    const char* start = p;
    while (p < last && *p >= '0' && *p <= '9') {
      mantissa = mantissa * 10 + static_cast<uint64_t>(*p++ - '0');
      ++digits;
    }
    if (p < last && *p == '.') {
      ++p;
      while (p < last && *p >= '0' && *p <= '9') {
        mantissa = mantissa * 10 + static_cast<uint64_t>(*p++ - '0');
        ++digits;
        ++fraction;
      }
    }
    // Also turns away a lone '.' and the empty string. With more than 18 digits the mantissa may
    // have wrapped, but it is discarded here before use; 18 digits stay below 10^18, which fits in
    // 64 bits.
    if (p == start || digits == 0 || digits > 18) return false;
    // Without this, "1e5" would be taken as 1 and leave "e5" behind to be misread as the next
    // token. A false return leaves i_ alone, so from_chars starts again from the first digit.
    if (p < last && (*p == 'e' || *p == 'E' || *p == 'x' || *p == 'X' || (*p >= 'a' && *p <= 'z'))) return false;
    // For "-12.345" the mantissa is 12345 and fraction is 3: 12345 / 1000 gives 12.345, then the
    // sign is applied.
    double v = static_cast<double>(mantissa) / kPowers[fraction];
    value = static_cast<float>(negative ? -v : v);
    i_ = static_cast<std::size_t>(p - s_.data());
    return true;
  }

  float Float(std::string_view what) {
    float value = 0;
    if (!TryFloat(value)) Fail(std::string(what) + ": expected a number");
    return value;
  }

  // Like TryFloat, returns false without consuming the number, so V() and COL() can loop until it
  // fails and then demand ')'. An integer too large for 64 bits refuses the file.
  bool TryInt(int64_t& value) {
    SkipBlanks();
    const char* first = s_.data() + i_;
    const char* last = s_.data() + s_.size();
    if (first < last && *first == '+') ++first;
    auto [ptr, ec] = std::from_chars(first, last, value);
    if (ec == std::errc::result_out_of_range) Fail("integer out of range");
    if (ec != std::errc() || ptr == first) return false;
    // "1.0" where an integer belongs is read as its integer part only when the
    // fraction is zero; anything else is an error.
    if (ptr < last && *ptr == '.') {
      const char* p = ptr + 1;
      while (p < last && *p == '0') ++p;
      // "2.00" and "2." both read as 2 and are consumed whole. "2.5" returns false with the
      // position still before the 2, so the caller reports it rather than rounding.
      if (p < last && *p >= '0' && *p <= '9') return false;
      ptr = p;
    }
    i_ = static_cast<std::size_t>(ptr - s_.data());
    return true;
  }
  int64_t Int(std::string_view what) {
    int64_t value = 0;
    if (!TryInt(value)) Fail(std::string(what) + ": expected an integer");
    return value;
  }
  // Both bounds are inclusive and must themselves fit an int, because the cast at the end relies
  // on the check alone.
  int IntIn(std::string_view what, int64_t low, int64_t high) {
    int64_t value = Int(what);
    if (value < low || value > high) {
      Fail(std::string(what) + ": " + std::to_string(value) + " is out of range");
    }
    return static_cast<int>(value);
  }

  // A quoted string: the bytes between the quotes, with no escapes.
  std::string String(std::string_view what) {
    if (!Accept('"')) Fail(std::string(what) + ": expected a quoted string");
    // Searching for the byte is enough even in Shift_JIS: trail bytes there start at 0x40, above
    // the quote's 0x22, so the first quote found is the closing one.
    std::size_t end = s_.find('"', i_);
    if (end == std::string_view::npos) Fail(std::string(what) + ": string has no closing quote");
    std::string value(s_.substr(i_, end - i_));
    i_ = end + 1;
    return value;
  }

  // Skips to just past the ')' closing the current group, minding strings.
  void SkipGroup(std::string_view what) {
    // Call it after the '(' has been taken. The first ')' outside a string ends the group, with no
    // nesting, and is consumed, so the caller must not expect it again.
    while (i_ < s_.size()) {
      char c = s_[i_++];
      if (c == ')') return;
      if (c == '"') {
        std::size_t end = s_.find('"', i_);
        if (end == std::string_view::npos) break;
        i_ = end + 1;
      }
    }
    Fail(std::string(what) + ": missing ')'");
  }

  // Does not return: the exception abandons the whole document, so callers need no error path
  // after it. For damage that should cost only one detail or one face, use Parser's Note or
  // BadFace.
  [[noreturn]] void Fail(const std::string& what) const { throw ParseError(line_, what); }

  uint32_t line() const { return line_; }

 private:
  std::string_view s_;
  std::size_t i_ = 0;
  uint32_t line_;
};

// OpensBlock, ClosesBlock and PayloadSize test only the outermost bytes, so lines have to pass
// through here first. No Shift_JIS trail byte equals a blank or a tab, so no character is cut in
// half.
std::string_view TrimBlanks(std::string_view s) {
  std::size_t a = 0, b = s.size();
  while (a < b && IsBlank(s[a])) ++a;
  while (b > a && IsBlank(s[b - 1])) --b;
  return s.substr(a, b - a);
}

bool OpensBlock(std::string_view trimmed) { return !trimmed.empty() && trimmed.back() == '{'; }
bool ClosesBlock(std::string_view trimmed) { return !trimmed.empty() && trimmed.front() == '}'; }

// The size of a trailing "[size]", or -1 when the line has none.
int64_t PayloadSize(std::string_view trimmed, uint32_t line) {
  // Only the end of the line counts, so brackets inside a name or before other text are not taken
  // for a size.
  if (trimmed.empty() || trimmed.back() != ']') return -1;
  std::size_t open = trimmed.rfind('[');
  if (open == std::string_view::npos) return -1;
  // For "Vector 3 [36]" the '[' is at 9 of 13 bytes, so 13 - 9 - 2 = 2 bytes are taken: "36".
  std::string_view digits = trimmed.substr(open + 1, trimmed.size() - open - 2);
  uint64_t size = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), size);
  // The whole text between the brackets must be digits. Guessing at a damaged size would lose the
  // place in the file, so it is refused.
  if (ec != std::errc() || ptr != digits.data() + digits.size() || digits.empty()) {
    throw ParseError(line, "binary block size '" + std::string(digits) + "' is not a number");
  }
  // Keeps the result non-negative after the cast, so that -1 can only mean that no size was given.
  if (size > static_cast<uint64_t>(INT64_MAX)) throw ParseError(line, "binary block size is too large");
  return static_cast<int64_t>(size);
}

// >>parser

class Parser {
 public:
  // Holds references to the document, the name and the notes and a view of the bytes; all of them
  // must outlive the parser.
  Parser(std::string_view bytes, Document& doc, const std::string& name, log::Notes& notes)
      : cursor_(bytes), doc_(doc), name_(name), notes_(notes) {}

  void Run() {
    ReadHeader();
    std::string_view line;
    while (cursor_.Next(line)) {
      std::string_view trimmed = TrimBlanks(line);
      if (trimmed.empty()) continue;
      // Each chunk reader consumes its own closing brace, so one that turns up here belongs to
      // nothing.
      if (ClosesBlock(trimmed)) throw ParseError(cursor_.line(), "'}' without an open chunk");
      Tokens t(trimmed, cursor_.line());
      std::string_view word = t.Word();
      // Reading stops here and whatever follows is ignored. Keywords at this level match in any
      // case, while those inside chunks and in the header must match exactly.
      if (EqualsNoCase(word, "Eof")) return;
      if (EqualsNoCase(word, "CodePage")) {
        std::string_view value = t.Word();
        doc_.utf8 = EqualsNoCase(value, "utf8") || value == "65001";
        // An unknown code page is not fatal: utf8 is already false, so names keep their bytes and
        // are treated as Shift_JIS.
        if (!doc_.utf8 && value != "932") {
          notes_.Warning(Where(t.line()),
                         "code page '" + std::string(value) + "' is not known; names are read as Shift_JIS");
        }
      } else if (EqualsNoCase(word, "Scene")) {
        ReadScene(t);
      } else if (EqualsNoCase(word, "Material")) {
        ReadMaterials(t);
      } else if (EqualsNoCase(word, "Object")) {
        ReadObject(t);
      } else if (EqualsNoCase(word, "IncludeXml")) {
        doc_.includeXml = t.String("IncludeXml");
      } else {
        // Only the presence of the chunk is recorded; its body still has to be skipped, or its
        // lines would be read as top-level chunks.
        if (EqualsNoCase(word, "TrialNoise")) doc_.trialNoise = true;
        SkipChunk(trimmed, word);
      }
    }
    throw ParseError(cursor_.line(), "no Eof line: the file is truncated");
  }

 private:
  std::string Where(uint32_t line) const { return name_ + ":" + std::to_string(line); }

  void ReadHeader() {
    std::string_view line;
    if (!cursor_.Next(line) || TrimBlanks(line) != "Metasequoia Document") {
      throw ParseError(1, "not a Metasequoia document (line 1 is not \"Metasequoia Document\")");
    }
    if (!cursor_.Next(line)) throw ParseError(2, "no format line: the file is truncated");
    // The line number is given as 2 directly because the header is always the first two lines.
    Tokens t(TrimBlanks(line), 2);
    std::string_view format = t.Word();
    std::string_view kind = t.Word();
    std::string_view ver = t.Word();
    if (format != "Format" || ver != "Ver") {
      throw ParseError(2, "format line is not \"Format Text Ver x.y\"");
    }
    if (kind == "Compress") throw ParseError(2, "compressed documents are not supported");
    if (kind != "Text") throw ParseError(2, "format '" + std::string(kind) + "' is not known");
    std::string_view version = t.Word();
    std::size_t dot = version.find('.');
    int major = -1, minor = -1;
    // major stays at -1 unless both sides of the dot are numbers to their last digit. "1.0" gives
    // 1 and 0; "1" has no dot and "1.x" fails on the right, so both are refused below.
    if (dot != std::string_view::npos) {
      auto r1 = std::from_chars(version.data(), version.data() + dot, major);
      auto r2 = std::from_chars(version.data() + dot + 1, version.data() + version.size(), minor);
      if (r1.ec != std::errc() || r1.ptr != version.data() + dot || r2.ec != std::errc() ||
          r2.ptr != version.data() + version.size()) {
        major = -1;
      }
    }
    if (major < 0) throw ParseError(2, "version '" + std::string(version) + "' is not a number");
    if (major != 1) throw ParseError(2, "version " + std::string(version) + " is not supported");
    // A newer minor version is read on, because unknown chunks and attributes are skipped by their
    // structure. A different major version was refused above.
    if (minor > 2) {
      notes_.Warning(Where(2), "version " + std::string(version) + " is newer than 1.2; reading it as 1.2");
    }
    doc_.versionMajor = major;
    doc_.versionMinor = minor;
  }

  [[noreturn]] void Truncated(std::string_view chunk, uint32_t opened) {
    throw ParseError(cursor_.line(), "the file ends inside " + std::string(chunk) + " (opened at line " +
                                         std::to_string(opened) + ")");
  }

  // Skips a chunk whose first line is `trimmed`: one line, a `{ }` block with
  // any nesting, or a `[size]` payload.
  void SkipChunk(std::string_view trimmed, std::string_view name) {
    // Kept because the cursor moves on while the block is skipped, and a truncation message should
    // name the line where the chunk began.
    uint32_t opened = cursor_.line();
    int64_t payload = PayloadSize(trimmed, opened);
    if (payload >= 0) {
      cursor_.SkipPayload(static_cast<std::size_t>(payload), name);
      return;
    }
    // Neither a size nor an opening brace: the chunk was this one line, and it is already
    // consumed.
    if (!OpensBlock(trimmed)) return;
    std::string chunk(name);
    int64_t depth = 1;
    std::string_view line;
    // Only the first and last bytes of each line count. With "a {", "b {", "}", "}" the depth goes
    // 1, 2, 1, 0, and the loop ends with the last brace consumed.
    while (depth > 0) {
      if (!cursor_.Next(line)) Truncated(chunk, opened);
      std::string_view inner = TrimBlanks(line);
      if (ClosesBlock(inner)) {
        --depth;
      } else if (OpensBlock(inner)) {
        ++depth;
      } else {
        // Payloads inside a block must be jumped over by size, since their bytes may contain line
        // breaks and braces that would upset the depth.
        int64_t size = PayloadSize(inner, cursor_.line());
        if (size >= 0) cursor_.SkipPayload(static_cast<std::size_t>(size), chunk);
      }
    }
  }

  // Reads `count` numbers into `out`; the count must match the values given.
  void Numbers(Tokens& t, float* out, int count, std::string_view what) {
    for (int i = 0; i < count; ++i) out[i] = t.Float(what);
  }

  // The count before `{` of a list chunk, capped by what the file can hold
  // (every entry takes at least `minBytes`), for reserving.
  std::size_t ListCount(Tokens& t, std::string_view what, std::size_t minBytes, int64_t& declared) {
    declared = t.Int(what);
    if (declared < 0) t.Fail(std::string(what) + ": count " + std::to_string(declared) + " is negative");
    if (!t.Accept('{')) t.Fail(std::string(what) + ": expected '{'");
    // Only a hint for reserve, so a false count costs no memory: a declared 1000000000 with 600
    // bytes left and 6 bytes per entry reserves 100. The true count comes back through `declared`
    // for the checks.
    return std::min<std::size_t>(static_cast<std::size_t>(declared), cursor_.Remaining() / minBytes);
  }

  // In practice catches lists that are too short; the reading loops refuse an extra entry as soon
  // as they meet it.
  void CheckCount(std::string_view what, int64_t declared, std::size_t actual, uint32_t line) {
    if (static_cast<int64_t>(actual) != declared) {
      throw ParseError(line, std::string(what) + " chunk declares " + std::to_string(declared) + " but lists " +
                                 std::to_string(actual));
    }
  }

  // >>scene

  void ReadScene(Tokens& t) {
    uint32_t opened = t.line();
    t.Expect('{', "Scene");
    DocScene& s = doc_.scene;
    s.present = true;
    std::string_view line;
    for (;;) {
      // The chunk loops share this shape: running out of lines is a truncation, blank lines are
      // passed over, and a line starting with '}' ends the chunk.
      if (!cursor_.Next(line)) Truncated("Scene", opened);
      std::string_view trimmed = TrimBlanks(line);
      if (trimmed.empty()) continue;
      if (ClosesBlock(trimmed)) return;
      Tokens v(trimmed, cursor_.line());
      std::string_view key = v.Word();
      if (key == "pos") {
        Numbers(v, s.pos, 3, "pos");
      } else if (key == "lookat") {
        Numbers(v, s.lookat, 3, "lookat");
      } else if (key == "head") {
        s.head = v.Float("head");
      } else if (key == "pich") {
        s.pich = v.Float("pich");
      } else if (key == "bank") {
        s.bank = v.Float("bank");
      } else if (key == "ortho") {
        s.ortho = static_cast<int>(v.Int("ortho"));
      } else if (key == "zoom2") {
        s.zoom2 = v.Float("zoom2");
      } else if (key == "amb") {
        Numbers(v, s.amb, 3, "amb");
      } else {
        // An unknown entry may open a block of its own; skipping it whole keeps its closing brace
        // from ending the Scene early.
        SkipChunk(trimmed, key);
      }
    }
  }

  // >>materials

  void ReadMaterials(Tokens& t) {
    uint32_t opened = t.line();
    // Faces name materials by their index in one list, so a second list would make those numbers
    // ambiguous.
    if (doc_.hasMaterialChunk) t.Fail("a second Material chunk");
    doc_.hasMaterialChunk = true;
    int64_t declared = 0;
    // ListCount sets `declared` as well as giving the capped size, so it must run before the loop
    // uses it.
    doc_.materials.reserve(ListCount(t, "Material", 3, declared));
    std::string_view line;
    for (;;) {
      if (!cursor_.Next(line)) Truncated("Material", opened);
      std::string_view trimmed = TrimBlanks(line);
      if (trimmed.empty()) continue;
      if (ClosesBlock(trimmed)) break;
      // Tested before the entry is parsed, so the list never grows past its declared count.
      if (static_cast<int64_t>(doc_.materials.size()) >= declared) {
        throw ParseError(cursor_.line(), "Material chunk declares " + std::to_string(declared) +
                                             " but lists more");
      }
      Tokens m(trimmed, cursor_.line());
      doc_.materials.push_back(ReadMaterial(m));
    }
    CheckCount("Material", declared, doc_.materials.size(), cursor_.line());
  }

  DocMaterial ReadMaterial(Tokens& t) {
    DocMaterial m;
    m.line = t.line();
    m.name = t.String("material name");
    // Attributes are accepted in any order, and one given twice keeps the last value. Those not
    // given keep DocMaterial's defaults.
    while (!t.AtEnd()) {
      std::string key(t.Word());
      if (key.empty()) t.Fail("material attribute expected");
      t.Expect('(', key);
      if (key == "shader") {
        // The range only guards the conversion to int: numbers past 4 are stored as read, so
        // whoever uses the value must handle ones that Shading does not name.
        m.shader = t.IntIn(key, 0, 1000);
      } else if (key == "vcol") {
        m.vcol = t.Int(key) != 0;
      } else if (key == "dbls") {
        m.dbls = t.Int(key) != 0;
      } else if (key == "uid") {
        m.uid = t.Int(key);
      } else if (key == "col") {
        Numbers(t, m.col, 4, key);
      } else if (key == "dif") {
        m.dif = t.Float(key);
      } else if (key == "amb") {
        m.amb = t.Float(key);
      } else if (key == "emi") {
        m.emi = t.Float(key);
      } else if (key == "spc") {
        m.spc = t.Float(key);
      } else if (key == "power") {
        m.power = t.Float(key);
      } else if (key == "amb_col") {
        Numbers(t, m.ambCol, 3, key);
        // The flag tells a colour the file gave from the default of 1 1 1, which could also be
        // written out.
        m.hasAmbCol = true;
      } else if (key == "emi_col") {
        Numbers(t, m.emiCol, 3, key);
        m.hasEmiCol = true;
      } else if (key == "spc_col") {
        Numbers(t, m.spcCol, 3, key);
        m.hasSpcCol = true;
      } else if (key == "reflect") {
        m.reflect = t.Float(key);
      } else if (key == "refract") {
        m.refract = t.Float(key);
      } else if (key == "tex") {
        m.tex = t.String(key);
      } else if (key == "aplane") {
        m.aplane = t.String(key);
      } else if (key == "bump") {
        m.bump = t.String(key);
      } else if (key == "proj_type") {
        m.projType = t.IntIn(key, 0, 1000);
      } else if (key == "proj_pos") {
        Numbers(t, m.projPos, 3, key);
      } else if (key == "proj_scale") {
        Numbers(t, m.projScale, 3, key);
      } else if (key == "proj_angle") {
        Numbers(t, m.projAngle, 3, key);
      } else {
        t.SkipGroup(key);  // an attribute of a newer editor
        // SkipGroup has already taken the ')', so the Expect below must be passed over.
        continue;
      }
      t.Expect(')', key);
    }
    return m;
  }

  // >>objects

  void ReadObject(Tokens& t) {
    uint32_t opened = t.line();
    // The reference stays valid only while no other object is appended; nothing called from here
    // does that.
    DocObject& o = doc_.objects.emplace_back();
    o.line = opened;
    o.name = t.String("Object name");
    t.Expect('{', "Object");
    bool haveVertices = false;
    std::string_view line;
    for (;;) {
      if (!cursor_.Next(line)) Truncated("Object", opened);
      std::string_view trimmed = TrimBlanks(line);
      if (trimmed.empty()) continue;
      if (ClosesBlock(trimmed)) break;
      Tokens v(trimmed, cursor_.line());
      std::string_view key = v.Word();
      if (key == "vertex" || key == "BVertex") {
        // Corners index a single vertex list, so a second one in either form, text or binary, is
        // refused instead of appended.
        if (haveVertices) v.Fail("a second vertex list in one object");
        haveVertices = true;
        if (key == "vertex") {
          ReadVertices(v, o);
        } else {
          ReadBinaryVertices(v, o);
        }
      } else if (key == "face") {
        if (!o.faces.empty()) v.Fail("a second face list in one object");
        ReadFaces(v, o);
      } else if (key == "uid") {
        o.uid = v.Int(key);
      } else if (key == "depth") {
        o.depth = v.IntIn(key, 0, 1 << 20);
      } else if (key == "scale") {
        Numbers(v, o.scale, 3, key);
      } else if (key == "rotation") {
        Numbers(v, o.rotation, 3, key);
      } else if (key == "translation") {
        Numbers(v, o.translation, 3, key);
      } else if (key == "patch") {
        o.patch = v.IntIn(key, 0, 1000);
      } else if (key == "segment") {
        o.segment = v.IntIn(key, 0, 1 << 20);
      } else if (key == "visible") {
        o.visible = v.IntIn(key, 0, 1 << 20);
      } else if (key == "locking") {
        o.locking = v.IntIn(key, 0, 1 << 20);
      } else if (key == "shading") {
        o.shading = v.IntIn(key, 0, 1000);
      } else if (key == "facet") {
        o.facet = v.Float(key);
      } else if (key == "color") {
        Numbers(v, o.color, 3, key);
      } else if (key == "mirror") {
        o.mirror = v.IntIn(key, 0, 2);
      } else if (key == "mirror_axis") {
        o.mirrorAxis = v.IntIn(key, 0, 0xFFFF);
      } else if (key == "mirror_dis") {
        o.mirrorDis = v.Float(key);
      } else if (key == "lathe") {
        o.lathe = v.IntIn(key, 0, 1000);
      } else if (key == "lathe_axis") {
        o.latheAxis = v.IntIn(key, 0, 1000);
      } else if (key == "lathe_seg") {
        o.latheSeg = v.IntIn(key, 0, 1 << 20);
      } else {
        // folding, patchtri, normal_weight, color_type, vertexattr and
        // anything newer: not needed to draw the object.
        SkipChunk(trimmed, key);
      }
    }
    // Done only now because the face list may stand before the vertex list; until the object
    // closes, the vertex count is not known. It also resets the per-object bad-face state, so it
    // must run for every object.
    DropBadFaces(o);
  }

  void ReadVertices(Tokens& t, DocObject& o) {
    uint32_t opened = t.line();
    int64_t declared = 0;
    // The cap counts vertices, while the vector holds three floats for each.
    o.positions.reserve(ListCount(t, "vertex", 6, declared) * 3);
    std::string_view line;
    for (;;) {
      if (!cursor_.Next(line)) Truncated("vertex", opened);
      std::string_view trimmed = TrimBlanks(line);
      if (trimmed.empty()) continue;
      if (ClosesBlock(trimmed)) break;
      if (static_cast<int64_t>(o.positions.size() / 3) >= declared) {
        throw ParseError(cursor_.line(), "vertex chunk declares " + std::to_string(declared) + " but lists more");
      }
      Tokens v(trimmed, cursor_.line());
      float p[3];
      Numbers(v, p, 3, "vertex");
      o.positions.insert(o.positions.end(), p, p + 3);
    }
    CheckCount("vertex", declared, o.positions.size() / 3, cursor_.line());
  }

  void ReadBinaryVertices(Tokens& t, DocObject& o) {
    uint32_t opened = t.line();
    int64_t declared = 0;
    // The returned cap is not needed: positions are sized from Vector's own count once that has
    // been checked.
    ListCount(t, "BVertex", 12, declared);
    o.binaryVertices = true;
    bool haveVector = false;
    std::string_view line;
    for (;;) {
      if (!cursor_.Next(line)) Truncated("BVertex", opened);
      std::string_view trimmed = TrimBlanks(line);
      if (trimmed.empty()) continue;
      if (ClosesBlock(trimmed)) break;
      Tokens v(trimmed, cursor_.line());
      std::string_view key = v.Word();
      if (key != "Vector") {
        SkipChunk(trimmed, key);  // weit, color
        continue;
      }
      if (haveVector) v.Fail("a second Vector block");
      haveVector = true;
      int64_t count = v.Int("Vector");
      int64_t size = PayloadSize(trimmed, cursor_.line());
      // Bounding the count by the remaining bytes first keeps the count * 12 below from
      // overflowing, and keeps the resize within what the file can fill.
      if (count < 0 || static_cast<uint64_t>(count) > cursor_.Remaining() / 12) {
        v.Fail("Vector of " + std::to_string(count) + " vertices cannot fit in the rest of the file");
      }
      if (count != declared) v.Fail("Vector holds " + std::to_string(count) + " vertices, BVertex declares " +
                                    std::to_string(declared));
      // A vertex is three 4-byte floats, so 3 vertices need exactly [36]. A missing size is -1 and
      // is refused here too.
      if (size < 0 || size != count * 12) {
        v.Fail("Vector of " + std::to_string(count) + " vertices needs a [" + std::to_string(count * 12) + "] block");
      }
      if (static_cast<uint64_t>(size) > cursor_.Remaining()) {
        v.Fail("Vector: binary block of " + std::to_string(size) + " bytes runs past the end of the file");
      }
      // The payload is copied before the cursor moves over it. It may start at an address not
      // aligned for floats, which memcpy tolerates and a pointer cast would not.
      std::string_view payload = cursor_.Payload(static_cast<std::size_t>(size));
      o.positions.resize(static_cast<std::size_t>(count) * 3);
      std::memcpy(o.positions.data(), payload.data(), payload.size());
      // Text numbers are tested in TryFloat; raw bytes bypass that and can hold any bit pattern,
      // so they are tested here.
      for (float f : o.positions) {
        if (!std::isfinite(f)) v.Fail("Vector: a coordinate is not a finite number");
      }
      cursor_.SkipPayload(payload.size(), "Vector");
    }
    // An empty BVertex may leave the Vector block out, since there is nothing to read.
    if (!haveVector && declared != 0) throw ParseError(cursor_.line(), "BVertex has no Vector block");
  }

  // >>faces

  // Reads the numbers of one face attribute group up to ')'.
  void GroupFloats(Tokens& t, std::string_view key, std::vector<float>& out) {
    out.clear();
    float value;
    while (t.TryFloat(value)) out.push_back(value);
    // TryFloat stops at the first thing that is no number. If that is not ')', the group holds
    // something unreadable and the file is refused.
    t.Expect(')', key);
  }

  void ReadFaces(Tokens& t, DocObject& o) {
    uint32_t opened = t.line();
    int64_t declared = 0;
    std::size_t cap = ListCount(t, "face", 8, declared);
    o.faces.reserve(cap);
    // Assumes about three corners a face; faces with more only make the vector grow.
    o.corners.reserve(cap * 3);
    std::string_view line;
    std::vector<float> scratch;
    for (;;) {
      if (!cursor_.Next(line)) Truncated("face", opened);
      std::string_view trimmed = TrimBlanks(line);
      if (trimmed.empty()) continue;
      if (ClosesBlock(trimmed)) break;
      if (static_cast<int64_t>(o.faces.size()) >= declared) {
        throw ParseError(cursor_.line(), "face chunk declares " + std::to_string(declared) + " but lists more");
      }
      Tokens f(trimmed, cursor_.line());
      ReadFace(f, o, scratch);
    }
    CheckCount("face", declared, o.faces.size(), cursor_.line());
  }

  void ReadFace(Tokens& t, DocObject& o, std::vector<float>& scratch) {
    DocFace face;
    face.line = t.line();
    int64_t k = t.Int("face corner count");
    // Taken before V() is read, so the face's corners run from here. All faces of the object share
    // the one corner array.
    face.first = static_cast<uint32_t>(o.corners.size());
    bool haveV = false;
    std::size_t vCount = 0;
    while (!t.AtEnd()) {
      std::string_view key = t.Word();
      if (key.empty()) t.Fail("face attribute expected");
      t.Expect('(', key);
      if (key == "V") {
        if (haveV) t.Fail("a second V()");
        haveV = true;
        int64_t index;
        while (t.TryInt(index)) {
          // An index that does not fit becomes UINT32_MAX instead of wrapping to a valid-looking
          // vertex, so that DropBadFaces finds it and reports it as out of range.
          o.corners.push_back(index < 0 || index > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(index));
        }
        t.Expect(')', key);
        vCount = o.corners.size() - face.first;
      } else if (key == "M") {
        int64_t m = t.Int(key);
        // Likewise, a material number out of range becomes INT32_MAX and not some real material's
        // index. -1 is kept as it is.
        face.material = m < -1 || m > INT32_MAX ? INT32_MAX : static_cast<int32_t>(m);
        face.hasMaterial = true;
        t.Expect(')', key);
      } else if (key == "UV") {
        GroupFloats(t, key, scratch);
        // Only set aside for now: UV() may stand before V() on the line, so its length cannot be
        // judged until the whole line is read.
        pendingUV_.assign(scratch.begin(), scratch.end());
        face.hasUV = true;
      } else if (key == "COL") {
        // Each value is cut to its low 32 bits, so 4294967295 and -1 both store 0xFFFFFFFF.
        pendingCOL_.clear();
        int64_t c;
        while (t.TryInt(c)) pendingCOL_.push_back(static_cast<uint32_t>(c));
        t.Expect(')', key);
        face.hasCOL = true;
      } else if (key == "N") {
        GroupFloats(t, key, scratch);
        pendingN_.assign(scratch.begin(), scratch.end());
        face.hasN = true;
      } else {
        t.SkipGroup(key);  // CRS, UID and newer attributes
      }
    }
    // A line without V() refuses the file, whereas a V() of the wrong length costs only this face.
    if (!haveV) t.Fail("face has no V()");
    face.count = static_cast<uint32_t>(vCount);
    if (k != static_cast<int64_t>(vCount)) {
      // A corner count that disagrees with V() cannot be repaired: the face
      // is dropped (with its corners) when the object ends.
      face.count = 0;
      BadFace(o, face.line, "face says " + std::to_string(k) + " corners but V() lists " + std::to_string(vCount));
      // The face is still appended below, so the current size is the index it will have. Keeping
      // it in the list lets CheckCount compare with the count as declared.
      badFaces_.push_back(static_cast<uint32_t>(o.faces.size()));
    }
    std::size_t n = face.count;
    // Per-corner extras are aligned with the corners from the first face that
    // has them on (see DocObject); a list of the wrong length is dropped with
    // a log line, the face itself kept.
    if (face.hasUV) {
      if (pendingUV_.size() == n * 2) {
        // Growing to all corners so far also fills in earlier faces that had no UV(). If three
        // corners came before and this face has four, the vector grows to 14 floats, and this
        // face's eight start at 6.
        o.uvs.resize(o.corners.size() * 2, 0.0f);
        std::copy(pendingUV_.begin(), pendingUV_.end(), o.uvs.begin() + face.first * 2);
      } else {
        face.hasUV = false;
        Note(face.line, "UV() has " + std::to_string(pendingUV_.size()) + " numbers for " + std::to_string(n) +
                            " corners; the face is drawn without texture coordinates");
      }
    }
    if (face.hasCOL) {
      if (pendingCOL_.size() == n) {
        // The padding is white with full alpha, the value that stands for no colour.
        o.colors.resize(o.corners.size(), 0xFFFFFFFFu);
        std::copy(pendingCOL_.begin(), pendingCOL_.end(), o.colors.begin() + face.first);
      } else {
        face.hasCOL = false;
        Note(face.line, "COL() has " + std::to_string(pendingCOL_.size()) + " values for " + std::to_string(n) +
                            " corners; the face is drawn without vertex colours");
      }
    }
    if (face.hasN) face.hasN = ReadNormals(o, face, n);
    o.faces.push_back(face);
  }

  // N(f0 .. fk-1, then x y z for each corner whose flag has 2).
  bool ReadNormals(DocObject& o, const DocFace& face, std::size_t n) {
    // Guards the loop below, which reads the first n entries as flags. A failure from here on
    // drops only this face's normals.
    bool ok = pendingN_.size() >= n;
    // Starts with one number per corner and adds three for each flag holding 2. For three corners
    // flagged 3, 0 and 2 the list must have 3 + 6 = 9 numbers.
    std::size_t need = n;
    for (std::size_t i = 0; ok && i < n; ++i) {
      float flag = pendingN_[i];
      // The flags were read as floats; only whole numbers in 0 to 255 survive the casts to int and
      // uint8_t unchanged.
      if (flag < 0 || flag > 255 || flag != std::floor(flag)) ok = false;
      if (ok && (static_cast<int>(flag) & 2) != 0) need += 3;
    }
    if (!ok || pendingN_.size() != need) {
      Note(face.line, "N() does not match the face's corners; its normals are computed instead");
      return false;
    }
    // Reached only after the whole list has been accepted, so a refused N() leaves these arrays
    // untouched.
    o.normals.resize(o.corners.size() * 3, 0.0f);
    o.normalFlags.resize(o.corners.size(), 0);
    // The vectors follow the flags without gaps, so this advances only for corners that have one.
    // The others keep the zeros from the resize.
    std::size_t next = n;
    for (std::size_t i = 0; i < n; ++i) {
      uint8_t flag = static_cast<uint8_t>(pendingN_[i]);
      o.normalFlags[face.first + i] = flag;
      if ((flag & 2) != 0) {
        std::copy(pendingN_.begin() + next, pendingN_.begin() + next + 3, o.normals.begin() + (face.first + i) * 3);
        next += 3;
      }
    }
    return true;
  }

  // A repaired detail: noted, at most eight per file.
  void Note(uint32_t line, const std::string& what) {
    // The count runs over the whole file and is not reset per object. The first eight details are
    // logged, the ninth gives the closing line, and later ones are only counted.
    if (repairs_ < 8) notes_.Warning(Where(line), what);
    if (repairs_ == 8) notes_.Warning(name_, "more repaired details are not logged");
    ++repairs_;
  }

  // Remembers the first bad face of the object for its one log line.
  void BadFace(DocObject&, uint32_t line, const std::string& what) {
    // Line numbers start at 1, so 0 can mean that no bad face has been seen in this object.
    if (firstBadLine_ == 0) {
      firstBadLine_ = line;
      firstBad_ = what;
    }
  }

  // Drops faces whose corners do not name vertices of the object.
  void DropBadFaces(DocObject& o) {
    std::size_t vertexCount = o.positions.size() / 3;
    // Faces already refused in ReadFace have a count of 0, so the corner loop passes them by and
    // they are not recorded twice.
    for (std::size_t i = 0; i < o.faces.size(); ++i) {
      const DocFace& f = o.faces[i];
      for (uint32_t c = f.first; c < f.first + f.count; ++c) {
        if (o.corners[c] >= vertexCount) {
          BadFace(o, f.line,
                  "face uses vertex " +
                      (o.corners[c] == UINT32_MAX ? std::string("out of range") : std::to_string(o.corners[c])) +
                      " of " + std::to_string(vertexCount));
          badFaces_.push_back(static_cast<uint32_t>(i));
          break;
        }
      }
    }
    if (!badFaces_.empty()) {
      // Faces refused in ReadFace were recorded before the ones found here, so the list may read
      // 5, 2. The removal below walks it in step with the faces and needs it ascending.
      std::sort(badFaces_.begin(), badFaces_.end());
      badFaces_.erase(std::unique(badFaces_.begin(), badFaces_.end()), badFaces_.end());
      notes_.Warning(Where(firstBadLine_),
                     firstBad_ + "; " + std::to_string(badFaces_.size()) + " bad face" +
                         (badFaces_.size() == 1 ? "" : "s") + " of object \"" + o.name + "\" dropped");
      // Kept faces slide down over dropped ones in their old order: with faces 0 to 3 and 1 bad, 2
      // moves to 1 and 3 to 2.
      std::size_t out = 0, bad = 0;
      for (std::size_t i = 0; i < o.faces.size(); ++i) {
        if (bad < badFaces_.size() && badFaces_[bad] == i) {
          ++bad;
          continue;
        }
        o.faces[out++] = o.faces[i];
      }
      // Only the face records are removed. Corners and extras of dropped faces stay in their
      // arrays, so `first` of the kept faces remains right; code that walks the corners must go
      // through the faces.
      o.faces.resize(out);
    }
    // Must be cleared for the next object, whose face indices start at 0 again.
    badFaces_.clear();
    firstBadLine_ = 0;
    firstBad_.clear();
  }

  Cursor cursor_;
  Document& doc_;
  const std::string& name_;
  log::Notes& notes_;
  // The current face's lists, held until its corner count is known. As members they keep their
  // memory from one face to the next; they mean something only while the matching flag of the face
  // is set.
  std::vector<float> pendingUV_, pendingN_;
  std::vector<uint32_t> pendingCOL_;
  // Indices into the current object's faces, gathered by ReadFace and DropBadFaces.
  std::vector<uint32_t> badFaces_;
  uint32_t firstBadLine_ = 0;
  std::string firstBad_;
  int repairs_ = 0;
};

}  // namespace

std::unique_ptr<Document> ParseDocument(std::string_view bytes, const std::string& name, log::Notes& notes) {
  auto doc = std::make_unique<Document>();
  // RunLoadStep turns a ParseError or a failed allocation into a note and false. The partly filled
  // document is then freed on return, so callers see a complete document or none.
  if (!RunLoadStep(name, notes, [&] { Parser(bytes, *doc, name, notes).Run(); })) return nullptr;
  return doc;
}

}  // namespace lantern::model
