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
  std::vector<uint8_t> data(28 + entries.size() * 36);
  auto put32 = [&](std::size_t at, uint32_t v) { std::memcpy(&data[at], &v, 4); };
  auto put16 = [&](std::size_t at, uint16_t v) { std::memcpy(&data[at], &v, 2); };
  auto text = [&](const std::string& s) {
    const uint32_t at = static_cast<uint32_t>(data.size());
    data.insert(data.end(), s.begin(), s.end());
    data.push_back(0);
    return at;
  };
  const uint32_t creator = text("lantern tests");
  const uint32_t target = text((version >> 16) == 0xFFFF ? "ps" : "vs");
  put32(0, 28);
  put32(4, creator);
  put32(8, version);
  put32(12, static_cast<uint32_t>(entries.size()));
  put32(16, 28);
  put32(20, 0);
  put32(24, target);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const TableEntry& e = entries[i];
    const std::size_t info = 28 + i * 20, type = 28 + entries.size() * 20 + i * 16;
    put32(info, text(e.name));
    put16(info + 4, static_cast<uint16_t>(e.set));
    put16(info + 6, static_cast<uint16_t>(e.index));
    put16(info + 8, static_cast<uint16_t>(e.count));
    put32(info + 12, static_cast<uint32_t>(type));
    put32(info + 16, 0);
    put16(type, static_cast<uint16_t>(e.parameterClass));
    put16(type + 2, static_cast<uint16_t>(e.type));
    put16(type + 4, static_cast<uint16_t>(e.rows));
    put16(type + 6, static_cast<uint16_t>(e.columns));
    put16(type + 8, 1);
    put16(type + 10, 0);
  }
  while (data.size() % 4 != 0) data.push_back(0);
  std::vector<uint32_t> block(2 + data.size() / 4);
  block[0] = 0xFFFEu | static_cast<uint32_t>(block.size() - 1) << 16;
  block[1] = 0x42415443u;  // "CTAB"
  std::memcpy(&block[2], data.data(), data.size());
  return block;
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
