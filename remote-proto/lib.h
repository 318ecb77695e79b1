// Sealed signaling messages (the signed Inner record sealed to the recipient), the bodies
// they carry (the viewer's Offer, our Answer and Refusal), the session code and the display
// forms of the computer's ID and code.
//
// Everything here is a pure function of its arguments (and of the random source when
// sealing) and may run on any thread.
#pragma once

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "remote-proto/json.h"
#include "remote-proto/wiped.h"
#include "sync-proto/lib.h"

namespace nivra::remote_proto {

using sync_proto::Bytes;
using sync_proto::DeviceKeys;
using sync_proto::Key32;
using sync_proto::ProtoError;

// The error of the message layer: every ProtoError (shown with its own text) and three of
// its own. Compare with `==`: `err == RemoteError::Clock`, `err == ProtoError::Decrypt`.
class RemoteError {
 public:
  enum class Kind : uint8_t { Proto, NotForThisDevice, Clock, Malformed };

  // Every ProtoError converts unchanged.
  constexpr RemoteError(ProtoError e) noexcept : kind_(Kind::Proto), proto_(e) {}  // NOLINT

  static const RemoteError NotForThisDevice;  // "this message is not for this device"
  static const RemoteError Clock;  // "the message is too old or from the future (check the clock)"
  static const RemoteError Malformed;  // "malformed message"

  [[nodiscard]] constexpr Kind kind() const noexcept { return kind_; }
  // The wrapped error; meaningful only when kind() is Kind::Proto.
  [[nodiscard]] constexpr ProtoError proto() const noexcept { return proto_; }
  // The display text.
  [[nodiscard]] std::string_view text() const noexcept;

  friend constexpr bool operator==(const RemoteError& a, const RemoteError& b) noexcept {
    return a.kind_ == b.kind_ && (a.kind_ != Kind::Proto || a.proto_ == b.proto_);
  }

 private:
  constexpr explicit RemoteError(Kind kind) noexcept : kind_(kind) {}
  Kind kind_;
  ProtoError proto_ = ProtoError::Malformed;
};

inline constexpr RemoteError RemoteError::NotForThisDevice{Kind::NotForThisDevice};
inline constexpr RemoteError RemoteError::Clock{Kind::Clock};
inline constexpr RemoteError RemoteError::Malformed{Kind::Malformed};

[[nodiscard]] std::string to_string(const RemoteError& e);

// The plaintext of a sealed signaling message. Written compact with its eight members in
// this order; the body in the canonical body form (json::canonical).
struct Inner {
  std::string from_sign;  // Base64 of the sender's Ed25519 key
  std::string from_seal;  // Base64 of the sender's X25519 key
  std::string to_sign;    // Base64 of the recipient's Ed25519 key
  std::string kind;
  nlohmann::json body;
  int64_t ts = 0;
  std::string nonce;  // Base64 of 16 random bytes, used as text
  std::string sig;    // Base64 of the 64-byte signature over signed_bytes
};

// The record's text.
[[nodiscard]] std::string write_inner(const Inner& inner);
// Reads the record strictly: one JSON value; an object with all eight members, each at most
// once (others skipped), or an array of exactly eight; text members strings, "ts" an
// integer in the signed 64-bit range. A repeated key inside the body keeps its last value.
// The error describes the fault.
[[nodiscard]] nivra::Result<Inner, std::string> read_inner(std::string_view text);

// The text the signature covers: "nivra-remote/v1", "message", kind, the three key texts,
// ts, the nonce text and hex(SHA-256(canonical body)), joined by line feeds.
[[nodiscard]] std::string signed_bytes(std::string_view kind, std::string_view from_sign,
                                       std::string_view from_seal, std::string_view to_sign,
                                       int64_t ts, std::string_view nonce,
                                       std::string_view canonical_body);

inline constexpr size_t kMessageContextSize = 53;
// "nivra-remote message\n" followed by the recipient's Ed25519 key.
[[nodiscard]] std::array<uint8_t, kMessageContextSize> message_context(
    std::span<const uint8_t, 32> recipient_sign_pk);

// A signaling message after opening and checking.
struct Message {
  std::string kind;
  std::string nonce;  // the record's nonce text
  nlohmann::json body;
  Key32 from_sign{};
  Key32 from_seal{};  // replies are sealed to it
  int64_t ts = 0;
};

// Signs and seals a message to the recipient. Fails when the random source fails
// (ProtoError::Randomness) and, with RemoteError::Malformed, for a kind that is not UTF-8.
[[nodiscard]] nivra::Result<Bytes, RemoteError> seal_message(const DeviceKeys& keys,
                                                             std::span<const uint8_t, 32> to_sign,
                                                             std::span<const uint8_t, 32> to_seal,
                                                             std::string_view kind,
                                                             const nlohmann::json& body,
                                                             int64_t ts);

// The time stamp may differ from now by this many seconds either way.
inline constexpr int64_t kClockWindow = 120;

// Opens and checks a sealed message addressed to these keys: the box, the record, the
// recipient, the clock window around `now`, the sender's keys and the signature, in that
// order; the first failure is returned.
[[nodiscard]] nivra::Result<Message, RemoteError> open_message(const DeviceKeys& keys,
                                                               std::span<const uint8_t> sealed,
                                                               int64_t now);

// Eight decimal digits from SHA-256("nivra-remote session code v1\n" || sign_pk || seal_pk ||
// salt): the first 8 digest bytes little-endian, modulo 100,000,000.
[[nodiscard]] std::string session_code(std::span<const uint8_t, 32> sign_pk,
                                       std::span<const uint8_t, 32> seal_pk,
                                       std::span<const uint8_t, 16> salt);

// The ID's ASCII digits in groups of three from the left, joined by single spaces.
[[nodiscard]] std::string format_id(std::string_view id);
// An 8-byte code as "dddd dddd"; any other text unchanged.
[[nodiscard]] std::string format_code(std::string_view code);

// ---- message bodies ----

// Credentials for unattended access inside an offer. Never checked by this computer; both
// texts are wiped when the record is destroyed.
struct UnattendedAuth {
  WipedString password;
  WipedString totp;  // empty when absent

  // An object with "password" (required) and "totp" (optional), or an array of one or two.
  [[nodiscard]] static nivra::Result<UnattendedAuth, std::string> read(const json::Value& v);
};

// The viewer's connection offer (kind "offer").
struct Offer {
  std::string session;
  std::string name;
  std::string sdp;  // JSON text of {"type","sdp"}
  std::optional<UnattendedAuth> unattended;

  // An object (by name; a repeated member or a missing session/name/sdp is unreadable) or
  // an array of three or four elements. "unattended" absent or null means none.
  [[nodiscard]] static nivra::Result<Offer, std::string> read(const json::Value& v);
  // Reads a message body.
  [[nodiscard]] static nivra::Result<Offer, std::string> from_body(const nlohmann::json& body);
};

// Our answer (kind "answer").
struct Answer {
  std::string session;
  std::string sdp;
  int64_t trusted_until = 0;

  // The three members in declared order; sealed, they stand sorted by key.
  [[nodiscard]] nlohmann::ordered_json to_json() const;
};

// Our refusal (kind "refusal").
struct Refusal {
  std::string session;
  std::string reason;
  std::string code;  // "off" for refused unattended access, else empty

  [[nodiscard]] nlohmann::ordered_json to_json() const;
};

inline constexpr std::string_view kKindOffer = "offer";
inline constexpr std::string_view kKindAnswer = "answer";
inline constexpr std::string_view kKindRefusal = "refusal";

}  // namespace nivra::remote_proto
