// A private headless KDE desktop for tests: KWin with one virtual output, on a session bus and
// in a runtime folder of its own, optionally with PipeWire, WirePlumber and the desktop portal
// with its KDE backend. While it runs, the test process's environment points at it; everything
// is put back and every process it started is stopped, by its process id, when it goes.
//
// KWin lets only the programs that KDE's application entries name use its input and screenshot
// interfaces. The test process gets an entry of its own, so that it can press keys (to answer
// the desktop's dialogs) and look at the screen, as KDE's own tools do.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/wlserver/process.h"

namespace nivra::platform::wlserver {

struct KwinOptions {
  int width = 1280;  // the output's size in logical pixels (points)
  int height = 800;
  int scale = 1;         // pixels a point
  bool media = false;    // PipeWire and WirePlumber
  bool portals = false;  // xdg-desktop-portal with its KDE backend (and media)
};

// The screen as KWin's screenshot interface gives it: four bytes a pixel, blue, green, red and
// alpha, rows `stride` bytes apart, in the output's pixels (points times the scale).
struct Screenshot {
  int width = 0;
  int height = 0;
  int stride = 0;
  std::vector<uint8_t> pixels;
  // Red, green and blue of the pixel at (x, y).
  [[nodiscard]] std::optional<std::tuple<int, int, int>> rgb(int x, int y) const;
  // Writes the picture as a PNG file; false when it could not.
  bool save_png(const std::string& path) const;
};

class Kwin {
 public:
  explicit Kwin(KwinOptions options = {});
  ~Kwin();
  Kwin(const Kwin&) = delete;
  Kwin& operator=(const Kwin&) = delete;

  // What of the desktop this machine lacks; empty when it has everything.
  [[nodiscard]] const std::string& missing() const { return missing_; }
  // Empty once everything runs.
  [[nodiscard]] const std::string& error() const { return error_; }
  [[nodiscard]] const std::string& dir() const { return dir_; }
  [[nodiscard]] const std::string& runtime_dir() const { return runtime_dir_; }
  [[nodiscard]] const std::string& wayland_display() const { return wayland_display_; }

  // Presses or releases the key with this evdev code, as KWin's fake input device.
  bool key(uint32_t code, bool pressed);
  // Presses and releases each key in turn, `pause_ms` apart.
  bool tap(const std::vector<uint32_t>& codes, int pause_ms = 300);
  // Moves the pointer to (x, y), in the desktop's logical pixels, and clicks the left button.
  bool click(double x, double y);
  // The whole screen now; nothing when KWin gave none.
  [[nodiscard]] std::optional<Screenshot> screenshot();

 private:
  struct FakeInput;
  bool start_all(const KwinOptions& options);
  bool start_portals(const EnvList& env);

  std::string missing_;
  std::string error_;
  std::string dir_;
  std::string runtime_dir_;
  std::string wayland_display_;
  std::unique_ptr<FakeInput> input_;
  Launcher launcher_;
};

}  // namespace nivra::platform::wlserver
