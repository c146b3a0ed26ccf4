// The demo's call sequence, path by path, against the recording stand-in.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "driver.h"
#include "recording_lantern.h"
#include "scene.h"

namespace {

using Calls = std::vector<std::string>;

// Two uppercase digits for each byte, 116 digits for 58 bytes, in the form the recorder's Hex
// writes. The notice is compared as hex text, so a failure message prints plain ASCII.
const std::string kNoticeHex =
    "8376838D834F8389837D8375838B83568346815B835F815B8251814482"
    "4F82AA8E67977082C582AB82C882A28AC28BAB82CC82E682A482C582B7";

Calls Start() { return {"ChangeWindowMode(1)", "StartEngine()", "QueryShaderModel()"}; }

// The colour 0x00FFFFFF is what the recorder's PackColor returns, so its appearance in PrintText
// shows that the packed value was passed on. Nothing is loaded on this path, hence EndEngine
// follows the wait with no ReleaseHandle between.
Calls Notice() {
  return {"PackColor(255 255 255)", "PrintText(0 0 " + kNoticeHex + " 0x00FFFFFF 0x00000000)",
          "WaitForAnyInput()", "EndEngine()"};
}

// Handles 11 and 12 are the defaults in Script; a case that scripts other handles has to rewrite
// these entries. The camera call must stay behind SetDrawTarget, which puts the default camera
// back. Floats appear with nine digits, so 0.7f reads 0.699999988.
Calls SetUp() {
  return {"LoadVertexProgram(NormalMesh_SpotLight_PhongVS.vso)",
          "LoadPixelProgram(NormalMesh_SpotLight_PhongPS.pso)",
          "LoadModelFile(NormalBox.mqo)",
          "SetDrawTarget(-2)",
          "EnableModelCustomShaders(1)",
          "BindVertexProgram(11)",
          "BindPixelProgram(12)",
          "SetCameraLookAt((400 400 -400) (0 0 0))",
          "SetSpotLight((0 0 0) (1 0 0) 0.699999988 0.600000024 700 0.391586006 0.00166199997 0)",
          "SetLightAmbient((0 0 0 0))",
          "SetSceneAmbient((0.200000003 0.200000003 0.200000003 0))"};
}

// Must match the recorder's V character for character, since expected and recorded calls are
// compared as strings.
std::string Vec(Vec3f v) {
  char buffer[96];
  std::snprintf(buffer, sizeof buffer, "(%.9g %.9g %.9g)", static_cast<double>(v.x),
                static_cast<double>(v.y), static_cast<double>(v.z));
  return buffer;
}

// `frames` whole frames, each preceded by a pump and the Escape test.
Calls Frames(int frames) {
  Calls calls;
  // The expected poses come from LightOrbit itself, so these cases check that the driver hands
  // them on unchanged and in step; the arithmetic has its own tests. A new orbit starts at angle
  // 0, so one list may hold only one Frames block.
  LightOrbit orbit;
  for (int i = 0; i < frames; ++i) {
    LightPose pose = orbit.Advance();
    calls.insert(calls.end(), {"PumpMessages()", "IsKeyDown(1)", "ClearTarget()",
                               "MoveLight(" + Vec(pose.position) + ")", "AimLight(" + Vec(pose.direction) + ")",
                               "DrawModel(13)", "PresentFrame()"});
  }
  return calls;
}

// The handles are released while the engine still runs, so EndEngine has to come last.
Calls Release() { return {"ReleaseHandle(11)", "ReleaseHandle(12)", "ReleaseHandle(13)", "EndEngine()"}; }

// Appends the parts in argument order. The elements of an initializer_list are const, so they are
// copied, not moved.
Calls Join(std::initializer_list<Calls> parts) {
  Calls all;
  for (const Calls& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

struct DriverCase {
  const char* name;
  Script script;
  int exitStatus;
  Calls calls;
};

// Each script starts from the defaults (start succeeds, shader model 300, handles 11 to 13, three
// pumps before the close, no Escape) and sets only what its path needs.
std::vector<DriverCase> Cases() {
  Script failedStart;
  failedStart.startResult = -1;
  Script model0;
  model0.shaderModel = 0;
  Script model199;
  model199.shaderModel = 199;
  Script model200;
  model200.shaderModel = 200;
  Script model300;
  Script escapeHeld;
  // The first pump still returns 0, then the key test right after it ends the loop, so no frame is
  // drawn.
  escapeHeld.escapeFromPump = 1;
  Script escapeLater;
  // With 100 pumps allowed, only the key can end the loop. Escape shows from the third pump on,
  // which leaves two whole frames before it.
  escapeLater.pumpsBeforeClose = 100;
  escapeLater.escapeFromPump = 3;
  Script failedLoads;
  failedLoads.vertexProgram = -1;
  failedLoads.pixelProgram = -1;
  failedLoads.model = -1;
  // One frame is enough to see DrawModel receive the failed handle; the second pump then returns
  // -1.
  failedLoads.pumpsBeforeClose = 1;

  // Built with the default handles first; the loop below turns them into the -1 that the failed
  // loads return.
  Calls failedLoadCalls = Join({Start(), SetUp(), Frames(1), {"PumpMessages()"}, Release()});
  for (std::string& call : failedLoadCalls) {
    // Each pattern is four characters long, which the fixed length in replace relies on. The
    // parentheses make it match a whole argument: BindVertexProgram(11) becomes
    // BindVertexProgram(-1), while a longer number that contains 11 stays as it is.
    for (const char* from : {"(11)", "(12)", "(13)"}) {
      auto at = call.find(from);
      if (at != std::string::npos) call.replace(at, 4, "(-1)");
    }
  }

  // Models 199 and 200 sit on either side of the required 200. Where the window closes, the list
  // ends with a lone PumpMessages, because a pump that returns -1 leaves the loop before the key
  // is tested.
  return {
      {"StartFails", failedStart, -1, {"ChangeWindowMode(1)", "StartEngine()"}},
      {"ShaderModel0ShowsNotice", model0, 0, Join({Start(), Notice()})},
      {"ShaderModel199ShowsNotice", model199, 0, Join({Start(), Notice()})},
      {"ShaderModel200RunsScene", model200, 0,
       Join({Start(), SetUp(), Frames(3), {"PumpMessages()"}, Release()})},
      {"ShaderModel300RunsScene", model300, 0,
       Join({Start(), SetUp(), Frames(3), {"PumpMessages()"}, Release()})},
      {"EscapeHeldAtLoopStart", escapeHeld, 0,
       Join({Start(), SetUp(), {"PumpMessages()", "IsKeyDown(1)"}, Release()})},
      {"EscapeAfterTwoFrames", escapeLater, 0,
       Join({Start(), SetUp(), Frames(2), {"PumpMessages()", "IsKeyDown(1)"}, Release()})},
      {"FailedLoadsArePassedOn", failedLoads, 0, failedLoadCalls},
  };
}

// Names the case in test output instead of dumping its bytes.
void PrintTo(const DriverCase& c, std::ostream* os) { *os << c.name; }

class DriverSequence : public ::testing::TestWithParam<DriverCase> {};

// Compares the shared prefix call by call and stops at the first difference, so the message names
// the place where the sequences part. The size check afterwards catches a run that matches but
// ends early or goes on too long.
TEST_P(DriverSequence, CallsTheLibraryInOrder) {
  const DriverCase& c = GetParam();
  ResetRecording(c.script);
  EXPECT_EQ(RunDemo(), c.exitStatus);
  const Calls& actual = RecordedCalls();
  for (std::size_t i = 0; i < std::min(actual.size(), c.calls.size()); ++i) {
    ASSERT_EQ(actual[i], c.calls[i]) << "call " << i;
  }
  EXPECT_EQ(actual.size(), c.calls.size());
}

// The generator puts the case name into the test name, so names must be unique and use only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Paths, DriverSequence, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<DriverCase>& info) { return info.param.name; });

TEST(Driver, NoticePathOpensNoFile) {
  Script script;
  script.shaderModel = 0;
  ResetRecording(script);
  RunDemo();
  EXPECT_TRUE(RecordedFiles().empty());
}

TEST(Driver, FirstFrameLightsFromAngleTwoHundredths) {
  Script script;
  // One pump that returns 0 gives exactly one frame.
  script.pumpsBeforeClose = 1;
  ResetRecording(script);
  RunDemo();
  const Calls& calls = RecordedCalls();
  auto move = std::find_if(calls.begin(), calls.end(),
                           [](const std::string& c) { return c.rfind("MoveLight", 0) == 0; });
  // Stops here if no light was moved, since the next lines dereference the iterator.
  ASSERT_NE(move, calls.end());
  EXPECT_EQ(*move, "MoveLight((7.99946642 0 399.920013))");
  // AimLight has to be the very next call. Its y reads -0 because the direction is the negated
  // position, and nine-digit printing keeps the sign of zero.
  EXPECT_EQ(*(move + 1), "AimLight((-7.99946642 -0 -399.920013))");
}

}  // namespace
