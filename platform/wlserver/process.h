// Starting and stopping the programs of the private test desktops: each is a child of the test
// process that gets SIGTERM when the test process dies, and is stopped by its process id.
#pragma once

#include <sys/types.h>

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

}  // namespace nivra::platform::wlserver
