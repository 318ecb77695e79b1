// Hosting and consent against the local meeting point, with a second Signal playing the
// viewer and a window shell that records what it is asked to do; session bookkeeping with a
// test double of the WebRTC layer.
#include "app/host.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/commands.h"
#include "platform/compression.h"
#include "platform/display.h"
#include "platform/events.h"
#include "platform/fake/fakes.h"
#include "platform/fake/shell.h"
#include "platform/power.h"
#include "platform/testing/backends.h"
#include "remote-host/tests/support.h"
#include "remote/tests/fake_webrtc.h"
#include "rt/testing/manual_clock.h"
#include "rt/tests/in_task.h"
#include "tools/meeting-point/client.h"
#include "tools/meeting-point/fixture.h"

namespace nivra::app {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using rt::testing::in_task;

std::filesystem::path temp_dir(const std::string& name) {
  auto dir = std::filesystem::temp_directory_path() /
             ("nivra-app-" + name + "-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

// The smallest offer that reads as a session description: a data channel only.
const char* const kOfferSdp =
    "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\n";

json offer(const std::string& session, const std::string& name,
           const std::string& sdp = json{{"type", "offer"}, {"sdp", kOfferSdp}}.dump()) {
  return json{{"session", session}, {"name", name}, {"sdp", sdp}};
}

// Waits (at most 10 s) until `done` holds.
template <typename F>
bool eventually(F done) {
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

class Hosting : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    mp_ = meeting_point::Process::start({}, &why);
    ASSERT_TRUE(mp_) << why;
    ::setenv(kServerVariable, mp_->base().c_str(), 1);
    shell_ = std::make_shared<nivra::platform::fake::Shell>(temp_dir("hosting"));
    shell_->add_window("main");
    app_ = std::make_shared<AppCore>();
    app_->shell = shell_;
    app_->state = std::make_shared<RemoteState>();
    app_->screen_allowed = [screen = screen_] { return screen->load(); };
    app_->input_allowed = [] { return false; };
  }
  void TearDown() override {
    if (app_) stop_listening(*app_->state);
    ::unsetenv(kServerVariable);
  }

  // Registers and makes the viewer that knows this computer's keys.
  void register_and_meet_viewer() {
    auto info = in_task([&] { return host_start(app_); });
    ASSERT_TRUE(info) << info.error();
    std::string id;
    for (char c : info->id)
      if (c != ' ') id += c;
    auto keys = sync_proto::DeviceKeys::generate();
    ASSERT_TRUE(keys);
    viewer_keys_ = *keys;
    auto viewer = remote::Signal::create(mp_->base(), std::move(*keys));
    ASSERT_TRUE(viewer);
    viewer_ = *viewer;
    auto found = meeting_point::lookup(mp_->port(), *viewer_keys_, id);
    ASSERT_TRUE(found.found) << found.reply.status << " " << found.reply.body;
    found_ = *found.found;
  }
  void viewer_sends(const json& body) {
    auto r = viewer_->send(found_.sign_pk, found_.seal_pk, "offer", body);
    ASSERT_TRUE(r) << r.error().to_string();
  }
  // The request ids the page was shown, waiting until there are `n`.
  std::vector<std::string> requests(size_t n) {
    std::vector<std::string> ids;
    eventually([&] { return shell_->payloads("remote-request").size() >= n; });
    for (auto& p : shell_->payloads("remote-request")) ids.push_back(json::parse(p)["request_id"]);
    return ids;
  }
  // The viewer's inbox after a short wait.
  std::vector<remote_proto::Message> viewer_inbox(uint64_t wait) {
    auto inbox = viewer_->inbox(wait);
    EXPECT_TRUE(inbox) << inbox.error().to_string();
    return inbox ? *inbox : std::vector<remote_proto::Message>{};
  }
  nivra::Result<nivra::Unit, std::string> answer_now(const std::string& id, const std::string& d) {
    return in_task([&] { return answer(app_, id, d); });
  }

  std::unique_ptr<meeting_point::Process> mp_;
  std::shared_ptr<nivra::platform::fake::Shell> shell_;
  Handle app_;
  std::shared_ptr<std::atomic<bool>> screen_ = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<remote::Signal> viewer_;
  std::optional<sync_proto::DeviceKeys> viewer_keys_;
  meeting_point::Lookup found_;
};

TEST_F(Hosting, ConcurrentStartsRegisterOnceAndStoreTheKeysPrivately) {
  auto a = rt::spawn([&] { return host_start(app_); });
  auto b = rt::spawn([&] { return host_start(app_); });
  auto ra = a.join();
  auto rb = b.join();
  ASSERT_TRUE(ra && *ra) << (ra && !*ra ? ra->error() : "");
  ASSERT_TRUE(rb && *rb);
  EXPECT_EQ((*ra)->id, (*rb)->id);
  EXPECT_EQ((*ra)->code, (*rb)->code);
  EXPECT_EQ((*ra)->to_json(), R"({"id":")" + (*ra)->id + R"(","code":")" + (*ra)->code +
                                  R"(","screen_allowed":true,"input_allowed":false})");
  EXPECT_EQ((*ra)->code.size(), 9u);

