// A program running from a bundle at 1.1.2 finds 1.2.0 on a release server on 127.0.0.1,
// installs it in place and starts again as 1.2.0.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <nlohmann/json.hpp>

#include "app/tests/updates_fixture.h"

extern char** environ;

namespace nivra::app::updates {
namespace {
namespace fs = std::filesystem;
using testing::Entry;

TEST(Restart, ABundledProgramUpdatesItselfAndStartsAsTheNewVersion) {
  testing::TempDir dir;
  testing::SigningKey key;
  testing::ReleaseServer server;
  const std::string program = testing::read_file(NIVRA_UPDATES_DEMO);
  ASSERT_FALSE(program.empty());

  // The installed bundle, version 1.1.2.
  const fs::path app = dir.path() / "Nivra Remote.app";
  fs::create_directories(app / "Contents" / "MacOS");
  testing::write_file(app / "Contents" / "Info.plist", "1.1.2\n");
  const fs::path exe = app / "Contents" / "MacOS" / "nivra-remote";
  fs::copy_file(NIVRA_UPDATES_DEMO, exe);
  fs::permissions(exe, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);

  // The release, version 1.2.0: the same program with a new Info.plist.
  const std::string archive = testing::make_tgz({
      {"Nivra Remote.app/", 'd', "", 0755},
      {"Nivra Remote.app/Contents/", 'd', "", 0755},
      {"Nivra Remote.app/Contents/Info.plist", 'f', "1.2.0\n", 0644},
      {"Nivra Remote.app/Contents/MacOS/", 'd', "", 0755},
      {"Nivra Remote.app/Contents/MacOS/nivra-remote", 'f', program, 0755},
  });
  const std::string path = "/releases/nivra-remote-v1.2.0/Nivra.Remote.app.tar.gz";
  server.serve(path, {archive});
  nlohmann::json m = {{"version", "1.2.0"}, {"notes", "New"}};
  const std::string sig = key.sign(archive, "timestamp:1\tversion:1.2.0");
  for (const char* target : {"linux-x86_64", "linux-aarch64"}) {
    m["platforms"][target] = {{"url", server.url(path)}, {"signature", sig}};
  }
  server.serve("/releases/nivra-remote/latest.json", {m.dump()});

  const fs::path log = dir.path() / "log";
  std::vector<std::string> env_text = {
      "NIVRA_DEMO_LOG=" + log.string(),
      "NIVRA_UPDATE_RELEASES=" + server.url("/releases/"),
      "NIVRA_UPDATE_MANIFEST=" + server.url("/releases/nivra-remote/latest.json"),
      "NIVRA_UPDATE_PUBKEY=" + key.public_key(),
      "NO_PROXY=127.0.0.1",
      "TMPDIR=" + dir.path().string(),
  };
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::string_view(*e).starts_with("ASAN_") || std::string_view(*e).starts_with("UBSAN_") ||
        std::string_view(*e).starts_with("TSAN_") || std::string_view(*e).starts_with("PATH=")) {
      env_text.emplace_back(*e);
    }
  }
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string exe_text = exe.string();
  char* argv[] = {exe_text.data(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, exe_text.c_str(), nullptr, nullptr, argv, envp.data()), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  EXPECT_EQ(testing::read_file(log),
            "running 1.1.2\n"
            "found {\"version\":\"1.2.0\",\"notes\":\"New\"}\n"
            "update-progress\n"
            "running 1.2.0\n");
  EXPECT_EQ(testing::read_file(app / "Contents" / "Info.plist"), "1.2.0\n");
  // Only the bundle and the log are left.
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir.path())) left.push_back(e.path().filename());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"Nivra Remote.app", "log"}));
}

}  // namespace
}  // namespace nivra::app::updates
