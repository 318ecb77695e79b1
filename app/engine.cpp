// The application's side of the session engine.
#include "app/engine.h"

#include "app/host.h"
#include "rt/rt.h"

namespace app::engine {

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

std::shared_ptr<Session> new_session(Session::Callback on_event) {
  return Session::new_(std::move(on_event));
}

std::string run(std::shared_ptr<Session> session, std::shared_ptr<remote::Channel> channel,
                std::shared_ptr<remote::VideoOut> video, Stop stop, bool control) {
  return remote_host::run(std::move(session), std::move(channel), std::move(video), std::move(stop),
                          control);
}

nivra::Result<nivra::Unit, std::string> send_chat(const std::shared_ptr<remote::Channel>& channel,
                                                  std::string_view text) {
  return remote_host::send_chat(*channel, text);
}

void send_files(std::shared_ptr<Session> session, std::shared_ptr<remote::Channel> channel,
                Stop stop, std::vector<std::filesystem::path> paths) {
  rt::spawn([session = std::move(session), channel = std::move(channel), stop = std::move(stop),
             paths = std::move(paths)]() mutable {
    remote_host::send_files_task(std::move(session), std::move(channel), std::move(stop),
                                 std::move(paths));
  });
}

void report(Handle app, std::string session_id, Stop stop) {
  remote_host::report(std::make_shared<ReportApp>(std::move(app)), std::move(session_id),
                      std::move(stop));
}

}  // namespace app::engine
