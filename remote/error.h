// Error, the one error type of the signaling and peer layer (the signaling client, the
// peer connection and data channel, the video track and the hosting flow).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "remote-proto/lib.h"

namespace nivra::remote {

class Error {
 public:
  enum class Kind : uint8_t {
    Remote,   // a RemoteError (every ProtoError included), shown with its own text
    Network,  // "network: {}"
    Status,   // an HTTP status and a text: "meeting point ({}): {}"
    Other,    // the text alone
    Channel,  // "channel: {}"
    Timeout,  // "the other computer did not answer in time"
  };

  // Every RemoteError and ProtoError converts unchanged to Kind::Remote.
  Error(remote_proto::RemoteError e) : kind_(Kind::Remote), remote_(e) {}  // NOLINT
  Error(sync_proto::ProtoError e) : kind_(Kind::Remote), remote_(e) {}     // NOLINT

  [[nodiscard]] static Error network(std::string text);
  [[nodiscard]] static Error status(uint16_t status, std::string text);
  [[nodiscard]] static Error other(std::string text);
  [[nodiscard]] static Error channel(std::string text);
  [[nodiscard]] static Error timeout();

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  // The wrapped error; meaningful only for Kind::Remote.
  [[nodiscard]] const remote_proto::RemoteError& remote() const noexcept { return remote_; }
  // The HTTP status; meaningful only for Kind::Status.
  [[nodiscard]] uint16_t http_status() const noexcept { return status_; }
  // The carried text (Network, Status, Other, Channel); empty for the others.
  [[nodiscard]] const std::string& text() const noexcept { return text_; }

  // The display text.
  [[nodiscard]] std::string to_string() const;

  friend bool operator==(const Error& a, const Error& b) = default;

 private:
  Error(Kind kind, uint16_t status, std::string text)
      : kind_(kind), status_(status), text_(std::move(text)) {}

  Kind kind_;
  remote_proto::RemoteError remote_ = remote_proto::RemoteError::Malformed;
  uint16_t status_ = 0;
  std::string text_;
};

[[nodiscard]] inline std::string to_string(const Error& e) { return e.to_string(); }

}  // namespace nivra::remote
