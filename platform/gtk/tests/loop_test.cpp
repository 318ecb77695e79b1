// The shell's window loop on a private Xvfb: work posted from another thread runs on the main
// thread, even before the loop runs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "platform/shell.h"
#include "platform/xserver/xvfb.h"

// clang-format off
#include <X11/Xlib.h>  // last: its macros clash with names above
// clang-format on

namespace nivra::platform {
namespace {

using namespace std::chrono_literals;

class GtkShellLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.error().empty()) << server_.error();
    ::setenv("NO_AT_BRIDGE", "1", 1);
    ShellConfig config;
    config.app_id = "com.example.shellloop";
    config.product = "Shell loop";
    config.version = "1.0.0";
    config.argv = {"loop_test"};
    WindowSpec main;
    main.label = "main";
    main.page = "index.html";
    main.title = "main";
    main.width = 300;
    main.height = 200;
    config.windows.push_back(main);
    auto made = make_shell(config);
    ASSERT_TRUE(made.ok()) << made.error();
    shell = std::move(made.value());
  }

  xserver::Xvfb server_{1024, 768, {}};
  std::unique_ptr<Shell> shell;
};

TEST_F(GtkShellLoop, WorkPostedFromAnotherThreadRunsOnTheMainThread) {
  const auto main_thread = std::this_thread::get_id();
  std::atomic<bool> on_main{false}, ran{false};
  // Posted before the loop runs, while nothing holds the loop's context.
  std::thread([&] {
    EXPECT_TRUE(shell->post([&] {
      on_main = std::this_thread::get_id() == main_thread;
      ran = true;
      if (on_main) shell->exit(0);
    }));
  }).join();
  ASSERT_FALSE(ran.load()) << "the work ran on the posting thread";
  auto result = shell->run(ShellHandlers{});
  EXPECT_TRUE(result.ok());
  EXPECT_TRUE(ran.load());
  EXPECT_TRUE(on_main.load());
}

}  // namespace
}  // namespace nivra::platform
