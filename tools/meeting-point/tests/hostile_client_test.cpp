// The meeting point against a hostile client: malformed and oversized requests, floods from
// self-made keys, many open long polls and idle connections. Each request is written byte
// for byte on a loopback connection.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "remote/signal.h"
#include "tools/meeting-point/client.h"
#include "tools/meeting-point/fixture.h"

namespace {

using nivra::meeting_point::Connection;
using nivra::meeting_point::Reply;
using nivra::meeting_point::signed_request;
using nivra::sync_proto::DeviceKeys;
using namespace std::chrono_literals;

constexpr size_t kMaxBody = 10 * 1024 * 1024;

DeviceKeys fresh_keys() { return *DeviceKeys::generate(); }

// Canonical Base64 of `chars` characters (a multiple of 4), standing for a sealed message
// that no one can open.
std::string junk(size_t chars) { return nivra::base::b64(std::string(chars / 4 * 3, '\x5a')); }

std::string send_body(const DeviceKeys& to, const std::string& sealed) {
  return R"({"to":")" + nivra::base::b64(to.sign_pk()) + R"(","body":")" + sealed + R"("})";
}

class HostileClient : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    mp_ = nivra::meeting_point::Process::start({}, &error);
    ASSERT_TRUE(mp_) << error;
  }

  Reply request(const std::string& bytes, std::chrono::milliseconds limit = 20s) {
    auto r = nivra::meeting_point::request_once(mp_->port(), bytes, limit);
    EXPECT_TRUE(r) << "no reply";
    return r.value_or(Reply{});
  }

  std::shared_ptr<nivra::remote::Signal> client(const DeviceKeys& keys) {
    nivra::remote::SignalOptions o;
    o.env = [](const char*) -> std::optional<std::string> { return std::nullopt; };
    auto s = nivra::remote::Signal::create(mp_->base(), keys, o);
    EXPECT_TRUE(s.ok());
    return s.ok() ? *s : nullptr;
  }

  enum class Answer { with_the_offer_queued, after_the_offer_is_read };

  // A viewer sends an offer of `offer_bytes` to a host that registers, the host answers with
  // 4000 bytes, and each finds the other's message in its inbox. The host answers while the
  // offer still waits in its inbox, or once it has read it, as `when` says.
  void expect_a_session_goes_through(size_t offer_bytes, Answer when) {
    const DeviceKeys host_keys = fresh_keys();
    const DeviceKeys viewer_keys = fresh_keys();
    auto host = client(host_keys);
    auto viewer = client(viewer_keys);
    ASSERT_TRUE(host && viewer);
    ASSERT_TRUE(host->register_(std::array<uint8_t, 16>{7}).ok());
    auto offered =
        viewer->send(host_keys.sign_pk(), host_keys.seal_pk(), "offer",
                     nlohmann::json{{"session", "s1"}, {"sdp", std::string(offer_bytes, 'v')}});
    ASSERT_TRUE(offered.ok()) << offered.error().to_string();
    auto read_offer = [&] {
      auto offer = host->inbox(0);
      ASSERT_TRUE(offer.ok());
      ASSERT_EQ(offer->size(), 1u);
    };
    if (when == Answer::after_the_offer_is_read) {
      ASSERT_NO_FATAL_FAILURE(read_offer());
    }
    auto answered = host->send(viewer_keys.sign_pk(), viewer_keys.seal_pk(), "answer",
                               nlohmann::json{{"session", "s1"}, {"sdp", std::string(4000, 'a')}});
    ASSERT_TRUE(answered.ok()) << answered.error().to_string();
    if (when == Answer::with_the_offer_queued) {
      ASSERT_NO_FATAL_FAILURE(read_offer());
    }
    auto answer = viewer->inbox(0);
    ASSERT_TRUE(answer.ok());
    ASSERT_EQ(answer->size(), 1u);
    EXPECT_EQ((*answer)[0].kind, "answer");
  }

  // The number of sealed messages in an inbox reply.
  static size_t message_count(const Reply& r) {
    size_t n = 0;
    for (char c : r.body) n += c == '"' ? 1 : 0;
    return n >= 2 ? (n - 2) / 2 : 0;  // the key "messages" and two quotes per message
  }

  std::unique_ptr<nivra::meeting_point::Process> mp_;
};

