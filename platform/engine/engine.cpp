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

#include "device/device.h"
#include "engine/engine.h"
#include "log/log.h"
#include "window/window.h"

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

Call::~Call() { WriteRoomNotes(TheEngine(), *this); }

Engine* Call::Running() const {
  Engine& engine = TheEngine();
  if (engine.running) return &engine;
  log::Error(operation_, "", "the library is not running");
  return nullptr;
}

void Call::Write(log::Level level, std::string_view subject, std::string_view fact) const {
  log::Write(level, operation_, subject, fact);
}

int Call::Fail(std::string_view subject, std::string_view fact) const {
  return log::Fail(operation_, subject, fact);
}

void Call::Write(log::Notes& notes) const { log::Write(operation_, notes); }

void WriteRoomNotes(Engine& engine, const Call& call) {
  if (engine.window) log::Write(call.Name(), engine.window->TakeNotes());
  if (engine.device) log::Write(call.Name(), engine.device->TakeNotes());
}

}  // namespace lantern

using lantern::Engine;
using lantern::TheEngine;

int ChangeWindowMode(int windowed) {
  const lantern::Call call("ChangeWindowMode");
  if (TheEngine().running) return call.Fail("", "the library is running; the mode applies at start");
  if (windowed != 0 && windowed != 1) return call.Fail(std::to_string(windowed), "expected 0 or 1");
  lantern::g_windowed = windowed == 1;
  return 0;
}

int SetWindowSize(int width, int height) {
  const lantern::Call call("SetWindowSize");
  const std::string subject = std::to_string(width) + " x " + std::to_string(height);
  if (TheEngine().running) return call.Fail(subject, "the library is running; the size applies at start");
  if (width < 1 || height < 1 || width > lantern::kMaxScreenSide || height > lantern::kMaxScreenSide) {
    return call.Fail(subject, "each side must be 1 to " + std::to_string(lantern::kMaxScreenSide) + " pixels");
  }
  lantern::g_width = width;
  lantern::g_height = height;
  return 0;
}

int StartEngine(void) {
  const lantern::Call call("StartEngine");
  Engine& engine = TheEngine();
  if (engine.running) return 0;

  // Each room in start order; a failure ends the rooms already started, in
  // reverse, and leaves the Engine as it was before the call.
  struct Room {
    int (*start)(Engine&, const lantern::Call&);
    void (*end)(Engine&, const lantern::Call&);
  };
  static constexpr Room kRooms[] = {{lantern::StartWindowRoom, lantern::EndWindowRoom},
                                    {lantern::StartDeviceRoom, lantern::EndDeviceRoom},
                                    {lantern::StartTextRoom, lantern::EndTextRoom}};
  std::size_t started = 0;
  auto fail = [&](std::string_view why) {
    while (started > 0) kRooms[--started].end(engine, call);
    lantern::WriteRoomNotes(engine, call);
    lantern::Reset(engine);
    call.Fail("", why);
    lantern::log::Close();
    return -1;
  };

  try {
    lantern::log::Notes opened;
    lantern::log::Open(lantern::LogSetting(), opened);
    call.Info("", "starting");
    call.Write(opened);
    engine.settings = lantern::ReadSettings(lantern::g_windowed);
    engine.settings.width = lantern::g_width;
    engine.settings.height = lantern::g_height;
    engine.startMicroseconds = lantern::MonotonicMicroseconds();
    lantern::MakeSurface(engine.frontScreen, lantern::g_width, lantern::g_height);
    lantern::MakeSurface(engine.backBuffer, lantern::g_width, lantern::g_height);
    engine.drawTarget = DRAW_TARGET_FRONT_SCREEN;
    for (const Room& room : kRooms) {
      if (room.start(engine, call) != 0) return fail("failed");
      ++started;
    }
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  engine.running = true;
  call.Info("", "started");
  return 0;
}

int EndEngine(void) {
  const lantern::Call call("EndEngine");
  Engine& engine = TheEngine();
  if (!engine.running) return 0;
  // Objects go first: they may hold memory of the rooms ended after them.
  engine.handles.Clear();
  lantern::EndTextRoom(engine, call);
  lantern::EndDeviceRoom(engine, call);
  lantern::EndWindowRoom(engine, call);
  lantern::Reset(engine);
  call.Info("", "ended");
  lantern::log::Close();
  return 0;
}

int64_t QueryClockMilliseconds(void) {
  const lantern::Call call("QueryClockMilliseconds");
  const Engine* engine = call.Running();
  if (engine == nullptr) return -1;
  return (lantern::MonotonicMicroseconds() - engine->startMicroseconds) / 1000;
}

int64_t QueryClockMicroseconds(void) {
  const lantern::Call call("QueryClockMicroseconds");
  const Engine* engine = call.Running();
  if (engine == nullptr) return -1;
  return lantern::MonotonicMicroseconds() - engine->startMicroseconds;
}

int QueryShaderModel(void) {
  const lantern::Call call("QueryShaderModel");
  Engine* running = call.Running();
  if (running == nullptr) return -1;
  Engine& engine = *running;
  // Lantern's interpreter runs vertex and pixel programs up to shader model 3.0;
  // LANTERN_SHADER_MODEL caps what is reported, as a weaker device would.
  return engine.settings.shaderModelCap < SHADER_MODEL_3_0 ? engine.settings.shaderModelCap
                                                           : SHADER_MODEL_3_0;
}

int ReleaseHandle(EngineHandle handle) {
  const lantern::Call call("ReleaseHandle");
  Engine* running = call.Running();
  if (running == nullptr) return -1;
  Engine& engine = *running;
  if (engine.handles.Release(handle) != 0) return -1;
  if (engine.boundVertexProgram == handle) engine.boundVertexProgram = 0;
  if (engine.boundPixelProgram == handle) engine.boundPixelProgram = 0;
  return 0;
}
