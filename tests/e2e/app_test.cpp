// The real application under Xvfb with the real page, driven through WebKitWebDriver, against
// the local meeting point and the browser viewer: consent, a running session with frames,
// input and chat both ways, and every way in which a session ends.
#include <gtest/gtest.h>
#include <linux/kcmp.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/encoding.h"
#include "platform/xserver/xvfb.h"
#include "tests/e2e/app_session.h"

// Last: Xlib's macros (None, Status, ...) would clash with the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

extern char** environ;

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

using nivra::e2e::eventually;

std::string run(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

// The visible top-level windows titled "Nivra Remote".
std::vector<std::string> app_windows() {
  std::vector<std::string> ids;
  std::string out = run("xdotool search --onlyvisible --name '^Nivra Remote$' 2>/dev/null");
  size_t start = 0;
  for (size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1)
    if (nl > start) ids.push_back(out.substr(start, nl - start));
  return ids;
}

// The process behind the visible main window; 0 when there is none.
pid_t main_window_pid() {
  auto windows = app_windows();
  if (windows.size() != 1) return 0;
  return pid_t(std::atoi(run("xdotool getwindowpid " + windows[0]).c_str()));
}

// The connections and pipes of a process beyond standard input, output and error
// ("socket:[123]", "pipe:[456]").
std::set<std::string> open_files(pid_t pid) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    if (std::atoi(e.path().filename().c_str()) < 3) continue;
    auto target = std::filesystem::read_symlink(e.path(), ec).string();
    if (!ec && (target.rfind("socket:", 0) == 0 || target.rfind("pipe:", 0) == 0))
      out.insert(target);
  }
  return out;
}

// Copies, in this process, of the open files behind the descriptors (3 and up) of a process
// that are neither connections nor pipes: eventfds, pidfds, shared memory, files. (A copy of
// a connection or pipe would keep its other end from seeing the process close it.) `refused`
// says why there are none where the system gives no copies (pidfd_getfd).
struct FileCopies {
  std::vector<int> fds;
  std::string refused;

  explicit FileCopies(pid_t pid) {
    const int pidfd = int(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) {
      refused = std::string("pidfd_open: ") + std::strerror(errno);
      return;
    }
    std::error_code ec;
    for (const auto& e :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
      const int fd = std::atoi(e.path().filename().c_str());
      const auto target = std::filesystem::read_symlink(e.path(), ec).string();
      if (fd < 3 || ec || target.rfind("socket:", 0) == 0 || target.rfind("pipe:", 0) == 0)
        continue;
      const int copy = int(::syscall(SYS_pidfd_getfd, pidfd, fd, 0));
      if (copy >= 0) {
        fds.push_back(copy);
      } else if (errno != EBADF) {  // EBADF: closed meanwhile
        refused = std::string("pidfd_getfd: ") + std::strerror(errno);
        break;
      }
    }
    ::close(pidfd);
  }
  ~FileCopies() {
    for (int fd : fds) ::close(fd);
  }
  FileCopies(const FileCopies&) = delete;
  FileCopies& operator=(const FileCopies&) = delete;

  // The descriptors (3 and up) of process `pid` that stand for one of these open files, as
  // "N -> target"; sets `refused` where the system does not compare (kcmp).
  std::vector<std::string> held_by(pid_t pid) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
      const int fd = std::atoi(e.path().filename().c_str());
      if (fd < 3) continue;
      for (int copy : fds) {
        const long same = ::syscall(SYS_kcmp, ::getpid(), pid, KCMP_FILE, copy, fd);
        if (same < 0 && errno != EBADF) {
          refused = std::string("kcmp: ") + std::strerror(errno);
          return out;
        }
        if (same == 0) {
          out.push_back(std::to_string(fd) + " -> " +
                        std::filesystem::read_symlink(e.path(), ec).string());
        }
      }
    }
    return out;
  }
};

// The children of `parent` as "pid state command" lines.
std::vector<std::string> children_of(pid_t parent) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    std::ifstream stat(e.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
    if (ppid == parent)
      out.push_back(e.path().filename().string() + " " + state + " " +
                    line.substr(line.find('(') + 1, close - line.find('(') - 1));
  }
  return out;
}

// How many colours the window shows: a blank window has one or two, the page many.
size_t window_colours(const std::string& window) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return 0;
  std::set<unsigned long> colours;
  XWindowAttributes attrs{};
  const Window w = Window(std::strtoul(window.c_str(), nullptr, 10));
  if (XGetWindowAttributes(display, w, &attrs) && attrs.map_state == IsViewable) {
    if (XImage* image = XGetImage(display, w, 0, 0, unsigned(attrs.width), unsigned(attrs.height),
                                  AllPlanes, ZPixmap)) {
      for (int y = 0; y < image->height; y += 2)
        for (int x = 0; x < image->width; x += 2) colours.insert(XGetPixel(image, x, y));
      XDestroyImage(image);
    }
  }
  XCloseDisplay(display);
  return colours.size();
}

