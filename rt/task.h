// Tasks of the runtime: started with rt::spawn, aborted through their handle, joined for their
// result. Every task runs on a worker thread of its own while it lives; workers are reused.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "base/result.h"
#include "rt/wait.h"

namespace nivra::rt {

namespace detail {

/// Hands `job` to an idle worker thread, or to a new one when none is idle.
void submit(std::function<void()> job);

/// The shared state of one running piece of work and its result.
template <typename V>
struct WorkState {
  explicit WorkState(const char* what) : kind(what) {}
  const char* kind;  // "task" or "blocking task", the start of the error texts
  std::stop_source stop;
  std::mutex mutex;
  std::condition_variable_any cv;
  bool done = false;
  std::optional<V> value;
  std::string error;

  std::string cancelled() const { return std::string(kind) + " cancelled"; }

  /// Runs `fn` under `token` and records its outcome.
  template <typename F>
  void run(F& fn, std::stop_token token) {
    std::optional<V> result;
    std::string err;
    if (token.stop_requested()) {
      err = cancelled();
    } else {
      TokenScope scope(std::move(token));
      try {
        if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
          fn();
          result.emplace();
        } else {
          result.emplace(fn());
        }
      } catch (const std::exception& e) {
        err = std::string(kind) + " failed: " + e.what();
      } catch (...) {
        err = std::string(kind) + " failed";
      }
    }
    std::optional<V> dropped;
    {
      std::lock_guard lock(mutex);
      if (err.empty() && stop.stop_requested()) {
        err = cancelled();
        dropped = std::move(result);
      } else {
        value = std::move(result);
      }
      error = std::move(err);
      done = true;
    }
    cv.notify_all();
  }

  /// Waits (abortably) for the outcome; a waiter's abort gives the "cancelled" text.
  nivra::Result<V, std::string> join() {
    std::unique_lock lock(mutex);
    if (wait(cv, lock, std::nullopt, [this] { return done; }) != Outcome::ready)
      return nivra::fail(cancelled());
    if (!error.empty()) return nivra::fail(error);
    if (!value) return nivra::fail(cancelled());  // already joined
    V v = std::move(*value);
    value.reset();
    return v;
  }
};

/// Starts `fn` on a worker; `stoppable` decides whether the work sees an abort.
template <typename V, typename F>
std::shared_ptr<WorkState<V>> start(F&& fn, const char* kind, bool stoppable) {
  auto state = std::make_shared<WorkState<V>>(kind);
  auto holder = std::make_shared<std::optional<std::decay_t<F>>>(std::forward<F>(fn));
  submit([state, holder, stoppable] {
    state->run(**holder, stoppable ? state->stop.get_token() : std::stop_token());
    holder->reset();  // what the work captured goes as soon as it ends
  });
  return state;
}

template <typename R>
using ValueOf = std::conditional_t<std::is_void_v<R>, nivra::Unit, R>;

}  // namespace detail

/// The handle of a started task. Destroying or discarding the handle leaves the task running
/// (it is detached); abort() asks it to stop at its next wait.
template <typename R>
class Task {
 public:
  /// What join() gives: the task's return value, nivra::Unit for a task that returns nothing.
  using Value = detail::ValueOf<R>;

  Task() = default;
  Task(Task&&) noexcept = default;
  Task& operator=(Task&&) noexcept = default;
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task() = default;

  /// True when the handle refers to a task.
  [[nodiscard]] bool valid() const noexcept { return state_ != nullptr; }

  /// Asks the task to stop: its current or next rt wait ends with WaitError::aborted. Work
  /// that does not wait is left to finish; its result is dropped. Does not wait.
  void abort() noexcept {
    if (state_) state_->stop.request_stop();
  }

  /// True once the task's callable has returned (or it was never run after an early abort).
  [[nodiscard]] bool finished() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return state_->done;
  }

  /// Waits for the task to end and gives its value (once); "task cancelled" when it was
  /// aborted before it finished (or this wait was aborted), "task failed: {what}" when an
  /// exception escaped it.
  [[nodiscard]] nivra::Result<Value, std::string> join() {
    if (!state_) return nivra::fail(std::string("task cancelled"));
    return state_->join();
  }

  /// Used by rt::spawn.
  explicit Task(std::shared_ptr<detail::WorkState<Value>> state) : state_(std::move(state)) {}

 private:
  std::shared_ptr<detail::WorkState<Value>> state_;
};

/// Starts `fn` as a task of the runtime. Inside it, every rt wait ends when the task is
/// aborted. An exception escaping `fn` ends the task and is reported by join().
template <typename F>
auto spawn(F&& fn) {
  using R = std::invoke_result_t<std::decay_t<F>&>;
  return Task<R>(detail::start<detail::ValueOf<R>>(std::forward<F>(fn), "task", true));
}

}  // namespace nivra::rt
