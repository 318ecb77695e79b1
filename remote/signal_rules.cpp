#include "remote/signal_rules.h"

#include <curl/curl.h>

#include <cstdint>
#include <memory>

#include "base/utf8.h"

namespace nivra::remote::signal_rules {

using base::utf8::decode;
using base::utf8::is_white_space;

namespace {

struct Authority {
  std::string host;
  bool has_user = false;
};

// The host and whether a user part (user, password or login options) is present, as libcurl's
// URL parser reads the address; none when it does not parse.
std::optional<Authority> parse_authority(const std::string& url) {
  struct UrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
  };
  std::unique_ptr<CURLU, UrlDeleter> handle(curl_url());
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    return std::nullopt;
  }
  Authority out;
  for (CURLUPart part : {CURLUPART_USER, CURLUPART_PASSWORD, CURLUPART_OPTIONS}) {
    char* value = nullptr;
    if (curl_url_get(handle.get(), part, &value, 0) == CURLUE_OK) out.has_user = true;
    curl_free(value);
  }
  char* host = nullptr;
  if (curl_url_get(handle.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK) {
    curl_free(host);
    return std::nullopt;
  }
  out.host = host;
  curl_free(host);
  return out;
}

}  // namespace

std::string lossy_prefix(std::string_view bytes, size_t max_chars) {
  std::string out;
  size_t chars = 0;
  size_t i = 0;
  while (i < bytes.size() && chars < max_chars) {
    const auto d = decode(bytes.substr(i));
    if (d.length == 0) {
      base::utf8::append(out, base::utf8::kReplacement);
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

  const bool https = address.starts_with("https://");
  if (!https && !address.starts_with("http://")) return std::nullopt;
  // Every request goes to the base followed by its API path: a query or fragment in the base
  // would turn that path into part of it, and "#@host" hides text from the host check.
  if (address.find_first_of("?#") != std::string_view::npos) return std::nullopt;
  // Parsed as libcurl will parse it when the request goes out: the base with an API path after
  // it. A user part is refused in either scheme ("http://localhost:80@elsewhere" names another
  // host and would send credentials there).
  const auto parsed = parse_authority(std::string(address) + "/v1");
  if (https) {
    // An https address that is not a valid URI is kept: every call then fails with the HTTP
    // layer's description, and nothing is sent.
    if (parsed && parsed->has_user) return std::nullopt;
  } else {
    // Plain HTTP only to this computer: the parsed host must be exactly the loopback address
    // or name, whatever else the text holds.
    if (!parsed || parsed->has_user) return std::nullopt;
    if (parsed->host != "127.0.0.1" && parsed->host != "localhost") return std::nullopt;
  }
  return std::string(address);
}

}  // namespace nivra::remote::signal_rules
