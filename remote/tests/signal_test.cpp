// The signaling client against scripted replies: address rules, the request's headers and
// signature, every failure path of a call, the reply records, and the inbox's
// de-duplication with a controlled clock.
#include "remote/signal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <map>

#include "base/encoding.h"
#include "remote-proto/json.h"
#include "remote/http.h"
#include "remote/signal_rules.h"
#include "remote/tests/raw_server.h"

namespace nivra::remote {
namespace {

using remote::testing::RawRequest;
using remote::testing::RawServer;
using remote::testing::reply;
using sync_proto::DeviceKeys;

DeviceKeys keys_from(uint8_t fill) {
  std::array<uint8_t, 64> bytes;
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(fill + i);
  return DeviceKeys::from_bytes(bytes);
}

// No proxy, whatever the machine's environment says.
SignalOptions direct(SignalOptions o = {}) {
  o.env = [](const char*) -> std::optional<std::string> { return std::nullopt; };
  return o;
}

std::shared_ptr<Signal> make(const std::string& base, SignalOptions o = {}) {
  auto s = Signal::create(base, keys_from(1), direct(std::move(o)));
  EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().to_string());
  return s.ok() ? *s : nullptr;
}

// ---- building the client ----

TEST(SignalCreate, AcceptsAndTrimsOrRefusesAddresses) {
  struct Case {
    std::string address;
    std::optional<std::string> stored;  // none: refused
  };
  const Case cases[] = {
      {"  https://meet.example.com//  ", "https://meet.example.com"},
      {"\t\nhttps://meet.example.com/api/\r\n", "https://meet.example.com/api"},
      {"\xE3\x80\x80https://a.example\xC2\xA0", "https://a.example"},  // Unicode white space
      {"https://", std::nullopt},                                      // trims to "https:"
      {"HTTPS://meet.example.com", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"http://127.0.0.1", "http://127.0.0.1"},
      {"http://127.0.0.1:8080/base/", "http://127.0.0.1:8080/base"},
      {"http://localhost:1/x", "http://localhost:1/x"},
      {"http://meet.example.com", std::nullopt},
      {"http://127.0.0.2:80", std::nullopt},
      {"http://127.0.0.1.example.com", std::nullopt},  // not this computer
      {"http://localhost.example.com:80", std::nullopt},
      {"http://127.0.0.10", std::nullopt},
      {"http://[::1]:80", std::nullopt},
      // A user part names another host, or sends credentials: refused in either scheme.
      {"http://127.0.0.1:x@192.0.2.2:18183", std::nullopt},
      {"http://localhost:@127.0.0.2", std::nullopt},
      {"http://localhost:80@198.51.100.7", std::nullopt},
      {"http://user@localhost:80", std::nullopt},
      {"http://localhost;auth=x@127.0.0.1", std::nullopt},
      {"https://user:pass@meet.example.com", std::nullopt},
      {"http://LOCALHOST:80", std::nullopt},
      {"http://localhost%2e.example.com", std::nullopt},
      // Every API path goes after the base: a query or fragment in it would swallow the path
      // (and hide what follows from the host check).
      {"http://127.0.0.1?@198.51.100.7", std::nullopt},
      {"http://127.0.0.1:18741#@evil.example", std::nullopt},
      {"http://localhost:1/x?y", std::nullopt},
      {"https://meet.example.com/api?v=1", std::nullopt},
      {"https://meet.example.com#top", std::nullopt},
      {"http://localhost:8080", "http://localhost:8080"},
      {"ftp://meet.example.com", std::nullopt},
      {"https:/meet.example.com", std::nullopt},
  };
  for (const Case& c : cases) {
    auto s = Signal::create(c.address, keys_from(1), direct());
    if (c.stored) {
      ASSERT_TRUE(s.ok()) << c.address;
      EXPECT_EQ((*s)->base(), *c.stored) << c.address;
    } else {
      ASSERT_FALSE(s.ok()) << c.address;
      EXPECT_EQ(s.error().kind(), Error::Kind::Other);
      EXPECT_EQ(s.error().to_string(), "the meeting point must be an https:// address");
    }
  }
}

TEST(SignalCreate, AddressThatIsNotAUriFailsEveryCallWithOther) {
  auto s = make("https://exa mple.com");
  ASSERT_TRUE(s);
  auto r = s->session_beat("s", "");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), Error::Kind::Other);
  EXPECT_FALSE(r.error().text().empty());
}

