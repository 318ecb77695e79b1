// The update commands against a release server on 127.0.0.1, with archives signed by the
// real minisign tool.
#include "app/updates.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <nlohmann/json.hpp>
#include <random>

#include "app/tests/updates_fixture.h"
#include "platform/updater/http.h"

namespace nivra::app::updates {
namespace {
namespace fs = std::filesystem;
namespace up = platform::updater;
using testing::ReleaseServer;

constexpr const char* kManifest = "/releases/nivra-remote/latest.json";

std::string archive_path(const std::string& version) {
  return "/releases/nivra-remote-v" + version + "/Nivra.Remote.app.tar.gz";
}

class Updates : public ::testing::Test {
 protected:
  ReleaseServer server;
  testing::SigningKey key;
  testing::TempDir dir;
  fs::path app = testing::make_bundle(dir.path(), "Nivra Remote.app", "old");
  // Events sent, lines written to standard error, restarts.
  std::vector<std::pair<std::string, std::string>> events;
  std::vector<std::string> lines;
  int restarts = 0;
  int downloads_at_restart = -1;
  bool session = false;
  std::optional<fs::path> bundle = app;
  Context context;

  Updates() {
    context.version = "1.1.2";
    context.config.release_url = server.url("/releases/");
    context.config.manifest_url = server.url(kManifest);
    context.config.public_key = key.public_key();
    context.config.install_path = dir.path() / "installed";
    context.config.executable = "nivra-remote";
    context.in_session = [this] { return session; };
    context.restart = [this] {
      ++restarts;
      downloads_at_restart = open_downloads();
    };
    context.emit = [this](const std::string& e, const std::string& j) {
      events.emplace_back(e, j);
    };
    context.bundle = [this] { return bundle; };
    context.error_line = [this](const std::string& l) { lines.push_back(l); };
  }

  std::string archive(const std::string& marker) {
    return testing::make_tgz(testing::bundle_entries("Nivra Remote.app", marker));
  }

  // Publishes `version` with `data` signed for `signed_for` in the manifest.
  void publish(const std::string& version, const std::string& data,
               std::optional<std::string> notes = "Faster pictures",
               const std::string& trusted = "", ReleaseServer::Body body = {},
               std::string url = "") {
    body.data = data;
    server.serve(archive_path(version), body);
    nlohmann::json m;
    m["version"] = version;
    if (notes) m["notes"] = *notes;
    m["pub_date"] = "2026-12-01T00:00:00Z";
    std::string sig = key.sign(data, trusted.empty() ? "timestamp:1\tversion:" + version : trusted);
    m["platforms"]["linux-x86_64"] = {
        {"url", url.empty() ? server.url(archive_path(version)) : url}, {"signature", sig}};
    m["platforms"]["linux-aarch64"] = m["platforms"]["linux-x86_64"];
    server.serve(kManifest, {m.dump()});
  }

  std::string plist() const { return testing::read_file(app / "Contents" / "Info.plist"); }

  // Downloads this process still holds: open files of the temporary folder that no folder
  // names any more.
  static int open_downloads() {
    const std::string temp = fs::temp_directory_path().string();
    int n = 0;
    for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      const std::string target = fs::read_symlink(fd.path(), ec).string();
      n += !ec && target.starts_with(temp) && target.ends_with(" (deleted)");
    }
    return n;
  }