// The screen of the X server in DISPLAY within the rectangle that holds all of `windows`.
std::optional<nivra::e2e::Picture> screen_around(const std::vector<std::string>& windows,
                                                 std::string& why) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    why = "the X display cannot be opened";
    return std::nullopt;
  }
  const Window root = DefaultRootWindow(display);
  const int screen_w = DisplayWidth(display, DefaultScreen(display));
  const int screen_h = DisplayHeight(display, DefaultScreen(display));
  int left = screen_w, top = screen_h, right = 0, bottom = 0;
  for (const auto& id : windows) {
    const Window w = Window(std::strtoul(id.c_str(), nullptr, 10));
    XWindowAttributes attrs{};
    int x = 0, y = 0;
    Window child = 0;
    if (!XGetWindowAttributes(display, w, &attrs) ||
        !XTranslateCoordinates(display, w, root, 0, 0, &x, &y, &child)) {
      continue;
    }
    left = std::min(left, std::max(x, 0));
    top = std::min(top, std::max(y, 0));
    right = std::max(right, std::min(x + attrs.width, screen_w));
    bottom = std::max(bottom, std::min(y + attrs.height, screen_h));
  }
  std::optional<nivra::e2e::Picture> out;
  XImage* image = right > left && bottom > top
                      ? XGetImage(display, root, left, top, unsigned(right - left),
                                  unsigned(bottom - top), AllPlanes, ZPixmap)
                      : nullptr;
  if (image) {
    nivra::e2e::Picture p;
    p.width = image->width;
    p.height = image->height;
    p.rgb.reserve(size_t(p.width) * size_t(p.height) * 3);
    for (int y = 0; y < p.height; ++y) {
      for (int x = 0; x < p.width; ++x) {
        const unsigned long pixel = XGetPixel(image, x, y);
        p.rgb.push_back(uint8_t(pixel >> 16));
        p.rgb.push_back(uint8_t(pixel >> 8));
        p.rgb.push_back(uint8_t(pixel));
      }
    }
    XDestroyImage(image);
    out = std::move(p);
  } else {
    why = windows.empty() ? "no window of the application is shown" : "the screen cannot be read";
  }
  XCloseDisplay(display);
  return out;
}

// The application under a private X server, one for each test.
class AppE2E : public nivra::e2e::AppSessionE2e {
 protected:
  AppE2E() : AppSessionE2e("x11") {}

  std::optional<nivra::e2e::Picture> app_windows_picture(std::string& why) override {
    return screen_around(app_windows(), why);
  }

  void SetUp() override {
    xvfb_ = std::make_unique<nivra::platform::xserver::Xvfb>(
        1280, 800, std::vector<nivra::platform::xserver::MonitorSpec>{});
    ASSERT_TRUE(xvfb_->error().empty()) << xvfb_->error();
    AppSessionE2e::SetUp();
  }

  std::unique_ptr<nivra::platform::xserver::Xvfb> xvfb_;
};

