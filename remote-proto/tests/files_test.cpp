#include "remote-proto/files.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>

namespace nivra::remote_proto {
namespace {

namespace fs = std::filesystem;

std::string repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

TEST(SafeName, CleansOfferedNames) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"report.pdf", "report.pdf"},
      {"a/b/c.txt", "c.txt"},
      {"C:\\Users\\x\\notes.doc", "notes.doc"},
      {"../../etc/passwd", "passwd"},
      {"..\\..\\boot.ini", "boot.ini"},
      {"dir/", "file"},
      {"dir\\", "file"},
      {"", "file"},
      {"...", "file"},
      {"..", "file"},
      {".", "file"},
      {"   ", "file"},
      {"\t\n", "file"},
      {".hidden", "hidden"},
      {"..bashrc", "bashrc"},
      {" . .x ", ".x"},  // dots are stripped once, between the two trims
      {"a:b:c.txt", "abc.txt"},
      {"a\tb\nc\r.txt", "abc.txt"},
      {"x\x7fy", "xy"},
      {"x\xc2\x85y\xc2\x9f", "xy"},              // U+0085 and U+009F
      {"\xe2\x80\x83name\xe3\x80\x80", "name"},  // em space, ideographic space
      {"\xc2\xa0 .name\xe2\x80\xaf", "name"},    // no-break spaces around dots
      {"na me", "na me"},
      {"\xe2\x80\x8bname", "\xe2\x80\x8bname"},  // zero-width space is not White_Space
      {"a\xff"
       "b",
       "a\xef\xbf\xbd"
       "b"},  // invalid UTF-8 becomes U+FFFD
      {"\xed\xa0\x80.txt", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd.txt"},  // encoded surrogate
      {"a\xc3", "a\xef\xbf\xbd"},                                        // cut-off sequence
  };
  for (const auto& c : cases) EXPECT_EQ(safe_name(c.in), c.out) << c.in;
}

// Bidirectional controls would let a name show as something else ("exe.txt" for a program);
// they go like the other control characters, wherever they stand.
TEST(SafeName, DropsBidirectionalControls) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"\u202etxt.exe", "txt.exe"},  // right-to-left override
      {"photo\u202egnp.js", "photognp.js"},
      {"\u202a\u202b\u202c\u202d\u202ea.txt", "a.txt"},  // embeddings, pop, overrides
      {"\u2066\u2067\u2068b\u2069.txt", "b.txt"},        // isolates
      {"c\u200e\u200f.txt", "c.txt"},                    // left-to-right, right-to-left marks
      {"\u202e.hidden", "hidden"},                       // dropped before the dots go
      {" \u2067 name \u2069 ", "name"},                  // and before trimming
      {"\u202e\u2066", "file"},
      // Neighbouring format characters that do not set a direction stay.
      {"d\u200d.txt", "d\u200d.txt"},
      {"e\u206a.txt", "e\u206a.txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(safe_name(c.in), c.out) << c.in;
}

TEST(SafeName, CutsAt200BytesOnACharacterBoundary) {
  EXPECT_EQ(safe_name(repeat("\xc3\xa9", 150)), repeat("\xc3\xa9", 100));         // 2-byte: 200
  EXPECT_EQ(safe_name(repeat("\xe2\x82\xac", 100)), repeat("\xe2\x82\xac", 66));  // 3-byte: 198
  EXPECT_EQ(safe_name(repeat("a", 199) + "\xc3\xa9"), repeat("a", 199));
  EXPECT_EQ(safe_name(repeat("\xf0\x9f\x98\x80", 60)).size(), 200u);
  // The cut may leave a trailing space or dot; nothing is trimmed again.
  EXPECT_EQ(safe_name(repeat("a", 199) + " b"), repeat("a", 199) + " ");
  EXPECT_EQ(safe_name(repeat("a", 200)), repeat("a", 200));
}

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    dir_ = fs::temp_directory_path() /
           ("nivra-files-test-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  void touch(const fs::path& p, std::string_view content = "old") {
    std::ofstream(p, std::ios::binary) << content;
  }
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static std::span<const uint8_t> bytes(std::string_view s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
  }
  fs::path dir_;
};

using FreePath = TempDir;

