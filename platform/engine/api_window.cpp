// engine/api_window.cpp — the window room's start and end, messages, input, presentation.
#include <exception>
#include <string>
#include <vector>

#include "device/device.h"
#include "engine/engine.h"
#include "log/log.h"
#include "window/capture.h"
#include "window/window.h"

namespace lantern {

// Opens and closes the window, and carries messages, input and pictures between the caller and it.
// StartWindowRoom turns the settings into window options, logs the notes from opening before it
// looks at the result, and stores the window in the Engine only on success. The later calls fetch
// the running Engine through a Call and forward to its window. PresentFrame and SaveTargetPicture
// read surface pixels directly, so both run FinishClear first.
int StartWindowRoom(Engine& engine, const Call& call) {
  window::Options options;
  options.headless = engine.settings.headless;
  options.windowed = engine.settings.windowed;
  options.vsync = engine.settings.vsync;
  options.width = engine.settings.width;
  options.height = engine.settings.height;
  options.frameLimit = engine.settings.frameLimit;
  options.captureDir = engine.settings.captureDir;
  options.captureFrames = engine.settings.captureFrames;
  log::Notes notes;
  std::unique_ptr<window::Window> opened = window::Window::Open(options, notes);
  call.Write(notes);
  if (opened == nullptr) return -1;  // the notes say why
  engine.window = std::move(opened);
  return 0;
}

void EndWindowRoom(Engine& engine, const Call& call) {
  if (engine.window) {
    // Finish comes before the notes are written, and the notes before the reset: once the window
    // pointer is empty, WriteRoomNotes skips it and anything still noted there would be lost.
    engine.window->Finish();
    WriteRoomNotes(engine, call);
  }
  engine.window.reset();
}

}  // namespace lantern

using lantern::Call;
using lantern::Engine;

int PumpMessages(void) {
  const Call call("PumpMessages");
  Engine* engine = call.Running();
  if (engine == nullptr) return -1;
  try {
    // A false result gives -1 without an error line from here; only an exception is logged as a
    // failure.
    return engine->window->Pump() ? 0 : -1;
  } catch (const std::exception& e) {
    return call.Fail("window", e.what());
  }
}

int IsKeyDown(int key) {
  const Call call("IsKeyDown");
  Engine* engine = call.Running();
  if (engine == nullptr) return 0;
  return engine->window->IsKeyDown(key) ? 1 : 0;
}

int PresentFrame(void) {
  const Call call("PresentFrame");
  Engine* engine = call.Running();
  if (engine == nullptr) return -1;
  // The back buffer is what gets presented, whatever drawTarget currently selects.
  const lantern::Surface& back = engine->backBuffer;
  if (engine->device) engine->device->FinishClear();
  try {
    engine->window->Present(back.pixels.data(), back.width, back.height);
  } catch (const std::exception& e) {
    return call.Fail("window", e.what());
  }
  // Reached only after a successful Present; an exception returns earlier and leaves the device's
  // frame open.
  if (lantern::TheEngine().device) lantern::TheEngine().device->EndFrame();  // the next frame's work budget
  return 0;
}

int WaitForAnyInput(void) {
  const Call call("WaitForAnyInput");
  Engine* engine = call.Running();
  if (engine == nullptr) return -1;
  try {
    return engine->window->WaitForAnyInput() ? 0 : -1;
  } catch (const std::exception& e) {
    return call.Fail("window", e.what());
  }
}

int QueryMousePosition(int* x, int* y) {
  const Call call("QueryMousePosition");
  Engine* engine = call.Running();
  if (engine == nullptr) return -1;
  // Both pointers are checked before the window writes, so a refused call fills in neither.
  if (x == nullptr || y == nullptr) return call.Fail("", "no place for x or y given");
  engine->window->PointerPosition(x, y);
  return 0;
}

int IsMouseButtonDown(int button) {
  const Call call("IsMouseButtonDown");
  Engine* engine = call.Running();
  if (engine == nullptr) return 0;
  lantern::window::Window* window = engine->window.get();
  // DirectInput's order (left, right, middle, X1, X2) to SDL's (1 left, 2 middle, 3 right, 4, 5).
  static constexpr int kSdlButton[] = {1, 3, 2, 4, 5};
  // The limit follows the table's length: with five entries, 0 to 4 pass, and other numbers count
  // as not pressed.
  if (button < 0 || button >= static_cast<int>(sizeof kSdlButton / sizeof kSdlButton[0])) return 0;
  // Button 1 (right) looks up SDL's 3, and button 2 (middle) looks up SDL's 2.
  return window->IsMouseButtonDown(kSdlButton[button]) ? 1 : 0;
}

int SaveTargetPicture(const char* path) {
  const Call call("SaveTargetPicture");
  Engine* engine = call.Running();
  if (engine == nullptr) return -1;
  if (path == nullptr || *path == '\0') return call.Fail("", "no file name given");
  // Saves whichever surface drawing currently goes to, front screen or back buffer.
  const lantern::Surface& target = engine->CurrentTarget();
  if (engine->device) engine->device->FinishClear();
  try {
    std::string error;
    std::vector<uint8_t> row;
    if (!lantern::window::WritePng(path, target.pixels.data(), target.width, target.height, row, &error)) {
      return call.Fail(path, error);
    }
  } catch (const std::exception& e) {
    return call.Fail(path, e.what());
  }
  return 0;
}
