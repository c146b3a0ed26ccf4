// shader/assembler.cpp — shader assembly text to Direct3D 9 tokens.
//
// Accepts the syntax of Microsoft's shader assembler for vs_1_1..vs_3_0 and
// ps_1_1..ps_3_0: a version line (`vs_2_0` or `vs.2.0`), then one instruction
// per line: `[+][([!]p0[.swz])] op[_mod...] dst[.mask], src, ...`, with `//`
// and `;` comments, `#define NAME text` (object-like, `\` continues a line)
// and `#line N "file"`. The token layouts are those of the bytecode reference
// §2; which registers, modifiers and forms a model allows follows §3-§5 and
// what the reference assembler accepts and refuses (the corpus vectors).
//
// One form is Lantern's own for programs written by hand: `#constant NAME
// REGISTER [COUNT]` (`#constant Tint c0`, `#constant LocalToProjection c4 4`)
// names registers in a constant table (CTAB), written after the version
// token as a compiler writes it, so that a game can set them by name.
//
// Three forms are Lantern's own, written by the disassembler so that any
// program prints and reassembles to the same tokens: `#comment 0x... 0x...`
// (a comment block, its data words), `#tokens 0x... ` (one instruction given
// by its tokens, for an opcode its model does not have) and, inside `def`,
// `0x` + 8 hex digits for a float given by its bits.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>

#include "shader/opcode_table.h"
#include "shader/program.h"