TEST_F(FreePath, VariesATakenName) {
  EXPECT_EQ(free_path(dir_, "a.txt"), dir_ / "a.txt");
  const struct {
    std::string name;
    std::string second;
    std::string third;
  } cases[] = {
      {"a.txt", "a (2).txt", "a (3).txt"},    {"a.tar.gz", "a.tar (2).gz", "a.tar (3).gz"},
      {"README", "README (2)", "README (3)"}, {".bashrc", ".bashrc (2)", ".bashrc (3)"},
      {"name.", "name (2).", "name (3)."},
  };
  for (const auto& c : cases) {
    touch(dir_ / c.name);
    EXPECT_EQ(free_path(dir_, c.name), dir_ / c.second) << c.name;
    fs::create_directory(dir_ / c.second);  // a folder takes a name too
    EXPECT_EQ(free_path(dir_, c.name), dir_ / c.third) << c.name;
  }
  // A dangling symbolic link cannot be read through, so its name counts as free.
  fs::create_symlink(dir_ / "nowhere", dir_ / "link.txt");
  EXPECT_EQ(free_path(dir_, "link.txt"), dir_ / "link.txt");
}

using Downloads = TempDir;

TEST_F(Downloads, HomeDownloadsOrHome) {
  const char* saved = std::getenv("HOME");
  const std::optional<std::string> old = saved ? std::optional<std::string>(saved) : std::nullopt;

  ::unsetenv("HOME");
  EXPECT_EQ(downloads(), std::nullopt);

  ::setenv("HOME", dir_.c_str(), 1);
  EXPECT_EQ(downloads(), dir_);
  touch(dir_ / "Downloads");  // a plain file is not a folder
  EXPECT_EQ(downloads(), dir_);
  fs::remove(dir_ / "Downloads");
  fs::create_directory(dir_ / "real");
  fs::create_directory_symlink(dir_ / "real", dir_ / "Downloads");  // links are followed
  EXPECT_EQ(downloads(), dir_ / "Downloads");
  fs::remove(dir_ / "Downloads");
  fs::create_directory(dir_ / "Downloads");
  EXPECT_EQ(downloads(), dir_ / "Downloads");

  if (old) {
    ::setenv("HOME", old->c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
}

using IncomingFile = TempDir;

TEST_F(IncomingFile, ReceivesIntoAHiddenPartFileAndRenames) {
  auto in = Incoming::start(dir_, "../x/report.pdf", 5);
  ASSERT_TRUE(in.ok()) << in.error();
  EXPECT_EQ(in->target(), dir_ / "report.pdf");
  EXPECT_EQ(in->part(), dir_ / ".report.pdf.part");
  EXPECT_TRUE(fs::exists(dir_ / ".report.pdf.part"));
  EXPECT_FALSE(fs::exists(dir_ / "report.pdf"));
  ASSERT_TRUE(in->write(bytes("abc")).ok());
  ASSERT_TRUE(in->write(bytes("de")).ok());
  EXPECT_EQ(in->written(), 5u);
  auto done = std::move(*in).finish();
  ASSERT_TRUE(done.ok()) << done.error();
  EXPECT_EQ(*done, dir_ / "report.pdf");
  EXPECT_EQ(read(*done), "abcde");
  EXPECT_FALSE(fs::exists(dir_ / ".report.pdf.part"));
}

TEST_F(IncomingFile, EmptyFileAndSizeLimit) {
  auto empty = Incoming::start(dir_, "empty.bin", 0);
  ASSERT_TRUE(empty.ok());
  auto done = std::move(*empty).finish();
  ASSERT_TRUE(done.ok());
  EXPECT_TRUE(fs::exists(*done));
  EXPECT_EQ(fs::file_size(*done), 0u);

  // Exactly 4 GiB is accepted (nothing is written here), one byte more is refused and
  // creates nothing, not even the folder.
  auto big = Incoming::start(dir_ / "sub", "big.iso", kMaxIncomingSize);
  ASSERT_TRUE(big.ok());
  EXPECT_EQ(big->size(), 4294967296u);
  std::move(*big).cancel();
  EXPECT_FALSE(fs::exists(dir_ / "sub" / ".big.iso.part"));

  auto too_big = Incoming::start(dir_ / "sub2", "big.iso", kMaxIncomingSize + 1);
  ASSERT_FALSE(too_big.ok());
  EXPECT_EQ(too_big.error(), "the file is larger than 4 GB");
  EXPECT_FALSE(fs::exists(dir_ / "sub2"));
}

TEST_F(IncomingFile, OverflowIncompleteAndCancel) {
  auto in = Incoming::start(dir_, "a.txt", 3);
  ASSERT_TRUE(in.ok());
  ASSERT_TRUE(in->write(bytes("ab")).ok());
  auto over = in->write(bytes("cd"));
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error(), "more data than the file's size");
  EXPECT_EQ(in->written(), 2u);
  EXPECT_EQ(read(in->part()), "ab");
  const fs::path part = in->part();
  std::move(*in).cancel();
  EXPECT_FALSE(fs::exists(part));
  EXPECT_FALSE(fs::exists(dir_ / "a.txt"));

  auto short_one = Incoming::start(dir_, "b.txt", 3);
  ASSERT_TRUE(short_one.ok());
  ASSERT_TRUE(short_one->write(bytes("x")).ok());
  auto fin = std::move(*short_one).finish();
  ASSERT_FALSE(fin.ok());
  EXPECT_EQ(fin.error(), "the file is incomplete (1 of 3 bytes)");
  EXPECT_FALSE(fs::exists(dir_ / ".b.txt.part"));
  EXPECT_FALSE(fs::exists(dir_ / "b.txt"));
}

TEST_F(IncomingFile, NeverOverwritesANameTakenMeanwhile) {
  auto in = Incoming::start(dir_, "r.txt", 3);
  ASSERT_TRUE(in.ok());
  ASSERT_TRUE(in->write(bytes("new")).ok());
  touch(dir_ / "r.txt");
  auto done = std::move(*in).finish();
  ASSERT_TRUE(done.ok());
  EXPECT_EQ(*done, dir_ / "r (2).txt");
  EXPECT_EQ(read(dir_ / "r.txt"), "old");
  EXPECT_EQ(read(dir_ / "r (2).txt"), "new");

  // A dangling link that appeared under the planned name is not replaced either.
  auto in2 = Incoming::start(dir_, "s.txt", 1);
  ASSERT_TRUE(in2.ok());
  ASSERT_TRUE(in2->write(bytes("1")).ok());
  fs::create_symlink(dir_ / "nowhere", dir_ / "s.txt");
  auto done2 = std::move(*in2).finish();
  ASSERT_TRUE(done2.ok()) << done2.error();
  EXPECT_EQ(*done2, dir_ / "s (2).txt");
  EXPECT_TRUE(fs::is_symlink(dir_ / "s.txt"));
}

TEST_F(IncomingFile, TwoTransfersOfOneNameKeepApart) {
  auto first = Incoming::start(dir_, "same.txt", 1);
  auto second = Incoming::start(dir_, "same.txt", 1);
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(second.ok());
  EXPECT_NE(first->part(), second->part());
  EXPECT_EQ(second->target(), dir_ / "same (2).txt");
  ASSERT_TRUE(first->write(bytes("1")).ok());
  ASSERT_TRUE(second->write(bytes("2")).ok());
  auto a = std::move(*second).finish();
  auto b = std::move(*first).finish();
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(read(*a), "2");
  EXPECT_EQ(read(*b), "1");
  EXPECT_NE(*a, *b);
}

// Whatever already holds a part file's name (a person's own hidden file, a link planted to
// lead elsewhere, a folder, a part file left behind) is never opened, emptied or written
// through: that name is taken and the transfer moves on to the next free variant.
TEST_F(IncomingFile, ExistingPartNamesAreTakenNeverFollowedOrEmptied) {
  const fs::path outside = dir_ / "outside";
  fs::create_directory(outside);
  const fs::path in = dir_ / "in";
  fs::create_directory(in);
  touch(outside / "target.txt", "theirs");
  touch(in / ".notes.txt.part", "mine");
  fs::create_symlink(outside / "target.txt", in / ".report.txt.part");
  fs::create_symlink(outside / "missing.txt", in / ".dangling.txt.part");
  fs::create_directory(in / ".folder.txt.part");

  const struct {
    std::string name;
    std::string saved;
  } cases[] = {
      {"notes.txt", "notes (2).txt"},
      {"report.txt", "report (2).txt"},
      {"dangling.txt", "dangling (2).txt"},
      {"folder.txt", "folder (2).txt"},
  };
  for (const auto& c : cases) {
    auto started = Incoming::start(in, c.name, 3);
    ASSERT_TRUE(started.ok()) << c.name << ": " << started.error();
    EXPECT_EQ(started->part(), in / ("." + c.saved + ".part")) << c.name;
    ASSERT_TRUE(started->write(bytes("new")).ok());
    auto done = std::move(*started).finish();
    ASSERT_TRUE(done.ok()) << c.name << ": " << done.error();
    EXPECT_EQ(*done, in / c.saved);
    EXPECT_EQ(read(*done), "new");
  }
  EXPECT_EQ(read(in / ".notes.txt.part"), "mine");
  EXPECT_EQ(read(outside / "target.txt"), "theirs");
  EXPECT_TRUE(fs::is_symlink(in / ".report.txt.part"));
  EXPECT_TRUE(fs::is_symlink(in / ".dangling.txt.part"));
  EXPECT_FALSE(fs::exists(outside / "missing.txt"));
  EXPECT_TRUE(fs::is_directory(in / ".folder.txt.part"));

  // Cancelling leaves the others' files alone as well.
  auto cancelled = Incoming::start(in, "notes.txt", 1);
  ASSERT_TRUE(cancelled.ok());
  EXPECT_EQ(cancelled->part(), in / ".notes (3).txt.part");
  std::move(*cancelled).cancel();
  EXPECT_EQ(read(in / ".notes.txt.part"), "mine");
  EXPECT_FALSE(fs::exists(in / ".notes (3).txt.part"));
}

TEST_F(IncomingFile, DroppedTransferLeavesItsPartFile) {
  {
    auto in = Incoming::start(dir_, "left.txt", 2);
    ASSERT_TRUE(in.ok());
    EXPECT_EQ(in->part(), dir_ / ".left.txt.part");
    ASSERT_TRUE(in->write(bytes("ok")).ok());
  }  // destroyed without cancel or finish
  EXPECT_EQ(read(dir_ / ".left.txt.part"), "ok");
  EXPECT_FALSE(fs::exists(dir_ / "left.txt"));
}

// Part files are remembered while their transfer runs, so that those a killed process left
// behind go at the next start; a file the transfer did not create is never removed.
TEST_F(IncomingFile, PartFilesLeftByAKilledProcessAreRemovedAtTheNextStart) {
  const fs::path records = dir_ / "records";
  const fs::path recv = dir_ / "recv";
  remember_part_files(records);
  struct Forget {
    ~Forget() { remember_part_files(std::nullopt); }
  } forget;
  const auto record_count = [&] {
    return std::distance(fs::directory_iterator(records), fs::directory_iterator());
  };

  // Killed in the middle of a transfer.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto in = Incoming::start(recv, "killed.bin", 10);
    if (in.ok()) (void)in->write(bytes("abc"));
    ::raise(SIGKILL);
    ::_exit(1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  ASSERT_EQ(read(recv / ".killed.bin.part"), "abc");

  // Transfers that ended leave no record; one that still runs is left alone.
  auto done = Incoming::start(recv, "done.bin", 0);
  ASSERT_TRUE(done.ok());
  ASSERT_TRUE(std::move(*done).finish().ok());
  auto cancelled = Incoming::start(recv, "cancelled.bin", 5);
  ASSERT_TRUE(cancelled.ok());
  std::move(*cancelled).cancel();
  auto incomplete = Incoming::start(recv, "incomplete.bin", 5);
  ASSERT_TRUE(incomplete.ok());
  ASSERT_FALSE(std::move(*incomplete).finish().ok());
  auto running = Incoming::start(recv, "running.bin", 2);
  ASSERT_TRUE(running.ok());

  // Left behind, but the name now leads to something the transfer did not create: the
  // person's own file, and a link to the very file that was written.
  touch(dir_ / "mine", "mine");
  (void)Incoming::start(recv, "replaced.bin", 1);
  fs::remove(recv / ".replaced.bin.part");
  fs::rename(dir_ / "mine", recv / ".replaced.bin.part");
  (void)Incoming::start(recv, "linked.bin", 1);
  fs::rename(recv / ".linked.bin.part", dir_ / "moved");
  fs::create_symlink(dir_ / "moved", recv / ".linked.bin.part");
  // Records that do not lead to a part file: unreadable, and one naming an ordinary file.
  touch(records / "garbage", "not a record");
  touch(dir_ / "precious.txt", "keep");
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "precious.txt").c_str(), &st), 0);
  const std::string id = std::to_string(st.st_dev) + " " + std::to_string(st.st_ino);
  touch(records / "forged", id + " 0 0\n" + (dir_ / "precious.txt").string());
  EXPECT_EQ(record_count(), 6);

  EXPECT_EQ(remove_left_part_files(records), 1u);
  EXPECT_FALSE(fs::exists(recv / ".killed.bin.part"));
  EXPECT_EQ(read(recv / ".replaced.bin.part"), "mine");
  EXPECT_TRUE(fs::is_symlink(recv / ".linked.bin.part"));
  EXPECT_TRUE(fs::exists(dir_ / "moved"));
  EXPECT_EQ(read(dir_ / "precious.txt"), "keep");
  EXPECT_TRUE(fs::exists(recv / "done.bin"));
  EXPECT_EQ(record_count(), 1);  // the running transfer's

  ASSERT_TRUE(running->write(bytes("ok")).ok());
  auto saved = std::move(*running).finish();
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(read(*saved), "ok");
  EXPECT_EQ(record_count(), 0);
  EXPECT_EQ(remove_left_part_files(records), 0u);
}

