#include "remote-proto/files.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "base/utf8.h"

namespace nivra::remote_proto {

namespace fs = std::filesystem;
using nivra::fail;

namespace {

std::string system_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// ---- UTF-8 ----

using base::utf8::is_white_space;

size_t utf8_len(char32_t cp) { return cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4; }

// Marks, embeddings, overrides and isolates that change the order in which a name is shown,
// so that "\u202Etxt.exe" would read as "exe.txt".
bool is_direction_control(char32_t c) {
  return c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

void trim_white_space(std::u32string& s) {
  size_t from = 0;
  while (from < s.size() && is_white_space(s[from])) ++from;
  size_t to = s.size();
  while (to > from && is_white_space(s[to - 1])) --to;
  s = s.substr(from, to - from);
}

// ---- paths ----

enum class Check { Stat, StatOrLink };

// A path is taken when its metadata can be read (following symbolic links); with
// StatOrLink a dangling symbolic link counts as taken too.
bool taken(const fs::path& p, Check check) {
  struct stat st {};
  if (::stat(p.c_str(), &st) == 0) return true;
  return check == Check::StatOrLink && ::lstat(p.c_str(), &st) == 0;
}

struct NameParts {
  std::string stem;
  std::string ext;
};

NameParts split_name(std::string_view name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {std::string(name), ""};
  return {std::string(name.substr(0, dot)), std::string(name.substr(dot))};
}

std::string variant_name(const NameParts& n, uint64_t i) {
  return n.stem + " (" + std::to_string(i) + ")" + n.ext;
}

// The file name free_path picks, under the given test for "taken" and "usable".
template <class Usable>
std::string free_name(const fs::path& folder, std::string_view name, Check check, Usable&& usable) {
  if (!taken(folder / name, check) && usable(std::string(name))) return std::string(name);
  const NameParts parts = split_name(name);
  for (uint64_t i = 2; i <= 9999; ++i) {
    std::string candidate = variant_name(parts, i);
    if (!taken(folder / candidate, check) && usable(candidate)) return candidate;
  }
  return variant_name(parts, static_cast<uint64_t>(::getpid()));
}

std::string part_name(const std::string& file_name) { return "." + file_name + ".part"; }

}  // namespace

std::optional<fs::path> downloads() {
  const char* home = std::getenv("HOME");
  if (home == nullptr) return std::nullopt;
  const fs::path folder(home);
  std::error_code ec;
  if (fs::is_directory(folder / "Downloads", ec)) return folder / "Downloads";
  return folder;
}

std::string safe_name(std::string_view name) {
  std::u32string text = base::utf8::lossy_scalars(name);
  const size_t sep = text.find_last_of(U"/\\");
  if (sep != std::u32string::npos) text.erase(0, sep + 1);

  std::u32string kept;
  kept.reserve(text.size());
  for (char32_t c : text) {
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == U':' || c == U'/' || c == U'\\') continue;
    if (is_direction_control(c)) continue;
    kept.push_back(c);
  }

  trim_white_space(kept);
  size_t dots = 0;
  while (dots < kept.size() && kept[dots] == U'.') ++dots;
  kept.erase(0, dots);
  trim_white_space(kept);

  size_t bytes = 0;
  for (char32_t c : kept) bytes += utf8_len(c);
  while (bytes > kMaxNameBytes) {
    bytes -= utf8_len(kept.back());
    kept.pop_back();
  }

