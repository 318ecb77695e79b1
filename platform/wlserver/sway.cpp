#include "platform/wlserver/sway.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

extern char** environ;

namespace nivra::platform::wlserver {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

using EnvList = std::vector<std::pair<std::string, std::string>>;

// The test process's environment with `extra` set on top.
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

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Forks and runs argv with the environment `env`, its output going to `out_fd` (or nowhere
// when negative). The child gets SIGTERM when the test process dies; with `group` it leads a
// process group of its own, so that what it starts can be stopped with it.
pid_t spawn(const std::vector<std::string>& argv, std::vector<std::string> env, int out_fd,
            bool group = false) {
  std::vector<std::string> args = argv;
  auto arg_ptrs = pointers(args);
  auto env_ptrs = pointers(env);
  const pid_t pid = fork();
  if (pid > 0 && group) setpgid(pid, pid);  // also here: a stop may come before the child runs
  if (pid != 0) return pid;
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (group) setpgid(0, 0);
  int null = open("/dev/null", O_RDWR);
  if (null >= 0) dup2(null, 0);
  if (out_fd >= 0) {
    dup2(out_fd, 1);
  } else if (null >= 0) {
    dup2(null, 1);
  }
  if (null >= 0) dup2(null, 2);
  execvpe(arg_ptrs[0], arg_ptrs.data(), env_ptrs.data());
  _exit(127);
}

bool exited(pid_t pid) {
  int status = 0;
  return waitpid(pid, &status, WNOHANG) == pid;
}

// Stops a child of ours: SIGTERM, then SIGKILL when it has not ended after a while. With
// `group`, its whole process group.
void stop_pid(pid_t pid, bool group = false) {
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

// The first entry of `dir` whose name starts with `prefix` and does not end with `skip`.
std::optional<std::string> find_entry(const std::string& dir, const std::string& prefix,
                                      const std::string& skip) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    const auto name = entry.path().filename().string();
    if (name.rfind(prefix, 0) != 0) continue;
    if (!skip.empty() && name.size() >= skip.size() &&
        name.compare(name.size() - skip.size(), skip.size(), skip) == 0) {
      continue;
    }
    return name;
  }
  return std::nullopt;
}

// Runs argv to its end with `env`; its output, or nothing when it failed or took too long.
std::optional<std::string> run(const std::vector<std::string>& argv, const EnvList& env) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  const pid_t pid = spawn(argv, environment_with(env), fds[1]);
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

}  // namespace

