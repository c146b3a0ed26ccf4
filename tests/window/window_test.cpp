// tests/window/window_test.cpp — the window room through the public API, on
// SDL's offscreen driver: pushed key, mouse and window events, a virtual
// joystick, the inactive pause, the frame limit and start-up failures.
#include <SDL.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine.h"
#include "lantern.h"
#include "log/log.h"
#include "window/keys.h"
#include "window/window.h"

namespace {

using namespace std::chrono_literals;

const char* const kSettings[] = {"LANTERN_HEADLESS", "LANTERN_VSYNC", "LANTERN_FRAME_LIMIT",
                                 "LANTERN_CAPTURE_DIR", "LANTERN_CAPTURE_FRAMES", "SDL_VIDEODRIVER"};

// Runs `action` on another thread after `delay`; `done` turns true just
// before it, so the test can tell whether a wait ended too early.
class Later {
 public:
  Later(std::chrono::milliseconds delay, std::function<void()> action)
      : thread_([this, delay, action = std::move(action)] {
          std::this_thread::sleep_for(delay);
          done = true;
          action();
        }) {}
  ~Later() { thread_.join(); }
  std::atomic<bool> done{false};

 private:
  std::thread thread_;
};

void PushKey(SDL_Scancode scancode, bool down) {
  SDL_Event event{};
  event.type = down ? SDL_KEYDOWN : SDL_KEYUP;
  event.key.state = down ? SDL_PRESSED : SDL_RELEASED;
  event.key.keysym.scancode = scancode;
  ASSERT_EQ(SDL_PushEvent(&event), 1) << SDL_GetError();
}

void PushMouseButton(int x, int y, bool down) {
  SDL_Event event{};
  event.type = down ? SDL_MOUSEBUTTONDOWN : SDL_MOUSEBUTTONUP;
  event.button.button = SDL_BUTTON_LEFT;
  event.button.state = down ? SDL_PRESSED : SDL_RELEASED;
  event.button.x = x;
  event.button.y = y;
  ASSERT_EQ(SDL_PushEvent(&event), 1) << SDL_GetError();
}

void PushWindowEvent(SDL_WindowEventID what) {
  SDL_Event event{};
  event.type = SDL_WINDOWEVENT;
  event.window.event = what;
  ASSERT_EQ(SDL_PushEvent(&event), 1) << SDL_GetError();
}

void PushQuit() {
  SDL_Event event{};
  event.type = SDL_QUIT;
  ASSERT_EQ(SDL_PushEvent(&event), 1) << SDL_GetError();
}

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kSettings) unsetenv(name);
    setenv("LANTERN_HEADLESS", "1", 1);
    setenv("LANTERN_VSYNC", "0", 1);
    lantern::log::SetSink([this](std::string_view line) { lines_.emplace_back(line); });
  }
  void TearDown() override {
    EndEngine();
    lantern::log::SetSink(nullptr);
    for (const char* name : kSettings) unsetenv(name);
  }
  void Start() { ASSERT_EQ(StartEngine(), 0) << Logged(); }
  std::string Logged() const {
    std::string all;
    for (const std::string& line : lines_) all += line + "\n";
    return all;
  }
  bool LoggedLine(const std::string& part) const { return Logged().find(part) != std::string::npos; }

  std::vector<std::string> lines_;
};

// >>keys

struct KeyRow {
  SDL_Scancode scancode;
  int key;
};

TEST_F(WindowTest, PushedKeysDriveIsKeyDownInTheDirectInputNumbering) {
  Start();
  const KeyRow rows[] = {
      {SDL_SCANCODE_ESCAPE, KEY_ESCAPE},       {SDL_SCANCODE_A, KEY_A},
      {SDL_SCANCODE_0, KEY_0},                 {SDL_SCANCODE_RETURN, KEY_RETURN},
      {SDL_SCANCODE_KP_ENTER, KEY_NUMPADENTER}, {SDL_SCANCODE_RALT, KEY_RMENU},
      {SDL_SCANCODE_RCTRL, KEY_RCONTROL},      {SDL_SCANCODE_UP, KEY_UP},
      {SDL_SCANCODE_PAGEDOWN, KEY_NEXT},       {SDL_SCANCODE_KP_DIVIDE, KEY_DIVIDE},
      {SDL_SCANCODE_F12, KEY_F12},             {SDL_SCANCODE_F13, KEY_F13},
      {SDL_SCANCODE_INTERNATIONAL3, KEY_YEN},  {SDL_SCANCODE_LANG5, KEY_KANJI},
      {SDL_SCANCODE_NONUSBACKSLASH, KEY_OEM_102}, {SDL_SCANCODE_LGUI, KEY_LWIN},
  };
  for (const KeyRow& row : rows) {
    SCOPED_TRACE(SDL_GetScancodeName(row.scancode));
    PushKey(row.scancode, true);
    ASSERT_EQ(PumpMessages(), 0);
    EXPECT_EQ(IsKeyDown(row.key), 1);
    PushKey(row.scancode, false);
    ASSERT_EQ(PumpMessages(), 0);
    EXPECT_EQ(IsKeyDown(row.key), 0);
  }
}

