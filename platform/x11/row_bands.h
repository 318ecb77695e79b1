// Helper threads for the copies and conversions of large parts of the screen: a whole 4K
// screen is too much work for one thread within a frame interval.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace nivra::platform::x11 {

// Runs work over rows split into bands, on a few helper threads made when first needed.
class Bands {
 public:
  Bands() = default;
  Bands(const Bands&) = delete;
  Bands& operator=(const Bands&) = delete;
  ~Bands();

  // Runs fn(from, to) over rows [first, first + count) split into bands of an even number of
  // rows, at once on the helper threads and this one; a small part runs here alone.
  template <class F>
  void rows(int first, int count, F&& fn) {
    constexpr int kMinRows = 64;
    const int n = std::min(kBands, count / kMinRows);
    if (n < 2 || !ready()) {
      fn(first, first + count);
      return;
    }
    const int band = ((count + n - 1) / n + 1) & ~1;
    std::function<void(int)> job = [&](int i) {
      const int from = first + i * band, to = std::min(first + count, from + band);
      if (from < to) fn(from, to);
    };
    run(job, n);
  }

 private:
  static constexpr int kBands = 4;

  bool ready();
  // Band 0 runs on the calling thread, bands 1 to n - 1 on the helpers.
  void run(const std::function<void(int)>& job, int n);
  void work(int index);

  std::mutex mutex_;
  std::condition_variable start_, done_;
  const std::function<void(int)>* job_ = nullptr;
  uint64_t generation_ = 0;
  int count_ = 0;
  int pending_ = 0;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace nivra::platform::x11