Sway::Sway(SwayOptions options) {
  char pattern[] = "/tmp/nivra-sway-XXXXXX";
  if (!mkdtemp(pattern)) {
    error_ = "cannot make a temporary folder";
    return;
  }
  dir_ = pattern;
  runtime_dir_ = dir_ + "/run";
  const std::string config_home = dir_ + "/config";
  if (mkdir(runtime_dir_.c_str(), 0700) != 0 || mkdir(config_home.c_str(), 0700) != 0) {
    error_ = "cannot make the runtime folder";
    return;
  }
  {
    std::ofstream config(dir_ + "/sway.conf");
    config << "output " << output_name() << " resolution " << options.width << "x" << options.height
           << " position 0 0\n"
           << "xwayland disable\n"
           << "default_border none\n"
           << "default_floating_border none\n"
           << "focus_follows_mouse no\n";
    for (const auto& line : options.config) config << line << "\n";
  }

  const std::string bus = "unix:path=" + runtime_dir_ + "/bus";
  EnvList env = {{"XDG_RUNTIME_DIR", runtime_dir_}, {"XDG_CONFIG_HOME", config_home},
                 {"DBUS_SESSION_BUS_ADDRESS", bus}, {"XDG_CURRENT_DESKTOP", "sway"},
                 {"XDG_SESSION_TYPE", "wayland"},   {"PIPEWIRE_RUNTIME_DIR", runtime_dir_}};

  auto wait_until = [&](const std::function<bool()>& ready, const std::string& name, pid_t pid) {
    const auto deadline = Clock::now() + 20s;
    while (Clock::now() < deadline) {
      if (ready()) return true;
      if (pid > 0 && exited(pid)) {
        // Reaped here: forget it, so that stopping does not signal a reused id.
        for (auto& entry : started_) {
          if (entry.second == pid) entry.second = -1;
        }
        error_ = name + " ended at start-up";
        return false;
      }
      std::this_thread::sleep_for(20ms);
    }
    error_ = name + " did not start";
    return false;
  };
  auto exists = [](const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
  };

  const pid_t bus_pid =
      start("dbus-daemon",
            {"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + bus}, env);
  if (!wait_until([&] { return exists(runtime_dir_ + "/bus"); }, "dbus-daemon", bus_pid)) return;

  // sway refuses to run as root; in a user namespace of its own it runs as an unmapped user
  // that still reaches files as the test's user.
  EnvList sway_env = env;
  sway_env.insert(sway_env.end(), {{"WLR_BACKENDS", "headless"},
                                   {"WLR_LIBINPUT_NO_DEVICES", "1"},
                                   {"WLR_RENDERER", "pixman"},
                                   {"WLR_HEADLESS_OUTPUTS", std::to_string(options.outputs)}});
  sway_pid_ = start("sway", {"unshare", "--user", "sway", "-c", dir_ + "/sway.conf"}, sway_env);
  if (!wait_until(
          [&] {
            auto display = find_entry(runtime_dir_, "wayland-", ".lock");
            auto socket = find_entry(runtime_dir_, "sway-ipc.", "");
            if (!display || !socket) return false;
            wayland_display_ = *display;
            sway_socket_ = runtime_dir_ + "/" + *socket;
            auto outputs = swaymsg({"-t", "get_outputs", "-r"});
            return outputs && outputs->find(output_name()) != std::string::npos;
          },
          "sway", sway_pid_)) {
    return;
  }
  env.emplace_back("WAYLAND_DISPLAY", wayland_display_);
  env.emplace_back("SWAYSOCK", sway_socket_);

  if (options.media) {
    const pid_t pipewire = start("pipewire", {"pipewire"}, env);
    if (!wait_until([&] { return exists(runtime_dir_ + "/pipewire-0"); }, "pipewire", pipewire)) {
      return;
    }
    (void)start("wireplumber", {"wireplumber"}, env);
  }
  // Services the bus starts on demand see this desktop.
  if (!run({"dbus-update-activation-environment", "WAYLAND_DISPLAY", "XDG_CURRENT_DESKTOP",
            "XDG_SESSION_TYPE", "XDG_RUNTIME_DIR", "PIPEWIRE_RUNTIME_DIR", "SWAYSOCK"},
           env)) {
    error_ = "cannot pass the environment to the session bus";
    return;
  }

  for (const auto& [name, value] : env) {
    const char* old = std::getenv(name.c_str());
    saved_env_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    setenv(name.c_str(), value.c_str(), 1);
  }
}

Sway::~Sway() {
  stop_all();
  for (const auto& [name, value] : saved_env_) {
    if (value) {
      setenv(name.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }
  if (!dir_.empty()) {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
}

pid_t Sway::start(const std::string& name, const std::vector<std::string>& argv,
                  const EnvList& env) {
  int log = open((dir_ + "/" + name + ".log").c_str(),
                 O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  const pid_t pid = spawn(argv, environment_with(env), log);
  if (log >= 0) close(log);
  started_.emplace_back(name, pid);
  return pid;
}

void Sway::stop_all() {
  // The last started first: clients before the compositor, the bus last.
  for (auto it = started_.rbegin(); it != started_.rend(); ++it) stop_pid(it->second);
  started_.clear();
}

std::optional<std::string> Sway::swaymsg(const std::vector<std::string>& args) const {
  if (sway_socket_.empty()) return std::nullopt;
  std::vector<std::string> argv = {"swaymsg", "-s", sway_socket_};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv, {{"XDG_RUNTIME_DIR", runtime_dir_}});
}

Program::Program(const std::vector<std::string>& argv) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return;
  pid_ = spawn(argv, environment_with({}), fds[1], true);
  close(fds[1]);
  out_ = fds[0];
  if (pid_ < 0) {
    close(out_);
    out_ = -1;
    return;
  }
  reader_ = std::thread([this] { read_loop(); });
}

Program::~Program() { stop(); }

void Program::read_loop() {
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(out_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard lock(mutex_);
    partial_.append(buffer, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t end; (end = partial_.find('\n', start)) != std::string::npos;
         start = end + 1) {
      lines_.push_back(partial_.substr(start, end - start));
    }
    partial_.erase(0, start);
  }
}

std::vector<std::string> Program::lines() {
  std::lock_guard lock(mutex_);
  return lines_;
}

bool Program::wait_for(const std::function<bool(const std::vector<std::string>&)>& found,
                       std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    if (found(lines())) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
}

void Program::stop() {
  if (pid_ > 0) {
    stop_pid(pid_, true);
    pid_ = -1;
  }
  // The pipe ends when the program and everything that inherited its output are gone.
  if (reader_.joinable()) reader_.join();
  if (out_ >= 0) {
    close(out_);
    out_ = -1;
  }
}

}  // namespace nivra::platform::wlserver