TEST_F(WindowTest, KeyCodesOutsideTheRangeAreNeverDown) {
  EXPECT_EQ(IsKeyDown(KEY_ESCAPE), 0);  // not running
  Start();
  PushKey(SDL_SCANCODE_ESCAPE, true);
  PushKey(SDL_SCANCODE_F16, true);  // no DirectInput number: ignored
  ASSERT_EQ(PumpMessages(), 0);
  EXPECT_EQ(IsKeyDown(KEY_ESCAPE), 1);
  for (int key : {-1, 0, static_cast<int>(KEY_CODE_COUNT), 100000}) EXPECT_EQ(IsKeyDown(key), 0) << key;
  EXPECT_EQ(lantern::window::KeyCodeForScancode(-1), 0);
  EXPECT_EQ(lantern::window::KeyCodeForScancode(SDL_NUM_SCANCODES), 0);
  EXPECT_EQ(lantern::window::KeyCodeForScancode(SDL_SCANCODE_F16), 0);
}

TEST_F(WindowTest, LosingFocusReleasesHeldKeys) {
  Start();
  PushKey(SDL_SCANCODE_ESCAPE, true);
  ASSERT_EQ(PumpMessages(), 0);
  ASSERT_EQ(IsKeyDown(KEY_ESCAPE), 1);
  PushWindowEvent(SDL_WINDOWEVENT_FOCUS_LOST);
  PushWindowEvent(SDL_WINDOWEVENT_FOCUS_GAINED);
  ASSERT_EQ(PumpMessages(), 0);
  // The release went to another window; the key must not stay held here.
  EXPECT_EQ(IsKeyDown(KEY_ESCAPE), 0);
}

// >>messages

TEST_F(WindowTest, PumpMessagesReportsEveryKindOfClose) {
  EXPECT_EQ(PumpMessages(), -1);  // not running
  const std::function<void()> closes[] = {PushQuit, [] { PushWindowEvent(SDL_WINDOWEVENT_CLOSE); }};
  for (const auto& close : closes) {
    Start();
    EXPECT_EQ(PumpMessages(), 0);
    close();
    EXPECT_EQ(PumpMessages(), -1);
    EXPECT_EQ(PumpMessages(), -1) << "a closed window stays closed";
    EXPECT_EQ(PresentFrame(), 0);
    EndEngine();
    EXPECT_EQ(PumpMessages(), -1);
  }
}

TEST_F(WindowTest, FrameLimitActsAsACloseAfterThatManyPresentedFrames) {
  setenv("LANTERN_FRAME_LIMIT", "3", 1);
  Start();
  for (int frame = 1; frame <= 2; ++frame) {
    ASSERT_EQ(PumpMessages(), 0) << frame;
    ASSERT_EQ(PresentFrame(), 0);
  }
  ASSERT_EQ(PumpMessages(), 0);
  ASSERT_EQ(PresentFrame(), 0);
  EXPECT_EQ(PumpMessages(), -1);
  EXPECT_EQ(lantern::TheEngine().window->PresentedFrames(), 3);
  EXPECT_TRUE(LoggedLine("PresentFrame: window: frame limit of 3 reached")) << Logged();
}

// >>inactive window

TEST_F(WindowTest, FocusLostHoldsPumpMessagesUntilFocusGained) {
  Start();
  PushWindowEvent(SDL_WINDOWEVENT_FOCUS_LOST);
  Later regain(150ms, [] { PushWindowEvent(SDL_WINDOWEVENT_FOCUS_GAINED); });
  EXPECT_EQ(PumpMessages(), 0);
  EXPECT_TRUE(regain.done) << "PumpMessages returned while the window was inactive";
  EXPECT_TRUE(LoggedLine("inactive")) << Logged();
}

