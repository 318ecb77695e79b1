#include "remote-proto/files.h"

#include "remote-proto/utf8.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace remote_proto {

namespace fs = std::filesystem;
using nivra::fail;

namespace {

std::string system_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// ---- UTF-8 ----

using utf8::is_white_space;

size_t utf8_len(char32_t cp) { return cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4; }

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
std::string free_name(const fs::path& folder, std::string_view name, Check check,
                      Usable&& usable) {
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
  std::u32string text = utf8::lossy_scalars(name);
  const size_t sep = text.find_last_of(U"/\\");
  if (sep != std::u32string::npos) text.erase(0, sep + 1);

  std::u32string kept;
  kept.reserve(text.size());
  for (char32_t c : text) {
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == U':' || c == U'/' || c == U'\\') continue;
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
  for (char32_t c : kept) utf8::append(out, c);
  if (out.empty() || out == "." || out == "..") return "file";
  return out;
}

fs::path free_path(const fs::path& folder, std::string_view name) {
  return folder / free_name(folder, name, Check::Stat, [](const std::string&) { return true; });
}

// ---- Incoming ----

nivra::Result<Incoming, std::string> Incoming::start(const fs::path& folder,
                                                     std::string_view name, uint64_t size) {
  if (size > kMaxIncomingSize) return fail(std::string("the file is larger than 4 GB"));
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(ec.message());

  // The final name is the first free one whose part file no running transfer holds: each
  // transfer keeps an exclusive lock on its part file while it is open, so two transfers
  // of the same name never write into one part file. A part file left behind by an
  // earlier, ended transfer is not locked and is reused (truncated).
  int fd = -1;
  int open_error = 0;
  const auto usable = [&](const std::string& file_name) {
    const fs::path part = folder / part_name(file_name);
    const int f = ::open(part.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (f < 0) {
      open_error = errno;
      return true;  // stop here and report the failure
    }
    if (::flock(f, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
      ::close(f);
      return false;
    }
    fd = f;
    return true;
  };
  const std::string file_name = safe_name(name);
  std::string chosen = free_name(folder, file_name, Check::Stat, usable);
  if (open_error != 0) return fail(system_text(open_error));
  if (fd < 0) {
    // Every variant was taken: the process-ID form, as free_path gives it.
    const fs::path part = folder / part_name(chosen);
    fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return fail(system_text(errno));
    (void)::flock(fd, LOCK_EX | LOCK_NB);
  }
  if (::ftruncate(fd, 0) != 0) {
    const int err = errno;
    ::close(fd);
    return fail(system_text(err));
  }
  return Incoming(folder / part_name(chosen), folder / chosen, size, fd);
}

Incoming::Incoming(Incoming&& other) noexcept
    : part_(std::move(other.part_)),
      target_(std::move(other.target_)),
      size_(other.size_),
      written_(other.written_),
      fd_(std::exchange(other.fd_, -1)) {}

Incoming& Incoming::operator=(Incoming&& other) noexcept {
  if (this != &other) {
    close_file();
    part_ = std::move(other.part_);
    target_ = std::move(other.target_);
    size_ = other.size_;
    written_ = other.written_;
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Incoming::~Incoming() { close_file(); }

void Incoming::close_file() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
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
  std::error_code ec;
  fs::remove(part_, ec);
  close_file();
}

nivra::Result<fs::path, std::string> Incoming::finish() && {
  if (written_ != size_) {
    std::error_code ec;
    fs::remove(part_, ec);
    close_file();
    return fail("the file is incomplete (" + std::to_string(written_) + " of " +
                std::to_string(size_) + " bytes)");
  }
  const fs::path folder = target_.has_parent_path() ? target_.parent_path() : fs::path(".");
  const std::string file_name =
      target_.has_filename() ? target_.filename().string() : std::string("file");
  const auto any = [](const std::string&) { return true; };
  // The final path is chosen again, and the rename never replaces what appeared there in
  // the meantime (another file, or a dangling link that stat does not see).
  fs::path final_path = folder / free_name(folder, file_name, Check::Stat, any);
  int err = 0;
  for (int attempt = 0; attempt < 8; ++attempt) {
    if (::renameat2(AT_FDCWD, part_.c_str(), AT_FDCWD, final_path.c_str(), RENAME_NOREPLACE) ==
        0) {
      close_file();
      return final_path;
    }
    err = errno;
    if (err == EINVAL || err == ENOSYS) {
      // A file system without no-replace renames: the plain rename.
      if (::rename(part_.c_str(), final_path.c_str()) == 0) {
        close_file();
        return final_path;
      }
      err = errno;
      break;
    }
    if (err != EEXIST) break;
    final_path = folder / free_name(folder, file_name, Check::StatOrLink, any);
  }
  close_file();
  return fail(system_text(err));
}

}  // namespace remote_proto
