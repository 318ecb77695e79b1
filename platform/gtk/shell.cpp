// The window shell on GTK 3 and WebKitGTK: one web context for every window (so that both
// pages share their storage), the page assets served on the "nivra" scheme, commands through
// a script message handler and answers and events by script evaluation.
#include "platform/shell.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <gtk/gtk.h>

#include "base/json_text.h"
#include "platform/common/own_windows.h"
#include "platform/gtk/gl_renderer.h"
#include "platform/gtk/on_top.h"
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif
#include <libsoup/soup.h>
#include <linux/close_range.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

namespace nivra::platform {
namespace {

constexpr const char* kScheme = "nivra";
constexpr const char* kOrigin = "nivra://app/";
constexpr const char* kStopped = "the window shell has stopped";
// A page whose web process ended is loaded again: the first two times at once, then after a
// pause that doubles from a second with each crash in a row, up to half a minute. A page that
// ran for a minute since it last loaded starts counting afresh; one that crashed this many
// times in a row counts as lost until it loads again.
constexpr auto kCalm = std::chrono::minutes(1);
constexpr int kFailuresBeforeLost = 5;

guint reload_pause_ms(int failures) {
  if (failures <= 2) return 0;
  return std::min(30000u, 1000u << std::min(failures - 3, 5));
}

// Installed in every page before its own scripts: the page's only way to the native side.
constexpr const char* kBridge = R"JS((() => {
  if (window.__nivra) return;
  let next = 1;
  const pending = new Map();
  const listeners = new Map();
  const call = (command, args) => new Promise((resolve, reject) => {
    const id = next++;
    pending.set(id, { resolve, reject });
    try {
      window.webkit.messageHandlers.nivra.postMessage({ id, command, args: args ?? {} });
    } catch (e) {
      pending.delete(id);
      reject(e instanceof Error ? e : new Error(String(e)));
    }
  });
  Object.defineProperty(window, '__nivra_reply', { value: (id, ok, value) => {
    const p = pending.get(id);
    if (!p) return;
    pending.delete(id);
    if (ok) p.resolve(value); else p.reject(new Error(String(value)));
  }});
  Object.defineProperty(window, '__nivra_event', { value: (name, payload) => {
    for (const handler of [...(listeners.get(name) ?? [])]) {
      try { handler(payload); } catch (e) { console.error(e); }
    }
  }});
  Object.defineProperty(window, '__nivra', { value: Object.freeze({
    invoke: (command, args) => call(String(command), args),
    listen: (event, handler) => {
      let set = listeners.get(event);
      if (!set) listeners.set(event, (set = new Set()));
      const entry = (payload) => handler(payload);
      set.add(entry);
      return () => { set.delete(entry); };
    },
    version: () => call('__version', {}),
    startDrag: () => { call('__start_drag', {}).catch(() => {}); },
  })});
})();)JS";

