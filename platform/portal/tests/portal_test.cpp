// The portal backend against a private headless GNOME (mutter, PipeWire, xdg-desktop-portal
// with its GNOME backend). The frame path reads a real monitor stream of mutter's, made
// through mutter's own screen cast interface (no dialog), while a Wayland client paints the
// screen. The portal flow runs against the real portal up to the desktop's dialog, which the
// test answers with the keyboard through mutter's own remote desktop interface.
#include "platform/portal/portal.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <thread>

#include "platform/common/default_backends.h"
#include "platform/permissions.h"
#include "platform/portal/session.h"
#include "platform/portal/tests/gnome_desktop.h"
#include "platform/portal/tests/gnome_tools.h"

namespace nivra::platform::portal {
namespace {

using namespace std::chrono_literals;
using namespace testing;

constexpr int kWidth = 640;
constexpr int kHeight = 480;

// The displays the platform lists.
std::optional<ShareableContent> content_of(ScreenCapturePlatform& platform) {
  std::promise<std::optional<ShareableContent>> content;
  platform.get_shareable_content([&](std::optional<ShareableContent> c, std::optional<Error>) {
    content.set_value(std::move(c));
  });
  return content.get_future().get();
}

StreamConfiguration sized(int64_t width, int64_t height, bool input) {
  StreamConfiguration config;
  config.width = static_cast<uint64_t>(width);
  config.height = static_cast<uint64_t>(height);
  config.with_input = input;
  return config;
}

TEST(PortalDesktopTest, FramesFollowTheScreenAndAStillScreenSendsOnlyAskedKeyFrames) {
  GnomeDesktop desktop(kWidth, kHeight, false);
  ASSERT_EQ(desktop.error(), "");
  Painter painter(desktop, "FF0000");
  ASSERT_EQ(painter.error(), "");
  MutterCast cast;
  ASSERT_NE(cast.node, 0u) << "mutter made no monitor stream";

  StreamConfiguration config = sized(kWidth / 2, kHeight / 2, false);
  config.minimum_frame_interval = MediaTime::make(1, 30);
  auto repeat = std::make_shared<std::atomic<bool>>(false);
  config.repeat_when = repeat;
  auto stream =
      make_stream_for_testing(connect_to(desktop), cast.node,
                              ContentFilter{ShareableDisplay{1, kWidth, kHeight}, {}}, config);
  auto [recorder, f] = record(*stream);
  ASSERT_TRUE(recorder);
  ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
  ASSERT_EQ(f.get(), std::nullopt);

  EXPECT_TRUE(recorder->wait_for(reddish, 20s)) << "no red frame";
  painter.paint("0000FF");
  EXPECT_TRUE(recorder->wait_for(bluish, 20s)) << "no blue frame after the change";

  // A still screen sends nothing...
  std::this_thread::sleep_for(1s);
  const auto before = recorder->count();
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(recorder->count(), before);
  // ...yet a key frame asked for comes from the last picture.
  repeat->store(true);
  EXPECT_TRUE(recorder->wait_for(bluish, 10s)) << "no key frame on a still screen";
  repeat->store(false);

  // The stream ends when the desktop ends it.
  cast.end();
  EXPECT_EQ(recorder->wait_for_end(20s), StreamEnd::display_gone);
  stream->stop_capture();
}

TEST(PortalDesktopTest, TheDesktopsDialogDecidesAndARefusalEndsWithAClearText) {
  GnomeDesktop desktop(kWidth, kHeight, true);
  ASSERT_EQ(desktop.error(), "");
  ASSERT_EQ(screencast_missing(), std::nullopt);
  // This desktop, without wlr protocols, gets the portal backends by default.
  auto platform = default_backends::make_screen_capture();
  auto c = content_of(*platform);
  ASSERT_TRUE(c);
  ASSERT_EQ(c->displays.size(), 1u);
  EXPECT_EQ(c->displays[0].width, kWidth);
  EXPECT_EQ(c->displays[0].height, kHeight);
  EXPECT_EQ(default_backends::make_event_poster()->display_bounds(c->displays[0].display_id),
            (Rect{0, 0, kWidth, kHeight}));

  auto stream =
      platform->make_stream(ContentFilter{c->displays[0], {}}, sized(kWidth, kHeight, true));
  auto [recorder, f] = record(*stream);
  ASSERT_TRUE(recorder);
  // The portal waits for the person: nothing is answered while the dialog is open.
  EXPECT_EQ(f.wait_for(3s), std::future_status::timeout);
  MutterKeyboard keyboard;
  for (int i = 0; i < 20 && f.wait_for(1s) == std::future_status::timeout; ++i) {
    keyboard.tap(kEscape);
  }
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready) << "the dialog did not close";
  const auto refused = f.get();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->text, kRefused);
  // A decision of the person's: asking again gives the same answer.
  EXPECT_EQ(refused->kind, ErrorKind::Permanent);
  EXPECT_EQ(recorder->count(), 0u);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(desktop.dir()) / "home" / ".local" /
                                       "share" / "app.nivra.remote" / kTokenFileName));
}

