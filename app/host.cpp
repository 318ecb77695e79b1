#include "app/host.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <system_error>

#include "base/encoding.h"
#include "base/json_text.h"
#include "base/wipe.h"
#include "remote-proto/control.h"

namespace nivra::app {

namespace host {

std::string HostInfo::to_json() const {
  nlohmann::ordered_json j;
  j["id"] = id;
  j["code"] = code;
  j["screen_allowed"] = screen_allowed;
  j["input_allowed"] = input_allowed;
  return base::json_text(j);
}

std::string SessionEvent::to_json() const {
  nlohmann::ordered_json j;
  j["active"] = active;
  j["name"] = name;
  j["control"] = control;
  j["reason"] = reason;
  j["here"] = here;
  return base::json_text(j);
}

HostInfo info(const AppCore& app, const remote::Host& host) {
  HostInfo out;
  out.screen_allowed = app.screen_allowed && app.screen_allowed();
  out.input_allowed = app.input_allowed && app.input_allowed();
  out.id = remote_proto::format_id(host.id());
  out.code = remote_proto::format_code(host.code());
  return out;
}

remote::PeerOptions peer_options() {
  auto options = remote::PeerOptions::default_();
  // NIVRA_STUN_SERVER replaces the public STUN server; set and empty, no STUN server is used
  // (a network without one, or tests that stay on this computer).
  if (const char* stun = std::getenv("NIVRA_STUN_SERVER")) {
    options.ice_servers.clear();
    if (*stun != '\0') options.ice_servers.push_back(remote::IceServer{{stun}, "", ""});
  }
  return options;
}

std::string server() {
  const char* value = std::getenv(kServerVariable);
  if (value) {
    std::string v(value);
    bool blank = std::all_of(v.begin(), v.end(), [](unsigned char c) { return std::isspace(c); });
    nlohmann::json probe = v;  // a value that is not valid text is not used
    bool valid = true;
    try {
      (void)probe.dump();
    } catch (const nlohmann::json::exception&) {
      valid = false;
    }
    if (!blank && valid) return v;
  }
  return kDefaultServer;
}

namespace {

// Reads the whole key file, never through a link; none when it is missing, unreadable or
// not exactly the size of the keys.
std::optional<sync_proto::DeviceKeys> read_keys(const std::filesystem::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  std::array<uint8_t, sync_proto::DeviceKeys::kSize + 1> buf{};
  size_t got = 0;
  bool failed = false;
  while (got < buf.size()) {
    ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failed = true;
    if (n <= 0) break;
    got += size_t(n);
  }
  ::close(fd);
  std::optional<sync_proto::DeviceKeys> keys;
  if (!failed && got == sync_proto::DeviceKeys::kSize)
    keys =
        sync_proto::DeviceKeys::from_bytes(std::span<const uint8_t, sync_proto::DeviceKeys::kSize>(
            buf.data(), sync_proto::DeviceKeys::kSize));
  base::wipe(buf.data(), buf.size());
  return keys;
}

// Writes the keys to a new private file beside `file` and renames it over `file`, so that
// whatever stood there (a file others may read, a link) is replaced, never written through.
// The system's error number, 0 on success.
int store_keys(const std::filesystem::path& file, const sync_proto::DeviceKeys& keys) {
  std::string temp = file.parent_path().string();
  temp.append("/.").append(file.filename().string()).append(".XXXXXX");
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);  // O_CREAT | O_EXCL, mode 0600
  if (fd < 0) return errno;
  std::array<uint8_t, sync_proto::DeviceKeys::kSize> buf = keys.bytes();
  size_t done = 0;
  int err = 0;
  while (done < buf.size()) {
    ssize_t n = ::write(fd, buf.data() + done, buf.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    done += size_t(n);
  }
  base::wipe(buf.data(), buf.size());
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(temp.c_str(), file.c_str()) != 0) err = errno;
  if (err != 0) ::unlink(temp.c_str());
  return err;
}

}  // namespace

nivra::Result<sync_proto::DeviceKeys, std::string> identity_in(
    const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return nivra::fail(ec.message());
  const auto file = folder / kKeyFile;
  if (auto keys = read_keys(file)) return std::move(*keys);
  auto made = sync_proto::DeviceKeys::generate();
  if (!made) return nivra::fail(sync_proto::to_string(made.error()));
  sync_proto::DeviceKeys keys = std::move(*made);
  if (int err = store_keys(file, keys); err != 0) {
    keys.wipe();
    return nivra::fail(std::string(std::strerror(err)));
  }
  return keys;
}

nivra::Result<sync_proto::DeviceKeys, std::string> identity(const Handle& app) {
  auto folder = app->shell->data_dir();
  if (!folder) return nivra::fail(folder.error().text);
  return identity_in(*folder);
}

std::string friendly(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return char(std::tolower(c)); });
  for (const char* word : {"dns", "connect", "timed out", "network", "io:"})
    if (lower.find(word) != std::string::npos) return kNoConnection;
  return std::string(text);
}

