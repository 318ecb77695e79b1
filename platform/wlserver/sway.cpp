#include "platform/wlserver/sway.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "platform/wlserver/process.h"

namespace nivra::platform::wlserver {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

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

}  // namespace

Sway::Sway(SwayOptions options) {
  char pattern[] = "/tmp/nivra-sway-XXXXXX";
  if (!mkdtemp(pattern)) {
    error_ = "cannot make a temporary folder";
    return;
  }
  dir_ = pattern;
  launcher_.log_to(dir_, false);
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
    return launcher_.wait_until(ready, name, pid, 20s, error_);
  };
  auto exists = [](const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
  };

  const pid_t bus_pid = launcher_.start(
      "dbus-daemon", {"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + bus},
      env);
  if (!wait_until([&] { return exists(runtime_dir_ + "/bus"); }, "dbus-daemon", bus_pid)) return;

  // sway refuses to run as root; in a user namespace of its own it runs as an unmapped user
  // that still reaches files as the test's user.
  EnvList sway_env = env;
  sway_env.insert(sway_env.end(), {{"WLR_BACKENDS", "headless"},
                                   {"WLR_LIBINPUT_NO_DEVICES", "1"},
                                   {"WLR_RENDERER", "pixman"},
                                   {"WLR_HEADLESS_OUTPUTS", std::to_string(options.outputs)}});
  sway_pid_ =
      launcher_.start("sway", {"unshare", "--user", "sway", "-c", dir_ + "/sway.conf"}, sway_env);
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
    const pid_t pipewire = launcher_.start("pipewire", {"pipewire"}, env);
    if (!wait_until([&] { return exists(runtime_dir_ + "/pipewire-0"); }, "pipewire", pipewire)) {
      return;
    }
    (void)launcher_.start("wireplumber", {"wireplumber"}, env);
  }
  // Services the bus starts on demand see this desktop.
  if (!run({"dbus-update-activation-environment", "WAYLAND_DISPLAY", "XDG_CURRENT_DESKTOP",
            "XDG_SESSION_TYPE", "XDG_RUNTIME_DIR", "PIPEWIRE_RUNTIME_DIR", "SWAYSOCK"},
           env)) {
    error_ = "cannot pass the environment to the session bus";
    return;
  }

  launcher_.set_environment(env);
}

Sway::~Sway() {
  launcher_.stop_all();
  launcher_.restore_environment();
  if (!dir_.empty()) {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
}

std::optional<std::string> Sway::swaymsg(const std::vector<std::string>& args) const {
  if (sway_socket_.empty()) return std::nullopt;
  std::vector<std::string> argv = {"swaymsg", "-s", sway_socket_};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv, {{"XDG_RUNTIME_DIR", runtime_dir_}});
}

Program::Program(const std::vector<std::string>& argv, bool with_input) {
  int fds[2];
  int in[2] = {-1, -1};
  if (pipe2(fds, O_CLOEXEC) != 0) return;
  if (with_input && pipe2(in, O_CLOEXEC) != 0) {
    close(fds[0]);
    close(fds[1]);
    return;
  }
  pid_ = spawn(argv, environment_with({}), Fds{in[0], fds[1], -1}, true);
  close(fds[1]);
  if (in[0] >= 0) close(in[0]);
  in_ = in[1];
  out_ = fds[0];
  if (pid_ < 0) {
    close(out_);
    out_ = -1;
    return;
  }
  reader_ = std::thread([this] { read_loop(); });
}

bool Program::write(const std::string& text) {
  std::size_t done = 0;
  while (in_ >= 0 && done < text.size()) {
    const ssize_t n = ::write(in_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += std::size_t(n);
  }
  return in_ >= 0;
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
  if (in_ >= 0) {
    close(in_);
    in_ = -1;
  }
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
