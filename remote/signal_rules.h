// Small rules of the signaling client, kept apart so that they can be tested alone.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace remote::signal_rules {

// The meeting point's base address as stored: white space (Unicode White_Space) removed at
// both ends, then every "/" at the end. None unless it begins with "https://", or with
// "http://127.0.0.1" or "http://localhost" followed by the end, a port or a path (the loopback
// interface, plain HTTP).
[[nodiscard]] std::optional<std::string> accepted_base(std::string_view address);

// The bytes read as UTF-8 with every invalid sequence (each maximal invalid part) replaced
// by U+FFFD, cut to the first `max_chars` Unicode scalar values.
[[nodiscard]] std::string lossy_prefix(std::string_view bytes, size_t max_chars);

}  // namespace remote::signal_rules