  static ReleaseServer::Body redirect_to(const std::string& location) {
    ReleaseServer::Body b;
    b.status = 302;
    b.location = location;
    return b;
  }
};

TEST_F(Updates, CheckAnswersNullOrFoundWithItsNotes) {
  publish("1.1.2", archive("same"));
  EXPECT_EQ(*update_check(context), "null");
  publish("1.0.9", archive("older"));
  EXPECT_EQ(*update_check(context), "null");
  publish("1.2.0", archive("new"));
  EXPECT_EQ(*update_check(context), R"({"version":"1.2.0","notes":"Faster pictures"})");
  publish("1.2.0", archive("new"), std::nullopt);
  EXPECT_EQ(*update_check(context), R"({"version":"1.2.0","notes":""})");
}

TEST_F(Updates, InstallsInPlaceWithProgressAndRestarts) {
  // Half a megabyte that does not compress: many chunks, all within 150 ms on this computer.
  std::string noise(512 * 1024, '\0');
  std::mt19937 random(7);
  for (char& c : noise) c = static_cast<char>(random());
  auto entries = testing::bundle_entries("Nivra Remote.app", "new");
  entries.push_back({"Nivra Remote.app/Contents/Resources/noise", 'f', noise});
  const std::string data = testing::make_tgz(entries);
  publish("1.2.0", data);
  auto r = update_install(context, "1.2.0");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(plist(), "new");
  EXPECT_EQ(testing::read_file(app / "Contents" / "Resources" / "noise"), noise);
  EXPECT_EQ(restarts, 1);
  EXPECT_EQ(downloads_at_restart, 0);
  EXPECT_TRUE(lines.empty());
  // One event, sent with the first chunk.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "update-progress");
  auto p = nlohmann::json::parse(events[0].second);
  EXPECT_EQ(p["total"], data.size());
  EXPECT_GT(p["done"].get<uint64_t>(), 0u);
  EXPECT_LT(p["done"].get<uint64_t>(), data.size());
  EXPECT_TRUE(events[0].second.starts_with(R"({"done":)"));
  auto headers = server.last_headers(archive_path("1.2.0"));
  auto accept = headers.find("Accept");
  ASSERT_NE(accept, headers.end());
  EXPECT_EQ(accept->second, "application/octet-stream");
}

TEST_F(Updates, ReportsProgressAtMostEvery150msWithoutATotal) {
  std::vector<std::chrono::steady_clock::time_point> sent;
  context.emit = [&](const std::string& e, const std::string& j) {
    sent.push_back(std::chrono::steady_clock::now());
    events.emplace_back(e, j);
  };
  std::string data = archive("new");
  ReleaseServer::Body slow;
  slow.announce_length = false;
  slow.piece = data.size() / 12 + 1;
  slow.pause = std::chrono::milliseconds(30);
  publish("1.2.0", data, "n", "", slow);
  ASSERT_TRUE(update_install(context, "1.2.0"));
  // 12 pieces 30 ms apart: the first, then one at most every 150 ms.
  ASSERT_GE(events.size(), 2u);
  ASSERT_LE(events.size(), 6u);
  uint64_t last = 0;
  for (size_t i = 0; i < events.size(); ++i) {
    auto p = nlohmann::json::parse(events[i].second);
    EXPECT_TRUE(p["total"].is_null()) << events[i].second;
    EXPECT_GT(p["done"].get<uint64_t>(), last);
    last = p["done"];
    if (i > 0) {
      EXPECT_GE(sent[i] - sent[i - 1], std::chrono::milliseconds(145));
    }
  }
  EXPECT_EQ(nlohmann::json::parse(events[0].second)["done"], slow.piece);
  EXPECT_LE(last, data.size());
}

TEST_F(Updates, InstallRefusesInItsOrderOfChecks) {
  publish("1.2.0", archive("new"));
  session = true;
  EXPECT_EQ(update_install(context, "1.2.0").error(), "End the session first.");
  EXPECT_EQ(server.hits(kManifest), 0);
  session = false;

  EXPECT_EQ(update_install(context, "1.1.9").error(),
            "A different version is offered now. Check again.");
  publish("1.1.2", archive("same"));
  EXPECT_EQ(update_install(context, "1.2.0").error(), "This is already the latest version.");

  const std::string prefix = server.url("/releases/nivra-remote-v");
  for (const std::string& url :
       {server.url("/elsewhere/nivra-remote-v1.2.0/a.tar.gz"), prefix + "1.2.0/../x.tar.gz",
        prefix + "1.2.0/a.tar.gz?x=1", prefix + "1.2.0/a b.tar.gz",
        prefix + "1.2.0/%2e%2e/%2e%2e/evil.tgz"}) {
    publish("1.2.0", archive("new"), "n", "", {}, url);
    EXPECT_EQ(update_install(context, "1.2.0").error(),
              "The update points to an unexpected download address, so it was not installed.")
        << url;
  }
  EXPECT_EQ(server.hits_under("/releases/nivra-remote-v"), 0);
  EXPECT_EQ(server.hits_under("/elsewhere"), 0);
  EXPECT_EQ(plist(), "old");
  EXPECT_EQ(restarts, 0);
}

TEST_F(Updates, RefusesBadDownloadsAndInstallsNothing) {
  const std::string data = archive("new");
  const std::string tampered =
      "The update was signed for version 1.3.0 but the update endpoint announced version "
      "1.2.0. The endpoint response may have been tampered with to force installing a "
      "different release.";
  const std::string bad_signature = "The update's signature is not valid, so it was not installed.";
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::string text;
  };
  const Case cases[] = {
      {"broken signature",
       [&] {
         // The manifest's signature is for other bytes than the server sends.
         publish("1.2.0", data + "x");
         server.serve(archive_path("1.2.0"), {data});
       },
       bad_signature},
      {"another version", [&] { publish("1.2.0", data, "n", "timestamp:1\tversion:1.3.0"); },
       tampered},
      {"no version", [&] { publish("1.2.0", data, "n", "timestamp:1\tfile:a.tar.gz"); },
       bad_signature},
      {"404",
       [&] {
         ReleaseServer::Body gone;
         gone.status = 404;
         publish("1.2.0", data, "n", "", gone);
       },
       "`Download request failed with status: 404 Not Found`"},
  };
  for (const auto& c : cases) {
    c.setup();
    auto r = update_install(context, "1.2.0");
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.text) << c.name;
    EXPECT_EQ(plist(), "old") << c.name;
    EXPECT_FALSE(fs::exists(context.config.install_path)) << c.name;
    EXPECT_EQ(restarts, 0) << c.name;
    EXPECT_EQ(open_downloads(), 0) << c.name;
  }
}

