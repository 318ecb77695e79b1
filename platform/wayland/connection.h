// A connection to the Wayland compositor named by WAYLAND_DISPLAY, with the globals the
// backend uses bound, and the outputs' places in the compositor's layout kept current.
// Not thread-safe: each user keeps one under its own lock or on its own thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/display.h"

struct wl_display;
struct wl_registry;
struct wl_seat;
struct wl_keyboard;
struct wl_output;
struct zxdg_output_manager_v1;
struct zxdg_output_v1;
struct zwlr_virtual_pointer_manager_v1;
struct zwlr_data_control_manager_v1;
struct zwlr_screencopy_manager_v1;
struct wl_shm;
struct wl_proxy;

namespace nivra::platform::wayland {

// One output in layout coordinates (logical pixels).
struct Output {
  uint32_t id = 0;
  std::string name;
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

class Connection {
 public:
  // Connects and binds; nothing with the reason in `error` when there is no compositor.
  [[nodiscard]] static std::unique_ptr<Connection> open(std::string* error);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  [[nodiscard]] wl_display* display() const { return display_; }
  [[nodiscard]] wl_seat* seat() const { return seat_; }
  [[nodiscard]] zwlr_virtual_pointer_manager_v1* pointer_manager() const {
    return pointer_manager_;
  }
  // The virtual keyboard manager (a zwp_virtual_keyboard_manager_v1).
  [[nodiscard]] wl_proxy* keyboard_manager() const { return keyboard_manager_; }
  [[nodiscard]] zwlr_data_control_manager_v1* data_control_manager() const {
    return data_control_manager_;
  }
  [[nodiscard]] zwlr_screencopy_manager_v1* screencopy_manager() const {
    return screencopy_manager_;
  }
  [[nodiscard]] wl_shm* shm() const { return shm_; }
  // The wl_output of the output with this id, when it is there.
  [[nodiscard]] wl_output* output_proxy(uint32_t id) const;
  // The keymap of the seat's keyboard, when the seat has one.
  [[nodiscard]] const std::optional<std::string>& seat_keymap() const { return seat_keymap_; }

  // The outputs whose place is known.
  [[nodiscard]] std::vector<Output> outputs() const;
  // The same outputs as the display list.
  [[nodiscard]] ShareableContent displays() const;
  // Reads and handles what the compositor sent, without waiting; false once the connection
  // is broken.
  bool dispatch_pending();
  bool roundtrip();
  [[nodiscard]] bool broken() const;

  struct OutputEntry;
  struct Listeners;

 private:
  Connection() = default;
  void watch_output(OutputEntry& entry);

  wl_display* display_ = nullptr;
  wl_registry* registry_ = nullptr;
  wl_seat* seat_ = nullptr;
  uint32_t seat_name_ = 0;
  wl_keyboard* keyboard_ = nullptr;
  std::optional<std::string> seat_keymap_;
  zxdg_output_manager_v1* xdg_output_manager_ = nullptr;
  zwlr_virtual_pointer_manager_v1* pointer_manager_ = nullptr;
  wl_proxy* keyboard_manager_ = nullptr;
  zwlr_data_control_manager_v1* data_control_manager_ = nullptr;
  zwlr_screencopy_manager_v1* screencopy_manager_ = nullptr;
  wl_shm* shm_ = nullptr;
  std::vector<std::unique_ptr<OutputEntry>> outputs_;
};

}  // namespace nivra::platform::wayland
