// window/pacer.cpp — clock_nanosleep on CLOCK_MONOTONIC with TIMER_ABSTIME.
#include "window/pacer.h"

#include <cerrno>
#include <ctime>

namespace lantern::window {

int64_t MonotonicNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

Pacer::Pacer(double refreshHz) {
  if (!(refreshHz >= 1.0 && refreshHz <= 1000.0)) refreshHz = 60.0;
  periodNs_ = static_cast<int64_t>(1e9 / refreshHz + 0.5);
}

void Pacer::Restart() { deadlineNs_ = 0; }

void Pacer::Wait() {
  const int64_t now = MonotonicNs();
  if (deadlineNs_ == 0 || now - deadlineNs_ > periodNs_) {
    // First frame, or more than a whole period late: begin a new timeline.
    deadlineNs_ = now + periodNs_;
  }
  timespec until{};
  until.tv_sec = static_cast<time_t>(deadlineNs_ / 1000000000);
  until.tv_nsec = static_cast<long>(deadlineNs_ % 1000000000);
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
  }
  deadlineNs_ += periodNs_;
}

}  // namespace lantern::window
