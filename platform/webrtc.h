// The WebRTC stack as the answering side needs it: a peer connection that answers a
// viewer's offer, the data channels that the viewer opens, and one outgoing H.264 track.
// This side never offers and never opens a data channel.
//
// Every operation returns its failure as text and never throws. Operations block the
// calling thread until the stack has done the work, each wait bounded (10 s for one step of
// the stack); call them from a worker, never from inside an events sink. The operations of
// one PeerConnection are serialised; DataChannel and VideoTrack may be used from any thread.
//
// Events arrive on the stack's own threads. A sink copies what it needs and hands it on at
// once (a queue, a watched value): it must not block, must not wait on a lock that is held
// around a call into this layer, and must not call the object that reports the event
// (DataChannel::set_events may be called from inside on_data_channel). Events of one
// object arrive one at a time and in order.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/error.h"

namespace nivra::platform::webrtc {

template <typename T>
using Result = nivra::Result<T, Error>;

// One ICE server: its URLs ("stun:host:port"), and for TURN a user name and credential.
struct IceServer {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;
};

// How a peer connection is built. An empty server list means no STUN: host candidates
// only; of several STUN URLs the first is used ("stun:host[:port]", port 3478 by default),
// TURN URLs take the entry's username and credential. `bind` lists local addresses
// ("ip:port", "[ip6]:port") to which candidate gathering is limited; an unspecified address
// (0.0.0.0, ::) means every interface, a port other than 0 fixes the UDP port (every entry
// must then name the same one). Empty means every interface, any port.
struct PeerConfig {
  std::vector<IceServer> ice_servers;
  std::vector<std::string> bind;
};

// A session description in its W3C form: "offer", "answer", "pranswer" or "rollback".
struct SessionDescription {
  std::string type;
  std::string sdp;
};

enum class GatheringState { New, Gathering, Complete };

// Connection states in the W3C order; failed and closed are the failures.
enum class PeerState { New, Connecting, Connected, Disconnected, Failed, Closed };

[[nodiscard]] const char* to_string(PeerState state);

// Events of one data channel. Events that happen before a sink is set are kept and
// handed to the sink when it is set.
class DataChannelEvents {
 public:
  virtual ~DataChannelEvents() = default;
  virtual void on_open() = 0;
  // One message as its bytes; `text` tells whether the sender sent it as a string.
  virtual void on_message(std::vector<std::uint8_t> data, bool text) = 0;
  // The channel closed; nothing follows.
  virtual void on_closed() = 0;
  virtual void on_error(std::string /*text*/) {}
  virtual void on_buffered_amount_low() {}
};

// A data channel that the remote side opened.
class DataChannel {
 public:
  virtual ~DataChannel() = default;
  [[nodiscard]] virtual std::string label() const = 0;
  // Sets the sink (replacing any earlier one) and hands it the events kept so far. A null
  // sink drops later events.
  virtual void set_events(std::shared_ptr<DataChannelEvents> events) = 0;
  // Queues one binary message; fails when the channel cannot take it.
  [[nodiscard]] virtual Result<Unit> send(std::span<const std::uint8_t> data) = 0;
  // Queues one text message.
  [[nodiscard]] virtual Result<Unit> send_text(const std::string& text) = 0;
  // Bytes accepted and not yet sent.
  [[nodiscard]] virtual Result<std::uint64_t> buffered_amount() const = 0;
  // Starts closing the channel; on_closed follows. Idempotent.
  virtual void close() = 0;
};
// A channel's events end with on_closed, exactly once: when either side closes it, when the
// transport under it ends (the SCTP association closes, the connection fails or closes, stays
// disconnected for a few seconds, or an SCTP, DTLS or ICE element fails), and at the latest
// when its peer connection is closed. A viewer that receives video and sends nothing for a
// few seconds counts as gone: its connection reports failed.

// Events of one peer connection.
class PeerEvents {
 public:
  virtual ~PeerEvents() = default;
  virtual void on_gathering_state(GatheringState state) = 0;
  virtual void on_connection_state(PeerState state) = 0;
  // A data channel that the remote side opened (usually already open). Set its events sink
  // soon; its events are kept until then.
  virtual void on_data_channel(std::shared_ptr<DataChannel> channel) = 0;
};

// The H.264 codec that the track sends, as agreed for the viewer's offer: the viewer's payload
// type and profile-level-id for the entry chosen, the clock rate, and the RTCP feedback that
// the answer offers (nack, nack pli, ccm fir).
struct H264Codec {
  std::uint8_t payload_type = 0;
  std::uint32_t clock_rate = 90000;
  std::string profile_level_id;  // six hex digits
  bool level_asymmetry_allowed = false;
  bool nack = false;
  bool nack_pli = false;
  bool ccm_fir = false;
};

// The outgoing H.264 track: its identity in the session description, its RTP source and its
// codec (none: the viewer accepted no H.264).
struct VideoTrackOptions {
  std::string stream_id;  // the msid stream ("nivra-screen")
  std::string track_id;   // the msid track ("screen")
  std::uint32_t ssrc = 0;
  std::optional<H264Codec> codec;
  // The id (1 to 14) of the playout-delay RTP header extension agreed with the viewer: every
  // packet then carries it with a minimum and maximum delay of 0, so the viewer shows each
  // frame as soon as it is decoded. None: the packets carry no such extension.
  std::optional<std::uint8_t> playout_delay_id;
};

class VideoTrack {
 public:
  virtual ~VideoTrack() = default;
  // The payload type negotiated for the track, none when the viewer accepted no H.264.
  // Known once the remote description is set.
  [[nodiscard]] virtual std::optional<std::uint8_t> payload_type() const = 0;
  [[nodiscard]] virtual std::uint32_t ssrc() const = 0;
  // Hands one access unit (Annex B byte stream, a whole picture) to the stack. The time
  // stamp is a reading of the steady clock; the RTP time stamp follows it at 90 kHz.
  // Fails with "the viewer accepted no H.264" when the track has no codec, and drops the
  // frame with an error when the stack's queue for the track is full. Only the video path's
  // own failures fail a write; the data channel's do not.
  [[nodiscard]] virtual Result<Unit> write(std::span<const std::uint8_t> access_unit,
                                           std::chrono::steady_clock::time_point timestamp,
                                           std::chrono::nanoseconds duration) = 0;
  // Sets what is called each time the viewer asks for a key frame (an RTCP PLI or FIR),
  // replacing any earlier sink; null stops the calls. It is called on the stack's threads
  // and must only note the request (an atomic store), never block.
  virtual void on_keyframe_request(std::function<void()> sink) = 0;
};

// One peer connection on the answering side. The operations follow the order
// set_remote_description, add_h264_track, create_answer, set_local_description, then
// wait_gathering / local_description.
class PeerConnection {
 public:
  virtual ~PeerConnection() = default;
  [[nodiscard]] virtual Result<Unit> set_remote_description(const SessionDescription& offer) = 0;
  // The remote description set last, none before.
  [[nodiscard]] virtual std::optional<SessionDescription> remote_description() const = 0;
  // Attaches the send-only H.264 track with the codec of `options`. A track without a codec
  // is still returned; the answer then rejects or receives on that section and the data
  // channel is unaffected.
  [[nodiscard]] virtual Result<std::shared_ptr<VideoTrack>> add_h264_track(
      const VideoTrackOptions& options) = 0;
  // The stack's answer. It names the track's stream in its msid, though not always its track
  // id, and its H.264 format line may lack the profile.
  [[nodiscard]] virtual Result<SessionDescription> create_answer() = 0;
  [[nodiscard]] virtual Result<Unit> set_local_description(const SessionDescription& answer) = 0;
  // Waits until ICE gathering completes, at most `limit`; true when it completed.
  [[nodiscard]] virtual bool wait_gathering_complete(std::chrono::milliseconds limit) = 0;
  // The current local description with the candidates gathered so far, none before
  // set_local_description.
  [[nodiscard]] virtual std::optional<SessionDescription> local_description() const = 0;
  [[nodiscard]] virtual PeerState state() const = 0;
  // Closes the connection and its channels and waits for that; idempotent. Also done on
  // destruction. A connection that is up first lets its last SCTP packets (the answer to the
  // viewer's stream reset) and the DTLS close alert go out: at most about 2.5 s more. Reports the
  // closed state once and ends every channel's events; later operations fail with "the connection
  // is closed".
  virtual void close() = 0;
};

// Does the stack's one-time set-up ahead of the first connection: loads its parts and makes
// the DTLS certificate that every later connection of the process uses, so that the first
// viewer connects as fast as the next. Blocks until done (about 0.1 to 0.6 s the first time,
// nothing afterwards); safe from any thread. Fails with a text naming what is missing.
[[nodiscard]] Result<Unit> warm_up();

// Builds a peer connection on the platform's stack. Fails with a text naming what is
// missing when the stack lacks a part it needs.
[[nodiscard]] Result<std::unique_ptr<PeerConnection>> create_peer_connection(
    const PeerConfig& config, std::shared_ptr<PeerEvents> events);

}  // namespace nivra::platform::webrtc
