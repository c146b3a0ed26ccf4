// engine/api_window.cpp — the window room's start and end, messages, input, presentation.
#include <exception>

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
  options.width = kScreenWidth;
  options.height = kScreenHeight;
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
