// The meeting point's calls: signature checks, registrations, queued messages, long polls
// and session heartbeats; see README.md for the API and its limits.
#include "tools/meeting-point/service.h"

#include <sodium.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <deque>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <string_view>

#include "base/encoding.h"

namespace nivra::meeting_point {

namespace {

using nlohmann::json;
using Clock = Service::Clock;

// A request's time stamp may differ from the service's clock by this much either way.
constexpr int64_t kClockWindow = 300;
// The longest long poll the service holds open.
constexpr uint64_t kMaxWait = 60;
// The largest reply the client reads, and so the largest inbox reply; messages that do not
// fit stay queued for the next poll.
constexpr size_t kMaxReply = 10 * 1024 * 1024;
// Waiting messages: per recipient, per sender to one recipient, and overall. A full inbox
// refuses what comes next; nothing queued is pushed out.
constexpr size_t kMaxQueued = 1000;
constexpr size_t kMaxQueuedBytes = 32 * 1024 * 1024;
constexpr size_t kMaxFromOneSender = 64;
constexpr size_t kMaxBytesFromOneSender = 12 * 1024 * 1024;
constexpr size_t kMaxTotalBytes = 256 * 1024 * 1024;
// Of those, what keys that have not registered may hold together (a viewer never registers,
// but keys are free to make): the rest is kept for registered recipients, and for replies
// from a registered key to a key that sent it a message lately (a host's answer to a viewer).
constexpr size_t kMaxUnregisteredBytes = 64 * 1024 * 1024;
// A key that has neither registered nor made a signed request lately (its remembered nonces
// are gone) is unknown: nobody has shown it is in use. Messages to unknown keys come out of a
// small pool of their own, with a small share per sender and a short life, so that made-up
// recipients cannot fill the overall budget. (A viewer's key is known from its own offer
// before the host answers it.)
constexpr size_t kMaxUnknownBytes = 16 * 1024 * 1024;
constexpr size_t kMaxBytesToUnknownFromOneSender = 256 * 1024;
constexpr auto kKeepForUnknown = std::chrono::minutes(1);
// An undelivered message is dropped after this long (no recipient could open it by then:
// sealed messages carry a time stamp that goes stale much sooner).
constexpr auto kKeepUndelivered = std::chrono::minutes(10);
// Registrations, sessions and remembered request nonces kept at most; past that the service
// refuses what would add one (503) rather than grow without bound. A session name is short.
constexpr size_t kMaxEntries = 1000000;
constexpr size_t kMaxNonces = 4000000;
constexpr size_t kMaxSessionName = 1024;
// The counters that a heartbeat reports (seconds of direct and relayed time left).
constexpr int64_t kDirectLeft = 14400;
constexpr int64_t kRelayLeft = 3600;

int64_t unix_now() {
  using namespace std::chrono;
  auto s = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
  return s < 0 ? 0 : static_cast<int64_t>(s);
}

// The text a request's signature covers: six lines joined by line feeds. Written here from
// the protocol's description and not taken from sync-proto's canonical_request, so that the
// meeting point checks the clients' reading of it rather than sharing it.
std::string signed_text(std::string_view method, std::string_view target, int64_t ts,
                        std::string_view nonce, std::string_view body) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(body.data()), body.size());
  std::string out = "nivra-sync/v1\n";
  for (char c : method) out += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  out += '\n';
  out += target;
  out += '\n';
  out += std::to_string(ts);
  out += '\n';
  out += nonce;
  out += '\n';
  out += base::hex(digest);
  return out;
}

std::optional<std::vector<uint8_t>> key_bytes(std::string_view text, size_t size) {
  // A key's Base64 text has a known length; anything longer is not decoded at all.
  if (text.size() != sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_ORIGINAL) - 1) {
    return std::nullopt;
  }
  auto bytes = base::unb64(text);
  if (!bytes || bytes->size() != size) return std::nullopt;
  return bytes;
}

struct Refusal {
  unsigned status;
  std::string text;
};

