#include <X11/Xlib.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <string_view>

#include "platform/desktop.h"
#include "platform/permissions.h"
#include "platform/x11/x11.h"

namespace nivra::platform::x11 {
namespace {

// Errors on our own connections are expected now and then (a monitor that went away) and
// must not end the process; errors on anyone else's connection go to their handler.
// Xlib calls the handlers below with its own locks held, so no Xlib call is ever made while
// this lock is held: the two orders would deadlock when several connections break at once.
std::mutex connections_mutex;
// Never destroyed: connections held by objects that live until exit are closed after the
// function-local statics of this file would be gone.
// Counted: a closed connection's address may be handed to a new one before the close has
// forgotten the old one.
std::map<Display*, int>& our_connections() {
  static auto* map = new std::map<Display*, int>;
  return *map;
}
std::set<Display*>& broken_connections() {
  static auto* set = new std::set<Display*>;
  return *set;
}
XErrorHandler previous_handler = nullptr;
XIOErrorHandler previous_io_handler = nullptr;

// A connection of ours whose server went away: it is marked broken instead of ending the
// process, and its owner opens a new one.
void on_io_exit(Display* display, void*) {
  std::lock_guard lock(connections_mutex);
  broken_connections().insert(display);
}

// The close of a connection marks nothing: its address may already belong to a new one.
void on_io_exit_closing(Display*, void*) {}

int on_io_error(Display* display) {
  {
    std::lock_guard lock(connections_mutex);
    if (our_connections().count(display)) return 0;
  }
  return previous_io_handler ? previous_io_handler(display) : 0;
}

int on_x_error(Display* display, XErrorEvent* event) {
  {
    std::lock_guard lock(connections_mutex);
    if (our_connections().count(display)) return 0;
  }
  return previous_handler ? previous_handler(display, event) : 0;
}

void init_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    XInitThreads();
    previous_handler = XSetErrorHandler(on_x_error);
    previous_io_handler = XSetIOErrorHandler(on_io_error);
  });
}

// libXext keeps the generic-event extension's process-wide list of connections only while a
// connection uses it (every connection that asks for RandR does), and frees the list when the
// last of them closes, without any lock: a connection set up on another thread at that moment
// writes into the freed list and corrupts the heap. One connection that uses it is therefore
// held open, untouched, for the life of the process, so that the list is never freed. It is
// made before the caller's connection asks for any extension, and one at a time, so that no
// two threads make the first list.
void hold_extension_list() {
  static std::mutex mutex;
  static Display* held = nullptr;  // never closed, never used
  std::lock_guard lock(mutex);
  if (held) return;
  held = XOpenDisplay(nullptr);
  if (!held) return;
  // Ours: a server that goes away while it is set up must not end the process.
  {
    std::lock_guard connections_lock(connections_mutex);
    ++our_connections()[held];
  }
  XSetIOErrorExitHandler(held, on_io_exit, nullptr);
  int event = 0, error = 0;
  XRRQueryExtension(held, &event, &error);
}

}  // namespace

void DisplayCloser::operator()(Display* display) const {
  if (!display) return;
  // Stays one of ours while it closes, so that the errors of closing a broken connection
  // stay quiet; its broken mark goes before the memory does.
  {
    std::lock_guard lock(connections_mutex);
    broken_connections().erase(display);
  }
  XSetIOErrorExitHandler(display, on_io_exit_closing, nullptr);
  XCloseDisplay(display);
  std::lock_guard lock(connections_mutex);
  auto it = our_connections().find(display);
  if (it != our_connections().end() && --it->second == 0) our_connections().erase(it);
}

Opened open_display(unsigned needed) {
  init_once();
  const char* name = std::getenv("DISPLAY");
  Display* raw = XOpenDisplay(nullptr);
  if (!raw) {
    return {nullptr, temporary_error(std::string("the X display ") +
                                     (name && *name ? name : "(DISPLAY is not set)") +
                                     " could not be opened")};
  }
  {
    std::lock_guard lock(connections_mutex);
    ++our_connections()[raw];
  }
  XSetIOErrorExitHandler(raw, on_io_exit, nullptr);
  DisplayPtr display(raw);
  hold_extension_list();
  std::string missing;
  auto add = [&](const char* what) {
    if (!missing.empty()) missing += ", ";
    missing += what;
  };
  int a = 0, b = 0, c = 0;
  if ((needed & kShm) && !XShmQueryExtension(raw)) add("MIT-SHM");
  if ((needed & kRandr)) {
    int major = 0, minor = 0;
    if (!XRRQueryExtension(raw, &a, &b) || !XRRQueryVersion(raw, &major, &minor) ||
        major * 100 + minor < 105) {
      add("RANDR 1.5");
    }
  }
  if ((needed & kXtest) && !XTestQueryExtension(raw, &a, &b, &c, &c)) add("XTEST");
  if ((needed & kXfixes) && !XFixesQueryExtension(raw, &a, &b)) add("XFIXES");
  if (!missing.empty()) {
    return {nullptr, permanent_error("the X server lacks the extensions " + missing)};
  }
  return {std::move(display), {}};
}

bool broken(Display* display) {
  std::lock_guard lock(connections_mutex);
  return broken_connections().count(display) != 0;
}

std::vector<Monitor> monitors(Display* display) {
  std::vector<Monitor> out;
  Window root = DefaultRootWindow(display);
  int count = 0;
  // XRRGetMonitors does not make the server probe its outputs again (which would drop
  // monitors set up by hand); the resources call would.
  XRRMonitorInfo* list = XRRGetMonitors(display, root, True, &count);
  for (int i = 0; i < count; ++i) {
    out.push_back(Monitor{static_cast<uint32_t>(list[i].name), list[i].x, list[i].y, list[i].width,
                          list[i].height});
  }
  if (list) XRRFreeMonitors(list);
  if (out.empty()) {
    // The screen's size as it is now, not as it was when the connection opened.
    Window root_back = 0;
    int x = 0, y = 0;
    unsigned width = 0, height = 0, border = 0, depth = 0;
    if (XGetGeometry(display, root, &root_back, &x, &y, &width, &height, &border, &depth)) {
      out.push_back(Monitor{1, 0, 0, static_cast<int>(width), static_cast<int>(height)});
    }
  }
  return out;
}

}  // namespace nivra::platform::x11

namespace nivra::platform::x11 {

std::optional<Error> screen_capture_missing() {
  auto opened = open_display(kCapture);
  if (!opened.display) return opened.error;
  return std::nullopt;
}

std::optional<Error> input_missing() {
  auto opened = open_display(kXtest);
  if (!opened.display) return opened.error;
  return std::nullopt;
}

}  // namespace nivra::platform::x11
