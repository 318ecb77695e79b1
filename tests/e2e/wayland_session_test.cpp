// A whole session on a private headless sway against the browser viewer: the session engine
// picks the Wayland backends itself, greets the viewer with this desktop's output, the viewer
// decodes the picture, its pointer and keys reach a Wayland program, and closing its channel
// ends the session.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/encoding.h"
#include "platform/desktop.h"
#include "platform/permissions.h"
#include "platform/wayland/wayland.h"
#include "platform/wlserver/sway.h"
#include "remote-host/lib.h"
#include "remote-host/tests/support.h"
#include "remote/peer.h"
#include "remote/video.h"
#include "rt/rt.h"
#include "tests/e2e/viewer_process.h"

namespace nivra::remote_host {
namespace {

namespace fs = std::filesystem;
namespace wl = nivra::platform::wlserver;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::Events;
using Lines = std::vector<std::string>;

constexpr int kWidth = 1024, kHeight = 768;

// True when one line holds all the parts.
bool has_line(const Lines& lines, const std::vector<std::string>& parts) {
  for (const auto& line : lines) {
    bool all = true;
    for (const auto& part : parts) all = all && line.find(part) != std::string::npos;
    if (all) return true;
  }
  return false;
}

class WaylandSessionE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    std::signal(SIGPIPE, SIG_IGN);
    wl::SwayOptions options;
    options.width = kWidth;
    options.height = kHeight;
    // Two windows one above the other, without borders: wev on the top half, whose surface
    // coordinates are then the output's, and a terminal that keeps printing on the bottom
    // half, so that the picture keeps changing (a still Wayland screen sends no frames).
    options.config = {"default_orientation vertical", "default_border none"};
    sway_ = std::make_unique<wl::Sway>(options);
    ASSERT_TRUE(sway_->error().empty()) << sway_->error();
    ASSERT_EQ(nivra::platform::desktop_kind(), nivra::platform::DesktopKind::Wayland);

    wev_ = std::make_unique<wl::Program>(std::vector<std::string>{"stdbuf", "-oL", "wev"});
    ASSERT_TRUE(wev_->wait_for(
        [](const Lines& l) {
          return has_line(l, {"xdg_toplevel", "width: " + std::to_string(kWidth)});
        },
        30s))
        << "wev did not open its window";
    ticker_ = std::make_unique<wl::Program>(
        std::vector<std::string>{"foot", "sh", "-c", "while :; do date +%s.%N; sleep 0.03; done"});
    ASSERT_TRUE(wev_->wait_for(
        [](const Lines& l) {
          return has_line(l, {"xdg_toplevel", "height: " + std::to_string(kHeight / 2)});
        },
        30s))
        << "the terminal did not open its window beside wev";

    char tmpl[] = "/tmp/nivra-e2e-wlsession-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    home_ = tmpl;
    fs::create_directories(home_ / "Downloads");
    if (const char* old = std::getenv("HOME")) old_home_ = old;
    setenv("HOME", home_.c_str(), 1);
    ASSERT_NO_FATAL_FAILURE(connect());
  }

  void TearDown() override {
    if (HasFailure() && wev_) {
      for (const auto& line : wev_->lines()) std::fprintf(stderr, "wev: %s\n", line.c_str());
    }
    if (loop_.valid()) {
      stop_->store(true);
      (void)loop_.join();
    }
    if (channel_) {
      auto c = channel_;
      (void)rt::spawn([c] { c->close(); }).join();
    }
    viewer_.stop();
    ticker_.reset();
    wev_.reset();
    sway_.reset();
    if (old_home_) setenv("HOME", old_home_->c_str(), 1);
    std::error_code ec;
    fs::remove_all(home_, ec);
  }