TEST_F(HostileClient, RequestHeadsAreRefusedBeforeTheBody) {
  const DeviceKeys keys = fresh_keys();
  const std::string beat = R"({"session":"s","path":""})";
  std::string many;
  for (int i = 0; i < 100; ++i) many += "x-extra-" + std::to_string(i) + ": v\r\n";
  std::string flood;
  flood.reserve(200000 * 6);
  for (int i = 0; i < 200000; ++i) flood += "a: b\r\n";

  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  const Case cases[] = {
      {"a well-formed request", signed_request(keys, "POST", "/v1/rc/session/beat", beat), 200},
      {"a bare CR inside a header value",
       signed_request(keys, "POST", "/v1/rc/session/beat", beat, "x-note: a\rb\r\n"), 400},
      {"a bare CR ending a header value",
       signed_request(keys, "POST", "/v1/rc/session/beat", beat, "x-note: a\rx-other: b\r\n"), 400},
      {"100 headers", signed_request(keys, "POST", "/v1/rc/session/beat", beat, many), 431},
      {"200,000 headers", signed_request(keys, "POST", "/v1/rc/session/beat", beat, flood), 431},
      // The signature covers the bytes as sent, so an encoded body is refused even when the
      // signature over it holds: nothing is decoded.
      {"a gzip body",
       signed_request(keys, "POST", "/v1/rc/session/beat", beat, "Content-Encoding: gzip\r\n"),
       415},
      {"any content-encoding",
       signed_request(keys, "POST", "/v1/rc/session/beat", beat, "content-encoding: identity\r\n"),
       415},
      {"a NUL inside a header value",
       signed_request(keys, "POST", "/v1/rc/session/beat", beat,
                      std::string("x-note: a\0b\r\n", 13)),
       400},
      {"a negative declared length",
       "POST /v1/rc/send HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: -1\r\n\r\n{}", 400},
      {"a declared length past 64 bits",
       "POST /v1/rc/send HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: "
       "18446744073709551617\r\n\r\n{}",
       400},
      {"a repeated content-length",
       signed_request(keys, "POST", "/v1/rc/session/beat", beat, "Content-Length: 25\r\n"), 400},
      {"a content-length with a sign",
       "POST /v1/rc/send HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: +2\r\n\r\n{}", 400},
      {"content-length and chunked together",
       "POST /v1/rc/send HTTP/1.1\r\nContent-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n{}",
       400},
      {"a folded header line",
       signed_request(keys, "POST", "/v1/rc/session/beat", beat, "x-note: a\r\n b\r\n"), 400},
      {"a header line without a name", "GET /v1/rc/inbox HTTP/1.1\r\n: v\r\n\r\n", 400},
      {"a request line with a space in the target", "GET /v1/rc/in box HTTP/1.1\r\n\r\n", 400},
      {"a declared length over the limit",
       "POST /v1/rc/send HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
           std::to_string(kMaxBody + 1) + "\r\n\r\n{",
       413},
  };
  for (const Case& c : cases) {
    Reply r = request(c.request);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    // One reply, with one head: its body is not a second head.
    EXPECT_NE(r.body.rfind("HTTP/", 0), 0u) << c.name << ": " << r.body;
  }
}

