// The real application on a private headless sway, its windows Wayland clients, with the real
// page driven through WebKitWebDriver, against the local meeting point and the browser viewer:
// consent, frames, input, keep-awake on the app's own windows, and the end from the page.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/encoding.h"
#include "platform/wlserver/sway.h"
#include "tests/e2e/viewer_process.h"
#include "tests/e2e/webdriver.h"
#include "tools/meeting-point/fixture.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace wl = nivra::platform::wlserver;
using Lines = std::vector<std::string>;

template <typename F>
bool eventually(F done, std::chrono::milliseconds limit = 20s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return done();
}

bool has_line(const Lines& lines, const std::vector<std::string>& parts) {
  for (const auto& line : lines) {
    bool all = true;
    for (const auto& part : parts) all = all && line.find(part) != std::string::npos;
    if (all) return true;
  }
  return false;
}

// A control message from the host, as the viewer reported it.
std::optional<json> host_message(const json& report) {
  if (!report.contains("binary")) return std::nullopt;
  auto bytes = nivra::base::unb64(report["binary"].get<std::string>());
  if (!bytes) return std::nullopt;
  auto j = json::parse(std::string(bytes->begin(), bytes->end()), nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

// The windows in sway's tree titled `title`.
std::vector<json> windows_titled(const wl::Sway& sway, const std::string& title) {
  std::vector<json> found;
  auto tree = sway.swaymsg({"-t", "get_tree", "-r"});
  if (!tree) return found;
  std::function<void(const json&)> walk = [&](const json& node) {
    if (!node.is_object()) return;
    if (node.contains("pid") && node.value("name", json()) == title) found.push_back(node);
    for (const char* key : {"nodes", "floating_nodes"}) {
      if (node.contains(key)) {
        for (const auto& child : node[key]) walk(child);
      }
    }
  };
  walk(json::parse(*tree, nullptr, false));
  return found;
}

// A point of a window on the screen, and its height within the window.
struct Point {
  int x = 0, y = 0, local_y = 0;
};

bool inside(const json& rect, int x, int y) {
  const int left = rect["x"].get<int>(), top = rect["y"].get<int>();
  return x >= left && x < left + rect["width"].get<int>() && y >= top &&
         y < top + rect["height"].get<int>();
}

// The floating windows in sway's tree, which lie over the tiled ones.
std::vector<json> floating_rects(const json& node) {
  std::vector<json> out;
  if (!node.is_object()) return out;
  if (node.contains("floating_nodes")) {
    for (const auto& f : node["floating_nodes"]) out.push_back(f["rect"]);
  }
  if (node.contains("nodes")) {
    for (const auto& child : node["nodes"]) {
      auto more = floating_rects(child);
      out.insert(out.end(), more.begin(), more.end());
    }
  }
  return out;
}

// A point of the window titled `title` that no floating window covers, once the client has
// been configured at the size sway's tree shows it at (its `configure` lines, as wev prints
// them, name that size); nothing before.
std::optional<Point> open_spot(const wl::Sway& sway, const std::string& title,
                               const Lines& printed) {
  auto views = windows_titled(sway, title);
  if (views.size() != 1 || !views[0].value("visible", false)) return std::nullopt;
  const auto rect = views[0]["rect"];
  const int w = rect["width"].get<int>(), h = rect["height"].get<int>();
  if (w <= 0 || h <= 0) return std::nullopt;
  if (!has_line(printed, {"configure", "width: " + std::to_string(w) + ";",
                          "height: " + std::to_string(h)})) {
    return std::nullopt;
  }
  auto tree = sway.swaymsg({"-t", "get_tree", "-r"});
  if (!tree) return std::nullopt;
  const auto floating = floating_rects(json::parse(*tree, nullptr, false));
  for (int row : {2, 1, 3}) {
    const Point p{rect["x"].get<int>() + w / 2, rect["y"].get<int>() + h * row / 4, h * row / 4};
    bool covered = false;
    for (const auto& f : floating) covered = covered || inside(f, p.x, p.y);
    if (!covered) return p;
  }
  return std::nullopt;
}

class WaylandAppE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* build = std::getenv("NIVRA_BUILD_DIR");
    ASSERT_TRUE(build);
    binary_ = std::string(build) + "/app/nivra-remote";
    wl::SwayOptions options;
    options.width = 1280;
    options.height = 800;
    options.config = {"default_border none"};
    sway_ = std::make_unique<wl::Sway>(options);
    ASSERT_TRUE(sway_->error().empty()) << sway_->error();
    // Only the Wayland desktop: the app's windows cannot fall back to an X display.
    if (const char* display = std::getenv("DISPLAY")) old_display_ = display;
    ::unsetenv("DISPLAY");
    std::string why;
    mp_ = nivra::meeting_point::Process::start({}, &why);
    ASSERT_TRUE(mp_) << why;
    home_ =
        std::filesystem::temp_directory_path() / ("nivra-wlapp-e2e-" + std::to_string(::getpid()));
    std::filesystem::remove_all(home_);
    std::filesystem::create_directories(home_ / "Downloads");
    // WebKitWebDriver hands its environment to the application it starts.
    if (const char* home = std::getenv("HOME")) old_home_ = home;
    ::setenv("HOME", home_.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home_ / "data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (home_ / "cache").c_str(), 1);
    ::setenv("NIVRA_REMOTE_SERVER", mp_->base().c_str(), 1);
    ASSERT_EQ(driver_.start(nivra::e2e::free_port()), "");
    ASSERT_EQ(driver_.new_session(binary_, {"--automation"}), "");
    auto shown = driver_.wait_for(
        "const v = [...document.querySelectorAll('.field .value')].map(e => e.textContent);"
        "return v.length === 2 && /\\d/.test(v[0]) ? v : null;",
        30s);
    ASSERT_TRUE(shown.is_array()) << driver_.script("return document.body.innerText");
    id_ = digits(shown[0]);
    code_ = digits(shown[1]);
  }

  void TearDown() override {
    if (viewer_) viewer_->stop();
    driver_.stop();
    mp_.reset();
    if (old_display_) ::setenv("DISPLAY", old_display_->c_str(), 1);
    if (old_home_) ::setenv("HOME", old_home_->c_str(), 1);
    sway_.reset();
    std::error_code ec;
    std::filesystem::remove_all(home_, ec);
  }

  static std::string digits(const std::string& s) {
    std::string out;
    for (char c : s)
      if (c >= '0' && c <= '9') out += c;
    return out;
  }

  bool click_button(const std::string& text) {
    return driver_.click_xpath("//button[normalize-space()='" + text + "']");
  }

  std::optional<json> next_host_message(const std::string& t) {
    auto end = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < end) {
      auto m = viewer_->next_of("message", 30s);
      if (!m) return std::nullopt;
      auto msg = host_message(*m);
      if (msg && msg->value("t", "") == t) return msg;
    }
    return std::nullopt;
  }

  std::string binary_;
  std::unique_ptr<wl::Sway> sway_;
  std::optional<std::string> old_display_;
  std::optional<std::string> old_home_;
  std::unique_ptr<nivra::meeting_point::Process> mp_;
  std::filesystem::path home_;
  nivra::e2e::WebDriver driver_;
  std::unique_ptr<nivra::e2e::ViewerProcess> viewer_;
  std::string id_, code_;
};

