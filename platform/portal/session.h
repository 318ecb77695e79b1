// One desktop portal session: ScreenCast alone, or RemoteDesktop with its ScreenCast, on a
// private connection to the session bus. Starting it may show the desktop's dialog and waits
// for the person's answer. Thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/result.h"

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GMainContext GMainContext;

namespace nivra::platform::portal {

// The person has this long to answer the desktop's dialog.
inline constexpr std::chrono::milliseconds kDialogLimit = std::chrono::minutes(5);

struct PortalStream {
  uint32_t node = 0;
  std::optional<std::pair<int, int>> position;
  std::optional<std::pair<int, int>> size;
};

// The streams of a Start answer given as a serialized a{sv} value; for fuzzing what the
// desktop answers.
[[nodiscard]] std::vector<PortalStream> streams_from_serialized(const uint8_t* data,
                                                                std::size_t size);

class Session {
 public:
  struct Options {
    bool input = true;  // ask for keyboard and pointer too, where the desktop offers it
    std::filesystem::path token_file;
  };
  // Runs the whole start: creates the session, selects a monitor (and devices), starts it
  // and keeps the restore token. Returns early with an error once *cancel is set.
  [[nodiscard]] static Result<std::shared_ptr<Session>, std::string> start(
      const Options& options, const std::atomic<bool>* cancel);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  [[nodiscard]] const std::vector<PortalStream>& streams() const { return streams_; }
  [[nodiscard]] bool has_input() const { return devices_ != 0; }
  // A new connection to the PipeWire instance that carries the streams; -1 on failure.
  [[nodiscard]] int open_pipewire_remote();

  void pointer_motion_absolute(uint32_t node, double x, double y);
  void pointer_button(uint32_t code, bool pressed);
  void pointer_axis_discrete(uint32_t axis, int32_t steps);
  void keyboard_keycode(uint32_t code, bool pressed);
  // Lets go of every key and button pressed through this session.
  void release_all();
  // Releases what is held and closes the session; idempotent.
  void close();

  // The running session with input devices, when there is one.
  [[nodiscard]] static std::shared_ptr<Session> current();

 private:
  Session() = default;
  void notify(const char* method, void* parameters);
  // Sends the events that make the desktop set up the session's devices.
  void wake_devices();

  std::mutex mutex_;
  GDBusConnection* connection_ = nullptr;
  GMainContext* context_ = nullptr;
  std::string handle_;
  uint32_t devices_ = 0;
  std::vector<PortalStream> streams_;
  std::set<uint32_t> held_keys_;
  std::set<uint32_t> held_buttons_;
  bool closed_ = false;
};

}  // namespace nivra::platform::portal
