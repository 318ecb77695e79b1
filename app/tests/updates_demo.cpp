// A small program that updates itself the way the application does: it reads its version
// from its bundle's Info.plist, installs a newer release with update_install and starts
// again from the bundle's executable. Each start appends "running <version>" to the file
// named by NIVRA_DEMO_LOG.
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "app/updates.h"

namespace up = nivra::app::updates;

int main(int, char** argv) {
  const char* log_path = std::getenv("NIVRA_DEMO_LOG");
  if (log_path == nullptr) return 2;
  std::ofstream log(log_path, std::ios::app);
  auto bundle = up::current_bundle();
  if (!bundle) {
    log << "no bundle\n";
    return 3;
  }
  std::ifstream plist(*bundle / "Contents" / "Info.plist");
  std::string version;
  std::getline(plist, version);
  log << "running " << version << std::endl;
  if (version != "1.1.2") return 0;

  const std::string exe = (*bundle / "Contents" / "MacOS" / "nivra-remote").string();
  up::Context context;
  context.version = version;
  context.config = up::Config::from_environment();
  context.in_session = [] { return false; };
  context.emit = [&](const std::string& event, const std::string&) { log << event << std::endl; };
  context.restart = [&] {
    log.flush();
    ::execv(exe.c_str(), argv);
    log << "restart failed" << std::endl;
  };
  auto found = up::update_check(context);
  if (!found) {
    log << "check: " << found.error() << std::endl;
    return 4;
  }
  log << "found " << *found << std::endl;
  auto v = nlohmann::json::parse(*found, nullptr, false);
  if (!v.is_object()) return 5;
  auto r = up::update_install(context, v["version"].get<std::string>());
  log << "install: " << (r ? *r : r.error()) << std::endl;
  return 6;
}