TEST_F(HostileClient, RequestsSentTogetherAreAnsweredInOrderBehindAWaitingPoll) {
  const DeviceKeys keys = fresh_keys();
  const std::string beat = R"({"session":"s","path":""})";
  auto conn = Connection::open(mp_->port());
  ASSERT_TRUE(conn);
  // A poll that waits 1 s, then a heartbeat and a refused request, in one write.
  ASSERT_TRUE(conn->write(signed_request(keys, "GET", "/v1/rc/inbox?wait=1") +
                          signed_request(keys, "POST", "/v1/rc/session/beat", beat) +
                          signed_request(keys, "POST", "/v1/rc/nowhere", beat)));
  auto polled = conn->read(20s);
  ASSERT_TRUE(polled);
  EXPECT_EQ(polled->body, R"({"messages":[]})");
  auto beaten = conn->read(20s);
  ASSERT_TRUE(beaten);
  EXPECT_EQ(beaten->status, 200);
  EXPECT_NE(beaten->body.find("\"stop\":false"), std::string::npos) << beaten->body;
  auto missing = conn->read(20s);
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);

  // A client that asks before sending its body is told to go on, then answered.
  std::string asking =
      signed_request(keys, "POST", "/v1/rc/session/beat", beat, "Expect: 100-continue\r\n");
  const std::string body = asking.substr(asking.size() - beat.size());
  asking.resize(asking.size() - beat.size());
  ASSERT_TRUE(conn->write(asking));
  auto go_on = conn->read(20s);
  ASSERT_TRUE(go_on);
  EXPECT_EQ(go_on->status, 100);
  ASSERT_TRUE(conn->write(body));
  auto answered = conn->read(20s);
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->status, 200) << answered->body;
}

TEST_F(HostileClient, AMessageForAPollWhoseClientLeftStaysQueuedForTheNextPoll) {
  struct Case {
    const char* name;
    bool reset;  // close with a reset instead of an orderly close
  };
  for (const Case& c : {Case{"closed", false}, Case{"reset", true}}) {
    const DeviceKeys keys = fresh_keys();
    {
      auto gone = Connection::open(mp_->port());
      ASSERT_TRUE(gone);
      ASSERT_TRUE(gone->write(signed_request(keys, "GET", "/v1/rc/inbox?wait=30")));
      // The poll is held: a heartbeat on another connection is answered after it was read.
      Reply beat = request(signed_request(fresh_keys(), "POST", "/v1/rc/session/beat",
                                          R"({"session":"s","path":""})"));
      ASSERT_EQ(beat.status, 200) << c.name;
      if (c.reset) {
        const linger now{1, 0};
        ASSERT_EQ(::setsockopt(gone->fd(), SOL_SOCKET, SO_LINGER, &now, sizeof now), 0);
      }
    }  // the client goes away without reading its reply
    Reply sent =
        request(signed_request(fresh_keys(), "POST", "/v1/rc/send", send_body(keys, junk(64))));
    ASSERT_EQ(sent.status, 200) << c.name << ": " << sent.body;
    Reply polled = request(signed_request(keys, "GET", "/v1/rc/inbox?wait=5"));
    EXPECT_EQ(polled.status, 200) << c.name;
    EXPECT_EQ(message_count(polled), 1u) << c.name << ": " << polled.body;
  }
}

