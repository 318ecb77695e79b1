// The private desktops as the tests' own clients see them: the interfaces a desktop offers,
// and what a client program (wev) printed.
#pragma once

#include <set>
#include <string>
#include <vector>

namespace nivra::platform::wlserver {

// The interfaces that the Wayland desktop of WAYLAND_DISPLAY offers its clients; empty when it
// cannot be reached.
[[nodiscard]] std::set<std::string> offered_interfaces();

// True when one of the lines holds all the parts.
[[nodiscard]] bool has_line(const std::vector<std::string>& lines,
                            const std::vector<std::string>& parts);

}  // namespace nivra::platform::wlserver
