// The updater extension: version order, minisign signatures made by the real tool, the
// manifest and the download against a server on 127.0.0.1.
#include "platform/updater.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "platform/updater/http.h"

namespace nivra::platform::updater {
namespace {
namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A file (in memory) holding `bytes`.
archive::File file_of(const std::string& bytes) {
  archive::File file(::memfd_create("archive", MFD_CLOEXEC));
  EXPECT_TRUE(file.fd() >= 0 && file.write_at(0, bytes));
  return file;
}

// Everything a file holds.
std::string contents(const archive::File& file) {
  std::string out(*file.size(), '\0');
  EXPECT_EQ(*file.read_at(0, out.data(), out.size()), out.size());
  return out;
}

// A minisign key pair in a temporary folder.
class Key {
 public:
  Key() {
    std::string t = (fs::temp_directory_path() / "nivra-key-XXXXXX").string();
    dir_ = ::mkdtemp(t.data());
    sh("minisign -G -W -p " + q("k.pub") + " -s " + q("k.sec"));
    sh("base64 -w0 " + q("k.pub") + " > " + q("k.b64"));
    pub = slurp(dir_ / "k.b64");
  }
  ~Key() { fs::remove_all(dir_); }
  std::string sign(const std::string& data, const std::string& trusted, bool legacy = false) {
    std::ofstream(dir_ / "f", std::ios::binary) << data;
    sh(std::string("minisign -S ") + (legacy ? "-l " : "") + "-s " + q("k.sec") + " -m " + q("f") +
       " -x " + q("f.sig") + " -t '" + trusted + "'");
    return slurp(dir_ / "f.sig");
  }
  std::string pub;

