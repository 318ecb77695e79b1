// The runtime's monotonic time, which a test can replace with a manual clock.
#pragma once

#include <chrono>

namespace rt {

/// The monotonic clock of every time limit, sleep and interval.
using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
using Duration = Clock::duration;

/// The current time: Clock::now(), or the manual clock's time while one is installed. Every rt
/// time limit, sleep and interval is measured with it.
[[nodiscard]] TimePoint now() noexcept;

/// For tests: while it lives, rt::now() stands still except when advance() moves it, and the
/// timed rt waits (sleeps, intervals, time limits) end by that time alone. Install one before
/// starting the work under test and keep it for the test's whole length; one at a time.
class ManualClock {
 public:
  /// Starts at the current real time.
  ManualClock();
  ~ManualClock();
  ManualClock(const ManualClock&) = delete;
  ManualClock& operator=(const ManualClock&) = delete;

  /// Moves the time forward by `d`; waits whose time has come end within about a millisecond.
  void advance(Duration d) noexcept;
};

namespace detail {
/// True while a ManualClock is installed.
[[nodiscard]] bool manual_clock() noexcept;
}  // namespace detail

}  // namespace rt
