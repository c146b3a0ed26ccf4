// Shader programs for the API tests: assembled from text, optionally with a
// constant table (CTAB) as compilers write it, and loaded through the API.
#ifndef LANTERN_TESTS_API_PROGRAM_SUPPORT_H
#define LANTERN_TESTS_API_PROGRAM_SUPPORT_H

#include <cstring>
#include <string>
#include <vector>

#include "api_support.h"
#include "shader/program.h"

namespace apitest {

struct TableEntry {
  std::string name;
  int set = 2;  // D3DXRS_: 0 bool, 1 int4, 2 float4, 3 sampler
  int index = 0;
  int count = 1;
  int parameterClass = 1;  // D3DXPC_VECTOR
  int type = 3;            // D3DXPT_FLOAT
  int rows = 1, columns = 4;
};

// A CTAB comment block (comment token first) naming these constants.
inline std::vector<uint32_t> TableBlock(uint32_t version, const std::vector<TableEntry>& entries) {
  std::vector<lantern::shader::ConstantInfo> table;
  for (const TableEntry& e : entries) {
    lantern::shader::ConstantInfo c;
    c.name = e.name;
    c.registerSet = static_cast<lantern::shader::RegisterSet>(e.set);
    c.registerIndex = static_cast<uint16_t>(e.index);
    c.registerCount = static_cast<uint16_t>(e.count);
    c.parameterClass = static_cast<lantern::shader::ParameterClass>(e.parameterClass);
    c.parameterType = static_cast<lantern::shader::ParameterType>(e.type);
    c.rows = static_cast<uint16_t>(e.rows);
    c.columns = static_cast<uint16_t>(e.columns);
    c.elements = 1;
    table.push_back(c);
  }
  return lantern::shader::WriteConstantTable(version, (version >> 16) == 0xFFFF ? "ps" : "vs", table);
}

// The bytes of assembled `source`, with a constant table after the version
// token when `table` is not empty.
inline std::vector<uint8_t> Assembled(const std::string& source, const std::vector<TableEntry>& table = {}) {
  std::vector<uint32_t> tokens;
  std::string error;
  if (!lantern::shader::Assemble(source, "test", tokens, error)) {
    ADD_FAILURE() << error;
    return {};
  }
  if (!table.empty()) {
    std::vector<uint32_t> block = TableBlock(tokens[0], table);
    tokens.insert(tokens.begin() + 1, block.begin(), block.end());
  }
  std::vector<uint8_t> bytes(tokens.size() * 4);
  std::memcpy(bytes.data(), tokens.data(), bytes.size());
  return bytes;
}

inline std::string Bytes(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

}  // namespace apitest

#endif  // LANTERN_TESTS_API_PROGRAM_SUPPORT_H