 private:
  std::string q(const char* name) { return "'" + (dir_ / name).string() + "'"; }
  static void sh(const std::string& c) {
    ASSERT_EQ(std::system(("(" + c + ") >/dev/null 2>&1").c_str()), 0) << c;
  }
  fs::path dir_;
};

TEST(Versions, FollowSemanticVersionOrder) {
  struct Case {
    const char* a;
    const char* b;
    std::optional<int> order;
  };
  const Case cases[] = {
      {"1.2.0", "1.1.2", 1},
      {"1.1.2", "1.1.2", 0},
      {"1.10.0", "1.9.9", 1},
      {"2.0.0-rc.1", "2.0.0", -1},
      {"2.0.0-alpha", "2.0.0-alpha.1", -1},
      {"2.0.0-alpha.2", "2.0.0-alpha.10", -1},
      {"2.0.0-1", "2.0.0-alpha", -1},
      {"1.1.2+build.5", "1.1.2", 0},
      {"1.2", "1.1.2", std::nullopt},
      {"01.2.0", "1.1.2", std::nullopt},
      {"1.2.x", "1.1.2", std::nullopt},
      {"1.2.0-", "1.1.2", std::nullopt},
      {"", "1.1.2", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(compare_versions(c.a, c.b), c.order) << c.a << " " << c.b;
}

TEST(Minisign, ChecksBothFormatsAndEverySignedPart) {
  Key key;
  Key other;
  const std::string trusted = "timestamp:1\tversion:1.2.0";
  for (bool legacy : {false, true}) {
    std::string sig = key.sign("archive bytes", trusted, legacy);
    auto ok = minisign_verify(key.pub, sig, "archive bytes");
    ASSERT_TRUE(ok) << ok.error().text;
    EXPECT_EQ(*ok, trusted);
    EXPECT_EQ(version_in(*ok), "1.2.0");

    std::string changed_comment = sig;
    changed_comment.replace(changed_comment.find("version:1.2.0"), 13, "version:1.3.0");
    std::string cases[][2] = {
        {key.pub, sig},    // with other bytes below
        {other.pub, sig},  // another key
        {key.pub, changed_comment},
        {key.pub, "untrusted comment: x\nAAAA\ntrusted comment: y\nAAAA\n"},
        {"bm90IGEga2V5", sig},  // not a key file
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
      const std::string bytes = i == 0 ? "archive bytez" : "archive bytes";
      auto r = minisign_verify(cases[i][0], cases[i][1], bytes);
      ASSERT_FALSE(r) << i;
      EXPECT_NE(r.error().text.find("signature"), std::string::npos) << r.error().text;
      // The same check of a file.
      auto f = minisign_verify(cases[i][0], cases[i][1], file_of(bytes));
      ASSERT_FALSE(f) << i;
      EXPECT_EQ(f.error().text, r.error().text);
    }
    auto from_file = minisign_verify(key.pub, sig, file_of("archive bytes"));
    ASSERT_TRUE(from_file) << from_file.error().text;
    EXPECT_EQ(*from_file, trusted);
  }
  EXPECT_EQ(version_in("timestamp:1\tfile:a.tgz"), std::nullopt);
  EXPECT_EQ(version_in("version:"), std::nullopt);
}

// A file is checked in pieces in the prehashed form, and whole in the legacy form, which is
// therefore checked only up to its limit.
TEST(Minisign, ChecksTheLegacyFormOfAFileOnlyUpToItsLimit) {
  Key key;
  const std::string at_limit(kLegacySignedLimit, 'a');
  const std::string over = at_limit + "a";
  struct Case {
    const char* name;
    const std::string& data;
    bool legacy;
    bool checked;
  };
  const Case cases[] = {
      {"legacy, at the limit", at_limit, true, true},
      {"legacy, one byte over", over, true, false},
      {"prehashed, over the legacy limit", over, false, true},
  };
  for (const auto& c : cases) {
    auto r = minisign_verify(key.pub, key.sign(c.data, "version:1.2.0", c.legacy), file_of(c.data));
    EXPECT_EQ(r.ok(), c.checked) << c.name;
    if (!r) {
      EXPECT_EQ(r.error().text,
                "the update's signature is of the legacy form, which is checked only for files "
                "up to 33554432 bytes");
    }
  }
}

// A download's file has no name in any folder, however it was made, is this user's alone and
// is closed on exec.
TEST(Spool, MakesFilesThatNoFolderNames) {
  std::string t = (fs::temp_directory_path() / "nivra-spool-XXXXXX").string();
  const fs::path dir = ::mkdtemp(t.data());
  for (bool unnamed : {true, false}) {
    auto file = spool_in(dir, "p-", unnamed);
    ASSERT_TRUE(file) << file.error().text;
    ASSERT_TRUE(file->write_at(0, "abc"));
    ASSERT_TRUE(file->write_at(3, "def"));
    char buf[8] = {};
    EXPECT_EQ(*file->read_at(1, buf, sizeof buf), 5u);
    EXPECT_EQ(std::string(buf, 5), "bcdef");
    struct stat st {};
    ASSERT_EQ(::fstat(file->fd(), &st), 0);
    EXPECT_EQ(st.st_nlink, 0u) << unnamed;
    EXPECT_EQ(st.st_mode & 0077, 0u) << unnamed;
    EXPECT_NE(::fcntl(file->fd(), F_GETFD) & FD_CLOEXEC, 0) << unnamed;
    EXPECT_TRUE(fs::is_empty(dir)) << unnamed;
  }
  EXPECT_FALSE(spool_in(dir / "missing", "p-"));
  EXPECT_FALSE(spool_in(dir / "missing", "p-", false));
  fs::remove_all(dir);
}

TEST(Replies, ReadContentLengthAndStatus) {
  EXPECT_EQ(parse_content_length(" 1234"), 1234u);
  EXPECT_EQ(parse_content_length("12a"), std::nullopt);
  EXPECT_EQ(parse_content_length(""), std::nullopt);
  EXPECT_EQ(parse_content_length("-1"), std::nullopt);
  EXPECT_EQ(parse_content_length("99999999999999999999"), std::nullopt);
  EXPECT_EQ(status_text(404, ""), "404 Not Found");
  EXPECT_EQ(status_text(418, "I'm a teapot"), "418 I'm a teapot");
  for (int code : {6, 7, 28}) {
    std::string t = transfer_error_text(code, "", "h");
    EXPECT_TRUE(t.find("dns") != t.npos || t.find("connect") != t.npos ||
                t.find("timed out") != t.npos)
        << t;
  }
}

TEST(Replies, FollowOnlyRedirectsThatKeepTheRequestSafe) {
  struct Case {
    const char* from;
    const char* to;
    bool followed;
  };
  const Case cases[] = {
      {"https://a.example/x", "https://cdn.example/y?sig=1", true},  // another host is fine
      {"http://a.example/x", "https://a.example/x", true},
      {"http://a.example/x", "http://b.example/x", true},
      {"https://a.example/x", "HTTPS://b.example/x", true},
      {"https://a.example/x", "http://a.example/x", false},  // down from https
      {"https://a.example/x", "https://user@b.example/x", false},
      {"https://a.example/x", "https://user:pw@b.example/x", false},
      {"http://a.example/x", "http://:pw@b.example/x", false},
      {"https://a.example/x", "ftp://b.example/x", false},
      {"https://a.example/x", "file:///etc/passwd", false},
      {"https://a.example/x", "not an address", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(!redirect_refusal(c.from, c.to).has_value(), c.followed) << c.from << " " << c.to;
  }
}

class Feed : public ::testing::Test {
 protected:
  Key key;
  httplib::Server server;
  std::thread thread;
  int port = 0;
  std::string manifest;
  std::string archive = std::string(100000, 'a');
  std::string accept;
  size_t accepts = 0;
  std::mutex mu;

  Feed() {
    server.Get("/latest.json", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mu);
      res.set_content(manifest, "application/json");
    });
    server.Get("/a.tgz", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu);
      accept = req.get_header_value("Accept");
      accepts = req.get_header_value_count("Accept");
      res.set_content(archive, "application/octet-stream");
    });
    server.Get("/slow.tgz", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/octet-stream",
                                       [](size_t, httplib::DataSink& sink) {
                                         std::this_thread::sleep_for(std::chrono::milliseconds(50));
                                         return sink.write("x", 1);
                                       });
    });
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Feed() override {
    server.stop();
    thread.join();
  }
  std::string url(const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(port) + path;
  }
  void publish(const std::string& version, const std::string& signature) {
    nlohmann::json m = {{"version", version},
                        {"platforms",
                         {{"linux-x86_64", {{"url", url("/a.tgz")}, {"signature", signature}}},
                          {"linux-aarch64", {{"url", url("/a.tgz")}, {"signature", signature}}}}}};
    std::lock_guard lock(mu);
    manifest = m.dump();
  }
  std::unique_ptr<Updater> updater() {
    Config c;
    c.endpoints = {url("/latest.json")};
    c.public_key = key.pub;
    c.current_version = "1.1.2";
    auto u = make_updater(c);
    EXPECT_TRUE(u);
    return std::move(*u);
  }
};

