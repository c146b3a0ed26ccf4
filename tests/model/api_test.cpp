// LoadModelFile through the public API: handles, refusals, release.
#include <cstdlib>

#include "engine/engine.h"
#include "lantern.h"
#include "model/model.h"
#include "test_support.h"

namespace {

using namespace modeltest;

class Api : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("LANTERN_HEADLESS", "1", 1);
    setenv("LANTERN_VSYNC", "0", 1);
  }
  void TearDown() override { EndEngine(); }
};

TEST_F(Api, LoadModelFileGivesAModelHandle) {
  if (!CorpusPresent()) GTEST_SKIP() << "shared corpus not found at " << kCorpus;
  EXPECT_EQ(LoadModelFile((kCorpus + "/wanwan_cube.mqo").c_str()), -1) << "the library is not running";
  ASSERT_EQ(StartEngine(), 0);
  EngineHandle handle = LoadModelFile((kCorpus + "/wanwan_cube.mqo").c_str());
  ASSERT_GT(handle, 0);
  auto* model = lantern::TheEngine().handles.Get<lantern::model::Model>(handle, lantern::HandleKind::Model);
  ASSERT_NE(model, nullptr);
  EXPECT_EQ(model->mesh.indices.size(), 36u);
  EXPECT_EQ(ReleaseHandle(handle), 0);
  EXPECT_EQ(lantern::TheEngine().handles.LiveCount(), 0u);
}

TEST_F(Api, FailedLoadsLogOneLineAndLeaveNothing) {
  ASSERT_EQ(StartEngine(), 0);
  LogCapture log;
  std::size_t live = lantern::TheEngine().handles.LiveCount();
  EXPECT_EQ(LoadModelFile((kFixtures + "/no-such-model.mqo").c_str()), -1);
  EXPECT_EQ(LoadModelFile((kFixtures + "/red2x2.png").c_str()), -1);
  EXPECT_EQ(LoadModelFile(kFixtures.c_str()), -1);
  EXPECT_EQ(LoadModelFile(nullptr), -1);
  ASSERT_EQ(log.lines.size(), 4u) << log.All();
  EXPECT_NE(log.lines[0].find("LoadModelFile: " + kFixtures + "/no-such-model.mqo: cannot be opened"), std::string::npos);
  EXPECT_NE(log.lines[1].find("red2x2.png:1: not a Metasequoia document"), std::string::npos);
  EXPECT_NE(log.lines[2].find("is not a regular file"), std::string::npos);
  EXPECT_EQ(lantern::TheEngine().handles.LiveCount(), live);
}

}  // namespace
