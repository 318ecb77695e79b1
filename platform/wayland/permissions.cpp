// Whether this desktop takes input from this app. Kept apart from the poster, so that the
// X11 backend's permission checks link without it.
#include <optional>
#include <string>

#include "platform/wayland/connection.h"
#include "platform/wayland/wayland.h"

namespace nivra::platform::wayland {

std::optional<std::string> input_missing() {
  std::string error;
  auto connection = Connection::open(&error);
  if (!connection) return error;
  if (!connection->seat() || !connection->pointer_manager() || !connection->keyboard_manager()) {
    return std::string(kNoVirtualInput);
  }
  return std::nullopt;
}

}  // namespace nivra::platform::wayland
