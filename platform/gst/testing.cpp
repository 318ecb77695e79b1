#include "platform/gst/testing.h"

#include "platform/gst/data_channel.h"
#include "platform/gst/peer_elements.h"
#include "platform/gst/support.h"

namespace nivra::platform::webrtc::gst_testing {

void* pipeline(PeerConnection& pc) { return gst::peer_elements(pc).pipeline; }

void* ice_agent(PeerConnection& pc) {
  GstElement* webrtc = gst::peer_elements(pc).webrtcbin;
  if (webrtc == nullptr) return nullptr;
  GObject* ice = nullptr;
  g_object_get(webrtc, "ice-agent", &ice, nullptr);
  gst::GPtr<GObject> ice_ref(ice);
  if (ice == nullptr || g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "agent") == nullptr)
    return nullptr;
  GObject* agent = nullptr;
  g_object_get(ice, "agent", &agent, nullptr);
  gst::GPtr<GObject> agent_ref(agent);
  return agent;  // webrtcbin keeps it alive
}

void* stack_channel(DataChannel& channel) {
  auto* ours = dynamic_cast<gst::GstDataChannel*>(&channel);
  return ours != nullptr ? ours->stack_channel() : nullptr;
}

}  // namespace nivra::platform::webrtc::gst_testing