TEST_F(HostileClient, BodiesAreCheckedForTheirShapeAndSizeBeforeAnythingIsBuilt) {
  const DeviceKeys keys = fresh_keys();
  const std::string deep = std::string(5 * 1024 * 1024, '[');
  const std::string deep_object = R"({"session":)" + std::string(100000, '[') + "}";
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string error;  // empty: not checked
  };
  const Case cases[] = {
      {"5 MiB of nesting", deep, 400, "the body must be a JSON object of strings"},
      {"nesting inside a member", deep_object, 400, "the body must be a JSON object of strings"},
      {"an object as a member", R"({"session":{"a":"b"},"path":""})", 400,
       "the body must be a JSON object of strings"},
      {"a repeated member", R"({"session":"s","session":"t","path":""})", 400,
       "duplicate field `session`"},
      {"a number for a string", R"({"session":1,"path":""})", 400,
       "field `session` must be a string"},
      {"a missing member", R"({"path":""})", 400, "missing field `session`"},
      {"a second value after the object", R"({"session":"s","path":""}{})", 400, ""},
      {"not JSON", "session=s", 400, "the body must be a JSON object"},
      {"extra scalar members", R"({"session":"s","path":"","n":1,"b":true,"z":null})", 200, ""},
      // Every heartbeat's session is remembered: its name is kept short.
      {"a session name of 1 MiB",
       R"({"session":")" + std::string(1024 * 1024, 's') + R"(","path":""})", 400,
       "session is too long"},
  };
  for (const Case& c : cases) {
    Reply r = request(signed_request(keys, "POST", "/v1/rc/session/beat", c.body));
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    if (!c.error.empty()) {
      EXPECT_EQ(r.body, nlohmann::json({{"error", c.error}}).dump()) << c.name;
    }
  }

  // A chunked body is held to the same limit as a declared one.
  auto conn = Connection::open(mp_->port());
  ASSERT_TRUE(conn);
  std::string chunked =
      "POST /v1/rc/send HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  char size_line[32];
  std::snprintf(size_line, sizeof size_line, "%zx\r\n", kMaxBody + 1);
  chunked += size_line + std::string(kMaxBody + 1, ' ') + "\r\n0\r\n\r\n";
  (void)conn->write(chunked);
  auto r = conn->read(20s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413);
}

TEST_F(HostileClient, AFloodFromSelfMadeKeysDoesNotPushAQueuedOfferOut) {
  const DeviceKeys host_keys = fresh_keys();
  auto host = client(host_keys);
  auto viewer = client(fresh_keys());
  ASSERT_TRUE(host && viewer);
  ASSERT_TRUE(viewer
                  ->send(host_keys.sign_pk(), host_keys.seal_pk(), "offer",
                         nlohmann::json{{"session", "s1"}})
                  .ok());

  // Sixteen self-made keys, each sending until it is refused: one sender's share is bounded,
  // and once the inbox is full the newcomers are refused, not the queued offer dropped.
  const std::string small = junk(64);
  size_t accepted = 0;
  std::map<std::string, int> refusals;
  for (int k = 0; k < 16; ++k) {
    const DeviceKeys attacker = fresh_keys();
    auto conn = Connection::open(mp_->port());
    ASSERT_TRUE(conn);
    for (int i = 0; i < 70; ++i) {
      ASSERT_TRUE(conn->write(
          signed_request(attacker, "POST", "/v1/rc/send", send_body(host_keys, small))));
      auto r = conn->read(10s);
      ASSERT_TRUE(r);
      if (r->status == 200) {
        ++accepted;
      } else {
        EXPECT_EQ(r->status, 429) << r->body;
        ++refusals[r->body];
      }
    }
  }
  EXPECT_EQ(accepted, 999u);  // the queue holds 1000 messages, the offer first
  EXPECT_EQ(refusals[R"({"error":"too many waiting messages from this sender"})"], 15 * 6);
  EXPECT_GT(refusals[R"({"error":"the recipient's inbox is full"})"], 0);

  auto got = host->inbox(0);
  ASSERT_TRUE(got.ok()) << got.error().to_string();
  ASSERT_EQ(got->size(), 1u);  // the flood does not open
  EXPECT_EQ((*got)[0].kind, "offer");

  // Delivered, the flood's places are free again.
  EXPECT_EQ(
      request(signed_request(fresh_keys(), "POST", "/v1/rc/send", send_body(host_keys, small)))
          .status,
      200);
}

TEST_F(HostileClient, InboxRepliesStayWithinTheClientsLimitAndTheRestStaysQueued) {
  const DeviceKeys host_keys = fresh_keys();
  auto host = client(host_keys);
  auto viewer = client(fresh_keys());
  ASSERT_TRUE(host && viewer);
  ASSERT_TRUE(host->inbox(0).ok());  // the host is known: it polls
  ASSERT_TRUE(viewer
                  ->send(host_keys.sign_pk(), host_keys.seal_pk(), "offer",
                         nlohmann::json{{"session", "s1"}})
                  .ok());
  // Three messages of 3.5 MiB: all three would make a reply the client refuses.
  const DeviceKeys attacker = fresh_keys();
  const std::string big = junk(3 * 1024 * 1024 + 512 * 1024);
  for (int i = 0; i < 3; ++i) {
    Reply r = request(signed_request(attacker, "POST", "/v1/rc/send", send_body(host_keys, big)));
    ASSERT_EQ(r.status, 200) << r.body;
  }
  auto got = host->inbox(0);
  ASSERT_TRUE(got.ok()) << got.error().to_string();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].kind, "offer");
  Reply rest = request(signed_request(host_keys, "GET", "/v1/rc/inbox?wait=0"));
  EXPECT_EQ(rest.status, 200);
  EXPECT_EQ(message_count(rest), 1u);

  // The largest body accepted carries a message whose reply the client still reads; one byte
  // more is refused.
  const std::string prefix = send_body(host_keys, "");
  const std::string largest = junk((kMaxBody - prefix.size()) / 4 * 4);
  EXPECT_EQ(
      request(signed_request(fresh_keys(), "POST", "/v1/rc/send", send_body(host_keys, largest)))
          .status,
      200);
  auto at_limit = host->inbox(0);
  EXPECT_TRUE(at_limit.ok()) << at_limit.error().to_string();
  std::string over = send_body(host_keys, largest);
  over.insert(over.size() - 1, std::string(kMaxBody + 1 - over.size(), ' '));
  ASSERT_EQ(over.size(), kMaxBody + 1);
  EXPECT_EQ(request(signed_request(fresh_keys(), "POST", "/v1/rc/send", over)).status, 413);
}

