// The session loop on a private X server (two monitors side by side), with the viewer's end of
// the data channel played by the test: greetings, the dispatch of the viewer's messages,
// incoming files, the clipboard both ways, the display switch and the ends of a session.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/encoding.h"
#include "platform/fake/fakes.h"
#include "platform/power.h"
#include "platform/testing/backends.h"
#include "platform/xserver/painter.h"
#include "platform/xserver/xvfb.h"
#include "remote-host/lib.h"
#include "remote-host/tests/support.h"
#include "rt/rt.h"

namespace nivra::remote_host {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Events;
using testing::FakePeer;
using testing::json;
using testing::MemoryClipboard;

class SessionLoop : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new nivra::platform::xserver::Xvfb(
        1280, 480, {{"left", 0, 0, 640, 480}, {"right", 640, 0, 640, 480}});
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override {
    ASSERT_EQ(server_->error(), "");
    ASSERT_EQ(server_->monitor_ids().size(), 2u);
    char tmpl[] = "/tmp/nivra-session-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    home_ = tmpl;
    fs::create_directories(home_ / "Downloads");
    const char* old = std::getenv("HOME");
    if (old) old_home_ = old;
    setenv("HOME", home_.c_str(), 1);
    clipboard_ = std::make_shared<MemoryClipboard>();
    nivra::platform::use_clipboard_for_testing(clipboard_);
    power_ = std::make_shared<nivra::platform::fake::FakePower>();
    nivra::platform::use_power_manager_for_testing(power_);
    // Input is recorded here; the end-to-end test posts it to the display.
    poster_ = std::make_shared<nivra::platform::fake::RecordingPoster>();
    const auto ids = server_->monitor_ids();
    poster_->bounds[ids[0]] = {0, 0, 640, 480};
    poster_->bounds[ids[1]] = {640, 0, 640, 480};
    nivra::platform::use_event_poster_for_testing(poster_);
  }

  void TearDown() override {
    if (loop_.valid()) {
      stop_->store(true);
      (void)loop_.join();
    }
    nivra::platform::use_clipboard_for_testing(nullptr);
    nivra::platform::use_power_manager_for_testing(nullptr);
    nivra::platform::use_event_poster_for_testing(nullptr);
    if (old_home_) setenv("HOME", old_home_->c_str(), 1);
    std::error_code ec;
    fs::remove_all(home_, ec);
  }

  void start(bool control) {
    session_ = Session::new_(events_.callback());
    loop_ = rt::spawn([s = session_, c = peer_.channel, v = peer_.video, st = stop_, control] {
      return run(s, c, v, st, control);
    });
    ASSERT_EQ(peer_.wait_sent("displays").size(), 1u) << "no greeting";
  }

  // Sends a message and waits until the loop has taken every message before it.
  void send(const json& msg) {
    peer_.send(msg);
    settle();
  }
  // A chat line round trip: once it is reported, everything sent before it was handled.
  void settle() {
    static std::atomic<int> n{0};
    std::string mark = "mark " + std::to_string(n++);
    peer_.send({{"t", "chat"}, {"text", mark}});
    ASSERT_TRUE(events_.wait([&](const auto& evs) {
      for (const auto& e : evs)
        if (auto* c = std::get_if<host_event::Chat>(&e); c && c->text == mark) return true;
      return false;
    })) << "the loop did not take "
        << mark;
  }

  std::string finish() {
    auto r = loop_.join();
    loop_ = {};
    return r ? *r : "(" + r.error() + ")";
  }

  std::vector<fs::path> downloads() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(home_ / "Downloads")) out.push_back(e.path());
    return out;
  }

  static nivra::platform::xserver::Xvfb* server_;
  fs::path home_;
  std::optional<std::string> old_home_;
  std::shared_ptr<MemoryClipboard> clipboard_;
  std::shared_ptr<nivra::platform::fake::FakePower> power_;
  std::shared_ptr<nivra::platform::fake::RecordingPoster> poster_;
  FakePeer peer_;
  Events events_;
  StopFlag stop_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<Session> session_;
  rt::Task<std::string> loop_;
};

nivra::platform::xserver::Xvfb* SessionLoop::server_ = nullptr;

