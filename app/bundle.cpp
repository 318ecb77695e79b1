#include "app/bundle.h"

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

#include "platform/archive.h"

extern char** environ;

namespace nivra::app::updates {
namespace fs = std::filesystem;

namespace {

std::string os_text(int err) { return std::strerror(err); }

// Runs a program with one argument and waits for it; whatever happens is ignored.
void run_and_wait(const char* program, const std::string& arg) {
  pid_t pid = 0;
  char* argv[] = {const_cast<char*>(program), const_cast<char*>(arg.c_str()), nullptr};
  if (::posix_spawn(&pid, program, nullptr, nullptr, argv, environ) != 0) return;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

std::error_code plain_rename(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  return ec;
}

// The name of the running executable, which the new bundle must hold too.
std::string running_executable() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : exe.filename().string();
}

// Whether `name` is `prefix` followed by exactly the 6 characters mkdtemp puts in.
bool work_name(std::string_view name, std::string_view prefix) {
  if (name.size() != prefix.size() + 6 || !name.starts_with(prefix)) return false;
  for (char c : name.substr(prefix.size())) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum) return false;
  }
  return true;
}

std::optional<fs::path> system_temp() {
  std::error_code ec;
  fs::path p = fs::temp_directory_path(ec);
  if (ec) return std::nullopt;
  return p;
}

}  // namespace

std::optional<fs::path> bundle_of(const fs::path& exe) {
  fs::path macos = exe.parent_path();
  fs::path contents = macos.parent_path();
  fs::path bundle = contents.parent_path();
  // The executable needs three parents: its folder, "Contents" and the bundle.
  if (!exe.has_relative_path() || macos == exe || contents == macos || bundle == contents ||
      !macos.has_relative_path() || !contents.has_relative_path() || !bundle.has_relative_path()) {
    return std::nullopt;
  }
  if (bundle.extension().string() != ".app") return std::nullopt;
  if (macos.filename() != "MacOS" || contents.filename() != "Contents") return std::nullopt;
  return bundle;
}

std::optional<fs::path> current_bundle() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  exe = fs::canonical(exe, ec);
  if (ec) return std::nullopt;
  return bundle_of(exe);
}

Result<Unit, std::string> install_in_place(const fs::path& given,
                                           const platform::archive::File& archive,
                                           const InPlaceSystem& system) {
  // "/x/N.app/" names the same bundle as "/x/N.app".
  const fs::path app = given.has_filename() ? given : given.parent_path();
  auto rename = system.rename ? system.rename : plain_rename;
  // 1. The folder around the bundle.
  if (!app.has_relative_path() || app.parent_path().empty() || app.parent_path() == app) {
    return fail(std::string("the app has no folder around it"));
  }
  // 2. The bundle's own volume.
  struct stat app_st {};
  if (::lstat(app.c_str(), &app_st) != 0) return fail(os_text(errno));
  // 3. A place for the working folder on that volume, so that both renames stay on it.
  std::optional<fs::path> place;
  std::optional<fs::path> temp = system.temp_folder ? system.temp_folder() : system_temp();
  for (const auto& candidate : {temp, std::optional<fs::path>(app.parent_path())}) {
    if (!candidate) continue;
    struct stat st {};
    if (::stat(candidate->c_str(), &st) != 0) continue;
    if (st.st_dev == app_st.st_dev) {
      place = candidate;
      break;
    }
  }
  if (!place) return fail(std::string("no temporary folder on the app's volume"));
  // 4. The working folder, removed on every way out.
  std::string tmpl = (*place / std::string(kWorkPrefix).append("XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr) return fail(os_text(errno));
  const fs::path work = tmpl;
  // The lock tells a later start that this install still runs (see remove_stale_work).
  struct Cleanup {
    fs::path p;
    int fd;
    ~Cleanup() {
      platform::archive::remove_tree(p);
      if (fd >= 0) ::close(fd);
    }
  } cleanup{work, ::open(work.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
  if (cleanup.fd >= 0) (void)::flock(cleanup.fd, LOCK_EX);

  // 5. Unpack.
  auto reader = platform::archive::TarReader::open(archive);
  if (!reader) return fail(std::move(reader).error().text);
  for (;;) {
    auto more = (*reader)->next();
    if (!more) return fail(std::move(more).error().text);
    if (!*more) break;
    auto r = (*reader)->unpack_in(work);
    if (!r) return fail(std::move(r).error().text);
    if (*r == platform::archive::Unpacked::Refused) {
      return fail(std::string("the update contains a path outside the app"));
    }
  }
  if (auto r = (*reader)->finish(); !r) return fail(std::move(r).error().text);

  // 6. and 7. The one entry named "*.app", a complete bundle of real folders.
  const std::string exe = system.executable.empty() ? running_executable() : system.executable;
  auto found = platform::archive::find_bundle(work, exe);
  if (!found) return fail(std::move(found).error().text);
  const fs::path fresh = *found;
  // 8. and 9. The exchange, with the old contents moved back when the second step fails.
  const fs::path previous = work / "previous-Contents";
  if (auto e = rename(app / "Contents", previous)) return fail(e.message());
  if (auto e = rename(fresh / "Contents", app / "Contents")) {
    (void)rename(previous, app / "Contents");
    return fail(e.message());
  }
  // 10. Tell the system that the bundle changed.
  run_and_wait("/usr/bin/touch", app.string());
  return Unit{};
}

void remove_stale_work(const fs::path& given, const InPlaceSystem& system) {
  const fs::path app = given.has_filename() ? given : given.parent_path();
  std::vector<fs::path> folders;
  if (app.has_relative_path() && !app.parent_path().empty()) folders.push_back(app.parent_path());
  std::optional<fs::path> temp = system.temp_folder ? system.temp_folder() : system_temp();
  if (temp) folders.push_back(*temp);  // when it is the same folder, the second look finds none
  // The updater's own installer works in ".<bundle name>.update-XXXXXX" beside the bundle.
  std::string fallback(1, '.');
  fallback.append(app.filename().string()).append(".update-");
  for (const auto& folder : folders) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (!work_name(name, kWorkPrefix) && !work_name(name, fallback)) continue;
      // A folder of this user's, not a link, that no running install holds.
      int fd = ::open(it->path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) continue;
      struct stat st {};
      if (::fstat(fd, &st) == 0 && st.st_uid == ::geteuid() &&
          ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        platform::archive::remove_tree(it->path());
      }
      ::close(fd);
    }
  }
}

}  // namespace nivra::app::updates
