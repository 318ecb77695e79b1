// JSON as text for the page and the logs: compact, and text that is not valid UTF-8 written
// with U+FFFD in place of the bad bytes instead of failing. (Records whose bytes are signed
// or hashed have their own strict writer in remote-proto/json.h.)
#pragma once

#include <concepts>
#include <nlohmann/json.hpp>
#include <string>

namespace nivra::base {

// `json` writes object keys sorted; `ordered_json` in the order they were put in.
[[nodiscard]] std::string json_text(const nlohmann::json& value);
template <typename J>
requires std::same_as<J, nlohmann::ordered_json>
[[nodiscard]] std::string json_text(const J& value) {
  return value.dump(-1, ' ', false, J::error_handler_t::replace);
}

}  // namespace nivra::base
