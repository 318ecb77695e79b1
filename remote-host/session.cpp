// The session loop: start, the wait, the dispatch of the viewer's messages and the end.
#include <algorithm>
#include <chrono>
#include <map>
#include <utility>

#include "remote-host/clipboard.h"
#include "remote-host/lib.h"
#include "remote-proto/files.h"
#include "remote-proto/utf8.h"
#include "remote/peer.h"
#include "remote/video.h"
#include "rt/rt.h"
#include "screen/capture.h"
#include "screen/input.h"
#include "sync-proto/base64.h"

namespace remote_host {

namespace hm = remote_proto::host_msg;
namespace in = remote_proto::input;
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
  namespace u8 = remote_proto::utf8;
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
                                               rt::Sender<Bytes> video_queue, uint32_t bitrate) {
  EncodedCallback on_frame{std::move(video_queue), want_keyframe};
  auto stream = Stream::start(display, 1920, 1080, 30, bitrate, std::move(want_keyframe),
                              std::move(on_frame));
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
                                      const rt::Sender<Bytes>& video_queue) {
  slot.reset();  // the old capture and encoder stop before the new ones start
  auto opened = open_screen(display, want_keyframe, video_queue, bitrate);
  if (!opened) opened = open_screen(shown, want_keyframe, video_queue, bitrate);
  if (!opened) return nivra::fail(std::move(opened).error());
  slot.emplace(std::move(opened->stream));
  shown = opened->shown;
  return Unit{};
}

namespace {

constexpr const char* kViewOnly = "view only: the person at this computer did not allow control";

// One incoming file: the name the viewer offered and the file being written.
struct Receiving {
  std::string name;
  remote_proto::Incoming file;
};

// The state of one session loop.
class Loop {
 public:
  Loop(std::shared_ptr<Session> session, std::shared_ptr<remote::Channel> channel,
       std::shared_ptr<remote::VideoOut> video, StopFlag stop, bool control)
      : session_(std::move(session)),
        channel_(std::move(channel)),
        video_(std::move(video)),
        stop_(std::move(stop)),
        control_(control) {}

  std::string run();

 private:
  // What one dispatched message leaves behind.
  enum class Next { go_on, end };

  std::string end(std::string reason);
  Next dispatch(remote_proto::Input& msg);
  void set_quality();
  void clipboard_text(const std::string& text);
  void clip_image(const in::ClipImage& m);
  Next display(uint32_t id);
  Next follow_display();
  void file(const in::File& m);
  void chunk(const in::Chunk& m);
  void file_done(uint32_t id);
  void file_cancel(const in::FileCancel& m);
  void refuse(uint32_t id, const std::string& name, const std::string& text);

  std::shared_ptr<Session> session_;
  std::shared_ptr<remote::Channel> channel_;
  std::shared_ptr<remote::VideoOut> video_;
  StopFlag stop_;
  bool control_;

  KeyframeFlag want_keyframe_ = std::make_shared<std::atomic<bool>>(true);
  rt::Sender<Bytes> video_tx_;
  uint8_t level_ = 1;
  bool relay_ = false;
  std::vector<remote_proto::DisplayInfo> start_list_;
  std::optional<Stream> stream_;
  uint32_t shown_ = 0;
  std::shared_ptr<ChangeCount> last_change_;
  std::map<uint32_t, Receiving> incoming_;
  remote_proto::ClipImageIn clip_in_;
  std::optional<nivra::screen::Injector> injector_;
  std::vector<rt::Task<void>> tasks_;
  std::string end_reason_;  // why a failed display switch ends the loop
};

std::string Loop::run() {
  // Start.
  auto [video_tx, video_rx] = rt::bounded<Bytes>(kVideoQueue);
  video_tx_ = std::move(video_tx);

  if (auto list = capture::displays()) {
    for (const auto& d : *list)
      start_list_.push_back(
          {d.id, static_cast<uint32_t>(d.width), static_cast<uint32_t>(d.height)});
  }
  std::optional<uint32_t> first;
  if (!start_list_.empty()) first = start_list_.front().id;
  auto opened = open_screen(first, want_keyframe_, video_tx_, bitrate(level_, relay_));
  if (!opened) return std::move(opened).error();
  stream_.emplace(std::move(opened->stream));
  shown_ = opened->shown;

  send_msg(*channel_, hm::Hello{"linux"});
  send_msg(*channel_, hm::Mode{control_});
  send_msg(*channel_, hm::Screen{static_cast<uint32_t>(stream_->width),
                                 static_cast<uint32_t>(stream_->height)});
  send_msg(*channel_, hm::Displays{start_list_, shown_});

  tasks_.push_back(rt::spawn([rx = std::move(video_rx), stop = stop_, video = video_]() mutable {
    video_pump(std::move(rx), std::move(stop), std::move(video));
  }));
  tasks_.push_back(rt::spawn([stop = stop_] { keep_awake(stop); }));

  last_change_ = std::make_shared<ChangeCount>();
  last_change_->store(clipboard::mac::change_count());
  if (control_) {
    tasks_.push_back(rt::spawn([stop = stop_, last = last_change_, channel = channel_] {
      clipboard_watch(stop, last, channel);
    }));
  }

  injector_.emplace(shown_);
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
      if (follow_display() == Next::end) return end(std::move(end_reason_));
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
      return end(std::move(end_reason_));
    }
  }
}

