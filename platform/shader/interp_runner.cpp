// shader/interp_runner.cpp — the case format of lantern-run (docs/shader-runner.md):
// reads constants, inputs, samplers and expectations from text, runs the
// program on them, prints every output register of every lane.
//
// For people checking what a program computes and for the table-driven tests;
// not on any hot path, so it allocates freely.
#include <algorithm>
#include <cctype>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "shader/interp_internal.h"

namespace lantern::shader {

namespace {

// Carries the message of a malformed case line from wherever parsing stops. RunCases catches it
// and puts the line number in front, so the messages thrown here leave the number out.
struct Failure {
  std::string what;
};

// A # ends the line even in the middle of a word. Commas separate like blanks, so "c0 1,2,3" gives
// four words, and \r is dropped because RunCases cuts lines at \n alone. Empty words are not
// produced, so a blank or comment line returns an empty list.
std::vector<std::string> Words(std::string_view line) {
  std::vector<std::string> words;
  std::string word;
  for (char ch : line) {
    if (ch == '#') break;
    if (ch == ' ' || ch == '\t' || ch == '\r' || ch == ',') {
      if (!word.empty()) words.push_back(word);
      word.clear();
    } else {
      word += ch;
    }
  }
  if (!word.empty()) words.push_back(word);
  return words;
}

// Folds ASCII letters alone, so the result does not depend on the locale.
std::string Lower(std::string s) {
  for (char& ch : s)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return s;
}

// A value: a decimal or hex float, nan, inf, -inf, max (FLT_MAX), -max; `*` = any (expect only).
bool ParseFloat(const std::string& word, float& value, bool& any) {
  // A `*` succeeds with any set and value 0, so callers that need a real number must test any as
  // well as the return value.
  any = false;
  const std::string w = Lower(word);
  if (w == "*") { any = true; value = 0; return true; }
  if (w == "nan") { value = NAN; return true; }
  if (w == "inf" || w == "+inf") { value = INFINITY; return true; }
  if (w == "-inf") { value = -INFINITY; return true; }
  if (w == "max") { value = FLT_MAX; return true; }
  if (w == "-max") { value = -FLT_MAX; return true; }
  if (w == "-0") { value = -0.0f; return true; }
  char* end = nullptr;
  value = std::strtof(word.c_str(), &end);
  // The whole word has to be consumed: "1.5x" stops at the x and is refused, and an empty word
  // fails because end has not moved.
  return end && *end == '\0' && end != word.c_str();
}

// Writes the special values with the same words ParseFloat reads, so a printed result can be
// copied into an expect line. The sign of zero is kept for the same reason.
std::string Number(float v) {
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  if (v == FLT_MAX) return "max";
  if (v == -FLT_MAX) return "-max";
  if (v == 0.0f && std::signbit(v)) return "-0";
  char buf[32];
  // Nine significant digits are enough to get the same 32-bit float back when the text is parsed;
  // 0.1f prints as 0.100000001.
  std::snprintf(buf, sizeof buf, "%.9g", static_cast<double>(v));
  return buf;
}

// "name[lane]" -> name, lane (-1 = every lane).
void SplitLane(const std::string& word, std::string& name, int& lane) {
  lane = -1;
  const auto open = word.find('[');
  if (open == std::string::npos) {
    name = word;
    return;
  }
  name = word.substr(0, open);
  const auto close = word.find(']', open);
  if (close == std::string::npos) throw Failure{"missing ] in " + word};
  const std::string inside = word.substr(open + 1, close - open - 1);
  if (inside == "*") return;
  char* end = nullptr;
  const long v = std::strtol(inside.c_str(), &end, 10);
  // The bound is kMaxLanes, not the current batch size, because a lanes or quads line may still
  // follow. Check compares the lane with the batch once the run has happened.
  if (!end || *end || v < 0 || v >= kMaxLanes) throw Failure{"bad lane in " + word};
  lane = static_cast<int>(v);
}

struct UsageName {
  const char* name;
  DeclUsage usage;
};
// Usage words FindIo accepts, without their index. One entry may be a prefix of another, as
// position is of positiont, since FindIo requires that nothing but digits follows.
constexpr UsageName kUsages[] = {
    {"position", DeclUsage::Position}, {"blendweight", DeclUsage::BlendWeight},
    {"blendindices", DeclUsage::BlendIndices}, {"normal", DeclUsage::Normal}, {"psize", DeclUsage::PSize},
    {"texcoord", DeclUsage::TexCoord}, {"tangent", DeclUsage::Tangent}, {"binormal", DeclUsage::Binormal},
    {"tessfactor", DeclUsage::TessFactor}, {"positiont", DeclUsage::PositionT}, {"color", DeclUsage::Color},
    {"fog", DeclUsage::Fog}, {"depth", DeclUsage::Depth}, {"sample", DeclUsage::Sample},
};

// Finds an input or output by register name (v0, t1, oC0, oPos, o3, vPos) or usage name (texcoord1, color).
const IoRegister* FindIo(const PreparedProgram& program, std::span<const IoRegister> list, const std::string& name) {
  // Register names are tried before usage names, and the first match wins. The result points into
  // the program's own list, so it is good for as long as the program is held.
  for (const IoRegister& io : list)
    if (Lower(IoRegisterName(io, program)) == Lower(name)) return &io;
  const std::string n = Lower(name);
  for (const UsageName& u : kUsages) {
    const std::string base = u.name;
    // For "texcoord1" the base texcoord matches and the rest "1" becomes usage index 1; a bare
    // "color" means index 0. "positiont" also starts with position, but its rest "t" is not a
    // number, so the search goes on to its own entry.
    if (n.compare(0, base.size(), base) != 0) continue;
    const std::string rest = n.substr(base.size());
    if (!rest.empty() && rest.find_first_not_of("0123456789") != std::string::npos) continue;
    const int index = rest.empty() ? 0 : std::atoi(rest.c_str());
    for (const IoRegister& io : list)
      if (io.kind == IoKind::Semantic && io.usage == u.usage && io.usageIndex == index) return &io;
  }
  return nullptr;
}

// How the texels of a case file's texture are written: RRGGBBAA unsigned, or a
// signed format's channels U, V (W, Q), two hex digits each, two's complement.
enum class TexelFormat : uint8_t { Rgba, V8U8, Q8W8V8U8 };

// Keeps the texel bytes that the texture's levels point at. AddLevel stores the bytes and the
// sizes, and CaseSamplers::Binding fills in the texel pointers later; data and where must grow
// together because they are matched by index.
struct OwnedTexture {
  Texture texture;
  TexelFormat format = TexelFormat::Rgba;
  std::vector<std::vector<uint8_t>> data;  // one per (face, level), in the order added
  std::vector<std::pair<int, int>> where;  // (face, level) of each data entry
};

// One texel as four bytes R, G, B, A (U, V, W, Q).
uint32_t ParseTexel(const std::string& word, TexelFormat format) {
  const std::size_t digits = format == TexelFormat::V8U8 ? 4 : 8;
  // Checking the length and the digits first means strtoul sees no sign or 0x prefix and at most
  // eight digits, which fit in 32 bits.
  if (word.size() != digits || word.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
    throw Failure{"texel " + word + " is not " +
                  (format == TexelFormat::Rgba ? "RRGGBBAA" : format == TexelFormat::V8U8 ? "UUVV" : "UUVVWWQQ") + " hex"};
  const auto v = static_cast<uint32_t>(std::strtoul(word.c_str(), nullptr, 16));
  // 7F80 becomes 7F807F7F: U and V move up into the first two bytes, and 7F, the largest signed
  // byte, fills the other two.
  return format == TexelFormat::V8U8 ? (v << 16) | 0x7F7Fu : v;  // V8U8 reads blue and alpha 1
}

// WxH or WxHxD.
void ParseSize(const std::string& word, int& w, int& h, int& d) {
  w = h = d = 0;
  // The depth stays 1 when sscanf converts just two numbers, which is how "4x4" and "4x4x1" come
  // to mean the same.
  d = 1;
  // The limit of 256 per side keeps the largest volume at 2^24 texels, or 64 MiB at four bytes
  // each.
  if (std::sscanf(word.c_str(), "%dx%dx%d", &w, &h, &d) < 2 || w < 1 || h < 1 || d < 1 || w > 256 || h > 256 ||
      d > 256)
    throw Failure{"bad texture size " + word + " (WxH or WxHxD, 1 to 256)"};
}

// Executes a case file one line at a time. Constants, inputs, sampler settings and the batch size
// are set up by their lines and are not reset here between runs, so a later run needs just the
// lines that differ. Expectations are the exception: they are queued, checked by the next run and
// then dropped.
class Runner {
 public:
  // The program must not be null, since its stage is read at once; RunCases checks that. The
  // output string is held by reference and must outlive the runner.
  Runner(std::shared_ptr<const PreparedProgram> program, std::string& output)
      : program_(std::move(program)), out_(output) {
    pixel_ = program_->stage() == Stage::Pixel;
    // The default batch is the smallest for the stage: one quad of four pixels, or one vertex.
    lanes_ = pixel_ ? 4 : 1;
    // Binding for kMaxLanes up front lets a lanes or quads line change the batch size later
    // without binding again.
    context_.Bind(program_, kMaxLanes);
  }

  // The words must not be empty, because the first one picks the action. Text that cannot be
  // accepted is reported by throwing, which ends the whole case file.
  void Line(int number, const std::vector<std::string>& w) {
    line_ = number;
    const std::string key = Lower(w[0]);
    if (key == "lanes" || key == "quads") {
      if (w.size() != 2) throw Failure{key + " takes one number"};
      const int n = std::atoi(w[1].c_str());
      // Both keywords end up as a lane count: "quads 2" asks for 8 lanes.
      const int lanes = key == "quads" ? n * 4 : n;
      if (n < 1 || lanes > kMaxLanes) throw Failure{key + " must be 1 to " + std::to_string(key == "quads" ? kMaxLanes / 4 : kMaxLanes)};
      // Run hands lanes_ / 4 to RunPixels, so a count that is not a multiple of four would lose
      // its last lanes.
      if (pixel_ && key == "lanes" && lanes % 4) throw Failure{"a pixel program runs whole quads: use quads"};
      lanes_ = lanes;
      return;
    }
    if (key == "run") {
      Run();
      return;
    }
    // Has to come before the constant test below, which would take "input" for an integer register
    // because of its i.
    if (key == "input") return Input(w);
    if (key == "expect") return Expect(w);
    // Returns false for a keyword that is not about samplers, which leaves the line to the tests
    // below; a bad sampler line throws CaseError instead.
    if (samplers_.Line(w)) {
      pendingChanges_ = true;
      return;
    }
    if (key[0] == 'c' || key[0] == 'i' || key[0] == 'b') return Constant(w);
    throw Failure{"unknown line '" + w[0] + "'"};
  }

  void Finish() {
    // A file without a run line still gets one run, and a file that changed something after its
    // last run gets another. A file ending in "run" is not run twice.
    if (pendingChanges_ || runs_ == 0) Run();
  }
  int failed() const { return failed_; }

 private:
  void Constant(const std::vector<std::string>& w) {
    const char kind = static_cast<char>(std::tolower(static_cast<unsigned char>(w[0][0])));
    char* end = nullptr;
    const long reg = std::strtol(w[0].c_str() + 1, &end, 10);
    // Any otherwise unknown word beginning with c, i or b arrives here, so a name that is not a
    // letter and a number gets the same message as in Line.
    if (!end || *end || reg < 0 || reg > 8191) throw Failure{"unknown line '" + w[0] + "'"};
    pendingChanges_ = true;
    if (kind == 'b') {
      if (w.size() != 2) throw Failure{"b# takes true or false"};
      const std::string v = Lower(w[1]);
      if (v != "true" && v != "false" && v != "1" && v != "0") throw Failure{"b# takes true or false"};
      const int32_t value = (v == "true" || v == "1") ? 1 : 0;
      context_.SetBoolConstants(static_cast<int>(reg), std::span<const int32_t>(&value, 1));
      return;
    }
    if (w.size() < 2 || w.size() > 5) throw Failure{w[0] + " takes 1 to 4 values"};
    if (kind == 'i') {
      int32_t v[4] = {0, 0, 0, 0};
      for (std::size_t k = 1; k < w.size(); ++k) v[k - 1] = static_cast<int32_t>(std::strtol(w[k].c_str(), nullptr, 10));
      context_.SetIntConstants(static_cast<int>(reg), v);
      return;
    }
    // Values left out are 0, so "c12 1 2" sets c12 to 1 2 0 0. Input differs: there a missing
    // fourth value is 1.
    float v[4] = {0, 0, 0, 0};
    for (std::size_t k = 1; k < w.size(); ++k) {
      bool any = false;
      // A `*` parses successfully but has no value to store, so it is refused here.
      if (!ParseFloat(w[k], v[k - 1], any) || any) throw Failure{"bad number " + w[k]};
    }
    context_.SetFloatConstants(static_cast<int>(reg), v);
  }

  void Input(const std::vector<std::string>& w) {
    if (w.size() < 3 || w.size() > 6) throw Failure{"input NAME[LANE] takes 1 to 4 values"};
    std::string name;
    int lane = -1;
    SplitLane(w[1], name, lane);
    const IoRegister* io = FindIo(*program_, program_->Inputs(), name);
    if (!io) throw Failure{"the program declares no input " + name};
    // Missing components default to 0 0 0 1, so "input v0 0.5" supplies 0.5 0 0 1.
    float v[4] = {0, 0, 0, 1};
    for (std::size_t k = 2; k < w.size(); ++k) {
      bool any = false;
      if (!ParseFloat(w[k], v[k - 2], any) || any) throw Failure{"bad number " + w[k]};
    }
    for (int c = 0; c < 4; ++c) {
      // Storage is by component: one array for each of x, y, z and w, indexed by lane.
      float* lanes = context_.InputLanes(*io, c);
      if (lane >= 0) {
        lanes[lane] = v[c];
      } else {
        // Fills up to kMaxLanes rather than lanes_, so the input is also set for lanes that a
        // later lanes or quads line adds. It overwrites earlier values for single lanes, so the
        // general line belongs before the [LANE] lines.
        std::fill(lanes, lanes + kMaxLanes, v[c]);
      }
    }
    pendingChanges_ = true;
  }

  // One parsed expect line, waiting for the next run. It keeps its line number because the failure
  // is reported after later lines have been read.
  struct Expectation {
    int line;
    const IoRegister* io;  // null: discarded
    int lane;
    float value[4];
    bool any[4];
    // Components from count onwards are not compared.
    int count;
    float tolerance;
  };

  // expect NAME[LANE] values... [tol T]   |   expect discarded[LANE] 0|1
  void Expect(const std::vector<std::string>& w) {
    if (w.size() < 3) throw Failure{"expect NAME[LANE] values..."};
    // Zero initialisation leaves io null, which is what marks an expectation on the discarded
    // flag.
    Expectation e{};
    e.line = line_;
    std::string name;
    SplitLane(w[1], name, e.lane);
    e.tolerance = 1e-6f;
    std::size_t last = w.size();
    // Five words is the shortest line with a tolerance: in "expect oC0 1 tol 0.01" last drops from
    // 5 to 3, which leaves a count of 1.
    if (w.size() >= 5 && Lower(w[w.size() - 2]) == "tol") {
      e.tolerance = std::strtof(w.back().c_str(), nullptr);
      last -= 2;
    }
    if (Lower(name) != "discarded") {
      e.io = FindIo(*program_, program_->Outputs(), name);
      if (!e.io) throw Failure{"the program writes no output " + name};
    }
    e.count = static_cast<int>(last - 2);
    if (e.count < 1 || e.count > 4) throw Failure{"expect takes 1 to 4 values"};
    for (int k = 0; k < e.count; ++k)
      if (!ParseFloat(w[2 + static_cast<std::size_t>(k)], e.value[k], e.any[k])) throw Failure{"bad number " + w[2 + static_cast<std::size_t>(k)]};
    expectations_.push_back(e);
  }

  static bool Close(float got, float want, float tol) {
    // NaN compares unequal to everything, itself included, so it needs its own test. A NaN result
    // against an ordinary number fails in the last line, where the comparison is false.
    if (std::isnan(want)) return std::isnan(got);
    // These need an exact match: inf minus inf is NaN, and a tolerance scaled by FLT_MAX would be
    // about 3e32 even at the default.
    if (std::isinf(want) || std::fabs(want) == FLT_MAX) return got == want;
    // "tol 0" on an expected zero also compares the sign, which is how a case tells -0 from 0.
    if (want == 0.0f && tol == 0.0f) return got == 0.0f && std::signbit(got) == std::signbit(want);
    // The tolerance is absolute up to a magnitude of 1 and relative above it: the default 1e-6
    // allows 1e-6 around 0.5 and 0.001 around 1000.
    return std::fabs(got - want) <= tol * std::max(1.0f, std::fabs(want));
  }

  void Run() {
    // Done before each run because Binding returns the state as of now and refreshes the texel
    // pointers, so texture, level and state lines read since the last run take effect here.
    for (int s = 0; s < kMaxSamplers; ++s) context_.SetSampler(s, samplers_.Binding(s));
    // False means the instruction limit stopped the program. The registers are still printed and
    // the expectations still checked.
    const bool complete = pixel_ ? context_.RunPixels(lanes_ / 4) : context_.RunVertices(lanes_);
    ++runs_;
    pendingChanges_ = false;
    out_ += "run " + std::to_string(runs_) + (complete ? "" : " (stopped: instruction limit)") + "\n";
    std::vector<uint16_t> printed;
    for (const IoRegister& io : program_->Outputs()) {
      // Several declared outputs can share one storage register; it is printed once, under the
      // name of the first.
      if (std::find(printed.begin(), printed.end(), io.storage) != printed.end()) continue;
      printed.push_back(io.storage);
      const std::string name = IoRegisterName(io, *program_);
      for (int lane = 0; lane < lanes_; ++lane) {
        out_ += name + "[" + std::to_string(lane) + "] =";
        for (int c = 0; c < 4; ++c) out_ += " " + Number(context_.OutputLanes(io, c)[lane]);
        out_ += "\n";
      }
    }
    if (program_->UsesTexKill())
      for (int lane = 0; lane < lanes_; ++lane)
        out_ += "discarded[" + std::to_string(lane) + "] = " + std::to_string(context_.Discarded()[lane] ? 1 : 0) + "\n";
    // Checked after the values are printed, so failures follow the registers they are about.
    // Clearing the list afterwards ties each expectation to a single run.
    for (const Expectation& e : expectations_) Check(e);
    expectations_.clear();
  }

  void Check(const Expectation& e) {
    // Lane -1 becomes the range from 0 to lanes_; a given lane becomes a range of one.
    const int from = e.lane < 0 ? 0 : e.lane, to = e.lane < 0 ? lanes_ : e.lane + 1;
    // SplitLane let through lanes up to kMaxLanes, and the batch size may have changed since the
    // expect line, so the test has to be made here, before the lane is read.
    if (e.lane >= lanes_) {
      Fail(e, "lane " + std::to_string(e.lane) + " is not in the batch");
      return;
    }
    for (int lane = from; lane < to; ++lane) {
      float got[4] = {0, 0, 0, 0};
      if (!e.io) {
        // The flag is turned into 1 or 0 so that it goes through the same comparison as a
        // register.
        got[0] = context_.Discarded()[lane] ? 1.0f : 0.0f;
      } else {
        for (int c = 0; c < 4; ++c) got[c] = context_.OutputLanes(*e.io, c)[lane];
      }
      bool ok = true;
      for (int c = 0; c < e.count; ++c)
        if (!e.any[c] && !Close(got[c], e.value[c], e.tolerance)) ok = false;
      // Each failing lane is reported and counted separately, so one expect line without a lane
      // can add up to lanes_ failures.
      if (ok) continue;
      std::string g, want;
      for (int c = 0; c < e.count; ++c) {
        g += " " + Number(got[c]);
        want += " " + (e.any[c] ? std::string("*") : Number(e.value[c]));
      }
      Fail(e, (e.io ? IoRegisterName(*e.io, *program_) : std::string("discarded")) + "[" + std::to_string(lane) +
                  "]: got" + g + ", want" + want);
    }
  }

  // A failed expectation is counted and written to the output, and the case goes on; it is not an
  // error in the sense of Failure.
  void Fail(const Expectation& e, const std::string& what) {
    ++failed_;
    out_ += "line " + std::to_string(e.line) + ": expect failed: " + what + "\n";
  }

  std::shared_ptr<const PreparedProgram> program_;
  std::string& out_;
  ExecutionContext context_;
  bool pixel_ = false;
  int lanes_ = 1;
  int line_ = 0;
  int runs_ = 0;
  int failed_ = 0;
  // Set by constant, input and sampler lines and cleared by Run; Finish uses it to decide whether
  // a last run is due.
  bool pendingChanges_ = false;
  CaseSamplers samplers_;
  std::vector<Expectation> expectations_;
};

}  // namespace

// >>samplers of a case file

struct CaseSamplers::Impl {
  static int SamplerNumber(const std::string& word) {
    if (word.size() < 2 || (word[0] != 's' && word[0] != 'S')) throw Failure{"expected a sampler s#, got " + word};
    const int s = std::atoi(word.c_str() + 1);
    if (s < 0 || s >= kMaxSamplers) throw Failure{"sampler " + word + " is past s15"};
    return s;
  }

