// The session bar on a private Xvfb with a window manager (openbox): at the top centre, kept
// above and on every workspace, and never taking the keys from the person's own window, neither
// when it opens nor when it is clicked.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <set>
#include <string>

#include "platform/gtk/tests/bar_fixture.h"
#include "platform/xserver/xvfb.h"

// clang-format off
#include <X11/Xatom.h>
#include <X11/Xlib.h>  // last: its macros clash with names above
// clang-format on

extern char** environ;

namespace nivra::platform::bar_test {
namespace {

constexpr int kScreenWidth = 1280, kScreenHeight = 800;

// A window of the person's own, on a connection of its own, that counts the keys it gets.
class PersonWindow {
 public:
  PersonWindow() : display_(XOpenDisplay(nullptr)) {
    if (!display_) return;
    window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 100, 200, 400, 300, 0, 0,
                                  WhitePixel(display_, DefaultScreen(display_)));
    XStoreName(display_, window_, "person");
    XSelectInput(display_, window_, KeyPressMask | FocusChangeMask);
    XMapWindow(display_, window_);
    XFlush(display_);
  }
  ~PersonWindow() {
    if (display_) XCloseDisplay(display_);
  }
  PersonWindow(const PersonWindow&) = delete;
  PersonWindow& operator=(const PersonWindow&) = delete;

  [[nodiscard]] bool ok() const { return display_ != nullptr; }
  [[nodiscard]] bool has_focus() {
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(display_, &focus, &revert);
    return focus == window_;
  }
  // The keys it got so far.
  int keys() {
    while (XPending(display_) > 0) {
      XEvent e{};
      XNextEvent(display_, &e);
      if (e.type == KeyPress) ++keys_;
    }
    return keys_;
  }
  Display* display() { return display_; }
  [[nodiscard]] Window id() const { return window_; }

 private:
  Display* display_;
  Window window_ = 0;
  int keys_ = 0;
};

// The managed window titled `title`, from the window manager's list.
Window window_titled(Display* d, const std::string& title) {
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  Window found = 0;
  if (XGetWindowProperty(d, DefaultRootWindow(d), XInternAtom(d, "_NET_CLIENT_LIST", False), 0,
                         1024, False, XA_WINDOW, &type, &format, &count, &after,
                         &data) == Success &&
      data) {
    auto* windows = reinterpret_cast<Window*>(data);
    for (unsigned long i = 0; i < count && !found; ++i) {
      char* name = nullptr;
      if (XFetchName(d, windows[i], &name) && name) {
        if (title == name) found = windows[i];
        XFree(name);
      }
    }
    XFree(data);
  }
  return found;
}

// The window's EWMH states; a window on every desktop counts as sticky, however the window
// manager says it.
std::set<std::string> wm_states(Display* d, Window w) {
  std::set<std::string> states;
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, w, XInternAtom(d, "_NET_WM_STATE", False), 0, 64, False, XA_ATOM, &type,
                         &format, &count, &after, &data) == Success &&
      data) {
    auto* atoms = reinterpret_cast<Atom*>(data);
    for (unsigned long i = 0; i < count; ++i) {
      if (char* name = XGetAtomName(d, atoms[i])) {
        states.insert(name);
        XFree(name);
      }
    }
    XFree(data);
  }
  data = nullptr;
  if (XGetWindowProperty(d, w, XInternAtom(d, "_NET_WM_DESKTOP", False), 0, 1, False, XA_CARDINAL,
                         &type, &format, &count, &after, &data) == Success &&
      data) {
    if (count == 1 && uint32_t(*reinterpret_cast<unsigned long*>(data)) == 0xFFFFFFFFu)
      states.insert("_NET_WM_STATE_STICKY");
    XFree(data);
  }
  return states;
}

TEST(SessionBarOnX11, SitsAtTheTopCentreAboveAndNeverTakesTheKeys) {
  xserver::Xvfb server(kScreenWidth, kScreenHeight, {});
  ASSERT_TRUE(server.error().empty()) << server.error();
  pid_t wm = 0;
  {
    std::string program = "openbox";
    char* argv[] = {program.data(), nullptr};
    ASSERT_EQ(::posix_spawnp(&wm, program.c_str(), nullptr, nullptr, argv, environ), 0);
  }
  struct Stop {
    pid_t pid;
    ~Stop() {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  } stop_wm{wm};

  Display* probe = XOpenDisplay(nullptr);
  ASSERT_TRUE(probe);
  const bool managing = wait_for([&] {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    XGetWindowProperty(probe, DefaultRootWindow(probe),
                       XInternAtom(probe, "_NET_SUPPORTING_WM_CHECK", False), 0, 1, False,
                       XA_WINDOW, &type, &format, &count, &after, &data);
    if (data) XFree(data);
    return count == 1;
  });
  XCloseDisplay(probe);
  ASSERT_TRUE(managing) << "openbox did not start";

  PersonWindow person;
  ASSERT_TRUE(person.ok());
  // The person works in it: the window manager activates it, as a click would.
  ASSERT_TRUE(wait_for([&] {
    if (person.has_focus()) return true;
    (void)run("xdotool windowactivate " + std::to_string(person.id()) + " 2>/dev/null");
    return false;
  })) << "the person's window never had the focus";

  run_shell("bar-x11", [&](Shell& shell, const std::atomic<bool>& shown) {
    build_bar(shell);
    ASSERT_TRUE(wait_for([&] { return shown.load(); })) << "the bar's page did not load";
    Display* d = person.display();
    Window bar = 0;
    ASSERT_TRUE(wait_for([&] { return (bar = window_titled(d, "Bar")) != 0; }));

    // Where the Part puts it, above the others and on every workspace.
    int x = -1, y = -1;
    EXPECT_TRUE(wait_for([&] {
      Window child = 0;
      XWindowAttributes a{};
      XGetWindowAttributes(d, bar, &a);
      XTranslateCoordinates(d, bar, DefaultRootWindow(d), 0, 0, &x, &y, &child);
      return x == (kScreenWidth - kWidth) / 2 && y == kTop && a.map_state == IsViewable;
    })) << "the bar is at "
        << x << "," << y;
    std::set<std::string> states;
    EXPECT_TRUE(wait_for(
        [&] {
          states = wm_states(d, bar);
          return states.count("_NET_WM_STATE_ABOVE") && states.count("_NET_WM_STATE_STICKY");
        },
        5s))
        << run("xprop -id " + std::to_string(bar) + " _NET_WM_STATE _NET_WM_DESKTOP");

    // The person's window kept the focus, and the keys typed after the bar opened reach it.
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(person.has_focus()) << "the bar took the focus when it opened";
    int before = person.keys();
    (void)run("xdotool key q");
    EXPECT_TRUE(wait_for([&] { return person.keys() > before; }, 5s));

    // A click on the bar leaves the keys where they were.
    (void)run("xdotool mousemove " + std::to_string(x + 20) + " " + std::to_string(y + 20) +
              " click 1");
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(person.has_focus()) << "a click on the bar took the focus";
    before = person.keys();
    (void)run("xdotool key w");
    EXPECT_TRUE(wait_for([&] { return person.keys() > before; }, 5s));
  });
}

}  // namespace
}  // namespace nivra::platform::bar_test
