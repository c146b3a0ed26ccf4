// Background colour, the clock, the mouse, saving the target as PNG and a
// drawing area of another size.
#include <SDL.h>
#include <png.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <thread>

#include "api_support.h"
#include "device/device.h"

namespace {

using apitest::Near;

// Checks the services around drawing through the public API, judging them by return codes, logged
// text and pixels read back. The fixture's tests call into an engine that is already running,
// clearing the log lines before the calls they expect to be refused. The two plain tests stand
// apart: one starts and ends the engine itself, twice, since the window size is taken at start,
// and the other calls the services with no engine running. ReadPng decodes a saved picture with
// libpng, so the file is compared and not the engine's memory.
class FrameServicesTest : public apitest::ApiTest {};

TEST_F(FrameServicesTest, ClearTargetUsesTheBackgroundColour) {
  // The other channels scale by 255: 0.2 gives 51 and 0.4 gives 102, compared with no tolerance.
  ASSERT_EQ(SetBackgroundColor({0.2f, 0.4f, 1.5f, 0}), 0);  // blue clamped to 1
  ASSERT_EQ(ClearTarget(), 0);
  EXPECT_TRUE(Near(Pixel(0, 0), {51, 102, 255}, 0));
  EXPECT_TRUE(Near(Pixel(639, 479), {51, 102, 255}, 0));
  lines.clear();
  EXPECT_REFUSED(SetBackgroundColor({std::numeric_limits<float>::quiet_NaN(), 0, 0, 0}),
                 "SetBackgroundColor: a channel is not finite");
  // Clearing again after the refusal shows that the earlier colour is still in force.
  ASSERT_EQ(ClearTarget(), 0);
  EXPECT_TRUE(Near(Pixel(5, 5), {51, 102, 255}, 0));
  ASSERT_EQ(SetBackgroundColor({0, 0, 0, 1}), 0);
  ASSERT_EQ(ClearTarget(), 0);
  EXPECT_TRUE(Near(Pixel(5, 5), {0, 0, 0}, 0));
}

TEST_F(FrameServicesTest, TheClockIsMonotonicInBothUnits) {
  const int64_t us0 = QueryClockMicroseconds(), ms0 = QueryClockMilliseconds();
  ASSERT_GE(us0, 0);
  ASSERT_GE(ms0, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const int64_t us1 = QueryClockMicroseconds(), ms1 = QueryClockMilliseconds();
  // sleep_for blocks for at least the time asked, so the lower bound is firm. There is no upper
  // bound because a busy machine may oversleep.
  EXPECT_GE(us1 - us0, 20000);
  EXPECT_GE(ms1 - ms0, 19);
  // ms1 is read just after us1, so a tick may fall between them: 5999 us gives 5, and a following
  // 6 ms differs by 1.
  EXPECT_LE(ms1 - us1 / 1000, 1);  // the same clock
  int64_t last = QueryClockMicroseconds();
  for (int i = 0; i < 1000; ++i) {
    const int64_t now = QueryClockMicroseconds();
    ASSERT_GE(now, last);
    last = now;
  }
}

TEST_F(FrameServicesTest, MousePositionAndButtons) {
  int x = 0, y = 0;
  ASSERT_EQ(QueryMousePosition(&x, &y), 0);
  // Until a mouse event has been pumped the position reads -1, -1, which is no pixel of the
  // window.
  EXPECT_EQ(x, -1);
  EXPECT_EQ(y, -1);
  SDL_Event motion{};
  motion.type = SDL_MOUSEMOTION;
  motion.motion.x = 123;
  motion.motion.y = 45;
  ASSERT_EQ(SDL_PushEvent(&motion), 1);
  SDL_Event press{};
  press.type = SDL_MOUSEBUTTONDOWN;
  press.button.button = SDL_BUTTON_RIGHT;
  press.button.state = SDL_PRESSED;
  press.button.x = 123;
  press.button.y = 45;
  ASSERT_EQ(SDL_PushEvent(&press), 1);
  // The pushed events only wait in SDL's queue; pumping is what carries them into the state
  // queried below.
  ASSERT_EQ(PumpMessages(), 0);
  ASSERT_EQ(QueryMousePosition(&x, &y), 0);
  EXPECT_EQ(x, 123);
  EXPECT_EQ(y, 45);
  EXPECT_EQ(IsMouseButtonDown(MOUSE_BUTTON_RIGHT), 1);
  EXPECT_EQ(IsMouseButtonDown(MOUSE_BUTTON_LEFT), 0);
  EXPECT_EQ(IsMouseButtonDown(MOUSE_BUTTON_MIDDLE), 0);
  // A number that names no button reads as not down, 0, and not as an error.
  EXPECT_EQ(IsMouseButtonDown(5), 0);
  EXPECT_EQ(IsMouseButtonDown(-1), 0);
  press.type = SDL_MOUSEBUTTONUP;
  press.button.state = SDL_RELEASED;
  ASSERT_EQ(SDL_PushEvent(&press), 1);
  ASSERT_EQ(PumpMessages(), 0);
  EXPECT_EQ(IsMouseButtonDown(MOUSE_BUTTON_RIGHT), 0);
  lines.clear();
  EXPECT_REFUSED(QueryMousePosition(nullptr, &y), "QueryMousePosition");
}

// Reads a PNG back: width, height and the pixel at (px, py).
bool ReadPng(const std::string& path, int& width, int& height, int px, int py, apitest::Rgb& at) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return false;
  // The format must be set between the two libpng calls: it makes the finishing read convert to
  // three bytes a pixel, and PNG_IMAGE_SIZE below depends on it.
  image.format = PNG_FORMAT_RGB;
  std::vector<uint8_t> rgb(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr)) return false;
  width = static_cast<int>(image.width);
  height = static_cast<int>(image.height);
  // Row stride 0 packed the rows without gaps, so (320, 240) in a 640-wide picture starts at byte
  // (240 * 640 + 320) * 3 = 461760. The caller must keep px and py inside the picture.
  const uint8_t* p = &rgb[(static_cast<std::size_t>(py) * width + px) * 3];
  at = {p[0], p[1], p[2]};
  return true;
}