TEST_F(HostileClient, QueuedBytesAreBoundedOverall) {
  // Self-made senders to self-made recipients that have registered, 10 MiB each, until the
  // service is full.
  const std::string largest = junk((kMaxBody - send_body(fresh_keys(), "").size()) / 4 * 4);
  std::vector<DeviceKeys> recipients;
  int accepted = 0;
  Reply refused;
  for (int i = 0; i < 40 && refused.status == 0; ++i) {
    recipients.push_back(fresh_keys());
    const std::string sign_pk = nivra::base::b64(recipients.back().sign_pk());
    const std::string seal_pk = nivra::base::b64(recipients.back().seal_pk());
    ASSERT_EQ(request(signed_request(recipients.back(), "POST", "/v1/rc/register",
                                     R"({"sign_pk":")" + sign_pk + R"(","seal_pk":")" + seal_pk +
                                         R"(","salt":"AAAAAAAAAAAAAAAAAAAAAA=="})"))
                  .status,
              200);
    Reply r = request(
        signed_request(fresh_keys(), "POST", "/v1/rc/send", send_body(recipients.back(), largest)));
    if (r.status == 200) {
      ++accepted;
    } else {
      refused = r;
    }
  }
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, R"({"error":"the meeting point is full"})");
  EXPECT_EQ(accepted, 25);  // 256 MiB in all
  // A delivery makes room.
  Reply drained = request(signed_request(recipients.front(), "GET", "/v1/rc/inbox?wait=0"));
  EXPECT_EQ(message_count(drained), 1u);
  EXPECT_EQ(request(signed_request(fresh_keys(), "POST", "/v1/rc/send",
                                   send_body(recipients.back(), largest)))
                .status,
            200);
}

