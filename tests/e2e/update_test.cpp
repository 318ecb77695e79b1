// The real application, installed as a bundle, updates itself from 1.1.2 to a newer build
// served by a release server on 127.0.0.1 and starts again as that build. The page's own
// command bridge is driven through WebKitWebDriver under Xvfb.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/tests/updates_fixture.h"
#include "platform/xserver/xvfb.h"
#include "tests/e2e/webdriver.h"

namespace {
namespace fs = std::filesystem;
namespace ut = nivra::app::updates::testing;
using namespace std::chrono_literals;

using nivra::e2e::free_port;

// The processes whose executable is `exe`.
std::vector<pid_t> running(const fs::path& exe) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto target = fs::read_symlink(e.path() / "exe", ec);
    if (!ec && target == exe) out.push_back(std::stoi(name));
  }
  return out;
}

template <typename F>
bool eventually(F done, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return done();
}

TEST(AppUpdate, TheInstalledAppUpdatesItselfAndStartsAsTheNewBuild) {
  const char* build = std::getenv("NIVRA_BUILD_DIR");
  ASSERT_TRUE(build);
  const std::string program = ut::read_file(fs::path(build) / "app" / "nivra-remote");
  ASSERT_FALSE(program.empty());
  // The newer build: the same program announcing 1.2.0.
  std::string next = program;
  const size_t at = next.find(std::string("1.1.2\0", 6));
  ASSERT_NE(at, std::string::npos);
  ASSERT_EQ(next.find(std::string("1.1.2\0", 6), at + 1), std::string::npos);
  next.replace(at, 5, "1.2.0");

  ut::TempDir dir;
  ut::SigningKey key;
  ut::ReleaseServer server;
  nivra::platform::xserver::Xvfb xvfb(1280, 800, {});
  ASSERT_TRUE(xvfb.error().empty()) << xvfb.error();

  // The installed bundle.
  const fs::path app = dir.path() / "Nivra Remote.app";
  const fs::path exe = app / "Contents" / "MacOS" / "nivra-remote";
  fs::create_directories(exe.parent_path());
  ut::write_file(app / "Contents" / "Info.plist", "<plist>1.1.2</plist>\n");
  ut::write_file(exe, program);
  fs::permissions(exe, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);

  // The release, made by the release command from a bundle of the newer build and served
  // as the command lays it out.
  ut::TempDir work;
  const fs::path fresh = work.path() / "new" / "Nivra Remote.app";
  fs::create_directories(fresh / "Contents" / "MacOS");
  ut::write_file(fresh / "Contents" / "Info.plist", "<plist>1.2.0</plist>\n");
  ut::write_file(fresh / "Contents" / "MacOS" / "nivra-remote", next);
  fs::permissions(fresh / "Contents" / "MacOS" / "nivra-remote",
                  fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  const fs::path out = work.path() / "out";
  const std::string release =
      "bash '" NIVRA_SOURCE_DIR "/scripts/release.sh' -k '" + key.secret_key_file().string() +
      "' -p '" + key.public_key_file().string() + "' -o '" + out.string() + "' -r '" +
      server.url("/releases/") + "' -n Newer -b '" + fresh.string() + "' 1.2.0 >/dev/null";
  ASSERT_EQ(std::system(release.c_str()), 0) << release;
  for (const auto& e : fs::recursive_directory_iterator(out)) {
    if (e.is_regular_file()) {
      server.serve("/releases/" + fs::relative(e.path(), out).string(), {ut::read_file(e.path())});
    }
  }

  // WebKitWebDriver hands its environment to the application it starts. Every address the
  // application may use is on this computer.
  const fs::path home = dir.path() / "home";
  fs::create_directories(home / "Downloads");
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
  ::setenv("NIVRA_REMOTE_SERVER",
           ("http://127.0.0.1:" + std::to_string(ut::refused_port())).c_str(), 1);
  ::setenv("NIVRA_UPDATE_RELEASES", server.url("/releases/").c_str(), 1);
  ::setenv("NIVRA_UPDATE_MANIFEST", server.url("/releases/nivra-remote/latest.json").c_str(), 1);
  ::setenv("NIVRA_UPDATE_PUBKEY", key.public_key().c_str(), 1);
  ::setenv("NO_PROXY", "127.0.0.1,localhost", 1);

  nivra::e2e::WebDriver driver;
  ASSERT_EQ(driver.start(free_port()), "");
  ASSERT_EQ(driver.new_session(exe.string(), {"--automation"}), "");
  auto pids = running(exe);
  ASSERT_EQ(pids.size(), 1u);
  const pid_t pid = pids[0];
  struct Kill {
    pid_t pid;
    ~Kill() { ::kill(pid, SIGKILL); }
  } kill_at_end{pid};

  auto call = [&](const std::string& command, const nlohmann::json& args) {
    return driver.async_script(
        "const done = arguments[arguments.length - 1];"
        "window.__nivra.invoke(arguments[0], arguments[1])"
        "  .then(v => done({ok: v}), e => done({err: String(e)}));",
        {command, args});
  };
  EXPECT_EQ(driver.async_script("const done = arguments[0]; window.__nivra.version().then(done);"),
            "1.1.2");
  auto found = call("update_check", nlohmann::json::object());
  ASSERT_TRUE(found.contains("ok")) << found.dump();
  EXPECT_EQ(found["ok"], (nlohmann::json{{"version", "1.2.0"}, {"notes", "Newer"}}))
      << found.dump();

  // The install never answers: the process starts again, from a new executable file.
  struct stat before {};
  ASSERT_EQ(::stat(exe.c_str(), &before), 0);
  driver.script("window.__nivra.invoke('update_install', {version: '1.2.0'}); return null;");
  const std::string proc_exe = "/proc/" + std::to_string(pid) + "/exe";
  auto restarted = eventually(
      [&] {
        struct stat now {};
        struct stat proc {};
        std::error_code ec;
        return ::stat(exe.c_str(), &now) == 0 && now.st_ino != before.st_ino &&
               fs::read_symlink(proc_exe, ec) == exe && ::stat(proc_exe.c_str(), &proc) == 0 &&
               proc.st_ino == now.st_ino && proc.st_dev == now.st_dev;
      },
      30s);
  ASSERT_TRUE(restarted) << "the process did not start again from the new executable";
  EXPECT_EQ(ut::read_file(app / "Contents" / "Info.plist"), "<plist>1.2.0</plist>\n");
  EXPECT_EQ(ut::read_file(exe), next);
  // Nothing is left beside the bundle.
  for (const auto& e : fs::directory_iterator(dir.path())) {
    EXPECT_FALSE(e.path().filename().string().starts_with("darerizoder-update")) << e.path();
  }
  // The new build keeps running.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(::kill(pid, 0), 0);
}

}  // namespace