std::string Loop::end(std::string reason) {
  stop_->store(true, std::memory_order_release);
  for (auto& [id, entry] : incoming_) std::move(entry.file).cancel();
  incoming_.clear();
  stream_.reset();
  for (auto& t : tasks_) t.abort();
  for (auto& t : tasks_) (void)t.join();
  tasks_.clear();
  return reason;
}

// Builds one visitor out of several lambdas.
template <typename... F>
struct overloaded : F... {
  using F::operator()...;
};

Loop::Next Loop::dispatch(remote_proto::Input& msg) {
  // Pointer and keys, by the injector of the shown display.
  auto pointer_or_key = [&] {
    if (control_) injector_->apply(msg);
    return Next::go_on;
  };
  return std::visit(overloaded{
                        [&](const in::Move&) { return pointer_or_key(); },
                        [&](const in::Down&) { return pointer_or_key(); },
                        [&](const in::Up&) { return pointer_or_key(); },
                        [&](const in::Scroll&) { return pointer_or_key(); },
                        [&](const in::Key&) { return pointer_or_key(); },
                        [this](const in::Keyframe&) {
                          want_keyframe_->store(true, std::memory_order_release);
                          return Next::go_on;
                        },
                        [this](const in::Quality& m) {
                          relay_ = m.relay;
                          set_quality();
                          return Next::go_on;
                        },
                        [this](const in::Picture& m) {
                          level_ = std::min<uint8_t>(m.level, 2);
                          set_quality();
                          return Next::go_on;
                        },
                        [this](const in::Clipboard& m) {
                          if (control_) clipboard_text(m.text);
                          return Next::go_on;
                        },
                        [this](const in::ClipImage& m) {
                          if (control_) clip_image(m);
                          return Next::go_on;
                        },
                        [this](const in::Chat& m) {
                          auto text = trim(m.text);
                          if (!text.empty() && text.size() <= kMaxChat)
                            session_->emit(host_event::Chat{std::string(text)});
                          return Next::go_on;
                        },
                        [this](const in::Display& m) { return display(m.id); },
                        [this](const in::File& m) {
                          file(m);
                          return Next::go_on;
                        },
                        [this](const in::Chunk& m) {
                          chunk(m);
                          return Next::go_on;
                        },
                        [this](const in::FileDone& m) {
                          file_done(m.id);
                          return Next::go_on;
                        },
                        [this](const in::FileCancel& m) {
                          file_cancel(m);
                          return Next::go_on;
                        },
                        // Without control the password is wiped as it goes.
                        [this](in::Restart& m) {
                          if (control_) session_->emit(host_event::Restart{std::move(m.password)});
                          return Next::go_on;
                        },
                    },
                    msg);
}

void Loop::set_quality() {
  if (stream_) (void)stream_->set_bitrate(bitrate(level_, relay_));
  want_keyframe_->store(true, std::memory_order_release);
}

void Loop::clipboard_text(const std::string& text) {
  if (text.size() > kMaxClipText) return;
  clipboard::mac::write(text);
  last_change_->store(clipboard::mac::change_count());
}

void Loop::clip_image(const in::ClipImage& m) {
  auto image = clip_in_.push(m.data, m.last);
  if (!image) return;
  // A text that is too long stays behind; the image goes alone.
  clipboard::mac::write_image(*image, m.text.size() <= kMaxClipText
                                          ? std::optional<std::string>(m.text)
                                          : std::optional<std::string>());
  last_change_->store(clipboard::mac::change_count());
}

Loop::Next Loop::display(uint32_t id) {
  if (id == shown_) return Next::go_on;
  if (std::none_of(start_list_.begin(), start_list_.end(),
                   [id](const remote_proto::DisplayInfo& d) { return d.id == id; }))
    return Next::go_on;
  auto switched = show(stream_, shown_, id, bitrate(level_, relay_), want_keyframe_, video_tx_);
  if (!switched) {
    stop_->store(true, std::memory_order_release);
    // The goodbye is the last message: the application's own goodbye that follows is not sent.
    std::string bye = remote_proto::write_host_msg(hm::Bye{switched.error()});
    (void)channel_->send_last(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bye.data()), bye.size()));
    end_reason_ = std::move(switched).error();
    return Next::end;
  }
  injector_.reset();  // held buttons belong to the display that was shown
  injector_.emplace(shown_);
  send_msg(*channel_, hm::Screen{static_cast<uint32_t>(stream_->width),
                                 static_cast<uint32_t>(stream_->height)});
  send_msg(*channel_, hm::Displays{start_list_, shown_});
  return Next::go_on;
}

