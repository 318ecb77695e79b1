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
#include "platform/testing/clipboard_samples.h"
#include "platform/x11/x11.h"
#include "platform/xserver/xvfb.h"

// Last: Xlib defines macros (Status, None, Bool) that other headers use as names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace nivra::platform::x11 {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

class ClipboardTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new xserver::Xvfb(320, 240, {}); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(server_->error().empty()) << server_->error();
    ASSERT_EQ(std::system("command -v xclip >/dev/null"), 0) << "xclip is not installed";
    dir_ = testing::TempDir() + "clipboard-" + std::to_string(getpid());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // What `xclip -o` prints for a target; nothing when it fails.
  std::optional<Bytes> paste(const std::string& target) {
    const std::string command = "xclip -o -selection clipboard -t '" + target + "' 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return std::nullopt;
    Bytes out;
    char buffer[65536];
    std::size_t n = 0;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
      out.insert(out.end(), buffer, buffer + n);
    if (pclose(pipe) != 0) return std::nullopt;
    return out;
  }
  std::optional<std::string> paste_text(const std::string& target) {
    auto bytes = paste(target);
    if (!bytes) return std::nullopt;
    return std::string(bytes->begin(), bytes->end());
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
  void copy_text(const std::string& text) { copy(Bytes(text.begin(), text.end()), "UTF8_STRING"); }

  static bool wait_for(const std::function<bool()>& pred, std::chrono::milliseconds limit = 3s) {
    return wait_until(pred, limit);
  }

 public:
  static bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit = 3s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (pred()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return pred();
  }

 protected:
  static xserver::Xvfb* server_;
  std::string dir_;
  int files_ = 0;
};

xserver::Xvfb* ClipboardTest::server_ = nullptr;

using samples::picture;
using samples::random_bytes;

TEST_F(ClipboardTest, TextCrossesBothWaysWithAnotherProgram) {
  auto clip = make_clipboard();
  const std::string text = "grüße ✓ from the viewer";
  clip->write_text(text);
  // Our text as each type another program may ask for.
  struct Pasted {
    const char* target;
    std::string expected;
  };
  const Pasted pasted[] = {
      {"UTF8_STRING", text},
      {"text/plain;charset=utf-8", text},
      {"STRING",
       "gr\xFC\xDF"
       "e ? from the viewer"},  // Latin-1
  };
  for (const auto& p : pasted) EXPECT_EQ(paste_text(p.target), p.expected) << p.target;
  auto targets = paste_text("TARGETS").value_or("");
  EXPECT_NE(targets.find("UTF8_STRING"), std::string::npos) << targets;
  EXPECT_EQ(targets.find("image/png"), std::string::npos) << targets;
  EXPECT_EQ(clip->read_text(), text);
  EXPECT_EQ(clip->read_image(), std::nullopt);

  // Another program's text, in each type it may offer.
  struct Copied {
    const char* name;
    Bytes bytes;
    const char* target;
    std::string expected;
  };
  const std::string utf8 = "from another program ☺";
  const Copied copied[] = {
      {"UTF-8", Bytes(utf8.begin(), utf8.end()), "UTF8_STRING", utf8},
      {"only Latin-1 STRING offered", {'c', 'a', 'f', 0xE9}, "STRING", "café"},
      {"malformed UTF-8 arrives replaced",
       {'a', 0xFF, 'b'},
       "UTF8_STRING",
       "a\xEF\xBF\xBD"
       "b"},
  };
  for (const auto& c : copied) {
    SCOPED_TRACE(c.name);
    const int64_t before = clip->change_count();
    copy(c.bytes, c.target);
    ASSERT_TRUE(wait_for([&] { return clip->change_count() != before; }));
    EXPECT_TRUE(wait_for([&] { return clip->read_text() == c.expected; }))
        << clip->read_text().value_or("(nothing)");
    EXPECT_EQ(clip->read_image(), std::nullopt);
  }
}

TEST_F(ClipboardTest, ImagesCrossBothWaysAlsoWhenLarge) {
  auto clip = make_clipboard();
  struct Case {
    const char* name;
    std::size_t size;
  };
  // The large ones go in INCR pieces in both directions.
  const Case cases[] = {{"small", 3000}, {"large", 6u << 20}, {"larger", 24u << 20}};
  uint32_t seed = 1;
  for (const auto& c : cases) {
    const Bytes ours = random_bytes(c.size, seed++);
    clip->write_image(ours, std::string("caption ") + c.name);
    EXPECT_EQ(paste("image/png"), ours) << c.name;
    EXPECT_EQ(paste_text("UTF8_STRING"), std::string("caption ") + c.name);
    auto targets = paste_text("TARGETS").value_or("");
    for (const char* t : {"TARGETS", "image/png", "UTF8_STRING", "STRING"}) {
      EXPECT_NE(targets.find(t), std::string::npos) << c.name << ": " << targets;
    }
    EXPECT_EQ(clip->read_image(), ours) << c.name;
    EXPECT_EQ(clip->read_text(), std::string("caption ") + c.name);

    const Bytes theirs = random_bytes(c.size, seed++);
    const int64_t before = clip->change_count();
    copy(theirs, "image/png");
    ASSERT_TRUE(wait_for([&] { return clip->change_count() != before; })) << c.name;
    EXPECT_EQ(clip->read_image(), theirs) << c.name;
    EXPECT_EQ(clip->read_text(), std::nullopt) << c.name;
  }

  // An image without text offers no text.
  clip->write_image({1, 2, 3}, "");
  auto targets = paste_text("TARGETS").value_or("");
  EXPECT_EQ(targets.find("UTF8_STRING"), std::string::npos) << targets;
  EXPECT_EQ(paste_text("UTF8_STRING"), std::nullopt);
  EXPECT_EQ(clip->read_text(), std::nullopt);
}

