// Every real file of the shared corpus: raw counts against the independently
// computed facts, and a few of them after conversion.
#include <cmath>
#include <cstdio>

#include "json_lite.h"
#include "test_support.h"

namespace {

using namespace modeltest;
using lantern::model::Document;

std::string Hex(const std::string& bytes) {
  std::string out;
  char b[3];
  for (unsigned char c : bytes) {
    std::snprintf(b, sizeof b, "%02x", c);
    out += b;
  }
  return out;
}

TEST(Corpus, EveryFileMatchesItsFacts) {
  if (!CorpusPresent()) GTEST_SKIP() << "shared corpus not found at " << kCorpus;
  jsonlite::Value facts = jsonlite::Reader(ReadAll(kCorpus + "/facts.json")).Parse();
  ASSERT_EQ(facts.kind, jsonlite::Value::Array);
  ASSERT_GE(facts.array.size(), 38u);
  for (const jsonlite::Value& f : facts.array) {
    const std::string file = f["file"].string;
    SCOPED_TRACE(file);
    std::string bytes = ReadAll(kCorpus + "/" + file);
    ASSERT_EQ(bytes.size(), static_cast<std::size_t>(f["size"].Int()));
    LogCapture log;
    std::unique_ptr<Document> doc = modeltest::Parse(bytes, file);
    ASSERT_NE(doc, nullptr) << log.All();
    EXPECT_EQ(std::to_string(doc->versionMajor) + "." + std::to_string(doc->versionMinor), f["version"].string);
    EXPECT_EQ(doc->utf8, f["codepage"].string == "utf8");
    EXPECT_EQ(doc->hasMaterialChunk, f["has_material_chunk"].boolean);
    EXPECT_EQ(doc->materials.size(), static_cast<std::size_t>(f["material_count"].Int()));
    const auto& objects = f["objects"].array;
    ASSERT_EQ(doc->objects.size(), objects.size());
    for (std::size_t i = 0; i < objects.size(); ++i) {
      const jsonlite::Value& fo = objects[i];
      const lantern::model::DocObject& o = doc->objects[i];
      SCOPED_TRACE(fo["name"].string);
      EXPECT_EQ(Hex(o.name), fo["name_hex"].string);
      if (fo["visible"].kind == jsonlite::Value::Number) {
        EXPECT_EQ(o.visible, fo["visible"].Int());
      }
      EXPECT_EQ(o.mirror, fo["mirror"].Int());
      EXPECT_EQ(o.mirrorAxis, fo["mirror_axis"].Int());
      if (fo["shading"].kind == jsonlite::Value::Number) {
        EXPECT_EQ(o.shading, fo["shading"].Int());
      }
      if (fo["facet"].kind == jsonlite::Value::Number) {
        EXPECT_FLOAT_EQ(o.facet, static_cast<float>(fo["facet"].number));
      }
      EXPECT_EQ(o.positions.size() / 3, static_cast<std::size_t>(fo["vertex_count"].Int()));
      EXPECT_EQ(o.binaryVertices, fo["vertex_storage"].string == "binary");
      ASSERT_EQ(o.faces.size(), static_cast<std::size_t>(fo["face_count"].Int()));
      int64_t byCorners[4] = {0, 0, 0, 0};  // 2, 3, 4, more
      int64_t withoutM = 0, withUV = 0, withCOL = 0, withN = 0;
      uint32_t maxCorners = 0;
      for (const lantern::model::DocFace& face : o.faces) {
        if (face.count >= 2) ++byCorners[std::min<uint32_t>(face.count, 5) - 2];
        maxCorners = std::max(maxCorners, face.count);
        withoutM += face.hasMaterial ? 0 : 1;
        withUV += face.hasUV ? 1 : 0;
        withCOL += face.hasCOL ? 1 : 0;
        withN += face.hasN ? 1 : 0;
      }
      const jsonlite::Value& fc = fo["faces_by_corners"];
      EXPECT_EQ(byCorners[0], fc["2"].Int());
      EXPECT_EQ(byCorners[1], fc["3"].Int());
      EXPECT_EQ(byCorners[2], fc["4"].Int());
      EXPECT_EQ(byCorners[3], fc["n"].Int());
      EXPECT_EQ(maxCorners, static_cast<uint32_t>(fo["max_corners"].Int()));
      EXPECT_EQ(withoutM, fo["faces_without_M"].Int());
      EXPECT_EQ(withUV, fo["faces_with_UV"].Int());
      EXPECT_EQ(withCOL, fo["faces_with_COL"].Int());
      EXPECT_EQ(withN, fo["faces_with_N"].Int());
    }
    // The whole load, textures included (the corpus has no image files, so
    // textured models log the missing files and load untextured).
    std::unique_ptr<lantern::model::Model> model = modeltest::LoadFile(kCorpus + "/" + file);
    ASSERT_NE(model, nullptr) << log.All();
    for (const lantern::model::Vertex& v : model->mesh.vertices) {
      float length = std::sqrt(v.normal[0] * v.normal[0] + v.normal[1] * v.normal[1] + v.normal[2] * v.normal[2]);
      ASSERT_NEAR(length, 1.0f, 1e-4f);
    }
    std::size_t indexTotal = 0;
    for (const lantern::model::Group& g : model->mesh.groups) {
      ASSERT_LT(g.material, model->mesh.materials.size());
      ASSERT_EQ(g.firstIndex, indexTotal);
      indexTotal += g.indexCount;
    }
    EXPECT_EQ(indexTotal, model->mesh.indices.size());
    for (uint32_t index : model->mesh.indices) ASSERT_LT(index, model->mesh.vertices.size());
  }
}

// Triangles after triangulation and mirroring, for files whose faces need no
// repair: the sum over faces of (corners - 2), times the mirror copies.
TEST(Corpus, TriangleCountsAfterConversion) {
  if (!CorpusPresent()) GTEST_SKIP() << "shared corpus not found at " << kCorpus;
  struct Case {
    const char* file;
    std::size_t triangles;
  } cases[] = {
      // 22,961 triangles, no mirror; four of them repeat a vertex (V(122 119 122))
      // and have no area, so they are dropped.
      {"lsbattle_miku.mqo", 22957},
      {"wanwan_cube.mqo", 12},                     // 6 quads
      {"mqoio_case4_mirror_each_axis.mqo", 6},     // 3 triangles, each mirrored once (separate)
      {"nutti_single_object_with_edge.mqo", 12},   // 6 quads; the 2 lines are not drawn
      // 5 quads and "5 V(1 3 5 7 7)", which repeats a corner and is a quad.
      {"nutti_single_object_with_dup_vertices.mqo", 12},
      {"nutti_mirrored_multiple_axes.mqo", 24},    // connected mirror on X and Y: a closed box
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    LogCapture log;
    auto model = modeltest::LoadFile(kCorpus + "/" + c.file);
    ASSERT_NE(model, nullptr) << log.All();
    EXPECT_EQ(TriangleCount(model->mesh), c.triangles);
  }
}

TEST(Corpus, KnownVertexAfterTheZFlip) {
  if (!CorpusPresent()) GTEST_SKIP() << "shared corpus not found at " << kCorpus;
  // wanwan_cube.mqo: vertex 0 is (-100, 100, 100) and the first face V(0 2 3 1)
  // starts with it; its UV is (0, 0).
  auto model = modeltest::LoadFile(kCorpus + "/wanwan_cube.mqo");
  ASSERT_NE(model, nullptr);
  const lantern::model::Vertex& v = model->mesh.vertices[0];
  EXPECT_FLOAT_EQ(v.position[0], -100);
  EXPECT_FLOAT_EQ(v.position[1], 100);
  EXPECT_FLOAT_EQ(v.position[2], -100);
  EXPECT_FLOAT_EQ(v.uv[0], 0);
  EXPECT_FLOAT_EQ(v.uv[1], 0);
  // The editor's own cube: after the z flip, with the corner order kept,
  // every triangle's cross(p1 - p0, p2 - p0) points out of the cube, the
  // front side that the device's default culling keeps.
  for (std::size_t t = 0; t < TriangleCount(model->mesh); ++t) {
    Vec centroid{0, 0, 0};
    for (int k = 0; k < 3; ++k) {
      const float* p = model->mesh.vertices[model->mesh.indices[t * 3 + k]].position;
      centroid = {centroid.x + p[0] / 3, centroid.y + p[1] / 3, centroid.z + p[2] / 3};
    }
    EXPECT_GT(Dot(TriangleCross(model->mesh, t), centroid), 0) << "triangle " << t;
  }
  // BVertex: the binary cube of nutti holds the same kind of corners.
  auto binary = modeltest::LoadFile(kCorpus + "/nutti_single_object_with_bvertex.mqo");
  ASSERT_NE(binary, nullptr);
  EXPECT_EQ(TriangleCount(binary->mesh), 12u);
  for (const lantern::model::Vertex& b : binary->mesh.vertices) {
    EXPECT_FLOAT_EQ(std::fabs(b.position[0]), 100);
    EXPECT_FLOAT_EQ(std::fabs(b.position[2]), 100);
  }
}

// The three encodings of one model give one geometry; the Shift_JIS material
// name (with a 0x7D byte) is kept as bytes.
TEST(Corpus, ThreeEncodingsOneModel) {
  if (!CorpusPresent()) GTEST_SKIP() << "shared corpus not found at " << kCorpus;
  const char* files[] = {"mqoio_case5_japanese_utf8.mqo", "mqoio_case6_japanese_cp932_v12.mqo",
                         "mqoio_case7_japanese_cp932_v11.mqo"};
  std::vector<float> first;
  for (const char* file : files) {
    SCOPED_TRACE(file);
    auto model = modeltest::LoadFile(kCorpus + "/" + file);
    ASSERT_NE(model, nullptr);
    std::vector<float> positions;
    for (const auto& v : model->mesh.vertices) positions.insert(positions.end(), v.position, v.position + 3);
    if (first.empty()) first = positions;
    EXPECT_EQ(positions, first);
    ASSERT_EQ(model->mesh.materials.size(), 1u);
  }
  auto sjis = modeltest::LoadFile(kCorpus + "/" + files[1]);
  EXPECT_EQ(sjis->mesh.materials[0].name, "\x83\x7D\x83\x65\x83\x8A\x83\x41\x83\x8B");
}

TEST(Corpus, HiddenObjectsAreKeptNotDrawn) {
  if (!CorpusPresent()) GTEST_SKIP() << "shared corpus not found at " << kCorpus;
  auto model = modeltest::LoadFile(kCorpus + "/lsbattle_wyvern.mqo");
  ASSERT_NE(model, nullptr);
  std::size_t hidden = 0, shown = 0;
  for (const auto& g : model->mesh.groups) (g.visible ? shown : hidden) += g.indexCount;
  EXPECT_GT(hidden, 0u);
  EXPECT_GT(shown, 0u);
}

}  // namespace