TEST_F(HostileClient, MessagesToKeysNobodyUsesCannotFillTheService) {
  // Thirty-two self-made senders, 8 MiB each, to recipients that never register or poll.
  const std::string big = junk(8 * 1024 * 1024);
  for (int i = 0; i < 32; ++i) {
    Reply r =
        request(signed_request(fresh_keys(), "POST", "/v1/rc/send", send_body(fresh_keys(), big)));
    EXPECT_NE(r.status, 200) << i;
  }
  // Many small senders fill what such recipients may be given, and no more.
  const std::string share = junk(200 * 1024);
  Reply last;
  for (int i = 0; i < 200 && last.status != 503; ++i) {
    last = request(
        signed_request(fresh_keys(), "POST", "/v1/rc/send", send_body(fresh_keys(), share)));
  }
  EXPECT_EQ(last.status, 503) << last.body;

  // A real session still goes through: the viewer's offer to a registered host, and the
  // host's answer to the viewer, which has sent but never polled.
  expect_a_session_goes_through(100, Answer::with_the_offer_queued);
}

TEST_F(HostileClient, ThrowawayKeysCannotTakeTheRoomOfARealSession) {
  // Nine keys that each made one signed request, filled by fresh senders until the service
  // refuses more.
  std::vector<DeviceKeys> throwaway;
  for (int i = 0; i < 9; ++i) {
    throwaway.push_back(fresh_keys());
    ASSERT_EQ(request(signed_request(throwaway.back(), "POST", "/v1/rc/session/beat",
                                     R"({"session":"s","path":""})"))
                  .status,
              200);
  }
  // Smaller messages after larger ones, so that no room is left for even a short offer.
  size_t to = 0;
  for (size_t size : {1200 * 1024, 64 * 1024, 1024}) {
    const std::string message = junk(size);
    Reply last;
    for (int i = 0; i < 400 && last.status != 503; ++i) {
      last = request(signed_request(fresh_keys(), "POST", "/v1/rc/send",
                                    send_body(throwaway[to++ % throwaway.size()], message)));
    }
    ASSERT_EQ(last.status, 503) << size << ": " << last.body;
  }

  // A viewer's offer to a registered host still finds room, and so does the host's answer to
  // the viewer, which never registers.
  expect_a_session_goes_through(2048, Answer::after_the_offer_is_read);
}

TEST_F(HostileClient, ManyOpenLongPollsAndIdleConnectionsDoNotStallTheService) {
  // More long polls than a thread-per-connection pool would hold, and idle connections.
  constexpr int kPolls = 400;
  constexpr int kIdle = 200;
  std::vector<DeviceKeys> keys;
  std::vector<Connection> polls;
  std::vector<Connection> idle;
  for (int i = 0; i < kIdle; ++i) {
    auto c = Connection::open(mp_->port());
    ASSERT_TRUE(c);
    idle.push_back(std::move(*c));
  }
  for (int i = 0; i < kPolls; ++i) {
    keys.push_back(fresh_keys());
    auto c = Connection::open(mp_->port());
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->write(signed_request(keys.back(), "GET", "/v1/rc/inbox?wait=30")));
    polls.push_back(std::move(*c));
  }

  // Another request is served at once.
  auto started = std::chrono::steady_clock::now();
  Reply beat = request(
      signed_request(fresh_keys(), "POST", "/v1/rc/session/beat", R"({"session":"s","path":""})"),
      5s);
  EXPECT_EQ(beat.status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);

  // A send reaches its waiting poll at once; the other polls go on waiting.
  const int target = kPolls - 1;
  started = std::chrono::steady_clock::now();
  Reply sent = request(
      signed_request(fresh_keys(), "POST", "/v1/rc/send", send_body(keys[target], junk(64))), 5s);
  ASSERT_EQ(sent.status, 200) << sent.body;
  auto delivered = polls[target].read(5s);
  ASSERT_TRUE(delivered);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  EXPECT_EQ(delivered->status, 200);
  EXPECT_EQ(message_count(*delivered), 1u);
  pollfd p{polls[0].fd(), POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0);
}

}  // namespace
