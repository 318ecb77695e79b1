#include "base/wipe.h"

#include <sodium.h>

namespace nivra::base {

void wipe(void* data, std::size_t size) {
  if (data != nullptr && size > 0) sodium_memzero(data, size);
}

}  // namespace nivra::base
