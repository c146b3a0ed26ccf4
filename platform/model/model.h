// model/model.h — Metasequoia text documents: the reader and the conversion to
// Lantern's mesh.
//
// Knows nothing of the device: it produces a Mesh in the left-handed world,
// triangulated, with normals, per-material groups and decoded textures, which
// the device draws. Every failure and repair is noted in the caller's
// log::Notes with the file, the line and what was wrong.
#ifndef LANTERN_MODEL_MODEL_H
#define LANTERN_MODEL_MODEL_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "log/notes.h"

namespace lantern::model {

// An 8-bit RGBA image, rows top to bottom; byte order R, G, B, A in memory.
struct Texture {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgba;  // width * height * 4 bytes
};

// How the editor lights a material (the file's shader()).
enum class Shading : int { Classic = 0, Constant = 1, Lambert = 2, Phong = 3, Blinn = 4 };

// Material colours as the device uses them (the file's col × factors), set
// so that the built-in shading lights them as the editor does: Constant is
// unlit and shows col as it is (diffuse, ambient and specular zero, col as
// the emissive colour); Lambert has no highlight; Classic, Phong and Blinn
// get Direct3D's highlight.
struct Material {
  std::string name;                         // as in the file (Shift_JIS bytes unless it says otherwise)
  Shading shading = Shading::Phong;
  float diffuse[4] = {0.8f, 0.8f, 0.8f, 1}; // col.rgb × dif, alpha col.a
  float ambient[3] = {0.6f, 0.6f, 0.6f};    // col.rgb × amb
  float emissive[3] = {0, 0, 0};            // col.rgb × emi
  float specular[3] = {0, 0, 0};            // col.rgb × spc
  float power = 5.0f;
  bool vertexColors = false;                // vcol(1): the vertices' colours are the diffuse colour
  bool doubleSided = false;                 // dbls(1): never culled
  int texture = -1;                         // index into Mesh::textures, or -1
};

// One corner of a triangle, in world space (left-handed: the file's z negated).
struct Vertex {
  float position[3];
  float normal[3];  // unit length
  float uv[2];
  // 0xAARRGGBB. For a material with vertex colours, the corner's diffuse
  // colour: the material's diffuse colour times the face's COL() (a face
  // without COL() keeps the material's colour); otherwise 0xFFFFFFFF.
  uint32_t color;
};

// A run of triangles of one material in one object.
struct Group {
  uint32_t material = 0;    // index into Mesh::materials (a default material is appended when needed)
  uint32_t firstIndex = 0;  // into Mesh::indices
  uint32_t indexCount = 0;  // three per triangle
  bool visible = true;      // false for hidden objects: kept, not drawn
  // Its material lets the background through (alpha below 1, or a texture
  // with alpha): drawn blended, without depth writes, after the opaque
  // groups and back to front (OrderForDrawing).
  bool translucent = false;
  float centre[3] = {0, 0, 0};  // the centre of its object's bounds, where it is sorted
};

// The vertices again as one array per component, for programs that read
// many vertices at a time: component k (kVertexLanes of them: position x, y,
// z, normal x, y, z, u, v, then the colour's red, green, blue and alpha in
// 0..1) of vertex i at values[k * stride + i]. Each array has room for 16
// values past the last vertex.
struct VertexLanes {
  static constexpr int kComponents = 12;
  std::vector<float> values;
  std::size_t count = 0;   // vertices
  std::size_t stride = 0;  // count rounded up, plus 16
  const float* Component(int k) const { return values.data() + static_cast<std::size_t>(k) * stride; }
};

// The vertices of a mesh that one group's whole triangles use: first ..
// first + count - 1 (count 0: none).
struct VertexRange {
  uint32_t first = 0;
  uint32_t count = 0;
};

// Per group of a mesh, the vertices its triangles use (MakeVertexRanges).
struct VertexRanges {
  std::vector<VertexRange> groups;
  std::size_t vertices = 0;  // the mesh's vertices and indices when they were made
  std::size_t indices = 0;
};

// What the device draws: triangles wound clockwise on screen for front faces.
struct Mesh {
  std::vector<Vertex> vertices;
  std::vector<uint32_t> indices;
  std::vector<Group> groups;
  std::vector<Material> materials;
  std::vector<Texture> textures;
  // `vertices` as lanes (MakeVertexLanes, once the vertices are final); a
  // drawer uses them only while lanes.count is vertices.size().
  VertexLanes lanes;
  // Per group, the vertices its triangles use (MakeVertexRanges, again
  // after the indices change; sorting a group's triangles keeps them): a
  // drawer uses them only while VertexRangesOf gives them, and draws none of
  // a group's triangles with a corner outside its range.
  VertexRanges ranges;
};

// Fills mesh.lanes from mesh.vertices.
void MakeVertexLanes(Mesh& mesh);

// The vertices the whole triangles of `group` use among the mesh's (its
// indices past the vertices left out): what MakeVertexRanges keeps.
VertexRange RangeOf(const Mesh& mesh, const Group& group);

// Fills mesh.ranges from the groups' indices.
void MakeVertexRanges(Mesh& mesh);

// mesh.ranges.groups, while there is one per group, made for as many
// vertices and indices as the mesh has; nullptr otherwise.
const VertexRange* VertexRangesOf(const Mesh& mesh);

// Memory OrderForDrawing reuses from one draw to the next, for one mesh.
struct DrawOrder {
  std::vector<uint32_t> groups;  // the groups in drawing order
  std::vector<uint64_t> keys;    // depth and place, sortable as integers
  std::vector<uint64_t> sorted;  // the sort's scratch
  std::vector<float> depths;     // per vertex
  std::vector<uint32_t> indices;
  bool ordered = false;          // groups and the mesh's indices are in order for viewZ
  float viewZ[4] = {0, 0, 0, 0};
};

struct Model {
  std::string path;
  Mesh mesh;
  DrawOrder order;
};

// The order to draw a mesh in, seen through a view in which the depth of a
// world point p is p.x viewZ[0] + p.y viewZ[1] + p.z viewZ[2] + viewZ[3]:
// the opaque groups as they are, then the translucent ones farthest object
// first, each with its triangles sorted back to front by their centres (in
// place, in mesh.indices). Fills order.groups; allocates only while the
// mesh's translucent triangles outgrow the memory kept in `order` (and to
// make mesh.ranges where there is not one per group). Seen
// through the same view as the last time (bit for bit), the order holds and
// nothing is done: sorting again would leave everything where it is.
void OrderForDrawing(Mesh& mesh, const float viewZ[4], DrawOrder& order);

// True when some visible group is translucent.
bool HasTranslucentGroups(const Mesh& mesh);

// Reads and converts a model file. Returns nullptr after noting why.
// Textures whose decoded pixels would pass `textureBudget` bytes in all are
// refused (noted; their materials drawn untextured).
std::unique_ptr<Model> LoadModel(const std::string& path, log::Notes& notes, std::size_t textureBudget = SIZE_MAX);

// >>document: the file as read, before conversion

// Scene: the editor's viewing state; kept, never used for drawing.
struct DocScene {
  bool present = false;
  float pos[3] = {0, 0, 1500};
  float lookat[3] = {0, 0, 0};
  float head = -0.5236f;
  float pich = 0.5236f;
  float bank = 0;
  int ortho = 0;
  float zoom2 = 5.0f;
  float amb[3] = {0.25f, 0.25f, 0.25f};
};

// One line of the Material chunk, every attribute with the default a fresh
// material of the editor has.
struct DocMaterial {
  std::string name;
  int shader = 3;  // 0 Classic, 1 Constant, 2 Lambert, 3 Phong, 4 Blinn
  bool vcol = false;
  bool dbls = false;
  int64_t uid = -1;
  float col[4] = {1, 1, 1, 1};
  float dif = 0.8f, amb = 0.6f, emi = 0, spc = 0, power = 5.0f;
  bool hasAmbCol = false, hasEmiCol = false, hasSpcCol = false;
  float ambCol[3] = {1, 1, 1}, emiCol[3] = {1, 1, 1}, spcCol[3] = {1, 1, 1};
  float reflect = 0, refract = 1;
  std::string tex, aplane, bump;  // raw bytes of the file's paths
  int projType = 0;               // 0 UV, 1 flat, 2 cylinder, 3 sphere
  float projPos[3] = {0, 0, 0}, projScale[3] = {1, 1, 1}, projAngle[3] = {0, 0, 0};
  uint32_t line = 0;              // where it was read
};

// One face: its corners are corners[first .. first + count) of its object.
struct DocFace {
  uint32_t first = 0;
  uint32_t count = 0;
  int32_t material = -1;  // M(); -1 when absent
  bool hasMaterial = false, hasUV = false, hasCOL = false, hasN = false;
  uint32_t line = 0;
};

struct DocObject {
  std::string name;
  int64_t uid = -1;
  int depth = 0;
  float scale[3] = {1, 1, 1}, rotation[3] = {0, 0, 0}, translation[3] = {0, 0, 0};
  int patch = 0, segment = 1, visible = 15, locking = 0, shading = 1;
  float facet = 59.5f;
  float color[3] = {0.898f, 0.498f, 0.698f};
  int mirror = 0, mirrorAxis = 0;  // mirrorAxis 0 with mirror set reads as 1 (X)
  float mirrorDis = -1;            // -1: no limit
  int lathe = 0, latheAxis = 0, latheSeg = 0;
  bool binaryVertices = false;     // read from BVertex
  std::vector<float> positions;    // x y z per vertex, as in the file (right-handed)
  std::vector<DocFace> faces;
  // Per corner of every face, in face order. The extras are only as long as
  // the last face that has them; a corner past their end has none (UV 0 0,
  // colour 0xFFFFFFFF, flag 0).
  std::vector<uint32_t> corners;   // V()
  std::vector<float> uvs;          // UV(): u v, 0 0 when absent
  std::vector<uint32_t> colors;    // COL(): 0xAABBGGRR as stored, 0xFFFFFFFF when absent
  std::vector<float> normals;      // N(): x y z when the corner's flag has 2, else 0 0 0
  std::vector<uint8_t> normalFlags;
  uint32_t line = 0;
};

struct Document {
  int versionMajor = 1, versionMinor = 0;
  bool utf8 = false;             // CodePage utf8; otherwise names are Shift_JIS bytes
  bool hasMaterialChunk = false;
  bool trialNoise = false;
  std::string includeXml;
  DocScene scene;
  std::vector<DocMaterial> materials;
  std::vector<DocObject> objects;
};

// Reads a document from memory; `name` is used in notes. Returns nullptr
// after noting why ({"name:line", what}).
std::unique_ptr<Document> ParseDocument(std::string_view bytes, const std::string& name, log::Notes& notes);

// Converts a document into a mesh. Textures are loaded from `folder` (the
// model file's folder, "" for the working folder) when `loadTextures` is set.
// Returns nullptr after noting why.
std::unique_ptr<Model> ConvertDocument(const Document& document, const std::string& name,
                                       const std::string& folder, bool loadTextures, log::Notes& notes,
                                       std::size_t textureBudget = SIZE_MAX);

// Reads and converts a document held in memory, as LoadModel does for a file.
std::unique_ptr<Model> LoadModelFromMemory(std::string_view bytes, const std::string& name,
                                           const std::string& folder, bool loadTextures, log::Notes& notes,
                                           std::size_t textureBudget = SIZE_MAX);

// The largest model file LoadModel reads, and the largest texture it decodes.
constexpr std::size_t kMaxModelFileBytes = 256u << 20;
constexpr std::size_t kMaxTextureFileBytes = 64u << 20;
constexpr int kMaxTextureSide = 8192;
constexpr std::size_t kMaxTexturePixels = 4096u * 4096u;

}  // namespace lantern::model

#endif  // LANTERN_MODEL_MODEL_H
