// The shader corpus (shared/corpus/shaders, index.tsv) through the decoder,
// validator, assembler and disassembler: one test per kind of vector.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shader/program.h"

namespace {

using lantern::shader::Assemble;
using lantern::shader::ConstantTable;
using lantern::shader::DecodeProgram;
using lantern::shader::Disassemble;
using lantern::shader::Problem;
using lantern::shader::Program;
using lantern::shader::ReadConstantTable;
using lantern::shader::ValidateProgram;

// Ends in a slash because ids and file names are appended to it directly. LANTERN_SHARED_DIR must
// be a string literal supplied by the build.
const std::string kCorpus = std::string(LANTERN_SHARED_DIR) + "/corpus/shaders/";

// One row of index.tsv. The cells stay text, and the three columns between dwords and note are not
// kept.
struct Vector {
  std::string id;       // folder/base-name
  // The character at index 3 is the shader model's major number, '2' in vs_2_0; the runtime tests
  // choose their rows by it.
  std::string profile;
  // Decides which test takes the row, through Corpus::Kind.
  std::string kind;
  // Never parsed as a number; HasTokens only asks whether it says that there are none.
  std::string dwords;
  // Mostly shown in failure messages, but the disassembly test also searches it for the phrase
  // that permits a decoding failure.
  std::string note;
};

// Binary mode keeps line endings and token bytes as stored. A file that cannot be opened gives an
// empty string and no error, so a missing file shows up later as a failed comparison or an odd
// refusal.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Reads the rows in file order. Cells are split at tabs only, with no quoting or escaping.
std::vector<Vector> ReadIndex() {
  std::vector<Vector> vectors;
  std::ifstream in(kCorpus + "index.tsv");
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::vector<std::string> cells;
    std::stringstream row(line);
    std::string cell;
    while (std::getline(row, cell, '\t')) cells.push_back(cell);
    // Splitting drops an empty last cell, so a row with no note comes out one cell short. Padding
    // to 8 keeps cells[7] within bounds.
    cells.resize(8);
    vectors.push_back({cells[0], cells[1], cells[2], cells[3], cells[7]});
  }
  return vectors;
}

// A row may say "0", "-" or nothing for a vector without tokens; such a vector is left out of the
// disassembly round trip.
bool HasTokens(const Vector& v) { return v.dwords != "0" && v.dwords != "-" && !v.dwords.empty(); }

// A view, not a copy: the string must outlive the span. That is why callers keep the file's
// contents in a named variable and do not pass the result of ReadFile straight in.
std::span<const uint8_t> Bytes(const std::string& data) {
  return {reinterpret_cast<const uint8_t*>(data.data()), data.size()};
}

// Low byte first, the order of the .bin files, so the result compares directly with what ReadFile
// returns.
std::string TokensAsBytes(const std::vector<uint32_t>& tokens) {
  std::string bytes;
  for (uint32_t token : tokens) {
    for (int b = 0; b < 4; ++b) bytes += static_cast<char>(token >> (8 * b));
  }
  return bytes;
}

class Corpus : public ::testing::Test {
 protected:
  // Runs before each test, so every test reads the index anew and shares no state with the others.
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so a checkout without the corpus
    // reports skipped tests and not failures.
    if (!std::ifstream(kCorpus + "index.tsv")) GTEST_SKIP() << "the shared corpus is absent: " << kCorpus;
    vectors_ = ReadIndex();
    ASSERT_GT(vectors_.size(), 400u) << "index.tsv lost its rows";
  }
  // Copies the matching rows in index order. A misspelled kind gives an empty list and a loop that
  // checks nothing; the exact totals at the end of the tests catch that.
  std::vector<Vector> Kind(const std::string& kind) const {
    std::vector<Vector> out;
    for (const Vector& v : vectors_) {
      if (v.kind == kind) out.push_back(v);
    }
    return out;
  }
  std::vector<Vector> vectors_;
};

