// A data channel that the viewer opened, on webrtcbin: its events handed to one sink in
// order (kept until a sink is set), and the whole bytes of its text messages. Internal to
// platform/gst.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/gst/support.h"

namespace nivra::platform::webrtc::gst {

// ---- data channel ------------------------------------------------------------------------

// The whole bytes of the text messages that arrive, per SCTP stream. webrtcbin hands a text
// message on as a C string, which ends at the message's first NUL byte; the bytes are taken
// here as the SCTP decoder passes them on, and the channel's text event takes them back in
// the same order.
class TextStash {
 public:
  // The payload protocol ids of text: a string, and the empty string.
  static constexpr guint32 kText = 51;
  static constexpr guint32 kEmptyText = 56;
  // A stream whose messages nobody takes (no channel was announced for it) keeps no more.
  static constexpr std::size_t kMostKept = 4096;

  void push(int stream, std::vector<std::uint8_t> bytes) {
    std::lock_guard lock(mu_);
    auto& q = streams_[stream];
    if (q.size() < kMostKept) q.push_back(std::move(bytes));
  }

  // The next text message of the stream when it begins with `cut`, webrtcbin's copy of it.
  std::optional<std::vector<std::uint8_t>> take(int stream, std::string_view cut) {
    std::lock_guard lock(mu_);
    auto it = streams_.find(stream);
    if (it == streams_.end()) return std::nullopt;
    auto& q = it->second;
    // In step, the front is this message; one that webrtcbin never handed on is passed over.
    while (!q.empty()) {
      auto front = std::move(q.front());
      q.pop_front();
      if (front.size() >= cut.size() &&
          std::equal(cut.begin(), cut.end(), front.begin(),
                     [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; })) {
        return front;
      }
    }
    return std::nullopt;
  }

