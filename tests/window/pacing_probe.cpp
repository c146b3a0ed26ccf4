// tests/window/pacing_probe.cpp — measures presentation pacing through the
// public API: the interval between successive PresentFrame returns over a
// number of frames (default 300). Run by tools/measure-pacing.sh; a
// measurement for people, not a test.
//   lantern-pacing-probe [FRAMES]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "lantern.h"

int main(int argc, char** argv) {
  const int frames = argc > 1 ? std::atoi(argv[1]) : 300;
  if (frames < 2 || frames > 100000) {
    std::fprintf(stderr, "usage: %s [FRAMES from 2 to 100000]\n", argv[0]);
    return 2;
  }
  ChangeWindowMode(1);
  if (StartEngine() != 0) {
    std::fprintf(stderr, "StartEngine failed; see Log.txt\n");
    return 1;
  }
  using Clock = std::chrono::steady_clock;
  std::vector<double> intervalsMs;
  intervalsMs.reserve(static_cast<std::size_t>(frames));
  // One frame to settle on the timeline, then `frames` measured intervals.
  PumpMessages();
  PresentFrame();
  Clock::time_point last = Clock::now();
  const Clock::time_point start = last;
  for (int i = 0; i < frames && PumpMessages() == 0; ++i) {
    PresentFrame();
    const Clock::time_point now = Clock::now();
    intervalsMs.push_back(std::chrono::duration<double, std::milli>(now - last).count());
    last = now;
  }
  const double totalS = std::chrono::duration<double>(last - start).count();
  EndEngine();
  if (intervalsMs.empty()) return 1;
  std::vector<double> sorted = intervalsMs;
  std::sort(sorted.begin(), sorted.end());
  auto at = [&](double q) { return sorted[static_cast<std::size_t>(q * static_cast<double>(sorted.size() - 1))]; };
  std::printf("frames %zu  total %.4f s  median %.3f ms  p1 %.3f ms  p99 %.3f ms  min %.3f ms  max %.3f ms\n",
              sorted.size(), totalS, at(0.5), at(0.01), at(0.99), sorted.front(), sorted.back());
  return 0;
}
