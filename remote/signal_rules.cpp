#include "remote/signal_rules.h"

#include <cstdint>

#include "remote-proto/utf8.h"

namespace remote::signal_rules {

using remote_proto::utf8::decode;
using remote_proto::utf8::is_white_space;

std::string lossy_prefix(std::string_view bytes, size_t max_chars) {
  std::string out;
  size_t chars = 0;
  size_t i = 0;
  while (i < bytes.size() && chars < max_chars) {
    const auto d = decode(bytes.substr(i));
    if (d.length == 0) {
      remote_proto::utf8::append(out, remote_proto::utf8::kReplacement);
      i += d.invalid;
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
    const auto d = decode(address);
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
    const auto d = decode(address.substr(start));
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
