// Test support for the session engine: a data channel whose far end the test plays, an
// in-memory clipboard, and a session whose events are kept.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/clipboard.h"
#include "remote-host/lib.h"
#include "remote/peer.h"
#include "remote/tests/fake_webrtc.h"
#include "remote/video.h"
#include "rt/rt.h"
#include "rt/tests/in_task.h"

namespace nivra::remote_host::testing {

using nlohmann::json;

// A clipboard held in memory; every write moves the change count at once.
class MemoryClipboard final : public nivra::platform::Clipboard {
 public:
  std::optional<std::string> read_text() override {
    std::lock_guard g(mutex);
    return text;
  }
  std::optional<std::vector<uint8_t>> read_image() override {
    std::lock_guard g(mutex);
    return image;
  }
  void write_text(const std::string& t) override {
    std::lock_guard g(mutex);
    text = t;
    image.reset();
    ++count;
  }
  void write_image(const std::vector<uint8_t>& png, const std::string& t) override {
    std::lock_guard g(mutex);
    image = png;
    text = t.empty() ? std::nullopt : std::optional<std::string>(t);
    ++count;
  }
  int64_t change_count() override {
    std::lock_guard g(mutex);
    ++reads;
    return count;
  }
  // Waits until the session has read the count (taken its starting point), so that a copy
  // made afterwards counts as a change. False after `limit`.
  bool read_once(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      {
        std::lock_guard g(mutex);
        if (reads > 0) return true;
      }
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  // What another program on the desktop does when it copies.
  void copy(std::optional<std::string> t, std::optional<std::vector<uint8_t>> png) {
    std::lock_guard g(mutex);
    text = std::move(t);
    image = std::move(png);
    ++count;
  }

  std::mutex mutex;
  std::optional<std::string> text;
  std::optional<std::vector<uint8_t>> image;
  int64_t count = 1;
  int reads = 0;
};

// The events a session reported, in order.
class Events {
 public:
  Session::Callback callback() {
    return [this](HostEvent e) {
      {
        std::lock_guard g(mutex_);
        events_.push_back(std::move(e));
      }
      cv_.notify_all();
    };
  }
  // Waits until `pred` holds for the events so far (at most `limit`).
  bool wait(const std::function<bool(const std::vector<HostEvent>&)>& pred,
            std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::unique_lock g(mutex_);
    return cv_.wait_for(g, limit, [&] { return pred(events_); });
  }
  template <typename T>
  std::vector<const T*> of() {
    std::lock_guard g(mutex_);
    std::vector<const T*> out;
    for (const auto& e : events_)
      if (const auto* p = std::get_if<T>(&e)) out.push_back(p);
    return out;
  }
  size_t size() {
    std::lock_guard g(mutex_);
    return events_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<HostEvent> events_;  // never shrinks, so pointers from of() stay valid
};

// A real Channel over a data channel whose far end is the test.
struct FakePeer {
  FakePeer() {
    pc = std::make_shared<remote::fake::PeerConnection>();
    dc = std::make_shared<remote::fake::DataChannel>();
    auto [state_tx, state_rx] = rt::watch<remote::PeerState>(remote::PeerState::Connected);
    state = std::move(state_tx);
    dc->raise_open();  // kept by the double until the channel's reader is set
    auto opened = rt::testing::in_task([&, rx = std::move(state_rx)]() mutable {
      return remote::Channel::open(pc, dc, std::move(rx), std::chrono::seconds(5));
    });
    if (!opened)
      ADD_FAILURE() << "open: " << opened.error().to_string();
    else
      channel = std::move(*opened);
    track = std::make_shared<remote::fake::VideoTrack>(1234);
    track->set_payload_type(102);
    video = std::make_shared<remote::VideoOut>(track, 1234,
                                               remote::sdp::H264Choice{102, "42e01f", true});
  }

  // The viewer sends one message.
  void send(const json& msg) const { send_raw(msg.dump()); }
  void send_raw(const std::string& text) const {
    dc->raise_message(std::vector<uint8_t>(text.begin(), text.end()), true);
  }
  // The viewer's channel closes.
  void close() const { dc->raise_closed(); }

  // Everything sent to the viewer so far, read as JSON.
  std::vector<json> sent() const {
    std::lock_guard g(dc->mutex_);
    std::vector<json> out;
    for (const auto& m : dc->sent) out.push_back(json::parse(m.begin(), m.end(), nullptr, false));
    return out;
  }
  // The messages of kind `t` sent so far.
  std::vector<json> sent_of(const std::string& t) const {
    std::vector<json> out;
    for (auto& m : sent())
      if (m.is_object() && m.value("t", "") == t) out.push_back(m);
    return out;
  }
  // Waits until at least `n` messages of kind `t` were sent (at most `limit`).
  std::vector<json> wait_sent(const std::string& t, size_t n = 1,
                              std::chrono::milliseconds limit = std::chrono::seconds(5)) const {
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto got = sent_of(t);
      if (got.size() >= n || std::chrono::steady_clock::now() > end) return got;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  std::shared_ptr<remote::fake::PeerConnection> pc;
  std::shared_ptr<remote::fake::DataChannel> dc;
  rt::WatchSender<remote::PeerState> state;
  std::shared_ptr<remote::Channel> channel;
  std::shared_ptr<remote::fake::VideoTrack> track;
  std::shared_ptr<remote::VideoOut> video;
};

}  // namespace nivra::remote_host::testing
