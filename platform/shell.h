// The desktop window shell: windows with an embedded web view that shows the application's
// page, named commands from the page and events to every window, work posted to the main
// thread, the ways out of the event loop, and the few desktop services the application uses
// (file picker, data and resource folders, opening files and folders).
//
// One Shell per process. Unless a method says otherwise it may be called from any thread;
// window work is done on the main thread, which runs the event loop.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/error.h"

namespace nivra::platform {

// How a window is built.
struct WindowSpec {
  std::string label;
  std::string page;  // path and query under the page's origin, e.g. "index.html?sessionbar=1"
  std::string title;
  int width = 0, height = 0;          // logical points
  int min_width = 0, min_height = 0;  // 0: no minimum
  bool resizable = true;
  bool maximizable = true;
  bool decorated = true;
  bool overlay_title = false;        // the page extends under a transparent title area
  int buttons_x = 0, buttons_y = 0;  // where the window buttons sit when overlay_title
  bool always_on_top = false;
  bool all_workspaces = false;
  bool focused = true;     // takes the keyboard focus when it opens
  bool takes_keys = true;  // false: never takes the keyboard focus, not even when clicked
  std::optional<std::pair<int, int>> position;  // logical points; none: the shell places it
};

// The primary monitor.
struct Monitor {
  int width_px = 0, height_px = 0;
  double scale = 1;
};

// A command call from a page. `reply` may be called once, from any thread; a call that is
// never replied to leaves the page's promise pending.
struct Call {
  std::string command;
  std::string args_json;  // a JSON object (or "null")
  std::function<void(bool ok, std::string json_or_error)> reply;
};

// page_gone: the window's page stopped (its web process ended); the shell loads it again, at
// once the first times and then after a pause that grows with each crash in a row.
// page_lost: the page could not be brought back after several tries in a row; the window shows
// ShellConfig::page_lost_text in its place while the shell keeps trying.
enum class WindowEventKind { close_requested, destroyed, focused, page_gone, page_lost };

struct RunEvent {
  enum class Kind { exit_requested, reopen } kind;
  std::optional<int> code;  // exit_requested: set when the program asked to exit with it
};

struct ShellHandlers {
  // Every command call; on the main thread.
  std::function<void(Call)> command;
  // Every window event; returns true to prevent a requested close. On the main thread.
  std::function<bool(const std::string& label, WindowEventKind)> window;
  // Every run event; returns true to prevent a requested exit. On the main thread.
  std::function<bool(const RunEvent&)> run;
};

class Shell {
 public:
  virtual ~Shell() = default;

  // The application's version, e.g. "1.1.2".
  [[nodiscard]] virtual std::string version() const = 0;

  // Window work: main thread only. Errors are texts.
  [[nodiscard]] virtual bool has_window(const std::string& label) = 0;
  [[nodiscard]] virtual Result<Unit, Error> build_window(const WindowSpec& spec) = 0;
  [[nodiscard]] virtual Result<Unit, Error> close_window(const std::string& label) = 0;
  [[nodiscard]] virtual Result<Unit, Error> unminimize(const std::string& label) = 0;
  [[nodiscard]] virtual Result<Unit, Error> show(const std::string& label) = 0;
  [[nodiscard]] virtual Result<Unit, Error> focus(const std::string& label) = 0;
  [[nodiscard]] virtual Result<Unit, Error> request_attention(const std::string& label) = 0;
  // Starts moving the window with the pointer (a press in the page's drag strip).
  virtual void start_drag(const std::string& label) = 0;
  // The primary monitor; none when the shell knows of none.
  [[nodiscard]] virtual Result<std::optional<Monitor>, Error> primary_monitor() = 0;

  // Sends a named event with a JSON payload to every window; failures are not reported.
  virtual void emit(const std::string& event, const std::string& payload_json) = 0;
  // Runs `work` on the main thread; false when it cannot be posted.
  virtual bool post(std::function<void()> work) = 0;

  // Asks to leave the event loop with `code` (the run handler sees it as an exit request
  // with that code); the process then ends with it.
  virtual void exit(int code) = 0;
  // Starts the program again from the path it was started from, with the same arguments,
  // in place of this process. Returns only when that fails, with the system's text.
  [[nodiscard]] virtual Error restart() = 0;

  // Shows the open panel for several files, titled `title`, and waits for the choice (empty
  // when cancelled). The panel closes as if cancelled once `close_when` is set (it is looked
  // at every 100 ms; set already: no panel). Blocks; must not be called on the main thread.
  [[nodiscard]] virtual Result<std::vector<std::filesystem::path>, Error> pick_files(
      const std::string& title, std::shared_ptr<const std::atomic<bool>> close_when) = 0;

  // The per-application data folder (not created here) and the resource folder.
  [[nodiscard]] virtual Result<std::filesystem::path, Error> data_dir() const = 0;
  [[nodiscard]] virtual Result<std::filesystem::path, Error> resource_dir() const = 0;

  // Builds the configured windows and hands the main thread to the event loop; gives the exit
  // code when the loop ends, or the error that kept the windows from being built.
  [[nodiscard]] virtual Result<int, Error> run(ShellHandlers handlers) = 0;
};

// One embedded page asset.
struct Asset {
  std::string path;  // "index.html", "assets/index.js", ...
  std::string mime;
  std::string_view bytes;
};

struct ShellConfig {
  std::string app_id;               // reverse-domain identifier; names the data folder
  std::string product;              // "Nivra Remote"
  std::string version;              // "1.1.2"
  std::string csp;                  // content security policy of every page response
  std::vector<WindowSpec> windows;  // built when run() starts
  std::vector<Asset> assets;
  std::vector<std::string> argv;   // the program's own arguments (argv[0] first)
  std::vector<uint8_t> icon_rgba;  // the windows' icon: 32 x 32 pixels, RGBA (4,096 bytes)
  bool automation = false;         // allow a WebDriver to control the window
  std::string page_lost_text;      // shown in a window whose page cannot be brought back
};

// The shell of this platform (GTK with WebKitGTK). Fails when there is no display.
[[nodiscard]] Result<std::unique_ptr<Shell>, Error> make_shell(ShellConfig config);

// The folder of per-application data: $XDG_DATA_HOME (when absolute) or ~/.local/share,
// then `app_id`. Error when neither XDG_DATA_HOME nor HOME gives a folder.
[[nodiscard]] Result<std::filesystem::path, Error> data_dir_for(const std::string& app_id);

// Starts the desktop's opener (xdg-open) with `arg`, without waiting for it. The system's
// text when it cannot be started.
[[nodiscard]] Result<Unit, Error> open_with_desktop(const std::string& arg);

// Shows the file selected in its folder: asks the desktop's file manager over the session bus
// (org.freedesktop.FileManager1.ShowItems) and, when no file manager answers, opens the folder
// with the desktop's opener. Returns before the file manager answers; main thread only.
[[nodiscard]] Result<Unit, Error> show_in_folder(const std::filesystem::path& file);

}  // namespace nivra::platform
