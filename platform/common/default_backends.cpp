// X11 for screens, events, power and the clipboard, libx264 for compression; on a Wayland
// desktop the Wayland events, clipboard and keep-awake, and wlr-screencopy capture where
// offered.
#include "platform/common/default_backends.h"

#include "platform/desktop.h"
#include "platform/wayland/wayland.h"
#include "platform/x11/x11.h"
#include "platform/x264/x264.h"

namespace nivra::platform::default_backends {

std::shared_ptr<ScreenCapturePlatform> make_screen_capture() {
  // A Wayland desktop without wlr-screencopy keeps the X11 backend, which says why it cannot
  // capture there.
  if (desktop_kind() == DesktopKind::Wayland && !wayland::screencopy_missing()) {
    return wayland::make_screen_capture();
  }
  return x11::make_screen_capture();
}

std::shared_ptr<VideoCompression> make_video_compression() {
  return x264::make_video_compression();
}

std::shared_ptr<EventPoster> make_event_poster() {
  return desktop_kind() == DesktopKind::Wayland ? wayland::make_event_poster()
                                                : x11::make_event_poster();
}

std::shared_ptr<PowerManager> make_power_manager() {
  return desktop_kind() == DesktopKind::Wayland ? wayland::make_power_manager()
                                                : x11::make_power_manager();
}

std::shared_ptr<Clipboard> make_clipboard() {
  return desktop_kind() == DesktopKind::Wayland ? wayland::make_clipboard() : x11::make_clipboard();
}

}  // namespace nivra::platform::default_backends