  // Registered: the same ID again, with the permission flags of the moment.
  *screen_ = false;
  auto again = in_task([&] { return host_start(app_); });
  ASSERT_TRUE(again);
  EXPECT_EQ(again->id, (*ra)->id);
  EXPECT_FALSE(again->screen_allowed);

  struct stat st {};
  auto key = shell_->data_dir()->string() + "/" + kKeyFile;
  ASSERT_EQ(::stat(key.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 64);
}

TEST_F(Hosting, UnattendedOfferIsRefusedWithOffAndNeverReachesThePage) {
  register_and_meet_viewer();
  json unattended = offer("s1", "Ann");
  unattended["unattended"] = json{{"password", "secret"}};
  viewer_sends(unattended);
  auto inbox = viewer_inbox(10);
  ASSERT_EQ(inbox.size(), 1u);
  EXPECT_EQ(inbox[0].kind, "refusal");
  EXPECT_EQ(inbox[0].body["code"], "off");
  EXPECT_EQ(inbox[0].body["reason"],
            "this computer only accepts sessions that the person at it accepts");

  // The pump went on at once: the next offer reaches the page and raises the window.
  viewer_sends(offer("s2", "Bob"));
  auto ids = requests(1);
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_EQ(ids[0].size(), 12u);
  auto payload = shell_->payloads("remote-request")[0];
  EXPECT_EQ(payload, R"({"request_id":")" + ids[0] + R"(","name":"Bob"})");
  auto ops = shell_->window_ops();
  EXPECT_EQ(ops, (std::vector<std::string>{"unminimize main", "show main", "focus main",
                                           "attention main"}));
}

TEST_F(Hosting, AnswerChecksInOrderAndRefusesWithTheirReasons) {
  register_and_meet_viewer();
  EXPECT_EQ(answer_now("AAAAAAAAAAAA", "control").error(), "That request is no longer waiting.");

  // Declining sends the refusal; the request is gone afterwards.
  viewer_sends(offer("s1", "Ann"));
  auto id = requests(1).back();
  ASSERT_TRUE(answer_now(id, "decline"));
  auto inbox = viewer_inbox(10);
  ASSERT_EQ(inbox.size(), 1u);
  EXPECT_EQ(inbox[0].body.dump(),
            R"({"code":"","reason":"declined by the person at the computer","session":"s1"})");
  EXPECT_EQ(answer_now(id, "decline").error(), "That request is no longer waiting.");

  // Without the screen permission: refused, and the page is told how to fix it.
  *screen_ = false;
  viewer_sends(offer("s2", "Ann"));
  id = requests(2).back();
  EXPECT_EQ(answer_now(id, "view").error(),
            "Nivra Remote cannot record this screen. Sign in to a desktop session on Xorg, then "
            "restart Nivra Remote.");
  inbox = viewer_inbox(10);
  ASSERT_EQ(inbox.size(), 1u);
  EXPECT_EQ(inbox[0].body["reason"], "screen recording is not allowed on that computer yet");
  *screen_ = true;

  // During a session: refused, and that is no error for the page.
  {
    std::lock_guard lock(app_->state->session_mutex);
    app_->state->session = host::Session{
        "Eve", std::make_shared<std::atomic<bool>>(false), nullptr, nullptr, true, ""};
  }
  viewer_sends(offer("s3", "Ann"));
  id = requests(3).back();
  EXPECT_TRUE(answer_now(id, "control"));
  inbox = viewer_inbox(10);
  ASSERT_EQ(inbox.size(), 1u);
  EXPECT_EQ(inbox[0].body["reason"], "this computer is already in a session");
  EXPECT_EQ(in_task([&] { return host_new_code(app_); }).error(), "End the session first.");
  // Declining comes before every other check: a request that waited 200 s, during a session,
  // is still refused as declined.
  viewer_sends(offer("s3b", "Ann"));
  id = requests(4).back();
  {
    std::lock_guard lock(app_->state->requests_mutex);
    app_->state->requests.at(id).arrived -= 200s;
  }
  EXPECT_TRUE(answer_now(id, "decline"));
  inbox = viewer_inbox(10);
  ASSERT_EQ(inbox.size(), 1u);
  EXPECT_EQ(inbox[0].body["reason"], "declined by the person at the computer");
  {
    std::lock_guard lock(app_->state->session_mutex);
    app_->state->session.reset();
  }

  // A request that waited 115 whole seconds fails and nothing is sent.
  viewer_sends(offer("s4", "Ann"));
  id = requests(5).back();
  {
    std::lock_guard lock(app_->state->requests_mutex);
    app_->state->requests.at(id).arrived -= 115s;
  }
  EXPECT_EQ(answer_now(id, "view").error(),
            "That request waited too long. Ask them to connect again.");
  EXPECT_TRUE(viewer_inbox(1).empty());

  // Without a registration nothing can be answered.
  viewer_sends(offer("s5", "Ann"));
  id = requests(6).back();
  {
    std::lock_guard lock(app_->state->listening_mutex);
    app_->state->listening->pump.abort();
    app_->state->listening.reset();
  }
  EXPECT_EQ(answer_now(id, "decline").error(), "Nivra Remote is not connected to the server.");
}

// An offer whose session description cannot be used could never become a session: the
// viewer is told so at once, and the person is never asked about it.
TEST_F(Hosting, OfferWithoutAUsableDescriptionIsRefusedAtOnceAndNeverShown) {
  register_and_meet_viewer();
  const std::string sdp = kOfferSdp;
  const std::vector<std::string> broken{
      "this is not a session description",
      R"({"type":"offer"})",
      json{{"type", "offer"}, {"sdp", "hello"}}.dump(),
      json{{"type", "offer"}, {"sdp", "v=0\r\ns=-\r\nt=0 0\r\n"}}.dump(),  // no origin, no media
      json{{"type", "answer"}, {"sdp", sdp}}.dump(),
      json{{"type", "offer"}, {"sdp", 5}}.dump(),
  };
  for (size_t i = 0; i < broken.size(); ++i) {
    SCOPED_TRACE(broken[i]);
    const std::string session = "bad" + std::to_string(i);
    viewer_sends(offer(session, "Ann", broken[i]));
    auto inbox = viewer_inbox(10);
    ASSERT_EQ(inbox.size(), 1u);
    EXPECT_EQ(inbox[0].kind, "refusal");
    EXPECT_EQ(inbox[0].body, (json{{"code", ""},
                                   {"reason", "the offer's session description could not be read"},
                                   {"session", session}}));
  }
  EXPECT_TRUE(shell_->payloads("remote-request").empty());
  EXPECT_TRUE(shell_->window_ops().empty());

  // A usable one reaches the page as before.
  viewer_sends(offer("good", "Bob"));
  EXPECT_EQ(requests(1).size(), 1u);
}

// When the answer cannot be made after the person allowed the connection, the viewer is
// refused at once with a reason and the page gets a sentence of its own.
TEST_F(Hosting, AcceptThatCannotAnswerRefusesTheViewerAndTellsThePersonPlainly) {
  register_and_meet_viewer();
  viewer_sends(offer("s1", "Ann"));
  auto id = requests(1).back();
  {
    std::lock_guard lock(app_->state->requests_mutex);
    app_->state->requests.at(id).request.offer.sdp = "this is not a session description";
  }
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(answer_now(id, "control").error(),
            "The connection could not be set up. Ask them to connect again.");
  auto inbox = viewer_inbox(10);
  ASSERT_EQ(inbox.size(), 1u);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 10s);
  EXPECT_EQ(inbox[0].kind, "refusal");
  EXPECT_EQ(inbox[0].body, (json{{"code", ""},
                                 {"reason", "the connection could not be set up on that computer"},
                                 {"session", "s1"}}));
  EXPECT_FALSE(in_session(app_));
  EXPECT_TRUE(shell_->payloads("remote-session").empty());
}

