// A whole session on a private headless sway against the browser viewer: the session engine
// picks the Wayland backends itself, greets the viewer with this desktop's output, the viewer
// decodes the picture, its pointer and keys reach a Wayland program, and closing its channel
// ends the session.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/desktop.h"
#include "platform/permissions.h"
#include "platform/wayland/wayland.h"
#include "platform/wlserver/clients.h"
#include "platform/wlserver/sway.h"
#include "tests/e2e/viewer_session.h"

namespace nivra::remote_host {
namespace {

namespace wl = nivra::platform::wlserver;
using namespace std::chrono_literals;
using nivra::platform::wlserver::has_line;
using nlohmann::json;
using Lines = std::vector<std::string>;

constexpr int kWidth = 1024, kHeight = 768;

// A session on a private headless sway with two windows one above the other, without borders:
// wev on the top half, whose surface coordinates are then the output's, and a terminal that
// keeps printing on the bottom half, so that the picture keeps changing (a still Wayland
// screen sends no frames).
class WaylandSessionE2e : public ViewerSessionE2e {
 protected:
  void SetUp() override {
    wl::SwayOptions options;
    options.width = kWidth;
    options.height = kHeight;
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
    ViewerSessionE2e::SetUp();
  }

  void TearDown() override {
    if (HasFailure() && wev_) {
      for (const auto& line : wev_->lines()) std::fprintf(stderr, "wev: %s\n", line.c_str());
    }
    ViewerSessionE2e::TearDown();
    ticker_.reset();
    wev_.reset();
    sway_.reset();
  }

  // Waits until wev printed a line with all the parts.
  bool wev_saw(const std::vector<std::string>& parts) {
    return wev_->wait_for([&](const Lines& l) { return has_line(l, parts); }, 30s);
  }

  std::unique_ptr<wl::Sway> sway_;
  std::unique_ptr<wl::Program> wev_;
  std::unique_ptr<wl::Program> ticker_;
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