  // Adds one face of one level. The texels start at words[first], so a caller can pass the whole
  // line without copying it, and the number of words from there on must be exactly w * h * d.
  static void AddLevel(OwnedTexture& t, int face, int level, int w, int h, int d, const std::vector<std::string>& words,
                       std::size_t first) {
    const std::size_t texels = static_cast<std::size_t>(w) * h * d;
    if (words.size() - first != texels)
      throw Failure{"expected " + std::to_string(texels) + " texels, got " + std::to_string(words.size() - first)};
    std::vector<uint8_t> bytes(texels * 4);
    for (std::size_t k = 0; k < texels; ++k) {
      const uint32_t v = ParseTexel(words[first + k], t.format);
      // Shifting the bytes out fixes the order in memory as R, G, B, A whatever the byte order of
      // the machine.
      bytes[k * 4 + 0] = static_cast<uint8_t>(v >> 24);
      bytes[k * 4 + 1] = static_cast<uint8_t>(v >> 16);
      bytes[k * 4 + 2] = static_cast<uint8_t>(v >> 8);
      bytes[k * 4 + 3] = static_cast<uint8_t>(v);
    }
    t.data.push_back(std::move(bytes));
    t.where.push_back({face, level});
    TextureLevel& l = t.texture.faces[face][level];
    l.width = w;
    l.height = h;
    l.depth = d;
    // Counts levels, not faces: the six faces of a cube pass the same level and raise the count
    // once.
    t.texture.levelCount = std::max(t.texture.levelCount, level + 1);
  }

