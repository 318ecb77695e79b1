// The session engine's clipboard calls over the platform's clipboard.
#include "remote-host/clipboard.h"

#include "platform/clipboard.h"

namespace remote_host::clipboard::mac {

std::optional<std::string> read() { return nivra::platform::clipboard()->read_text(); }

void write(const std::string& text) { nivra::platform::clipboard()->write_text(text); }

std::optional<std::vector<uint8_t>> read_image() {
  return nivra::platform::clipboard()->read_image();
}

void write_image(const std::vector<uint8_t>& png, const std::optional<std::string>& text) {
  nivra::platform::clipboard()->write_image(png, text ? *text : std::string());
}

int64_t change_count() { return nivra::platform::clipboard()->change_count(); }

}  // namespace remote_host::clipboard::mac
