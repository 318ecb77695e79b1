// The portal backend against a private headless KDE (KWin 5.27, PipeWire, xdg-desktop-portal
// with its KDE backend), with a GTK client that paints the screen and prints what reaches it.
// KDE's portal starts a session with input (the application's "Allow control") without a dialog
// of its own; a screen-only one shows its screen chooser, which the test answers through KWin's
// fake input, finding the dialog on KWin's screenshots.
//
// The picture itself is not checked here: KWin 5.27's headless output hands screen casts no
// frames (its stream starts, and stays empty), so only the stream's start is.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/common/default_backends.h"
#include "platform/permissions.h"
#include "platform/portal/portal.h"
#include "platform/portal/session.h"
#include "platform/queue.h"
#include "platform/wlserver/kwin.h"
#include "platform/wlserver/sway.h"

namespace nivra::platform::portal {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using wlserver::Kwin;
using wlserver::KwinOptions;
using Lines = std::vector<std::string>;

// Takes a stream's samples and leaves them.
class Ignore final : public StreamOutput {
 public:
  void stream_did_output(const SampleBuffer&, int64_t) override {}
};

bool has(const Lines& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// The box of the screen's light grey pixels: the desktop's dialog over the painter's colour.
struct Box {
  int left = 0, top = 0, width = 0, height = 0;
  friend bool operator==(const Box&, const Box&) = default;
};
std::optional<Box> dialog_on(const wlserver::Screenshot& shot) {
  int left = shot.width, top = shot.height, right = -1, bottom = -1;
  for (int y = 0; y < shot.height; y += 2) {
    for (int x = 0; x < shot.width; x += 2) {
      const auto [r, g, b] = *shot.rgb(x, y);
      if (std::min({r, g, b}) < 200 || std::max({r, g, b}) - std::min({r, g, b}) > 30) continue;
      left = std::min(left, x);
      right = std::max(right, x);
      top = std::min(top, y);
      bottom = std::max(bottom, y);
    }
  }
  if (right - left < 200 || bottom - top < 200) return std::nullopt;
  return Box{left, top, right - left, bottom - top};
}

class KdePortalTest : public ::testing::Test {
 protected:
  // Brings up the desktop; false (the test skipped or failed) when it is not there.
  bool bring_up(KwinOptions options) {
    options.portals = true;
    kde_ = std::make_unique<Kwin>(options);
    if (!kde_->missing().empty()) {
      skipped_ = kde_->missing();
      return false;
    }
    EXPECT_EQ(kde_->error(), "");
    return kde_->error().empty();
  }

  // A full-screen window of one colour; each later call paints it anew.
  void paint(const char* colour) {
    if (!painter_) {
      const std::string program =
          std::string(std::getenv("NIVRA_BUILD_DIR")) + "/platform/portal/portal_painter";
      painter_ = std::make_unique<wlserver::Program>(Lines{program, colour}, true);
      ASSERT_TRUE(painter_->wait_for([](const Lines& l) { return has(l, "shown"); }, 30s))
          << "the painter did not show";
      return;
    }
    ASSERT_TRUE(painter_->write(std::string(colour) + "\n"));
  }
  bool painter_saw(const std::string& line) {
    return painter_->wait_for([&](const Lines& l) { return has(l, line); }, 10s);
  }
  // The painter's latest line that starts with `prefix`; empty when there is none.
  std::string painter_latest(const std::string& prefix) {
    const Lines lines = painter_->lines();
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
      if (it->rfind(prefix, 0) == 0) return *it;
    }
    return {};
  }

  // Waits for the desktop's dialog to show and settle where it opens; its box, or nothing (the
  // screen kept in the temporary folder to look at).
  std::optional<Box> wait_for_dialog(const std::string& name) {
    std::optional<wlserver::Screenshot> shot;
    std::optional<Box> last;
    for (auto until = std::chrono::steady_clock::now() + 30s;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(200ms)) {
      shot = kde_->screenshot();
      if (!shot) continue;
      auto box = dialog_on(*shot);
      if (box && box == last) return box;
      last = box;
    }
    if (shot) shot->save_png(fs::temp_directory_path() / ("nivra-kde-" + name + ".png"));
    return std::nullopt;
  }

  void TearDown() override {
    painter_.reset();
    kde_.reset();
  }

  std::unique_ptr<Kwin> kde_;
  std::unique_ptr<wlserver::Program> painter_;
  std::string skipped_;
};

// Skips the test where the machine lacks part of the desktop.
#define BRING_UP(options)                            \
  if (!bring_up(options)) {                          \
    if (!skipped_.empty()) GTEST_SKIP() << skipped_; \
    return;                                          \
  }

TEST_F(KdePortalTest, ControlStartsWithoutADialogAndInputLandsAtThePointsGiven) {
  // A doubled output: 640 x 400 points are 1280 x 800 pixels. The person's pointer and the
  // painter count in points.
  KwinOptions options;
  options.width = 640;
  options.height = 400;
  options.scale = 2;
  BRING_UP(options);
  paint("FF0000");
  // The permissions the page shows: this desktop gives both through its portal.
  EXPECT_EQ(platform::screen_capture_missing(), std::nullopt);
  EXPECT_EQ(platform::input_missing(), std::nullopt);

  // KWin offers no wlr protocols: the portal backends come by default.
  auto platform = default_backends::make_screen_capture();
  std::promise<std::optional<ShareableContent>> content;
  platform->get_shareable_content([&](std::optional<ShareableContent> c, std::optional<Error>) {
    content.set_value(std::move(c));
  });
  auto c = content.get_future().get();
  ASSERT_TRUE(c && c->displays.size() == 1);
  const ShareableDisplay display = c->displays[0];
  EXPECT_EQ(display.width, 640);
  EXPECT_EQ(display.height, 400);
  auto poster = default_backends::make_event_poster();
  EXPECT_EQ(poster->display_bounds(display.display_id), (Rect{0, 0, 640, 400}));

  // The stream starts with no dialog.
  StreamConfiguration config;
  config.width = 640;
  config.height = 400;
  config.with_input = true;  // control: screen and input in one session
  auto stream = platform->make_stream(ContentFilter{display, {}}, config);
  ASSERT_EQ(stream->add_stream_output(std::make_shared<Ignore>(), kOutputScreen,
                                      std::make_shared<SerialQueue>("kde.test")),
            std::nullopt);
  std::promise<std::optional<Error>> started;
  stream->start_capture([&](std::optional<Error> e) { started.set_value(e); });
  auto answer = started.get_future();
  ASSERT_EQ(answer.wait_for(20s), std::future_status::ready) << "a dialog waited";
  ASSERT_EQ(answer.get(), std::nullopt);
  const auto shot = kde_->screenshot();
  ASSERT_TRUE(shot);
  EXPECT_FALSE(dialog_on(*shot)) << "a dialog showed";

  // The pointer reaches the client at the place given in points; buttons, the wheel and keys (by
  // position) reach it too.
  auto post = [&](std::optional<Event> e) {
    ASSERT_TRUE(e);
    poster->post(*e);
  };
  post(make_mouse_event(EventType::MouseMoved, {123, 77}, kButtonLeft));
  post(make_mouse_event(EventType::LeftMouseDown, {123, 77}, kButtonLeft));
  post(make_mouse_event(EventType::LeftMouseUp, {123, 77}, kButtonLeft));
  EXPECT_TRUE(painter_saw("press 1 123 77"));
  EXPECT_TRUE(painter_saw("release 1 123 77"));
  post(make_mouse_event(EventType::RightMouseDown, {600, 380}, kButtonRight));
  post(make_mouse_event(EventType::RightMouseUp, {600, 380}, kButtonRight));
  EXPECT_TRUE(painter_saw("press 3 600 380"));
  // Each wheel click scrolls as far as a click of a mouse wheel does on KWin: 15 units of
  // scrolling, which GTK counts as 1.5. Two clicks down, then one up and one right.
  post(make_scroll_wheel_event(ScrollUnit::Line, 1, -2, 0, 0));
  post(make_scroll_wheel_event(ScrollUnit::Line, 2, 1, -1, 0));
  post(make_keyboard_event(0x00, true));  // the key at A's place
  post(make_keyboard_event(0x00, false));
  EXPECT_TRUE(painter_saw("key 30"));
  EXPECT_TRUE(painter_saw("keyup 30"));
  // The key came after the wheel, so all of the wheel has come.
  EXPECT_EQ(painter_latest("scrolled"), "scrolled 1.5 1.5");

  // A key and a button still held when the poster goes are let go.
  post(make_keyboard_event(0x0B, true));  // B's place
  post(make_mouse_event(EventType::LeftMouseDown, {10, 10}, kButtonLeft));
  EXPECT_TRUE(painter_saw("key 48"));
  EXPECT_TRUE(painter_saw("press 1 10 10"));
  poster.reset();
  EXPECT_TRUE(painter_saw("keyup 48"));
  EXPECT_TRUE(painter_saw("release 1 10 10"));
  stream->stop_capture();
}

TEST_F(KdePortalTest, ScreenOnlyAsksInTheDialogAndARefusalEndsWithAClearText) {
  BRING_UP(KwinOptions{});
  paint("FF0000");
  const fs::path token_file = fs::path(kde_->dir()) / "data" / "token";
  std::atomic<bool> cancel{false};
  auto start = std::async(std::launch::async, [&] {
    return Session::start(Session::Options{false, token_file}, &cancel);
  });
  const auto dialog = wait_for_dialog("refusal");
  if (!dialog) cancel = true;
  ASSERT_TRUE(dialog) << "no dialog came";
  EXPECT_EQ(start.wait_for(0s), std::future_status::timeout) << "no answer waits for the person";
  constexpr uint32_t kEscape = 1;  // evdev
  kde_->tap({kEscape});
  if (start.wait_for(20s) != std::future_status::ready) cancel = true;
  auto refused = start.get();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text, kRefused);
  EXPECT_TRUE(refused.error().permanent());
  EXPECT_FALSE(fs::exists(token_file));
}

