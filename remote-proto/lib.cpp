#include "remote-proto/lib.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>

#include "base/encoding.h"
#include "base/utf8.h"

namespace nivra::remote_proto {
namespace {

using base::b64;
using json::Value;
using nivra::fail;
using sync_proto::as_bytes;

constexpr std::string_view kMessageDomain = "nivra-remote/v1";
constexpr std::string_view kContextPrefix = "nivra-remote message\n";
constexpr std::string_view kCodePrefix = "nivra-remote session code v1\n";
static_assert(kContextPrefix.size() + 32 == kMessageContextSize);

constexpr std::string_view kInnerFields[] = {"from_sign", "from_seal", "to_sign", "kind",
                                             "body",      "ts",        "nonce",   "sig"};

std::string invalid_type(const Value& v, std::string_view expected) {
  return "invalid type: " + v.describe() + ", expected " + std::string(expected);
}

std::string invalid_length(size_t n, std::string_view expected) {
  return "invalid length " + std::to_string(n) + ", expected " + std::string(expected);
}

// Whether |a - b| <= limit, exactly over the whole signed 64-bit range.
bool within(int64_t a, int64_t b, uint64_t limit) {
  const uint64_t diff = a >= b ? static_cast<uint64_t>(a) - static_cast<uint64_t>(b)
                               : static_cast<uint64_t>(b) - static_cast<uint64_t>(a);
  return diff <= limit;
}

// The body as the strict reader's value (nlohmann objects hold no repeats).
Value to_value(const nlohmann::json& j) {
  Value v;
  switch (j.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      break;
    case nlohmann::json::value_t::boolean:
      v.kind = Value::Kind::Bool;
      v.boolean = j.get<bool>();
      break;
    case nlohmann::json::value_t::number_integer: {
      const int64_t i = j.get<int64_t>();
      if (i < 0) {
        v.kind = Value::Kind::Int;
        v.int_value = i;
      } else {
        v.kind = Value::Kind::Uint;
        v.uint_value = static_cast<uint64_t>(i);
      }
      break;
    }
    case nlohmann::json::value_t::number_unsigned:
      v.kind = Value::Kind::Uint;
      v.uint_value = j.get<uint64_t>();
      break;
    case nlohmann::json::value_t::number_float:
      v.kind = Value::Kind::Float;
      v.float_value = j.get<double>();
      break;
    case nlohmann::json::value_t::string:
      v.kind = Value::Kind::String;
      v.string = j.get_ref<const std::string&>();
      break;
    case nlohmann::json::value_t::array:
      v.kind = Value::Kind::Array;
      v.items.reserve(j.size());
      for (const auto& item : j) v.items.push_back(to_value(item));
      break;
    case nlohmann::json::value_t::object:
      v.kind = Value::Kind::Object;
      v.members.reserve(j.size());
      for (const auto& [key, item] : j.items()) v.members.push_back({key, to_value(item)});
      break;
    case nlohmann::json::value_t::binary:
      break;  // never in a message body
  }
  return v;
}

nivra::Result<std::string, std::string> string_field(const Value* v) { return json::as_string(*v); }

// Reads a text member into a wiped string, wiping the reader's temporary copy too.
nivra::Result<WipedString, std::string> wiped_field(const Value& v) {
  if (v.kind != Value::Kind::String) return fail(invalid_type(v, "a string"));
  std::string copy = v.string;
  return WipedString(std::move(copy));
}

void wipe_bytes(Bytes& bytes) {
  if (!bytes.empty()) sodium_memzero(bytes.data(), bytes.size());
}

}  // namespace

// ---- RemoteError ----

std::string_view RemoteError::text() const noexcept {
  switch (kind_) {
    case Kind::Proto:
      return sync_proto::text(proto_);
    case Kind::NotForThisDevice:
      return "this message is not for this device";
    case Kind::Clock:
      return "the message is too old or from the future (check the clock)";
    case Kind::Malformed:
      return "malformed message";
  }
  return "malformed message";
}

std::string to_string(const RemoteError& e) { return std::string(e.text()); }

// ---- Inner ----

std::string write_inner(const Inner& inner) {
  const std::string body = json::canonical(inner.body);
  std::string out;
  out.reserve(body.size() + inner.from_sign.size() * 3 + inner.sig.size() + inner.nonce.size() +
              inner.kind.size() + 128);
  out += "{\"from_sign\":";
  json::write_string(out, inner.from_sign);
  out += ",\"from_seal\":";
  json::write_string(out, inner.from_seal);
  out += ",\"to_sign\":";
  json::write_string(out, inner.to_sign);
  out += ",\"kind\":";
  json::write_string(out, inner.kind);
  out += ",\"body\":";
  out += body;
  out += ",\"ts\":";
  out += std::to_string(inner.ts);
  out += ",\"nonce\":";
  json::write_string(out, inner.nonce);
  out += ",\"sig\":";
  json::write_string(out, inner.sig);
  out += '}';
  return out;
}

nivra::Result<Inner, std::string> read_inner(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return fail(std::move(parsed.error()));
  const Value& root = *parsed;

  // The eight values in the order of the record, from either form.
  std::array<const Value*, 8> values{};
  if (root.kind == Value::Kind::Object) {
    auto fields = json::Fields::collect(root, kInnerFields);
    if (!fields) return fail(std::move(fields.error()));
    for (size_t i = 0; i < values.size(); ++i) {
      auto v = fields->require(kInnerFields[i]);
      if (!v) return fail(std::move(v.error()));
      values[i] = *v;
    }
  } else if (root.kind == Value::Kind::Array) {
    if (root.items.size() != values.size()) {
      return fail(invalid_length(root.items.size(), "struct Inner with 8 elements"));
    }
    for (size_t i = 0; i < values.size(); ++i) values[i] = &root.items[i];
  } else {
    return fail(invalid_type(root, "struct Inner"));
  }

  Inner out;
  std::string* texts[] = {&out.from_sign, &out.from_seal, &out.to_sign, &out.kind};
  for (size_t i = 0; i < 4; ++i) {
    auto s = string_field(values[i]);
    if (!s) return fail(std::move(s.error()));
    *texts[i] = std::move(*s);
  }
  // A body is hashed in its canonical rewriting, where integers stand in decimal; one outside
  // the 64-bit ranges would come back as a float, so it is refused rather than changed.
  if (json::has_wide_integer(*values[4])) return fail(std::string("integer out of range in body"));
  out.body = json::to_nlohmann(*values[4]);
  auto ts = json::as_i64(*values[5]);
  if (!ts) return fail(std::move(ts.error()));
  out.ts = *ts;
  auto nonce = string_field(values[6]);
  if (!nonce) return fail(std::move(nonce.error()));
  out.nonce = std::move(*nonce);
  auto sig = string_field(values[7]);
  if (!sig) return fail(std::move(sig.error()));
  out.sig = std::move(*sig);
  return out;
}

std::string signed_bytes(std::string_view kind, std::string_view from_sign,
                         std::string_view from_seal, std::string_view to_sign, int64_t ts,
                         std::string_view nonce, std::string_view canonical_body) {
  std::string out;
  out.reserve(kMessageDomain.size() + kind.size() + from_sign.size() + from_seal.size() +
              to_sign.size() + nonce.size() + 120);
  out += kMessageDomain;
  out += "\nmessage\n";
  out += kind;
  out += '\n';
  out += from_sign;
  out += '\n';
  out += from_seal;
  out += '\n';
  out += to_sign;
  out += '\n';
  out += std::to_string(ts);
  out += '\n';
  out += nonce;
  out += '\n';
  out += sync_proto::hex(sync_proto::sha256(as_bytes(canonical_body)));
  return out;
}

std::array<uint8_t, kMessageContextSize> message_context(
    std::span<const uint8_t, 32> recipient_sign_pk) {
  std::array<uint8_t, kMessageContextSize> out{};
  std::memcpy(out.data(), kContextPrefix.data(), kContextPrefix.size());
  std::copy(recipient_sign_pk.begin(), recipient_sign_pk.end(),
            out.begin() + static_cast<ptrdiff_t>(kContextPrefix.size()));
  return out;
}

// ---- sealing and opening ----

nivra::Result<Bytes, RemoteError> seal_message(const DeviceKeys& keys,
                                               std::span<const uint8_t, 32> to_sign,
                                               std::span<const uint8_t, 32> to_seal,
                                               std::string_view kind, const nlohmann::json& body,
                                               int64_t ts) {
  // The kind is signed as given and written into the record as JSON text: one that is not
  // UTF-8 would be written changed, so it is refused.
  if (!base::utf8::valid(kind)) return fail(RemoteError::Malformed);
  Inner inner;
  inner.from_sign = b64(keys.sign_pk());
  inner.from_seal = b64(keys.seal_pk());
  inner.to_sign = b64(to_sign);
  inner.kind = std::string(kind);
  auto nonce = sync_proto::rand_bytes<16>();
  if (!nonce) return fail(RemoteError(nonce.error()));
  inner.nonce = b64(*nonce);
  inner.ts = ts;
  const std::string canonical_body = json::canonical(body);
  const auto sig = keys.sign(signed_bytes(kind, inner.from_sign, inner.from_seal, inner.to_sign, ts,
                                          inner.nonce, canonical_body));
  inner.sig = b64(sig);
  inner.body = body;
  const std::string record = write_inner(inner);
  auto sealed = sync_proto::seal(to_seal, message_context(to_sign), as_bytes(record));
  if (!sealed) return fail(RemoteError(sealed.error()));
  return std::move(*sealed);
}

nivra::Result<Message, RemoteError> open_message(const DeviceKeys& keys,
                                                 std::span<const uint8_t> sealed, int64_t now) {
  // 1. The box.
  const Key32 own_sign = keys.sign_pk();
  auto plain = sync_proto::open_sealed(keys.seal_secret(), message_context(own_sign), sealed);
  if (!plain) return fail(RemoteError(plain.error()));
  // 2. The record.
  auto inner =
      read_inner(std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()));
  // The plaintext may carry credentials (an offer's unattended password); it is not needed
  // any more.
  wipe_bytes(*plain);
  if (!inner) return fail(RemoteError::Malformed);
  // 3, 4. The recipient.
  auto to_sign = sync_proto::unb64_32(inner->to_sign);
  if (!to_sign) return fail(RemoteError(to_sign.error()));
  if (*to_sign != own_sign) return fail(RemoteError::NotForThisDevice);
  // 5. The clock window.
  if (!within(now, inner->ts, kClockWindow)) return fail(RemoteError::Clock);
  // 6. The sender's keys.
  auto from_sign = sync_proto::unb64_32(inner->from_sign);
  if (!from_sign) return fail(RemoteError(from_sign.error()));
  auto from_seal = sync_proto::unb64_32(inner->from_seal);
  if (!from_seal) return fail(RemoteError(from_seal.error()));
  // 7. Our own canonical rewriting of the body.
  const std::string canonical_body = json::canonical(inner->body);
  // 8. The signature's bytes.
  auto sig = base::unb64(inner->sig);
  if (!sig) return fail(RemoteError(ProtoError::Malformed));
  if (sig->size() != 64) return fail(RemoteError::Malformed);
  // 9. The signature.
  const std::string signed_text =
      signed_bytes(inner->kind, inner->from_sign, inner->from_seal, inner->to_sign, inner->ts,
                   inner->nonce, canonical_body);
  auto ok = sync_proto::verify(*from_sign, as_bytes(signed_text),
                               std::span<const uint8_t, 64>(sig->data(), 64));
  if (!ok) return fail(RemoteError(ok.error()));

