// The update's resident memory stays near the program's idle size whatever the release server
// sends: a program that installs updates (updates_probe) runs against bodies far larger than
// that bound, and reports how far its memory grew.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "app/tests/updates_fixture.h"

extern char** environ;

namespace nivra::app::updates {
namespace {
namespace fs = std::filesystem;
using testing::ReleaseServer;

constexpr long kBoundKb = 64 * 1024;
constexpr const char* kManifest = "/releases/nivra-remote/latest.json";
constexpr const char* kArchive = "/releases/nivra-remote-v1.2.0/Nivra.Remote.app.tar.gz";

class Memory : public ::testing::Test {
 protected:
  ReleaseServer server;
  testing::SigningKey key;
  testing::TempDir dir;
  // The probe's temporary folder: where its download lives while it runs.
  testing::TempDir temp;

  void publish(const std::string& signature, ReleaseServer::Body body) {
    server.serve(kArchive, std::move(body));
    nlohmann::json m;
    m["version"] = "1.2.0";
    m["platforms"]["linux-x86_64"] = {{"url", server.url(kArchive)}, {"signature", signature}};
    m["platforms"]["linux-aarch64"] = m["platforms"]["linux-x86_64"];
    server.serve(kManifest, {m.dump()});
  }

  // Runs the probe: its memory growth in kilobytes and its result.
  std::pair<long, std::string> probe(const std::vector<std::string>& extra_env) {
    std::vector<std::string> env = {
        "NIVRA_UPDATE_RELEASES=" + server.url("/releases/"),
        "NIVRA_UPDATE_MANIFEST=" + server.url(kManifest),
        "NIVRA_UPDATE_PUBKEY=" + key.public_key(),
        "NIVRA_UPDATE_TARGET=" + (dir.path() / "no-installed-app").string(),
        "NO_PROXY=127.0.0.1",
        "TMPDIR=" + temp.path().string(),
    };
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view v(*e);
      if (v.starts_with("ASAN_") || v.starts_with("UBSAN_") || v.starts_with("LSAN_")) {
        env.emplace_back(v);
      }
    }
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const fs::path out = dir.path() / "probe.out";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::string program = NIVRA_UPDATES_PROBE;
    char* argv[] = {program.data(), nullptr};
    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return {-1, "cannot start the probe"};
    int status = 0;
    ::waitpid(pid, &status, 0);
    std::istringstream line(testing::read_file(out));
    long grown = -1;
    std::string result;
    line >> grown;
    std::getline(line >> std::ws, result);
    return {grown, result};
  }

  // The probe's temporary folder holds nothing after it ran.
  void expect_nothing_left() const {
    for (const auto& e : fs::directory_iterator(temp.path())) ADD_FAILURE() << e.path();
  }
};

TEST_F(Memory, StaysBoundedWhateverTheServerSends) {
  // An endless body without Content-Length, stopped only by the 512 MiB cap.
  ReleaseServer::Body endless;
  endless.generated = uint64_t{1} << 30;
  endless.piece = 256 * 1024;
  publish(key.sign("other bytes", "timestamp:1\tversion:1.2.0"), endless);
  auto [grown, result] = probe({});
  EXPECT_EQ(result, "the update is larger than 536870912 bytes");
  EXPECT_GE(grown, 0);
  EXPECT_LT(grown, kBoundKb) << "kB above idle";
  std::cout << "endless body: " << grown << " kB above idle\n";
  expect_nothing_left();
}

TEST_F(Memory, StaysBoundedWhileALargeReleaseIsCheckedAndInstalled) {
  const fs::path archive = dir.path() / "release.tar.gz";
  testing::write_large_release(archive, "Nivra Remote.app", uint64_t{160} << 20);
  const fs::path app = testing::make_bundle(dir.path(), "Nivra Remote.app", "old");
  ReleaseServer::Body body;
  body.file = archive;
  body.piece = 256 * 1024;
  struct Case {
    const char* name;
    bool legacy;
    std::string result;
  };
  // The legacy form signs the whole file and is checked on the whole file in memory, so it is
  // refused for a file this large; the prehashed form is read in pieces.
  const Case cases[] = {
      {"legacy signature", true, "The update's signature is not valid, so it was not installed."},
      {"prehashed signature", false, "installed"},
  };
  for (const auto& c : cases) {
    publish(key.sign_file(archive, "timestamp:1\tversion:1.2.0", c.legacy), body);
    auto [grown, result] = probe({"NIVRA_PROBE_BUNDLE=" + app.string()});
    EXPECT_EQ(result, c.result) << c.name;
    EXPECT_GE(grown, 0) << c.name;
    EXPECT_LT(grown, kBoundKb) << c.name << ": kB above idle";
    std::cout << c.name << ": " << grown << " kB above idle\n";
    expect_nothing_left();
  }
  EXPECT_EQ(testing::read_file(app / "Contents" / "Info.plist"), "new");
  EXPECT_EQ(fs::file_size(app / "Contents" / "Resources" / "noise"), uint64_t{160} << 20);
}

}  // namespace
}  // namespace nivra::app::updates
