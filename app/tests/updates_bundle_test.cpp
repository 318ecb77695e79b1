// The running bundle and the in-place exchange of its contents.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>

#include "app/bundle.h"
#include "app/tests/updates_fixture.h"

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

  std::string plist() const { return testing::read_file(app / "Contents" / "Info.plist"); }
  // No working folder is left in the temporary folder or beside the bundle.
  void expect_no_working_folder() const {
    for (const auto& where : {fs::temp_directory_path(), dir.path()}) {
      for (const auto& e : fs::directory_iterator(where)) {
        EXPECT_FALSE(e.path().filename().string().starts_with("darerizoder-update")) << e.path();
      }
    }
  }
};

TEST_F(InPlace, ExchangesTheContentsAndLeavesNoCopyBehind) {
  auto entries = testing::bundle_entries("Nivra Remote.app", "new");
  entries.push_back({"Nivra Remote.app/Contents/Resources/extra.txt", 'f', "x"});
  auto r = install_in_place(app, testing::make_tgz(entries));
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
  ASSERT_TRUE(install_in_place(app, testing::make_tgz(entries)));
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
  ASSERT_TRUE(install_in_place(app, testing::make_tgz(entries)));
  EXPECT_EQ(plist(), "new");
  EXPECT_FALSE(fs::exists("/N.app"));
}

TEST_F(InPlace, RefusesBadArchivesAndLeavesTheBundleAlone) {
  testing::TempDir outside;
  const std::string out = outside.path().string();
  auto with = [](std::vector<Entry> extra, bool with_app = true) {
    std::vector<Entry> e =
        with_app ? testing::bundle_entries("N.app", "new") : std::vector<Entry>{};
    e.insert(e.end(), extra.begin(), extra.end());
    return testing::make_tgz(e);
  };
  struct Case {
    const char* name;
    std::string archive;
    std::string text;  // empty: any text
  };
  const Case cases[] = {
      {"dot-dot first", with({{"../evil", 'f', "x"}}),
       "the update contains a path outside the app"},
      {"dot-dot inside", with({{"N.app/Contents/../../evil", 'f', "x"}}),
       "the update contains a path outside the app"},
      {"hard link out", with({{"N.app/h", 'h', "../../etc/passwd"}}),
       "the update contains a path outside the app"},
      {"through a link",
       with({{"N.app/Contents/out", 'l', out}, {"N.app/Contents/out/evil", 'f', "x"}}), ""},
      {"no app", with({{"N.bundle/", 'd', ""}, {"readme", 'f', "x"}}, false),
       "the update holds no app"},
      {"no MacOS", with({{"M.app/Contents/Info.plist", 'f', "x"}}, false),
       "the update's app is incomplete"},
      {"plist is a folder",
       with({{"M.app/Contents/Info.plist/", 'd', ""}, {"M.app/Contents/MacOS/", 'd', ""}}, false),
       "the update's app is incomplete"},
      {"not gzip", "this is not an archive", ""},
  };
  // A hard link to a link that leads out changes nothing outside.
  testing::write_file(outside.path() / "target", "keep");
  fs::permissions(outside.path() / "target", fs::perms::owner_read);
  auto linked = testing::bundle_entries("N.app", "new");
  linked.push_back({"N.app/s", 'l', (outside.path() / "target").string()});
  linked.push_back({"N.app/h", 'h', "N.app/s", 04777});
  ASSERT_TRUE(install_in_place(app, testing::make_tgz(linked)));
  EXPECT_EQ(fs::status(outside.path() / "target").permissions(), fs::perms::owner_read);
  fs::remove(outside.path() / "target");
  testing::write_file(app / "Contents" / "Info.plist", "old");

  for (const auto& c : cases) {
    auto r = install_in_place(app, c.archive);
    ASSERT_FALSE(r) << c.name;
    if (!c.text.empty()) {
      EXPECT_EQ(r.error(), c.text) << c.name;
    }
    EXPECT_EQ(plist(), "old") << c.name;
    EXPECT_TRUE(fs::is_empty(outside.path())) << c.name;
    expect_no_working_folder();
  }
}

TEST_F(InPlace, MovesTheOldContentsBackWhenTheSecondRenameFails) {
  int calls = 0;
  InPlaceSystem sys;
  sys.rename = [&](const fs::path& from, const fs::path& to) -> std::error_code {
    if (++calls == 2) return std::make_error_code(std::errc::cross_device_link);
    std::error_code ec;
    fs::rename(from, to, ec);
    return ec;
  };
  auto r = install_in_place(app, testing::make_tgz(testing::bundle_entries("N.app", "new")), sys);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), std::make_error_code(std::errc::cross_device_link).message());
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(plist(), "old");
  expect_no_working_folder();
}

TEST_F(InPlace, UsesTheBundlesFolderWhenTheTemporaryFolderIsOnAnotherVolume) {
  fs::path first_target;
  InPlaceSystem sys;
  sys.temp_folder = [] { return std::optional<fs::path>("/proc"); };
  sys.rename = [&](const fs::path& from, const fs::path& to) -> std::error_code {
    if (first_target.empty()) first_target = to;
    std::error_code ec;
    fs::rename(from, to, ec);
    return ec;
  };
  // Named with a trailing "/", the bundle is still the one whose folder is used.
  ASSERT_TRUE(
      install_in_place(app / "", testing::make_tgz(testing::bundle_entries("N.app", "new")), sys));
  EXPECT_EQ(first_target.parent_path().parent_path(), dir.path());
  EXPECT_EQ(plist(), "new");
}

TEST_F(InPlace, FailsBeforeTouchingAnythingWithoutAFolderOrABundle) {
  auto archive = testing::make_tgz(testing::bundle_entries("N.app", "new"));
  auto r = install_in_place("N.app", archive);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "the app has no folder around it");
  r = install_in_place(dir.path() / "Missing.app", archive);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), std::strerror(ENOENT));
}

}  // namespace
}  // namespace nivra::app::updates
