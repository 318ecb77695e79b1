// The session loop: start, the wait, the dispatch of the viewer's messages and the end.
#include <algorithm>
#include <chrono>
#include <utility>

#include "base/overloaded.h"
#include "base/utf8.h"
#include "remote-host/clipboard_bridge.h"
#include "remote-host/display_switch.h"
#include "remote-host/incoming_files.h"
#include "remote-host/input_routing.h"
#include "remote-host/lib.h"
#include "remote/peer.h"
#include "remote/video.h"
#include "rt/rt.h"
#include "screen/capture.h"
#include "screen/input.h"

namespace nivra::remote_host {

namespace hm = nivra::remote_proto::host_msg;
namespace in = nivra::remote_proto::input;
namespace capture = nivra::screen::capture;
using nivra::Unit;
using nivra::screen::Stream;

std::shared_ptr<Session> Session::new_(Callback on_event) {
  return std::make_shared<Session>(std::move(on_event));
}

void Session::cancel_sent(uint32_t id) {
  std::lock_guard g(cancelled_lock);
  cancelled.insert(id);
}

bool Session::take_cancelled(uint32_t id) {
  std::lock_guard g(cancelled_lock);
  return cancelled.erase(id) != 0;
}

void Session::emit(HostEvent event) const {
  if (on_event) on_event(std::move(event));
}

uint32_t bitrate(uint8_t level, bool relay) {
  uint32_t rate = level == 0 ? 1500000 : level == 2 ? 8000000 : 4000000;
  return relay ? std::min<uint32_t>(rate, 2000000) : rate;
}

std::string_view trim(std::string_view text) {
  namespace u8 = nivra::base::utf8;
  // Leading white space.
  while (!text.empty()) {
    auto d = u8::decode(text);
    if (d.length == 0 || !u8::is_white_space(d.scalar)) break;
    text.remove_prefix(d.length);
  }
  // Trailing white space: find the start of the last well-formed sequence each time.
  while (!text.empty()) {
    size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 &&
           (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
      --start;
    auto d = u8::decode(text.substr(start));
    if (d.length != text.size() - start || !u8::is_white_space(d.scalar)) break;
    text.remove_suffix(d.length);
  }
  return text;
}

void send_msg(const remote::Channel& channel, const remote_proto::HostMsg& msg) {
  std::string json = remote_proto::write_host_msg(msg);
  (void)channel.send(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(json.data()), json.size()));
}

nivra::Result<Opened, std::string> open_screen(std::optional<uint32_t> display,
                                               KeyframeFlag want_keyframe,
                                               rt::Sender<VideoFrame> video_queue, uint32_t bitrate,
                                               const ScreenOptions& options) {
  EncodedCallback on_frame{std::move(video_queue), want_keyframe};
  capture::StartOptions start;
  start.with_input = options.with_input;
  start.given_up = options.given_up;
  auto stream = Stream::start(display, 1920, 1080, 30, bitrate, std::move(want_keyframe),
                              std::move(on_frame), std::move(start));
  if (!stream) return nivra::fail(std::move(stream).error());
  uint32_t shown = 0;
  if (display) {
    shown = *display;
  } else if (auto list = capture::displays(); list && !list->empty()) {
    shown = list->front().id;
  }
  return Opened{std::move(*stream), shown};
}

nivra::Result<Unit, std::string> show(std::optional<Stream>& slot, uint32_t& shown,
                                      uint32_t display, uint32_t bitrate,
                                      KeyframeFlag want_keyframe,
                                      const rt::Sender<VideoFrame>& video_queue,
                                      const ScreenOptions& options) {
  slot.reset();  // the old capture and encoder stop before the new ones start
  auto opened = open_screen(display, want_keyframe, video_queue, bitrate, options);
  if (!opened && opened.error() != capture::kGivenUp)
    opened = open_screen(shown, want_keyframe, video_queue, bitrate, options);
  if (!opened) return nivra::fail(std::move(opened).error());
  slot.emplace(std::move(opened->stream));
  shown = opened->shown;
  return Unit{};
}

namespace {

// The state of one session loop.
class Loop {
 public:
  Loop(std::shared_ptr<Session> session, std::shared_ptr<remote::Channel> channel,
       std::shared_ptr<remote::VideoOut> video, StopFlag stop, bool control,
       rt::Sender<VideoFrame> video_tx)
      : session_(session),
        channel_(channel),
        video_(std::move(video)),
        stop_(stop),
        control_(control),
        displays_(channel, stop, std::move(video_tx), control, [this] { input_.release(); }),
        files_(std::move(session), std::move(channel), control),
        input_(control) {}

  std::string run(rt::Receiver<VideoFrame> video_rx);

 private:
  // What one dispatched message leaves behind.
  enum class Next { go_on, end };

  std::string end(std::string reason);
  Next dispatch(remote_proto::Input& msg);
  Next switched(DisplaySwitch::Switch outcome);

  std::shared_ptr<Session> session_;
  std::shared_ptr<remote::Channel> channel_;
  std::shared_ptr<remote::VideoOut> video_;
  StopFlag stop_;
  bool control_;