  Message msg;
  msg.kind = std::move(inner->kind);
  msg.nonce = std::move(inner->nonce);
  msg.body = std::move(inner->body);
  msg.from_sign = *from_sign;
  msg.from_seal = *from_seal;
  msg.ts = inner->ts;
  return msg;
}

// ---- session code, display forms ----

std::string session_code(std::span<const uint8_t, 32> sign_pk, std::span<const uint8_t, 32> seal_pk,
                         std::span<const uint8_t, 16> salt) {
  Bytes input;
  input.reserve(kCodePrefix.size() + 32 + 32 + 16);
  input.insert(input.end(), kCodePrefix.begin(), kCodePrefix.end());
  input.insert(input.end(), sign_pk.begin(), sign_pk.end());
  input.insert(input.end(), seal_pk.begin(), seal_pk.end());
  input.insert(input.end(), salt.begin(), salt.end());
  const Key32 digest = sync_proto::sha256(input);
  uint64_t n = 0;
  for (size_t i = 0; i < 8; ++i) n |= static_cast<uint64_t>(digest[i]) << (8 * i);
  n %= 100000000;
  std::string out(8, '0');
  for (size_t i = 8; i-- > 0;) {
    out[i] = static_cast<char>('0' + n % 10);
    n /= 10;
  }
  return out;
}

