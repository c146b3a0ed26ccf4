// model/model_internal.h — what the model room's files share; not exported.
#ifndef LANTERN_MODEL_MODEL_INTERNAL_H
#define LANTERN_MODEL_MODEL_INTERNAL_H

#include <cstddef>
#include <cstdint>
#include <new>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "log/notes.h"
#include "model/model.h"

namespace lantern::model {

// A refusal of the whole file, at a line of it.
struct ParseError : std::runtime_error {
  ParseError(uint32_t atLine, const std::string& what) : std::runtime_error(what), line(atLine) {}
  uint32_t line;
};

// Runs one step of a load (parsing, converting). A refusal is noted at its
// line, running out of memory as such; either gives false.
template <typename Step>
bool RunLoadStep(const std::string& name, log::Notes& notes, Step&& step) {
  try {
    step();
    return true;
  } catch (const ParseError& e) {
    notes.Error(name + ":" + std::to_string(e.line), e.what());
  } catch (const std::bad_alloc&) {
    notes.Error(name, "out of memory");
  }
  return false;
}

// >>triangles

struct Point2 {
  double x, y;
};

// Polygons longer than this are cut as fans: ear clipping takes cubic time in
// the worst case. Real files have up to 66 corners.
constexpr uint32_t kMaxEarClipCorners = 128;

// Memory TriangulatePolygon reuses from one polygon to the next.
struct TriangulateScratch {
  std::vector<uint32_t> prev, next;
};

// Appends the triangles of a polygon given by its corners in a plane, as
// corner offsets with the polygon's own winding, covering exactly the
// polygon's area: a hole reached along a doubled edge stays open, corners on
// a line or repeated add nothing. Returns true when the triangles also use
// offset n (one past the last corner): a centre the caller adds, the average
// of the corners, round which a convex polygon of five or more corners is cut.
bool TriangulatePolygon(std::span<const Point2> corners, std::vector<uint32_t>& out, TriangulateScratch& scratch);

// A file as the system knows it, the same under any spelling or link.
struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
};

// Reads a regular file whole into `bytes`: "" or why not, in words that
// follow the file's name ("is not a regular file"). Opening never waits (a
// FIFO) and a file larger than `cap` is refused by its size, before reading.
std::string ReadRegularFile(const std::string& path, std::size_t cap, std::string& bytes, FileIdentity* identity);

// Decodes the textures the document's materials name into `mesh.textures`
// and sets each material's index; a file named under several spellings is
// decoded once. A texture that cannot be read or decoded, or whose decoded
// pixels would pass what is left of `budget` bytes, is noted and its
// material drawn untextured.
void LoadTextures(const Document& document, const std::string& modelName, const std::string& folder,
                  std::size_t budget, Mesh& mesh, log::Notes& notes);

// The file an image path of a material names: `rawPath` as TexturePathToUtf8
// makes it (into `path`, for messages), a Windows drive dropped, beside the
// model; when no such file exists, one whose name differs only in case
// (noted as "<kind> "path" found as ...").
std::string ImageFilePath(const std::string& rawPath, bool utf8, const std::string& folder,
                          const std::string& modelName, const char* kind, std::string& path, log::Notes& notes);

// The file `path` names where only the case of (ASCII) letters differs, in
// any of its parts: the first such name in each folder, or "" when none.
std::string FindIgnoringCase(const std::string& path);

// Decodes an image held in memory (PNG, JPEG, BMP, TGA); returns "" or why
// not. An image whose decoded pixels would take more than `budget` bytes is
// refused before decoding.
std::string DecodeImage(const uint8_t* bytes, std::size_t size, Texture& out, std::size_t budget = SIZE_MAX);

// A texture path from the file to one this system can open: Shift_JIS decoded
// to UTF-8 (unless the document is UTF-8), then `\` made `/`.
std::string TexturePathToUtf8(const std::string& rawPath, bool utf8);

}  // namespace lantern::model

#endif  // LANTERN_MODEL_MODEL_INTERNAL_H
