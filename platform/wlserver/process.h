// Starting and stopping the programs of the private test desktops: each is a child of the test
// process that gets SIGTERM when the test process dies, and is stopped by its process id.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace nivra::platform::wlserver {

using EnvList = std::vector<std::pair<std::string, std::string>>;

// The test process's environment with `extra` set on top.
[[nodiscard]] std::vector<std::string> environment_with(const EnvList& extra);

// The standard input, output and error output of a program; nowhere (/dev/null) when negative.
struct Fds {
  int in = -1;
  int out = -1;
  int err = -1;
};

// Forks and runs argv with the environment `env` and the standard files `fds`. The child gets
// SIGTERM when the test process dies; with `group` it leads a process group of its own, so that
// what it starts can be stopped with it.
pid_t spawn(const std::vector<std::string>& argv, std::vector<std::string> env, Fds fds,
            bool group = false);

// True once the child `pid` has ended (and is reaped).
[[nodiscard]] bool exited(pid_t pid);

// Stops a child of ours: SIGTERM, then SIGKILL when it has not ended after a while. With
// `group`, its whole process group.
void stop_pid(pid_t pid, bool group = false);

// Runs argv to its end with `env` on top of the test process's environment; its output, or
// nothing when it failed or took too long.
[[nodiscard]] std::optional<std::string> run(const std::vector<std::string>& argv,
                                             const EnvList& env);

// What a private desktop starts and changes in the test process: its programs, each with its
// output in a log file of its own, stopped by their process ids, the last started first
// (clients before the compositor, the bus last); and the environment variables it sets in the
// test process, put back as they were, the last set first. Both are undone when it goes.
class Launcher {
 public:
  Launcher() = default;
  ~Launcher();
  Launcher(const Launcher&) = delete;
  Launcher& operator=(const Launcher&) = delete;

  // The programs started from now on write their output to `<dir>/<name>.log`, and with
  // `errors` their error output too (else it goes nowhere).
  void log_to(const std::string& dir, bool errors);
  // Runs argv with `env` on top of the test process's environment; `name` names its log.
  pid_t start(const std::string& name, const std::vector<std::string>& argv, const EnvList& env);
  // Waits until `ready` holds; false with `error` set when the program `name` (process `pid`,
  // then forgotten: it is reaped, and stopping must not signal a reused id) ended first, or
  // after `limit`.
  bool wait_until(const std::function<bool()>& ready, const std::string& name, pid_t pid,
                  std::chrono::milliseconds limit, std::string& error);
  void stop_all();

  // Sets `env` in the test process.
  void set_environment(const EnvList& env);
  void restore_environment();

 private:
  std::string dir_;
  bool errors_ = false;
  std::vector<std::pair<std::string, pid_t>> started_;  // in start order
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_env_;
};

}  // namespace nivra::platform::wlserver
