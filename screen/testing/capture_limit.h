// Test seam of the capture: a shorter wait for the platform's answers, so that tests of
// answers that never come need not wait the full 10 s. In the test-support library
// screen_testing; not for production code.
#pragma once

#include <chrono>

namespace nivra::screen::capture::testing {

// Returns the limit that was in force.
std::chrono::milliseconds set_answer_limit(std::chrono::milliseconds limit);

// Changes the limit while it lives; the one before returns afterwards.
class ScopedAnswerLimit {
 public:
  explicit ScopedAnswerLimit(std::chrono::milliseconds limit)
      : previous_(set_answer_limit(limit)) {}
  ~ScopedAnswerLimit() { set_answer_limit(previous_); }
  ScopedAnswerLimit(const ScopedAnswerLimit&) = delete;
  ScopedAnswerLimit& operator=(const ScopedAnswerLimit&) = delete;

 private:
  std::chrono::milliseconds previous_;
};

}  // namespace nivra::screen::capture::testing