// A request body: one JSON object whose members are scalars (the service's calls take
// strings only). It is checked by a SAX pass that keeps the string members and builds
// nothing else, so no shape of body can cost more than its own size; a nested container, a
// repeated member or anything after the object is refused.
class FlatBody final : public nlohmann::json_sax<json> {
 public:
  static std::optional<FlatBody> read(std::string_view text, Refusal& refusal) {
    FlatBody body;
    bool ok =
        json::sax_parse(text.begin(), text.end(), &body, json::input_format_t::json, true, false);
    if (!ok || !body.complete_) {
      refusal = Refusal{400, body.fault_.empty() ? "the body must be a JSON object" : body.fault_};
      return std::nullopt;
    }
    return body;
  }

  // The member as a string, or the refusal.
  std::optional<Refusal> string(const char* name, std::string& out) const {
    auto it = strings_.find(name);
    if (it != strings_.end()) {
      out = it->second;
      return std::nullopt;
    }
    if (others_.count(name) != 0) {
      return Refusal{400, std::string("field `") + name + "` must be a string"};
    }
    return Refusal{400, std::string("missing field `") + name + "`"};
  }

  bool null() override { return scalar(); }
  bool boolean(bool) override { return scalar(); }
  bool number_integer(number_integer_t) override { return scalar(); }
  bool number_unsigned(number_unsigned_t) override { return scalar(); }
  bool number_float(number_float_t, const string_t&) override { return scalar(); }
  bool string(string_t& val) override {
    if (depth_ != 1) return shape();
    if (!fresh(key_)) return false;
    strings_.emplace(std::move(key_), std::move(val));
    return true;
  }
  bool binary(binary_t&) override { return shape(); }
  bool start_object(std::size_t) override {
    if (depth_ != 0 || complete_) return shape();
    depth_ = 1;
    return true;
  }
  bool key(string_t& val) override {
    key_ = std::move(val);
    return true;
  }
  bool end_object() override {
    depth_ = 0;
    complete_ = true;
    return true;
  }
  bool start_array(std::size_t) override { return shape(); }
  bool end_array() override { return shape(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    fault_ = "the body must be a JSON object";
    return false;
  }

 private:
  bool scalar() {
    if (depth_ != 1) return shape();
    if (!fresh(key_)) return false;
    others_.insert(std::move(key_));
    return true;
  }
  bool shape() {
    fault_ = "the body must be a JSON object of strings";
    return false;
  }
  bool fresh(const std::string& name) {
    if (strings_.count(name) != 0 || others_.count(name) != 0) {
      fault_ = "duplicate field `" + name + "`";
      return false;
    }
    return true;
  }

  int depth_ = 0;
  bool complete_ = false;
  std::string key_;
  std::string fault_;
  std::map<std::string, std::string> strings_;
  std::set<std::string> others_;
};

struct Device {
  std::string id;
  std::string sign_pk;
  std::string seal_pk;
  std::string salt;
};

struct SessionState {
  bool stop = false;
  std::string reason;
  bool ended = false;
};

// The share of the budget that a message comes out of, by what its recipient was when it
// was sent.
enum class Pool {
  General,       // registered, or the sender's partner in a reply
  Unregistered,  // known but not registered: also counted in its own share of the budget
  Unknown,       // not known: a small pool of its own, outside the budget
};

struct Queued {
  std::string sealed;  // Base64, as sent
  std::string from;    // the sender's signing key (Base64)
  Clock::time_point expires;
  Pool pool = Pool::General;
};

// A recipient's messages. Every count covers the messages queued and those handed to an
// answer not yet written whole: a message holds its place until it is delivered.
struct Inbox {
  std::deque<Queued> messages;
  size_t held = 0;  // messages counted, queued or handed
  size_t bytes = 0;
  size_t unknown = 0;  // messages counted in the pool for unknown recipients
  std::map<std::string, std::pair<size_t, size_t>> per_sender;  // count, bytes
};

// The messages of an answer that the connection has not yet taken whole.
struct Handed {
  std::string key;
  std::vector<Queued> messages;
};

// A long poll waiting for messages to its key.
struct Waiter {
  std::string key;
  Clock::time_point deadline;
};

}  // namespace

