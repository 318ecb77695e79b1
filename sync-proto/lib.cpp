#include "sync-proto/lib.h"

#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "base/encoding.h"

namespace nivra::sync_proto {
namespace {

using nivra::fail;
using nivra::Unit;

constexpr std::string_view kSealedBoxInfo = "nivra-sealed-box/v1";
constexpr std::string_view kRequestDomain = "nivra-sync/v1";
constexpr size_t kNonceSize = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;  // 24
constexpr size_t kTagSize = crypto_aead_xchacha20poly1305_ietf_ABYTES;       // 16
static_assert(32 + kNonceSize + kTagSize == kSealOverhead);

// libsodium picks its implementations once; every entry point goes through this first.
void init_sodium() {
  // A failure leaves the portable implementations in place, which are still correct.
  static const int ready = sodium_init();
  (void)ready;
}

// Zeroes a fixed-size secret when it leaves scope.
template <size_t N>
struct Wiped {
  std::array<uint8_t, N> bytes{};
  Wiped() = default;
  Wiped(const Wiped&) = delete;
  Wiped& operator=(const Wiped&) = delete;
  ~Wiped() { sodium_memzero(bytes.data(), bytes.size()); }
  uint8_t* data() { return bytes.data(); }
  std::span<const uint8_t, N> span() const { return bytes; }
};

void clamp(std::array<uint8_t, 32>& k) {
  k[0] &= 248;
  k[31] &= 127;
  k[31] |= 64;
}

// Whether the 32 bytes decode as a compressed Edwards point (any order), by the strict rules
// of RFC 8032: the y coordinate (the low 255 bits) must be below p = 2^255 - 19, and x = 0
// (y = 1 or y = p - 1) must not come with the sign bit set. libsodium's point addition then
// decodes the rest and refuses only what is not on the curve, unlike
// crypto_core_ed25519_is_valid_point, which also refuses small-order and mixed-order points.
bool decodes_as_point(std::span<const uint8_t, 32> key) {
  const bool sign = (key[31] & 0x80) != 0;
  // y compared with p - 1 = ec ff .. ff 7f (little-endian): below, equal or above.
  int against_p_minus_1 = 0;
  for (size_t i = 32; i-- > 0;) {
    const uint8_t limit = i == 31 ? 0x7f : (i == 0 ? 0xec : 0xff);
    const uint8_t byte = i == 31 ? static_cast<uint8_t>(key[31] & 0x7f) : key[i];
    if (byte != limit) {
      against_p_minus_1 = byte < limit ? -1 : 1;
      break;
    }
  }
  if (against_p_minus_1 > 0) return false;  // y >= p: not canonical
  if (sign) {
    bool y_is_one = key[0] == 1 && (key[31] & 0x7f) == 0;
    for (size_t i = 1; y_is_one && i < 31; ++i) y_is_one = key[i] == 0;
    if (y_is_one || against_p_minus_1 == 0) return false;  // x = 0 has no negative form
  }
  Key32 sum{};
  return crypto_core_ed25519_add(sum.data(), key.data(), key.data()) == 0;
}

}  // namespace

std::string_view text(ProtoError e) {
  switch (e) {
    case ProtoError::Randomness:
      return "randomness unavailable";
    case ProtoError::Malformed:
      return "malformed key or signature";
    case ProtoError::BadSignature:
      return "bad signature";
    case ProtoError::Decrypt:
      return "decryption failed";
  }
  return "unknown error";
}

std::string to_string(ProtoError e) { return std::string(text(e)); }

nivra::Result<Unit, ProtoError> fill_random(std::span<uint8_t> out) {
  constexpr size_t kMaxPerCall = 256;  // getentropy's own limit
  size_t done = 0;
  while (done < out.size()) {
    const size_t n = std::min(kMaxPerCall, out.size() - done);
    if (getentropy(out.data() + done, n) != 0) {
      sodium_memzero(out.data(), out.size());
      return fail(ProtoError::Randomness);
    }
    done += n;
  }
  return Unit{};
}

// ---- X25519, HKDF ----

namespace {

// X25519 into `out`; the clamped copy of the scalar is zeroed.
void x25519_into(uint8_t* out, const uint8_t* scalar, const uint8_t* point) {
  init_sodium();
  Wiped<32> k;
  std::memcpy(k.data(), scalar, 32);
  clamp(k.bytes);
  // libsodium refuses small-order points (and an all-zero result) with -1; the result of
  // the curve operation is all zeros in exactly those cases, and that is what is used.
  if (crypto_scalarmult(out, k.data(), point) != 0) sodium_memzero(out, 32);
}

void x25519_base_into(uint8_t* out, const uint8_t* scalar) {
  init_sodium();
  Wiped<32> k;
  std::memcpy(k.data(), scalar, 32);
  clamp(k.bytes);
  if (crypto_scalarmult_base(out, k.data()) != 0) sodium_memzero(out, 32);
}

void hkdf_into(uint8_t* out, std::span<const uint8_t> salt, std::span<const uint8_t> ikm,
               std::span<const uint8_t> info) {
  init_sodium();
  Wiped<crypto_auth_hmacsha256_BYTES> prk;
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, salt.data(), salt.size());
  crypto_auth_hmacsha256_update(&st, ikm.data(), ikm.size());
  crypto_auth_hmacsha256_final(&st, prk.data());

