// The CLIPBOARD selection as the clipboard, against other programs on a private X server:
// xclip for the ordinary copy and paste of another program, plain Xlib clients for owners
// that misbehave.
#include "platform/clipboard.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/fake/fakes.h"
#include "platform/testing/clipboard_cases.h"
#include "platform/x11/x11.h"
#include "platform/xserver/xvfb.h"

// Last: Xlib defines macros (Status, None, Bool) that other headers use as names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace nivra::platform::x11 {
namespace {

using namespace std::chrono_literals;
using samples::Bytes;
using samples::ClipboardCases;
using samples::output_of;
using samples::random_bytes;
using samples::wait_until;

// A private X server, with xclip as the other program.
class XDesktop {
 public:
  static constexpr const char* kTextType = "UTF8_STRING";
  static constexpr const char* kAlwaysOffered = "TARGETS";

  XDesktop() : server_(320, 240, {}) {
    dir_ = testing::TempDir() + "clipboard-" + std::to_string(getpid());
    std::filesystem::create_directories(dir_);
  }
  ~XDesktop() { std::filesystem::remove_all(dir_); }
  XDesktop(const XDesktop&) = delete;
  XDesktop& operator=(const XDesktop&) = delete;

  std::string error() const {
    if (!server_.error().empty()) return server_.error();
    if (std::system("command -v xclip >/dev/null") != 0) return "xclip is not installed";
    return "";
  }
  const std::string& display() const { return server_.display(); }
  static std::shared_ptr<Clipboard> clipboard() { return make_clipboard(); }

  // What `xclip -o` prints for a target; nothing when it fails.
  std::optional<Bytes> paste(const std::string& target) {
    return output_of("xclip -o -selection clipboard -t '" + target + "' 2>/dev/null");
  }
  std::string offered() {
    auto targets = paste("TARGETS").value_or(Bytes{});
    return std::string(targets.begin(), targets.end());
  }

  // `xclip -i`: takes the clipboard with a file's bytes as one target and serves it until it
  // loses the clipboard.
  void copy(const Bytes& data, const std::string& target) {
    const std::string file = dir_ + "/copy-" + std::to_string(++files_);
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()),
               static_cast<std::streamsize>(data.size()));
    const std::string command =
        "xclip -i -selection clipboard -t '" + target + "' '" + file + "' >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }

 private:
  xserver::Xvfb server_;
  std::string dir_;
  int files_ = 0;
};

// The cases of this backend alone.
class ClipboardTest : public ClipboardCases<XDesktop> {};

TEST_F(ClipboardTest, AnotherOwnerAndThatOwnerGoingAwayEachMoveTheCount) {
  auto clip = make_clipboard();
  int64_t count = clip->change_count();
  const std::string theirs = "theirs";
  ASSERT_NO_FATAL_FAILURE(desktop().copy(Bytes(theirs.begin(), theirs.end()), "UTF8_STRING"));
  ASSERT_TRUE(wait_until([&] { return clip->change_count() != count; }));
  count = clip->change_count();
  EXPECT_EQ(clip->read_text(), "theirs");

  Display* other = XOpenDisplay(desktop().display().c_str());
  ASSERT_NE(other, nullptr);
  Window w = XCreateSimpleWindow(other, DefaultRootWindow(other), 0, 0, 1, 1, 0, 0, 0);
  XSetSelectionOwner(other, XInternAtom(other, "CLIPBOARD", False), w, CurrentTime);
  XSync(other, False);
  ASSERT_TRUE(wait_until([&] { return clip->change_count() != count; }));
  count = clip->change_count();
  XCloseDisplay(other);
  EXPECT_TRUE(wait_until([&] { return clip->change_count() != count; }));
}

TEST_F(ClipboardTest, AnOwnerThatNeverAnswersDoesNotHoldTheReader) {
  auto clip = make_clipboard();
  Display* hung = XOpenDisplay(desktop().display().c_str());
  ASSERT_NE(hung, nullptr);
  Window w = XCreateSimpleWindow(hung, DefaultRootWindow(hung), 0, 0, 1, 1, 0, 0, 0);
  XSetSelectionOwner(hung, XInternAtom(hung, "CLIPBOARD", False), w, CurrentTime);
  XSync(hung, False);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(clip->read_text(), std::nullopt);
  EXPECT_EQ(clip->read_image(), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  XCloseDisplay(hung);

  // A requestor that asks for a large value and never takes its pieces costs us nothing
  // lasting: the next program is served.
  const Bytes big = random_bytes(2u << 20, 7);
  clip->write_image(big, "");
  Display* slow = XOpenDisplay(desktop().display().c_str());
  ASSERT_NE(slow, nullptr);
  Window r = XCreateSimpleWindow(slow, DefaultRootWindow(slow), 0, 0, 1, 1, 0, 0, 0);
  XConvertSelection(slow, XInternAtom(slow, "CLIPBOARD", False),
                    XInternAtom(slow, "image/png", False), XInternAtom(slow, "P", False), r,
                    CurrentTime);
  XSync(slow, False);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(desktop().paste("image/png"), big);
  XCloseDisplay(slow);
}

TEST(ClipboardServer, ServesTheNextServerAfterOneWentAway) {
#if defined(__SANITIZE_THREAD__)
  // Xlib's own handling of a lost server unlocks a mutex twice, which ThreadSanitizer reports.
  GTEST_SKIP() << "Xlib's lost-connection path is not clean under ThreadSanitizer";
#endif
  auto clip = make_clipboard();
  {
    xserver::Xvfb first(64, 64, {});
    ASSERT_TRUE(first.error().empty()) << first.error();
    clip->write_text("one");
    EXPECT_EQ(clip->read_text(), "one");
  }
  xserver::Xvfb second(64, 64, {});
  ASSERT_TRUE(second.error().empty()) << second.error();
  // The first calls after the loss may still meet the old connection.
  ASSERT_TRUE(wait_until([&] {
    const int64_t before = clip->change_count();
    clip->write_text("two");
    return clip->change_count() != before;
  }));
  FILE* pipe = popen("xclip -o -selection clipboard 2>/dev/null", "r");
  ASSERT_NE(pipe, nullptr);
  char text[16] = {};
  const std::size_t n = fread(text, 1, sizeof text - 1, pipe);
  pclose(pipe);
  EXPECT_EQ(std::string(text, n), "two");
  EXPECT_EQ(clip->read_text(), "two");
}

TEST(FakeClipboard, CountsEveryChange) {
  fake::FakeClipboard clip;
  clip.write_image({1}, "");
  EXPECT_EQ(clip.read_text(), std::nullopt);
  clip.write_text("a");
  EXPECT_EQ(clip.read_image(), std::nullopt);
  clip.copy_from_outside("b");
  EXPECT_EQ(clip.change_count(), 3);
  EXPECT_EQ(clip.writes, 2);
}

}  // namespace
}  // namespace nivra::platform::x11

// The cases every backend shares, on this one.
namespace nivra::platform::samples {
INSTANTIATE_TYPED_TEST_SUITE_P(X11, ClipboardCases, x11::XDesktop);
}  // namespace nivra::platform::samples
