// tests/shader/interp_helpers.h — building and running small programs for the interpreter tests.
#ifndef LANTERN_TESTS_SHADER_INTERP_HELPERS_H
#define LANTERN_TESTS_SHADER_INTERP_HELPERS_H

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "shader/shader.h"

namespace lantern::shader::testing {

inline std::vector<uint8_t> Bytes(const std::vector<uint32_t>& tokens) {
  std::vector<uint8_t> bytes(tokens.size() * 4);
  for (std::size_t i = 0; i < tokens.size(); ++i)
    for (int b = 0; b < 4; ++b) bytes[i * 4 + b] = static_cast<uint8_t>(tokens[i] >> (8 * b));
  return bytes;
}

// Assembles, decodes, (optionally) validates and prepares; fails the test on any error.
inline std::shared_ptr<const PreparedProgram> Build(const std::string& text, bool validate = true) {
  std::vector<uint32_t> tokens;
  std::string error;
  if (!Assemble(text, "case", tokens, error)) {
    ADD_FAILURE() << "assembly: " << error << "\n" << text;
    return nullptr;
  }
  Program program;
  Problem problem;
  if (!DecodeProgram(Bytes(tokens), program, problem)) {
    ADD_FAILURE() << "decode: " << problem.Format() << "\n" << text;
    return nullptr;
  }
  if (validate && !ValidateProgram(program, problem)) {
    ADD_FAILURE() << "validate: " << problem.Format() << "\n" << text;
    return nullptr;
  }
  auto prepared = PrepareProgram(program, error);
  if (!prepared) ADD_FAILURE() << "prepare: " << error << "\n" << text;
  return prepared;
}

// Runs cases (lantern-run format, with expect lines) and checks they all hold.
inline void ExpectCases(const std::string& text, const std::string& cases, bool validate = true) {
  auto program = Build(text, validate);
  if (!program) return;
  std::string output, error;
  int failed = 0;
  const bool ok = RunCases(program, cases, output, failed, error);
  EXPECT_TRUE(ok) << error;
  EXPECT_EQ(failed, 0) << text << "\n" << output;
}

// The rows of a shader corpus's index.tsv (in `dir`) after its header, each
// split at its tabs; none when the corpus is absent.
inline std::vector<std::vector<std::string>> CorpusIndexRows(const std::string& dir) {
  std::vector<std::vector<std::string>> rows;
  std::ifstream index(dir + "index.tsv");
  std::string line;
  std::getline(index, line);
  while (std::getline(index, line)) {
    std::vector<std::string>& cols = rows.emplace_back();
    std::stringstream ss(line);
    std::string col;
    while (std::getline(ss, col, '\t')) cols.push_back(col);
  }
  return rows;
}

}  // namespace lantern::shader::testing

#endif  // LANTERN_TESTS_SHADER_INTERP_HELPERS_H
