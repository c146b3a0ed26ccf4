// The device operations of lantern.h: their refusals, what a refusal leaves
// unchanged, and which refusals are logged.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "device/device.h"
#include "engine/engine.h"
#include "lantern.h"
#include "log/log.h"

namespace {

const std::string kDemoDir = LANTERN_DEMO_DIR;

// Starts an engine for each test and collects the log lines written while it runs, so tests can
// check both a refusal and its message.
class DeviceApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("LANTERN_HEADLESS", "1", 1);
    setenv("LANTERN_VSYNC", "0", 1);
    ASSERT_EQ(StartEngine(), 0);
    // Installed after StartEngine, so start-up messages are not in the list and a test begins with
    // its own lines. The view is copied into a string, as it may not outlive the call.
    lantern::log::SetSink([this](std::string_view line) { lines.emplace_back(line); });
  }
  void TearDown() override {
    // The sink captures this fixture, so it is removed before EndEngine can log and before the
    // list is destroyed.
    lantern::log::SetSink(nullptr);
    EndEngine();
  }
  // Joins the lines for failure messages, so a failed load shows its reason.
  std::string Log() const {
    std::string all;
    for (const std::string& l : lines) all += l + "\n";
    return all;
  }
  std::vector<std::string> lines;
};

// Uses no fixture, so no engine is running. Binding handle 0 is refused here too, although it
// clears the binding once the engine runs.
TEST(DeviceApiNotRunning, EveryOperationRefuses) {
  EXPECT_EQ(SetDrawTarget(DRAW_TARGET_BACK_BUFFER), -1);
  EXPECT_EQ(EnableModelCustomShaders(1), -1);
  EXPECT_EQ(BindVertexProgram(0), -1);
  EXPECT_EQ(SetCameraLookAt({0, 0, -1}, {0, 0, 0}), -1);
  EXPECT_EQ(SetSpotLight({0, 0, 0}, {1, 0, 0}, 0.7f, 0.6f, 700, 1, 0, 0), -1);
  EXPECT_EQ(SetSceneAmbient({0.2f, 0.2f, 0.2f, 0}), -1);
  EXPECT_EQ(ClearTarget(), -1);
  EXPECT_EQ(MoveLight({0, 0, 0}), -1);
  EXPECT_EQ(AimLight({1, 0, 0}), -1);
  EXPECT_EQ(DrawModel(1), -1);
}

TEST_F(DeviceApiTest, BindingRules) {
  lantern::Engine& engine = lantern::TheEngine();
  EngineHandle vs = LoadVertexProgram((kDemoDir + "/NormalMesh_SpotLight_PhongVS.vso").c_str());
  EngineHandle ps = LoadPixelProgram((kDemoDir + "/NormalMesh_SpotLight_PhongPS.pso").c_str());
  EngineHandle model = LoadModelFile((kDemoDir + "/NormalBox.mqo").c_str());
  ASSERT_GE(vs, 1) << Log();
  ASSERT_GE(ps, 1) << Log();
  ASSERT_GE(model, 1) << Log();
  // Drops whatever the loads logged, so the count below covers only the bindings.
  lines.clear();

  ASSERT_EQ(BindVertexProgram(vs), 0);
  ASSERT_EQ(BindPixelProgram(ps), 0);
  EXPECT_EQ(engine.boundVertexProgram, vs);
  // A valid handle of another kind is refused, logged, and changes nothing.
  EXPECT_EQ(BindVertexProgram(ps), -1);
  EXPECT_EQ(BindPixelProgram(model), -1);
  EXPECT_EQ(engine.boundVertexProgram, vs);
  EXPECT_EQ(engine.boundPixelProgram, ps);
  // Fatal, because the next checks index both lines.
  ASSERT_EQ(lines.size(), 2u) << Log();
  EXPECT_NE(lines[0].find("BindVertexProgram: " + std::to_string(ps) + ": not a vertex program"), std::string::npos)
      << Log();
  EXPECT_NE(lines[1].find("not a pixel program"), std::string::npos) << Log();
  // So is a forged or stale handle of 1 or more.
  EXPECT_EQ(BindVertexProgram(vs + 1), -1);
  EXPECT_EQ(engine.boundVertexProgram, vs);
  // A handle below 1 clears the binding.
  EXPECT_EQ(BindVertexProgram(-1), 0);
  EXPECT_EQ(engine.boundVertexProgram, 0);
  EXPECT_EQ(BindPixelProgram(0), 0);
  EXPECT_EQ(engine.boundPixelProgram, 0);
}

