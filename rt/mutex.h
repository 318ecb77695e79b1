// An async lock: a mutual-exclusion lock over a value that may be held across other rt waits
// and released from any thread.
#pragma once

#include <utility>

#include "base/result.h"
#include "rt/wait.h"

namespace nivra::rt {

/// A lock over a `T` (nothing by default). Waiting for it ends when the running task is
/// aborted.
template <typename T = nivra::Unit>
class Mutex {
 public:
  /// Holds the lock until destroyed or unlock(); empty when the lock was not taken.
  class [[nodiscard]] Guard {
   public:
    Guard() = default;
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        unlock();
        m_ = std::exchange(o.m_, nullptr);
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { unlock(); }

    /// True when the lock is held.
    explicit operator bool() const noexcept { return m_ != nullptr; }
    T& operator*() const noexcept { return m_->value_; }
    T* operator->() const noexcept { return &m_->value_; }

    /// Gives the lock back now.
    void unlock() {
      if (m_) std::exchange(m_, nullptr)->release();
    }

   private:
    friend class Mutex;
    explicit Guard(Mutex* m) : m_(m) {}
    Mutex* m_ = nullptr;
  };

  Mutex() = default;
  explicit Mutex(T value) : value_(std::move(value)) {}
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  /// Waits for the lock; an empty guard when the running task was aborted.
  Guard lock() { return lock_at(std::nullopt); }
  /// As lock, for at most `d`; an empty guard when it runs out.
  Guard lock_for(Duration d) { return lock_at(rt::now() + d); }

  /// Takes the lock when it is free; an empty guard otherwise.
  Guard try_lock() {
    std::lock_guard lock(mutex_);
    if (locked_) return Guard();
    locked_ = true;
    return Guard(this);
  }

 private:
  Guard lock_at(std::optional<TimePoint> deadline) {
    std::unique_lock lock(mutex_);
    if (detail::wait(cv_, lock, deadline, [this] { return !locked_; }) != detail::Outcome::ready)
      return Guard();
    locked_ = true;
    return Guard(this);
  }

  void release() {
    {
      std::lock_guard lock(mutex_);
      locked_ = false;
    }
    cv_.notify_all();  // a woken waiter may be leaving on an abort
  }

  std::mutex mutex_;
  std::condition_variable_any cv_;
  bool locked_ = false;
  T value_{};
};

}  // namespace nivra::rt
