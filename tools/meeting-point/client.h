// A raw client of the local meeting point for tests and benchmarks: signed requests written
// byte for byte on a loopback connection (so that a test can also spoil them), and the
// viewer-side lookup of a registered ID.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "sync-proto/lib.h"

namespace nivra::meeting_point {

// A whole HTTP/1.1 request signed with the keys as the host's client signs: the four
// signature headers over the method, the target (query included), a fresh time stamp and
// nonce, and the body. `extra_headers` ("Name: value\r\n" lines) go after them.
[[nodiscard]] std::string signed_request(const sync_proto::DeviceKeys& keys,
                                         std::string_view method, std::string_view target,
                                         std::string_view body = {},
                                         std::string_view extra_headers = {});

struct Reply {
  int status = 0;
  std::string body;
};

// One TCP connection to 127.0.0.1:port.
class Connection {
 public:
  [[nodiscard]] static std::optional<Connection> open(uint16_t port);
  Connection(Connection&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Connection& operator=(Connection&& other) noexcept;
  ~Connection();

  // Writes all the bytes; false when the peer is gone.
  bool write(std::string_view bytes);
  // Reads one reply (status line, headers, a Content-Length body); none on a closed connection,
  // a malformed reply or when the limit passes first.
  [[nodiscard]] std::optional<Reply> read(std::chrono::milliseconds limit);
  [[nodiscard]] int fd() const { return fd_; }

 private:
  explicit Connection(int fd) : fd_(fd) {}
  int fd_;
  std::string buffer_;
};

// One request on a fresh connection and its reply (none if it did not come within the limit).
[[nodiscard]] std::optional<Reply> request_once(
    uint16_t port, std::string_view request,
    std::chrono::milliseconds limit = std::chrono::seconds(10));

// GET /v1/rc/lookup?id=...: the host's keys and the salt of its latest registration, from
// which a viewer computes the session code.
struct Lookup {
  std::string id;
  sync_proto::Key32 sign_pk{};
  sync_proto::Key32 seal_pk{};
  std::array<uint8_t, 16> salt{};
};
// The found ID, or the reply that refused it (status and body; status 0 when none came or
// the reply did not read).
struct LookupResult {
  std::optional<Lookup> found;
  Reply reply;
};
[[nodiscard]] LookupResult lookup(uint16_t port, const sync_proto::DeviceKeys& keys,
                                  std::string_view id);

}  // namespace nivra::meeting_point