TEST_F(SessionLoop, GreetsInOrderStreamsAndEndsWhenTheChannelCloses) {
  ASSERT_NO_FATAL_FAILURE(start(true));
  auto sent = peer_.sent();
  ASSERT_GE(sent.size(), 4u);
  EXPECT_EQ(sent[0], json::parse(R"({"t":"hello","os":"linux"})"));
  EXPECT_EQ(sent[1], json::parse(R"({"t":"mode","control":true})"));
  EXPECT_EQ(sent[2], json::parse(R"({"t":"screen","w":640,"h":480})"));
  const auto ids = server_->monitor_ids();
  json list = json::array(
      {{{"id", ids[0]}, {"w", 640}, {"h", 480}}, {{"id", ids[1]}, {"w", 640}, {"h", 480}}});
  EXPECT_EQ(sent[3], (json{{"t", "displays"}, {"list", list}, {"current", ids[0]}}));
  // Local activity is declared as soon as the session runs.
  auto until = std::chrono::steady_clock::now() + 2s;
  while (std::chrono::steady_clock::now() < until) {
    std::lock_guard g(power_->mutex);
    if (!power_->reasons.empty()) break;
  }
  {
    std::lock_guard g(power_->mutex);
    EXPECT_EQ(power_->reasons.size(), 1u);
  }

  // Encoded frames reach the track, each with the nominal duration, while the screen changes
  // (a still screen gives one frame only).
  nivra::platform::xserver::Painter painter(server_->display(), {{8, 8, 32, 32}});
  ASSERT_TRUE(painter.ok());
  auto end = std::chrono::steady_clock::now() + 5s;
  for (;;) {
    {
      std::lock_guard g(peer_.track->mutex_);
      if (peer_.track->written.size() >= 3) {
        for (auto d : peer_.track->durations) EXPECT_EQ(d, 33ms);
        break;
      }
    }
    ASSERT_LT(std::chrono::steady_clock::now(), end) << "no frames written";
    std::this_thread::sleep_for(10ms);
  }

  // A file half received when the channel closes leaves no part file.
  send({{"t", "file"}, {"id", 7}, {"name", "half.bin"}, {"size", 10}});
  send({{"t", "chunk"}, {"id", 7}, {"data", base::b64(std::string("abc"))}});
  EXPECT_EQ(downloads().size(), 1u);
  peer_.close();
  EXPECT_EQ(finish(), "the session ended");
  EXPECT_TRUE(stop_->load());
  EXPECT_TRUE(downloads().empty());
  // The side tasks are gone: nothing more is written to the track.
  size_t written;
  {
    std::lock_guard g(peer_.track->mutex_);
    written = peer_.track->written.size();
  }
  std::this_thread::sleep_for(200ms);
  std::lock_guard g(peer_.track->mutex_);
  EXPECT_EQ(peer_.track->written.size(), written);
}

TEST_F(SessionLoop, StopFlagEndsTheLoopWithinASecondAndLaterMessagesAreNotActedOn) {
  ASSERT_NO_FATAL_FAILURE(start(true));
  std::this_thread::sleep_for(300ms);  // the first tick has passed
  auto t0 = std::chrono::steady_clock::now();
  stop_->store(true);
  EXPECT_EQ(finish(), "the session ended");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1800ms);  // one tick, then the end steps

  // A message that comes with the flag set is dropped and ends the loop.
  FakePeer peer2;
  auto stop2 = std::make_shared<std::atomic<bool>>(false);
  auto session2 = Session::new_(events_.callback());
  auto loop2 = rt::spawn([&] { return run(session2, peer2.channel, peer2.video, stop2, true); });
  ASSERT_EQ(peer2.wait_sent("displays").size(), 1u);
  stop2->store(true);
  peer2.send({{"t", "chat"}, {"text", "too late"}});
  auto reason = loop2.join();
  ASSERT_TRUE(reason);
  EXPECT_EQ(*reason, "the session ended");
  EXPECT_TRUE(events_.of<host_event::Chat>().empty());
}

TEST_F(SessionLoop, ChatLinesAreTrimmedAndLimited) {
  ASSERT_NO_FATAL_FAILURE(start(false));
  peer_.send({{"t", "chat"}, {"text", " \u3000hello there\n "}});
  peer_.send({{"t", "chat"}, {"text", "   \t "}});
  peer_.send({{"t", "chat"}, {"text", " " + std::string(4000, 'a') + " "}});
  peer_.send({{"t", "chat"}, {"text", std::string(4001, 'b')}});
  peer_.send_raw("not json");
  peer_.send({{"t", "nonsense"}});
  settle();
  auto chats = events_.of<host_event::Chat>();
  ASSERT_EQ(chats.size(), 3u);
  EXPECT_EQ(chats[0]->text, "hello there");
  EXPECT_EQ(chats[1]->text, std::string(4000, 'a'));
}

