#include "remote/peer.h"

#include <cstdint>
#include <exception>
#include <mutex>
#include <nlohmann/json.hpp>
#include <utility>

#include "remote/sdp.h"
#include "remote/video.h"

namespace nivra::remote {

namespace {

using nivra::fail;
using nivra::Unit;

// A wait that ended because the running task was aborted; its result is dropped anyway.
Error wait_failed(rt::WaitError e) { return chan(std::string(rt::to_string(e))); }

bool is_failure(PeerState s) { return s == PeerState::Failed || s == PeerState::Closed; }

// The data channel's events sink: the reader of the channel.
class Reader final : public webrtc::DataChannelEvents {
 public:
  Reader(rt::Sender<Unit> opened, rt::Sender<Bytes> messages, rt::WatchSender<Unit> running)
      : opened_(std::move(opened)),
        messages_(std::move(messages)),
        running_tx_(std::move(running)) {}

  void on_open() override {
    std::lock_guard lock(mutex_);
    if (!running_) return;
    (void)opened_.try_push(Unit{});  // a reader that nobody waits for any more goes on
  }

  void on_message(std::vector<uint8_t> data, bool /*text*/) override {
    std::lock_guard lock(mutex_);
    if (!running_) return;
    // Text and binary alike: the bytes, already in a vector of their own.
    if (!messages_.try_push(std::move(data))) stop();
  }

  void on_closed() override {
    std::lock_guard lock(mutex_);
    if (running_) stop();
  }

 private:
  // Gives up both senders, so that Channel::recv reports the end once the queued messages
  // have been taken. Called under the lock.
  void stop() {
    running_ = false;
    opened_.reset();
    messages_.reset();
    running_tx_.reset();
  }

