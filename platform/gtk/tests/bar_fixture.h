// A window shell that shows one window built like the application's session bar, whose page
// is one flat colour and calls "shown" once it has loaded, for the tests of where the bar sits
// on each desktop and what it takes from the person's own windows.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/gtk/tests/shell_fixture.h"
#include "platform/shell.h"

namespace nivra::platform::bar_test {

using namespace std::chrono_literals;

inline constexpr int kWidth = 460;
inline constexpr int kHeight = 46;
inline constexpr int kTop = 34;
// The page's colour, as red, green and blue.
inline constexpr int kRed = 0xc0, kGreen = 0x10, kBlue = 0x80;

inline constexpr const char* kPage =
    "<!doctype html><html><body style=\"margin:0;background:#c01080\">"
    "<script>window.__nivra.invoke('shown', {});</script></body></html>";

using shell_test::wait_for;

// The bar as the application builds it: top centre of a monitor `monitor_width` points wide,
// always on top, on every workspace, not focused when it opens and never taking the keys.
inline WindowSpec bar_spec(std::optional<int> monitor_width) {
  WindowSpec w;
  w.label = "sessionbar";
  w.page = "index.html";
  w.title = "Bar";
  w.width = kWidth;
  w.height = kHeight;
  w.resizable = false;
  w.decorated = false;
  w.always_on_top = true;
  w.all_workspaces = true;
  w.focused = false;
  w.takes_keys = false;
  if (monitor_width) w.position = std::pair{(*monitor_width - kWidth) / 2, kTop};
  return w;
}

inline ShellConfig bar_config(const std::string& name) {
  ShellConfig config = shell_test::test_config(name, "Bar test");
  config.assets.push_back(Asset{"index.html", "text/html", kPage});
  return config;
}

// Makes the shell, runs its loop on this thread and `check` on another once the loop runs; the
// loop ends when `check` returns. `shown` becomes true when a page has loaded.
inline void run_shell(const std::string& name,
                      const std::function<void(Shell&, const std::atomic<bool>& shown)>& check) {
  // No accessibility bus: nothing of it would outlive the test's desktop.
  ::setenv("NO_AT_BRIDGE", "1", 1);
  auto made = make_shell(bar_config(name));
  ASSERT_TRUE(made.ok()) << made.error();
  Shell& shell = *made.value();
  std::atomic<bool> shown{false};
  ShellHandlers handlers;
  handlers.command = [&](Call call) {
    if (call.command == "shown") shown = true;
    call.reply(true, "null");
  };
  shell_test::run_checked(shell, std::move(handlers), [&] { check(shell, shown); });
}

// Builds the bar on the main thread; the monitor's width comes from the shell as the
// application asks for it.
inline void build_bar(Shell& shell) {
  std::atomic<bool> done{false};
  ASSERT_TRUE(shell.post([&] {
    std::optional<int> width;
    if (auto monitor = shell.primary_monitor(); monitor && *monitor)
      width = int((*monitor)->width_px / (*monitor)->scale);
    auto built = shell.build_window(bar_spec(width));
    EXPECT_TRUE(built.ok()) << (built.ok() ? "" : built.error().text);
    done = true;
  }));
  ASSERT_TRUE(wait_for([&] { return done.load(); }));
}

// Runs a command line and gives its standard output.
inline std::string run(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
    ::pclose(p);
  }
  return out;
}

// Where the page's colour covers a picture: the bounding box of its pixels.
struct Box {
  int x = -1, y = -1, width = 0, height = 0;
};

// `rgb` holds width x height pixels of three bytes.
inline Box colour_box(const std::vector<uint8_t>& rgb, int width, int height) {
  int left = width, top = height, right = -1, bottom = -1;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const uint8_t* p = &rgb[(size_t(y) * size_t(width) + size_t(x)) * 3];
      if (std::abs(p[0] - kRed) > 8 || std::abs(p[1] - kGreen) > 8 || std::abs(p[2] - kBlue) > 8)
        continue;
      left = std::min(left, x);
      top = std::min(top, y);
      right = std::max(right, x);
      bottom = std::max(bottom, y);
    }
  }
  if (right < 0) return {};
  return Box{left, top, right - left + 1, bottom - top + 1};
}

}  // namespace nivra::platform::bar_test
