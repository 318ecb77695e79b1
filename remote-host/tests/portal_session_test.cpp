// The session loop on a private headless GNOME, whose screen and input come through the desktop
// portal and its dialog; the viewer's end of the data channel is played by the test, the
// desktop's dialog is answered with mutter's own keyboard.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/common/default_backends.h"
#include "platform/fake/fakes.h"
#include "platform/portal/portal.h"
#include "platform/portal/tests/gnome_desktop.h"
#include "platform/portal/tests/gnome_tools.h"
#include "platform/testing/backends.h"
#include "remote-host/lib.h"
#include "remote-host/tests/support.h"
#include "rt/rt.h"

namespace nivra::remote_host {
namespace {

namespace fs = std::filesystem;
namespace gnome = nivra::platform::portal::testing;
using namespace std::chrono_literals;
using testing::Events;
using testing::FakePeer;

constexpr int kWidth = 640;
constexpr int kHeight = 480;

class PortalSession : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(desktop_.error(), "");
    ASSERT_EQ(painter_.error(), "");
    ASSERT_TRUE(screen_.ok());
    // This desktop's own backends, made for it (they keep its data folder).
    namespace backends = nivra::platform::default_backends;
    nivra::platform::use_screen_capture_for_testing(backends::make_screen_capture());
    nivra::platform::use_event_poster_for_testing(backends::make_event_poster());
    nivra::platform::use_power_manager_for_testing(
        std::make_shared<nivra::platform::fake::FakePower>());
    nivra::platform::use_clipboard_for_testing(std::make_shared<testing::MemoryClipboard>());
  }
  void TearDown() override {
    nivra::platform::use_screen_capture_for_testing(nullptr);
    nivra::platform::use_event_poster_for_testing(nullptr);
    nivra::platform::use_power_manager_for_testing(nullptr);
    nivra::platform::use_clipboard_for_testing(nullptr);
  }

  // One session of the viewer `peer`, run until its stop flag is set or it ends.
  struct Running {
    FakePeer peer;
    StopFlag stop = std::make_shared<std::atomic<bool>>(false);
    rt::Task<std::string> loop;
    ~Running() {
      stop->store(true);
      if (loop.valid()) (void)loop.join();
    }
  };
  std::unique_ptr<Running> start(bool control) {
    auto running = std::make_unique<Running>();
    auto session = Session::new_(events_.callback());
    running->loop = rt::spawn([session, r = running.get(), control] {
      return run(session, r->peer.channel, r->peer.video, r->stop, control);
    });
    return running;
  }
  // Waits for the loop to end, at most `limit`.
  static bool ends_within(Running& r, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!r.loop.finished()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }
  fs::path token_file() const {
    return fs::path(desktop_.dir()) / "home" / ".local" / "share" / "app.nivra.remote" /
           std::string(nivra::platform::portal::kTokenFileName);
  }

  gnome::GnomeDesktop desktop_{kWidth, kHeight, true};
  gnome::Painter painter_{desktop_, "FF0000"};
  gnome::ScreenWatch screen_{desktop_, kWidth, kHeight};
  Events events_;
};

// "View only" asks the desktop for the screen alone: its dialog has no input switch, the grant
// is kept, and the next view-only session starts without a dialog.
TEST_F(PortalSession, AViewOnlySessionAsksForTheScreenAloneAndTheNextOneStartsWithoutADialog) {
  {
    auto first = start(false);
    ASSERT_TRUE(screen_.answer_dialog(gnome::kShareScreen)) << "no dialog came";
    ASSERT_EQ(first->peer.wait_sent("displays", 1, 20s).size(), 1u)
        << "the screen-only dialog did not start the session";
    EXPECT_TRUE(fs::exists(token_file())) << "the grant was not kept";
  }
  auto second = start(false);
  EXPECT_EQ(second->peer.wait_sent("displays", 1, 20s).size(), 1u) << "a dialog came again";
}

// The viewer leaves, or the person at this computer ends the session, while the desktop's
// dialog waits: the session ends within seconds, the dialog goes, and the next session asks
// afresh and runs.
TEST_F(PortalSession, ASessionEndedWhileTheDesktopsDialogIsOpenEndsAndWithdrawsTheDialog) {
  struct Case {
    const char* name;
    bool viewer_left;
    bool control;
  };
  for (const Case& c : {Case{"the viewer left a view-only session", true, false},
                        Case{"the person ended a session with control", false, true}}) {
    SCOPED_TRACE(c.name);
    const bool viewer_left = c.viewer_left;
    auto running = start(c.control);
    ASSERT_TRUE(screen_.dialog_shown(30s)) << "no dialog came";
    if (viewer_left) {
      running->peer.close();
    } else {
      running->stop->store(true);
    }
    ASSERT_TRUE(ends_within(*running, 7s)) << "the session went on";
    auto reason = running->loop.join();
    running->loop = {};
    ASSERT_TRUE(reason);
    EXPECT_EQ(*reason, "the session ended");
    EXPECT_TRUE(screen_.dialog_gone(10s)) << "the dialog stayed on the screen";
  }
  auto next = start(true);
  ASSERT_TRUE(screen_.answer_dialog(gnome::kShareScreenAndInput)) << "no dialog came";
  EXPECT_EQ(next->peer.wait_sent("displays", 1, 20s).size(), 1u) << "the next session did not run";
}

}  // namespace
}  // namespace nivra::remote_host