 private:
  std::mutex mu_;
  std::map<int, std::deque<std::vector<std::uint8_t>>> streams_;
};

class GstDataChannel final : public DataChannel,
                             public std::enable_shared_from_this<GstDataChannel> {
 public:
  GstDataChannel(GstWebRTCDataChannel* ch, std::shared_ptr<TextStash> texts)
      : channel_(GPtr<GstWebRTCDataChannel>(GST_WEBRTC_DATA_CHANNEL(g_object_ref(ch)))),
        texts_(std::move(texts)) {
    gint id = -1;
    g_object_get(channel_.get(), "id", &id, nullptr);
    stream_ = id;
  }

  ~GstDataChannel() override {
    for (gulong id : handlers_) g_signal_handler_disconnect(channel_.get(), id);
    if (close_timer_ != nullptr) {
      gst_clock_id_unschedule(close_timer_);
      gst_clock_id_unref(close_timer_);
    }
  }

  int stream() const { return stream_; }
  // The stack's own channel, for test-support code.
  GstWebRTCDataChannel* stack_channel() const { return channel_.get(); }

  void connect() {
    auto self = shared_from_this();
    handlers_.push_back(connect_weak(channel_.get(), "on-open",
                                     G_CALLBACK(+[](GstWebRTCDataChannel*, gpointer d) {
                                       if (auto s = lock_weak<GstDataChannel>(d)) s->report_open();
                                     }),
                                     self));
    handlers_.push_back(connect_weak(channel_.get(), "on-close",
                                     G_CALLBACK(+[](GstWebRTCDataChannel*, gpointer d) {
                                       if (auto s = lock_weak<GstDataChannel>(d))
                                         s->report_closed();
                                     }),
                                     self));
    handlers_.push_back(connect_weak(
        channel_.get(), "on-error", G_CALLBACK(+[](GstWebRTCDataChannel*, GError* err, gpointer d) {
          if (auto s = lock_weak<GstDataChannel>(d))
            s->deliver(Error{err != nullptr ? err->message : "error"});
        }),
        self));
    handlers_.push_back(connect_weak(
        channel_.get(), "on-message-data",
        G_CALLBACK(+[](GstWebRTCDataChannel*, GBytes* bytes, gpointer d) {
          auto s = lock_weak<GstDataChannel>(d);
          if (!s) return;
          Message m;
          m.text = false;
          if (bytes != nullptr) {
            gsize size = 0;
            const auto* p = static_cast<const std::uint8_t*>(g_bytes_get_data(bytes, &size));
            if (p != nullptr) m.data.assign(p, p + size);
          }
          s->deliver(std::move(m));
        }),
        self));
    handlers_.push_back(connect_weak(
        channel_.get(), "on-message-string",
        G_CALLBACK(+[](GstWebRTCDataChannel*, const gchar* str, gpointer d) {
          auto s = lock_weak<GstDataChannel>(d);
          if (!s) return;
          Message m;
          m.text = true;
          std::string_view cut = str != nullptr ? std::string_view(str) : std::string_view();
          if (auto whole = s->texts_ ? s->texts_->take(s->stream_, cut) : std::nullopt) {
            m.data = std::move(*whole);
          } else {
            m.data.assign(cut.begin(), cut.end());
          }
          s->deliver(std::move(m));
        }),
        self));
    handlers_.push_back(connect_weak(channel_.get(), "on-buffered-amount-low",
                                     G_CALLBACK(+[](GstWebRTCDataChannel*, gpointer d) {
                                       if (auto s = lock_weak<GstDataChannel>(d)) s->deliver(Low{});
                                     }),
                                     self));
    // The channel may have opened before the handlers were in place.
    GstWebRTCDataChannelState state{};
    g_object_get(channel_.get(), "ready-state", &state, nullptr);
    if (state == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) report_open();
    if (state == GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED) report_closed();
  }

  std::string label() const override {
    gchar* label = nullptr;
    g_object_get(channel_.get(), "label", &label, nullptr);
    return take_text(label);
  }

  void set_events(std::shared_ptr<DataChannelEvents> events) override {
    std::lock_guard lock(mu_);
    sink_ = std::move(events);
    dropping_ = !sink_;
    if (!sink_) {
      pending_.clear();
      return;
    }
    while (!pending_.empty()) {
      auto e = std::move(pending_.front());
      pending_.pop_front();
      dispatch(*sink_, std::move(e));
    }
  }

  Result<Unit> send(std::span<const std::uint8_t> data) override {
    GBytes* bytes = g_bytes_new(data.data(), data.size());
    GError* raw = nullptr;
    gboolean ok = gst_webrtc_data_channel_send_data_full(channel_.get(), bytes, &raw);
    g_bytes_unref(bytes);
    ErrorPtr err(raw);
    if (ok == FALSE)
      return fail(std::string(err ? err->message : "the data channel refused the message"));
    return Unit{};
  }

  Result<Unit> send_text(const std::string& text) override {
    GError* raw = nullptr;
    gboolean ok = gst_webrtc_data_channel_send_string_full(channel_.get(), text.c_str(), &raw);
    ErrorPtr err(raw);
    if (ok == FALSE)
      return fail(std::string(err ? err->message : "the data channel refused the message"));
    return Unit{};
  }

  Result<std::uint64_t> buffered_amount() const override {
    guint64 amount = 0;
    g_object_get(channel_.get(), "buffered-amount", &amount, nullptr);
    return static_cast<std::uint64_t>(amount);
  }

  // The stack ignores a close before the channel has opened: that close is made as it opens.
  // Takes no lock that is held while events are handed on, so a sink may close the channel
  // from inside an event.
  void close() override {
    {
      std::lock_guard lock(close_mu_);
      close_asked_ = true;
    }
    make_close();
  }

  // The viewer has reset its side of the channel's stream.
  void on_peer_reset() {
    bool closing = false;
    {
      std::lock_guard lock(close_mu_);
      peer_reset_ = true;
      closing = close_made_;
    }
    if (closing) watch_close();
  }

  // The peer connection is gone: the channel's events end here.
  void report_closed() {
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
    }
    deliver(Closed{});
  }