  const uint8_t counter = 0x01;
  crypto_auth_hmacsha256_init(&st, prk.data(), prk.bytes.size());
  crypto_auth_hmacsha256_update(&st, info.data(), info.size());
  crypto_auth_hmacsha256_update(&st, &counter, 1);
  crypto_auth_hmacsha256_final(&st, out);
  sodium_memzero(&st, sizeof st);
}

void sealed_box_key_into(uint8_t* out, const uint8_t* shared, const uint8_t* ephemeral_pk,
                         const uint8_t* recipient_pk) {
  std::array<uint8_t, 64> salt{};
  std::memcpy(salt.data(), ephemeral_pk, 32);
  std::memcpy(salt.data() + 32, recipient_pk, 32);
  hkdf_into(out, salt, std::span<const uint8_t>(shared, 32), as_bytes(kSealedBoxInfo));
}

}  // namespace

Key32 x25519(std::span<const uint8_t, 32> scalar, std::span<const uint8_t, 32> point) {
  Key32 out{};
  x25519_into(out.data(), scalar.data(), point.data());
  return out;
}

Key32 x25519_base(std::span<const uint8_t, 32> scalar) {
  Key32 out{};
  x25519_base_into(out.data(), scalar.data());
  return out;
}

Key32 hkdf_sha256_32(std::span<const uint8_t> salt, std::span<const uint8_t> ikm,
                     std::span<const uint8_t> info) {
  Key32 out{};
  hkdf_into(out.data(), salt, ikm, info);
  return out;
}

Key32 sealed_box_key(std::span<const uint8_t, 32> shared, std::span<const uint8_t, 32> ephemeral_pk,
                     std::span<const uint8_t, 32> recipient_pk) {
  Key32 out{};
  sealed_box_key_into(out.data(), shared.data(), ephemeral_pk.data(), recipient_pk.data());
  return out;
}

// ---- DeviceKeys ----

nivra::Result<DeviceKeys, ProtoError> DeviceKeys::generate() {
  DeviceKeys keys;
  std::span<uint8_t, kSize> all(keys.bytes_);
  if (auto r = fill_random(all.first<32>()); !r) return fail(r.error());
  if (auto r = fill_random(all.last<32>()); !r) return fail(r.error());
  return keys;
}

DeviceKeys DeviceKeys::from_bytes(std::span<const uint8_t, kSize> bytes) {
  DeviceKeys keys;
  std::copy(bytes.begin(), bytes.end(), keys.bytes_.begin());
  return keys;
}

DeviceKeys& DeviceKeys::operator=(const DeviceKeys& other) {
  if (this != &other) bytes_ = other.bytes_;
  return *this;
}

DeviceKeys::~DeviceKeys() { wipe(); }

void DeviceKeys::wipe() { sodium_memzero(bytes_.data(), bytes_.size()); }

Signature DeviceKeys::sign(std::span<const uint8_t> message) const {
  init_sodium();
  Key32 pk{};
  Wiped<crypto_sign_SECRETKEYBYTES> sk;  // seed || public key
  crypto_sign_seed_keypair(pk.data(), sk.data(), sign_seed().data());
  Signature sig{};
  crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), sk.data());
  return sig;
}

Signature DeviceKeys::sign(std::string_view message) const { return sign(as_bytes(message)); }

Key32 DeviceKeys::sign_pk() const {
  init_sodium();
  Key32 pk{};
  Wiped<crypto_sign_SECRETKEYBYTES> sk;
  crypto_sign_seed_keypair(pk.data(), sk.data(), sign_seed().data());
  return pk;
}

Key32 DeviceKeys::seal_pk() const {
  Key32 out{};
  x25519_base_into(out.data(), seal_secret().data());
  return out;
}

// ---- sealed box ----

nivra::Result<Bytes, ProtoError> seal(std::span<const uint8_t, 32> recipient_pk,
                                      std::span<const uint8_t> context,
                                      std::span<const uint8_t> plaintext) {
  Wiped<32> e;
  if (auto r = fill_random(e.bytes); !r) return fail(r.error());
  // The nonce has no error of its own: a failed draw reports the random source's failure.
  std::array<uint8_t, kNonceSize> nonce{};
  if (auto r = fill_random(nonce); !r) return fail(r.error());
  return seal_with(e.span(), nonce, recipient_pk, context, plaintext);
}