TEST(ErrorText, EveryVariantShowsItsText) {
  EXPECT_EQ(Error(sync_proto::ProtoError::Randomness).to_string(), "randomness unavailable");
  EXPECT_EQ(Error(remote_proto::RemoteError::Clock).to_string(),
            "the message is too old or from the future (check the clock)");
  EXPECT_EQ(Error::network("timed out").to_string(), "network: timed out");
  EXPECT_EQ(Error::status(404, "no such device").to_string(),
            "meeting point (404): no such device");
  EXPECT_EQ(Error::other("plain").to_string(), "plain");
  EXPECT_EQ(Error::channel("closed").to_string(), "channel: closed");
  EXPECT_EQ(Error::timeout().to_string(), "the other computer did not answer in time");
}

TEST(Now, IsTheWallClockInSeconds) {
  int64_t before = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  int64_t t = now();
  EXPECT_GE(t, before);
  EXPECT_LE(t, before + 2);
}

// ---- small rules ----

TEST(LossyPrefix, ReplacesEachBadSequenceAndCountsScalars) {
  using signal_rules::lossy_prefix;
  const std::string fffd = "\xEF\xBF\xBD";
  EXPECT_EQ(lossy_prefix("", 120), "");
  EXPECT_EQ(lossy_prefix("plain", 3), "pla");
  // A lone continuation byte, a bad lead byte, a cut 3-byte sequence, a surrogate, an
  // overlong form: each maximal bad part is one U+FFFD.
  EXPECT_EQ(lossy_prefix("a\x80"
                         "b",
                         120),
            "a" + fffd + "b");
  EXPECT_EQ(lossy_prefix("a\xFF"
                         "b",
                         120),
            "a" + fffd + "b");
  EXPECT_EQ(lossy_prefix("a\xE2\x82"
                         "c",
                         120),
            "a" + fffd + "c");
  EXPECT_EQ(lossy_prefix("\xED\xA0\x80", 120), fffd + fffd + fffd);
  EXPECT_EQ(lossy_prefix("\xC0\xAF", 120), fffd + fffd);
  EXPECT_EQ(lossy_prefix("\xF0\x9F\x98", 120), fffd);
  // Multi-byte characters and replacements count as one each.
  EXPECT_EQ(lossy_prefix("\xC3\xA9\xC3\xA9\xC3\xA9", 2), "\xC3\xA9\xC3\xA9");
  EXPECT_EQ(lossy_prefix("\xFF\xFF\xFFz", 2), fffd + fffd);
  EXPECT_EQ(lossy_prefix("\xF0\x9F\x98\x80x", 1), "\xF0\x9F\x98\x80");
}

