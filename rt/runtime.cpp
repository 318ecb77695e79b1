// The worker threads, the running task's stop token, sleeping, intervals and select.
#include <algorithm>
#include <atomic>
#include <deque>
#include <functional>
#include <random>
#include <thread>

#include "rt/select.h"
#include "rt/task.h"
#include "rt/timer.h"
#include "rt/wait.h"

namespace nivra::rt {

namespace {

thread_local std::stop_token current_token;

std::atomic<bool> manual_on{false};
std::atomic<Clock::rep> manual_ticks{0};

// Worker threads shared by tasks and blocking work. A job keeps its worker for as long as it
// runs, so a job that blocks never holds up another; a worker idle for a while ends.
class Pool {
 public:
  void submit(std::function<void()> job) {
    std::unique_lock lock(mutex_);
    jobs_.push_back(std::move(job));
    if (idle_ >= jobs_.size()) {
      lock.unlock();
      cv_.notify_one();
      return;
    }
    lock.unlock();
    std::thread([this] { work(); }).detach();
  }

 private:
  static constexpr auto kIdleLimit = std::chrono::seconds(10);

  void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      ++idle_;
      bool got = cv_.wait_for(lock, kIdleLimit, [this] { return !jobs_.empty(); });
      --idle_;
      if (!got) return;
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      job = nullptr;  // what the job captured goes before the worker waits again
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::size_t idle_ = 0;
};

Pool& pool() {
  // Never destroyed: detached workers may still wait on it while the program exits.
  static Pool* p = new Pool;
  return *p;
}

std::minstd_rand& rng() {
  thread_local std::minstd_rand r{std::random_device{}()};
  return r;
}

}  // namespace

TimePoint now() noexcept {
  if (manual_on.load(std::memory_order_acquire))
    return TimePoint(Duration(manual_ticks.load(std::memory_order_acquire)));
  return Clock::now();
}

namespace detail {
bool manual_clock() noexcept { return manual_on.load(std::memory_order_acquire); }

bool install_manual_time(TimePoint at) noexcept {
  manual_ticks.store(at.time_since_epoch().count(), std::memory_order_release);
  return !manual_on.exchange(true, std::memory_order_acq_rel);
}

void advance_manual_time(Duration d) noexcept {
  manual_ticks.fetch_add(d.count(), std::memory_order_acq_rel);
}

void remove_manual_time() noexcept { manual_on.store(false, std::memory_order_release); }
}  // namespace detail

std::string_view to_string(WaitError e) noexcept {
  switch (e) {
    case WaitError::closed:
      return "closed";
    case WaitError::timeout:
      return "timed out";
    case WaitError::aborted:
      return "aborted";
    case WaitError::empty:
      return "empty";
  }
  return "unknown";
}

namespace this_task {
std::stop_token stop_token() noexcept { return current_token; }
bool aborted() noexcept { return current_token.stop_requested(); }
}  // namespace this_task

namespace detail {

TokenScope::TokenScope(std::stop_token token) noexcept
    : saved_(std::exchange(current_token, std::move(token))) {}
TokenScope::~TokenScope() { current_token = std::move(saved_); }

void submit(std::function<void()> job) { pool().submit(std::move(job)); }

void Waiter::signal() {
  {
    std::lock_guard lock(mutex_);
    signalled_ = true;
  }
  cv_.notify_all();
}

void Waiter::reset() {
  std::lock_guard lock(mutex_);
  signalled_ = false;
}

Outcome Waiter::wait(std::optional<TimePoint> deadline) {
  std::unique_lock lock(mutex_);
  return detail::wait(cv_, lock, deadline, [this] { return signalled_; });
}

void WaiterList::remove(Waiter* w) {
  auto it = std::find(list_.begin(), list_.end(), w);
  if (it != list_.end()) list_.erase(it);
}

void WaiterList::signal_all() const {
  for (Waiter* w : list_) w->signal();
}

nivra::Result<std::size_t, WaitError> select(std::span<Selectable* const> sources,
                                             std::optional<TimePoint> deadline) {
  Waiter waiter;
  for (Selectable* s : sources) s->attach(waiter);
  struct Detach {
    std::span<Selectable* const> sources;
    Waiter& waiter;
    ~Detach() {
      for (Selectable* s : sources) s->detach(waiter);
    }
  } detach{sources, waiter};

  std::vector<std::size_t> order(sources.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  for (;;) {
    if (this_task::aborted()) return nivra::fail(WaitError::aborted);
    // Forget earlier signals before looking, so that a change made while looking wakes the
    // wait below.
    waiter.reset();
    std::shuffle(order.begin(), order.end(), rng());
    std::optional<TimePoint> until = deadline;
    for (std::size_t i : order) {
      if (sources[i]->ready()) {
        sources[i]->consume();
        return i;
      }
      if (auto at = sources[i]->ready_at(); at && (!until || *at < *until)) until = at;
    }
    if (deadline && rt::now() >= *deadline) return nivra::fail(WaitError::timeout);
    if (waiter.wait(until) == Outcome::aborted) return nivra::fail(WaitError::aborted);
  }
}

}  // namespace detail

bool sleep_until(TimePoint t) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  return detail::wait(cv, lock, t, [] { return false; }) == detail::Outcome::timeout;
}

bool sleep_for(Duration d) { return sleep_until(rt::now() + d); }

Interval::Interval(Duration period) : period_(period), next_(rt::now()) {}

bool Interval::ready() { return rt::now() >= next_; }

void Interval::consume() {
  // A tick taken more than a moment late moves the schedule: the next comes a full period on.
  constexpr auto kLate = std::chrono::milliseconds(5);
  TimePoint now = rt::now();
  next_ = now > next_ + kLate ? now + period_ : next_ + period_;
}

bool Interval::tick() {
  if (!sleep_until(next_)) return false;
  consume();
  return true;
}

}  // namespace nivra::rt