  DisplaySwitch displays_;
  IncomingFiles files_;
  ClipboardBridge clipboard_;
  InputRouting input_;
  std::vector<rt::Task<void>> tasks_;
};

std::string Loop::run(rt::Receiver<VideoFrame> video_rx) {
  // Start. The desktop may first show its dialog; a session that is over meanwhile ends here.
  if (auto started = displays_.start(); !started) {
    if (displays_.session_over()) return end("the session ended");
    return std::move(started).error();
  }

  send_msg(*channel_, hm::Hello{"linux"});
  send_msg(*channel_, hm::Mode{control_, ""});
  displays_.announce();

  // The viewer's own key-frame requests (a PLI or FIR after a loss) are answered like its
  // "keyframe" message: on a still screen the last picture goes out again as a key frame.
  video_->on_keyframe_request(
      [want = displays_.want_keyframe()] { want->store(true, std::memory_order_release); });
  tasks_.push_back(rt::spawn([rx = std::move(video_rx), stop = stop_, video = video_]() mutable {
    video_pump(std::move(rx), std::move(stop), std::move(video));
  }));
  tasks_.push_back(rt::spawn([stop = stop_] { keep_awake(stop); }));

  clipboard_.start();
  if (control_) {
    tasks_.push_back(rt::spawn([stop = stop_, last = clipboard_.last_change(), channel = channel_] {
      clipboard_watch(stop, last, channel);
    }));
  }

  input_.show(displays_.shown());
  rt::Interval tick(std::chrono::seconds(1));

  // The wait.
  for (;;) {
    auto rx = channel_->receiver().lock();
    if (!rx) return end("the session ended");  // the loop's own task was aborted
    auto won = rt::select(tick, *rx);
    if (!won) return end("the session ended");
    if (*won == 0) {
      rx.unlock();
      if (stop_->load(std::memory_order_acquire)) return end("the session ended");
      if (switched(displays_.follow_display()) == Next::end)
        return end(displays_.take_end_reason());
      continue;
    }
    auto bytes = rx->try_pop();
    rx.unlock();
    if (!bytes) {
      if (bytes.error() == rt::WaitError::empty) continue;
      return end("the session ended");  // the channel's reader has stopped
    }
    if (stop_->load(std::memory_order_acquire)) return end("the session ended");
    auto msg = remote_proto::read_input(std::span<const uint8_t>(*bytes));
    if (!msg) continue;
    if (dispatch(*msg) == Next::end) {
      // A display switch failed: the viewer hears why before the loop ends.
      return end(displays_.take_end_reason());
    }
  }
}

std::string Loop::end(std::string reason) {
  stop_->store(true, std::memory_order_release);
  video_->on_keyframe_request(nullptr);
  files_.cancel_all();
  displays_.stop();
  for (auto& t : tasks_) t.abort();
  for (auto& t : tasks_) (void)t.join();
  tasks_.clear();
  return reason;
}

// After a switch of the shown display: held keys and buttons belong to the display or the
// geometry that was shown, and the viewer hears of the new picture and the displays.
Loop::Next Loop::switched(DisplaySwitch::Switch outcome) {
  if (outcome == DisplaySwitch::Switch::ended) return Next::end;
  if (outcome == DisplaySwitch::Switch::switched) {
    input_.show(displays_.shown());
    displays_.announce();
  }
  return Next::go_on;
}

Loop::Next Loop::dispatch(remote_proto::Input& msg) {
  // Pointer and keys, by the injector of the shown display. When the desktop stops taking
  // them, the viewer hears why and that control is over, then the owner does.
  auto pointer_or_key = [&] {
    if (auto ended = input_.apply(msg)) {
      std::string reason = ended->empty() ? std::string(kInputStopped) : std::move(*ended);
      send_msg(*channel_, hm::Mode{false, reason});
      session_->emit(host_event::ControlEnded{std::move(reason)});
    }
    return Next::go_on;
  };
  return std::visit(base::overloaded{
                        [&](const in::Move&) { return pointer_or_key(); },
                        [&](const in::Down&) { return pointer_or_key(); },
                        [&](const in::Up&) { return pointer_or_key(); },
                        [&](const in::Scroll&) { return pointer_or_key(); },
                        [&](const in::Key&) { return pointer_or_key(); },
                        [&](const in::Keyframe&) {
                          displays_.keyframe();
                          return Next::go_on;
                        },
                        [&](const in::Quality& m) {
                          displays_.quality(m.relay);
                          return Next::go_on;
                        },
                        [&](const in::Picture& m) {
                          displays_.picture(m.level);
                          return Next::go_on;
                        },
                        [&](const in::Clipboard& m) {
                          if (control_) clipboard_.clipboard_text(m.text);
                          return Next::go_on;
                        },
                        [&](const in::ClipImage& m) {
                          if (control_) clipboard_.clip_image(m);
                          return Next::go_on;
                        },
                        [&](const in::Chat& m) {
                          auto text = trim(m.text);
                          if (!text.empty() && text.size() <= kMaxChat)
                            session_->emit(host_event::Chat{std::string(text)});
                          return Next::go_on;
                        },
                        [&](const in::Display& m) { return switched(displays_.display(m.id)); },
                        [&](const in::File& m) {
                          files_.file(m);
                          return Next::go_on;
                        },
                        [&](const in::Chunk& m) {
                          files_.chunk(m);
                          return Next::go_on;
                        },
                        [&](const in::FileDone& m) {
                          files_.file_done(m.id);
                          return Next::go_on;
                        },
                        [&](const in::FileCancel& m) {
                          files_.file_cancel(m);
                          return Next::go_on;
                        },
                        // Without control the password is wiped as it goes.
                        [&](in::Restart& m) {
                          if (control_) session_->emit(host_event::Restart{std::move(m.password)});
                          return Next::go_on;
                        },
                    },
                    msg);
}

}  // namespace

std::string run(std::shared_ptr<Session> session, std::shared_ptr<remote::Channel> channel,
                std::shared_ptr<remote::VideoOut> video, StopFlag stop, bool control) {
  auto [video_tx, video_rx] = rt::bounded<VideoFrame>(kVideoQueue);
  Loop loop(std::move(session), std::move(channel), std::move(video), std::move(stop), control,
            std::move(video_tx));
  return loop.run(std::move(video_rx));
}

}  // namespace nivra::remote_host