TEST_F(ClipboardTest, AnotherImageTypeIsReadAsPng) {
  auto clip = make_clipboard();
  struct Case {
    const char* target;
    const char* format;
  };
  const Case cases[] = {{"image/bmp", "bmp"}, {"image/tiff", "tiff"}, {"image/jpeg", "jpeg"}};
  const uint8_t signature[] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  for (const auto& c : cases) {
    const Bytes image = picture(c.format);
    ASSERT_FALSE(image.empty()) << c.format;
    const int64_t before = clip->change_count();
    copy(image, c.target);
    ASSERT_TRUE(wait_for([&] { return clip->change_count() != before; })) << c.target;
    auto png = clip->read_image();
    ASSERT_TRUE(png.has_value()) << c.target;
    ASSERT_GE(png->size(), 24u);
    EXPECT_TRUE(std::equal(std::begin(signature), std::end(signature), png->begin())) << c.target;
    // IHDR: width 2, height 3.
    EXPECT_EQ((*png)[19], 2) << c.target;
    EXPECT_EQ((*png)[23], 3) << c.target;
  }

  // An image that does not decode gives nothing.
  copy({1, 2, 3, 4}, "image/bmp");
  EXPECT_TRUE(wait_for([&] { return clip->read_image() == std::nullopt; }));
}

TEST_F(ClipboardTest, TheCountMovesOnEveryChangeAndBeforeOurWriteReturns) {
  auto clip = make_clipboard();
  int64_t count = clip->change_count();
  for (int i = 0; i < 5; ++i) {
    const int64_t before = clip->change_count();
    if (i % 2) {
      clip->write_image({9, 9, 9}, "t");
    } else {
      clip->write_text("ours " + std::to_string(i));
    }
    const int64_t after = clip->change_count();
    EXPECT_NE(after, before) << i;
    // The server's late notice of our own take does not move it again: that would send our
    // own write back as a change.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(clip->change_count(), after) << i;
    count = after;
  }
  // Another program's copy, and that program going away, each move it.
  copy_text("theirs");
  ASSERT_TRUE(wait_for([&] { return clip->change_count() != count; }));
  count = clip->change_count();
  EXPECT_EQ(clip->read_text(), "theirs");

  Display* other = XOpenDisplay(server_->display().c_str());
  ASSERT_NE(other, nullptr);
  Window w = XCreateSimpleWindow(other, DefaultRootWindow(other), 0, 0, 1, 1, 0, 0, 0);
  XSetSelectionOwner(other, XInternAtom(other, "CLIPBOARD", False), w, CurrentTime);
  XSync(other, False);
  ASSERT_TRUE(wait_for([&] { return clip->change_count() != count; }));
  count = clip->change_count();
  XCloseDisplay(other);
  EXPECT_TRUE(wait_for([&] { return clip->change_count() != count; }));

  // A second clipboard object (another process, in effect) sees our writes as changes.
  auto observer = make_clipboard();
  count = observer->change_count();
  clip->write_text("seen");
  EXPECT_TRUE(wait_for([&] { return observer->change_count() != count; }));
  EXPECT_EQ(observer->read_text(), "seen");
}

TEST_F(ClipboardTest, AnOwnerThatNeverAnswersDoesNotHoldTheReader) {
  auto clip = make_clipboard();
  Display* hung = XOpenDisplay(server_->display().c_str());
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
  Display* slow = XOpenDisplay(server_->display().c_str());
  ASSERT_NE(slow, nullptr);
  Window r = XCreateSimpleWindow(slow, DefaultRootWindow(slow), 0, 0, 1, 1, 0, 0, 0);
  XConvertSelection(slow, XInternAtom(slow, "CLIPBOARD", False),
                    XInternAtom(slow, "image/png", False), XInternAtom(slow, "P", False), r,
                    CurrentTime);
  XSync(slow, False);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(paste("image/png"), big);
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
  ASSERT_TRUE(ClipboardTest::wait_until([&] {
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

TEST(ClipboardText, EncodingsBetweenPrograms) {
  struct Case {
    std::string in, utf8, latin1;
  };
  const Case cases[] = {
      {"plain", "plain", "plain"},
      {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9", "\xE9t\xE9"},
      {"\xE2\x82\xAC 5", "\xE2\x82\xAC 5", "? 5"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", "?"},
      {"a\xC3", "a\xEF\xBF\xBD", "a?"},                                 // cut short
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD", "??"},                   // overlong
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", "???"},  // a surrogate
      {std::string("a\0b", 3), std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_or_replaced(c.in), c.utf8) << c.in;
    EXPECT_EQ(utf8_to_latin1(c.in), c.latin1) << c.in;
  }
  EXPECT_EQ(latin1_to_utf8({'c', 'a', 'f', 0xE9, 0xFF, 0x00}),
            std::string("caf\xC3\xA9\xC3\xBF\0", 8));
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
