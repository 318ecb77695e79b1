// The peer connection that answers the viewer's offer, and Channel, the viewer's data
// channel through which the session exchanges control messages.
//
// This side never offers and never opens a data channel. Candidates are not trickled: the
// answer is taken once ICE gathering has completed (or its time limit has passed) and carries
// every candidate gathered so far.
//
// answer_offer, complete_description, PendingPeer::connect and Channel::open run inside an
// rt task (the hosting flow's); each call into the WebRTC layer blocks that task's thread for
// at most one step of the stack, while the waits on the connection's events are rt waits and
// end when the task is aborted.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/result.h"
#include "platform/webrtc.h"
#include "remote/error.h"
#include "rt/rt.h"

namespace nivra::remote {

namespace webrtc = nivra::platform::webrtc;

class VideoOut;

using Bytes = std::vector<uint8_t>;

// One ICE server entry: its URLs, and a user name and credential (empty for STUN).
struct IceServer {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;
};

// The options of one answer.
struct PeerOptions {
  std::vector<IceServer> ice_servers;
  // Local socket addresses ("ip:port") on which the connection opens its UDP sockets.
  std::vector<std::string> bind;
  // The limit of each of the three waits of one set-up: ICE gathering, the arrival of the
  // viewer's data channel, and its opening.
  std::chrono::milliseconds timeout{20000};

  // One public STUN server, every IPv4 interface on any port, 20 s. ("default" is a keyword
  // in C++.)
  [[nodiscard]] static PeerOptions default_();
};

// The public STUN server of PeerOptions::default_.
inline constexpr std::string_view kDefaultStun = "stun:stun.l.google.com:3478";

using PeerState = webrtc::PeerState;

// The event handler of one peer connection. Each operation only publishes on a watched value
// or pushes onto a queue, and never blocks the stack.
class Events final : public webrtc::PeerEvents {
 public:
  Events(rt::WatchSender<bool> gathered, rt::WatchSender<PeerState> state,
         rt::Sender<std::shared_ptr<webrtc::DataChannel>> data_channels)
      : gathered_(std::move(gathered)),
        state_(std::move(state)),
        data_channels_(std::move(data_channels)) {}

  void on_gathering_state(webrtc::GatheringState state) override;
  void on_connection_state(PeerState state) override;
  void on_data_channel(std::shared_ptr<webrtc::DataChannel> channel) override;

 private:
  rt::WatchSender<bool> gathered_;
  rt::WatchSender<PeerState> state_;
  rt::Sender<std::shared_ptr<webrtc::DataChannel>> data_channels_;
};

class Channel;

// The state between the answer and the viewer's data channel.
struct PendingPeer {
  std::chrono::milliseconds timeout{};
  std::shared_ptr<webrtc::PeerConnection> pc;
  rt::WatchReceiver<PeerState> state;
  rt::Receiver<std::shared_ptr<webrtc::DataChannel>> data_channels;

