// minisign signatures (Ed25519 over the file, or over its BLAKE2b-512 hash) with libsodium,
// of bytes in memory or of a file read in pieces, and the semantic-version order of the
// manifest's versions.
#include <sodium.h>

#include <charconv>
#include <vector>

#include "platform/updater.h"

namespace nivra::platform::updater {
namespace {

std::optional<std::string> from_b64(std::string_view text) {
  std::string out(text.size(), '\0');
  size_t len = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
    return std::nullopt;
  }
  out.resize(len);
  return out;
}

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    size_t n = text.find('\n');
    std::string_view line = text.substr(0, n);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (n == std::string_view::npos) break;
    text.remove_prefix(n + 1);
  }
  return out;
}

Error sig_error(std::string what) { return Error{"the update's signature " + std::move(what)}; }

const unsigned char* u8(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// A signature file read against a public key, before the signed bytes are looked at.
struct Signature {
  std::string key;  // "Ed", key id (8 bytes), public key (32 bytes)
  std::string sig;  // algorithm (2 bytes), key id (8 bytes), signature (64 bytes)
  std::string global;
  std::string_view trusted;  // inside the signature file's text

  [[nodiscard]] bool prehashed() const { return sig.compare(0, 2, "ED") == 0; }
  [[nodiscard]] const unsigned char* pk() const { return u8(key) + 10; }
  [[nodiscard]] const unsigned char* raw_sig() const { return u8(sig) + 10; }
};

Result<Signature, Error> read_signature(std::string_view public_key_b64,
                                        std::string_view signature_text) {
  if (sodium_init() < 0) return fail(sig_error("cannot be checked: libsodium did not start"));
  // The public key: the Base64 of the key file; its second line is the key itself.
  auto key_file = from_b64(public_key_b64);
  if (!key_file) return fail(sig_error("cannot be checked: the public key is not Base64"));
  Signature out;
  std::optional<std::string> key;
  for (auto line : lines_of(*key_file)) {
    if (line.empty() || line.starts_with("untrusted comment:")) continue;
    key = from_b64(line);
    break;
  }
  if (!key || key->size() != 42 || key->compare(0, 2, "Ed") != 0) {
    return fail(sig_error("cannot be checked: the public key does not read"));
  }
  out.key = std::move(*key);

  auto lines = lines_of(signature_text);
  if (lines.size() < 4 || !lines[0].starts_with("untrusted comment:") ||
      !lines[2].starts_with("trusted comment: ")) {
    return fail(sig_error("does not read as a minisign signature"));
  }
  auto sig = from_b64(lines[1]);
  auto global = from_b64(lines[3]);
  if (!sig || sig->size() != 74 || !global || global->size() != 64) {
    return fail(sig_error("does not read as a minisign signature"));
  }
  const std::string_view alg = std::string_view(*sig).substr(0, 2);
  if (alg != "Ed" && alg != "ED") return fail(sig_error("uses an unknown algorithm"));
  if (std::string_view(*sig).substr(2, 8) != std::string_view(out.key).substr(2, 8)) {
    return fail(sig_error("was made with another key"));
  }
  out.sig = std::move(*sig);
  out.global = std::move(*global);
  out.trusted = lines[2].substr(std::string_view("trusted comment: ").size());
  return out;
}

// Ed25519 over `message` (the file, or its hash for the prehashed form).
bool signs(const Signature& s, const unsigned char* message, size_t size) {
  return crypto_sign_verify_detached(s.raw_sig(), message, size, s.pk()) == 0;
}

// The trusted comment, once the signature has matched: the global signature covers the
// signature and the comment.
Result<std::string, Error> trusted_comment(const Signature& s) {
  std::string signed_text(s.sig.substr(10, 64));
  signed_text.append(s.trusted);
  if (crypto_sign_verify_detached(u8(s.global), u8(signed_text), signed_text.size(), s.pk()) != 0) {
    return fail(sig_error("has a trusted comment that does not match it"));
  }
  return std::string(s.trusted);
}

Error mismatch() { return sig_error("does not match the downloaded file"); }

}  // namespace

Result<std::string, Error> minisign_verify(std::string_view public_key_b64,
                                           std::string_view signature_text,
                                           std::string_view bytes) {
  auto s = read_signature(public_key_b64, signature_text);
  if (!s) return fail(std::move(s).error());
  bool ok;
  if (s->prehashed()) {
    unsigned char hash[crypto_generichash_BYTES_MAX];
    crypto_generichash(hash, sizeof hash, u8(bytes), bytes.size(), nullptr, 0);
    ok = signs(*s, hash, sizeof hash);
  } else {
    ok = signs(*s, u8(bytes), bytes.size());
  }
  if (!ok) return fail(mismatch());
  return trusted_comment(*s);
}

