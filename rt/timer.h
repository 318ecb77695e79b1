// Sleeping and repeating ticks; an abort of the running task ends both.
#pragma once

#include <optional>

#include "rt/wait.h"

namespace nivra::rt {

/// Sleeps for `d`; true when it slept fully, false when the running task was aborted.
bool sleep_for(Duration d);

/// Sleeps until `t`; true when it slept fully, false when the running task was aborted.
bool sleep_until(TimePoint t);

/// A repeating tick whose first tick comes at once. A tick taken late is not made up: the next
/// one comes a full period after the late one. Usable with rt::select (winning takes the tick).
class Interval final : public Selectable {
 public:
  explicit Interval(Duration period);

  /// Waits for the next tick and takes it; false when the running task was aborted.
  bool tick();

  /// When the next tick is due.
  [[nodiscard]] TimePoint next() const noexcept { return next_; }

  bool ready() override;
  std::optional<TimePoint> ready_at() override { return next_; }
  void attach(detail::Waiter&) override {}
  void detach(detail::Waiter&) override {}
  void consume() override;

 private:
  Duration period_;
  TimePoint next_;
};

}  // namespace nivra::rt