// Collects one result per refused call, then matches the log against them. A case with a null text
// must write nothing.
TEST_F(DeviceApiTest, RefusalsAndWhatTheyLog) {
  struct Case {
    const char* name;
    int result;
    const char* logged;  // nullptr: quiet
  };
  // Valid settings go in first, so that the end of the test can tell whether a refused call
  // changed them.
  ASSERT_EQ(SetDrawTarget(DRAW_TARGET_BACK_BUFFER), 0);
  ASSERT_EQ(SetCameraLookAt({400, 400, -400}, {0, 0, 0}), 0);
  // The calls run while this array is built. Braced initialisers are evaluated from left to right,
  // so the log lines arrive in row order and all exist before the loop begins.
  const Case cases[] = {
      {"unknown target", SetDrawTarget(-3), "SetDrawTarget: -3: unknown target"},
      {"custom shaders 2", EnableModelCustomShaders(2), "EnableModelCustomShaders: 2: expected 0 or 1"},
      {"eye on target", SetCameraLookAt({1, 2, 3}, {1, 2, 3}), "SetCameraLookAt: eye and target coincide"},
      {"looking along up", SetCameraLookAt({0, 0, 0}, {0, -5, 0}), "SetCameraLookAt"},
      {"zero aim", AimLight({0, 0, 0}), "AimLight: the direction is zero or not finite"},
      {"no such model", DrawModel(12345), nullptr},
      {"failed load", DrawModel(-1), nullptr},
  };
  std::size_t seen = 0;
  for (const Case& c : cases) {
    EXPECT_EQ(c.result, -1) << c.name;
    if (c.logged != nullptr) {
      ASSERT_LT(seen, lines.size()) << c.name << "\n" << Log();
      EXPECT_NE(lines[seen].find(c.logged), std::string::npos) << c.name << "\n" << Log();
      ++seen;
    }
  }
  EXPECT_EQ(seen, lines.size()) << "quiet refusals wrote lines:\n" << Log();
  // What the refusals left alone: the target and the camera.
  lantern::Engine& engine = lantern::TheEngine();
  EXPECT_EQ(engine.drawTarget, DRAW_TARGET_BACK_BUFFER);
  // The camera at (400, 400, -400) looks at the origin from sqrt(3 * 400 * 400) = 692.82 away,
  // which is the depth translation in the view matrix. Another camera would change it.
  EXPECT_NEAR(engine.device->View().m[3][2], 692.82031f, 1e-3f);
}

TEST_F(DeviceApiTest, DrawTargetChoosesTheSurfaceAndResetsTheCamera) {
  lantern::Engine& engine = lantern::TheEngine();
  EXPECT_EQ(engine.device->Pixels(), engine.frontScreen.pixels.data());  // after StartEngine
  // Sets a camera that differs from the default, so that the reset by SetDrawTarget can be seen.
  // Callers must therefore choose the target first and the camera second.
  ASSERT_EQ(SetCameraLookAt({400, 400, -400}, {0, 0, 0}), 0);
  ASSERT_EQ(SetDrawTarget(DRAW_TARGET_BACK_BUFFER), 0);
  EXPECT_EQ(engine.device->Pixels(), engine.backBuffer.pixels.data());
  EXPECT_NEAR(engine.device->View().m[3][0], -320.0f, 1e-3f);  // the default camera again
  // Filled with a colour other than black, so zeros afterwards can only come from the clear.
  std::fill(engine.backBuffer.pixels.begin(), engine.backBuffer.pixels.end(), 0x123456u);
  ASSERT_EQ(ClearTarget(), 0);
  // The pixels are read only after this call; ClearTarget alone need not have written them yet.
  engine.device->FinishClear();  // what presenting or saving the picture does first
  for (uint32_t p : engine.backBuffer.pixels) ASSERT_EQ(p, 0u);
}

TEST_F(DeviceApiTest, ReleasingABoundProgramFallsBackToBuiltInShading) {
  EngineHandle vs = LoadVertexProgram((kDemoDir + "/NormalMesh_SpotLight_PhongVS.vso").c_str());
  EngineHandle ps = LoadPixelProgram((kDemoDir + "/NormalMesh_SpotLight_PhongPS.pso").c_str());
  EngineHandle model = LoadModelFile((kDemoDir + "/NormalBox.mqo").c_str());
  ASSERT_EQ(SetDrawTarget(DRAW_TARGET_BACK_BUFFER), 0);
  ASSERT_EQ(EnableModelCustomShaders(1), 0);
  ASSERT_EQ(BindVertexProgram(vs), 0);
  ASSERT_EQ(BindPixelProgram(ps), 0);
  ASSERT_EQ(SetCameraLookAt({400, 400, -400}, {0, 0, 0}), 0);
  ASSERT_EQ(SetSceneAmbient({0.2f, 0.2f, 0.2f, 0}), 0);
  ASSERT_EQ(ClearTarget(), 0);
  ASSERT_EQ(DrawModel(model), 0);
  // Both programs are released while still bound and with custom shaders still on. The next
  // DrawModel must succeed all the same.
  ASSERT_EQ(ReleaseHandle(ps), 0);
  ASSERT_EQ(ReleaseHandle(vs), 0);
  ASSERT_EQ(ClearTarget(), 0);
  ASSERT_EQ(DrawModel(model), 0);
  // The target was cleared to 0, so each nonzero pixel belongs to the model. Only coverage is
  // checked, with 30 pixels of tolerance, not the shaded colours.
  int drawn = 0;
  for (uint32_t p : lantern::TheEngine().backBuffer.pixels) drawn += p != 0;
  EXPECT_NEAR(drawn, 25116, 30);
  ASSERT_EQ(ReleaseHandle(model), 0);
  EXPECT_EQ(DrawModel(model), -1);
}

