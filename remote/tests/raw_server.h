// A loopback HTTP server for tests that answers each request with scripted bytes and keeps
// the requests exactly as they arrived.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace nivra::remote::testing {

struct RawRequest {
  std::string head;  // request line and header lines, up to and without the blank line
  std::string body;
  // The request target of the request line.
  [[nodiscard]] std::string target() const;
  [[nodiscard]] std::string method() const;
  // The header lines after the request line, as (name, value), in order.
  [[nodiscard]] std::vector<std::pair<std::string, std::string>> headers() const;
  // The first header of that name (any case), or none.
  [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
};

class RawServer {
 public:
  // The reply bytes for a request; none keeps the connection open without an answer.
  using Script = std::function<std::optional<std::string>(const RawRequest&)>;

  explicit RawServer(Script script);
  ~RawServer();
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  [[nodiscard]] uint16_t port() const { return port_; }
  [[nodiscard]] std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  [[nodiscard]] std::vector<RawRequest> requests() const;

 private:
  void run();
  Script script_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::vector<RawRequest> requests_;
  std::vector<int> held_;
  std::thread thread_;
};

// "HTTP/1.1 {status} {reason}" with Content-Length (unless `close_delimited`), Connection:
// close, the extra header lines (each ending in CRLF) and the body.
[[nodiscard]] std::string reply(int status, std::string_view body, std::string_view extra = {},
                                bool close_delimited = false);

}  // namespace nivra::remote::testing