std::string accept_failure(const remote::Error& error) {
  if (error.kind() == remote::Error::Kind::Network) return kNoConnection;
  return kNotSetUp;
}

}  // namespace host

bool expired(rt::TimePoint arrived, rt::TimePoint now) {
  return std::chrono::duration_cast<std::chrono::seconds>(now - arrived).count() >=
         kRequestLifetimeSeconds;
}

std::string new_request_id() {
  std::array<uint8_t, 9> bytes{};
  if (auto r = sync_proto::rand_bytes<9>()) bytes = *r;
  return base::b64(std::span<const uint8_t>(bytes));
}

nivra::Result<host::HostInfo, std::string> host_start(const Handle& app) {
  auto& state = *app->state;
  // Only the main page asks for the registration, once it listens for requests. A page that
  // was loaded again learns of the session that went on meanwhile.
  state.page_lost.store(false);
  if (!state.page_ready.exchange(true)) {
    std::optional<host::SessionEvent> running;
    {
      std::lock_guard lock(state.session_mutex);
      if (state.session) {
        running = host::SessionEvent{true, state.session->name, state.session->control,
                                     state.session->control_ended, false};
      }
    }
    if (running) app->shell->emit("remote-session", running->to_json());
  }
  auto held = state.start_lock.lock();
  if (!held) return nivra::fail(std::string("task cancelled"));
  {
    std::lock_guard lock(state.listening_mutex);
    if (state.listening) return host::info(*app, *state.listening->host);
  }
  std::string address = host::server();
  auto keys = host::identity(app);
  if (!keys) return nivra::fail(keys.error());
  auto signal = remote::Signal::create(address, std::move(*keys));
  if (!signal) return nivra::fail(signal.error().to_string());
  auto started = remote::Host::start(std::move(*signal));
  if (!started) return nivra::fail(host::friendly(started.error().to_string()));
  std::shared_ptr<remote::Host> h = std::move(*started);
  auto pump = rt::spawn([app, h] { request_pump(app, h); });
  host::HostInfo out = host::info(*app, *h);
  if (app->print_registration) {
    std::printf("Nivra Remote is ready. ID: %s  Session code: %s\n", out.id.c_str(),
                out.code.c_str());
    std::fflush(stdout);
  }
  {
    std::lock_guard lock(state.listening_mutex);
    state.listening = host::Hosting{h, std::move(pump)};
  }
  return out;
}

nivra::Result<host::HostInfo, std::string> host_new_code(const Handle& app) {
  {
    std::lock_guard lock(app->state->session_mutex);
    if (app->state->session) return nivra::fail(std::string("End the session first."));
  }
  stop_listening(*app->state);
  return host_start(app);
}

void stop_listening(RemoteState& state) {
  std::optional<host::Hosting> old;
  {
    std::lock_guard lock(state.listening_mutex);
    old = std::move(state.listening);
    state.listening.reset();
  }
  if (old) old->pump.abort();
  old.reset();
  std::lock_guard lock(state.requests_mutex);
  state.requests.clear();
}

void page_gone(const Handle& app) {
  auto& state = *app->state;
  state.page_ready.store(false);
  auto dropped = std::make_shared<std::vector<remote::Request>>();
  {
    std::lock_guard lock(state.requests_mutex);
    for (auto& [id, pending] : state.requests) dropped->push_back(std::move(pending.request));
    state.requests.clear();
  }
  std::shared_ptr<remote::Host> host;
  {
    std::lock_guard lock(state.listening_mutex);
    if (state.listening) host = state.listening->host;
  }
  if (dropped->empty() || !host) return;
  rt::spawn([host, dropped] {
    for (const auto& request : *dropped)
      (void)remote::run_blocking(
          [host, dropped, &request] { return host->refuse(request, kPageGone); });
  });
}

