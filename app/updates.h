// Self-update: the commands `update_check` and `update_install`, the download-address rule
// and the sentences a person sees for an updater failure.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/bundle.h"
#include "base/result.h"
#include "platform/updater.h"

namespace nivra::app::updates {

// The updater's settings in the application configuration. The defaults are in
// defaults(); from_environment() lets NIVRA_UPDATE_MANIFEST, NIVRA_UPDATE_RELEASES,
// NIVRA_UPDATE_PUBKEY and NIVRA_UPDATE_TARGET replace them.
struct Config {
  std::string manifest_url;            // "latest.json" in the release folder
  std::string release_url;             // the release repository's download folder, ending in "/"
  std::string public_key;              // Base64 of the two-line minisign public-key file
  std::filesystem::path install_path;  // the extension's installer's target; empty: the bundle
  // The name of the bundle's executable a new bundle must hold; empty: the running one's.
  std::string executable;
  // The largest archive that is downloaded; a larger one is refused.
  uint64_t download_limit = uint64_t{512} << 20;
  // A download slower than low_speed_bytes a second for low_speed_time ends as timed out.
  uint64_t low_speed_bytes = 1024;
  std::chrono::seconds low_speed_time{30};

  [[nodiscard]] static Config defaults();
  [[nodiscard]] static Config from_environment();
  // The beginning every download address must have: release_url + "nivra-remote-v".
  [[nodiscard]] std::string download_prefix() const;
};

// What the commands need of the application.
struct Context {
  std::string version;  // the running version
  Config config = Config::defaults();
  std::function<bool()> in_session;
  // Starts the application again; does not return in the application. It must start the
  // executable by the path it had at start-up: after an in-place install /proc/self/exe
  // names the old, removed file.
  std::function<void()> restart;
  // Sends an event with a JSON payload to every window.
  std::function<void(const std::string& event, const std::string& json)> emit;
  // The running bundle (current_bundle unless replaced).
  std::function<std::optional<std::filesystem::path>()> bundle;
  // Writes one line to standard error (a line feed follows); std::cerr unless replaced.
  std::function<void(const std::string& line)> error_line;
  // Makes the updater (platform::updater::make_updater unless replaced).
  std::function<Result<std::unique_ptr<platform::updater::Updater>, platform::updater::Error>(
      const platform::updater::Config&)>
      make_updater;
};

// The configuration of the updater extension for this application.
[[nodiscard]] platform::updater::Config updater_config(const Context& context);

// `update_check`: the JSON text of Found ({"version","notes"}) or "null"; on failure the
// sentence of friendly().
[[nodiscard]] Result<std::string, std::string> update_check(const Context& context);

// `update_install`: downloads, checks and installs `version`, then restarts. Returns "null"
// only when restart returns (it does not in the application); otherwise a failure text.
[[nodiscard]] Result<std::string, std::string> update_install(const Context& context,
                                                              const std::string& version);

// Whether a download address is one of this application's release archives.
[[nodiscard]] bool allowed_download(std::string_view address);
[[nodiscard]] bool allowed_download(std::string_view address, std::string_view prefix);

// At start-up: removes the working folders that killed installs left beside the running
// bundle (and the updater installer's target) and in the temporary folder.
void remove_stale_work_at_start();

// The sentence a person sees for an updater failure.
[[nodiscard]] std::string friendly(const platform::updater::Error& error);

}  // namespace nivra::app::updates
