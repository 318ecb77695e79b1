// Reads arbitrary bytes as the meeting point's reply to an inbox poll, then treats each
// message as the client does: Base64, then opened as a sealed message to the fixed device.
// A reply that reads must be a JSON object whose "messages" is an array of strings, each
// given back in order.
#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

#include "base/encoding.h"
#include "remote-proto/fuzz/check.h"
#include "remote-proto/lib.h"
#include "remote-proto/service.h"

namespace {

constexpr int64_t kNow = 1'700'000'000;

nivra::remote_proto::DeviceKeys fixed_keys(uint8_t first) {
  std::array<uint8_t, 64> bytes{};
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(first + i);
  return nivra::remote_proto::DeviceKeys::from_bytes(bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const nivra::remote_proto::DeviceKeys me = fixed_keys(1);
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto reply = nivra::remote_proto::InboxResp::read(body);
  if (!reply) {
    check(!reply.error().empty(), "a refused reply without a description");
    return 0;
  }
  // A general reader agrees on what the messages are (it reads the last of repeated keys, so
  // only a reply without repeats is compared).
  auto model = nlohmann::json::parse(body, nullptr, false);
  check(!model.is_discarded() && model.is_object(), "read a reply that is not a JSON object");
  const auto& list = model["messages"];
  check(list.is_array() && list.size() == reply->messages.size(), "the messages differ");
  for (size_t i = 0; i < list.size(); ++i) {
    check(list[i].is_string() && list[i].get<std::string>() == reply->messages[i],
          "a message differs");
  }
  for (const std::string& text : reply->messages) {
    auto sealed = nivra::base::unb64(text);
    if (!sealed) continue;
    (void)nivra::remote_proto::open_message(me, *sealed, kNow);
  }
  return 0;
}