// An updater whose download passes and whose verify() fails with `error`.
class FailingVerify final : public up::Updater {
 public:
  FailingVerify(std::string archive, std::string error, int* installs)
      : archive_(std::move(archive)), error_(std::move(error)), installs_(installs) {}
  Result<std::optional<up::Update>, up::Error> check() override {
    up::Update u;
    u.version = "1.2.0";
    u.download_url = "http://127.0.0.1:1/releases/nivra-remote-v1.2.0/a.tgz";
    return std::optional<up::Update>(u);
  }
  Result<platform::archive::File, up::Error> download(const up::Update&,
                                                      const up::Progress&) override {
    return testing::archive_file(archive_);
  }
  Result<Unit, up::Error> verify(const up::Update&, const platform::archive::File&) override {
    return fail(up::Error{error_});
  }
  Result<Unit, up::Error> install(const up::Update&, const platform::archive::File&) override {
    ++*installs_;
    return Unit{};
  }

 private:
  std::string archive_;
  std::string error_;
  int* installs_;
};

// The second check of the archive decides: when it fails, neither installer runs.
TEST_F(Updates, InstallsNothingWhenTheArchiveFailsItsSecondCheck) {
  context.config.release_url = "http://127.0.0.1:1/releases/";
  const std::string data = archive("new");
  int installs = 0;
  struct Case {
    const char* name;
    std::string error;
    std::string text;
  };
  const std::string tampered =
      "The update was signed for version 1.3.0 but the update endpoint announced version "
      "1.2.0. The endpoint response may have been tampered with to force installing a "
      "different release.";
  const Case cases[] = {
      {"signature", "the update's signature does not match the downloaded file",
       "The update's signature is not valid, so it was not installed."},
      {"signed version", tampered, tampered},
  };
  for (const auto& c : cases) {
    context.make_updater = [&](const up::Config&) {
      return Result<std::unique_ptr<up::Updater>, up::Error>(
          std::make_unique<FailingVerify>(data, c.error, &installs));
    };
    for (bool in_bundle : {true, false}) {
      bundle = in_bundle ? std::optional<fs::path>(app) : std::nullopt;
      auto r = update_install(context, "1.2.0");
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), c.text) << c.name;
      EXPECT_EQ(plist(), "old") << c.name;
      EXPECT_EQ(installs, 0) << c.name;
      EXPECT_EQ(restarts, 0) << c.name;
      EXPECT_TRUE(lines.empty()) << c.name;
    }
  }
}