// A start given up while the desktop's dialog waits for the person withdraws the dialog, and
// the next start asks afresh and runs, also when the desktop's portal backend ended with the
// dialog (Debian 12's GNOME one does whenever a screen cast dialog is withdrawn).
TEST(PortalDesktopTest, AStreamStoppedWhileTheDialogWaitsWithdrawsTheDialog) {
  GnomeDesktop desktop(kWidth, kHeight, true);
  ASSERT_EQ(desktop.error(), "");
  Painter painter(desktop, "FF0000");
  ASSERT_EQ(painter.error(), "");
  ScreenWatch screen(desktop, kWidth, kHeight);
  ASSERT_TRUE(screen.ok());
  auto platform = make_screen_capture(std::filesystem::path(desktop.dir()) / "data" / "token");
  const ContentFilter filter{ShareableDisplay{1, kWidth, kHeight}, {}};

  for (bool input : {true, false}) {
    SCOPED_TRACE(input ? "with input" : "screen only");
    auto stream = platform->make_stream(filter, sized(kWidth, kHeight, input));
    auto [recorder, f] = record(*stream);
    ASSERT_TRUE(recorder);
    ASSERT_TRUE(screen.dialog_shown(30s)) << "no dialog came";
    stream->stop_capture();
    ASSERT_EQ(f.wait_for(20s), std::future_status::ready) << "the stop did not end the wait";
    const auto given_up = f.get();
    ASSERT_TRUE(given_up);
    EXPECT_EQ(given_up->text, kGivenUp);
    EXPECT_TRUE(screen.dialog_gone(10s)) << "the dialog stayed on the screen";
    EXPECT_EQ(recorder->count(), 0u);
  }

  // The next start shows its own dialog, which starts the stream when accepted.
  auto stream = platform->make_stream(filter, sized(kWidth, kHeight, false));
  auto [recorder, f] = record(*stream);
  ASSERT_TRUE(recorder);
  ASSERT_TRUE(screen.answer_dialog(kShareScreen)) << "no dialog came";
  ASSERT_EQ(f.wait_for(20s), std::future_status::ready) << "the dialog was not accepted";
  EXPECT_EQ(f.get(), std::nullopt);
  EXPECT_TRUE(recorder->wait_for(reddish, 20s)) << "no frame after the dialog";
  stream->stop_capture();
}

