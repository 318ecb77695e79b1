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
#include <httplib.h>
#include <pthread.h>
#include <signal.h>
#include <sodium.h>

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

// A request's time stamp may differ from the service's clock by this much either way.
constexpr int64_t kClockWindow = 300;
// The longest long poll the service holds open.
constexpr uint64_t kMaxWait = 60;
// Waiting messages kept per recipient; the oldest goes first when more arrive.
constexpr size_t kMaxQueued = 1000;
// The largest request body read.
constexpr size_t kMaxBody = 16 * 1024 * 1024;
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
  std::string upper(method);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  std::string out = "nivra-sync/v1\n";
  out += upper;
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
  auto bytes = unb64(text);
  if (!bytes || bytes->size() != size) return std::nullopt;
  return bytes;
}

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

struct Refusal {
  int status;
  std::string text;
};

class Service {
 public:
  // Checks the four signature headers of a request. On success the requester's signing key
  // (its Base64 text) comes back.
  std::optional<Refusal> check_signature(const httplib::Request& req, std::string& key) {
    for (const char* name : {"content-type", "x-key", "x-ts", "x-nonce", "x-sig"}) {
      if (req.get_header_value_count(name) != 1) {
        return Refusal{400, std::string("missing or repeated header ") + name};
      }
    }
    if (req.get_header_value("content-type") != "application/json") {
      return Refusal{400, "content-type must be application/json"};
    }
    key = req.get_header_value("x-key");
    auto pk = key_bytes(key, crypto_sign_PUBLICKEYBYTES);
    if (!pk) return Refusal{400, "malformed x-key"};
    std::string ts_text = req.get_header_value("x-ts");
    int64_t ts = 0;
    auto [end, ec] = std::from_chars(ts_text.data(), ts_text.data() + ts_text.size(), ts);
    if (ec != std::errc() || end != ts_text.data() + ts_text.size() ||
        std::to_string(ts) != ts_text) {
      return Refusal{400, "malformed x-ts"};
    }
    std::string nonce = req.get_header_value("x-nonce");
    if (nonce.empty() || nonce.size() > 64) return Refusal{400, "malformed x-nonce"};
    auto sig = key_bytes(req.get_header_value("x-sig"), crypto_sign_BYTES);
    if (!sig) return Refusal{400, "malformed x-sig"};

    int64_t now = unix_now();
    if (ts < now - kClockWindow || ts > now + kClockWindow) {
      return Refusal{401, "stale or future x-ts"};
    }
    std::string text = signed_text(req.method, req.target, ts, nonce, req.body);
    if (crypto_sign_verify_detached(sig->data(),
                                    reinterpret_cast<const unsigned char*>(text.data()),
                                    text.size(), pk->data()) != 0) {
      return Refusal{401, "bad signature"};
    }

    std::lock_guard lock(mu_);
    prune_nonces(now);
    auto [it, fresh] = nonces_.emplace(std::make_pair(key, nonce), now);
    (void)it;
    if (!fresh) return Refusal{401, "repeated nonce"};
    return std::nullopt;
  }

  std::optional<Refusal> register_device(const std::string& key, const json& body,
                                         std::string& id) {
    std::string sign_pk, seal_pk, salt;
    if (auto r = string_field(body, "sign_pk", sign_pk)) return r;
    if (auto r = string_field(body, "seal_pk", seal_pk)) return r;
    if (auto r = string_field(body, "salt", salt)) return r;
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
    do {
      id = std::to_string(std::uniform_int_distribution<int>(100000000, 999999999)(rng_));
    } while (ids_.count(id) != 0);
    ids_[id] = key;
    devices_[key] = Device{id, sign_pk, seal_pk, salt};
    return std::nullopt;
  }

  std::optional<Refusal> send(const json& body) {
    std::string to, sealed;
    if (auto r = string_field(body, "to", to)) return r;
    if (auto r = string_field(body, "body", sealed)) return r;
    if (!key_bytes(to, 32)) return Refusal{400, "to must be 32 bytes in Base64"};
    auto bytes = unb64(sealed);
    if (!bytes || bytes->empty()) return Refusal{400, "body must be non-empty Base64"};
    {
      std::lock_guard lock(mu_);
      auto& queue = inboxes_[to];
      queue.push_back(std::move(sealed));
      while (queue.size() > kMaxQueued) queue.pop_front();
    }
    cv_.notify_all();
    return std::nullopt;
  }

