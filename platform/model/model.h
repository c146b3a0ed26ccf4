// model/model.h — Metasequoia text documents: the reader and the conversion to
// Lantern's mesh.
//
// Knows nothing of the device: it produces a Mesh in the left-handed world,
// triangulated, with normals, per-material groups and decoded textures, which
// the device draws. Every failure is logged (operation "LoadModelFile") with
// the file, the line and what was wrong.
#ifndef LANTERN_MODEL_MODEL_H
#define LANTERN_MODEL_MODEL_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace lantern::model {

// An 8-bit RGBA image, rows top to bottom; byte order R, G, B, A in memory.
struct Texture {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgba;  // width * height * 4 bytes
};

// Material colours as the device uses them (the file's col × factors).
struct Material {
  std::string name;                         // as in the file (Shift_JIS bytes unless it says otherwise)
  float diffuse[4] = {0.8f, 0.8f, 0.8f, 1}; // col.rgb × dif, alpha col.a
  float ambient[3] = {0.6f, 0.6f, 0.6f};    // col.rgb × amb
  float emissive[3] = {0, 0, 0};            // col.rgb × emi
  float specular[3] = {0, 0, 0};            // col.rgb × spc
  float power = 5.0f;
  bool vertexColors = false;                // vcol(1): use the vertices' COL()
  bool doubleSided = false;                 // dbls(1): never culled
  int texture = -1;                         // index into Mesh::textures, or -1
};

// One corner of a triangle, in world space (left-handed: the file's z negated).
struct Vertex {
  float position[3];
  float normal[3];  // unit length
  float uv[2];
  uint32_t color;   // 0xAARRGGBB from COL(), or 0xFFFFFFFF
};

// A run of triangles of one material in one object.
struct Group {
  uint32_t material = 0;    // index into Mesh::materials (a default material is appended when needed)
  uint32_t firstIndex = 0;  // into Mesh::indices
  uint32_t indexCount = 0;  // three per triangle
  bool visible = true;      // false for hidden objects: kept, not drawn
};

// What the device draws: triangles wound clockwise on screen for front faces.
struct Mesh {
  std::vector<Vertex> vertices;
  std::vector<uint32_t> indices;
  std::vector<Group> groups;
  std::vector<Material> materials;
  std::vector<Texture> textures;
};

struct Model {
  std::string path;
  Mesh mesh;
};

// Reads and converts a model file. Returns nullptr after logging why.
std::unique_ptr<Model> LoadModel(const std::string& path);

}  // namespace lantern::model

#endif  // LANTERN_MODEL_MODEL_H
