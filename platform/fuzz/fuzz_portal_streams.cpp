// The streams of a portal Start answer, read from any serialized a{sv} value.
#include <cstddef>
#include <cstdint>

#include "platform/portal/session.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  for (const auto& s : nivra::platform::portal::streams_from_serialized(data, size)) {
    if (s.size && (s.size->first < 0 && s.size->second < 0)) return 0;
  }
  return 0;
}