  // Waits for the viewer's first data channel (at most `timeout`), then opens it with
  // Channel::open. Errors: Timeout when no channel came in time; Channel "closed" when no
  // channel can come any more; Channel "no path between the two computers" (after closing the
  // peer connection) as soon as the connection fails or closes before a channel came; those
  // of Channel::open.
  [[nodiscard]] static nivra::Result<std::shared_ptr<Channel>, Error> connect(PendingPeer peer);
};

// What answer_offer gives: the pending connection, the outgoing video track and the answer
// text (this computer's session description as JSON).
struct Answered {
  PendingPeer peer;
  std::shared_ptr<VideoOut> video;
  std::string answer;
};

// Builds the peer connection for the viewer's offer (its session description as JSON),
// attaches the video track, and gives the answer with every candidate gathered within the
// limit. Must run inside an rt task: otherwise Channel "no async runtime".
[[nodiscard]] nivra::Result<Answered, Error> answer_offer(PeerOptions options,
                                                          std::string_view offer);

// Waits until ICE gathering has completed (at most `limit`; running out is no error) and
// writes the local description as compact JSON, "type" first. Channel "no local description"
// when the connection has none.
[[nodiscard]] nivra::Result<std::string, Error> complete_description(
    webrtc::PeerConnection& pc, rt::WatchReceiver<bool> gathered, std::chrono::milliseconds limit);

// The session's data channel and its peer connection. Shared by every task of the session.
class Channel {
 public:
  // Starts the reader of the data channel's events, then waits (at most `limit`) for the
  // first of: the connection failing or closing (the peer connection is closed, then Channel
  // "no path between the two computers"), or the channel opening (or its reader stopping).
  // When the limit passes first the channel is used anyway if the connection is connected;
  // otherwise the peer connection is closed and the result is Timeout.
  [[nodiscard]] static nivra::Result<std::shared_ptr<Channel>, Error> open(
      std::shared_ptr<webrtc::PeerConnection> pc, std::shared_ptr<webrtc::DataChannel> dc,
      rt::WatchReceiver<PeerState> state, std::chrono::milliseconds limit);

  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Sends one binary message. Channel error with the stack's text when it cannot be queued,
  // or "the channel is closed" once the last message was sent.
  [[nodiscard]] nivra::Result<nivra::Unit, Error> send(std::span<const uint8_t> bytes) const;
  // Sends the last message of the channel (the goodbye): every later send fails, so nothing
  // follows it, whichever task tries.
  [[nodiscard]] nivra::Result<nivra::Unit, Error> send_last(std::span<const uint8_t> bytes) const;
  // Bytes accepted and not yet sent; 0 when the stack cannot tell.
  [[nodiscard]] uint64_t buffered() const;
  // True once the data channel has ended (its reader stopped): nothing sent arrives any more.
  [[nodiscard]] bool ended() const;
  // The next message from the viewer (text and binary alike, as bytes), none once the channel
  // has ended and every message has been taken. One consumer at a time: the receiver lock is
  // held for the whole wait.
  [[nodiscard]] std::optional<Bytes> recv();
  // Lets what is queued go out, closes the data channel and waits for the viewer to close its
  // side, then closes the peer connection (which lets the transport's last packets and the
  // DTLS close alert go); outcomes ignored. The queue is drained for as long as it keeps
  // shrinking: it is given up once it has not shrunk for kDrainStall, or after kDrainLimit
  // in all, or when the channel has ended. The viewer's side of the close is waited for at
  // most kCloseAnswerLimit. At most kDrainLimit + kCloseAnswerLimit plus the peer
  // connection's close (a few seconds) in all.
  void close() const;

  static constexpr std::chrono::milliseconds kDrainStall{3000};
  static constexpr std::chrono::milliseconds kDrainLimit{60000};
  static constexpr std::chrono::milliseconds kCloseAnswerLimit{3000};

  // The receiver lock itself, for a consumer that waits on the next message together with
  // other sources (lock it, then rt::select over *guard and the others; a message is then
  // taken with try_pop). Same rules as recv.
  [[nodiscard]] rt::Mutex<rt::Receiver<Bytes>>& receiver() { return rx_; }

  // Made only by open (the key is private); tests build a Channel through open over a test
  // double of the WebRTC layer.
  struct Key {
   private:
    Key() = default;
    friend class Channel;
  };
  Channel(Key, std::shared_ptr<webrtc::PeerConnection> pc, std::shared_ptr<webrtc::DataChannel> dc,
          rt::WatchReceiver<PeerState> state, rt::Receiver<Bytes> rx,
          rt::WatchReceiver<nivra::Unit> reader)
      : pc_(std::move(pc)),
        dc_(std::move(dc)),
        state_(std::move(state)),
        rx_(std::move(rx)),
        reader_(std::move(reader)) {}

 private:
  std::shared_ptr<webrtc::PeerConnection> pc_;
  std::shared_ptr<webrtc::DataChannel> dc_;
  rt::WatchReceiver<PeerState> state_;  // read only while the channel is being opened
  rt::Mutex<rt::Receiver<Bytes>> rx_;
  // Closed once the reader has stopped (the channel's close event, or its end); copied by
  // each close() that waits on it.
  rt::WatchReceiver<nivra::Unit> reader_;
  // Held while a message is handed to the stack; set once the last message went.
  mutable std::mutex send_mutex_;
  mutable bool last_sent_ = false;
};

// The reader of a data channel's events: it pushes an item onto `opened` at the open event
// and each message's bytes onto `messages`, and stops (giving up both senders) at the close
// event or once the messages' receiver is gone. The stack calls it on its own threads; it
// never blocks there.
void channel_reader(webrtc::DataChannel& dc, rt::Sender<nivra::Unit> opened,
                    rt::Sender<Bytes> messages);

// Error::Channel carrying the text of a failure of the WebRTC stack or of the JSON reader and
// writer.
[[nodiscard]] Error chan(std::string_view text);

}  // namespace nivra::remote
