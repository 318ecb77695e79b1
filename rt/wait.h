// Common ground of the runtime's waits: the clock, why a wait ends without a result, the
// running task's stop token, and what rt::select needs from a wait source.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string_view>
#include <vector>

#include "rt/clock.h"

namespace nivra::rt {

/// Why a wait (or a try_ call) ended without giving its result.
enum class WaitError {
  closed,   ///< the other side is gone and nothing more will come
  timeout,  ///< the time limit ran out
  aborted,  ///< the running task was aborted
  empty,    ///< nothing ready yet (only from try_ calls)
};

/// Lower-case text of a wait error ("closed", "timed out", "aborted", "empty").
[[nodiscard]] std::string_view to_string(WaitError e) noexcept;

namespace this_task {
/// The stop token of the running task; outside a task, one that never stops.
[[nodiscard]] std::stop_token stop_token() noexcept;
/// True once the running task has been asked to abort.
[[nodiscard]] bool aborted() noexcept;
}  // namespace this_task

namespace detail {

/// Makes `token` the calling thread's task token until destroyed.
class TokenScope {
 public:
  explicit TokenScope(std::stop_token token) noexcept;
  ~TokenScope();
  TokenScope(const TokenScope&) = delete;
  TokenScope& operator=(const TokenScope&) = delete;

 private:
  std::stop_token saved_;
};

/// Outcome of one condition wait.
enum class Outcome { ready, timeout, aborted };

/// Waits on `cv` until `pred` holds, `deadline` passes or the running task is aborted. An abort
/// asked for before the call ends the wait at once, even when `pred` already holds.
template <typename Lock, typename Pred>
Outcome wait(std::condition_variable_any& cv, Lock& lock, std::optional<TimePoint> deadline,
             Pred pred) {
  std::stop_token token = this_task::stop_token();
  if (token.stop_requested()) return Outcome::aborted;
  if (!deadline) return cv.wait(lock, token, pred) ? Outcome::ready : Outcome::aborted;
  if (!manual_clock()) {
    if (cv.wait_until(lock, token, *deadline, pred)) return Outcome::ready;
    return token.stop_requested() ? Outcome::aborted : Outcome::timeout;
  }
  // A manual clock moves without notice: look at it again every millisecond.
  for (;;) {
    if (cv.wait_for(lock, token, std::chrono::milliseconds(1), pred)) return Outcome::ready;
    if (token.stop_requested()) return Outcome::aborted;
    if (now() >= *deadline) return Outcome::timeout;
  }
}

/// A wake-up target shared by the sources of one rt::select.
class Waiter {
 public:
  /// Wakes the select (called under the source's own lock).
  void signal();
  /// Forgets earlier signals.
  void reset();
  /// Waits for a signal, the deadline or an abort.
  Outcome wait(std::optional<TimePoint> deadline);

 private:
  std::mutex mutex_;
  std::condition_variable_any cv_;
  bool signalled_ = false;
};

/// The waiters attached to one source; guarded by that source's lock.
class WaiterList {
 public:
  void add(Waiter* w) { list_.push_back(w); }
  void remove(Waiter* w);
  void signal_all() const;

 private:
  std::vector<Waiter*> list_;
};

}  // namespace detail

/// Something rt::select can wait on. Implemented by queue receivers, watched-value receivers,
/// intervals and the adapters of rt/select.h.
class Selectable {
 public:
  /// True when the source's outcome can be taken without waiting.
  virtual bool ready() = 0;
  /// The time at which the source becomes ready by itself, if any.
  virtual std::optional<TimePoint> ready_at() { return std::nullopt; }
  /// Starts or stops telling `w` about changes.
  virtual void attach(detail::Waiter& w) = 0;
  virtual void detach(detail::Waiter& w) = 0;
  /// Called on the source that won a select.
  virtual void consume() {}

 protected:
  Selectable() = default;
  Selectable(const Selectable&) = default;
  Selectable& operator=(const Selectable&) = default;
  virtual ~Selectable() = default;
};

}  // namespace nivra::rt
