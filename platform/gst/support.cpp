#include "platform/gst/support.h"

#include <malloc.h>

#include <cstdlib>
#include <mutex>
#include <string_view>

namespace nivra::platform::webrtc::gst {

namespace {

Result<GstWebRTCSDPType> sdp_type(const std::string& type) {
  if (type == "offer") return GST_WEBRTC_SDP_TYPE_OFFER;
  if (type == "answer") return GST_WEBRTC_SDP_TYPE_ANSWER;
  if (type == "pranswer") return GST_WEBRTC_SDP_TYPE_PRANSWER;
  if (type == "rollback") return GST_WEBRTC_SDP_TYPE_ROLLBACK;
  return fail("unknown session description type \"" + type + "\"");
}

// Every connection starts a dozen short-lived threads (ICE, DTLS, SCTP, RTP, the payloader)
// beside the capture and the encoder. With glibc's default of up to eight malloc arenas per
// core, threads that allocate at the same moment on a busy machine get fresh arenas, and the
// memory freed in them stays with the process: it grew by about 4 MB with every session and
// was not given back, while the memory in use stayed flat. Two arenas keep it flat. This runs
// before main, before any thread; MALLOC_ARENA_MAX, when set, is left to decide.
const struct MallocArenas {
  MallocArenas() {
    if (std::getenv("MALLOC_ARENA_MAX") == nullptr) (void)mallopt(M_ARENA_MAX, kMallocArenas);
  }
} malloc_arenas;

}  // namespace

std::vector<GstElement*> elements_made_by(GstElement* bin, std::string_view factory) {
  std::vector<GstElement*> found;
  GstIterator* it = gst_bin_iterate_recurse(GST_BIN(bin));
  GValue item = G_VALUE_INIT;
  while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
    auto* e = GST_ELEMENT(g_value_get_object(&item));
    GstElementFactory* f = gst_element_get_factory(e);
    if (f != nullptr &&
        std::string_view(gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(f))) == factory) {
      found.push_back(GST_ELEMENT(gst_object_ref(e)));
    }
    g_value_reset(&item);
  }
  g_value_unset(&item);
  gst_iterator_free(it);
  return found;
}

Result<Unit> init_gstreamer() {
  static std::once_flag once;
  static std::string failure;
  std::call_once(once, [] {
    GError* raw = nullptr;
    if (gst_init_check(nullptr, nullptr, &raw) == FALSE) {
      ErrorPtr err(raw);
      failure = std::string("GStreamer did not start: ") + (err ? err->message : "unknown error");
      return;
    }
    // Each plugin, and the element we take from it where we make one ourselves.
    const std::pair<const char*, const char*> needed[] = {
        {"nice", nullptr},       {"webrtc", "webrtcbin"}, {"dtls", nullptr}, {"srtp", nullptr},
        {"rtpmanager", nullptr}, {"sctp", nullptr},       {"app", "appsrc"}, {"rtp", "rtph264pay"}};
    std::string missing;
    std::string missing_elements;
    for (const auto& [name, element] : needed) {
      GstPlugin* plugin = gst_registry_find_plugin(gst_registry_get(), name);
      if (plugin == nullptr) {
        missing += missing.empty() ? name : std::string(", ") + name;
        continue;
      }
      gst_object_unref(plugin);
      if (element == nullptr) continue;
      GstElementFactory* f = gst_element_factory_find(element);
      if (f == nullptr) {
        missing_elements += missing_elements.empty() ? element : std::string(", ") + element;
      } else {
        gst_object_unref(f);
      }
    }
    if (!missing_elements.empty()) failure = "missing GStreamer elements: " + missing_elements;
    if (!missing.empty()) failure = "missing GStreamer plugins: " + missing;
  });
  if (!failure.empty()) return fail(failure);
  return Unit{};
}
// Reads SDP text strictly enough to refuse what is not a session description: it must
// start with "v=0" and carry an origin and at least one media section.
Result<DescPtr> to_gst_description(const SessionDescription& d) {
  auto type = sdp_type(d.type);
  if (!type) return fail(type.error());
  if (d.sdp.rfind("v=0", 0) != 0)
    return fail(std::string("the SDP text is not a session description"));
  GstSDPMessage* raw = nullptr;
  gst_sdp_message_new(&raw);
  SdpPtr msg(raw);
  if (gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(d.sdp.data()),
                                   static_cast<guint>(d.sdp.size()), msg.get()) != GST_SDP_OK) {
    return fail(std::string("the SDP text does not parse"));
  }
  const GstSDPOrigin* origin = gst_sdp_message_get_origin(msg.get());
  if (origin == nullptr || origin->sess_id == nullptr ||
      gst_sdp_message_medias_len(msg.get()) == 0) {
    return fail(std::string("the SDP text is not a session description"));
  }
  return DescPtr(gst_webrtc_session_description_new(*type, msg.release()));
}

SessionDescription from_gst_description(const GstWebRTCSessionDescription* d) {
  SessionDescription out;
  switch (d->type) {
    case GST_WEBRTC_SDP_TYPE_OFFER:
      out.type = "offer";
      break;
    case GST_WEBRTC_SDP_TYPE_ANSWER:
      out.type = "answer";
      break;
    case GST_WEBRTC_SDP_TYPE_PRANSWER:
      out.type = "pranswer";
      break;
    case GST_WEBRTC_SDP_TYPE_ROLLBACK:
      out.type = "rollback";
      break;
  }
  out.sdp = take_text(gst_sdp_message_as_text(d->sdp));
  return out;
}

// Leaves out the remote candidates named by an mDNS host name ("<uuid>.local", as browsers
// hide their local addresses). webrtcbin resolves each one asynchronously on a thread that
// stops with the connection, and a resolution that has not ended by then keeps the ICE agent,
// its sockets and its thread for ever. The viewer's connectivity checks still reach us from
// those addresses, and are answered as peer-reflexive candidates.
std::string without_mdns_candidates(const std::string& sdp) {
  std::string out;
  out.reserve(sdp.size());
  std::size_t pos = 0;
  while (pos < sdp.size()) {
    std::size_t end = sdp.find('\n', pos);
    std::size_t next = end == std::string::npos ? sdp.size() : end + 1;
    std::string_view line(sdp.data() + pos, next - pos);
    bool drop = false;
    if (line.rfind("a=candidate:", 0) == 0) {
      // foundation component transport priority address port "typ" type ...
      std::string_view rest = line;
      while (!rest.empty() && (rest.back() == '\n' || rest.back() == '\r')) rest.remove_suffix(1);
      std::size_t field = 0;
      std::size_t start = 0;
      while (start <= rest.size() && field < 5) {
        std::size_t sp = rest.find(' ', start);
        if (sp == std::string_view::npos) sp = rest.size();
        if (field == 4) {
          std::string_view address = rest.substr(start, sp - start);
          drop = address.size() > 6 && address.substr(address.size() - 6) == ".local";
        }
        start = sp + 1;
        ++field;
      }
    }
    if (!drop) out.append(line);
    pos = next;
  }
  return out;
}

PeerState to_state(GstWebRTCPeerConnectionState s) {
  switch (s) {
    case GST_WEBRTC_PEER_CONNECTION_STATE_NEW:
      return PeerState::New;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING:
      return PeerState::Connecting;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED:
      return PeerState::Connected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED:
      return PeerState::Disconnected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED:
      return PeerState::Failed;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED:
      return PeerState::Closed;
  }
  return PeerState::Failed;
}

}  // namespace nivra::platform::webrtc::gst
