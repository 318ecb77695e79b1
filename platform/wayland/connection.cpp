#include "platform/wayland/connection.h"

#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/wayland/protocols/wlr-data-control-unstable-v1.h"
#include "platform/wayland/protocols/wlr-screencopy-unstable-v1.h"
#include "platform/wayland/protocols/wlr-virtual-pointer-unstable-v1.h"
#include "platform/wayland/protocols/xdg-output-unstable-v1.h"
#include "platform/wayland/virtual_keyboard.h"
#include "platform/wayland/wayland.h"

namespace nivra::platform::wayland {

// The largest keymap taken from the compositor.
constexpr uint32_t kMaxKeymap = 1u << 20;

struct Connection::OutputEntry {
  Connection* owner = nullptr;
  uint32_t registry_name = 0;
  wl_output* output = nullptr;
  zxdg_output_v1* xdg = nullptr;
  std::string name;
  int x = 0, y = 0, width = 0, height = 0;
  bool has_size = false;

  ~OutputEntry() {
    if (xdg) zxdg_output_v1_destroy(xdg);
    if (output) {
      if (wl_output_get_version(output) >= WL_OUTPUT_RELEASE_SINCE_VERSION) {
        wl_output_release(output);
      } else {
        wl_output_destroy(output);
      }
    }
  }
};

struct Connection::Listeners {
  static void global(void* data, wl_registry* registry, uint32_t name, const char* interface,
                     uint32_t version) {
    auto* c = static_cast<Connection*>(data);
    auto bind = [&](const wl_interface* iface, uint32_t max) {
      return wl_registry_bind(registry, name, iface, std::min(version, max));
    };
    if (std::strcmp(interface, wl_seat_interface.name) == 0 && !c->seat_) {
      c->seat_ = static_cast<wl_seat*>(bind(&wl_seat_interface, 5));
      c->seat_name_ = name;
      wl_seat_add_listener(c->seat_, &kSeat, c);
    } else if (std::strcmp(interface, wl_output_interface.name) == 0) {
      auto entry = std::make_unique<OutputEntry>();
      entry->owner = c;
      entry->registry_name = name;
      entry->output = static_cast<wl_output*>(bind(&wl_output_interface, 3));
      c->outputs_.push_back(std::move(entry));
      c->watch_output(*c->outputs_.back());
    } else if (std::strcmp(interface, zxdg_output_manager_v1_interface.name) == 0) {
      c->xdg_output_manager_ =
          static_cast<zxdg_output_manager_v1*>(bind(&zxdg_output_manager_v1_interface, 3));
      for (auto& entry : c->outputs_) c->watch_output(*entry);
    } else if (std::strcmp(interface, zwlr_virtual_pointer_manager_v1_interface.name) == 0) {
      c->pointer_manager_ = static_cast<zwlr_virtual_pointer_manager_v1*>(
          bind(&zwlr_virtual_pointer_manager_v1_interface, 2));
    } else if (std::strcmp(interface, vk::kManagerInterface.name) == 0) {
      c->keyboard_manager_ = static_cast<wl_proxy*>(bind(&vk::kManagerInterface, 1));
    } else if (std::strcmp(interface, zwlr_data_control_manager_v1_interface.name) == 0) {
      c->data_control_manager_ = static_cast<zwlr_data_control_manager_v1*>(
          bind(&zwlr_data_control_manager_v1_interface, 2));
    } else if (std::strcmp(interface, zwlr_screencopy_manager_v1_interface.name) == 0) {
      c->screencopy_manager_ =
          static_cast<zwlr_screencopy_manager_v1*>(bind(&zwlr_screencopy_manager_v1_interface, 3));
    } else if (std::strcmp(interface, wl_shm_interface.name) == 0 && !c->shm_) {
      c->shm_ = static_cast<wl_shm*>(bind(&wl_shm_interface, 1));
    }
  }

  static void global_remove(void* data, wl_registry*, uint32_t name) {
    auto* c = static_cast<Connection*>(data);
    auto& list = c->outputs_;
    list.erase(std::remove_if(list.begin(), list.end(),
                              [&](const auto& entry) { return entry->registry_name == name; }),
               list.end());
  }

  static void capabilities(void* data, wl_seat* seat, uint32_t caps) {
    auto* c = static_cast<Connection*>(data);
    const bool has_keyboard = caps & WL_SEAT_CAPABILITY_KEYBOARD;
    if (has_keyboard && !c->keyboard_) {
      c->keyboard_ = wl_seat_get_keyboard(seat);
      wl_keyboard_add_listener(c->keyboard_, &kKeyboard, c);
    } else if (!has_keyboard && c->keyboard_) {
      if (wl_keyboard_get_version(c->keyboard_) >= WL_KEYBOARD_RELEASE_SINCE_VERSION) {
        wl_keyboard_release(c->keyboard_);
      } else {
        wl_keyboard_destroy(c->keyboard_);
      }
      c->keyboard_ = nullptr;
    }
  }

  static void keymap(void* data, wl_keyboard*, uint32_t format, int32_t fd, uint32_t size) {
    auto* c = static_cast<Connection*>(data);
    if (format == WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1 && size > 1 && size <= kMaxKeymap) {
      void* map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
      if (map != MAP_FAILED) {
        const char* text = static_cast<const char*>(map);
        c->seat_keymap_ = std::string(text, strnlen(text, size));
        munmap(map, size);
      }
    }
    close(fd);
  }