void page_lost(const Handle& app) {
  app->state->page_ready.store(false);
  app->state->page_lost.store(true);
}

bool in_session(const Handle& app) {
  std::lock_guard lock(app->state->session_mutex);
  return app->state->session.has_value();
}

namespace {

// The poll on its way, or a new one on `host`.
std::shared_ptr<InboxPoll> current_poll(RemoteState& state,
                                        const std::shared_ptr<remote::Host>& host) {
  std::lock_guard lock(state.poll_mutex);
  if (state.poll) {
    std::lock_guard held(state.poll->mutex);
    if (!state.poll->taken) return state.poll;
  }
  auto poll = std::make_shared<InboxPoll>();
  state.poll = poll;
  rt::spawn([host, poll] {
    auto next = host->next_request();
    {
      std::lock_guard done(poll->mutex);
      poll->result = std::move(next);
    }
    poll->cv.notify_all();
  });
  return poll;
}

// Waits for the poll's result and takes it; none when the running task is aborted or another
// pump took it first.
using PollResult = nivra::Result<remote::Request, remote::Error>;

std::optional<PollResult> take_poll(RemoteState& state, InboxPoll& poll) {
  std::optional<PollResult> out;
  {
    std::unique_lock lock(poll.mutex);
    if (!poll.cv.wait(lock, rt::this_task::stop_token(),
                      [&] { return poll.result.has_value() || poll.taken; }))
      return std::nullopt;
    if (poll.taken) return std::nullopt;
    poll.taken = true;
    out = std::move(poll.result);
    poll.result.reset();
  }
  poll.cv.notify_all();
  std::lock_guard lock(state.poll_mutex);
  if (state.poll.get() == &poll) state.poll.reset();
  return out;
}

}  // namespace

void request_pump(Handle app, std::shared_ptr<remote::Host> host) {
  while (!rt::this_task::aborted()) {
    auto poll = current_poll(*app->state, host);
    auto taken = take_poll(*app->state, *poll);
    if (!taken) continue;
    // A result taken is handled even when the pump is being stopped: the offer was meant for
    // this device, whichever registration is current.
    auto& next = *taken;
    if (!next) {
      if (!rt::sleep_for(kPollPause)) return;
      continue;
    }
    remote::Request request = std::move(*next);
    if (request.offer.unattended) {
      auto refused = std::make_shared<remote::Request>(std::move(request));
      (void)remote::run_blocking([host, refused] {
        return host->refuse_with(*refused, "off",
                                 "this computer only accepts sessions that the person at it "
                                 "accepts");
      });
      continue;
    }
    if (!remote::usable_offer(request.offer.sdp)) {
      // It could never become a session: the viewer hears so now, and the person is not
      // asked about it.
      auto refused = std::make_shared<remote::Request>(std::move(request));
      (void)remote::run_blocking(
          [host, refused] { return host->refuse(*refused, kOfferUnreadable); });
      continue;
    }
    if (!app->state->page_ready.load()) {
      auto refused = std::make_shared<remote::Request>(std::move(request));
      const char* reason = app->state->page_lost.load() ? kPageLost : kPageGone;
      (void)remote::run_blocking(
          [host, refused, reason] { return host->refuse(*refused, reason); });
      continue;
    }
    std::string id = new_request_id();
    std::string name = request.name;
    {
      auto& state = *app->state;
      std::lock_guard lock(state.requests_mutex);
      const auto now = rt::now();
      std::erase_if(state.requests, [&](const auto& e) { return expired(e.second.arrived, now); });
      state.requests.insert_or_assign(id, PendingRequest{std::move(request), now});
    }
    bring_to_front(app);
    nlohmann::ordered_json event;
    event["request_id"] = id;
    event["name"] = name;
    app->shell->emit("remote-request", base::json_text(event));
  }
}