TEST_F(FrameServicesTest, SaveTargetPictureWritesTheCurrentTarget) {
  EngineHandle rect = LoadRects("r.mqo", {{100, 100, 540, 380, 0, apitest::Material("m", 0.2f, 0.6f, 1, 1, 0, 1)}});
  ASSERT_GE(rect, 1) << Log();
  ASSERT_EQ(ClearTarget(), 0);
  ASSERT_EQ(DrawModel(rect), 0);
  const std::string path = (dir / "shot.png").string();
  ASSERT_EQ(SaveTargetPicture(path.c_str()), 0) << Log();
  int w = 0, h = 0;
  apitest::Rgb centre, corner;
  ASSERT_TRUE(ReadPng(path, w, h, 320, 240, centre));
  ASSERT_TRUE(ReadPng(path, w, h, 0, 0, corner));
  EXPECT_EQ(w, 640);
  EXPECT_EQ(h, 480);
  EXPECT_TRUE(Near(centre, {51, 153, 255}, 0));
  EXPECT_TRUE(Near(corner, {0, 0, 0}, 0));
  lines.clear();
  EXPECT_REFUSED(SaveTargetPicture((dir / "no-such-folder" / "x.png").string().c_str()), "SaveTargetPicture:");
  EXPECT_REFUSED(SaveTargetPicture(""), "no file name given");
}

TEST(WindowSize, ChosenBeforeStartSizesEverything) {
  setenv("LANTERN_HEADLESS", "1", 1);
  setenv("LANTERN_VSYNC", "0", 1);
  // The size has to be set before StartEngine, which creates the screens and the device from it.
  ASSERT_EQ(SetWindowSize(320, 200), 0);
  ASSERT_EQ(StartEngine(), 0);
  lantern::Engine& engine = lantern::TheEngine();
  EXPECT_EQ(engine.frontScreen.width, 320);
  EXPECT_EQ(engine.backBuffer.height, 200);
  EXPECT_EQ(engine.device->Width(), 320);
  EXPECT_EQ(engine.device->Height(), 200);
  EXPECT_EQ(SetWindowSize(640, 480), -1);  // running: applies at start only
  ASSERT_EQ(SetDrawTarget(DRAW_TARGET_BACK_BUFFER), 0);
  ASSERT_EQ(SetBackgroundColor({1, 1, 1, 1}), 0);
  ASSERT_EQ(ClearTarget(), 0);
  engine.device->FinishClear();  // what presenting or saving the picture does first
  // Index 63999 is the last pixel of the last row. The top byte stays 0 although the background's
  // alpha was 1.
  EXPECT_EQ(engine.backBuffer.pixels[320 * 200 - 1], 0x00FFFFFFu);
  ASSERT_EQ(PresentFrame(), 0);
  EndEngine();
  EXPECT_EQ(SetWindowSize(0, 480), -1);
  EXPECT_EQ(SetWindowSize(640, 5000), -1);
  // The chosen size outlives EndEngine, so without this later tests would start at 320 x 200.
  ASSERT_EQ(SetWindowSize(640, 480), 0);  // back to the default for the other tests
  ASSERT_EQ(StartEngine(), 0);
  EXPECT_EQ(lantern::TheEngine().frontScreen.width, 640);
  EndEngine();
}

TEST(FrameServicesNotRunning, Refused) {
  int x, y;
  EXPECT_EQ(QueryClockMilliseconds(), -1);
  EXPECT_EQ(QueryClockMicroseconds(), -1);
  EXPECT_EQ(QueryMousePosition(&x, &y), -1);
  // Unlike its neighbours this returns 0, so a caller that tests it as a condition sees no button
  // held.
  EXPECT_EQ(IsMouseButtonDown(MOUSE_BUTTON_LEFT), 0);
  EXPECT_EQ(SaveTargetPicture("x.png"), -1);
  EXPECT_EQ(SetBackgroundColor({1, 1, 1, 1}), -1);
}

}  // namespace
