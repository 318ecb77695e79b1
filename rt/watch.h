// Watched values: one value that senders publish and receivers read and wait on. Receivers
// see the value closed once every sender is gone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "base/result.h"
#include "rt/wait.h"

namespace nivra::rt {

namespace detail {

template <typename T>
struct WatchState {
  explicit WatchState(T v) : value(std::move(v)) {}
  std::mutex mutex;
  std::condition_variable_any cv;
  T value;
  std::uint64_t version = 0;
  std::size_t senders = 1;
  std::size_t receivers = 1;
  WaiterList waiters;

  void changed() {
    cv.notify_all();
    waiters.signal_all();
  }
};

}  // namespace detail

template <typename T>
class WatchReceiver;

/// The publishing side of a watched value. Copies count as further senders.
template <typename T>
class WatchSender {
 public:
  WatchSender() = default;
  explicit WatchSender(std::shared_ptr<detail::WatchState<T>> s) : s_(std::move(s)) {}
  WatchSender(const WatchSender& o) : s_(o.s_) {
    if (s_) {
      std::lock_guard lock(s_->mutex);
      ++s_->senders;
    }
  }
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~WatchSender() { reset(); }

  /// Gives up this sender now (receivers see the value closed when it was the last).
  void reset() {
    if (!s_) return;
    {
      std::lock_guard lock(s_->mutex);
      if (--s_->senders == 0) s_->changed();
    }
    s_.reset();
  }

  /// Publishes `v` as a change; true when at least one receiver exists to see it.
  bool set(T v) const {
    if (!s_) return false;
    bool seen;
    {
      std::lock_guard lock(s_->mutex);
      std::swap(s_->value, v);  // the old value goes after the lock is released
      ++s_->version;
      seen = s_->receivers > 0;
      s_->changed();
    }
    return seen;
  }

  /// The current value.
  [[nodiscard]] T get() const {
    std::lock_guard lock(s_->mutex);
    return s_->value;
  }

  /// A new receiver that counts the current value as seen.
  [[nodiscard]] WatchReceiver<T> subscribe() const;

  /// Number of receivers alive.
  [[nodiscard]] std::size_t receiver_count() const {
    if (!s_) return 0;
    std::lock_guard lock(s_->mutex);
    return s_->receivers;
  }

 private:
  std::shared_ptr<detail::WatchState<T>> s_;
};

/// A reading side of a watched value. Each copy keeps its own record of the last value seen.
/// Usable with rt::select: ready when there is an unseen change or the value is closed; winning
/// marks the change seen.
template <typename T>
class WatchReceiver final : public Selectable {
 public:
  WatchReceiver() = default;
  WatchReceiver(std::shared_ptr<detail::WatchState<T>> s, std::uint64_t seen)
      : s_(std::move(s)), seen_(seen) {}
  WatchReceiver(const WatchReceiver& o) : Selectable(), s_(o.s_), seen_(o.seen_) {
    if (s_) {
      std::lock_guard lock(s_->mutex);
      ++s_->receivers;
    }
  }
  WatchReceiver(WatchReceiver&& o) noexcept : Selectable(), s_(std::move(o.s_)), seen_(o.seen_) {}
  WatchReceiver& operator=(WatchReceiver o) noexcept {
    std::swap(s_, o.s_);
    std::swap(seen_, o.seen_);
    return *this;
  }
  ~WatchReceiver() override { reset(); }

  /// Gives up this receiver now.
  void reset() {
    if (!s_) return;
    {
      std::lock_guard lock(s_->mutex);
      --s_->receivers;
    }
    s_.reset();
  }

  /// The current value, without marking it seen.
  [[nodiscard]] T get() const {
    std::lock_guard lock(s_->mutex);
    return s_->value;
  }

  /// The current value, marked seen.
  [[nodiscard]] T take() {
    std::lock_guard lock(s_->mutex);
    seen_ = s_->version;
    return s_->value;
  }

  /// True when a change has not been seen yet.
  [[nodiscard]] bool has_changed() const {
    std::lock_guard lock(s_->mutex);
    return s_->version != seen_;
  }

  /// True when every sender is gone.
  [[nodiscard]] bool closed() const {
    std::lock_guard lock(s_->mutex);
    return s_->senders == 0;
  }

  /// Waits for an unseen change and marks it seen. Errors: closed (no sender and no unseen
  /// change), aborted; the timed forms also timeout.
  nivra::Result<nivra::Unit, WaitError> changed() { return changed_at(std::nullopt); }
  nivra::Result<nivra::Unit, WaitError> changed_for(Duration d) {
    return changed_at(rt::now() + d);
  }
  nivra::Result<nivra::Unit, WaitError> changed_until(TimePoint t) { return changed_at(t); }