nivra::Result<nivra::Unit, std::string> answer(const Handle& app, const std::string& request_id,
                                               const std::string& decision) {
  auto& state = *app->state;
  std::optional<PendingRequest> pending;
  {
    std::lock_guard lock(state.requests_mutex);
    auto it = state.requests.find(request_id);
    if (it == state.requests.end())
      return nivra::fail(std::string("That request is no longer waiting."));
    pending = std::move(it->second);
    state.requests.erase(it);
  }
  std::shared_ptr<remote::Host> host;
  {
    std::lock_guard lock(state.listening_mutex);
    if (state.listening) host = state.listening->host;
  }
  if (!host) return nivra::fail(std::string("Nivra Remote is not connected to the server."));
  auto held = std::make_shared<remote::Request>(std::move(pending->request));
  const remote::Request& request = *held;
  auto refuse = [&](const char* reason) -> nivra::Result<nivra::Unit, std::string> {
    auto r = remote::run_blocking([host, held, reason] { return host->refuse(*held, reason); });
    if (!r) return nivra::fail(r.error().to_string());
    return nivra::Unit{};
  };
  if (decision == "decline") return refuse("declined by the person at the computer");
  if (expired(pending->arrived, rt::now()))
    return nivra::fail(std::string("That request waited too long. Ask them to connect again."));
  if (in_session(app)) return refuse("this computer is already in a session");
  if (!(app->screen_allowed && app->screen_allowed())) {
    (void)refuse("screen recording is not allowed on that computer yet");
    return nivra::fail(std::string(kScreenMissing));
  }
  const bool control = decision == "control";
  auto answered = host->make_answer(request, host::peer_options());
  if (!answered) {
    // Nothing went to the viewer yet: it is refused now rather than left waiting.
    (void)refuse(kAnswerNotMade);
    return nivra::fail(std::string(kNotSetUp));
  }
  auto accepted = host->send_answer(request, std::move(*answered), 0);
  if (!accepted) return nivra::fail(host::accept_failure(accepted.error()));
  begin_session(app, std::move(*accepted), request.name, control, request.offer.session);
  return nivra::Unit{};
}

void begin_session(const Handle& app, remote::Accepted accepted, std::string name, bool control,
                   std::string session_id) {
  std::shared_ptr<remote::Channel> channel = std::move(accepted.channel);
  std::shared_ptr<remote::VideoOut> video = std::move(accepted.video);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto eng = remote_host::Session::new_(
      [app, stop](remote_host::HostEvent e) { host_session(app, std::move(e), stop); });
  {
    std::lock_guard lock(app->state->session_mutex);
    if (app->state->session) {
      // Another accept finished first: keep its session and turn this viewer away.
      std::string bye = remote_proto::write_host_msg(
          remote_proto::host_msg::Bye{"this computer is already in a session"});
      rt::spawn([bye = std::move(bye), channel] { close_session_task(bye, channel); });
      return;
    }
    app->state->session = host::Session{name, stop, channel, eng, control, ""};
  }
  if (!session_id.empty()) {
    auto reports = rt::spawn([app, session_id, stop] { report(app, session_id, stop); });
    std::lock_guard lock(app->state->ending_mutex);
    app->state->ending.push_back(host::Ending{stop, std::move(reports), {}});
  }
  app->shell->emit("remote-session", host::SessionEvent{true, name, control, "", false}.to_json());
  session_bar(app, true);
  rt::spawn([app, eng, channel, video, stop, control] {
    std::string reason = remote_host::run(eng, channel, video, stop, control);
    end_session(app, std::move(reason), false, stop);
  });
}

void end_session(const Handle& app, std::string reason, bool here,
                 const remote_host::StopFlag& only) {
  std::optional<host::Session> record;
  {
    std::lock_guard lock(app->state->session_mutex);
    if (only && app->state->session && app->state->session->stop != only) return;
    record = std::move(app->state->session);
    app->state->session.reset();
  }
  if (!record) return;
  record->stop->store(true, std::memory_order_release);
  session_bar(app, false);
  std::string bye = remote_proto::write_host_msg(remote_proto::host_msg::Bye{reason});
  auto close = rt::spawn(
      [bye = std::move(bye), channel = record->channel] { close_session_task(bye, channel); });
  {
    std::lock_guard lock(app->state->ending_mutex);
    auto& ending = app->state->ending;
    auto it = std::find_if(ending.begin(), ending.end(),
                           [&](const host::Ending& e) { return e.stop == record->stop; });
    if (it != ending.end())
      it->close = std::move(close);
    else
      ending.push_back(host::Ending{record->stop, {}, std::move(close)});
    std::erase_if(ending,
                  [](const host::Ending& e) { return e.reports.finished() && e.close.finished(); });
  }
  app->shell->emit("remote-session",
                   host::SessionEvent{false, "", false, std::move(reason), here}.to_json());
  record.reset();
}

