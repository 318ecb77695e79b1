// The running bundle and the in-place exchange of its contents.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "app/bundle.h"
#include "app/tests/updates_fixture.h"
#include "platform/archive.h"

namespace nivra::app::updates {
namespace {
namespace fs = std::filesystem;
using testing::Entry;

TEST(CurrentBundle, TakesTheThirdParentOfAnExecutableInContentsMacOS) {
  struct Case {
    const char* exe;
    std::optional<fs::path> bundle;
  };
  const Case cases[] = {
      {"/opt/Nivra Remote.app/Contents/MacOS/nivra-remote", fs::path("/opt/Nivra Remote.app")},
      {"/a.app/Contents/MacOS/x", fs::path("/a.app")},
      {"/home/me/build/release/app/nivra-remote", std::nullopt},  // a build folder
      {"/opt/Nivra Remote.APP/Contents/MacOS/nivra-remote", std::nullopt},
      {"/opt/Nivra.app/contents/MacOS/nivra-remote", std::nullopt},
      {"/opt/Nivra.app/Contents/macos/nivra-remote", std::nullopt},
      {"/Contents/MacOS/nivra-remote", std::nullopt},  // no bundle folder above
      {"/MacOS/nivra-remote", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(bundle_of(c.exe), c.bundle) << c.exe;
  // The test runs from the build folder.
  EXPECT_EQ(current_bundle(), std::nullopt);
}

class InPlace : public ::testing::Test {
 protected:
  testing::TempDir dir;
  fs::path app = testing::make_bundle(dir.path(), "Nivra Remote.app", "old");
  // A temporary folder of its own, so that tests running beside this one do not meet its
  // working folders.
  testing::TempDir temp;
  InPlaceSystem sys{.rename = {},
                    .temp_folder = [this] { return std::optional<fs::path>(temp.path()); },
                    .executable = "nivra-remote"};

  std::string plist() const { return testing::read_file(app / "Contents" / "Info.plist"); }

  // An archive that refuses to go in place, the text it is refused with (empty: any text).
  struct Refused {
    const char* name;
    std::string archive;
    std::string text;
  };
  // A complete bundle N.app with `extra` entries after it, or those entries alone.
  static std::string bundle_with(const std::vector<Entry>& extra, bool with_app = true) {
    std::vector<Entry> e =
        with_app ? testing::bundle_entries("N.app", "new") : std::vector<Entry>{};
    e.insert(e.end(), extra.begin(), extra.end());
    return testing::make_tgz(e);
  }
  // Two complete bundles: which one a folder listing gives first differs between machines.
  static std::string two_apps() {
    auto e = testing::bundle_entries("A.app", "a");
    auto z = testing::bundle_entries("Z.app", "z");
    e.insert(e.end(), z.begin(), z.end());
    return testing::make_tgz(e);
  }
  // The archive is refused and the bundle left as it was.
  void expect_refused(const Refused& c) {
    auto r = install_in_place(app, testing::archive_file(c.archive), sys);
    ASSERT_FALSE(r) << c.name;
    if (!c.text.empty()) {
      EXPECT_EQ(r.error(), c.text) << c.name;
    }
    EXPECT_EQ(plist(), "old") << c.name;
    expect_no_working_folder();
  }
  // No working folder is left in the temporary folder or beside the bundle.
  void expect_no_working_folder() const {
    for (const auto& where : {temp.path(), dir.path()}) {
      for (const auto& e : fs::directory_iterator(where)) {
        EXPECT_FALSE(e.path().filename().string().starts_with("darerizoder-update")) << e.path();
      }
    }
  }
};

TEST_F(InPlace, ExchangesTheContentsAndLeavesNoCopyBehind) {
  auto entries = testing::bundle_entries("Nivra Remote.app", "new");
  entries.push_back({"Nivra Remote.app/Contents/Resources/extra.txt", 'f', "x"});
  auto r = install_in_place(app, testing::tgz_file(entries), sys);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(plist(), "new");
  EXPECT_TRUE(fs::exists(app / "Contents" / "Resources" / "extra.txt"));
  auto mode = fs::status(app / "Contents" / "MacOS" / "nivra-remote").permissions();
  EXPECT_EQ(mode & fs::perms::owner_exec, fs::perms::owner_exec);
  expect_no_working_folder();
}

TEST_F(InPlace, AppliesTheSetUserIdBitOfAnEntryOwnedBySomeoneElse) {
  auto entries = testing::bundle_entries("N.app", "new");
  entries.push_back({"N.app/Contents/MacOS/helper", 'f', "bin", 04755, 1234});
  entries.push_back({"N.app/Contents/Shared/", 'd', "", 02775, 1234});
  ASSERT_TRUE(install_in_place(app, testing::tgz_file(entries), sys));
  struct stat st {};
  ASSERT_EQ(::stat((app / "Contents/MacOS/helper").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 04755u);
  ASSERT_EQ(::stat((app / "Contents/Shared").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 02775u);
  EXPECT_EQ(st.st_mtime, 1700000000);  // times are applied too
}

TEST_F(InPlace, UnpacksAbsolutePathsBelowTheWorkingFolder) {
  std::vector<Entry> entries;
  for (auto e : testing::bundle_entries("N.app", "new")) {
    e.path = "/" + e.path;
    entries.push_back(e);
  }
  entries.insert(entries.begin(), {"./", 'd', "", 0755});
  ASSERT_TRUE(install_in_place(app, testing::tgz_file(entries), sys));
  EXPECT_EQ(plist(), "new");
  EXPECT_FALSE(fs::exists("/N.app"));
}

TEST_F(InPlace, RefusesBadArchivesAndLeavesTheBundleAlone) {
  testing::TempDir outside;
  const std::string out = outside.path().string();
  const Refused cases[] = {
      {"dot-dot first", bundle_with({{"../evil", 'f', "x"}}),
       "the update contains a path outside the app"},
      {"dot-dot inside", bundle_with({{"N.app/Contents/../../evil", 'f', "x"}}),
       "the update contains a path outside the app"},
      {"hard link out", bundle_with({{"N.app/h", 'h', "../../etc/passwd"}}),
       "the update contains a path outside the app"},
      {"through a link",
       bundle_with({{"N.app/Contents/out", 'l', out}, {"N.app/Contents/out/evil", 'f', "x"}}), ""},
      {"no app", bundle_with({{"N.bundle/", 'd', ""}, {"readme", 'f', "x"}}, false),
       "the update holds no app"},
      {"no MacOS", bundle_with({{"M.app/Contents/Info.plist", 'f', "x"}}, false),
       "the update's app is incomplete"},
      {"plist is a folder",
       bundle_with({{"M.app/Contents/Info.plist/", 'd', ""}, {"M.app/Contents/MacOS/", 'd', ""}},
                   false),
       "the update's app is incomplete"},
      {"not gzip", "this is not an archive", ""},
      {"two apps", two_apps(), "the update holds more than one app"},
  };
  // A hard link to a link that leads out changes nothing outside.
  testing::write_file(outside.path() / "target", "keep");
  fs::permissions(outside.path() / "target", fs::perms::owner_read);
  auto linked = testing::bundle_entries("N.app", "new");
  linked.push_back({"N.app/s", 'l', (outside.path() / "target").string()});
  linked.push_back({"N.app/h", 'h', "N.app/s", 04777});
  ASSERT_TRUE(install_in_place(app, testing::tgz_file(linked), sys));
  EXPECT_EQ(fs::status(outside.path() / "target").permissions(), fs::perms::owner_read);
  fs::remove(outside.path() / "target");
  testing::write_file(app / "Contents" / "Info.plist", "old");

  for (const auto& c : cases) {
    expect_refused(c);
    EXPECT_TRUE(fs::is_empty(outside.path())) << c.name;
  }
}

// Signed but hostile archives: whatever they hold, nothing outside the working folder
// changes, and a bundle that could not start is never put in place.
TEST_F(InPlace, RefusesLinkedBundlesSpecialFilesAndBundlesThatCannotStart) {
  testing::TempDir outside;
  // A complete bundle elsewhere that a link in the archive points at.
  const fs::path other = testing::make_bundle(outside.path(), "Other.app", "other");
  const std::string out = other.string();
  const std::string incomplete = "the update's app is incomplete";
  const std::string linked = "the update's app is a link, not a folder";
  const Refused cases[] = {
      {"the app is a link", testing::make_tgz({{"Nivra Remote.app", 'l', out}}), linked},
      {"Contents is a link",
       testing::make_tgz({{"N.app/", 'd', ""}, {"N.app/Contents", 'l', out + "/Contents"}}),
       linked},
      {"MacOS is a link",
       testing::make_tgz({{"N.app/Contents/Info.plist", 'f', "new"},
                          {"N.app/Contents/MacOS", 'l', out + "/Contents/MacOS"}}),
       linked},
      {"no executable",
       testing::make_tgz({{"N.app/Contents/Info.plist", 'f', "new"},
                          {"N.app/Contents/MacOS/other-program", 'f', "x", 0755}}),
       incomplete},
      {"the executable is a link",
       testing::make_tgz({{"N.app/Contents/Info.plist", 'f', "new"},
                          {"N.app/Contents/MacOS/nivra-remote", 'l', "/bin/sh"}}),
       incomplete},
      {"a device node", bundle_with({{"N.app/Contents/disk", 'c', "", 0666}}), ""},
      {"a FIFO", bundle_with({{"N.app/Contents/pipe", 'p', "", 0666}}), ""},
  };
  for (const auto& c : cases) {
    expect_refused(c);
    EXPECT_FALSE(fs::is_symlink(app / "Contents")) << c.name;
    EXPECT_EQ(testing::read_file(other / "Contents" / "Info.plist"), "other") << c.name;
    EXPECT_TRUE(fs::is_regular_file(other / "Contents" / "MacOS" / "nivra-remote")) << c.name;
    EXPECT_FALSE(fs::exists(app / "Contents" / "disk")) << c.name;
    expect_no_working_folder();
  }
}

TEST_F(InPlace, MovesTheOldContentsBackWhenTheSecondRenameFails) {
  int calls = 0;
  sys.rename = [&](const fs::path& from, const fs::path& to) -> std::error_code {
    if (++calls == 2) return std::make_error_code(std::errc::cross_device_link);
    std::error_code ec;
    fs::rename(from, to, ec);
    return ec;
  };
  auto r = install_in_place(app, testing::tgz_file(testing::bundle_entries("N.app", "new")), sys);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), std::make_error_code(std::errc::cross_device_link).message());
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(plist(), "old");
  expect_no_working_folder();
}

TEST_F(InPlace, UsesTheBundlesFolderWhenTheTemporaryFolderIsOnAnotherVolume) {
  fs::path first_target;
  sys.temp_folder = [] { return std::optional<fs::path>("/proc"); };
  sys.rename = [&](const fs::path& from, const fs::path& to) -> std::error_code {
    if (first_target.empty()) first_target = to;
    std::error_code ec;
    fs::rename(from, to, ec);
    return ec;
  };
  // Named with a trailing "/", the bundle is still the one whose folder is used.
  ASSERT_TRUE(
      install_in_place(app / "", testing::tgz_file(testing::bundle_entries("N.app", "new")), sys));
  EXPECT_EQ(first_target.parent_path().parent_path(), dir.path());
  EXPECT_EQ(plist(), "new");
}

TEST_F(InPlace, FailsBeforeTouchingAnythingWithoutAFolderOrABundle) {
  auto archive = testing::tgz_file(testing::bundle_entries("N.app", "new"));
  auto r = install_in_place("N.app", archive, sys);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "the app has no folder around it");
  r = install_in_place(dir.path() / "Missing.app", archive, sys);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), std::strerror(ENOENT));
}

// However well an archive compresses, what it unpacks to stays within set limits.
TEST(Unpack, StopsAtItsLimitsOfDataAndEntries) {
  platform::archive::Options limits;
  limits.max_bytes = 1000;
  limits.max_entries = 10;
  std::vector<Entry> ten;
  for (int i = 0; i < 10; ++i)
    ten.push_back({std::to_string(i) + ".txt", 'f', std::string(100, 'x')});
  std::vector<Entry> eleven = ten;
  eleven.push_back({"empty", 'f', ""});
  struct Case {
    const char* name;
    std::vector<Entry> entries;
    std::string text;  // empty: unpacked
  };
  const Case cases[] = {
      {"within both", ten, ""},
      {"too much data",
       {{"a", 'f', std::string(600, 'x')}, {"b", 'f', std::string(600, 'y')}},
       "the update unpacks to more than 1000 bytes"},
      {"too many entries", eleven, "the update holds more than 10 entries"},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    auto r =
        platform::archive::unpack_all(testing::tgz_file(c.entries), dir.path(), "refused", limits);
    if (c.text.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error();
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), c.text) << c.name;
    }
  }
}

