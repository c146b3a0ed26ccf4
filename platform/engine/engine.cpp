// engine/engine.cpp — start and end, the shader-model query and handle release.
//
// Owns the one Engine record. StartEngine opens Log.txt, reads the settings,
// makes the two drawing targets and starts the window, device and text rooms
// in that order; a failure ends what was started and leaves nothing behind.
#include <chrono>
#include <cstddef>
#include <exception>
#include <string>
#include <string_view>

#include "engine/engine.h"
#include "log/log.h"

namespace lantern {
namespace {

// The mode ChangeWindowMode and the size SetWindowSize chose for the next start.
bool g_windowed = true;
int g_width = kScreenWidth;
int g_height = kScreenHeight;

void MakeSurface(Surface& surface, int width, int height) {
  surface.width = width;
  surface.height = height;
  surface.pixels.assign(static_cast<std::size_t>(width) * height, 0u);
}

// Puts the Engine back to its state before any start; frees everything.
void Reset(Engine& engine) {
  engine.handles.Clear();
  engine = Engine{};
}

}  // namespace

int64_t MonotonicMicroseconds() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

Engine& TheEngine() {
  static Engine engine;
  return engine;
}

}  // namespace lantern

using lantern::Engine;
using lantern::TheEngine;

int ChangeWindowMode(int windowed) {
  if (TheEngine().running) {
    return lantern::log::Fail("ChangeWindowMode", "", "the library is running; the mode applies at start");
  }
  if (windowed != 0 && windowed != 1) {
    return lantern::log::Fail("ChangeWindowMode", std::to_string(windowed), "expected 0 or 1");
  }
  lantern::g_windowed = windowed == 1;
  return 0;
}

int SetWindowSize(int width, int height) {
  const std::string subject = std::to_string(width) + " x " + std::to_string(height);
  if (TheEngine().running) {
    return lantern::log::Fail("SetWindowSize", subject, "the library is running; the size applies at start");
  }
  if (width < 1 || height < 1 || width > lantern::kMaxScreenSide || height > lantern::kMaxScreenSide) {
    return lantern::log::Fail("SetWindowSize", subject,
                              "each side must be 1 to " + std::to_string(lantern::kMaxScreenSide) + " pixels");
  }
  lantern::g_width = width;
  lantern::g_height = height;
  return 0;
}

int StartEngine(void) {
  Engine& engine = TheEngine();
  if (engine.running) return 0;

  // Each room in start order; a failure ends the rooms already started, in
  // reverse, and leaves the Engine as it was before the call.
  struct Room {
    int (*start)(Engine&);
    void (*end)(Engine&);
  };
  static constexpr Room kRooms[] = {{lantern::StartWindowRoom, lantern::EndWindowRoom},
                                    {lantern::StartDeviceRoom, lantern::EndDeviceRoom},
                                    {lantern::StartTextRoom, lantern::EndTextRoom}};
  std::size_t started = 0;
  auto fail = [&](std::string_view why) {
    while (started > 0) kRooms[--started].end(engine);
    lantern::Reset(engine);
    lantern::log::Error("StartEngine", "", why);
    lantern::log::Close();
    return -1;
  };

  try {
    lantern::log::Open("Log.txt");
    lantern::log::Info("StartEngine", "", "starting");
    engine.settings = lantern::ReadSettings(lantern::g_windowed);
    engine.settings.width = lantern::g_width;
    engine.settings.height = lantern::g_height;
    engine.startMicroseconds = lantern::MonotonicMicroseconds();
    lantern::MakeSurface(engine.frontScreen, lantern::g_width, lantern::g_height);
    lantern::MakeSurface(engine.backBuffer, lantern::g_width, lantern::g_height);
    engine.drawTarget = DRAW_TARGET_FRONT_SCREEN;
    for (const Room& room : kRooms) {
      if (room.start(engine) != 0) return fail("failed");
      ++started;
    }
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  engine.running = true;
  lantern::log::Info("StartEngine", "", "started");
  return 0;
}

int EndEngine(void) {
  Engine& engine = TheEngine();
  if (!engine.running) return 0;
  // Objects go first: they may hold memory of the rooms ended after them.
  engine.handles.Clear();
  lantern::EndTextRoom(engine);
  lantern::EndDeviceRoom(engine);
  lantern::EndWindowRoom(engine);
  lantern::Reset(engine);
  lantern::log::Info("EndEngine", "", "ended");
  lantern::log::Close();
  return 0;
}

int64_t QueryClockMilliseconds(void) {
  const Engine& engine = TheEngine();
  if (!engine.running) return -1;
  return (lantern::MonotonicMicroseconds() - engine.startMicroseconds) / 1000;
}

int64_t QueryClockMicroseconds(void) {
  const Engine& engine = TheEngine();
  if (!engine.running) return -1;
  return lantern::MonotonicMicroseconds() - engine.startMicroseconds;
}

int QueryShaderModel(void) {
  Engine& engine = TheEngine();
  if (!engine.running) return -1;
  // Lantern's interpreter runs vertex and pixel programs up to shader model 3.0;
  // LANTERN_SHADER_MODEL caps what is reported, as a weaker device would.
  return engine.settings.shaderModelCap < SHADER_MODEL_3_0 ? engine.settings.shaderModelCap
                                                           : SHADER_MODEL_3_0;
}

int ReleaseHandle(EngineHandle handle) {
  Engine& engine = TheEngine();
  if (!engine.running) return -1;
  if (engine.handles.Release(handle) != 0) return -1;
  if (engine.boundVertexProgram == handle) engine.boundVertexProgram = 0;
  if (engine.boundPixelProgram == handle) engine.boundPixelProgram = 0;
  return 0;
}
