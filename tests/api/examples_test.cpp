// The examples, run headless for a few frames as a user would run them, and
// their captured pictures checked for what each must show.
#include <png.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

const std::string kExamples = LANTERN_EXAMPLES_DIR;

struct Picture {
  int width = 0, height = 0;
  std::vector<uint8_t> rgb;
  bool Read(const std::string& path) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) return false;
    image.format = PNG_FORMAT_RGB;
    rgb.resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr)) return false;
    width = static_cast<int>(image.width);
    height = static_cast<int>(image.height);
    return true;
  }
  const uint8_t* At(int x, int y) const { return &rgb[(static_cast<std::size_t>(y) * width + x) * 3]; }
  bool Is(int x, int y, int r, int g, int b, int tolerance = 1) const {
    const uint8_t* p = At(x, y);
    return std::abs(p[0] - r) <= tolerance && std::abs(p[1] - g) <= tolerance && std::abs(p[2] - b) <= tolerance;
  }
  // The box of the pixels unlike the colour at (0, 0): x0, y0, x1, y1.
  void Extent(int e[4]) const {
    const uint8_t* bg = At(0, 0);
    e[0] = e[1] = 1 << 20;
    e[2] = e[3] = -1;
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) {
        const uint8_t* p = At(x, y);
        if (std::abs(p[0] - bg[0]) + std::abs(p[1] - bg[1]) + std::abs(p[2] - bg[2]) <= 6) continue;
        e[0] = std::min(e[0], x);
        e[1] = std::min(e[1], y);
        e[2] = std::max(e[2], x);
        e[3] = std::max(e[3], y);
      }
  }
};

// Runs an example in its folder, headless, for `frames` frames, capturing
// the frames listed; returns them.
std::vector<Picture> RunExample(const std::string& command, int frames, const std::vector<int>& capture) {
  const std::string out = std::filesystem::temp_directory_path() /
                          ("lantern-example-" + std::to_string(getpid()) + "-" +
                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
  std::filesystem::remove_all(out);
  std::filesystem::create_directories(out);
  std::string list;
  for (int f : capture) list += (list.empty() ? "" : ",") + std::to_string(f);
  const std::string line = "cd '" + kExamples + "' && LANTERN_HEADLESS=1 LANTERN_FRAME_LIMIT=" +
                           std::to_string(frames) + " LANTERN_CAPTURE_DIR='" + out + "' LANTERN_CAPTURE_FRAMES=" +
                           list + " timeout 120 ./" + command + " > '" + out + "/output.txt' 2>&1";
  const int status = std::system(line.c_str());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << line << " ended with " << status;
  std::vector<Picture> pictures(capture.size());
  for (std::size_t i = 0; i < capture.size(); ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "frame-%06d.png", capture[i]);
    EXPECT_TRUE(pictures[i].Read(out + "/" + name)) << "no " << name << " from " << command;
  }
  std::filesystem::remove_all(out);
  return pictures;
}

TEST(Examples, OrbitBoxShowsTheLitBoxOnItsBackground) {
  std::vector<Picture> p = RunExample("orbit_box", 3, {3});
  ASSERT_EQ(p[0].width, 640);
  EXPECT_TRUE(p[0].Is(0, 0, 26, 31, 51)) << "the background colour (0.10, 0.12, 0.20)";
  int e[4];
  p[0].Extent(e);
  // The box in the middle, a good part of the picture, lit brighter than the background.
  EXPECT_NEAR((e[0] + e[2]) / 2, 320, 40);
  EXPECT_NEAR((e[1] + e[3]) / 2, 240, 40);
  EXPECT_GT(e[3] - e[1], 150);
  const uint8_t* centre = p[0].At(320, 240);
  EXPECT_GT(centre[0] + centre[1] + centre[2], 3 * 60);
}