TEST_F(SessionLoop, IncomingFiles) {
  ASSERT_NO_FATAL_FAILURE(start(true));
  // Saved under its cleaned name; the viewer is told the name it got.
  send({{"t", "file"}, {"id", 1}, {"name", "../etc/re:port.txt"}, {"size", 5}});
  send({{"t", "chunk"}, {"id", 1}, {"data", base::b64(std::string("hello"))}});
  send({{"t", "filedone"}, {"id", 1}});
  auto saved = events_.of<host_event::FileSaved>();
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0]->name, "report.txt");
  EXPECT_EQ(saved[0]->path, home_ / "Downloads" / "report.txt");
  std::ifstream in(saved[0]->path);
  std::string body((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(body, "hello");
  EXPECT_EQ(peer_.sent_of("filesaved").at(0),
            (json{{"t", "filesaved"}, {"id", 1}, {"name", "report.txt"}}));

  // A damaged piece ends the transfer and removes its part file; chunks for unknown ids and
  // a filedone for an unknown id are ignored.
  send({{"t", "file"}, {"id", 2}, {"name", "b.bin"}, {"size", 8}});
  send({{"t", "chunk"}, {"id", 2}, {"data", "not base64!"}});
  send({{"t", "chunk"}, {"id", 99}, {"data", "not base64!"}});
  send({{"t", "filedone"}, {"id", 99}});
  // Stopped by the viewer, without a reason and with one.
  send({{"t", "file"}, {"id", 3}, {"name", "c.bin"}, {"size", 8}});
  send({{"t", "filecancel"}, {"id", 3}, {"reason", ""}});
  send({{"t", "file"}, {"id", 4}, {"name", "d.bin"}, {"size", 8}});
  send({{"t", "filecancel"}, {"id", 4}, {"reason", "changed my mind"}});
  // Too big, and an id from this computer's range.
  send({{"t", "file"}, {"id", 5}, {"name", "big.iso"}, {"size", 4294967297ull}});
  send({{"t", "file"}, {"id", 0x80000001u}, {"name", "e.bin"}, {"size", 1}});
  // A viewer's stop of a file that this computer sends.
  send({{"t", "filecancel"}, {"id", 0x80000005u}, {"reason", ""}});
  EXPECT_TRUE(session_->take_cancelled(0x80000005u));

  auto failed = events_.of<host_event::FileFailed>();
  ASSERT_EQ(failed.size(), 5u);
  const std::vector<std::pair<std::string, std::string>> want{
      {"b.bin", "a damaged piece"},
      {"c.bin", "stopped by the sender"},
      {"d.bin", "changed my mind"},
      {"big.iso", "the file is larger than 4 GB"},
      {"e.bin", "too many files at once"}};
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(failed[i]->name, want[i].first);
    EXPECT_EQ(failed[i]->error, want[i].second);
  }
  // Refusals and broken transfers are answered; the viewer's own stops are not.
  auto cancels = peer_.sent_of("filecancel");
  ASSERT_EQ(cancels.size(), 3u);
  EXPECT_EQ(cancels[0], (json{{"t", "filecancel"}, {"id", 2}, {"reason", "a damaged piece"}}));
  EXPECT_EQ(cancels[1]["id"], 5);
  EXPECT_EQ(cancels[2]["id"], 0x80000001u);
  EXPECT_EQ(downloads(), std::vector<fs::path>{home_ / "Downloads" / "report.txt"});

  // A second offer under an id in use replaces the first, whose part file goes.
  send({{"t", "file"}, {"id", 6}, {"name", "first.bin"}, {"size", 4}});
  send({{"t", "file"}, {"id", 6}, {"name", "second.bin"}, {"size", 4}});
  EXPECT_EQ(downloads().size(), 2u);  // report.txt and the second part file
  send({{"t", "filecancel"}, {"id", 6}, {"reason", "x"}});
  EXPECT_EQ(events_.of<host_event::FileFailed>().back()->name, "second.bin");
  ASSERT_EQ(events_.of<host_event::FileFailed>().size(), 6u);

  // Eight at once; the ninth is refused.
  for (uint32_t id = 10; id < 19; ++id)
    peer_.send({{"t", "file"}, {"id", id}, {"name", "n" + std::to_string(id)}, {"size", 1}});
  settle();
  failed = events_.of<host_event::FileFailed>();
  ASSERT_EQ(failed.size(), 7u);
  EXPECT_EQ(failed[6]->name, "n18");
  EXPECT_EQ(failed[6]->error, "too many files at once");
}

