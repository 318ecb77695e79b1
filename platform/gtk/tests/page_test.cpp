// A window whose page keeps crashing, on a private Xvfb: the page is loaded again each time,
// after a pause that grows with each crash in a row; once it keeps failing the handler is told
// and the window says so itself, and the page comes back all the same.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/gtk/tests/shell_fixture.h"
#include "platform/shell.h"
#include "platform/xserver/xvfb.h"

// clang-format off
#include "platform/gtk/tests/x_windows.h"
#include <X11/Xutil.h>  // last: Xlib's macros clash with names above
// clang-format on

namespace nivra::platform {
namespace {

using namespace std::chrono_literals;

constexpr const char* kPage =
    "<!doctype html><html><body style=\"margin:0;background:#00a0ff\">"
    "<script>window.__nivra.invoke('shown', {});</script></body></html>";

using shell_test::wait_for;

// The web processes this process started.
std::vector<pid_t> web_processes() {
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(e.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    int parent = 0;
    char state = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &parent) != 2) continue;
    if (parent == ::getpid() && line.substr(open + 1, close - open - 1) == "WebKitWebProces" &&
        state != 'Z')
      found.push_back(pid_t(std::atoi(name.c_str())));
  }
  return found;
}

void kill_web_processes() {
  for (pid_t pid : web_processes()) ::kill(pid, SIGKILL);
}

// The share of the window titled `title` that shows the page's colour, 0 to 1.
double page_share(const std::string& title) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return 0;
  double share = 0;
  if (const auto window = shell_test::shown_window(d, title)) {
    const XWindowAttributes& a = window->attributes;
    if (XImage* image = XGetImage(d, window->id, 0, 0, unsigned(a.width), unsigned(a.height),
                                  AllPlanes, ZPixmap)) {
      long hits = 0, all = 0;
      for (int y = 0; y < image->height; y += 4) {
        for (int x = 0; x < image->width; x += 4, ++all) {
          const unsigned long p = XGetPixel(image, x, y);
          hits += ((p >> 16) & 0xff) == 0x00 && ((p >> 8) & 0xff) == 0xa0 && (p & 0xff) == 0xff;
        }
      }
      XDestroyImage(image);
      share = all ? double(hits) / double(all) : 0;
    }
  }
  XCloseDisplay(d);
  return share;
}

TEST(GtkShellPage, ACrashingPageComesBackAndOneThatKeepsCrashingIsReported) {
  xserver::Xvfb server(800, 600, {});
  ASSERT_TRUE(server.error().empty()) << server.error();
  ::setenv("NO_AT_BRIDGE", "1", 1);
  ShellConfig config = shell_test::test_config("pagecrash", "Page crash");
  config.assets.push_back(Asset{"index.html", "text/html", kPage});
  config.page_lost_text = "The window stopped working.";
  config.windows.push_back(shell_test::main_window(400, 300));
  auto made = make_shell(config);
  ASSERT_TRUE(made.ok()) << made.error();
  Shell& shell = *made.value();

  std::atomic<int> shown{0}, gone{0}, lost{0};
  ShellHandlers handlers;
  handlers.command = [&](Call call) {
    if (call.command == "shown") ++shown;
    call.reply(true, "null");
  };
  handlers.window = [&](const std::string& label, WindowEventKind kind) {
    if (label == "main" && kind == WindowEventKind::page_gone) ++gone;
    if (label == "main" && kind == WindowEventKind::page_lost) ++lost;
    return false;
  };
  auto check = [&] {
    ASSERT_TRUE(wait_for([&] { return shown.load() == 1; }));
    // A page that crashes now and then comes back every time.
    for (int round = 0; round < 3; ++round) {
      const int before = shown.load();
      kill_web_processes();
      EXPECT_TRUE(wait_for([&] { return shown.load() > before; }))
          << "the page did not come back after crash " << round + 1;
    }
    EXPECT_EQ(gone.load(), 3);
    EXPECT_EQ(lost.load(), 0);

    // One that keeps crashing: the handler learns that it is lost, and until the next try the
    // window says so in place of the page. (A web process killed before it has told its id to
    // the shell makes WebKit end the whole program, so each is killed once its page showed.)
    for (int round = 0; round < 10 && lost.load() == 0; ++round) {
      const int before = shown.load();
      kill_web_processes();
      if (lost.load() > 0) break;
      ASSERT_TRUE(wait_for([&] { return lost.load() > 0 || shown.load() > before; }, 60s))
          << "the page did not come back after crash " << gone.load();
    }
    ASSERT_GT(lost.load(), 0) << "a page that keeps crashing was not reported (" << gone.load()
                              << " crashes)";
    EXPECT_TRUE(wait_for([&] { return page_share("main") < 0.05; }, 3s))
        << "the lost page's window does not say so";
    // Left alone, it comes back, and the page shows again.
    const int before = shown.load();
    EXPECT_TRUE(wait_for([&] { return shown.load() > before; }, 60s)) << "the page never came back";
    EXPECT_TRUE(wait_for([&] { return page_share("main") > 0.9; }, 10s))
        << "the window still shows the notice over the page";
  };
  shell_test::run_checked(shell, std::move(handlers), check);
}

}  // namespace
}  // namespace nivra::platform