TEST_F(Hosting, NewCodeDropsPendingRequestsAndRegistersAgain) {
  register_and_meet_viewer();
  auto first = in_task([&] { return host_start(app_); });
  viewer_sends(offer("s1", "Ann"));
  auto id = requests(1).back();
  auto fresh = in_task([&] { return host_new_code(app_); });
  ASSERT_TRUE(fresh) << fresh.error();
  EXPECT_NE(fresh->code, first->code);  // a fresh salt; the service keeps the ID of these keys
  EXPECT_EQ(answer_now(id, "decline").error(), "That request is no longer waiting.");
}

TEST_F(Hosting, OfferSentSoonAfterNewCodeReachesThePageAndCanBeAnswered) {
  register_and_meet_viewer();
  // The first registration's poll is waiting at the meeting point when the code changes.
  std::this_thread::sleep_for(1s);
  const std::vector<std::string> sessions{"s0", "s1"};
  for (size_t round = 0; round < sessions.size(); ++round) {
    auto fresh = in_task([&] { return host_new_code(app_); });
    ASSERT_TRUE(fresh) << fresh.error();
    std::this_thread::sleep_for(1s);
    viewer_sends(offer(sessions[round], "Ann"));
    auto ids = requests(round + 1);
    ASSERT_EQ(ids.size(), round + 1) << "round " << round;
    ASSERT_TRUE(answer_now(ids.back(), "decline"));
    auto inbox = viewer_inbox(10);
    ASSERT_EQ(inbox.size(), 1u);
    EXPECT_EQ(inbox[0].body["session"], sessions[round]);
  }
}