TEST(ProxyFromEnv, FollowsTheOrderAndSkipsInvalidValues) {
  struct Case {
    std::map<std::string, std::string> env;
    http::ProxyChoice want;
  };
  const Case cases[] = {
      {{}, {"", ""}},
      {{{"http_proxy", "http://p6:1"}}, {"http://p6:1", ""}},
      {{{"HTTP_PROXY", "http://p5:1"}, {"http_proxy", "http://p6:1"}}, {"http://p5:1", ""}},
      {{{"https_proxy", "http://p4:1"}, {"HTTP_PROXY", "http://p5:1"}}, {"http://p4:1", ""}},
      {{{"HTTPS_PROXY", "http://p3:1"}, {"https_proxy", "http://p4:1"}}, {"http://p3:1", ""}},
      {{{"all_proxy", "socks5h://p2:1"}, {"HTTPS_PROXY", "http://p3:1"}}, {"socks5h://p2:1", ""}},
      {{{"ALL_PROXY", "http://p1:1"}, {"all_proxy", "http://p2:1"}}, {"http://p1:1", ""}},
      // Set but not valid: the next one is taken.
      {{{"ALL_PROXY", ""}, {"all_proxy", "ftp://p2:1"}, {"HTTPS_PROXY", "http://p3:1"}},
       {"http://p3:1", ""}},
      {{{"ALL_PROXY", "http://bad host:1"}, {"http_proxy", "p6:8080"}}, {"p6:8080", ""}},
      {{{"http_proxy", "http://p6:1"}, {"NO_PROXY", "a.example"}, {"no_proxy", "b.example"}},
       {"http://p6:1", "a.example"}},
      {{{"no_proxy", "localhost,127.0.0.1"}}, {"", "localhost,127.0.0.1"}},
  };
  for (const Case& c : cases) {
    auto env = [&c](const char* name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    EXPECT_EQ(http::proxy_from_env(env), c.want) << c.want.proxy;
  }
}

TEST(RootCertificates, AreBuiltIn) {
  std::string_view pem = http::root_certificates();
  EXPECT_GT(pem.size(), 10000u);
  EXPECT_NE(pem.find("-----BEGIN CERTIFICATE-----"), std::string_view::npos);
}

TEST(SignalProxy, GoesThroughTheChosenProxyOnly) {
  // libcurl must not pick a proxy from the environment by itself: this one would fail.
  ::setenv("http_proxy", "http://127.0.0.1:1", 1);
  ::setenv("ALL_PROXY", "http://127.0.0.1:1", 1);
  const std::string beat = R"({"stop":false,"direct_left":0,"relay_left":0})";
  RawServer server([&](const RawRequest&) { return std::optional(reply(200, beat)); });
  RawServer proxy([&](const RawRequest&) { return std::optional(reply(200, beat)); });
  auto env_of = [](std::map<std::string, std::string> env) {
    SignalOptions o;
    o.env = [env](const char* name) -> std::optional<std::string> {
      auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    return o;
  };
  auto direct_signal = Signal::create(server.base(), keys_from(1), env_of({}));
  EXPECT_TRUE((*direct_signal)->session_beat("s", "").ok());
  EXPECT_EQ(server.requests().size(), 1u);

  auto proxied =
      Signal::create(server.base(), keys_from(1), env_of({{"HTTP_PROXY", proxy.base()}}));
  EXPECT_TRUE((*proxied)->session_beat("s", "").ok());
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(proxy.requests()[0].target(), server.base() + "/v1/rc/session/beat");

  auto excepted = Signal::create(server.base(), keys_from(1),
                                 env_of({{"HTTP_PROXY", proxy.base()}, {"NO_PROXY", "127.0.0.1"}}));
  EXPECT_TRUE((*excepted)->session_beat("s", "").ok());
  EXPECT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(server.requests().size(), 2u);
  ::unsetenv("http_proxy");
  ::unsetenv("ALL_PROXY");
}

// ---- the request ----

TEST(SignalRequest, HeadersInOrderSignedOverTheApiPath) {
  RawServer server([](const RawRequest& req) {
    if (req.method() == "GET") return std::optional(reply(200, R"({"messages":[]})"));
    return std::optional(reply(200, R"({"id":"123456789"})"));
  });
  // A base address with a path of its own.
  auto signal = make(server.base() + "/prefix/path/");
  ASSERT_TRUE(signal);
  std::array<uint8_t, 16> salt{};
  salt[0] = 7;
  auto id = signal->register_(salt);
  ASSERT_TRUE(id.ok()) << id.error().to_string();
  EXPECT_EQ(*id, "123456789");
  auto inbox = signal->inbox(25);
  ASSERT_TRUE(inbox.ok()) << inbox.error().to_string();
  EXPECT_TRUE(inbox->empty());

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  const std::string api_paths[] = {"/v1/rc/register", "/v1/rc/inbox?wait=25"};
  DeviceKeys keys = keys_from(1);
  for (size_t i = 0; i < 2; ++i) {
    const RawRequest& req = requests[i];
    EXPECT_EQ(req.target(), "/prefix/path" + api_paths[i]);
    // The five headers, in this order (other headers may stand between them).
    std::vector<std::string> names;
    for (auto& [name, value] : req.headers()) {
      std::string lower;
      for (char c : name) lower.push_back(static_cast<char>(std::tolower(c)));
      if (lower == "content-type" || lower.rfind("x-", 0) == 0) names.push_back(lower);
    }
    EXPECT_EQ(names,
              (std::vector<std::string>{"content-type", "x-key", "x-ts", "x-nonce", "x-sig"}));
    EXPECT_EQ(req.header("content-type"), "application/json");
    std::string key = req.header("x-key").value_or("");
    std::string ts = req.header("x-ts").value_or("");
    std::string nonce = req.header("x-nonce").value_or("");
    std::string sig = req.header("x-sig").value_or("");
    EXPECT_EQ(key.size(), 44u);
    EXPECT_EQ(nonce.size(), 16u);
    EXPECT_EQ(sig.size(), 88u);
    EXPECT_EQ(key, base::b64(keys.sign_pk()));
    EXPECT_NEAR(static_cast<double>(std::stoll(ts)), static_cast<double>(now()), 5.0);
    EXPECT_EQ(base::unb64(nonce)->size(), 12u);
    // The signature covers the API path alone.
    std::string text =
        sync_proto::canonical_request(req.method(), api_paths[i], std::stoll(ts), nonce, req.body);
    auto sig_bytes = base::unb64(sig);
    ASSERT_TRUE(sig_bytes && sig_bytes->size() == 64);
    std::span<const uint8_t, 64> sig_span(sig_bytes->data(), 64);
    EXPECT_TRUE(sync_proto::verify(keys.sign_pk(), sync_proto::as_bytes(text), sig_span).ok());
  }
  // The register body: compact, fields in order.
  EXPECT_EQ(requests[0].method(), "POST");
  EXPECT_EQ(requests[0].body, R"({"sign_pk":")" + base::b64(keys.sign_pk()) + R"(","seal_pk":")" +
                                  base::b64(keys.seal_pk()) + R"(","salt":")" + base::b64(salt) +
                                  R"("})");
  // The inbox: a GET with an empty body.
  EXPECT_EQ(requests[1].method(), "GET");
  EXPECT_EQ(requests[1].body, "");
  EXPECT_FALSE(requests[1].header("content-length").has_value() &&
               requests[1].header("content-length") != "0");
  // Every request draws a fresh nonce.
  EXPECT_NE(requests[0].header("x-nonce"), requests[1].header("x-nonce"));
}

