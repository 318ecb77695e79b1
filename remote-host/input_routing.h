// The viewer's pointer, scroll and key messages, posted on the shown display when the person
// at this computer allowed control. Keys and buttons held on one display are let go of
// before the input moves to another display or geometry.
#pragma once

#include <cstdint>
#include <optional>

#include "remote-proto/control.h"
#include "screen/input.h"

namespace nivra::remote_host {

class InputRouting {
 public:
  explicit InputRouting(bool control) : control_(control) {}

  /// Routes the input to `display` from now on; what was held is let go of first.
  void show(uint32_t display) {
    injector_.reset();
    injector_.emplace(display);
  }
  /// Posts a pointer, scroll or key message; without control nothing is posted.
  void apply(const remote_proto::Input& msg) {
    if (control_ && injector_) injector_->apply(msg);
  }

 private:
  bool control_;
  std::optional<nivra::screen::Injector> injector_;
};

}  // namespace nivra::remote_host
