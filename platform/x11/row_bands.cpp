#include "platform/x11/row_bands.h"

namespace nivra::platform::x11 {

Bands::~Bands() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  start_.notify_all();
  for (auto& t : threads_) t.join();
}

bool Bands::ready() {
  if (!threads_.empty()) return true;
  const unsigned cores = std::thread::hardware_concurrency();
  if (cores != 0 && cores < 2) return false;
  for (int i = 1; i < kBands; ++i) threads_.emplace_back([this, i] { work(i); });
  return true;
}

void Bands::run(const std::function<void(int)>& job, int n) {
  {
    std::lock_guard lock(mutex_);
    job_ = &job;
    count_ = n;
    pending_ = n - 1;
    ++generation_;
  }
  start_.notify_all();
  job(0);
  std::unique_lock lock(mutex_);
  done_.wait(lock, [&] { return pending_ == 0; });
  job_ = nullptr;
}

void Bands::work(int index) {
  uint64_t seen = 0;
  for (;;) {
    const std::function<void(int)>* job = nullptr;
    {
      std::unique_lock lock(mutex_);
      start_.wait(lock, [&] { return stop_ || generation_ != seen; });
      if (stop_) return;
      seen = generation_;
      if (index >= count_) continue;
      job = job_;
    }
    (*job)(index);
    {
      std::lock_guard lock(mutex_);
      if (--pending_ == 0) done_.notify_one();
    }
  }
}

}  // namespace nivra::platform::x11