// ---- the failure table ----

enum class Op { Register, Send, Beat, End };

nivra::Result<std::string, Error> run(Signal& s, Op op) {
  std::array<uint8_t, 16> salt{};
  switch (op) {
    case Op::Register:
      return s.register_(salt);
    case Op::Send: {
      DeviceKeys peer = keys_from(9);
      auto r = s.send(peer.sign_pk(), peer.seal_pk(), "refusal", nlohmann::json{{"x", 1}});
      if (!r) return nivra::fail(r.error());
      return std::string("sent");
    }
    case Op::Beat:
    case Op::End: {
      auto r = op == Op::Beat ? s.session_beat("sess", "") : s.session_end("sess");
      if (!r) return nivra::fail(r.error());
      return "stop=" + std::to_string(r->stop) + " reason=" + r->reason + " " +
             std::to_string(r->direct_left) + "/" + std::to_string(r->relay_left);
    }
  }
  return std::string();
}

TEST(SignalCall, RepliesAndFailuresTable) {
  const std::string long_page =
      "<!DOCTYPE html><html><head><title>502 Bad Gateway</title></head>"
      "<body><h1>Bad Gateway</h1><p>The proxy server received an "
      "invalid response from an upstream server.</p></body></html>";
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string name;
    Op op;
    std::string reply;
    bool ok;
    Error::Kind kind;
    uint16_t status;
    std::string text;  // the value, or the error's display text
  };
  const Case cases[] = {
      {"register ok, extra fields ignored",
       Op::Register,
       reply(200, R"( {"extra":[1,{"a":null}],"id":"987654321"} )"),
       true,
       {},
       0,
       "987654321"},
      {"302 not followed", Op::Register,
       reply(302, "moved", "Location: http://127.0.0.1:1/elsewhere\r\n"), false,
       Error::Kind::Status, 302, "meeting point (302): moved"},
      {"404 with ApiError", Op::Register, reply(404, R"({"error":"no such device, \"really\""})"),
       false, Error::Kind::Status, 404, "meeting point (404): no such device, \"really\""},
      {"502 with a long page", Op::Beat, reply(502, long_page), false, Error::Kind::Status, 502,
       "meeting point (502): " + long_page.substr(0, 120)},
      {"500 with invalid UTF-8", Op::Beat,
       reply(500,
             "a\xFF"
             "b\xE2\x82"
             "c"),
       false, Error::Kind::Status, 500, "meeting point (500): a" + fffd + "b" + fffd + "c"},
      {"500 with an empty body", Op::Beat, reply(500, ""), false, Error::Kind::Status, 500,
       "meeting point (500): "},
      {"400 with an ApiError of the wrong type", Op::Beat, reply(400, R"({"error":5})"), false,
       Error::Kind::Status, 400, R"(meeting point (400): {"error":5})"},
      {"register without id", Op::Register, reply(200, R"({"ID":"1"})"), false, Error::Kind::Other,
       0, "unexpected reply from the meeting point: missing field `id` at line 1 column 10"},
      {"register with a number as id", Op::Register, reply(200, R"({"id":5})"), false,
       Error::Kind::Other, 0,
       "unexpected reply from the meeting point: invalid type: integer `5`, expected a string "
       "at line 1 column 8"},
      {"register with id twice", Op::Register, reply(200, R"({"id":"1","id":"2"})"), false,
       Error::Kind::Other, 0,
       "unexpected reply from the meeting point: duplicate field `id` at line 1 column 19"},
      {"register with text after the value", Op::Register, reply(200, R"({"id":"1"} x)"), false,
       Error::Kind::Other, 0, ""},
      {"send accepted with any JSON value", Op::Send, reply(200, "null"), true, {}, 0, "sent"},
      {"send accepted with an empty body", Op::Send, reply(200, ""), false, Error::Kind::Other, 0,
       ""},
      {"beat without reason",
       Op::Beat,
       reply(200, R"({"stop":true,"direct_left":-3,"relay_left":9})"),
       true,
       {},
       0,
       "stop=1 reason= -3/9"},
      {"end with a reason",
       Op::End,
       reply(200, R"({"stop":false,"reason":"r","direct_left":1,"relay_left":2})"),
       true,
       {},
       0,
       "stop=0 reason=r 1/2"},
      {"beat without direct_left", Op::Beat, reply(200, R"({"stop":true,"relay_left":9})"), false,
       Error::Kind::Other, 0, ""},
      {"beat without relay_left", Op::Beat, reply(200, R"({"stop":true,"direct_left":9})"), false,
       Error::Kind::Other, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server([&c](const RawRequest&) { return std::optional(c.reply); });
    auto signal = make(server.base());
    ASSERT_TRUE(signal);
    auto r = run(*signal, c.op);
    EXPECT_EQ(server.requests().size(), 1u);
    if (c.ok) {
      ASSERT_TRUE(r.ok()) << r.error().to_string();
      EXPECT_EQ(*r, c.text);
      continue;
    }
    ASSERT_FALSE(r.ok()) << *r;
    EXPECT_EQ(r.error().kind(), c.kind);
    if (c.kind == Error::Kind::Status) {
      EXPECT_EQ(r.error().http_status(), c.status);
    }
    if (!c.text.empty()) {
      EXPECT_EQ(r.error().to_string(), c.text);
    } else if (c.kind == Error::Kind::Other) {
      EXPECT_EQ(r.error().to_string().rfind("unexpected reply from the meeting point: ", 0), 0u)
          << r.error().to_string();
    }
  }
}

