// The session's heartbeat and end report against the local meeting point.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "remote-host/lib.h"
#include "remote/signal.h"
#include "rt/rt.h"
#include "rt/testing/manual_clock.h"
#include "tools/meeting-point/fixture.h"

namespace nivra::remote_host {
namespace {

using namespace std::chrono_literals;

class FakeApp final : public App {
 public:
  explicit FakeApp(std::string server) : server_(std::move(server)) {}
  nivra::Result<sync_proto::DeviceKeys, std::string> identity() override {
    if (no_keys) return nivra::fail(std::string("no key file"));
    auto k = sync_proto::DeviceKeys::generate();
    if (!k) return nivra::fail(std::string("no randomness"));
    return *k;
  }
  nivra::Result<std::string, std::string> server() override { return server_; }
  void end_session(const StopFlag& session, std::string reason, bool here) override {
    std::lock_guard g(mutex);
    ended.emplace_back(std::move(reason), here);
    sessions.push_back(session);
  }
  bool no_keys = false;
  std::mutex mutex;
  std::vector<std::pair<std::string, bool>> ended;
  std::vector<StopFlag> sessions;  // which session each end named

 private:
  std::string server_;
};

class Heartbeat : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    mp_ = meeting_point::Process::start({"--test-hooks"}, &why);
    ASSERT_TRUE(mp_) << why;
    app_ = std::make_shared<FakeApp>(mp_->base());
  }
  // What the service now answers for the session.
  remote_proto::SessionBeatResp ask(const std::string& session) {
    auto keys = sync_proto::DeviceKeys::generate();
    auto signal = remote::Signal::create(mp_->base(), std::move(*keys));
    auto r = (*signal)->session_beat(session, "");
    EXPECT_TRUE(r);
    return r ? *r : remote_proto::SessionBeatResp{};
  }

  std::unique_ptr<meeting_point::Process> mp_;
  std::shared_ptr<FakeApp> app_;
  StopFlag stop_ = std::make_shared<std::atomic<bool>>(false);
};

TEST_F(Heartbeat, SessionEndedInItsFirstMinuteSendsOnlyTheEndReportWithinASecond) {
  auto task = rt::spawn([&] { report(app_, "s-short", stop_); });
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(ask("s-short").stop);
  auto t0 = std::chrono::steady_clock::now();
  stop_->store(true);
  ASSERT_TRUE(task.join());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1500ms);
  EXPECT_TRUE(ask("s-short").stop) << "no end report";
  EXPECT_TRUE(app_->ended.empty());
}

TEST_F(Heartbeat, StopReplyEndsTheSessionThroughTheOwnerWithTheReason) {
  httplib::Client hooks("127.0.0.1", mp_->port());
  auto marked = hooks.Post("/v1/test/session/stop", R"({"session":"s-long","reason":"time is up"})",
                           "application/json");
  ASSERT_TRUE(marked);
  ASSERT_EQ(marked->status, 200);

  rt::ManualClock clock;
  auto task = rt::spawn([&] { report(app_, "s-long", stop_); });
  for (int i = 0; i < 200 && !task.finished(); ++i) {
    clock.advance(1s);
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(task.join());
  std::lock_guard g(app_->mutex);
  ASSERT_EQ(app_->ended.size(), 1u);
  EXPECT_EQ(app_->ended[0], (std::pair<std::string, bool>{"time is up", false}));
  EXPECT_EQ(app_->sessions[0], stop_);
}

TEST_F(Heartbeat, WithoutKeysNothingIsReported) {
  app_->no_keys = true;
  ASSERT_TRUE(rt::spawn([&] { report(app_, "s-nokeys", stop_); }).join());
  EXPECT_FALSE(ask("s-nokeys").stop);
}

}  // namespace
}  // namespace nivra::remote_host