  /// Waits until `pred(value)` holds, checking the current value at once and then each change;
  /// gives that value, marked seen. Errors: closed (no sender and `pred` false), aborted; the
  /// timed forms also timeout. `pred` runs under the value's lock and must not touch it.
  template <typename Pred>
  nivra::Result<T, WaitError> wait(Pred pred) {
    return wait_at(pred, std::nullopt);
  }
  template <typename Pred>
  nivra::Result<T, WaitError> wait_for(Pred pred, Duration d) {
    return wait_at(pred, rt::now() + d);
  }
  template <typename Pred>
  nivra::Result<T, WaitError> wait_until(Pred pred, TimePoint t) {
    return wait_at(pred, t);
  }

  bool ready() override {
    std::lock_guard lock(s_->mutex);
    return s_->version != seen_ || s_->senders == 0;
  }
  void attach(detail::Waiter& w) override {
    std::lock_guard lock(s_->mutex);
    s_->waiters.add(&w);
  }
  void detach(detail::Waiter& w) override {
    std::lock_guard lock(s_->mutex);
    s_->waiters.remove(&w);
  }
  void consume() override {
    std::lock_guard lock(s_->mutex);
    seen_ = s_->version;
  }

 private:
  template <typename U, typename P>
  friend class When;

  nivra::Result<nivra::Unit, WaitError> changed_at(std::optional<TimePoint> deadline) {
    std::unique_lock lock(s_->mutex);
    auto o = detail::wait(s_->cv, lock, deadline,
                          [&] { return s_->version != seen_ || s_->senders == 0; });
    if (o == detail::Outcome::aborted) return nivra::fail(WaitError::aborted);
    if (o == detail::Outcome::timeout) return nivra::fail(WaitError::timeout);
    if (s_->version == seen_) return nivra::fail(WaitError::closed);
    seen_ = s_->version;
    return nivra::Unit{};
  }

  template <typename Pred>
  nivra::Result<T, WaitError> wait_at(Pred& pred, std::optional<TimePoint> deadline) {
    std::unique_lock lock(s_->mutex);
    bool held = false;
    auto o = detail::wait(s_->cv, lock, deadline, [&] {
      held = static_cast<bool>(pred(std::as_const(s_->value)));
      return held || s_->senders == 0;
    });
    if (o == detail::Outcome::aborted) return nivra::fail(WaitError::aborted);
    if (o == detail::Outcome::timeout) return nivra::fail(WaitError::timeout);
    if (!held) return nivra::fail(WaitError::closed);
    seen_ = s_->version;
    return s_->value;
  }

  std::shared_ptr<detail::WatchState<T>> s_;
  std::uint64_t seen_ = 0;
};

template <typename T>
WatchReceiver<T> WatchSender<T>::subscribe() const {
  std::lock_guard lock(s_->mutex);
  ++s_->receivers;
  return WatchReceiver<T>(s_, s_->version);
}

/// A watched value starting at `initial`: its first sender and first receiver (which counts
/// `initial` as seen).
template <typename T>
[[nodiscard]] std::pair<WatchSender<T>, WatchReceiver<T>> watch(T initial) {
  auto s = std::make_shared<detail::WatchState<T>>(std::move(initial));
  return {WatchSender<T>(s), WatchReceiver<T>(s, 0)};
}

/// A select source over a watched value: ready when `pred(value)` holds or the value is closed
/// (every sender gone). Made by rt::when.
template <typename T, typename Pred>
class When final : public Selectable {
 public:
  When(WatchReceiver<T>& rx, Pred pred) : rx_(rx), pred_(std::move(pred)) {}

  bool ready() override {
    std::lock_guard lock(rx_.s_->mutex);
    return rx_.s_->senders == 0 || static_cast<bool>(pred_(std::as_const(rx_.s_->value)));
  }
  void attach(detail::Waiter& w) override { rx_.attach(w); }
  void detach(detail::Waiter& w) override { rx_.detach(w); }
  void consume() override { rx_.consume(); }

 private:
  WatchReceiver<T>& rx_;
  Pred pred_;
};

/// A select source that is ready once `pred` holds for the value of `rx` (checked at once and
/// on every change) or every sender of it is gone. `pred` runs under the value's lock.
template <typename T, typename Pred>
[[nodiscard]] When<T, Pred> when(WatchReceiver<T>& rx, Pred pred) {
  return When<T, Pred>(rx, std::move(pred));
}

}  // namespace nivra::rt