TEST_F(Hosting, WhileThePageIsGoneOffersAreRefusedAndWaitingOnesAnswered) {
  register_and_meet_viewer();
  viewer_sends(offer("s1", "Ann"));
  auto id = requests(1).back();

  // The main page's web process ended: the request it showed can no longer be answered.
  EXPECT_FALSE(handle_window_event(app_, "main", nivra::platform::WindowEventKind::page_gone));
  const std::string reason =
      "the window of Nivra Remote on that computer is reloading; try again in a moment";
  auto inbox = viewer_inbox(10);
  ASSERT_EQ(inbox.size(), 1u);
  EXPECT_EQ(inbox[0].body["session"], "s1");
  EXPECT_EQ(inbox[0].body["reason"], reason);
  EXPECT_EQ(answer_now(id, "view").error(), "That request is no longer waiting.");

  // An offer that comes meanwhile is refused the same way and never shown.
  viewer_sends(offer("s2", "Bob"));
  inbox = viewer_inbox(10);
  ASSERT_EQ(inbox.size(), 1u);
  EXPECT_EQ(inbox[0].body["session"], "s2");
  EXPECT_EQ(inbox[0].body["reason"], reason);
  EXPECT_EQ(shell_->payloads("remote-request").size(), 1u);

  // The page is back once it asks for the registration again; the registration stayed, and
  // the page learns of the session that went on meanwhile, as it is now: here one whose input
  // the desktop stopped taking, and why.
  {
    std::lock_guard lock(app_->state->session_mutex);
    app_->state->session =
        host::Session{"Eve", std::make_shared<std::atomic<bool>>(false), nullptr, nullptr,
                      false, "this desktop stopped taking input"};
  }
  auto again = in_task([&] { return host_start(app_); });
  ASSERT_TRUE(again);
  EXPECT_EQ(
      shell_->payloads("remote-session"),
      std::vector<std::string>{R"({"active":true,"name":"Eve","control":false,)"
                               R"("reason":"this desktop stopped taking input","here":false})"});
  (void)in_task([&] { return host_start(app_); });
  EXPECT_EQ(shell_->payloads("remote-session").size(), 1u);
  {
    std::lock_guard lock(app_->state->session_mutex);
    app_->state->session.reset();
  }
  viewer_sends(offer("s3", "Cy"));
  EXPECT_EQ(requests(2).size(), 2u);
}

TEST_F(Hosting, APageThatCannotComeBackTurnsOffersAwayUntilItDoes) {
  register_and_meet_viewer();
  using nivra::platform::WindowEventKind;
  EXPECT_FALSE(handle_window_event(app_, "main", WindowEventKind::page_gone));
  EXPECT_FALSE(handle_window_event(app_, "main", WindowEventKind::page_lost));

  // The viewer learns that waiting will not help.
  viewer_sends(offer("s1", "Ann"));
  auto inbox = viewer_inbox(10);
  ASSERT_EQ(inbox.size(), 1u);
  EXPECT_EQ(inbox[0].body["reason"],
            "the window of Nivra Remote on that computer stopped working; ask the person there "
            "to restart Nivra Remote");
  EXPECT_TRUE(shell_->payloads("remote-request").empty());

  // The page came back after all once it asks for the registration again.
  ASSERT_TRUE(in_task([&] { return host_start(app_); }));
  viewer_sends(offer("s2", "Bob"));
  EXPECT_EQ(requests(1).size(), 1u);
}

TEST(HostRules, RequestLifetimeCountsWholeSeconds) {
  auto t = rt::TimePoint{} + 1000s;
  EXPECT_FALSE(expired(t, t + 114900ms));
  EXPECT_TRUE(expired(t, t + 115s));
  EXPECT_TRUE(expired(t, t + 200s));
}

TEST(HostRules, RequestIdsAreTwelveBase64Characters) {
  auto a = new_request_id();
  auto b = new_request_id();
  EXPECT_EQ(a.size(), 12u);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.find('='), std::string::npos);
}

