// The poster and the clipboard when their compositor goes away and another one starts: both
// serve the next one without being made anew.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/wayland/wayland.h"
#include "platform/wlserver/sway.h"

namespace nivra::platform::wayland {
namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

std::optional<std::string> paste_text() {
  FILE* pipe = popen("wl-paste --no-newline 2>/dev/null", "r");
  if (!pipe) return std::nullopt;
  std::string out;
  char buffer[4096];
  std::size_t n = 0;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  if (pclose(pipe) != 0) return std::nullopt;
  return out;
}

// Starts wev in the running sway, moves the pointer to (x, y) and waits for it there.
bool pointer_arrives(EventPoster& poster, int x, int y) {
  wlserver::Program wev({"stdbuf", "-oL", "wev"});
  auto has = [](const Lines& lines, const std::string& part) {
    for (const auto& line : lines) {
      if (line.find(part) != std::string::npos) return true;
    }
    return false;
  };
  if (!wev.wait_for([&](const Lines& l) { return has(l, "width: 1920"); }, 20s)) return false;
  const std::string where = std::to_string(x) + ".000000, " + std::to_string(y) + ".000000";
  poster.post(*make_mouse_event(EventType::MouseMoved, Point{double(x), double(y)}, 0));
  return wev.wait_for([&](const Lines& l) { return has(l, where); }, 20s);
}

TEST(WaylandRestart, PosterAndClipboardServeTheNextCompositor) {
  auto poster = make_event_poster();
  auto clip = make_clipboard();
  {
    wlserver::Sway first;
    ASSERT_TRUE(first.error().empty()) << first.error();
    EXPECT_TRUE(pointer_arrives(*poster, 100, 100));
    clip->write_text("first");
    EXPECT_EQ(paste_text(), "first");
  }
  const int64_t before = clip->change_count();
  wlserver::Sway second;
  ASSERT_TRUE(second.error().empty()) << second.error();
  EXPECT_TRUE(pointer_arrives(*poster, 200, 150));
  clip->write_text("second");
  EXPECT_EQ(paste_text(), "second");
  EXPECT_NE(clip->change_count(), before);
  EXPECT_EQ(clip->read_text(), "second");
}

// Several threads use one clipboard while its compositor dies and another one starts, again
// and again: each use may find the loop ended and start it anew while the others are inside
// theirs.
TEST(WaylandRestart, ClipboardUsedFromSeveralThreadsServesTheNextCompositor) {
  constexpr int kCompositors = 6;
  std::vector<std::unique_ptr<wlserver::Sway>> compositors;
  for (int i = 0; i < kCompositors; ++i) {
    compositors.push_back(std::make_unique<wlserver::Sway>());
    ASSERT_TRUE(compositors.back()->error().empty()) << compositors.back()->error();
  }
  // The clipboard finds its compositor through a link that is turned from one to the next:
  // the environment is not changed while the threads run.
  namespace fs = std::filesystem;
  const fs::path dir = fs::path(testing::TempDir()) / ("wl-restart-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const fs::path link = dir / "wayland";
  auto point_at = [&](const wlserver::Sway& sway) {
    const fs::path next = dir / "next";
    fs::create_symlink(fs::path(sway.runtime_dir()) / sway.wayland_display(), next);
    fs::rename(next, link);
  };
  point_at(*compositors[0]);
  setenv("WAYLAND_DISPLAY", link.c_str(), 1);

  auto clip = make_clipboard();
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = t; !stop.load(); ++i) {
        if (i % 3 == 0) clip->write_text(std::to_string(t) + "-" + std::to_string(i));
        if (i % 3 == 1) (void)clip->read_text();
        if (i % 3 == 2) (void)clip->change_count();
      }
    });
  }
  // The threads' own writes move the count: it moves on once they reach a compositor.
  auto reached = [&] {
    const int64_t from = clip->change_count();
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (clip->change_count() < from + 20 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
    return clip->change_count() >= from + 20;
  };
  EXPECT_TRUE(reached());
  for (int i = 1; i < kCompositors; ++i) {
    kill(compositors[i - 1]->sway_pid(), SIGKILL);
    point_at(*compositors[i]);
    EXPECT_TRUE(reached()) << "compositor " << i;
  }
  stop = true;
  for (auto& thread : threads) thread.join();

  clip->write_text("last");
  EXPECT_EQ(paste_text(), "last");
  clip.reset();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace nivra::platform::wayland
