// model/texture.cpp — texture files named by materials: paths and decoding.
//
// JPEG goes to libjpeg-turbo; PNG, BMP and TGA to the one stb_image
// implementation of Lantern.
// Paths are the file's bytes: Shift_JIS (CP932) unless the document says
// UTF-8, with Windows separators. A texture is read whole with a size cap,
// its dimensions are checked before decoding, and any failure is logged and
// leaves the material untextured.
#include <sys/stat.h>

#include <cctype>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <unordered_map>
#include <vector>

#include <jpeglib.h>

#include "log/notes.h"
#include "model/model_internal.h"
#include "sjis/shift_jis.h"

// The decoder grows a PNG's data buffer to what a chunk claims before reading
// it, so a few bytes could take gigabytes: its allocations are capped well
// above what the largest image Lantern accepts needs.
namespace lantern::model {
namespace {
constexpr std::size_t kMaxDecoderAllocation = std::size_t{512} << 20;
thread_local bool decoderAllocationRefused = false;
void* DecoderRealloc(void* block, std::size_t bytes) {
  if (bytes > kMaxDecoderAllocation) {
    decoderAllocationRefused = true;
    return nullptr;
  }
  return std::realloc(block, bytes);
}
}  // namespace
}  // namespace lantern::model
#define STBI_MALLOC(bytes) lantern::model::DecoderRealloc(nullptr, bytes)
#define STBI_REALLOC(block, bytes) lantern::model::DecoderRealloc(block, bytes)
#define STBI_FREE(block) std::free(block)
#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_STATIC
#define STBI_NO_STDIO
#define STBI_ONLY_PNG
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

constexpr uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

// A PNG's big-endian 32-bit field.
uint32_t PngWord(const uint8_t* at) {
  return (uint32_t{at[0]} << 24) | (uint32_t{at[1]} << 16) | (uint32_t{at[2]} << 8) | uint32_t{at[3]};
}

// The size a PNG or BMP header declares, read before the decoder sees it: the
// decoder refuses an oversized image only with a generic "unknown image type".
bool DeclaredSize(const uint8_t* bytes, std::size_t size, long long& width, long long& height) {
  if (size >= 24 && std::memcmp(bytes, kPngSignature, 8) == 0 && std::memcmp(bytes + 12, "IHDR", 4) == 0) {
    width = PngWord(bytes + 16);
    height = PngWord(bytes + 20);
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

std::size_t DecodedBytes(long long width, long long height) {
  return static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4;
}

std::string PastBudget(long long width, long long height, std::size_t budget) {
  return std::to_string(width) + " x " + std::to_string(height) + " pixels take " +
         std::to_string((DecodedBytes(width, height) + (1u << 20) - 1) >> 20) + " MiB decoded, more than the " +
         std::to_string(budget >> 20) + " MiB left of the texture budget";
}

// The decoder's reason for its last refusal on this thread; it gives none for
// some corrupt files.
std::string DecoderReason() {
  const char* reason = stbi_failure_reason();
  return reason != nullptr ? reason : "not a decodable image";
}

// >>JPEG through libjpeg-turbo. Its errors leave by longjmp, so the function
// that calls it holds nothing with a destructor; `out` lives in the caller.
struct JpegErrors {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

[[noreturn]] void JpegFails(j_common_ptr info) {
  auto* errors = reinterpret_cast<JpegErrors*>(info->err);
  (*info->err->format_message)(info, errors->message);
  std::longjmp(errors->jump, 1);
}

// A warning (level -1) is corrupt data: the file is refused, as a decoder
// that stops at the first fault would. Trace messages (0 and up) are ignored.
void JpegWarns(j_common_ptr info, int level) {
  if (level < 0) JpegFails(info);
}

// A progressive file may hold endless scans over the same pixels; real files have a few dozen.
constexpr long kMaxJpegScans = 256;

void JpegProgress(j_common_ptr info) {
  auto* decoder = reinterpret_cast<j_decompress_ptr>(info);
  if (decoder->input_scan_number > kMaxJpegScans) {
    auto* errors = reinterpret_cast<JpegErrors*>(info->err);
    std::snprintf(errors->message, sizeof errors->message, "more than %ld scans", kMaxJpegScans);
    std::longjmp(errors->jump, 1);
  }
}

bool IsJpeg(const uint8_t* bytes, std::size_t size) {
  return size >= 3 && bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[2] == 0xFF;
}

// Returns 0 when decoded, 1 when refused (`message` says why), 2 when too large,
// 3 when past the budget (`width`, `height` say how large).
int DecodeJpeg(const uint8_t* bytes, std::size_t size, std::size_t budget, Texture& out, char* message,
               std::size_t messageSize, long long& width, long long& height) {
  jpeg_decompress_struct info;
  JpegErrors errors;
  jpeg_progress_mgr progress;
  info.err = jpeg_std_error(&errors.manager);
  errors.manager.error_exit = JpegFails;
  errors.manager.emit_message = JpegWarns;
  errors.message[0] = '\0';
  if (setjmp(errors.jump) != 0) {
    jpeg_destroy_decompress(&info);
    out.rgba.clear();
    std::snprintf(message, messageSize, "%s", errors.message);
    return 1;
  }
  jpeg_create_decompress(&info);
  progress.progress_monitor = JpegProgress;
  info.progress = &progress;
  jpeg_mem_src(&info, bytes, static_cast<unsigned long>(size));
  jpeg_read_header(&info, TRUE);
  width = info.image_width;
  height = info.image_height;
  if (!Fits(width, height) || DecodedBytes(width, height) > budget) {
    jpeg_destroy_decompress(&info);
    return Fits(width, height) ? 3 : 2;
  }
  info.out_color_space = JCS_EXT_RGBA;
  jpeg_start_decompress(&info);
  out.width = static_cast<int>(info.output_width);
  out.height = static_cast<int>(info.output_height);
  out.rgba.resize(static_cast<std::size_t>(out.width) * static_cast<std::size_t>(out.height) * 4);
  while (info.output_scanline < info.output_height) {
    JSAMPROW row = out.rgba.data() + static_cast<std::size_t>(info.output_scanline) * out.width * 4;
    jpeg_read_scanlines(&info, &row, 1);
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  return 0;
}

bool SameIgnoringCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x != y && !(x < 128 && y < 128 && std::tolower(x) == std::tolower(y))) return false;
  }
  return true;
}

}  // namespace