// The shown display moved, changed its size or went away, and its capture ended: the stream
// starts again on the display's new geometry, or on the first display when it is gone, and
// the viewer hears of the picture and the displays as after a switch.
Loop::Next Loop::follow_display() {
  const auto ended = stream_ ? stream_->ended() : capture::Ended::no;
  if (ended == capture::Ended::no) return Next::go_on;
  stream_.reset();
  std::optional<uint32_t> wanted;
  if (ended == capture::Ended::display_changed) wanted = shown_;
  auto opened = open_screen(wanted, want_keyframe_, video_tx_, bitrate(level_, relay_));
  if (!opened && wanted) {
    opened = open_screen(std::nullopt, want_keyframe_, video_tx_, bitrate(level_, relay_));
  }
  if (!opened) {
    std::string reason = ended == capture::Ended::display_gone
                             ? std::string("that display is not there any more")
                             : std::move(opened).error();
    stop_->store(true, std::memory_order_release);
    send_msg(*channel_, hm::Bye{reason});
    end_reason_ = std::move(reason);
    return Next::end;
  }
  stream_.emplace(std::move(opened->stream));
  shown_ = opened->shown;
  if (auto list = capture::displays()) {
    start_list_.clear();
    for (const auto& d : *list)
      start_list_.push_back(
          {d.id, static_cast<uint32_t>(d.width), static_cast<uint32_t>(d.height)});
  }
  injector_.reset();  // held buttons belong to the old geometry
  injector_.emplace(shown_);
  send_msg(*channel_, hm::Screen{static_cast<uint32_t>(stream_->width),
                                 static_cast<uint32_t>(stream_->height)});
  send_msg(*channel_, hm::Displays{start_list_, shown_});
  return Next::go_on;
}

void Loop::refuse(uint32_t id, const std::string& name, const std::string& text) {
  send_msg(*channel_, hm::FileCancel{id, text});
  session_->emit(host_event::FileFailed{name, text});
}

void Loop::file(const in::File& m) {
  if (!control_) return refuse(m.id, m.name, kViewOnly);
  // An offer under an id already in use replaces that transfer whatever becomes of the offer:
  // the old part file goes first, so a refusal below is the last word under that id and the
  // replaced transfer does not count against the limit.
  if (auto old = incoming_.find(m.id); old != incoming_.end()) {
    std::move(old->second.file).cancel();
    incoming_.erase(old);
  }
  if ((m.id & kOutgoingIds) != 0 || incoming_.size() >= kMaxIncoming)
    return refuse(m.id, m.name, "too many files at once");
  auto folder = remote_proto::downloads();
  if (!folder) return refuse(m.id, m.name, "no Downloads folder");
  auto started = remote_proto::Incoming::start(*folder, m.name, m.size);
  if (!started) return refuse(m.id, m.name, started.error());
  incoming_.emplace(m.id, Receiving{m.name, std::move(*started)});
}

void Loop::chunk(const in::Chunk& m) {
  auto bytes = sync_proto::unb64(m.data);
  auto it = incoming_.find(m.id);
  if (it == incoming_.end()) return;
  std::string error;
  if (!bytes) {
    error = "a damaged piece";
  } else if (auto w = it->second.file.write(*bytes); !w) {
    error = std::move(w).error();
  } else {
    return;
  }
  Receiving entry = std::move(it->second);
  incoming_.erase(it);
  std::move(entry.file).cancel();
  refuse(m.id, entry.name, error);
}

void Loop::file_done(uint32_t id) {
  auto it = incoming_.find(id);
  if (it == incoming_.end()) return;
  Receiving entry = std::move(it->second);
  incoming_.erase(it);
  auto done = std::move(entry.file).finish();
  if (!done) return refuse(id, entry.name, done.error());
  std::string saved = entry.name;
  auto file_name = done->filename().u8string();
  std::string as_text(file_name.begin(), file_name.end());
  bool valid = !as_text.empty();
  for (std::string_view rest = as_text; valid && !rest.empty();) {
    auto d = remote_proto::utf8::decode(rest);
    if (d.length == 0)
      valid = false;
    else
      rest.remove_prefix(d.length);
  }
  if (valid) saved = as_text;
  send_msg(*channel_, hm::FileSaved{id, saved});
  session_->emit(host_event::FileSaved{saved, *done});
}

void Loop::file_cancel(const in::FileCancel& m) {
  auto it = incoming_.find(m.id);
  if (it != incoming_.end()) {
    Receiving entry = std::move(it->second);
    incoming_.erase(it);
    std::move(entry.file).cancel();
    session_->emit(host_event::FileFailed{
        entry.name, m.reason.empty() ? std::string("stopped by the sender") : m.reason});
  } else if ((m.id & kOutgoingIds) != 0) {
    session_->cancel_sent(m.id);
  }
}

}  // namespace

std::string run(std::shared_ptr<Session> session, std::shared_ptr<remote::Channel> channel,
                std::shared_ptr<remote::VideoOut> video, StopFlag stop, bool control) {
  Loop loop(std::move(session), std::move(channel), std::move(video), std::move(stop), control);
  return loop.run();
}

}  // namespace remote_host
