// The side tasks of a session: the video pump, keep-awake and the clipboard watch, and the
// callback that feeds the video queue from the encoder.
#include <chrono>

#include "platform/clipboard.h"
#include "remote-host/lib.h"
#include "remote/peer.h"
#include "remote/video.h"
#include "rt/rt.h"
#include "screen/power.h"

namespace nivra::remote_host {

namespace hm = nivra::remote_proto::host_msg;
using namespace std::chrono_literals;

namespace {
bool stopped(const StopFlag& stop) { return stop->load(std::memory_order_acquire); }

// Waits, 15 ms at a time, until at most 1 MiB is queued on the channel; false when the
// running task was aborted.
bool wait_for_room(const remote::Channel& channel) {
  while (channel.buffered() > kSendBacklog) {
    if (!rt::sleep_for(15ms)) return false;
  }
  return true;
}
}  // namespace

void EncodedCallback::operator()(nivra::screen::EncodedFrame frame) const {
  if (!video_queue.try_push(VideoFrame{std::move(frame.annexb), frame.pts_us}))
    want_keyframe->store(true, std::memory_order_release);
}

namespace {
// The capture time of a frame on the steady clock. The capture stamps pictures on the
// monotonic clock; a time that cannot be one (none, ahead of now, or older than the queue
// can hold) is taken as now.
std::chrono::steady_clock::time_point capture_time(int64_t pts_us) {
  const auto now = std::chrono::steady_clock::now();
  if (pts_us <= 0) return now;
  const auto at = std::chrono::steady_clock::time_point(
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          std::chrono::microseconds(pts_us)));
  if (at > now || now - at > 5s) return now;
  return at;
}
}  // namespace

void video_pump(rt::Receiver<VideoFrame> frames, StopFlag stop,
                std::shared_ptr<remote::VideoOut> video) {
  for (;;) {
    auto frame = frames.pop();
    if (!frame) return;  // closed, or the task was aborted
    if (stopped(stop)) return;
    (void)video->write(frame->annexb, std::chrono::nanoseconds(33000000),
                       capture_time(frame->pts_us));
  }
}

void keep_awake(StopFlag stop) {
  for (;;) {
    if (stopped(stop)) return;
    nivra::screen::power::user_active();
    if (!rt::sleep_for(30s)) return;
  }
}

void clipboard_watch(StopFlag stop, std::shared_ptr<ChangeCount> last_change,
                     std::shared_ptr<remote::Channel> channel) {
  for (;;) {
    if (stopped(stop)) return;
    if (!rt::sleep_for(700ms)) return;
    int64_t count = nivra::platform::clipboard()->change_count();
    if (last_change->exchange(count) == count) continue;

    std::optional<std::string> text = nivra::platform::clipboard()->read_text();
    if (text && (text->empty() || text->size() > kMaxClipText)) text.reset();

    if (auto image = nivra::platform::clipboard()->read_image();
        image && image->size() <= remote_proto::kClipImageLimit) {
      auto parts = remote_proto::clip_image_parts(*image);
      image.reset();
      for (auto& part : parts) {
        if (!wait_for_room(*channel)) return;
        std::string with = part.last && text ? *text : std::string();
        send_msg(*channel, hm::ClipImage{std::move(part.data), part.last, std::move(with)});
      }
      continue;
    }
    if (text) send_msg(*channel, hm::Clipboard{std::move(*text)});
  }
}

}  // namespace nivra::remote_host