void wait_for_endings(const Handle& app, rt::TimePoint since, rt::Duration report_limit,
                      rt::Duration close_limit) {
  for (;;) {
    const auto now = rt::now();
    bool waiting = false;
    {
      std::lock_guard lock(app->state->ending_mutex);
      for (const auto& e : app->state->ending) {
        if (!e.stop->load(std::memory_order_acquire)) continue;  // still running
        if (!e.reports.finished() && now < since + report_limit) waiting = true;
        if (!e.close.finished() && now < since + close_limit) waiting = true;
      }
    }
    if (!waiting) return;
    if (!rt::sleep_for(std::chrono::milliseconds(20))) return;
  }
}

void close_session_task(std::string bye, std::shared_ptr<remote::Channel> channel) {
  (void)channel->send_last(std::span(reinterpret_cast<const uint8_t*>(bye.data()), bye.size()));
  rt::sleep_for(std::chrono::milliseconds(300));
  channel->close();
}

namespace {

// The desktop stopped taking the viewer's input in the session whose stop flag is `session`
// (none: the running one): from now on its record and both windows show it without control.
void control_ended(const Handle& app, const remote_host::StopFlag& session, std::string reason) {
  remote_host::StopFlag stop;
  {
    std::lock_guard lock(app->state->session_mutex);
    auto& record = app->state->session;
    if (!record || (session && record->stop != session) || !record->control) return;
    record->control = false;
    record->control_ended = reason;
    stop = record->stop;
  }
  // The pages hear of it from the window loop, as long as the session still runs there. Its
  // end, told from any thread, then reaches them after this; an end that came first took the
  // record, and nothing about the session follows the end.
  (void)app->shell->post([app, stop, reason = std::move(reason)] {
    std::optional<std::string> name;
    {
      std::lock_guard lock(app->state->session_mutex);
      auto& record = app->state->session;
      if (record && record->stop == stop) name = record->name;
    }
    if (!name) return;
    app->shell->emit("remote-session",
                     host::SessionEvent{true, std::move(*name), false, reason, false}.to_json());
  });
}

}  // namespace

void host_session(const Handle& app, remote_host::HostEvent event,
                  const remote_host::StopFlag& session) {
  // The objects built here are written with sorted keys (nlohmann::json sorts them).
  std::visit(
      [&](auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, remote_host::host_event::Chat>) {
          bring_to_front(app);
          app->shell->emit("remote-chat", base::json_text({{"from", "them"}, {"text", e.text}}));
        } else if constexpr (std::is_same_v<T, remote_host::host_event::FileSaved>) {
          app->shell->emit(
              "remote-file",
              base::json_text(
                  {{"dir", "in"}, {"done", true}, {"name", e.name}, {"path", e.path.string()}}));
        } else if constexpr (std::is_same_v<T, remote_host::host_event::FileFailed>) {
          app->shell->emit(
              "remote-file",
              base::json_text(
                  {{"dir", "in"}, {"done", true}, {"error", e.error}, {"name", e.name}}));
        } else if constexpr (std::is_same_v<T, remote_host::host_event::Sending>) {
          app->shell->emit("remote-file", base::json_text({{"dir", "out"},
                                                           {"done", e.done},
                                                           {"error", e.error},
                                                           {"id", e.id},
                                                           {"name", e.name},
                                                           {"sent", e.sent},
                                                           {"size", e.size}}));
        } else if constexpr (std::is_same_v<T, remote_host::host_event::ControlEnded>) {
          control_ended(app, session, std::move(e.reason));
        }
        // A restart request from the viewer is not acted on; its password is wiped when
        // the event is dropped.
      },
      event);
}

namespace {

// The heartbeat's view of the application.
class ReportApp final : public remote_host::App {
 public:
  explicit ReportApp(Handle app) : app_(std::move(app)) {}
  nivra::Result<sync_proto::DeviceKeys, std::string> identity() override {
    return host::identity(app_);
  }
  nivra::Result<std::string, std::string> server() override { return host::server(); }
  void end_session(const remote_host::StopFlag& session, std::string reason, bool here) override {
    app::end_session(app_, std::move(reason), here, session);
  }

 private:
  Handle app_;
};

}  // namespace

void report(Handle app, std::string session_id, remote_host::StopFlag stop) {
  remote_host::report(std::make_shared<ReportApp>(std::move(app)), std::move(session_id),
                      std::move(stop));
}

}  // namespace nivra::app