// Vectors whose expected outcome depends on a device Lantern is not, with why.
// Lantern models one Direct3D 9 device with hardware vertex processing and 256
// vertex constants; the corpus also records a software-processing device and
// Direct3D 8.
const std::map<std::string, std::string> kDeviceDependent = {
    {"wine-d3d9-tests/d3d9-visual-test_mvp_software_vertex_shaders-pure_sw_shader_code-L25135",
     "reads c256, which only software vertex processing (8192 constants) has; refused like vs_1_256 and vs_3_256"},
    {"wine-d3d8-tests/d3d8-device-test_unsupported_shaders-vs_2_0-L4127",
     "refused only because Direct3D 8 has no vs_2_0; a valid Direct3D 9 program"},
    {"wine-d3d8-tests/d3d8-device-test_unsupported_shaders-ps_2_0-L4136",
     "refused only because Direct3D 8 has no ps_2_0; a valid Direct3D 9 program"},
};

// Compares with the stored .bin byte for byte, so a different but equivalent encoding fails as
// well.
TEST_F(Corpus, AssembledTextsGiveExactlyTheirTokens) {
  int passed = 0;
  const auto vectors = Kind("assembled");
  for (const Vector& v : vectors) {
    std::vector<uint32_t> tokens;
    std::string error;
    const bool ok = Assemble(ReadFile(kCorpus + v.id + ".asm"), v.id + ".asm", tokens, error);
    EXPECT_TRUE(ok) << error;
    if (!ok) continue;
    const std::string expected = ReadFile(kCorpus + v.id + ".bin");
    EXPECT_EQ(TokensAsBytes(tokens), expected) << v.id << ": the tokens differ";
    if (TokensAsBytes(tokens) == expected) ++passed;
  }
  // The exact total fails when rows vanish from the corpus or are added to it, so it has to change
  // together with index.tsv.
  EXPECT_EQ(passed, 184);
  RecordProperty("passed", passed);
}

TEST_F(Corpus, RejectedTextsAreRefusedWithFileAndLine) {
  int passed = 0;
  for (const Vector& v : Kind("rejected")) {
    const std::string name = v.id + ".asm";
    std::vector<uint32_t> tokens;
    std::string error;
    EXPECT_FALSE(Assemble(ReadFile(kCorpus + name), name, tokens, error)) << v.id << " (" << v.note << ") was accepted";
    EXPECT_TRUE(tokens.empty()) << v.id << ": a refusal leaves no tokens";
    // `file:line: what`, the line being the one at fault (never the version line).
    const std::string prefix = name + ":";
    // The index of the first character after the line number, or npos if the prefix is wrong or
    // nothing follows the digits. With name a/b.asm and message "a/b.asm:12: what", the prefix is
    // 8 long and digits is 10.
    const std::size_t digits = error.compare(0, prefix.size(), prefix) == 0
                                   ? error.find_first_not_of("0123456789", prefix.size())
                                   : std::string::npos;
    // The order matters: npos is ruled out first because compare throws on a position past the
    // end. Requiring digits to lie beyond the prefix ensures at least one digit, without which
    // std::stoi below would throw. The last condition asks for some text after the colon and
    // space.
    const bool shaped = digits != std::string::npos && digits > prefix.size() &&
                        error.compare(digits, 2, ": ") == 0 && error.size() > digits + 2;
    EXPECT_TRUE(shaped) << v.id << ": message '" << error << "'";
    if (shaped) {
      EXPECT_GE(std::stoi(error.substr(prefix.size(), digits - prefix.size())), 2) << v.id << ": " << error;
      ++passed;
    }
  }
  EXPECT_EQ(passed, 48);
}

// A few refusals must name the reason the corpus gives, not just any error.
TEST_F(Corpus, RejectedTextsNameTheirFault) {
  // Maps a file's base name to a fragment of its message, so the rest of the wording can change
  // freely.
  const std::map<std::string, std::string> reasons = {
      {"failure-01", "co-issue"},       {"failure-03", "predication"},  {"failure-06", "aL is a scalar"},
      {"failure-08", "two shift"},      {"failure-09", "takes 2 operands, 3 given"},
      {"failure-11", "complement"},     {"failure-22", "r5 does not exist in ps_1_3"},
      {"failure-27", "oC4 does not exist"}, {"failure-30", "l2048"},  {"failure-38", "a0.x"},
      {"failure-43", "texm3x3vspec is not available in ps_2_0"},     {"failure-45", "'-' is not allowed"},
      {"failure-46", "not a whole number"},
  };
  for (const auto& [base, reason] : reasons) {
    const std::string name = "wine-d3dcompiler-asm-rejected/" + base + ".asm";
    std::vector<uint32_t> tokens;
    std::string error;
    EXPECT_FALSE(Assemble(ReadFile(kCorpus + name), name, tokens, error));
    // This check also exposes a missing file: it reads as empty text, which is refused too, but
    // for its missing version line.
    EXPECT_NE(error.find(reason), std::string::npos) << base << ": " << error;
  }
}