TEST_F(Updates, FallsBackToTheUpdatersInstaller) {
  auto installed = testing::make_bundle(dir.path(), "installed", "old");
  publish("1.2.0", archive("new"));
  // Outside a bundle: the updater's installer, and nothing on standard error.
  bundle.reset();
  ASSERT_TRUE(update_install(context, "1.2.0"));
  EXPECT_EQ(testing::read_file(installed / "Contents" / "Info.plist"), "new");
  EXPECT_TRUE(lines.empty());
  EXPECT_EQ(restarts, 1);
  EXPECT_EQ(downloads_at_restart, 0);
  // The in-place install fails: one line, then the updater's installer.
  testing::write_file(installed / "Contents" / "Info.plist", "old");
  bundle = dir.path() / "Missing.app";
  ASSERT_TRUE(update_install(context, "1.2.0"));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], std::string("update: in-place install not possible (") +
                          std::strerror(ENOENT) + "); using the updater's");
  EXPECT_EQ(testing::read_file(installed / "Contents" / "Info.plist"), "new");
  EXPECT_EQ(restarts, 2);
  // Nothing is left beside the installed app.
  for (const auto& e : fs::directory_iterator(dir.path())) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".installed")) << e.path();
  }
}

std::string noise(size_t size) {
  std::string out(size, '\0');
  std::mt19937 random(7);
  for (char& c : out) c = static_cast<char>(random());
  return out;
}

TEST_F(Updates, RefusesAManifestOverItsLimit) {
  const std::string head = R"({"version":"1.2.0"})";
  const std::string too_large = "the update manifest is larger than 1048576 bytes";
  for (bool announced : {true, false}) {
    ReleaseServer::Body body{head + std::string(up::kManifestLimit, ' ')};
    body.announce_length = announced;
    server.serve(kManifest, body);
    auto r = update_check(context);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), too_large) << announced;
  }
  // Up to the limit the manifest is read.
  publish("1.2.0", archive("new"));
  auto r = update_check(context);
  ASSERT_TRUE(r);
  nlohmann::json m = nlohmann::json::parse(*r);
  EXPECT_EQ(m["version"], "1.2.0");
}

// Hostile release servers: memory stays bounded whatever they send, a stalled transfer
// ends, and redirects never leave http(s), go down from https or carry a user part.
TEST_F(Updates, BoundsWhatAServerCanSendAndWhereItRedirects) {
  context.config.download_limit = 64 * 1024;
  context.config.low_speed_time = std::chrono::seconds(1);
  auto entries = testing::bundle_entries("Nivra Remote.app", "new");
  entries.push_back({"Nivra Remote.app/Contents/Resources/noise", 'f', noise(256 * 1024)});
  const std::string big = testing::make_tgz(entries);
  const std::string small = archive("new");
  server.serve("/cdn/a.tgz", {small});
  testing::StalledServer stalled;
  const std::string releases = server.url("/releases/");
  const std::string stalled_releases =
      "http://127.0.0.1:" + std::to_string(stalled.port()) + "/releases/";
  const std::string too_large = "the update is larger than 65536 bytes";
  const std::string redirect = "the update server redirected to an address that is not allowed";
  const std::string host = "127.0.0.1:" + server.url("").substr(server.url("").rfind(':') + 1);
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::string text;
  };
  const Case cases[] = {
      {"announced too large", [&] { publish("1.2.0", big); }, too_large},
      {"endless body",
       [&] {
         ReleaseServer::Body endless;
         endless.announce_length = false;
         publish("1.2.0", big, "n", "", endless);
       },
       too_large},
      {"stalled",
       [&] {
         context.config.release_url = stalled_releases;
         publish("1.2.0", small, "n", "", {}, stalled_releases + "nivra-remote-v1.2.0/a.tgz");
       },
       "No connection to the update server."},
      {"user part",
       [&] {
         publish("1.2.0", small, "n", "", redirect_to("http://user:pw@" + host + "/cdn/a.tgz"));
       },
       redirect},
      {"not http", [&] { publish("1.2.0", small, "n", "", redirect_to("ftp://" + host + "/a")); },
       redirect},
  };
  for (const auto& c : cases) {
    context.config.release_url = releases;
    events.clear();
    c.setup();
    auto r = update_install(context, "1.2.0");
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.text) << c.name;
    for (const auto& [e, json] : events) {
      EXPECT_LE(nlohmann::json::parse(json)["done"].get<uint64_t>(), 64u * 1024 + 16384) << c.name;
    }
    EXPECT_EQ(plist(), "old") << c.name;
    EXPECT_EQ(restarts, 0) << c.name;
  }
  EXPECT_EQ(server.hits("/cdn/a.tgz"), 0);
  // A redirect to another host is followed.
  context.config.release_url = releases;
  publish("1.2.0", small, "n", "",
          redirect_to("http://localhost" + host.substr(host.find(':')) + "/cdn/a.tgz"));
  auto r = update_install(context, "1.2.0");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(plist(), "new");
  EXPECT_EQ(server.hits("/cdn/a.tgz"), 1);
}

