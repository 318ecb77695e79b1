// What the tests do on a private headless GNOME besides running the code under test: watch its
// screen through mutter's own screen cast (no dialog), type on it through mutter's own remote
// desktop interface (to answer the desktop's dialogs), and show a painted client window that
// prints what reaches it.
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/display.h"
#include "platform/portal/tests/gnome_desktop.h"

namespace nivra::platform::portal::testing {

// A private connection to the session bus of the desktop in use.
[[nodiscard]] GDBusConnection* session_bus();

// A monitor stream made through mutter's own screen cast interface; it lives as long as the
// connection that made it.
struct MutterCast {
  GDBusConnection* bus = session_bus();
  uint32_t node = 0;

  MutterCast();
  ~MutterCast() { end(); }
  MutterCast(const MutterCast&) = delete;
  MutterCast& operator=(const MutterCast&) = delete;
  // Ends the stream: mutter ends the sessions of a client that goes.
  void end();
};

// Presses and releases keys through mutter's own remote desktop interface.
struct MutterKeyboard {
  GDBusConnection* bus = session_bus();
  std::string session;

  MutterKeyboard();
  ~MutterKeyboard();
  MutterKeyboard(const MutterKeyboard&) = delete;
  MutterKeyboard& operator=(const MutterKeyboard&) = delete;
  void tap(uint32_t keysym);
};

// The keys that answer the desktop's dialogs (the first only wakes mutter's keyboard up).
// The screen cast dialog has its monitor chosen and "Remember this selection" ticked already:
// three Tabs reach "Share". The remote desktop dialog's "Allow remote interaction" is two Tabs
// away and off; two more reach "Share".
inline constexpr std::initializer_list<uint32_t> kShareScreen = {0xffe1u, 0xff09u, 0xff09u, 0xff09u,
                                                                 0x20u};
inline constexpr std::initializer_list<uint32_t> kShareScreenAndInput = {
    0xffe1u, 0xff09u, 0xff09u, 0x20u, 0xff09u, 0xff09u, 0x20u};
inline constexpr uint32_t kEscape = 0xff1b;

// A PipeWire connection to the desktop's PipeWire, for the streams of mutter's own cast.
[[nodiscard]] std::function<int()> connect_to(const GnomeDesktop& desktop);

// The centre pixel of a frame: luma, then the two chroma values; and the frame's size.
struct Seen {
  uint8_t y, u, v;
  uint32_t width, height;
};
[[nodiscard]] bool reddish(const Seen& s);
[[nodiscard]] bool light_grey(const Seen& s);  // the desktop's dialog
[[nodiscard]] bool bluish(const Seen& s);

// Keeps what a stream delivered.
class Recorder final : public StreamOutput {
 public:
  void stream_did_output(const SampleBuffer& sample, int64_t type) override;
  void stream_did_stop(StreamEnd why) override;
  // Waits for a frame after the last one matched that matches.
  bool wait_for(const std::function<bool(const Seen&)>& match, std::chrono::seconds limit);
  // Waits until the latest frame matches.
  bool wait_until(const std::function<bool(const Seen&)>& match, std::chrono::seconds limit);
  std::size_t count();
  std::optional<Seen> last();
  std::optional<StreamEnd> wait_for_end(std::chrono::seconds limit);

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Seen> frames_;
  std::size_t checked_ = 0;
  std::optional<StreamEnd> ended_;
};

// A recorder of a stream's screen frames, and how the stream's start ended; no recorder when
// the stream took no output.
struct Recording {
  std::shared_ptr<Recorder> recorder;
  std::future<std::optional<Error>> started;
};
[[nodiscard]] Recording record(CaptureStream& stream);

// The test's own view of the whole screen through mutter's cast, to see the desktop's dialog
// come and go.
struct ScreenWatch {
  MutterCast cast;
  std::shared_ptr<Recorder> seen = std::make_shared<Recorder>();
  std::unique_ptr<CaptureStream> view;

  ScreenWatch(GnomeDesktop& desktop, int width, int height);
  ~ScreenWatch();
  // False when mutter made no monitor stream or the view took no output.
  [[nodiscard]] bool ok() const { return view != nullptr; }
  // The dialog came (a light grey screen centre).
  [[nodiscard]] bool dialog_shown(std::chrono::seconds limit) {
    return seen->wait_for(light_grey, limit);
  }
  // The screen centre is no longer the dialog's.
  [[nodiscard]] bool dialog_gone(std::chrono::seconds limit) {
    return seen->wait_until([](const Seen& s) { return !light_grey(s); }, limit);
  }
  // Waits for the dialog, then answers it with `keys`; false when no dialog came.
  [[nodiscard]] bool answer_dialog(std::initializer_list<uint32_t> keys);
};

// A full-screen client window of one colour (portal_painter): it prints "shown", then
// "size W H" in its own coordinates, then what reaches it.
class Painter {
 public:
  // Shows the window in `desktop`; error() tells when it did not show.
  Painter(GnomeDesktop& desktop, const char* colour);
  ~Painter();
  Painter(const Painter&) = delete;
  Painter& operator=(const Painter&) = delete;
  [[nodiscard]] const std::string& error() const { return error_; }
  void paint(const char* colour);
  // Waits for a line printed after the last one waited for.
  bool wait_for(const std::string& line, std::chrono::seconds limit);
  // Waits for a line that starts with `prefix`; gives the whole line.
  std::optional<std::string> wait_for_prefix(const std::string& prefix, std::chrono::seconds limit);
  // Waits until the latest line that starts with `prefix` is `line`.
  bool wait_latest(const std::string& prefix, const std::string& line, std::chrono::seconds limit);

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> lines;
    std::size_t checked = 0;
  };
  static void read_loop(State& state, int fd);
  std::optional<std::string> wait_line(const std::function<bool(const std::string&)>& match,
                                       std::chrono::seconds limit);

  int in_ = -1;
  std::string error_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::thread reader_;
};

}  // namespace nivra::platform::portal::testing
