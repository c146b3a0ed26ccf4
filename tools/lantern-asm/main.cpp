// lantern-asm — assembles Direct3D 9 shader assembly (.vsa/.psa) into a
// compiled program file (.vso/.pso) that LoadVertexProgram/LoadPixelProgram read.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "shader/program.h"

namespace {

constexpr const char* kUsage =
    "usage: lantern-asm IN -o OUT\n"
    "Assembles Direct3D 9 shader assembly (vs_1_1..vs_3_0, ps_1_1..ps_3_0) into\n"
    "compiled shader code: little-endian 32-bit tokens from the version token to\n"
    "the end token. Errors are printed as IN:line: what, and the exit status is 1.\n"
    "  -o OUT      the program file to write\n"
    "  --check     also decode and validate the result for its shader model\n"
    "  -h, --help  this text\n";

// Returns the exit status, so that main can report an error and leave in one statement.
int Fail(const std::string& message) {
  std::cerr << "lantern-asm: " << message << "\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string input, output;
  bool check = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      std::cout << kUsage;
      return 0;
    }
    if (arg == "-o") {
      if (i + 1 >= argc) return Fail("-o needs a file name\n" + std::string(kUsage));
      // Taking the next argument here means a name that begins with a dash is accepted after -o.
      // If -o is repeated, the last one counts.
      output = argv[++i];
    } else if (arg == "--check") {
      check = true;
    } else if (!arg.empty() && arg[0] == '-' && arg != "-") {
      return Fail("unknown option " + arg + "\n" + kUsage);
    } else if (input.empty()) {
      input = arg;
    } else {
      return Fail("more than one input file\n" + std::string(kUsage));
    }
  }
  if (input.empty() || output.empty()) {
    std::cerr << kUsage;
    return 1;
  }
  std::ifstream in(input, std::ios::binary);
  if (!in) return Fail(input + ": cannot be read");
  std::stringstream text;
  text << in.rdbuf();
  // The limit meant for compiled programs is applied to the source text here, before assembling.
  if (text.str().size() > lantern::shader::kMaxProgramBytes) return Fail(input + ": the file is too large");

  std::vector<uint32_t> tokens;
  std::string error;
  if (!lantern::shader::Assemble(text.str(), input, tokens, error)) {
    // The message already begins with the input name and line, so it goes out without the prefix
    // that Fail adds.
    std::cerr << error << "\n";
    return 1;
  }
  std::vector<uint8_t> bytes;
  bytes.reserve(tokens.size() * 4);
  for (uint32_t token : tokens) {
    // Lowest byte first, whatever the byte order of the host: 0x11223344 is stored as 44 33 22 11.
    for (int b = 0; b < 4; ++b) bytes.push_back(static_cast<uint8_t>(token >> (8 * b)));
  }
  // Runs on the finished bytes, before anything is written, so a refused program leaves an
  // existing OUT as it was.
  if (check) {
    lantern::shader::Program program;
    lantern::shader::Problem problem;
    // Validation needs a decoded program, so it is skipped when decoding fails; `problem` then
    // describes whichever step failed.
    if (!lantern::shader::DecodeProgram(bytes, program, problem) ||
        !lantern::shader::ValidateProgram(program, problem)) {
      std::cerr << input << ": " << problem.Format() << "\n";
      return 1;
    }
  }
  // Write to a temporary name first, so a failed write leaves no half file.
  const std::string temporary = output + ".tmp";
  {
    // The enclosing braces close the file before the rename below.
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) {
      std::remove(temporary.c_str());
      return Fail(output + ": cannot be written");
    }
  }
  // On POSIX systems rename replaces an existing OUT in one step, so a reader sees either the old
  // file or the new one.
  if (std::rename(temporary.c_str(), output.c_str()) != 0) {
    std::remove(temporary.c_str());
    return Fail(output + ": cannot be written");
  }
  return 0;
}
