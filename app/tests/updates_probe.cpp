// Installs one update the way the application does and reports how far its resident memory
// grew above its idle size. The configuration comes from the environment as in the
// application (NIVRA_UPDATE_*), the bundle to replace from NIVRA_PROBE_BUNDLE (none: the
// updater's installer) and the download cap, when set, from NIVRA_PROBE_LIMIT. It prints one
// line: the growth in kilobytes, then the result ("installed" or the failure text).
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "app/updates.h"

namespace up = nivra::app::updates;

namespace {

// A line "Name:   1234 kB" of /proc/self/status, in kilobytes.
long status_kb(const std::string& name) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(name + ":")) return std::stol(line.substr(name.size() + 1));
  }
  return -1;
}

}  // namespace

int main() {
  up::Context context;
  context.version = "1.1.2";
  context.config = up::Config::from_environment();
  context.config.executable = "nivra-remote";
  if (const char* limit = std::getenv("NIVRA_PROBE_LIMIT")) {
    context.config.download_limit = std::stoull(limit);
  }
  std::optional<std::filesystem::path> bundle;
  if (const char* b = std::getenv("NIVRA_PROBE_BUNDLE")) bundle = b;
  context.bundle = [bundle] { return bundle; };
  context.in_session = [] { return false; };
  context.emit = [](const std::string&, const std::string&) {};
  context.restart = [] {};
  context.error_line = [](const std::string& line) { std::cerr << line << '\n'; };

  // Idle: after a check, as when the page has loaded.
  auto found = up::update_check(context);
  if (!found) {
    std::printf("0 check: %s\n", found.error().c_str());
    return 1;
  }
  const auto offered = nlohmann::json::parse(*found, nullptr, false);
  if (!offered.is_object()) {
    std::printf("0 nothing offered\n");
    return 1;
  }
  const long idle = status_kb("VmRSS");
  // From here VmHWM is the peak of what follows.
  std::ofstream("/proc/self/clear_refs") << "5";
  auto r = up::update_install(context, offered["version"].get<std::string>());
  const long peak = status_kb("VmHWM");
  std::printf("%ld %s\n", peak - idle, r ? "installed" : r.error().c_str());
  return 0;
}
