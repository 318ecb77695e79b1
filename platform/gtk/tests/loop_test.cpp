// The shell's window loop on a private Xvfb: work posted from another thread runs on the main
// thread, even before the loop runs, and a call that waits for the open panel's answer ends
// with an error when the loop stops while the panel is open.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "platform/gtk/tests/shell_fixture.h"
#include "platform/shell.h"
#include "platform/xserver/xvfb.h"

// clang-format off
#include "platform/gtk/tests/x_windows.h"  // last: Xlib's macros clash with names above
// clang-format on

namespace nivra::platform {
namespace {

using namespace std::chrono_literals;
using shell_test::wait_for;

// Whether a top-level window named `title` is shown.
bool shown(const std::string& title) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return false;
  const bool found = shell_test::shown_window(d, title).has_value();
  XCloseDisplay(d);
  return found;
}

// One shell for the whole test: GTK keeps the display it first opened for the process.
TEST(GtkShellLoop, PostedWorkRunsOnTheMainThreadAndAWaitingPanelEndsWithTheLoop) {
  xserver::Xvfb server(1024, 768, {});
  ASSERT_TRUE(server.error().empty()) << server.error();
  ::setenv("NO_AT_BRIDGE", "1", 1);
  ShellConfig config = shell_test::test_config("shellloop", "Shell loop");
  config.windows.push_back(shell_test::main_window(300, 200));
  auto made = make_shell(config);
  ASSERT_TRUE(made.ok()) << made.error();
  std::unique_ptr<Shell> shell = std::move(made.value());
  Shell* raw = shell.get();

  // Work posted from another thread before the loop runs, while nothing holds its context.
  const auto main_thread = std::this_thread::get_id();
  std::atomic<bool> on_main{false}, ran{false};
  std::thread([&] {
    EXPECT_TRUE(raw->post([&] {
      on_main = std::this_thread::get_id() == main_thread;
      ran = true;
    }));
  }).join();
  ASSERT_FALSE(ran.load()) << "the work ran on the posting thread";

  // A call that waits for the open panel while the loop stops under it.
  auto never = std::make_shared<std::atomic<bool>>(false);
  auto picked = std::make_shared<std::promise<Result<std::vector<std::filesystem::path>, Error>>>();
  auto answer = picked->get_future();
  std::thread picker([raw, never, picked] { picked->set_value(raw->pick_files("Pick", never)); });
  std::thread stopper([&] {
    EXPECT_TRUE(wait_for([] { return shown("Pick"); })) << "the panel never opened";
    raw->exit(0);
  });
  auto ran_loop = shell->run(ShellHandlers{});
  stopper.join();
  EXPECT_TRUE(ran_loop.ok());
  EXPECT_TRUE(ran.load());
  EXPECT_TRUE(on_main.load()) << "the posted work ran off the main thread";

  const bool ended = answer.wait_for(20s) == std::future_status::ready;
  EXPECT_TRUE(ended) << "the call still waits for a panel that nobody can answer";
  if (!ended) {
    // The call never returns: it keeps the shell, which is left to the process's end.
    picker.detach();
    (void)shell.release();
    return;
  }
  picker.join();
  auto result = answer.get();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().text, "the window shell has stopped");
}

}  // namespace
}  // namespace nivra::platform