// An offer under an id that is still receiving replaces that transfer, whatever becomes of the
// new offer: the old part file goes at once, and a refusal of the new offer is the last word
// under that id (nothing is saved under it afterwards).
TEST_F(SessionLoop, AnOfferUnderAnIdInUseReplacesThatTransferEvenWhenRefused) {
  ASSERT_NO_FATAL_FAILURE(start(true));
  send({{"t", "file"}, {"id", 1}, {"name", "old.bin"}, {"size", 4}});
  send({{"t", "chunk"}, {"id", 1}, {"data", base::b64(std::string("ab"))}});
  send({{"t", "file"}, {"id", 1}, {"name", "huge.iso"}, {"size", 4294967297ull}});
  send({{"t", "chunk"}, {"id", 1}, {"data", base::b64(std::string("cd"))}});
  send({{"t", "filedone"}, {"id", 1}});
  EXPECT_TRUE(peer_.sent_of("filesaved").empty());
  EXPECT_TRUE(downloads().empty());
  ASSERT_EQ(peer_.sent_of("filecancel"),
            (std::vector<json>{
                {{"t", "filecancel"}, {"id", 1}, {"reason", "the file is larger than 4 GB"}}}));
  auto failed = events_.of<host_event::FileFailed>();
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]->name, "huge.iso");

  // With eight files open, a new offer under one of their ids takes that one's place rather
  // than being refused as one too many.
  for (uint32_t id = 10; id < 18; ++id)
    peer_.send({{"t", "file"}, {"id", id}, {"name", "n" + std::to_string(id)}, {"size", 1}});
  send({{"t", "file"}, {"id", 10}, {"name", "again.txt"}, {"size", 1}});
  send({{"t", "chunk"}, {"id", 10}, {"data", base::b64(std::string("x"))}});
  send({{"t", "filedone"}, {"id", 10}});
  EXPECT_EQ(peer_.sent_of("filesaved"),
            (std::vector<json>{{{"t", "filesaved"}, {"id", 10}, {"name", "again.txt"}}}));
  EXPECT_EQ(peer_.sent_of("filecancel").size(), 1u);
  EXPECT_EQ(events_.of<host_event::FileFailed>().size(), 1u);
  EXPECT_FALSE(fs::exists(home_ / "Downloads" / ".n10.part"));
  EXPECT_EQ(downloads().size(), 8u);  // again.txt and the seven part files still open
}

TEST_F(SessionLoop, WithoutControlInputIsIgnoredAndFilesAreRefused) {
  ASSERT_NO_FATAL_FAILURE(start(false));
  EXPECT_EQ(peer_.sent()[1], json::parse(R"({"t":"mode","control":false})"));
  const int64_t before = clipboard_->change_count();
  send({{"t", "move"}, {"x", 0.5}, {"y", 0.5}});
  send({{"t", "key"}, {"code", "KeyA"}, {"down", true}});
  EXPECT_TRUE(poster_->events.empty());
  send({{"t", "clipboard"}, {"text", "from the viewer"}});
  // An image with its text: neither reaches the clipboard without control.
  auto parts = remote_proto::clip_image_parts(std::vector<uint8_t>(40000, 3));
  ASSERT_EQ(parts.size(), 2u);
  send({{"t", "clipimage"}, {"data", parts[0].data}, {"last", false}, {"text", ""}});
  send({{"t", "clipimage"}, {"data", parts[1].data}, {"last", true}, {"text", "caption"}});
  send({{"t", "restart"}, {"password", "secret"}});
  send({{"t", "file"}, {"id", 1}, {"name", "a.txt"}, {"size", 1}});
  EXPECT_EQ(clipboard_->change_count(), before);
  EXPECT_EQ(clipboard_->read_image(), std::nullopt);
  EXPECT_EQ(clipboard_->read_text(), std::nullopt);
  EXPECT_TRUE(events_.of<host_event::Restart>().empty());
  auto failed = events_.of<host_event::FileFailed>();
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]->error, "view only: the person at this computer did not allow control");
  EXPECT_EQ(peer_.sent_of("filecancel").at(0)["reason"], failed[0]->error);

  // No clipboard watch: a local copy is not sent.
  clipboard_->copy("local text", std::nullopt);
  std::this_thread::sleep_for(1000ms);
  EXPECT_TRUE(peer_.sent_of("clipboard").empty());
  EXPECT_TRUE(downloads().empty());
}

