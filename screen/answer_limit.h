// How long the capture waits for the platform's answers (10 s). Private to the capture
// (capture.cpp) and its test seam (testing/capture_limit.cpp), which shortens it so that tests
// of answers that never come need not wait the full time.
#pragma once

#include <atomic>
#include <cstdint>

namespace nivra::screen::capture::detail {

extern std::atomic<int64_t> answer_limit_ms;

}  // namespace nivra::screen::capture::detail
