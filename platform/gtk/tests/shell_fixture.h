// What the window shell's tests share: a bounded wait, the configuration of a shell made for a
// test, and the shell's loop on the main thread while the test's checks run on another.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <utility>

#include "platform/shell.h"

namespace nivra::platform::shell_test {

using namespace std::chrono_literals;

// Looks at `done` every 20 ms until it holds; false when it still does not after `limit`.
inline bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

// A shell whose application id is com.example.`name` and whose program is `name`, showing
// `product` version 1.0.0; no windows, no pages.
inline ShellConfig test_config(const std::string& name, const std::string& product) {
  ShellConfig config;
  config.app_id = "com.example." + name;
  config.product = product;
  config.version = "1.0.0";
  config.argv = {name};
  return config;
}

// The window "main", titled "main", on the page index.html.
inline WindowSpec main_window(int width, int height) {
  WindowSpec w;
  w.label = "main";
  w.page = "index.html";
  w.title = "main";
  w.width = width;
  w.height = height;
  return w;
}

// Runs the shell's loop on this thread with `handlers`, and `check` on another from the start;
// the loop ends when `check` returns.
inline void run_checked(Shell& shell, ShellHandlers handlers, const std::function<void()>& check) {
  std::thread checker([&] {
    check();
    shell.exit(0);
  });
  auto ran = shell.run(std::move(handlers));
  checker.join();
  EXPECT_TRUE(ran.ok());
}

}  // namespace nivra::platform::shell_test