  // The viewer offers, this side answers and the data channel opens.
  void connect() {
    ASSERT_EQ(viewer_.start({"--video=h264"}), "");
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

  void start(bool control) {
    session_ = Session::new_(events_.callback());
    loop_ = rt::spawn([s = session_, c = channel_, v = video_, st = stop_, control] {
      return run(s, c, v, st, control);
    });
  }

  void send(const json& msg) {
    ASSERT_TRUE(viewer_.send({{"type", "send"}, {"text", msg.dump()}}));
  }

  // The next control message from this computer of kind `t` (others are kept in `seen_`).
  std::optional<json> next(const std::string& t, std::chrono::milliseconds limit = 20s) {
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

  json stats(int frames, std::chrono::milliseconds limit = 30s) {
    EXPECT_TRUE(
        viewer_.send({{"type", "wait-frames"}, {"count", frames}, {"timeoutMs", limit.count()}}));
    auto s = viewer_.next_of("stats", limit + 10s);
    return s ? *s : json::object();
  }

  std::string finish(std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!loop_.finished() && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(20ms);
    if (!loop_.finished()) return "(still running)";
    auto r = loop_.join();
    loop_ = {};
    return r ? *r : "(" + r.error() + ")";
  }

  // Waits until wev printed a line with all the parts.
  bool wev_saw(const std::vector<std::string>& parts) {
    return wev_->wait_for([&](const Lines& l) { return has_line(l, parts); }, 30s);
  }

  std::unique_ptr<wl::Sway> sway_;
  std::unique_ptr<wl::Program> wev_;
  std::unique_ptr<wl::Program> ticker_;
  fs::path home_;
  std::optional<std::string> old_home_;
  nivra::e2e::ViewerProcess viewer_;
  std::shared_ptr<remote::Channel> channel_;
  std::shared_ptr<remote::VideoOut> video_;
  Events events_;
  StopFlag stop_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<Session> session_;
  rt::Task<std::string> loop_;
  std::vector<json> seen_;
};

TEST_F(WaylandSessionE2e, GreetsStreamsTakesInputAndEnds) {
  // What the page's permission rows would show: this desktop gives both.
  EXPECT_EQ(nivra::platform::screen_capture_missing(), std::nullopt);
  EXPECT_EQ(nivra::platform::input_missing(), std::nullopt);

  start(true);
  auto hello = next("hello");
  ASSERT_TRUE(hello);
  EXPECT_EQ(*hello, json::parse(R"({"t":"hello","os":"linux"})"));
  EXPECT_EQ(next("mode"), json::parse(R"({"t":"mode","control":true})"));
  EXPECT_EQ(next("screen"), (json{{"t", "screen"}, {"w", kWidth}, {"h", kHeight}}));
  auto displays = next("displays");
  ASSERT_TRUE(displays);
  const auto output = nivra::platform::wayland::display_id_for(wl::Sway::output_name());
  EXPECT_EQ((*displays)["current"], output);
  ASSERT_EQ((*displays)["list"].size(), 1u);

  // The viewer decodes the output at its size.
  auto s = stats(20);
  EXPECT_GE(s.value("framesDecoded", 0), 20) << s.dump();
  EXPECT_EQ(s.value("frameWidth", 0), kWidth) << s.dump();
  EXPECT_EQ(s.value("frameHeight", 0), kHeight) << s.dump();

  // A click on wev's half (which also gives it the keyboard) and a key reach it at the place
  // the viewer pointed at.
  send({{"t", "down"}, {"x", 0.25}, {"y", 0.25}, {"b", 0}});
  send({{"t", "up"}, {"x", 0.25}, {"y", 0.25}, {"b", 0}});
  const std::string at =
      std::to_string(kWidth / 4) + ".000000, " + std::to_string(kHeight / 4) + ".000000";
  EXPECT_TRUE(wev_saw({"wl_pointer", at}));
  EXPECT_TRUE(wev_saw({"button", "272", "released"}));
  send({{"t", "key"}, {"code", "KeyA"}, {"down", true}});
  send({{"t", "key"}, {"code", "KeyA"}, {"down", false}});
  EXPECT_TRUE(wev_saw({"sym: a", "utf8: 'a'"}));

  // The viewer leaves: the session ends, and frames keep coming until then.
  const int before = s.value("framesDecoded", 0);
  s = stats(before + 5);
  EXPECT_GE(s.value("framesDecoded", 0), before + 5) << s.dump();
  ASSERT_TRUE(viewer_.send({{"type", "close-channel"}}));
  EXPECT_EQ(finish(20s), "the session ended");
  EXPECT_TRUE(stop_->load());
}

}  // namespace
}  // namespace nivra::remote_host
