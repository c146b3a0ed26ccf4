// PackColor and PrintText through the library, on the headless backend: the
// font choice at start, the drawing target, the refusals. That text on the
// front screen shows at once is checked in a real window (tests/e2e/notice_*).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/engine.h"
#include "lantern.h"
#include "log/log.h"
#include "text/text.h"
#include "text_fixtures.h"

namespace {

using lantern_test::InkBox;
using lantern_test::kNotice;

class TextApi : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("LANTERN_HEADLESS", "1", 1);
    setenv("LANTERN_VSYNC", "0", 1);
    lantern::log::SetSink([this](std::string_view line) { lines_.emplace_back(line); });
  }
  void TearDown() override {
    EndEngine();
    lantern::log::SetSink(nullptr);
    unsetenv("LANTERN_FONT");
    unsetenv("FONTCONFIG_FILE");
  }
  // The line containing every part, or "" when there is none.
  std::string Line(const std::vector<std::string>& parts) const {
    for (const std::string& line : lines_) {
      bool all = true;
      for (const std::string& part : parts) all = all && line.find(part) != std::string::npos;
      if (all) return line;
    }
    return "";
  }
  std::string AllLines() const {
    std::string all;
    for (const std::string& line : lines_) all += line + "\n";
    return all;
  }
  static bool IpaGothicIsDefault() {
    return lantern::text::FindFont(lantern::text::kDefaultFontPattern).family == "IPAGothic";
  }
  std::vector<std::string> lines_;
};

TEST(PackColor, PacksX8R8G8B8TakingEachChannelModulo256) {
  EXPECT_EQ(PackColor(255, 255, 255), 0x00FFFFFFu);
  EXPECT_EQ(PackColor(0x12, 0x34, 0x56), 0x00123456u);
  EXPECT_EQ(PackColor(256, -1, 0x1FF), 0x0000FFFFu);
}

TEST_F(TextApi, RefusesWhenNotRunningOrTextIsNull) {
  EXPECT_EQ(PrintText(0, 0, "a", 0xFFFFFF, 0), -1);
  EXPECT_NE(Line({"PrintText", "not running"}), "") << AllLines();
  ASSERT_EQ(StartEngine(), 0);
  EXPECT_EQ(PrintText(0, 0, nullptr, 0xFFFFFF, 0), -1);
  EXPECT_NE(Line({"PrintText", "null"}), "") << AllLines();
}

TEST_F(TextApi, DrawsTheNoticeOnTheCurrentTarget) {
  if (!IpaGothicIsDefault()) GTEST_SKIP() << "IPAGothic is not installed (fonts-ipafont-gothic)";
  ASSERT_EQ(StartEngine(), 0);
  lantern::Engine& engine = lantern::TheEngine();
  ASSERT_EQ(PrintText(0, 0, kNotice, PackColor(255, 255, 255), 0), 0);
  const lantern_test::Ink front = InkBox(engine.frontScreen.pixels, 640, 480);
  EXPECT_LE(front.x0, 3);
  EXPECT_LE(front.y0, 3);
  EXPECT_GE(front.Width(), 455);
  EXPECT_LE(front.x1, 464);
  EXPECT_LE(front.y1, 17);
  EXPECT_EQ(InkBox(engine.backBuffer.pixels, 640, 480).Width(), 0) << "the back buffer is not the target";

  // On the back buffer, the front screen stays as it was.
  const std::vector<uint32_t> frontBefore = engine.frontScreen.pixels;
  engine.drawTarget = DRAW_TARGET_BACK_BUFFER;
  ASSERT_EQ(PrintText(600, 470, kNotice, PackColor(255, 0, 0), 0), 0);
  const lantern_test::Ink back = InkBox(engine.backBuffer.pixels, 640, 480);
  EXPECT_EQ(back.x0, 600 + front.x0);
  EXPECT_EQ(back.x1, 640) << "clipped at the right edge";
  EXPECT_EQ(back.y1, 480) << "clipped at the bottom edge";
  EXPECT_TRUE(engine.frontScreen.pixels == frontBefore);
}

