// The viewer's clipboard writes on this desktop.
#include "remote-host/clipboard_bridge.h"

#include "platform/clipboard.h"

namespace nivra::remote_host {

void ClipboardBridge::start() { last_change_->store(nivra::platform::clipboard()->change_count()); }

void ClipboardBridge::clipboard_text(const std::string& text) {
  if (text.size() > kMaxClipText) return;
  nivra::platform::clipboard()->write_text(text);
  last_change_->store(nivra::platform::clipboard()->change_count());
}

void ClipboardBridge::clip_image(const remote_proto::input::ClipImage& m) {
  auto image = clip_in_.push(m.data, m.last);
  if (!image) return;
  // A text that is too long stays behind; the image goes alone.
  nivra::platform::clipboard()->write_image(*image,
                                            m.text.size() <= kMaxClipText ? m.text : std::string());
  last_change_->store(nivra::platform::clipboard()->change_count());
}

}  // namespace nivra::remote_host