constexpr const char* kShellCss = R"CSS(
.nivra-notice { background-color: #f6f7f9; }
.nivra-notice label { color: #1f2430; font-size: 15px; }
.nivra-winbtn { min-width: 12px; min-height: 12px; padding: 0; margin: 0 4px 0 0;
  border-radius: 6px; border: none; box-shadow: none; background-image: none; }
.nivra-close { background-color: #ff5f57; }
.nivra-minimize { background-color: #febc2e; }
)CSS";

// Closures posted from other threads, in order, until the main loop runs them. They are
// handed over under a lock of their own rather than through GLib's, so that the hand-over is
// plain to see (the thread sanitizer does not see into GLib's locks). Each waiting closure has
// one idle source on the main loop, which holds the queue.
struct Posted {
  std::mutex mutex;
  std::deque<std::function<void()>> work;
};

gboolean run_posted(gpointer data) {
  auto& posted = **static_cast<std::shared_ptr<Posted>*>(data);
  std::function<void()> next;
  {
    std::lock_guard lock(posted.mutex);
    if (posted.work.empty()) return G_SOURCE_REMOVE;
    next = std::move(posted.work.front());
    posted.work.pop_front();
  }
  next();
  return G_SOURCE_REMOVE;
}
void free_posted(gpointer data) { delete static_cast<std::shared_ptr<Posted>*>(data); }

std::filesystem::path program_path(const std::vector<std::string>& argv) {
  std::string first = argv.empty() ? std::string() : argv[0];
  if (first.find('/') != std::string::npos) {
    std::error_code ec;
    auto abs = std::filesystem::absolute(first, ec);
    return ec ? std::filesystem::path(first) : abs.lexically_normal();
  }
  if (const char* path = std::getenv("PATH")) {
    std::stringstream dirs(path);
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
      auto candidate = std::filesystem::path(dir.empty() ? "." : dir) / first;
      if (::access(candidate.c_str(), X_OK) == 0) return std::filesystem::absolute(candidate);
    }
  }
  // Not found anywhere: the running image is the best that is left.
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/self/exe", ec);
}

// Marks every descriptor from `first` on close-on-exec.
void close_on_exec_from(int first) {
  if (::close_range(unsigned(first), ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  // A kernel without the flag: one descriptor at a time.
  std::vector<int> fds;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    int fd = std::atoi(e.path().filename().c_str());
    if (fd >= first) fds.push_back(fd);
  }
  for (int fd : fds) {
    int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) (void)::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

// Children that this process had before it last replaced its image (a restart): nobody
// here waits for them, so each gets a thread that collects it when it ends.
void collect_inherited_children() {
  const std::string self = std::to_string(::getpid());
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream status(e.path() / "status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("PPid:", 0) != 0) continue;
      std::string parent = line.substr(5);
      parent.erase(0, parent.find_first_not_of(" \t"));
      if (parent == self) {
        const pid_t pid = pid_t(std::atoi(name.c_str()));
        std::thread([pid] {
          while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
          }
        }).detach();
      }
      break;
    }
  }
}

class GtkShell;

struct WindowRec {
  GtkShell* shell = nullptr;
  uint64_t serial = 0;
  std::string label;
  bool maximizable = true;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  // The page's crashes in a row, when it last finished loading, and the next try to load it.
  int failures = 0;
  std::optional<std::chrono::steady_clock::time_point> loaded_at;
  guint retry = 0;
  bool lost = false;
  GtkWidget* notice = nullptr;  // shown in the page's place while it is lost
};

class GtkShell final : public Shell {
 public:
  explicit GtkShell(ShellConfig config) : config_(std::move(config)) {
    program_ = program_path(config_.argv);
    make_context();
    if (config_.icon_rgba.size() == 32 * 32 * 4) {
      auto* bytes = g_bytes_new(config_.icon_rgba.data(), config_.icon_rgba.size());
      auto* icon = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, 32, 32, 32 * 4);
      gtk_window_set_default_icon(icon);
      g_object_unref(icon);
      g_bytes_unref(bytes);
    }
    css_ = gtk_css_provider_new();
    gtk_css_provider_load_from_data(css_, kShellCss, -1, nullptr);
    gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(css_),
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  }

  ~GtkShell() override {
    stopped_ = true;
    g_object_unref(css_);
  }

  std::string version() const override { return config_.version; }

  bool has_window(const std::string& label) override { return find(label) != nullptr; }

  Result<Unit, Error> build_window(const WindowSpec& spec) override {
    if (find(spec.label)) return fail(std::string("a window named ") + spec.label + " exists");
    auto rec = std::make_unique<WindowRec>();
    rec->shell = this;
    rec->serial = ++serial_;
    rec->label = spec.label;
    rec->maximizable = spec.maximizable;

    auto* win = make_window(spec);
    rec->window = win;
    const bool stand_in = gtk_widget_get_display(GTK_WIDGET(win)) != gdk_display_get_default();

    auto* ucm = webkit_user_content_manager_new();
    auto* script =
        webkit_user_script_new(kBridge, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, script);
    webkit_user_script_unref(script);
    g_signal_connect(ucm, "script-message-received::nivra", G_CALLBACK(on_message), rec.get());
    webkit_user_content_manager_register_script_message_handler(ucm, "nivra");
    auto* view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager", ucm,
                     "is-controlled-by-automation", config_.automation ? TRUE : FALSE, nullptr));
    g_object_unref(ucm);
    rec->view = view;
    auto* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
    // GL in software composites the whole view for every change, such as each step of the
    // live dots' pulse; painting on the CPU redraws only the dot. A window on another display
    // than the one GL was probed on paints on the CPU too.
    if (paint_without_gl_ || stand_in)
      webkit_settings_set_hardware_acceleration_policy(settings,
                                                       WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    // The pages' console goes to standard output when asked for (development).
    if (const char* v = std::getenv("NIVRA_WEB_CONSOLE"); v && *v == '1')
      webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
    if (!spec.resizable) gtk_widget_set_size_request(GTK_WIDGET(view), spec.width, spec.height);
    g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), nullptr);
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_page_gone), rec.get());
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), rec.get());

    auto* overlay = gtk_overlay_new();
    gtk_container_add(GTK_CONTAINER(overlay), GTK_WIDGET(view));
    rec->notice = make_notice(config_.page_lost_text);
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay), rec->notice);
    if (spec.overlay_title) {
      auto* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
      gtk_widget_set_halign(box, GTK_ALIGN_START);
      gtk_widget_set_valign(box, GTK_ALIGN_START);
      gtk_widget_set_margin_start(box, spec.buttons_x);
      gtk_widget_set_margin_top(box, spec.buttons_y);
      auto* close = gtk_button_new();
      auto* minimize = gtk_button_new();
      gtk_widget_set_tooltip_text(close, "Close");
      gtk_widget_set_tooltip_text(minimize, "Minimize");
      gtk_widget_set_can_focus(close, FALSE);
      gtk_widget_set_can_focus(minimize, FALSE);
      for (auto [w, cls] :
           {std::pair{close, "nivra-close"}, std::pair{minimize, "nivra-minimize"}}) {
        auto* ctx = gtk_widget_get_style_context(w);
        gtk_style_context_add_class(ctx, "nivra-winbtn");
        gtk_style_context_add_class(ctx, cls);
        gtk_box_pack_start(GTK_BOX(box), w, FALSE, FALSE, 0);
      }
      g_signal_connect_swapped(close, "clicked", G_CALLBACK(gtk_window_close), win);
      g_signal_connect_swapped(minimize, "clicked", G_CALLBACK(gtk_window_iconify), win);
      gtk_overlay_add_overlay(GTK_OVERLAY(overlay), box);
      // Without the window manager's frame there are no edges to pull: the window has its own.
      if (spec.resizable) add_resize_edges(GTK_OVERLAY(overlay), win);
    }
    gtk_container_add(GTK_CONTAINER(win), overlay);

    g_signal_connect(win, "delete-event", G_CALLBACK(on_delete), rec.get());
    g_signal_connect(win, "destroy", G_CALLBACK(on_destroy), rec.get());
    g_signal_connect(win, "window-state-event", G_CALLBACK(on_state), rec.get());
    g_signal_connect(win, "realize", G_CALLBACK(on_realize), rec.get());
    g_signal_connect(win, "unrealize", G_CALLBACK(on_unrealize), nullptr);
    g_signal_connect(win, "focus-in-event", G_CALLBACK(on_focus_in), rec.get());
    g_signal_connect(win, "key-press-event", G_CALLBACK(on_key), rec.get());

    webkit_web_view_load_uri(view, (std::string(kOrigin) + spec.page).c_str());
    gtk_widget_show_all(GTK_WIDGET(win));
    windows_.push_back(std::move(rec));
    return Unit{};
  }

  Result<Unit, Error> close_window(const std::string& label) override {
    auto* rec = find(label);
    if (!rec) return fail("no window named " + label);
    gtk_window_close(rec->window);
    return Unit{};
  }
  Result<Unit, Error> unminimize(const std::string& label) override {
    return with(label, [](GtkWindow* w) { gtk_window_deiconify(w); });
  }
  Result<Unit, Error> show(const std::string& label) override {
    return with(label, [](GtkWindow* w) { gtk_widget_show(GTK_WIDGET(w)); });
  }
  Result<Unit, Error> focus(const std::string& label) override {
    return with(label, [](GtkWindow* w) { gtk_window_present_with_time(w, GDK_CURRENT_TIME); });
  }
  Result<Unit, Error> request_attention(const std::string& label) override {
    return with(label, [](GtkWindow* w) { gtk_window_set_urgency_hint(w, TRUE); });
  }

  void start_drag(const std::string& label) override {
    auto* rec = find(label);
    if (!rec) return;
    auto* seat = gdk_display_get_default_seat(gtk_widget_get_display(GTK_WIDGET(rec->window)));
    auto* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return;
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(rec->window, 1, x, y, GDK_CURRENT_TIME);
  }

  Result<std::optional<Monitor>, Error> primary_monitor() override {
    auto* display = gdk_display_get_default();
    if (!display) return fail(std::string("no display"));
    // A Wayland desktop names no primary monitor: its first stands in.
    auto* monitor = main_monitor(display);
    if (!monitor) return std::optional<Monitor>();
    GdkRectangle r{};
    gdk_monitor_get_geometry(monitor, &r);
    const int scale = gdk_monitor_get_scale_factor(monitor);
    return std::optional<Monitor>(Monitor{r.width * scale, r.height * scale, double(scale)});
  }

  void emit(const std::string& event, const std::string& payload_json) override {
    std::string script = "window.__nivra_event && window.__nivra_event(" +
                         base::json_text(nlohmann::json(event)) + ", " + payload_json + ");";
    (void)post([this, script = std::move(script)] {
      for (auto& rec : windows_) evaluate(rec->view, script);
    });
  }

  bool post(std::function<void()> work) override {
    if (stopped_) return false;
    // On the loop's own thread the work runs at once. From any other thread it waits for the
    // loop: the context is free for any thread to take until the loop runs, and the work must
    // not run on the thread that happened to take it.
    if (g_main_context_is_owner(g_main_context_default())) {
      work();
      return true;
    }
    {
      std::lock_guard lock(posted_->mutex);
      posted_->work.push_back(std::move(work));
    }
    g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new std::shared_ptr<Posted>(posted_),
                    free_posted);
    return true;
  }

  void exit(int code) override {
    (void)post([this, code] { request_exit(code); });
  }

  Error restart() override {
    std::vector<std::string> args = config_.argv;
    if (args.empty()) args.push_back(program_.string());
    std::vector<char*> raw;
    for (auto& a : args) raw.push_back(a.data());
    raw.push_back(nullptr);
    // Nothing of this process's connections, pipes or files goes on into the new one (the
    // meeting point's connection, the web processes' sockets): without them the old web
    // processes end, and the new image collects them.
    close_on_exec_from(3);
    ::execv(program_.c_str(), raw.data());
    return std::string(std::strerror(errno));
  }

  Result<std::vector<std::filesystem::path>, Error> pick_files(
      const std::string& title, std::shared_ptr<const std::atomic<bool>> close_when) override {
    struct Pick {
      bool done = false;  // under picks_mutex_
      std::vector<std::filesystem::path> paths;
    };
    auto pick = std::make_shared<Pick>();
    auto finish = [this, pick](std::vector<std::filesystem::path> paths) {
      {
        std::lock_guard lock(picks_mutex_);
        pick->paths = std::move(paths);
        pick->done = true;
      }
      picks_cv_.notify_all();
    };
    bool posted = post([this, finish, title, close_when] {
      if (close_when && close_when->load()) return finish({});
      auto* main = find("main");
      auto* dialog = gtk_file_chooser_native_new(title.c_str(), main ? main->window : nullptr,
                                                 GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
      gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), TRUE);
      auto* open = new OpenPanel{dialog, finish, close_when, 0};
      g_signal_connect(dialog, "response", G_CALLBACK(on_picked), open);
      if (close_when) open->timer = g_timeout_add(100, on_panel_watch, open);
      gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
    });
    if (!posted) return fail(std::string(kStopped));
    // A panel still open when the loop ends is never answered.
    std::unique_lock lock(picks_mutex_);
    picks_cv_.wait(lock, [&] { return pick->done || loop_ended_; });
    if (!pick->done) return fail(std::string(kStopped));
    return std::move(pick->paths);
  }

  Result<std::filesystem::path, Error> data_dir() const override {
    return data_dir_for(config_.app_id);
  }
  Result<std::filesystem::path, Error> resource_dir() const override {
    if (program_.empty()) return fail(std::string("the program's own path is unknown"));
    return (program_.parent_path().parent_path() / "Resources").lexically_normal();
  }

  Result<int, Error> run(ShellHandlers handlers) override {
    handlers_ = std::move(handlers);
    for (const auto& spec : config_.windows) {
      auto built = build_window(spec);
      if (!built) return fail(built.error());
    }
    g_unix_signal_add(SIGTERM, on_quit_signal, this);
    g_unix_signal_add(SIGINT, on_quit_signal, this);
    g_unix_signal_add(SIGHUP, on_quit_signal, this);
    g_unix_signal_add(SIGUSR1, on_reopen_signal, this);
    gtk_main();
    stopped_ = true;
    end_picks();
    return exit_code_;
  }

 private:
  // A top-level window with the spec's title, size and frame, on the display and with the hints
  // that keep it on top where it must stay there.
  GtkWindow* make_window(const WindowSpec& spec) {
    const OnTopWay way = spec.always_on_top ? on_top_way() : OnTopWay::window;
    auto* win = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    if (way == OnTopWay::x_display) {
      GdkScreen* screen = gdk_display_get_default_screen(stand_in_display());
      gtk_window_set_screen(win, screen);
      if (!styled_stand_in_) {
        gtk_style_context_add_provider_for_screen(screen, GTK_STYLE_PROVIDER(css_),
                                                  GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
        styled_stand_in_ = true;
      }
    }
    gtk_window_set_title(win, spec.title.c_str());
    gtk_window_set_default_size(win, spec.width, spec.height);
    gtk_window_set_resizable(win, spec.resizable);
    if (spec.min_width > 0 || spec.min_height > 0) {
      GdkGeometry g{};
      g.min_width = spec.min_width;
      g.min_height = spec.min_height;
      gtk_window_set_geometry_hints(win, nullptr, &g, GDK_HINT_MIN_SIZE);
    }
    // A window button overlay stands in for the title bar: the page runs under it.
    gtk_window_set_decorated(win, spec.decorated && !spec.overlay_title);
    if (way == OnTopWay::layer) {
      make_layer_surface(win, spec, (config_.app_id + "." + spec.label).c_str());
      return win;
    }
    gtk_window_set_keep_above(win, spec.always_on_top);
    if (spec.all_workspaces) gtk_window_stick(win);
    if (!spec.focused) {
      gtk_window_set_focus_on_map(win, FALSE);
      gtk_window_set_type_hint(win, GDK_WINDOW_TYPE_HINT_UTILITY);
    }
    if (!spec.takes_keys) gtk_window_set_accept_focus(win, FALSE);
    if (spec.position) {
      const auto [x, y] =
          way == OnTopWay::x_display ? place_on(stand_in_display(), spec) : *spec.position;
      gtk_window_move(win, x, y);
    }
    return win;
  }

  void make_context() {
    // Decided once, before the first web view.
    paint_without_gl_ = paint_without_gl(probe_gl_renderer());
    auto data = data_dir();
    std::string base = data ? (*data / "web").string() : std::string();
    std::string cache;
    if (const char* c = std::getenv("XDG_CACHE_HOME"); c && c[0] == '/')
      cache = (std::filesystem::path(c) / config_.app_id).string();
    else if (const char* h = std::getenv("HOME"); h && *h)
      cache = (std::filesystem::path(h) / ".cache" / config_.app_id).string();
    WebKitWebsiteDataManager* manager =
        base.empty() ? webkit_website_data_manager_new_ephemeral()
                     : webkit_website_data_manager_new(
                           "base-data-directory", base.c_str(), "base-cache-directory",
                           cache.empty() ? nullptr : cache.c_str(), nullptr);
    context_ = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);
    auto* security = webkit_web_context_get_security_manager(context_);
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
    webkit_web_context_register_uri_scheme(context_, kScheme, on_scheme, this, nullptr);
    if (config_.automation) {
      webkit_web_context_set_automation_allowed(context_, TRUE);
      g_signal_connect(context_, "automation-started", G_CALLBACK(on_automation_started), this);
    }
  }

  WindowRec* find(const std::string& label) {
    for (auto& rec : windows_)
      if (rec->label == label) return rec.get();
    return nullptr;
  }
  WindowRec* find(uint64_t serial) {
    for (auto& rec : windows_)
      if (rec->serial == serial) return rec.get();
    return nullptr;
  }

  template <typename F>
  Result<Unit, Error> with(const std::string& label, F f) {
    auto* rec = find(label);
    if (!rec) return fail("no window named " + label);
    f(rec->window);
    return Unit{};
  }

  static void evaluate(WebKitWebView* view, const std::string& script) {
    webkit_web_view_evaluate_javascript(view, script.c_str(), gssize(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
  }

  // Wakes the calls that wait for an open panel: no panel is answered once the loop ends.
  void end_picks() {
    {
      std::lock_guard lock(picks_mutex_);
      loop_ended_ = true;
    }
    picks_cv_.notify_all();
  }

  // Leaves the loop unless the run handler prevents it.
  void request_exit(std::optional<int> code) {
    if (handlers_.run && handlers_.run(RunEvent{RunEvent::Kind::exit_requested, code})) return;
    exit_code_ = code.value_or(0);
    stopped_ = true;
    end_picks();
    gtk_main_quit();
  }

  void reply(uint64_t serial, const nlohmann::json& id, bool ok, const std::string& value) {
    auto* rec = find(serial);
    if (!rec) return;
    std::string script = "window.__nivra_reply(" + base::json_text(id) + ", " +
                         (ok ? "true" : "false") + ", " +
                         (ok ? value : base::json_text(nlohmann::json(value))) + ");";
    evaluate(rec->view, script);
  }

  void on_call(WindowRec* rec, const std::string& text) {
    nlohmann::json msg = nlohmann::json::parse(text, nullptr, false);
    if (!msg.is_object() || !msg.contains("id") || !msg["command"].is_string()) return;
    nlohmann::json id = msg["id"];
    std::string command = msg["command"];
    uint64_t serial = rec->serial;
    if (command == "__version") return reply(serial, id, true, base::json_text(config_.version));
    if (command == "__start_drag") {
      start_drag(rec->label);
      return reply(serial, id, true, "null");
    }
    nlohmann::json args = msg.contains("args") ? msg["args"] : nlohmann::json(nullptr);
    Call call;
    call.command = std::move(command);
    call.args_json = base::json_text(args);
    call.reply = [this, serial, id, once = std::make_shared<std::atomic<bool>>(false)](
                     bool ok, std::string value) {
      if (once->exchange(true)) return;
      (void)post(
          [this, serial, id, ok, value = std::move(value)] { reply(serial, id, ok, value); });
    };
    if (handlers_.command)
      handlers_.command(std::move(call));
    else
      call.reply(false, "command " + call.command + " not found");
  }

  static void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* rec = static_cast<WindowRec*>(data);
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    char* json = jsc_value_to_json(value, 0);
    if (!json) return;
    std::string text(json);
    g_free(json);
    rec->shell->on_call(rec, text);
  }

  static void on_scheme(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    std::string path = webkit_uri_scheme_request_get_path(request);
    while (!path.empty() && path.front() == '/') path.erase(0, 1);
    if (path.empty()) path = "index.html";
    for (const auto& asset : self->config_.assets) {
      if (asset.path != path) continue;
      auto* stream = g_memory_input_stream_new_from_data(asset.bytes.data(),
                                                         gssize(asset.bytes.size()), nullptr);
      auto* response = webkit_uri_scheme_response_new(stream, gint64(asset.bytes.size()));
      webkit_uri_scheme_response_set_content_type(response, asset.mime.c_str());
      auto* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
      soup_message_headers_append(headers, "Content-Security-Policy", self->config_.csp.c_str());
      soup_message_headers_append(headers, "Cache-Control", "no-store");
      webkit_uri_scheme_response_set_http_headers(response, headers);
      webkit_uri_scheme_request_finish_with_response(request, response);
      g_object_unref(response);
      g_object_unref(stream);
      return;
    }
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", path.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
  }

  // Only the page's own origin is shown inside the windows.
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
      return FALSE;
    auto* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri &&
        std::strncmp(uri, kOrigin, std::strlen(kOrigin)) == 0)
      return FALSE;
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  // The page's web process ended (a crash, or killed): the handler learns of it and the page
  // is loaded again in a new one, with a pause that grows while it keeps failing (a page that
  // crashes as it starts must not keep the machine busy). One that keeps failing is reported
  // lost and the window says so in its place; the tries go on, and it comes back when it can.
  static void on_page_gone(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
    auto* rec = static_cast<WindowRec*>(data);
    auto& handler = rec->shell->handlers_.window;
    if (handler) handler(rec->label, WindowEventKind::page_gone);
    const auto now = std::chrono::steady_clock::now();
    if (rec->loaded_at && now - *rec->loaded_at >= kCalm) rec->failures = 0;
    rec->loaded_at.reset();
    ++rec->failures;
    if (rec->failures >= kFailuresBeforeLost && !rec->lost) {
      rec->lost = true;
      gtk_widget_show(rec->notice);
      if (handler) handler(rec->label, WindowEventKind::page_lost);
    }
    if (rec->retry == 0) rec->retry = g_timeout_add(reload_pause_ms(rec->failures), on_retry, rec);
  }

  static gboolean on_retry(gpointer data) {
    auto* rec = static_cast<WindowRec*>(data);
    rec->retry = 0;
    webkit_web_view_reload(rec->view);
    return G_SOURCE_REMOVE;
  }

  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    if (event != WEBKIT_LOAD_FINISHED) return;
    auto* rec = static_cast<WindowRec*>(data);
    rec->loaded_at = std::chrono::steady_clock::now();
    if (!rec->lost) return;
    rec->lost = false;
    gtk_widget_hide(rec->notice);
  }

  // What a window shows in place of a page that cannot be brought back.
  static GtkWidget* make_notice(const std::string& text) {
    auto* notice = gtk_event_box_new();
    gtk_style_context_add_class(gtk_widget_get_style_context(notice), "nivra-notice");
    gtk_widget_set_halign(notice, GTK_ALIGN_FILL);
    gtk_widget_set_valign(notice, GTK_ALIGN_FILL);
    auto* label = gtk_label_new(text.c_str());
    gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
    gtk_label_set_justify(GTK_LABEL(label), GTK_JUSTIFY_CENTER);
    gtk_label_set_max_width_chars(GTK_LABEL(label), 40);
    g_object_set(label, "margin", 24, nullptr);
    gtk_container_add(GTK_CONTAINER(notice), label);
    gtk_widget_show(label);
    // Shown only while the page is lost.
    gtk_widget_set_no_show_all(notice, TRUE);
    return notice;
  }

  static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                  WebKitHitTestResult*, gpointer) {
    return TRUE;
  }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* rec = static_cast<WindowRec*>(data);
    auto& h = rec->shell->handlers_;
    if (h.window && h.window(rec->label, WindowEventKind::close_requested)) return TRUE;
    return FALSE;
  }

  static void on_destroy(GtkWidget*, gpointer data) {
    auto* rec = static_cast<WindowRec*>(data);
    GtkShell* self = rec->shell;
    std::string label = rec->label;
    if (rec->retry != 0) g_source_remove(rec->retry);
    rec->retry = 0;
    // Messages that the page still had under way find no window any more.
    if (auto* ucm = webkit_web_view_get_user_content_manager(rec->view))
      g_signal_handlers_disconnect_by_data(ucm, rec);
    auto& list = self->windows_;
    for (auto it = list.begin(); it != list.end(); ++it) {
      if (it->get() == rec) {
        // The record is the signal's user data: free it once the emission is over.
        WindowRec* raw = it->release();
        list.erase(it);
        g_idle_add(
            [](gpointer p) -> gboolean {
              delete static_cast<WindowRec*>(p);
              return G_SOURCE_REMOVE;
            },
            raw);
        break;
      }
    }
    if (self->handlers_.window) self->handlers_.window(label, WindowEventKind::destroyed);
  }

  // A window that may not be maximized does not go full screen either, whatever the window
  // manager offers.
  static gboolean on_state(GtkWidget* widget, GdkEventWindowState* event, gpointer data) {
    auto* rec = static_cast<WindowRec*>(data);
    if (!rec->maximizable && (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED))
      gtk_window_unmaximize(GTK_WINDOW(widget));
    if (!rec->maximizable && (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN))
      gtk_window_unfullscreen(GTK_WINDOW(widget));
    return FALSE;
  }

  // Tells the window manager which functions to offer: no maximizing (nor full screen).
  static void on_realize(GtkWidget* widget, gpointer data) {
    auto* rec = static_cast<WindowRec*>(data);
    // The capture sends changes only inside our own windows (the live dot) at a low rate.
#ifdef GDK_WINDOWING_X11
    if (GdkWindow* gw = gtk_widget_get_window(widget); gw && GDK_IS_X11_WINDOW(gw))
      add_own_window(GDK_WINDOW_XID(gw));
#endif
    if (rec->maximizable) return;
    gdk_window_set_functions(
        gtk_widget_get_window(widget),
        GdkWMFunction(GDK_FUNC_RESIZE | GDK_FUNC_MOVE | GDK_FUNC_MINIMIZE | GDK_FUNC_CLOSE));
  }

  static void on_unrealize(GtkWidget* widget, gpointer) {
#ifdef GDK_WINDOWING_X11
    if (GdkWindow* gw = gtk_widget_get_window(widget); gw && GDK_IS_X11_WINDOW(gw))
      remove_own_window(GDK_WINDOW_XID(gw));
#else
    (void)widget;
#endif
  }

  // Thin strips along the edges and corners of an undecorated window; a press on one starts
  // a resize by the window manager from that edge.
  static void add_resize_edges(GtkOverlay* overlay, GtkWindow* win) {
    struct Edge {
      GdkWindowEdge edge;
      GtkAlign h, v;
      int width, height;
      const char* cursor;
    };
    constexpr int kEdge = 5, kCorner = 12;
    static const Edge edges[] = {
        {GDK_WINDOW_EDGE_NORTH, GTK_ALIGN_FILL, GTK_ALIGN_START, -1, kEdge, "n-resize"},
        {GDK_WINDOW_EDGE_SOUTH, GTK_ALIGN_FILL, GTK_ALIGN_END, -1, kEdge, "s-resize"},
        {GDK_WINDOW_EDGE_WEST, GTK_ALIGN_START, GTK_ALIGN_FILL, kEdge, -1, "w-resize"},
        {GDK_WINDOW_EDGE_EAST, GTK_ALIGN_END, GTK_ALIGN_FILL, kEdge, -1, "e-resize"},
        {GDK_WINDOW_EDGE_NORTH_WEST, GTK_ALIGN_START, GTK_ALIGN_START, kCorner, kCorner,
         "nw-resize"},
        {GDK_WINDOW_EDGE_NORTH_EAST, GTK_ALIGN_END, GTK_ALIGN_START, kCorner, kCorner, "ne-resize"},
        {GDK_WINDOW_EDGE_SOUTH_WEST, GTK_ALIGN_START, GTK_ALIGN_END, kCorner, kCorner, "sw-resize"},
        {GDK_WINDOW_EDGE_SOUTH_EAST, GTK_ALIGN_END, GTK_ALIGN_END, kCorner, kCorner, "se-resize"},
    };
    for (const Edge& e : edges) {
      auto* strip = gtk_event_box_new();
      gtk_event_box_set_visible_window(GTK_EVENT_BOX(strip), FALSE);
      gtk_event_box_set_above_child(GTK_EVENT_BOX(strip), TRUE);
      gtk_widget_set_halign(strip, e.h);
      gtk_widget_set_valign(strip, e.v);
      gtk_widget_set_size_request(strip, e.width, e.height);
      gtk_widget_add_events(strip, GDK_BUTTON_PRESS_MASK);
      g_object_set_data(G_OBJECT(strip), "nivra-edge", GINT_TO_POINTER(int(e.edge)));
      g_object_set_data(G_OBJECT(strip), "nivra-cursor", const_cast<char*>(e.cursor));
      g_signal_connect(strip, "realize", G_CALLBACK(on_edge_realize), nullptr);
      g_signal_connect(strip, "button-press-event", G_CALLBACK(on_edge_press), win);
      gtk_overlay_add_overlay(overlay, strip);
    }
  }

  static void on_edge_realize(GtkWidget* strip, gpointer) {
    auto* name = static_cast<const char*>(g_object_get_data(G_OBJECT(strip), "nivra-cursor"));
    GdkWindow* input = gtk_event_box_get_visible_window(GTK_EVENT_BOX(strip))
                           ? gtk_widget_get_window(strip)
                           : nullptr;
    // An input-only event box keeps its own window among the widget's children.
    if (!input) {
      for (GList* w = gdk_window_peek_children(gtk_widget_get_window(strip)); w; w = w->next) {
        gpointer owner = nullptr;
        gdk_window_get_user_data(GDK_WINDOW(w->data), &owner);
        if (owner == strip) input = GDK_WINDOW(w->data);
      }
    }
    if (!input) return;
    GdkCursor* cursor = gdk_cursor_new_from_name(gtk_widget_get_display(strip), name);
    if (!cursor) return;
    gdk_window_set_cursor(input, cursor);
    g_object_unref(cursor);
  }

  static gboolean on_edge_press(GtkWidget* strip, GdkEventButton* event, gpointer data) {
    if (event->type != GDK_BUTTON_PRESS || event->button != GDK_BUTTON_PRIMARY) return FALSE;
    auto edge = GdkWindowEdge(GPOINTER_TO_INT(g_object_get_data(G_OBJECT(strip), "nivra-edge")));
    gtk_window_begin_resize_drag(GTK_WINDOW(data), edge, int(event->button), int(event->x_root),
                                 int(event->y_root), event->time);
    return TRUE;
  }

  static gboolean on_focus_in(GtkWidget* widget, GdkEvent*, gpointer data) {
    gtk_window_set_urgency_hint(GTK_WINDOW(widget), FALSE);
    auto* rec = static_cast<WindowRec*>(data);
    if (rec->shell->handlers_.window)
      rec->shell->handlers_.window(rec->label, WindowEventKind::focused);
    return FALSE;
  }

  // Ctrl+Q quits the application, as the person expects of a desktop program.
  static gboolean on_key(GtkWidget*, GdkEventKey* event, gpointer data) {
    auto* rec = static_cast<WindowRec*>(data);
    if ((event->state & GDK_CONTROL_MASK) &&
        (event->keyval == GDK_KEY_q || event->keyval == GDK_KEY_Q)) {
      rec->shell->request_exit(std::nullopt);
      return TRUE;
    }
    return FALSE;
  }

  static gboolean on_quit_signal(gpointer data) {
    static_cast<GtkShell*>(data)->request_exit(std::nullopt);
    return G_SOURCE_CONTINUE;
  }

  static gboolean on_reopen_signal(gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    if (self->handlers_.run) self->handlers_.run(RunEvent{RunEvent::Kind::reopen, std::nullopt});
    return G_SOURCE_CONTINUE;
  }

  // One open file panel: answered once, by the person or by its close condition.
  struct OpenPanel {
    GtkFileChooserNative* dialog;
    std::function<void(std::vector<std::filesystem::path>)> finish;
    std::shared_ptr<const std::atomic<bool>> close_when;
    guint timer;
  };

  // The panel's close condition came true: it goes as if cancelled. A hidden panel sends no
  // response, so it is released here.
  static gboolean on_panel_watch(gpointer data) {
    auto* open = static_cast<OpenPanel*>(data);
    if (!open->close_when->load()) return G_SOURCE_CONTINUE;
    g_signal_handlers_disconnect_by_data(open->dialog, open);
    gtk_native_dialog_hide(GTK_NATIVE_DIALOG(open->dialog));
    open->finish({});
    g_object_unref(open->dialog);
    delete open;
    return G_SOURCE_REMOVE;
  }

  static void on_picked(GtkNativeDialog* dialog, gint response, gpointer data) {
    auto* open = static_cast<OpenPanel*>(data);
    if (open->timer != 0) g_source_remove(open->timer);
    g_signal_handlers_disconnect_by_data(dialog, open);
    auto finish = std::move(open->finish);
    delete open;
    std::vector<std::filesystem::path> paths;
    if (response == GTK_RESPONSE_ACCEPT) {
      GSList* files = gtk_file_chooser_get_files(GTK_FILE_CHOOSER(dialog));
      for (GSList* f = files; f; f = f->next) {
        if (char* p = g_file_get_path(G_FILE(f->data))) {
          paths.emplace_back(p);
          g_free(p);
        }
      }
      g_slist_free_full(files, g_object_unref);
    }
    finish(std::move(paths));
    g_object_unref(dialog);
  }

  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                    gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    auto* info = webkit_application_info_new();
    webkit_application_info_set_name(info, self->config_.product.c_str());
    unsigned major = 0, minor = 0, micro = 0;
    std::sscanf(self->config_.version.c_str(), "%u.%u.%u", &major, &minor, &micro);
    webkit_application_info_set_version(info, guint64(major), guint64(minor), guint64(micro));
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), self);
  }

  static WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer data) {
    auto* rec = static_cast<GtkShell*>(data)->find("main");
    return rec ? rec->view : nullptr;
  }

  ShellConfig config_;
  std::filesystem::path program_;
  WebKitWebContext* context_ = nullptr;
  bool paint_without_gl_ = false;
  std::vector<std::unique_ptr<WindowRec>> windows_;
  uint64_t serial_ = 0;
  ShellHandlers handlers_;
  std::atomic<bool> stopped_{false};
  int exit_code_ = 0;
  std::shared_ptr<Posted> posted_ = std::make_shared<Posted>();
  GtkCssProvider* css_ = nullptr;  // the shell's own look, for every screen it shows windows on
  bool styled_stand_in_ = false;
  // The calls waiting for an open panel's answer.
  std::mutex picks_mutex_;
  std::condition_variable picks_cv_;
  bool loop_ended_ = false;  // under picks_mutex_
};

}  // namespace

