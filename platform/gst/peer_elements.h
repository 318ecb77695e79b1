// The GStreamer elements behind a peer connection, for the test-support code that inspects
// them (testing.cpp). Private to the GStreamer backend.
#pragma once

#include <gst/gst.h>

#include "platform/webrtc.h"

namespace nivra::platform::webrtc::gst {

struct PeerElements {
  GstElement* pipeline = nullptr;
  GstElement* webrtcbin = nullptr;
};

// The elements of a connection made by create_peer_connection; null once the connection is
// closed, or for a connection of another backend.
[[nodiscard]] PeerElements peer_elements(PeerConnection& pc);

}  // namespace nivra::platform::webrtc::gst