// ps_2_0 "def c0, r, g, 0, 1; mov oC0, c0": compiled tokens, little-endian.
std::string WriteConstantColourProgram(const std::string& name, float r, float g) {
  // Copies the bytes to get at the float's bits without breaking the aliasing rules.
  auto bits = [](float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
  };
  const uint32_t tokens[] = {0xFFFF0200, 0x05000051, 0xA00F0000, bits(r),    bits(g),    0, bits(1.0f),
                             0x02000001, 0x800F0800, 0xA0E40000, 0x0000FFFF};
  // The process id keeps test processes that run at the same time from overwriting each other's
  // file.
  const std::string path =
      (std::filesystem::temp_directory_path() / (name + "-" + std::to_string(getpid()) + ".pso")).string();
  // The stream is a temporary, destroyed at the end of this statement, so the file is flushed and
  // closed before its path is returned.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(tokens), sizeof tokens);
  return path;
}

// A program is prepared at load and kept in its handle's slot, so a released
// handle's successor draws with its own code, also when it comes back with
// the same handle value (the slot's generation has gone round) and, most
// likely, its program at the same address.
TEST_F(DeviceApiTest, ASuccessorWithTheSameHandleDrawsItsOwnProgram) {
  const std::string red = WriteConstantColourProgram("lantern-red", 1, 0);
  const std::string green = WriteConstantColourProgram("lantern-green", 0, 1);
  EngineHandle model = LoadModelFile((kDemoDir + "/NormalBox.mqo").c_str());
  ASSERT_GE(model, 1) << Log();
  ASSERT_EQ(SetDrawTarget(DRAW_TARGET_BACK_BUFFER), 0);
  ASSERT_EQ(EnableModelCustomShaders(1), 0);
  ASSERT_EQ(SetCameraLookAt({400, 400, -400}, {0, 0, 0}), 0);
  // Clears and redraws on each call, then counts pixels of exactly this colour. Since the programs
  // output a constant, lighting does not alter it. The checks are EXPECT because ASSERT cannot be
  // used in a lambda that returns a value.
  auto drawnIn = [&](uint32_t colour) {
    EXPECT_EQ(ClearTarget(), 0);
    EXPECT_EQ(DrawModel(model), 0);
    int n = 0;
    for (uint32_t p : lantern::TheEngine().backBuffer.pixels) n += p == colour;
    return n;
  };

  const EngineHandle first = LoadPixelProgram(red.c_str());
  ASSERT_GE(first, 1) << Log();
  ASSERT_EQ(BindPixelProgram(first), 0);
  // Shows that the first program really draws, so the later absence of red means something.
  ASSERT_GT(drawnIn(0xFF0000), 20000);
  ASSERT_EQ(ReleaseHandle(first), 0);
  EngineHandle successor = -1;
  // Loads and releases the green program until its handle equals the released red one. The limit
  // of 8192 loads keeps the test from running forever if the value does not return.
  for (int loads = 0; loads < 8192 && successor != first; ++loads) {
    // The previous handle is released before the next load, which frees its slot for reuse. On the
    // first turn the value is still -1 and there is nothing to release.
    if (successor >= 1) {
      ASSERT_EQ(ReleaseHandle(successor), 0);
    }
    successor = LoadPixelProgram(green.c_str());
    ASSERT_GE(successor, 1) << Log();
  }
  // Without an equal handle the checks below would pass without testing reuse, so the test stops
  // here.
  ASSERT_EQ(successor, first) << "the slot's generation did not come round";
  ASSERT_EQ(BindPixelProgram(successor), 0);
  EXPECT_GT(drawnIn(0x00FF00), 20000) << "the program that went is still drawn for its successor";
  // Not one pixel may still come from the released program.
  EXPECT_EQ(drawnIn(0xFF0000), 0);
  std::remove(red.c_str());
  std::remove(green.c_str());
}

}  // namespace
