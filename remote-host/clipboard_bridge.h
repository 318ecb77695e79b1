// The viewer's clipboard writes on this desktop. Each write records the clipboard's change
// count, so the watch that sends this desktop's changes to the viewer does not echo them back.
#pragma once

#include <memory>
#include <string>

#include "remote-host/lib.h"
#include "remote-proto/control.h"

namespace nivra::remote_host {

class ClipboardBridge {
 public:
  /// Starts from the clipboard's present change count: what is on it now is not sent.
  void start();

  /// Takes the clipboard with the viewer's text (at most kMaxClipText bytes).
  void clipboard_text(const std::string& text);
  /// Collects an image part; the last one takes the clipboard with the image.
  void clip_image(const remote_proto::input::ClipImage& m);

  /// The change count last handled, shared with clipboard_watch.
  [[nodiscard]] const std::shared_ptr<ChangeCount>& last_change() const { return last_change_; }

 private:
  std::shared_ptr<ChangeCount> last_change_ = std::make_shared<ChangeCount>();
  remote_proto::ClipImageIn clip_in_;
};

}  // namespace nivra::remote_host
