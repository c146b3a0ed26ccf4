// What the tests of the game-facing operations share: a headless library
// with its log captured, small models written to a scratch folder, and the
// pixels of the current drawing target.
#ifndef LANTERN_TESTS_API_SUPPORT_H
#define LANTERN_TESTS_API_SUPPORT_H

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "device/device.h"
#include "engine/engine.h"
#include "lantern.h"
#include "log/log.h"

namespace apitest {

struct Rgb {
  int r = 0, g = 0, b = 0;
};

inline std::ostream& operator<<(std::ostream& os, Rgb c) {
  return os << "(" << c.r << ", " << c.g << ", " << c.b << ")";
}

// Each channel within `tolerance` of the expected one.
inline ::testing::AssertionResult Near(Rgb actual, Rgb expected, int tolerance = 1) {
  if (std::abs(actual.r - expected.r) <= tolerance && std::abs(actual.g - expected.g) <= tolerance &&
      std::abs(actual.b - expected.b) <= tolerance) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << actual << " is not within " << tolerance << " of " << expected;
}

// A material line of a Metasequoia document.
inline std::string Material(const std::string& name, float r, float g, float b, float a, float dif, float emi) {
  char line[256];
  std::snprintf(line, sizeof line, "\t\"%s\" col(%g %g %g %g) dif(%g) amb(0) emi(%g) spc(0) power(0)\r\n",
                name.c_str(), r, g, b, a, dif, emi);
  return line;
}

// One rectangle facing the default camera (world x0..x1, y0..y1 at depth z),
// one object per rectangle, each with its own material in this order.
struct Rect {
  float x0, y0, x1, y1, z;
  std::string material;  // a Material() line
};

inline std::string Document(const std::vector<Rect>& rects) {
  std::string doc = "Metasequoia Document\r\nFormat Text Ver 1.1\r\n\r\nMaterial " + std::to_string(rects.size()) +
                    " {\r\n";
  for (const Rect& r : rects) doc += r.material;
  doc += "}\r\n";
  for (std::size_t i = 0; i < rects.size(); ++i) {
    const Rect& r = rects[i];
    const float z = -r.z;  // the file is right-handed
    char body[768];
    // Clockwise on screen: top-left, top-right, bottom-right, bottom-left.
    std::snprintf(body, sizeof body,
                  "Object \"r%zu\" {\r\n\tvertex 4 {\r\n\t\t%g %g %g\r\n\t\t%g %g %g\r\n\t\t%g %g %g\r\n\t\t%g %g %g\r\n"
                  "\t}\r\n\tface 1 {\r\n\t\t4 V(0 1 2 3) M(%zu)\r\n\t}\r\n}\r\n",
                  i, r.x0, r.y1, z, r.x1, r.y1, z, r.x1, r.y0, z, r.x0, r.y0, z, i);
    doc += body;
  }
  return doc + "Eof\r\n";
}

class ApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("LANTERN_HEADLESS", "1", 1);
    setenv("LANTERN_VSYNC", "0", 1);
    dir = std::filesystem::temp_directory_path() /
          ("lantern-api-" + std::to_string(getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir);
    ASSERT_EQ(StartEngine(), 0);
    lantern::log::SetSink([this](std::string_view line) { lines.emplace_back(line); });
    ASSERT_EQ(SetDrawTarget(DRAW_TARGET_BACK_BUFFER), 0);
  }
  void TearDown() override {
    lantern::log::SetSink(nullptr);
    EndEngine();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }

  std::string Write(const std::string& name, const std::string& text) {
    const std::string path = (dir / name).string();
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  EngineHandle LoadRects(const std::string& name, const std::vector<Rect>& rects) {
    return LoadModelFile(Write(name, Document(rects)).c_str());
  }

  // The target's pixel as presenting or saving it would show it (a clear left
  // for the next draw done first).
  Rgb Pixel(int x, int y) const {
    if (lantern::TheEngine().device) lantern::TheEngine().device->FinishClear();
    const lantern::Surface& s = lantern::TheEngine().CurrentTarget();
    const uint32_t p = s.pixels[static_cast<std::size_t>(y) * s.width + x];
    return {static_cast<int>((p >> 16) & 0xFF), static_cast<int>((p >> 8) & 0xFF), static_cast<int>(p & 0xFF)};
  }

  std::string Log() const {
    std::string all;
    for (const std::string& l : lines) all += l + "\n";
    return all;
  }

  std::filesystem::path dir;
  std::vector<std::string> lines;
};

// Expects `result` to be -1 with exactly one new log line containing `text`.
#define EXPECT_REFUSED(call, text)                                                     \
  do {                                                                                 \
    const std::size_t before_ = lines.size();                                          \
    EXPECT_EQ((call), -1) << #call;                                                    \
    EXPECT_EQ(lines.size(), before_ + 1) << #call << "\n" << Log();                    \
    if (lines.size() == before_ + 1) {                                                 \
      EXPECT_NE(lines.back().find(text), std::string::npos) << #call << "\n" << Log(); \
    }                                                                                  \
  } while (0)

}  // namespace apitest

#endif  // LANTERN_TESTS_API_SUPPORT_H