TEST_F(IncomingFile, SystemFailuresGiveTheSystemText) {
  touch(dir_ / "plain");
  auto in = Incoming::start(dir_ / "plain" / "sub", "a.txt", 1);
  ASSERT_FALSE(in.ok());
  EXPECT_FALSE(in.error().empty());

  // The part file vanished: the rename fails and says why.
  auto gone = Incoming::start(dir_, "g.txt", 1);
  ASSERT_TRUE(gone.ok());
  ASSERT_TRUE(gone->write(bytes("g")).ok());
  fs::remove(gone->part());
  auto fin = std::move(*gone).finish();
  ASSERT_FALSE(fin.ok());
  EXPECT_EQ(fin.error(), std::error_code(ENOENT, std::generic_category()).message());
  EXPECT_FALSE(fs::exists(dir_ / "g.txt"));
}

// A part-file name that was made to lead elsewhere while the transfer ran (a link, another
// file) is neither moved into place at finish nor removed at cancel or when incomplete.
TEST_F(IncomingFile, APartFileReplacedMeanwhileIsLeftAlone) {
  touch(dir_ / "elsewhere", "theirs");
  const struct {
    std::string name;
    bool link;
    int end;  // 0 finish complete, 1 finish incomplete, 2 cancel
  } cases[] = {
      {"a.txt", true, 0},  {"b.txt", false, 0}, {"c.txt", true, 1},
      {"d.txt", false, 1}, {"e.txt", true, 2},  {"f.txt", false, 2},
  };
  for (const auto& c : cases) {
    auto in = Incoming::start(dir_, c.name, 1);
    ASSERT_TRUE(in.ok());
    if (c.end == 0) {
      ASSERT_TRUE(in->write(bytes("x")).ok());
    }
    const fs::path part = in->part();
    fs::remove(part);
    if (c.link) {
      fs::create_symlink(dir_ / "elsewhere", part);
    } else {
      touch(part, "other");
    }
    if (c.end == 2) {
      std::move(*in).cancel();
    } else {
      auto fin = std::move(*in).finish();
      ASSERT_FALSE(fin.ok()) << c.name;
      if (c.end == 0) {
        EXPECT_EQ(fin.error(), "the part file was replaced by another file");
      }
    }
    EXPECT_FALSE(fs::exists(dir_ / c.name)) << c.name;
    EXPECT_EQ(fs::is_symlink(part), c.link) << c.name;
    EXPECT_EQ(read(part), c.link ? "theirs" : "other") << c.name;
  }
  EXPECT_EQ(read(dir_ / "elsewhere"), "theirs");
}

}  // namespace
}  // namespace nivra::remote_proto
