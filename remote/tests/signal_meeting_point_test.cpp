// The signaling client against the real local meeting point on a loopback port.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <filesystem>
#include <future>
#include <set>
#include <thread>

#include "base/encoding.h"
#include "remote/http.h"
#include "remote/signal.h"
#include "tools/meeting-point/client.h"
#include "tools/meeting-point/fixture.h"

namespace nivra::remote {
namespace {

using sync_proto::DeviceKeys;

SignalOptions direct(SignalOptions o = {}) {
  o.env = [](const char*) -> std::optional<std::string> { return std::nullopt; };
  return o;
}

class MeetingPointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    mp_ = meeting_point::Process::start({"--test-hooks"}, &error);
    ASSERT_TRUE(mp_) << error;
  }

  std::shared_ptr<Signal> client(const DeviceKeys& keys, SignalOptions o = {}) {
    auto s = Signal::create(mp_->base(), keys, direct(std::move(o)));
    EXPECT_TRUE(s.ok());
    return s.ok() ? *s : nullptr;
  }

  static DeviceKeys fresh_keys() { return *DeviceKeys::generate(); }

  // A raw request through an agent of our own, with the headers as given.
  http::Reply raw(std::string_view method, const std::string& path,
                  const std::vector<std::pair<std::string, std::string>>& headers,
                  std::string_view body = {}) {
    http::Options o;
    auto agent = http::Agent::create(o);
    auto r = agent->request(method, mp_->base() + path, headers, body);
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r : http::Reply{};
  }

  // The four signature headers as the client makes them, for a test to spoil.
  static std::vector<std::pair<std::string, std::string>> signed_headers(
      const DeviceKeys& keys, std::string_view method, std::string_view path, int64_t ts,
      const std::string& nonce, std::string_view body) {
    auto sig = keys.sign(sync_proto::canonical_request(method, path, ts, nonce, body));
    return {{"content-type", "application/json"},
            {"x-key", base::b64(keys.sign_pk())},
            {"x-ts", std::to_string(ts)},
            {"x-nonce", nonce},
            {"x-sig", base::b64(sig)}};
  }

  std::unique_ptr<meeting_point::Process> mp_;
};

TEST_F(MeetingPointTest, RegisterSendInboxBeatAndEnd) {
  DeviceKeys host_keys = fresh_keys();
  DeviceKeys viewer_keys = fresh_keys();
  auto host = client(host_keys);
  auto viewer = client(viewer_keys);
  ASSERT_TRUE(host && viewer);

  // Register; the same key registering again keeps its ID, with the new salt.
  std::array<uint8_t, 16> salt1{1}, salt2{2};
  auto id = host->register_(salt1);
  ASSERT_TRUE(id.ok()) << id.error().to_string();
  EXPECT_EQ(id->size(), 9u);
  auto again = host->register_(salt2);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *id);

  // The viewer looks the ID up and gets what the session code is made from.
  auto lookup = meeting_point::lookup(mp_->port(), viewer_keys, remote_proto::format_id(*id));
  ASSERT_TRUE(lookup.found) << lookup.reply.status << " " << lookup.reply.body;
  const meeting_point::Lookup* found = &*lookup.found;
  EXPECT_EQ(found->id, *id);
  EXPECT_EQ(found->sign_pk, host_keys.sign_pk());
  EXPECT_EQ(found->seal_pk, host_keys.seal_pk());
  EXPECT_EQ(found->salt, salt2);
  auto unknown = meeting_point::lookup(mp_->port(), viewer_keys, "000000000");
  ASSERT_FALSE(unknown.found);
  EXPECT_EQ(unknown.reply.status, 404);
  EXPECT_EQ(unknown.reply.body, R"({"error":"unknown id"})");

  // The viewer (not registered) sends an offer-like message; the host's inbox returns it once.
  auto sent = viewer->send(found->sign_pk, found->seal_pk, "offer",
                           nlohmann::json{{"session", "s1"}, {"name", "Ana"}, {"sdp", "x"}});
  ASSERT_TRUE(sent.ok()) << sent.error().to_string();
  auto inbox = host->inbox(5);
  ASSERT_TRUE(inbox.ok()) << inbox.error().to_string();
  ASSERT_EQ(inbox->size(), 1u);
  EXPECT_EQ((*inbox)[0].kind, "offer");
  EXPECT_EQ((*inbox)[0].body["name"], "Ana");
  EXPECT_EQ((*inbox)[0].from_sign, viewer_keys.sign_pk());
  auto empty = host->inbox(0);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());

  // The host answers; the viewer's inbox is keyed by its signing key.
  ASSERT_TRUE(host->send((*inbox)[0].from_sign, (*inbox)[0].from_seal, "answer",
                         nlohmann::json{{"session", "s1"}})
                  .ok());
  auto answer = viewer->inbox(5);
  ASSERT_TRUE(answer.ok());
  ASSERT_EQ(answer->size(), 1u);
  EXPECT_EQ((*answer)[0].kind, "answer");
  EXPECT_EQ((*answer)[0].from_sign, host_keys.sign_pk());

  // A message to oneself.
  ASSERT_TRUE(
      host->send(host_keys.sign_pk(), host_keys.seal_pk(), "refusal", nlohmann::json{}).ok());
  auto own = host->inbox(5);
  ASSERT_TRUE(own.ok());
  ASSERT_EQ(own->size(), 1u);
  EXPECT_EQ((*own)[0].kind, "refusal");

  // Heartbeat, a stop from the service, and the end.
  auto beat = host->session_beat("s1", "");
  ASSERT_TRUE(beat.ok()) << beat.error().to_string();
  EXPECT_FALSE(beat->stop);
  EXPECT_EQ(beat->reason, "");
  EXPECT_GT(beat->direct_left, 0);
  http::Reply stopped = raw("POST", "/v1/test/session/stop", {{"content-type", "application/json"}},
                            R"({"session":"s1","reason":"time is up"})");
  EXPECT_EQ(stopped.status, 200);
  beat = host->session_beat("s1", "");
  ASSERT_TRUE(beat.ok());
  EXPECT_TRUE(beat->stop);
  EXPECT_EQ(beat->reason, "time is up");
  auto end = host->session_end("s2");
  ASSERT_TRUE(end.ok()) << end.error().to_string();
  EXPECT_TRUE(end->stop);
}

