// window/pacer.h — waits for the next refresh on an absolute-deadline timeline.
//
// Used where the renderer cannot wait for a real vertical refresh (Xvfb and
// the headless twin report 0 Hz; SDL's own stand-in sleeps whole
// milliseconds and runs at about 63 fps). Deadlines are absolute, so sleep
// overshoot does not add up; a frame later than one whole period starts a new
// timeline instead of hurrying to catch up.
#ifndef LANTERN_WINDOW_PACER_H
#define LANTERN_WINDOW_PACER_H

#include <cstdint>

namespace lantern::window {

class Pacer {
 public:
  explicit Pacer(double refreshHz);

  // Sleeps until the next deadline, then moves it one period on.
  void Wait();

  // Starts a new timeline from now (after a pause).
  void Restart();

  int64_t PeriodNs() const { return periodNs_; }

 private:
  int64_t periodNs_;
  int64_t deadlineNs_ = 0;  // 0: not started
};

// CLOCK_MONOTONIC in nanoseconds.
int64_t MonotonicNs();

}  // namespace lantern::window

#endif  // LANTERN_WINDOW_PACER_H
