// One desktop portal session: ScreenCast alone, or RemoteDesktop with its ScreenCast, on a
// private connection to the session bus. Starting it may show the desktop's dialog and waits
// for the person's answer. Failures are platform errors whose kind tells a refusal in the
// dialog (permanent) from a bus or portal that went away (start again) and from a wait that
// ran out or was given up (temporary). Thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "platform/error.h"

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
    std::filesystem::path token_file;  // the restore token of this kind of session
  };
  // Runs the whole start: creates the session, selects a monitor (and devices), starts it
  // and keeps the restore token. Returns early with an error once *cancel is set.
  [[nodiscard]] static Result<std::shared_ptr<Session>, Error> start(
      const Options& options, const std::atomic<bool>* cancel);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Tells this session from every other of the process, also one made at the same address.
  [[nodiscard]] uint64_t serial() const { return serial_; }
  [[nodiscard]] bool asked_input() const { return asked_input_; }
  [[nodiscard]] const std::vector<PortalStream>& streams() const { return streams_; }
  [[nodiscard]] bool has_input() const { return devices_ != 0; }
  // A new connection to the PipeWire instance that carries the streams; -1 on failure.
  [[nodiscard]] int open_pipewire_remote();

  // The size of the pictures of stream `node`, as its frames come.
  void set_frame_size(uint32_t node, int width, int height);

  // Each call waits for the portal's answer; the error says why the desktop did not take it.
  // Moves the pointer to (x, y) within `stream`, in the desktop's layout (the units of the
  // stream's size).
  [[nodiscard]] std::optional<Error> pointer_motion_to(const PortalStream& stream, double x,
                                                       double y);
  [[nodiscard]] std::optional<Error> pointer_button(uint32_t code, bool pressed);
  // Scrolls by wheel clicks on axis 0 (vertical) or 1 (horizontal), positive down or right.
  [[nodiscard]] std::optional<Error> pointer_axis_discrete(uint32_t axis, int32_t clicks);
  [[nodiscard]] std::optional<Error> keyboard_keycode(uint32_t code, bool pressed);
  // Closes the session (the desktop lets go of what its devices held); idempotent.
  void close();

  // The latest session that asked for input, while it runs.
  [[nodiscard]] static std::shared_ptr<Session> current();

 private:
  Session();
  [[nodiscard]] std::optional<Error> notify(const char* method, void* parameters);
  // How many of the stream's pixels make one unit of its size, where the desktop takes
  // absolute motion in the stream's pixels; 1 elsewhere.
  [[nodiscard]] std::pair<double, double> motion_scale(const PortalStream& stream) const;
  // Sends the events that make the desktop set up the session's devices.
  void wake_devices();

  const uint64_t serial_;
  std::mutex mutex_;
  GDBusConnection* connection_ = nullptr;
  GMainContext* context_ = nullptr;
  std::string handle_;
  bool asked_input_ = false;
  bool motion_in_stream_pixels_ = false;
  // The portal's discrete steps that make one wheel click on this desktop.
  int32_t units_per_click_ = 1;
  uint32_t devices_ = 0;
  std::vector<PortalStream> streams_;
  std::vector<std::pair<uint32_t, std::pair<int, int>>> frame_sizes_;  // by node
  bool closed_ = false;
};

}  // namespace nivra::platform::portal
