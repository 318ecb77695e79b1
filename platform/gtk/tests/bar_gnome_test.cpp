// The session bar on a private headless GNOME (mutter, with XWayland): it opens without taking
// the focus from the person's window (wev), at the top centre and kept above.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/gtk/tests/bar_fixture.h"
#include "platform/wlserver/sway.h"

// clang-format off
#include <X11/Xatom.h>
#include "platform/gtk/tests/x_windows.h"  // last: Xlib's macros clash with names above
// clang-format on

namespace nivra::platform::bar_test {
namespace {

namespace fs = std::filesystem;

constexpr int kScreenWidth = 1280, kScreenHeight = 800;
constexpr const char* kWaylandName = "nivra-bar";

// mutter with one virtual monitor and XWayland, on a session bus and in a runtime folder of its
// own. While it runs the environment points at it; it is put back, and what was started is
// stopped by its process id, when it goes.
class HeadlessGnome {
 public:
  HeadlessGnome() {
    char pattern[] = "/tmp/nivra-gnome-bar-XXXXXX";
    if (!::mkdtemp(pattern)) {
      error_ = "no temporary folder";
      return;
    }
    dir_ = pattern;
    const fs::path run = fs::path(dir_) / "run";
    fs::create_directories(run);
    fs::permissions(run, fs::perms::owner_all);
    fs::create_directories(fs::path(dir_) / "home");
    set_env("XDG_RUNTIME_DIR", run.string());
    set_env("HOME", dir_ + "/home");
    set_env("XDG_CONFIG_HOME", dir_ + "/home/.config");
    set_env("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (run / "bus").string());
    set_env("XDG_CURRENT_DESKTOP", "GNOME");
    set_env("XDG_SESSION_TYPE", "wayland");
    set_env("GSETTINGS_BACKEND", "memory");
    unset_env("GDK_BACKEND");
    unset_env("DISPLAY");
    unset_env("WAYLAND_DISPLAY");
    start({"dbus-daemon", "--session", "--nofork", "--address=unix:path=" + (run / "bus").string()},
          "dbus.log");
    if (!wait_for([&] {
          std::error_code ec;
          return fs::exists(run / "bus", ec);
        })) {
      error_ = "the session bus did not start";
      return;
    }
    start({"mutter", "--headless", "--wayland", "--virtual-monitor",
           std::to_string(kScreenWidth) + "x" + std::to_string(kScreenHeight),
           std::string("--wayland-display=") + kWaylandName},
          "mutter.log");
    std::string display, auth;
    const bool up = wait_for([&] {
      std::ifstream log(dir_ + "/mutter.log");
      std::stringstream text;
      text << log.rdbuf();
      const std::string all = text.str();
      const std::string mark = "Using public X11 display ";
      const auto at = all.find(mark);
      std::error_code ec;
      if (at == std::string::npos || !fs::exists(run / kWaylandName, ec)) return false;
      const auto from = at + mark.size();
      display = all.substr(from, all.find_first_of(", \n", from) - from);
      if (display.size() < 2 || display[0] != ':') return false;
      for (const auto& e : fs::directory_iterator(run, ec)) {
        if (e.path().filename().string().rfind(".mutter-Xwaylandauth.", 0) == 0)
          auth = e.path().string();
      }
      return !auth.empty() && fs::exists("/tmp/.X11-unix/X" + display.substr(1), ec);
    });
    if (!up) {
      std::ifstream log(dir_ + "/mutter.log");
      std::stringstream text;
      text << log.rdbuf();
      error_ = "mutter did not start with XWayland:\n" + text.str();
      return;
    }
    set_env("WAYLAND_DISPLAY", kWaylandName);
    set_env("DISPLAY", display);
    set_env("XAUTHORITY", auth);
  }

  ~HeadlessGnome() {
    for (auto it = started_.rbegin(); it != started_.rend(); ++it) {
      ::kill(*it, SIGTERM);
      int status = 0;
      bool gone = false;
      for (int i = 0; i < 500 && !gone; ++i) {
        gone = ::waitpid(*it, &status, WNOHANG) == *it;
        if (!gone) std::this_thread::sleep_for(10ms);
      }
      if (!gone) {
        ::kill(*it, SIGKILL);
        ::waitpid(*it, &status, 0);
      }
    }
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second)
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      else
        ::unsetenv(it->first.c_str());
    }
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }
  HeadlessGnome(const HeadlessGnome&) = delete;
  HeadlessGnome& operator=(const HeadlessGnome&) = delete;

  [[nodiscard]] const std::string& error() const { return error_; }

