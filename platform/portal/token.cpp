// The restore token on disk. The data folder is the person's, but a link or a strange file
// planted there is still never followed nor written through.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <random>

#include "platform/portal/portal.h"

namespace nivra::platform::portal {
namespace {

constexpr std::size_t kMaxToken = 512;

bool sane(const std::string& token) {
  if (token.empty() || token.size() > kMaxToken) return false;
  for (char c : token) {
    if (c <= ' ' || c > '~') return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> read_token(const std::filesystem::path& file) {
  if (file.empty()) return std::nullopt;
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::string text;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
      st.st_size <= static_cast<off_t>(kMaxToken + 1)) {
    char buffer[kMaxToken + 2];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) text.assign(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!text.empty() && text.back() == '\n') text.pop_back();
  if (!sane(text)) return std::nullopt;
  return text;
}

bool write_token(const std::filesystem::path& file, const std::string& token) {
  if (file.empty() || !sane(token)) return false;
  std::error_code ec;
  const auto dir = file.parent_path();
  if (!dir.empty() && !std::filesystem::exists(dir, ec)) {
    std::filesystem::create_directories(dir, ec);
    if (ec) return false;
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all, ec);
  }
  std::random_device random;
  const auto temp = dir / (file.filename().string() + ".new-" + std::to_string(random()) +
                           std::to_string(getpid()));
  const int fd =
      ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
  if (fd < 0) return false;
  const std::string text = token + "\n";
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  const bool closed = ::close(fd) == 0;
  // rename replaces a link planted at the name itself, never what it points to.
  if (!written || !closed || std::rename(temp.c_str(), file.c_str()) != 0) {
    ::unlink(temp.c_str());
    return false;
  }
  return true;
}

}  // namespace nivra::platform::portal
