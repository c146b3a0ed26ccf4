// window/window.cpp — SDL's start and end, the event pump, the inactive
// pause, presentation with pacing, capture and the frame limit, and the wait
// for input.
//
// Needs SDL 2 (video, events, joystick, game controller) and libpng for the
// capture. Does not draw and knows nothing of the engine: it is handed pixels.
#include "window/window.h"

#include <signal.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <system_error>

#include "window/backend.h"
#include "window/capture.h"
#include "window/input.h"
#include "window/pacer.h"

namespace lantern::window {
namespace {

// SDL keeps one video state per process, so one Window at a time.
bool g_windowOpen = false;
// SDL was left running over a display that went away: its video cannot be
// ended (that waits for the dead server) nor started again in this process.
bool g_videoAbandoned = false;

// >>quit signals
// SIGINT, SIGTERM and SIGHUP (a closed terminal) ask the window to close, so
// the run ends in order. Lantern takes them from SDL (which would only say so
// at the next pump) so that long draws can see the request too and stop
// between batches of pixels. A hang-up the program ignores (nohup) stays ignored.
std::atomic<bool> g_quitRequested{false};
constexpr int kQuitSignals[] = {SIGINT, SIGTERM, SIGHUP};
struct sigaction g_previous[std::size(kQuitSignals)];

void QuitSignalled(int) { g_quitRequested.store(true, std::memory_order_relaxed); }

void TakeQuitSignals() {
  g_quitRequested = false;
  struct sigaction action {};
  action.sa_handler = QuitSignalled;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (std::size_t i = 0; i < std::size(kQuitSignals); ++i) {
    sigaction(kQuitSignals[i], nullptr, &g_previous[i]);
    if (kQuitSignals[i] == SIGHUP && g_previous[i].sa_handler == SIG_IGN) continue;
    sigaction(kQuitSignals[i], &action, nullptr);
  }
}

void GiveBackQuitSignals() {
  for (std::size_t i = 0; i < std::size(kQuitSignals); ++i) sigaction(kQuitSignals[i], &g_previous[i], nullptr);
}

// The capture asked for by the options, or nullptr (noted when unusable).
std::unique_ptr<Capture> MakeCapture(const Options& options, log::Notes& notes) {
  if (options.captureDir.empty()) {
    if (!options.captureFrames.empty()) {
      notes.Warning("LANTERN_CAPTURE_FRAMES", "ignored: LANTERN_CAPTURE_DIR is not set");
    }
    return nullptr;
  }
  std::string error;
  std::optional<FrameChoice> choice = ParseFrameChoice(options.captureFrames, &error);
  if (!choice) {
    // As every unusable setting: logged, and its default (every frame) kept.
    notes.Warning("LANTERN_CAPTURE_FRAMES",
                  "ignored \"" + options.captureFrames + "\": " + error + "; every frame is captured");
    choice = ParseFrameChoice("", &error);
  }
  std::error_code failure;
  std::filesystem::create_directories(options.captureDir, failure);
  if (failure || !std::filesystem::is_directory(options.captureDir)) {
    notes.Error(options.captureDir, "cannot make the capture folder" +
                                        (failure ? ": " + failure.message() : std::string()) +
                                        "; no frames are captured");
    return nullptr;
  }
  notes.Info(options.captureDir,
             "capturing " + (options.captureFrames.empty() || !error.empty() ? std::string("every frame")
                                                                             : options.captureFrames));
  return std::make_unique<Capture>(options.captureDir, std::move(*choice), options.width, options.height, notes);
}

}  // namespace

Window::Window(const Options& options) : options_(options) {}

Window::~Window() {
  capture_.reset();
  input_.reset();  // closes the pads while SDL still runs
  backend_.reset();
  if (displayLost_) g_videoAbandoned = true;
  else if (sdlStarted_) SDL_Quit();
  if (sdlStarted_) GiveBackQuitSignals();
  g_windowOpen = false;
}

std::unique_ptr<Window> Window::Open(const Options& options, log::Notes& notes) {
  if (g_windowOpen) {
    notes.Error("window", "a window is already open");
    return nullptr;
  }
  if (g_videoAbandoned) {
    notes.Error("window", "the display connection was lost earlier in this process: no window can open");
    return nullptr;
  }
  if (options.width <= 0 || options.height <= 0) {
    notes.Error("window", "the drawing area has no pixels");
    return nullptr;
  }
  std::unique_ptr<Window> window(new Window(options));
  g_windowOpen = true;
  const bool started = window->Start();
  for (log::Note& note : window->notes_.Take()) notes.Add(note.level, std::move(note.where), std::move(note.what));
  if (!started) return nullptr;
  return window;
}

bool Window::Start() {
  const Options& options = options_;
  if (options.headless) {
    // Chosen explicitly: left alone, SDL tries Wayland and X11 first and says so.
    SDL_SetHintWithPriority(SDL_HINT_VIDEODRIVER, "offscreen", SDL_HINT_OVERRIDE);
    // Offscreen windows never have focus, and SDL drops pad input without it.
    SDL_SetHintWithPriority(SDL_HINT_JOYSTICK_ALLOW_BACKGROUND_EVENTS, "1", SDL_HINT_OVERRIDE);
  }
  SDL_SetHintWithPriority(SDL_HINT_NO_SIGNAL_HANDLERS, "1", SDL_HINT_OVERRIDE);
  if (SDL_Init(SDL_INIT_VIDEO) != 0) {
    notes_.Error("window", std::string("SDL video could not start: ") + SDL_GetError());
    SDL_Quit();
    return false;
  }
  sdlStarted_ = true;
  TakeQuitSignals();
  if (!options.headless && SDL_getenv("SDL_VIDEODRIVER") == nullptr) {
    // With a display named but unreachable SDL falls back to a driver that
    // shows nothing; a window nobody can see is a failure, not a success.
    const char* driver = SDL_GetCurrentVideoDriver();
    if (driver != nullptr && (std::strcmp(driver, "offscreen") == 0 || std::strcmp(driver, "dummy") == 0)) {
      const char* display = SDL_getenv("DISPLAY");
      notes_.Error("window", std::string("no display could be opened (DISPLAY=") +
                                 (display != nullptr ? display : "") + "); set LANTERN_HEADLESS=1 to run without one");
      return false;
    }
  }
  if (SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER) != 0) {
    notes_.Warning("window", std::string("game pads are not read: ") + SDL_GetError());
  }