// The limits hold to the byte and to the hop: ten redirects are followed and an eleventh is
// refused, and an archive of exactly the download cap is taken whether or not its length is
// announced, while one byte more is refused.
TEST_F(Updates, LimitsHoldExactlyAtTheirEdge) {
  const std::string data = archive("new");
  const uint64_t size = data.size();
  const std::string too_large = "the update is larger than " + std::to_string(size - 1) + " bytes";
  struct Case {
    const char* name;
    int redirects;
    bool announce;
    uint64_t limit;
    std::string text;  // empty: installed
  };
  const Case cases[] = {
      {"ten redirects", 10, true, size, ""},
      {"eleven redirects", 11, true, size, "the update server redirected more than 10 times"},
      {"announced, at the cap", 0, true, size, ""},
      {"not announced, at the cap", 0, false, size, ""},
      {"announced, one byte over the cap", 0, true, size - 1, too_large},
      {"not announced, one byte over the cap", 0, false, size - 1, too_large},
  };
  for (const auto& c : cases) {
    testing::write_file(app / "Contents" / "Info.plist", "old");
    restarts = 0;
    context.config.download_limit = c.limit;
    ReleaseServer::Body body{data};
    body.announce_length = c.announce;
    publish("1.2.0", data, "n", "", body);
    // The archive's address starts a chain of redirects that ends at the archive.
    std::string from = archive_path("1.2.0");
    for (int hop = 1; hop <= c.redirects; ++hop) {
      const std::string to = "/hops/" + std::to_string(hop);
      server.serve(from, redirect_to(server.url(to)));
      server.serve(to, body);
      from = to;
    }
    auto r = update_install(context, "1.2.0");
    if (c.text.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error();
      EXPECT_EQ(plist(), "new") << c.name;
      EXPECT_EQ(restarts, 1) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), c.text) << c.name;
      EXPECT_EQ(plist(), "old") << c.name;
      EXPECT_EQ(restarts, 0) << c.name;
    }
  }
}

