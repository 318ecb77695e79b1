// The running application bundle ("Name.app/Contents/{Info.plist,MacOS/<executable>}") and
// the exchange of its "Contents" for the one in an update archive, with the old contents
// moved back when the exchange fails.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "base/result.h"
#include "platform/archive.h"

namespace nivra::app::updates {

// The canonical path of the bundle around the running executable, or none.
[[nodiscard]] std::optional<std::filesystem::path> current_bundle();
// The same rule for a given canonical executable path.
[[nodiscard]] std::optional<std::filesystem::path> bundle_of(const std::filesystem::path& exe);

// What install_in_place asks of the file system beyond reading; replaced in tests to make a
// step fail.
struct InPlaceSystem {
  std::function<std::error_code(const std::filesystem::path& from, const std::filesystem::path& to)>
      rename;
  std::function<std::optional<std::filesystem::path>()> temp_folder;
  // The name the new bundle's executable must have in Contents/MacOS; empty: the running
  // executable's.
  std::string executable;
};

// The name of the working folders of updates, followed by 6 random characters: the in-place
// install's and the download's where its file cannot be made unnamed.
inline constexpr std::string_view kWorkPrefix = "darerizoder-update";

// Replaces `app`/Contents with the bundle's "Contents" from a verified gzip-compressed tar
// archive, read from its file in pieces. Every failure comes back as its text; the bundle is
// left as it was unless the move back after a failed exchange fails too.
[[nodiscard]] Result<Unit, std::string> install_in_place(const std::filesystem::path& app,
                                                         const platform::archive::File& archive,
                                                         const InPlaceSystem& system = {});

// Removes the working folders that installs killed before their end left beside `app` and
// in the temporary folder. Only folders of this program's own name patterns are touched,
// only those of this user, and never one whose install still runs (it holds a lock on it).
void remove_stale_work(const std::filesystem::path& app, const InPlaceSystem& system = {});

}  // namespace nivra::app::updates