TEST_F(SessionLoop, RestartIsReportedWithControl) {
  ASSERT_NO_FATAL_FAILURE(start(true));
  send({{"t", "restart"}, {"password", "pw"}});
  auto r = events_.of<host_event::Restart>();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0]->password.view(), "pw");
}

TEST_F(SessionLoop, ClipboardCrossesBothWaysWithoutEcho) {
  clipboard_->copy("there before the session", std::nullopt);
  ASSERT_NO_FATAL_FAILURE(start(true));

  // From the viewer: written, and not sent back (two rounds of the watch pass before the
  // next write, which would otherwise hide an echo).
  send({{"t", "clipboard"}, {"text", std::string(60000, 'x')}});
  EXPECT_EQ(clipboard_->read_text(), std::string(60000, 'x'));
  std::this_thread::sleep_for(1600ms);
  EXPECT_TRUE(peer_.sent_of("clipboard").empty());
  send({{"t", "clipboard"}, {"text", std::string(60001, 'y')}});
  EXPECT_EQ(clipboard_->read_text(), std::string(60000, 'x'));
  std::vector<uint8_t> png(40000);
  for (size_t i = 0; i < png.size(); ++i) png[i] = static_cast<uint8_t>(i * 7);
  auto parts = remote_proto::clip_image_parts(png);
  ASSERT_EQ(parts.size(), 2u);
  send({{"t", "clipimage"}, {"data", parts[0].data}, {"last", false}, {"text", ""}});
  send({{"t", "clipimage"}, {"data", parts[1].data}, {"last", true}, {"text", "caption"}});
  EXPECT_EQ(clipboard_->read_image(), png);
  EXPECT_EQ(clipboard_->read_text(), "caption");
  // An image whose text is too long is written without it.
  send({{"t", "clipimage"}, {"data", parts[0].data}, {"last", false}, {"text", ""}});
  send({{"t", "clipimage"},
        {"data", parts[1].data},
        {"last", true},
        {"text", std::string(60001, 'c')}});
  EXPECT_EQ(clipboard_->read_image(), png);
  EXPECT_EQ(clipboard_->read_text(), std::nullopt);
  std::this_thread::sleep_for(1600ms);  // two rounds of the watch
  EXPECT_TRUE(peer_.sent_of("clipboard").empty());
  EXPECT_TRUE(peer_.sent_of("clipimage").empty());

  // From this computer: text alone, then an image with its text on the last part.
  clipboard_->copy("copied here", std::nullopt);
  auto texts = peer_.wait_sent("clipboard");
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0], (json{{"t", "clipboard"}, {"text", "copied here"}}));
  clipboard_->copy("with picture", png);
  auto images = peer_.wait_sent("clipimage", 2);
  ASSERT_EQ(images.size(), 2u);
  EXPECT_EQ(images[0],
            (json{{"t", "clipimage"}, {"data", parts[0].data}, {"last", false}, {"text", ""}}));
  EXPECT_EQ(
      images[1],
      (json{
          {"t", "clipimage"}, {"data", parts[1].data}, {"last", true}, {"text", "with picture"}}));
  // Limits of what is sent: an empty or over-long text is not.
  clipboard_->copy(std::string(60001, 'z'), std::nullopt);
  clipboard_->copy("", std::nullopt);
  std::this_thread::sleep_for(1600ms);
  EXPECT_EQ(peer_.sent_of("clipboard").size(), 1u);
}

TEST_F(SessionLoop, ImagePartsWaitWhileMoreThan1MiBIsQueued) {
  ASSERT_NO_FATAL_FAILURE(start(true));
  {
    std::lock_guard g(peer_.dc->mutex_);
    peer_.dc->buffered = 1048577;
  }
  ASSERT_TRUE(clipboard_->read_once()) << "the clipboard watch never started";
  clipboard_->copy(std::nullopt, std::vector<uint8_t>(70000, 1));
  std::this_thread::sleep_for(1200ms);
  EXPECT_TRUE(peer_.sent_of("clipimage").empty());
  {
    std::lock_guard g(peer_.dc->mutex_);
    peer_.dc->buffered = 1048576;
  }
  EXPECT_EQ(peer_.wait_sent("clipimage", 3).size(), 3u);
}