// Goes over the rows of every kind, not one kind. The comparison is of whole files, so comment
// blocks and constant tables must survive the trip through text as well as the instructions.
TEST_F(Corpus, EveryTokenVectorDisassemblesAndReassemblesToItsTokens) {
  int passed = 0, strictRefusals = 0;
  for (const Vector& v : vectors_) {
    if (!HasTokens(v)) continue;
    const std::string bytes = ReadFile(kCorpus + v.id + ".bin");
    Program program;
    Problem problem;
    if (!DecodeProgram(Bytes(bytes), program, problem)) {
      // Only the three hand-made CTAB blobs whose comment size lies (README).
      EXPECT_NE(v.note.find("a strict reader rejects it"), std::string::npos) << v.id << ": " << problem.Format();
      ++strictRefusals;
      continue;
    }
    const std::string text = Disassemble(program);
    std::vector<uint32_t> tokens;
    std::string error;
    // A text that does not reassemble ends the test at once, while differing tokens are only
    // recorded and the loop goes on.
    ASSERT_TRUE(Assemble(text, v.id + ".dis", tokens, error)) << error << "\n" << text;
    EXPECT_EQ(TokensAsBytes(tokens), bytes) << v.id << "\n" << text;
    if (TokensAsBytes(tokens) == bytes) ++passed;
  }
  // Fixing both totals catches a decoder that turns lenient as well as one that turns strict: 395
  // round trips and 3 refusals account for 398 vectors with tokens.
  EXPECT_EQ(strictRefusals, 3);
  EXPECT_EQ(passed, 395);
}

TEST_F(Corpus, RuntimeProgramsOfShaderModel2And3Validate) {
  int passed = 0;
  for (const Vector& v : Kind("runtime")) {
    if (v.profile[3] == '1') continue;  // shader model 1: decoded, not run (LoadProgram refuses it)
    const std::string bytes = ReadFile(kCorpus + v.id + ".bin");
    Program program;
    Problem problem;
    // Validation only runs on a program that decoded, and problem then describes whichever of the
    // two steps failed.
    const bool ok = DecodeProgram(Bytes(bytes), program, problem) && ValidateProgram(program, problem);
    // A listed vector must show the opposite of what its kind says. If Lantern starts to accept
    // it, the test fails and the entry has to go. It is not counted in the total.
    if (kDeviceDependent.count(v.id)) {
      EXPECT_FALSE(ok) << v.id << ": " << kDeviceDependent.at(v.id);
      continue;
    }
    EXPECT_TRUE(ok) << v.id << ": " << problem.Format();
    if (ok) ++passed;
  }
  EXPECT_EQ(passed, 79);
}

// Takes exactly the runtime rows that the test before it leaves out, so together they cover that
// kind. The list of device-dependent vectors is not consulted here.
TEST_F(Corpus, RuntimeProgramsOfShaderModel1DecodeAndValidate) {
  int passed = 0;
  for (const Vector& v : Kind("runtime")) {
    if (v.profile[3] != '1') continue;
    const std::string bytes = ReadFile(kCorpus + v.id + ".bin");
    Program program;
    Problem problem;
    const bool ok = DecodeProgram(Bytes(bytes), program, problem) && ValidateProgram(program, problem);
    EXPECT_TRUE(ok) << v.id << ": " << problem.Format();
    if (ok) ++passed;
  }
  EXPECT_EQ(passed, 95);
}

