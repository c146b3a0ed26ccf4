// model/model_internal.h — what the model room's files share; not exported.
#ifndef LANTERN_MODEL_MODEL_INTERNAL_H
#define LANTERN_MODEL_MODEL_INTERNAL_H

#include <cstdint>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "log/log.h"
#include "model/model.h"

namespace lantern::model {

// A refusal of the whole file, at a line of it.
struct ParseError : std::runtime_error {
  ParseError(uint32_t atLine, const std::string& what) : std::runtime_error(what), line(atLine) {}
  uint32_t line;
};

// Runs one step of a load (parsing, converting). A refusal is logged at its
// line, running out of memory as such; either gives false.
template <typename Step>
bool RunLoadStep(const std::string& name, Step&& step) {
  try {
    step();
    return true;
  } catch (const ParseError& e) {
    log::Error("LoadModelFile", name + ":" + std::to_string(e.line), e.what());
  } catch (const std::bad_alloc&) {
    log::Error("LoadModelFile", name, "out of memory");
  }
  return false;
}

// Decodes a texture file named by a material into `out`; returns false after
// logging why (the material is then drawn untextured). `rawPath` is the
// file's bytes, Shift_JIS unless `utf8`; `folder` is the model file's folder.
bool LoadTexture(const std::string& modelName, const std::string& folder, const std::string& rawPath, bool utf8,
                 Texture& out);

// Decodes an image held in memory (PNG, JPEG, BMP, TGA); returns "" or why not.
std::string DecodeImage(const uint8_t* bytes, std::size_t size, Texture& out);

// A texture path from the file to one this system can open: Shift_JIS decoded
// to UTF-8 (unless the document is UTF-8), then `\` made `/`.
std::string TexturePathToUtf8(const std::string& rawPath, bool utf8);

}  // namespace lantern::model

#endif  // LANTERN_MODEL_MODEL_INTERNAL_H
