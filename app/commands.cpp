#include "app/commands.h"

#include <nlohmann/json.hpp>
#include <optional>
#include <system_error>

#include "app/command_args.h"
#include "app/host.h"
#include "app/updates.h"
#include "base/json_text.h"
#include "remote-proto/files.h"
#include "rt/rt.h"

namespace nivra::app {

namespace {

using nivra::platform::Call;
using Reply = nivra::Result<std::string, std::string>;  // JSON text, or the error text

constexpr const char* kNoSession = "No session is running.";
// The file panel's title: the wording of the page's button that opens it.
constexpr const char* kPickTitle = "Send files";

void send(const Call& call, const Reply& r) {
  if (r)
    call.reply(true, *r);
  else
    call.reply(false, r.error());
}

// The string argument `key`, or the shell's argument error.
nivra::Result<std::string, std::string> arg(const Call& call, const nlohmann::json& args,
                                            const char* key) {
  return string_arg(call.command, args, key);
}

// Runs `work` (giving a Reply) as a task and replies when it ends.
template <typename F>
void async(Call call, F work) {
  rt::spawn([call = std::move(call), work = std::move(work)]() mutable { send(call, work()); });
}

Reply null_or(const nivra::Result<nivra::Unit, std::string>& r) {
  if (!r) return nivra::fail(r.error());
  return std::string("null");
}

Reply reveal(const std::string& path) {
  auto target = reveal_target(path, remote_proto::downloads());
  if (!target) return nivra::fail(target.error());
  std::error_code ec;
  // A folder is opened; a file is shown selected in its folder.
  auto opened = std::filesystem::is_directory(*target, ec)
                    ? nivra::platform::open_with_desktop(target->string())
                    : nivra::platform::show_in_folder(*target);
  if (!opened) return nivra::fail(opened.error().text);
  return std::string("null");
}

Reply open_licenses(const Handle& app) {
  auto dir = app->shell->resource_dir();
  if (!dir) return nivra::fail(dir.error().text);
  auto opened = nivra::platform::open_with_desktop((*dir / "THIRD-PARTY-LICENSES.txt").string());
  if (!opened) return nivra::fail(opened.error().text);
  return std::string("null");
}

Reply session_info(const Handle& app) {
  std::lock_guard lock(app->state->session_mutex);
  if (!app->state->session) return std::string("null");
  return base::json_text(
      {{"control", app->state->session->control}, {"name", app->state->session->name}});
}

Reply session_chat(const Handle& app, const std::string& text) {
  std::shared_ptr<remote::Channel> channel;
  {
    std::lock_guard lock(app->state->session_mutex);
    if (!app->state->session) return nivra::fail(std::string(kNoSession));
    channel = app->state->session->channel;
  }
  return null_or(remote_host::send_chat(*channel, text));
}

// The files are for the session running when the panel opens, and for no other: the panel
// closes when that session ends, and what was picked for it is dropped then.
Reply session_send_files(const Handle& app) {
  std::shared_ptr<remote::Channel> channel;
  std::shared_ptr<remote_host::Session> eng;
  remote_host::StopFlag stop;
  {
    std::lock_guard lock(app->state->session_mutex);
    if (!app->state->session) return nivra::fail(std::string(kNoSession));
    channel = app->state->session->channel;
    eng = app->state->session->engine;
    stop = app->state->session->stop;
  }
  auto shell = app->shell;
  auto picked = rt::run_blocking([shell, stop] { return shell->pick_files(kPickTitle, stop); });
  if (!picked) return nivra::fail(picked.error());
  if (!*picked) return nivra::fail(picked->error().text);
  if (stop->load(std::memory_order_acquire)) return nivra::fail(std::string(kNoSession));
  std::vector<std::filesystem::path> kept;
  for (const auto& p : **picked) {
    std::error_code ec;
    if (p.is_absolute() && std::filesystem::is_regular_file(p, ec)) kept.push_back(p);
  }
  const size_t count = kept.size();
  // The files go one after the other in a task of their own.
  rt::spawn([eng = std::move(eng), channel = std::move(channel), stop = std::move(stop),
             kept = std::move(kept)]() mutable {
    remote_host::send_files_task(std::move(eng), std::move(channel), std::move(stop),
                                 std::move(kept));
  });
  return std::to_string(count);
}

// The update commands' view of the application. A restart that fails leaves its text in
// `restart_failure`.
nivra::app::updates::Context update_context(const Handle& app,
                                            std::shared_ptr<std::string> restart_failure) {
  nivra::app::updates::Context c;
  auto shell = app->shell;
  c.version = shell->version();
  c.config = nivra::app::updates::Config::from_environment();
  c.in_session = [app] { return in_session(app); };
  c.emit = [shell](const std::string& event, const std::string& json) { shell->emit(event, json); };
  c.restart = [app, shell, restart_failure] {
    // A session that ended just before may still be sending its end report or closing.
    wait_for_endings(app, rt::now(), kEndReportLimit, kEndCloseLimit);
    auto text = shell->restart();
    if (restart_failure) *restart_failure = std::move(text.text);
  };
  return c;
}

// Downloading and unpacking block: they run on the blocking pool.
Reply update_check(const Handle& app) {
  auto context = update_context(app, nullptr);
  auto r = rt::run_blocking([context] { return nivra::app::updates::update_check(context); });
  if (!r) return nivra::fail(r.error());
  return std::move(*r);
}

Reply update_install(const Handle& app, const std::string& version) {
  auto failure = std::make_shared<std::string>();
  auto context = update_context(app, failure);
  auto r = rt::run_blocking(
      [context, version] { return nivra::app::updates::update_install(context, version); });
  if (!r) return nivra::fail(r.error());
  if (*r && !failure->empty()) return nivra::fail(*failure);
  return std::move(*r);
}

}  // namespace

nivra::Result<std::filesystem::path, std::string> reveal_target(
    const std::filesystem::path& path, const std::optional<std::filesystem::path>& downloads) {
  std::error_code ec;
  auto canonical = std::filesystem::canonical(path, ec);
  if (ec) return nivra::fail(ec.message());
  if (!downloads) return nivra::fail(std::string("No Downloads folder."));
  auto folder = std::filesystem::canonical(*downloads, ec);
  if (ec) return nivra::fail(std::string("No Downloads folder."));
  auto f = folder.begin();
  auto p = canonical.begin();
  for (; f != folder.end(); ++f, ++p) {
    if (f->empty()) continue;  // a trailing separator
    if (p == canonical.end() || *p != *f)
      return nivra::fail(std::string("Only received files are shown."));
  }
  return canonical;
}

namespace {

// The commands of hosting: each of these returns false for a command not its own.
bool hosting_command(const Handle& app, Call& call, const nlohmann::json& args) {
  const std::string& c = call.command;
  if (c == "host_start") {
    async(std::move(call), [app]() -> Reply {
      auto r = host_start(app);
      if (!r) return nivra::fail(r.error());
      return r->to_json();
    });
  } else if (c == "host_new_code") {
    async(std::move(call), [app]() -> Reply {
      auto r = host_new_code(app);
      if (!r) return nivra::fail(r.error());
      return r->to_json();
    });
  } else if (c == "answer") {
    auto id = arg(call, args, "requestId");
    if (!id) {
      call.reply(false, id.error());
      return true;
    }
    auto decision = arg(call, args, "decision");
    if (!decision) {
      call.reply(false, decision.error());
      return true;
    }
    async(std::move(call), [app, id = *id, decision = *decision]() -> Reply {
      return null_or(answer(app, id, decision));
    });
  } else {
    return false;
  }
  return true;
}

void relaunch(const Handle& app, Call call) {
  // Only a failed restart comes back to reply.
  if (!in_session(app)) return call.reply(false, app->shell->restart().text);
  end_session(app, "the person at the other computer restarted Nivra Remote", true);
  // The ended session's end report and the close of its connection go out first, each
  // within its limit, as when quitting; the wait runs beside the main thread.
  rt::spawn([app, call = std::move(call)] {
    wait_for_endings(app, rt::now(), kEndReportLimit, kEndCloseLimit);
    (void)app->shell->post([app, call] { call.reply(false, app->shell->restart().text); });
  });
}

bool session_command(const Handle& app, Call& call, const nlohmann::json& args) {
  const std::string& c = call.command;
  if (c == "session_chat") {
    auto text = arg(call, args, "text");
    if (!text) {
      call.reply(false, text.error());
      return true;
    }
    async(std::move(call), [app, text = *text] { return session_chat(app, text); });
  } else if (c == "session_send_files") {
    async(std::move(call), [app] { return session_send_files(app); });
  } else if (c == "session_end") {
    end_session(app, "the person at the other computer ended the session", true);
    call.reply(true, "null");
  } else if (c == "session_info") {
    send(call, session_info(app));
  } else if (c == "reveal") {
    auto path = arg(call, args, "path");
    if (!path) {
      call.reply(false, path.error());
      return true;
    }
    send(call, reveal(*path));
  } else if (c == "relaunch") {
    relaunch(app, std::move(call));
  } else {
    return false;
  }
  return true;
}

bool permission_command(const Handle& app, Call& call, const nlohmann::json& args) {
  const std::string& c = call.command;
  if (c == "permissions") {
    bool input = app->input_allowed && app->input_allowed();
    bool screen = app->screen_allowed && app->screen_allowed();
    call.reply(true, base::json_text({{"input", input}, {"screen", screen}}));
  } else if (c == "request_permission") {
    auto kind = arg(call, args, "kind");
    if (!kind) {
      call.reply(false, kind.error());
      return true;
    }
    // The X server grants both without asking the person: the answer is the current state.
    bool granted = false;
    if (*kind == "screen") granted = app->screen_allowed && app->screen_allowed();
    if (*kind == "input") granted = app->input_allowed && app->input_allowed();
    call.reply(true, granted ? "true" : "false");
  } else if (c == "open_settings") {
    auto kind = arg(call, args, "kind");
    if (!kind) {
      call.reply(false, kind.error());
      return true;
    }
    // There is no settings pane for these permissions on this desktop: nothing to open.
    call.reply(true, "null");
  } else {
    return false;
  }
  return true;
}

bool application_command(const Handle& app, Call& call, const nlohmann::json& args) {
  const std::string& c = call.command;
  if (c == "open_licenses") {
    send(call, open_licenses(app));
  } else if (c == "update_check") {
    async(std::move(call), [app] { return update_check(app); });
  } else if (c == "update_install") {
    auto version = arg(call, args, "version");
    if (!version) {
      call.reply(false, version.error());
      return true;
    }
    async(std::move(call), [app, version = *version] { return update_install(app, version); });
  } else {
    return false;
  }
  return true;
}

}  // namespace

void handle_command(const Handle& app, Call call) {
  const nlohmann::json args = read_args(call.args_json);
  if (hosting_command(app, call, args) || session_command(app, call, args) ||
      permission_command(app, call, args) || application_command(app, call, args)) {
    return;
  }
  call.reply(false, "command " + call.command + " not found");
}

}  // namespace nivra::app
