// The viewer's pointer, scroll and key messages, posted on the shown display when the person
// at this computer allowed control. Keys and buttons held on one display are let go of
// before the input moves to another display or geometry, and before the stream that carries
// them stops (a desktop portal takes input through the screen's session). Once the desktop
// stops taking input, input is over for the session.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "remote-proto/control.h"
#include "screen/input.h"

namespace nivra::remote_host {

class InputRouting {
 public:
  explicit InputRouting(bool control) : control_(control) {}

  /// Routes the input to `display` from now on; what was held is let go of first.
  void show(uint32_t display) {
    injector_.reset();
    if (!ended_) injector_.emplace(display);
  }
  /// Lets go of what is held; nothing is posted until the next show.
  void release() { injector_.reset(); }
  /// Posts a pointer, scroll or key message; without control, or once input is over, nothing
  /// is posted. Gives why input is over when this message was the first that the desktop did
  /// not take.
  [[nodiscard]] std::optional<std::string> apply(const remote_proto::Input& msg) {
    if (!control_ || ended_ || !injector_) return std::nullopt;
    auto failed = injector_->apply(msg);
    if (!failed) return std::nullopt;
    ended_ = true;
    injector_.reset();
    return std::move(failed->text);
  }

 private:
  bool control_;
  bool ended_ = false;
  std::optional<nivra::screen::Injector> injector_;
};

}  // namespace nivra::remote_host