namespace {

// A session bus that can be reached without starting one (GLib would otherwise try to
// launch a bus of its own under X11).
bool session_bus_known() {
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address)
    return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::error_code ec;
  return runtime && *runtime && std::filesystem::exists(std::filesystem::path(runtime) / "bus", ec);
}

void on_shown(GObject* bus, GAsyncResult* result, gpointer data) {
  std::unique_ptr<std::string> folder(static_cast<std::string*>(data));
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &error);
  if (reply) {
    g_variant_unref(reply);
    return;
  }
  g_error_free(error);
  // No file manager took the call: the folder at least.
  (void)open_with_desktop(*folder);
}

}  // namespace

Result<Unit, Error> show_in_folder(const std::filesystem::path& file) {
  const std::string folder = file.parent_path().string();
  GDBusConnection* bus = nullptr;
  if (session_bus_known()) bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return open_with_desktop(folder);
  GFile* item = g_file_new_for_path(file.c_str());
  char* uri = g_file_get_uri(item);
  g_object_unref(item);
  const char* uris[] = {uri, nullptr};
  g_dbus_connection_call(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                         "org.freedesktop.FileManager1", "ShowItems",
                         g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 10000,
                         nullptr, on_shown, new std::string(folder));
  g_free(uri);
  g_object_unref(bus);
  return Unit{};
}

Result<std::unique_ptr<Shell>, Error> make_shell(ShellConfig config) {
  collect_inherited_children();
  if (!gtk_init_check(nullptr, nullptr))
    return fail(std::string("cannot open the display (is DISPLAY set?)"));
  return std::unique_ptr<Shell>(new GtkShell(std::move(config)));
}

}  // namespace nivra::platform
