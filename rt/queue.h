// Message queues with many senders and one receiver, unbounded or bounded. A queue is closed
// for senders once its receiver is gone, and for the receiver once every sender is gone and
// the queued items have been taken.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <utility>

#include "base/result.h"
#include "rt/wait.h"

namespace nivra::rt {

/// Why try_push did not queue its item (the item is dropped).
enum class PushError { full, closed };

namespace detail {

template <typename T>
struct QueueState {
  explicit QueueState(std::size_t cap) : capacity(cap) {}
  std::mutex mutex;
  std::condition_variable_any cv;  // item, room or close
  std::deque<T> items;
  std::size_t capacity;  // 0: unbounded
  std::size_t senders = 1;
  bool receiver = true;
  WaiterList waiters;

  bool has_room() const { return capacity == 0 || items.size() < capacity; }
  void changed() {
    cv.notify_all();
    waiters.signal_all();
  }
};

}  // namespace detail

/// A sending end. Copies count as further senders.
template <typename T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::QueueState<T>> s) : s_(std::move(s)) {}
  Sender(const Sender& o) : s_(o.s_) {
    if (s_) {
      std::lock_guard lock(s_->mutex);
      ++s_->senders;
    }
  }
  Sender(Sender&& o) noexcept = default;
  Sender& operator=(Sender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~Sender() { reset(); }

  /// Gives up this sending end now (the queue closes when it was the last).
  void reset() {
    if (!s_) return;
    {
      std::lock_guard lock(s_->mutex);
      if (--s_->senders == 0) s_->changed();
    }
    s_.reset();
  }

  /// Queues `item` without waiting.
  nivra::Result<nivra::Unit, PushError> try_push(T item) const {
    if (!s_) return nivra::fail(PushError::closed);
    std::lock_guard lock(s_->mutex);
    if (!s_->receiver) return nivra::fail(PushError::closed);
    if (!s_->has_room()) return nivra::fail(PushError::full);
    s_->items.push_back(std::move(item));
    s_->changed();
    return nivra::Unit{};
  }

  /// Queues `item`, waiting for room in a bounded queue. Errors: closed, aborted.
  nivra::Result<nivra::Unit, WaitError> push(T item) const {
    if (!s_) return nivra::fail(WaitError::closed);
    std::unique_lock lock(s_->mutex);
    auto o =
        detail::wait(s_->cv, lock, std::nullopt, [&] { return !s_->receiver || s_->has_room(); });
    if (o == detail::Outcome::aborted) return nivra::fail(WaitError::aborted);
    if (!s_->receiver) return nivra::fail(WaitError::closed);
    s_->items.push_back(std::move(item));
    s_->changed();
    return nivra::Unit{};
  }

  /// True when the receiver is gone.
  [[nodiscard]] bool closed() const {
    if (!s_) return true;
    std::lock_guard lock(s_->mutex);
    return !s_->receiver;
  }

 private:
  std::shared_ptr<detail::QueueState<T>> s_;
};

/// The one receiving end. Usable with rt::select: ready when an item or the close can be
/// taken, then try_pop gives it.
template <typename T>
class Receiver final : public Selectable {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::QueueState<T>> s) : s_(std::move(s)) {}
  Receiver(Receiver&& o) noexcept : Selectable(), s_(std::move(o.s_)) {}
  Receiver& operator=(Receiver&& o) noexcept {
    if (this == &o) return *this;
    Receiver old(std::move(*this));
    s_ = std::move(o.s_);
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() override { reset(); }

  /// Gives up the receiving end now: senders see the queue closed and queued items are dropped.
  void reset() {
    if (!s_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(s_->mutex);
      s_->receiver = false;
      dropped.swap(s_->items);
      s_->changed();
    }
    s_.reset();
  }

  /// Waits for the next item. Errors: closed (every sender gone, nothing queued), aborted.
  nivra::Result<T, WaitError> pop() { return pop_at(std::nullopt); }
  /// As pop, for at most `d`; timeout when it runs out.
  nivra::Result<T, WaitError> pop_for(Duration d) { return pop_at(rt::now() + d); }
  /// As pop, until `t`; timeout when it passes.
  nivra::Result<T, WaitError> pop_until(TimePoint t) { return pop_at(t); }

  /// Takes the next item without waiting. Errors: empty, closed.
  nivra::Result<T, WaitError> try_pop() {
    if (!s_) return nivra::fail(WaitError::closed);
    std::lock_guard lock(s_->mutex);
    return take();
  }

  /// Number of queued items.
  [[nodiscard]] std::size_t size() const {
    if (!s_) return 0;
    std::lock_guard lock(s_->mutex);
    return s_->items.size();
  }

  bool ready() override {
    if (!s_) return true;
    std::lock_guard lock(s_->mutex);
    return !s_->items.empty() || s_->senders == 0;
  }
  void attach(detail::Waiter& w) override {
    if (!s_) return;
    std::lock_guard lock(s_->mutex);
    s_->waiters.add(&w);
  }
  void detach(detail::Waiter& w) override {
    if (!s_) return;
    std::lock_guard lock(s_->mutex);
    s_->waiters.remove(&w);
  }

 private:
  nivra::Result<T, WaitError> take() {
    if (!s_->items.empty()) {
      T item = std::move(s_->items.front());
      s_->items.pop_front();
      s_->changed();
      return item;
    }
    return nivra::fail(s_->senders == 0 ? WaitError::closed : WaitError::empty);
  }

  nivra::Result<T, WaitError> pop_at(std::optional<TimePoint> deadline) {
    if (!s_) return nivra::fail(WaitError::closed);
    std::unique_lock lock(s_->mutex);
    auto o = detail::wait(s_->cv, lock, deadline,
                          [&] { return !s_->items.empty() || s_->senders == 0; });
    if (o == detail::Outcome::aborted) return nivra::fail(WaitError::aborted);
    if (o == detail::Outcome::timeout) return nivra::fail(WaitError::timeout);
    return take();
  }

  std::shared_ptr<detail::QueueState<T>> s_;
};

/// An unbounded queue: its first sender and its receiver.
template <typename T>
[[nodiscard]] std::pair<Sender<T>, Receiver<T>> unbounded() {
  auto s = std::make_shared<detail::QueueState<T>>(0);
  return {Sender<T>(s), Receiver<T>(s)};
}

/// A queue that holds at most `capacity` items (at least 1).
template <typename T>
[[nodiscard]] std::pair<Sender<T>, Receiver<T>> bounded(std::size_t capacity) {
  auto s = std::make_shared<detail::QueueState<T>>(capacity == 0 ? 1 : capacity);
  return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace nivra::rt
