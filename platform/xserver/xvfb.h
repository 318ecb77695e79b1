// A private X server for tests: Xvfb on a free display number, with the screen split into
// RandR monitors side by side. DISPLAY points at it while it runs.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace nivra::platform::xserver {

struct MonitorSpec {
  std::string name;
  int x, y, width, height;
};

class Xvfb {
 public:
  // Starts the server with a screen of width x height; empty `monitors` keeps the server's
  // own one; `options` go to the server's command line ("-extension", "MIT-SHM" turns
  // shared memory off). error() is empty on success.
  Xvfb(int width, int height, const std::vector<MonitorSpec>& monitors,
       const std::vector<std::string>& options = {});
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  [[nodiscard]] const std::string& error() const { return error_; }
  [[nodiscard]] const std::string& display() const { return display_; }
  // The monitor ids (name atoms) in the order given.
  [[nodiscard]] const std::vector<uint32_t>& monitor_ids() const { return ids_; }
  // The server's process, for benchmarks that count its CPU time.
  [[nodiscard]] pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
  std::string previous_display_;
  bool had_display_ = false;
  std::string error_;
  std::vector<uint32_t> ids_;
};

// Sets the RandR monitor `spec.name` on the running X server `display` as a settings program
// sets it (without the probe of the outputs that would drop the monitors set by hand), in place
// of the one of that name if there is one; a width of 0 removes it. False when the server
// cannot be reached.
bool set_monitor(const std::string& display, const MonitorSpec& spec);

}  // namespace nivra::platform::xserver
