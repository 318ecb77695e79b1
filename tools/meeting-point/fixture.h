// Starts the local meeting point as a child process on a free loopback port, for tests and
// benchmarks, and stops it (SIGTERM, then waits) when the handle goes.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace nivra::meeting_point {

class Process {
 public:
  // Starts `meeting-point --listen 127.0.0.1:0` with the extra arguments and reads the port
  // it prints. Null when it cannot be started; `error` then says why.
  [[nodiscard]] static std::unique_ptr<Process> start(std::vector<std::string> extra_args,
                                                      std::string* error = nullptr);
  [[nodiscard]] static std::unique_ptr<Process> start() { return start({}); }
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Sends SIGTERM and waits (at most 5 s, then SIGKILL). The exit status as waitpid gives
  // it; -1 when it had to be killed or was stopped before.
  int stop();

  [[nodiscard]] uint16_t port() const { return port_; }
  // The process, for a test that looks at it or lowers its limits.
  [[nodiscard]] pid_t pid() const { return pid_; }
  // "http://127.0.0.1:PORT", the base address for a client.
  [[nodiscard]] std::string base() const;

 private:
  Process(pid_t pid, uint16_t port) : pid_(pid), port_(port) {}
  pid_t pid_;
  bool stopped_ = false;
  uint16_t port_;
};

// Where the meeting-point program was built.
[[nodiscard]] std::string program_path();

// Starts the meeting-point program with `args`, its file descriptor `fd` (its standard output or
// error) going to `to`, in this process's environment with the meeting point's
// ThreadSanitizer suppressions added. posix_spawn's answer: 0 with `pid` set, else the error
// number.
[[nodiscard]] int spawn_program(std::vector<std::string> args, int fd, int to, pid_t* pid);

}  // namespace nivra::meeting_point
