// Test access to the GStreamer objects behind the WebRTC layer; in the test-support library
// platform_gst_testing, for tests and benchmarks only.
#pragma once

#include <memory>

#include "platform/webrtc.h"

namespace nivra::platform::webrtc::gst_testing {

// The pipeline (a GstElement*) of a peer connection made by create_peer_connection; null
// once the connection is closed, or for a connection of another backend.
[[nodiscard]] void* pipeline(PeerConnection& pc);

// The libnice agent (a GObject*) inside the connection's webrtcbin, for comparing its
// settings in benchmarks; null when there is none. Set before set_local_description.
[[nodiscard]] void* ice_agent(PeerConnection& pc);

// The stack's own object (a GstWebRTCDataChannel*) behind a data channel of this backend;
// null for a channel of another backend.
[[nodiscard]] void* stack_channel(DataChannel& channel);

// Drops, while held, what arrives from the viewer over a connection's transport (DTLS with
// SCTP inside, and media); ICE's own checks go on inside the agent. Made once the connection
// is up; gone before the connection.
class IncomingHold {
 public:
  explicit IncomingHold(PeerConnection& pc);
  ~IncomingHold();
  IncomingHold(const IncomingHold&) = delete;
  IncomingHold& operator=(const IncomingHold&) = delete;

  // Whether the transport was found to hold.
  [[nodiscard]] bool watching() const;
  void hold(bool on);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace nivra::platform::webrtc::gst_testing
