// The log's one rule, through the public API: where lines go before, during
// and after a run, the level on each line, and the not-running guard.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lantern.h"
#include "log/log.h"

namespace fs = std::filesystem;

namespace {

// Reads the file byte for byte. A file that cannot be opened gives an empty string, so a missing
// log shows up as a failed search in the caller.
std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The newline that ends the text adds no empty entry: "a\nb\n" gives two lines, so the size is the
// number of lines written.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The line containing `part`, or "".
std::string LineWith(const std::string& text, const std::string& part) {
  // The first match wins. Callers compare the result with an empty string, so one call serves as
  // both search and test.
  for (const std::string& line : Lines(text)) {
    if (line.find(part) != std::string::npos) return line;
  }
  return "";
}

// Fixture that sends the log to a file of its own. SetUp names the file before any engine starts,
// and the tests then run the engine, end it and read the file back. No sink is installed here; a
// test that wants one sets it and removes it itself.
class LogRule : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("lantern-log-test-" + std::to_string(::getpid()));
    // Clears what an earlier test or an older process with the same id left behind, so each test
    // starts without a run.log.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = dir_ / "run.log";
    setenv("LANTERN_HEADLESS", "1", 1);
    setenv("LANTERN_VSYNC", "0", 1);
    setenv("LANTERN_LOG", path_.c_str(), 1);
  }
  void TearDown() override {
    // Ends the engine before the folder is deleted, so the closing lines still have a file to go
    // to, even when a test stopped at a failed ASSERT.
    EndEngine();
    unsetenv("LANTERN_LOG");
    fs::remove_all(dir_);
  }
  fs::path dir_;
  fs::path path_;
};

TEST_F(LogRule, ARefusalBeforeStartGoesToStandardErrorAndIntoTheLogWhenItOpens) {
  testing::internal::CaptureStderr();
  // 7 is neither of the accepted modes, so the call logs one refusal with no engine started and no
  // log file open yet.
  EXPECT_EQ(ChangeWindowMode(7), -1);
  const std::string early = testing::internal::GetCapturedStderr();
  EXPECT_NE(LineWith(early, "error    ChangeWindowMode: 7: expected 0 or 1"), "") << early;

  ASSERT_EQ(StartEngine(), 0);
  ASSERT_EQ(EndEngine(), 0);
  // Read only after EndEngine, so the closing line is in the file too.
  const std::string log = ReadAll(path_);
  const std::vector<std::string> lines = Lines(log);
  // An ASSERT, because the next checks index lines[0] and lines[1]. The exact match on the first
  // one also needs that no earlier refusal in this process is still waiting to be written.
  ASSERT_GE(lines.size(), 2u) << log;
  // First, marked as written before the log opened; then the run.
  EXPECT_EQ(lines[0], "       -  error    ChangeWindowMode: 7: expected 0 or 1") << log;
  EXPECT_NE(lines[1].find("info     StartEngine: starting"), std::string::npos) << log;
  EXPECT_NE(LineWith(log, "info     EndEngine: ended"), "") << log;
}

TEST_F(LogRule, EveryLineHasItsLevel) {
  // A value that is not a number must give a warning and not stop the start. The two refused calls
  // below supply the error lines and the run itself the info lines, so all three levels occur in
  // one log.
  setenv("LANTERN_THREADS", "many", 1);
  ASSERT_EQ(StartEngine(), 0);
  EXPECT_EQ(LoadModelFile((dir_ / "nowhere.mqo").c_str()), -1);
  EXPECT_EQ(SetDrawTarget(5), -1);
  EndEngine();
  unsetenv("LANTERN_THREADS");
  const std::string log = ReadAll(path_);
  EXPECT_NE(LineWith(log, "warning  StartEngine: LANTERN_THREADS: ignored \"many\""), "") << log;
  EXPECT_NE(LineWith(log, "error    LoadModelFile: " + (dir_ / "nowhere.mqo").string() + ": cannot be opened"), "")
      << log;
  EXPECT_NE(LineWith(log, "error    SetDrawTarget: 5: unknown target"), "") << log;
  EXPECT_NE(LineWith(log, "info     StartEngine: font:"), "") << log;
  for (const std::string& line : Lines(log)) {
    // `elapsed-ms  level  Operation: ...`, the time right-aligned in eight columns.
    ASSERT_GE(line.size(), 19u) << line;
    const std::string level = line.substr(10, 7);
    EXPECT_TRUE(level == "info   " || level == "warning" || level == "error  ") << line;
    EXPECT_EQ(line.substr(8, 2), "  ") << line;
    EXPECT_NE(line.find(": "), std::string::npos) << line;
  }
}

