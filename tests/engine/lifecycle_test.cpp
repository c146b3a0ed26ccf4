// StartEngine / EndEngine and the operations around them, on the headless backend.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/engine.h"
#include "lantern.h"
#include "log/log.h"

namespace {

class Lifecycle : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("LANTERN_HEADLESS", "1", 1);
    setenv("LANTERN_VSYNC", "0", 1);
    lantern::log::SetSink([this](std::string_view line) { lines_.emplace_back(line); });
  }
  void TearDown() override {
    EndEngine();
    lantern::log::SetSink(nullptr);
    unsetenv("LANTERN_SHADER_MODEL");
  }
  bool Logged(const std::string& text) const {
    for (const std::string& line : lines_) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }
  std::vector<std::string> lines_;
};

TEST_F(Lifecycle, StartTwiceAndEndTwice) {
  ASSERT_EQ(StartEngine(), 0);
  EXPECT_TRUE(lantern::TheEngine().running);
  EXPECT_EQ(StartEngine(), 0) << "already running";
  EXPECT_EQ(lantern::TheEngine().drawTarget, DRAW_TARGET_FRONT_SCREEN);
  EXPECT_EQ(EndEngine(), 0);
  EXPECT_FALSE(lantern::TheEngine().running);
  EXPECT_EQ(EndEngine(), 0) << "not running: does nothing";
  EXPECT_EQ(QueryShaderModel(), -1);
}

TEST_F(Lifecycle, EndReleasesEveryObjectAndOldHandlesStayDead) {
  ASSERT_EQ(StartEngine(), 0);
  auto object = std::make_shared<int>(1);
  std::weak_ptr<int> watch = object;
  EngineHandle h = lantern::TheEngine().handles.Add(lantern::HandleKind::Model, std::move(object));
  EndEngine();
  EXPECT_TRUE(watch.expired());
  ASSERT_EQ(StartEngine(), 0);
  EXPECT_EQ(ReleaseHandle(h), -1);
}

TEST_F(Lifecycle, ReleaseClearsABoundProgram) {
  ASSERT_EQ(StartEngine(), 0);
  lantern::Engine& engine = lantern::TheEngine();
  EngineHandle vp = engine.handles.Add(lantern::HandleKind::VertexProgram, std::make_shared<int>(1));
  engine.boundVertexProgram = vp;
  EXPECT_EQ(ReleaseHandle(vp), 0);
  EXPECT_EQ(engine.boundVertexProgram, 0);
  EXPECT_EQ(ReleaseHandle(vp), -1);
  EXPECT_EQ(ReleaseHandle(-1), -1);
}

TEST_F(Lifecycle, ShaderModelSetting) {
  struct Row { const char* value; int reported; bool logged; };
  const Row rows[] = {{nullptr, 300, false}, {"0", 0, false}, {"200", 200, false},
                      {"300", 300, false}, {"250", 300, true}, {"abc", 300, true}};
  for (const Row& row : rows) {
    lines_.clear();
    if (row.value) setenv("LANTERN_SHADER_MODEL", row.value, 1);
    else unsetenv("LANTERN_SHADER_MODEL");
    ASSERT_EQ(StartEngine(), 0);
    EXPECT_EQ(QueryShaderModel(), row.reported) << (row.value ? row.value : "unset");
    EXPECT_EQ(Logged("LANTERN_SHADER_MODEL"), row.logged) << (row.value ? row.value : "unset");
    EndEngine();
  }
}

TEST_F(Lifecycle, WindowModeIsFixedWhileRunning) {
  EXPECT_EQ(ChangeWindowMode(2), -1);
  EXPECT_EQ(ChangeWindowMode(1), 0);
  ASSERT_EQ(StartEngine(), 0);
  EXPECT_EQ(ChangeWindowMode(0), -1);
  EXPECT_TRUE(lantern::TheEngine().settings.windowed);
}

// Threads of this process now (each is a task of /proc/self/task).
int ThreadsNow() {
  int count = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++count;
  return count;
}

// A drawing thread that cannot be created (a process limit) fails the start
// with a line saying so, and leaves no thread behind. The limit is on the
// user, and root is not held to it, so the start runs in a child that has
// given up root for the nobody user; an alarm ends a child that hangs.
TEST_F(Lifecycle, ADrawingThreadThatCannotStartFailsTheStart) {
  std::fflush(nullptr);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    alarm(20);
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(20);
    // Room for two more threads of this user: the third of the seven asked for fails.
    const rlimit limit{static_cast<rlim_t>(ThreadsNow() + 2), static_cast<rlim_t>(ThreadsNow() + 2)};
    if (setrlimit(RLIMIT_NPROC, &limit) != 0) _exit(21);
    setenv("LANTERN_THREADS", "8", 1);
    if (StartEngine() != -1) _exit(10);
    if (!Logged("StartEngine: device: cannot start drawing thread")) _exit(11);
    if (ThreadsNow() != 1) _exit(12);
    if (lantern::TheEngine().running || lantern::TheEngine().device) _exit(13);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status) << " (14, SIGALRM: the start hung)";
  // 10: the start succeeded, 11: no line, 12: threads left, 13: a room left, 20/21: no limit could be set.
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(PackColor, PacksX8R8G8B8) {
  EXPECT_EQ(PackColor(255, 255, 255), 0x00FFFFFFu);
  EXPECT_EQ(PackColor(0x12, 0x34, 0x56), 0x00123456u);
  EXPECT_EQ(PackColor(256 + 1, -1, 0), 0x0001FF00u);
}

}  // namespace
