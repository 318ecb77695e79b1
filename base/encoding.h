// Standard Base64 (RFC 4648 alphabet, "=" padding) and lower-case hexadecimal. Base64
// decoding accepts only the canonical form: length a multiple of four, exact padding, zero
// spare bits, no other characters.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nivra::base {

[[nodiscard]] std::string b64(std::span<const uint8_t> bytes);
[[nodiscard]] inline std::string b64(std::string_view bytes) {
  return b64(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

// The decoded bytes, or none when the text is not canonical standard Base64.
// The empty text decodes to no bytes.
[[nodiscard]] std::optional<std::vector<uint8_t>> unb64(std::string_view text);

// Every byte as two lower-case hexadecimal digits, high digit first.
[[nodiscard]] std::string hex(std::span<const uint8_t> bytes);

}  // namespace nivra::base
