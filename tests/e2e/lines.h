// Reading what a program printed, line by line.
#pragma once

#include <string>
#include <vector>

namespace nivra::e2e {

// True when one line holds all the parts.
inline bool has_line(const std::vector<std::string>& lines, const std::vector<std::string>& parts) {
  for (const auto& line : lines) {
    bool all = true;
    for (const auto& part : parts) all = all && line.find(part) != std::string::npos;
    if (all) return true;
  }
  return false;
}

}  // namespace nivra::e2e
