#include "rt/testing/manual_clock.h"

#include <cassert>

namespace nivra::rt {

ManualClock::ManualClock() {
  [[maybe_unused]] bool first = detail::install_manual_time(Clock::now());
  assert(first && "one ManualClock at a time");
}

ManualClock::~ManualClock() { detail::remove_manual_time(); }

void ManualClock::advance(Duration d) noexcept { detail::advance_manual_time(d); }

}  // namespace nivra::rt
