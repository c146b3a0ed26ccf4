// model/model.cpp — LoadModel: read the file, parse it, convert it.
//
// Owns the file reading (with a size cap) and the order of the steps; the
// reader is reader.cpp, the conversion convert.cpp, textures texture.cpp.
// Every failure is noted once, where its detail is known.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "log/notes.h"
#include "model/model.h"
#include "model/model_internal.h"

namespace lantern::model {

std::string ReadRegularFile(const std::string& path, std::size_t cap, std::string& bytes, FileIdentity* identity) {
  // Opening does not wait for a writer (a FIFO) and follows no terminal; what
  // was opened is then checked, so nothing can be swapped in between.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::string("cannot be opened: ") + std::strerror(errno);
  struct stat info {};
  std::string why;
  if (::fstat(fd, &info) != 0) {
    why = std::string("cannot be opened: ") + std::strerror(errno);
  } else if (!S_ISREG(info.st_mode)) {
    why = "is not a regular file";  // a folder, a pipe or a device could block or never end
  } else if (static_cast<unsigned long long>(info.st_size) > cap) {
    why = "larger than " + std::to_string(cap >> 20) + " MB; not read";  // by its size: nothing is read
  } else {
    if (identity != nullptr) *identity = FileIdentity{static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(info.st_ino)};
    bytes.clear();
    bytes.reserve(static_cast<std::size_t>(info.st_size));
    char buffer[65536];
    for (;;) {
      ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        why = std::string("cannot be read (") + std::strerror(errno) + ")";
        break;
      }
      if (n == 0) break;
      // The size can grow while the file is read.
      if (bytes.size() + static_cast<std::size_t>(n) > cap) {
        why = "larger than " + std::to_string(cap >> 20) + " MB; not read";
        break;
      }
      bytes.append(buffer, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  if (!why.empty()) bytes.clear();
  return why;
}

std::unique_ptr<Model> LoadModelFromMemory(std::string_view bytes, const std::string& name, const std::string& folder,
                                           bool loadTextures, log::Notes& notes, std::size_t textureBudget) {
  std::unique_ptr<Document> doc = ParseDocument(bytes, name, notes);
  if (doc == nullptr) return nullptr;
  return ConvertDocument(*doc, name, folder, loadTextures, notes, textureBudget);
}

bool HasTranslucentGroups(const Mesh& mesh) {
  for (const Group& g : mesh.groups) {
    if (g.visible && g.translucent) return true;
  }
  return false;
}

namespace {

// (key, place) as one integer that sorts as the pair does: a finite key's
// bits made to order as the floats do (-0 as +0, which compares equal), above the place.
uint64_t SortKey(float key, uint32_t place) {
  const uint32_t bits = std::bit_cast<uint32_t>(key + 0.0f);
  const uint32_t ordered = (bits & 0x80000000u) ? ~bits : bits | 0x80000000u;
  return static_cast<uint64_t>(ordered) << 32 | place;
}

// Keys made in increasing place, sorted as whole integers: a stable sort by
// their depth bits (the upper 32) gives that order, here a radix sort of
// three passes (11, 11 and 10 bits), leaving out a pass where every key has
// the same digit. The sorted keys are in `keys` or in `scratch` (memory kept
// from one sort to the next), where the result points.
const uint64_t* SortByDepth(std::vector<uint64_t>& keys, std::vector<uint64_t>& scratch) {
  const std::size_t n = keys.size();
  if (scratch.size() < n) scratch.resize(n);
  uint64_t* from = keys.data();
  if (n < 2) return from;
  constexpr int kShift[3] = {32, 43, 54};
  constexpr uint64_t kDigit = 0x7FF;
  uint32_t counts[3][kDigit + 1] = {};
  for (uint64_t key : keys) {
    ++counts[0][(key >> kShift[0]) & kDigit];
    ++counts[1][(key >> kShift[1]) & kDigit];
    ++counts[2][key >> kShift[2]];
  }
  uint64_t* to = scratch.data();
  for (int d = 0; d < 3; ++d) {
    uint32_t* count = counts[d];
    const int shift = kShift[d];
    if (count[(from[0] >> shift) & kDigit] == n) continue;
    uint32_t at = 0;
    for (uint64_t b = 0; b <= kDigit; ++b) {
      const uint32_t c = count[b];
      count[b] = at;
      at += c;
    }
    for (std::size_t i = 0; i < n; ++i) to[count[(from[i] >> shift) & kDigit]++] = from[i];
    std::swap(from, to);
  }
  return from;
}

}  // namespace

void OrderForDrawing(Mesh& mesh, const float viewZ[4], DrawOrder& order) {
  // Keys are strict (depth, then place): sorting what is in order for this
  // view keeps every triangle and group where it is.
  if (order.ordered && std::memcmp(order.viewZ, viewZ, sizeof order.viewZ) == 0) return;
  std::memcpy(order.viewZ, viewZ, sizeof order.viewZ);
  order.ordered = true;
  // Keys must order strictly: a depth that is not a number sorts as 0.
  auto depth = [&](const float* p) {
    float d = p[0] * viewZ[0] + p[1] * viewZ[1] + p[2] * viewZ[2] + viewZ[3];
    return std::isfinite(d) ? d : 0.0f;
  };
  order.groups.clear();
  order.keys.clear();
  for (uint32_t g = 0; g < mesh.groups.size(); ++g) {
    if (!mesh.groups[g].translucent) order.groups.push_back(g);
  }
  for (uint32_t g = 0; g < mesh.groups.size(); ++g) {
    if (mesh.groups[g].translucent) order.keys.push_back(SortKey(-depth(mesh.groups[g].centre), g));
  }
  // Farthest first; groups of one object (one centre) keep the mesh's order.
  std::sort(order.keys.begin(), order.keys.end());
  for (uint64_t key : order.keys) order.groups.push_back(static_cast<uint32_t>(key));

  const std::size_t vertexCount = mesh.vertices.size();
  if (order.depths.size() < vertexCount) order.depths.resize(vertexCount);
  // The vertices each group's triangles use (sorting keeps them).
  if (VertexRangesOf(mesh) == nullptr) MakeVertexRanges(mesh);
  const VertexRange* ranges = VertexRangesOf(mesh);
  for (std::size_t g = 0; g < mesh.groups.size(); ++g) {
    const Group& group = mesh.groups[g];
    if (!group.translucent || !group.visible) continue;
    if (group.firstIndex > mesh.indices.size() || group.indexCount > mesh.indices.size() - group.firstIndex) continue;
    uint32_t* indices = mesh.indices.data() + group.firstIndex;
    const uint32_t triangles = group.indexCount / 3;
    // Each vertex's depth once: a vertex serves several corners.
    const VertexRange range = ranges[g];
    for (uint32_t v = range.first; v < range.first + range.count && v < vertexCount; ++v) {
      order.depths[v] = depth(mesh.vertices[v].position);
    }
    order.keys.resize(triangles);
    const float* depths = order.depths.data();
    for (uint32_t t = 0; t < triangles; ++t) {
      const uint32_t* v = indices + t * 3;
      // A triangle with a vertex out of range sorts as depth 0.
      const bool valid = (v[0] < vertexCount) & (v[1] < vertexCount) & (v[2] < vertexCount);
      const float sum = valid ? 0.0f + depths[v[0]] + depths[v[1]] + depths[v[2]] : 0.0f;
      order.keys[t] = SortKey(valid && std::isfinite(sum) ? -sum : 0.0f, t);
    }
    // Already in order (a view that has not turned since the last draw): the
    // sort would leave every triangle where it is.
    if (std::is_sorted(order.keys.begin(), order.keys.end())) continue;
    const uint64_t* sorted = SortByDepth(order.keys, order.sorted);
    order.indices.assign(indices, indices + triangles * 3);
    for (uint32_t t = 0; t < triangles; ++t) {
      std::copy_n(order.indices.data() + static_cast<uint32_t>(sorted[t]) * 3, 3, indices + t * 3);
    }
  }
}

namespace {

// The lowest and highest of the indices below vertexCount (lo > hi when none
// is), without branches, so that it runs in vector registers: in AVX2 where
// the processor has it.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_ADDRESS__) && \
    !defined(__SANITIZE_THREAD__)
__attribute__((target_clones("avx2", "default")))
#endif
void IndexRange(const uint32_t* indices, uint32_t count, uint32_t vertexCount, uint32_t& lowest, uint32_t& highest) {
  uint32_t lo = UINT32_MAX, hi = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t v = indices[i];
    const uint32_t beyond = 0u - static_cast<uint32_t>(v >= vertexCount);  // all ones when not drawn
    lo = std::min(lo, v | beyond);
    hi = std::max(hi, v & ~beyond);
  }
  lowest = lo;
  highest = hi;
}

}  // namespace

VertexRange RangeOf(const Mesh& mesh, const Group& group) {
  if (group.firstIndex > mesh.indices.size() || group.indexCount > mesh.indices.size() - group.firstIndex) return {};
  const auto vertexCount = static_cast<uint32_t>(std::min<std::size_t>(mesh.vertices.size(), UINT32_MAX));
  uint32_t lo = UINT32_MAX, hi = 0;
  IndexRange(mesh.indices.data() + group.firstIndex, group.indexCount - group.indexCount % 3, vertexCount, lo, hi);
  if (lo > hi) return {};
  return {lo, hi - lo + 1};
}

void MakeVertexRanges(Mesh& mesh) {
  VertexRanges& ranges = mesh.ranges;
  ranges.groups.resize(mesh.groups.size());
  for (std::size_t g = 0; g < mesh.groups.size(); ++g) ranges.groups[g] = RangeOf(mesh, mesh.groups[g]);
  ranges.vertices = mesh.vertices.size();
  ranges.indices = mesh.indices.size();
}

const VertexRange* VertexRangesOf(const Mesh& mesh) {
  const VertexRanges& ranges = mesh.ranges;
  const bool current = ranges.groups.size() == mesh.groups.size() && ranges.vertices == mesh.vertices.size() &&
                       ranges.indices == mesh.indices.size();
  return current ? ranges.groups.data() : nullptr;
}

void MakeVertexLanes(Mesh& mesh) {
  VertexLanes& lanes = mesh.lanes;
  lanes.count = mesh.vertices.size();
  lanes.stride = ((lanes.count + 15) & ~std::size_t{15}) + 16;
  lanes.values.assign(lanes.stride * VertexLanes::kComponents, 0.0f);
  float* c[VertexLanes::kComponents];
  for (int k = 0; k < VertexLanes::kComponents; ++k) c[k] = lanes.values.data() + static_cast<std::size_t>(k) * lanes.stride;
  auto channel = [](uint32_t colour, int shift) { return static_cast<float>((colour >> shift) & 0xFF) / 255.0f; };
  for (std::size_t i = 0; i < lanes.count; ++i) {
    const Vertex& v = mesh.vertices[i];
    const float values[VertexLanes::kComponents] = {
        v.position[0], v.position[1], v.position[2], v.normal[0], v.normal[1], v.normal[2], v.uv[0], v.uv[1],
        channel(v.color, 16), channel(v.color, 8), channel(v.color, 0), channel(v.color, 24)};
    for (int k = 0; k < VertexLanes::kComponents; ++k) c[k][i] = values[k];
  }
}

std::unique_ptr<Model> LoadModel(const std::string& path, log::Notes& notes, std::size_t textureBudget) {
  std::string bytes;
  try {
    std::string why = ReadRegularFile(path, kMaxModelFileBytes, bytes, nullptr);
    if (!why.empty()) {
      notes.Error(path, why);
      return nullptr;
    }
  } catch (const std::bad_alloc&) {
    notes.Error(path, "out of memory");
    return nullptr;
  }
  std::size_t slash = path.rfind('/');
  std::string folder = slash == std::string::npos ? "" : path.substr(0, slash == 0 ? 1 : slash);
  return LoadModelFromMemory(bytes, path, folder, true, notes, textureBudget);
}

}  // namespace lantern::model
