#include "app/lib.h"

#include <chrono>
#include <cstdio>
#include <cstring>

#include "app/assets.h"
#include "app/commands.h"
#include "app/host.h"
#include "app/updates.h"
#include "platform/permissions.h"
#include "remote-proto/files.h"
#include "rt/rt.h"

namespace nivra::app {

namespace {
constexpr const char* kClosedReason = "the person at the other computer closed Nivra Remote";
// Shown by the shell in a window whose page cannot be brought back.
constexpr const char* kPageLostText =
    "Nivra Remote's window stopped working and could not be started again. Until it comes "
    "back, requests to connect are turned away. Restarting Nivra Remote may help.";
}  // namespace

std::string content_security_policy() {
  return std::string(
             "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
             "font-src 'self' data:; connect-src 'self' ipc:") +
         " " + kIpcOrigin;
}

Handle make_handle(std::shared_ptr<nivra::platform::Shell> shell) {
  auto app = std::make_shared<AppCore>();
  app->shell = std::move(shell);
  app->state = std::make_shared<RemoteState>();
  app->screen_allowed = [] { return nivra::platform::screen_capture_allowed(); };
  app->input_allowed = [] { return nivra::platform::input_allowed(); };
  return app;
}

nivra::platform::WindowSpec main_window() {
  nivra::platform::WindowSpec w;
  w.label = "main";
  w.page = "index.html";
  w.title = kProduct;
  w.width = 440;
  w.height = 660;
  w.min_width = 400;
  w.min_height = 600;
  w.maximizable = false;
  w.overlay_title = true;
  w.buttons_x = 14;
  w.buttons_y = 18;
  return w;
}

nivra::platform::WindowSpec session_bar_window() {
  nivra::platform::WindowSpec w;
  w.label = "sessionbar";
  w.page = "index.html?sessionbar=1";
  w.title = kProduct;
  w.width = 460;
  w.height = 46;
  w.resizable = false;
  w.decorated = false;
  w.always_on_top = true;
  w.all_workspaces = true;
  w.focused = false;
  // It holds nothing to type into: the keys stay with the person's own window.
  w.takes_keys = false;
  return w;
}

bool handle_window_event(const Handle& app, const std::string& label,
                         nivra::platform::WindowEventKind event) {
  if (label == "main" && event == nivra::platform::WindowEventKind::page_gone) {
    page_gone(app);
    return false;
  }
  if (label == "main" && event == nivra::platform::WindowEventKind::page_lost) {
    page_lost(app);
    return false;
  }
  if (label != "main" || event != nivra::platform::WindowEventKind::close_requested) return false;
  if (!in_session(app)) {
    app->shell->exit(0);
    return false;
  }
  end_session(app, kClosedReason, true);
  rt::spawn([app] { exit_after_delay(app); });
  return true;
}

bool handle_run_event(const Handle& app, const nivra::platform::RunEvent& event) {
  using Kind = nivra::platform::RunEvent::Kind;
  if (event.kind == Kind::reopen) {
    bring_to_front(app);
    return false;
  }
  if (event.kind == Kind::exit_requested && !event.code) {
    if (!in_session(app)) return false;
    end_session(app, kClosedReason, true);
    rt::spawn([app] { exit_after_delay(app); });
    return true;
  }
  return false;
}

void exit_after_delay(Handle app) {
  const auto since = rt::now();
  rt::sleep_for(std::chrono::seconds(0) + std::chrono::nanoseconds(500'000'000));
  // The ended session's end report and the close of its connection go out first, each within
  // its limit: a process that is gone tells neither the service nor the viewer.
  wait_for_endings(app, since, kEndReportLimit, kEndCloseLimit);
  app->shell->exit(0);
}

void session_bar(const Handle& app, bool show) {
  (void)app->shell->post([app, show] {
    auto& shell = *app->shell;
    if (!show) {
      if (shell.has_window("sessionbar")) (void)shell.close_window("sessionbar");
      return;
    }
    if (shell.has_window("sessionbar")) return;
    auto spec = session_bar_window();
    if (auto monitor = shell.primary_monitor(); monitor && *monitor) {
      const auto& m = **monitor;
      const double logical = m.scale > 0 ? m.width_px / m.scale : m.width_px;
      spec.position = std::pair{int((logical - 460) / 2), 34};
    }
    (void)shell.build_window(spec);
  });
}

void bring_to_front(const Handle& app) {
  (void)app->shell->post([app] {
    auto& shell = *app->shell;
    if (!shell.has_window("main")) return;
    (void)shell.unminimize("main");
    (void)shell.show("main");
    (void)shell.focus("main");
    (void)shell.request_attention("main");
  });
}

std::vector<uint8_t> window_icon() {
  // A rounded square in the logo's blue, lighter towards the top left.
  std::vector<uint8_t> px(32 * 32 * 4);
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 32; ++x) {
      const int dx = x < 6 ? 6 - x : (x > 25 ? x - 25 : 0);
      const int dy = y < 6 ? 6 - y : (y > 25 ? y - 25 : 0);
      const bool inside = dx * dx + dy * dy <= 36;
      uint8_t* p = &px[size_t(y * 32 + x) * 4];
      p[0] = uint8_t(59 - (x + y) / 2);
      p[1] = uint8_t(150 - (x + y));
      p[2] = 246;
      p[3] = inside ? 255 : 0;
    }
  }
  return px;
}

void tidy_part_files(const nivra::platform::Shell& shell) {
  auto data = shell.data_dir();
  if (!data) return;
  const auto records = *data / "part-files";
  (void)remote_proto::remove_left_part_files(records);
  remote_proto::remember_part_files(records);
}

int run(int argc, char** argv) {
  // An install killed half-way leaves its working folder; the next start removes it.
  nivra::app::updates::remove_stale_work_at_start();
  nivra::platform::ShellConfig config;
  config.app_id = kAppId;
  config.product = kProduct;
  config.version = kVersion;
  config.csp = content_security_policy();
  config.windows = {main_window()};
  for (const auto& a : page_assets()) config.assets.push_back(a);
  config.icon_rgba = window_icon();
  config.page_lost_text = kPageLostText;
  for (int i = 0; i < argc; ++i) {
    config.argv.emplace_back(argv[i]);
    if (i > 0 && std::strcmp(argv[i], "--automation") == 0) config.automation = true;
  }
  // The updater and the file picker are part of the shell itself.
  auto made = nivra::platform::make_shell(std::move(config));
  if (!made) {
    std::fprintf(stderr, "error while running Nivra Remote: %s\n", made.error().text.c_str());
    return 1;
  }
  std::shared_ptr<nivra::platform::Shell> shell = std::move(*made);
  Handle app = make_handle(shell);
  tidy_part_files(*shell);
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--print-id") == 0) app->print_registration = true;
  nivra::platform::ShellHandlers handlers;
  handlers.command = [app](nivra::platform::Call call) { handle_command(app, std::move(call)); };
  handlers.window = [app](const std::string& label, nivra::platform::WindowEventKind e) {
    return handle_window_event(app, label, e);
  };
  handlers.run = [app](const nivra::platform::RunEvent& e) { return handle_run_event(app, e); };
  auto code = shell->run(std::move(handlers));
  if (!code) {
    std::fprintf(stderr, "error while running Nivra Remote: %s\n", code.error().text.c_str());
    return 1;
  }
  return *code;
}

}  // namespace nivra::app