  // solid sN r g b a | texture sN 2d|volume [FORMAT] WxH[xD] texels... | texture sN cube [FORMAT] N texels(6*N*N)... |
  // level sN WxH[xD] texels... (FORMAT v8u8 or q8w8v8u8: signed texels; levels keep the texture's format)
  void TextureLine(const std::vector<std::string>& w) {
    const std::string key = Lower(w[0]);
    if (w.size() < 2) throw Failure{key + " needs a sampler"};
    const int s = SamplerNumber(w[1]);
    if (key == "solid") {
      if (w.size() != 6) throw Failure{"solid sN takes r g b a in [0, 1]"};
      auto t = std::make_unique<OwnedTexture>();
      // The colour is turned into a hex word so that AddLevel can store it like any 1x1 texture.
      std::vector<std::string> hex(1);
      char buf[16];
      uint32_t v = 0;
      for (int c = 0; c < 4; ++c) {
        float f = 0;
        bool any = false;
        if (!ParseFloat(w[2 + c], f, any) || any || f < 0 || f > 1) throw Failure{"solid colour values are 0 to 1"};
        // Red ends up in the top byte: "solid s0 1 0.5 0 1" gives ff8000ff, with 0.5 * 255 = 127.5
        // rounded up to 128.
        v = (v << 8) | static_cast<uint32_t>(std::lround(f * 255.0f));
      }
      std::snprintf(buf, sizeof buf, "%08x", v);
      hex[0] = buf;
      AddLevel(*t, 0, 0, 1, 1, 1, hex, 0);
      // Stored as the last step, so a line that throws leaves the sampler's previous texture in
      // place. On success the old texture goes with all its levels.
      textures_[s] = std::move(t);
      return;
    }
    if (key == "level") {
      if (!textures_[s]) throw Failure{"level before texture " + w[1]};
      OwnedTexture& t = *textures_[s];
      if (w.size() < 3) throw Failure{"level sN WxH[xD] texels..."};
      if (t.texture.levelCount >= kMaxTextureLevels) throw Failure{"too many levels"};
      if (t.texture.type == TextureType::Cube) {
        const int n = std::atoi(w[2].c_str());
        if (n < 1 || n > 64) throw Failure{"bad cube size"};
        // Read once before the loop, because AddLevel raises levelCount with the first face and
        // the other five must go to the same level.
        const int level = t.texture.levelCount;
        std::vector<std::string> rest(w.begin() + 3, w.end());
        if (rest.size() != static_cast<std::size_t>(6 * n * n)) throw Failure{"a cube level needs 6*N*N texels"};
        for (int face = 0; face < 6; ++face) {
          // The faces follow one another in the line, N*N texels each; with N = 2, face 1 takes
          // texels 4 to 7.
          std::vector<std::string> part(rest.begin() + face * n * n, rest.begin() + (face + 1) * n * n);
          AddLevel(t, face, level, n, n, 1, part, 0);
        }
        return;
      }
      int x, y, z;
      ParseSize(w[2], x, y, z);
      AddLevel(t, 0, t.texture.levelCount, x, y, z, w, 3);
      return;
    }
    if (w.size() < 4) throw Failure{"texture sN 2d|cube|volume [v8u8|q8w8v8u8] SIZE texels..."};
    const std::string type = Lower(w[2]);
    auto t = std::make_unique<OwnedTexture>();
    std::size_t size = 3;  // the word of the size, after the format if one is named
    // The fourth word is either a format or already the size. Anything but the two signed formats
    // is taken as the size, and the texels are then read as RRGGBBAA.
    const std::string format = Lower(w[3]);
    if (format == "v8u8" || format == "q8w8v8u8") {
      t->format = format == "v8u8" ? TexelFormat::V8U8 : TexelFormat::Q8W8V8U8;
      t->texture.signedTexels = true;
      if (w.size() < 5) throw Failure{"texture sN TYPE " + format + " SIZE texels..."};
      size = 4;
    }
    if (type == "2d" || type == "volume") {
      int x, y, z;
      ParseSize(w[size], x, y, z);
      if (type == "2d" && z != 1) throw Failure{"a 2d texture has no depth"};
      t->texture.type = type == "2d" ? TextureType::Texture2D : TextureType::Volume;
      AddLevel(*t, 0, 0, x, y, z, w, size + 1);
    } else if (type == "cube") {
      t->texture.type = TextureType::Cube;
      const int n = std::atoi(w[size].c_str());
      if (n < 1 || n > 64) throw Failure{"bad cube size"};
      std::vector<std::string> rest(w.begin() + static_cast<std::ptrdiff_t>(size) + 1, w.end());
      if (rest.size() != static_cast<std::size_t>(6 * n * n)) throw Failure{"a cube texture needs 6*N*N texels"};
      for (int face = 0; face < 6; ++face) {
        std::vector<std::string> part(rest.begin() + face * n * n, rest.begin() + (face + 1) * n * n);
        AddLevel(*t, face, 0, n, n, 1, part, 0);
      }
    } else {
      throw Failure{"texture type must be 2d, cube or volume"};
    }
    textures_[s] = std::move(t);
  }