 private:
  void save(const char* name) {
    const char* old = std::getenv(name);
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
  }
  void set_env(const char* name, const std::string& value) {
    save(name);
    ::setenv(name, value.c_str(), 1);
  }
  void unset_env(const char* name) {
    save(name);
    ::unsetenv(name);
  }
  void start(const std::vector<std::string>& argv, const std::string& log) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const std::string path = dir_ + "/" + log;
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      const int out = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      const int null = ::open("/dev/null", O_RDONLY);
      ::dup2(null, 0);
      ::dup2(out, 1);
      ::dup2(out, 2);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    if (pid > 0) started_.push_back(pid);
  }

  std::string error_;
  std::string dir_;
  std::vector<pid_t> started_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Whether wev's window was active (focused) at its last configure, as wev prints it: the
// states follow the configure line on a line of their own.
bool wev_active(const std::vector<std::string>& lines) {
  for (size_t i = lines.size(); i-- > 0;) {
    if (lines[i].find("xdg_toplevel] configure") == std::string::npos) continue;
    return i + 1 < lines.size() && lines[i + 1].find("activated") != std::string::npos &&
           lines[i + 1].find("configure") == std::string::npos;
  }
  return false;
}

bool above(Display* d, Window w) {
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  bool found = false;
  const Atom wanted = XInternAtom(d, "_NET_WM_STATE_ABOVE", False);
  if (XGetWindowProperty(d, w, XInternAtom(d, "_NET_WM_STATE", False), 0, 64, False, XA_ATOM, &type,
                         &format, &count, &after, &data) == Success &&
      data) {
    for (unsigned long i = 0; i < count; ++i)
      found = found || reinterpret_cast<Atom*>(data)[i] == wanted;
    XFree(data);
  }
  return found;
}

// mutter's XWayland takes the first X display number that has neither a lock file nor an
// abstract socket, which an Xvfb of another test that is starting at the same moment may not
// have yet; the two would then share a number. So the test runs again in a mount and network
// namespace of its own, where /tmp (the lock files and sockets) and the abstract sockets are
// private, and only there starts the desktop.
bool in_own_namespace() { return std::getenv("NIVRA_OWN_NAMESPACE") != nullptr; }

int run_in_own_namespace() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter = std::string(info->test_suite_name()) + "." + info->name();
  std::error_code ec;
  const std::string self = fs::read_symlink("/proc/self/exe", ec).string();
  const std::string command =
      "NIVRA_OWN_NAMESPACE=1 unshare --mount --net --propagation private sh -c "
      "'mount -t tmpfs tmpfs /tmp && mkdir -m 1777 /tmp/.X11-unix && exec \"$0\" "
      "--gtest_filter=\"$1\"' '" +
      self + "' '" + filter + "'";
  return std::system(command.c_str());
}

TEST(SessionBarOnGnome, OpensAboveWithoutTakingTheFocusFromThePersonsWindow) {
  if (!in_own_namespace()) {
    ASSERT_EQ(run_in_own_namespace(), 0) << "the test failed in its own namespace (above)";
    return;
  }
  HeadlessGnome gnome;
  ASSERT_TRUE(gnome.error().empty()) << gnome.error();

  wlserver::Program wev({"stdbuf", "-oL", "wev"});
  ASSERT_TRUE(wev.wait_for(wev_active, 30s)) << "wev was never the active window";

  run_shell("bar-gnome", [&](Shell& shell, const std::atomic<bool>& shown) {
    build_bar(shell);
    ASSERT_TRUE(wait_for([&] { return shown.load(); })) << "the bar's page did not load";
    Display* d = XOpenDisplay(nullptr);
    ASSERT_TRUE(d) << "no XWayland";
    std::optional<shell_test::ShownWindow> bar;
    const bool placed = wait_for([&] {
      bar = shell_test::shown_window(d, "Bar");
      return bar && bar->attributes.x == (kScreenWidth - kWidth) / 2 && bar->attributes.y == kTop;
    });
    EXPECT_TRUE(placed) << (bar ? "the bar is at " + std::to_string(bar->attributes.x) + "," +
                                      std::to_string(bar->attributes.y)
                                : std::string("no bar on the X display"));
    if (bar) {
      EXPECT_TRUE(wait_for([&] { return above(d, bar->id); }, 5s)) << "the bar is not above";
    }
    XCloseDisplay(d);

    // The person's window stays the active one.
    std::this_thread::sleep_for(1500ms);
    EXPECT_TRUE(wev_active(wev.lines())) << "the bar took the focus when it opened";
  });
}

}  // namespace
}  // namespace nivra::platform::bar_test