TEST_F(SessionLoop, DisplaySwitch) {
  ASSERT_NO_FATAL_FAILURE(start(true));
  const auto ids = server_->monitor_ids();
  send({{"t", "display"}, {"id", ids[0]}});    // shown already
  send({{"t", "display"}, {"id", 12345678}});  // not in the list
  EXPECT_EQ(peer_.sent_of("displays").size(), 1u);
  send({{"t", "display"}, {"id", ids[1]}});
  auto displays = peer_.sent_of("displays");
  ASSERT_EQ(displays.size(), 2u);
  EXPECT_EQ(displays[1]["current"], ids[1]);
  EXPECT_EQ(peer_.sent_of("screen").size(), 2u);
  // Pointer input now lands on the shown display.
  send({{"t", "move"}, {"x", 0.5}, {"y", 0.5}});
  ASSERT_EQ(poster_->events.size(), 1u);
  EXPECT_EQ(poster_->events[0].location.x, 960);
  EXPECT_EQ(poster_->events[0].location.y, 240);
  // Quality and picture requests act on the running stream; the session goes on.
  send({{"t", "picture"}, {"level", 7}});
  send({{"t", "quality"}, {"relay", true}});
  send({{"t", "keyframe"}});
  peer_.close();
  EXPECT_EQ(finish(), "the session ended");
}

// Every displays message tells the monitors as they are at that moment: one that went away
// is not offered any more, and one that came back has its new size.
TEST_F(SessionLoop, DisplayListIsReadAfreshForEveryDisplaysMessage) {
  ASSERT_NO_FATAL_FAILURE(start(true));
  const auto ids = server_->monitor_ids();
  const std::string x = server_->display();
  struct Restore {
    std::string x;
    ~Restore() { (void)nivra::platform::xserver::set_monitor(x, {"right", 640, 0, 640, 480}); }
  } restore{x};

  ASSERT_TRUE(nivra::platform::xserver::set_monitor(x, {"right", 640, 0, 0, 0}));
  send({{"t", "display"}, {"id", ids[1]}});
  auto displays = peer_.sent_of("displays");
  ASSERT_EQ(displays.size(), 2u) << "the viewer asked for a display that went away";
  EXPECT_EQ(displays[1], (json{{"t", "displays"},
                               {"list", json::array({{{"id", ids[0]}, {"w", 640}, {"h", 480}}})},
                               {"current", ids[0]}}));
  // Asked again with nothing changed since: nothing more to tell.
  send({{"t", "display"}, {"id", ids[1]}});
  EXPECT_EQ(peer_.sent_of("displays").size(), 2u);

  ASSERT_TRUE(nivra::platform::xserver::set_monitor(x, {"right", 640, 0, 320, 240}));
  send({{"t", "display"}, {"id", ids[1]}});
  displays = peer_.sent_of("displays");
  ASSERT_EQ(displays.size(), 3u);
  EXPECT_EQ(displays[2]["current"], ids[1]);
  EXPECT_EQ(displays[2]["list"], json::array({{{"id", ids[0]}, {"w", 640}, {"h", 480}},
                                              {{"id", ids[1]}, {"w", 320}, {"h", 240}}}));
  EXPECT_EQ(peer_.sent_of("screen").back(), (json{{"t", "screen"}, {"w", 320}, {"h", 240}}));
  peer_.close();
  EXPECT_EQ(finish(), "the session ended");
}

TEST(Bitrate, FollowsLevelAndRelay) {
  struct Case {
    uint8_t level;
    bool relay;
    uint32_t want;
  };
  for (auto c : {Case{0, false, 1500000}, Case{0, true, 1500000}, Case{1, false, 4000000},
                 Case{1, true, 2000000}, Case{2, false, 8000000}, Case{2, true, 2000000}})
    EXPECT_EQ(bitrate(c.level, c.relay), c.want) << int(c.level) << " " << c.relay;
}

TEST(Trim, UnicodeWhiteSpaceAtBothEnds) {
  EXPECT_EQ(trim(" hi "), "hi");
  EXPECT_EQ(trim("\u00a0\u2003 a b \u3000\u2029"), "a b");
  EXPECT_EQ(trim("\xe2\x80"), "\xe2\x80");  // a broken sequence is not white space
  EXPECT_EQ(trim(" \t\n"), "");
  EXPECT_EQ(trim("\u00e9"), "\u00e9");
}

}  // namespace
}  // namespace nivra::remote_host