Bytes seal_with(std::span<const uint8_t, 32> ephemeral_secret, std::span<const uint8_t, 24> nonce,
                std::span<const uint8_t, 32> recipient_pk, std::span<const uint8_t> context,
                std::span<const uint8_t> plaintext) {
  init_sodium();
  Key32 ephemeral_pk{};
  x25519_base_into(ephemeral_pk.data(), ephemeral_secret.data());
  Wiped<32> shared;
  x25519_into(shared.data(), ephemeral_secret.data(), recipient_pk.data());
  Wiped<32> key;
  sealed_box_key_into(key.data(), shared.data(), ephemeral_pk.data(), recipient_pk.data());

  Bytes out(kSealOverhead + plaintext.size());
  std::copy(ephemeral_pk.begin(), ephemeral_pk.end(), out.begin());
  std::copy(nonce.begin(), nonce.end(), out.begin() + 32);

  Bytes ad(32 + context.size());
  std::copy(ephemeral_pk.begin(), ephemeral_pk.end(), ad.begin());
  std::copy(context.begin(), context.end(), ad.begin() + 32);

  unsigned long long written = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(out.data() + 32 + kNonceSize, &written,
                                             plaintext.data(), plaintext.size(), ad.data(),
                                             ad.size(), nullptr, nonce.data(), key.data());
  return out;
}

nivra::Result<Bytes, ProtoError> open_sealed(std::span<const uint8_t, 32> secret,
                                             std::span<const uint8_t> context,
                                             std::span<const uint8_t> sealed) {
  if (sealed.size() < kSealOverhead) return fail(ProtoError::Malformed);
  init_sodium();
  const std::span<const uint8_t, 32> ephemeral_pk = sealed.first<32>();
  const uint8_t* nonce = sealed.data() + 32;
  const std::span<const uint8_t> body = sealed.subspan(32 + kNonceSize);

  Wiped<32> own;  // working copy of the static secret
  std::copy(secret.begin(), secret.end(), own.bytes.begin());
  Key32 own_pk{};
  x25519_base_into(own_pk.data(), own.data());
  Wiped<32> shared;
  x25519_into(shared.data(), own.data(), ephemeral_pk.data());
  Wiped<32> key;
  sealed_box_key_into(key.data(), shared.data(), ephemeral_pk.data(), own_pk.data());

  Bytes ad(32 + context.size());
  std::copy(ephemeral_pk.begin(), ephemeral_pk.end(), ad.begin());
  std::copy(context.begin(), context.end(), ad.begin() + 32);

  Bytes plain(body.size() - kTagSize);
  unsigned long long written = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(plain.data(), &written, nullptr, body.data(),
                                                 body.size(), ad.data(), ad.size(), nonce,
                                                 key.data()) != 0) {
    return fail(ProtoError::Decrypt);  // nothing is decrypted before the tag checks out
  }
  return plain;
}

// ---- signatures ----

nivra::Result<Unit, ProtoError> verify(std::span<const uint8_t, 32> public_key,
                                       std::span<const uint8_t> message,
                                       std::span<const uint8_t, 64> signature) {
  init_sodium();
  if (!decodes_as_point(public_key)) return fail(ProtoError::Malformed);
  // libsodium's verification is the strict one: S below the group order, neither R nor the
  // key of small order, a canonical key, and the equation without the cofactor.
  if (crypto_sign_verify_detached(signature.data(), message.data(), message.size(),
                                  public_key.data()) != 0) {
    return fail(ProtoError::BadSignature);
  }
  return Unit{};
}

// ---- signed-request text, encodings ----

std::string canonical_request(std::string_view method, std::string_view path, int64_t ts,
                              std::string_view nonce, std::span<const uint8_t> body) {
  std::string out;
  out.reserve(kRequestDomain.size() + method.size() + path.size() + nonce.size() + 100);
  out += kRequestDomain;
  out += '\n';
  for (char c : method) out += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  out += '\n';
  out += path;
  out += '\n';
  out += std::to_string(ts);
  out += '\n';
  out += nonce;
  out += '\n';
  out += hex(sha256(body));
  return out;
}

std::string canonical_request(std::string_view method, std::string_view path, int64_t ts,
                              std::string_view nonce, std::string_view body) {
  return canonical_request(method, path, ts, nonce, as_bytes(body));
}

nivra::Result<Key32, ProtoError> unb64_32(std::string_view text) {
  auto bytes = base::unb64(text);
  if (!bytes || bytes->size() != 32) return fail(ProtoError::Malformed);
  Key32 out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

Key32 sha256(std::span<const uint8_t> bytes) {
  init_sodium();
  Key32 out{};
  crypto_hash_sha256(out.data(), bytes.data(), bytes.size());
  return out;
}

}  // namespace nivra::sync_proto
