// A test double of the WebRTC layer (platform/webrtc.h): a peer connection, data channel and
// video track whose events the test raises from its own threads, for the failure paths that
// a real browser cannot produce on demand.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/webrtc.h"

namespace nivra::remote::fake {

namespace webrtc = nivra::platform::webrtc;

// The order of calls across the doubles.
class CallLog {
 public:
  void add(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

// A data channel: the test raises open, message and close; the sink may be set later (the
// events are kept until then, as the real layer does).
class DataChannel final : public webrtc::DataChannel {
 public:
  std::string label() const override { return "control"; }

  void set_events(std::shared_ptr<webrtc::DataChannelEvents> events) override {
    std::deque<Event> kept;
    {
      std::lock_guard lock(mutex_);
      sink_ = std::move(events);
      kept.swap(kept_);
    }
    std::lock_guard order(deliver_mutex_);
    for (auto& e : kept) deliver(e);
  }

  webrtc::Result<nivra::Unit> send(std::span<const uint8_t> data) override {
    std::lock_guard lock(mutex_);
    if (refuse_sends) return nivra::fail(std::string("the channel is closed"));
    sent.emplace_back(data.begin(), data.end());
    return nivra::Unit{};
  }
  // Text messages are kept apart: nothing of this side should ever send one.
  webrtc::Result<nivra::Unit> send_text(const std::string& text) override {
    std::lock_guard lock(mutex_);
    if (refuse_sends) return nivra::fail(std::string("the channel is closed"));
    sent_text.push_back(text);
    return nivra::Unit{};
  }
  // Each question takes `drain_per_ask` bytes off the buffer, as the stack sending them.
  webrtc::Result<uint64_t> buffered_amount() const override {
    std::lock_guard lock(mutex_);
    if (buffered < 0) return nivra::fail(std::string("no such channel"));
    auto now = buffered;
    buffered = std::max<int64_t>(0, buffered - drain_per_ask);
    return static_cast<uint64_t>(now);
  }
  // Closing answers with the close event at once unless `silent_close`.
  void close() override {
    closes.fetch_add(1);
    if (log) log->add("dc.close buffered=" + std::to_string(buffered_now()));
    if (!silent_close) raise_closed();
  }
  int64_t buffered_now() const {
    std::lock_guard lock(mutex_);
    return buffered;
  }

  void raise_open() { raise(Event{Event::Open, {}, false}); }
  void raise_message(std::vector<uint8_t> data, bool text) {
    raise(Event{Event::Message, std::move(data), text});
  }
  void raise_closed() {
    bool first = !closed_.exchange(true);
    if (first) raise(Event{Event::Closed, {}, false});
  }
  // The sink currently set (for checking what it holds).
  std::shared_ptr<webrtc::DataChannelEvents> sink() const {
    std::lock_guard lock(mutex_);
    return sink_;
  }

  mutable std::mutex mutex_;
  std::vector<std::vector<uint8_t>> sent;
  std::vector<std::string> sent_text;
  bool refuse_sends = false;
  mutable int64_t buffered = 0;  // negative: the stack cannot tell
  int64_t drain_per_ask = 0;
  bool silent_close = false;
  std::atomic<int> closes{0};
  std::shared_ptr<CallLog> log;  // when set, close() is recorded there

 private:
  struct Event {
    enum Kind { Open, Message, Closed } kind;
    std::vector<uint8_t> data;
    bool text;
  };
  void raise(Event e) {
    std::shared_ptr<webrtc::DataChannelEvents> sink;
    {
      std::lock_guard lock(mutex_);
      if (!sink_) {
        kept_.push_back(std::move(e));
        return;
      }
      sink = sink_;
    }
    std::lock_guard order(deliver_mutex_);  // one event at a time, as the real layer does
    deliver(e, sink);
  }
  void deliver(Event& e, std::shared_ptr<webrtc::DataChannelEvents> sink = nullptr) {
    if (!sink) {
      std::lock_guard lock(mutex_);
      sink = sink_;
    }
    if (!sink) return;
    switch (e.kind) {
      case Event::Open:
        sink->on_open();
        break;
      case Event::Message:
        sink->on_message(std::move(e.data), e.text);
        break;
      case Event::Closed:
        sink->on_closed();
        break;
    }
  }

  std::mutex deliver_mutex_;
  std::shared_ptr<webrtc::DataChannelEvents> sink_;
  std::deque<Event> kept_;
  std::atomic<bool> closed_{false};
};

// A video track: the negotiated payload type is set by the test; writes are counted, and
// `hold` lets a write wait inside the stack so that overlapping writes would show.
class VideoTrack final : public webrtc::VideoTrack {
 public:
  explicit VideoTrack(uint32_t ssrc) : ssrc_(ssrc) {}

  std::optional<uint8_t> payload_type() const override {
    asked.fetch_add(1);
    std::lock_guard lock(mutex_);
    return payload_type_;
  }
  uint32_t ssrc() const override { return ssrc_; }
  webrtc::Result<nivra::Unit> write(std::span<const uint8_t> access_unit,
                                    std::chrono::steady_clock::time_point timestamp,
                                    std::chrono::nanoseconds duration) override {
    int now_in = inside.fetch_add(1) + 1;
    int seen = most_inside.load();
    while (now_in > seen && !most_inside.compare_exchange_weak(seen, now_in)) {
    }
    if (hold.count() > 0) std::this_thread::sleep_for(hold);
    {
      std::lock_guard lock(mutex_);
      if (!payload_type_) {
        inside.fetch_sub(1);
        return nivra::fail(std::string("the viewer accepted no H.264"));
      }
      written.emplace_back(access_unit.begin(), access_unit.end());
      stamps.push_back(timestamp);
      durations.push_back(duration);
    }
    inside.fetch_sub(1);
    return nivra::Unit{};
  }

  void on_keyframe_request(std::function<void()>) override {}

  void set_payload_type(std::optional<uint8_t> pt) {
    std::lock_guard lock(mutex_);
    payload_type_ = pt;
  }

  mutable std::atomic<int> asked{0};
  std::atomic<int> inside{0};
  std::atomic<int> most_inside{0};
  std::chrono::milliseconds hold{0};
  mutable std::mutex mutex_;
  std::vector<std::vector<uint8_t>> written;
  std::vector<std::chrono::steady_clock::time_point> stamps;
  std::vector<std::chrono::nanoseconds> durations;

 private:
  uint32_t ssrc_;
  std::optional<uint8_t> payload_type_;
};

// A peer connection whose state the test sets; close() is counted and reports closed.
class PeerConnection final : public webrtc::PeerConnection {
 public:
  webrtc::Result<nivra::Unit> set_remote_description(const webrtc::SessionDescription& d) override {
    std::lock_guard lock(mutex_);
    remote = d;
    return nivra::Unit{};
  }
  std::optional<webrtc::SessionDescription> remote_description() const override {
    std::lock_guard lock(mutex_);
    return remote;
  }
  webrtc::Result<std::shared_ptr<webrtc::VideoTrack>> add_h264_track(
      const webrtc::VideoTrackOptions& options) override {
    std::lock_guard lock(mutex_);
    track_options.push_back(options);
    last_track = std::make_shared<VideoTrack>(options.ssrc);
    return std::shared_ptr<webrtc::VideoTrack>(last_track);
  }
  webrtc::Result<webrtc::SessionDescription> create_answer() override {
    return webrtc::SessionDescription{"answer", "v=0\r\n"};
  }
  webrtc::Result<nivra::Unit> set_local_description(const webrtc::SessionDescription&) override {
    return nivra::Unit{};
  }
  bool wait_gathering_complete(std::chrono::milliseconds) override { return true; }
  std::optional<webrtc::SessionDescription> local_description() const override {
    std::lock_guard lock(mutex_);
    return local;
  }
  webrtc::PeerState state() const override { return state_.load(); }
  void close() override {
    closes.fetch_add(1);
    if (log) log->add("pc.close");
    state_.store(webrtc::PeerState::Closed);
  }

  std::atomic<int> closes{0};
  std::shared_ptr<CallLog> log;  // when set, close() is recorded there
  mutable std::mutex mutex_;
  std::optional<webrtc::SessionDescription> local;  // what local_description gives
  std::optional<webrtc::SessionDescription> remote;
  std::vector<webrtc::VideoTrackOptions> track_options;
  std::shared_ptr<VideoTrack> last_track;

 private:
  std::atomic<webrtc::PeerState> state_{webrtc::PeerState::New};
};

}  // namespace nivra::remote::fake
