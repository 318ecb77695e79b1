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
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/shell.h"
#include "platform/xserver/xvfb.h"

// clang-format off
#include <X11/Xlib.h>
#include <X11/Xutil.h>  // last: its macros clash with names above
// clang-format on

namespace nivra::platform {
namespace {

using namespace std::chrono_literals;

constexpr const char* kPage =
    "<!doctype html><html><body style=\"margin:0;background:#00a0ff\">"
    "<script>window.__nivra.invoke('shown', {});</script></body></html>";

bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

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
  Window root = 0, parent = 0, *children = nullptr;
  unsigned count = 0;
  if (XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &count)) {
    for (unsigned i = 0; i < count; ++i) {
      char* name = nullptr;
      XWindowAttributes a{};
      if (!XFetchName(d, children[i], &name) || !name) continue;
      const bool match = title == name;
      XFree(name);
      if (!match || !XGetWindowAttributes(d, children[i], &a) || a.map_state != IsViewable)
        continue;
      XImage* image = XGetImage(d, children[i], 0, 0, unsigned(a.width), unsigned(a.height),
                                AllPlanes, ZPixmap);
      if (!image) continue;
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
    if (children) XFree(children);
  }
  XCloseDisplay(d);
  return share;
}

TEST(GtkShellPage, ACrashingPageComesBackAndOneThatKeepsCrashingIsReported) {
  xserver::Xvfb server(800, 600, {});
  ASSERT_TRUE(server.error().empty()) << server.error();
  ::setenv("NO_AT_BRIDGE", "1", 1);
  ShellConfig config;
  config.app_id = "com.example.pagecrash";
  config.product = "Page crash";
  config.version = "1.0.0";
  config.argv = {"page_test"};
  config.assets.push_back(Asset{"index.html", "text/html", kPage});
  config.page_lost_text = "The window stopped working.";
  WindowSpec main;
  main.label = "main";
  main.page = "index.html";
  main.title = "main";
  main.width = 400;
  main.height = 300;
  config.windows.push_back(main);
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
  std::thread checker([&] {
    check();
    shell.exit(0);
  });
  auto ran = shell.run(std::move(handlers));
  checker.join();
  EXPECT_TRUE(ran.ok());
}

}  // namespace
}  // namespace nivra::platform
