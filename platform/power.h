// Declaring local user activity to the power manager, which keeps the screen awake.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "base/result.h"
#include "platform/error.h"

namespace nivra::platform {

enum class UserActiveType { Local, Remote };

class PowerManager {
 public:
  virtual ~PowerManager() = default;
  // Fills *assertion_id in when it is 0 and reuses it otherwise. A failure carries the
  // system's status.
  virtual Result<Unit, Error> declare_user_activity(std::string_view reason, UserActiveType type,
                                                    uint32_t* assertion_id) = 0;
};

// The manager in use: the desktop's (the X screen saver, or an idle inhibitor on Wayland)
// unless a test put another one in place.
[[nodiscard]] std::shared_ptr<PowerManager> power_manager();

}  // namespace nivra::platform