TEST_F(MeetingPointTest, LongPollWakesWhenAMessageArrives) {
  DeviceKeys host_keys = fresh_keys();
  auto host = client(host_keys);
  auto viewer = client(fresh_keys());
  auto started = std::chrono::steady_clock::now();
  auto poll = std::async(std::launch::async, [&] { return host->inbox(30); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_TRUE(
      viewer->send(host_keys.sign_pk(), host_keys.seal_pk(), "offer", nlohmann::json{{"a", 1}})
          .ok());
  auto got = poll.get();
  ASSERT_TRUE(got.ok()) << got.error().to_string();
  EXPECT_EQ(got->size(), 1u);
  // Answered on arrival, long before the 30 s wait ran out.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
}

// The process's network connections that a program it starts would inherit.
std::set<int> inheritable_connections() {
  std::set<int> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    const int fd = std::atoi(e.path().filename().c_str());
    auto target = std::filesystem::read_symlink(e.path(), ec).string();
    if (ec || target.rfind("socket:", 0) != 0) continue;
    int domain = 0;
    socklen_t size = sizeof domain;
    if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &size) != 0) continue;
    if (domain != AF_INET && domain != AF_INET6) continue;
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC)) out.insert(fd);
  }
  return out;
}

TEST_F(MeetingPointTest, KeptConnectionsAreNotHandedToProgramsStartedLater) {
  const auto before = inheritable_connections();
  auto host = client(fresh_keys());
  ASSERT_TRUE(host->inbox(0).ok());  // the connection stays open for the next call
  EXPECT_EQ(inheritable_connections(), before);
}

TEST_F(MeetingPointTest, RefusesBadSignaturesStaleTimeStampsAndRepeatedNonces) {
  DeviceKeys keys = fresh_keys();
  const std::string path = "/v1/rc/session/beat";
  const std::string body = R"({"session":"s","path":""})";

  // The client's own requests pass, and the same request made by hand passes once.
  auto headers = signed_headers(keys, "POST", path, now(), "AAAAAAAAAAAAAAAA", body);
  EXPECT_EQ(raw("POST", path, headers, body).status, 200);
  // The same nonce again.
  http::Reply repeated = raw("POST", path, headers, body);
  EXPECT_EQ(repeated.status, 401);
  EXPECT_EQ(repeated.body, R"({"error":"repeated nonce"})");

  // A signature over another body.
  auto other =
      signed_headers(keys, "POST", path, now(), "BBBBBBBBBBBBBBBB", R"({"session":"t","path":""})");
  http::Reply bad = raw("POST", path, other, body);
  EXPECT_EQ(bad.status, 401);
  EXPECT_EQ(bad.body, R"({"error":"bad signature"})");
  // A signature over another path (the base address's path must not be signed).
  auto wrong_path = signed_headers(keys, "POST", "/prefix" + path, now(), "CCCCCCCCCCCCCCCC", body);
  EXPECT_EQ(raw("POST", path, wrong_path, body).status, 401);

  // A header missing.
  auto missing = signed_headers(keys, "POST", path, now(), "DDDDDDDDDDDDDDDD", body);
  missing.erase(missing.begin() + 3);
  EXPECT_EQ(raw("POST", path, missing, body).status, 400);

  // Time stamps too far either way, made by a Signal whose clock is off.
  for (int64_t offset : {-1000, 1000}) {
    SignalOptions o;
    o.clock = [offset] { return now() + offset; };
    auto off = client(keys, o);
    auto r = off->session_beat("s", "");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), "meeting point (401): stale or future x-ts");
  }

  // A Signal sends a fresh nonce every time.
  auto good = client(keys);
  for (int i = 0; i < 5; ++i) {
    auto r = good->session_beat("s", "");
    EXPECT_TRUE(r.ok()) << r.error().to_string();
  }
  auto inbox = good->inbox(0);
  EXPECT_TRUE(inbox.ok()) << inbox.error().to_string();
}

TEST_F(MeetingPointTest, RegistrationMustNameTheRequestersKey) {
  DeviceKeys keys = fresh_keys();
  DeviceKeys other = fresh_keys();
  const std::string path = "/v1/rc/register";
  std::string body = R"({"sign_pk":")" + base::b64(other.sign_pk()) + R"(","seal_pk":")" +
                     base::b64(other.seal_pk()) + R"(","salt":"AAAAAAAAAAAAAAAAAAAAAA=="})";
  auto headers = signed_headers(keys, "POST", path, now(), "EEEEEEEEEEEEEEEE", body);
  EXPECT_EQ(raw("POST", path, headers, body).status, 400);
}

}  // namespace
}  // namespace nivra::remote
