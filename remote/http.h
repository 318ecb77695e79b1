// The blocking HTTP(S) agent behind the signaling client. Requests from several threads at
// once are safe: each request runs on its own libcurl easy handle, taken from a small pool of
// idle handles that keep their connections open for the next request (libcurl does not
// support sharing one connection cache between concurrent threads). One share handle, with
// a lock per kind of data, shares DNS answers and TLS sessions between the handles. Server
// certificates are checked against the root certificates built into the program, never
// against the system's store.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sync-proto/result.h"

namespace remote::http {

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

// The root certificates (PEM) built into the program.
[[nodiscard]] std::string_view root_certificates();

struct Options {
  // The limit for one whole request: connect, send, wait and read the reply.
  std::chrono::milliseconds limit{40000};
  // The largest reply body read; a longer one is a transport failure.
  size_t max_body = 10 * 1024 * 1024;
  // False closes every connection after its request (for measuring what reuse gains).
  bool reuse = true;
  ProxyChoice proxy;
  // The root certificates (PEM) that server certificates must chain to; empty means the
  // built-in list (tests give their own). Must outlive the agent.
  std::string_view roots;
};

struct Reply {
  uint16_t status = 0;
  std::string body;
};

struct Failure {
  enum class Kind : uint8_t {
    Form,       // the request could not be formed (the address is not a valid URI)
    Transport,  // sending, receiving or reading failed (time limit and body limit included)
  };
  Kind kind;
  std::string text;
};

class Agent {
 public:
  [[nodiscard]] static std::unique_ptr<Agent> create(Options options);
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // Sends one request with the headers in the given order and reads the whole reply.
  // Redirects are not followed; every status comes back as a reply.
  [[nodiscard]] nivra::Result<Reply, Failure> request(
      std::string_view method, const std::string& url,
      const std::vector<std::pair<std::string, std::string>>& headers, std::string_view body) const;

 private:
  struct Impl;
  explicit Agent(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace remote::http