  backend_ = options.headless ? OpenHeadlessBackend(options, notes_) : OpenSdlBackend(options, notes_);
  if (backend_ == nullptr) return false;
  notes_.Info("window", std::string("video driver ") + DriverName());

  input_ = std::make_unique<InputState>(options.width, options.height);
  if (options.vsync && !backend_->RendererWaitsForRefresh()) {
    pacer_ = std::make_unique<Pacer>(backend_->RefreshHz());
  }
  capture_ = MakeCapture(options, notes_);
  return true;
}

void Window::Finish() { capture_.reset(); }

const char* Window::DriverName() const {
  const char* name = SDL_GetCurrentVideoDriver();
  return name != nullptr ? name : "none";
}

void Window::Show(const uint32_t* pixels, int width, int height) {
  if (closed_) return;
  backend_->Show(pixels, width, height, false);
}

void Window::Present(const uint32_t* pixels, int width, int height) {
  if (closed_) return;
  ++presentedFrames_;
  if (capture_ != nullptr) capture_->Offer(presentedFrames_, pixels, width, height);
  backend_->Show(pixels, width, height, true);
  if (options_.frameLimit > 0 && presentedFrames_ >= options_.frameLimit) {
    notes_.Info("window", "frame limit of " + std::to_string(options_.frameLimit) +
                              " reached: the window counts as closed");
    closed_ = true;
    return;
  }
  if (pacer_ != nullptr) pacer_->Wait();
  // Focus may have gone while the frame was drawn: notice it here, so the
  // frame loop stops at this present.
  HandleEvents();
  HoldWhileInactive();
}

bool Window::Pump() {
  HandleEvents();
  HoldWhileInactive();
  return !closed_;
}

bool Window::IsKeyDown(int key) const { return input_->IsKeyDown(key); }

void Window::PointerPosition(int* x, int* y) const {
  *x = input_->PointerX();
  *y = input_->PointerY();
}

bool Window::IsMouseButtonDown(int sdlButton) const {
  return sdlButton >= 1 && sdlButton <= 32 && (input_->MouseButtons() & (1u << (sdlButton - 1))) != 0;
}

bool Window::WaitForAnyInput() {
  // Input already present (a key held since before the call) does not end
  // the wait: first wait for it to go.
  while (true) {
    if (!Pump()) return false;
    if (!input_->AnyHeld() && !backend_->AnyKeyHeldOnDisplay()) break;
    SDL_Delay(1);
  }
  input_->ClearPressed();
  while (true) {
    if (!Pump()) return false;
    if (input_->AnyHeld() || input_->AnyPressed()) return true;
    SDL_Delay(1);
  }
}

void Window::Dispatch(const SDL_Event& event) {
  input_->Handle(event);
  if (event.type == SDL_QUIT) {
    closed_ = true;  // the last window closing (and SIGINT, SIGTERM sent as events by others)
  } else if (event.type == SDL_WINDOWEVENT) {
    // Lantern has one window, so every window event is about it.
    switch (event.window.event) {
      case SDL_WINDOWEVENT_CLOSE:
        closed_ = true;
        break;
      case SDL_WINDOWEVENT_FOCUS_LOST:
        active_ = false;
        input_->ReleaseAll();  // their releases go to the window that has focus now
        break;
      case SDL_WINDOWEVENT_FOCUS_GAINED:
        active_ = true;
        break;
      case SDL_WINDOWEVENT_EXPOSED:
        if (!closed_) backend_->Redraw();
        break;
      default:
        break;
    }
  }
}

void Window::HandleEvents() {
  SDL_Event event;
  while (SDL_PollEvent(&event) != 0) Dispatch(event);
  NoticeOutsideClose();
}

const std::atomic<bool>& QuitRequested() { return g_quitRequested; }

void Window::NoticeOutsideClose() {
  if (g_quitRequested.load(std::memory_order_relaxed)) closed_ = true;
  if (displayLost_ || !backend_->DisplayIsLost()) return;
  displayLost_ = true;
  closed_ = true;
  notes_.Error("window", "the display connection was lost: the window counts as closed");
}

void Window::HoldWhileInactive() {
  if (active_ || closed_) return;
  notes_.Info("window", "inactive: the program waits until the window is active again");
  while (!active_ && !closed_) {
    SDL_Event event;
    if (SDL_WaitEventTimeout(&event, 100) != 0) Dispatch(event);
    NoticeOutsideClose();
  }
  notes_.Info("window", closed_ ? "closed while inactive" : "active again");
  if (pacer_ != nullptr) pacer_->Restart();
}

}  // namespace lantern::window
