// The kind of desktop session this program runs in, from its environment.
#include <cstdlib>
#include <string_view>

#include "platform/permissions.h"

namespace nivra::platform {

bool wayland_session() {
  const char* type = std::getenv("XDG_SESSION_TYPE");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  return (type && std::string_view(type) == "wayland") || (wayland && *wayland);
}

}  // namespace nivra::platform
