#include "platform/gst/testing.h"

#include <atomic>
#include <utility>
#include <vector>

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

struct IncomingHold::Impl {
  // Shared with the probes: a probe that runs as it is removed still reads it.
  using Flag = std::shared_ptr<std::atomic<bool>>;
  Flag held = std::make_shared<std::atomic<bool>>(false);
  std::vector<std::pair<GstPad*, gulong>> probes;
};

IncomingHold::IncomingHold(PeerConnection& pc) : impl_(std::make_unique<Impl>()) {
  GstElement* pipeline = gst::peer_elements(pc).pipeline;
  if (pipeline == nullptr) return;
  for (GstElement* element : gst::elements_made_by(pipeline, "nicesrc")) {
    GstPad* pad = gst_element_get_static_pad(element, "src");
    const gulong id = gst_pad_add_probe(
        pad,
        static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
        [](GstPad*, GstPadProbeInfo*, gpointer data) {
          return (*gst::taken_over<Impl::Flag>(data))->load() ? GST_PAD_PROBE_DROP
                                                              : GST_PAD_PROBE_OK;
        },
        gst::handed_over(new Impl::Flag(impl_->held)),
        [](gpointer data) { delete gst::taken_over<Impl::Flag>(data); });
    impl_->probes.emplace_back(pad, id);
    gst_object_unref(element);
  }
}

IncomingHold::~IncomingHold() {
  for (auto& [pad, id] : impl_->probes) {
    gst_pad_remove_probe(pad, id);
    gst_object_unref(pad);
  }
}

bool IncomingHold::watching() const { return !impl_->probes.empty(); }

void IncomingHold::hold(bool on) { impl_->held->store(on); }

void* stack_channel(DataChannel& channel) {
  auto* ours = dynamic_cast<gst::GstDataChannel*>(&channel);
  return ours != nullptr ? ours->stack_channel() : nullptr;
}

}  // namespace nivra::platform::webrtc::gst_testing