  std::string out;
  out.reserve(bytes);
  for (char32_t c : kept) base::utf8::append(out, c);
  if (out.empty() || out == "." || out == "..") return "file";
  return out;
}

fs::path free_path(const fs::path& folder, std::string_view name) {
  return folder / free_name(folder, name, Check::Stat, [](const std::string&) { return true; });
}

// ---- part-file records ----

namespace {

std::mutex g_records_lock;
std::optional<fs::path> g_records;

std::optional<fs::path> records_folder() {
  std::lock_guard g(g_records_lock);
  return g_records;
}

bool write_all(int fd, std::string_view text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// What tells one file from another that later takes its name: device and inode, and the
// time of birth where the file system keeps one (an inode number is soon reused).
struct FileId {
  uint64_t dev = 0;
  uint64_t ino = 0;
  int64_t born_s = 0;
  uint32_t born_ns = 0;

  [[nodiscard]] bool born_known() const { return born_s != 0 || born_ns != 0; }
  // Whether `now` is still the file this id was taken from.
  [[nodiscard]] bool matches(const FileId& now) const {
    return dev == now.dev && ino == now.ino &&
           (!born_known() || (born_s == now.born_s && born_ns == now.born_ns));
  }
};

// The id of a regular file (a link is not followed and gives none); `path` empty: of `fd`.
std::optional<FileId> regular_file_id(int fd, const char* path) {
  struct statx sx {};
  const int flags = (path[0] == '\0' ? AT_EMPTY_PATH : 0) | AT_SYMLINK_NOFOLLOW;
  if (::statx(fd, path, flags, STATX_TYPE | STATX_INO | STATX_BTIME, &sx) != 0) return {};
  if (!S_ISREG(sx.stx_mode)) return {};
  FileId id{makedev(sx.stx_dev_major, sx.stx_dev_minor), sx.stx_ino, 0, 0};
  if ((sx.stx_mask & STATX_BTIME) != 0) {
    id.born_s = sx.stx_btime.tv_sec;
    id.born_ns = sx.stx_btime.tv_nsec;
  }
  return id;
}

// A record is "<device> <inode> <birth seconds> <birth nanoseconds>\n<absolute path of the
// part file>" (a birth time of 0 0 when there is none), in a file of its own that stays
// locked by the process whose transfer it describes.
struct Record {
  fs::path path;
  int fd = -1;
};

Record remember(const fs::path& part, int part_fd) {
  const auto folder = records_folder();
  if (!folder) return {};
  const auto id = regular_file_id(part_fd, "");
  if (!id) return {};
  std::error_code ec;
  fs::create_directories(*folder, ec);
  const fs::path absolute = fs::absolute(part, ec);
  if (ec) return {};
  const std::string head = std::to_string(id->dev) + " " + std::to_string(id->ino) + " " +
                           std::to_string(id->born_s) + " " + std::to_string(id->born_ns);
  std::string name = (*folder / "part-XXXXXX").native();
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return {};
  fs::path path(std::move(name));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || !write_all(fd, head + "\n" + absolute.native())) {
    ::unlink(path.c_str());
    ::close(fd);
    return {};
  }
  return {std::move(path), fd};
}

bool parse_record(const std::string& text, FileId& id, fs::path& part) {
  const size_t line = text.find('\n');
  if (line == std::string::npos) return false;
  unsigned long long dev = 0;
  unsigned long long ino = 0;
  long long born_s = 0;
  unsigned born_ns = 0;
  char tail = 0;
  if (std::sscanf(text.substr(0, line).c_str(), "%llu %llu %lld %u%c", &dev, &ino, &born_s,
                  &born_ns, &tail) != 4)
    return false;
  id = FileId{dev, ino, born_s, born_ns};
  part = text.substr(line + 1);
  return part.is_absolute();
}

bool named_like_a_part_file(const fs::path& p) {
  const std::string name = p.filename().native();
  return name.size() > 6 && name.front() == '.' && name.ends_with(".part");
}

}  // namespace

void remember_part_files(std::optional<fs::path> folder) {
  std::lock_guard g(g_records_lock);
  g_records = std::move(folder);
}

size_t remove_left_part_files(const fs::path& folder) {
  constexpr off_t kLongestRecord = 8192;
  size_t removed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path record = it->path();
    const int fd = ::open(record.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat rs {};
    if (::fstat(fd, &rs) != 0 || !S_ISREG(rs.st_mode) || rs.st_size > kLongestRecord ||
        ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd);  // not a record, or the transfer still runs
      continue;
    }
    std::string text(static_cast<size_t>(rs.st_size), '\0');
    const ssize_t n = ::pread(fd, text.data(), text.size(), 0);
    text.resize(n > 0 ? static_cast<size_t>(n) : 0);
    FileId recorded;
    fs::path part;
    if (parse_record(text, recorded, part) && named_like_a_part_file(part)) {
      const auto now = regular_file_id(AT_FDCWD, part.c_str());
      if (now && recorded.matches(*now) && ::unlink(part.c_str()) == 0) ++removed;
    }
    ::unlink(record.c_str());
    ::close(fd);
  }
  return removed;
}

// ---- Incoming ----

nivra::Result<Incoming, std::string> Incoming::start(const fs::path& folder, std::string_view name,
                                                     uint64_t size) {
  if (size > kMaxIncomingSize) return fail(std::string("the file is larger than 4 GB"));
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(ec.message());

  // The final name is the first free one whose part-file name is free as well. The part file
  // is created new: whatever already has its name (another transfer's part file, a file or
  // link of someone else's) is never opened, followed or emptied.
  constexpr int kCreate = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  int fd = -1;
  int open_error = 0;
  const auto usable = [&](const std::string& file_name) {
    const fs::path part = folder / part_name(file_name);
    fd = ::open(part.c_str(), kCreate, 0666);
    if (fd >= 0) return true;
    if (errno == EEXIST) return false;
    open_error = errno;
    return true;  // stop here and report the failure
  };
  const std::string file_name = safe_name(name);
  std::string chosen = free_name(folder, file_name, Check::Stat, usable);
  if (open_error != 0) return fail(system_text(open_error));
  if (fd < 0) {
    // Every variant was taken: the process-ID form, as free_path gives it.
    fd = ::open((folder / part_name(chosen)).c_str(), kCreate, 0666);
    if (fd < 0) return fail(system_text(errno));
  }
  Incoming in(folder / part_name(chosen), folder / chosen, size, fd);
  Record record = remember(in.part_, fd);
  in.record_ = std::move(record.path);
  in.record_fd_ = record.fd;
  return in;
}