TEST_F(WindowTest, FocusLostDuringAFrameHoldsPresentFrame) {
  Start();
  PushWindowEvent(SDL_WINDOWEVENT_FOCUS_LOST);
  Later regain(150ms, [] { PushWindowEvent(SDL_WINDOWEVENT_FOCUS_GAINED); });
  EXPECT_EQ(PresentFrame(), 0);
  EXPECT_TRUE(regain.done) << "PresentFrame returned while the window was inactive";
  EXPECT_EQ(PumpMessages(), 0);
}

TEST_F(WindowTest, ClosingAnInactiveWindowEndsTheHold) {
  Start();
  PushWindowEvent(SDL_WINDOWEVENT_FOCUS_LOST);
  Later close(100ms, [] { PushWindowEvent(SDL_WINDOWEVENT_CLOSE); });
  EXPECT_EQ(PumpMessages(), -1);
  EXPECT_TRUE(close.done);
}

TEST_F(WindowTest, AHeadlessWindowStartsActiveAndNeverBlocks) {
  Start();
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(PumpMessages(), 0);
    ASSERT_EQ(PresentFrame(), 0);
  }
  EXPECT_TRUE(lantern::TheEngine().window->IsActive());
}

// >>waiting for input

TEST_F(WindowTest, InputHeldBeforeTheWaitDoesNotEndItAFreshPressDoes) {
  Start();
  PushKey(SDL_SCANCODE_SPACE, true);
  ASSERT_EQ(PumpMessages(), 0);
  std::atomic<bool> pressed{false};
  Later release(100ms, [&] {
    PushKey(SDL_SCANCODE_SPACE, false);
    std::this_thread::sleep_for(100ms);
    pressed = true;
    PushKey(SDL_SCANCODE_Z, true);
  });
  EXPECT_EQ(WaitForAnyInput(), 0);
  EXPECT_TRUE(pressed) << "the wait ended on a key held before it began";
}

TEST_F(WindowTest, TogglesAndClicksOutsideTheAreaDoNotCountAsInput) {
  Start();
  // Caps Lock, Kana and Kanji held, a click beside the drawing area; only the
  // close ends the wait, with -1.
  Later close(150ms, [] { PushWindowEvent(SDL_WINDOWEVENT_CLOSE); });
  PushKey(SDL_SCANCODE_CAPSLOCK, true);
  PushKey(SDL_SCANCODE_INTERNATIONAL2, true);
  PushKey(SDL_SCANCODE_LANG5, true);
  PushMouseButton(700, 100, true);
  PushMouseButton(100, 480, true);
  EXPECT_EQ(WaitForAnyInput(), -1);
  EXPECT_TRUE(close.done);
}

TEST_F(WindowTest, EachFreshInputEndsTheWait) {
  const std::pair<const char*, std::function<void()>> inputs[] = {
      {"key", [] { PushKey(SDL_SCANCODE_RETURN, true); }},
      {"tap shorter than a check", [] { PushKey(SDL_SCANCODE_A, true); PushKey(SDL_SCANCODE_A, false); }},
      {"click over the area", [] { PushMouseButton(639, 479, true); }},
  };
  for (const auto& [name, input] : inputs) {
    SCOPED_TRACE(name);
    Start();
    Later press(50ms, input);
    EXPECT_EQ(WaitForAnyInput(), 0);
    EXPECT_TRUE(press.done);
    EndEngine();
  }
}

TEST_F(WindowTest, CloseEndsTheWaitEarly) {
  EXPECT_EQ(WaitForAnyInput(), -1);  // not running
  Start();
  Later close(50ms, PushQuit);
  EXPECT_EQ(WaitForAnyInput(), -1);
  EXPECT_TRUE(close.done);
}

