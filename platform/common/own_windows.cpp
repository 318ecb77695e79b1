// The registry of our own windows: a short list under a lock.
#include "platform/common/own_windows.h"

#include <algorithm>
#include <mutex>

namespace nivra::platform {
namespace {

std::mutex& registry_mutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}
std::vector<uint64_t>& registry() {
  static auto* list = new std::vector<uint64_t>;
  return *list;
}

}  // namespace

void add_own_window(uint64_t id) {
  if (id == 0) return;
  std::lock_guard lock(registry_mutex());
  auto& list = registry();
  if (std::find(list.begin(), list.end(), id) == list.end()) list.push_back(id);
}

void remove_own_window(uint64_t id) {
  std::lock_guard lock(registry_mutex());
  auto& list = registry();
  list.erase(std::remove(list.begin(), list.end(), id), list.end());
}

std::vector<uint64_t> own_windows() {
  std::lock_guard lock(registry_mutex());
  return registry();
}

}  // namespace nivra::platform