TEST(PortalDesktopTest, ScreenAndInputGoThroughThePortalOnceTheDialogIsAccepted) {
  GnomeDesktop desktop(kWidth, kHeight, true);
  ASSERT_EQ(desktop.error(), "");
  Painter painter(desktop, "FF0000");
  ASSERT_EQ(painter.error(), "");
  // The permissions the page shows: this desktop gives both through its portal.
  EXPECT_EQ(platform::screen_capture_missing(), std::nullopt);
  EXPECT_EQ(platform::input_missing(), std::nullopt);

  // The test's own view of the screen, to see the desktop's dialog come.
  ScreenWatch screen(desktop, kWidth, kHeight);
  ASSERT_TRUE(screen.ok());

  auto platform = make_screen_capture(std::filesystem::path(desktop.dir()) / "data" /
                                      std::string(kTokenFileName));
  auto c = content_of(*platform);
  ASSERT_TRUE(c && c->displays.size() == 1);
  const ShareableDisplay display = c->displays[0];
  auto poster = make_event_poster();
  EXPECT_EQ(poster->display_bounds(display.display_id), (Rect{0, 0, kWidth, kHeight}));

  auto stream =
      platform->make_stream(ContentFilter{display, {}}, sized(kWidth / 2, kHeight / 2, true));
  auto [recorder, f] = record(*stream);
  ASSERT_TRUE(recorder);
  ASSERT_TRUE(screen.answer_dialog(kShareScreenAndInput)) << "no dialog came";
  ASSERT_EQ(f.wait_for(20s), std::future_status::ready) << "the dialog was not accepted";
  ASSERT_EQ(f.get(), std::nullopt);
  screen.view->stop_capture();

  // The screen, then a change of it.
  EXPECT_TRUE(recorder->wait_for(reddish, 20s)) << "no red frame";
  painter.paint("0000FF");
  EXPECT_TRUE(recorder->wait_for(bluish, 20s)) << "no blue frame after the change";

  // The pointer reaches the client at the right place; buttons, the wheel and keys (by
  // position) reach it too.
  auto post = [&](std::optional<Event> e) {
    ASSERT_TRUE(e);
    EXPECT_EQ(poster->try_post(*e), std::nullopt);
  };
  post(make_mouse_event(EventType::MouseMoved, {123, 77}, kButtonLeft));
  post(make_mouse_event(EventType::LeftMouseDown, {123, 77}, kButtonLeft));
  post(make_mouse_event(EventType::LeftMouseUp, {123, 77}, kButtonLeft));
  EXPECT_TRUE(painter.wait_for("press 1 123 77", 10s));
  EXPECT_TRUE(painter.wait_for("release 1 123 77", 10s));
  post(make_mouse_event(EventType::RightMouseDown, {600, 400}, kButtonRight));
  post(make_mouse_event(EventType::RightMouseUp, {600, 400}, kButtonRight));
  EXPECT_TRUE(painter.wait_for("press 3 600 400", 10s));
  post(make_scroll_wheel_event(ScrollUnit::Line, 1, -2, 0, 0));
  EXPECT_TRUE(painter.wait_for("scroll down", 10s));
  post(make_keyboard_event(0x00, true));  // the key at A's place
  post(make_keyboard_event(0x00, false));
  EXPECT_TRUE(painter.wait_for("key 30", 10s));
  EXPECT_TRUE(painter.wait_for("keyup 30", 10s));
  // The two wheel clicks came before the key, as two clicks of one step each.
  EXPECT_TRUE(painter.wait_latest("scrolled", "scrolled 0 2", 0s));

  // A key and a button still held when the poster goes are let go.
  post(make_keyboard_event(0x0B, true));  // B's place
  post(make_mouse_event(EventType::LeftMouseDown, {10, 10}, kButtonLeft));
  EXPECT_TRUE(painter.wait_for("key 48", 10s));
  EXPECT_TRUE(painter.wait_for("press 1 10 10", 10s));
  poster.reset();
  EXPECT_TRUE(painter.wait_for("keyup 48", 10s));
  EXPECT_TRUE(painter.wait_for("release 1 10 10", 10s));

  // Once the desktop stops taking input (its portal went), the first event that fails says
  // why, and input is over: later events are dropped without a word.
  poster = make_event_poster();
  desktop.stop("portal");
  desktop.stop("portal-gnome");
  const auto failed = poster->try_post(*make_mouse_event(EventType::MouseMoved, {5, 5}, 0));
  ASSERT_TRUE(failed) << "a failed event went unnoticed";
  EXPECT_NE(failed->text.find("input"), std::string::npos) << failed->text;
  EXPECT_EQ(poster->try_post(*make_mouse_event(EventType::MouseMoved, {6, 6}, 0)), std::nullopt);
  stream->stop_capture();
}

// The person shares the screen but leaves "Allow remote interaction" off: the first event
// says so, and later ones are dropped.
TEST(PortalDesktopTest, InputLeftOffInTheDialogIsRefusedAtTheFirstEvent) {
  GnomeDesktop desktop(kWidth, kHeight, true);
  ASSERT_EQ(desktop.error(), "");
  ScreenWatch screen(desktop, kWidth, kHeight);
  ASSERT_TRUE(screen.ok());
  auto platform = make_screen_capture(std::filesystem::path(desktop.dir()) / "data" / "token");
  auto poster = make_event_poster();
  auto stream = platform->make_stream(ContentFilter{ShareableDisplay{1, kWidth, kHeight}, {}},
                                      sized(kWidth, kHeight, true));
  auto [recorder, f] = record(*stream);
  ASSERT_TRUE(recorder);
  // Four Tabs pass the switch and reach "Share".
  ASSERT_TRUE(screen.answer_dialog({0xffe1u, 0xff09u, 0xff09u, 0xff09u, 0xff09u, 0x20u}))
      << "no dialog came";
  ASSERT_EQ(f.wait_for(20s), std::future_status::ready) << "the dialog was not accepted";
  ASSERT_EQ(f.get(), std::nullopt);
  const auto refused = poster->try_post(*make_mouse_event(EventType::MouseMoved, {5, 5}, 0));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->text, kInputRefused);
  EXPECT_EQ(refused->kind, ErrorKind::Permanent);
  EXPECT_EQ(poster->try_post(*make_keyboard_event(0x00, true)), std::nullopt);
  stream->stop_capture();
}

