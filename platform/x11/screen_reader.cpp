#include "platform/x11/screen_reader.h"

#include <X11/Xutil.h>
#include <X11/extensions/Xfixes.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <cstring>

namespace nivra::platform::x11 {

std::optional<Error> ScreenReader::create(Display* display, int width, int height) {
  display_ = display;
  int screen = DefaultScreen(display);
  Visual* visual = DefaultVisual(display, screen);
  visual_ = visual;
  depth_ = DefaultDepth(display, screen);
  if (visual->c_class != TrueColor || visual->red_mask != 0xff0000 ||
      visual->green_mask != 0xff00 || visual->blue_mask != 0xff) {
    return permanent_error("the screen's pixel format is not supported");
  }
  if (!XShmQueryExtension(display)) return std::nullopt;
  // The server's row length for a picture of this size, through an image without memory.
  XImage* probe =
      XShmCreateImage(display, visual, static_cast<unsigned>(depth_), ZPixmap, nullptr,
                      &reading_.info, static_cast<unsigned>(width), static_cast<unsigned>(height));
  const bool supported = probe && probe->bits_per_pixel == 32;
  const auto bytes =
      supported ? static_cast<std::size_t>(probe->bytes_per_line) * static_cast<std::size_t>(height)
                : 0;
  if (probe) XDestroyImage(probe);
  if (!supported) return permanent_error("the screen's pixel format is not supported");
  if (!make(reading_, bytes)) return std::nullopt;  // read without shared memory
  // Without it, every part goes through the reading segment.
  (void)make(target_, static_cast<std::size_t>(width) * 4 * static_cast<std::size_t>(height));
  return std::nullopt;
}

bool ScreenReader::make(Segment& segment, std::size_t size) {
  segment.info.shmid = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
  if (segment.info.shmid < 0) return false;
  void* addr = shmat(segment.info.shmid, nullptr, 0);
  if (addr == reinterpret_cast<void*>(-1)) {
    drop(segment);
    return false;
  }
  segment.info.shmaddr = static_cast<char*>(addr);
  segment.info.readOnly = False;
  segment.size = size;
  if (!XShmAttach(display_, &segment.info)) {
    drop(segment);
    return false;
  }
  XSync(display_, False);
  segment.attached = true;
  shmctl(segment.info.shmid, IPC_RMID, nullptr);
  return true;
}

void ScreenReader::drop(Segment& segment) {
  if (segment.attached) {
    XShmDetach(display_, &segment.info);
    XSync(display_, False);
    segment.attached = false;
  }
  if (segment.info.shmid >= 0) {
    shmctl(segment.info.shmid, IPC_RMID, nullptr);
    segment.info.shmid = -1;
  }
  if (segment.info.shmaddr) {
    shmdt(segment.info.shmaddr);
    segment.info.shmaddr = nullptr;
  }
  segment.size = 0;
}

void ScreenReader::reset() {
  drop(target_);
  drop(reading_);
}

bool ScreenReader::grab(int x, int y, int w, int h, uint8_t* dst, std::size_t dst_stride,
                        Bands& bands) {
  const auto row = static_cast<std::size_t>(w) * 4;
  const uint8_t* target = this->target();
  if (target && dst_stride == row && dst >= target &&
      static_cast<std::size_t>(dst - target) + row * static_cast<std::size_t>(h) <= target_.size) {
    // Whole rows of the target: the server writes them in place.
    XImage* in_place = XShmCreateImage(display_, visual_, static_cast<unsigned>(depth_), ZPixmap,
                                       reinterpret_cast<char*>(dst), &target_.info,
                                       static_cast<unsigned>(w), static_cast<unsigned>(h));
    if (in_place && in_place->bits_per_pixel == 32 &&
        static_cast<std::size_t>(in_place->bytes_per_line) == row) {
      const bool ok =
          XShmGetImage(display_, DefaultRootWindow(display_), in_place, x, y, AllPlanes);
      in_place->data = nullptr;  // the segment is not the image's to free
      XDestroyImage(in_place);
      return ok;
    }
    if (in_place) {
      in_place->data = nullptr;
      XDestroyImage(in_place);
    }
  }
  XImage* part = nullptr;
  if (reading_.attached) {
    part = XShmCreateImage(display_, visual_, static_cast<unsigned>(depth_), ZPixmap,
                           reading_.info.shmaddr, &reading_.info, static_cast<unsigned>(w),
                           static_cast<unsigned>(h));
    if (!part) return false;
    if (!XShmGetImage(display_, DefaultRootWindow(display_), part, x, y, AllPlanes)) {
      part->data = nullptr;  // the segment is not the image's to free
      XDestroyImage(part);
      return false;
    }
  } else {
    part = XGetImage(display_, DefaultRootWindow(display_), x, y, static_cast<unsigned>(w),
                     static_cast<unsigned>(h), AllPlanes, ZPixmap);
    if (!part) return false;
  }
  const bool ok = part->bits_per_pixel == 32;
  if (ok) {
    bands.rows(0, h, [&](int from, int to) {
      for (int r = from; r < to; ++r) {
        std::memcpy(dst + static_cast<std::size_t>(r) * dst_stride,
                    part->data + static_cast<std::ptrdiff_t>(r) * part->bytes_per_line, row);
      }
    });
  }
  if (reading_.attached) part->data = nullptr;  // the segment is not the image's to free
  XDestroyImage(part);
  return ok;
}

PointerShape read_cursor(Display* display) {
  PointerShape shape;
  XFixesCursorImage* cursor = XFixesGetCursorImage(display);
  if (!cursor) return shape;
  shape.width = cursor->width;
  shape.height = cursor->height;
  shape.xhot = cursor->xhot;
  shape.yhot = cursor->yhot;
  shape.pixels.resize(static_cast<std::size_t>(shape.width) * shape.height);
  // XFixes hands the pixels as longs; only their low 32 bits are the colour.
  for (std::size_t i = 0; i < shape.pixels.size(); ++i) {
    shape.pixels[i] = static_cast<uint32_t>(cursor->pixels[i]);
  }
  XFree(cursor);
  return shape;
}

}  // namespace nivra::platform::x11