  // Waits up to `wait` seconds for a message to the key, then takes every waiting one.
  std::vector<std::string> take_inbox(const std::string& key, uint64_t wait) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(wait);
    std::unique_lock lock(mu_);
    cv_.wait_until(lock, deadline, [&] {
      if (stopping_) return true;
      auto it = inboxes_.find(key);
      return it != inboxes_.end() && !it->second.empty();
    });
    std::vector<std::string> out;
    auto it = inboxes_.find(key);
    if (it != inboxes_.end()) {
      out.assign(std::make_move_iterator(it->second.begin()),
                 std::make_move_iterator(it->second.end()));
      inboxes_.erase(it);
    }
    return out;
  }

  json beat(const std::string& session, bool end) {
    std::lock_guard lock(mu_);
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

  void stop() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
  }

  static std::optional<Refusal> string_field(const json& body, const char* name, std::string& out) {
    if (!body.is_object() || !body.contains(name)) {
      return Refusal{400, std::string("missing field `") + name + "`"};
    }
    const json& v = body.at(name);
    if (!v.is_string()) return Refusal{400, std::string("field `") + name + "` must be a string"};
    out = v.get<std::string>();
    return std::nullopt;
  }

 private:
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

  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::mt19937_64 rng_{std::random_device{}()};
  std::map<std::string, Device> devices_;   // by signing key (Base64)
  std::map<std::string, std::string> ids_;  // ID -> signing key
  std::map<std::string, std::deque<std::string>> inboxes_;
  std::map<std::pair<std::string, std::string>, int64_t> nonces_;
  int64_t last_prune_ = 0;
  std::map<std::string, SessionState> sessions_;
};

