// meeting-point: a small local signaling service for development and tests.
//
// It speaks the signaling API that the host's client uses (register, inbox long poll,
// send, session heartbeat and end) plus a lookup of a registered ID for viewers, on a
// plain-HTTP loopback address. Every request must carry the four signature headers and a
// valid Ed25519 signature over the signed-request text; see README.md for the API.
//
//   meeting-point [--listen 127.0.0.1:PORT] [--test-hooks]
//
// PORT 0 picks a free port. One line "listening on http://HOST:PORT" goes to standard
// output once the socket is bound. SIGTERM or SIGINT stops the service cleanly.
//
// The server is event-driven (libmicrohttpd, epoll, one internal thread): a long poll with
// nothing to deliver is a suspended connection, resumed when a message arrives for its key
// or its wait runs out, so thousands of open polls cost no thread each. It is meant to hold
// up to a hostile client: bodies, headers and queued messages are bounded, request bodies
// are never decoded, and a body is checked for its flat shape before anything is built from
// it.
#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sodium.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// A request's time stamp may differ from the service's clock by this much either way.
constexpr int64_t kClockWindow = 300;
// The longest long poll the service holds open.
constexpr uint64_t kMaxWait = 60;
// The largest reply the client reads, and so the largest inbox reply; messages that do not
// fit stay queued for the next poll.
constexpr size_t kMaxReply = 10 * 1024 * 1024;
// The largest request body read. A send body this size carries a message whose inbox reply
// (16 bytes of record around it) still fits kMaxReply.
constexpr size_t kMaxBody = kMaxReply;
// Request headers: at most this many, none with a CR, LF or NUL in its value.
constexpr size_t kMaxHeaders = 64;
// Waiting messages: per recipient, per sender to one recipient, and overall. A full inbox
// refuses what comes next; nothing queued is pushed out.
constexpr size_t kMaxQueued = 1000;
constexpr size_t kMaxQueuedBytes = 32 * 1024 * 1024;
constexpr size_t kMaxFromOneSender = 64;
constexpr size_t kMaxBytesFromOneSender = 12 * 1024 * 1024;
constexpr size_t kMaxTotalBytes = 256 * 1024 * 1024;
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
// Connections served at once, and the time an idle connection is kept.
constexpr unsigned kMaxConnections = 20000;
constexpr unsigned kIdleSeconds = 30;
// The counters that a heartbeat reports (seconds of direct and relayed time left).
constexpr int64_t kDirectLeft = 14400;
constexpr int64_t kRelayLeft = 3600;

int64_t unix_now() {
  using namespace std::chrono;
  auto s = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
  return s < 0 ? 0 : static_cast<int64_t>(s);
}

std::string hex(const unsigned char* p, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out.push_back(digits[p[i] >> 4]);
    out.push_back(digits[p[i] & 15]);
  }
  return out;
}

// The text a request's signature covers: six lines joined by line feeds.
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
  out += hex(digest, sizeof digest);
  return out;
}

// Standard Base64 with "=" padding.
std::string b64(const std::vector<uint8_t>& bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}

// Decodes canonical standard Base64 only: the text must be exactly what encoding its bytes
// gives back (padding right, spare bits zero, nothing else in it).
std::optional<std::vector<uint8_t>> unb64(std::string_view text) {
  std::vector<uint8_t> out(text.size() / 4 * 3 + 3);
  size_t len = 0;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    return std::nullopt;
  }
  out.resize(len);
  if (b64(out) != text) return std::nullopt;
  return out;
}

std::optional<std::vector<uint8_t>> key_bytes(std::string_view text, size_t size) {
  // A key's Base64 text has a known length; anything longer is not decoded at all.
  if (text.size() != sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_ORIGINAL) - 1) {
    return std::nullopt;
  }
  auto bytes = unb64(text);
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

struct Queued {
  std::string sealed;  // Base64, as sent
  std::string from;    // the sender's signing key (Base64)
  Clock::time_point expires;
  bool unknown = false;  // sent while the recipient was unknown: counted in that pool
};

struct Inbox {
  std::deque<Queued> messages;
  size_t bytes = 0;
  size_t unknown = 0;  // messages counted in the pool for unknown recipients
  std::map<std::string, std::pair<size_t, size_t>> per_sender;  // count, bytes
};

