// The screen stream of the shown display: its start, the viewer's switches between displays,
// following the shown display when it moves, changes its size or goes away, and the
// encoder's bit rate and key frames. A start that waits for the desktop's dialog is given up
// as soon as the session is over (the viewer left or the stop flag was set).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "remote-host/lib.h"
#include "remote-proto/control.h"
#include "screen/stream.h"

namespace nivra::remote_host {

class DisplaySwitch {
 public:
  /// What a switch or a check of the shown display did.
  enum class Switch { unchanged, switched, ended };

  /// `control`: input will be posted on the shown display. `before_stop` is called before a
  /// running stream stops.
  DisplaySwitch(std::shared_ptr<remote::Channel> channel, StopFlag stop,
                rt::Sender<VideoFrame> video_tx, bool control, std::function<void()> before_stop);

  /// Lists the displays and starts the stream of the first. Error: the stream's failure text.
  [[nodiscard]] nivra::Result<nivra::Unit, std::string> start();
  /// Tells the viewer the picture's size and the displays with the one shown.
  void announce();
  /// Stops the stream (held input is let go of first, through `before_stop`).
  void stop();
  /// The viewer left or the stop flag is set.
  [[nodiscard]] bool session_over() const { return options_.given_up(); }

  /// The viewer asks for a key frame.
  void keyframe() { want_keyframe_->store(true, std::memory_order_release); }
  /// The connection goes through a relay or not: the bit rate follows.
  void quality(bool relay);
  /// The viewer's picture level (0 to 2, higher taken as 2): the bit rate follows.
  void picture(uint8_t level);

  /// The viewer asks for display `id`; the one shown, or one the system does not list now,
  /// changes nothing (a display the viewer was offered and that went away since: the viewer
  /// is told the displays there are now). When neither the new nor the old display opens,
  /// the viewer gets a goodbye as the channel's last message and the switch ends the
  /// session.
  [[nodiscard]] Switch display(uint32_t id);
  /// Starts the stream again when the shown display moved, changed its size or went away.
  [[nodiscard]] Switch follow_display();

  [[nodiscard]] uint32_t shown() const { return shown_; }
  [[nodiscard]] const KeyframeFlag& want_keyframe() const { return want_keyframe_; }
  /// Why the last switch ended the session.
  [[nodiscard]] std::string take_end_reason() { return std::move(end_reason_); }

 private:
  void set_quality();
  /// The displays as the system lists them now; the last list read when it cannot be read
  /// now (none at the start).
  [[nodiscard]] std::vector<remote_proto::DisplayInfo> displays_now();
  /// Sends the viewer `list` with the shown display.
  void tell_displays(std::vector<remote_proto::DisplayInfo> list);
  [[nodiscard]] uint32_t rate() const { return bitrate(level_, relay_); }

  std::shared_ptr<remote::Channel> channel_;
  StopFlag stop_;
  rt::Sender<VideoFrame> video_tx_;
  ScreenOptions options_;
  std::function<void()> before_stop_;
  KeyframeFlag want_keyframe_ = std::make_shared<std::atomic<bool>>(true);
  uint8_t level_ = 1;
  bool relay_ = false;
  std::vector<remote_proto::DisplayInfo> read_;  // the last list read
  std::vector<remote_proto::DisplayInfo> told_;  // the last list the viewer was sent
  std::optional<nivra::screen::Stream> stream_;
  uint32_t shown_ = 0;
  std::string end_reason_;
};

}  // namespace nivra::remote_host
