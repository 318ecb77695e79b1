// The hosting flow's registration, inbox reading and refusals against the local meeting
// point, with a second Signal playing the viewer; and run_blocking's failure text.
#include "remote/lib.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "remote/tests/raw_server.h"
#include "rt/rt.h"
#include "rt/tests/in_task.h"
#include "tools/meeting-point/client.h"
#include "tools/meeting-point/fixture.h"

namespace nivra::remote {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

using rt::testing::in_task;

json offer_body(const std::string& session) {
  return json{{"session", session}, {"name", "Viewer"}, {"sdp", R"({"type":"offer","sdp":"v=0"})"}};
}

class HostFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    mp_ = meeting_point::Process::start({}, &why);
    ASSERT_TRUE(mp_) << why;
    auto keys = sync_proto::DeviceKeys::generate();
    ASSERT_TRUE(keys);
    sign_pk_ = keys->sign_pk();
    seal_pk_ = keys->seal_pk();
    auto signal = Signal::create(mp_->base(), std::move(*keys));
    ASSERT_TRUE(signal);
    signal_ = *signal;
    auto host = in_task([&] { return Host::start(signal_); });
    ASSERT_TRUE(host) << host.error().to_string();
    host_ = *host;
    auto vkeys = sync_proto::DeviceKeys::generate();
    ASSERT_TRUE(vkeys);
    viewer_keys_ = *vkeys;
    auto viewer = Signal::create(mp_->base(), std::move(*vkeys));
    ASSERT_TRUE(viewer);
    viewer_ = *viewer;
    auto found = meeting_point::lookup(mp_->port(), viewer_keys_, host_->id());
    ASSERT_TRUE(found.found) << found.reply.status << " " << found.reply.body;
    found_ = *found.found;
  }

  void viewer_sends(const std::string& kind, const json& body) {
    auto r = viewer_->send(found_.sign_pk, found_.seal_pk, kind, body);
    ASSERT_TRUE(r) << r.error().to_string();
  }

  std::unique_ptr<meeting_point::Process> mp_;
  sync_proto::Key32 sign_pk_{};
  sync_proto::Key32 seal_pk_{};
  std::shared_ptr<Signal> signal_;
  std::shared_ptr<Host> host_;
  std::shared_ptr<Signal> viewer_;
  sync_proto::DeviceKeys viewer_keys_ =
      sync_proto::DeviceKeys::from_bytes(std::array<uint8_t, 64>{});
  meeting_point::Lookup found_;
};

TEST_F(HostFlow, RegistrationGivesTheCodeOfKeysAndSaltAndANewCodeEachTime) {
  EXPECT_EQ(found_.id, host_->id());
  EXPECT_EQ(remote_proto::session_code(found_.sign_pk, found_.seal_pk, found_.salt), host_->code());
  EXPECT_EQ(found_.sign_pk, sign_pk_);
  auto again = in_task([&] { return Host::start(signal_); });
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->id(), host_->id());
  EXPECT_NE((*again)->code(), host_->code());
  auto now = meeting_point::lookup(mp_->port(), viewer_keys_, host_->id()).found;
  ASSERT_TRUE(now);
  EXPECT_EQ(remote_proto::session_code(now->sign_pk, now->seal_pk, now->salt), (*again)->code());
}

TEST_F(HostFlow, NextRequestTakesTheFirstReadableOfferAndLosesTheRestOfItsBatch) {
  viewer_sends("Offer", offer_body("capital"));
  viewer_sends("offer ", offer_body("space"));
  viewer_sends("answer", offer_body("other kind"));
  viewer_sends("offer", json{{"session", "no name or sdp"}});
  viewer_sends("offer", json{{"session", "s"}, {"name", 7}, {"sdp", "{}"}});
  viewer_sends("offer", json::array({"good", "Viewer", R"({"type":"offer","sdp":"v=0"})"}));
  viewer_sends("offer", offer_body("lost"));
  auto req = in_task([&] { return host_->next_request(); });
  ASSERT_TRUE(req) << req.error().to_string();
  EXPECT_EQ(req->offer.session, "good");
  EXPECT_EQ(req->name, "Viewer");

  // The next request is the offer sent after that batch.
  viewer_sends("offer", offer_body("next"));
  req = in_task([&] { return host_->next_request(); });
  ASSERT_TRUE(req) << req.error().to_string();
  EXPECT_EQ(req->offer.session, "next");

  // Replies go to the requester: a refusal with the empty code and the answer's fields.
  ASSERT_TRUE(
      in_task([&] { return host_->refuse(*req, "declined by the person at the computer"); }));
  auto inbox = viewer_->inbox(5);
  ASSERT_TRUE(inbox) << inbox.error().to_string();
  ASSERT_EQ(inbox->size(), 1u);
  EXPECT_EQ((*inbox)[0].kind, "refusal");
  EXPECT_EQ((*inbox)[0].body.dump(),
            R"({"code":"","reason":"declined by the person at the computer","session":"next"})");
  EXPECT_EQ((*inbox)[0].from_sign, sign_pk_);
}

TEST_F(HostFlow, InboxFailureComesBackAtOnce) {
  mp_->stop();
  auto start = std::chrono::steady_clock::now();
  auto req = in_task([&] { return host_->next_request(); });
  ASSERT_FALSE(req);
  EXPECT_EQ(req.error().kind(), Error::Kind::Network);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(NextRequest, EmptyBatchesPollAgainAtOnceUntilAFailure) {
  std::atomic<int> inbox_calls{0};
  testing::RawServer server([&](const testing::RawRequest& req) -> std::optional<std::string> {
    if (req.target() == "/v1/rc/register") return testing::reply(200, R"({"id":"123456789"})");
    if (req.target() != "/v1/rc/inbox?wait=25")
      return testing::reply(404, R"({"error":"not found"})");
    if (inbox_calls.fetch_add(1) < 20) return testing::reply(200, R"({"messages":[]})");
    return testing::reply(503, R"({"error":"down for a moment"})");
  });
  auto keys = sync_proto::DeviceKeys::generate();
  ASSERT_TRUE(keys);
  auto signal = Signal::create(server.base(), std::move(*keys));
  ASSERT_TRUE(signal);
  auto host = in_task([&] { return Host::start(*signal); });
  ASSERT_TRUE(host) << host.error().to_string();
  EXPECT_EQ((*host)->id(), "123456789");
  auto start = std::chrono::steady_clock::now();
  auto req = in_task([&] { return (*host)->next_request(); });
  ASSERT_FALSE(req);
  EXPECT_EQ(req.error().to_string(), "meeting point (503): down for a moment");
  EXPECT_EQ(inbox_calls.load(), 21);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(RunBlocking, FailedBlockingTaskIsAChannelError) {
  auto r = in_task([] {
    return run_blocking([]() -> nivra::Result<int, Error> { throw std::runtime_error("boom"); });
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "channel: blocking task failed: boom");
  auto ok = in_task([] { return run_blocking([]() -> nivra::Result<int, Error> { return 7; }); });
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 7);
}

}  // namespace
}  // namespace nivra::remote