  // state sN key value ...: filter|mag|min point|linear, mip none|point|linear,
  // address|u|v|w wrap|mirror|clamp|border|mirroronce, border r g b a, bias F, maxlevel N,
  // bumpmat m00 m01 m10 m11, lscale F, loffset F, projected on|off
  void StateLine(const std::vector<std::string>& w) {
    if (w.size() < 2) throw Failure{"state needs a sampler"};
    const int s = SamplerNumber(w[1]);
    // Edited in place, so keys that are not named keep the value from earlier lines. Texture lines
    // do not touch this state either.
    SamplerState& st = states_[s];
    auto filter = [&](const std::string& v) {
      const std::string l = Lower(v);
      if (l == "none") return TextureFilter::None;
      if (l == "point") return TextureFilter::Point;
      if (l == "linear") return TextureFilter::Linear;
      throw Failure{"filter must be none, point or linear"};
    };
    auto address = [&](const std::string& v) {
      const std::string l = Lower(v);
      if (l == "wrap") return TextureAddress::Wrap;
      if (l == "mirror") return TextureAddress::Mirror;
      if (l == "clamp") return TextureAddress::Clamp;
      if (l == "border") return TextureAddress::Border;
      if (l == "mirroronce") return TextureAddress::MirrorOnce;
      throw Failure{"address must be wrap, mirror, clamp, border or mirroronce"};
    };
    // There is no fixed step: a key with one value advances by 2, border and bumpmat with four
    // values by 5.
    for (std::size_t k = 2; k < w.size();) {
      const std::string key = Lower(w[k]);
      if (k + 1 >= w.size()) throw Failure{"state " + key + " needs a value"};
      const std::string& v = w[k + 1];
      if (key == "filter") { st.magFilter = st.minFilter = filter(v); }
      else if (key == "mag") { st.magFilter = filter(v); }
      else if (key == "min") { st.minFilter = filter(v); }
      else if (key == "mip") { st.mipFilter = filter(v); }
      else if (key == "address") { st.addressU = st.addressV = st.addressW = address(v); }
      else if (key == "u") { st.addressU = address(v); }
      else if (key == "v") { st.addressV = address(v); }
      else if (key == "w") { st.addressW = address(v); }
      else if (key == "bias") { st.mipLodBias = std::strtof(v.c_str(), nullptr); }
      else if (key == "maxlevel") { st.maxMipLevel = std::atoi(v.c_str()); }
      else if (key == "projected") {
        const std::string l = Lower(v);
        if (l != "on" && l != "off") throw Failure{"state projected takes on or off"};
        st.projected = l == "on";
      }
      else if (key == "lscale" || key == "loffset") {
        float f = 0;
        bool any = false;
        if (!ParseFloat(v, f, any) || any) throw Failure{"state " + key + " takes a number"};
        (key == "lscale" ? st.bumpLuminanceScale : st.bumpLuminanceOffset) = f;
      }
      else if (key == "bumpmat") {
        if (k + 4 >= w.size()) throw Failure{"bumpmat takes 00 01 10 11"};
        for (int c = 0; c < 4; ++c) st.bumpMatrix[c] = std::strtof(w[k + 1 + c].c_str(), nullptr);
        k += 5;
        continue;
      }
      else if (key == "border") {
        // The last value is at k + 4. For "state s0 border 0 0 0 1" k is 2, the values are words 3
        // to 6, and k moves on to 7.
        if (k + 4 >= w.size()) throw Failure{"border takes r g b a"};
        for (int c = 0; c < 4; ++c) st.borderColor[c] = std::strtof(w[k + 1 + c].c_str(), nullptr);
        k += 5;
        continue;
      } else {
        throw Failure{"unknown sampler state " + key};
      }
      k += 2;
    }
  }

