// window/capture.h — writes chosen presented frames as PNG files.
//
// Files are named frame-NNNNNN.png (the 1-based presented-frame number, six
// digits or more) in the capture folder. Each is written under a temporary
// name and renamed, so a reader never sees half a file.
#ifndef LANTERN_WINDOW_CAPTURE_H
#define LANTERN_WINDOW_CAPTURE_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "log/notes.h"

namespace lantern::window {

// Which frames to capture: a list of frame numbers, or every N-th frame.
struct FrameChoice {
  std::vector<int64_t> frames;  // sorted, each 1 or more
  int64_t every = 0;            // frames every, 2*every, ... (0: use the list)

  bool Contains(int64_t frame) const;
};

// Parses "1,79,157" or "every:10"; an empty text means every frame. Returns
// nothing for text that is neither (and says what was wrong in `error`).
std::optional<FrameChoice> ParseFrameChoice(const std::string& text, std::string* error);

class Capture {
 public:
  // What goes wrong is noted in `notes`, which must outlive the capture.
  Capture(std::string dir, FrameChoice choice, int width, int height, log::Notes& notes);
  // Notes the summary: how many frames were written, and how many were not.
  ~Capture();

  // Writes the frame when it is chosen. A failure is noted (the first one in
  // full, later ones counted and summed up at the end) and the run goes on.
  void Offer(int64_t frame, const uint32_t* pixels, int width, int height);

  int64_t Written() const { return written_; }

 private:
  bool Write(int64_t frame, const uint32_t* pixels, int width, int height, std::string* error);

  std::string dir_;
  FrameChoice choice_;
  log::Notes& notes_;
  std::vector<uint8_t> row_;  // one RGB row, sized at start
  int64_t written_ = 0;
  int64_t failed_ = 0;
};

// Writes X8R8G8B8 pixels as an 8-bit RGB PNG into a file created afresh at
// `path` (an entry of that name is removed first, never written through).
// False (with the reason) on failure.
bool WritePng(const std::string& path, const uint32_t* pixels, int width, int height,
              std::vector<uint8_t>& row, std::string* error);

}  // namespace lantern::window

#endif  // LANTERN_WINDOW_CAPTURE_H