// One request on one connection, from its request line to its reply.
struct Request {
  std::string target;  // as sent, query included
  bool started = false;
  bool too_large = false;
  std::string body;
  // A long poll waiting for messages (the connection is suspended meanwhile).
  std::string key;
  Clock::time_point deadline{};
  bool waiting = false;    // registered as a waiter
  bool suspended = false;  // suspended and not yet resumed
};

class Service {
 public:
  explicit Service(bool test_hooks) : test_hooks_(test_hooks) {}

  // ---- the HTTP side ----

  static void* on_uri(void* cls, const char* uri, MHD_Connection*) {
    (void)cls;
    auto* r = new Request;
    r->target = uri ? uri : "";
    return r;
  }

  static void on_completed(void* cls, MHD_Connection*, void** con_cls, MHD_RequestTerminationCode) {
    auto* r = static_cast<Request*>(*con_cls);
    if (!r) return;
    static_cast<Service*>(cls)->forget_waiter(r);
    delete r;
    *con_cls = nullptr;
  }

  static void on_connection(void* cls, MHD_Connection*, void**,
                            MHD_ConnectionNotificationCode code) {
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
      static_cast<Service*>(cls)->connections_.fetch_add(1, std::memory_order_relaxed);
    }
  }

  static MHD_Result on_request(void* cls, MHD_Connection* c, const char* /*url*/,
                               const char* method, const char* /*version*/, const char* upload_data,
                               size_t* upload_size, void** con_cls) {
    auto* self = static_cast<Service*>(cls);
    auto* r = static_cast<Request*>(*con_cls);
    if (!r) return MHD_NO;
    if (!r->started) {
      r->started = true;
      if (auto refusal = check_head(c)) return reply(c, refusal->status, error_body(refusal->text));
      return MHD_YES;
    }
    if (*upload_size != 0) {
      if (r->body.size() + *upload_size > kMaxBody) {
        r->too_large = true;
        r->body.clear();
      } else if (!r->too_large) {
        r->body.append(upload_data, *upload_size);
      }
      *upload_size = 0;
      return MHD_YES;
    }
    if (r->too_large) return reply(c, 413, error_body("the body is too large"));
    return self->route(c, method, *r);
  }

  // ---- long polls ----

  // Resumes every waiting poll whose wait has run out, until the service stops.
  void run_timer() {
    std::unique_lock lock(mu_);
    while (!stopping_) {
      auto now = Clock::now();
      std::vector<MHD_Connection*> due;
      while (!deadlines_.empty() && deadlines_.begin()->first <= now) {
        Request* r = deadlines_.begin()->second;
        due.push_back(take_waiter(r));
      }
      expire_undelivered(now);
      if (!due.empty()) {
        lock.unlock();
        for (MHD_Connection* c : due) MHD_resume_connection(c);
        lock.lock();
        continue;
      }
      auto next = now + std::chrono::seconds(1);
      if (!deadlines_.empty()) next = std::min(next, deadlines_.begin()->first);
      timer_cv_.wait_until(lock, next);
    }
  }

  // Answers every open poll and stops the timer.
  void stop() {
    std::vector<MHD_Connection*> all;
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      while (!deadlines_.empty()) all.push_back(take_waiter(deadlines_.begin()->second));
    }
    timer_cv_.notify_all();
    for (MHD_Connection* c : all) MHD_resume_connection(c);
  }

 private:
  static std::string error_body(const std::string& text) { return json{{"error", text}}.dump(); }

  static MHD_Result reply(MHD_Connection* c, unsigned status, const std::string& body) {
    MHD_Response* res = MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()),
                                                        MHD_RESPMEM_MUST_COPY);
    if (!res) return MHD_NO;
    MHD_add_response_header(res, "Content-Type", "application/json");
    MHD_Result ok = MHD_queue_response(c, status, res);
    MHD_destroy_response(res);
    return ok;
  }
  static MHD_Result refuse(MHD_Connection* c, const Refusal& r) {
    return reply(c, r.status, error_body(r.text));
  }

  // What is refused from the request head alone, before any body is read.
  static std::optional<Refusal> check_head(MHD_Connection* c) {
    struct Scan {
      size_t count = 0;
      bool bad_value = false;
      bool encoded = false;
    } scan;
    MHD_get_connection_values_n(
        c, MHD_HEADER_KIND,
        [](void* cls, MHD_ValueKind, const char* key, size_t key_size, const char* value,
           size_t value_size) -> MHD_Result {
          auto* s = static_cast<Scan*>(cls);
          ++s->count;
          std::string_view v(value ? value : "", value ? value_size : 0);
          if (v.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
            s->bad_value = true;
          }
          std::string_view k(key ? key : "", key ? key_size : 0);
          if (k.size() == 16 && strncasecmp(k.data(), "content-encoding", 16) == 0) {
            s->encoded = true;
          }
          return MHD_YES;
        },
        &scan);
    if (scan.count > kMaxHeaders) return Refusal{431, "too many headers"};
    if (scan.bad_value) return Refusal{400, "a header value holds a control character"};
    // The signature covers the body as sent; nothing is decoded before it is checked.
    if (scan.encoded) return Refusal{415, "content-encoding is not accepted"};
    if (const char* length = MHD_lookup_connection_value(c, MHD_HEADER_KIND, "content-length")) {
      uint64_t n = 0;
      auto [end, ec] = std::from_chars(length, length + std::strlen(length), n);
      if (ec == std::errc() && *end == '\0' && n > kMaxBody) {
        return Refusal{413, "the body is too large"};
      }
    }
    return std::nullopt;
  }

  // How many times the header appears (any case).
  static size_t header_count(MHD_Connection* c, const char* name) {
    struct Count {
      const char* name;
      size_t n = 0;
    } count{name};
    MHD_get_connection_values(
        c, MHD_HEADER_KIND,
        [](void* cls, MHD_ValueKind, const char* key, const char*) -> MHD_Result {
          auto* n = static_cast<Count*>(cls);
          if (key && strcasecmp(key, n->name) == 0) ++n->n;
          return MHD_YES;
        },
        &count);
    return count.n;
  }

  static std::string header(MHD_Connection* c, const char* name) {
    const char* v = MHD_lookup_connection_value(c, MHD_HEADER_KIND, name);
    return v ? v : "";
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
  std::optional<Refusal> check_signature(MHD_Connection* c, std::string_view method,
                                         const Request& r, std::string& key) {
    for (const char* name : {"content-type", "x-key", "x-ts", "x-nonce", "x-sig"}) {
      if (header_count(c, name) != 1) {
        return Refusal{400, std::string("missing or repeated header ") + name};
      }
    }
    if (header(c, "content-type") != "application/json") {
      return Refusal{400, "content-type must be application/json"};
    }
    key = header(c, "x-key");
    auto pk = key_bytes(key, crypto_sign_PUBLICKEYBYTES);
    if (!pk) return Refusal{400, "malformed x-key"};
    std::string ts_text = header(c, "x-ts");
    int64_t ts = 0;
    auto [end, ec] = std::from_chars(ts_text.data(), ts_text.data() + ts_text.size(), ts);
    if (ec != std::errc() || end != ts_text.data() + ts_text.size() ||
        std::to_string(ts) != ts_text) {
      return Refusal{400, "malformed x-ts"};
    }
    std::string nonce = header(c, "x-nonce");
    if (nonce.empty() || nonce.size() > 64) return Refusal{400, "malformed x-nonce"};
    auto sig = key_bytes(header(c, "x-sig"), crypto_sign_BYTES);
    if (!sig) return Refusal{400, "malformed x-sig"};

    int64_t now = unix_now();
    if (ts < now - kClockWindow || ts > now + kClockWindow) {
      return Refusal{401, "stale or future x-ts"};
    }
    std::string text = signed_text(method, r.target, ts, nonce, r.body);
    if (crypto_sign_verify_detached(sig->data(),
                                    reinterpret_cast<const unsigned char*>(text.data()),
                                    text.size(), pk->data()) != 0) {
      return Refusal{401, "bad signature"};
    }

    std::lock_guard lock(mu_);
    prune_nonces(now);
    auto pair = std::make_pair(key, nonce);
    if (nonces_.count(pair) != 0) return Refusal{401, "repeated nonce"};
    if (nonces_.size() >= kMaxNonces) return Refusal{503, "the meeting point is busy"};
    nonces_.emplace(std::move(pair), now);
    return std::nullopt;
  }

  MHD_Result route(MHD_Connection* c, std::string_view method, Request& r) {
    std::string_view path = std::string_view(r.target).substr(0, r.target.find('?'));
    const bool get = method == "GET";
    const bool post = method == "POST";

    if (test_hooks_ && post && path == "/v1/test/session/stop") {
      // Test-only and unsigned: marks a session stopped, so that its next heartbeat says so.
      Refusal refusal;
      auto body = FlatBody::read(r.body, refusal);
      if (!body) return refuse(c, refusal);
      std::string session, reason;
      if (auto e = body->string("session", session)) return refuse(c, *e);
      if (auto e = body->string("reason", reason)) return refuse(c, *e);
      if (session.size() > kMaxSessionName) return refuse(c, Refusal{400, "session is too long"});
      mark_stopped(session, reason);
      return reply(c, 200, "{}");
    }
    if (test_hooks_ && get && path == "/v1/test/stats") {
      // Test-only and unsigned: how many connections the service has accepted so far.
      return reply(c, 200, json{{"connections", connections_.load()}}.dump());
    }

    enum class Call { Register, Inbox, Send, Beat, End, Lookup, None } call = Call::None;
    if (post && path == "/v1/rc/register") call = Call::Register;
    if (get && path == "/v1/rc/inbox") call = Call::Inbox;
    if (post && path == "/v1/rc/send") call = Call::Send;
    if (post && path == "/v1/rc/session/beat") call = Call::Beat;
    if (post && path == "/v1/rc/session/end") call = Call::End;
    if (get && path == "/v1/rc/lookup") call = Call::Lookup;
    if (call == Call::None) return refuse(c, Refusal{404, "not found"});

    // A long poll coming back from its wait: its request was checked when it came in.
    if (r.waiting) return poll(c, r);

    std::string key;
    if (auto refusal = check_signature(c, method, r, key)) return refuse(c, *refusal);

    if (call == Call::Inbox) {
      uint64_t wait = 0;
      if (auto text = query_param(r.target, "wait")) {
        auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), wait);
        if (ec != std::errc() || end != text->data() + text->size()) {
          return refuse(c, Refusal{400, "wait must be a whole number of seconds"});
        }
      }
      r.key = key;
      r.deadline = Clock::now() + std::chrono::seconds(std::min(wait, kMaxWait));
      r.waiting = true;
      return poll(c, r);
    }
    if (call == Call::Lookup) {
      auto device = lookup(query_param(r.target, "id").value_or(""));
      if (!device) return refuse(c, Refusal{404, "unknown id"});
      return reply(c, 200,
                   json{{"id", device->id},
                        {"sign_pk", device->sign_pk},
                        {"seal_pk", device->seal_pk},
                        {"salt", device->salt}}
                       .dump());
    }

    Refusal refusal;
    auto body = FlatBody::read(r.body, refusal);
    if (!body) return refuse(c, refusal);
    switch (call) {
      case Call::Register: {
        std::string id;
        if (auto e = register_device(key, *body, id)) return refuse(c, *e);
        return reply(c, 200, json{{"id", id}}.dump());
      }
      case Call::Send:
        if (auto e = send(key, *body)) return refuse(c, *e);
        return reply(c, 200, "{}");
      case Call::Beat:
      case Call::End: {
        std::string session, path_text;
        if (auto e = body->string("session", session)) return refuse(c, *e);
        if (call == Call::Beat) {
          if (auto e = body->string("path", path_text)) return refuse(c, *e);
        }
        if (session.size() > kMaxSessionName) return refuse(c, Refusal{400, "session is too long"});
        auto state = beat(session, call == Call::End);
        if (!state) return refuse(c, Refusal{503, "the meeting point is full"});
        return reply(c, 200, state->dump());
      }
      default:
        return refuse(c, Refusal{404, "not found"});
    }
  }

  // Answers a long poll with what waits for its key (as much as fits one reply), or, with
  // nothing waiting and time left, suspends it until a message comes or the wait runs out.
  MHD_Result poll(MHD_Connection* c, Request& r) {
    std::string out = "{\"messages\":[";
    {
      std::lock_guard lock(mu_);
      auto it = inboxes_.find(r.key);
      const bool empty = it == inboxes_.end() || it->second.messages.empty();
      if (empty && !stopping_ && Clock::now() < r.deadline) {
        r.suspended = true;
        deadlines_.emplace(r.deadline, &r);
        waiters_.emplace(r.key, std::make_pair(&r, c));
        MHD_suspend_connection(c);
        timer_cv_.notify_all();
        return MHD_YES;
      }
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
          dequeue(inbox);
        }
        if (inbox.messages.empty()) inboxes_.erase(it);
      }
    }
    out += "]}";
    r.waiting = false;
    return reply(c, 200, out);
  }

  // Takes a waiting poll out of the waiter lists; the caller resumes its connection.
  MHD_Connection* take_waiter(Request* r) {
    MHD_Connection* conn = nullptr;
    auto range = waiters_.equal_range(r->key);
    for (auto it = range.first; it != range.second; ++it) {
      if (it->second.first == r) {
        conn = it->second.second;
        waiters_.erase(it);
        break;
      }
    }
    auto d = deadlines_.find({r->deadline, r});
    if (d != deadlines_.end()) deadlines_.erase(d);
    r->suspended = false;
    return conn;
  }

  void forget_waiter(Request* r) {
    std::lock_guard lock(mu_);
    if (r->suspended) (void)take_waiter(r);
  }

  // Takes a message's bytes off every count that holds them (it leaves the queue next).
  void uncount(Inbox& inbox, const Queued& q) {
    inbox.bytes -= q.sealed.size();
    auto s = inbox.per_sender.find(q.from);
    if (s != inbox.per_sender.end()) {
      s->second.first -= 1;
      s->second.second -= q.sealed.size();
      if (s->second.first == 0) inbox.per_sender.erase(s);
    }
    if (!q.unknown) {
      total_bytes_ -= q.sealed.size();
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
      if (inbox.messages.empty()) {
        it = inboxes_.erase(it);
      } else {
        ++it;
      }
    }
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

    std::lock_guard lock(mu_);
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

  std::optional<Refusal> send(const std::string& from, const FlatBody& body) {
    std::string to, sealed;
    if (auto r = body.string("to", to)) return r;
    if (auto r = body.string("body", sealed)) return r;
    if (!key_bytes(to, 32)) return Refusal{400, "to must be 32 bytes in Base64"};
    auto bytes = unb64(sealed);
    if (!bytes || bytes->empty()) return Refusal{400, "body must be non-empty Base64"};
    std::vector<MHD_Connection*> wake;
    {
      std::lock_guard lock(mu_);
      expire_undelivered(Clock::now());
      const bool unknown = !known(to);
      Inbox& inbox = inboxes_[to];
      auto& mine = inbox.per_sender[from];
      std::optional<Refusal> full;
      if (mine.first + 1 > kMaxFromOneSender ||
          mine.second + sealed.size() > kMaxBytesFromOneSender) {
        full = Refusal{429, "too many waiting messages from this sender"};
      } else if (inbox.messages.size() + 1 > kMaxQueued ||
                 inbox.bytes + sealed.size() > kMaxQueuedBytes) {
        full = Refusal{429, "the recipient's inbox is full"};
      } else if (unknown) {
        auto u = unknown_from_.find(from);
        const size_t sent = u == unknown_from_.end() ? 0 : u->second;
        if (sent + sealed.size() > kMaxBytesToUnknownFromOneSender) {
          full = Refusal{429, "too many waiting messages from this sender to unknown recipients"};
        } else if (unknown_bytes_ + sealed.size() > kMaxUnknownBytes) {
          full = Refusal{503, "the meeting point is full"};
        }
      } else if (total_bytes_ + sealed.size() > kMaxTotalBytes) {
        full = Refusal{503, "the meeting point is full"};
      }
      if (full) {
        if (mine.first == 0) inbox.per_sender.erase(from);
        if (inbox.messages.empty()) inboxes_.erase(to);
        return full;
      }
      mine.first += 1;
      mine.second += sealed.size();
      inbox.bytes += sealed.size();
      const auto now = Clock::now();
      if (unknown) {
        inbox.unknown += 1;
        unknown_bytes_ += sealed.size();
        unknown_from_[from] += sealed.size();
      } else {
        total_bytes_ += sealed.size();
      }
      inbox.messages.push_back(Queued{
          std::move(sealed), from, now + (unknown ? kKeepForUnknown : kKeepUndelivered), unknown});
      // Every poll waiting on this key wakes; the first takes the messages, the others
      // wait again.
      while (true) {
        auto w = waiters_.find(to);
        if (w == waiters_.end()) break;
        wake.push_back(take_waiter(w->second.first));
      }
    }
    for (MHD_Connection* c : wake) MHD_resume_connection(c);
    return std::nullopt;
  }

  std::optional<json> beat(const std::string& session, bool end) {
    std::lock_guard lock(mu_);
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
    std::lock_guard lock(mu_);
    auto& s = sessions_[session];
    s.stop = true;
    s.reason = reason;
  }

  std::optional<Device> lookup(const std::string& id) {
    std::lock_guard lock(mu_);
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
  std::atomic<uint64_t> connections_{0};

  std::mutex mu_;
  std::condition_variable timer_cv_;
  bool stopping_ = false;
  std::mt19937_64 rng_{std::random_device{}()};
  std::map<std::string, Device> devices_;   // by signing key (Base64)
  std::map<std::string, std::string> ids_;  // ID -> signing key
  std::map<std::string, Inbox> inboxes_;    // by the recipient's signing key
  size_t total_bytes_ = 0;
  size_t unknown_bytes_ = 0;                    // queued for keys that were unknown
  std::map<std::string, size_t> unknown_from_;  // those bytes, by sender
  Clock::time_point last_expiry_{};
  std::multimap<std::string, std::pair<Request*, MHD_Connection*>> waiters_;  // by key
  std::set<std::pair<Clock::time_point, Request*>> deadlines_;
  std::map<std::pair<std::string, std::string>, int64_t> nonces_;
  int64_t last_prune_ = 0;
  std::map<std::string, SessionState> sessions_;
};

struct Listen {
  std::string host = "127.0.0.1";
  int port = 0;
};

std::optional<Listen> parse_listen(std::string_view arg) {
  auto colon = arg.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  Listen out;
  out.host = std::string(arg.substr(0, colon));
  auto port = arg.substr(colon + 1);
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), out.port);
  if (ec != std::errc() || end != port.data() + port.size() || out.port < 0 || out.port > 65535) {
    return std::nullopt;
  }
  return out;
}

