#include "platform/xserver/xvfb.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace nivra::platform::xserver {

Xvfb::Xvfb(int width, int height, const std::vector<MonitorSpec>& monitors,
           const std::vector<std::string>& options) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    error_ = "pipe failed";
    return;
  }
  std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
  std::vector<std::string> args = {"Xvfb", "-displayfd", "3",   "-screen", "0",
                                   screen, "-nolisten",  "tcp", "-noreset"};
  args.insert(args.end(), options.begin(), options.end());
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);  // no server left behind if the test dies
    dup2(fds[1], 3);                   // dup2 clears close-on-exec on the copy
    int null = open("/dev/null", O_WRONLY);
    if (null >= 0) {
      dup2(null, 1);
      dup2(null, 2);
    }
    execvp("Xvfb", argv.data());
    _exit(127);
  }
  close(fds[1]);
  if (pid_ < 0) {
    close(fds[0]);
    error_ = "fork failed";
    return;
  }
  // Xvfb writes its display number once it accepts connections.
  std::string number;
  pollfd pfd{fds[0], POLLIN, 0};
  while (poll(&pfd, 1, 10000) > 0) {
    char c;
    if (read(fds[0], &c, 1) != 1 || c == '\n') break;
    number += c;
  }
  close(fds[0]);
  if (number.empty()) {
    error_ = "Xvfb did not start";
    return;
  }
  display_ = ":" + number;
  if (const char* old = std::getenv("DISPLAY")) {
    had_display_ = true;
    previous_display_ = old;
  }
  setenv("DISPLAY", display_.c_str(), 1);

  Display* d = XOpenDisplay(display_.c_str());
  if (!d) {
    error_ = "cannot open " + display_;
    return;
  }
  Window root = DefaultRootWindow(d);
  if (!monitors.empty()) {
    // The current resources, not a new probe: a probe would drop the monitors set here.
    XRRScreenResources* res = XRRGetScreenResourcesCurrent(d, root);
    for (std::size_t i = 0; i < monitors.size(); ++i) {
      const auto& spec = monitors[i];
      bool with_output = i == 0 && res && res->noutput > 0;
      XRRMonitorInfo* m = XRRAllocateMonitor(d, with_output ? 1 : 0);
      m->name = XInternAtom(d, spec.name.c_str(), False);
      m->x = spec.x;
      m->y = spec.y;
      m->width = spec.width;
      m->height = spec.height;
      m->mwidth = spec.width * 254 / 960;
      m->mheight = spec.height * 254 / 960;
      if (with_output) m->outputs[0] = res->outputs[0];
      XRRSetMonitor(d, root, m);
      XFree(m);
      ids_.push_back(static_cast<uint32_t>(XInternAtom(d, spec.name.c_str(), False)));
    }
    if (res) XRRFreeScreenResources(res);
    XSync(d, False);
  }
  XCloseDisplay(d);
}

Xvfb::~Xvfb() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  if (had_display_) {
    setenv("DISPLAY", previous_display_.c_str(), 1);
  } else {
    unsetenv("DISPLAY");
  }
}

bool set_monitor(const std::string& display, const MonitorSpec& spec) {
  Display* d = XOpenDisplay(display.c_str());
  if (d == nullptr) return false;
  const Window root = DefaultRootWindow(d);
  const Atom atom = XInternAtom(d, spec.name.c_str(), False);
  // Only a monitor that is there can be removed (else the server answers with an error).
  int count = 0;
  XRRMonitorInfo* list = XRRGetMonitors(d, root, False, &count);
  for (int i = 0; i < count; ++i)
    if (list[i].name == atom) XRRDeleteMonitor(d, root, atom);
  if (list) XRRFreeMonitors(list);
  if (spec.width > 0) {
    XRRMonitorInfo* m = XRRAllocateMonitor(d, 0);
    m->name = atom;
    m->x = spec.x;
    m->y = spec.y;
    m->width = spec.width;
    m->height = spec.height;
    m->mwidth = spec.width / 4;
    m->mheight = spec.height / 4;
    XRRSetMonitor(d, root, m);
    XFree(m);
  }
  XSync(d, False);
  XCloseDisplay(d);
  return true;
}

}  // namespace nivra::platform::xserver