  static void logical_position(void* data, zxdg_output_v1*, int32_t x, int32_t y) {
    auto* entry = static_cast<OutputEntry*>(data);
    entry->x = x;
    entry->y = y;
  }
  static void logical_size(void* data, zxdg_output_v1*, int32_t width, int32_t height) {
    auto* entry = static_cast<OutputEntry*>(data);
    entry->width = width;
    entry->height = height;
    entry->has_size = width > 0 && height > 0;
  }
  static void output_name(void* data, zxdg_output_v1*, const char* name) {
    static_cast<OutputEntry*>(data)->name = name;
  }

  static constexpr wl_registry_listener kRegistry = {global, global_remove};
  static constexpr wl_seat_listener kSeat = {capabilities, [](void*, wl_seat*, const char*) {}};
  static constexpr wl_keyboard_listener kKeyboard = {
      keymap,
      [](void*, wl_keyboard*, uint32_t, wl_surface*, wl_array*) {},
      [](void*, wl_keyboard*, uint32_t, wl_surface*) {},
      [](void*, wl_keyboard*, uint32_t, uint32_t, uint32_t, uint32_t) {},
      [](void*, wl_keyboard*, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {},
      [](void*, wl_keyboard*, int32_t, int32_t) {}};
  static constexpr zxdg_output_v1_listener kXdgOutput = {
      logical_position, logical_size, [](void*, zxdg_output_v1*) {}, output_name,
      [](void*, zxdg_output_v1*, const char*) {}};
};

void Connection::watch_output(OutputEntry& entry) {
  if (!xdg_output_manager_ || entry.xdg) return;
  entry.xdg = zxdg_output_manager_v1_get_xdg_output(xdg_output_manager_, entry.output);
  zxdg_output_v1_add_listener(entry.xdg, &Listeners::kXdgOutput, &entry);
}

std::unique_ptr<Connection> Connection::open(std::string* error) {
  std::unique_ptr<Connection> c(new Connection());
  c->display_ = wl_display_connect(nullptr);
  if (!c->display_) {
    if (error) *error = "cannot connect to the Wayland compositor";
    return nullptr;
  }
  c->registry_ = wl_display_get_registry(c->display_);
  wl_registry_add_listener(c->registry_, &Listeners::kRegistry, c.get());
  // The globals, then what the bound ones send at once (seat capabilities, output places),
  // then the keymap of a keyboard made in answer to the capabilities.
  for (int i = 0; i < 3; ++i) {
    if (!c->roundtrip()) {
      if (error) *error = "the Wayland compositor closed the connection";
      return nullptr;
    }
  }
  return c;
}

Connection::~Connection() {
  outputs_.clear();
  if (keyboard_) wl_keyboard_destroy(keyboard_);
  if (seat_) wl_seat_destroy(seat_);
  if (xdg_output_manager_) zxdg_output_manager_v1_destroy(xdg_output_manager_);
  if (pointer_manager_) zwlr_virtual_pointer_manager_v1_destroy(pointer_manager_);
  if (keyboard_manager_) wl_proxy_destroy(keyboard_manager_);
  if (data_control_manager_) zwlr_data_control_manager_v1_destroy(data_control_manager_);
  if (screencopy_manager_) zwlr_screencopy_manager_v1_destroy(screencopy_manager_);
  if (shm_) wl_shm_destroy(shm_);
  if (registry_) wl_registry_destroy(registry_);
  if (display_) wl_display_disconnect(display_);
}

ShareableContent Connection::displays() const {
  ShareableContent content;
  for (const auto& o : outputs()) {
    content.displays.push_back(ShareableDisplay{o.id, o.width, o.height});
  }
  return content;
}

std::vector<Output> Connection::outputs() const {
  std::vector<Output> out;
  for (const auto& entry : outputs_) {
    if (!entry->has_size || entry->name.empty()) continue;
    out.push_back(Output{display_id_for(entry->name), entry->name, entry->x, entry->y, entry->width,
                         entry->height});
  }
  return out;
}

wl_output* Connection::output_proxy(uint32_t id) const {
  for (const auto& entry : outputs_) {
    if (entry->has_size && !entry->name.empty() && display_id_for(entry->name) == id) {
      return entry->output;
    }
  }
  return nullptr;
}

bool Connection::dispatch_pending() {
  if (broken()) return false;
  while (wl_display_prepare_read(display_) != 0) {
    if (wl_display_dispatch_pending(display_) < 0) return false;
  }
  wl_display_flush(display_);
  pollfd pfd{wl_display_get_fd(display_), POLLIN, 0};
  if (poll(&pfd, 1, 0) > 0) {
    if (wl_display_read_events(display_) < 0) return false;
  } else {
    wl_display_cancel_read(display_);
  }
  return wl_display_dispatch_pending(display_) >= 0;
}

bool Connection::roundtrip() { return wl_display_roundtrip(display_) >= 0; }

bool Connection::broken() const { return wl_display_get_error(display_) != 0; }

uint32_t display_id_for(std::string_view output_name) {
  // FNV-1a.
  uint32_t hash = 2166136261u;
  for (unsigned char ch : output_name) {
    hash ^= ch;
    hash *= 16777619u;
  }
  return hash == 0 ? 1 : hash;
}

}  // namespace nivra::platform::wayland