TEST_F(LogRule, StandardErrorAndOff) {
  // Replaces the path from SetUp, so run.log must not appear at all, which the exists check
  // confirms.
  setenv("LANTERN_LOG", "stderr", 1);
  testing::internal::CaptureStderr();
  ASSERT_EQ(StartEngine(), 0);
  EXPECT_EQ(SetDrawTarget(5), -1);
  EndEngine();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(LineWith(err, "info     StartEngine: starting"), "") << err;
  EXPECT_NE(LineWith(err, "error    SetDrawTarget: 5: unknown target"), "") << err;
  EXPECT_FALSE(fs::exists(path_));

  // Off has to silence the refusal made before the start as well, the one that goes to standard
  // error under the other settings.
  setenv("LANTERN_LOG", "off", 1);
  std::vector<std::string> seen;
  // The sink refers to the local vector, so it is removed before the test returns.
  lantern::log::SetSink([&seen](std::string_view line) { seen.emplace_back(line); });
  testing::internal::CaptureStderr();
  EXPECT_EQ(ChangeWindowMode(9), -1);
  ASSERT_EQ(StartEngine(), 0);
  EXPECT_EQ(SetDrawTarget(5), -1);
  EndEngine();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  lantern::log::SetSink(nullptr);
  EXPECT_FALSE(fs::exists(path_));
  // A Log.txt in the working directory may come from some other run, so its presence alone proves
  // nothing. Only a line that this test caused counts against it.
  EXPECT_FALSE(fs::exists("Log.txt") && ReadAll("Log.txt").find("SetDrawTarget: 5") != std::string::npos);
  // The two refusals and at least one line from the run make three.
  EXPECT_GE(seen.size(), 3u) << "the test sink still sees every line";
}

TEST_F(LogRule, LinesBeforeStartAreKeptBoundedAndTheRestCounted) {
  testing::internal::CaptureStderr();
  const std::size_t extra = 10;
  // Each call passes a different number, 100 upwards, so a line in the file shows which call it
  // came from. With 256 kept lines the last of the 266 calls passes 365.
  for (std::size_t i = 0; i < lantern::log::kKeptLines + extra; ++i) ChangeWindowMode(static_cast<int>(100 + i));
  const std::string err = testing::internal::GetCapturedStderr();
  // The limit applies to what is held for the file; standard error gets each line as it happens.
  EXPECT_EQ(Lines(err).size(), lantern::log::kKeptLines + extra) << "standard error has every line";
  ASSERT_EQ(StartEngine(), 0);
  EndEngine();
  const std::vector<std::string> lines = Lines(ReadAll(path_));
  // Room for the counting line, the kept lines and at least one line of the run itself, since the
  // checks below index that far.
  ASSERT_GT(lines.size(), lantern::log::kKeptLines + 1);
  EXPECT_NE(lines[0].find("10 earlier lines were written to standard error only"), std::string::npos) << lines[0];
  // The oldest lines are the ones given up: 100 to 109 are only counted, so the first kept is 110.
  // The literals 110 and 365 in these checks follow from extra and from kKeptLines being 256, and
  // have to change with them.
  EXPECT_NE(lines[1].find("ChangeWindowMode: 110: expected 0 or 1"), std::string::npos) << lines[1];
  EXPECT_NE(lines[lantern::log::kKeptLines].find("ChangeWindowMode: 365: expected 0 or 1"), std::string::npos);
}

