// The page's files, embedded in the executable at build time.
#pragma once

#include <vector>

#include "platform/shell.h"

namespace nivra::app {

[[nodiscard]] const std::vector<nivra::platform::Asset>& page_assets();

}  // namespace nivra::app