std::string FindIgnoringCase(const std::string& path) {
  namespace fs = std::filesystem;
  constexpr int kMaxEntries = 100000;  // looked at per folder
  const fs::path wanted(path);
  fs::path found = wanted.root_path();
  for (const fs::path& part : wanted.relative_path()) {
    std::error_code error;
    fs::path exact = found / part;
    if (part == "." || part == ".." || fs::exists(exact, error)) {
      found = exact;
      continue;
    }
    // The first match in name order, so that the choice does not depend on
    // the folder's order.
    std::string best;
    int seen = 0;
    fs::directory_iterator entries(found.empty() ? fs::path(".") : found, error);
    for (; !error && entries != fs::directory_iterator() && seen < kMaxEntries; entries.increment(error), ++seen) {
      std::string name = entries->path().filename().string();
      if (SameIgnoringCase(name, part.string()) && (best.empty() || name < best)) best = name;
    }
    if (best.empty()) return "";
    found /= best;
  }
  return found.string();
}

std::string TexturePathToUtf8(const std::string& rawPath, bool utf8) {
  // Decode first: a Shift_JIS trail byte may be 0x5C, the backslash.
  // Bytes that are not valid CP932 are kept as they are.
  std::string path = rawPath;
  if (!utf8) sjis::ToUtf8(rawPath, path);
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  return path;
}

namespace {
// The decoder copies an IDAT chunk into its buffer before it has one when the
// first IDAT is empty (a copy from a null pointer). Empty IDAT chunks carry no
// data: `out` gets the file without them, and true, when there are any.
bool WithoutEmptyPngData(const uint8_t* bytes, std::size_t size, std::vector<uint8_t>& out) {
  if (size < 8 || std::memcmp(bytes, kPngSignature, 8) != 0) return false;
  bool found = false;
  std::size_t at = 8;
  while (size - at >= 12) {
    const uint32_t length = PngWord(bytes + at);
    const std::size_t chunk = length > size - at - 12 ? size - at : 12 + std::size_t{length};
    if (length == 0 && std::memcmp(bytes + at + 4, "IDAT", 4) == 0) {
      if (!found) out.assign(bytes, bytes + at);
      found = true;
    } else if (found) {
      out.insert(out.end(), bytes + at, bytes + at + chunk);
    }
    at += chunk;
  }
  if (found) out.insert(out.end(), bytes + at, bytes + size);
  return found;
}
}  // namespace

void ForgetDecoderReason() { stbi__g_failure_reason = nullptr; }

