// lantern-run — runs a compiled (.vso/.pso) or assembly (.vsa/.psa) shader
// program on inputs, constants and samplers given in a case file (the format:
// docs/shader-runner.md) and prints every output register of every lane.
//
//   lantern-run PROGRAM [CASES.txt]     cases from the file, or from standard input
//   lantern-run --pipeline VERTEX PIXEL [CASES.txt]
//                                       both programs drawn by the device (builtin: Lantern's own;
//                                       none: the fixed-function stage, beside a shader model 1 or 2 program)
//   lantern-run --no-validate ...       run programs the validator refuses (for testing containment)
//
// Exit status: 0 when every expectation held, 1 when one failed, 2 on an
// unreadable program or case file.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "pipeline.h"
#include "shader/shader.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: lantern-run [--no-validate] PROGRAM.vso|.pso|.vsa|.psa [CASES.txt]\n"
               "       lantern-run [--no-validate] --pipeline VERTEX|builtin|none PIXEL|builtin|none [CASES.txt]\n");
  return 2;
}

bool EndsWith(const std::string& s, const char* suffix) {
  const std::string x = suffix;
  return s.size() >= x.size() && s.compare(s.size() - x.size(), x.size(), x) == 0;
}

// Reads, assembles when it is text, decodes, validates and prepares a program; nullptr after a message.
std::shared_ptr<const lantern::shader::PreparedProgram> LoadPrepared(const std::string& path, bool validate) {
  using namespace lantern::shader;
  std::vector<uint8_t> bytes;
  std::string what;
  if (!ReadProgramFile(path, kMaxProgramBytes, bytes, what)) {
    std::fprintf(stderr, "lantern-run: %s: %s\n", path.c_str(), what.c_str());
    return nullptr;
  }
  if (EndsWith(path, ".vsa") || EndsWith(path, ".psa")) {
    std::vector<uint32_t> tokens;
    const std::string text(bytes.begin(), bytes.end());
    if (!Assemble(text, path, tokens, what)) {
      std::fprintf(stderr, "lantern-run: %s\n", what.c_str());
      return nullptr;
    }
    bytes.resize(tokens.size() * 4);
    for (std::size_t i = 0; i < tokens.size(); ++i)
      for (int b = 0; b < 4; ++b) bytes[i * 4 + b] = static_cast<uint8_t>(tokens[i] >> (8 * b));
  }
  Program program;
  Problem problem;
  if (!DecodeProgram(bytes, program, problem) || (validate && !ValidateProgram(program, problem))) {
    std::fprintf(stderr, "lantern-run: %s: %s\n", path.c_str(), problem.Format().c_str());
    return nullptr;
  }
  auto prepared = PrepareProgram(program, what);
  if (!prepared) std::fprintf(stderr, "lantern-run: %s: %s\n", path.c_str(), what.c_str());
  return prepared;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace lantern::shader;
  bool validate = true, pipeline = false;
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--no-validate") {
      validate = false;
    } else if (a == "--pipeline") {
      pipeline = true;
    } else if (a == "-h" || a == "--help") {
      Usage();
      return 0;
    } else {
      args.push_back(a);
    }
  }
  const std::size_t programs = pipeline ? 2 : 1;
  if (args.size() < programs || args.size() > programs + 1) return Usage();
  std::shared_ptr<const PreparedProgram> prepared[2];
  for (std::size_t k = 0; k < programs; ++k) {
    if (pipeline && args[k] == "builtin") continue;
    if (pipeline && args[k] == "none") {
      std::string what;
      prepared[k] = lantern::run::FixedFunctionProgram(k == 0, what);
      if (!prepared[k]) {
        std::fprintf(stderr, "lantern-run: none: %s\n", what.c_str());
        return 2;
      }
      continue;
    }
    prepared[k] = LoadPrepared(args[k], validate);
    if (!prepared[k]) return 2;
    const Stage want = k == 0 ? Stage::Vertex : Stage::Pixel;
    if (pipeline && prepared[k]->stage() != want) {
      std::fprintf(stderr, "lantern-run: %s: not a %s program\n", args[k].c_str(), k == 0 ? "vertex" : "pixel");
      return 2;
    }
  }
  // Direct3D 9 draws shader model 3.0 programs only with each other: no fixed-function stage beside them.
  for (std::size_t k = 0; pipeline && k < 2; ++k)
    if (args[k] == "none" && prepared[1 - k] && prepared[1 - k]->ModelNumber() >= 300) {
      std::fprintf(stderr, "lantern-run: %s: a shader model 3.0 program is drawn only with another, not with none\n",
                   args[1 - k].c_str());
      return 2;
    }

  std::string cases;
  if (args.size() == programs + 1) {
    std::ifstream in(args[programs], std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "lantern-run: %s: cannot be read\n", args[programs].c_str());
      return 2;
    }
    cases.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  } else {
    cases.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  }
  std::string output, what;
  int failed = 0;
  const bool ok = pipeline ? lantern::run::RunPipelineCases(prepared[0], prepared[1], cases, output, failed, what)
                           : RunCases(prepared[0], cases, output, failed, what);
  std::fwrite(output.data(), 1, output.size(), stdout);
  if (!ok) {
    std::fprintf(stderr, "lantern-run: %s: %s\n", args.size() == programs + 1 ? args[programs].c_str() : "<stdin>",
                 what.c_str());
    return 2;
  }
  return failed ? 1 : 0;
}