TEST(PortalDesktopTest, AScreenOnlySessionIsApprovedOnceThenRestoredWithoutTheDialog) {
  GnomeDesktop desktop(kWidth, kHeight, true);
  ASSERT_EQ(desktop.error(), "");
  ScreenWatch screen(desktop, kWidth, kHeight);
  ASSERT_TRUE(screen.ok());

  const auto token_file = std::filesystem::path(desktop.dir()) / "data" / "token";
  auto platform = make_screen_capture(token_file);
  const ContentFilter filter{ShareableDisplay{1, kWidth, kHeight}, {}};
  auto first = platform->make_stream(filter, sized(kWidth, kHeight, false));
  auto [recorder, f] = record(*first);
  ASSERT_TRUE(recorder);
  ASSERT_TRUE(screen.answer_dialog(kShareScreen)) << "no dialog came";
  ASSERT_EQ(f.wait_for(20s), std::future_status::ready) << "the dialog was not accepted";
  ASSERT_EQ(f.get(), std::nullopt);
  ASSERT_TRUE(read_token(token_file)) << "no restore token kept";
  first->stop_capture();
  first.reset();

  // The next screen-only start restores the grant: no dialog.
  auto second = platform->make_stream(filter, sized(kWidth, kHeight, false));
  auto [again, g] = record(*second);
  ASSERT_TRUE(again);
  ASSERT_EQ(g.wait_for(20s), std::future_status::ready) << "the dialog came again";
  EXPECT_EQ(g.get(), std::nullopt);
  second->stop_capture();
}

// On a scaled monitor the displays are listed in points (the compositor's layout), the frames
// come at the size asked for, and a point lands where the client sees it, whether the layout is
// in the monitor's pixels (mutter's default) or in logical pixels.
TEST(PortalDesktopTest, AScaledMonitorIsListedInPointsAndInputLandsWhereItIsAimed) {
  struct Case {
    const char* name;
    bool logical;
    int points_w, points_h;  // the display as listed
  };
  // mutter scales a monitor by 2 only when at least 800 x 480 logical pixels are left.
  for (const Case& c : {Case{"layout in pixels", false, 1920, 1080},
                        Case{"layout in logical pixels", true, 960, 540}}) {
    SCOPED_TRACE(c.name);
    GnomeDesktop desktop({.width = 1920,
                          .height = 1080,
                          .portals = true,
                          .scale = 2.0,
                          .logical_layout = c.logical});
    ASSERT_EQ(desktop.error(), "");
    Painter painter(desktop, "FF0000");
    ASSERT_EQ(painter.error(), "");
    // The client's own coordinates are logical on both.
    ASSERT_TRUE(painter.wait_latest("size", "size 960 540", 10s));
    ScreenWatch screen(desktop, 960, 540);
    ASSERT_TRUE(screen.ok());

    auto platform = make_screen_capture(std::filesystem::path(desktop.dir()) / "data" / "token");
    auto content = content_of(*platform);
    ASSERT_TRUE(content && content->displays.size() == 1);
    const ShareableDisplay display = content->displays[0];
    EXPECT_EQ(display.width, c.points_w);
    EXPECT_EQ(display.height, c.points_h);
    auto poster = make_event_poster();
    const Rect bounds = poster->display_bounds(display.display_id);
    EXPECT_EQ(bounds, (Rect{0, 0, double(c.points_w), double(c.points_h)}));

    auto stream = platform->make_stream(ContentFilter{display, {}},
                                        sized(display.width, display.height, true));
    auto [recorder, f] = record(*stream);
    ASSERT_TRUE(recorder);
    ASSERT_TRUE(screen.answer_dialog(kShareScreenAndInput)) << "no dialog came";
    ASSERT_EQ(f.wait_for(20s), std::future_status::ready) << "the dialog was not accepted";
    ASSERT_EQ(f.get(), std::nullopt);
    screen.view->stop_capture();
    ASSERT_TRUE(recorder->wait_for(reddish, 20s)) << "no frame";
    const auto seen = recorder->last();
    EXPECT_EQ(seen->width, uint32_t(c.points_w));
    EXPECT_EQ(seen->height, uint32_t(c.points_h));

    // A click at a quarter and at three quarters of the display lands at the same places of
    // the full-screen client.
    for (auto [fx, fy] : {std::pair{0.25, 0.25}, std::pair{0.75, 0.5}}) {
      const Point at{bounds.x + fx * bounds.width, bounds.y + fy * bounds.height};
      EXPECT_EQ(poster->try_post(*make_mouse_event(EventType::LeftMouseDown, at, kButtonLeft)),
                std::nullopt);
      EXPECT_EQ(poster->try_post(*make_mouse_event(EventType::LeftMouseUp, at, kButtonLeft)),
                std::nullopt);
      char expected[64];
      std::snprintf(expected, sizeof expected, "press 1 %d %d", int(fx * 960), int(fy * 540));
      EXPECT_TRUE(painter.wait_for(expected, 10s))
          << "no " << expected << " but " << painter.wait_for_prefix("press", 1s).value_or("-");
    }
    stream->stop_capture();
  }
}

}  // namespace
}  // namespace nivra::platform::portal
