// Waiting for the first of several sources: queue receivers, watched values (rt::when),
// intervals, stop tokens (rt::OnStop). Each round looks at the sources in a new random order,
// so that sources that are ready together each win in turn.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <stop_token>
#include <type_traits>

#include "base/result.h"
#include "rt/wait.h"

namespace nivra::rt {

namespace detail {
nivra::Result<std::size_t, WaitError> select(std::span<Selectable* const> sources,
                                             std::optional<TimePoint> deadline);
}  // namespace detail

/// Waits until one of `sources` is ready and gives its position (0 for the first). The winner
/// alone is consumed (an interval's tick taken, a watched change marked seen); a queue's item
/// is then taken with try_pop. Error: aborted.
template <typename... S>
requires(std::is_base_of_v<Selectable, std::remove_cvref_t<S>>&&...)
    nivra::Result<std::size_t, WaitError> select(S&&... sources) {
  const std::array<Selectable*, sizeof...(S)> list{&sources...};
  return detail::select(list, std::nullopt);
}

/// As select, until `deadline`; timeout when it passes first.
template <typename... S>
requires(std::is_base_of_v<Selectable, std::remove_cvref_t<S>>&&...)
    nivra::Result<std::size_t, WaitError> select_until(TimePoint deadline, S&&... sources) {
  const std::array<Selectable*, sizeof...(S)> list{&sources...};
  return detail::select(list, deadline);
}

/// As select, for at most `d`; timeout when it runs out first.
template <typename... S>
requires(std::is_base_of_v<Selectable, std::remove_cvref_t<S>>&&...)
    nivra::Result<std::size_t, WaitError> select_for(Duration d, S&&... sources) {
  return select_until(rt::now() + d, std::forward<S>(sources)...);
}

/// A select source that is ready once `token` has been asked to stop (a stop flag of its own,
/// apart from the running task's abort).
class OnStop final : public Selectable {
 public:
  explicit OnStop(std::stop_token token) : token_(std::move(token)) {}

  bool ready() override { return token_.stop_requested(); }
  void attach(detail::Waiter& w) override { callback_.emplace(token_, Wake{&w}); }
  void detach(detail::Waiter&) override { callback_.reset(); }

 private:
  struct Wake {
    detail::Waiter* w;
    void operator()() const { w->signal(); }
  };
  std::stop_token token_;
  std::optional<std::stop_callback<Wake>> callback_;
};

}  // namespace nivra::rt
