// tests/window/capture_test.cpp — frame choice and PNG capture of presented
// frames, read back with libpng and compared pixel for pixel.
#include <png.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "lantern.h"
#include "log/log.h"
#include "window/capture.h"

namespace {

namespace fs = std::filesystem;
using lantern::window::FrameChoice;
using lantern::window::ParseFrameChoice;

// Checks which frames a capture setting selects, first by parsing the text alone, then by running
// the headless engine and looking at the PNG files it leaves. The engine tests set the environment
// before StartEngine, present frames filled with a computed pattern, and inspect the folder and
// the collected log. The failure cases also require that presenting goes on when a setting is
// unusable or a folder or file cannot be written.
struct ChoiceRow {
  const char* text;
  bool valid;
  std::vector<int64_t> chosen;      // among frames 1..12
};

TEST(FrameChoiceTest, ParsesListsAndEveryN) {
  // Duplicates and order do not matter: "3,1,3" chooses frames 1 and 3. Empty text is valid, but
  // an empty item within a list is not.
  const ChoiceRow rows[] = {
      {"1,79,157", true, {1}},
      {"3,1,3", true, {1, 3}},
      {"12", true, {12}},
      {"every:4", true, {4, 8, 12}},
      {"every:1", true, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
      {"", true, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},  // a folder alone: every frame
      {"0", false, {}},
      {"1,,2", false, {}},
      {"1,", false, {}},
      {"-3", false, {}},
      {"1 2", false, {}},
      {"every:", false, {}},
      {"every:0", false, {}},
      {"every:x", false, {}},
      {"all", false, {}},
      {"99999999999999999999", false, {}},
  };
  for (const ChoiceRow& row : rows) {
    SCOPED_TRACE(row.text);
    std::string error;
    std::optional<FrameChoice> choice = ParseFrameChoice(row.text, &error);
    // This must be an assertion: going on without a value would dereference an empty optional
    // below.
    ASSERT_EQ(choice.has_value(), row.valid) << error;
    if (!row.valid) {
      EXPECT_FALSE(error.empty());
      continue;
    }
    std::vector<int64_t> chosen;
    for (int64_t frame = 1; frame <= 12; ++frame) {
      if (choice->Contains(frame)) chosen.push_back(frame);
    }
    EXPECT_EQ(chosen, row.chosen);
  }
}

// Returns an empty vector on failure and leaves width and height untouched. Callers set them to 0
// first and check them before the pixels, since a loop over an empty vector would pass.
std::vector<uint32_t> ReadPng(const fs::path& path, int* width, int* height) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_file(&image, path.c_str()) == 0) return {};
  // The format is set between the two read calls: the first fills in the file's own format, the
  // second converts to the one requested here.
  image.format = PNG_FORMAT_BGRA;  // little-endian 0xAARRGGBB words
  std::vector<uint32_t> pixels(static_cast<std::size_t>(image.width) * image.height);
  // A row stride of 0 means tightly packed rows, which matches the size of pixels.
  if (png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr) == 0) return {};
  *width = static_cast<int>(image.width);
  *height = static_cast<int>(image.height);
  // Drops alpha, which Pattern leaves at 0, so the words can be compared directly.
  for (uint32_t& p : pixels) p &= 0x00FFFFFFu;
  return pixels;
}

class CaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's folders.
    dir_ = fs::path(::testing::TempDir()) / ("lantern-capture-" + std::to_string(getpid()));
    fs::remove_all(dir_);
    setenv("LANTERN_HEADLESS", "1", 1);
    setenv("LANTERN_VSYNC", "0", 1);
    unsetenv("LANTERN_FRAME_LIMIT");
    lantern::log::SetSink([this](std::string_view line) { log_ += std::string(line) + "\n"; });
  }
  void TearDown() override {
    // EndEngine comes before the sink is removed, so its last lines still reach log_. The sink
    // captures this and must not outlive the fixture. Some tests have already ended the engine
    // themselves, so this may be a second call.
    EndEngine();
    lantern::log::SetSink(nullptr);
    unsetenv("LANTERN_CAPTURE_DIR");
    unsetenv("LANTERN_CAPTURE_FRAMES");
    fs::remove_all(dir_);
  }
  // Presents `count` frames, each a pattern that differs by frame.
  void PresentFrames(int count) {
    // Numbering restarts at 1 on each call, while the engine keeps counting. After an earlier
    // PresentFrames(1), the engine's frame 2 carries pattern 1.
    for (int frame = 1; frame <= count; ++frame) {
      ASSERT_EQ(PumpMessages(), 0);
      std::vector<uint32_t>& pixels = lantern::TheEngine().backBuffer.pixels;
      for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = Pattern(frame, i);
      ASSERT_EQ(PresentFrame(), 0);
    }
  }
  static uint32_t Pattern(int frame, std::size_t i) {
    // Only red depends on the frame, but it does so in every pixel, so a wrong frame already
    // differs at the first one. For frame 2, i = 641 is x 1, y 1 and gives 0x00050500.
    const uint32_t x = static_cast<uint32_t>(i % 640), y = static_cast<uint32_t>(i / 640);
    return ((x * 3u + static_cast<uint32_t>(frame)) & 0xFF) << 16 | ((y * 5u) & 0xFF) << 8 |
           ((x ^ y) & 0xFF);
  }
  std::vector<std::string> Files() const {
    std::vector<std::string> names;
    if (!fs::is_directory(dir_)) return names;
    for (const auto& entry : fs::directory_iterator(dir_)) names.push_back(entry.path().filename());
    // directory_iterator lists entries in no fixed order, so the names are sorted for comparison.
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path dir_;
  std::string log_;
};

