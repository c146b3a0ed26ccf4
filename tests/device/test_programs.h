// tests/device/test_programs.h — shader programs for the device tests, assembled
// from text and loaded (and prepared) as a draw takes them; any error fails the test.
#ifndef LANTERN_TESTS_DEVICE_TEST_PROGRAMS_H
#define LANTERN_TESTS_DEVICE_TEST_PROGRAMS_H

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "shader/shader.h"

namespace lantern::device::test_programs {

// `text` assembled and loaded as a program of `stage`.
inline std::shared_ptr<shader::Program> Decode(const std::string& text, shader::Stage stage) {
  std::vector<uint32_t> tokens;
  std::string error;
  EXPECT_TRUE(shader::Assemble(text, "test", tokens, error)) << error;
  std::vector<uint8_t> bytes(tokens.size() * 4);
  std::memcpy(bytes.data(), tokens.data(), bytes.size());
  shader::Problem problem;
  auto program = shader::LoadProgram(bytes, stage, problem);
  EXPECT_TRUE(program) << problem.Format();
  return program;
}

// `program` prepared to run (nullptr stays nullptr).
inline std::shared_ptr<const shader::PreparedProgram> Prepare(const std::shared_ptr<shader::Program>& program) {
  if (!program) return nullptr;
  std::string what;
  auto prepared = shader::PrepareProgram(*program, what);
  EXPECT_TRUE(prepared) << what;
  return prepared;
}

}  // namespace lantern::device::test_programs

#endif  // LANTERN_TESTS_DEVICE_TEST_PROGRAMS_H
