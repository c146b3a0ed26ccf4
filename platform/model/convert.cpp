// model/convert.cpp — from a Document to Lantern's Mesh.
//
// Owns ConvertDocument. Per object: the file's polygons (lines and points are
// not drawn), the mirror copies (in the object's own frame), the object's
// placement within its parents, then the change to the left-handed world
// (z negated, corner order kept: a face listed clockwise seen from its front
// in the file's right-handed frame is clockwise on screen afterwards, so the
// default culling of counter-clockwise triangles keeps it), normals by
// `shading` and `facet` or explicit N(), triangles (triangulate.cpp) and one
// group per material. Lathe objects are swept before the mirrors, patch
// objects smoothed after them. Every corner of a polygon becomes one mesh vertex; its
// triangles share them (with its centre, for a polygon cut round it), and the
// corners of a group that are equal bit for bit become one.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <numbers>
#include <unordered_map>

#include "log/notes.h"
#include "model/model.h"
#include "model/model_internal.h"

namespace lantern::model {
namespace {

struct V3 {
  float x = 0, y = 0, z = 0;
};
V3 operator+(V3 a, V3 b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
V3 Scale(V3 a, float s) { return {a.x * s, a.y * s, a.z * s}; }
float Dot(V3 a, V3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
float& Axis(V3& v, int axis) { return axis == 0 ? v.x : axis == 1 ? v.y : v.z; }
bool Normalize(V3& v) {
  float length = std::sqrt(Dot(v, v));
  if (!(length > 1e-20f) || !std::isfinite(length)) return false;
  v = {v.x / length, v.y / length, v.z / length};
  return true;
}

// An object's placement: p' = m p + t, in the file's right-handed frame.
struct Placement {
  float m[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  V3 t;

  V3 Apply(V3 p) const {
    return {m[0][0] * p.x + m[0][1] * p.y + m[0][2] * p.z + t.x, m[1][0] * p.x + m[1][1] * p.y + m[1][2] * p.z + t.y,
            m[2][0] * p.x + m[2][1] * p.y + m[2][2] * p.z + t.z};
  }
  bool IsIdentity() const {
    static const Placement identity;
    return std::memcmp(m, identity.m, sizeof m) == 0 && t.x == 0 && t.y == 0 && t.z == 0;
  }
  float Determinant() const {
    return m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) - m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
           m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
  }
  // The cofactors: the inverse's transpose times the determinant.
  Placement Cofactors() const {
    Placement c;
    for (int r = 0; r < 3; ++r) {
      for (int k = 0; k < 3; ++k) {
        int r1 = (r + 1) % 3, r2 = (r + 2) % 3, k1 = (k + 1) % 3, k2 = (k + 2) % 3;
        c.m[r][k] = m[r1][k1] * m[r2][k2] - m[r1][k2] * m[r2][k1];
      }
    }
    return c;
  }
};

Placement Compose(const Placement& outer, const Placement& inner) {
  Placement out;
  for (int r = 0; r < 3; ++r) {
    for (int k = 0; k < 3; ++k) {
      out.m[r][k] = outer.m[r][0] * inner.m[0][k] + outer.m[r][1] * inner.m[1][k] + outer.m[r][2] * inner.m[2][k];
    }
  }
  V3 t = outer.Apply(inner.t);
  out.t = t;
  return out;
}

// The object's own placement as the editor applies it: scale, then the
// rotation (bank about z, then pitch about x, then heading about y, in
// degrees, right-handed), then the translation.
Placement LocalPlacement(const DocObject& o) {
  constexpr float kRadians = std::numbers::pi_v<float> / 180.0f;
  float h = o.rotation[0] * kRadians, p = o.rotation[1] * kRadians, b = o.rotation[2] * kRadians;
  Placement heading, pitch, bank, scale;
  heading.m[0][0] = std::cos(h), heading.m[0][2] = std::sin(h), heading.m[2][0] = -std::sin(h), heading.m[2][2] = std::cos(h);
  pitch.m[1][1] = std::cos(p), pitch.m[1][2] = -std::sin(p), pitch.m[2][1] = std::sin(p), pitch.m[2][2] = std::cos(p);
  bank.m[0][0] = std::cos(b), bank.m[0][1] = -std::sin(b), bank.m[1][0] = std::sin(b), bank.m[1][1] = std::cos(b);
  for (int i = 0; i < 3; ++i) scale.m[i][i] = o.scale[i];
  Placement out = Compose(heading, Compose(pitch, Compose(bank, scale)));
  out.t = {o.translation[0], o.translation[1], o.translation[2]};
  return out;
}

// The mesh may not grow past this many vertices (about 600 MB); mirrors on
// three axes multiply an object by eight.
constexpr std::size_t kMaxMeshVertices = 1u << 24;

// Above this many faces around one vertex, smoothing compares each face with
// the vertex's average normal instead of with every neighbour.
constexpr uint32_t kMaxSmoothValence = 256;

constexpr uint32_t kNoMaterial = UINT32_MAX;

// A patch object is smoothed at most this many times (each makes four times
// the faces).
constexpr int kMaxPatchLevels = 4;

// >>polygon soup

struct Corner {
  uint32_t vertex;
  float uv[2];
  uint32_t color;  // 0xAABBGGRR as stored
  V3 normal;       // explicit, when hasNormal
  bool hasNormal;
};

struct Poly {
  uint32_t first;
  uint32_t count;
  uint32_t material;  // index into Mesh::materials, or kNoMaterial for the default
};

struct Soup {
  std::vector<V3> positions;
  std::vector<Corner> corners;
  std::vector<Poly> polys;

  // Appends a polygon, dropping corners that repeat the previous one; fewer
  // than three distinct corners leave nothing.
  void Add(const Corner* first, uint32_t count, uint32_t material) {
    uint32_t start = static_cast<uint32_t>(corners.size());
    for (uint32_t i = 0; i < count; ++i) {
      if (corners.size() > start && corners.back().vertex == first[i].vertex) continue;
      corners.push_back(first[i]);
    }
    while (corners.size() - start > 1 && corners.back().vertex == corners[start].vertex) corners.pop_back();
    uint32_t n = static_cast<uint32_t>(corners.size() - start);
    if (n < 3) {
      corners.resize(start);
      return;
    }
    polys.push_back({start, n, material});
  }
};

uint64_t EdgeKey(uint32_t a, uint32_t b) {
  return a < b ? (static_cast<uint64_t>(a) << 32) | b : (static_cast<uint64_t>(b) << 32) | a;
}

// Reflects everything built so far through the plane where `axis` is 0 and,
// for a connected mirror, bridges each open edge to its copy with a quad.
void Mirror(Soup& soup, int axis, bool connected, float mirrorDis) {
  // A vertex on the plane is its own mirror image and is shared.
  constexpr float kOnPlane = 5e-4f;
  uint32_t vertexCount = static_cast<uint32_t>(soup.positions.size());
  std::vector<uint32_t> image(vertexCount);
  for (uint32_t i = 0; i < vertexCount; ++i) {
    V3 p = soup.positions[i];
    if (std::fabs(Axis(p, axis)) < kOnPlane) {
      image[i] = i;
      continue;
    }
    Axis(p, axis) = -Axis(p, axis);
    image[i] = static_cast<uint32_t>(soup.positions.size());
    soup.positions.push_back(p);
  }

  struct Edge {
    uint32_t uses;
    uint32_t poly;
    uint32_t corner;  // the edge runs from this corner to the next
  };
  std::unordered_map<uint64_t, Edge> edges;
  std::size_t polyCount = soup.polys.size();
  if (connected) {
    edges.reserve(soup.corners.size());
    for (uint32_t p = 0; p < polyCount; ++p) {
      const Poly& poly = soup.polys[p];
      for (uint32_t i = 0; i < poly.count; ++i) {
        uint32_t a = soup.corners[poly.first + i].vertex;
        uint32_t b = soup.corners[poly.first + (i + 1) % poly.count].vertex;
        auto [it, fresh] = edges.try_emplace(EdgeKey(a, b), Edge{0, p, poly.first + i});
        ++it->second.uses;
      }
    }
  }

  std::vector<Corner> scratch;
  for (std::size_t p = 0; p < polyCount; ++p) {
    Poly poly = soup.polys[p];
    scratch.clear();
    // Reversed: the reflection turns the winding, reversing turns it back.
    for (uint32_t i = poly.count; i-- > 0;) {
      Corner c = soup.corners[poly.first + i];
      c.vertex = image[c.vertex];
      Axis(c.normal, axis) = -Axis(c.normal, axis);
      scratch.push_back(c);
    }
    soup.Add(scratch.data(), poly.count, poly.material);
  }

  if (!connected) return;
  // Open edges in a fixed order (by polygon, then corner) so that the mesh
  // does not depend on the hash table's order.
  std::vector<const Edge*> open;
  for (const auto& [key, edge] : edges) {
    if (edge.uses == 1) open.push_back(&edge);
  }
  std::sort(open.begin(), open.end(), [](const Edge* a, const Edge* b) { return a->corner < b->corner; });
  for (const Edge* edge : open) {
    Poly poly = soup.polys[edge->poly];  // a copy: Add below grows the list
    Corner a = soup.corners[edge->corner];
    Corner b = soup.corners[poly.first + (edge->corner - poly.first + 1) % poly.count];
    if (image[a.vertex] == a.vertex && image[b.vertex] == b.vertex) continue;  // on the plane
    if (mirrorDis >= 0 && (std::fabs(Axis(soup.positions[a.vertex], axis)) > mirrorDis ||
                           std::fabs(Axis(soup.positions[b.vertex], axis)) > mirrorDis)) {
      continue;
    }
    // The polygon runs a -> b, so its neighbour across the seam runs b -> a;
    // the mirrored polygon runs image(b) -> image(a).
    a.hasNormal = b.hasNormal = false;
    Corner quad[4] = {b, a, a, b};
    quad[2].vertex = image[a.vertex];
    quad[3].vertex = image[b.vertex];
    soup.Add(quad, 4, poly.material);
  }
}

// >>surfaces

// A lathe object: its profile lines swept round an axis through the origin
// (0 x, 1 y, 2 z) in `steps` steps, as quads facing one way (lathe 1), the
// other (2) or both (3). Corners on the axis are shared, so their quads
// become triangles; the far side has vertices of its own, so that its
// normals do not cancel the near side's when smoothed.
void Lathe(Soup& soup, const std::vector<std::pair<std::array<uint32_t, 2>, uint32_t>>& lines, int axis, int steps,
           int sides) {
  constexpr float kOnAxis = 1e-4f;
  const uint32_t base = static_cast<uint32_t>(soup.positions.size());
  // For each vertex of a line: its ring of `steps` positions (ring[0] is
  // itself), or itself throughout when it lies on the axis.
  std::unordered_map<uint32_t, uint32_t> ringOf;
  for (const auto& line : lines) {
    for (uint32_t v : line.first) {
      if (ringOf.count(v) != 0) continue;
      V3 p = soup.positions[v];
      float a = Axis(p, (axis + 1) % 3), b = Axis(p, (axis + 2) % 3);
      if (std::fabs(a) < kOnAxis && std::fabs(b) < kOnAxis) {
        ringOf[v] = UINT32_MAX;
        continue;
      }
      ringOf[v] = static_cast<uint32_t>(soup.positions.size());
      for (int k = 0; k < steps; ++k) {
        float t = 2 * std::numbers::pi_v<float> * static_cast<float>(k) / static_cast<float>(steps);
        V3 q = p;
        Axis(q, (axis + 1) % 3) = a * std::cos(t) - b * std::sin(t);
        Axis(q, (axis + 2) % 3) = a * std::sin(t) + b * std::cos(t);
        soup.positions.push_back(q);
      }
    }
  }
  const uint32_t perSide = static_cast<uint32_t>(soup.positions.size()) - base;
  if (sides == 3) {
    for (uint32_t i = 0; i < perSide; ++i) soup.positions.push_back(soup.positions[base + i]);
  }
  auto at = [&](uint32_t v, int k, bool far) {
    uint32_t ring = ringOf[v];
    if (ring == UINT32_MAX) return v;
    return ring + static_cast<uint32_t>(k % steps) + (far ? perSide : 0);
  };
  for (const auto& [ends, material] : lines) {
    for (int k = 0; k < steps; ++k) {
      for (int side = 1; side <= 2; ++side) {
        if ((sides & side) == 0) continue;
        const bool far = sides == 3 && side == 2;
        Corner quad[4] = {};
        uint32_t v[4] = {at(ends[0], k, far), at(ends[1], k, far), at(ends[1], k + 1, far), at(ends[0], k + 1, far)};
        for (int c = 0; c < 4; ++c) {
          quad[c].vertex = v[side == 1 ? c : 3 - c];
          quad[c].color = 0xFFFFFFFFu;
        }
        soup.Add(quad, 4, material);
      }
    }
  }
}

// One level of Catmull–Clark subdivision of every polygon: a point per face
// (its centre), per edge (of its ends and the faces beside it; the midpoint
// on an open edge) and per vertex (moved towards its neighbours; along the
// border on an open one), and a quad per corner. Corner attributes (UV,
// colour) are blended linearly within each face.
void Subdivide(Soup& soup) {
  const std::vector<V3> positions = soup.positions;
  const std::vector<Corner> corners = soup.corners;
  const std::vector<Poly> polys = soup.polys;
  const uint32_t vertexCount = static_cast<uint32_t>(positions.size());

  struct Edge {
    uint32_t a, b, faces = 0;
    V3 faceSum;
  };
  std::unordered_map<uint64_t, uint32_t> edgeIndex;
  std::vector<Edge> edges;
  std::vector<V3> facePoint(polys.size());
  for (std::size_t p = 0; p < polys.size(); ++p) {
    V3 sum;
    for (uint32_t i = 0; i < polys[p].count; ++i) sum = sum + positions[corners[polys[p].first + i].vertex];
    facePoint[p] = Scale(sum, 1.0f / static_cast<float>(polys[p].count));
    for (uint32_t i = 0; i < polys[p].count; ++i) {
      uint32_t a = corners[polys[p].first + i].vertex, b = corners[polys[p].first + (i + 1) % polys[p].count].vertex;
      auto [it, fresh] = edgeIndex.try_emplace(EdgeKey(a, b), static_cast<uint32_t>(edges.size()));
      if (fresh) edges.push_back({a, b, 0, {}});
      Edge& e = edges[it->second];
      ++e.faces;
      e.faceSum = e.faceSum + facePoint[p];
    }
  }

  // Vertex points.
  struct Around {
    uint32_t faces = 0, edges = 0, border = 0;
    V3 faceSum, midSum, borderSum;
  };
  std::vector<Around> around(vertexCount);
  for (std::size_t p = 0; p < polys.size(); ++p) {
    for (uint32_t i = 0; i < polys[p].count; ++i) {
      Around& r = around[corners[polys[p].first + i].vertex];
      ++r.faces;
      r.faceSum = r.faceSum + facePoint[p];
    }
  }
  for (const Edge& e : edges) {
    V3 mid = Scale(positions[e.a] + positions[e.b], 0.5f);
    for (uint32_t v : {e.a, e.b}) {
      Around& r = around[v];
      ++r.edges;
      r.midSum = r.midSum + mid;
      if (e.faces != 2) {
        ++r.border;
        r.borderSum = r.borderSum + positions[v == e.a ? e.b : e.a];
      }
    }
  }
  soup.positions.resize(vertexCount);
  for (uint32_t v = 0; v < vertexCount; ++v) {
    const Around& r = around[v];
    const V3 p = positions[v];
    if (r.border == 0 && r.faces >= 3 && r.faces == r.edges) {
      float n = static_cast<float>(r.faces);
      soup.positions[v] = Scale(Scale(r.faceSum, 1 / n) + Scale(r.midSum, 2 / n) + Scale(p, n - 3), 1 / n);
    } else if (r.border == 2) {
      soup.positions[v] = Scale(r.borderSum, 0.125f) + Scale(p, 0.75f);
    }  // a corner of the border, or a vertex of no clear surface, stays
  }
  // Edge points, then face points, after the vertices.
  const uint32_t edgeBase = vertexCount;
  for (const Edge& e : edges) {
    V3 ends = positions[e.a] + positions[e.b];
    soup.positions.push_back(e.faces == 2 ? Scale(ends + e.faceSum, 0.25f) : Scale(ends, 0.5f));
  }
  const uint32_t faceBase = static_cast<uint32_t>(soup.positions.size());
  soup.positions.insert(soup.positions.end(), facePoint.begin(), facePoint.end());

  soup.corners.clear();
  soup.polys.clear();
  auto blend = [](const Corner& x, const Corner& y, float t) {
    Corner c = x;
    c.uv[0] = x.uv[0] + (y.uv[0] - x.uv[0]) * t;
    c.uv[1] = x.uv[1] + (y.uv[1] - x.uv[1]) * t;
    uint32_t colour = 0;
    for (int k = 0; k < 32; k += 8) {
      float a = static_cast<float>(x.color >> k & 0xFF), b = static_cast<float>(y.color >> k & 0xFF);
      colour |= static_cast<uint32_t>(a + (b - a) * t + 0.5f) << k;
    }
    c.color = colour;
    c.hasNormal = false;
    return c;
  };
  for (std::size_t p = 0; p < polys.size(); ++p) {
    const Poly& poly = polys[p];
    const Corner* k = &corners[poly.first];
    Corner centre = k[0];
    for (uint32_t i = 1; i < poly.count; ++i) centre = blend(centre, k[i], 1.0f / static_cast<float>(i + 1));
    centre.vertex = faceBase + static_cast<uint32_t>(p);
    centre.hasNormal = false;
    for (uint32_t i = 0; i < poly.count; ++i) {
      const Corner& here = k[i];
      const Corner& next = k[(i + 1) % poly.count];
      const Corner& prev = k[(i + poly.count - 1) % poly.count];
      Corner quad[4] = {blend(here, here, 0), blend(here, next, 0.5f), centre, blend(prev, here, 0.5f)};
      quad[1].vertex = edgeBase + edgeIndex[EdgeKey(here.vertex, next.vertex)];
      quad[3].vertex = edgeBase + edgeIndex[EdgeKey(prev.vertex, here.vertex)];
      soup.Add(quad, 4, poly.material);
    }
  }
}

// >>triangles

// Newell's normal of a polygon: its direction is cross(p1 - p0, p2 - p0) for
// a triangle, the front side in the left-handed world.
V3 PolygonNormal(const Soup& soup, const Poly& poly) {
  V3 n;
  for (uint32_t i = 0; i < poly.count; ++i) {
    V3 a = soup.positions[soup.corners[poly.first + i].vertex];
    V3 b = soup.positions[soup.corners[poly.first + (i + 1) % poly.count].vertex];
    n.x += (a.y - b.y) * (a.z + b.z);
    n.y += (a.z - b.z) * (a.x + b.x);
    n.z += (a.x - b.x) * (a.y + b.y);
  }
  return n;
}

// The polygon's corners in the plane across its normal's largest axis.
void Project(const Soup& soup, const Poly& poly, V3 normal, std::vector<Point2>& flat) {
  float ax = std::fabs(normal.x), ay = std::fabs(normal.y), az = std::fabs(normal.z);
  flat.resize(poly.count);
  for (uint32_t i = 0; i < poly.count; ++i) {
    V3 p = soup.positions[soup.corners[poly.first + i].vertex];
    if (az >= ax && az >= ay) {
      flat[i] = {p.x, p.y};
    } else if (ax >= ay) {
      flat[i] = {p.y, p.z};
    } else {
      flat[i] = {p.z, p.x};
    }
  }
}

// >>materials

Material ConvertMaterial(const DocMaterial& m) {
  Material out;
  out.name = m.name;
  out.shading = m.shader >= 0 && m.shader <= 4 ? static_cast<Shading>(m.shader) : Shading::Phong;
  for (int i = 0; i < 3; ++i) {
    out.diffuse[i] = m.col[i] * m.dif;
    out.ambient[i] = (m.hasAmbCol ? m.ambCol[i] : m.col[i]) * m.amb;
    out.emissive[i] = (m.hasEmiCol ? m.emiCol[i] : m.col[i]) * m.emi;
    out.specular[i] = (m.hasSpcCol ? m.spcCol[i] : m.col[i]) * m.spc;
  }
  out.diffuse[3] = m.col[3];
  out.power = m.power;
  out.vertexColors = m.vcol;
  out.doubleSided = m.dbls;
  if (out.shading == Shading::Constant) {
    // Unlit: the editor shows the colour as it is, whatever the factors and
    // the lights (as its plug-ins draw with a Constant material of that
    // colour). The built-in shading gives exactly the emissive colour when
    // every lit term is zero. Corner colours, which the built-in shading
    // lights as the diffuse colour, are not used.
    for (int i = 0; i < 3; ++i) {
      out.diffuse[i] = out.ambient[i] = out.specular[i] = 0;
      out.emissive[i] = m.col[i];
    }
    out.vertexColors = false;
  } else if (out.shading == Shading::Lambert) {
    for (float& c : out.specular) c = 0;  // no highlight
  }
  return out;
}

// A corner's diffuse colour for a material that uses vertex colours: the
// material's diffuse colour times the corner's COL() (0xAABBGGRR as stored;
// white where the face has none, so such a face keeps the material colour),
// as 0xAARRGGBB.
uint32_t CornerDiffuse(const Material& m, uint32_t col) {
  auto channel = [&](float material, int shift) {
    float v = material * static_cast<float>((col >> shift) & 0xFF) / 255.0f;
    return static_cast<uint32_t>(std::clamp(v, 0.0f, 1.0f) * 255.0f + 0.5f);
  };
  return channel(m.diffuse[3], 24) << 24 | channel(m.diffuse[0], 0) << 16 | channel(m.diffuse[1], 8) << 8 |
         channel(m.diffuse[2], 16);
}

// "1 face", "2 faces".
std::string Faces(std::size_t n) { return std::to_string(n) + (n == 1 ? " face" : " faces"); }

class Converter {
 public:
  Converter(const Document& doc, const std::string& name, Mesh& mesh, log::Notes& notes)
      : doc_(doc), name_(name), mesh_(mesh), notes_(notes) {}

  void Run() {
    for (const DocMaterial& m : doc_.materials) mesh_.materials.push_back(ConvertMaterial(m));
    // Sized once: one mesh vertex per polygon corner, at most three indices
    // per corner, times the mirror copies (bridges grow it further).
    std::size_t corners = 0, triangles = 0;
    for (const DocObject& o : doc_.objects) {
      std::size_t copies = 1;
      if (o.mirror != 0) {
        for (int axis = 0; axis < 3; ++axis) copies *= ((o.mirrorAxis == 0 ? 1 : o.mirrorAxis) >> axis & 1) ? 2 : 1;
      }
      for (const DocFace& f : o.faces) {
        if (f.count < 3) continue;
        corners += f.count * copies;
        triangles += (f.count - 2) * copies;
      }
    }
    mesh_.vertices.reserve(std::min(corners, kMaxMeshVertices));
    mesh_.indices.reserve(std::min(triangles * 3, kMaxMeshVertices * 3));
    // Each object is placed within its parent: the nearest earlier object
    // one level less deep.
    std::vector<Placement> parents;
    for (const DocObject& o : doc_.objects) {
      parents.resize(std::min(parents.size(), static_cast<std::size_t>(o.depth)));
      Placement placement = LocalPlacement(o);
      if (!parents.empty()) placement = Compose(parents.back(), placement);
      parents.push_back(placement);
      AddObject(o, placement);
    }
    if (defaultMaterial_ != kNoMaterial) {
      if (badMaterials_ > 0) {
        notes_.Warning(name_ + ":" + std::to_string(firstBadMaterialLine_),
                       "face uses material " + std::to_string(firstBadMaterial_) + " of " +
                           std::to_string(doc_.materials.size()) + "; " + Faces(badMaterials_ + noMaterial_) +
                           " drawn with the default material");
      } else {
        notes_.Info(name_, Faces(noMaterial_) + " without a material drawn with the default material");
      }
    }
  }

 private:
  uint32_t MaterialOf(const DocFace& f) {
    if (f.hasMaterial && f.material >= 0 && static_cast<std::size_t>(f.material) < doc_.materials.size()) {
      return static_cast<uint32_t>(f.material);
    }
    if (f.hasMaterial && f.material != -1) {
      if (badMaterials_++ == 0) {
        firstBadMaterial_ = f.material;
        firstBadMaterialLine_ = f.line;
      }
    } else {
      ++noMaterial_;
    }
    if (defaultMaterial_ == kNoMaterial) {
      defaultMaterial_ = static_cast<uint32_t>(mesh_.materials.size());
      Material m;
      m.name = "(default)";
      mesh_.materials.push_back(m);
    }
    return defaultMaterial_;
  }

  void AddObject(const DocObject& o, const Placement& placement) {
    soup_.positions.clear();
    soup_.corners.clear();
    soup_.polys.clear();
    std::size_t vertexCount = o.positions.size() / 3;
    soup_.positions.resize(vertexCount);
    for (std::size_t i = 0; i < vertexCount; ++i) {
      soup_.positions[i] = {o.positions[i * 3], o.positions[i * 3 + 1], o.positions[i * 3 + 2]};
    }
    std::vector<Corner> scratch;
    std::vector<std::pair<std::array<uint32_t, 2>, uint32_t>> profile;  // a lathe's lines, with their materials
    for (const DocFace& f : o.faces) {
      if (f.count == 2 && o.lathe != 0) profile.push_back({{o.corners[f.first], o.corners[f.first + 1]}, MaterialOf(f)});
      if (f.count < 3) continue;  // lines and points have no surface
      scratch.resize(f.count);
      for (uint32_t i = 0; i < f.count; ++i) {
        uint32_t c = f.first + i;
        Corner& k = scratch[i];
        k.vertex = o.corners[c];
        bool uv = c * 2 < o.uvs.size();
        k.uv[0] = uv ? o.uvs[c * 2] : 0.0f;
        k.uv[1] = uv ? o.uvs[c * 2 + 1] : 0.0f;
        k.color = c < o.colors.size() ? o.colors[c] : 0xFFFFFFFFu;
        k.hasNormal = c < o.normalFlags.size() && (o.normalFlags[c] & 2) != 0;
        k.normal = k.hasNormal ? V3{o.normals[c * 3], o.normals[c * 3 + 1], o.normals[c * 3 + 2]} : V3{};
      }
      soup_.Add(scratch.data(), f.count, MaterialOf(f));
    }
    if (!profile.empty()) {
      int axis = o.latheAxis >= 0 && o.latheAxis <= 2 ? o.latheAxis : 1;
      int steps = std::clamp(o.latheSeg, 3, 1024);
      if (profile.size() * static_cast<std::size_t>(steps) * 8 + mesh_.vertices.size() > kMaxMeshVertices) TooLarge(o);
      Lathe(soup_, profile, axis, steps, o.lathe >= 1 && o.lathe <= 3 ? o.lathe : 3);
    }
    if (o.mirror != 0) {
      int axes = o.mirrorAxis == 0 ? 1 : o.mirrorAxis;
      for (int axis = 0; axis < 3; ++axis) {
        if ((axes & (1 << axis)) == 0) continue;
        if (soup_.corners.size() * 2 + mesh_.vertices.size() > kMaxMeshVertices) TooLarge(o);
        Mirror(soup_, axis, o.mirror == 2, o.mirrorDis);
      }
    }
    if (o.patch != 0) Smooth(o);
    if (soup_.corners.size() + mesh_.vertices.size() > kMaxMeshVertices) TooLarge(o);

    if (!placement.IsIdentity()) Place(o, placement);

    // Into the left-handed world: negate z, keep the corner order.
    for (V3& p : soup_.positions) p.z = -p.z;
    for (Corner& c : soup_.corners) c.normal.z = -c.normal.z;

    ComputeFaceNormals();
    Emit(o);
  }

  // Moves the object (its mirror copies included) to where its placement
  // puts it. Explicit normals turn with the surface; a placement that
  // mirrors reverses the corners so that the front stays the front.
  void Place(const DocObject& o, const Placement& placement) {
    for (const V3& p : soup_.positions) {
      V3 q = placement.Apply(p);
      if (!std::isfinite(q.x) || !std::isfinite(q.y) || !std::isfinite(q.z)) {
        notes_.Warning(name_ + ":" + std::to_string(o.line),
                       "object \"" + o.name + "\" placed out of range (scale, rotation, translation); drawn unplaced");
        return;
      }
    }
    for (V3& p : soup_.positions) p = placement.Apply(p);
    // Normals turn by the inverse's transpose: the cofactors, with the
    // determinant's sign (they are normalised later).
    Placement turn = placement.Cofactors();
    const bool mirrors = placement.Determinant() < 0;
    for (auto& row : turn.m) {
      for (float& x : row) x = mirrors ? -x : x;
    }
    for (Corner& c : soup_.corners) {
      if (c.hasNormal) c.normal = turn.Apply(c.normal);
    }
    if (mirrors) {
      for (const Poly& poly : soup_.polys) {
        std::reverse(soup_.corners.begin() + poly.first, soup_.corners.begin() + poly.first + poly.count);
      }
    }
  }

  // A patch object: its cage smoothed `segment` times by Catmull–Clark (the
  // editor's own spline patches, 1 and 2, are drawn the same way), at most
  // four times and only while the mesh stays within its bounds.
  void Smooth(const DocObject& o) {
    const std::string where = name_ + ":" + std::to_string(o.line);
    int levels = std::clamp(o.segment, 1, kMaxPatchLevels);
    if (o.patch != 3 && o.patch != 4 && !loggedSpline_) {
      loggedSpline_ = true;
      notes_.Info(where, "patch " + std::to_string(o.patch) + " of object \"" + o.name +
                             "\" drawn as Catmull-Clark subdivision");
    }
    if (o.segment > kMaxPatchLevels) {
      notes_.Warning(where, "object \"" + o.name + "\" smoothed " + std::to_string(kMaxPatchLevels) + " times, not " +
                                std::to_string(o.segment));
    }
    for (int level = 0; level < levels; ++level) {
      if (soup_.corners.size() * 4 + mesh_.vertices.size() > kMaxMeshVertices) {
        notes_.Warning(where, "object \"" + o.name + "\" smoothed " + std::to_string(level) +
                                  " times: more would pass " + std::to_string(kMaxMeshVertices) + " vertices");
        break;
      }
      Subdivide(soup_);
    }
  }

  [[noreturn]] void TooLarge(const DocObject& o) {
    throw ParseError(o.line, "object \"" + o.name + "\" makes more than " + std::to_string(kMaxMeshVertices) +
                                 " vertices");
  }

  void ComputeFaceNormals() {
    faceNormals_.resize(soup_.polys.size());
    for (std::size_t p = 0; p < soup_.polys.size(); ++p) {
      V3 n = PolygonNormal(soup_, soup_.polys[p]);
      if (!Normalize(n)) n = {0, 0, 0};
      faceNormals_[p] = n;
    }
  }

  // Vertex -> polygons using it, as offsets into one array.
  void BuildAdjacency() {
    std::size_t vertexCount = soup_.positions.size();
    adjacencyStart_.assign(vertexCount + 1, 0);
    for (const Corner& c : soup_.corners) ++adjacencyStart_[c.vertex + 1];
    for (std::size_t i = 0; i < vertexCount; ++i) adjacencyStart_[i + 1] += adjacencyStart_[i];
    adjacency_.resize(soup_.corners.size());
    std::vector<uint32_t> fill(adjacencyStart_.begin(), adjacencyStart_.end() - 1);
    for (uint32_t p = 0; p < soup_.polys.size(); ++p) {
      const Poly& poly = soup_.polys[p];
      for (uint32_t i = 0; i < poly.count; ++i) adjacency_[fill[soup_.corners[poly.first + i].vertex]++] = p;
    }
  }

  // The normal at one corner of polygon p: smooth by angle, as the object says.
  V3 CornerNormal(const DocObject& o, uint32_t p, const Corner& c, float cosFacet) {
    V3 own = faceNormals_[p];
    if (c.hasNormal) {
      V3 n = c.normal;
      if (Normalize(n)) return n;
    }
    if (o.shading == 0) return own;
    uint32_t begin = adjacencyStart_[c.vertex], end = adjacencyStart_[c.vertex + 1];
    V3 sum;
    if (end - begin > kMaxSmoothValence) {
      for (uint32_t i = begin; i < end; ++i) sum = sum + faceNormals_[adjacency_[i]];
      if (!Normalize(sum)) return own;
      return Dot(sum, own) >= cosFacet ? sum : own;
    }
    for (uint32_t i = begin; i < end; ++i) {
      V3 other = faceNormals_[adjacency_[i]];
      if (Dot(other, own) >= cosFacet) sum = sum + other;
    }
    if (!Normalize(sum)) return own;
    return sum;
  }

  void Emit(const DocObject& o) {
    float facet = std::clamp(o.facet, 0.0f, 180.0f);
    // Faces within `facet` degrees are smoothed together; the small margin
    // keeps exactly `facet` degrees inside.
    float cosFacet = std::cos(facet * std::numbers::pi_v<float> / 180.0f) - 1e-5f;
    if (o.shading != 0) BuildAdjacency();

    // Polygons by material, keeping file order within one material.
    order_.resize(soup_.polys.size());
    for (uint32_t i = 0; i < order_.size(); ++i) order_[i] = i;
    std::stable_sort(order_.begin(), order_.end(),
                     [&](uint32_t a, uint32_t b) { return soup_.polys[a].material < soup_.polys[b].material; });

    // The object's centre (its bounds'), where its translucent groups are sorted.
    V3 low{1e30f, 1e30f, 1e30f}, high{-1e30f, -1e30f, -1e30f};
    for (const Corner& c : soup_.corners) {
      V3 p = soup_.positions[c.vertex];
      low = {std::min(low.x, p.x), std::min(low.y, p.y), std::min(low.z, p.z)};
      high = {std::max(high.x, p.x), std::max(high.y, p.y), std::max(high.z, p.z)};
    }
    Group group;
    group.visible = o.visible != 0;
    group.material = kNoMaterial;
    group.centre[0] = (low.x + high.x) / 2;
    group.centre[1] = (low.y + high.y) / 2;
    group.centre[2] = (low.z + high.z) / 2;
    uint32_t groupVertices = static_cast<uint32_t>(mesh_.vertices.size());  // where the group's vertices start
    for (uint32_t p : order_) {
      const Poly& poly = soup_.polys[p];
      if (poly.material != group.material) {
        if (group.indexCount > 0) EndGroup(group, groupVertices);
        groupVertices = static_cast<uint32_t>(mesh_.vertices.size());
        group.material = poly.material;
        group.firstIndex = static_cast<uint32_t>(mesh_.indices.size());
        group.indexCount = 0;
        group.translucent = mesh_.materials[poly.material].diffuse[3] < 1.0f;
      }
      const Material& material = mesh_.materials[poly.material];
      uint32_t base = static_cast<uint32_t>(mesh_.vertices.size());
      V3 fn = faceNormals_[p];
      for (uint32_t i = 0; i < poly.count; ++i) {
        const Corner& c = soup_.corners[poly.first + i];
        V3 pos = soup_.positions[c.vertex];
        V3 n = CornerNormal(o, p, c, cosFacet);
        if (Dot(n, n) == 0) n = {0, 0, -1};  // a polygon with no area
        Vertex v;
        v.position[0] = pos.x;
        v.position[1] = pos.y;
        v.position[2] = pos.z;
        v.normal[0] = n.x;
        v.normal[1] = n.y;
        v.normal[2] = n.z;
        v.uv[0] = c.uv[0];
        v.uv[1] = c.uv[1];
        v.color = material.vertexColors ? CornerDiffuse(material, c.color) : 0xFFFFFFFFu;
        if (v.color < 0xFF000000u) group.translucent = true;
        mesh_.vertices.push_back(v);
      }
      triangles_.clear();
      Project(soup_, poly, fn, flat_);
      if (TriangulatePolygon(flat_, triangles_, triangulateScratch_)) AddCentre(o, base, poly.count);
      for (uint32_t t : triangles_) mesh_.indices.push_back(base + t);
      group.indexCount += static_cast<uint32_t>(triangles_.size());
    }
    if (group.indexCount > 0) EndGroup(group, groupVertices);
  }

  // Adds the group, its vertices from `first` on shared: each vertex equal
  // bit for bit to an earlier one of the group is dropped and its triangles
  // use that one (the programs' results for a vertex depend on its bits
  // alone, so nothing drawn changes; there is less to run). The vertices
  // kept keep their order.
  void EndGroup(const Group& group, uint32_t first) {
    const auto count = static_cast<uint32_t>(mesh_.vertices.size()) - first;
    std::size_t slots = 16;
    while (slots < static_cast<std::size_t>(count) * 2) slots *= 2;
    shareSlots_.assign(slots, UINT32_MAX);  // a kept vertex, by its position after `first`
    remap_.resize(count);
    uint32_t kept = 0;
    for (uint32_t i = 0; i < count; ++i) {
      const Vertex& v = mesh_.vertices[first + i];
      uint32_t words[9];
      static_assert(sizeof(Vertex) == sizeof words);
      std::memcpy(words, &v, sizeof words);
      uint64_t hash = 1469598103934665603ull;
      for (uint32_t w : words) hash = (hash ^ w) * 1099511628211ull;
      std::size_t at = (hash ^ (hash >> 29)) & (slots - 1);
      while (shareSlots_[at] != UINT32_MAX &&
             std::memcmp(&mesh_.vertices[first + shareSlots_[at]], &v, sizeof v) != 0) {
        at = (at + 1) & (slots - 1);
      }
      if (shareSlots_[at] == UINT32_MAX) {
        shareSlots_[at] = kept;
        mesh_.vertices[first + kept] = v;
        remap_[i] = kept++;
      } else {
        remap_[i] = shareSlots_[at];
      }
    }
    mesh_.vertices.resize(first + kept);
    for (uint32_t k = group.firstIndex; k < group.firstIndex + group.indexCount; ++k) {
      mesh_.indices[k] = first + remap_[mesh_.indices[k] - first];
    }
    mesh_.groups.push_back(group);
  }

  // The centre of the polygon whose corners are the last `count` vertices:
  // their average, with the normal of their normals' sum.
  void AddCentre(const DocObject& o, uint32_t base, uint32_t count) {
    if (mesh_.vertices.size() >= kMaxMeshVertices) TooLarge(o);
    Vertex centre{};
    V3 normal;
    float channels[4] = {0, 0, 0, 0};
    for (uint32_t i = 0; i < count; ++i) {
      const Vertex& v = mesh_.vertices[base + i];
      for (int k = 0; k < 3; ++k) centre.position[k] += v.position[k] / static_cast<float>(count);
      for (int k = 0; k < 2; ++k) centre.uv[k] += v.uv[k] / static_cast<float>(count);
      normal = normal + V3{v.normal[0], v.normal[1], v.normal[2]};
      for (int k = 0; k < 4; ++k) channels[k] += static_cast<float>((v.color >> (8 * k)) & 0xFF);
    }
    if (!Normalize(normal)) normal = {mesh_.vertices[base].normal[0], mesh_.vertices[base].normal[1], mesh_.vertices[base].normal[2]};
    centre.normal[0] = normal.x;
    centre.normal[1] = normal.y;
    centre.normal[2] = normal.z;
    centre.color = 0;
    for (int k = 0; k < 4; ++k) centre.color |= static_cast<uint32_t>(channels[k] / static_cast<float>(count) + 0.5f) << (8 * k);
    mesh_.vertices.push_back(centre);
  }

  const Document& doc_;
  const std::string& name_;
  Mesh& mesh_;
  log::Notes& notes_;
  Soup soup_;
  std::vector<V3> faceNormals_;
  std::vector<uint32_t> adjacencyStart_, adjacency_, order_, triangles_;
  std::vector<uint32_t> shareSlots_, remap_;  // EndGroup's
  std::vector<Point2> flat_;
  TriangulateScratch triangulateScratch_;
  bool loggedSpline_ = false;
  uint32_t defaultMaterial_ = kNoMaterial;
  std::size_t badMaterials_ = 0, noMaterial_ = 0;
  int32_t firstBadMaterial_ = 0;
  uint32_t firstBadMaterialLine_ = 0;
};

// The opacity an alpha map gives at (x, y) of the image it is laid over
// (`width` x `height`): the map's alpha where it has one, else its grey level.
class AlphaMap {
 public:
  explicit AlphaMap(const Texture& map) : map_(map) {
    for (std::size_t i = 3; i < map.rgba.size() && !hasAlpha_; i += 4) hasAlpha_ = map.rgba[i] != 0xFF;
  }
  uint8_t At(int x, int y, int width, int height) const {
    std::size_t mx = static_cast<std::size_t>(x) * map_.width / width, my = static_cast<std::size_t>(y) * map_.height / height;
    const uint8_t* p = &map_.rgba[(my * map_.width + mx) * 4];
    return hasAlpha_ ? p[3] : static_cast<uint8_t>((p[0] * 299u + p[1] * 587u + p[2] * 114u + 500u) / 1000u);
  }

 private:
  const Texture& map_;
  bool hasAlpha_ = false;
};

// Materials with an aplane() alpha map get a texture of their own: their
// colour texture (or white) with its alpha times the map's.
void ApplyAlphaMaps(const Document& document, const std::string& name, const std::string& folder, std::size_t budget,
                    Mesh& mesh, log::Notes& notes) {
  std::size_t used = 0;
  for (const Texture& t : mesh.textures) used += t.rgba.size();
  for (std::size_t i = 0; i < document.materials.size() && i < mesh.materials.size(); ++i) {
    const std::string& raw = document.materials[i].aplane;
    if (raw.empty()) continue;
    std::string path, bytes;
    std::string full = ImageFilePath(raw, document.utf8, folder, name, "alpha map", path, notes);
    Texture map;
    std::string why = ReadRegularFile(full, kMaxTextureFileBytes, bytes, nullptr);
    if (why.empty()) {
      why = DecodeImage(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), map,
                        budget > used ? budget - used : 0);
    }
    Texture out;
    const int base = mesh.materials[i].texture;
    if (why.empty()) {
      if (base >= 0) {
        out = mesh.textures[base];
      } else {
        out.width = map.width;
        out.height = map.height;
        out.rgba.assign(map.rgba.size(), 0xFF);
      }
      if (out.rgba.size() > (budget > used ? budget - used : 0)) {
        why = "past the texture budget";
      }
    }
    if (!why.empty()) {
      notes.Warning(name, "alpha map \"" + path + "\": " + why + "; not used");
      continue;
    }
    AlphaMap alpha(map);
    for (int y = 0; y < out.height; ++y) {
      for (int x = 0; x < out.width; ++x) {
        uint8_t& a = out.rgba[(static_cast<std::size_t>(y) * out.width + x) * 4 + 3];
        a = static_cast<uint8_t>((a * alpha.At(x, y, out.width, out.height) + 127) / 255);
      }
    }
    used += out.rgba.size();
    mesh.materials[i].texture = static_cast<int>(mesh.textures.size());
    mesh.textures.push_back(std::move(out));
  }
}

// What the built-in shading does not draw, once per file: bump maps and
// texture projections other than the faces' own UVs.
void LogUndrawn(const Document& document, const std::string& name, log::Notes& notes) {
  std::size_t bumps = 0, projections = 0;
  const DocMaterial *firstBump = nullptr, *firstProjection = nullptr;
  for (const DocMaterial& m : document.materials) {
    if (!m.bump.empty() && bumps++ == 0) firstBump = &m;
    if (m.projType != 0 && projections++ == 0) firstProjection = &m;
  }
  auto materials = [](std::size_t n) { return std::to_string(n) + (n == 1 ? " material" : " materials"); };
  if (firstBump != nullptr) {
    notes.Warning(name + ":" + std::to_string(firstBump->line),
                  "bump maps not drawn (" + materials(bumps) + ", the first \"" + firstBump->name + "\")");
  }
  if (firstProjection != nullptr) {
    notes.Warning(name + ":" + std::to_string(firstProjection->line),
                  "texture projections (proj_type) not drawn: the faces' UVs are used (" + materials(projections) +
                      ", the first \"" + firstProjection->name + "\")");
  }
}

}  // namespace

std::unique_ptr<Model> ConvertDocument(const Document& document, const std::string& name, const std::string& folder,
                                       bool loadTextures, log::Notes& notes, std::size_t textureBudget) {
  auto model = std::make_unique<Model>();
  model->path = name;
  if (!RunLoadStep(name, notes, [&] { Converter(document, name, model->mesh, notes).Run(); })) return nullptr;
  LogUndrawn(document, name, notes);
  if (loadTextures) {
    LoadTextures(document, name, folder, textureBudget, model->mesh, notes);
    ApplyAlphaMaps(document, name, folder, textureBudget, model->mesh, notes);
  }
  // A texture with alpha lets the background through too.
  Mesh& mesh = model->mesh;
  std::vector<int8_t> seeThrough(mesh.textures.size(), -1);
  for (Group& group : mesh.groups) {
    int texture = group.material < mesh.materials.size() ? mesh.materials[group.material].texture : -1;
    if (group.translucent || texture < 0 || static_cast<std::size_t>(texture) >= mesh.textures.size()) continue;
    if (seeThrough[texture] < 0) {
      const std::vector<uint8_t>& rgba = mesh.textures[texture].rgba;
      seeThrough[texture] = 0;
      for (std::size_t i = 3; i < rgba.size(); i += 4) {
        if (rgba[i] != 0xFF) {
          seeThrough[texture] = 1;
          break;
        }
      }
    }
    group.translucent = seeThrough[texture] == 1;
  }
  MakeVertexLanes(mesh);
  MakeVertexRanges(mesh);
  return model;
}

}  // namespace lantern::model