TEST_F(WaylandAppE2E, ConsentFramesInputKeepAwakeAndEnd) {
  ASSERT_EQ(windows_titled(*sway_, "Nivra Remote").size(), 1u) << "the main window is no view";
  viewer_ = std::make_unique<nivra::e2e::ViewerProcess>();
  ASSERT_EQ(viewer_->start({"--signaling=meeting-point", "--server=" + mp_->base(), "--id=" + id_,
                            "--code=" + code_, "--name=Ann Helper", "--session=s-1"}),
            "");
  ASSERT_TRUE(viewer_->next_of("offer-sent", 30s));
  ASSERT_TRUE(driver_
                  .wait_for("const h = document.querySelector('.consent h2');"
                            "return h ? h.textContent : null;",
                            30s)
                  .is_string());
  ASSERT_TRUE(click_button("Allow control"));
  ASSERT_TRUE(viewer_->next_of("answered", 30s));
  ASSERT_TRUE(viewer_->next_of("open", 30s));
  auto mode = next_host_message("mode");
  ASSERT_TRUE(mode);
  EXPECT_EQ((*mode)["control"], true);

  // The session bar opens as a second view; the desktop is held awake on the app's windows.
  EXPECT_TRUE(eventually([&] { return windows_titled(*sway_, "Nivra Remote").size() == 2; }));
  EXPECT_TRUE(eventually([&] {
    auto views = windows_titled(*sway_, "Nivra Remote");
    return !views.empty() && views[0].value("inhibit_idle", false);
  })) << "keep-awake did not reach the app's windows";

  // Frames: a terminal beside the app's windows keeps printing.
  wl::Program ticker({"foot", "sh", "-c", "while :; do date +%s.%N; sleep 0.03; done"});
  ASSERT_TRUE(viewer_->send({{"type", "wait-frames"}, {"count", 10}, {"timeoutMs", 30000}}));
  auto stats = viewer_->next_of("stats", 40s);
  ASSERT_TRUE(stats);
  EXPECT_GE(stats->value("framesDecoded", 0), 10) << stats->dump();
  EXPECT_EQ(stats->value("frameWidth", 0), 1280) << stats->dump();

  // Input: the viewer's pointer reaches a Wayland client where it pointed. wev's first
  // configure is sway's 0x0 before it maps; the point is chosen once sway has given it its tile
  // and the tree shows it there, and away from the floating session bar, which sway centres on
  // the output and so may lie over the middle of wev's tile.
  wl::Program wev({"stdbuf", "-oL", "wev"});
  std::optional<Point> target;
  ASSERT_TRUE(eventually(
      [&] {
        target = open_spot(*sway_, "wev", wev.lines());
        return target.has_value();
      },
      60s))
      << "wev was not given its place";
  bool felt = false;
  for (int tries = 0; tries < 40 && !felt; ++tries) {
    if (auto spot = open_spot(*sway_, "wev", wev.lines())) target = spot;
    // Back and forth by a few points, so that every try is a motion.
    const int x = target->x + (tries % 2 ? 4 : -4);
    const int y = target->y;
    json move = {{"t", "move"}, {"x", x / 1280.0}, {"y", y / 800.0}, {"m", 0}};
    ASSERT_TRUE(viewer_->send({{"type", "send"}, {"text", move.dump()}}));
    const std::string at_y = ", " + std::to_string(target->local_y) + ".000000";
    felt = wev.wait_for(
        [&](const Lines& l) {
          return has_line(l, {"wl_pointer", "motion", at_y}) ||
                 has_line(l, {"wl_pointer", "enter", at_y});
        },
        1s);
  }
  EXPECT_TRUE(felt) << "the pointer never reached wev where the viewer put it";
  if (HasFailure()) {
    for (const auto& line : wev.lines()) std::fprintf(stderr, "wev: %s\n", line.c_str());
    std::fprintf(stderr, "%s\n", sway_->swaymsg({"-t", "get_tree"})->c_str());
  }

  // End from the page: the viewer is told why, and the session bar goes.
  ASSERT_TRUE(click_button("End session"));
  auto bye = next_host_message("bye");
  ASSERT_TRUE(bye);
  EXPECT_EQ((*bye)["reason"], "the person at the other computer ended the session");
  EXPECT_TRUE(eventually([&] { return windows_titled(*sway_, "Nivra Remote").size() == 1; }));
}

}  // namespace