std::string format_id(std::string_view id) {
  std::string out;
  size_t digits = 0;
  for (char c : id) {
    if (c < '0' || c > '9') continue;
    if (digits > 0 && digits % 3 == 0) out += ' ';
    out += c;
    ++digits;
  }
  return out;
}

std::string format_code(std::string_view code) {
  // A fifth byte inside a multi-byte character would split it: keep such a text whole.
  if (code.size() != 8 || (static_cast<uint8_t>(code[4]) & 0xC0) == 0x80) {
    return std::string(code);
  }
  std::string out(code.substr(0, 4));
  out += ' ';
  out += code.substr(4);
  return out;
}

// ---- bodies ----

nivra::Result<UnattendedAuth, std::string> UnattendedAuth::read(const Value& v) {
  const Value* password = nullptr;
  const Value* totp = nullptr;
  if (v.kind == Value::Kind::Object) {
    static constexpr std::string_view kFields[] = {"password", "totp"};
    auto fields = json::Fields::collect(v, kFields);
    if (!fields) return fail(std::move(fields.error()));
    auto p = fields->require("password");
    if (!p) return fail(std::move(p.error()));
    password = *p;
    totp = fields->get("totp");
  } else if (v.kind == Value::Kind::Array) {
    if (v.items.empty() || v.items.size() > 2) {
      return fail(invalid_length(v.items.size(), "struct UnattendedAuth with 1 or 2 elements"));
    }
    password = &v.items[0];
    if (v.items.size() == 2) totp = &v.items[1];
  } else {
    return fail(invalid_type(v, "struct UnattendedAuth"));
  }
  UnattendedAuth out;
  auto p = wiped_field(*password);
  if (!p) return fail(std::move(p.error()));
  out.password = std::move(*p);
  if (totp != nullptr) {
    auto t = wiped_field(*totp);
    if (!t) return fail(std::move(t.error()));
    out.totp = std::move(*t);
  }
  return out;
}