namespace lantern::shader {
namespace {

// >>text helpers

std::string Lower(std::string_view text) {
  std::string out(text);
  // The detour through unsigned char is required: std::tolower is undefined for negative
  // arguments, which a plain char holding a byte above 0x7F can be.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Returns a view into the caller's buffer and copies nothing, so the result is valid for as long
// as that buffer. A text of blanks alone comes back empty.
std::string_view Trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

// A digit may continue an identifier but not start one, so `2d` is not a name while `c0` is. Macro
// names and `#constant` names both rest on this pair of tests.
bool IsIdentStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool IsIdent(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Parses a whole unsigned decimal number.
bool ParseUnsigned(std::string_view text, uint32_t& value) {
  // At most nine digits are taken, so the largest value is 999999999 and the multiplication below
  // cannot overflow 32 bits. A ten-digit number is refused even where it would fit.
  if (text.empty() || text.size() > 9) return false;
  value = 0;
  for (char c : text) {
    // On a bad character the digits read so far stay in `value`: "12x" returns false with 12 in
    // it. Callers must look at the result before using the number.
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  return true;
}

// A source line after preprocessing, with where it came from.
struct Line {
  std::string text;
  std::string file;
  // For a line joined from several physical lines this is the number of the first one, after any
  // #line has been applied.
  int number = 0;
};

// Carries the message alone; Assemble catches it and puts the file and line in front. It does not
// derive from std::exception, so a handler for that type would not catch it.
class AsmError {
 public:
  std::string what;
};

[[noreturn]] void Throw(std::string what) { throw AsmError{std::move(what)}; }

// >>preprocessor

// Splits the text into lines, joins `\` continuations, strips comments,
// applies #define and #line. Macro names are replaced as whole identifiers.
// Macros may name each other; these bound what a hostile source can make of them.
constexpr std::size_t kMaxExpandedLine = 64 * 1024;
// Bounds the sum of the lines after replacement, where the limit above bounds a single line.
// Without it, many short lines that each expand to just under the line limit could still use up
// the memory.
constexpr std::size_t kMaxExpandedText = 16 * 1024 * 1024;

// A single pass from top to bottom: a macro or a #line affects the lines after it and not those
// before. Failure is reported through `error` with an empty result; a source of blank lines and
// comments also gives an empty result, but leaves `error` as it was, so callers must test the
// string and not the vector.
std::vector<Line> Preprocess(std::string_view text, std::string_view fileName, std::string& error) {
  std::size_t expandedTotal = 0;
  std::vector<Line> lines;
  std::map<std::string, std::string> macros;
  std::string file(fileName);
  int number = 1;
  std::size_t at = 0;
  // `at` may equal the size, which reads one last empty line after a final newline; the end of the
  // text is marked by size + 1. Stopping at the size or earlier keeps the substr below from
  // throwing.
  while (at <= text.size()) {
    // One logical line: physical lines joined while they end in '\'.
    std::string logical;
    // Remembered before the inner loop moves `number` past the continuation lines, so messages
    // point at the line where the statement starts.
    const int first = number;
    bool more = true;
    while (more) {
      std::size_t end = text.find('\n', at);
      std::string_view piece = text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
      at = end == std::string_view::npos ? text.size() + 1 : end + 1;
      ++number;
      // The carriage return goes first; otherwise the backslash of a CRLF line would not be its
      // last character and the continuation would be missed.
      if (!piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
      // The test on `at` ends the loop when the last line of the text finishes in a backslash:
      // there is nothing left to join, but the backslash is still removed below.
      more = !piece.empty() && piece.back() == '\\' && at <= text.size();
      if (!piece.empty() && piece.back() == '\\') piece.remove_suffix(1);
      logical += piece;
    }
    // Comments: `//` and `;` to the end of the line.
    std::size_t cut = std::min(logical.find("//"), logical.find(';'));
    // npos is the largest size_t, so the minimum above is the first marker present, or npos when
    // there is neither. In `mov r0, c0 // a ; b` the markers are at 11 and 16, and the text is cut
    // at 11. Lines are joined before this, so a comment that ends in a backslash takes the next
    // line with it.
    if (cut != std::string::npos) logical.resize(cut);
    std::string_view body = Trim(logical);
    if (!body.empty() && body.front() == '#') {
      // The second Trim allows blanks between '#' and the word, as in `#  define`. A lone '#'
      // leaves an empty name and ends at the unknown-directive error.
      std::string_view directive = Trim(body.substr(1));
      std::size_t space = directive.find_first_of(" \t");
      std::string name = Lower(directive.substr(0, space));
      std::string_view rest = space == std::string_view::npos ? std::string_view() : Trim(directive.substr(space));
      if (name == "define") {
        std::size_t nameEnd = 0;
        while (nameEnd < rest.size() && IsIdent(rest[nameEnd])) ++nameEnd;
        if (nameEnd == 0 || !IsIdentStart(rest[0])) {
          error = file + ":" + std::to_string(first) + ": #define needs a name";
          return {};
        }
        // A parenthesis counts as a parameter list when it touches the name. `#define A (x)` has a
        // blank between them and defines A as the text `(x)`.
        if (nameEnd < rest.size() && rest[nameEnd] == '(') {
          error = file + ":" + std::to_string(first) + ": #define with parameters is not supported";
          return {};
        }
        // Defining a name again replaces its text for the lines that follow. A name with nothing
        // after it maps to an empty string and so vanishes wherever it is used.
        macros[std::string(rest.substr(0, nameEnd))] = std::string(Trim(rest.substr(nameEnd)));
        continue;
      }
      if (name == "line") {
        std::size_t digits = 0;
        while (digits < rest.size() && std::isdigit(static_cast<unsigned char>(rest[digits]))) ++digits;
        uint32_t value = 0;
        // With no leading digit the piece is empty, which ParseUnsigned refuses, so `#line "file"`
        // ends in this error too.
        if (!ParseUnsigned(rest.substr(0, digits), value)) {
          error = file + ":" + std::to_string(first) + ": #line needs a line number";
          return {};
        }
        std::string_view tail = Trim(rest.substr(digits));
        if (tail.size() >= 2 && tail.front() == '"' && tail.back() == '"') {
          file = std::string(tail.substr(1, tail.size() - 2));
        }
        number = static_cast<int>(value);
        continue;
      }
      if (name == "comment" || name == "tokens" || name == "constant") {  // Lantern's own; kept for the assembler
        // Rebuilt with the lowercase name and one blank, the exact prefix that Statement compares
        // with. The line skips macro replacement, so a macro cannot change a raw token or the name
        // of a constant.
        lines.push_back({"#" + name + " " + std::string(rest), file, first});
        continue;
      }
      error = file + ":" + std::to_string(first) + ": unknown directive #" + name;
      return {};
    }
    // Dropping blank lines here lets Assemble take the first entry as the version line, and lets
    // Statement read the first character of its text without a check.
    if (body.empty()) continue;
    // Macro replacement, whole identifiers, a few rounds for nested names.
    std::string expanded(body);
    // Each round replaces names in the result of the round before, so a macro that names another
    // needs two. The fixed count also ends macros that name themselves: with `#define A A A` one A
    // becomes 256 after eight rounds, and the rest stays as it is. Names nested deeper than eight
    // remain unreplaced.
    for (int round = 0; round < 8 && !macros.empty(); ++round) {
      std::string out;
      bool changed = false;
      for (std::size_t i = 0; i < expanded.size();) {
        // The look at the previous character stops a match in the middle of a number: in `0x1F`
        // the digit 0 is copied alone, and `x1F` must not then count as a name. Underscores belong
        // to names, so a macro `mov` leaves `mov_sat` alone.
        if (IsIdentStart(expanded[i]) && (i == 0 || !IsIdent(expanded[i - 1]))) {
          std::size_t j = i;
          while (j < expanded.size() && IsIdent(expanded[j])) ++j;
          auto found = macros.find(expanded.substr(i, j - i));
          if (found != macros.end()) {
            out += found->second;
            changed = true;
          } else {
            out.append(expanded, i, j - i);
          }
          i = j;
        } else {
          out += expanded[i++];
        }
        // Checked after each piece and not once a round, because a line full of names with long
        // texts could grow far past the limit before the round ends.
        if (out.size() > kMaxExpandedLine) break;
      }
      if (out.size() > kMaxExpandedLine) {
        error = file + ":" + std::to_string(first) + ": macros expand the line past " +
                std::to_string(kMaxExpandedLine) + " characters";
        return {};
      }
      expanded = std::move(out);
      // A round without a replacement has reproduced its input, so further rounds would do the
      // same.
      if (!changed) break;
    }
    expandedTotal += expanded.size();
    if (expandedTotal > kMaxExpandedText) {
      error = file + ":" + std::to_string(first) + ": macros expand the source past " +
              std::to_string(kMaxExpandedText) + " characters";
      return {};
    }
    lines.push_back({expanded, file, first});
  }
  return lines;
}

// >>encoding helpers

uint32_t TypeBits(RegisterType type) {
  const auto n = static_cast<uint32_t>(type);
  // The five bits of the type are stored apart: the low three in bits 28 to 30, the upper two in
  // bits 11 and 12. Type value 10 (binary 01010) gives 2 << 28 and 8 << 8, together 0x20000800.
  return ((n & 7) << 28) | ((n & 0x18) << 8);
}

// Knows lowercase letters alone, so callers pass their text through Lower first. Position and
// colour letters share the numbers, and nothing prevents mixing them: `.xg` means the same as
// `.xy`.
int SwizzleLetter(char c) {
  switch (c) {
    case 'x': case 'r': return 0;
    case 'y': case 'g': return 1;
    case 'z': case 'b': return 2;
    case 'w': case 'a': return 3;
    default: return -1;
  }
}

// ".xyzw"-style letters to the 8-bit swizzle; fewer than 4 repeat the last.
uint8_t ParseSwizzle(std::string_view letters) {
  if (letters.empty()) Throw("empty swizzle");
  if (letters.size() > 4) Throw("swizzle ." + std::string(letters) + " has more than four components");
  uint8_t swizzle = 0;
  int last = 0;
  for (int c = 0; c < 4; ++c) {
    if (c < static_cast<int>(letters.size())) {
      last = SwizzleLetter(letters[c]);
      if (last < 0) Throw("invalid swizzle ." + std::string(letters));
    }
    // Two bits for each component, x lowest. `.xy` becomes 0, 1, 1, 1 and so 0x54; `.x` gives 0x00
    // and `.w` 0xFF. Past the last letter `last` keeps its value, which does the repeating.
    swizzle = static_cast<uint8_t>(swizzle | last << (2 * c));
  }
  return swizzle;
}

uint8_t ParseMask(std::string_view letters) {
  if (letters.empty() || letters.size() > 4) Throw("invalid write mask ." + std::string(letters));
  uint8_t mask = 0;
  int previous = -1;
  for (char c : letters) {
    int n = SwizzleLetter(c);
    // Letters must rise strictly, which refuses both `.yx` and `.xx`. One bit is set for each
    // letter: `.xz` gives 1 | 4 = 5.
    if (n < 0 || n <= previous) Throw("invalid write mask ." + std::string(letters));
    previous = n;
    mask = static_cast<uint8_t>(mask | 1 << n);
  }
  return mask;
}

// >>assembler

struct ParsedRegister {
  RegisterType type = RegisterType::Temp;
  // For a float constant this ends up as the number within its bank of 2048, with the bank held in
  // `type`; see the end of ParseRegister.
  uint32_t index = 0;
  std::string name;  // as written (lowercase), for messages
  // Also set for registers whose name implies the number, such as oPos, and after any brackets. It
  // stays false for a bare `c`, which ParseRegister then refuses.
  bool hasNumber = false;
  bool relative = false;
  RegisterType relativeType = RegisterType::Addr;
  uint8_t relativeSwizzle = 0;  // the relative-address token's swizzle
  bool scalarForm = false;      // aL, a0 ... written without a swizzle
};

// Turns preprocessed lines into tokens appended to the caller's vector. Version must come first:
// it sets the stage and model that the other methods test, and writes the token that
// ConstantTableBlock reads back. Statement then takes the lines in order, and ConstantTableBlock
// belongs at the end, when the #constant lines have been collected. Errors leave by way of Throw,
// and tokens written before that stay in the vector until Assemble clears it.
class Assembler {
 public:
  explicit Assembler(std::vector<uint32_t>& tokens) : out_(tokens) {}
  void Version(std::string_view text);
  void Statement(std::string_view text);

 private:
  bool Vertex() const { return stage_ == Stage::Vertex; }
  bool Ps1() const { return stage_ == Stage::Pixel && major_ < 2; }
  // True for model 3 as well. From model 2 on, instruction tokens carry their length and a
  // relatively addressed source is followed by an address token.
  bool Sm2() const { return major_ >= 2; }
  std::string Profile() const;

  ParsedRegister ParseRegister(std::string_view& text, bool destination);
  void ParseRelative(std::string_view inside, ParsedRegister& reg);
  uint32_t Destination(std::string_view text, uint8_t resultModifier, int shift, bool forDcl, ParsedRegister* parsed,
                       std::vector<uint32_t>& extra);
  uint32_t SourceOperand(std::string_view text, std::vector<uint32_t>& extra, RegisterType* typeOut = nullptr);
  void CheckRegisterExists(const ParsedRegister& reg);
  void Declaration(const std::vector<std::string>& suffixes, const std::vector<std::string_view>& operands);
  void Definition(Opcode opcode, const std::vector<std::string_view>& operands);

  void Constant(std::string_view text);

 public:
  // The comment block of the #constant lines (empty when there were none).
  std::vector<uint32_t> ConstantTableBlock() const;

 private:
  struct NamedConstant {
    std::string name;
    RegisterSet set;
    uint16_t index, count;
  };
  // #constant lines write no tokens of their own; they gather here until the whole source has been
  // read.
  std::vector<NamedConstant> constants_;
  std::vector<uint32_t>& out_;
  Stage stage_ = Stage::Vertex;
  int major_ = 0;
  int minor_ = 0;
};

std::string Assembler::Profile() const {
  // A temporary Program serves to get the spelling from ProfileName, so messages name a profile
  // the way that class does.
  Program p;
  p.stage = stage_;
  p.major = static_cast<uint8_t>(major_);
  p.minor = static_cast<uint8_t>(minor_);
  return p.ProfileName();
}

void Assembler::Version(std::string_view text) {
  std::string v = Lower(Trim(text));
  // The length is tested first, so the indexed reads after it stay inside the string. Both
  // separators must be the same: `vs.2.0` passes and `vs_2.0` does not.
  if (v.size() != 6 || (v.compare(0, 2, "vs") != 0 && v.compare(0, 2, "ps") != 0) || (v[2] != '_' && v[2] != '.') ||
      v[4] != v[2]) {
    Throw("expected a version line such as vs_2_0 or ps_3_0, found '" + std::string(Trim(text)) + "'");
  }
  stage_ = v[0] == 'v' ? Stage::Vertex : Stage::Pixel;
  if (!std::isdigit(static_cast<unsigned char>(v[3]))) Throw("unknown version " + v);
  major_ = v[3] - '0';
  if (v[5] == 'x') {
    // 2_x is kept as minor version 1. A written `vs_2_1` is therefore refused below, or it would
    // silently become 2_x.
    minor_ = 1;
    if (major_ != 2) Throw("unknown version " + v);
  } else if (std::isdigit(static_cast<unsigned char>(v[5]))) {
    minor_ = v[5] - '0';
    if (major_ == 2 && minor_ != 0) Throw("unknown version " + v);
  } else {
    Throw("unknown version " + v);
  }
  // Model 2 needs no test of the minor version here, since the branches above have already limited
  // it to 0 and x.
  const bool known = Vertex() ? (major_ == 1 && minor_ <= 1) || (major_ == 2) || (major_ == 3 && minor_ == 0)
                              : (major_ == 1 && minor_ <= 4) || (major_ == 2) || (major_ == 3 && minor_ == 0);
  if (!known) Throw("unknown version " + v);
  const uint32_t kind = Vertex() ? 0xFFFE0000u : 0xFFFF0000u;
  // vs_2_0 gives 0xFFFE0200 and ps_3_0 gives 0xFFFF0300. Assemble relies on this being exactly one
  // token, at index 0, when it inserts the constant table behind it.
  out_.push_back(kind | static_cast<uint32_t>(major_) << 8 | static_cast<uint32_t>(minor_));
}

// Reads a register name (and number, and [relative]) from the front of text.
ParsedRegister Assembler::ParseRegister(std::string_view& text, bool destination) {
  // Consumes what it reads: for `c12.xy` the letters are `c`, the digits `12`, and `text` is left
  // at `.xy` for the caller. Underscores are neither letters nor digits here, so `r0_bx2` stops in
  // front of its modifier.
  ParsedRegister reg;
  std::size_t n = 0;
  while (n < text.size() && std::isalpha(static_cast<unsigned char>(text[n]))) ++n;
  std::string letters = Lower(text.substr(0, n));
  std::size_t digitsEnd = n;
  while (digitsEnd < text.size() && std::isdigit(static_cast<unsigned char>(text[digitsEnd]))) ++digitsEnd;
  std::string_view digits = text.substr(n, digitsEnd - n);
  reg.name = std::string(text.substr(0, digitsEnd));  // as written, for messages
  using R = RegisterType;
  struct Named {
    const char* name;
    R type;
    uint32_t index;
  };
  // Registers named without a number.
  static const Named kFixed[] = {
      {"opos", R::RastOut, 0}, {"ofog", R::RastOut, 1}, {"opts", R::RastOut, 2}, {"odepth", R::DepthOut, 0},
      {"vpos", R::MiscType, 0}, {"vface", R::MiscType, 1}, {"al", R::Loop, 0},
  };
  bool found = false;
  // The fixed names apply without digits alone. `oPos0` goes on to the numbered list, has no entry
  // there and is refused.
  if (digits.empty()) {
    for (const Named& named : kFixed) {
      if (letters == named.name) {
        reg.type = named.type;
        reg.index = named.index;
        found = true;
        reg.hasNumber = true;
      }
    }
  }
  if (!found) {
    // Some letters share a type: `a` and `t` are both Addr, `oT` and `o` both TexCrdOut. The type
    // alone cannot tell them apart, which is why the stage and model checks below look at the
    // letters.
    static const std::pair<const char*, R> kNumbered[] = {
        {"r", R::Temp},      {"v", R::Input},  {"c", R::Const},      {"a", R::Addr},     {"t", R::Addr},
        {"od", R::AttrOut},  {"ot", R::TexCrdOut}, {"o", R::TexCrdOut}, {"i", R::ConstInt}, {"b", R::ConstBool},
        {"oc", R::ColorOut}, {"s", R::Sampler}, {"l", R::Label},      {"p", R::Predicate},
    };
    for (const auto& [name, type] : kNumbered) {
      if (letters == name) {
        reg.type = type;
        found = true;
      }
    }
    if (!found) Throw("unknown register '" + reg.name + "'");
    // Digits may be missing here, as in `c[a0.x]`. The index then stays 0 and the brackets have to
    // supply the number.
    if (!digits.empty()) {
      if (!ParseUnsigned(digits, reg.index)) Throw("register number of " + reg.name + " is too large");
      reg.hasNumber = true;
    }
    // Stage-specific meanings of the shared letters.
    if (letters == "a" && (stage_ == Stage::Pixel)) Throw("register a0 does not exist in pixel programs");
    if (letters == "a" && reg.index != 0) Throw("register " + reg.name + " does not exist (only a0)");
    if (letters == "t" && stage_ == Stage::Vertex) Throw("register " + reg.name + " does not exist in vertex programs");
    if ((letters == "od" || letters == "ot") && (stage_ == Stage::Pixel || major_ >= 3)) {
      Throw("register " + reg.name + " does not exist in " + Profile());
    }
    if (letters == "o" && (stage_ == Stage::Pixel || major_ < 3)) {
      Throw("register " + reg.name + " does not exist in " + Profile());
    }
    if (letters == "p" && reg.index != 0) Throw("register " + reg.name + " does not exist (only p0)");
  }
  text.remove_prefix(digitsEnd);
  text = Trim(text);
  if (!text.empty() && text.front() == '[') {
    std::size_t close = text.find(']');
    if (close == std::string_view::npos) Throw("missing ] after " + reg.name);
    ParseRelative(text.substr(1, close - 1), reg);
    text.remove_prefix(close + 1);
    text = Trim(text);
  } else if (!reg.hasNumber) {
    Throw("register " + reg.name + " needs a number");
  }
  // Splits large constant numbers into banks of 2048, since the token's index field has eleven
  // bits: c2050 becomes Const2 with index 2, c6144 becomes Const4 with index 0. The sum needs
  // Const2, Const3 and Const4 to be consecutive enum values. It comes after the brackets so that
  // an offset inside them counts, and so that ParseRelative still sees plain Const.
  if (reg.type == R::Const && reg.index >= 2048) {
    reg.type = static_cast<R>(static_cast<int>(R::Const2) + static_cast<int>(reg.index / 2048 - 1));
    if (reg.index >= 8192) Throw("constant c" + std::to_string(reg.index) + " does not exist");
    reg.index %= 2048;
  }
  (void)destination;
  return reg;
}

// The inside of [...]: terms joined by '+', at most one of them a0[.c] or aL.
void Assembler::ParseRelative(std::string_view inside, ParsedRegister& reg) {
  // A number before the brackets adds to the terms inside: `c4[a0.x + 3]` has index 7.
  uint32_t offset = reg.index;
  bool haveAddress = false;
  std::string_view rest = Trim(inside);
  if (rest.empty()) Throw("empty [] after " + reg.name);
  while (true) {
    rest = Trim(rest);
    std::size_t end = 0;
    while (end < rest.size() && rest[end] != '+') {
      // Refused by name here because terms are split at '+' alone; `a0.x - 1` would otherwise be
      // read as one strange term.
      if (rest[end] == '-') Throw("'-' is not allowed in a relative address");
      ++end;
    }
    std::string term = Lower(Trim(rest.substr(0, end)));
    // Also catches a '+' at the end, as in `c[a0.x +]`: the loop goes round once more with nothing
    // left.
    if (term.empty()) Throw("missing term in the relative address of " + reg.name);
    uint32_t value = 0;
    if (std::isdigit(static_cast<unsigned char>(term[0]))) {
      if (!ParseUnsigned(term, value)) Throw("'" + term + "' is not a whole number in a relative address");
      offset += value;
    } else {
      if (haveAddress) Throw("two address registers in one relative address");
      haveAddress = true;
      // `name` and `swizzle` are views into `term`, which lives for this pass of the loop; what is
      // needed later goes into `reg`.
      std::string_view name = term;
      std::string_view swizzle;
      std::size_t dot = name.find('.');
      if (dot != std::string_view::npos) {
        swizzle = Trim(name.substr(dot + 1));
        name = Trim(name.substr(0, dot));
      }
      if (name == "a0") {
        if (stage_ == Stage::Pixel) Throw("register a0 does not exist in pixel programs");
        reg.relativeType = RegisterType::Addr;
        if (swizzle.empty()) {
          if (major_ < 2) Throw("only a0.x can index registers in " + Profile());
          reg.relativeSwizzle = kSwizzleIdentity;
        } else {
          reg.relativeSwizzle = ParseSwizzle(swizzle);
          // `.x` parses to swizzle 0, so this refuses .y, .z and .w. SourceOperand depends on it:
          // below model 2 it writes no address token and could not record another component.
          if (major_ < 2 && reg.relativeSwizzle != 0) Throw("only a0.x can index registers in " + Profile());
        }
      } else if (name == "al") {
        if (!swizzle.empty()) Throw("aL is a scalar register and takes no swizzle");
        // A count of zero means that the model does not have the register at all.
        if (RegisterCount(stage_, major_, minor_, RegisterType::Loop) == 0) {
          Throw("register aL does not exist in " + Profile());
        }
        reg.relativeType = RegisterType::Loop;
        reg.relativeSwizzle = kSwizzleIdentity;
      } else {
        Throw("'" + term + "' cannot index a register (only a0 and aL can)");
      }
    }
    if (end >= rest.size()) break;
    rest.remove_prefix(end + 1);
  }
  // With an address register alone the sum is still the outside number, or 0, and that counts as a
  // number: `c[a0.x]` is complete.
  reg.index = offset;
  reg.hasNumber = true;
  if (!haveAddress) return;  // c[2 + 10]: a plain register number
  reg.relative = true;
  using R = RegisterType;
  // Vertex programs may index constants in any model, and v# and o# from model 3 on. Pixel
  // programs may index v# from model 3 on, and with aL alone.
  const bool allowed =
      Vertex() ? (reg.type == R::Const || (major_ >= 3 && (reg.type == R::Input || reg.type == R::TexCrdOut)))
               : (major_ >= 3 && reg.type == R::Input && reg.relativeType == R::Loop);
  if (!allowed) {
    if (stage_ == Stage::Pixel && major_ >= 3 && reg.type == R::Input) Throw("only aL can index v# in ps_3_0");
    Throw("register " + reg.name + " cannot be addressed relatively in " + Profile());
  }
}

void Assembler::CheckRegisterExists(const ParsedRegister& reg) {
  using R = RegisterType;
  // The count comes from the model's table and is raised to 2048 below for the constant files.
  // That is the number of values the eleven index bits can hold, and ParseRegister has already
  // reduced c# to this range.
  int count = RegisterCount(stage_, major_, minor_, reg.type);
  // The constant files' sizes are the device's, checked when a program is
  // loaded (and by lantern-asm --check); here only what the tokens can encode.
  if (reg.type == R::Const || reg.type == R::Const2 || reg.type == R::Const3 || reg.type == R::Const4) count = 2048;
  if ((reg.type == R::ConstInt || reg.type == R::ConstBool) && Sm2()) count = 2048;
  if (count == 0) Throw("register " + reg.name + " does not exist in " + Profile());
  // The reference assembler does not check numbers under relative addressing.
  if (!reg.relative && reg.index >= static_cast<uint32_t>(count)) {
    Throw("register " + reg.name + " does not exist in " + Profile() + " (" + std::to_string(count) + " registers)");
  }
}

// Encodes a destination operand; `extra` receives its relative-address token.
uint32_t Assembler::Destination(std::string_view text, uint8_t resultModifier, int shift, bool forDcl,
                                ParsedRegister* parsed, std::vector<uint32_t>& extra) {
  text = Trim(text);
  if (text.empty()) Throw("missing destination register");
  ParsedRegister reg = ParseRegister(text, true);
  CheckRegisterExists(reg);
  uint8_t mask = kMaskAll;
  if (!text.empty()) {
    // After the register a destination may have a mask and nothing else. A source modifier such as
    // `_bx2` stops here, and anything behind the dot must be made of mask letters.
    if (text.front() != '.') Throw("unexpected '" + std::string(text) + "' after " + reg.name);
    mask = ParseMask(Lower(Trim(text.substr(1))));
  }
  if (reg.relative && !(Vertex() && major_ >= 3 && reg.type == RegisterType::TexCrdOut)) {
    Throw("destination " + reg.name + " cannot be addressed relatively in " + Profile());
  }
  // Bit 31 marks an operand token; below it are the index in bits 0 to 10, the mask in 16 to 19,
  // the result modifier in 20 to 23 and the shift in 24 to 27. The shift is four-bit two's
  // complement, so -1 (`_d2`) is stored as 0xF. With type value 0, register 1 and mask `.xy` the
  // token is 0x80030001.
  uint32_t token = 0x80000000u | TypeBits(reg.type) | (reg.index & 0x7FF) | uint32_t{mask} << 16 |
                   uint32_t{resultModifier} << 20 | (static_cast<uint32_t>(shift) & 0xF) << 24;
  if (reg.relative) {
    // Bit 13 announces that an address token follows, so the caller must place `extra` directly
    // behind the returned token.
    token |= 1u << 13;
    extra.push_back(0x80000000u | TypeBits(reg.relativeType) | uint32_t{reg.relativeSwizzle} << 16);
  }
  (void)forDcl;
  if (parsed) *parsed = reg;
  return token;
}

// Encodes a source operand: [-|!|1 -] reg[[rel]][_mod][.swizzle].
uint32_t Assembler::SourceOperand(std::string_view text, std::vector<uint32_t>& extra, RegisterType* typeOut) {
  text = Trim(text);
  if (text.empty()) Throw("missing source operand");
  // The three prefixes exclude each other: after one of them the text must go on with a letter, so
  // `-!b0` and `1 - -r0` are both refused below.
  bool negate = false, invert = false, complement = false;
  if (text.front() == '-') {
    negate = true;
    text = Trim(text.substr(1));
    if (!text.empty() && text.front() == '-') Throw("two '-' signs on one operand");
  } else if (text.front() == '!') {
    invert = true;
    text = Trim(text.substr(1));
  } else if (std::isdigit(static_cast<unsigned char>(text.front()))) {
    // For `1 - r0` the part before the first '-' must be exactly 1. A plain number as an operand,
    // or `2 - r0`, ends in the error.
    std::size_t minus = text.find('-');
    if (minus == std::string_view::npos || Trim(text.substr(0, minus)) != "1") {
      Throw("'" + std::string(text) + "' is not a register operand");
    }
    complement = true;
    text = Trim(text.substr(minus + 1));
  }
  if (text.empty() || !std::isalpha(static_cast<unsigned char>(text.front()))) {
    Throw("'" + std::string(text) + "' is not a register operand");
  }
  ParsedRegister reg = ParseRegister(text, false);
  CheckRegisterExists(reg);
  // Suffix modifier and swizzle, in either order.
  std::string modifierName;
  uint8_t swizzle = kSwizzleIdentity;
  bool haveSwizzle = false;
  // Each pass takes one suffix, and a second of the same kind is an error. `r0_bx2.x` and
  // `r0.x_bx2` therefore produce the same token.
  while (!text.empty()) {
    if (text.front() == '_') {
      if (!modifierName.empty()) Throw("two source modifiers on " + reg.name);
      std::size_t end = 1;
      while (end < text.size() && IsIdent(text[end]) && text[end] != '_') ++end;
      modifierName = Lower(text.substr(1, end - 1));
      text = Trim(text.substr(end));
    } else if (text.front() == '.') {
      if (haveSwizzle) Throw("two swizzles on " + reg.name);
      std::size_t end = 1;
      while (end < text.size() && std::isalpha(static_cast<unsigned char>(text[end]))) ++end;
      // A dot without letters reaches ParseSwizzle as empty text and is refused there.
      swizzle = ParseSwizzle(Lower(text.substr(1, end - 1)));
      haveSwizzle = true;
      text = Trim(text.substr(end));
    } else {
      Throw("unexpected '" + std::string(text) + "' after " + reg.name);
    }
  }
  if (reg.type == RegisterType::Loop && haveSwizzle) Throw("aL is a scalar register and takes no swizzle");

  using M = SourceModifier;
  M modifier = M::None;
  const std::string profile = Profile();
  if (modifierName.empty()) {
    // The token has one field for modifiers and no separate sign bit, so a leading '-' selects the
    // negated twin of the modifier.
    modifier = negate ? M::Neg : M::None;
  } else if (modifierName == "abs") {
    if (major_ < 3) Throw("_abs is not available in " + profile);
    modifier = negate ? M::AbsNeg : M::Abs;
  } else if (modifierName == "bias" || modifierName == "bx2" || modifierName == "x2" || modifierName == "dz" ||
             modifierName == "db" || modifierName == "dw" || modifierName == "da") {
    if (!Ps1()) Throw("_" + modifierName + " is not available in " + profile);
    if (modifierName == "bias") modifier = negate ? M::BiasNeg : M::Bias;
    if (modifierName == "bx2") modifier = negate ? M::SignNeg : M::Sign;
    if (modifierName == "x2") modifier = negate ? M::X2Neg : M::X2;
    if (modifierName == "dz" || modifierName == "db" || modifierName == "dw" || modifierName == "da") {
      if (minor_ < 4) Throw("_" + modifierName + " is only available in ps_1_4");
      if (negate) Throw("'-' cannot be combined with _" + modifierName);
      // The z and b spellings mean the same component, as do w and a, so four names map to two
      // modifiers.
      modifier = (modifierName == "dz" || modifierName == "db") ? M::Dz : M::Dw;
    }
  } else {
    Throw("unknown source modifier _" + modifierName);
  }
  if (complement) {
    if (!Ps1()) Throw("the complement modifier 1 - x is not available in " + profile);
    if (!modifierName.empty()) Throw("the complement modifier cannot be combined with _" + modifierName);
    // Nothing is lost by overwriting: the prefix chain excludes '-' together with `1 -`, and a
    // named modifier has just been refused.
    modifier = M::Comp;
  }
  if (invert) {
    if (reg.type != RegisterType::ConstBool && reg.type != RegisterType::Predicate) {
      Throw("'!' applies only to b# and p0");
    }
    if (!modifierName.empty()) Throw("'!' cannot be combined with _" + modifierName);
    modifier = M::Not;
  }
  // The layout matches a destination up to bit 13; above it a source has the swizzle in bits 16 to
  // 23 and the modifier from bit 24.
  uint32_t token = 0x80000000u | TypeBits(reg.type) | (reg.index & 0x7FF) | uint32_t{swizzle} << 16 |
                   static_cast<uint32_t>(modifier) << 24;
  if (reg.relative) {
    token |= 1u << 13;
    // Below model 2 bit 13 alone says it all, because ParseRelative has made sure that the address
    // is a0.x. An extra token there would be read as the next operand.
    if (Sm2()) extra.push_back(0x80000000u | TypeBits(reg.relativeType) | uint32_t{reg.relativeSwizzle} << 16);
  }
  if (typeOut) *typeOut = reg.type;
  return token;
}

// >>declarations and definitions

struct UsageName {
  const char* name;
  DeclUsage usage;
};
constexpr UsageName kUsages[] = {
    {"positiont", DeclUsage::PositionT},       {"position", DeclUsage::Position}, {"blendweight", DeclUsage::BlendWeight},
    {"blendindices", DeclUsage::BlendIndices}, {"normal", DeclUsage::Normal},     {"psize", DeclUsage::PSize},
    {"texcoord", DeclUsage::TexCoord},         {"tangent", DeclUsage::Tangent},   {"binormal", DeclUsage::Binormal},
    {"tessfactor", DeclUsage::TessFactor},     {"color", DeclUsage::Color},       {"fog", DeclUsage::Fog},
    {"depth", DeclUsage::Depth},               {"sample", DeclUsage::Sample},
};

void Assembler::Declaration(const std::vector<std::string>& suffixes, const std::vector<std::string_view>& operands) {
  if (operands.size() != 1) Throw("dcl takes one register");
  // Bit 31 is set in this token too. A usage goes into the low bits with its index from bit 16, a
  // texture type from bit 27.
  uint32_t declToken = 0x80000000u;
  bool usageGiven = false, textureGiven = false;
  uint8_t resultModifier = 0;
  for (std::size_t i = 0; i < suffixes.size(); ++i) {
    const std::string& s = suffixes[i];
    if (s == "pp" || s == "centroid") {
      if (Vertex()) Throw("dcl takes no _" + s + " in vertex programs");
      // The same bits that Statement uses for `_pp` and `_centroid`; Destination puts them into
      // the register token and not into the declaration token.
      resultModifier |= s == "pp" ? 2 : 4;
      continue;
    }
    // The usage or texture type has to come first and there can be one: `dcl_2d_pp` is accepted,
    // `dcl_pp_2d` is not.
    if (i > 0 || usageGiven || textureGiven) Throw("invalid modifier _" + s + " for dcl");
    if (s == "1d" || s == "2d" || s == "cube" || s == "volume") {
      // `_2d` gives 2 << 27 = 0x10000000 and `_cube` 3 << 27 = 0x18000000.
      const uint32_t type = s == "1d" ? 1 : s == "2d" ? 2 : s == "cube" ? 3 : 4;
      declToken |= type << 27;
      textureGiven = true;
      continue;
    }
    bool matched = false;
    for (const UsageName& usage : kUsages) {
      const std::size_t length = std::strlen(usage.name);
      if (s.compare(0, length, usage.name) != 0) continue;
      uint32_t index = 0;
      std::string_view digits = std::string_view(s).substr(length);
      // What follows the name must be a number or nothing. `texcoord3` leaves 3 as the index. A
      // name that merely starts like this entry leaves letters behind and the search goes on, so
      // the result does not hinge on the order of the table.
      if (!digits.empty() && !ParseUnsigned(digits, index)) continue;
      if (index > 15) Throw("usage index " + std::to_string(index) + " is above 15");
      declToken |= static_cast<uint32_t>(usage.usage) | index << 16;
      usageGiven = matched = true;
      break;
    }
    if (!matched) Throw("invalid modifier _" + s + " for dcl");
  }
  std::vector<uint32_t> extra;
  ParsedRegister reg;
  uint32_t dst = Destination(operands[0], resultModifier, 0, true, &reg, extra);
  using R = RegisterType;
  if (textureGiven && reg.type != R::Sampler) Throw("a texture type declares a sampler, not " + reg.name);
  if (reg.type == R::Sampler && !textureGiven) Throw("dcl of " + reg.name + " needs a texture type (_2d, _cube, _volume)");
  // Addr can be nothing but t# here, since ParseRegister refuses a0 in pixel programs.
  const bool pixelInput = stage_ == Stage::Pixel && (reg.type == R::Input || reg.type == R::Addr || reg.type == R::MiscType);
  const bool vertexInput = Vertex() && reg.type == R::Input;
  const bool vertexOutput = Vertex() && major_ >= 3 && reg.type == R::TexCrdOut;
  if (!(pixelInput || vertexInput || vertexOutput || reg.type == R::Sampler)) {
    Throw("register " + reg.name + " cannot be declared in " + Profile());
  }
  if ((vertexInput || vertexOutput) && !usageGiven) Throw("dcl of " + reg.name + " needs a usage such as _position");
  if (stage_ == Stage::Pixel && major_ < 3 && usageGiven) Throw("pixel inputs of " + Profile() + " take no usage");
  if (stage_ == Stage::Pixel && reg.type == R::MiscType && usageGiven) Throw(reg.name + " takes no usage");
  // Nothing is written until the checks above have passed. The order is fixed: the instruction,
  // the declaration token, the register. From model 2 on the length field says 2, the tokens after
  // the first.
  out_.push_back((Sm2() ? 2u << 24 : 0u) | static_cast<uint32_t>(Opcode::Dcl));
  out_.push_back(declToken);
  out_.push_back(dst);
}

// A float literal: [-]digits[.digits][e[-]digits][f], or 0x + 8 hex digits (its bits).
uint32_t ParseFloatBits(std::string_view text) {
  std::string t = Lower(Trim(text));
  // Comes before the removal of a final 'f' below, which would otherwise eat a hex digit.
  // `0x3f800000` gives the bits of 1.0 as they stand, without any rounding.
  if (t.size() == 10 && t.compare(0, 2, "0x") == 0) {
    char* end = nullptr;
    unsigned long bits = std::strtoul(t.c_str() + 2, &end, 16);
    if (*end != '\0') Throw("'" + t + "' is not a number");
    return static_cast<uint32_t>(bits);
  }
  std::string number;
  for (char c : t) {
    // Dropping blanks lets a sign stand apart from its number: `- 1.5` reads as -1.5.
    if (c != ' ' && c != '\t') number += c;
  }
  if (!number.empty() && number.back() == 'f') number.pop_back();
  bool negative = false;
  std::string_view body = number;
  if (!body.empty() && (body.front() == '-' || body.front() == '+')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  float value = 0;
  if (body == "1.#inf") {
    value = INFINITY;
  } else if (body == "1.#qnan") {
    value = NAN;
  } else {
    // The grammar is checked by hand because strtof is looser: it takes words and hex floats, and
    // stops quietly at trailing text. `1.` and `.5` pass; a lone `.` and `1e` do not.
    bool digit = false;
    std::size_t i = 0;
    while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) digit = true, ++i;
    if (i < body.size() && body[i] == '.') {
      ++i;
      while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) digit = true, ++i;
    }
    if (digit && i < body.size() && body[i] == 'e') {
      ++i;
      if (i < body.size() && (body[i] == '-' || body[i] == '+')) ++i;
      bool exponent = false;
      while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) exponent = true, ++i;
      // An 'e' without digits spoils the whole number; clearing `digit` leads to the same error as
      // having no digits.
      if (!exponent) digit = false;
    }
    if (!digit || i != body.size()) Throw("'" + std::string(Trim(text)) + "' is not a number");
    value = std::strtof(std::string(body).c_str(), nullptr);
  }
  // The sign is applied to the float and not to an integer, so `-0` keeps it and gives 0x80000000.
  if (negative) value = -value;
  uint32_t bits = 0;
  // memcpy reads the float's bits without breaking the aliasing rules, which a pointer cast would.
  // -1.5 gives 0xBFC00000.
  std::memcpy(&bits, &value, 4);
  return bits;
}

uint32_t ParseInteger(std::string_view text) {
  std::string_view t = Trim(text);
  bool negative = false;
  if (!t.empty() && t.front() == '-') {
    negative = true;
    t = Trim(t.substr(1));
  }
  uint32_t value = 0;
  if (!ParseUnsigned(t, value)) Throw("'" + std::string(Trim(text)) + "' is not a whole number");
  // Subtracting from unsigned zero wraps in a defined way and yields two's complement: -3 becomes
  // 0xFFFFFFFD.
  return negative ? 0u - value : value;
}

void Assembler::Definition(Opcode opcode, const std::vector<std::string_view>& operands) {
  const std::size_t words = opcode == Opcode::DefB ? 1 : 4;
  const std::string_view name = opcode == Opcode::Def ? "def" : opcode == Opcode::DefI ? "defi" : "defb";
  if (operands.size() != 1 + words) {
    Throw(std::string(name) + " takes a register and " + std::to_string(words) + " value" + (words > 1 ? "s" : ""));
  }
  std::vector<uint32_t> extra;
  ParsedRegister reg;
  uint32_t dst = Destination(operands[0], 0, 0, false, &reg, extra);
  const RegisterType wanted = opcode == Opcode::Def ? RegisterType::Const
                              : opcode == Opcode::DefI ? RegisterType::ConstInt : RegisterType::ConstBool;
  // ParseRegister has already turned c2048 and above into another type, so `def` accepts c0 to
  // c2047.
  if (reg.type != wanted) Throw(std::string(name) + " cannot define " + reg.name);
  // The length counts the register and the values, 5 for def and defi and 2 for defb. Below model
  // 2 the field stays zero.
  out_.push_back((Sm2() ? static_cast<uint32_t>(1 + words) << 24 : 0u) | static_cast<uint32_t>(opcode));
  out_.push_back(dst);
  for (std::size_t i = 0; i < words; ++i) {
    std::string_view value = operands[1 + i];
    if (opcode == Opcode::Def) {
      out_.push_back(ParseFloatBits(value));
    } else if (opcode == Opcode::DefI) {
      out_.push_back(ParseInteger(value));
    } else {
      std::string v = Lower(Trim(value));
      if (v != "true" && v != "false") Throw("defb takes true or false, not '" + v + "'");
      out_.push_back(v == "true" ? 1 : 0);
    }
  }
}

// >>statements

std::vector<std::string_view> SplitOperands(std::string_view text) {
  std::vector<std::string_view> parts;
  text = Trim(text);
  // No text means no operands, which is right for an instruction that takes none; without this
  // return the empty piece would be refused as an empty operand.
  if (text.empty()) return parts;
  int depth = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '[') ++depth;
    if (text[i] == ']') --depth;
    // Commas inside brackets do not split. The pieces are views into the caller's text and live no
    // longer than it does.
    if (text[i] == ',' && depth == 0) {
      parts.push_back(Trim(text.substr(start, i - start)));
      start = i + 1;
    }
  }
  parts.push_back(Trim(text.substr(start)));
  for (std::string_view part : parts) {
    // Reached for `r0,,r1` and for a comma at the start or the end of the list.
    if (part.empty()) Throw("empty operand");
  }
  return parts;
}

struct Comparisons {
  const char* name;
  Comparison value;
};
constexpr Comparisons kComparisons[] = {{"gt", Comparison::Gt}, {"eq", Comparison::Eq}, {"ge", Comparison::Ge},
                                        {"lt", Comparison::Lt}, {"ne", Comparison::Ne}, {"le", Comparison::Le}};

void Assembler::Constant(std::string_view text) {
  std::vector<std::string_view> parts;
  while (!text.empty()) {
    // The text arrives trimmed and is trimmed again after each word, so no part is empty. The
    // reads of name[0] and reg[0] below depend on that.
    std::size_t end = text.find_first_of(" \t");
    parts.push_back(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : Trim(text.substr(end));
  }
  if (parts.size() < 2 || parts.size() > 3) Throw("#constant takes a name, a register and an optional count");
  const std::string_view name = parts[0];
  if (!IsIdentStart(name[0]) || !std::all_of(name.begin(), name.end(), IsIdent)) {
    Throw("#constant needs a name of letters, digits and _, not '" + std::string(name) + "'");
  }
  for (const NamedConstant& c : constants_) {
    // Names are compared with their case, so `Tint` and `tint` may both exist.
    if (c.name == name) Throw("#constant " + std::string(name) + " is named twice");
  }
  const std::string reg = Lower(parts[1]);
  RegisterSet set = RegisterSet::Float4;
  if (reg[0] == 'i') set = RegisterSet::Int4;
  else if (reg[0] == 'b') set = RegisterSet::Bool;
  else if (reg[0] == 's') set = RegisterSet::Sampler;
  else if (reg[0] != 'c') Throw("#constant names a c#, i#, b# or s# register, not '" + std::string(parts[1]) + "'");
  uint32_t index = 0, count = 1;
  if (!ParseUnsigned(std::string_view(reg).substr(1), index) || index > 8191) {
    Throw("#constant register '" + std::string(parts[1]) + "' has no usable number");
  }
  // The index was checked just above, so `8192 - index` cannot wrap. With c8190 a count of 2 is
  // the largest accepted.
  if (parts.size() == 3 && (!ParseUnsigned(parts[2], count) || count < 1 || count > 8192 - index)) {
    Throw("#constant count '" + std::string(parts[2]) + "' is not 1 or more within the registers");
  }
  if (constants_.size() >= 4096) Throw("#constant: at most 4096 names");
  // Both casts are lossless: the index is at most 8191 and the count at most 8192.
  constants_.push_back({std::string(name), set, static_cast<uint16_t>(index), static_cast<uint16_t>(count)});
}

std::vector<uint32_t> Assembler::ConstantTableBlock() const {
  if (constants_.empty()) return {};
  std::vector<ConstantInfo> table;
  for (const NamedConstant& c : constants_) {
    // float4, float4x4 (four registers, a column each), float4[n]; int4[n]; bool[n]; sampler2D[n].
    ConstantInfo info;
    info.name = c.name;
    info.registerSet = c.set;
    info.registerIndex = c.index;
    info.registerCount = c.count;
    info.parameterClass = ParameterClass::Vector;
    info.parameterType = ParameterType::Float;
    info.rows = 1;
    info.columns = 4;
    info.elements = c.count;
    // Exactly four float registers are described as one 4x4 matrix, so `#constant M c4 4` has 4
    // rows and 1 element. Three registers become an array of three float4. There is no way to ask
    // for an array of four.
    if (c.set == RegisterSet::Float4 && c.count == 4) {
      info.parameterClass = ParameterClass::MatrixColumns;
      info.rows = 4;
      info.elements = 1;
    } else if (c.set == RegisterSet::Int4) {
      info.parameterType = ParameterType::Int;
    } else if (c.set == RegisterSet::Bool) {
      info.parameterClass = ParameterClass::Scalar;
      info.parameterType = ParameterType::Bool;
      info.columns = 1;
    } else if (c.set == RegisterSet::Sampler) {
      info.parameterClass = ParameterClass::Object;
      info.parameterType = ParameterType::Sampler2D;
      info.columns = 1;
    }
    table.push_back(std::move(info));
  }
  // Token 0 is the version token that Version wrote, so the table records the model of the program
  // it belongs to.
  return WriteConstantTable(out_.empty() ? 0 : out_[0], Profile(), table);
}

void Assembler::Statement(std::string_view text) {
  text = Trim(text);
  // Both forms are compared because Trim removes the blank that Preprocess leaves after a
  // directive without arguments. The bare word then fails in Constant with its own message.
  if (text.compare(0, 10, "#constant ") == 0 || text == "#constant") {
    Constant(Trim(text.substr(9)));
    return;
  }
  const bool rawTokens = text.compare(0, 8, "#tokens ") == 0;
  if (text.compare(0, 9, "#comment ") == 0 || text == "#comment" || rawTokens) {
    std::vector<uint32_t> words;
    std::string_view rest = Trim(text.substr(rawTokens ? 7 : 8));
    while (!rest.empty()) {
      std::size_t end = rest.find_first_of(" \t,");
      std::string word = Lower(rest.substr(0, end));
      // Allows `0x` with one to eight digits, so a word always fits in 32 bits.
      if (word.size() < 3 || word.size() > 10 || word.compare(0, 2, "0x") != 0) {
        Throw("#comment takes 0x-prefixed hex words, not '" + word + "'");
      }
      char* stop = nullptr;
      unsigned long value = std::strtoul(word.c_str() + 2, &stop, 16);
      if (*stop != '\0') Throw("#comment takes 0x-prefixed hex words, not '" + word + "'");
      words.push_back(static_cast<uint32_t>(value));
      // Skips the one separator it stopped at and then any blanks, so `0x1, 0x2` and `0x1 0x2`
      // read alike.
      rest = end == std::string_view::npos ? std::string_view() : Trim(rest.substr(end + 1));
    }
    if (rawTokens) {
      if (words.empty() || words.size() > 16) Throw("#tokens takes the 1 to 16 tokens of one instruction");
      // The tokens go out exactly as given, with no check against the stage or the model.
      out_.insert(out_.end(), words.begin(), words.end());
      return;
    }
    if (words.size() > 0x7FFF) Throw("a comment block holds at most 32767 words");
    // The word count sits above the comment opcode: three words give 0x0003FFFE. The limit of
    // 0x7FFF keeps the count within its fifteen bits and off bit 31.
    out_.push_back(static_cast<uint32_t>(words.size()) << 16 | 0xFFFE);
    out_.insert(out_.end(), words.begin(), words.end());
    return;
  }
  bool coissue = false;
  if (text.front() == '+') {
    coissue = true;
    text = Trim(text.substr(1));
    if (!Ps1()) Throw(std::string("co-issue (+) is not available in ") + (Vertex() ? "vertex programs" : Profile()));
  }
  std::string predicateText;
  if (!text.empty() && text.front() == '(') {
    std::size_t close = text.find(')');
    if (close == std::string_view::npos) Throw("missing ) after the predicate");
    // Copied for now and encoded further down, because the predicate token has to follow the
    // destination, which has not been read yet.
    predicateText = std::string(Trim(text.substr(1, close - 1)));
    text = Trim(text.substr(close + 1));
    if (RegisterCount(stage_, major_, minor_, RegisterType::Predicate) == 0) {
      Throw("predication is not available in " + Profile());
    }
  }
  std::size_t space = 0;
  while (space < text.size() && !std::isspace(static_cast<unsigned char>(text[space]))) ++space;
  std::string mnemonic = Lower(text.substr(0, space));
  // The operands are views into `text`, whose characters belong to the line held by Assemble and
  // so outlive this call.
  std::vector<std::string_view> operands = SplitOperands(text.substr(space));

  // Split "op_mod_mod".
  std::vector<std::string> parts;
  for (std::size_t start = 0;;) {
    std::size_t underscore = mnemonic.find('_', start);
    // `mul_x2_sat` becomes mul, x2, sat. A trailing or doubled underscore leaves an empty part,
    // which is refused just below.
    parts.push_back(mnemonic.substr(start, underscore == std::string::npos ? std::string::npos : underscore - start));
    if (underscore == std::string::npos) break;
    start = underscore + 1;
  }
  std::string base = parts[0];
  std::vector<std::string> suffixes(parts.begin() + 1, parts.end());
  for (const std::string& s : suffixes) {
    if (s.empty()) Throw("empty modifier in '" + mnemonic + "'");
  }
  // Handled before the general path because its suffixes are usages and texture types, which the
  // modifier loop below would refuse.
  if (base == "dcl") {
    if (coissue || !predicateText.empty()) Throw("dcl cannot be predicated or co-issued");
    Declaration(suffixes, operands);
    return;
  }
  if (base == "def" || base == "defi" || base == "defb") {
    if (!suffixes.empty()) Throw(base + " takes no modifiers");
    if (coissue || !predicateText.empty()) Throw(base + " cannot be predicated or co-issued");
    const Opcode opcode = base == "def" ? Opcode::Def : base == "defi" ? Opcode::DefI : Opcode::DefB;
    // Definitions take no slot; like the constant files, whether the model
    // has i#/b# at all is checked at load (ps_2_0 has none).
    const OpcodeInfo* info = FindOpcode(static_cast<uint32_t>(opcode));
    // From model 2 on defi and defb pass even where the opcode table says no; def has to be in the
    // model in any case.
    if (!OpcodeInModel(*info, stage_, major_, minor_) && !(Sm2() && opcode != Opcode::Def)) {
      Throw(base + " is not available in " + Profile());
    }
    Definition(opcode, operands);
    return;
  }

  // The opcode, with its spelling variants.
  uint32_t control = 0;
  // `lookup` is the name the opcode table knows, while `base` stays as written for the messages
  // and for the comparison step.
  std::string lookup = base;
  if (base == "texldp" || base == "texldb") {
    lookup = "texld";
    // texld, texldp and texldb share one opcode and differ in the control value 0, 1 or 2, which
    // goes into bits 16 and up of the instruction token.
    control = base == "texldp" ? 1 : 2;
    if (!Sm2() || stage_ != Stage::Pixel) Throw(base + " is not available in " + Profile());
  } else if (base == "tex") {
    if (!(Ps1() && minor_ < 4)) Throw("tex is not available in " + Profile() + " (use texld)");
    lookup = "texld";
  } else if (base == "texld" && Ps1() && minor_ < 4) {
    Throw("texld is not available in " + Profile() + " (use tex)");
  } else if (base == "texcrd") {
    if (!(Ps1() && minor_ >= 4)) Throw("texcrd is not available in " + Profile());
    lookup = "texcoord";
  } else if (base == "texcoord" && Ps1() && minor_ >= 4) {
    Throw("texcoord is not available in ps_1_4 (use texcrd)");
  }
  // Null for an unknown name. The test for it comes after the comparison step, which is why that
  // step checks `info` itself.
  const OpcodeInfo* info = FindOpcodeByName(lookup);
  // Comparison suffix: if_gt, break_ne, setp_lt.
  if (info && (base == "if" || base == "break" || base == "setp") && !suffixes.empty()) {
    for (const Comparisons& c : kComparisons) {
      if (suffixes.front() == c.name) {
        control = static_cast<uint32_t>(c.value);
        // The comparison is taken off the list so that the modifier loop below does not refuse it.
        // A suffix that matches no comparison stays and is dealt with there.
        suffixes.erase(suffixes.begin());
        // if and break with a comparison are opcodes of their own with their own operand count, so
        // the checks below must use the new entry. setp keeps its opcode.
        if (base != "setp") info = FindOpcode(static_cast<uint32_t>(base == "if" ? Opcode::Ifc : Opcode::Breakc));
        break;
      }
    }
    // Control 0 stands for no match, which requires that no Comparison value is zero.
    if (base == "setp" && control == 0) Throw("setp needs a comparison such as setp_gt");
  } else if (info && base == "setp") {
    Throw("setp needs a comparison such as setp_gt");
  }
  if (!info) Throw("unknown instruction '" + base + "'");
  if (!OpcodeInModel(*info, stage_, major_, minor_)) Throw(base + " is not available in " + Profile());

  // Result modifiers.
  uint8_t resultModifier = 0;
  int shift = 0;
  bool shiftGiven = false;
  for (const std::string& s : suffixes) {
    if (s == "sat") {
      if (Vertex() && major_ < 3) Throw("_sat is not available in " + Profile());
      resultModifier |= 1;
    } else if (s == "pp") {
      if (Vertex()) Throw("_pp is not available in vertex programs");
      resultModifier |= 2;
    } else if (s == "centroid") {
      if (Vertex()) Throw("_centroid is not available in vertex programs");
      resultModifier |= 4;
    } else if (s == "x2" || s == "x4" || s == "x8" || s == "d2" || s == "d4" || s == "d8") {
      if (!Ps1()) Throw("_" + s + " is not available in " + Profile());
      if (shiftGiven) Throw("two shift modifiers on one instruction");
      shiftGiven = true;
      // The factor becomes a power of two: x2, x4 and x8 give 1, 2 and 3, and the d forms the same
      // numbers negated. `_d4` is -2, which Destination stores as 0xE.
      const int amount = s[1] - '0' == 2 ? 1 : s[1] - '0' == 4 ? 2 : 3;
      shift = s[0] == 'x' ? amount : -amount;
    } else {
      Throw("unknown instruction modifier _" + s);
    }
  }
  if ((resultModifier || shiftGiven) && !info->dst) Throw(base + " takes no instruction modifiers");

  // The count depends on the stage and the model as well as the opcode, so the same mnemonic can
  // need a different number of operands elsewhere.
  const int sources = SourceCountFor(*info, stage_, major_, minor_);
  const int expected = (info->dst ? 1 : 0) + sources;
  if (static_cast<int>(operands.size()) != expected) {
    Throw(base + " takes " + std::to_string(expected) + " operand" + (expected == 1 ? "" : "s") + ", " +
          std::to_string(operands.size()) + " given");
  }
  // Operand tokens are gathered here first, because the instruction token in front of them holds
  // their number. Their order is the destination, its address token, the predicate, then each
  // source with its address token.
  std::vector<uint32_t> body;
  std::size_t next = 0;
  if (info->dst) {
    std::vector<uint32_t> extra;
    body.push_back(Destination(operands[next++], resultModifier, shift, false, nullptr, extra));
    body.insert(body.end(), extra.begin(), extra.end());
  }
  bool predicated = false;
  if (!predicateText.empty()) {
    std::vector<uint32_t> extra;
    RegisterType type;
    // Read as an ordinary source operand, which gives `!p0` and a swizzle on p0 without code of
    // their own.
    const uint32_t token = SourceOperand(predicateText, extra, &type);
    if (type != RegisterType::Predicate) Throw("the predicate must be p0");
    body.push_back(token);
    predicated = true;
  }
  for (int i = 0; i < sources; ++i) {
    std::vector<uint32_t> extra;
    body.push_back(SourceOperand(operands[next++], extra));
    body.insert(body.end(), extra.begin(), extra.end());
  }
  uint32_t token = static_cast<uint32_t>(info->opcode) | control << 16;
  if (Sm2()) {
    // The length has the four bits 24 to 27. A count of 16 would spill into bit 28, the mark of a
    // predicated instruction.
    if (body.size() > 15) Throw(base + " has more operand tokens than an instruction can hold");
    token |= static_cast<uint32_t>(body.size()) << 24;
  }
  if (predicated) token |= 1u << 28;
  if (coissue) token |= 1u << 30;
  out_.push_back(token);
  out_.insert(out_.end(), body.begin(), body.end());
}

}  // namespace

std::vector<uint32_t> WriteConstantTable(uint32_t version, std::string_view target,
                                         std::span<const ConstantInfo> constants) {
  // The table is a 28-byte header, 20 bytes for each constant, 16 bytes for each type, then the
  // strings. With two constants the types start at 68 and the strings at 100. Offsets count from
  // the header and leave out the CTAB tag.
  const std::size_t records = 28, types = records + constants.size() * 20;
  // Starts out zeroed, so fields not written below, such as the default value of a constant, read
  // as zero.
  std::vector<uint8_t> data(types + constants.size() * 16);
  // Takes the address anew on each call, because appending a string may move the buffer. In
  // `put32(at, text(...))` the string is appended before this body runs, so the address is
  // current.
  auto put32 = [&](std::size_t at, uint32_t v) { std::memcpy(&data[at], &v, 4); };
  auto put16 = [&](std::size_t at, uint16_t v) { std::memcpy(&data[at], &v, 2); };
  auto text = [&](std::string_view s) {
    const uint32_t at = static_cast<uint32_t>(data.size());
    data.insert(data.end(), s.begin(), s.end());
    data.push_back(0);
    return at;
  };
  put32(0, 28);
  put32(4, text("Lantern assembler"));
  put32(8, version);
  put32(12, static_cast<uint32_t>(constants.size()));
  put32(16, static_cast<uint32_t>(records));
  put32(20, 0);
  put32(24, text(target));
  for (std::size_t i = 0; i < constants.size(); ++i) {
    const ConstantInfo& c = constants[i];
    const std::size_t info = records + i * 20, type = types + i * 16;
    put32(info, text(c.name));
    put16(info + 4, static_cast<uint16_t>(c.registerSet));
    put16(info + 6, c.registerIndex);
    put16(info + 8, c.registerCount);
    put32(info + 12, static_cast<uint32_t>(type));
    put16(type, static_cast<uint16_t>(c.parameterClass));
    put16(type + 2, static_cast<uint16_t>(c.parameterType));
    put16(type + 4, c.rows);
    put16(type + 6, c.columns);
    put16(type + 8, c.elements);
    put16(type + 10, c.structMembers);
  }
  while (data.size() % 4 != 0) data.push_back(0);
  // Two extra words, for the comment token and the tag. The padding above makes the division
  // exact.
  std::vector<uint32_t> block(2 + data.size() / 4);
  // The length counts the tag and the data but not this token: 120 bytes of data make a block of
  // 32 words and a length of 31, so 0x001FFFFE. The size is not checked here; Assemble does that
  // for its own table.
  block[0] = 0xFFFEu | static_cast<uint32_t>(block.size() - 1) << 16;
  block[1] = 0x42415443u;  // "CTAB"
  std::memcpy(&block[2], data.data(), data.size());
  return block;
}

// On failure returns false with `tokens` empty and a message in `error`; on success `error` is
// empty. Both outputs are cleared first, because the error string is also what shows that
// Preprocess failed.
bool Assemble(std::string_view text, std::string_view fileName, std::vector<uint32_t>& tokens, std::string& error) {
  tokens.clear();
  error.clear();
  std::vector<Line> lines = Preprocess(text, fileName, error);
  if (!error.empty()) return false;
  if (lines.empty()) {
    error = std::string(fileName) + ":1: no version line (vs_2_0, ps_2_0, ...)";
    return false;
  }
  Assembler assembler(tokens);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    try {
      // The first line left after preprocessing has to be the version, so a `#comment` or
      // `#constant` above it is refused.
      if (i == 0) {
        assembler.Version(lines[i].text);
      } else {
        assembler.Statement(lines[i].text);
      }
    } catch (const AsmError& e) {
      // The location comes from the line itself, so it follows #line directives and names the file
      // they gave.
      error = lines[i].file + ":" + std::to_string(lines[i].number) + ": " + e.what;
      tokens.clear();
      return false;
    }
  }
  // Built after the last statement because #constant lines may stand anywhere below the version
  // line.
  const std::vector<uint32_t> table = assembler.ConstantTableBlock();
  // 0x8000 words are the comment token plus the 0x7FFF that its length field can count.
  if (table.size() > 0x8000) {
    error = std::string(fileName) + ": the #constant table is larger than a comment block holds";
    tokens.clear();
    return false;
  }
  // Version has written one token by now, or the loop would have returned, so `begin() + 1` is
  // valid. An empty table inserts nothing.
  tokens.insert(tokens.begin() + 1, table.begin(), table.end());
  // The end token closes the program. The source does not write it, so it is added here once.
  tokens.push_back(0x0000FFFF);
  return true;
}

}  // namespace lantern::shader