TEST_F(AppE2E, ConsentSessionChatAndEndFromThePage) {
  save_screenshot("main");
  auto& v = viewer("Ann Helper", "s-1");
  ASSERT_TRUE(consent_shows("Ann Helper"));
  save_screenshot("consent");
  ASSERT_TRUE(click_button("Allow control"));
  ASSERT_TRUE(v.next_of("answered", 30s));
  ASSERT_TRUE(v.next_of("open", 30s));

  // The session bar opens beside the main window.
  EXPECT_TRUE(eventually([] { return app_windows().size() == 2; }));
  auto mode = next_host_message(v, "mode");
  ASSERT_TRUE(mode);
  EXPECT_EQ((*mode)["control"], true);

  // The viewer sees frames. The capture sends a still screen once, so the desktop behind the
  // windows changes colour while the viewer counts.
  std::atomic<bool> counting{true};
  std::thread painter([&counting] {
    for (int i = 0; counting.load(); ++i) {
      run(i % 2 ? "xsetroot -solid '#204060'" : "xsetroot -solid '#604020'");
      std::this_thread::sleep_for(200ms);
    }
  });
  const bool asked = v.send({{"type", "wait-frames"}, {"count", 5}, {"timeoutMs", 20000}});
  auto stats = asked ? v.next_of("stats", 30s) : std::nullopt;
  counting.store(false);
  painter.join();
  ASSERT_TRUE(asked);
  ASSERT_TRUE(stats);
  EXPECT_GE((*stats).value("framesDecoded", 0), 5);

  // Input arrives: the pointer goes where the viewer puts it.
  run("xdotool mousemove 3 3");
  ASSERT_TRUE(v.send({{"type", "send"}, {"text", R"({"t":"move","x":0.5,"y":0.5,"m":0})"}}));
  EXPECT_TRUE(eventually([] {
    return run("xdotool getmouselocation").rfind("x:640 y:400", 0) == 0;
  })) << run("xdotool getmouselocation");

  // Chat both ways.
  ASSERT_TRUE(
      v.send({{"type", "send"}, {"text", R"({"t":"chat","text":"hello from the helper"})"}}));
  EXPECT_TRUE(
      eventually([&] { return page_text().find("hello from the helper") != std::string::npos; }));
  auto typed = driver_.script(
      "const box = document.querySelector('textarea, input[type=text]');"
      "if (!box) return false;"
      "box.focus(); box.value = 'thanks from here';"
      "box.dispatchEvent(new Event('input', {bubbles: true})); return true;");
  ASSERT_EQ(typed, true) << page_text();
  ASSERT_TRUE(click_button("Send"));
  auto chat = next_host_message(v, "chat");
  ASSERT_TRUE(chat);
  EXPECT_EQ((*chat)["text"], "thanks from here");
  save_screenshot("session");

  // End from the page: the viewer is told why, the session bar closes.
  ASSERT_TRUE(click_button("End session"));
  auto bye = next_host_message(v, "bye");
  ASSERT_TRUE(bye);
  EXPECT_EQ((*bye)["reason"], "the person at the other computer ended the session");
  EXPECT_TRUE(eventually([] { return app_windows().size() == 1; }));
  // About 300 ms after the bye the connection is closed: the viewer sees its side go.
  auto gone = [](const json& m) {
    auto type = m.value("type", "");
    auto state = m.value("state", "");
    return type == "closed" || state == "closed" || state == "disconnected" || state == "failed";
  };
  bool seen = std::any_of(v.skipped.begin(), v.skipped.end(), gone);
  for (auto end = std::chrono::steady_clock::now() + 20s;
       !seen && std::chrono::steady_clock::now() < end;) {
    auto m = v.next(1s);
    if (m) seen = gone(*m);
  }
  EXPECT_TRUE(seen);
}

TEST_F(AppE2E, DeclineRefusesAndASecondRequestDuringASessionIsTurnedAway) {
  // An offer that asks for unattended access is refused at once and never shown.
  auto& unattended = viewer("Unattended Helper", "s-u", {"--unattended=secret"});
  auto off = unattended.next_of("refused", 30s);
  ASSERT_TRUE(off);
  EXPECT_EQ((*off)["code"], "off");
  EXPECT_EQ((*off)["reason"], "this computer only accepts sessions that the person at it accepts");
  EXPECT_EQ(driver_.script("return document.querySelector('.consent') === null"), true);

  auto& first = viewer("First Helper", "s-d");
  ASSERT_TRUE(consent_shows("First Helper"));
  ASSERT_TRUE(click_button("Decline"));
  auto refused = first.next_of("refused", 30s);
  ASSERT_TRUE(refused);
  EXPECT_EQ((*refused)["reason"], "declined by the person at the computer");
  EXPECT_EQ((*refused)["code"], "");

  auto& second = connect_with_control("Second Helper");
  auto& third = viewer("Third Helper", "s-t");
  // A request during the session still reaches the page; accepting it is refused.
  ASSERT_TRUE(consent_shows("Third Helper"));
  ASSERT_TRUE(click_button("Allow control"));
  auto busy = third.next_of("refused", 30s);
  ASSERT_TRUE(busy);
  EXPECT_EQ((*busy)["reason"], "this computer is already in a session");

  // The viewer ends the session by closing its side.
  ASSERT_TRUE(second.send({{"type", "close-peer"}}));
  EXPECT_TRUE(eventually([] { return app_windows().size() == 1; }));
}