TEST(SignalCall, BodiesOverTenMebibytesFailAsTransport) {
  const std::string big(10 * 1024 * 1024 + 1, ' ');
  for (bool close_delimited : {false, true}) {
    SCOPED_TRACE(close_delimited ? "without length" : "with length");
    RawServer server(
        [&](const RawRequest&) { return std::optional(reply(200, big, {}, close_delimited)); });
    auto signal = make(server.base());
    auto r = signal->session_beat("s", "");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), Error::Kind::Network);
    EXPECT_EQ(r.error().to_string().rfind("network: ", 0), 0u);
  }
  // Exactly 10 MiB is read whole (white space around the record).
  std::string exact(10 * 1024 * 1024, ' ');
  std::string record = R"({"id":"42"})";
  exact.replace(0, record.size(), record);
  RawServer server([&](const RawRequest&) { return std::optional(reply(200, exact)); });
  auto signal = make(server.base());
  std::array<uint8_t, 16> salt{};
  auto id = signal->register_(salt);
  ASSERT_TRUE(id.ok()) << id.error().to_string();
  EXPECT_EQ(*id, "42");
}

TEST(SignalCall, AReplyThatNeverComesEndsAtTheLimit) {
  // The 40 s limit is shortened for the test.
  RawServer server([](const RawRequest&) -> std::optional<std::string> { return std::nullopt; });
  SignalOptions o;
  o.call_limit = std::chrono::milliseconds(800);
  auto signal = make(server.base(), o);
  auto started = std::chrono::steady_clock::now();
  auto r = signal->inbox(25);
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), Error::Kind::Network);
  EXPECT_LT(took, std::chrono::seconds(10));
}