TEST_F(Corpus, RuntimeRefusedProgramsAreRefusedForTheirReason) {
  // The register each refusal is about, from the note of the vector.
  const std::map<std::string, std::string> named = {
      {"vs_1_256", "c256"}, {"vs_3_256", "c256"}, {"vs_3_i16", "i16"}, {"vs_3_b16", "b16"},
      {"ps_1_8", "c8"},     {"ps_2_32", "c32"},   {"ps_3_224", "c224"}, {"ps_2_0_boolint", "b0 does not exist in ps_2_0"},
  };
  int refused = 0;
  for (const Vector& v : Kind("runtime-refused")) {
    const std::string bytes = ReadFile(kCorpus + v.id + ".bin");
    Program program;
    Problem problem;
    // Either step may be the one that refuses; the test does not ask which.
    const bool ok = DecodeProgram(Bytes(bytes), program, problem) && ValidateProgram(program, problem);
    // The reverse of the runtime test: a listed vector must be accepted here, and is then left out
    // of the total.
    if (kDeviceDependent.count(v.id)) {
      EXPECT_TRUE(ok) << v.id << ": " << kDeviceDependent.at(v.id) << "; refused with " << problem.Format();
      continue;
    }
    EXPECT_FALSE(ok) << v.id << " (" << v.note << ") was accepted";
    if (ok) continue;
    ++refused;
    for (const auto& [key, word] : named) {
      // The hyphens make the key match a whole part of the id and not the beginning of a longer
      // one. An id with -ps_2_32- must be refused with a message naming c32, the first register
      // past the 32 constants of ps_2_0. An id that matches no key only has to be refused.
      if (v.id.find("-" + key + "-") != std::string::npos) {
        EXPECT_NE(problem.what.find(word), std::string::npos) << v.id << ": " << problem.Format();
      }
    }
  }
  EXPECT_EQ(refused, 9);
}

// >>CTAB

struct ExpectedConstant {
  std::string name, registerSet, registerIndex, registerCount, cls, type, rows, columns, elements, structMembers, bytes,
      defaultValue;
};