// Which font StartEngine opens, and what it logs; a bad choice never fails it.
TEST_F(TextApi, FontChoiceAtStart) {
  if (!IpaGothicIsDefault()) GTEST_SKIP() << "IPAGothic is not installed (fonts-ipafont-gothic)";
  struct Case {
    const char* name;
    const char* fontEnv;  // nullptr: unset
    std::vector<std::string> infoParts;
    std::vector<std::string> errorParts;  // empty: no font error expected
    std::string family;
  };
  const char* dejavu = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
  const Case cases[] = {
      {"fontconfig default", nullptr, {"StartEngine: font: using IPAGothic", "16 pixels"}, {}, "IPAGothic"},
      {"LANTERN_FONT without Japanese", dejavu, {"StartEngine: font: using DejaVu Sans", dejavu},
       {std::string("StartEngine: ") + dejavu, "lacks Japanese glyphs"}, "DejaVu Sans"},
      {"LANTERN_FONT missing", "/nonexistent/font.ttf", {"StartEngine: font: using IPAGothic"},
       {"StartEngine: /nonexistent/font.ttf: LANTERN_FONT:", "using fontconfig's choice"}, "IPAGothic"},
      {"LANTERN_FONT not a font", "/etc/hostname", {"StartEngine: font: using IPAGothic"},
       {"StartEngine: /etc/hostname: LANTERN_FONT:"}, "IPAGothic"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.fontEnv == dejavu && access(dejavu, R_OK) != 0) continue;  // a font of the test machines
    lines_.clear();
    if (c.fontEnv != nullptr) setenv("LANTERN_FONT", c.fontEnv, 1);
    else unsetenv("LANTERN_FONT");
    ASSERT_EQ(StartEngine(), 0);
    EXPECT_NE(Line(c.infoParts), "") << AllLines();
    if (c.errorParts.empty()) {
      EXPECT_EQ(Line({"lacks"}), "") << AllLines();
    } else {
      EXPECT_NE(Line(c.errorParts), "") << AllLines();
    }
    ASSERT_TRUE(lantern::TheEngine().font != nullptr);
    EXPECT_EQ(lantern::TheEngine().font->FamilyName(), c.family);
    EXPECT_EQ(PrintText(0, 0, kNotice, 0xFFFFFF, 0), 0);
    EXPECT_GT(InkBox(lantern::TheEngine().frontScreen.pixels, 640, 480).Width(), 400);
    EndEngine();
  }
}

// A FIFO named by LANTERN_FONT is refused without opening it for reading:
// that would wait for a writer. The writer here gives up after 3 s, so a
// start that waited for it shows as a slow start, not a hung test.
TEST_F(TextApi, AFifoAsTheFontDoesNotBlockTheStart) {
  const std::string fifo = ::testing::TempDir() + "lantern-font-fifo-" + std::to_string(getpid());
  ::unlink(fifo.c_str());
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::atomic<bool> started{false};
  std::thread writer([&] {
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (!started && std::chrono::steady_clock::now() < giveUp) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);  // frees a reader stuck in open()
    if (fd >= 0) ::close(fd);
  });
  setenv("LANTERN_FONT", fifo.c_str(), 1);
  const auto before = std::chrono::steady_clock::now();
  const int result = StartEngine();
  const auto took = std::chrono::steady_clock::now() - before;
  started = true;
  writer.join();
  unsetenv("LANTERN_FONT");
  ::unlink(fifo.c_str());
  EXPECT_EQ(result, 0);
  EXPECT_LT(took, std::chrono::seconds(2)) << "StartEngine waited on the FIFO";
  EXPECT_NE(Line({"StartEngine: " + fifo + ": LANTERN_FONT: not a regular file", "using fontconfig's choice"}), "")
      << AllLines();
}

// No font at all: StartEngine still succeeds, says so, and text draws as boxes.
TEST_F(TextApi, NoFontStillStartsAndDrawsBoxes) {
  const std::string config = ::testing::TempDir() + "lantern-no-fonts.conf";
  FILE* f = std::fopen(config.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs("<?xml version=\"1.0\"?>\n<fontconfig></fontconfig>\n", f);
  std::fclose(f);
  setenv("FONTCONFIG_FILE", config.c_str(), 1);  // a configuration without any font folder

  ASSERT_EQ(StartEngine(), 0);
  EXPECT_NE(Line({"StartEngine: font: fontconfig found no font", "draws as boxes"}), "") << AllLines();
  ASSERT_TRUE(lantern::TheEngine().font != nullptr);
  EXPECT_FALSE(lantern::TheEngine().font->HasFace());
  ASSERT_EQ(PrintText(0, 0, kNotice, 0xFFFFFF, 0), 0);
  const lantern_test::Ink ink = InkBox(lantern::TheEngine().frontScreen.pixels, 640, 480);
  EXPECT_EQ(ink.x0, 1) << "the first box's left side";
  EXPECT_EQ(ink.x1, 29 * 16 - 1) << "the last box's right side";
}

}  // namespace