TEST(SignalCall, NoServerIsANetworkError) {
  uint16_t port;
  {
    RawServer gone([](const RawRequest&) { return std::optional(reply(200, "")); });
    port = gone.port();
  }
  auto signal = make("http://127.0.0.1:" + std::to_string(port));
  auto r = signal->session_end("s");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), Error::Kind::Network);
  // The signal stays usable.
  RawServer server([](const RawRequest&) {
    return std::optional(reply(200, R"({"stop":false,"direct_left":0,"relay_left":0})"));
  });
  auto other = make(server.base());
  EXPECT_TRUE(other->session_end("s").ok());
}

// ---- the inbox ----

// A sealed message with the nonce and time stamp chosen by the test.
std::string crafted(const DeviceKeys& sender, const DeviceKeys& recipient, std::string nonce,
                    int64_t ts, const nlohmann::json& body = nlohmann::json{{"n", 1}}) {
  remote_proto::Inner in;
  in.from_sign = base::b64(sender.sign_pk());
  in.from_seal = base::b64(sender.seal_pk());
  in.to_sign = base::b64(recipient.sign_pk());
  in.kind = "offer";
  in.body = body;
  in.ts = ts;
  in.nonce = std::move(nonce);
  std::string canonical = remote_proto::json::canonical(body);
  in.sig = base::b64(sender.sign(remote_proto::signed_bytes(in.kind, in.from_sign, in.from_seal,
                                                            in.to_sign, ts, in.nonce, canonical)));
  std::string text = remote_proto::write_inner(in);
  auto sealed =
      sync_proto::seal(recipient.seal_pk(), remote_proto::message_context(recipient.sign_pk()),
                       sync_proto::as_bytes(text));
  return base::b64(*sealed);
}

