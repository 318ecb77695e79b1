// The parts of the window shell that need no toolkit: the data folder and the desktop opener.
#include "platform/shell.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

extern char** environ;

namespace nivra::platform {

Result<std::filesystem::path, Error> data_dir_for(const std::string& app_id) {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg && xdg[0] == '/') return std::filesystem::path(xdg) / app_id;
  const char* home = std::getenv("HOME");
  if (home && *home) return std::filesystem::path(home) / ".local" / "share" / app_id;
  return fail(std::string("no data folder: neither XDG_DATA_HOME nor HOME is set"));
}

Result<Unit, Error> open_with_desktop(const std::string& arg) {
  std::string program = "xdg-open";
  std::string a = arg;
  char* argv[] = {program.data(), a.data(), nullptr};
  pid_t pid = -1;
  // The opener and whatever it starts get none of this process's connections or files.
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  int rc = ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv, environ);
  ::posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return fail(std::string(std::strerror(rc)));
  // Not waited for by the caller; a helper thread collects its exit status.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return Unit{};
}

}  // namespace nivra::platform