struct Service::Impl {
  Impl(bool test_hooks, const uint64_t& connections)
      : test_hooks_(test_hooks), connections_(connections) {}

  static std::string error_body(const std::string& text) { return json{{"error", text}}.dump(); }
  static Answer reply(unsigned status, std::string body) { return Answer{status, std::move(body)}; }
  static Answer refuse(const Refusal& r) { return Answer{r.status, error_body(r.text)}; }

  // ---- long polls ----

  // The reply to a poll for the key when messages wait for it (as many as fit one reply), or,
  // with `always`, the empty reply when none wait; else none.
  std::optional<Answer> deliver(uint64_t id, const std::string& key, bool always) {
    auto it = inboxes_.find(key);
    const bool empty = it == inboxes_.end() || it->second.messages.empty();
    if (empty && !always && !stopping_) return std::nullopt;
    std::string out = "{\"messages\":[";
    std::vector<Queued> taken;
    if (!empty) {
      Inbox& inbox = it->second;
      bool first = true;
      // The record around the messages: `{"messages":[` and `]}`.
      size_t size = out.size() + 2;
      while (!inbox.messages.empty()) {
        const Queued& q = inbox.messages.front();
        const size_t more = q.sealed.size() + 2 + (first ? 0 : 1);
        if (size + more > kMaxReply) break;
        size += more;
        if (!first) out += ',';
        out += '"';
        out += q.sealed;
        out += '"';
        first = false;
        taken.push_back(std::move(inbox.messages.front()));
        inbox.messages.pop_front();
      }
    }
    out += "]}";
    const bool holds = !taken.empty();
    if (holds) handed_[id] = Handed{key, std::move(taken)};
    return Answer{200, std::move(out), holds};
  }

  // The messages of an answer written whole leave every count.
  void delivered(uint64_t id) {
    auto h = handed_.find(id);
    if (h == handed_.end()) return;
    auto it = inboxes_.find(h->second.key);
    if (it != inboxes_.end()) {
      for (const Queued& q : h->second.messages) uncount(it->second, q);
      drop_if_empty(it);
    }
    handed_.erase(h);
  }

  // Puts the messages of an answer that did not go out back before any that came since (they
  // never left the counts).
  void undelivered(uint64_t id) {
    auto h = handed_.find(id);
    if (h == handed_.end()) return;
    Handed back = std::move(h->second);
    handed_.erase(h);
    Inbox& inbox = inboxes_[back.key];
    for (auto q = back.messages.rbegin(); q != back.messages.rend(); ++q) {
      inbox.messages.push_front(std::move(*q));
    }
    auto range = by_key_.equal_range(back.key);
    for (auto it = range.first; it != range.second; ++it) woken_.insert(it->second);
  }

  void wait_for(uint64_t id, Waiter w) {
    by_key_.emplace(w.key, id);
    deadlines_.emplace(w.deadline, id);
    waiters_[id] = std::move(w);
  }

  // Takes a waiting request out of the lists; its waiter comes back.
  std::optional<Waiter> unwait(uint64_t id) {
    auto it = waiters_.find(id);
    if (it == waiters_.end()) return std::nullopt;
    Waiter w = std::move(it->second);
    waiters_.erase(it);
    auto range = by_key_.equal_range(w.key);
    for (auto k = range.first; k != range.second; ++k) {
      if (k->second == id) {
        by_key_.erase(k);
        break;
      }
    }
    deadlines_.erase({w.deadline, id});
    woken_.erase(id);
    return w;
  }