// A virtual pad: SDL drops its input on a window without focus unless
// background events are allowed, which the headless window does.
TEST_F(WindowTest, VirtualPadInputEndsTheWait) {
  struct PadRow {
    const char* name;
    SDL_JoystickType type;
    std::function<void(SDL_Joystick*)> input;
  };
  const PadRow rows[] = {
      {"controller button", SDL_JOYSTICK_TYPE_GAMECONTROLLER,
       [](SDL_Joystick* pad) { SDL_JoystickSetVirtualButton(pad, 0, SDL_PRESSED); }},
      {"controller stick", SDL_JOYSTICK_TYPE_GAMECONTROLLER,
       [](SDL_Joystick* pad) { SDL_JoystickSetVirtualAxis(pad, 0, 20000); }},
      {"joystick button", SDL_JOYSTICK_TYPE_UNKNOWN,
       [](SDL_Joystick* pad) { SDL_JoystickSetVirtualButton(pad, 3, SDL_PRESSED); }},
      {"joystick hat", SDL_JOYSTICK_TYPE_UNKNOWN,
       [](SDL_Joystick* pad) { SDL_JoystickSetVirtualHat(pad, 0, SDL_HAT_UP); }},
      {"joystick axis", SDL_JOYSTICK_TYPE_UNKNOWN,
       [](SDL_Joystick* pad) { SDL_JoystickSetVirtualAxis(pad, 1, -30000); }},
  };
  for (const PadRow& row : rows) {
    SCOPED_TRACE(row.name);
    Start();
    const int index = SDL_JoystickAttachVirtual(row.type, 6, 16, 1);
    ASSERT_GE(index, 0) << SDL_GetError();
    SDL_Joystick* pad = SDL_JoystickOpen(index);
    ASSERT_NE(pad, nullptr) << SDL_GetError();
    ASSERT_EQ(PumpMessages(), 0);  // the pad arrives
    Later press(100ms, [&] { row.input(pad); });
    EXPECT_EQ(WaitForAnyInput(), 0);
    EXPECT_TRUE(press.done) << "the wait ended before the pad was used";
    SDL_JoystickClose(pad);
    EndEngine();
  }
}

TEST_F(WindowTest, PadAxisInsideTheDeadZoneIsNoInput) {
  Start();
  const int index = SDL_JoystickAttachVirtual(SDL_JOYSTICK_TYPE_UNKNOWN, 2, 2, 0);
  ASSERT_GE(index, 0) << SDL_GetError();
  SDL_Joystick* pad = SDL_JoystickOpen(index);
  ASSERT_NE(pad, nullptr);
  ASSERT_EQ(PumpMessages(), 0);
  SDL_JoystickSetVirtualAxis(pad, 0, 3000);
  Later close(150ms, PushQuit);
  EXPECT_EQ(WaitForAnyInput(), -1);
  SDL_JoystickClose(pad);
}

// >>start-up

TEST_F(WindowTest, NoVideoDriverMakesStartEngineFailWithALogLine) {
  setenv("LANTERN_HEADLESS", "0", 1);
  setenv("SDL_VIDEODRIVER", "no-such-driver", 1);
  EXPECT_EQ(StartEngine(), -1);
  EXPECT_TRUE(LoggedLine("StartEngine: window: SDL video could not start")) << Logged();
  EXPECT_EQ(PumpMessages(), -1);
  // Nothing stayed open: a later start works.
  unsetenv("SDL_VIDEODRIVER");
  setenv("LANTERN_HEADLESS", "1", 1);
  EXPECT_EQ(StartEngine(), 0) << Logged();
}

// The real window's backend (renderer and streaming texture), on the
// offscreen driver so that it needs no display.
TEST_F(WindowTest, TheRendererBackendRunsOnTheOffscreenDriver) {
  for (int windowed : {1, 0}) {
    SCOPED_TRACE(windowed);
    setenv("LANTERN_HEADLESS", "0", 1);
    setenv("SDL_VIDEODRIVER", "offscreen", 1);
    setenv("LANTERN_FRAME_LIMIT", "3", 1);
    ASSERT_EQ(ChangeWindowMode(windowed), 0);
    Start();
    EXPECT_STREQ(lantern::TheEngine().window->DriverName(), "offscreen");
    EXPECT_TRUE(LoggedLine("StartEngine: window: renderer ")) << Logged();
    lantern::TheEngine().window->Show(lantern::TheEngine().frontScreen.pixels.data(), 640, 480);
    int frames = 0;
    while (PumpMessages() == 0 && frames < 10) {
      ASSERT_EQ(PresentFrame(), 0);
      ++frames;
    }
    EXPECT_EQ(frames, 3);
    EndEngine();
  }
  ChangeWindowMode(1);
}

}  // namespace
