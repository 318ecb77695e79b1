// The meeting point and the signaling benchmark hold thousands of connections at once, each
// with its own descriptor.
#pragma once

#include <sys/resource.h>

namespace nivra::meeting_point {

/// Raises the soft limit of open descriptors to the hard limit.
inline void raise_open_file_limit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    (void)setrlimit(RLIMIT_NOFILE, &lim);
  }
}

}  // namespace nivra::meeting_point