  std::unique_ptr<OwnedTexture> textures_[kMaxSamplers];
  SamplerState states_[kMaxSamplers];
};

CaseSamplers::CaseSamplers() : impl_(std::make_unique<Impl>()) {}
// Defined here because deleting through the unique_ptr needs the complete Impl type.
CaseSamplers::~CaseSamplers() = default;

// True means the line was handled, false that its keyword belongs to someone else. A sampler line
// with bad contents throws CaseError.
bool CaseSamplers::Line(const std::vector<std::string>& words) {
  if (words.empty()) return false;
  const std::string key = Lower(words[0]);
  try {
    if (key == "texture" || key == "level" || key == "solid") {
      impl_->TextureLine(words);
      return true;
    }
    if (key == "state") {
      impl_->StateLine(words);
      return true;
    }
  } catch (const Failure& f) {
    // Failure is local to this source file, so it is converted to a type that callers elsewhere
    // can catch.
    throw CaseError(f.what);
  }
  return false;
}

// The binding points at a texture owned by this object, so it must not be used after that sampler
// gets a new texture or the object is destroyed. A sampler number out of range gives a default
// binding.
SamplerBinding CaseSamplers::Binding(int sampler) const {
  SamplerBinding b;
  if (sampler < 0 || sampler >= kMaxSamplers) return b;
  b.state = impl_->states_[sampler];
  if (impl_->textures_[sampler]) {
    OwnedTexture& t = *impl_->textures_[sampler];
    // Levels may have been added since the last call, so the pointers are set for every stored
    // entry each time. After a level line, Binding has to be called again before the new level can
    // be read.
    for (std::size_t k = 0; k < t.data.size(); ++k)
      t.texture.faces[t.where[k].first][t.where[k].second].texels = t.data[k].data();
    b.texture = &t.texture;
  }
  return b;
}

std::vector<std::string> CaseWords(std::string_view line) { return Words(line); }

bool CaseNumber(const std::string& word, float& value) {
  bool any = false;
  // Refuses `*`, which has a meaning in expectations but is not a number.
  return ParseFloat(word, value, any) && !any;
}

// Used both for printing and by FindIo, so any register name in the output is also accepted in
// input and expect lines.
std::string IoRegisterName(const IoRegister& io, const PreparedProgram& program) {
  const std::string n = std::to_string(io.index);
  switch (io.type) {
    case RegisterType::Temp: return "r" + n;  // ps 1.x: the colour is r0
    case RegisterType::Input: return "v" + n;
    case RegisterType::Addr: return "t" + n;
    case RegisterType::MiscType: return io.index == 0 ? "vPos" : "vFace";
    case RegisterType::RastOut: return io.index == 0 ? "oPos" : (io.index == 1 ? "oFog" : "oPts");
    case RegisterType::AttrOut: return "oD" + n;
    // The same register type is written o# from shader model 3.0 on and oT# before it.
    case RegisterType::TexCrdOut: return program.ModelNumber() >= 300 ? "o" + n : "oT" + n;
    case RegisterType::ColorOut: return "oC" + n;
    case RegisterType::DepthOut: return "oDepth";
    default: return std::string(RegisterTypeName(io.type)) + n;
  }
}

// Returns false for a missing program or a line that cannot be processed; failed expectations
// still return true, so callers must look at failed too. Text is appended to output, and what was
// written before an error stays there.
bool RunCases(std::shared_ptr<const PreparedProgram> program, std::string_view cases, std::string& output,
              int& failed, std::string& error) {
  failed = 0;
  if (!program) {
    error = "no program";
    return false;
  }
  Runner runner(std::move(program), output);
  int number = 0;
  std::size_t at = 0;
  try {
    // With <=, empty text still counts as one blank line, and setting at to end + 1 passes the
    // size after the last line, which ends the loop.
    while (at <= cases.size()) {
      std::size_t end = cases.find('\n', at);
      if (end == std::string_view::npos) end = cases.size();
      // Counted before blank lines are skipped, so the numbers in messages match the text.
      ++number;
      const std::vector<std::string> words = Words(cases.substr(at, end - at));
      if (!words.empty()) runner.Line(number, words);
      at = end + 1;
    }
    // Inside the try because the last run happens here; an error thrown from it carries the number
    // of the last line.
    runner.Finish();
  } catch (const Failure& f) {
    error = "line " + std::to_string(number) + ": " + f.what;
    failed = runner.failed();
    return false;
  } catch (const CaseError& e) {
    error = "line " + std::to_string(number) + ": " + e.what();
    failed = runner.failed();
    return false;
  }
  failed = runner.failed();
  return true;
}

}  // namespace lantern::shader
