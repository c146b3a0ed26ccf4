// tests/window/window_test.cpp — the window room through the public API, on
// SDL's offscreen driver: pushed key, mouse and window events, a virtual
// joystick, the inactive pause, the frame limit and start-up failures.
#include <SDL.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <functional>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine.h"
#include "lantern.h"
#include "log/log.h"
#include "window/keys.h"
#include "window/window.h"

// Counts allocations through operator new while `g_countAllocations` is set.
// GCC 12 takes the replaced pair for a mismatch once inlined; it is not one.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
std::atomic<bool> g_countAllocations{false};
// Atomic because other threads, such as the one a Later starts, may allocate while the count runs.
// It is never reset on its own, so a test zeroes it before raising the flag.
std::atomic<long> g_allocations{0};

// Replaces the global operator for the whole test program; the standard array form forwards here
// and is counted too, while direct malloc calls are not. malloc(0) may return null, so size 0 asks
// for 1 byte and null can only mean that memory ran out.
void* operator new(std::size_t size) {
  if (g_countAllocations) ++g_allocations;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// Memory from the operator new above comes from malloc, so both the plain and the sized form must
// hand it to free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace std::chrono_literals;

// Cleared before and after each test, so that neither the caller's shell nor an earlier test
// decides how the engine starts. A variable that a new test sets belongs in this list, or the test
// must restore it itself.
const char* const kSettings[] = {"LANTERN_HEADLESS", "LANTERN_VSYNC", "LANTERN_FRAME_LIMIT",
                                 "LANTERN_CAPTURE_DIR", "LANTERN_CAPTURE_FRAMES", "SDL_VIDEODRIVER"};

// Runs `action` on another thread after `delay`; `done` turns true just
// before it, so the test can tell whether a wait ended too early.
class Later {
 public:
  Later(std::chrono::milliseconds delay, std::function<void()> action)
      : thread_([this, delay, action = std::move(action)] {
          std::this_thread::sleep_for(delay);
          // Set before the action, because the action's event can wake the test's thread at once;
          // set afterwards, the flag could still read false when a correct wait returns.
          done = true;
          action();
        }) {}
  // Waits for the action to finish, even when the test leaves early on a failed assertion. Locals
  // that the action captures by reference must therefore be declared before the Later, so that
  // they are destroyed after this join.
  ~Later() { thread_.join(); }
  std::atomic<bool> done{false};

 private:
  // Declared after `done`, since members are initialised in order of declaration: the thread
  // starts at once and writes `done`, which must exist by then.
  std::thread thread_;
};

// SDL_PushEvent only queues the event and leaves SDL's own keyboard state alone, so these presses
// reach the engine only through its event handling. The queue accepts events from other threads,
// which is why a Later may call this while the test's thread is blocked.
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

// Gives each test a headless engine without vsync and collects its log lines. Tests start the
// engine themselves, after changing any settings, and a test may override these defaults before it
// calls Start().
class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kSettings) unsetenv(name);
    setenv("LANTERN_HEADLESS", "1", 1);
    setenv("LANTERN_VSYNC", "0", 1);
    // The line is copied into a string because a string_view does not keep its text alive. The
    // sink captures this fixture, so TearDown has to remove it before the fixture is destroyed.
    lantern::log::SetSink([this](std::string_view line) { lines_.emplace_back(line); });
  }
  void TearDown() override {
    // Runs even when an assertion left the test early, and before the sink is removed, so that
    // lines logged while the engine shuts down still have somewhere to go.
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
  // Searches all lines logged since SetUp, joined by newlines. In a test that starts the engine
  // several times, a match may come from an earlier run.
  bool LoggedLine(const std::string& part) const { return Logged().find(part) != std::string::npos; }

  std::vector<std::string> lines_;
};

// >>keys

struct KeyRow {
  SDL_Scancode scancode;
  int key;
};

// A pushed event takes effect only at the next PumpMessages, hence one pump after the press and
// one after the release. The rows include keys with a near twin, such as Return and the numpad's
// Enter, which have separate codes.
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
  // -1 and KEY_CODE_COUNT lie just outside the two ends of the range. 0 is what KeyCodeForScancode
  // gives for a key without a number, so the F16 press above must not have marked it as down.
  for (int key : {-1, 0, static_cast<int>(KEY_CODE_COUNT), 100000}) EXPECT_EQ(IsKeyDown(key), 0) << key;
  EXPECT_EQ(lantern::window::KeyCodeForScancode(-1), 0);
  // SDL_NUM_SCANCODES is one past the last valid index, so this and the -1 above try both ends of
  // the lookup.
  EXPECT_EQ(lantern::window::KeyCodeForScancode(SDL_NUM_SCANCODES), 0);
  EXPECT_EQ(lantern::window::KeyCodeForScancode(SDL_SCANCODE_F16), 0);
}