nivra::Result<Offer, std::string> Offer::read(const Value& v) {
  const Value* values[3] = {};
  const Value* unattended = nullptr;
  if (v.kind == Value::Kind::Object) {
    static constexpr std::string_view kFields[] = {"session", "name", "sdp", "unattended"};
    auto fields = json::Fields::collect(v, kFields);
    if (!fields) return fail(std::move(fields.error()));
    for (size_t i = 0; i < 3; ++i) {
      auto f = fields->require(kFields[i]);
      if (!f) return fail(std::move(f.error()));
      values[i] = *f;
    }
    unattended = fields->get("unattended");
  } else if (v.kind == Value::Kind::Array) {
    if (v.items.size() != 3 && v.items.size() != 4) {
      return fail(invalid_length(v.items.size(), "struct Offer with 3 or 4 elements"));
    }
    for (size_t i = 0; i < 3; ++i) values[i] = &v.items[i];
    if (v.items.size() == 4) unattended = &v.items[3];
  } else {
    return fail(invalid_type(v, "struct Offer"));
  }

  Offer out;
  std::string* texts[] = {&out.session, &out.name, &out.sdp};
  for (size_t i = 0; i < 3; ++i) {
    auto s = json::as_string(*values[i]);
    if (!s) return fail(std::move(s.error()));
    *texts[i] = std::move(*s);
  }
  if (unattended != nullptr && unattended->kind != Value::Kind::Null) {
    auto auth = UnattendedAuth::read(*unattended);
    if (!auth) return fail(std::move(auth.error()));
    out.unattended = std::move(*auth);
  }
  return out;
}

nivra::Result<Offer, std::string> Offer::from_body(const nlohmann::json& body) {
  Value v = to_value(body);
  auto offer = read(v);
  // The credentials' copies in the converted value are wiped with it.
  if (v.kind == Value::Kind::Object) {
    for (json::Member& m : v.members) {
      if (m.key != "unattended") continue;
      for (json::Member& f : m.value.members) wipe_text(f.value.string);
      for (Value& item : m.value.items) wipe_text(item.string);
    }
  } else if (v.kind == Value::Kind::Array && v.items.size() == 4) {
    for (json::Member& f : v.items[3].members) wipe_text(f.value.string);
    for (Value& item : v.items[3].items) wipe_text(item.string);
  }
  return offer;
}

nlohmann::ordered_json Answer::to_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["session"] = session;
  out["sdp"] = sdp;
  out["trusted_until"] = trusted_until;
  return out;
}

nlohmann::ordered_json Refusal::to_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["session"] = session;
  out["reason"] = reason;
  out["code"] = code;
  return out;
}

}  // namespace nivra::remote_proto
