// The shell's windows as an X server shows them, for the window shell's tests on an X display.
// Include it last: Xlib's macros clash with names in other headers.
#pragma once

#include <X11/Xlib.h>

#include <optional>
#include <string>

namespace nivra::platform::shell_test {

struct ShownWindow {
  Window id = 0;
  XWindowAttributes attributes{};
};

// The first top-level window titled `title` that is shown on the display `d`.
inline std::optional<ShownWindow> shown_window(Display* d, const std::string& title) {
  Window root = 0, parent = 0, *children = nullptr;
  unsigned count = 0;
  std::optional<ShownWindow> found;
  if (!XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &count)) return found;
  for (unsigned i = 0; i < count && !found; ++i) {
    char* name = nullptr;
    if (!XFetchName(d, children[i], &name) || !name) continue;
    const bool match = title == name;
    XFree(name);
    XWindowAttributes a{};
    if (match && XGetWindowAttributes(d, children[i], &a) && a.map_state == IsViewable)
      found = ShownWindow{children[i], a};
  }
  if (children) XFree(children);
  return found;
}

}  // namespace nivra::platform::shell_test
