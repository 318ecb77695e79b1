// The runtime's monotonic time, which a test can replace with a manual clock
// (rt/testing/manual_clock.h).
#pragma once

#include <chrono>

namespace nivra::rt {

/// The monotonic clock of every time limit, sleep and interval.
using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
using Duration = Clock::duration;

/// The current time: Clock::now(), or the manual clock's time while one is installed. Every rt
/// time limit, sleep and interval is measured with it.
[[nodiscard]] TimePoint now() noexcept;

namespace detail {
/// True while a manual time is installed (rt/testing/manual_clock.h).
[[nodiscard]] bool manual_clock() noexcept;
/// The manual time's seam, used only by rt::ManualClock: installs a manual time standing at
/// `at` (false when one was installed already), moves it forward, removes it.
[[nodiscard]] bool install_manual_time(TimePoint at) noexcept;
void advance_manual_time(Duration d) noexcept;
void remove_manual_time() noexcept;
}  // namespace detail

}  // namespace nivra::rt