TEST(Examples, ShaderConstantsPulseWithTheClock) {
  std::vector<Picture> p = RunExample("shader_constants", 40, {1, 20, 40});
  ASSERT_EQ(p.size(), 3u);
  ASSERT_EQ(p[1].width, 640);
  // Tint (r, 0.2, 0.5) plus the same glow in every channel: blue is green
  // + 0.3 everywhere on the box, whatever the glow.
  int checked = 0;
  for (int y = 200; y < 280; y += 8) {
    for (int x = 280; x < 360; x += 8) {
      const uint8_t* c = p[1].At(x, y);
      EXPECT_NEAR(c[2] - c[1], 77, 2) << x << ", " << y;
      EXPECT_GT(c[1], 10);
      ++checked;
    }
  }
  EXPECT_EQ(checked, 100);
  EXPECT_TRUE(p[1].Is(5, 5, 0, 0, 0, 0));
  // Red follows the clock. Two frames can meet the same value of the pulse (on
  // either side of its crest); three frames less than its period apart cannot.
  const int r0 = p[0].At(320, 240)[0], r1 = p[1].At(320, 240)[0], r2 = p[2].At(320, 240)[0];
  EXPECT_FALSE(r0 == r1 && r1 == r2) << r0 << ", " << r1 << ", " << r2;
}

TEST(Examples, ModelViewerFramesTheModelFromItsBounds) {
  std::vector<Picture> p = RunExample("model_viewer NormalBox.mqo", 3, {3});
  ASSERT_EQ(p[0].width, 640);
  EXPECT_TRUE(p[0].Is(0, 0, 64, 64, 71)) << "the background colour (0.25, 0.25, 0.28)";
  int e[4];
  p[0].Extent(e);
  EXPECT_NEAR((e[0] + e[2]) / 2, 320, 32);
  EXPECT_NEAR((e[1] + e[3]) / 2, 240, 48);
  EXPECT_GT(e[3] - e[1], 240) << "the model fills the view";
  EXPECT_LT(e[3] - e[1], 480) << "and all of it is in the view";
  // From memory with a textures folder, the same picture.
  std::vector<Picture> q = RunExample("model_viewer NormalBox.mqo .", 3, {3});
  EXPECT_TRUE(q[0].rgb == p[0].rgb);
}

TEST(Examples, TextCounterCounts) {
  std::vector<Picture> p = RunExample("text_counter", 12, {2, 12});
  ASSERT_EQ(p[0].width, 640);
  EXPECT_TRUE(p[0].Is(600, 400, 13, 38, 26)) << "the background colour (0.05, 0.15, 0.10)";
  auto count = [&](const Picture& pic, int x0, int y0, int x1, int y1, auto keep) {
    int n = 0;
    for (int y = y0; y < y1; ++y)
      for (int x = x0; x < x1; ++x) n += keep(pic.At(x, y)) ? 1 : 0;
    return n;
  };
  auto white = [](const uint8_t* c) { return c[0] > 200 && c[1] > 200 && c[2] > 200; };
  auto yellow = [](const uint8_t* c) { return c[0] > 200 && c[1] > 170 && c[2] < 120; };
  auto blue = [](const uint8_t* c) { return c[2] > 200 && c[0] < 160; };
  EXPECT_GT(count(p[0], 20, 20, 200, 44, white), 40) << "the title";
  EXPECT_GT(count(p[0], 20, 100, 200, 124, blue), 40) << "the Japanese line";
  EXPECT_GT(count(p[0], 20, 60, 300, 84, yellow), 40) << "the counter";
  // The counter changed between frames 2 and 12; the title did not.
  int changed = 0, titleChanged = 0;
  for (int y = 60; y < 84; ++y)
    for (int x = 20; x < 300; ++x) changed += p[0].At(x, y)[0] != p[1].At(x, y)[0];
  for (int y = 20; y < 44; ++y)
    for (int x = 20; x < 200; ++x) titleChanged += p[0].At(x, y)[0] != p[1].At(x, y)[0];
  EXPECT_GT(changed, 10);
  EXPECT_EQ(titleChanged, 0);
}

}  // namespace
