// The session's heartbeat at the signaling service, and its end report.
#include <chrono>

#include "remote-host/lib.h"
#include "remote/signal.h"
#include "rt/rt.h"

namespace nivra::remote_host {

using namespace std::chrono_literals;

void report(std::shared_ptr<App> app, std::string session_id, StopFlag stop) {
  auto keys = app->identity();
  if (!keys) return;
  auto server = app->server();
  if (!server) return;
  auto made = remote::Signal::create(*server, std::move(*keys));
  if (!made) return;
  std::shared_ptr<remote::Signal> signal = std::move(*made);

  for (;;) {
    for (int i = 0; i < 60; ++i) {
      if (stop->load(std::memory_order_acquire)) {
        (void)rt::run_blocking([signal, session_id] { (void)signal->session_end(session_id); });
        return;
      }
      if (!rt::sleep_for(1s)) return;
    }
    auto beat =
        rt::run_blocking([signal, session_id] { return signal->session_beat(session_id, ""); });
    if (beat && *beat && (*beat)->stop) {
      app->end_session(stop, (*beat)->reason, false);
      return;
    }
  }
}

}  // namespace nivra::remote_host