Incoming::Incoming(Incoming&& other) noexcept
    : part_(std::move(other.part_)),
      target_(std::move(other.target_)),
      size_(other.size_),
      written_(other.written_),
      fd_(std::exchange(other.fd_, -1)),
      record_(std::move(other.record_)),
      record_fd_(std::exchange(other.record_fd_, -1)) {}

Incoming& Incoming::operator=(Incoming&& other) noexcept {
  if (this != &other) {
    close_file();
    part_ = std::move(other.part_);
    target_ = std::move(other.target_);
    size_ = other.size_;
    written_ = other.written_;
    fd_ = std::exchange(other.fd_, -1);
    record_ = std::move(other.record_);
    record_fd_ = std::exchange(other.record_fd_, -1);
  }
  return *this;
}

Incoming::~Incoming() { close_file(); }

// The record stays on disk with the part file; closing it lets the next start remove both.
void Incoming::close_file() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (record_fd_ >= 0) ::close(record_fd_);
  record_fd_ = -1;
}

bool Incoming::part_is_ours() const {
  if (fd_ < 0) return false;
  const auto mine = regular_file_id(fd_, "");
  const auto there = regular_file_id(AT_FDCWD, part_.c_str());
  return mine && there && mine->matches(*there);
}

void Incoming::remove_part() const {
  if (part_is_ours()) ::unlink(part_.c_str());
}

void Incoming::forget() noexcept {
  if (record_fd_ >= 0 && !record_.empty()) ::unlink(record_.c_str());
}

nivra::Result<nivra::Unit, std::string> Incoming::write(std::span<const uint8_t> bytes) {
  if (bytes.size() > size_ - written_) return fail(std::string("more data than the file's size"));
  if (fd_ < 0) return fail(system_text(EBADF));
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(system_text(errno));
    }
    done += static_cast<size_t>(n);
  }
  written_ += bytes.size();
  return nivra::Unit{};
}

void Incoming::cancel() && {
  remove_part();
  forget();
  close_file();
}

namespace {

// Moves `from` to `to` only when nothing, not even a dangling link, has the name `to`: a
// rename that never replaces, or, where the file system has none, a hard link and the removal
// of the old name. Gives 0 or the system's error number (EEXIST when `to` is taken).
int move_no_replace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  const int err = errno;
  if (err != EINVAL && err != ENOSYS && err != EOPNOTSUPP) return err;
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  ::unlink(from.c_str());
  return 0;
}

}  // namespace

nivra::Result<fs::path, std::string> Incoming::finish() && {
  if (written_ != size_) {
    remove_part();
    forget();
    close_file();
    return fail("the file is incomplete (" + std::to_string(written_) + " of " +
                std::to_string(size_) + " bytes)");
  }
  // Only the file this transfer wrote is moved into place: a part-file name that now leads
  // elsewhere (it was removed, or replaced by another file or a link) fails and is left alone.
  if (!part_is_ours()) {
    struct stat st {};
    const int err = ::lstat(part_.c_str(), &st) == 0 ? EEXIST : errno;
    close_file();
    return fail(err == EEXIST ? std::string("the part file was replaced by another file")
                              : system_text(err));
  }
  const fs::path folder = target_.has_parent_path() ? target_.parent_path() : fs::path(".");
  const std::string file_name =
      target_.has_filename() ? target_.filename().string() : std::string("file");
  const auto any = [](const std::string&) { return true; };
  // The final path is chosen again, and the move never replaces what appeared there in the
  // meantime (another file, or a dangling link that stat does not see).
  fs::path final_path = folder / free_name(folder, file_name, Check::Stat, any);
  int err = 0;
  for (int attempt = 0; attempt < 8; ++attempt) {
    err = move_no_replace(part_, final_path);
    if (err == 0) {
      forget();
      close_file();
      return final_path;
    }
    if (err != EEXIST) break;
    final_path = folder / free_name(folder, file_name, Check::StatOrLink, any);
  }
  close_file();
  return fail(system_text(err));
}

}  // namespace nivra::remote_proto
