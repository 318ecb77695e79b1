// The X windows this program shows itself (its main window, its session bar). The screen
// capture treats changes that fall only inside them (a pulsing dot) as worth a few frames a
// second, not the full rate. Thread-safe; ids are X window ids.
#pragma once

#include <cstdint>
#include <vector>

namespace nivra::platform {

void add_own_window(uint64_t id);
void remove_own_window(uint64_t id);
// The windows registered now (a copy).
std::vector<uint64_t> own_windows();

}  // namespace nivra::platform