Result<std::string, Error> minisign_verify(std::string_view public_key_b64,
                                           std::string_view signature_text,
                                           const archive::File& file) {
  auto s = read_signature(public_key_b64, signature_text);
  if (!s) return fail(std::move(s).error());
  auto size = file.size();
  if (!size) return fail(std::move(size).error());
  if (!s->prehashed()) {
    // The legacy form needs the whole file at once.
    if (*size > kLegacySignedLimit) {
      return fail(sig_error("is of the legacy form, which is checked only for files up to " +
                            std::to_string(kLegacySignedLimit) + " bytes"));
    }
    std::string whole(static_cast<size_t>(*size), '\0');
    for (size_t at = 0; at < whole.size();) {
      auto n = file.read_at(at, whole.data() + at, whole.size() - at);
      if (!n) return fail(std::move(n).error());
      if (*n == 0) return fail(mismatch());  // the file became shorter
      at += *n;
    }
    if (!signs(*s, u8(whole), whole.size())) return fail(mismatch());
    return trusted_comment(*s);
  }
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
  std::vector<char> piece(size_t{64} << 10);
  for (uint64_t at = 0;;) {
    auto n = file.read_at(at, piece.data(), piece.size());
    if (!n) return fail(std::move(n).error());
    if (*n == 0) break;
    crypto_generichash_update(&state, u8(std::string_view(piece.data(), *n)), *n);
    at += *n;
  }
  unsigned char hash[crypto_generichash_BYTES_MAX];
  crypto_generichash_final(&state, hash, sizeof hash);
  if (!signs(*s, hash, sizeof hash)) return fail(mismatch());
  return trusted_comment(*s);
}

namespace {

struct Version {
  uint64_t core[3] = {0, 0, 0};
  std::vector<std::string_view> pre;
};

bool numeric(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

std::optional<uint64_t> number(std::string_view s) {
  if (!numeric(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

bool ident_ok(std::string_view s) {
  return !s.empty() && s.find_first_not_of(
                           "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklm"
                           "nopqrstuvwxyz-") == std::string_view::npos;
}

std::vector<std::string_view> split(std::string_view s, char c) {
  std::vector<std::string_view> out;
  size_t i = 0;
  for (;;) {
    size_t j = s.find(c, i);
    out.push_back(s.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
    if (j == std::string_view::npos) return out;
    i = j + 1;
  }
}

std::optional<Version> parse(std::string_view s) {
  if (size_t plus = s.find('+'); plus != std::string_view::npos) {
    for (auto id : split(s.substr(plus + 1), '.')) {
      if (!ident_ok(id)) return std::nullopt;
    }
    s = s.substr(0, plus);
  }
  Version v;
  if (size_t dash = s.find('-'); dash != std::string_view::npos) {
    v.pre = split(s.substr(dash + 1), '.');
    for (auto id : v.pre) {
      if (!ident_ok(id) || (numeric(id) && !number(id))) return std::nullopt;
    }
    s = s.substr(0, dash);
  }
  auto core = split(s, '.');
  if (core.size() != 3) return std::nullopt;
  for (int i = 0; i < 3; ++i) {
    auto n = number(core[i]);
    if (!n) return std::nullopt;
    v.core[i] = *n;
  }
  return v;
}

}  // namespace

std::optional<int> compare_versions(std::string_view a, std::string_view b) {
  auto x = parse(a);
  auto y = parse(b);
  if (!x || !y) return std::nullopt;
  for (int i = 0; i < 3; ++i) {
    if (x->core[i] != y->core[i]) return x->core[i] < y->core[i] ? -1 : 1;
  }
  // A pre-release orders before its release; identifiers compare one by one, numbers as
  // numbers and before words; a shorter list of equal identifiers orders first.
  if (x->pre.empty() || y->pre.empty()) {
    if (x->pre.empty() == y->pre.empty()) return 0;
    return x->pre.empty() ? 1 : -1;
  }
  for (size_t i = 0; i < x->pre.size() && i < y->pre.size(); ++i) {
    std::string_view p = x->pre[i], q = y->pre[i];
    if (p == q) continue;
    bool pn = numeric(p), qn = numeric(q);
    if (pn && qn) return *number(p) < *number(q) ? -1 : 1;
    if (pn != qn) return pn ? -1 : 1;
    return p < q ? -1 : 1;
  }
  if (x->pre.size() == y->pre.size()) return 0;
  return x->pre.size() < y->pre.size() ? -1 : 1;
}

}  // namespace nivra::platform::updater
