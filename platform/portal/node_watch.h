// Watches a PipeWire node from a connection of its own, and tells when it went away (the
// desktop ended the screen stream). pipewiresrc itself only stops delivering then.
#pragma once

#include <cstdint>
#include <memory>

namespace nivra::platform::portal {

class NodeWatch {
 public:
  // Takes `fd`, a connection to the PipeWire instance that carries `node`; nothing when the
  // watch cannot start.
  [[nodiscard]] static std::unique_ptr<NodeWatch> start(int fd, uint32_t node);
  virtual ~NodeWatch() = default;
  // The node was there and went away, or the connection broke.
  [[nodiscard]] virtual bool gone() const = 0;
};

}  // namespace nivra::platform::portal
