// A one-shot answer: one value travels once from a sender to a receiver.
//
// The sender half is usually handed to a completion handler of a lower layer. Copies of the
// sender share one slot; the first send fills it and later sends are ignored. When the last
// copy goes without sending, the receiver's wait ends at once with WaitError::closed rather
// than running to its limit. Keep no copy of the sender beside the handler: move it in.
//
//   auto [tx, rx] = rt::oneshot<int>();
//   lower_layer.start([tx = std::move(tx)](int v) { tx.send(v); });
//   auto v = rx.wait_for(3s);  // the value, or closed / timeout / aborted
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <utility>

#include "base/result.h"
#include "rt/wait.h"

namespace nivra::rt {

namespace detail {

template <typename T>
struct OneshotState {
  std::mutex mutex;
  std::condition_variable_any cv;
  std::optional<T> value;
  bool closed = false;  // every sender is gone
  bool taken = false;   // the receiver took the value
};

// Shared by every copy of one sender; closes the slot when the last copy goes.
template <typename T>
struct OneshotSenderCore {
  explicit OneshotSenderCore(std::shared_ptr<OneshotState<T>> s) : state(std::move(s)) {}
  OneshotSenderCore(const OneshotSenderCore&) = delete;
  OneshotSenderCore& operator=(const OneshotSenderCore&) = delete;
  ~OneshotSenderCore() {
    {
      std::lock_guard lock(state->mutex);
      state->closed = true;
    }
    state->cv.notify_all();
  }
  std::shared_ptr<OneshotState<T>> state;
};

}  // namespace detail

template <typename T>
class OneshotSender {
 public:
  OneshotSender() = default;
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> s)
      : core_(std::make_shared<detail::OneshotSenderCore<T>>(std::move(s))) {}

  /// Fills the slot; false when it was already filled, or the receiver is gone.
  bool send(T value) const {
    if (!core_) return false;
    auto& s = *core_->state;
    {
      std::lock_guard lock(s.mutex);
      if (s.value || s.taken) return false;
      s.value.emplace(std::move(value));
    }
    s.cv.notify_all();
    return true;
  }

  /// Gives up this copy now (the slot closes when it was the last).
  void reset() { core_.reset(); }

 private:
  std::shared_ptr<detail::OneshotSenderCore<T>> core_;
};

template <typename T>
class OneshotReceiver {
 public:
  OneshotReceiver() = default;
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> s) : s_(std::move(s)) {}
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&&) noexcept = default;
  OneshotReceiver(const OneshotReceiver&) = delete;
  OneshotReceiver& operator=(const OneshotReceiver&) = delete;
  ~OneshotReceiver() {
    if (!s_) return;
    std::lock_guard lock(s_->mutex);
    s_->taken = true;  // later sends see that nobody listens
  }

  /// Waits for the value until `deadline` (none: without a limit). Ends with closed once every
  /// sender went without sending, with aborted when the running task is aborted.
  nivra::Result<T, WaitError> wait(std::optional<TimePoint> deadline = std::nullopt) {
    if (!s_) return nivra::fail(WaitError::closed);
    std::unique_lock lock(s_->mutex);
    if (s_->taken) return nivra::fail(WaitError::closed);
    auto outcome = detail::wait(s_->cv, lock, deadline, [&] { return s_->value || s_->closed; });
    if (outcome == detail::Outcome::aborted) return nivra::fail(WaitError::aborted);
    if (s_->value) return take(lock);
    return nivra::fail(outcome == detail::Outcome::timeout ? WaitError::timeout
                                                           : WaitError::closed);
  }

  template <typename Rep, typename Period>
  nivra::Result<T, WaitError> wait_for(std::chrono::duration<Rep, Period> limit) {
    return wait(now() + std::chrono::duration_cast<Duration>(limit));
  }

  /// The value when it is there; empty or closed otherwise.
  nivra::Result<T, WaitError> try_take() {
    if (!s_) return nivra::fail(WaitError::closed);
    std::unique_lock lock(s_->mutex);
    if (s_->value && !s_->taken) return take(lock);
    return nivra::fail(s_->closed || s_->taken ? WaitError::closed : WaitError::empty);
  }

 private:
  nivra::Result<T, WaitError> take(std::unique_lock<std::mutex>&) {
    s_->taken = true;
    T v = std::move(*s_->value);
    s_->value.reset();
    return v;
  }

  std::shared_ptr<detail::OneshotState<T>> s_;
};

/// A new one-shot slot: its sender and its receiver.
template <typename T>
[[nodiscard]] std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto s = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(s), OneshotReceiver<T>(s)};
}

}  // namespace nivra::rt
