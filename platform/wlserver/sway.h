// A private headless Wayland desktop for tests: sway with one output, on a session bus and
// in a runtime folder of its own, optionally with PipeWire and WirePlumber. While it runs,
// the test process's environment points at it (WAYLAND_DISPLAY, XDG_RUNTIME_DIR, the session
// bus, the session type); everything is put back and every process it started is stopped,
// by its process id, when it goes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/wlserver/process.h"

namespace nivra::platform::wlserver {

struct SwayOptions {
  int width = 1920;
  int height = 1080;
  int outputs = 1;     // HEADLESS-1, HEADLESS-2, …; the others are placed with `config`
  bool media = false;  // PipeWire and WirePlumber
  // Lines added to sway's configuration.
  std::vector<std::string> config;
};

class Sway {
 public:
  explicit Sway(SwayOptions options = {});
  ~Sway();
  Sway(const Sway&) = delete;
  Sway& operator=(const Sway&) = delete;

  // Empty once everything runs.
  [[nodiscard]] const std::string& error() const { return error_; }
  [[nodiscard]] const std::string& wayland_display() const { return wayland_display_; }
  [[nodiscard]] const std::string& runtime_dir() const { return runtime_dir_; }
  [[nodiscard]] pid_t sway_pid() const { return sway_pid_; }
  // The output's name, as sway's headless backend names it.
  [[nodiscard]] static const char* output_name() { return "HEADLESS-1"; }

  // Runs swaymsg with these arguments against this sway; its output, or nothing when it
  // failed.
  [[nodiscard]] std::optional<std::string> swaymsg(const std::vector<std::string>& args) const;

 private:
  std::string error_;
  std::string dir_;
  std::string runtime_dir_;
  std::string wayland_display_;
  std::string sway_socket_;
  pid_t sway_pid_ = -1;
  Launcher launcher_;
};

// A program run for a test with its standard output collected line by line (its error output
// goes to /dev/null) and, `with_input`, a pipe to its standard input (else /dev/null). Stopped
// by its process id when destroyed.
class Program {
 public:
  explicit Program(const std::vector<std::string>& argv, bool with_input = false);
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  [[nodiscard]] bool running() const { return pid_ > 0; }
  // The lines printed so far.
  [[nodiscard]] std::vector<std::string> lines();
  // Waits until `found` holds for the lines printed so far; false after `limit`.
  bool wait_for(const std::function<bool(const std::vector<std::string>&)>& found,
                std::chrono::milliseconds limit);
  // Writes to the program's standard input; false when it has none or it closed.
  bool write(const std::string& text);
  // Stops the program (SIGTERM, then SIGKILL) and collects what it printed before.
  void stop();

 private:
  void read_loop();

  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::vector<std::string> lines_;
  std::string partial_;
};

}  // namespace nivra::platform::wlserver
