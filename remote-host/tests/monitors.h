// RandR monitors changed by hand on a private X server, as a settings program changes them.
#pragma once

#include <string>

namespace nivra::remote_host::testing {

// Sets the monitor `name` at (x, 0) with the given size on the X server `display`; a width of
// 0 removes it. False when the server cannot be reached.
bool set_monitor(const std::string& display, const char* name, int x, int width, int height);

}  // namespace nivra::remote_host::testing