// A scripted meeting point whose inbox replies with what the test puts in `batch`.
struct InboxFixture {
  std::atomic<int64_t> clock{1'700'000'000};
  std::mutex mu;
  std::vector<std::string> batch;
  std::atomic<bool> fail{false};
  RawServer server{[this](const RawRequest&) {
    if (fail) return std::optional(reply(503, "busy"));
    std::lock_guard lock(mu);
    nlohmann::json body{{"messages", batch}};
    return std::optional(reply(200, body.dump()));
  }};
  std::shared_ptr<Signal> signal;
  DeviceKeys me = keys_from(1);
  DeviceKeys viewer = keys_from(50);

  InboxFixture() {
    SignalOptions o;
    o.clock = [this] { return clock.load(); };
    signal = make(server.base(), o);
  }
  // One inbox call at the batch time `t`; the nonces accepted.
  std::vector<std::string> poll(int64_t t, std::vector<std::string> messages) {
    {
      std::lock_guard lock(mu);
      batch = std::move(messages);
    }
    clock = t;
    auto r = signal->inbox(0);
    EXPECT_TRUE(r.ok()) << r.error().to_string();
    std::vector<std::string> out;
    if (r.ok()) {
      for (auto& m : *r) out.push_back(m.nonce);
    }
    return out;
  }
};

using Nonces = std::vector<std::string>;

TEST(SignalInbox, OpensAndDeduplicatesInTheServicesOrder) {
  InboxFixture f;
  const int64_t t = f.clock;
  std::string a = crafted(f.viewer, f.me, "nonce-a", t);
  std::string b = crafted(f.viewer, f.me, "nonce-b", t, nlohmann::json{{"k", "v"}});
  // The same message twice in one batch comes back once.
  EXPECT_EQ(f.poll(t, {b, a, b}), (Nonces{"nonce-b", "nonce-a"}));
  // A later batch that holds them again yields nothing.
  EXPECT_EQ(f.poll(t + 10, {a, b}), Nonces{});
  // Bad entries are skipped; a batch of nothing but bad entries is an empty list.
  DeviceKeys other = keys_from(99);
  std::string not_mine = crafted(f.viewer, other, "nonce-c", t);
  EXPECT_EQ(f.poll(t + 11, {"not base64!", "AAAA", base::b64(std::string(80, 'x')), not_mine}),
            Nonces{});
  // A message that opens carries what was sealed.
  f.poll(t + 12, {});
  std::string d = crafted(f.viewer, f.me, "nonce-d", t + 12, nlohmann::json{{"x", {1, 2}}});
  {
    std::lock_guard lock(f.mu);
    f.batch = {d};
  }
  f.clock = t + 12;
  auto r = f.signal->inbox(0);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].kind, "offer");
  EXPECT_EQ((*r)[0].body, (nlohmann::json{{"x", {1, 2}}}));
  EXPECT_EQ((*r)[0].from_sign, f.viewer.sign_pk());
  EXPECT_EQ((*r)[0].from_seal, f.viewer.seal_pk());
  EXPECT_EQ((*r)[0].ts, t + 12);
}