  Ready ready(Clock::time_point now) {
    std::set<uint64_t> due = std::move(woken_);
    woken_.clear();
    for (auto it = deadlines_.begin(); it != deadlines_.end() && it->first <= now; ++it) {
      due.insert(it->second);
    }
    Ready out;
    for (uint64_t id : due) {
      auto w = unwait(id);
      if (!w) continue;
      const bool out_of_time = now >= w->deadline;
      if (auto answer = deliver(id, w->key, out_of_time)) {
        out.emplace_back(id, std::move(*answer));
      } else {
        // Another poll on the same key took the messages first: wait again.
        wait_for(id, std::move(*w));
      }
    }
    return out;
  }

  Ready stop() {
    stopping_ = true;
    Ready out;
    while (!waiters_.empty()) {
      const uint64_t id = waiters_.begin()->first;
      auto w = unwait(id);
      out.emplace_back(id, *deliver(id, w->key, true));
    }
    return out;
  }

  // The value of a query parameter in the raw target, if present.
  static std::optional<std::string> query_param(std::string_view target, std::string_view name) {
    auto q = target.find('?');
    if (q == std::string_view::npos) return std::nullopt;
    std::string_view rest = target.substr(q + 1);
    while (!rest.empty()) {
      auto amp = rest.find('&');
      std::string_view pair = rest.substr(0, amp);
      auto eq = pair.find('=');
      if (pair.substr(0, eq) == name) {
        return std::string(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
      }
      if (amp == std::string_view::npos) break;
      rest.remove_prefix(amp + 1);
    }
    return std::nullopt;
  }

  // Checks the four signature headers of a request. On success the requester's signing key
  // (its Base64 text) comes back.
  std::optional<Refusal> check_signature(const http::Request& r, std::string& key) {
    for (const char* name : {"content-type", "x-key", "x-ts", "x-nonce", "x-sig"}) {
      if (r.count(name) != 1) {
        return Refusal{400, std::string("missing or repeated header ") + name};
      }
    }
    if (r.value("content-type") != "application/json") {
      return Refusal{400, "content-type must be application/json"};
    }
    key = std::string(r.value("x-key"));
    auto pk = key_bytes(key, crypto_sign_PUBLICKEYBYTES);
    if (!pk) return Refusal{400, "malformed x-key"};
    std::string ts_text(r.value("x-ts"));
    int64_t ts = 0;
    auto [end, ec] = std::from_chars(ts_text.data(), ts_text.data() + ts_text.size(), ts);
    if (ec != std::errc() || end != ts_text.data() + ts_text.size() ||
        std::to_string(ts) != ts_text) {
      return Refusal{400, "malformed x-ts"};
    }
    std::string nonce(r.value("x-nonce"));
    if (nonce.empty() || nonce.size() > 64) return Refusal{400, "malformed x-nonce"};
    auto sig = key_bytes(r.value("x-sig"), crypto_sign_BYTES);
    if (!sig) return Refusal{400, "malformed x-sig"};

    int64_t now = unix_now();
    if (ts < now - kClockWindow || ts > now + kClockWindow) {
      return Refusal{401, "stale or future x-ts"};
    }
    std::string text = signed_text(r.method, r.target, ts, nonce, r.body);
    if (crypto_sign_verify_detached(sig->data(),
                                    reinterpret_cast<const unsigned char*>(text.data()),
                                    text.size(), pk->data()) != 0) {
      return Refusal{401, "bad signature"};
    }

    prune_nonces(now);
    auto pair = std::make_pair(key, nonce);
    if (nonces_.count(pair) != 0) return Refusal{401, "repeated nonce"};
    if (nonces_.size() >= kMaxNonces) return Refusal{503, "the meeting point is busy"};
    nonces_.emplace(std::move(pair), now);
    return std::nullopt;
  }

  // What a request asks for, by its method and path.
  enum class Call { Register, Inbox, Send, Beat, End, Lookup, StopSession, Stats, None };

  Call call_of(std::string_view method, std::string_view path) const {
    const bool get = method == "GET";
    const bool post = method == "POST";
    if (test_hooks_ && post && path == "/v1/test/session/stop") return Call::StopSession;
    if (test_hooks_ && get && path == "/v1/test/stats") return Call::Stats;
    if (post && path == "/v1/rc/register") return Call::Register;
    if (get && path == "/v1/rc/inbox") return Call::Inbox;
    if (post && path == "/v1/rc/send") return Call::Send;
    if (post && path == "/v1/rc/session/beat") return Call::Beat;
    if (post && path == "/v1/rc/session/end") return Call::End;
    if (get && path == "/v1/rc/lookup") return Call::Lookup;
    return Call::None;
  }

  std::optional<Answer> route(uint64_t id, const http::Request& r) {
    const std::string_view path = std::string_view(r.target).substr(0, r.target.find('?'));
    const Call call = call_of(r.method, path);
    if (call == Call::StopSession) return stop_session(r);
    if (call == Call::Stats) {
      // Test-only and unsigned: how many connections the service has accepted so far.
      return reply(200, json{{"connections", connections_}}.dump());
    }
    if (call == Call::None) return refuse(Refusal{404, "not found"});

    std::string key;
    if (auto refusal = check_signature(r, key)) return refuse(*refusal);
    if (call == Call::Inbox) return open_inbox(id, r, key);
    if (call == Call::Lookup) return look_up(r);
    return signed_post(call, key, r);
  }

  // Test-only and unsigned: marks a session stopped, so that its next heartbeat says so.
  Answer stop_session(const http::Request& r) {
    Refusal refusal;
    auto body = FlatBody::read(r.body, refusal);
    if (!body) return refuse(refusal);
    std::string session, reason;
    if (auto e = body->string("session", session)) return refuse(*e);
    if (auto e = body->string("reason", reason)) return refuse(*e);
    if (session.size() > kMaxSessionName) return refuse(Refusal{400, "session is too long"});
    mark_stopped(session, reason);
    return reply(200, "{}");
  }

  // GET /v1/rc/inbox: the messages to the key now, or a long poll that waits for them.
  std::optional<Answer> open_inbox(uint64_t id, const http::Request& r, const std::string& key) {
    uint64_t wait = 0;
    if (auto text = query_param(r.target, "wait")) {
      auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), wait);
      if (ec != std::errc() || end != text->data() + text->size()) {
        return refuse(Refusal{400, "wait must be a whole number of seconds"});
      }
    }
    Waiter w{key, Clock::now() + std::chrono::seconds(std::min(wait, kMaxWait))};
    if (auto answer = deliver(id, w.key, Clock::now() >= w.deadline)) return answer;
    wait_for(id, std::move(w));
    return std::nullopt;
  }

  // GET /v1/rc/lookup: a device's public keys by its id.
  Answer look_up(const http::Request& r) {
    auto device = lookup(query_param(r.target, "id").value_or(""));
    if (!device) return refuse(Refusal{404, "unknown id"});
    return reply(200, json{{"id", device->id},
                           {"sign_pk", device->sign_pk},
                           {"seal_pk", device->seal_pk},
                           {"salt", device->salt}}
                          .dump());
  }

  // The signed calls that carry a JSON body.
  Answer signed_post(Call call, const std::string& key, const http::Request& r) {
    Refusal refusal;
    auto body = FlatBody::read(r.body, refusal);
    if (!body) return refuse(refusal);
    switch (call) {
      case Call::Register: {
        std::string device_id;
        if (auto e = register_device(key, *body, device_id)) return refuse(*e);
        return reply(200, json{{"id", device_id}}.dump());
      }
      case Call::Send:
        if (auto e = send(key, *body)) return refuse(*e);
        return reply(200, "{}");
      case Call::Beat:
      case Call::End: {
        std::string session, path_text;
        if (auto e = body->string("session", session)) return refuse(*e);
        if (call == Call::Beat) {
          if (auto e = body->string("path", path_text)) return refuse(*e);
        }
        if (session.size() > kMaxSessionName) return refuse(Refusal{400, "session is too long"});
        auto state = beat(session, call == Call::End);
        if (!state) return refuse(Refusal{503, "the meeting point is full"});
        return reply(200, state->dump());
      }
      default:
        return refuse(Refusal{404, "not found"});
    }
  }

  // Puts a message's bytes on every count that holds it (it joins the queue next).
  void count(Inbox& inbox, const Queued& q) {
    const size_t size = q.sealed.size();
    auto& mine = inbox.per_sender[q.from];
    mine.first += 1;
    mine.second += size;
    inbox.held += 1;
    inbox.bytes += size;
    if (q.pool == Pool::Unknown) {
      inbox.unknown += 1;
      unknown_bytes_ += size;
      unknown_from_[q.from] += size;
      return;
    }
    total_bytes_ += size;
    if (q.pool == Pool::Unregistered) unregistered_bytes_ += size;
  }

  // Takes a message's bytes off every count that holds them (it has left the queue, or leaves
  // it next).
  void uncount(Inbox& inbox, const Queued& q) {
    inbox.held -= 1;
    inbox.bytes -= q.sealed.size();
    auto s = inbox.per_sender.find(q.from);
    if (s != inbox.per_sender.end()) {
      s->second.first -= 1;
      s->second.second -= q.sealed.size();
      if (s->second.first == 0) inbox.per_sender.erase(s);
    }
    if (q.pool != Pool::Unknown) {
      total_bytes_ -= q.sealed.size();
      if (q.pool == Pool::Unregistered) unregistered_bytes_ -= q.sealed.size();
      return;
    }
    inbox.unknown -= 1;
    unknown_bytes_ -= q.sealed.size();
    auto u = unknown_from_.find(q.from);
    if (u != unknown_from_.end()) {
      u->second -= q.sealed.size();
      if (u->second == 0) unknown_from_.erase(u);
    }
  }

  void dequeue(Inbox& inbox) {
    uncount(inbox, inbox.messages.front());
    inbox.messages.pop_front();
  }

  // An inbox is kept while it counts messages, queued or handed.
  void drop_if_empty(std::map<std::string, Inbox>::iterator it) {
    if (it->second.held == 0) inboxes_.erase(it);
  }

  void expire_undelivered(Clock::time_point now) {
    if (now - last_expiry_ < std::chrono::seconds(5)) return;
    last_expiry_ = now;
    for (auto it = inboxes_.begin(); it != inboxes_.end();) {
      Inbox& inbox = it->second;
      if (inbox.unknown != 0) {
        // Lives differ within this queue: look at every message.
        std::erase_if(inbox.messages, [&](const Queued& q) {
          if (q.expires > now) return false;
          uncount(inbox, q);
          return true;
        });
      }
      while (!inbox.messages.empty() && inbox.messages.front().expires <= now) dequeue(inbox);
      if (inbox.held == 0) {
        it = inboxes_.erase(it);
      } else {
        ++it;
      }
    }
    std::erase_if(heard_from_, [&](const auto& entry) { return entry.second.second <= now; });
  }

  // ---- the calls ----

  std::optional<Refusal> register_device(const std::string& key, const FlatBody& body,
                                         std::string& id) {
    std::string sign_pk, seal_pk, salt;
    if (auto r = body.string("sign_pk", sign_pk)) return r;
    if (auto r = body.string("seal_pk", seal_pk)) return r;
    if (auto r = body.string("salt", salt)) return r;
    if (!key_bytes(sign_pk, 32)) return Refusal{400, "sign_pk must be 32 bytes in Base64"};
    if (!key_bytes(seal_pk, 32)) return Refusal{400, "seal_pk must be 32 bytes in Base64"};
    if (!key_bytes(salt, 16)) return Refusal{400, "salt must be 16 bytes in Base64"};
    if (sign_pk != key) return Refusal{400, "sign_pk must be the signing key of the request"};

    auto found = devices_.find(key);
    if (found != devices_.end()) {
      found->second.seal_pk = seal_pk;
      found->second.salt = salt;
      id = found->second.id;
      return std::nullopt;
    }
    if (devices_.size() >= kMaxEntries) return Refusal{503, "the meeting point is full"};
    do {
      id = std::to_string(std::uniform_int_distribution<int>(100000000, 999999999)(rng_));
    } while (ids_.count(id) != 0);
    ids_[id] = key;
    devices_[key] = Device{id, sign_pk, seal_pk, salt};
    return std::nullopt;
  }

  // Whether the key has registered or made a signed request whose nonce is still remembered.
  bool known(const std::string& key) const {
    if (devices_.count(key) != 0) return true;
    auto it = nonces_.lower_bound(std::make_pair(key, std::string()));
    return it != nonces_.end() && it->first.first == key;
  }

  // Whether `to` sent a message lately to the registered key `from`: a message back is a reply.
  bool replies(const std::string& from, const std::string& to, Clock::time_point now) const {
    auto it = heard_from_.find(to);
    return it != heard_from_.end() && it->second.first == from && it->second.second > now;
  }

  Pool pool_for(const std::string& from, const std::string& to, Clock::time_point now) const {
    if (devices_.count(to) != 0 || replies(from, to, now)) return Pool::General;
    return known(to) ? Pool::Unregistered : Pool::Unknown;
  }

  // Why a message of `size` bytes from `from` cannot join the inbox in its pool, if it cannot.
  std::optional<Refusal> room(const Inbox& inbox, const std::string& from, Pool pool,
                              size_t size) const {
    auto s = inbox.per_sender.find(from);
    const auto mine = s == inbox.per_sender.end() ? std::pair<size_t, size_t>{} : s->second;
    if (mine.first + 1 > kMaxFromOneSender || mine.second + size > kMaxBytesFromOneSender) {
      return Refusal{429, "too many waiting messages from this sender"};
    }
    if (inbox.held + 1 > kMaxQueued || inbox.bytes + size > kMaxQueuedBytes) {
      return Refusal{429, "the recipient's inbox is full"};
    }
    if (pool == Pool::Unknown) {
      auto u = unknown_from_.find(from);
      const size_t sent = u == unknown_from_.end() ? 0 : u->second;
      if (sent + size > kMaxBytesToUnknownFromOneSender) {
        return Refusal{429, "too many waiting messages from this sender to unknown recipients"};
      }
      if (unknown_bytes_ + size > kMaxUnknownBytes) {
        return Refusal{503, "the meeting point is full"};
      }
      return std::nullopt;
    }
    if (total_bytes_ + size > kMaxTotalBytes ||
        (pool == Pool::Unregistered && unregistered_bytes_ + size > kMaxUnregisteredBytes)) {
      return Refusal{503, "the meeting point is full"};
    }
    return std::nullopt;
  }

  std::optional<Refusal> send(const std::string& from, const FlatBody& body) {
    std::string to, sealed;
    if (auto r = body.string("to", to)) return r;
    if (auto r = body.string("body", sealed)) return r;
    if (!key_bytes(to, 32)) return Refusal{400, "to must be 32 bytes in Base64"};
    auto bytes = base::unb64(sealed);
    if (!bytes || bytes->empty()) return Refusal{400, "body must be non-empty Base64"};
    const auto now = Clock::now();
    expire_undelivered(now);
    const Pool pool = pool_for(from, to, now);
    static const Inbox kNone;
    auto found = inboxes_.find(to);
    const Inbox& current = found == inboxes_.end() ? kNone : found->second;
    if (auto full = room(current, from, pool, sealed.size())) return full;
    if (devices_.count(to) != 0 && devices_.count(from) == 0) note_sender(from, to, now);
    Inbox& inbox = inboxes_[to];
    Queued q{std::move(sealed), from,
             now + (pool == Pool::Unknown ? kKeepForUnknown : kKeepUndelivered), pool};
    count(inbox, q);
    inbox.messages.push_back(std::move(q));
    // Every poll waiting on this key wakes; the first takes the messages, the others wait
    // again.
    auto range = by_key_.equal_range(to);
    for (auto it = range.first; it != range.second; ++it) woken_.insert(it->second);
    return std::nullopt;
  }

  // An unregistered key sent a message to a registered one: the registered key's replies to it
  // count as messages to a registered key for a while. One partner is kept per key.
  void note_sender(const std::string& from, const std::string& to, Clock::time_point now) {
    auto it = heard_from_.find(from);
    if (it == heard_from_.end() && heard_from_.size() >= kMaxEntries) return;
    heard_from_[from] = {to, now + kKeepUndelivered};
  }

  std::optional<json> beat(const std::string& session, bool end) {
    if (sessions_.size() >= kMaxEntries && sessions_.count(session) == 0) return std::nullopt;
    auto& s = sessions_[session];
    if (end) s.ended = true;
    json out = json::object();
    out["stop"] = s.stop || s.ended;
    out["reason"] = s.reason;
    out["direct_left"] = kDirectLeft;
    out["relay_left"] = kRelayLeft;
    return out;
  }

  void mark_stopped(const std::string& session, const std::string& reason) {
    auto& s = sessions_[session];
    s.stop = true;
    s.reason = reason;
  }

  std::optional<Device> lookup(const std::string& id) {
    auto it = ids_.find(id);
    if (it == ids_.end()) return std::nullopt;
    return devices_.at(it->second);
  }

  void prune_nonces(int64_t now) {
    // Entries older than twice the clock window can no longer be replayed: their time
    // stamps would be refused first.
    if (now - last_prune_ < 10) return;
    last_prune_ = now;
    for (auto it = nonces_.begin(); it != nonces_.end();) {
      if (now - it->second > 2 * kClockWindow + 10) {
        it = nonces_.erase(it);
      } else {
        ++it;
      }
    }
  }

  const bool test_hooks_;
  const uint64_t& connections_;

  bool stopping_ = false;
  std::mt19937_64 rng_{std::random_device{}()};
  std::map<std::string, Device> devices_;       // by signing key (Base64)
  std::map<std::string, std::string> ids_;      // ID -> signing key
  std::map<std::string, Inbox> inboxes_;        // by the recipient's signing key
  size_t total_bytes_ = 0;                      // counted in the budget
  size_t unregistered_bytes_ = 0;               // of those, for keys that were not registered
  size_t unknown_bytes_ = 0;                    // for keys that were unknown
  std::map<std::string, size_t> unknown_from_;  // those bytes, by sender
  // Unregistered senders by the registered key they last sent to, with the time that ends it.
  std::map<std::string, std::pair<std::string, Clock::time_point>> heard_from_;
  Clock::time_point last_expiry_{};
  std::map<uint64_t, Waiter> waiters_;           // by request id
  std::multimap<std::string, uint64_t> by_key_;  // waiting request ids by key
  std::set<std::pair<Clock::time_point, uint64_t>> deadlines_;
  std::set<uint64_t> woken_;           // a message came for their key
  std::map<uint64_t, Handed> handed_;  // by request id
  std::map<std::pair<std::string, std::string>, int64_t> nonces_;
  int64_t last_prune_ = 0;
  std::map<std::string, SessionState> sessions_;
};

Service::Service(bool test_hooks) : impl_(std::make_unique<Impl>(test_hooks, connections_)) {}
Service::~Service() = default;

std::optional<Answer> Service::handle(uint64_t id, const http::Request& request) {
  return impl_->route(id, request);
}

Service::Ready Service::ready(Clock::time_point now) { return impl_->ready(now); }

std::optional<Service::Clock::time_point> Service::next_deadline() const {
  if (impl_->deadlines_.empty()) return std::nullopt;
  return impl_->deadlines_.begin()->first;
}

void Service::forget(uint64_t id) { (void)impl_->unwait(id); }

void Service::delivered(uint64_t id) { impl_->delivered(id); }

void Service::undelivered(uint64_t id) { impl_->undelivered(id); }

Service::Ready Service::stop() { return impl_->stop(); }

void Service::expire(Clock::time_point now) { impl_->expire_undelivered(now); }

}  // namespace nivra::meeting_point