void reply_json(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

void refuse(httplib::Response& res, const Refusal& r) {
  reply_json(res, r.status, json{{"error", r.text}});
}

std::optional<json> read_body(const httplib::Request& req, httplib::Response& res) {
  json body = json::parse(req.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) {
    refuse(res, Refusal{400, "the body must be a JSON object"});
    return std::nullopt;
  }
  return body;
}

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
  if (sodium_init() < 0) {
    std::fprintf(stderr, "meeting-point: libsodium failed to start\n");
    return 1;
  }

  // Stop signals are taken by one waiting thread; every other thread inherits the mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  Service service;
  httplib::Server server;
  server.new_task_queue = [] { return new httplib::ThreadPool(128); };
  server.set_tcp_nodelay(true);
  server.set_keep_alive_max_count(100000);
  server.set_keep_alive_timeout(10);
  server.set_read_timeout(30);
  server.set_payload_max_length(kMaxBody);
  // The connections served, so that a client's connection reuse can be seen from here. Each
  // connection is served whole by one worker, so a worker that sees another client port than
  // last time is serving a new connection.
  std::atomic<uint64_t> connections{0};
  server.set_pre_routing_handler([&connections](const httplib::Request& req, httplib::Response&) {
    thread_local int last_port = -1;
    if (req.remote_port != last_port) {
      last_port = req.remote_port;
      connections.fetch_add(1, std::memory_order_relaxed);
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });

  // Wraps a handler with the signature check; the handler gets the requester's key.
  auto signed_route = [&service](auto handler) {
    return [&service, handler](const httplib::Request& req, httplib::Response& res) {
      std::string key;
      if (auto refusal = service.check_signature(req, key)) {
        refuse(res, *refusal);
        return;
      }
      handler(req, res, key);
    };
  };

  server.Post("/v1/rc/register", signed_route([&](const httplib::Request& req,
                                                  httplib::Response& res, const std::string& key) {
                auto body = read_body(req, res);
                if (!body) return;
                std::string id;
                if (auto r = service.register_device(key, *body, id)) return refuse(res, *r);
                reply_json(res, 200, json{{"id", id}});
              }));

  server.Get("/v1/rc/inbox", signed_route([&](const httplib::Request& req, httplib::Response& res,
                                              const std::string& key) {
               uint64_t wait = 0;
               if (req.has_param("wait")) {
                 std::string text = req.get_param_value("wait");
                 auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), wait);
                 if (ec != std::errc() || end != text.data() + text.size()) {
                   return refuse(res, Refusal{400, "wait must be a whole number of seconds"});
                 }
               }
               auto messages = service.take_inbox(key, std::min(wait, kMaxWait));
               reply_json(res, 200, json{{"messages", messages}});
             }));

  server.Post("/v1/rc/send", signed_route([&](const httplib::Request& req, httplib::Response& res,
                                              const std::string&) {
                auto body = read_body(req, res);
                if (!body) return;
                if (auto r = service.send(*body)) return refuse(res, *r);
                reply_json(res, 200, json::object());
              }));

  auto beat_route = [&](bool end) {
    return signed_route(
        [&service, end](const httplib::Request& req, httplib::Response& res, const std::string&) {
          auto body = read_body(req, res);
          if (!body) return;
          std::string session, path;
          if (auto r = Service::string_field(*body, "session", session)) return refuse(res, *r);
          if (!end) {
            if (auto r = Service::string_field(*body, "path", path)) return refuse(res, *r);
          }
          reply_json(res, 200, service.beat(session, end));
        });
  };
  server.Post("/v1/rc/session/beat", beat_route(false));
  server.Post("/v1/rc/session/end", beat_route(true));

  server.Get("/v1/rc/lookup", signed_route([&](const httplib::Request& req, httplib::Response& res,
                                               const std::string&) {
               auto device = service.lookup(req.get_param_value("id"));
               if (!device) return refuse(res, Refusal{404, "unknown id"});
               reply_json(res, 200,
                          json{{"id", device->id},
                               {"sign_pk", device->sign_pk},
                               {"seal_pk", device->seal_pk},
                               {"salt", device->salt}});
             }));

  if (test_hooks) {
    // Test-only and unsigned: marks a session stopped, so that its next heartbeat says so.
    server.Post("/v1/test/session/stop", [&](const httplib::Request& req, httplib::Response& res) {
      auto body = read_body(req, res);
      if (!body) return;
      std::string session, reason;
      if (auto r = Service::string_field(*body, "session", session)) return refuse(res, *r);
      if (auto r = Service::string_field(*body, "reason", reason)) return refuse(res, *r);
      service.mark_stopped(session, reason);
      reply_json(res, 200, json::object());
    });
    // Test-only and unsigned: how many connections the service has accepted so far.
    server.Get("/v1/test/stats", [&](const httplib::Request&, httplib::Response& res) {
      reply_json(res, 200, json{{"connections", connections.load(std::memory_order_relaxed)}});
    });
  }

  server.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (res.body.empty()) {
      reply_json(res, res.status, json{{"error", res.status == 404 ? "not found" : "refused"}});
    }
  });

  int port = listen.port;
  if (port == 0) {
    port = server.bind_to_any_port(listen.host);
    if (port < 0) {
      std::fprintf(stderr, "meeting-point: cannot listen on %s\n", listen.host.c_str());
      return 1;
    }
  } else if (!server.bind_to_port(listen.host, port)) {
    std::fprintf(stderr, "meeting-point: cannot listen on %s:%d\n", listen.host.c_str(), port);
    return 1;
  }
  std::printf("listening on http://%s:%d\n", listen.host.c_str(), port);
  std::fflush(stdout);

  std::atomic<bool> done{false};
  std::thread stopper([&] {
    int sig = 0;
    sigwait(&stop_signals, &sig);
    service.stop();
    // The server may not have begun listening yet when the signal comes; ask until it ends.
    // Its workers may still sit on idle keep-alive connections for a while: once the open
    // long polls have had a moment to be answered, leave without waiting for them (all
    // state is in memory).
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    while (!done.load()) {
      server.stop();
      if (std::chrono::steady_clock::now() > deadline) {
        std::fflush(stdout);
        std::_Exit(0);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  bool ok = server.listen_after_bind();
  done.store(true);
  service.stop();
  // If the server ended by itself, wake the waiting thread with a stop signal of our own.
  pthread_kill(stopper.native_handle(), SIGTERM);
  stopper.join();
  return ok ? 0 : 1;
}
