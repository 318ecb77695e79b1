#include "platform/wlserver/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

extern char** environ;

namespace nivra::platform::wlserver {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

std::vector<std::string> environment_with(const EnvList& extra) {
  std::vector<std::string> out;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    const auto name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& [k, v] : extra) replaced = replaced || k == name;
    if (!replaced) out.push_back(std::move(entry));
  }
  for (const auto& [k, v] : extra) out.push_back(k + "=" + v);
  return out;
}

pid_t spawn(const std::vector<std::string>& argv, std::vector<std::string> env, Fds fds,
            bool group) {
  std::vector<std::string> args = argv;
  auto arg_ptrs = pointers(args);
  auto env_ptrs = pointers(env);
  const pid_t pid = fork();
  if (pid > 0 && group) setpgid(pid, pid);  // also here: a stop may come before the child runs
  if (pid != 0) return pid;
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (group) setpgid(0, 0);
  const int null = open("/dev/null", O_RDWR);
  int n = 0;
  for (int fd : {fds.in, fds.out, fds.err}) {
    if (fd >= 0) {
      dup2(fd, n);
    } else if (null >= 0) {
      dup2(null, n);
    }
    ++n;
  }
  execvpe(arg_ptrs[0], arg_ptrs.data(), env_ptrs.data());
  _exit(127);
}

bool exited(pid_t pid) {
  int status = 0;
  return waitpid(pid, &status, WNOHANG) == pid;
}

void stop_pid(pid_t pid, bool group) {
  if (pid <= 0) return;
  const pid_t target = group ? -pid : pid;
  kill(target, SIGTERM);
  const auto deadline = Clock::now() + 5s;
  while (Clock::now() < deadline) {
    if (exited(pid)) {
      if (group) kill(target, SIGKILL);  // what it started and left behind
      return;
    }
    std::this_thread::sleep_for(10ms);
  }
  kill(target, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
}

std::optional<std::string> run(const std::vector<std::string>& argv, const EnvList& env) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  const pid_t pid = spawn(argv, environment_with(env), Fds{-1, fds[1], -1});
  close(fds[1]);
  std::string out;
  const auto deadline = Clock::now() + 20s;
  pollfd pfd{fds[0], POLLIN, 0};
  while (Clock::now() < deadline && poll(&pfd, 1, 200) >= 0) {
    if (!(pfd.revents & (POLLIN | POLLHUP))) continue;
    char buffer[4096];
    const ssize_t n = read(fds[0], buffer, sizeof buffer);
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  close(fds[0]);
  if (pid < 0) return std::nullopt;
  int status = 0;
  if (Clock::now() >= deadline) {
    stop_pid(pid);
    return std::nullopt;
  }
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

Launcher::~Launcher() {
  stop_all();
  restore_environment();
}

void Launcher::log_to(const std::string& dir, bool errors) {
  dir_ = dir;
  errors_ = errors;
}

pid_t Launcher::start(const std::string& name, const std::vector<std::string>& argv,
                      const EnvList& env) {
  const int log = open((dir_ + "/" + name + ".log").c_str(),
                       O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  const pid_t pid = spawn(argv, environment_with(env), Fds{-1, log, errors_ ? log : -1});
  if (log >= 0) close(log);
  started_.emplace_back(name, pid);
  return pid;
}

bool Launcher::wait_until(const std::function<bool()>& ready, const std::string& name, pid_t pid,
                          std::chrono::milliseconds limit, std::string& error) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (ready()) return true;
    if (pid > 0 && exited(pid)) {
      for (auto& entry : started_) {
        if (entry.second == pid) entry.second = -1;
      }
      error = name + " ended at start-up (" + dir_ + "/" + name + ".log)";
      return false;
    }
    std::this_thread::sleep_for(20ms);
  }
  error = name + " did not start";
  return false;
}

void Launcher::stop_all() {
  for (auto it = started_.rbegin(); it != started_.rend(); ++it) stop_pid(it->second);
  started_.clear();
}

void Launcher::set_environment(const EnvList& env) {
  for (const auto& [name, value] : env) {
    const char* old = std::getenv(name.c_str());
    saved_env_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    setenv(name.c_str(), value.c_str(), 1);
  }
}

void Launcher::restore_environment() {
  for (auto it = saved_env_.rbegin(); it != saved_env_.rend(); ++it) {
    if (it->second) {
      setenv(it->first.c_str(), it->second->c_str(), 1);
    } else {
      unsetenv(it->first.c_str());
    }
  }
  saved_env_.clear();
}

}  // namespace nivra::platform::wlserver
