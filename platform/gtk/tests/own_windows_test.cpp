// The shell's windows are known to the screen capture as our own while they exist: a real
// GTK window on a private Xvfb is in the registry, shown where the registry says, and leaves
// it when closed.
#include "platform/common/own_windows.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "platform/shell.h"
#include "platform/xserver/xvfb.h"

// clang-format off
#include <X11/Xlib.h>  // last: its macros clash with names above
// clang-format on

namespace nivra::platform {
namespace {

using namespace std::chrono_literals;

bool wait_for(const std::function<bool()>& pred, std::chrono::milliseconds limit = 30s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred();
}

TEST(GtkShellOwnWindows, AWindowIsRegisteredWhileItExists) {
  xserver::Xvfb server(800, 600, {});
  ASSERT_TRUE(server.error().empty()) << server.error();
  setenv("DISPLAY", server.display().c_str(), 1);
  ShellConfig config;
  config.app_id = "com.example.ownwindows";
  config.product = "Own windows";
  config.version = "1.0.0";
  WindowSpec spec;
  spec.label = "main";
  spec.page = "index.html";
  spec.title = "main";
  spec.width = 300;
  spec.height = 200;
  config.windows.push_back(spec);
  config.argv = {"own_windows_test"};
  auto made = make_shell(config);
  ASSERT_TRUE(made.ok()) << made.error();
  Shell& shell = *made.value();

  std::atomic<bool> registered{false}, viewable{false}, removed{false};
  std::thread checker([&] {
    registered = wait_for([] { return !own_windows().empty(); });
    if (registered) {
      const auto id = static_cast<Window>(own_windows().front());
      Display* d = XOpenDisplay(server.display().c_str());
      viewable = d && wait_for([&] {
                   XWindowAttributes a{};
                   return XGetWindowAttributes(d, id, &a) && a.map_state == IsViewable &&
                          a.width >= 300 && a.height >= 200;
                 });
      if (d) XCloseDisplay(d);
      shell.post([&] { (void)shell.close_window("main"); });
      removed = wait_for([] { return own_windows().empty(); });
    }
    shell.post([&] { shell.exit(0); });
  });
  auto ran = shell.run(ShellHandlers{});
  checker.join();
  EXPECT_TRUE(ran.ok());
  EXPECT_TRUE(registered) << "the window never entered the registry";
  EXPECT_TRUE(viewable) << "the registered id is not the shown window";
  EXPECT_TRUE(removed) << "the closed window stayed in the registry";
}

}  // namespace
}  // namespace nivra::platform