TEST(HostRules, FriendlyNamesNetworkCausesOnly) {
  struct Case {
    const char* in;
    bool network;
  } cases[] = {
      {"network: Could not CONNECT to server", true},
      {"network: Failed to Connect", true},
      {"network: Resolving timed out after 40000 milliseconds", true},
      {"DNS failure", true},
      {"io: broken pipe", true},
      {"meeting point (500): Internal Server Error", false},
      {"the meeting point must be an https:// address", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(host::friendly(c.in), c.network ? std::string(kNoConnection) : std::string(c.in))
        << c.in;
  }
}

// A connection that failed after the answer went out is told in the person's words: the
// no-connection sentence for a network cause, else the set-up sentence; never the layer's text.
TEST(HostRules, FailedConnectionsAreToldInSentencesOfThePage) {
  const std::string not_set_up = "The connection could not be set up. Ask them to connect again.";
  struct Case {
    remote::Error error;
    std::string shown;
  } cases[] = {
      {remote::Error::timeout(), not_set_up},
      {remote::Error::channel("no path between the two computers"), not_set_up},
      {remote::Error::channel("closed"), not_set_up},
      {remote::Error::status(500, "Internal Server Error"), not_set_up},
      {remote::Error::network("Could not connect to server"), kNoConnection},
  };
  for (const auto& c : cases)
    EXPECT_EQ(host::accept_failure(c.error), c.shown) << c.error.to_string();
}

TEST(HostRules, ServerAddressComesFromTheEnvironmentUnlessBlank) {
  ::setenv(kServerVariable, "   \t", 1);
  EXPECT_EQ(host::server(), kDefaultServer);
  ::setenv(kServerVariable, " http://127.0.0.1:9 ", 1);
  EXPECT_EQ(host::server(), " http://127.0.0.1:9 ");
  ::unsetenv(kServerVariable);
  EXPECT_EQ(host::server(), kDefaultServer);
}

TEST(HostRules, KeyFileIsKeptWhenWholeAndReplacedOtherwise) {
  auto dir = temp_dir("keys") / "made" / "here";
  auto first = host::identity_in(dir);
  ASSERT_TRUE(first) << first.error();
  auto again = host::identity_in(dir);
  ASSERT_TRUE(again);
  EXPECT_EQ(first->bytes(), again->bytes());

  for (size_t size : {63u, 65u, 0u}) {
    {
      std::ofstream out(dir / kKeyFile, std::ios::binary | std::ios::trunc);
      out << std::string(size, 'k');
    }
    auto replaced = host::identity_in(dir);
    ASSERT_TRUE(replaced);
    EXPECT_NE(replaced->bytes(), first->bytes()) << size;
    EXPECT_EQ(std::filesystem::file_size(dir / kKeyFile), 64u) << size;
  }

  // A file that others may read, or a planted link, is replaced by a private regular file;
  // the link's target is left alone.
  auto outside = temp_dir("keys-outside") / "target";
  for (bool link : {false, true}) {
    std::filesystem::remove(dir / kKeyFile);
    if (link) {
      { std::ofstream(outside, std::ios::binary) << std::string(64, 't'); }
      std::filesystem::create_symlink(outside, dir / kKeyFile);
    } else {
      { std::ofstream(dir / kKeyFile, std::ios::binary) << std::string(63, 'k'); }
      std::filesystem::permissions(dir / kKeyFile, std::filesystem::perms(0644));
    }
    ASSERT_TRUE(host::identity_in(dir)) << link;
    struct stat st {};
    ASSERT_EQ(::lstat((dir / kKeyFile).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << link;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << link;
    EXPECT_EQ(st.st_size, 64) << link;
  }
  std::ifstream planted(outside, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(planted), {}), std::string(64, 't'));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1);  // no leftovers

  // A key file that cannot be written: the system's text.
  auto blocked = temp_dir("keys-blocked");
  std::filesystem::create_directory(blocked / kKeyFile);  // a folder where the file should be
  auto failed = host::identity_in(blocked);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Is a directory");
}

// Session bookkeeping with a channel on the WebRTC test double.
class Sessions : public ::testing::Test {
 protected:
  void SetUp() override {
    shell_ = std::make_shared<nivra::platform::fake::Shell>(temp_dir("sessions"));
    shell_->add_window("main");
    app_ = std::make_shared<AppCore>();
    app_->shell = shell_;
    app_->state = std::make_shared<RemoteState>();
  }

  struct Conn {
    std::shared_ptr<remote::fake::PeerConnection> pc =
        std::make_shared<remote::fake::PeerConnection>();
    std::shared_ptr<remote::fake::DataChannel> dc = std::make_shared<remote::fake::DataChannel>();
    std::shared_ptr<remote::Channel> channel;
  };
  static Conn connection() {
    Conn c;
    c.dc->raise_open();
    auto opened = in_task([&] {
      return remote::Channel::open(
          c.pc, c.dc, rt::watch<remote::PeerState>(remote::PeerState::Connected).second,
          std::chrono::seconds(5));
    });
    EXPECT_TRUE(opened) << opened.error().to_string();
    if (opened) c.channel = *opened;
    return c;
  }
  void store_session(const Conn& c, std::string name) {
    std::lock_guard lock(app_->state->session_mutex);
    app_->state->session = host::Session{
        std::move(name), std::make_shared<std::atomic<bool>>(false), c.channel, nullptr, false, ""};
  }

  std::shared_ptr<nivra::platform::fake::Shell> shell_;
  Handle app_;
};

TEST_F(Sessions, TwoEndsAtOnceTellThePageOnceAndSayGoodbyeOnce) {
  auto c = connection();
  store_session(c, "Ann");
  auto stop = app_->state->session->stop;
  shell_->add_window("sessionbar");
  std::thread other([&] { end_session(app_, "the session ended", false); });
  end_session(app_, "the person at the other computer ended the session", true);
  other.join();
  EXPECT_TRUE(stop->load());
  EXPECT_FALSE(in_session(app_));
  auto ended = shell_->payloads("remote-session");
  ASSERT_EQ(ended.size(), 1u);
  auto e = json::parse(ended[0]);
  EXPECT_EQ(ended[0].substr(0, 40), R"({"active":false,"name":"","control":fals)");
  EXPECT_TRUE(e["reason"] == "the session ended" ||
              e["reason"] == "the person at the other computer ended the session");
  EXPECT_EQ(shell_->closed(), std::vector<std::string>{"sessionbar"});
  // The bye goes out, then about 300 ms later the channel and the connection close.
  ASSERT_TRUE(eventually([&] { return c.pc->closes.load() == 1; }));
  ASSERT_EQ(c.dc->sent.size(), 1u);
  auto bye = json::parse(c.dc->sent[0]);
  EXPECT_EQ(bye["t"], "bye");
  EXPECT_EQ(bye["reason"], e["reason"]);
  EXPECT_EQ(c.dc->closes.load(), 1);
}

TEST_F(Sessions, AcceptThatOverlapsARunningSessionIsTurnedAway) {
  auto running = connection();
  store_session(running, "Ann");
  auto late = connection();
  auto video = std::shared_ptr<remote::VideoOut>();
  begin_session(app_, remote::Accepted{late.channel, video}, "Bob", true, "");
  ASSERT_TRUE(eventually([&] { return late.pc->closes.load() == 1; }));
  ASSERT_EQ(late.dc->sent.size(), 1u);
  EXPECT_EQ(json::parse(late.dc->sent[0])["reason"], "this computer is already in a session");
  std::lock_guard lock(app_->state->session_mutex);
  ASSERT_TRUE(app_->state->session);
  EXPECT_EQ(app_->state->session->name, "Ann");
  EXPECT_TRUE(shell_->payloads("remote-session").empty());
  EXPECT_EQ(running.pc->closes.load(), 0);
}

// Sessions whose loop runs, on the platform's screen, encoder and input doubles.
class RunningSessions : public Sessions {
 protected:
  void SetUp() override {
    Sessions::SetUp();
    namespace fake = nivra::platform::fake;
    auto screens = std::make_shared<fake::FakeScreenCapture>();
    screens->content = nivra::platform::ShareableContent{{{1, 800, 600}}};
    nivra::platform::use_screen_capture_for_testing(screens);
    nivra::platform::use_video_compression_for_testing(std::make_shared<fake::FakeCompression>());
    poster_->bounds[1] = {0, 0, 800, 600};
    nivra::platform::use_event_poster_for_testing(poster_);
    nivra::platform::use_power_manager_for_testing(std::make_shared<fake::FakePower>());
    nivra::platform::use_clipboard_for_testing(
        std::make_shared<remote_host::testing::MemoryClipboard>());
  }
  void TearDown() override {
    end_session(app_, "the test ended", true);
    std::this_thread::sleep_for(1500ms);  // the loops see their stop flags
    nivra::platform::use_screen_capture_for_testing(nullptr);
    nivra::platform::use_video_compression_for_testing(nullptr);
    nivra::platform::use_event_poster_for_testing(nullptr);
    nivra::platform::use_power_manager_for_testing(nullptr);
    nivra::platform::use_clipboard_for_testing(nullptr);
  }
  void begin(const remote_host::testing::FakePeer& peer, std::string name,
             std::string session_id = "") {
    begin_session(app_, remote::Accepted{peer.channel, peer.video}, std::move(name), true,
                  std::move(session_id));
  }
  std::optional<std::string> running() {
    std::lock_guard lock(app_->state->session_mutex);
    if (!app_->state->session) return std::nullopt;
    return app_->state->session->name;
  }
  // The answer of a page's session_info.
  std::string session_info() {
    std::string answer;
    handle_command(app_, nivra::platform::Call{"session_info", "null", [&](bool, std::string r) {
                                                 answer = std::move(r);
                                               }});
    return answer;
  }

  std::shared_ptr<nivra::platform::fake::RecordingPoster> poster_ =
      std::make_shared<nivra::platform::fake::RecordingPoster>();
};

// When the desktop stops taking the viewer's input, both windows are told that the session
// goes on without control, with the desktop's reason, and session_info says so too.
TEST_F(RunningSessions, InputThatTheDesktopStopsTakingShowsTheSessionAsViewing) {
  remote_host::testing::FakePeer a;
  begin(a, "Ann");
  ASSERT_EQ(a.wait_sent("displays").size(), 1u);
  EXPECT_EQ(session_info(), R"({"control":true,"name":"Ann"})");
  poster_->fail_with = nivra::platform::Error(nivra::platform::ErrorKind::StartAgain,
                                              "this desktop stopped taking input");
  a.send({{"t", "move"}, {"x", 0.5}, {"y", 0.5}});
  ASSERT_EQ(a.wait_sent("mode", 2).size(), 2u);
  ASSERT_TRUE(eventually([&] { return shell_->payloads("remote-session").size() >= 2; }));
  auto sessions = shell_->payloads("remote-session");
  ASSERT_EQ(sessions.size(), 2u);
  EXPECT_EQ(sessions[1], R"({"active":true,"name":"Ann","control":false,)"
                         R"("reason":"this desktop stopped taking input","here":false})");
  EXPECT_EQ(session_info(), R"({"control":false,"name":"Ann"})");
  // The session itself goes on, and later keys change nothing more.
  a.send({{"t", "key"}, {"code", "KeyA"}, {"down", true}});
  a.send({{"t", "chat"}, {"text", "still here"}});
  ASSERT_TRUE(eventually([&] { return !shell_->payloads("remote-chat").empty(); }));
  EXPECT_EQ(running(), "Ann");
  EXPECT_TRUE(a.sent_of("bye").empty());
  EXPECT_EQ(shell_->payloads("remote-session").size(), 2u);
}

TEST_F(RunningSessions, LateCleanUpOfAnEndedSessionLeavesTheNextOneRunning) {
  remote_host::testing::FakePeer a;
  begin(a, "Ann");
  ASSERT_EQ(a.wait_sent("displays").size(), 1u);
  end_session(app_, "the person at the other computer ended the session", true);
  remote_host::testing::FakePeer b;
  begin(b, "Bob");
  ASSERT_EQ(b.wait_sent("displays").size(), 1u);
  // Ann's loop sees its stop flag within a second and its task ends; Bob's session stays.
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(running(), "Bob");
  EXPECT_TRUE(b.sent_of("bye").empty());
  auto sessions = shell_->payloads("remote-session");
  ASSERT_EQ(sessions.size(), 3u);
  EXPECT_NE(sessions[1].find(R"("active":false)"), std::string::npos);
  EXPECT_NE(sessions[2].find(R"("active":true,"name":"Bob")"), std::string::npos);
}

TEST_F(RunningSessions, LateStopFromTheServiceForAnEndedSessionLeavesTheNextOneRunning) {
  std::string why;
  auto mp = meeting_point::Process::start({"--test-hooks"}, &why);
  ASSERT_TRUE(mp) << why;
  ::setenv(kServerVariable, mp->base().c_str(), 1);
  httplib::Client hooks("127.0.0.1", mp->port());
  for (const char* s : {"s-ann", "s-bob"}) {
    auto marked =
        hooks.Post("/v1/test/session/stop", json{{"session", s}, {"reason", "time is up"}}.dump(),
                   "application/json");
    ASSERT_TRUE(marked);
    ASSERT_EQ(marked->status, 200);
  }
  // Ann's session ended and Bob's began before the service's answer to Ann's heartbeat.
  auto ann_stop = std::make_shared<std::atomic<bool>>(false);
  remote_host::testing::FakePeer b;
  begin(b, "Bob");
  ASSERT_EQ(b.wait_sent("displays").size(), 1u);
  {
    rt::ManualClock clock;
    auto beat = rt::spawn([&] { report(app_, "s-ann", ann_stop); });
    for (int i = 0; i < 400 && !beat.finished(); ++i) {
      clock.advance(1s);
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(beat.join());
  }
  ASSERT_EQ(running(), "Bob");
  EXPECT_TRUE(b.sent_of("bye").empty());

  // The same answer for Bob's own session ends it.
  {
    std::shared_ptr<std::atomic<bool>> bob_stop;
    {
      std::lock_guard lock(app_->state->session_mutex);
      bob_stop = app_->state->session->stop;
    }
    rt::ManualClock clock;
    auto beat = rt::spawn([&] { report(app_, "s-bob", bob_stop); });
    for (int i = 0; i < 400 && !beat.finished(); ++i) {
      clock.advance(1s);
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(beat.join());
  }
  EXPECT_EQ(running(), std::nullopt);
  EXPECT_EQ(b.wait_sent("bye").size(), 1u);
  ::unsetenv(kServerVariable);
}

TEST_F(RunningSessions, NothingFollowsTheGoodbye) {
  // The session ends (a quit in the first instant) before its loop has greeted the viewer.
  remote_host::testing::FakePeer a;
  auto stop = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard lock(app_->state->session_mutex);
    app_->state->session = host::Session{"Ann", stop, a.channel, nullptr, true, ""};
  }
  end_session(app_, "the person at the other computer closed Nivra Remote", true);
  ASSERT_EQ(a.wait_sent("bye").size(), 1u);
  auto session = remote_host::Session::new_([](remote_host::HostEvent) {});
  auto loop = rt::spawn([&] { return remote_host::run(session, a.channel, a.video, stop, true); });
  ASSERT_TRUE(loop.join());
  auto sent = a.sent();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back()["t"], "bye");
  EXPECT_EQ(sent.size(), 1u) << sent.back();
}

TEST_F(RunningSessions, QuittingExitsOnlyAfterTheEndReportAndTheClose) {
  std::string why;
  auto mp = meeting_point::Process::start({}, &why);
  ASSERT_TRUE(mp) << why;
  ::setenv(kServerVariable, mp->base().c_str(), 1);
  remote_host::testing::FakePeer a;
  a.dc->silent_close = true;  // the viewer is slow to answer the close
  begin(a, "Ann", "s-quit");
  ASSERT_EQ(a.wait_sent("displays").size(), 1u);
  EXPECT_TRUE(handle_run_event(
      app_, nivra::platform::RunEvent{nivra::platform::RunEvent::Kind::exit_requested, {}}));
  const auto quit = std::chrono::steady_clock::now();
  ASSERT_TRUE(eventually([&] { return !shell_->exit_codes().empty(); }));
  // When the process exits, the service knows that the session ended and the connection was
  // closed after the goodbye.
  EXPECT_GE(std::chrono::steady_clock::now() - quit, 490ms);
  EXPECT_EQ(a.pc->closes.load(), 1);
  auto keys = sync_proto::DeviceKeys::generate();
  auto signal = remote::Signal::create(mp->base(), std::move(*keys));
  ASSERT_TRUE(signal);
  auto beat = (*signal)->session_beat("s-quit", "");
  ASSERT_TRUE(beat);
  EXPECT_TRUE(beat->stop) << "no end report before the exit";
  EXPECT_EQ(a.sent().back()["t"], "bye");
  ::unsetenv(kServerVariable);
}

// A restart during a session replaces the process as quitting ends it: the end report and the
// close go out first, within their limits. Without a session it restarts at once.
TEST_F(RunningSessions, RestartingWaitsForTheEndReportAndTheCloseOnlyInASession) {
  std::string why;
  auto mp = meeting_point::Process::start({}, &why);
  ASSERT_TRUE(mp) << why;
  ::setenv(kServerVariable, mp->base().c_str(), 1);
  auto keys = sync_proto::DeviceKeys::generate();
  auto signal = remote::Signal::create(mp->base(), std::move(*keys));
  ASSERT_TRUE(signal);
  std::atomic<bool> replied{false};
  auto relaunch = [&] {
    handle_command(app_, nivra::platform::Call{"relaunch", "null",
                                               [&](bool, std::string) { replied = true; }});
  };

  relaunch();
  EXPECT_EQ(shell_->restarts(), 1) << "no session: at once";
  EXPECT_TRUE(replied.load());

  remote_host::testing::FakePeer a;
  a.dc->silent_close = true;  // the viewer is slow to answer the close
  begin(a, "Ann", "s-restart");
  ASSERT_EQ(a.wait_sent("displays").size(), 1u);
  std::atomic<bool> stopped{false};
  std::atomic<int> closes{-1};
  shell_->on_restart([&] {
    auto beat = (*signal)->session_beat("s-restart", "");
    stopped = beat && beat->stop;
    closes = a.pc->closes.load();
  });
  replied = false;
  relaunch();
  ASSERT_TRUE(eventually([&] { return shell_->restarts() == 2; }));
  EXPECT_TRUE(stopped.load()) << "no end report before the restart";
  EXPECT_EQ(closes.load(), 1) << "the connection was not closed before the restart";
  EXPECT_EQ(a.sent().back()["t"], "bye");
  EXPECT_TRUE(eventually([&] { return replied.load(); }));  // only a failed restart answers
  EXPECT_TRUE(shell_->exit_codes().empty());
  shell_->on_restart(nullptr);
  ::unsetenv(kServerVariable);
}

// The end of control is told only for the session whose engine reports it: one that ended
// already, or a session that followed it, is left as it is.
TEST_F(Sessions, TheEndOfControlChangesOnlyItsOwnSession) {
  auto c = connection();
  store_session(c, "Ann");
  remote_host::StopFlag ann;
  {
    std::lock_guard lock(app_->state->session_mutex);
    app_->state->session->control = true;
    ann = app_->state->session->stop;
  }
  auto earlier = std::make_shared<std::atomic<bool>>(true);
  host_session(app_, remote_host::host_event::ControlEnded{"input went away"}, earlier);
  EXPECT_TRUE(shell_->events().empty());
  EXPECT_TRUE(app_->state->session->control);

  host_session(app_, remote_host::host_event::ControlEnded{"input went away"}, ann);
  EXPECT_FALSE(app_->state->session->control);
  ASSERT_EQ(shell_->payloads("remote-session").size(), 1u);

  end_session(app_, "the session ended", false);
  host_session(app_, remote_host::host_event::ControlEnded{"input went away"}, ann);
  auto sessions = shell_->payloads("remote-session");
  ASSERT_EQ(sessions.size(), 2u);
  EXPECT_NE(sessions[1].find(R"("active":false)"), std::string::npos);
}

TEST_F(Sessions, EngineEventsBecomePageEventsWithSortedKeys) {
  host_session(app_, remote_host::host_event::Chat{"hello"});
  host_session(app_, remote_host::host_event::FileSaved{"a.txt", "/home/x/Downloads/a.txt"});
  host_session(app_, remote_host::host_event::FileFailed{"b.txt", "stopped"});
  host_session(app_, remote_host::host_event::Sending{"c.bin", "", 10, 20, 0x80000001u, false});
  auto events = shell_->events();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].second, R"({"from":"them","text":"hello"})");
  EXPECT_EQ(events[1].second,
            R"({"dir":"in","done":true,"name":"a.txt","path":"/home/x/Downloads/a.txt"})");
  EXPECT_EQ(events[2].second, R"({"dir":"in","done":true,"error":"stopped","name":"b.txt"})");
  EXPECT_EQ(
      events[3].second,
      R"({"dir":"out","done":false,"error":"","id":2147483649,"name":"c.bin","sent":10,"size":20})");
  // A chat line raises the main window before the page hears of it.
  EXPECT_EQ(shell_->window_ops().front(), "unminimize main");
}

}  // namespace
}  // namespace nivra::app
