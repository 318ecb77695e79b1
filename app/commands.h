// The page's commands: dispatch by name, argument checks, and the simple commands.
#pragma once

#include <filesystem>
#include <string>

#include "app/lib.h"
#include "base/result.h"
#include "platform/shell.h"

namespace nivra::app {

// Runs one command call from a page and replies to it (sync commands at once on the calling
// thread, async ones from a task of the runtime).
void handle_command(const Handle& app, nivra::platform::Call call);

// The rule of `reveal`: the canonical form of `path` when it lies inside the canonical folder
// of received files `downloads` (the folder itself included); else the text to show.
[[nodiscard]] nivra::Result<std::filesystem::path, std::string> reveal_target(
    const std::filesystem::path& path, const std::optional<std::filesystem::path>& downloads);

}  // namespace nivra::app