TEST_F(Feed, ReadsTheManifestAndDownloadsWithProgress) {
  // The signature may come as the file's text or as its Base64; a "v" before the version
  // is dropped.
  std::string sig = key.sign(archive, "version:1.2.0");
  publish("v1.2.0", std::string(sig));
  auto found = updater()->check();
  ASSERT_TRUE(found) << found.error().text;
  ASSERT_TRUE(*found);
  EXPECT_EQ((*found)->version, "1.2.0");
  EXPECT_EQ((*found)->notes, std::nullopt);
  EXPECT_EQ((*found)->signature, sig);

  uint64_t done = 0;
  std::optional<uint64_t> total;
  auto u = **found;
  u.headers = {{"accept", "application/x-gzip"}};
  auto body = updater()->download(u, [&](uint64_t n, std::optional<uint64_t> t) {
    done += n;
    total = t;
  });
  ASSERT_TRUE(body) << body.error().text;
  EXPECT_EQ(contents(*body), archive);
  EXPECT_EQ(done, archive.size());
  EXPECT_EQ(total, archive.size());
  // The record's own Accept header stands.
  EXPECT_EQ(accepts, 1u);
  EXPECT_EQ(accept, "application/x-gzip");

  FILE* p = ::popen(("printf %s '" + sig + "' | base64 -w0").c_str(), "r");
  char buf[4096];
  size_t n = fread(buf, 1, sizeof buf, p);
  ::pclose(p);
  publish("1.2.0-rc.1", std::string(buf, n));
  found = updater()->check();
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->signature, sig);

  publish("1.1.2-rc.9", sig);
  found = updater()->check();
  ASSERT_TRUE(found);
  EXPECT_FALSE(*found);
}