TEST_F(AppE2E, ClosingMainDuringASessionSaysGoodbyeAndExitsSoonAfter) {
  auto windows = app_windows();
  ASSERT_EQ(windows.size(), 1u);
  std::string pid_text = run("xdotool getwindowpid " + windows[0]);
  pid_t pid = pid_t(std::atoi(pid_text.c_str()));
  ASSERT_GT(pid, 0);
  auto& v = connect_with_control("Closing Helper");
  ASSERT_TRUE(eventually([] { return app_windows().size() == 2; }));

  // The window's own close button, in the overlay at the top left.
  run("xdotool mousemove --window " + windows[0] + " 20 24 click 1");
  auto bye = next_host_message(v, "bye");
  ASSERT_TRUE(bye);
  EXPECT_EQ((*bye)["reason"], "the person at the other computer closed Nivra Remote");
  // Gone, or a zombie that its parent has not collected yet.
  EXPECT_TRUE(eventually(
      [&] {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        if (!std::getline(stat, line)) return true;
        auto close = line.rfind(')');
        return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
      },
      5s));
}

TEST_F(AppE2E, PageWhoseWebProcessDiesComesBackAndShowsTheNextRequest) {
  const pid_t pid = main_window_pid();
  ASSERT_GT(pid, 0);
  const std::string window = app_windows().at(0);
  ASSERT_GT(window_colours(window), 20u);
  pid_t web = 0;
  for (const auto& c : children_of(pid))
    if (c.find("WebKitWebProces") != std::string::npos) web = pid_t(std::atoi(c.c_str()));
  ASSERT_GT(web, 0);
  ASSERT_EQ(::kill(web, SIGKILL), 0);
  // (The automation session ends with the page, so the window is looked at from outside.)
  EXPECT_TRUE(eventually(
      [&] {
        for (const auto& c : children_of(pid))
          if (c.find("WebKitWebProces") != std::string::npos && std::atoi(c.c_str()) != web)
            return true;
        return false;
      },
      20s));

  // The page is drawn again and a request reaches it: the consent dialog changes the window.
  ASSERT_TRUE(eventually([&] { return window_colours(window) > 20; }, 30s));
  std::this_thread::sleep_for(2s);
  const size_t before = window_colours(window);
  auto& v = viewer("After Crash Helper", "s-c");
  EXPECT_TRUE(eventually([&] { return window_colours(window) != before; }, 30s));
  EXPECT_FALSE(v.next_of("refused", 3s));
  ::kill(pid, SIGKILL);
}

// Asks the window manager to add (or remove) a state of the window, as a desktop's menu does.
void ask_state(const std::string& window, const char* state, bool add) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return;
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = Window(std::strtoul(window.c_str(), nullptr, 10));
  e.xclient.message_type = XInternAtom(display, "_NET_WM_STATE", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = add ? 1 : 0;
  e.xclient.data.l[1] = long(XInternAtom(display, state, False));
  e.xclient.data.l[3] = 1;
  XSendEvent(display, DefaultRootWindow(display), False,
             SubstructureRedirectMask | SubstructureNotifyMask, &e);
  XCloseDisplay(display);
}

// The window's size, as "WxH".
std::string window_size(const std::string& window) {
  auto out = run("xdotool getwindowgeometry " + window);
  auto at = out.find("Geometry: ");
  return at == std::string::npos ? "" : out.substr(at + 10, out.find('\n', at) - at - 10);
}

TEST_F(AppE2E, MainWindowResizesByItsEdgesUnderAWindowManagerAndStaysOutOfFullScreen) {
  pid_t wm = 0;
  {
    std::string program = "openbox";
    char* argv[] = {program.data(), nullptr};
    ASSERT_EQ(::posix_spawnp(&wm, program.c_str(), nullptr, nullptr, argv, environ), 0);
  }
  const std::string window = app_windows().at(0);
  // The manager has taken the window when it puts a frame around it.
  EXPECT_TRUE(eventually([&] {
    return run("xprop -id " + window + " _NET_FRAME_EXTENTS").find("=") != std::string::npos;
  }));
  run("xdotool windowmove --sync " + window + " 100 50");
  std::this_thread::sleep_for(1s);
  const std::string start = window_size(window);

  // The bottom right corner, pulled 150 by 80 points further.
  auto geometry = run("xdotool getwindowgeometry " + window);
  int x = 0, y = 0, w = 0, h = 0;
  const auto position = geometry.find("Position: ");
  ASSERT_NE(position, std::string::npos) << geometry;
  ASSERT_EQ(std::sscanf(geometry.c_str() + position, "Position: %d,%d", &x, &y), 2) << geometry;
  ASSERT_EQ(std::sscanf(window_size(window).c_str(), "%dx%d", &w, &h), 2) << geometry;
  run("xdotool mousemove " + std::to_string(x + w - 2) + " " + std::to_string(y + h - 2) +
      " mousedown 1 sleep 0.3 mousemove_relative 50 30 sleep 0.3 mousemove_relative 100 50" +
      " sleep 0.3 mouseup 1");
  EXPECT_TRUE(eventually([&] {
    return window_size(window) == std::to_string(w + 150) + "x" + std::to_string(h + 80);
  })) << start
      << " -> " << window_size(window);
  save_screenshot("resized");

  // Full screen, as the window manager's menu offers it: the window stays as it is.
  const std::string resized = window_size(window);
  ask_state(window, "_NET_WM_STATE_FULLSCREEN", true);
  std::this_thread::sleep_for(2s);
  EXPECT_TRUE(eventually([&] { return window_size(window) == resized; }))
      << resized << " -> " << window_size(window);
  EXPECT_EQ(run("xprop -id " + window + " _NET_WM_STATE").find("FULLSCREEN"), std::string::npos);
  ::kill(wm, SIGTERM);
  ::waitpid(wm, nullptr, 0);
}

