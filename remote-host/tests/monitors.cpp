#include "remote-host/tests/monitors.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

namespace nivra::remote_host::testing {

bool set_monitor(const std::string& display, const char* name, int x, int width, int height) {
  Display* d = XOpenDisplay(display.c_str());
  if (d == nullptr) return false;
  const Window root = DefaultRootWindow(d);
  const Atom atom = XInternAtom(d, name, False);
  // Only a monitor that is there can be removed (else the server answers with an error).
  int count = 0;
  XRRMonitorInfo* list = XRRGetMonitors(d, root, False, &count);
  for (int i = 0; i < count; ++i)
    if (list[i].name == atom) XRRDeleteMonitor(d, root, atom);
  if (list) XRRFreeMonitors(list);
  if (width > 0) {
    XRRMonitorInfo* m = XRRAllocateMonitor(d, 0);
    m->name = atom;
    m->x = x;
    m->width = width;
    m->height = height;
    m->mwidth = width / 4;
    m->mheight = height / 4;
    XRRSetMonitor(d, root, m);
    XFree(m);
  }
  XSync(d, False);
  XCloseDisplay(d);
  return true;
}

}  // namespace nivra::remote_host::testing
