// A whole session of the session engine against the browser viewer: the viewer offers, this
// side answers, the data channel opens, and the test runs the engine on that channel and the
// video track and reads this side's control messages as the viewer received them.
//
// The desktop the session shows is the fixture's own: a fixture for X11 (Xvfb) or Wayland
// (headless sway) starts it before ViewerSessionE2e::SetUp and stops it after
// ViewerSessionE2e::TearDown.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/encoding.h"
#include "remote-host/lib.h"
#include "remote-host/tests/support.h"
#include "remote/peer.h"
#include "remote/video.h"
#include "rt/rt.h"
#include "tests/e2e/viewer_process.h"

namespace nivra::remote_host {

class ViewerSessionE2e : public ::testing::Test {
 protected:
  using json = nlohmann::json;

  // With the desktop running: a home folder of the test's own, then the viewer's connection.
  void SetUp() override {
    std::signal(SIGPIPE, SIG_IGN);
    char tmpl[] = "/tmp/nivra-e2e-session-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    home_ = tmpl;
    std::filesystem::create_directories(home_ / "Downloads");
    if (const char* old = std::getenv("HOME")) old_home_ = old;
    setenv("HOME", home_.c_str(), 1);
    ASSERT_NO_FATAL_FAILURE(prepare());
    ASSERT_NO_FATAL_FAILURE(connect());
  }

  void TearDown() override {
    if (loop_.valid()) {
      stop_->store(true);
      (void)loop_.join();
    }
    if (channel_) {
      auto c = channel_;
      (void)rt::spawn([c] { c->close(); }).join();
    }
    viewer_.stop();
    if (old_home_) setenv("HOME", old_home_->c_str(), 1);
    std::error_code ec;
    std::filesystem::remove_all(home_, ec);
  }

  // What a fixture sets up once HOME is the test's and before the viewer connects.
  virtual void prepare() {}
  virtual std::vector<std::string> viewer_args() const { return {"--video=h264"}; }

  // The viewer offers, this side answers and the data channel opens.
  void connect() {
    using namespace std::chrono_literals;
    ASSERT_EQ(viewer_.start(viewer_args()), "");
    auto offer = viewer_.next_of("offer", 30s);
    ASSERT_TRUE(offer) << "the viewer made no offer";
    remote::PeerOptions options;
    options.bind = {"0.0.0.0:0"};
    options.timeout = 15s;
    auto answered =
        rt::spawn([&] { return remote::answer_offer(options, (*offer)["offer"].dump()); })
            .join()
            .value();
    ASSERT_TRUE(answered) << answered.error().to_string();
    ASSERT_TRUE(viewer_.send({{"type", "answer"}, {"answer", json::parse(answered->answer)}}));
    video_ = answered->video;
    auto channel = rt::spawn([p = std::move(answered->peer)]() mutable {
                     return remote::PendingPeer::connect(std::move(p));
                   })
                       .join()
                       .value();
    ASSERT_TRUE(channel) << channel.error().to_string();
    channel_ = *channel;
    ASSERT_TRUE(viewer_.next_of("open", 30s));
  }

  // The session engine runs on the open channel.
  void start(bool control) {
    session_ = Session::new_(events_.callback());
    loop_ = rt::spawn([s = session_, c = channel_, v = video_, st = stop_, control] {
      return run(s, c, v, st, control);
    });
  }

  // The viewer sends one control message.
  void send(const json& msg) {
    ASSERT_TRUE(viewer_.send({{"type", "send"}, {"text", msg.dump()}}));
  }

  // The next control message from this computer of kind `t` (others are kept in `seen_`).
  std::optional<json> next(const std::string& t,
                           std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    for (auto it = seen_.begin(); it != seen_.end(); ++it) {
      if (it->value("t", "") == t) {
        json m = *it;
        seen_.erase(it);
        return m;
      }
    }
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto m = viewer_.next_of("message", left);
      if (!m) return std::nullopt;
      auto bytes = base::unb64(m->value("binary", ""));
      if (!bytes) {
        ADD_FAILURE() << "a message not sent as bytes: " << m->dump();
        continue;
      }
      json msg = json::parse(bytes->begin(), bytes->end(), nullptr, false);
      if (msg.value("t", "") == t) return msg;
      seen_.push_back(std::move(msg));
    }
  }

  // The viewer's video figures once it decoded `frames` frames (or the limit passed).
  json stats(int frames, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    EXPECT_TRUE(
        viewer_.send({{"type", "wait-frames"}, {"count", frames}, {"timeoutMs", limit.count()}}));
    auto s = viewer_.next_of("stats", limit + std::chrono::seconds(10));
    return s ? *s : json::object();
  }

  // What the session engine ended with, once it ended within `limit`.
  std::string finish(std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!loop_.finished() && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!loop_.finished()) return "(still running)";
    auto r = loop_.join();
    loop_ = {};
    return r ? *r : "(" + r.error() + ")";
  }

  std::vector<std::filesystem::path> downloads() const {
    std::vector<std::filesystem::path> out;
    for (const auto& e : std::filesystem::directory_iterator(home_ / "Downloads"))
      out.push_back(e.path());
    return out;
  }

  std::filesystem::path home_;
  std::optional<std::string> old_home_;
  nivra::e2e::ViewerProcess viewer_;
  std::shared_ptr<remote::Channel> channel_;
  std::shared_ptr<remote::VideoOut> video_;
  testing::Events events_;
  StopFlag stop_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<Session> session_;
  rt::Task<std::string> loop_;
  std::vector<json> seen_;
};

}  // namespace nivra::remote_host
