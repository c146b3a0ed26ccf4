// window/capture.cpp — frame choice, PNG writing through libpng.
#include "window/capture.h"

#include <fcntl.h>
#include <png.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "log/notes.h"

namespace lantern::window {
namespace {

// A whole positive decimal number of frames.
bool ParseFrameNumber(const std::string& text, int64_t* out) {
  // Fifteen digits stay below 10^15, so the multiplication further down cannot overflow int64_t.
  // Signs, spaces and empty text are refused, while leading zeros pass: "007" gives 7.
  if (text.empty() || text.size() > 15) return false;
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  // Zero is refused because FrameChoice::Contains takes `every` as a divisor only when it is above
  // 0; *out stays untouched on every failure.
  if (value < 1) return false;
  *out = value;
  return true;
}

// Owns what WritePng has acquired so far, so each early return there releases just that much. The
// libpng structs go before the FILE they write to.
struct PngFile {
  FILE* file = nullptr;
  png_structp png = nullptr;
  png_infop info = nullptr;
  ~PngFile() {
    if (png != nullptr) png_destroy_write_struct(&png, info != nullptr ? &info : nullptr);
    if (file != nullptr) std::fclose(file);
  }
};

// libpng reports errors through longjmp; its message is kept for the log.
void OnPngError(png_structp png, png_const_charp message) {
  auto* error = static_cast<std::string*>(png_get_error_ptr(png));
  if (error != nullptr) *error = message;
  // libpng requires that an error handler never returns; this jumps back to the setjmp in
  // WritePng.
  png_longjmp(png, 1);
}
void OnPngWarning(png_structp, png_const_charp) {}

// Creates `path` afresh for writing, never through what is there: an entry of
// that name (a file left by an earlier run, or a planted symbolic link) is
// removed first, and the new file is created exclusively.
FILE* CreateFresh(const std::string& path) {
  constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::open(path.c_str(), kFlags, 0644);
  // Unlinking removes the entry itself, not a link's target. There is one retry, still exclusive:
  // if the name is taken again in between, the open fails and errno tells the caller why.
  if (fd < 0 && errno == EEXIST && ::unlink(path.c_str()) == 0) fd = ::open(path.c_str(), kFlags, 0644);
  if (fd < 0) return nullptr;
  FILE* file = ::fdopen(fd, "wb");
  // fdopen takes over the descriptor only when it succeeds.
  if (file == nullptr) ::close(fd);
  return file;
}

}  // namespace

// A positive `every` wins and the list is not consulted: with 60, frames 60, 120 and 180 match.
// Otherwise the binary search relies on `frames` being sorted, as ParseFrameChoice leaves it.
bool FrameChoice::Contains(int64_t frame) const {
  if (every > 0) return frame % every == 0;
  return std::binary_search(frames.begin(), frames.end(), frame);
}

std::optional<FrameChoice> ParseFrameChoice(const std::string& text, std::string* error) {
  FrameChoice choice;
  if (text.empty()) {
    choice.every = 1;
    return choice;
  }
  if (text.rfind("every:", 0) == 0) {
    if (!ParseFrameNumber(text.substr(6), &choice.every)) {
      *error = "expected every:N with N a whole number of 1 or more";
      return std::nullopt;
    }
    return choice;
  }
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = text.find(',', start);
    // For "1,79,157" the items are "1", "79" and "157", the last running to the end of the text. A
    // doubled or trailing comma gives an empty item, which ParseFrameNumber refuses.
    const std::string item = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    int64_t frame = 0;
    if (!ParseFrameNumber(item, &frame)) {
      *error = "expected frame numbers of 1 or more separated by commas (as 1,79,157) or every:N";
      return std::nullopt;
    }
    choice.frames.push_back(frame);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  // Contains needs ascending order, and unique drops only neighbouring repeats, so sorting comes
  // first: "79,1,79" ends as 1, 79.
  std::sort(choice.frames.begin(), choice.frames.end());
  choice.frames.erase(std::unique(choice.frames.begin(), choice.frames.end()), choice.frames.end());
  return choice;
}

Capture::Capture(std::string dir, FrameChoice choice, int width, int height, log::Notes& notes)
    : dir_(std::move(dir)), choice_(std::move(choice)), notes_(notes) {
  row_.resize(static_cast<std::size_t>(std::max(width, 1)) * 3);
  (void)height;
}

Capture::~Capture() {
  // A single failure was already reported in full by Offer, so the total is added only from the
  // second on.
  if (failed_ > 1) {
    notes_.Error(dir_, std::to_string(failed_) + " captured frames could not be written");
  }
  if (written_ > 0) notes_.Info(dir_, std::to_string(written_) + " frames captured");
}

void Capture::Offer(int64_t frame, const uint32_t* pixels, int width, int height) {
  if (!choice_.Contains(frame)) return;
  std::string error;
  if (Write(frame, pixels, width, height, &error)) {
    ++written_;
    return;
  }
  // Only the first failure is logged with its reason; later ones are just counted, which keeps a
  // full disk from flooding the log.
  if (failed_++ == 0) notes_.Error(dir_, "frame " + std::to_string(frame) + " not captured: " + error);
}

bool Capture::Write(int64_t frame, const uint32_t* pixels, int width, int height, std::string* error) {
  char name[40];
  std::snprintf(name, sizeof name, "frame-%06lld.png", static_cast<long long>(frame));
  const std::string path = dir_ + "/" + name;
  // The image grows under a temporary name, frame 79 as frame-000079.png.part, and takes its final
  // name only once complete.
  const std::string partial = path + ".part";
  if (!WritePng(partial, pixels, width, height, row_, error)) {
    std::remove(partial.c_str());
    return false;
  }
  if (std::rename(partial.c_str(), path.c_str()) != 0) {
    *error = std::string("cannot rename to ") + name + ": " + std::strerror(errno);
    std::remove(partial.c_str());
    return false;
  }
  return true;
}

bool WritePng(const std::string& path, const uint32_t* pixels, int width, int height,
              std::vector<uint8_t>& row, std::string* error) {
  if (pixels == nullptr || width <= 0 || height <= 0) {
    *error = "no pixels";
    return false;
  }
  row.resize(static_cast<std::size_t>(width) * 3);
  PngFile out;
  out.file = CreateFresh(path);
  if (out.file == nullptr) {
    *error = std::string("cannot open ") + path + ": " + std::strerror(errno);
    return false;
  }
  out.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, error, OnPngError, OnPngWarning);
  if (out.png == nullptr) {
    *error = "libpng could not start";
    return false;
  }
  out.info = png_create_info_struct(out.png);
  if (out.info == nullptr) {
    *error = "libpng could not start";
    return false;
  }
  // A libpng error in any call below resumes here with a non-zero value. `out` was built before
  // this point, so returning still runs its destructor.
  if (setjmp(png_jmpbuf(out.png)) != 0) return false;  // the message is in *error
  png_init_io(out.png, out.file);
  // Fast compression: captures are for looking at, and the loop waits for them.
  png_set_compression_level(out.png, 1);
  png_set_IHDR(out.png, out.info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8,
               PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(out.png, out.info);
  for (int y = 0; y < height; ++y) {
    // Rows are taken as contiguous, with no padding between them.
    const uint32_t* source = pixels + static_cast<std::size_t>(y) * static_cast<std::size_t>(width);
    for (int x = 0; x < width; ++x) {
      // The top byte is dropped and the rest stored as R, G, B: 0x00123456 becomes 12 34 56 in
      // hex.
      row[static_cast<std::size_t>(x) * 3 + 0] = static_cast<uint8_t>(source[x] >> 16);
      row[static_cast<std::size_t>(x) * 3 + 1] = static_cast<uint8_t>(source[x] >> 8);
      row[static_cast<std::size_t>(x) * 3 + 2] = static_cast<uint8_t>(source[x]);
    }
    png_write_row(out.png, row.data());
  }
  png_write_end(out.png, nullptr);
  // stdio may still hold the last bytes; flushing now makes a late write error count as failure,
  // so Write deletes the partial file instead of renaming it.
  if (std::fflush(out.file) != 0 || std::ferror(out.file) != 0) {
    *error = std::string("cannot write ") + path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

}  // namespace lantern::window
