#include "remote/signal_rules.h"

#include <cstdint>

namespace remote::signal_rules {

namespace {

// One UTF-8 sequence at the start of `s`: its length (0 when it is not valid) and scalar.
struct Decoded {
  size_t length = 0;
  char32_t scalar = 0;
};

// Length of the valid prefix of the sequence that begins at s[0] (the lead byte and the
// continuation bytes that still fit), and whether the whole sequence is valid.
Decoded decode(std::string_view s, size_t& maximal_invalid) {
  auto byte = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  uint8_t b0 = byte(0);
  maximal_invalid = 1;
  if (b0 < 0x80) return {1, b0};
  size_t len = 0;
  uint8_t lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 == 0xE0) {
    len = 3, lo = 0xA0;
  } else if ((b0 >= 0xE1 && b0 <= 0xEC) || b0 == 0xEE || b0 == 0xEF) {
    len = 3;
  } else if (b0 == 0xED) {
    len = 3, hi = 0x9F;
  } else if (b0 == 0xF0) {
    len = 4, lo = 0x90;
  } else if (b0 >= 0xF1 && b0 <= 0xF3) {
    len = 4;
  } else if (b0 == 0xF4) {
    len = 4, hi = 0x8F;
  } else {
    return {};  // a byte that never starts a sequence
  }
  char32_t scalar = b0 & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
  for (size_t i = 1; i < len; ++i) {
    if (i >= s.size()) return {};
    uint8_t b = byte(i);
    uint8_t min = i == 1 ? lo : 0x80;
    uint8_t max = i == 1 ? hi : 0xBF;
    if (b < min || b > max) return {};
    maximal_invalid = i + 1;
    scalar = (scalar << 6) | (b & 0x3F);
  }
  return {len, scalar};
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

std::string lossy_prefix(std::string_view bytes, size_t max_chars) {
  std::string out;
  size_t chars = 0;
  size_t i = 0;
  while (i < bytes.size() && chars < max_chars) {
    size_t invalid = 1;
    Decoded d = decode(bytes.substr(i), invalid);
    if (d.length == 0) {
      out += "\xEF\xBF\xBD";
      i += invalid;
    } else {
      out.append(bytes.substr(i, d.length));
      i += d.length;
    }
    ++chars;
  }
  return out;
}

std::optional<std::string> accepted_base(std::string_view address) {
  // Leading white space.
  while (!address.empty()) {
    size_t invalid = 1;
    Decoded d = decode(address, invalid);
    if (d.length == 0 || !is_white_space(d.scalar)) break;
    address.remove_prefix(d.length);
  }
  // Trailing white space: step back over continuation bytes to the start of the last
  // character.
  while (!address.empty()) {
    size_t start = address.size() - 1;
    while (start > 0 && address.size() - start < 4 &&
           (static_cast<uint8_t>(address[start]) & 0xC0) == 0x80) {
      --start;
    }
    size_t invalid = 1;
    Decoded d = decode(address.substr(start), invalid);
    if (d.length != address.size() - start || !is_white_space(d.scalar)) break;
    address.remove_suffix(d.length);
  }
  while (!address.empty() && address.back() == '/') address.remove_suffix(1);

  bool https = address.substr(0, 8) == "https://";
  std::string_view first16 = address.substr(0, 16);
  // Plain HTTP only to this computer: the loopback host must end where the host ends, so
  // that "http://127.0.0.1.example.com" or "http://localhost.example.com" is not taken for it.
  std::string_view after = address.substr(first16.size());
  bool host_ends = after.empty() || after.front() == ':' || after.front() == '/';
  bool loopback = (first16 == "http://127.0.0.1" || first16 == "http://localhost") && host_ends;
  if (!https && !loopback) return std::nullopt;
  return std::string(address);
}

}  // namespace remote::signal_rules
