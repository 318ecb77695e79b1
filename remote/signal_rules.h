// Small rules of the signaling client, kept apart so that they can be tested alone.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace nivra::remote::signal_rules {

// The meeting point's base address as stored: white space (Unicode White_Space) removed at
// both ends, then every "/" at the end. None unless it begins with "https://", or with
// "http://" and the host that libcurl's URL parser reads from it is exactly "127.0.0.1" or
// "localhost" (plain HTTP on the loopback interface). An address with a user part (user,
// password or login options) or a query or fragment ("?" or "#" anywhere) is refused in
// either scheme.
[[nodiscard]] std::optional<std::string> accepted_base(std::string_view address);

// The bytes read as UTF-8 with every invalid sequence (each maximal invalid part) replaced
// by U+FFFD, cut to the first `max_chars` Unicode scalar values.
[[nodiscard]] std::string lossy_prefix(std::string_view bytes, size_t max_chars);

}  // namespace nivra::remote::signal_rules
