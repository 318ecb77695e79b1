#include "tools/meeting-point/fixture.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string_view>

extern char** environ;

namespace nivra::meeting_point {

std::string program_path() { return NIVRA_MEETING_POINT_PATH; }

int spawn_program(std::vector<std::string> args, int fd, int to, pid_t* pid) {
  args.insert(args.begin(), program_path());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, to, fd);
  // The environment as it is, with the meeting point's ThreadSanitizer suppressions added
  // (they matter only in the ThreadSanitizer build).
  std::vector<std::string> env_strings;
  std::string tsan = "TSAN_OPTIONS=";
  for (char** e = environ; *e; ++e) {
    std::string_view entry(*e);
    if (entry.rfind("TSAN_OPTIONS=", 0) == 0) {
      tsan = std::string(entry) + ":";
    } else {
      env_strings.emplace_back(entry);
    }
  }
  env_strings.push_back(tsan + "suppressions=" NIVRA_MEETING_POINT_TSAN_SUPPRESSIONS);
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);

  const int rc = posix_spawn(pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc;
}

std::unique_ptr<Process> Process::start(std::vector<std::string> extra_args, std::string* error) {
  auto fail = [error](std::string text) -> std::unique_ptr<Process> {
    if (error) *error = std::move(text);
    return nullptr;
  };
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return fail(std::string("pipe: ") + std::strerror(errno));

  std::vector<std::string> args = {"--listen", "127.0.0.1:0"};
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  pid_t pid = 0;
  const int rc = spawn_program(std::move(args), STDOUT_FILENO, fds[1], &pid);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return fail("spawn " + program_path() + ": " + std::strerror(rc));
  }

  // Read the one line "listening on http://127.0.0.1:PORT".
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (line.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    pollfd p{fds[0], POLLIN, 0};
    if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) break;
    char buf[256];
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  auto colon = line.rfind(':');
  int port = 0;
  if (line.rfind("listening on http://", 0) == 0 && colon != std::string::npos) {
    port = std::atoi(line.c_str() + colon + 1);
  }
  if (port <= 0 || port > 65535) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return fail("the meeting point did not say where it listens: " + line);
  }
  return std::unique_ptr<Process>(new Process(pid, static_cast<uint16_t>(port)));
}

Process::~Process() { (void)stop(); }

int Process::stop() {
  if (stopped_) return -1;
  stopped_ = true;
  kill(pid_, SIGTERM);
  // Give it a few seconds to stop by itself, then end it.
  for (int i = 0; i < 500; ++i) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) return status;
    usleep(10000);
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  return -1;
}

std::string Process::base() const { return "http://127.0.0.1:" + std::to_string(port_); }

}  // namespace nivra::meeting_point
