// The screen stream of the shown display and the switches between displays.
#include "remote-host/display_switch.h"

#include <algorithm>
#include <span>
#include <utility>

#include "remote/peer.h"
#include "screen/capture.h"

namespace nivra::remote_host {

namespace hm = nivra::remote_proto::host_msg;
namespace capture = nivra::screen::capture;

namespace {

// The displays as the system lists them now; none when the list cannot be read.
std::optional<std::vector<remote_proto::DisplayInfo>> list_displays() {
  auto list = capture::displays();
  if (!list) return std::nullopt;
  std::vector<remote_proto::DisplayInfo> out;
  for (const auto& d : *list)
    out.push_back({d.id, static_cast<uint32_t>(d.width), static_cast<uint32_t>(d.height)});
  return out;
}

bool lists(const std::vector<remote_proto::DisplayInfo>& list, uint32_t id) {
  return std::any_of(list.begin(), list.end(),
                     [id](const remote_proto::DisplayInfo& d) { return d.id == id; });
}

constexpr const char* kSessionEnded = "the session ended";

}  // namespace

DisplaySwitch::DisplaySwitch(std::shared_ptr<remote::Channel> channel, StopFlag stop,
                             rt::Sender<VideoFrame> video_tx, bool control,
                             std::function<void()> before_stop)
    : channel_(std::move(channel)),
      stop_(std::move(stop)),
      video_tx_(std::move(video_tx)),
      before_stop_(std::move(before_stop)) {
  options_.with_input = control;
  options_.given_up = [channel = channel_, stop = stop_] {
    return stop->load(std::memory_order_acquire) || channel->ended();
  };
}

void DisplaySwitch::stop() {
  if (stream_ && before_stop_) before_stop_();
  stream_.reset();
}

std::vector<remote_proto::DisplayInfo> DisplaySwitch::displays_now() {
  if (auto list = list_displays()) read_ = std::move(*list);
  return read_;
}

void DisplaySwitch::tell_displays(std::vector<remote_proto::DisplayInfo> list) {
  told_ = std::move(list);
  send_msg(*channel_, hm::Displays{told_, shown_});
}

nivra::Result<nivra::Unit, std::string> DisplaySwitch::start() {
  const auto listed = displays_now();
  std::optional<uint32_t> first;
  if (!listed.empty()) first = listed.front().id;
  auto opened = open_screen(first, want_keyframe_, video_tx_, rate(), options_);
  if (!opened) return nivra::fail(std::move(opened).error());
  stream_.emplace(std::move(opened->stream));
  shown_ = opened->shown;
  return nivra::Unit{};
}

void DisplaySwitch::announce() {
  send_msg(*channel_, hm::Screen{static_cast<uint32_t>(stream_->width),
                                 static_cast<uint32_t>(stream_->height)});
  tell_displays(displays_now());
}

void DisplaySwitch::quality(bool relay) {
  relay_ = relay;
  set_quality();
}

void DisplaySwitch::picture(uint8_t level) {
  level_ = std::min<uint8_t>(level, 2);
  set_quality();
}

void DisplaySwitch::set_quality() {
  if (stream_) (void)stream_->set_bitrate(rate());
  want_keyframe_->store(true, std::memory_order_release);
}

DisplaySwitch::Switch DisplaySwitch::display(uint32_t id) {
  if (id == shown_) return Switch::unchanged;
  auto now = displays_now();
  if (!lists(now, id)) {
    // A display the viewer was offered and that went away since: the viewer hears of the
    // displays there are now. Any other id changes nothing.
    if (lists(told_, id)) tell_displays(std::move(now));
    return Switch::unchanged;
  }
  stop();
  auto switched = show(stream_, shown_, id, rate(), want_keyframe_, video_tx_, options_);
  if (!switched && session_over()) {
    // Nobody to tell: the viewer left, or the application says goodbye itself.
    end_reason_ = kSessionEnded;
    return Switch::ended;
  }
  if (!switched) {
    stop_->store(true, std::memory_order_release);
    // The goodbye is the last message: the application's own goodbye that follows is not sent.
    std::string bye = remote_proto::write_host_msg(hm::Bye{switched.error()});
    (void)channel_->send_last(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bye.data()), bye.size()));
    end_reason_ = std::move(switched).error();
    return Switch::ended;
  }
  return Switch::switched;
}

// The shown display moved, changed its size or went away, and its capture ended: the stream
// starts again on the display's new geometry, or on the first display when it is gone, and
// the viewer hears of the picture and the displays as after a switch.
DisplaySwitch::Switch DisplaySwitch::follow_display() {
  const auto ended = stream_ ? stream_->ended() : capture::Ended::no;
  if (ended == capture::Ended::no) return Switch::unchanged;
  stop();
  std::optional<uint32_t> wanted;
  if (ended == capture::Ended::display_changed) wanted = shown_;
  auto opened = open_screen(wanted, want_keyframe_, video_tx_, rate(), options_);
  if (!opened && wanted && !session_over())
    opened = open_screen(std::nullopt, want_keyframe_, video_tx_, rate(), options_);
  if (!opened && session_over()) {
    end_reason_ = kSessionEnded;
    return Switch::ended;
  }
  if (!opened) {
    std::string reason = ended == capture::Ended::display_gone
                             ? std::string("that display is not there any more")
                             : std::move(opened).error();
    stop_->store(true, std::memory_order_release);
    send_msg(*channel_, hm::Bye{reason});
    end_reason_ = std::move(reason);
    return Switch::ended;
  }
  stream_.emplace(std::move(opened->stream));
  shown_ = opened->shown;
  return Switch::switched;
}

}  // namespace nivra::remote_host