int usage() {
  std::fprintf(stderr, "usage: meeting-point [--listen HOST:PORT] [--test-hooks]\n");
  return 2;
}

// Thousands of open long polls need as many descriptors: take the hard limit.
void raise_open_file_limit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    (void)setrlimit(RLIMIT_NOFILE, &lim);
  }
}

}  // namespace

int main(int argc, char** argv) {
  Listen listen;
  bool test_hooks = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--listen" && i + 1 < argc) {
      auto parsed = parse_listen(argv[++i]);
      if (!parsed) return usage();
      listen = *parsed;
    } else if (arg == "--test-hooks") {
      test_hooks = true;
    } else {
      return usage();
    }
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(listen.port));
  std::string host = listen.host == "localhost" ? "127.0.0.1" : listen.host;
  if (inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
    std::fprintf(stderr, "meeting-point: cannot listen on %s (an IPv4 address is needed)\n",
                 listen.host.c_str());
    return 2;
  }
  if (sodium_init() < 0) {
    std::fprintf(stderr, "meeting-point: libsodium failed to start\n");
    return 1;
  }
  raise_open_file_limit();

  // Stop signals are taken by the main thread; every other thread inherits the mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  Service service(test_hooks);
  MHD_Daemon* daemon = MHD_start_daemon(
      MHD_USE_EPOLL_INTERNAL_THREAD | MHD_ALLOW_SUSPEND_RESUME, 0, nullptr, nullptr,
      &Service::on_request, &service, MHD_OPTION_SOCK_ADDR, &addr, MHD_OPTION_URI_LOG_CALLBACK,
      &Service::on_uri, &service, MHD_OPTION_NOTIFY_COMPLETED, &Service::on_completed, &service,
      MHD_OPTION_NOTIFY_CONNECTION, &Service::on_connection, &service, MHD_OPTION_CONNECTION_LIMIT,
      kMaxConnections, MHD_OPTION_CONNECTION_TIMEOUT, kIdleSeconds, MHD_OPTION_LISTEN_BACKLOG_SIZE,
      4096u, MHD_OPTION_END);
  if (!daemon) {
    std::fprintf(stderr, "meeting-point: cannot listen on %s:%d\n", listen.host.c_str(),
                 listen.port);
    return 1;
  }
  const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon, MHD_DAEMON_INFO_BIND_PORT);
  int port = info ? info->port : listen.port;
  std::printf("listening on http://%s:%d\n", listen.host.c_str(), port);
  std::fflush(stdout);

  std::thread timer([&] { service.run_timer(); });
  int sig = 0;
  sigwait(&stop_signals, &sig);
  // Answer the open long polls, give their replies a moment to go out, then stop.
  service.stop();
  timer.join();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  MHD_stop_daemon(daemon);
  return 0;
}
