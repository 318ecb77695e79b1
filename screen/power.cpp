#include "screen/power.h"

#include <cstdint>
#include <mutex>
#include <string>

#include "platform/power.h"

namespace nivra::screen::power {
namespace {
std::mutex assertion_mutex;
uint32_t assertion_id = 0;
}  // namespace

void user_active() {
  const std::string reason = "Nivra Gate remote session";
  std::lock_guard lock(assertion_mutex);
  (void)platform::power_manager()->declare_user_activity(reason, platform::UserActiveType::Local,
                                                         &assertion_id);
}

}  // namespace nivra::screen::power
