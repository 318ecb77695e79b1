// The command rules, the dispatch's own errors, and the window and run event handlers, with a
// window shell that records what it is asked to do.
#include "app/commands.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/host.h"
#include "app/lib.h"
#include "platform/fake/shell.h"
#include "remote-proto/files.h"
#include "remote/tests/fake_webrtc.h"
#include "rt/tests/in_task.h"

namespace nivra::app {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

fs::path temp_dir(const std::string& name) {
  auto dir = fs::temp_directory_path() / ("nivra-cmd-" + name + "-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  return fs::canonical(dir);
}

// At start-up the part files that a killed run left behind go, and this run's are remembered
// in the same place.
TEST(StartUp, TidiesPartFilesLeftBehindAndRemembersNewOnes) {
  auto root = temp_dir("parts");
  auto downloads = root / "Downloads";
  nivra::platform::fake::Shell shell(root / "data");
  remote_proto::remember_part_files(root / "data" / "part-files");
  { auto left = remote_proto::Incoming::start(downloads, "left.bin", 4); }  // as if killed
  remote_proto::remember_part_files(std::nullopt);
  ASSERT_TRUE(fs::exists(downloads / ".left.bin.part"));

  tidy_part_files(shell);
  EXPECT_FALSE(fs::exists(downloads / ".left.bin.part"));
  { auto again = remote_proto::Incoming::start(downloads, "again.bin", 4); }
  remote_proto::remember_part_files(std::nullopt);
  EXPECT_EQ(remote_proto::remove_left_part_files(root / "data" / "part-files"), 1u);
  EXPECT_FALSE(fs::exists(downloads / ".again.bin.part"));
  fs::remove_all(root);
}

TEST(Reveal, OnlyWhatLiesInsideTheReceivedFilesFolder) {
  auto root = temp_dir("reveal");
  auto downloads = root / "Downloads";
  fs::create_directories(downloads / "sub");
  std::ofstream(downloads / "a.txt") << "a";
  std::ofstream(downloads / "sub" / "b.txt") << "b";
  fs::create_directories(root / "Downloads2");
  std::ofstream(root / "Downloads2" / "c.txt") << "c";
  std::ofstream(root / "outside.txt") << "o";
  fs::create_symlink(root / "outside.txt", downloads / "link-out.txt");
  fs::create_symlink(downloads / "a.txt", root / "link-in.txt");

  struct Case {
    fs::path path;
    const char* error;  // null: shown
  } cases[] = {
      {downloads / "a.txt", nullptr},
      {downloads / "sub" / "b.txt", nullptr},
      {downloads, nullptr},
      {downloads / "sub" / ".." / "a.txt", nullptr},
      {root / "link-in.txt", nullptr},  // a link from elsewhere to a received file
      {downloads / "link-out.txt", "Only received files are shown."},
      {downloads / ".." / "outside.txt", "Only received files are shown."},
      {root / "Downloads2" / "c.txt", "Only received files are shown."},
      {root, "Only received files are shown."},
      {downloads / "missing.txt", "No such file or directory"},
  };
  for (const auto& c : cases) {
    auto r = reveal_target(c.path, downloads);
    if (c.error) {
      ASSERT_FALSE(r) << c.path;
      EXPECT_EQ(r.error(), c.error) << c.path;
    } else {
      ASSERT_TRUE(r) << c.path << ": " << r.error();
      EXPECT_EQ(*r, fs::canonical(c.path));
    }
  }
  EXPECT_EQ(reveal_target(downloads / "a.txt", std::nullopt).error(), "No Downloads folder.");
  EXPECT_EQ(reveal_target(downloads / "a.txt", root / "gone").error(), "No Downloads folder.");
}

class Dispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    shell_ = std::make_shared<nivra::platform::fake::Shell>(temp_dir("dispatch"));
    shell_->add_window("main");
    app_ = std::make_shared<AppCore>();
    app_->shell = shell_;
    app_->state = std::make_shared<RemoteState>();
    app_->screen_allowed = [] { return true; };
    app_->input_allowed = [] { return false; };
  }

  // Calls a command and waits (at most 10 s) for its answer: "ok:{json}" or "err:{text}".
  std::string call(const std::string& command, const std::string& args = "{}") {
    auto answered = std::make_shared<std::promise<std::string>>();
    nivra::platform::Call c;
    c.command = command;
    c.args_json = args;
    c.reply = [answered](bool ok, std::string value) {
      answered->set_value((ok ? "ok:" : "err:") + value);
    };
    auto got = answered->get_future();
    handle_command(app_, std::move(c));
    if (got.wait_for(10s) != std::future_status::ready) return "no answer";
    return got.get();
  }

