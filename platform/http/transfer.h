// The one policy for HTTP(S) transfers on libcurl: which certificates a server (or an HTTPS
// proxy) must chain to, which proxy is used, close-on-exec sockets, caps on the body and on
// slow transfers, no redirects followed by libcurl, and cancellation. Each caller sets its own
// values on an easy handle it owns; the handle's other options (address, method, headers,
// callbacks, time limit) stay the caller's.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace nivra::platform::http {

// libcurl's process-wide start, once.
void global_init();

// Reads one environment variable (none when unset).
using EnvReader = std::function<std::optional<std::string>(const char* name)>;
// The process environment.
[[nodiscard]] EnvReader process_env();

// The proxy settings read from the environment once: `proxy` is empty for a direct
// connection; `no_proxy` names the hosts that bypass it (curl's list syntax).
struct ProxyChoice {
  std::string proxy;
  std::string no_proxy;
  friend bool operator==(const ProxyChoice&, const ProxyChoice&) = default;
};

// The proxy is the first of ALL_PROXY, all_proxy, HTTPS_PROXY, https_proxy, HTTP_PROXY,
// http_proxy that is set and valid (an http, https, socks4, socks4a, socks5 or socks5h
// address with a host; no scheme means http); the exceptions come from NO_PROXY, or from
// no_proxy when NO_PROXY is unset.
[[nodiscard]] ProxyChoice proxy_from_env(const EnvReader& env);

struct Policy {
  // The root certificates (PEM) that the server's and an HTTPS proxy's certificates must
  // chain to, and no others; empty leaves libcurl's own (the system's store).
  std::string_view roots;
  // The proxy to use exactly (an empty `proxy` connects directly); none lets libcurl read
  // the usual variables from the environment at each transfer.
  std::optional<ProxyChoice> proxy;
  // A reply that announces a longer body fails at once (CURLE_FILESIZE_EXCEEDED); 0 sets no
  // cap. A caller that also counts the bytes as they come does so in its body callback.
  uint64_t max_body = 0;
  // A transfer slower than `low_speed_bytes` a second for `low_speed_time` fails
  // (CURLE_OPERATION_TIMEDOUT); 0 bytes sets no floor.
  uint64_t low_speed_bytes = 0;
  std::chrono::seconds low_speed_time{0};
  // Asked while the transfer runs; true ends it (CURLE_ABORTED_BY_CALLBACK).
  std::function<bool()> cancelled;
};

// Sets the policy on an easy handle (again after each curl_easy_reset): sockets opened
// close-on-exec, only http and https, redirects never followed by libcurl (a caller that
// follows them looks at each address first), no signals, and the policy's certificates,
// proxy, caps and cancellation. The policy and the roots must outlive the handle's transfers.
void apply(CURL* easy, const Policy& policy);

}  // namespace nivra::platform::http
