// engine/api_window.cpp — the window room's start and end, messages, input, presentation.
#include <exception>
#include <string>
#include <vector>

#include "window/capture.h"

#include "engine/engine.h"
#include "log/log.h"
#include "window/window.h"

namespace lantern {
namespace {

// The open window, or nullptr when the library is not running.
window::Window* OpenWindow() {
  Engine& engine = TheEngine();
  return engine.running ? engine.window.get() : nullptr;
}

}  // namespace

int StartWindowRoom(Engine& engine) {
  window::Options options;
  options.headless = engine.settings.headless;
  options.windowed = engine.settings.windowed;
  options.vsync = engine.settings.vsync;
  options.width = engine.settings.width;
  options.height = engine.settings.height;
  options.frameLimit = engine.settings.frameLimit;
  options.captureDir = engine.settings.captureDir;
  options.captureFrames = engine.settings.captureFrames;
  std::unique_ptr<window::Window> opened = window::Window::Open(options);
  if (opened == nullptr) return -1;  // Open logged why
  engine.window = std::move(opened);
  return 0;
}

void EndWindowRoom(Engine& engine) { engine.window.reset(); }

}  // namespace lantern

using lantern::window::Window;

int PumpMessages(void) {
  Window* window = lantern::OpenWindow();
  if (window == nullptr) return -1;
  try {
    return window->Pump() ? 0 : -1;
  } catch (const std::exception& e) {
    return lantern::log::Fail("PumpMessages", "window", e.what());
  }
}

int IsKeyDown(int key) {
  Window* window = lantern::OpenWindow();
  if (window == nullptr) return 0;
  return window->IsKeyDown(key) ? 1 : 0;
}

int PresentFrame(void) {
  Window* window = lantern::OpenWindow();
  if (window == nullptr) return -1;
  const lantern::Surface& back = lantern::TheEngine().backBuffer;
  try {
    window->Present(back.pixels.data(), back.width, back.height);
  } catch (const std::exception& e) {
    return lantern::log::Fail("PresentFrame", "window", e.what());
  }
  return 0;
}

int WaitForAnyInput(void) {
  Window* window = lantern::OpenWindow();
  if (window == nullptr) return -1;
  try {
    return window->WaitForAnyInput() ? 0 : -1;
  } catch (const std::exception& e) {
    return lantern::log::Fail("WaitForAnyInput", "window", e.what());
  }
}

int QueryMousePosition(int* x, int* y) {
  Window* window = lantern::OpenWindow();
  if (window == nullptr) return -1;
  if (x == nullptr || y == nullptr) return lantern::log::Fail("QueryMousePosition", "", "no place for x or y given");
  window->PointerPosition(x, y);
  return 0;
}

int IsMouseButtonDown(int button) {
  Window* window = lantern::OpenWindow();
  if (window == nullptr) return 0;
  // DirectInput's order (left, right, middle, X1, X2) to SDL's (1 left, 2 middle, 3 right, 4, 5).
  static constexpr int kSdlButton[] = {1, 3, 2, 4, 5};
  if (button < 0 || button >= static_cast<int>(sizeof kSdlButton / sizeof kSdlButton[0])) return 0;
  return window->IsMouseButtonDown(kSdlButton[button]) ? 1 : 0;
}

int SaveTargetPicture(const char* path) {
  lantern::Engine& engine = lantern::TheEngine();
  if (!engine.running) return lantern::log::Fail("SaveTargetPicture", path ? path : "", "the library is not running");
  if (path == nullptr || *path == '\0') return lantern::log::Fail("SaveTargetPicture", "", "no file name given");
  const lantern::Surface& target = engine.CurrentTarget();
  try {
    std::string error;
    std::vector<uint8_t> row;
    if (!lantern::window::WritePng(path, target.pixels.data(), target.width, target.height, row, &error)) {
      return lantern::log::Fail("SaveTargetPicture", path, error);
    }
  } catch (const std::exception& e) {
    return lantern::log::Fail("SaveTargetPicture", path, e.what());
  }
  return 0;
}