// What the in-place install refuses as unsafe, the updater's own installer refuses too, and
// files with holes stay small on disk with both.
TEST_F(Updates, FallbackRefusesWhatInPlaceRefusesAndKeepsHoles) {
  const fs::path installed = testing::make_bundle(dir.path(), "installed", "old");
  testing::TempDir outside;
  const fs::path other = testing::make_bundle(outside.path(), "Other.app", "other");
  auto with = [](std::vector<testing::Entry> extra) {
    auto e = testing::bundle_entries("Nivra Remote.app", "new");
    e.insert(e.end(), extra.begin(), extra.end());
    return testing::make_tgz(e);
  };
  const std::string cases[] = {
      testing::make_tgz({{"Nivra Remote.app", 'l', other.string()}}),
      testing::make_tgz({{"N.app/", 'd', ""}, {"N.app/Contents", 'l', other / "Contents"}}),
      testing::make_tgz({{"N.app/Contents/Info.plist", 'f', "new"},
                         {"N.app/Contents/MacOS/other", 'f', "x", 0755}}),
      with({{"Nivra Remote.app/Contents/disk", 'c', "", 0666}}),
      with(testing::bundle_entries("Other.app", "other")),
  };
  for (bool in_bundle : {false, true}) {
    bundle = in_bundle ? std::optional<fs::path>(app) : std::nullopt;
    for (size_t i = 0; i < std::size(cases); ++i) {
      publish("1.2.0", cases[i]);
      auto r = update_install(context, "1.2.0");
      ASSERT_FALSE(r) << i << " " << in_bundle;
      EXPECT_EQ(testing::read_file(installed / "Contents" / "Info.plist"), "old") << i;
      EXPECT_EQ(plist(), "old") << i;
      EXPECT_EQ(testing::read_file(other / "Contents" / "Info.plist"), "other") << i;
      EXPECT_TRUE(fs::is_regular_file(other / "Contents" / "MacOS" / "nivra-remote")) << i;
      EXPECT_FALSE(fs::exists(installed / "Contents" / "disk")) << i;
      EXPECT_EQ(restarts, 0);
    }
  }
  EXPECT_EQ(lines.size(), std::size(cases));  // each in-place refusal, then the fallback's
  lines.clear();
  // A release with a 256 MiB file that is one hole and three bytes.
  testing::TempDir src;
  const fs::path fresh = testing::make_bundle(src.path(), "Nivra Remote.app", "new");
  fs::create_directories(fresh / "Contents" / "Resources");
  const fs::path hole = fresh / "Contents" / "Resources" / "hole";
  const off_t size = off_t{256} << 20;
  {
    int fd = ::open(hole.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, size), 0);
    ASSERT_EQ(::pwrite(fd, "end", 3, size - 3), 3);
    ::close(fd);
  }
  const std::string data = testing::tar_sparse_folder(src.path());
  ASSERT_LT(data.size(), 64u * 1024);
  publish("1.2.0", data);
  for (const auto& [where, target] : {std::pair{std::optional<fs::path>(app), app},
                                      std::pair{std::optional<fs::path>(), installed}}) {
    bundle = where;
    auto r = update_install(context, "1.2.0");
    ASSERT_TRUE(r) << r.error();
    const fs::path got = target / "Contents" / "Resources" / "hole";
    struct stat st {};
    ASSERT_EQ(::stat(got.c_str(), &st), 0) << got;
    EXPECT_EQ(st.st_size, size);
    EXPECT_LT(st.st_blocks * 512, 1 << 20) << got;
    char end[3] = {};
    int fd = ::open(got.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::pread(fd, end, 3, size - 3), 3);
    ::close(fd);
    EXPECT_EQ(std::string(end, 3), "end");
  }
  EXPECT_TRUE(lines.empty());
}

