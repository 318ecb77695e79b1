// The shell's windows are known to the screen capture as our own while they exist: a real
// GTK window on a private Xvfb is in the registry, shown where the registry says, and leaves
// it when closed.
#include "platform/common/own_windows.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>

#include "platform/gtk/tests/shell_fixture.h"
#include "platform/shell.h"
#include "platform/xserver/xvfb.h"

// clang-format off
#include <X11/Xlib.h>  // last: its macros clash with names above
// clang-format on

namespace nivra::platform {
namespace {

using shell_test::wait_for;

TEST(GtkShellOwnWindows, AWindowIsRegisteredWhileItExists) {
  xserver::Xvfb server(800, 600, {});
  ASSERT_TRUE(server.error().empty()) << server.error();
  setenv("DISPLAY", server.display().c_str(), 1);
  ShellConfig config = shell_test::test_config("ownwindows", "Own windows");
  config.windows.push_back(shell_test::main_window(300, 200));
  auto made = make_shell(config);
  ASSERT_TRUE(made.ok()) << made.error();
  Shell& shell = *made.value();

  std::atomic<bool> registered{false}, viewable{false}, removed{false};
  shell_test::run_checked(shell, ShellHandlers{}, [&] {
    registered = wait_for([] { return !own_windows().empty(); });
    if (!registered) return;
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
  });
  EXPECT_TRUE(registered) << "the window never entered the registry";
  EXPECT_TRUE(viewable) << "the registered id is not the shown window";
  EXPECT_TRUE(removed) << "the closed window stayed in the registry";
}

}  // namespace
}  // namespace nivra::platform
