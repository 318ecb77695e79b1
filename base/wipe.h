// Wiping secrets from memory: a clear that the compiler may not leave out.
#pragma once

#include <cstddef>

namespace nivra::base {

void wipe(void* data, std::size_t size);

// Wipes a container's bytes in place (its size stays).
template <typename Bytes>
void wipe(Bytes& bytes) {
  wipe(bytes.data(), bytes.size() * sizeof(*bytes.data()));
}

}  // namespace nivra::base