TEST(AllowedDownload, AcceptsOnlyReleaseArchivesOfThisApplication) {
  const std::string prefix = Config::defaults().download_prefix();
  EXPECT_EQ(prefix.size(), 79u);
  struct Case {
    std::string address;
    bool allowed;
  };
  const Case cases[] = {
      {prefix + "1.2.0/Nivra.Remote.app.tar.gz", true},
      {prefix, true},
      {prefix.substr(0, prefix.size() - 1), false},
      {"HTTPS" + prefix.substr(5) + "1.2.0/a.tar.gz", false},
      {"https://example.com/nivra-remote-v1.2.0/a.tar.gz", false},
      {prefix + "1.2.0/../../other/a.tar.gz", false},
      {prefix + "..", false},
      {prefix + "1.2.0/a@b.tar.gz", false},
      {prefix + "1.2.0/a\\b.tar.gz", false},
      {prefix + "1.2.0/a b.tar.gz", false},
      {prefix + "1.2.0/a\nb.tar.gz", false},
      {prefix + "1.2.0/a.tar.gz?x", false},
      {prefix + "1.2.0/a.tar.gz#x", false},
      {prefix + "1.2.0/a.b.tar.gz", true},
      // Percent escapes that real releases use stay allowed.
      {prefix + "1.2.0%2Bbuild.5/Nivra.Remote.app.tar.gz", true},
      {prefix + "1.2.0-rc.1/Nivra%2ERemote.app.tar.gz", true},
      // Dot segments behind percent escapes, once or twice encoded.
      {prefix + "1.2.0/%2e%2e/%2e%2e/evil.tgz", false},
      {prefix + "1.2.0/%2E%2e/evil.tgz", false},
      {prefix + "1.2.0/.%2e/evil.tgz", false},
      {prefix + "1.2.0/%2e/evil.tgz", false},
      {prefix + "1.2.0/./evil.tgz", false},
      {prefix + "1.2.0%2f%2e%2e%2fevil.tgz", false},
      {prefix + "1.2.0/%252e%252e/evil.tgz", false},
      // Control characters, raw or encoded.
      {prefix + "1.2.0/a\tb.tar.gz", false},
      {prefix + "1.2.0/a\rb.tar.gz", false},
      {prefix + "1.2.0/a\x7f.tar.gz", false},
      {prefix + std::string("1.2.0/a\0.tar.gz", 15), false},
      {prefix + "1.2.0/a%00.tar.gz", false},
      {prefix + "1.2.0/a%0a.tar.gz", false},
      {prefix + "1.2.0/a%2500.tar.gz", false},
  };
  for (const auto& c : cases) EXPECT_EQ(allowed_download(c.address), c.allowed) << c.address;
}

TEST(Friendly, WordsFailuresOfTheUpdater) {
  testing::SigningKey key;
  testing::StalledServer stalled;
  ReleaseServer server;
  auto updater_for = [&](const std::string& url) {
    up::Config c;
    c.endpoints = {url};
    c.public_key = key.public_key();
    c.current_version = "1.1.2";
    c.check_timeout = std::chrono::milliseconds(500);
    return std::move(*up::make_updater(c));
  };
  auto check_error = [&](const std::string& url) {
    auto r = updater_for(url)->check();
    return r ? std::string("no error") : r.error().text;
  };
  auto verify_error = [&](const std::string& trusted) {
    up::Update u;
    u.version = "1.2.0";
    u.signature = key.sign("archive", trusted);
    auto r = updater_for("http://127.0.0.1:1/")
                 ->verify(u, testing::archive_file(trusted.empty() ? "other" : "archive"));
    return r ? std::string("no error") : r.error().text;
  };
  const std::string none = "No connection to the update server.";
  const std::string bad = "The update's signature is not valid, so it was not installed.";
  struct Case {
    const char* name;
    std::string error;
    std::string sentence;
  };
  const Case cases[] = {
      // A name that does not resolve (libcurl's code 6); no name is looked up from here.
      {"unresolvable host", up::transfer_error_text(6, "Could not resolve host: x", "x"), none},
      {"refused port",
       check_error("http://127.0.0.1:" + std::to_string(testing::refused_port()) + "/"), none},
      {"stalled server", check_error("http://127.0.0.1:" + std::to_string(stalled.port()) + "/"),
       none},
      {"bad signature", verify_error(""), bad},
      {"signature without a version", verify_error("timestamp:1"), bad},
      {"status", check_error(server.url("/missing")),
       "the update endpoint answered with status 404 Not Found"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(friendly({c.error}), c.sentence) << c.name << ": " << c.error;
  EXPECT_EQ(friendly({"Connect Error"}), none);
  EXPECT_EQ(friendly({"io: disk full"}), "io: disk full");
  EXPECT_EQ(friendly({"Bad SIGNATURE and network"}), bad);
}

}  // namespace
}  // namespace nivra::app::updates
