// Declaring local user activity, as if the person at this computer were active.
#pragma once

namespace nivra::screen::power {

// Keeps the display awake; every call renews the same process-wide assertion.
void user_active();

}  // namespace nivra::screen::power