TEST_F(KdePortalTest, ScreenOnlyIsApprovedOnceThenRestoredWithoutTheDialog) {
  BRING_UP(KwinOptions{});
  paint("FF0000");
  const fs::path token_file = fs::path(kde_->dir()) / "data" / "token";
  const Session::Options options{false, token_file};
  std::atomic<bool> cancel{false};
  auto first = std::async(std::launch::async, [&] { return Session::start(options, &cancel); });
  const auto dialog = wait_for_dialog("approval");
  if (!dialog) cancel = true;
  ASSERT_TRUE(dialog) << "no dialog came";
  // The chooser offers a new virtual output first, then this desktop's output; "Allow restoring
  // on future sessions" is ticked already. A click picks the output (on this unscaled output the
  // screenshot's pixels are the pointer's points), Return shares it.
  kde_->click(dialog->left + dialog->width * 0.73, dialog->top + dialog->height * 0.45);
  constexpr uint32_t kReturn = 28;  // evdev
  kde_->tap({kReturn});
  if (first.wait_for(20s) != std::future_status::ready) {
    cancel = true;
    if (auto shot = kde_->screenshot()) {
      shot->save_png(fs::temp_directory_path() / "nivra-kde-approval-stuck.png");
    }
    FAIL() << "the dialog was not accepted";
  }
  auto session = first.get();
  ASSERT_TRUE(session.ok()) << session.error();
  ASSERT_EQ(session.value()->streams().size(), 1u);
  EXPECT_FALSE(session.value()->has_input());
  ASSERT_TRUE(read_token(token_file)) << "no restore token kept";
  session.value().reset();

  // The next session starts with no dialog.
  auto second = std::async(std::launch::async, [&] { return Session::start(options, &cancel); });
  if (second.wait_for(20s) != std::future_status::ready) {
    cancel = true;
    FAIL() << "the dialog came again";
  }
  auto restored = second.get();
  ASSERT_TRUE(restored.ok()) << restored.error();
  EXPECT_EQ(restored.value()->streams().size(), 1u);
}

}  // namespace
}  // namespace nivra::platform::portal