  std::mutex mutex_;  // the stack's threads and the destruction of the sink
  bool running_ = true;
  rt::Sender<Unit> opened_;
  rt::Sender<Bytes> messages_;
  rt::WatchSender<Unit> running_tx_;  // given up when the reader stops
};

// Starts the reader; the receiver tells when it has stopped (it reports closed then).
rt::WatchReceiver<Unit> start_reader(webrtc::DataChannel& dc, rt::Sender<Unit> opened,
                                     rt::Sender<Bytes> messages) {
  auto [running_tx, running_rx] = rt::watch<Unit>(Unit{});
  dc.set_events(
      std::make_shared<Reader>(std::move(opened), std::move(messages), std::move(running_tx)));
  return std::move(running_rx);
}

}  // namespace

Error chan(std::string_view text) { return Error::channel(std::string(text)); }

PeerOptions PeerOptions::default_() {
  PeerOptions o;
  o.ice_servers.push_back(IceServer{{std::string(kDefaultStun)}, "", ""});
  o.bind.emplace_back("0.0.0.0:0");
  o.timeout = std::chrono::seconds(20);
  return o;
}

// ---- Events ----

void Events::on_gathering_state(webrtc::GatheringState state) {
  if (state != webrtc::GatheringState::Complete) return;
  if (gathered_.receiver_count() > 0) gathered_.set(true);
}

void Events::on_connection_state(PeerState state) {
  if (state_.receiver_count() > 0) state_.set(state);
}

void Events::on_data_channel(std::shared_ptr<webrtc::DataChannel> channel) {
  // When nobody takes channels any more, the channel goes at once (with the failed push).
  (void)data_channels_.try_push(std::move(channel));
}

// ---- answer ----

nivra::Result<Answered, Error> answer_offer(PeerOptions options, std::string_view offer) {
  // 1. The event handler's watched values and queues.
  auto [gathered_tx, gathered_rx] = rt::watch<bool>(false);
  auto [state_tx, state_rx] = rt::watch<PeerState>(PeerState::New);
  auto [channels_tx, channels_rx] = rt::unbounded<std::shared_ptr<webrtc::DataChannel>>();

  // 2. The connection's machinery reports to tasks of the running runtime.
  if (!rt::this_task::stop_token().stop_possible()) return fail(chan("no async runtime"));

  // 3. The connection, with the one H.264 codec of the media engine.
  auto engine = video::media_engine();
  if (!engine) return fail(engine.error());
  webrtc::PeerConfig config;
  for (const auto& s : options.ice_servers)
    config.ice_servers.push_back(webrtc::IceServer{s.urls, s.username, s.credential});
  config.bind = options.bind;
  auto events =
      std::make_shared<Events>(std::move(gathered_tx), std::move(state_tx), std::move(channels_tx));
  auto made = webrtc::create_peer_connection(config, std::move(events));
  if (!made) return fail(chan(made.error().text));
  std::shared_ptr<webrtc::PeerConnection> pc = std::move(*made);

  // 4. The viewer's session description.
  webrtc::SessionDescription remote;
  try {
    auto j = nlohmann::json::parse(offer);
    remote.type = j.at("type").get<std::string>();
    remote.sdp = j.at("sdp").get<std::string>();
  } catch (const std::exception& e) {
    return fail(chan(e.what()));
  }

  // 5. to 8.
  if (auto r = pc->set_remote_description(remote); !r) return fail(chan(r.error().text));
  auto video = VideoOut::attach(*pc);
  if (!video) return fail(video.error());
  auto answer = pc->create_answer();
  if (!answer) return fail(chan(answer.error().text));
  answer->sdp =
      sdp::finish_answer(answer->sdp, (*video)->ssrc(), VideoOut::kStreamId, VideoOut::kTrackId,
                         (*video)->codec(), (*video)->playout_delay());
  if (auto r = pc->set_local_description(*answer); !r) return fail(chan(r.error().text));

  // 9. The answer with the candidates gathered within the limit.
  auto text = complete_description(*pc, std::move(gathered_rx), options.timeout);
  if (!text) return fail(text.error());

  Answered out{
      PendingPeer{options.timeout, std::move(pc), std::move(state_rx), std::move(channels_rx)},
      std::move(*video), std::move(*text)};
  return out;
}

nivra::Result<std::string, Error> complete_description(webrtc::PeerConnection& pc,
                                                       rt::WatchReceiver<bool> gathered,
                                                       std::chrono::milliseconds limit) {
  // Running out of time, or the flag's sender going, is no error.
  auto done = gathered.wait_for([](bool v) { return v; }, limit);
  if (!done && done.error() == rt::WaitError::aborted) return fail(wait_failed(done.error()));
  gathered.reset();

  auto desc = pc.local_description();
  if (!desc) return fail(chan("no local description"));
  try {
    nlohmann::ordered_json j;
    j["type"] = desc->type;
    j["sdp"] = desc->sdp;
    return j.dump();
  } catch (const std::exception& e) {
    return fail(chan(e.what()));
  }
}

nivra::Result<std::shared_ptr<Channel>, Error> PendingPeer::connect(PendingPeer peer) {
  // The first of: a channel (or the queue's end), the connection failing or closing (a
  // viewer that went before opening its channel), the limit. A state that nobody reports
  // any more leaves the wait to the queue, whose sender goes with it.
  const auto deadline = rt::now() + peer.timeout;
  nivra::Result<std::shared_ptr<webrtc::DataChannel>, rt::WaitError> dc =
      nivra::fail(rt::WaitError::empty);
  for (;;) {
    auto failed = rt::when(peer.state, [](PeerState s) { return is_failure(s); });
    auto won = peer.state.closed() ? rt::select_until(deadline, peer.data_channels)
                                   : rt::select_until(deadline, peer.data_channels, failed);
    if (!won) {
      dc = nivra::fail(won.error());
      break;
    }
    dc = peer.data_channels.try_pop();
    if (dc || dc.error() == rt::WaitError::closed) break;
    // The state won and no channel is queued.
    if (is_failure(peer.state.get())) {
      peer.data_channels.reset();
      peer.pc->close();
      return fail(chan("no path between the two computers"));
    }
  }
  // Later channels are released with the queue, and the handler releases any new one.
  peer.data_channels.reset();
  if (!dc) {
    switch (dc.error()) {
      case rt::WaitError::timeout:
        return fail(Error::timeout());
      case rt::WaitError::closed:
        return fail(chan("closed"));
      default:
        return fail(wait_failed(dc.error()));
    }
  }
  return Channel::open(std::move(peer.pc), std::move(*dc), std::move(peer.state), peer.timeout);
}

// ---- Channel ----

void channel_reader(webrtc::DataChannel& dc, rt::Sender<Unit> opened, rt::Sender<Bytes> messages) {
  (void)start_reader(dc, std::move(opened), std::move(messages));
}

nivra::Result<std::shared_ptr<Channel>, Error> Channel::open(
    std::shared_ptr<webrtc::PeerConnection> pc, std::shared_ptr<webrtc::DataChannel> dc,
    rt::WatchReceiver<PeerState> state, std::chrono::milliseconds limit) {
  auto [open_tx, open_rx] = rt::unbounded<Unit>();
  auto [msg_tx, msg_rx] = rt::unbounded<Bytes>();
  auto reader = start_reader(*dc, std::move(open_tx), std::move(msg_tx));

  // The state is looked at at once, then at every change; a state whose sender is gone
  // counts as failed. The two sources are looked at in a random order at each check.
  auto failed = rt::when(state, [](PeerState s) { return is_failure(s); });
  auto won = rt::select_for(limit, failed, open_rx);
  open_rx.reset();

  auto closed_with = [&pc](Error e) -> nivra::Result<std::shared_ptr<Channel>, Error> {
    pc->close();
    return fail(std::move(e));
  };
  if (won && *won == 1) {
    return std::make_shared<Channel>(Key{}, std::move(pc), std::move(dc), std::move(state),
                                     std::move(msg_rx), std::move(reader));
  }
  if (won) return closed_with(chan("no path between the two computers"));
  if (won.error() != rt::WaitError::timeout) return fail(wait_failed(won.error()));
  // The limit passed: a connected connection carries the channel anyway.
  if (!state.closed() && state.get() == PeerState::Connected) {
    return std::make_shared<Channel>(Key{}, std::move(pc), std::move(dc), std::move(state),
                                     std::move(msg_rx), std::move(reader));
  }
  return closed_with(Error::timeout());
}

nivra::Result<Unit, Error> Channel::send(std::span<const uint8_t> bytes) const {
  std::lock_guard lock(send_mutex_);
  if (last_sent_) return fail(chan("the channel is closed"));
  auto r = dc_->send(bytes);
  if (!r) return fail(chan(r.error().text));
  return Unit{};
}

nivra::Result<Unit, Error> Channel::send_last(std::span<const uint8_t> bytes) const {
  std::lock_guard lock(send_mutex_);
  if (last_sent_) return fail(chan("the channel is closed"));
  last_sent_ = true;
  auto r = dc_->send(bytes);
  if (!r) return fail(chan(r.error().text));
  return Unit{};
}

uint64_t Channel::buffered() const {
  auto r = dc_->buffered_amount();
  return r ? *r : 0;
}

bool Channel::ended() const { return reader_.closed(); }

std::optional<Bytes> Channel::recv() {
  auto rx = rx_.lock();
  if (!rx) return std::nullopt;
  auto m = rx->pop();
  if (!m) return std::nullopt;
  return std::move(*m);
}

void Channel::close() const {
  auto reader = reader_;  // this call's own record of the reader
  // Queued messages (a goodbye) go out first: the connection's close drops what is left.
  // Progress, not the clock, decides: a large queue on a slow or busy path still goes, and
  // only a queue that stopped shrinking (a viewer that went) is given up.
  const auto start = rt::now();
  auto progress_at = start;
  uint64_t lowest = UINT64_MAX;
  for (;;) {
    if (reader.closed()) break;
    auto queued = dc_->buffered_amount();
    if (!queued || *queued == 0) break;
    const auto now = rt::now();
    if (*queued < lowest) {
      lowest = *queued;
      progress_at = now;
    }
    if (now - progress_at >= kDrainStall || now - start >= kDrainLimit) break;
    if (!rt::sleep_for(std::chrono::milliseconds(5))) break;
  }
  dc_->close();
  // The viewer answers the close once it has taken everything sent before it.
  (void)reader.wait_until([](Unit) { return false; }, rt::now() + kCloseAnswerLimit);
  pc_->close();
}

}  // namespace nivra::remote