TEST(SignalInbox, SeenNoncesExpireAfter240Seconds) {
  InboxFixture f;
  const int64_t t = f.clock;
  // Messages with one nonce, each within the clock window of its batch.
  EXPECT_EQ(f.poll(t, {crafted(f.viewer, f.me, "n", t)}), Nonces{"n"});
  // 240 s later the entry still stands; the repeat renews it.
  EXPECT_EQ(f.poll(t + 240, {crafted(f.viewer, f.me, "n", t + 240)}), Nonces{});
  // 240 s after the renewal it still stands.
  EXPECT_EQ(f.poll(t + 480, {crafted(f.viewer, f.me, "n", t + 480)}), Nonces{});
  // 241 s after the last sighting it is gone, and the nonce is accepted again.
  EXPECT_EQ(f.poll(t + 721, {crafted(f.viewer, f.me, "n", t + 721)}), Nonces{"n"});
  // An entry from the future stays.
  EXPECT_EQ(f.poll(t + 100, {crafted(f.viewer, f.me, "n", t + 100)}), Nonces{});
}

TEST(SignalInbox, AMessageThatFailedToOpenIsAcceptedLater) {
  InboxFixture f;
  const int64_t t = f.clock;
  std::string early = crafted(f.viewer, f.me, "early", t + 121);
  EXPECT_EQ(f.poll(t, {early}), Nonces{});
  EXPECT_EQ(f.poll(t + 1, {early}), Nonces{"early"});
}

TEST(SignalInbox, AFailedCallLeavesTheSeenNoncesAlone) {
  InboxFixture f;
  const int64_t t = f.clock;
  std::string m = crafted(f.viewer, f.me, "m", t);
  EXPECT_EQ(f.poll(t, {m}), Nonces{"m"});
  // A failing call at a time when the entry would have expired...
  f.fail = true;
  f.clock = t + 300;
  EXPECT_FALSE(f.signal->inbox(0).ok());
  f.fail = false;
  // ...expired nothing: the message is still refused at a time when it opens.
  EXPECT_EQ(f.poll(t + 100, {m}), Nonces{});
}

TEST(SignalSend, SealsToTheRecipient) {
  std::mutex mu;
  std::string sent;
  RawServer server([&](const RawRequest& req) {
    std::lock_guard lock(mu);
    sent = req.body;
    return std::optional(reply(200, "{}"));
  });
  auto signal = make(server.base());
  DeviceKeys viewer = keys_from(50);
  remote_proto::Refusal refusal{"sess", "no", ""};
  auto r = signal->send(viewer.sign_pk(), viewer.seal_pk(), "refusal", refusal.to_json());
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  std::lock_guard lock(mu);
  auto body = nlohmann::json::parse(sent);
  EXPECT_EQ(sent.rfind(R"({"to":")", 0), 0u);
  EXPECT_EQ(body["to"], base::b64(viewer.sign_pk()));
  auto sealed = base::unb64(body["body"].get<std::string>());
  ASSERT_TRUE(sealed);
  auto opened = remote_proto::open_message(viewer, *sealed, now());
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(opened->kind, "refusal");
  EXPECT_EQ(opened->body, (nlohmann::json{{"session", "sess"}, {"reason", "no"}, {"code", ""}}));
  EXPECT_EQ(opened->from_sign, keys_from(1).sign_pk());
}

TEST(SignalSend, ABodyOrKindThatIsNotValidTextIsRefusedBeforeSending) {
  RawServer server([](const RawRequest&) { return std::optional(reply(200, "{}")); });
  auto signal = make(server.base());
  DeviceKeys viewer = keys_from(50);
  struct Case {
    const char* name;
    std::string kind;
    nlohmann::json body;
  };
  const Case cases[] = {
      {"body", "answer", nlohmann::json{{"sdp", std::string("\xFF\xFE")}}},
      {"kind", std::string("ans\xFFwer"), nlohmann::json{{"sdp", "x"}}},
      {"kind cut inside a character", std::string("caf\xC3"), nlohmann::json{}},
  };
  for (const Case& c : cases) {
    auto r = signal->send(viewer.sign_pk(), viewer.seal_pk(), c.kind, c.body);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().kind(), Error::Kind::Other) << c.name;
  }
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace nivra::remote
