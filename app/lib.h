// Start-up, the windows and the ways out of the application: `run`, the window and run event
// handlers, the delayed exit, the session bar and raising the main window.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/shell.h"

namespace nivra::app {

struct RemoteState;

inline constexpr const char* kProduct = "Nivra Remote";
inline constexpr const char* kVersion = "1.1.2";
inline constexpr const char* kDescription =
    "Nivra Remote: let someone you trust see or control this computer, after you accept";
inline constexpr const char* kAppId = "app.nivra.remote";
// The origin through which the page reaches the native side.
inline constexpr const char* kIpcOrigin = "nivra://app";
// The content security policy of every page response.
[[nodiscard]] std::string content_security_policy();

// The application handle: the window shell and the hosting state, for the application's
// whole life. The permission checks may be replaced (tests).
struct AppCore {
  std::shared_ptr<nivra::platform::Shell> shell;
  std::shared_ptr<RemoteState> state;
  std::function<bool()> screen_allowed;
  std::function<bool()> input_allowed;
  // Started with --print-id (the run script): each new registration's ID and code go to
  // standard output.
  bool print_registration = false;
};
using Handle = std::shared_ptr<AppCore>;

// A handle with the platform's permission checks.
[[nodiscard]] Handle make_handle(std::shared_ptr<nivra::platform::Shell> shell);

// The window "main" and the session bar (its position given separately).
[[nodiscard]] nivra::platform::WindowSpec main_window();
[[nodiscard]] nivra::platform::WindowSpec session_bar_window();

// The windows' icon: 32 x 32 pixels, RGBA.
[[nodiscard]] std::vector<uint8_t> window_icon();

// Removes the part files of received files that an earlier run left behind (it was killed
// during a transfer) and remembers the ones this run creates, in the data folder's
// "part-files"; without a data folder, neither.
void tidy_part_files(const nivra::platform::Shell& shell);

// Configures the shell, builds the application and runs its event loop; gives the process's
// exit code. A failure to build is fatal: "error while running Nivra Remote: {error}".
[[nodiscard]] int run(int argc, char** argv);

// The shell's handlers, for every window and run event (main thread). True prevents.
bool handle_window_event(const Handle& app, const std::string& label,
                         nivra::platform::WindowEventKind event);
bool handle_run_event(const Handle& app, const nivra::platform::RunEvent& event);

// A task: after 500 ms the application exits with code 0.
void exit_after_delay(Handle app);

// Shows (builds) or closes the session bar; posted to the main thread. Any thread.
void session_bar(const Handle& app, bool show);
// Unminimizes, shows, focuses "main" and asks for attention; posted to the main thread.
void bring_to_front(const Handle& app);

}  // namespace nivra::app