  void start_session() {
    dc_ = std::make_shared<remote::fake::DataChannel>();  // each session has a channel of its own
    dc_->raise_open();
    auto opened = rt::testing::in_task([&] {
      return remote::Channel::open(
          std::make_shared<remote::fake::PeerConnection>(), dc_,
          rt::watch<remote::PeerState>(remote::PeerState::Connected).second,
          std::chrono::seconds(5));
    });
    ASSERT_TRUE(opened) << opened.error().to_string();
    auto channel = *opened;
    std::lock_guard lock(app_->state->session_mutex);
    app_->state->session =
        host::Session{"Ann",   std::make_shared<std::atomic<bool>>(false),
                      channel, remote_host::Session::new_([](remote_host::HostEvent) {}),
                      true,    ""};
  }

  std::shared_ptr<nivra::platform::fake::Shell> shell_;
  Handle app_;
  std::shared_ptr<remote::fake::DataChannel> dc_ = std::make_shared<remote::fake::DataChannel>();
};

TEST_F(Dispatch, ShellErrorsForUnknownCommandsAndBadArguments) {
  struct Case {
    const char* command;
    const char* args;
    const char* answer;
  } cases[] = {
      {"format_disk", "{}", "err:command format_disk not found"},
      {"answer", R"({"decision":"view"})",
       "err:invalid args `requestId` for command `answer`: missing required key requestId"},
      {"answer", R"({"requestId":"x","decision":3})",
       "err:invalid args `decision` for command `answer`: expected a string"},
      {"session_chat", "null",
       "err:invalid args `text` for command `session_chat`: missing required key text"},
      {"reveal", R"({"path":null})",
       "err:invalid args `path` for command `reveal`: expected a string"},
  };
  for (const auto& c : cases) EXPECT_EQ(call(c.command, c.args), c.answer) << c.command;
}

TEST_F(Dispatch, SimpleCommandsWithoutASession) {
  struct Case {
    const char* command;
    const char* args;
    const char* answer;
  } cases[] = {
      {"session_info", "{}", "ok:null"},
      {"session_end", "{}", "ok:null"},
      {"session_chat", R"({"text":"hi"})", "err:No session is running."},
      {"session_send_files", "{}", "err:No session is running."},  // and no panel is shown
      {"permissions", "{}", R"(ok:{"input":false,"screen":true})"},
      {"request_permission", R"({"kind":"screen"})", "ok:true"},
      {"request_permission", R"({"kind":"input"})", "ok:false"},
      {"request_permission", R"({"kind":"camera"})", "ok:false"},
      {"open_settings", R"({"kind":"screen"})", "ok:null"},
      {"answer", R"({"requestId":"nope","decision":"view"})",
       "err:That request is no longer waiting."},
  };
  for (const auto& c : cases) EXPECT_EQ(call(c.command, c.args), c.answer) << c.command;
  EXPECT_TRUE(shell_->payloads("remote-session").empty());
  EXPECT_TRUE(shell_->pick_titles().empty());
}

TEST_F(Dispatch, SessionCommandsUseTheRunningSession) {
  start_session();
  EXPECT_EQ(call("session_info"), R"(ok:{"control":true,"name":"Ann"})");
  EXPECT_EQ(call("session_chat", R"({"text":"   "})"), "err:a chat line is empty or too long");
  EXPECT_EQ(call("session_chat", R"({"text":" hello "})"), "ok:null");
  ASSERT_EQ(dc_->sent.size(), 1u);
  EXPECT_EQ(std::string(dc_->sent[0].begin(), dc_->sent[0].end()),
            R"({"t":"chat","text":"hello"})");

  // Folders and missing entries of a pick are dropped.
  auto dir = shell_->data_dir().value();
  std::ofstream(dir / "one.txt") << "1";
  std::ofstream(dir / "two.txt") << "2";
  shell_->set_picked({dir / "one.txt", dir, dir / "two.txt", dir / "missing.txt"});
  EXPECT_EQ(call("session_send_files"), "ok:2");
  EXPECT_EQ(shell_->pick_titles(), std::vector<std::string>{"Send files"});

  EXPECT_EQ(call("session_end"), "ok:null");
  auto ended = shell_->payloads("remote-session");
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(
      ended[0],
      R"({"active":false,"name":"","control":false,"reason":"the person at the other computer ended the session","here":true})");
  EXPECT_EQ(call("session_info"), "ok:null");
}

