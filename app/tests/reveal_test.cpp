// "Show in folder" against a real session bus (a private dbus-daemon) with a stand-in file
// manager that records what it is asked to show, and the fallback to the desktop opener (a
// script on PATH that records its arguments).
#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "app/commands.h"
#include "app/host.h"
#include "platform/fake/shell.h"

extern char** environ;

namespace nivra::app {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kFileManagerXml = R"(<node>
  <interface name="org.freedesktop.FileManager1">
    <method name="ShowItems">
      <arg type="as" name="uris" direction="in"/>
      <arg type="s" name="startup_id" direction="in"/>
    </method>
  </interface>
</node>)";

// A file manager on the bus that only records the items it is asked to show.
class FileManager {
 public:
  explicit FileManager(const std::string& address) {
    std::promise<bool> ready;
    auto started = ready.get_future();
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    thread_ = std::thread([this, address, &ready] {
      g_main_context_push_thread_default(context_);
      auto flags = GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
      GDBusConnection* bus =
          g_dbus_connection_new_for_address_sync(address.c_str(), flags, nullptr, nullptr, nullptr);
      GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kFileManagerXml, nullptr);
      static const GDBusInterfaceVTable vtable{&FileManager::on_call, nullptr, nullptr, {}};
      bool ok = bus && node &&
                g_dbus_connection_register_object(bus, "/org/freedesktop/FileManager1",
                                                  node->interfaces[0], &vtable, this, nullptr,
                                                  nullptr) != 0;
      if (ok) {
        GVariant* r = g_dbus_connection_call_sync(
            bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "RequestName", g_variant_new("(su)", "org.freedesktop.FileManager1", 0u), nullptr,
            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        ok = r != nullptr;
        if (r) g_variant_unref(r);
      }
      ready.set_value(ok);
      if (ok) g_main_loop_run(loop_);
      if (node) g_dbus_node_info_unref(node);
      if (bus) {
        g_dbus_connection_close_sync(bus, nullptr, nullptr);
        g_object_unref(bus);
      }
      g_main_context_pop_thread_default(context_);
    });
    ok_ = started.get();
  }
  ~FileManager() {
    g_main_context_invoke(
        context_,
        [](gpointer loop) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_);
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }
  bool ok() const { return ok_; }
  // The items of every call so far, waiting (at most 10 s) until there are `n` calls.
  std::vector<std::vector<std::string>> calls(size_t n) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, 10s, [&] { return calls_.size() >= n; });
    return calls_;
  }

 private:
  static void on_call(GDBusConnection*, const char*, const char*, const char*, const char* method,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<FileManager*>(data);
    std::vector<std::string> items;
    if (std::string(method) == "ShowItems") {
      GVariantIter* iter = nullptr;
      const char* startup = nullptr;
      g_variant_get(parameters, "(as&s)", &iter, &startup);
      const char* uri = nullptr;
      while (g_variant_iter_next(iter, "&s", &uri)) items.emplace_back(uri);
      g_variant_iter_free(iter);
    }
    {
      std::lock_guard lock(self->mutex_);
      self->calls_.push_back(std::move(items));
    }
    self->cv_.notify_all();
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  std::thread thread_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  bool ok_ = false;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::vector<std::string>> calls_;
};

class Reveal : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("nivra-reveal-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "Downloads");
    fs::create_directories(root_ / "bin");
    root_ = fs::canonical(root_);
    std::ofstream(root_ / "Downloads" / "report 1.txt") << "r";
    // The desktop opener: records what it was given.
    std::ofstream(root_ / "bin" / "xdg-open")
        << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << (root_ / "opened").string() << "'\n";
    fs::permissions(root_ / "bin" / "xdg-open", fs::perms(0755));
    ::setenv("HOME", root_.c_str(), 1);
    ::setenv("PATH", ((root_ / "bin").string() + ":" + std::getenv("PATH")).c_str(), 1);
    ::unsetenv("XDG_RUNTIME_DIR");

    shell_ = std::make_shared<nivra::platform::fake::Shell>(root_ / "data");
    app_ = std::make_shared<AppCore>();
    app_->shell = shell_;
    app_->state = std::make_shared<RemoteState>();
  }
  void TearDown() override {
    if (bus_ > 0) {
      ::kill(bus_, SIGTERM);
      ::waitpid(bus_, nullptr, 0);
    }
  }

  // A private session bus; its address.
  std::string start_bus() {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return "";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::string program = "dbus-daemon";
    std::string a1 = "--session", a2 = "--nofork", a3 = "--print-address";
    char* argv[] = {program.data(), a1.data(), a2.data(), a3.data(), nullptr};
    int rc = ::posix_spawnp(&bus_, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::string line;
    char c;
    while (rc == 0 && ::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    return line;
  }

  // Calls "reveal" (a command answered at once).
  std::string reveal(const fs::path& path) {
    std::string answer = "no answer";
    nivra::platform::Call c;
    c.command = "reveal";
    c.args_json = nlohmann::json{{"path", path.string()}}.dump();
    c.reply = [&answer](bool ok, std::string value) { answer = (ok ? "ok:" : "err:") + value; };
    handle_command(app_, std::move(c));
    return answer;
  }

  // The folders the desktop opener was given, waiting (at most 10 s) for `n` of them while
  // this thread's main loop takes the bus's answers.
  std::vector<std::string> opened(size_t n) {
    std::vector<std::string> lines;
    for (int i = 0; i < 1000; ++i) {
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
      lines.clear();
      std::ifstream in(root_ / "opened");
      for (std::string line; std::getline(in, line);) lines.push_back(line);
      if (lines.size() >= n) break;
      std::this_thread::sleep_for(10ms);
    }
    return lines;
  }

  fs::path root_;
  pid_t bus_ = -1;
  std::shared_ptr<nivra::platform::fake::Shell> shell_;
  Handle app_;
};

TEST_F(Reveal, FileIsSelectedByTheFileManagerAndItsFolderOpenedWithoutOne) {
  const auto file = root_ / "Downloads" / "report 1.txt";
  const auto folder = (root_ / "Downloads").string();

  // No session bus at all: the folder is opened.
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  EXPECT_EQ(reveal(file), "ok:null");
  EXPECT_EQ(opened(1), std::vector<std::string>{folder});

  // A bus without a file manager: the folder again.
  const auto address = start_bus();
  ASSERT_FALSE(address.empty());
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  EXPECT_EQ(reveal(file), "ok:null");
  EXPECT_EQ(opened(2), (std::vector<std::string>{folder, folder}));

  // With a file manager: it is asked to show the file itself; nothing else is opened.
  FileManager manager(address);
  ASSERT_TRUE(manager.ok());
  EXPECT_EQ(reveal(file), "ok:null");
  const auto calls = manager.calls(1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], std::vector<std::string>{"file://" + folder + "/report%201.txt"});
  EXPECT_EQ(opened(2).size(), 2u);

  // A folder is opened as before.
  EXPECT_EQ(reveal(root_ / "Downloads"), "ok:null");
  EXPECT_EQ(opened(3), (std::vector<std::string>{folder, folder, folder}));
  EXPECT_EQ(manager.calls(1).size(), 1u);
}

}  // namespace
}  // namespace nivra::app
