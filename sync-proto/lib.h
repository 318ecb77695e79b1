// The key layer: the device keys (Ed25519 signing, X25519 sealing), the system random
// source, strict signature checks, the sealed box, the signed-request text and two small
// encodings.
//
// Every operation is a pure function of its arguments and the random source; all of them
// are reentrant. Copies of secrets made while working are zeroed before returning.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/encoding.h"
#include "base/result.h"

namespace nivra::sync_proto {

enum class ProtoError : uint8_t {
  Randomness,    // "randomness unavailable"
  Malformed,     // "malformed key or signature"
  BadSignature,  // "bad signature"
  Decrypt,       // "decryption failed"
};

// The display text of the error.
[[nodiscard]] std::string_view text(ProtoError e);
[[nodiscard]] std::string to_string(ProtoError e);

using Key32 = std::array<uint8_t, 32>;
using Signature = std::array<uint8_t, 64>;
using Bytes = std::vector<uint8_t>;

// Fills `out` from the system random source (getentropy, at most 256 bytes per call).
[[nodiscard]] nivra::Result<nivra::Unit, ProtoError> fill_random(std::span<uint8_t> out);

// N bytes from the system random source, or ProtoError::Randomness.
template <size_t N>
[[nodiscard]] nivra::Result<std::array<uint8_t, N>, ProtoError> rand_bytes() {
  std::array<uint8_t, N> out{};
  if (auto r = fill_random(out); !r) return nivra::fail(r.error());
  return out;
}

// The computer's long-term secrets: the Ed25519 seed (bytes 0..32) followed by the raw
// X25519 static secret (bytes 32..64, clamped only at each use). Any 64 bytes are keys.
// The bytes are zeroed when the object is destroyed.
class DeviceKeys {
 public:
  static constexpr size_t kSize = 64;

  // 32 random bytes for the seed, then 32 for the sealing secret.
  [[nodiscard]] static nivra::Result<DeviceKeys, ProtoError> generate();
  [[nodiscard]] static DeviceKeys from_bytes(std::span<const uint8_t, kSize> bytes);

  DeviceKeys(const DeviceKeys& other) = default;
  DeviceKeys& operator=(const DeviceKeys& other);
  ~DeviceKeys();

  // The 64-byte form (the key file's content).
  [[nodiscard]] const std::array<uint8_t, kSize>& bytes() const { return bytes_; }
  [[nodiscard]] std::span<const uint8_t, 32> sign_seed() const {
    return std::span<const uint8_t, kSize>(bytes_).first<32>();
  }
  [[nodiscard]] std::span<const uint8_t, 32> seal_secret() const {
    return std::span<const uint8_t, kSize>(bytes_).last<32>();
  }

  // Pure Ed25519 (deterministic) over the message.
  [[nodiscard]] Signature sign(std::span<const uint8_t> message) const;
  [[nodiscard]] Signature sign(std::string_view message) const;
  // The Ed25519 public key of the seed.
  [[nodiscard]] Key32 sign_pk() const;
  // X25519(seal_secret, 9).
  [[nodiscard]] Key32 seal_pk() const;

  // Overwrites the 64 bytes with zeros (also done on destruction).
  void wipe();

 private:
  DeviceKeys() = default;
  std::array<uint8_t, kSize> bytes_{};
};

// X25519 of RFC 7748: the scalar is clamped (on a copy) at each use; the top bit of the
// point is ignored. The result is used as computed: a small-order point gives all zeros.
[[nodiscard]] Key32 x25519(std::span<const uint8_t, 32> scalar, std::span<const uint8_t, 32> point);
[[nodiscard]] Key32 x25519_base(std::span<const uint8_t, 32> scalar);

// HKDF-SHA256 (RFC 5869) with a 32-byte output: PRK = HMAC(salt, ikm), then
// HMAC(PRK, info || 0x01). The sealed box derives its key with this.
[[nodiscard]] Key32 hkdf_sha256_32(std::span<const uint8_t> salt, std::span<const uint8_t> ikm,
                                   std::span<const uint8_t> info);
// The key of one sealed box: HKDF with salt E || recipient key, the shared secret and the
// info "nivra-sealed-box/v1".
[[nodiscard]] Key32 sealed_box_key(std::span<const uint8_t, 32> shared,
                                   std::span<const uint8_t, 32> ephemeral_pk,
                                   std::span<const uint8_t, 32> recipient_pk);

// Sealed box: E (32) | nonce (24) | ciphertext | tag (16); 72 bytes longer than the plaintext.
inline constexpr size_t kSealOverhead = 72;

// Seals the plaintext to the recipient's X25519 key, bound to the context (associated data
// E || context). Fails only with ProtoError::Randomness.
[[nodiscard]] nivra::Result<Bytes, ProtoError> seal(std::span<const uint8_t, 32> recipient_pk,
                                                    std::span<const uint8_t> context,
                                                    std::span<const uint8_t> plaintext);
// seal with the ephemeral secret and the nonce given instead of drawn (for checking the
// format against known bytes; never reuse either).
[[nodiscard]] Bytes seal_with(std::span<const uint8_t, 32> ephemeral_secret,
                              std::span<const uint8_t, 24> nonce,
                              std::span<const uint8_t, 32> recipient_pk,
                              std::span<const uint8_t> context, std::span<const uint8_t> plaintext);
// Opens a sealed box with the own X25519 static secret: ProtoError::Malformed for a box of
// at most 71 bytes, ProtoError::Decrypt when authentication fails.
[[nodiscard]] nivra::Result<Bytes, ProtoError> open_sealed(std::span<const uint8_t, 32> secret,
                                                           std::span<const uint8_t> context,
                                                           std::span<const uint8_t> sealed);

// Strict Ed25519 verification: a key that does not decode as a point is
// ProtoError::Malformed; S not below the group order, a small-order R or key, or a failed
// equation is ProtoError::BadSignature.
[[nodiscard]] nivra::Result<nivra::Unit, ProtoError> verify(std::span<const uint8_t, 32> public_key,
                                                            std::span<const uint8_t> message,
                                                            std::span<const uint8_t, 64> signature);

// The text a signed request to the meeting point covers: "nivra-sync/v1", the method in
// upper case, the path as given, ts in decimal, the nonce, hex(SHA-256(body)); six lines
// joined by line feeds.
[[nodiscard]] std::string canonical_request(std::string_view method, std::string_view path,
                                            int64_t ts, std::string_view nonce,
                                            std::span<const uint8_t> body);
[[nodiscard]] std::string canonical_request(std::string_view method, std::string_view path,
                                            int64_t ts, std::string_view nonce,
                                            std::string_view body);

// Exactly 32 bytes from canonical standard Base64, or ProtoError::Malformed.
[[nodiscard]] nivra::Result<Key32, ProtoError> unb64_32(std::string_view text);

// Lower-case hexadecimal (the base library's).
using base::hex;

// SHA-256 of the bytes.
[[nodiscard]] Key32 sha256(std::span<const uint8_t> bytes);

// Views text as bytes.
[[nodiscard]] inline std::span<const uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

}  // namespace nivra::sync_proto