TEST_F(AppE2E, RestartTakesNoOldDescriptorsAlongAndLeavesNoZombies) {
  const pid_t pid = main_window_pid();
  ASSERT_GT(pid, 0);
  const auto before = open_files(pid);
  FileCopies old_files(pid);
  const auto old_children = children_of(pid);
  ASSERT_FALSE(old_children.empty());
  auto pid_of = [](const std::string& child) { return child.substr(0, child.find(' ')); };
  std::set<std::string> old_pids;
  for (const auto& c : old_children) old_pids.insert(pid_of(c));
  (void)driver_.script("window.__nivra.invoke('relaunch').catch(() => {}); return true;");

  // The same process starts new web processes and shows its window again.
  const bool restarted = eventually(
      [&] {
        for (const auto& c : children_of(pid))
          if (c.find("WebKitWebProces") != std::string::npos && !old_pids.count(pid_of(c)))
            return app_windows().size() == 1;
        return false;
      },
      30s);
  std::this_thread::sleep_for(3s);
  const auto after = open_files(pid);
  const auto kept_files = old_files.held_by(pid);
  const auto children = children_of(pid);
  ::kill(pid, SIGKILL);
  ASSERT_TRUE(restarted);
  for (const auto& f : after) {
    EXPECT_EQ(before.count(f), 0u) << "kept across the restart: " << f;
  }
  // Every other open file too, whatever its descriptor.
  EXPECT_FALSE(old_files.fds.empty() && old_files.refused.empty());
  for (const auto& f : kept_files) ADD_FAILURE() << "kept across the restart: " << f;
  if (!old_files.refused.empty()) {
    std::printf("[          ] only connections and pipes compared: %s\n",
                old_files.refused.c_str());
  }
  // The old web processes ended and were collected.
  for (const auto& c : children) {
    EXPECT_EQ(old_pids.count(pid_of(c)), 0u) << "left over: " << c;
  }
}

TEST_F(AppE2E, LanguageLastsAcrossRestartsAndReachesTheSessionBarAndCopyingFillsTheClipboard) {
  // Copying the ID puts it on the X clipboard.
  ASSERT_TRUE(driver_.click_xpath("(//button[contains(@class,'value')])[1]"));
  EXPECT_TRUE(eventually([&] {
    return digits(run("xclip -o -selection clipboard 2>/dev/null")) == id_;
  })) << run("xclip -o -selection clipboard 2>&1");

  auto chosen = driver_.script(
      "const s = document.querySelector('select.lang'); if (!s) return false;"
      "s.value = 'it'; s.dispatchEvent(new Event('change', {bubbles: true})); return true;");
  ASSERT_EQ(chosen, true);
  EXPECT_TRUE(eventually([&] {
    return page_text().find("Nivra Remote 1.1.2") != std::string::npos &&
           page_text().find("Licenze") != std::string::npos;
  })) << page_text();

  // The session bar speaks it too.
  connect_with_control("Lingua Helper", false);
  std::string main = driver_.current_window();
  std::string bar_text;
  EXPECT_TRUE(eventually([&] {
    for (const auto& h : driver_.window_handles()) {
      if (h == main || !driver_.switch_to(h)) continue;
      auto t = driver_.script("return location.search + ' ' + document.body.innerText");
      if (t.is_string()) bar_text = t.get<std::string>();
    }
    driver_.switch_to(main);
    return bar_text.find("sessionbar=1") != std::string::npos &&
           bar_text.find("Termina sessione") != std::string::npos;
  })) << bar_text;
  save_screenshot("italian");

  // A new start of the application keeps the language.
  ASSERT_TRUE(click_button("Termina sessione"));
  driver_.delete_session();
  ASSERT_TRUE(eventually([] { return app_windows().empty(); }, 10s));
  start_app();
  EXPECT_NE(page_text().find("Licenze"), std::string::npos) << page_text();
}

}  // namespace
