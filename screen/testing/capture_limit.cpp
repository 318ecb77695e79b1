#include "screen/testing/capture_limit.h"

#include "screen/answer_limit.h"

namespace nivra::screen::capture::testing {

std::chrono::milliseconds set_answer_limit(std::chrono::milliseconds limit) {
  return std::chrono::milliseconds(detail::answer_limit_ms.exchange(limit.count()));
}

}  // namespace nivra::screen::capture::testing
