// A private headless GNOME desktop for the portal tests: mutter with one virtual monitor,
// PipeWire and WirePlumber, on a session bus and in a runtime folder of its own, and with
// `portals` also xdg-desktop-portal with its GNOME backend. The monitor may be scaled, with the
// layout in the monitor's pixels (mutter's default) or in logical pixels (its
// scale-monitor-framebuffer feature, which fractional scaling needs). While it runs, the process's
// environment points at it; everything is put back and every process it started is stopped,
// by its process id, when it goes.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace nivra::platform::portal::testing {

class GnomeDesktop {
 public:
  struct Options {
    int width = 640;  // the monitor's pixels
    int height = 480;
    bool portals = false;
    double scale = 1.0;
    bool logical_layout = false;
  };
  explicit GnomeDesktop(const Options& options);
  GnomeDesktop(int width, int height, bool portals)
      : GnomeDesktop(Options{width, height, portals}) {}
  ~GnomeDesktop();
  GnomeDesktop(const GnomeDesktop&) = delete;
  GnomeDesktop& operator=(const GnomeDesktop&) = delete;

  // Empty once everything runs.
  [[nodiscard]] const std::string& error() const { return error_; }
  [[nodiscard]] const std::string& dir() const { return dir_; }
  [[nodiscard]] const std::string& runtime_dir() const { return runtime_dir_; }

  // Starts a program in this desktop; its standard input is the returned pipe's write end, its
  // standard output goes to `out` (a pipe's read end). Stopped with the desktop.
  pid_t spawn(const std::vector<std::string>& argv, int* in, int* out);
  // Stops the desktop's own process started as `name` ("portal-gnome", "portal", ...).
  void stop(const std::string& name);

 private:
  pid_t start(const std::string& name, const std::vector<std::string>& argv);
  void set_env(const char* name, const std::string& value);
  bool apply_scale(const Options& options);

  std::string error_;
  std::string dir_;
  std::string runtime_dir_;
  std::vector<pid_t> started_;
  std::vector<std::pair<std::string, pid_t>> named_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_env_;
};

}  // namespace nivra::platform::portal::testing
