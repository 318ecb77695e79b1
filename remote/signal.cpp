#include "remote/signal.h"

#include <chrono>
#include <utility>

#include "base/encoding.h"
#include "base/utf8.h"
#include "remote-proto/json.h"
#include "remote/http.h"
#include "remote/signal_rules.h"

namespace nivra::remote {

namespace {

constexpr std::string_view kRefusedAddress = "the meeting point must be an https:// address";
// Seen message nonces live this long after the last batch that held them.
constexpr int64_t kSeenFor = 240;
// A reply outside 200-299 that is not an ApiError is shown with this many characters.
constexpr size_t kStatusTextChars = 120;

Error unexpected_reply(const std::string& description) {
  return Error::other("unexpected reply from the meeting point: " + description);
}

// Reads a 2xx reply body as the record R.
template <typename R>
nivra::Result<R, Error> read_reply(const nivra::Result<std::string, Error>& body) {
  if (!body) return nivra::fail(body.error());
  auto record = R::read(*body);
  if (!record) return nivra::fail(unexpected_reply(record.error()));
  return std::move(*record);
}

}  // namespace

int64_t now() {
  using namespace std::chrono;
  auto since = system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<int64_t>(duration_cast<seconds>(since).count());
}

Signal::Signal(std::string base, std::unique_ptr<http::Agent> agent, sync_proto::DeviceKeys keys,
               std::function<int64_t()> clock)
    : base_(std::move(base)),
      agent_(std::move(agent)),
      keys_(std::move(keys)),
      clock_(std::move(clock)) {}

Signal::~Signal() { keys_.wipe(); }

nivra::Result<std::shared_ptr<Signal>, Error> Signal::create(std::string_view base,
                                                             sync_proto::DeviceKeys keys,
                                                             SignalOptions options) {
  auto trimmed = signal_rules::accepted_base(base);
  if (!trimmed) {
    keys.wipe();
    return nivra::fail(Error::other(std::string(kRefusedAddress)));
  }
  http::Options agent_options;
  agent_options.limit = options.call_limit;
  agent_options.reuse = options.reuse_connections;
  agent_options.proxy = http::proxy_from_env(options.env ? options.env : http::process_env());
  auto agent = http::Agent::create(std::move(agent_options));
  if (!agent) {
    keys.wipe();
    return nivra::fail(Error::other("the HTTP client could not be set up"));
  }
  return std::shared_ptr<Signal>(
      new Signal(std::move(*trimmed), std::move(agent), keys, std::move(options.clock)));
}

int64_t Signal::clock_now() const { return clock_ ? clock_() : now(); }

nivra::Result<std::string, Error> Signal::call(std::string_view method, std::string_view path,
                                               std::string_view body) const {
  std::string url = base_ + std::string(path);

  int64_t ts = clock_now();
  auto nonce_bytes = sync_proto::rand_bytes<12>();
  if (!nonce_bytes) return nivra::fail(Error(nonce_bytes.error()));
  std::string nonce = base::b64(*nonce_bytes);

  std::string text = sync_proto::canonical_request(method, path, ts, nonce, body);
  sync_proto::Signature sig = keys_.sign(text);
  sync_proto::Key32 pk = keys_.sign_pk();

  std::vector<std::pair<std::string, std::string>> headers = {
      {"content-type", "application/json"},
      {"x-key", base::b64(pk)},
      {"x-ts", std::to_string(ts)},
      {"x-nonce", nonce},
      {"x-sig", base::b64(sig)},
  };

  auto reply = agent_->request(method, url, headers, body);
  if (!reply) {
    const http::Failure& f = reply.error();
    if (f.kind == http::Failure::Kind::Form) return nivra::fail(Error::other(f.text));
    return nivra::fail(Error::network(f.text));
  }
  http::Reply& r = *reply;
  if (r.status >= 200 && r.status <= 299) return std::move(r.body);
  if (auto api = remote_proto::ApiError::read(r.body)) {
    return nivra::fail(Error::status(r.status, std::move(api->error)));
  }
  return nivra::fail(Error::status(r.status, signal_rules::lossy_prefix(r.body, kStatusTextChars)));
}

nivra::Result<std::string, Error> Signal::register_(std::span<const uint8_t, 16> salt) const {
  remote_proto::RegisterReq req;
  req.sign_pk = base::b64(keys_.sign_pk());
  req.seal_pk = base::b64(keys_.seal_pk());
  req.salt = base::b64(salt);
  auto resp = read_reply<remote_proto::RegisterResp>(call("POST", "/v1/rc/register", req.write()));
  if (!resp) return nivra::fail(std::move(resp).error());
  return std::move(resp->id);
}

nivra::Result<std::vector<remote_proto::Message>, Error> Signal::inbox(uint64_t wait) const {
  auto resp = read_reply<remote_proto::InboxResp>(
      call("GET", "/v1/rc/inbox?wait=" + std::to_string(wait), {}));
  if (!resp) return nivra::fail(std::move(resp).error());

  int64_t batch = clock_now();
  std::vector<remote_proto::Message> accepted;
  std::lock_guard lock(seen_lock_);
  for (auto it = seen_.begin(); it != seen_.end();) {
    // A signed difference: entries from the future stay.
    if (batch - it->second > kSeenFor) {
      it = seen_.erase(it);
    } else {
      ++it;
    }
  }
  for (const std::string& text : resp->messages) {
    auto sealed = base::unb64(text);
    if (!sealed) continue;
    auto message = remote_proto::open_message(keys_, *sealed, batch);
    if (!message) continue;
    auto [entry, fresh] = seen_.try_emplace(message->nonce, batch);
    if (!fresh) {
      entry->second = batch;
      continue;
    }
    accepted.push_back(std::move(*message));
  }
  return accepted;
}

nivra::Result<nivra::Unit, Error> Signal::send(std::span<const uint8_t, 32> to_sign,
                                               std::span<const uint8_t, 32> to_seal,
                                               std::string_view kind,
                                               const nlohmann::json& body) const {
  // A value that cannot be written as JSON text (a string that is not UTF-8) is refused
  // rather than sealed in a changed form.
  try {
    (void)body.dump();
  } catch (const nlohmann::json::exception& e) {
    return nivra::fail(Error::other(e.what()));
  }
  // The kind goes into the record as JSON text, which must be UTF-8.
  if (!base::utf8::valid(kind)) {
    return nivra::fail(Error::other("the message kind is not valid UTF-8"));
  }
  auto sealed = remote_proto::seal_message(keys_, to_sign, to_seal, kind, body, clock_now());
  if (!sealed) return nivra::fail(Error(sealed.error()));
  remote_proto::SendReq req;
  req.to = base::b64(to_sign);
  req.body = base::b64(*sealed);
  auto reply = call("POST", "/v1/rc/send", req.write());
  if (!reply) return nivra::fail(std::move(reply).error());
  auto any = remote_proto::read_any_reply(*reply);
  if (!any) return nivra::fail(unexpected_reply(any.error()));
  return nivra::Unit{};
}

nivra::Result<nivra::Unit, Error> Signal::send(std::span<const uint8_t, 32> to_sign,
                                               std::span<const uint8_t, 32> to_seal,
                                               std::string_view kind,
                                               const nlohmann::ordered_json& body) const {
  nlohmann::json value;
  try {
    value = nlohmann::json(body);
  } catch (const nlohmann::json::exception& e) {
    return nivra::fail(Error::other(e.what()));
  }
  return send(to_sign, to_seal, kind, value);
}

nivra::Result<remote_proto::SessionBeatResp, Error> Signal::session_beat(
    std::string_view session, std::string_view path) const {
  remote_proto::SessionBeatReq req{std::string(session), std::string(path)};
  return read_reply<remote_proto::SessionBeatResp>(
      call("POST", "/v1/rc/session/beat", req.write()));
}

nivra::Result<remote_proto::SessionBeatResp, Error> Signal::session_end(
    std::string_view session) const {
  remote_proto::SessionEndReq req{std::string(session)};
  return read_reply<remote_proto::SessionBeatResp>(call("POST", "/v1/rc/session/end", req.write()));
}

}  // namespace nivra::remote
