// A program running from a bundle at 1.1.2 finds 1.2.0 on a release server on 127.0.0.1,
// installs it in place and starts again as 1.2.0.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "app/tests/updates_fixture.h"

extern char** environ;

namespace nivra::app::updates {
namespace {
namespace fs = std::filesystem;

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

  // The release, version 1.2.0: the same program with a new Info.plist, made by the
  // release command and served as it lays it out.
  testing::TempDir work;
  const fs::path fresh = work.path() / "new" / "Nivra Remote.app";
  fs::create_directories(fresh / "Contents" / "MacOS");
  testing::write_file(fresh / "Contents" / "Info.plist", "1.2.0\n");
  testing::write_file(fresh / "Contents" / "MacOS" / "nivra-remote", program);
  fs::permissions(fresh / "Contents" / "MacOS" / "nivra-remote", fs::perms::owner_all);
  const fs::path out = work.path() / "out";
  const std::string command =
      "bash '" NIVRA_SOURCE_DIR "/scripts/release.sh' -k '" + key.secret_key_file().string() +
      "' -p '" + key.public_key_file().string() + "' -o '" + out.string() + "' -r '" +
      server.url("/releases/") + "' -n New -b '" + fresh.string() + "' 1.2.0 >/dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  for (const auto& e : fs::recursive_directory_iterator(out)) {
    if (e.is_regular_file()) {
      server.serve("/releases/" + fs::relative(e.path(), out).string(),
                   {testing::read_file(e.path())});
    }
  }
  const auto manifest =
      nlohmann::json::parse(testing::read_file(out / "nivra-remote" / "latest.json"));
  EXPECT_EQ(manifest["version"], "1.2.0");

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
