// Signal: the client of the signaling service ("the meeting point"). It registers this
// computer, long-polls its inbox for sealed messages, sends sealed messages, and reports a
// session's heartbeat and end. Every request is JSON over HTTPS, signed with the device's
// Ed25519 key in four request headers.
//
// Every operation blocks its thread until the whole reply has been read (at most 40 s), so
// run it on the blocking pool. Operations may run at the same time from several threads on
// one Signal: each request runs on its own libcurl easy handle from the Signal's small pool
// of idle handles, which keep their connections open for reuse; one share handle per Signal
// shares DNS answers and TLS sessions between them.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "remote-proto/lib.h"
#include "remote-proto/service.h"
#include "remote/error.h"
#include "sync-proto/lib.h"

namespace nivra::remote {

namespace http {
class Agent;
}

// The wall-clock Unix time in whole seconds; 0 when the clock reads before 1970.
[[nodiscard]] int64_t now();

// Settings that tests and benchmarks change; the defaults are the client's own.
struct SignalOptions {
  // The clock of every time stamp (request headers, sealed messages) and of the inbox's
  // batch time; null means now().
  std::function<int64_t()> clock;
  // The limit of one whole call.
  std::chrono::milliseconds call_limit{40000};
  // False closes every connection after its request (benchmarks only).
  bool reuse_connections = true;
  // Where the proxy settings are read from, once, when the Signal is built; null means the
  // process environment.
  std::function<std::optional<std::string>(const char* name)> env;
};

class Signal {
 public:
  // Builds the client for the base address (white space and trailing "/" removed; it must
  // begin with "https://", or be plain HTTP on 127.0.0.1 or localhost). Takes over the
  // keys; they are zeroed when the address is refused and when the Signal is destroyed.
  // Refusal: Error::Kind::Other, "the meeting point must be an https:// address".
  [[nodiscard]] static nivra::Result<std::shared_ptr<Signal>, Error> create(
      std::string_view base, sync_proto::DeviceKeys keys, SignalOptions options = {});
  ~Signal();
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  // The base address as stored after trimming.
  [[nodiscard]] const std::string& base() const { return base_; }

  // The public keys of the device keys this client signs with.
  [[nodiscard]] sync_proto::Key32 sign_pk() const { return keys_.sign_pk(); }
  [[nodiscard]] sync_proto::Key32 seal_pk() const { return keys_.seal_pk(); }

  // POST /v1/rc/register with both public keys and the salt; the ID the service assigns.
  // ("register" is a keyword in C++.)
  [[nodiscard]] nivra::Result<std::string, Error> register_(
      std::span<const uint8_t, 16> salt) const;

  // GET /v1/rc/inbox?wait={wait}: the messages that open, are for this device and have not
  // been seen in the last 240 s, in the service's order. Every returned message counts as
  // seen. Strings that do not decode or open are skipped.
  [[nodiscard]] nivra::Result<std::vector<remote_proto::Message>, Error> inbox(uint64_t wait) const;

  // Seals the body (a JSON value) to the recipient and POSTs it to /v1/rc/send.
  [[nodiscard]] nivra::Result<nivra::Unit, Error> send(std::span<const uint8_t, 32> to_sign,
                                                       std::span<const uint8_t, 32> to_seal,
                                                       std::string_view kind,
                                                       const nlohmann::json& body) const;
  [[nodiscard]] nivra::Result<nivra::Unit, Error> send(std::span<const uint8_t, 32> to_sign,
                                                       std::span<const uint8_t, 32> to_seal,
                                                       std::string_view kind,
                                                       const nlohmann::ordered_json& body) const;

  // POST /v1/rc/session/beat.
  [[nodiscard]] nivra::Result<remote_proto::SessionBeatResp, Error> session_beat(
      std::string_view session, std::string_view path) const;
  // POST /v1/rc/session/end.
  [[nodiscard]] nivra::Result<remote_proto::SessionBeatResp, Error> session_end(
      std::string_view session) const;

 private:
  Signal(std::string base, std::unique_ptr<http::Agent> agent, sync_proto::DeviceKeys keys,
         std::function<int64_t()> clock);

  // One signed request. The 2xx reply body, or the error (non-2xx replies become Status).
  [[nodiscard]] nivra::Result<std::string, Error> call(std::string_view method,
                                                       std::string_view path,
                                                       std::string_view body) const;
  [[nodiscard]] int64_t clock_now() const;

  std::string base_;
  std::unique_ptr<http::Agent> agent_;
  sync_proto::DeviceKeys keys_;
  mutable std::mutex seen_lock_;
  mutable std::map<std::string, int64_t> seen_;  // message nonce -> last batch time
  std::function<int64_t()> clock_;
};

}  // namespace nivra::remote