TEST_F(Corpus, ConstantTablesMatchWhatD3dxReports) {
  // These three arrays are indexed by the numeric values of Lantern's enums, so their order must
  // follow those values: register set 2 has to be D3DXRS_FLOAT4. A reordered enum would show up as
  // wrong names.
  static const char* kSets[] = {"D3DXRS_BOOL", "D3DXRS_INT4", "D3DXRS_FLOAT4", "D3DXRS_SAMPLER"};
  static const char* kClasses[] = {"D3DXPC_SCALAR",         "D3DXPC_VECTOR", "D3DXPC_MATRIX_ROWS",
                                   "D3DXPC_MATRIX_COLUMNS", "D3DXPC_OBJECT", "D3DXPC_STRUCT"};
  static const char* kTypes[] = {"D3DXPT_VOID",        "D3DXPT_BOOL",         "D3DXPT_INT",         "D3DXPT_FLOAT",
                                 "D3DXPT_STRING",      "D3DXPT_TEXTURE",      "D3DXPT_TEXTURE1D",   "D3DXPT_TEXTURE2D",
                                 "D3DXPT_TEXTURE3D",   "D3DXPT_TEXTURECUBE",  "D3DXPT_SAMPLER",     "D3DXPT_SAMPLER1D",
                                 "D3DXPT_SAMPLER2D",   "D3DXPT_SAMPLER3D",    "D3DXPT_SAMPLERCUBE", "D3DXPT_PIXELSHADER",
                                 "D3DXPT_VERTEXSHADER", "D3DXPT_PIXELFRAGMENT", "D3DXPT_VERTEXFRAGMENT",
                                 "D3DXPT_UNSUPPORTED"};
  int tables = 0, constants = 0;
  for (const Vector& v : Kind("d3dx-parsed")) {
    const std::string expectedPath = kCorpus + v.id + ".ctab-expected.tsv";
    // Not every vector of this kind has an expected table. Those without one are passed over, and
    // the count of tables at the end guards against files that went missing.
    if (!std::ifstream(expectedPath)) continue;
    ++tables;
    const std::string bytes = ReadFile(kCorpus + v.id + ".bin");
    std::vector<uint32_t> words(bytes.size() / 4);
    // Copying gives properly aligned words, which a cast of the string's buffer would not promise.
    // The words take the host's byte order, so this needs a little-endian machine. An incomplete
    // last word is dropped.
    std::memcpy(words.data(), bytes.data(), words.size() * 4);
    ConstantTable table;
    Program program;
    Problem problem;
    if (DecodeProgram(Bytes(bytes), program, problem)) {
      ASSERT_TRUE(program.hasConstantTable) << v.id;
      table = program.constantTable;
    } else {
      // The three blobs whose comment size lies: D3DX reads the table from the
      // data after the comment token, so read it from there to the end token.
      ASSERT_GE(words.size(), 3u);
      std::string what;
      // Leaves out the version and comment tokens in front and the end token behind: of 10 words
      // it passes the 7 from index 2 to 8. With fewer than 3 words the unsigned subtraction would
      // wrap, hence the check before it.
      ASSERT_TRUE(ReadConstantTable(std::span<const uint32_t>(words).subspan(2, words.size() - 3), table, what))
          << v.id << ": " << what;
    }
    std::ifstream in(expectedPath);
    std::string line;
    std::getline(in, line);
    std::set<std::string> seen;
    while (std::getline(in, line)) {
      std::vector<std::string> c;
      std::stringstream row(line);
      std::string cell;
      while (std::getline(row, cell, '\t')) c.push_back(cell);
      // These rows are not padded as those of ReadIndex are, so the columns used below must all be
      // present.
      ASSERT_EQ(c.size(), 12u) << line;
      const lantern::shader::ConstantInfo* found = nullptr;
      for (const auto& constant : table.constants) {
        if (constant.name == c[0]) found = &constant;
      }
      // Has to stop the test, since found is dereferenced in the checks that follow.
      ASSERT_NE(found, nullptr) << v.id << ": no constant " << c[0];
      // Gathers the names D3DX reports, for the reverse check after the loop.
      seen.insert(c[0]);
      ++constants;
      SCOPED_TRACE(v.id + " " + c[0]);
      EXPECT_EQ(kSets[static_cast<int>(found->registerSet)], c[1]);
      EXPECT_EQ(std::to_string(found->registerIndex), c[2]);
      EXPECT_EQ(std::to_string(found->registerCount), c[3]);
      EXPECT_EQ(kClasses[static_cast<int>(found->parameterClass)], c[4]);
      EXPECT_EQ(kTypes[static_cast<int>(found->parameterType)], c[5]);
      EXPECT_EQ(std::to_string(found->rows), c[6]);
      EXPECT_EQ(std::to_string(found->columns), c[7]);
      EXPECT_EQ(std::to_string(found->elements), c[8]);
      EXPECT_EQ(std::to_string(found->structMembers), c[9]);
      // The size is not read from the table but worked out at 4 bytes a component: a 4 x 4 matrix
      // with one element gives 4 * 4 * 4 * 1 = 64.
      EXPECT_EQ(std::to_string(4 * found->rows * found->columns * found->elements), c[10]);
      // A dash means the constant has no default value; otherwise the cell is a comma-separated
      // list of numbers.
      if (c[11] == "-") {
        EXPECT_TRUE(found->defaultValue.empty());
      } else {
        std::vector<float> expected;
        std::stringstream list(c[11]);
        while (std::getline(list, cell, ',')) expected.push_back(std::stof(cell));
        // Must hold before the loop indexes both lists with the same k.
        ASSERT_EQ(found->defaultValue.size(), expected.size());
        // Allows a few units in the last place, because the expected values were written as
        // decimal text.
        for (std::size_t k = 0; k < expected.size(); ++k) EXPECT_FLOAT_EQ(found->defaultValue[k], expected[k]) << k;
      }
    }
    // The rows prove that each reported constant is in the table; equal counts then prove that the
    // table holds no others.
    EXPECT_EQ(seen.size(), table.constants.size()) << v.id << ": constants D3DX does not report";
  }
  EXPECT_EQ(tables, 6);
  EXPECT_GT(constants, 20);
}

// Microsoft's listings are assembler input too (two quirky spellings aside, README).
TEST_F(Corpus, ListingsAssemble) {
  int passed = 0;
  for (const Vector& v : Kind("listing")) {
    if (v.id.find("probe_brk_not") != std::string::npos || v.id.find("ps_2_x_breakp") != std::string::npos) {
      continue;  // `break_d8 p0.` and `break p0.`: the disassembler's spellings of breakp
    }
    std::vector<uint32_t> tokens;
    std::string error;
    // The name passed is the bare id, so an error message shows the vector without the .asm.ms
    // ending.
    const bool ok = Assemble(ReadFile(kCorpus + v.id + ".asm.ms"), v.id, tokens, error);
    EXPECT_TRUE(ok) << error;
    if (!ok) continue;
    ++passed;
    Program program;
    Problem problem;
    const std::string bytes = TokensAsBytes(tokens);
    // The tokens only have to decode; they are not compared with a stored .bin.
    EXPECT_TRUE(DecodeProgram(Bytes(bytes), program, problem)) << v.id << ": " << problem.Format();
  }
  EXPECT_EQ(passed, 47);
}

}  // namespace
