// Opens arbitrary bytes as a sealed signaling message, and, to get past the box, seals the
// same bytes as a record plaintext to the fixed recipient and opens that too. The seeds are
// valid records from the fixed sender, so mutations reach the record reader, the recipient
// and clock checks and the signature check. A message that opens must satisfy what the
// checks promise.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>

#include "base/encoding.h"
#include "remote-proto/fuzz/check.h"
#include "remote-proto/json.h"
#include "remote-proto/lib.h"

namespace {

using namespace nivra::remote_proto;

constexpr int64_t kNow = 1'700'000'000;

DeviceKeys fixed_keys(uint8_t first) {
  std::array<uint8_t, 64> bytes{};
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(first + i);
  return DeviceKeys::from_bytes(bytes);
}

void check_opened(const DeviceKeys& me, const Message& msg, std::string_view plaintext) {
  auto inner = read_inner(plaintext);
  check(inner.ok(), "an opened message has an unreadable record");
  check(inner->kind == msg.kind && inner->nonce == msg.nonce && inner->ts == msg.ts,
        "the message differs from its record");
  check(inner->body == msg.body, "the body differs from the record's");
  auto to = nivra::sync_proto::unb64_32(inner->to_sign);
  check(to.ok() && *to == me.sign_pk(), "opened a message for another device");
  const int64_t lo = msg.ts < kNow ? msg.ts : kNow;
  const int64_t hi = msg.ts < kNow ? kNow : msg.ts;
  check(static_cast<uint64_t>(hi) - static_cast<uint64_t>(lo) <= 120, "outside the clock window");
  check(nivra::base::b64(msg.from_sign) == inner->from_sign, "sender key differs");
  // The canonical body reads back to the same value.
  const std::string canonical = json::canonical(msg.body);
  auto again = json::parse(canonical);
  check(again.ok() && json::to_nlohmann(*again) == msg.body, "canonical body does not read back");
  auto sig = nivra::base::unb64(inner->sig);
  check(sig.has_value() && sig->size() == 64, "signature of the wrong size accepted");
  check(nivra::sync_proto::verify(
            msg.from_sign,
            nivra::sync_proto::as_bytes(signed_bytes(msg.kind, inner->from_sign, inner->from_seal,
                                                     inner->to_sign, msg.ts, msg.nonce, canonical)),
            std::span<const uint8_t, 64>(sig->data(), 64))
            .ok(),
        "opened a message whose signature does not verify");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const DeviceKeys me = fixed_keys(101);
  static const auto context = message_context(me.sign_pk());
  const std::span<const uint8_t> input(data, size);

  // As a sealed box (almost always refused at the box).
  auto raw = open_message(me, input, kNow);
  if (raw.ok()) {
    auto plain = nivra::sync_proto::open_sealed(me.seal_secret(), context, input);
    check(plain.ok(), "opened a message whose box does not open");
    check_opened(me, *raw,
                 std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()));
  }

  // As the record inside a box sealed to us.
  const std::array<uint8_t, 32> e{7, 7, 7};
  const std::array<uint8_t, 24> nonce{9};
  const Bytes box = nivra::sync_proto::seal_with(e, nonce, me.seal_pk(), context, input);
  auto first = open_message(me, box, kNow);
  auto again = open_message(me, box, kNow);
  check(first.ok() == again.ok(), "opening is not repeatable");
  if (!first.ok()) {
    check(first.error() == again.error(), "opening is not repeatable");
    return 0;
  }
  check_opened(me, *first, std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