TEST_F(WindowTest, LosingFocusReleasesHeldKeys) {
  Start();
  PushKey(SDL_SCANCODE_ESCAPE, true);
  ASSERT_EQ(PumpMessages(), 0);
  ASSERT_EQ(IsKeyDown(KEY_ESCAPE), 1);
  PushWindowEvent(SDL_WINDOWEVENT_FOCUS_LOST);
  // Both events are queued before the pump, which therefore sees the loss and the return in one
  // call. With the loss alone, the pump would hold this thread with nobody left to push the
  // return.
  PushWindowEvent(SDL_WINDOWEVENT_FOCUS_GAINED);
  ASSERT_EQ(PumpMessages(), 0);
  // The release went to another window; the key must not stay held here.
  EXPECT_EQ(IsKeyDown(KEY_ESCAPE), 0);
}

// >>messages

TEST_F(WindowTest, PumpMessagesReportsEveryKindOfClose) {
  EXPECT_EQ(PumpMessages(), -1);  // not running
  const std::function<void()> closes[] = {PushQuit, [] { PushWindowEvent(SDL_WINDOWEVENT_CLOSE); }};
  // Each kind of close gets an engine run of its own, because a closed window stays closed until
  // the engine is started again.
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
  // The limit counts presented frames, not pumps: the third pump comes after two frames and still
  // returns 0. Only the pump after the third PresentFrame reports the close.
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
  // The return of focus must come from another thread, as this one is about to block in
  // PumpMessages. If the hold were missing, the call would return well before 150 ms and `done`
  // would still be false.
  Later regain(150ms, [] { PushWindowEvent(SDL_WINDOWEVENT_FOCUS_GAINED); });
  EXPECT_EQ(PumpMessages(), 0);
  EXPECT_TRUE(regain.done) << "PumpMessages returned while the window was inactive";
  EXPECT_TRUE(LoggedLine("inactive")) << Logged();
}

TEST_F(WindowTest, FocusLostDuringAFrameHoldsPresentFrame) {
  Start();
  PushWindowEvent(SDL_WINDOWEVENT_FOCUS_LOST);
  Later regain(150ms, [] { PushWindowEvent(SDL_WINDOWEVENT_FOCUS_GAINED); });
  // No PumpMessages comes between the push and this call, so PresentFrame itself has to take the
  // focus event from the queue and wait.
  EXPECT_EQ(PresentFrame(), 0);
  EXPECT_TRUE(regain.done) << "PresentFrame returned while the window was inactive";
  EXPECT_EQ(PumpMessages(), 0);
}

TEST_F(WindowTest, ClosingAnInactiveWindowEndsTheHold) {
  Start();
  PushWindowEvent(SDL_WINDOWEVENT_FOCUS_LOST);
  Later close(100ms, [] { PushWindowEvent(SDL_WINDOWEVENT_CLOSE); });
  // Focus never returns here, so the close alone must end the hold, and the result is -1 rather
  // than 0.
  EXPECT_EQ(PumpMessages(), -1);
  EXPECT_TRUE(close.done);
}

TEST_F(WindowTest, AHeadlessWindowStartsActiveAndNeverBlocks) {
  Start();
  for (int i = 0; i < 5; ++i) {
    // No focus event is ever pushed, so a window that started inactive would hold here with
    // nothing to release it.
    ASSERT_EQ(PumpMessages(), 0);
    ASSERT_EQ(PresentFrame(), 0);
  }
  EXPECT_TRUE(lantern::TheEngine().window->IsActive());
}

// The frame loop's calls allocate nothing once running, on either backend.
TEST_F(WindowTest, TheFrameLoopAllocatesNothing) {
  // "1" is the headless backend and "0" the renderer backend, which the offscreen driver lets run
  // without a display.
  for (const char* headless : {"1", "0"}) {
    SCOPED_TRACE(headless);
    setenv("LANTERN_HEADLESS", headless, 1);
    setenv("SDL_VIDEODRIVER", "offscreen", 1);
    Start();
    // Three uncounted frames let whatever is allocated on first use settle before counting starts.
    for (int i = 0; i < 3; ++i) {
      ASSERT_EQ(PumpMessages(), 0);
      ASSERT_EQ(PresentFrame(), 0);
    }
    g_allocations = 0;
    g_countAllocations = true;
    for (int i = 0; i < 20; ++i) {
      // Even rounds press and odd rounds release, so the 20 rounds hold ten of each and every pump
      // has a real change to handle.
      PushKey(SDL_SCANCODE_ESCAPE, i % 2 == 0);
      PumpMessages();
      IsKeyDown(KEY_ESCAPE);
      PresentFrame();
    }
    // Cleared before the check and EndEngine, whose allocations are not part of the frame loop.
    g_countAllocations = false;
    EXPECT_EQ(g_allocations.load(), 0);
    EndEngine();
  }
}