// Working folders of killed installs go at the next start; nothing else does.
TEST(StaleWork, RemovesOnlyOurOwnFoldersOfInstallsThatNoLongerRun) {
  testing::TempDir dir;
  testing::TempDir temp;
  testing::TempDir outside;
  const fs::path app = testing::make_bundle(dir.path(), "Nivra Remote.app", "old");
  testing::write_file(outside.path() / "keep", "keep");
  auto folder = [](const fs::path& p) {
    fs::create_directories(p / "Nivra Remote.app" / "Contents" / "locked");
    testing::write_file(p / "Nivra Remote.app" / "Contents" / "f", "x");
    fs::permissions(p / "Nivra Remote.app" / "Contents",
                    fs::perms::owner_read | fs::perms::owner_exec);
    return p;
  };
  const std::vector<fs::path> stale = {
      folder(temp.path() / "darerizoder-updateAbC123"),
      folder(dir.path() / "darerizoder-updatez9Z9z9"),
      folder(dir.path() / ".Nivra Remote.app.update-Qw3rty"),
  };
  const std::vector<fs::path> kept = {
      folder(temp.path() / "darerizoder-updateAbC12"),
      folder(temp.path() / "darerizoder-updateAbC1234"),
      folder(temp.path() / "darerizoder-update-bC123"),
      folder(dir.path() / ".Other.app.update-Qw3rty"),
      folder(dir.path() / "Darerizoder-updateAbC123"),
      folder(temp.path() / "darerizoder-updateLive01"),
  };
  testing::write_file(temp.path() / "darerizoder-updateFile01", "a file");
  fs::create_directory_symlink(outside.path(), temp.path() / "darerizoder-updateLink01");
  // An install that still runs holds a lock on its folder.
  int live = ::open((temp.path() / "darerizoder-updateLive01").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(live, 0);
  ASSERT_EQ(::flock(live, LOCK_EX | LOCK_NB), 0);

  InPlaceSystem sys;
  sys.temp_folder = [&] { return std::optional<fs::path>(temp.path()); };
  remove_stale_work(app, sys);
  ::close(live);

  for (const auto& p : stale) EXPECT_FALSE(fs::exists(fs::symlink_status(p))) << p;
  for (const auto& p : kept) EXPECT_TRUE(fs::is_directory(p)) << p;
  EXPECT_TRUE(fs::is_regular_file(temp.path() / "darerizoder-updateFile01"));
  EXPECT_TRUE(fs::is_symlink(temp.path() / "darerizoder-updateLink01"));
  EXPECT_EQ(testing::read_file(outside.path() / "keep"), "keep");
  EXPECT_EQ(testing::read_file(app / "Contents" / "Info.plist"), "old");
}

}  // namespace
}  // namespace nivra::app::updates
