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

#include "base/result.h"
#include "platform/http/transfer.h"

namespace nivra::remote::http {

// The environment and proxy choice of the one HTTP policy (platform/http/transfer.h).
using nivra::platform::http::EnvReader;
using nivra::platform::http::process_env;
using nivra::platform::http::proxy_from_env;
using nivra::platform::http::ProxyChoice;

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

}  // namespace nivra::remote::http
