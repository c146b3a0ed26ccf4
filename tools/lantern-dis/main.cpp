// lantern-dis — prints a compiled Direct3D 9 shader program (.vso/.pso) as
// assembly that lantern-asm turns back into the same tokens.
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "shader/program.h"

namespace {

constexpr const char* kUsage =
    "usage: lantern-dis IN [-o OUT]\n"
    "Prints compiled Direct3D 9 shader code (vs_1_1..vs_3_0, ps_1_1..ps_3_0) as\n"
    "shader assembly; lantern-asm assembles the text back into the same tokens.\n"
    "Errors name the byte offset in IN; the exit status is then 1.\n"
    "  -o OUT      write the text to OUT instead of standard output\n"
    "  --check     also validate the program for its shader model\n"
    "  -h, --help  this text\n";

// Gives every error the tool's name and hands back the exit status for main to return.
int Fail(const std::string& message) {
  std::cerr << "lantern-dis: " << message << "\n";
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
      // Consumes the following argument, so the loop does not take the output name for a second
      // input.
      output = argv[++i];
    } else if (arg == "--check") {
      check = true;
    } else if (!arg.empty() && arg[0] == '-') {
      return Fail("unknown option " + arg + "\n" + kUsage);
    } else if (input.empty()) {
      input = arg;
    } else {
      return Fail("more than one input file\n" + std::string(kUsage));
    }
  }
  // Only the input is required; an empty `output` later selects standard output.
  if (input.empty()) {
    std::cerr << kUsage;
    return 1;
  }
  std::vector<uint8_t> bytes;
  std::string what;
  if (!lantern::shader::ReadProgramFile(input, lantern::shader::kMaxProgramBytes, bytes, what)) {
    return Fail(input + ": " + what);
  }
  lantern::shader::Program program;
  lantern::shader::Problem problem;
  // Decoding always runs, validation only with --check and only on a program that decoded. Without
  // --check, a program that breaks its shader model's rules is still printed as long as it
  // decodes.
  if (!lantern::shader::DecodeProgram(bytes, program, problem) ||
      (check && !lantern::shader::ValidateProgram(program, problem))) {
    return Fail(input + ": " + problem.Format());
  }
  // The whole text is built before OUT is opened, so an unreadable program leaves an existing file
  // untouched.
  const std::string text = lantern::shader::Disassemble(program);
  if (output.empty()) {
    std::cout << text;
    return std::cout.good() ? 0 : 1;
  }
  // Opening empties an existing OUT at once. If the open fails, the write below fails too, so the
  // single check after it covers both.
  std::ofstream out(output, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) return Fail(output + ": cannot be written");
  return 0;
}
