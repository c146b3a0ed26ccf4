// model/texture.cpp — texture files named by materials: paths and decoding.
//
// Owns the one stb_image implementation of Lantern (PNG, JPEG, BMP, TGA).
// Paths are the file's bytes: Shift_JIS (CP932) unless the document says
// UTF-8, with Windows separators. A texture is read whole with a size cap,
// its dimensions are checked before decoding, and any failure is logged and
// leaves the material untextured.
#include <iconv.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "log/log.h"
#include "model/model_internal.h"

#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_STATIC
#define STBI_NO_STDIO
#define STBI_ONLY_PNG
#define STBI_ONLY_JPEG
#define STBI_ONLY_BMP
#define STBI_ONLY_TGA
#define STBI_MAX_DIMENSIONS 8192
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wimplicit-fallthrough"
#include <stb/stb_image.h>
#pragma GCC diagnostic pop

namespace lantern::model {
namespace {

static_assert(STBI_MAX_DIMENSIONS == kMaxTextureSide, "the decoder's cap is the room's cap");

// CP932 bytes to UTF-8 through the C library's converter; the raw bytes when
// the converter is missing or the bytes are not valid CP932.
std::string Cp932ToUtf8(const std::string& raw) {
  bool ascii = true;
  for (unsigned char c : raw) ascii = ascii && c < 0x80;
  if (ascii) return raw;
  iconv_t cd = iconv_open("UTF-8", "CP932");
  if (cd == reinterpret_cast<iconv_t>(-1)) return raw;
  std::string out(raw.size() * 3 + 4, '\0');
  char* in = const_cast<char*>(raw.data());
  std::size_t inLeft = raw.size();
  char* dst = out.data();
  std::size_t outLeft = out.size();
  std::size_t r = iconv(cd, &in, &inLeft, &dst, &outLeft);
  iconv_close(cd);
  if (r == static_cast<std::size_t>(-1) || inLeft != 0) return raw;
  out.resize(out.size() - outLeft);
  return out;
}

bool ReadWhole(const std::string& path, std::vector<uint8_t>& bytes, std::string& why) {
  // Only regular files: a pipe or device named by a model could block.
  std::error_code error;
  if (std::filesystem::exists(path, error) && !std::filesystem::is_regular_file(path, error)) {
    why = "not a regular file";
    return false;
  }
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) {
    why = std::strerror(errno);
    return false;
  }
  bytes.clear();
  uint8_t buffer[65536];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) {
    if (bytes.size() + n > kMaxTextureFileBytes) {
      std::fclose(f);
      why = "larger than " + std::to_string(kMaxTextureFileBytes >> 20) + " MB";
      return false;
    }
    bytes.insert(bytes.end(), buffer, buffer + n);
  }
  bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed) why = "read error";
  return !failed;
}

// The size a PNG or BMP header declares, read before the decoder sees it: the
// decoder refuses an oversized image only with a generic "unknown image type".
bool DeclaredSize(const uint8_t* bytes, std::size_t size, long long& width, long long& height) {
  static const uint8_t kPng[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (size >= 24 && std::memcmp(bytes, kPng, 8) == 0 && std::memcmp(bytes + 12, "IHDR", 4) == 0) {
    auto be32 = [&](std::size_t at) {
      return (static_cast<long long>(bytes[at]) << 24) | (bytes[at + 1] << 16) | (bytes[at + 2] << 8) | bytes[at + 3];
    };
    width = be32(16);
    height = be32(20);
    return true;
  }
  if (size >= 26 && bytes[0] == 'B' && bytes[1] == 'M') {
    auto le32 = [&](std::size_t at) {
      return static_cast<long long>(static_cast<int32_t>(bytes[at] | (bytes[at + 1] << 8) | (bytes[at + 2] << 16) |
                                                         (static_cast<uint32_t>(bytes[at + 3]) << 24)));
    };
    width = le32(18);
    height = le32(22) < 0 ? -le32(22) : le32(22);  // negative: rows stored top-down
    return true;
  }
  return false;
}

std::string TooLarge(long long width, long long height) {
  return std::to_string(width) + " x " + std::to_string(height) + " pixels is larger than the " +
         std::to_string(kMaxTextureSide) + " pixels a side and " + std::to_string(kMaxTexturePixels) +
         " pixels a texture may have";
}

bool Fits(long long width, long long height) {
  return width > 0 && height > 0 && width <= kMaxTextureSide && height <= kMaxTextureSide &&
         static_cast<unsigned long long>(width) * static_cast<unsigned long long>(height) <= kMaxTexturePixels;
}

}  // namespace

std::string TexturePathToUtf8(const std::string& rawPath, bool utf8) {
  // Decode first: a Shift_JIS trail byte may be 0x5C, the backslash.
  std::string path = utf8 ? rawPath : Cp932ToUtf8(rawPath);
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  return path;
}

std::string DecodeImage(const uint8_t* bytes, std::size_t size, Texture& out) {
  if (size > kMaxTextureFileBytes || size > static_cast<std::size_t>(INT32_MAX)) return "file too large";
  long long declaredWidth = 0, declaredHeight = 0;
  if (DeclaredSize(bytes, size, declaredWidth, declaredHeight) && !Fits(declaredWidth, declaredHeight)) {
    return TooLarge(declaredWidth, declaredHeight);
  }
  int width = 0, height = 0, channels = 0;
  int length = static_cast<int>(size);
  if (stbi_info_from_memory(bytes, length, &width, &height, &channels) == 0) {
    return std::string("not a PNG, JPEG, BMP or TGA image (") + stbi_failure_reason() + ")";
  }
  if (!Fits(width, height)) return TooLarge(width, height);
  stbi_uc* pixels = stbi_load_from_memory(bytes, length, &width, &height, &channels, 4);
  if (pixels == nullptr) return std::string("cannot be decoded (") + stbi_failure_reason() + ")";
  out.width = width;
  out.height = height;
  out.rgba.assign(pixels, pixels + static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
  stbi_image_free(pixels);
  return "";
}

bool LoadTexture(const std::string& modelName, const std::string& folder, const std::string& rawPath, bool utf8,
                 Texture& out) {
  std::string path = TexturePathToUtf8(rawPath, utf8);
  // A Windows drive path ("C:/...") cannot name a file here: look beside the model.
  if (path.size() > 2 && path[1] == ':' && path[2] == '/') path = path.substr(path.rfind('/') + 1);
  std::string full = folder.empty() || (!path.empty() && path[0] == '/') ? path : folder + "/" + path;
  std::vector<uint8_t> bytes;
  std::string why;
  if (!ReadWhole(full, bytes, why)) {
    log::Error("LoadModelFile", modelName, "texture \"" + path + "\": cannot be read (" + why + "); drawn untextured");
    return false;
  }
  why = DecodeImage(bytes.data(), bytes.size(), out);
  if (!why.empty()) {
    log::Error("LoadModelFile", modelName, "texture \"" + path + "\": " + why + "; drawn untextured");
    return false;
  }
  return true;
}

}  // namespace lantern::model