TEST_F(CaptureTest, WritesTheChosenFramesExactlyIntoANewFolder) {
  // SetUp removed the parent as well, so the engine has to make both levels.
  setenv("LANTERN_CAPTURE_DIR", (dir_ / "nested").c_str(), 1);
  setenv("LANTERN_CAPTURE_FRAMES", "4,2", 1);
  ASSERT_EQ(StartEngine(), 0) << log_;
  PresentFrames(5);
  dir_ /= "nested";
  EXPECT_EQ(Files(), (std::vector<std::string>{"frame-000002.png", "frame-000004.png"}));
  for (int frame : {2, 4}) {
    char name[32];
    std::snprintf(name, sizeof name, "frame-%06d.png", frame);
    int width = 0, height = 0;
    const std::vector<uint32_t> pixels = ReadPng(dir_ / name, &width, &height);
    ASSERT_EQ(width, 640) << name;
    ASSERT_EQ(height, 480);
    for (std::size_t i = 0; i < pixels.size(); ++i) {
      ASSERT_EQ(pixels[i], Pattern(frame, i)) << name << ": first difference at x " << i % 640 << ", y " << i / 640;
    }
  }
}

TEST_F(CaptureTest, EveryNthFrame) {
  setenv("LANTERN_CAPTURE_DIR", dir_.c_str(), 1);
  setenv("LANTERN_CAPTURE_FRAMES", "every:3", 1);
  ASSERT_EQ(StartEngine(), 0) << log_;
  // Seven frames hold two multiples of 3; the next, 9, is never reached.
  PresentFrames(7);
  EXPECT_EQ(Files(), (std::vector<std::string>{"frame-000003.png", "frame-000006.png"}));
}

// As every unusable setting, the choice keeps its default: every frame.
TEST_F(CaptureTest, AnUnusableChoiceIsLoggedAndItsDefaultKept) {
  setenv("LANTERN_CAPTURE_DIR", dir_.c_str(), 1);
  for (const char* choice : {"1,x", "every:0", "0"}) {
    SCOPED_TRACE(choice);
    // Files and log lines from the previous choice would otherwise satisfy the checks for this
    // one.
    fs::remove_all(dir_);
    log_.clear();
    setenv("LANTERN_CAPTURE_FRAMES", choice, 1);
    ASSERT_EQ(StartEngine(), 0) << log_;
    PresentFrames(2);
    // Ending the engine lets the next round start anew, with frames numbered from 1 again.
    EndEngine();
    EXPECT_NE(log_.find(std::string("StartEngine: LANTERN_CAPTURE_FRAMES: ignored \"") + choice + "\""),
              std::string::npos)
        << log_;
    EXPECT_NE(log_.find("every frame is captured"), std::string::npos) << log_;
    EXPECT_EQ(Files(), (std::vector<std::string>{"frame-000001.png", "frame-000002.png"}));
  }
}

TEST_F(CaptureTest, AFolderThatCannotBeMadeIsLoggedAndTheRunGoesOn) {
  fs::create_directories(dir_);
  const fs::path file = dir_ / "plain-file";
  std::FILE* f = std::fopen(file.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  // The path names an existing plain file, so no folder can be made there.
  setenv("LANTERN_CAPTURE_DIR", file.c_str(), 1);
  setenv("LANTERN_CAPTURE_FRAMES", "1", 1);
  ASSERT_EQ(StartEngine(), 0) << log_;
  // PresentFrames asserts that each PresentFrame returns 0, which is the check that the run goes
  // on.
  PresentFrames(2);
  EXPECT_NE(log_.find("cannot make the capture folder"), std::string::npos) << log_;
}

TEST_F(CaptureTest, AFrameThatCannotBeWrittenIsLoggedOnce) {
  setenv("LANTERN_CAPTURE_DIR", dir_.c_str(), 1);
  setenv("LANTERN_CAPTURE_FRAMES", "every:1", 1);
  ASSERT_EQ(StartEngine(), 0) << log_;
  // Frame 1 is written while the folder is still usable, so the failures begin in mid-run.
  PresentFrames(1);
  // The folder is replaced by a plain file: every later write fails.
  fs::remove_all(dir_);
  std::FILE* f = std::fopen(dir_.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  PresentFrames(3);
  // The engine is ended before the log is read, so the total is complete: frames 2, 3 and 4 make
  // 3.
  EndEngine();
  EXPECT_NE(log_.find("PresentFrame: " + dir_.string() + ": frame 2 not captured: cannot open"), std::string::npos)
      << log_;
  EXPECT_EQ(log_.find("frame 3 not captured"), std::string::npos) << "one line, not one per frame";
  EXPECT_NE(log_.find("3 captured frames could not be written"), std::string::npos) << log_;
}

}  // namespace
