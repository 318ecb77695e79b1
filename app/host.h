// The hosting state and the person's consent: registration, the request pump, the answer to a
// connection request, and the bookkeeping of the one running session.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/lib.h"
#include "base/result.h"
#include "remote-host/lib.h"
#include "remote/lib.h"
#include "rt/rt.h"
#include "sync-proto/lib.h"

namespace nivra::app {

// A request is expired once this many whole seconds have passed since it arrived.
inline constexpr int64_t kRequestLifetimeSeconds = 115;
inline constexpr auto kPollPause = std::chrono::seconds(5);
inline constexpr const char* kKeyFile = "remote-identity.key";
inline constexpr const char* kServerVariable = "NIVRA_REMOTE_SERVER";
// The signaling service used when NIVRA_REMOTE_SERVER names none.
inline constexpr const char* kDefaultServer = "https://meet.nivra.app";

inline constexpr const char* kNoConnection =
    "No connection to the Nivra server. Check the internet connection; Nivra Remote keeps "
    "trying.";

// The answer's error when the screen cannot be recorded.
inline constexpr const char* kScreenMissing =
    "Nivra Remote cannot record this screen. Sign in to a desktop session on Xorg, then restart "
    "Nivra Remote.";
// The page's sentence when a connection the person allowed could not be set up.
inline constexpr const char* kNotSetUp =
    "The connection could not be set up. Ask them to connect again.";
// The refusal's reasons for an offer whose session description cannot be used, told before the
// person is asked, and for an answer that could not be made after the person allowed it.
inline constexpr const char* kOfferUnreadable = "the offer's session description could not be read";
inline constexpr const char* kAnswerNotMade = "the connection could not be set up on that computer";
// The refusal's reason while the main page is being loaded again.
inline constexpr const char* kPageGone =
    "the window of Nivra Remote on that computer is reloading; try again in a moment";
// The refusal's reason once the main page could not be brought back.
inline constexpr const char* kPageLost =
    "the window of Nivra Remote on that computer stopped working; ask the person there to "
    "restart Nivra Remote";

namespace host {

// A registration and the handle of its request pump.
struct Hosting {
  std::shared_ptr<remote::Host> host;
  rt::Task<void> pump;
};

// The running session.
struct Session {
  std::string name;
  remote_host::StopFlag stop;
  std::shared_ptr<remote::Channel> channel;
  std::shared_ptr<remote_host::Session> engine;
  // Whether the viewer may use the pointer and keys: the person's decision, until the desktop
  // stops taking them.
  bool control = false;
  // Why the desktop stopped taking the viewer's input; "" while it has not.
  std::string control_ended;
};

// The payload of "remote-session": a session began, changed or ended.
struct SessionEvent {
  bool active = false;
  std::string name;
  bool control = false;
  std::string reason;
  bool here = false;
  [[nodiscard]] std::string to_json() const;  // fields in this order
};

// The work of a session that outlives its record: the heartbeat with its end report, and the
// close of the connection after the goodbye. Kept until both are done.
struct Ending {
  remote_host::StopFlag stop;  // whose session
  rt::Task<void> reports;      // none when the offer named no session
  rt::Task<void> close;        // none until the session ended
};

// What the page shows about the registration.
struct HostInfo {
  std::string id;
  std::string code;
  bool screen_allowed = false;
  bool input_allowed = false;
  [[nodiscard]] std::string to_json() const;  // fields in this order
};

[[nodiscard]] HostInfo info(const AppCore& app, const remote::Host& host);
// NIVRA_REMOTE_SERVER when it holds more than white space, else the built-in address.
[[nodiscard]] std::string server();
/// The options of an accepted connection: the standard ones, with the STUN server of the
/// NIVRA_STUN_SERVER setting when it is set.
[[nodiscard]] remote::PeerOptions peer_options();
// The device keys from the key file in the data folder, made and stored when missing or
// unusable.
[[nodiscard]] nivra::Result<sync_proto::DeviceKeys, std::string> identity(const Handle& app);
// The key file in `folder` (created with its parents), as identity.
[[nodiscard]] nivra::Result<sync_proto::DeviceKeys, std::string> identity_in(
    const std::filesystem::path& folder);
// The sentence shown for a registration failure.
[[nodiscard]] std::string friendly(std::string_view text);
// The sentence shown when an allowed connection failed after its answer went out: the
// no-connection sentence for a network cause, else kNotSetUp.
[[nodiscard]] std::string accept_failure(const remote::Error& error);

}  // namespace host

// An inbox poll on its way. It serves the device's inbox rather than one registration: when a
// registration is replaced while its poll waits at the meeting point, the new registration's
// pump takes the poll over, so that an offer it receives is not lost.
struct InboxPoll {
  std::mutex mutex;
  std::condition_variable_any cv;
  std::optional<nivra::Result<remote::Request, remote::Error>> result;
  bool taken = false;  // a pump took the result
};

struct PendingRequest {
  remote::Request request;
  rt::TimePoint arrived;
};

// The application's hosting state; each part behind its own lock.
struct RemoteState {
  std::mutex requests_mutex;
  std::map<std::string, PendingRequest> requests;
  std::mutex listening_mutex;
  std::optional<host::Hosting> listening;
  std::mutex poll_mutex;
  std::shared_ptr<InboxPoll> poll;  // the poll on its way, if any
  rt::Mutex<> start_lock;
  std::mutex session_mutex;
  std::optional<host::Session> session;
  // False from the moment the main page stops until it asks for the registration again:
  // meanwhile no page can show a request.
  std::atomic<bool> page_ready{true};
  // True from the moment the shell gave the main page up until it asks for the registration
  // again (the shell keeps trying to load it).
  std::atomic<bool> page_lost{false};
  std::mutex ending_mutex;
  std::vector<host::Ending> ending;
};

// How long leaving the application waits for an ended session's end report, and for the
// close of its connection (which has its own limits; this one is the last resort).
inline constexpr auto kEndReportLimit = std::chrono::seconds(4);
inline constexpr auto kEndCloseLimit = std::chrono::seconds(15);

// 115 whole seconds or more between `arrived` and `now`.
[[nodiscard]] bool expired(rt::TimePoint arrived, rt::TimePoint now);
// Nine random bytes in standard Base64 (nine zero bytes when the random source fails).
[[nodiscard]] std::string new_request_id();

// The commands of hosting; each runs inside an rt task.
[[nodiscard]] nivra::Result<host::HostInfo, std::string> host_start(const Handle& app);
[[nodiscard]] nivra::Result<host::HostInfo, std::string> host_new_code(const Handle& app);
[[nodiscard]] nivra::Result<nivra::Unit, std::string> answer(const Handle& app,
                                                             const std::string& request_id,
                                                             const std::string& decision);

// The task body that turns offers into pending requests, until aborted. A poll that is on
// its way when the pump is aborted is left to the next registration's pump.
void request_pump(Handle app, std::shared_ptr<remote::Host> host);
// The main page stopped and is being loaded again: the requests it showed, and the offers
// that come before it is back, are refused with kPageGone.
void page_gone(const Handle& app);
// The main page could not be brought back: offers are refused with kPageLost until it asks for
// the registration again.
void page_lost(const Handle& app);
// Takes the registration out, stops its pump and drops every pending request.
void stop_listening(RemoteState& state);
[[nodiscard]] bool in_session(const Handle& app);

// The session's beginning and end.
void begin_session(const Handle& app, remote::Accepted accepted, std::string name, bool control,
                   std::string session_id);
// With `only`, the session is ended only while it is the one with that stop flag: a late
// clean-up of a session that ended already leaves the next one alone.
void end_session(const Handle& app, std::string reason, bool here,
                 const remote_host::StopFlag& only = nullptr);
// The engine's events of a session, as page events. `session` is the stop flag of the session
// whose engine reports (none: the running one); the end of control changes only that session.
void host_session(const Handle& app, remote_host::HostEvent event,
                  const remote_host::StopFlag& session = nullptr);
// Waits until every session that ended has sent its end report (at most `report_limit`) and
// closed its connection (at most `close_limit`), both counted from `since`.
void wait_for_endings(const Handle& app, rt::TimePoint since, rt::Duration report_limit,
                      rt::Duration close_limit);
// The bye, 300 ms, then the channel and the connection closed.
void close_session_task(std::string bye, std::shared_ptr<remote::Channel> channel);
// The session's heartbeat and end report at the meeting point; runs until the session ends.
void report(Handle app, std::string session_id, remote_host::StopFlag stop);

}  // namespace nivra::app
