#include "screen/h264.h"

namespace nivra::screen::h264 {
namespace {
constexpr uint8_t kStartCode[4] = {0, 0, 0, 1};
}

std::vector<std::span<const uint8_t>> avcc_units(std::span<const uint8_t> data, std::size_t n) {
  std::vector<std::span<const uint8_t>> units;
  const std::size_t size = data.size();
  std::size_t pos = 0;  // where the next prefix starts
  while (n != 0 && n <= size - pos) {
    uint64_t length = 0;
    bool too_long = false;  // a prefix wider than 8 bytes can hold more than 64 bits
    for (std::size_t i = 0; i < n; ++i) {
      if (length >> 56) too_long = true;
      length = (length << 8) | data[pos + i];
    }
    const std::size_t start = pos + n;
    if (too_long || length == 0 || length > size - start) break;
    units.push_back(data.subspan(start, static_cast<std::size_t>(length)));
    pos = start + static_cast<std::size_t>(length);
  }
  return units;
}

std::pair<std::vector<uint8_t>, bool> to_annexb(
    std::span<const uint8_t> data, std::size_t n,
    const std::vector<std::span<const uint8_t>>& parameter_sets) {
  const auto units = avcc_units(data, n);
  bool key = false;
  for (const auto& unit : units) {
    if ((unit[0] & 0x1F) == 5) key = true;
  }
  std::vector<uint8_t> out;
  out.reserve(data.size() + 64);
  auto put = [&out](std::span<const uint8_t> unit) {
    out.insert(out.end(), std::begin(kStartCode), std::end(kStartCode));
    out.insert(out.end(), unit.begin(), unit.end());
  };
  if (key) {
    for (const auto& set : parameter_sets) put(set);
  }
  for (const auto& unit : units) put(unit);
  return {std::move(out), key};
}

}  // namespace nivra::screen::h264