TEST_F(Dispatch, FilePanelBelongsToTheSessionThatOpenedItAndClosesWithIt) {
  start_session();
  auto dir = shell_->data_dir().value();
  std::ofstream(dir / "one.txt") << "1";
  shell_->set_picked({dir / "one.txt"});
  shell_->hold_picks(true);
  auto answer = std::async(std::launch::async, [&] { return call("session_send_files"); });
  for (int i = 0; i < 1000 && shell_->picks_open() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(shell_->picks_open(), 1);
  // The session ends while the panel is open, and the next one begins.
  EXPECT_EQ(call("session_end"), "ok:null");
  start_session();
  auto second = dc_;
  // The panel closes with its session; nothing goes to the next viewer.
  for (int i = 0; i < 500 && shell_->picks_open() != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(shell_->picks_open(), 0) << "the panel outlived its session";
  shell_->hold_picks(false);
  EXPECT_EQ(answer.get(), "err:No session is running.");
  std::this_thread::sleep_for(200ms);
  std::lock_guard lock(second->mutex_);
  EXPECT_TRUE(second->sent.empty());
}

TEST_F(Dispatch, ClosingMainOutsideASessionExitsAtOnce) {
  using nivra::platform::RunEvent;
  using nivra::platform::WindowEventKind;
  EXPECT_FALSE(handle_window_event(app_, "sessionbar", WindowEventKind::close_requested));
  EXPECT_TRUE(shell_->exit_codes().empty());
  EXPECT_FALSE(handle_window_event(app_, "main", WindowEventKind::close_requested));
  EXPECT_EQ(shell_->exit_codes(), std::vector<int>{0});
  EXPECT_FALSE(handle_run_event(app_, RunEvent{RunEvent::Kind::exit_requested, std::nullopt}));
  EXPECT_FALSE(handle_run_event(app_, RunEvent{RunEvent::Kind::exit_requested, 0}));
}

TEST_F(Dispatch, ClosingOrQuittingDuringASessionEndsItAndExitsLater) {
  using nivra::platform::RunEvent;
  using nivra::platform::WindowEventKind;
  for (bool by_close : {true, false}) {
    shell_->clear_exits();
    start_session();
    auto started = std::chrono::steady_clock::now();
    bool prevented = by_close
                         ? handle_window_event(app_, "main", WindowEventKind::close_requested)
                         : handle_run_event(app_, RunEvent{RunEvent::Kind::exit_requested, {}});
    EXPECT_TRUE(prevented);
    EXPECT_FALSE(in_session(app_));
    auto ended = shell_->payloads("remote-session");
    ASSERT_FALSE(ended.empty());
    EXPECT_NE(ended.back().find(
                  R"("reason":"the person at the other computer closed Nivra Remote","here":true)"),
              std::string::npos);
    EXPECT_TRUE(shell_->exit_codes().empty());
    for (int i = 0; i < 200 && shell_->exit_codes().empty(); ++i) std::this_thread::sleep_for(10ms);
    auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(shell_->exit_codes(), std::vector<int>{0});
    EXPECT_GE(waited, 490ms);
  }
}

TEST_F(Dispatch, SessionBarIsBuiltOnceCentredBelowTheTop) {
  shell_->set_monitor(nivra::platform::Monitor{2880, 1800, 2});
  session_bar(app_, true);
  session_bar(app_, true);
  ASSERT_EQ(shell_->built().size(), 1u);
  const auto bar = shell_->built()[0];
  EXPECT_EQ(bar.page, "index.html?sessionbar=1");
  EXPECT_EQ(bar.width, 460);
  EXPECT_EQ(bar.height, 46);
  EXPECT_FALSE(bar.decorated);
  EXPECT_TRUE(bar.always_on_top);
  EXPECT_FALSE(bar.focused);
  EXPECT_EQ(bar.position, (std::pair{490, 34}));
  session_bar(app_, false);
  session_bar(app_, false);
  EXPECT_EQ(shell_->closed(), std::vector<std::string>{"sessionbar"});

  shell_->set_monitor(std::nullopt);
  session_bar(app_, true);
  ASSERT_EQ(shell_->built().size(), 2u);
  EXPECT_FALSE(shell_->built()[1].position);
}

}  // namespace
}  // namespace nivra::app
