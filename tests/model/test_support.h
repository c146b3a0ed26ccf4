// tests/model/test_support.h — log capture and mesh helpers for the model tests.
#ifndef LANTERN_TESTS_MODEL_TEST_SUPPORT_H
#define LANTERN_TESTS_MODEL_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "log/log.h"
#include "model/model.h"

namespace modeltest {

inline const std::string kCorpus = std::string(LANTERN_SHARED_DIR) + "/corpus/mqo";
inline const std::string kFixtures = std::string(FIXTURE_DIR);

inline bool CorpusPresent() { return std::ifstream(kCorpus + "/facts.json").good(); }

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Captures every log line for the lifetime of the object.
class LogCapture {
 public:
  LogCapture() {
    lantern::log::SetSink([this](std::string_view line) { lines.emplace_back(line); });
  }
  ~LogCapture() { lantern::log::SetSink(nullptr); }
  bool Has(const std::string& text) const {
    for (const std::string& l : lines) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }
  std::string All() const {
    std::string out;
    for (const std::string& l : lines) out += l + "\n";
    return out;
  }
  std::vector<std::string> lines;
};

struct Vec {
  float x, y, z;
};
inline Vec Sub(const float* a, const float* b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
inline Vec Cross(Vec a, Vec b) { return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; }
inline float Dot(Vec a, Vec b) { return a.x * b.x + a.y * b.y + a.z * b.z; }

inline std::size_t TriangleCount(const lantern::model::Mesh& mesh) { return mesh.indices.size() / 3; }

// cross(p1 - p0, p2 - p0) of triangle t: in the left-handed world it points
// out of the front side.
inline Vec TriangleCross(const lantern::model::Mesh& m, std::size_t t) {
  const float* p0 = m.vertices[m.indices[t * 3]].position;
  const float* p1 = m.vertices[m.indices[t * 3 + 1]].position;
  const float* p2 = m.vertices[m.indices[t * 3 + 2]].position;
  return Cross(Sub(p1, p0), Sub(p2, p0));
}

// The model room's loads, with what they note written as LoadModelFile writes
// it (one line per note under the operation's name), so LogCapture sees the
// lines a user of the library would.
inline std::unique_ptr<lantern::model::Model> Load(std::string_view text, bool textures = false) {
  lantern::log::Notes notes;
  auto model = lantern::model::LoadModelFromMemory(text, "fixture.mqo", kFixtures, textures, notes);
  lantern::log::Write("LoadModelFile", notes);
  return model;
}
inline std::unique_ptr<lantern::model::Model> LoadFile(const std::string& path) {
  lantern::log::Notes notes;
  auto model = lantern::model::LoadModel(path, notes);
  lantern::log::Write("LoadModelFile", notes);
  return model;
}
inline std::unique_ptr<lantern::model::Document> Parse(std::string_view bytes, const std::string& name) {
  lantern::log::Notes notes;
  auto doc = lantern::model::ParseDocument(bytes, name, notes);
  lantern::log::Write("LoadModelFile", notes);
  return doc;
}

}  // namespace modeltest

#endif  // LANTERN_TESTS_MODEL_TEST_SUPPORT_H