std::string DecodeImage(const uint8_t* bytes, std::size_t size, Texture& out, std::size_t budget) {
  // Each image is judged alone: a reason left from another image is not its reason.
  ForgetDecoderReason();
  if (size > kMaxTextureFileBytes || size > static_cast<std::size_t>(INT32_MAX)) return "file too large";
  long long declaredWidth = 0, declaredHeight = 0;
  if (DeclaredSize(bytes, size, declaredWidth, declaredHeight) && !Fits(declaredWidth, declaredHeight)) {
    return TooLarge(declaredWidth, declaredHeight);
  }
  if (IsJpeg(bytes, size)) {
    char message[JMSG_LENGTH_MAX + 32];
    const int result = DecodeJpeg(bytes, size, budget, out, message, sizeof message, declaredWidth, declaredHeight);
    if (result == 2) return TooLarge(declaredWidth, declaredHeight);
    if (result == 3) return PastBudget(declaredWidth, declaredHeight, budget);
    if (result == 1) return std::string("cannot be decoded as JPEG (") + message + ")";
    return "";
  }
  std::vector<uint8_t> withoutEmptyData;
  if (WithoutEmptyPngData(bytes, size, withoutEmptyData)) {
    bytes = withoutEmptyData.data();
    size = withoutEmptyData.size();
  }
  int width = 0, height = 0, channels = 0;
  int length = static_cast<int>(size);
  if (stbi_info_from_memory(bytes, length, &width, &height, &channels) == 0) {
    return "not a PNG, JPEG, BMP or TGA image (" + DecoderReason() + ")";
  }
  if (!Fits(width, height)) return TooLarge(width, height);
  if (DecodedBytes(width, height) > budget) return PastBudget(width, height, budget);
  decoderAllocationRefused = false;
  stbi_uc* pixels = stbi_load_from_memory(bytes, length, &width, &height, &channels, 4);
  if (pixels == nullptr && decoderAllocationRefused) {
    return "cannot be decoded (decoding it would take more than " +
           std::to_string(kMaxDecoderAllocation >> 20) + " MiB at once)";
  }
  if (pixels == nullptr) return "cannot be decoded (" + DecoderReason() + ")";
  out.width = width;
  out.height = height;
  out.rgba.assign(pixels, pixels + DecodedBytes(width, height));
  stbi_image_free(pixels);
  return "";
}

std::string ImageFilePath(const std::string& rawPath, bool utf8, const std::string& folder,
                          const std::string& modelName, const char* kind, std::string& path, log::Notes& notes) {
  path = TexturePathToUtf8(rawPath, utf8);
  // A Windows drive path ("C:/...") cannot name a file here: look beside the model.
  if (path.size() > 2 && path[1] == ':' && path[2] == '/') path = path.substr(path.rfind('/') + 1);
  std::string full = folder.empty() || (!path.empty() && path[0] == '/') ? path : folder + "/" + path;
  std::error_code missing;
  if (!std::filesystem::exists(full, missing)) {
    // Files made on Windows name their images in any case.
    std::string other = FindIgnoringCase(full);
    if (!other.empty()) {
      notes.Info(modelName, std::string(kind) + " \"" + path + "\" found as \"" + other + "\"");
      full = other;
    }
  }
  return full;
}

void LoadTextures(const Document& document, const std::string& modelName, const std::string& folder,
                  std::size_t budget, Mesh& mesh, log::Notes& notes) {
  // One decoded image per file, however it is spelt: first by the material's
  // bytes, then by the file's identity (device and inode) under any spelling or link.
  std::unordered_map<std::string, int> bySpelling;
  std::unordered_map<uint64_t, std::unordered_map<uint64_t, int>> byIdentity;
  for (std::size_t i = 0; i < document.materials.size() && i < mesh.materials.size(); ++i) {
    const std::string& tex = document.materials[i].tex;
    if (tex.empty()) continue;
    auto known = bySpelling.find(tex);
    if (known != bySpelling.end()) {
      mesh.materials[i].texture = known->second;
      continue;
    }
    std::string path;
    std::string full = ImageFilePath(tex, document.utf8, folder, modelName, "texture", path, notes);
    auto fail = [&](const std::string& why) {
      notes.Warning(modelName, "texture \"" + path + "\": " + why + "; drawn untextured");
      return -1;
    };
    int index = -1;
    struct stat info {};
    int* shared = nullptr;
    if (::stat(full.c_str(), &info) == 0) {
      auto device = byIdentity.find(static_cast<uint64_t>(info.st_dev));
      if (device != byIdentity.end()) {
        auto inode = device->second.find(static_cast<uint64_t>(info.st_ino));
        if (inode != device->second.end()) shared = &inode->second;
      }
    }
    if (shared != nullptr) {
      index = *shared;
    } else {
      std::string bytes;
      FileIdentity identity;
      std::string why = ReadRegularFile(full, kMaxTextureFileBytes, bytes, &identity);
      Texture texture;
      if (why.empty()) {
        why = DecodeImage(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), texture, budget);
      }
      if (!why.empty()) {
        index = fail(why);
      } else {
        budget -= texture.rgba.size();
        index = static_cast<int>(mesh.textures.size());
        mesh.textures.push_back(std::move(texture));
      }
      if (why.empty() || identity.inode != 0) byIdentity[identity.device][identity.inode] = index;
    }
    bySpelling.emplace(tex, index);
    mesh.materials[i].texture = index;
  }
}

}  // namespace lantern::model
