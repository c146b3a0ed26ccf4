// model/model.cpp — LoadModel: read the file, parse it, convert it.
//
// Owns the file reading (with a size cap) and the order of the steps; the
// reader is reader.cpp, the conversion convert.cpp, textures texture.cpp.
// Every failure is logged once, where its detail is known.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "log/log.h"
#include "model/model.h"
#include "model/model_internal.h"

namespace lantern::model {
namespace {

bool ReadFile(const std::string& path, std::string& bytes) {
  // Only regular files: a folder cannot be read, and a pipe or device could
  // block or never end.
  std::error_code error;
  if (std::filesystem::exists(path, error) && !std::filesystem::is_regular_file(path, error)) {
    log::Error("LoadModelFile", path, "is not a regular file");
    return false;
  }
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) {
    log::Error("LoadModelFile", path, std::string("cannot be opened: ") + std::strerror(errno));
    return false;
  }
  bytes.clear();
  char buffer[65536];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) {
    if (bytes.size() + n > kMaxModelFileBytes) {
      std::fclose(f);
      log::Error("LoadModelFile", path,
                 "larger than " + std::to_string(kMaxModelFileBytes >> 20) + " MB; not read");
      return false;
    }
    bytes.append(buffer, n);
  }
  bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed) log::Error("LoadModelFile", path, "cannot be read (read error)");
  return !failed;
}

}  // namespace

std::unique_ptr<Model> LoadModelFromMemory(std::string_view bytes, const std::string& name, const std::string& folder,
                                           bool loadTextures) {
  std::unique_ptr<Document> doc = ParseDocument(bytes, name);
  if (doc == nullptr) return nullptr;
  return ConvertDocument(*doc, name, folder, loadTextures);
}

std::unique_ptr<Model> LoadModel(const std::string& path) {
  std::string bytes;
  try {
    if (!ReadFile(path, bytes)) return nullptr;
  } catch (const std::bad_alloc&) {
    log::Error("LoadModelFile", path, "out of memory");
    return nullptr;
  }
  std::size_t slash = path.rfind('/');
  std::string folder = slash == std::string::npos ? "" : path.substr(0, slash == 0 ? 1 : slash);
  return LoadModelFromMemory(bytes, path, folder, true);
}

}  // namespace lantern::model
