// A clock that tests move by hand.
#pragma once

#include "rt/clock.h"

namespace nivra::rt {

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

}  // namespace nivra::rt