TEST_F(Feed, FailsOnBadManifestsSettingsAndSlowDownloads) {
  for (const std::string& bad : {std::string("not json"), std::string(R"({"version":"1.3"})"),
                                 std::string(R"({"version":"1.3.0","platforms":{}})")}) {
    {
      std::lock_guard lock(mu);
      manifest = bad;
    }
    auto r = updater()->check();
    EXPECT_FALSE(r) << bad;
  }
  Config c;
  c.current_version = "1.1.2";
  c.public_key = key.pub;
  EXPECT_FALSE(make_updater(c));  // no endpoint
  c.endpoints = {url("/latest.json")};
  c.public_key = "bm90IGEga2V5";
  EXPECT_FALSE(make_updater(c));

  Update u;
  u.version = "1.2.0";
  u.download_url = url("/slow.tgz");
  u.timeout = std::chrono::milliseconds(300);
  auto started = std::chrono::steady_clock::now();
  auto r = updater()->download(u, [](uint64_t, std::optional<uint64_t>) {});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text.find("timed out"), std::string::npos) << r.error().text;
  EXPECT_TRUE(r.error().temporary());
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));

  // A missing archive stays missing; the reply's status travels with the text.
  u.download_url = url("/missing.tgz");
  u.timeout = std::nullopt;
  r = updater()->download(u, [](uint64_t, std::optional<uint64_t>) {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), status_error(404, "`Download request failed with status: 404 Not Found`"));
}

TEST(Installer, LaysTheNewBundleOverACopyAndSwapsItIn) {
  // Built with GNU tar: "N.app/Contents/{Info.plist,MacOS/nivra-remote}", new version.
  std::string t = (fs::temp_directory_path() / "nivra-inst-XXXXXX").string();
  fs::path dir = ::mkdtemp(t.data());
  fs::create_directories(dir / "src/N.app/Contents/MacOS");
  std::ofstream(dir / "src/N.app/Contents/Info.plist") << "new";
  std::ofstream(dir / "src/N.app/Contents/MacOS/nivra-remote") << "new";
  ASSERT_EQ(std::system(("tar -czf '" + (dir / "a.tgz").string() + "' -C '" +
                         (dir / "src").string() + "' N.app")
                            .c_str()),
            0);
  fs::create_directories(dir / "Installed.app/Contents/MacOS");
  std::ofstream(dir / "Installed.app/Contents/Info.plist") << "old";
  std::ofstream(dir / "Installed.app/Contents/kept.txt") << "kept";
  Config c;
  c.endpoints = {"http://127.0.0.1:1/"};
  c.public_key = Key().pub;
  c.current_version = "1.1.2";
  c.install_path = dir / "Installed.app";
  c.executable = "nivra-remote";
  auto u = make_updater(c);
  ASSERT_TRUE(u);
  auto r = (*u)->install(Update{}, file_of(slurp(dir / "a.tgz")));
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(slurp(dir / "Installed.app/Contents/Info.plist"), "new");
  EXPECT_EQ(slurp(dir / "Installed.app/Contents/kept.txt"), "kept");
  size_t left = 0;
  for (const auto& e : fs::directory_iterator(dir))
    left += e.path().filename().string().starts_with(".");
  EXPECT_EQ(left, 0u);
  // An archive without a bundle leaves the installed app as it was.
  r = (*u)->install(Update{}, file_of(slurp(dir / "a.tgz").substr(0, 10)));
  EXPECT_FALSE(r);
  EXPECT_EQ(slurp(dir / "Installed.app/Contents/Info.plist"), "new");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace nivra::platform::updater