// One guard: every operation called while the library is not running says so
// in one line named after it (LoadModelFile used to refuse without a word).
TEST_F(LogRule, EveryOperationSaysTheLibraryIsNotRunning) {
  std::vector<std::string> seen;
  lantern::log::SetSink([&seen](std::string_view line) { seen.emplace_back(line); });
  // Captured only to keep the refusals out of the test output; the checks use the sink.
  testing::internal::CaptureStderr();
  // The lambdas capture nothing, so they convert to plain function pointers. The refused value is
  // stored per row because IsKeyDown and IsMouseButtonDown answer 0, the same as for a key that is
  // not pressed, where the others give -1.
  struct Row {
    const char* operation;
    int (*call)();
    int refused;
  };
  // Several rows pass arguments that would be refused anyway, such as one-byte programs or missing
  // files. The expected line is still the guard's, so the running check has to come before any
  // look at the arguments. A new guarded operation needs a row here.
  const Row rows[] = {
      {"QueryShaderModel", [] { return QueryShaderModel(); }, -1},
      {"ReleaseHandle", [] { return ReleaseHandle(1); }, -1},
      {"LoadVertexProgram", [] { return static_cast<int>(LoadVertexProgram("a.vso")); }, -1},
      {"LoadPixelProgram", [] { return static_cast<int>(LoadPixelProgram("a.pso")); }, -1},
      {"LoadModelFile", [] { return static_cast<int>(LoadModelFile("a.mqo")); }, -1},
      {"LoadVertexProgramFromMemory", [] { return static_cast<int>(LoadVertexProgramFromMemory("x", 1)); }, -1},
      {"LoadPixelProgramFromMemory", [] { return static_cast<int>(LoadPixelProgramFromMemory("x", 1)); }, -1},
      {"LoadModelFromMemory", [] { return static_cast<int>(LoadModelFromMemory("x", 1, nullptr)); }, -1},
      {"SetModelTransform", [] { Matrix4f m; BuildIdentityMatrix(&m); return SetModelTransform(&m); }, -1},
      {"SetCameraLookAtUp", [] { return SetCameraLookAtUp({0, 0, -1}, {0, 0, 0}, {0, 1, 0}); }, -1},
      {"SetViewMatrix", [] { Matrix4f m; BuildIdentityMatrix(&m); return SetViewMatrix(&m); }, -1},
      {"SetPerspective", [] { return SetPerspective(1.0f, 1.0f, 1.0f, 10.0f); }, -1},
      {"SetOrthographic", [] { return SetOrthographic(1.0f, 1.0f, 1.0f, 10.0f); }, -1},
      {"SetProjectionMatrix", [] { Matrix4f m; BuildIdentityMatrix(&m); return SetProjectionMatrix(&m); }, -1},
      {"SetShaderFloatConstants", [] { const float v[4] = {}; return SetShaderFloatConstants(0, 0, v, 1); }, -1},
      {"SetShaderIntConstants", [] { const int32_t v[4] = {}; return SetShaderIntConstants(0, 0, v, 1); }, -1},
      {"SetShaderBoolConstants", [] { const int32_t v[1] = {}; return SetShaderBoolConstants(0, 0, v, 1); }, -1},
      {"SetShaderConstant", [] { const float v[4] = {}; return SetShaderConstant(0, "k", v, 1); }, -1},
      {"SetBlendFactors", [] { return SetBlendFactors(BLEND_ONE, BLEND_ZERO, BLEND_OP_ADD); }, -1},
      {"SetBlendMode", [] { return SetBlendMode(BLEND_MODE_OPAQUE); }, -1},
      {"SetAlphaTest", [] { return SetAlphaTest(COMPARE_ALWAYS, 0); }, -1},
      {"EnableDepthWrite", [] { return EnableDepthWrite(1); }, -1},
      {"SetDrawTarget", [] { return SetDrawTarget(DRAW_TARGET_BACK_BUFFER); }, -1},
      {"EnableModelCustomShaders", [] { return EnableModelCustomShaders(1); }, -1},
      {"BindVertexProgram", [] { return BindVertexProgram(0); }, -1},
      {"BindPixelProgram", [] { return BindPixelProgram(0); }, -1},
      {"SetCameraLookAt", [] { return SetCameraLookAt({0, 0, -1}, {0, 0, 0}); }, -1},
      {"SetSpotLight", [] { return SetSpotLight({0, 0, 0}, {1, 0, 0}, 0.7f, 0.6f, 700, 1, 0, 0); }, -1},
      {"SetLightAmbient", [] { return SetLightAmbient({0.2f, 0.2f, 0.2f, 0}); }, -1},
      {"SetSceneAmbient", [] { return SetSceneAmbient({0.2f, 0.2f, 0.2f, 0}); }, -1},
      {"ClearTarget", [] { return ClearTarget(); }, -1},
      {"MoveLight", [] { return MoveLight({0, 0, 0}); }, -1},
      {"AimLight", [] { return AimLight({1, 0, 0}); }, -1},
      {"DrawModel", [] { return DrawModel(1); }, -1},
      {"PumpMessages", [] { return PumpMessages(); }, -1},
      {"IsKeyDown", [] { return IsKeyDown(KEY_ESCAPE); }, 0},
      {"PresentFrame", [] { return PresentFrame(); }, -1},
      {"WaitForAnyInput", [] { return WaitForAnyInput(); }, -1},
      {"PrintText", [] { return PrintText(0, 0, "a", 0, 0); }, -1},
      {"QueryClockMilliseconds", [] { return static_cast<int>(QueryClockMilliseconds()); }, -1},
      {"QueryClockMicroseconds", [] { return static_cast<int>(QueryClockMicroseconds()); }, -1},
      {"SetLight", [] { LightSource l{}; return SetLight(0, &l); }, -1},
      {"QueryLight", [] { LightSource l{}; return QueryLight(0, &l); }, -1},
      {"EnableLight", [] { return EnableLight(0, 1); }, -1},
      {"QueryModelBounds", [] { Vec3f a{}, b{}; return QueryModelBounds(1, &a, &b); }, -1},
      {"SetBackgroundColor", [] { return SetBackgroundColor({0, 0, 0, 0}); }, -1},
      {"QueryMousePosition", [] { int x = 0, y = 0; return QueryMousePosition(&x, &y); }, -1},
      {"IsMouseButtonDown", [] { return IsMouseButtonDown(0); }, 0},
      {"SaveTargetPicture", [] { return SaveTargetPicture("picture.png"); }, -1},
  };
  for (const Row& row : rows) {
    seen.clear();
    EXPECT_EQ(row.call(), row.refused) << row.operation;
    // Stops at the first operation that logs nothing or more than one line, because the next check
    // reads seen[0].
    ASSERT_EQ(seen.size(), 1u) << row.operation;
    // The whole line is compared: the sink receives the bare message, without the time and level
    // columns that the file has.
    EXPECT_EQ(seen[0], std::string(row.operation) + ": the library is not running");
  }
  seen.clear();
  // These calls must work with no engine running, so they have to succeed and leave the sink
  // empty.
  EXPECT_EQ(EndEngine(), 0);
  EXPECT_EQ(PackColor(1, 2, 3), 0x010203u);
  Matrix4f m;
  EXPECT_EQ(BuildIdentityMatrix(&m), 0);
  EXPECT_TRUE(seen.empty()) << "EndEngine, PackColor and the matrix helpers need no running library";
  // Ends the capture and discards the text.
  testing::internal::GetCapturedStderr();
  lantern::log::SetSink(nullptr);
}

}  // namespace
