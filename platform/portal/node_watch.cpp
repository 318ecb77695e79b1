#include "platform/portal/node_watch.h"

#include <pipewire/pipewire.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace nivra::platform::portal {
namespace {

class PipeWireWatch final : public NodeWatch {
 public:
  explicit PipeWireWatch(uint32_t node) : node_(node) {}
  PipeWireWatch(const PipeWireWatch&) = delete;
  PipeWireWatch& operator=(const PipeWireWatch&) = delete;

  ~PipeWireWatch() override {
    if (loop_) pw_thread_loop_stop(loop_);
    if (registry_) pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry_));
    if (core_) pw_core_disconnect(core_);
    if (context_) pw_context_destroy(context_);
    if (loop_) pw_thread_loop_destroy(loop_);
  }

  bool open(int fd) {
    loop_ = pw_thread_loop_new("nivra-pw-watch", nullptr);
    if (!loop_) {
      ::close(fd);
      return false;
    }
    context_ = pw_context_new(pw_thread_loop_get_loop(loop_), nullptr, 0);
    if (!context_ || pw_thread_loop_start(loop_) < 0) {
      ::close(fd);
      return false;
    }
    pw_thread_loop_lock(loop_);
    core_ = pw_context_connect_fd(context_, fd, nullptr, 0);  // takes fd, also on failure
    if (core_) {
      core_events_.version = PW_VERSION_CORE_EVENTS;
      core_events_.error = on_core_error;
      pw_core_add_listener(core_, &core_listener_, &core_events_, this);
      registry_ = pw_core_get_registry(core_, PW_VERSION_REGISTRY, 0);
      registry_events_.version = PW_VERSION_REGISTRY_EVENTS;
      registry_events_.global = on_global;
      registry_events_.global_remove = on_global_remove;
      pw_registry_add_listener(registry_, &registry_listener_, &registry_events_, this);
    }
    pw_thread_loop_unlock(loop_);
    return core_ != nullptr;
  }

  bool gone() const override { return gone_.load(); }

 private:
  static void on_core_error(void* data, uint32_t id, int, int res, const char*) {
    if (id == PW_ID_CORE && res == -EPIPE) static_cast<PipeWireWatch*>(data)->gone_ = true;
  }
  static void on_global(void* data, uint32_t id, uint32_t, const char*, uint32_t, const spa_dict*) {
    auto* self = static_cast<PipeWireWatch*>(data);
    if (id == self->node_) self->seen_ = true;
  }
  static void on_global_remove(void* data, uint32_t id) {
    auto* self = static_cast<PipeWireWatch*>(data);
    if (id == self->node_ && self->seen_) self->gone_ = true;
  }

  const uint32_t node_;
  pw_thread_loop* loop_ = nullptr;
  pw_context* context_ = nullptr;
  pw_core* core_ = nullptr;
  pw_registry* registry_ = nullptr;
  spa_hook core_listener_{};
  spa_hook registry_listener_{};
  pw_core_events core_events_{};
  pw_registry_events registry_events_{};
  bool seen_ = false;  // on the loop's thread only
  std::atomic<bool> gone_{false};
};

}  // namespace

std::unique_ptr<NodeWatch> NodeWatch::start(int fd, uint32_t node) {
  if (fd < 0) return nullptr;
  static const bool initialised = [] {
    pw_init(nullptr, nullptr);
    return true;
  }();
  (void)initialised;
  auto watch = std::make_unique<PipeWireWatch>(node);
  if (!watch->open(fd)) return nullptr;
  return watch;
}

}  // namespace nivra::platform::portal
