// Reads arbitrary bytes as what one connection sends to the meeting point, and serves the
// requests in them with a fresh service. The first byte chooses whether the harness signs each
// request with a fixed key (so that the calls behind the signature check are reached) and
// writes "$KEY" in the target and body as that key's Base64. Checked: the bytes read whole and
// in small pieces give the same requests and refusal; a request keeps to the reader's limits;
// every answer, long polls included, is a JSON object with a known status.
#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/encoding.h"
#include "remote-proto/fuzz/check.h"
#include "sync-proto/lib.h"
#include "tools/meeting-point/http.h"
#include "tools/meeting-point/service.h"

namespace {

namespace http = nivra::meeting_point::http;

constexpr size_t kMaxBody = 10 * 1024 * 1024;
constexpr size_t kMaxRequests = 16;

struct Read {
  std::vector<http::Request> requests;
  std::optional<http::Refusal> refusal;
};

// Reads the bytes given in pieces of `piece` bytes (0: all at once).
Read read_all(std::string_view bytes, size_t piece) {
  Read out;
  http::Reader reader(kMaxBody);
  std::string buffer;
  size_t at = 0;
  while (out.requests.size() < kMaxRequests) {
    const size_t n = piece == 0 ? bytes.size() - at : std::min(piece, bytes.size() - at);
    buffer.append(bytes.substr(at, n));
    at += n;
    const auto step = reader.read(buffer);
    (void)reader.wants_continue();
    if (step == http::Reader::Step::Refused) {
      out.refusal = reader.refusal();
      break;
    }
    if (step == http::Reader::Step::Request) {
      out.requests.push_back(reader.take());
      continue;
    }
    if (at == bytes.size()) break;
  }
  return out;
}

bool same(const http::Request& a, const http::Request& b) {
  return a.method == b.method && a.target == b.target && a.headers == b.headers &&
         a.body == b.body && a.keep_alive == b.keep_alive;
}

std::string replace_key(std::string text, const std::string& key) {
  for (size_t at = text.find("$KEY"); at != std::string::npos; at = text.find("$KEY", at)) {
    text.replace(at, 4, key);
    at += key.size();
  }
  return text;
}

void sign(http::Request& r, const nivra::sync_proto::DeviceKeys& keys, const std::string& key) {
  r.target = replace_key(r.target, key);
  r.body = replace_key(r.body, key);
  const int64_t ts = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  static uint64_t counter = 0;
  const std::string nonce = "n" + std::to_string(++counter);
  const auto sig =
      keys.sign(nivra::sync_proto::canonical_request(r.method, r.target, ts, nonce, r.body));
  std::erase_if(r.headers, [](const auto& h) {
    return h.first == "content-type" || h.first == "x-key" || h.first == "x-ts" ||
           h.first == "x-nonce" || h.first == "x-sig";
  });
  r.headers.emplace_back("content-type", "application/json");
  r.headers.emplace_back("x-key", key);
  r.headers.emplace_back("x-ts", std::to_string(ts));
  r.headers.emplace_back("x-nonce", nonce);
  r.headers.emplace_back("x-sig", nivra::base::b64(sig));
}

void check_answer(const nivra::meeting_point::Answer& a) {
  static const unsigned known[] = {200, 400, 401, 404, 413, 429, 503};
  check(std::find(std::begin(known), std::end(known), a.status) != std::end(known),
        "an unknown status");
  auto body = nlohmann::json::parse(a.body, nullptr, false);
  check(!body.is_discarded() && body.is_object(), "an answer that is not a JSON object");
  if (a.status != 200) check(body.contains("error"), "a refusal without an error text");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const nivra::sync_proto::DeviceKeys keys = [] {
    std::array<uint8_t, 64> bytes{};
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(7 + i);
    return nivra::sync_proto::DeviceKeys::from_bytes(bytes);
  }();
  static const std::string key = nivra::base::b64(keys.sign_pk());
  if (size == 0) return 0;
  const bool signing = (data[0] & 1) != 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);

  Read whole = read_all(bytes, 0);
  Read pieces = read_all(bytes, 1 + data[0] % 7);
  check(whole.requests.size() == pieces.requests.size(), "pieces give other requests");
  for (size_t i = 0; i < whole.requests.size(); ++i) {
    check(same(whole.requests[i], pieces.requests[i]), "pieces give another request");
  }
  check(whole.refusal.has_value() == pieces.refusal.has_value() &&
            (!whole.refusal || (whole.refusal->status == pieces.refusal->status &&
                                whole.refusal->text == pieces.refusal->text)),
        "pieces give another refusal");

  nivra::meeting_point::Service service(true);
  uint64_t id = 0;
  for (http::Request& r : whole.requests) {
    check(r.target.starts_with('/'), "a target that does not start with /");
    check(r.headers.size() <= http::kMaxHeaders, "more headers than the limit");
    check(r.body.size() <= kMaxBody, "a body over the limit");
    for (const auto& [name, value] : r.headers) {
      for (char c : value) {
        const auto u = static_cast<unsigned char>(c);
        check(u >= 0x20 || u == '\t', "a control character in a header value");
      }
    }
    if (signing) sign(r, keys, key);
    if (auto a = service.handle(++id, r)) check_answer(*a);
  }
  // Every poll that waits is answered once its wait runs out.
  auto later = nivra::meeting_point::Service::Clock::now() + std::chrono::seconds(61);
  for (const auto& [waited, a] : service.ready(later)) check_answer(a);
  check(!service.next_deadline().has_value(), "a poll still waits after its wait");
  return 0;
}
