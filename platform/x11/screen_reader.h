// Reading the screen and the pointer from the X server: parts of the root window into memory
// of our own, and the pointer's shape.
#pragma once

#include <X11/Xlib.h>
#include <X11/extensions/XShm.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/error.h"
#include "platform/x11/row_bands.h"
#include "platform/x11/screen_picture.h"

namespace nivra::platform::x11 {

// Reads parts of the root window: through one shared-memory image of a fixed size attached
// to the connection, or, where the server has no MIT-SHM or the segment cannot be made, with
// plain GetImage requests (every pixel then travels through the socket).
class ScreenReader {
 public:
  ScreenReader() = default;
  ScreenReader(const ScreenReader&) = delete;
  ScreenReader& operator=(const ScreenReader&) = delete;
  ~ScreenReader() { reset(); }

  // Sets up reading a width x height part at most of the display's root window. Nothing, or
  // the error when the screen's pixel format cannot be read; without shared memory reads go through
  // the socket.
  [[nodiscard]] std::optional<Error> create(Display* display, int width, int height);
  void reset();

  // Shared memory for a width x height picture (rows of width * 4 bytes) that whole rows of
  // the screen are read into by the server itself, without a copy of ours; nullptr without
  // shared memory. Valid until reset.
  [[nodiscard]] uint8_t* target() const { return target_.attached ? target_.addr() : nullptr; }

  // Reads the w x h rectangle of the root window at (x, y) and copies it to dst (rows of
  // dst_stride bytes). Rows that lie whole (dst_stride is w * 4) in the target are read
  // straight into it. False when the server refused.
  bool grab(int x, int y, int w, int h, uint8_t* dst, std::size_t dst_stride, Bands& bands);

 private:
  Display* display_ = nullptr;
  Visual* visual_ = nullptr;
  int depth_ = 0;
  // A shared-memory segment the server writes into.
  struct Segment {
    XShmSegmentInfo info{0, -1, nullptr, False};
    std::size_t size = 0;
    bool attached = false;
    [[nodiscard]] uint8_t* addr() const { return reinterpret_cast<uint8_t*>(info.shmaddr); }
  };
  // Makes and attaches the segment; false (nothing left behind) when it cannot.
  bool make(Segment& segment, std::size_t size);
  // Detaches and removes it; nothing when there is none.
  void drop(Segment& segment);
  Segment reading_;  // parts are read into it, then copied out
  Segment target_;   // the target picture's memory
};

// The pointer's shape as the server shows it now; empty when it cannot say.
[[nodiscard]] PointerShape read_cursor(Display* display);

}  // namespace nivra::platform::x11