 private:
  struct Open {};
  struct Closed {};
  struct Low {};
  struct Error {
    std::string text;
  };
  struct Message {
    std::vector<std::uint8_t> data;
    bool text = false;
  };
  using Event = std::variant<Open, Closed, Low, Error, Message>;

  void report_open() {
    {
      std::lock_guard lock(mu_);
      if (opened_ || closed_) return;
      opened_ = true;
    }
    deliver(Open{});
    {
      std::lock_guard lock(close_mu_);
      can_close_ = true;
    }
    make_close();
  }

  // Closes the channel in the stack once it was asked for and the channel has opened.
  void make_close() {
    bool watch = false;
    {
      std::lock_guard lock(close_mu_);
      if (!close_asked_ || !can_close_ || close_made_) return;
      close_made_ = true;
      watch = peer_reset_;
    }
    gst_webrtc_data_channel_close(channel_.get());
    if (watch) watch_close();
  }

  // Both sides have reset the channel's stream: the channel is closed. The stack says so in
  // its own order (after the messages it still holds); should it not within
  // kCloseReportLimit, the channel says so itself.
  void watch_close() {
    GstClock* clock = gst_system_clock_obtain();
    const auto limit = static_cast<GstClockTime>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(kCloseReportLimit).count());
    GstClockID id = gst_clock_new_single_shot_id(clock, gst_clock_get_time(clock) + limit);
    gst_object_unref(clock);
    {
      std::lock_guard lock(close_mu_);
      if (close_timer_ != nullptr) {
        gst_clock_id_unref(id);
        return;
      }
      close_timer_ = id;
    }
    gst_clock_id_wait_async(
        id,
        [](GstClock*, GstClockTime, GstClockID, gpointer data) -> gboolean {
          if (auto s = taken_over<std::weak_ptr<GstDataChannel>>(data)->lock()) s->report_closed();
          return TRUE;
        },
        handed_over(new std::weak_ptr<GstDataChannel>(weak_from_this())),
        [](gpointer data) { delete taken_over<std::weak_ptr<GstDataChannel>>(data); });
  }

  // Hands one event to the sink, or keeps it until a sink is set. Holding the lock keeps
  // the order of events from different threads.
  void deliver(Event e) {
    std::lock_guard lock(mu_);
    if (!sink_) {
      if (!dropping_) pending_.push_back(std::move(e));
      return;
    }
    dispatch(*sink_, std::move(e));
  }

  static void dispatch(DataChannelEvents& sink, Event e) {
    if (std::holds_alternative<Open>(e)) {
      sink.on_open();
    } else if (std::holds_alternative<Closed>(e)) {
      sink.on_closed();
    } else if (std::holds_alternative<Low>(e)) {
      sink.on_buffered_amount_low();
    } else if (auto* err = std::get_if<Error>(&e)) {
      sink.on_error(std::move(err->text));
    } else if (auto* m = std::get_if<Message>(&e)) {
      sink.on_message(std::move(m->data), m->text);
    }
  }

  GPtr<GstWebRTCDataChannel> channel_;
  std::shared_ptr<TextStash> texts_;
  int stream_ = -1;
  std::vector<gulong> handlers_;
  mutable std::mutex mu_;  // guards sink_, pending_, the flags; held while dispatching
  std::shared_ptr<DataChannelEvents> sink_;
  std::deque<Event> pending_;
  bool opened_ = false;
  bool closed_ = false;
  std::mutex close_mu_;       // guards the close's flags and timer; never held while dispatching
  bool close_asked_ = false;  // close() was called
  bool can_close_ = false;    // the channel has opened
  bool close_made_ = false;   // the stack was asked to close
  bool peer_reset_ = false;   // the viewer reset its side of the stream
  GstClockID close_timer_ = nullptr;
  bool dropping_ = false;  // a null sink was set: later events are dropped, not kept
};

}  // namespace nivra::platform::webrtc::gst