// >>waiting for input

TEST_F(WindowTest, InputHeldBeforeTheWaitDoesNotEndItAFreshPressDoes) {
  Start();
  PushKey(SDL_SCANCODE_SPACE, true);
  // This pump makes the space key count as held before the wait begins.
  ASSERT_EQ(PumpMessages(), 0);
  std::atomic<bool> pressed{false};
  // The space key goes up at about 100 ms and Z goes down at about 200 ms. `pressed` turns true
  // just before Z, so a wait that ended on the held key or on its release would find it false.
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
  // The drawing area is 640 by 480, so x runs from 0 to 639 and y from 0 to 479. This click is too
  // far right, and the next, at y = 480, is one row too low.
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
  // A fresh engine for each row keeps a key or button left down by one row from counting as held
  // in the next. The click at (639, 479) is on the last pixel inside the area, and the tap is
  // already released when the wait can look at it.
  for (const auto& [name, input] : inputs) {
    SCOPED_TRACE(name);
    Start();
    // Input that arrives before the wait begins counts as held and must be
    // let go first, so the press comes well after the wait has begun, also
    // on a loaded machine.
    Later press(300ms, input);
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
    // Six axes, sixteen buttons and one hat, enough for every index the rows use.
    const int index = SDL_JoystickAttachVirtual(row.type, 6, 16, 1);
    ASSERT_GE(index, 0) << SDL_GetError();
    SDL_Joystick* pad = SDL_JoystickOpen(index);
    ASSERT_NE(pad, nullptr) << SDL_GetError();
    ASSERT_EQ(PumpMessages(), 0);  // the pad arrives
    // SDL applies values set on a virtual joystick at its next joystick update, so the wait has to
    // keep updating to notice them.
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
  // 3000 of 32767 is about 9 percent of the axis range, against the 20000 and -30000 that count as
  // input in the test above. Only the quit may end this wait, with -1.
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

TEST_F(WindowTest, AnUnreachableDisplayMakesStartEngineFailNotRunInvisibly) {
  const char* display = std::getenv("DISPLAY");
  // Copied because setenv may invalidate the text that getenv points to. `display` itself is used
  // later only to tell an unset variable from an empty one.
  const std::string saved = display != nullptr ? display : "";
  setenv("LANTERN_HEADLESS", "0", 1);
  setenv("DISPLAY", ":9999", 1);
  EXPECT_EQ(StartEngine(), -1);
  EXPECT_TRUE(LoggedLine("StartEngine: window: no display could be opened (DISPLAY=:9999)")) << Logged();
  EXPECT_EQ(PumpMessages(), -1);
  // DISPLAY is not in kSettings, so the test restores it by hand. The checks above are EXPECTs,
  // which do not leave the test on failure, so this line is always reached.
  if (display != nullptr) setenv("DISPLAY", saved.c_str(), 1);
  else unsetenv("DISPLAY");
}

// The real window's backend (renderer and streaming texture), on the
// offscreen driver so that it needs no display; what it shows is read back
// from the window's surface (the software renderer draws into it).
SDL_Window* TheSdlWindow() {
  // Tries ids 1 to 999 and returns the first window found, which is the engine's as long as it has
  // the only one open.
  for (Uint32 id = 1; id < 1000; ++id) {
    if (SDL_Window* window = SDL_GetWindowFromID(id)) return window;
  }
  return nullptr;
}

// The colour at (x, y) of the window's surface, as 0x00RRGGBB.
uint32_t ShownAt(int x, int y) {
  SDL_Surface* surface = SDL_GetWindowSurface(TheSdlWindow());
  // Above 0x00FFFFFF, so it equals no real colour and a missing surface fails the comparison.
  if (surface == nullptr) return 0xFFFFFFFFu;
  // Rows are `pitch` bytes apart, which may be more than the width times the pixel size.
  const auto* row = static_cast<const uint8_t*>(surface->pixels) + static_cast<std::ptrdiff_t>(y) * surface->pitch;
  Uint32 raw = 0;
  // Copies just one pixel's bytes, whatever the format's size and alignment; SDL_GetRGB then sorts
  // out the channel order.
  std::memcpy(&raw, row + x * surface->format->BytesPerPixel, surface->format->BytesPerPixel);
  Uint8 r = 0, g = 0, b = 0;
  SDL_GetRGB(raw, surface->format, &r, &g, &b);
  return static_cast<uint32_t>(r) << 16 | static_cast<uint32_t>(g) << 8 | b;
}

// Quadrants of four colours: top-left, top-right, bottom-left, bottom-right.
void FillQuadrants(std::vector<uint32_t>& pixels, const uint32_t (&colors)[4]) {
  for (std::size_t i = 0; i < pixels.size(); ++i) {
    const int x = static_cast<int>(i % 640), y = static_cast<int>(i / 640);
    // Pixel 153279 is (319, 239) and takes colour 0; pixel 153920 is (320, 240) and takes colour 0
    // + 2 + 1 = 3.
    pixels[i] = colors[(y < 240 ? 0 : 2) + (x < 320 ? 0 : 1)];
  }
}

TEST_F(WindowTest, TheRendererBackendShowsTheFrontScreenAndPresentedFrames) {
  setenv("LANTERN_HEADLESS", "0", 1);
  setenv("SDL_VIDEODRIVER", "offscreen", 1);
  Start();
  lantern::Engine& engine = lantern::TheEngine();
  EXPECT_STREQ(engine.window->DriverName(), "offscreen");
  EXPECT_TRUE(LoggedLine("StartEngine: window: renderer software")) << Logged();
  SDL_Surface* surface = SDL_GetWindowSurface(TheSdlWindow());
  ASSERT_NE(surface, nullptr) << SDL_GetError();
  ASSERT_EQ(surface->w, 640);
  ASSERT_EQ(surface->h, 480);

  const uint32_t front[4] = {0xFF0000, 0x00FF00, 0x0000FF, 0xFFFFFF};
  FillQuadrants(engine.frontScreen.pixels, front);
  // Called directly, so the front screen appears without a frame being presented.
  engine.window->Show(engine.frontScreen.pixels.data(), 640, 480);
  const int corners[4][2] = {{0, 0}, {639, 0}, {0, 479}, {639, 479}};
  for (int q = 0; q < 4; ++q) EXPECT_EQ(ShownAt(corners[q][0], corners[q][1]), front[q]) << "front screen, quadrant " << q;

  // None of these colours occurs in the front screen, so an old picture cannot pass for the new
  // one. The three channels of each differ, so swapped channels would show as well.
  const uint32_t back[4] = {0x102030, 0x405060, 0x708090, 0xA0B0C0};
  FillQuadrants(engine.backBuffer.pixels, back);
  ASSERT_EQ(PresentFrame(), 0);
  for (int q = 0; q < 4; ++q) EXPECT_EQ(ShownAt(corners[q][0], corners[q][1]), back[q]) << "back buffer, quadrant " << q;
  // The two pixels that meet at the centre belong to opposite quadrants, so a picture shifted or
  // scaled by a single pixel would fail here.
  EXPECT_EQ(ShownAt(319, 239), back[0]);
  EXPECT_EQ(ShownAt(320, 240), back[3]);
}

TEST_F(WindowTest, FullScreenKeepsThePictureAt4By3OnTheDesktop) {
  setenv("LANTERN_HEADLESS", "0", 1);
  setenv("SDL_VIDEODRIVER", "offscreen", 1);
  ASSERT_EQ(ChangeWindowMode(0), 0);
  Start();
  // Set back right after the start, so that later tests get a window again even if an assertion
  // below ends this one. The running window keeps its full-screen size, as the surface checks
  // below expect.
  ChangeWindowMode(1);
  lantern::Engine& engine = lantern::TheEngine();
  const uint32_t back[4] = {0xFF0000, 0x00FF00, 0x0000FF, 0xFFFFFF};
  FillQuadrants(engine.backBuffer.pixels, back);
  ASSERT_EQ(PresentFrame(), 0);
  SDL_DisplayMode desktop{};
  ASSERT_EQ(SDL_GetDesktopDisplayMode(0, &desktop), 0);
  SDL_Surface* surface = SDL_GetWindowSurface(TheSdlWindow());
  ASSERT_NE(surface, nullptr);
  EXPECT_EQ(surface->w, desktop.w);
  EXPECT_EQ(surface->h, desktop.h);
  // Quadrant centres, wherever the scaled picture lies on the desktop.
  const int cx = surface->w / 2, cy = surface->h / 2, dx = surface->w / 8, dy = surface->h / 8;
  // On a 1920 by 1080 desktop a 4:3 picture is 1440 wide, from x = 240 to 1680. The points fall at
  // x = 720 and 1200 and y = 405 and 675, the exact centres of its quadrants.
  EXPECT_EQ(ShownAt(cx - dx, cy - dy), back[0]);
  EXPECT_EQ(ShownAt(cx + dx, cy - dy), back[1]);
  EXPECT_EQ(ShownAt(cx - dx, cy + dy), back[2]);
  EXPECT_EQ(ShownAt(cx + dx, cy + dy), back[3]);
}

}  // namespace
