// The WebRTC stack on GStreamer's webrtcbin: the peer connection.
//
// One pipeline per peer connection: webrtcbin (bundle policy max-bundle) and, once the
// video track is attached with a codec, appsrc -> rtph264pay -> a send-only sink pad of
// webrtcbin. webrtcbin runs its own streaming and ICE threads; no GLib main loop is needed.
// Every signal handler holds a weak reference to its C++ owner (freed with the closure),
// copies what it needs and calls the events sink. The data channel, the video track and what
// they share live in data_channel.h, video_track.h and support.h.
#include <gst/rtp/gstrtpbuffer.h>
#include <gst/sctp/sctpreceivemeta.h>
#if NIVRA_HAVE_NICE
#include <nice/agent.h>
#endif

#include <arpa/inet.h>
#include <netdb.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "platform/gst/data_channel.h"
#include "platform/gst/peer_elements.h"
#include "platform/gst/support.h"
#include "platform/gst/video_track.h"
#include "platform/webrtc.h"

namespace nivra::platform::webrtc {
namespace {

using namespace gst;  // NOLINT: the backend's own parts

// ---- peer connection ---------------------------------------------------------------------

// What the signal handlers of webrtcbin reach: state shared with the waiting threads.
struct PeerCore : std::enable_shared_from_this<PeerCore> {
  std::shared_ptr<PeerEvents> events;
  std::shared_ptr<MediaErrors> errors = std::make_shared<MediaErrors>();
  std::shared_ptr<TextStash> texts = std::make_shared<TextStash>();
  std::mutex mu;
  std::condition_variable cv;
  GatheringState gathering = GatheringState::New;
  PeerState state = PeerState::New;
  std::vector<std::weak_ptr<GstDataChannel>> channels;
  // The transport under the data channels is gone: every channel, present or still to be
  // announced, reports closed.
  bool transport_gone = false;
  // Counts connection-state changes; a pending disconnected timer only acts when none came.
  std::uint64_t state_changes = 0;
  GstClockID disconnected_timer = nullptr;
  // The viewer's own traffic (its RTCP reports, SCTP, DTLS), as seen arriving; 0 until the
  // first packet. Watched only while the viewer receives our video: its reports then come
  // every second or two, so a long silence means that the viewer is gone.
  std::atomic<std::int64_t> last_heard_ns{0};
  GstClockID silence_timer = nullptr;
  bool silence_reported = false;  // under mu

  // Ends the events of every channel. Called from the stack's threads; never blocks.
  void end_channels() {
    std::vector<std::weak_ptr<GstDataChannel>> current;
    {
      std::lock_guard lock(mu);
      transport_gone = true;
      current = channels;
    }
    for (auto& w : current) {
      if (auto ch = w.lock()) ch->report_closed();
    }
  }

  // The viewer reset its side of an SCTP stream: the channel on it is closing.
  void stream_reset(guint stream) {
    std::vector<std::weak_ptr<GstDataChannel>> current;
    {
      std::lock_guard lock(mu);
      current = channels;
    }
    for (auto& w : current) {
      auto ch = w.lock();
      if (ch && ch->stream() == static_cast<int>(stream)) ch->on_peer_reset();
    }
  }

  // A connection state from webrtcbin: failed and closed end the channels at once, and so
  // does disconnected once it has lasted kDisconnectedLimit.
  void on_state(PeerState st) {
    std::uint64_t change = 0;
    {
      std::lock_guard lock(mu);
      state = st;
      change = ++state_changes;
      cv.notify_all();
    }
    events->on_connection_state(st);
    if (st == PeerState::Failed || st == PeerState::Closed) {
      end_channels();
    } else if (st == PeerState::Disconnected) {
      start_disconnected_timer(change);
    }
  }

  void start_disconnected_timer(std::uint64_t change) {
    GstClock* clock = gst_system_clock_obtain();
    GstClockID id = gst_clock_new_single_shot_id(
        clock,
        gst_clock_get_time(clock) +
            static_cast<GstClockTime>(
                std::chrono::duration_cast<std::chrono::nanoseconds>(kDisconnectedLimit).count()));
    gst_object_unref(clock);
    struct Pending {
      std::weak_ptr<PeerCore> core;
      std::uint64_t change;
    };
    gst_clock_id_wait_async(
        id,
        [](GstClock*, GstClockTime, GstClockID, gpointer data) -> gboolean {
          auto* p = taken_over<Pending>(data);
          auto core = p->core.lock();
          if (!core) return TRUE;
          {
            std::lock_guard lock(core->mu);
            if (core->state_changes != p->change || core->state != PeerState::Disconnected)
              return TRUE;
          }
          core->end_channels();
          return TRUE;
        },
        handed_over(new Pending{weak_from_this(), change}),
        [](gpointer data) { delete taken_over<Pending>(data); });
    GstClockID old = nullptr;
    {
      std::lock_guard lock(mu);
      old = disconnected_timer;
      disconnected_timer = id;
    }
    if (old != nullptr) {
      gst_clock_id_unschedule(old);
      gst_clock_id_unref(old);
    }
  }

  void stop_timer() {
    GstClockID old = nullptr;
    GstClockID silence = nullptr;
    {
      std::lock_guard lock(mu);
      old = std::exchange(disconnected_timer, nullptr);
      silence = std::exchange(silence_timer, nullptr);
    }
    for (GstClockID id : {old, silence}) {
      if (id != nullptr) {
        gst_clock_id_unschedule(id);
        gst_clock_id_unref(id);
      }
    }
  }

  static std::int64_t now_ns() {
    return std::chrono::steady_clock::now().time_since_epoch().count();
  }

  void heard() { last_heard_ns.store(now_ns(), std::memory_order_relaxed); }

  // Looks, every second, whether the viewer has gone silent for kSilenceLimit while the
  // connection still counts as up; the connection then counts as failed and its channels end
  // (once).
  void start_silence_watch() {
    GstClock* clock = gst_system_clock_obtain();
    GstClockID id =
        gst_clock_new_periodic_id(clock, gst_clock_get_time(clock) + GST_SECOND, GST_SECOND);
    gst_object_unref(clock);
    gst_clock_id_wait_async(
        id,
        [](GstClock*, GstClockTime, GstClockID, gpointer data) -> gboolean {
          auto core = taken_over<std::weak_ptr<PeerCore>>(data)->lock();
          if (!core) return TRUE;
          const std::int64_t last = core->last_heard_ns.load(std::memory_order_relaxed);
          if (last == 0) return TRUE;
          const auto silent = std::chrono::nanoseconds(now_ns() - last);
          if (silent < kSilenceLimit) return TRUE;
          {
            std::lock_guard lock(core->mu);
            if (core->silence_reported || core->state == PeerState::New ||
                core->state == PeerState::Connecting) {
              return TRUE;
            }
            core->silence_reported = true;
            core->state = PeerState::Failed;
            core->cv.notify_all();
          }
          // As a lost consent: the connection has failed, and its channels end.
          core->events->on_connection_state(PeerState::Failed);
          core->end_channels();
          return TRUE;
        },
        handed_over(new std::weak_ptr<PeerCore>(weak_from_this())),
        [](gpointer data) { delete taken_over<std::weak_ptr<PeerCore>>(data); });
    GstClockID old = nullptr;
    {
      std::lock_guard lock(mu);
      old = std::exchange(silence_timer, id);
    }
    if (old != nullptr) {
      gst_clock_id_unschedule(old);
      gst_clock_id_unref(old);
    }
  }

  // An error posted on the pipeline's bus belongs to the element that raised it: the video
  // path's errors fail later writes; the transport's (SCTP, DTLS, ICE) end the channels.
  void on_error(GstMessage* msg) {
    GError* raw = nullptr;
    gst_message_parse_error(msg, &raw, nullptr);
    ErrorPtr err(raw);
    GstObject* src = GST_MESSAGE_SRC(msg);
    std::string text = std::string(src != nullptr ? GST_OBJECT_NAME(src) : "pipeline") + ": " +
                       (err ? err->message : "error");
    {
      std::lock_guard lock(errors->mu);
      if (std::find(errors->video_elements.begin(), errors->video_elements.end(), src) !=
          errors->video_elements.end()) {
        if (errors->first.empty()) errors->first = std::move(text);
        return;
      }
    }
    if (src != nullptr && GST_IS_ELEMENT(src)) {
      GstElementFactory* f = gst_element_get_factory(GST_ELEMENT(src));
      std::string factory = f != nullptr ? gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(f)) : "";
      for (const char* transport : {"sctp", "dtls", "nice"}) {
        if (factory.rfind(transport, 0) == 0) {
          end_channels();
          return;
        }
      }
    }
  }
};

// "host:port" of a STUN server with the host as an IPv4 address (looked up when it is a
// name; an IPv6 literal in brackets is kept); none when the name cannot be resolved. Names
// under "invalid." never resolve and are not asked for.
std::optional<std::string> resolved_stun(const std::string& hostport) {
  if (hostport.rfind('[', 0) == 0) return hostport;
  const auto colon = hostport.rfind(':');
  const std::string host = hostport.substr(0, colon);
  const std::string port = hostport.substr(colon + 1);
  in_addr literal{};
  if (inet_pton(AF_INET, host.c_str(), &literal) == 1) return hostport;
  std::string lower = host;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  while (!lower.empty() && lower.back() == '.') lower.pop_back();
  if (lower == "invalid" || (lower.size() > 8 && lower.ends_with(".invalid"))) return std::nullopt;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0 || found == nullptr)
    return std::nullopt;
  char text[INET_ADDRSTRLEN] = {};
  const auto* addr = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
  const bool ok = inet_ntop(AF_INET, &addr->sin_addr, text, sizeof text) != nullptr;
  freeaddrinfo(found);
  if (!ok) return std::nullopt;
  return std::string(text) + ":" + port;
}

// Takes every bus message as it is posted: nobody pops the bus, so without this the
// messages of a long session would pile up. A dropped message is ours to release.
GstBusSyncReply on_bus_message(GstBus*, GstMessage* msg, gpointer data) {
  if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR) {
    if (auto core = taken_over<std::weak_ptr<PeerCore>>(data)->lock()) core->on_error(msg);
  }
  gst_message_unref(msg);
  return GST_BUS_DROP;
}

class GstPeer final : public PeerConnection {
 public:
  GstPeer() = default;
  GstPeer(const GstPeer&) = delete;
  GstPeer& operator=(const GstPeer&) = delete;

  ~GstPeer() override { close(); }

  Result<Unit> build(const PeerConfig& config, std::shared_ptr<PeerEvents> events) {
    core_ = std::make_shared<PeerCore>();
    core_->events = std::move(events);
    pipeline_ = gst_pipeline_new(nullptr);
    if (pipeline_ != nullptr) gst_object_ref_sink(pipeline_);
    webrtc_ = gst_element_factory_make("webrtcbin", nullptr);
    if (pipeline_ == nullptr || webrtc_ == nullptr) {
      if (webrtc_ != nullptr) gst_object_unref(gst_object_ref_sink(webrtc_));
      webrtc_ = nullptr;
      return fail(std::string("webrtcbin cannot be made"));
    }
    gst_bin_add(GST_BIN(pipeline_), webrtc_);  // the bin takes the floating reference
    gst_object_ref(webrtc_);
    gst_util_set_object_arg(G_OBJECT(webrtc_), "bundle-policy", "max-bundle");
    if (auto tuned = tune_ice_agent(); !tuned) return tuned;
    bool have_stun = false;
    for (const auto& server : config.ice_servers) {
      for (const auto& url : server.urls) {
        if (url.rfind("stun:", 0) == 0 && !have_stun) {
          // webrtcbin takes one STUN server, as "stun://host:port".
          std::string hostport = url.substr(5);
          if (hostport.rfind("//", 0) == 0) hostport = hostport.substr(2);
          hostport = hostport.substr(0, hostport.find('?'));
          if (hostport.empty()) return fail("the STUN server URL \"" + url + "\" names no host");
          if (hostport.find(':') == std::string::npos) hostport += ":3478";
          // webrtcbin never reports gathering complete when it cannot resolve the server's
          // name itself; a server that cannot be found gives no candidate, so it is left out.
          if (auto usable = resolved_stun(hostport)) {
            g_object_set(webrtc_, "stun-server", ("stun://" + *usable).c_str(), nullptr);
          }
          have_stun = true;
        } else if (url.rfind("turn:", 0) == 0 || url.rfind("turns:", 0) == 0) {
          auto colon = url.find(':');
          std::string scheme = url.substr(0, colon);
          std::string hostport = url.substr(colon + 1);
          if (hostport.rfind("//", 0) == 0) hostport = hostport.substr(2);
          auto escape = [](const std::string& s) {
            return take_text(g_uri_escape_string(s.c_str(), nullptr, FALSE));
          };
          std::string turn = scheme + "://" + escape(server.username) + ":" +
                             escape(server.credential) + "@" + hostport;
          gboolean added = FALSE;
          g_signal_emit_by_name(webrtc_, "add-turn-server", turn.c_str(), &added);
          if (added == FALSE) return fail("the TURN server \"" + url + "\" was refused");
        } else if (url.rfind("stun:", 0) != 0) {
          return fail("unsupported ICE server URL \"" + url + "\"");
        }
      }
    }
    if (auto bound = apply_bind(config.bind); !bound) return bound;

    handlers_.push_back(connect_weak(webrtc_, "notify::ice-gathering-state",
                                     G_CALLBACK(+[](GstElement* e, GParamSpec*, gpointer d) {
                                       auto core = lock_weak<PeerCore>(d);
                                       if (!core) return;
                                       GstWebRTCICEGatheringState s{};
                                       g_object_get(e, "ice-gathering-state", &s, nullptr);
                                       GatheringState g =
                                           s == GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE
                                               ? GatheringState::Complete
                                           : s == GST_WEBRTC_ICE_GATHERING_STATE_GATHERING
                                               ? GatheringState::Gathering
                                               : GatheringState::New;
                                       {
                                         std::lock_guard lock(core->mu);
                                         core->gathering = g;
                                         core->cv.notify_all();
                                       }
                                       core->events->on_gathering_state(g);
                                     }),
                                     core_));
    handlers_.push_back(connect_weak(webrtc_, "notify::connection-state",
                                     G_CALLBACK(+[](GstElement* e, GParamSpec*, gpointer d) {
                                       auto core = lock_weak<PeerCore>(d);
                                       if (!core) return;
                                       GstWebRTCPeerConnectionState s{};
                                       g_object_get(e, "connection-state", &s, nullptr);
                                       core->on_state(to_state(s));
                                     }),
                                     core_));
    handlers_.push_back(connect_weak(
        webrtc_, "on-data-channel", G_CALLBACK(+[](GstElement*, GObject* ch, gpointer d) {
          auto core = lock_weak<PeerCore>(d);
          if (!core || ch == nullptr) return;
          auto channel = std::make_shared<GstDataChannel>(GST_WEBRTC_DATA_CHANNEL(ch), core->texts);
          channel->connect();
          bool gone = false;
          {
            std::lock_guard lock(core->mu);
            core->channels.push_back(channel);
            gone = core->transport_gone;
          }
          if (gone) channel->report_closed();
          core->events->on_data_channel(std::move(channel));
        }),
        core_));

    GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(pipeline_));
    gst_bus_set_sync_handler(bus, on_bus_message, handed_over(new std::weak_ptr<PeerCore>(core_)),
                             [](gpointer d) { delete taken_over<std::weak_ptr<PeerCore>>(d); });
    gst_object_unref(bus);
    if (gst_element_set_state(pipeline_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
      return fail(std::string("the WebRTC pipeline did not start"));
    }
    return Unit{};
  }

  Result<Unit> set_remote_description(const SessionDescription& offer) override {
    std::lock_guard op(op_mu_);
    if (webrtc_ == nullptr) return fail(start_again_error("the connection is closed"));
    auto desc =
        to_gst_description(SessionDescription{offer.type, without_mdns_candidates(offer.sdp)});
    if (!desc) return fail(desc.error());
    Waiter w;
    g_signal_emit_by_name(webrtc_, "set-remote-description", desc->get(), w.get());
    auto reply = w.wait("set remote description");
    if (!reply) return fail(reply.error());
    remote_ = offer;
    return Unit{};
  }

  std::optional<SessionDescription> remote_description() const override {
    std::lock_guard op(op_mu_);
    return remote_;
  }

  Result<std::shared_ptr<VideoTrack>> add_h264_track(const VideoTrackOptions& options) override {
    std::lock_guard op(op_mu_);
    if (webrtc_ == nullptr) return fail(start_again_error("the connection is closed"));
    if (track_attached_) return fail(std::string("the video track is already attached"));
    track_attached_ = true;
    const auto& choice = options.codec;
    video_codec_ = choice.has_value();
    if (!choice) {
      return std::shared_ptr<VideoTrack>(std::make_shared<GstVideoTrack>(
          options.ssrc, std::nullopt, nullptr, 0, nullptr, nullptr));
    }
    CapsPtr caps(gst_caps_new_simple(
        "application/x-rtp", "media", G_TYPE_STRING, "video", "encoding-name", G_TYPE_STRING,
        "H264", "clock-rate", G_TYPE_INT, static_cast<int>(choice->clock_rate), "payload",
        G_TYPE_INT, static_cast<int>(choice->payload_type), "packetization-mode", G_TYPE_STRING,
        "1", "profile-level-id", G_TYPE_STRING, choice->profile_level_id.c_str(), "ssrc",
        G_TYPE_UINT, static_cast<guint>(options.ssrc), nullptr));
    if (choice->nack)
      gst_caps_set_simple(caps.get(), "rtcp-fb-nack", G_TYPE_BOOLEAN, TRUE, nullptr);
    if (choice->nack_pli)
      gst_caps_set_simple(caps.get(), "rtcp-fb-nack-pli", G_TYPE_BOOLEAN, TRUE, nullptr);
    if (choice->ccm_fir)
      gst_caps_set_simple(caps.get(), "rtcp-fb-ccm-fir", G_TYPE_BOOLEAN, TRUE, nullptr);
    if (choice->level_asymmetry_allowed) {
      gst_caps_set_simple(caps.get(), "level-asymmetry-allowed", G_TYPE_STRING, "1", nullptr);
    }

    GstElement* src = gst_element_factory_make("appsrc", nullptr);
    GstElement* pay = gst_element_factory_make("rtph264pay", nullptr);
    if (src == nullptr || pay == nullptr) {
      if (src != nullptr) gst_object_unref(src);
      if (pay != nullptr) gst_object_unref(pay);
      return fail(std::string("the H.264 sending elements cannot be made"));
    }
    CapsPtr src_caps(gst_caps_from_string("video/x-h264,stream-format=byte-stream,alignment=au"));
    // A bounded queue: when the stack cannot send as fast as frames come, new frames are
    // dropped instead of piling up (write reports it; see GstVideoTrack::write).
    g_object_set(src, "caps", src_caps.get(), "format", GST_FORMAT_TIME, "is-live", TRUE,
                 "do-timestamp", FALSE, "max-bytes", kVideoQueueBytes, "block", FALSE, nullptr);
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(src), "leaky-type") != nullptr) {
      gst_util_set_object_arg(G_OBJECT(src), "leaky-type", "upstream");
    }
    {
      std::lock_guard lock(core_->errors->mu);
      core_->errors->video_elements.push_back(GST_OBJECT(src));
      core_->errors->video_elements.push_back(GST_OBJECT(pay));
    }
    g_object_set(pay, "config-interval", -1, "pt", static_cast<guint>(choice->payload_type), "ssrc",
                 static_cast<guint>(options.ssrc), nullptr);
    gst_util_set_object_arg(G_OBJECT(pay), "aggregate-mode", "zero-latency");
    gst_bin_add_many(GST_BIN(pipeline_), src, pay, nullptr);
    if (gst_element_link(src, pay) == FALSE)
      return fail(std::string("appsrc does not link to rtph264pay"));

    GstPadTemplate* templ =
        gst_element_class_get_pad_template(GST_ELEMENT_GET_CLASS(webrtc_), "sink_%u");
    GstPad* sink = gst_element_request_pad(webrtc_, templ, nullptr, caps.get());
    if (sink == nullptr) return fail(std::string("webrtcbin gave no sending pad"));
    GPtr<GstPad> sink_ref(sink);
    g_object_set(sink, "msid", options.stream_id.c_str(), nullptr);
    GstPad* pay_src = gst_element_get_static_pad(pay, "src");
    GPtr<GstPad> pay_src_ref(pay_src);
    if (gst_pad_link(pay_src, sink) != GST_PAD_LINK_OK)
      return fail(std::string("rtph264pay does not link to webrtcbin"));
    GstWebRTCRTPTransceiver* trans = nullptr;
    g_object_get(sink, "transceiver", &trans, nullptr);
    if (trans != nullptr) {
      // The answer's codec comes from the transceiver's preferences: without them webrtcbin
      // asks rtph264pay, which names no profile, and answers with the first H.264 entry.
      // do-nack keeps the plain "nack" feedback in the answer and answers retransmissions.
      // The preferences leave out profile-level-id: rtph264pay turns a downstream profile
      // into a demand on its input caps (profile, level list), which an Annex B source that
      // does not declare them fails. The answer still carries the offer's profile-level-id
      // for the chosen payload type, since it is the intersection with the offer.
      CapsPtr prefs(gst_caps_copy(caps.get()));
      gst_structure_remove_fields(gst_caps_get_structure(prefs.get(), 0), "profile-level-id",
                                  "level-asymmetry-allowed", nullptr);
      g_object_set(trans, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY,
                   "codec-preferences", prefs.get(), "do-nack", choice->nack ? TRUE : FALSE,
                   nullptr);
      g_object_unref(trans);
    }
    auto keyframes = std::make_shared<KeyframeRequests>();
    watch_keyframe_requests(src, keyframes);
    if (options.playout_delay_id && *options.playout_delay_id >= 1 &&
        *options.playout_delay_id <= 14) {
      add_playout_delay(pay, *options.playout_delay_id);
    }
    gst_element_sync_state_with_parent(pay);
    gst_element_sync_state_with_parent(src);
    GstClockTime base = gst_element_get_base_time(pipeline_);
    return std::shared_ptr<VideoTrack>(std::make_shared<GstVideoTrack>(
        options.ssrc, choice->payload_type, src, base, core_->errors, std::move(keyframes)));
  }

  Result<SessionDescription> create_answer() override {
    std::lock_guard op(op_mu_);
    if (webrtc_ == nullptr) return fail(start_again_error("the connection is closed"));
    Waiter w;
    g_signal_emit_by_name(webrtc_, "create-answer", nullptr, w.get());
    auto reply = w.wait("create answer");
    if (!reply) return fail(reply.error());
    GstWebRTCSessionDescription* raw = nullptr;
    if (*reply == nullptr ||
        gst_structure_get(*reply, "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &raw, nullptr) ==
            FALSE ||
        raw == nullptr) {
      return fail(std::string("create answer: no answer"));
    }
    DescPtr answer(raw);
    return from_gst_description(answer.get());
  }

  Result<Unit> set_local_description(const SessionDescription& answer) override {
    std::lock_guard op(op_mu_);
    if (webrtc_ == nullptr) return fail(start_again_error("the connection is closed"));
    auto desc = to_gst_description(answer);
    if (!desc) return fail(desc.error());
    Waiter w;
    g_signal_emit_by_name(webrtc_, "set-local-description", desc->get(), w.get());
    auto reply = w.wait("set local description");
    if (!reply) return fail(reply.error());
    watch_sctp_transport();
    watch_sctp_decoder();
    if (video_codec_) watch_silence();
    return Unit{};
  }

  bool wait_gathering_complete(std::chrono::milliseconds limit) override {
    std::unique_lock lock(core_->mu);
    return core_->cv.wait_for(lock, limit,
                              [&] { return core_->gathering == GatheringState::Complete; });
  }

  std::optional<SessionDescription> local_description() const override {
    std::lock_guard op(op_mu_);
    if (webrtc_ == nullptr) return std::nullopt;
    GstWebRTCSessionDescription* raw = nullptr;
    g_object_get(webrtc_, "local-description", &raw, nullptr);
    if (raw == nullptr) return std::nullopt;
    DescPtr desc(raw);
    return from_gst_description(desc.get());
  }

  PeerState state() const override {
    std::lock_guard lock(core_->mu);
    return core_->state;
  }

  GstElement* pipeline() const {
    std::lock_guard op(op_mu_);
    return pipeline_;
  }

  GstElement* webrtcbin() const {
    std::lock_guard op(op_mu_);
    return webrtc_;
  }

  void close() override {
    std::lock_guard op(op_mu_);
    if (pipeline_ == nullptr) return;
    if (webrtc_ != nullptr) {
      PeerState was = PeerState::New;
      {
        std::lock_guard lock(core_->mu);
        was = core_->state;
      }
      if (was == PeerState::Connected || was == PeerState::Disconnected) finish_transport();
    }
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    {
      GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(pipeline_));
      gst_bus_set_sync_handler(bus, nullptr, nullptr, nullptr);
      gst_object_unref(bus);
    }
    if (core_) core_->stop_timer();
    if (webrtc_ == nullptr) {  // build() failed before webrtcbin existed
      gst_object_unref(pipeline_);
      pipeline_ = nullptr;
      return;
    }
    std::vector<std::weak_ptr<GstDataChannel>> channels;
    {
      std::lock_guard lock(core_->mu);
      channels.swap(core_->channels);
    }
    for (auto& w : channels) {
      if (auto ch = w.lock()) ch->report_closed();
    }
    bool was_closed = false;
    {
      std::lock_guard lock(core_->mu);
      was_closed = core_->state == PeerState::Closed;
      core_->state = PeerState::Closed;
      core_->cv.notify_all();
    }
    if (!was_closed) core_->events->on_connection_state(PeerState::Closed);
    for (gulong id : handlers_) g_signal_handler_disconnect(webrtc_, id);
    handlers_.clear();
    if (sctp_decoder_ != nullptr) {
      g_signal_handler_disconnect(sctp_decoder_, sctp_decoder_handler_);
      gst_object_unref(sctp_decoder_);
      sctp_decoder_ = nullptr;
    }
    if (sctp_ != nullptr) {
      g_signal_handler_disconnect(sctp_, sctp_handler_);
      if (reset_handler_ != 0) g_signal_handler_disconnect(sctp_, reset_handler_);
      g_object_unref(sctp_);
      sctp_ = nullptr;
    }
    gst_object_unref(webrtc_);
    gst_object_unref(pipeline_);
    webrtc_ = nullptr;
    pipeline_ = nullptr;
  }

 private:
  // Lets the transport end as the viewer expects before the pipeline stops: what the SCTP
  // association still sends (the answer to the viewer's stream reset, which comes after the
  // channel's close event) goes out first, then the DTLS close alert, after which the viewer
  // reports its connection closed. Stopping the pipeline at once would drop both. Takes at
  // most kSctpQuietLimit + kDtlsAlertLimit.
  void finish_transport() {
    using Clock = std::chrono::steady_clock;
    struct Seen {
      std::atomic<std::int64_t> last{0};  // steady clock, ns
      std::atomic<int> count{0};
    };
    auto now_ns = [] { return Clock::now().time_since_epoch().count(); };
    auto watch = [&](GstElement* e,
                     const std::shared_ptr<Seen>& seen) -> std::pair<GstPad*, gulong> {
      GstPad* pad = gst_element_get_static_pad(e, "src");
      if (pad == nullptr) return {nullptr, 0};
      gulong id = gst_pad_add_probe(
          pad, GST_PAD_PROBE_TYPE_BUFFER,
          [](GstPad*, GstPadProbeInfo*, gpointer d) -> GstPadProbeReturn {
            auto& record = *taken_over<std::shared_ptr<Seen>>(d);
            record->last.store(Clock::now().time_since_epoch().count());
            record->count.fetch_add(1);
            return GST_PAD_PROBE_OK;
          },
          handed_over(new std::shared_ptr<Seen>(seen)),
          [](gpointer d) { delete taken_over<std::shared_ptr<Seen>>(d); });
      return {pad, id};
    };
    auto unwatch = [](std::pair<GstPad*, gulong> w) {
      if (w.first == nullptr) return;
      gst_pad_remove_probe(w.first, w.second);
      gst_object_unref(w.first);
    };

    // 1. The SCTP association's last packets: wait until it has sent nothing for a while.
    auto sctp = std::make_shared<Seen>();
    sctp->last.store(now_ns());
    std::vector<std::pair<GstPad*, gulong>> probes;
    auto encoders = elements_made_by(webrtc_, "sctpenc");
    for (GstElement* e : encoders) probes.push_back(watch(e, sctp));
    if (!encoders.empty()) {
      const auto end = Clock::now() + kSctpQuietLimit;
      while (Clock::now() < end) {
        auto quiet = std::chrono::nanoseconds(now_ns() - sctp->last.load());
        if (quiet >= kSctpQuiet) break;
        std::this_thread::sleep_for(kSctpQuiet - quiet);
      }
    }
    for (auto& w : probes) unwatch(w);
    for (GstElement* e : encoders) gst_object_unref(e);
    probes.clear();

    // 2. The DTLS close alert: an end of stream into the DTLS encoder makes it send the alert,
    // which its source pad then pushes to the socket.
    auto dtls = std::make_shared<Seen>();
    auto dtls_encoders = elements_made_by(webrtc_, "dtlsenc");
    for (GstElement* e : dtls_encoders) {
      probes.push_back(watch(e, dtls));
      GstIterator* it = gst_element_iterate_sink_pads(e);
      GValue item = G_VALUE_INIT;
      while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
        gst_pad_send_event(GST_PAD(g_value_get_object(&item)), gst_event_new_eos());
        g_value_reset(&item);
      }
      g_value_unset(&item);
      gst_iterator_free(it);
    }
    const auto end = Clock::now() + kDtlsAlertLimit;
    while (!dtls_encoders.empty() && dtls->count.load() < static_cast<int>(dtls_encoders.size()) &&
           Clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (dtls->count.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    for (auto& w : probes) unwatch(w);
    for (GstElement* e : dtls_encoders) gst_object_unref(e);
  }

  // Notes every packet that arrives from the viewer (after ICE: its DTLS records) and starts
  // the watch for a viewer gone silent. libnice's own keep-alive checks give up only after
  // 50 s; the viewer's reports on our video come every second or two.
  void watch_silence() {
    if (silence_watched_) return;
    auto sources = elements_made_by(webrtc_, "nicesrc");
    if (sources.empty()) return;
    silence_watched_ = true;
    for (GstElement* e : sources) {
      GstPad* pad = gst_element_get_static_pad(e, "src");
      if (pad != nullptr) {
        gst_pad_add_probe(
            pad,
            static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER |
                                         GST_PAD_PROBE_TYPE_BUFFER_LIST),
            [](GstPad*, GstPadProbeInfo*, gpointer d) -> GstPadProbeReturn {
              if (auto core = taken_over<std::weak_ptr<PeerCore>>(d)->lock()) core->heard();
              return GST_PAD_PROBE_OK;
            },
            handed_over(new std::weak_ptr<PeerCore>(core_)),
            [](gpointer d) { delete taken_over<std::weak_ptr<PeerCore>>(d); });
        gst_object_unref(pad);
      }
      gst_object_unref(e);
    }
    core_->start_silence_watch();
  }

  // Every RTP packet of the track carries the playout-delay header extension (one-byte form,
  // id `id`) with a minimum and maximum delay of 0: three zero bytes, two 12-bit values.
  static void add_playout_delay(GstElement* pay, std::uint8_t id) {
    GstPad* pad = gst_element_get_static_pad(pay, "src");
    if (pad == nullptr) return;
    GPtr<GstPad> pad_ref(pad);
    static constexpr auto stamp = [](GstBuffer* buffer, guint8 ext) {
      GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
      if (gst_rtp_buffer_map(buffer, GST_MAP_READWRITE, &rtp) == FALSE) return;
      static constexpr guint8 kNoDelay[3] = {0, 0, 0};
      gst_rtp_buffer_add_extension_onebyte_header(&rtp, ext, kNoDelay, sizeof kNoDelay);
      gst_rtp_buffer_unmap(&rtp);
    };
    gst_pad_add_probe(
        pad,
        static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
        [](GstPad*, GstPadProbeInfo* info, gpointer data) -> GstPadProbeReturn {
          const auto ext = static_cast<guint8>(GPOINTER_TO_UINT(data));
          if ((GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER) != 0) {
            GstBuffer* buffer = gst_buffer_make_writable(GST_PAD_PROBE_INFO_BUFFER(info));
            stamp(buffer, ext);
            GST_PAD_PROBE_INFO_DATA(info) = buffer;
          } else if ((GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER_LIST) != 0) {
            GstBufferList* list =
                gst_buffer_list_make_writable(GST_PAD_PROBE_INFO_BUFFER_LIST(info));
            gst_buffer_list_foreach(
                list,
                [](GstBuffer** buffer, guint, gpointer d) -> gboolean {
                  *buffer = gst_buffer_make_writable(*buffer);
                  stamp(*buffer, static_cast<guint8>(GPOINTER_TO_UINT(d)));
                  return TRUE;
                },
                data);
            GST_PAD_PROBE_INFO_DATA(info) = list;
          }
          return GST_PAD_PROBE_OK;
        },
        GUINT_TO_POINTER(id), nullptr);
  }

  // The viewer's PLI and FIR reach the track's source as an upstream force-key-unit event
  // (the RTP session sends it up through webrtcbin and the payloader); each one is a request.
  static void watch_keyframe_requests(GstElement* src,
                                      const std::shared_ptr<KeyframeRequests>& keyframes) {
    GstPad* pad = gst_element_get_static_pad(src, "src");
    if (pad == nullptr) return;
    GPtr<GstPad> pad_ref(pad);
    gst_pad_add_probe(
        pad, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM,
        [](GstPad*, GstPadProbeInfo* info, gpointer data) -> GstPadProbeReturn {
          GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
          if (event == nullptr || GST_EVENT_TYPE(event) != GST_EVENT_CUSTOM_UPSTREAM ||
              gst_event_has_name(event, "GstForceKeyUnit") == FALSE) {
            return GST_PAD_PROBE_OK;
          }
          if (auto k = taken_over<std::weak_ptr<KeyframeRequests>>(data)->lock()) k->fire();
          return GST_PAD_PROBE_OK;
        },
        handed_over(new std::weak_ptr<KeyframeRequests>(keyframes)),
        [](gpointer data) { delete taken_over<std::weak_ptr<KeyframeRequests>>(data); });
  }

  // Takes the whole bytes of every text message from webrtcbin's SCTP decoder (see TextStash):
  // a probe on each of its stream pads, present and to come.
  void watch_sctp_decoder() {
    if (sctp_decoder_ != nullptr) return;
    GstIterator* it = gst_bin_iterate_recurse(GST_BIN(webrtc_));
    GValue item = G_VALUE_INIT;
    GstElement* found = nullptr;
    while (found == nullptr && gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
      auto* e = GST_ELEMENT(g_value_get_object(&item));
      GstElementFactory* f = gst_element_get_factory(e);
      if (f != nullptr &&
          std::string_view(gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(f))) == "sctpdec") {
        found = GST_ELEMENT(gst_object_ref(e));
      }
      g_value_reset(&item);
    }
    g_value_unset(&item);
    gst_iterator_free(it);
    if (found == nullptr) return;
    sctp_decoder_ = found;
    sctp_decoder_handler_ = connect_weak(sctp_decoder_, "pad-added",
                                         G_CALLBACK(+[](GstElement*, GstPad* pad, gpointer d) {
                                           if (auto core = lock_weak<PeerCore>(d))
                                             probe_text(pad, core);
                                         }),
                                         core_);
    GstIterator* pads = gst_element_iterate_src_pads(sctp_decoder_);
    GValue pad = G_VALUE_INIT;
    while (gst_iterator_next(pads, &pad) == GST_ITERATOR_OK) {
      probe_text(GST_PAD(g_value_get_object(&pad)), core_);
      g_value_reset(&pad);
    }
    g_value_unset(&pad);
    gst_iterator_free(pads);
  }

  // One stream pad of the SCTP decoder ("src_<stream id>").
  static void probe_text(GstPad* pad, const std::shared_ptr<PeerCore>& core) {
    gchar* name = gst_pad_get_name(pad);
    std::string n = take_text(name);
    int stream = -1;
    if (n.rfind("src_", 0) != 0) return;
    auto [end, ec] = std::from_chars(n.data() + 4, n.data() + n.size(), stream);
    if (ec != std::errc() || end != n.data() + n.size()) return;
    struct Probe {
      std::weak_ptr<TextStash> texts;
      int stream;
    };
    gst_pad_add_probe(
        pad, GST_PAD_PROBE_TYPE_BUFFER,
        [](GstPad*, GstPadProbeInfo* info, gpointer data) -> GstPadProbeReturn {
          auto* p = taken_over<Probe>(data);
          GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
          GstSctpReceiveMeta* meta =
              buffer != nullptr ? gst_sctp_buffer_get_receive_meta(buffer) : nullptr;
          if (meta == nullptr ||
              (meta->ppid != TextStash::kText && meta->ppid != TextStash::kEmptyText)) {
            return GST_PAD_PROBE_OK;
          }
          auto texts = p->texts.lock();
          if (!texts) return GST_PAD_PROBE_OK;
          std::vector<std::uint8_t> bytes;
          GstMapInfo map;
          if (meta->ppid == TextStash::kText && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
            bytes.assign(map.data, map.data + map.size);
            gst_buffer_unmap(buffer, &map);
          }
          texts->push(p->stream, std::move(bytes));
          return GST_PAD_PROBE_OK;
        },
        handed_over(new Probe{core->texts, stream}),
        [](gpointer data) { delete taken_over<Probe>(data); });
  }

  // The SCTP association under the data channels: once it is closed (an abort or shutdown
  // from the viewer), no channel can carry anything more, and every channel reports closed.
  void watch_sctp_transport() {
    if (sctp_ != nullptr) return;
    GObject* sctp = nullptr;
    g_object_get(webrtc_, "sctp-transport", &sctp, nullptr);
    if (sctp == nullptr) return;
    sctp_ = sctp;  // our reference, given back in close()
    sctp_handler_ =
        connect_weak(sctp_, "notify::state", G_CALLBACK(+[](GObject* t, GParamSpec*, gpointer d) {
                       auto core = lock_weak<PeerCore>(d);
                       if (!core) return;
                       GstWebRTCSCTPTransportState st{};
                       g_object_get(t, "state", &st, nullptr);
                       if (st == GST_WEBRTC_SCTP_TRANSPORT_STATE_CLOSED) core->end_channels();
                     }),
                     core_);
    if (g_signal_lookup("stream-reset", G_OBJECT_TYPE(sctp_)) != 0) {
      reset_handler_ =
          connect_weak(sctp_, "stream-reset", G_CALLBACK(+[](GObject*, guint stream, gpointer d) {
                         if (auto core = lock_weak<PeerCore>(d)) core->stream_reset(stream);
                       }),
                       core_);
    }
  }

  // The ICE agent inside webrtcbin: no router port mapping (UPnP discovery opens multicast
  // sockets and holds gathering back by its time-out on every connection), and keep-alives
  // that expect an answer, so that a viewer that vanished without a word fails the connection.
  Result<Unit> tune_ice_agent() {
    GObject* ice = nullptr;
    g_object_get(webrtc_, "ice-agent", &ice, nullptr);
    GPtr<GObject> ice_ref(ice);
    if (ice == nullptr) return fail(std::string("the ICE agent is missing"));
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "agent") == nullptr) return Unit{};
    GObject* agent = nullptr;
    g_object_get(ice, "agent", &agent, nullptr);
    GPtr<GObject> agent_ref(agent);
    if (agent == nullptr) return Unit{};
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(agent), "upnp") != nullptr) {
      g_object_set(agent, "upnp", FALSE, nullptr);
    }
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(agent), "keepalive-conncheck") != nullptr) {
      g_object_set(agent, "keepalive-conncheck", TRUE, nullptr);
    }
    return Unit{};
  }

  // Limits candidate gathering to the given local addresses ("ip:port", "[ip6]:port").
  // An unspecified address (0.0.0.0, ::) means every interface; a port other than 0 fixes
  // the UDP port, and all addresses must then name the same port.
  Result<Unit> apply_bind(const std::vector<std::string>& bind) {
    std::vector<std::string> hosts;
    unsigned port = 0;
    for (const auto& addr : bind) {
      auto colon = addr.rfind(':');
      if (colon == std::string::npos) return fail("the bind address \"" + addr + "\" has no port");
      std::string host = addr.substr(0, colon);
      std::string port_text = addr.substr(colon + 1);
      if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
      unsigned char buf[sizeof(struct in6_addr)];
      bool v4 = inet_pton(AF_INET, host.c_str(), buf) == 1;
      if (!v4 && inet_pton(AF_INET6, host.c_str(), buf) != 1) {
        return fail("the bind address \"" + addr + "\" is not an IP address");
      }
      unsigned p = 0;
      auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), p);
      if (ec != std::errc() || end != port_text.data() + port_text.size() || p > 65535) {
        return fail("the bind address \"" + addr + "\" has no valid port");
      }
      if (p != 0) {
        if (port != 0 && port != p)
          return fail(std::string("the bind addresses name different ports"));
        port = p;
      }
      bool any = v4 ? host == "0.0.0.0"
                    : std::all_of(buf, buf + 16, [](unsigned char c) { return c == 0; });
      if (!any) hosts.push_back(host);
    }
    if (hosts.empty() && port == 0) return Unit{};
    GObject* ice = nullptr;
    g_object_get(webrtc_, "ice-agent", &ice, nullptr);
    GPtr<GObject> ice_ref(ice);
    if (ice == nullptr) return fail(std::string("the ICE agent is missing"));
    if (port != 0) g_object_set(ice, "min-rtp-port", port, "max-rtp-port", port, nullptr);
    if (!hosts.empty()) {
#if !NIVRA_HAVE_NICE
      return fail(std::string("this build cannot limit the ICE agent to local addresses"));
#else
      // The NiceAgent inside webrtcbin's ICE object: its local addresses must be set before
      // gathering starts, which is at set_local_description.
      if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "agent") == nullptr) {
        return fail(std::string("this ICE agent cannot be limited to local addresses"));
      }
      NiceAgent* agent = nullptr;
      g_object_get(ice, "agent", &agent, nullptr);
      GPtr<NiceAgent> agent_ref(agent);
      if (agent == nullptr)
        return fail(std::string("this ICE agent cannot be limited to local addresses"));
      for (const auto& host : hosts) {
        NiceAddress address;
        nice_address_init(&address);
        if (nice_address_set_from_string(&address, host.c_str()) == FALSE ||
            nice_agent_add_local_address(agent, &address) == FALSE) {
          return fail("the bind address \"" + host + "\" was refused");
        }
      }
#endif
    }
    return Unit{};
  }

  std::shared_ptr<PeerCore> core_;
  // Serialises the operations and close(); never taken by a signal handler.
  mutable std::mutex op_mu_;
  std::vector<gulong> handlers_;
  GObject* sctp_ = nullptr;
  gulong sctp_handler_ = 0;
  gulong reset_handler_ = 0;
  GstElement* sctp_decoder_ = nullptr;
  gulong sctp_decoder_handler_ = 0;
  GstElement* pipeline_ = nullptr;
  GstElement* webrtc_ = nullptr;
  std::optional<SessionDescription> remote_;
  bool track_attached_ = false;
  bool video_codec_ = false;  // the video track has a codec: the viewer receives video
  bool silence_watched_ = false;
};

}  // namespace

const char* to_string(PeerState state) {
  switch (state) {
    case PeerState::New:
      return "new";
    case PeerState::Connecting:
      return "connecting";
    case PeerState::Connected:
      return "connected";
    case PeerState::Disconnected:
      return "disconnected";
    case PeerState::Failed:
      return "failed";
    case PeerState::Closed:
      return "closed";
  }
  return "unknown";
}

Result<Unit> warm_up() {
  if (auto ok = init_gstreamer(); !ok) return fail(ok.error());
  static std::once_flag once;
  std::call_once(once, [] {
    // Making an element loads its plugin; the first DTLS decoder of the process generates the
    // certificate that the plugin then keeps for every later connection.
    for (const char* factory : {"webrtcbin", "dtlssrtpdec", "dtlssrtpenc", "nicesrc", "nicesink",
                                "sctpenc", "sctpdec", "rtpbin", "srtpenc", "srtpdec"}) {
      if (GstElement* e = gst_element_factory_make(factory, nullptr))
        gst_object_unref(gst_object_ref_sink(e));
    }
  });
  return Unit{};
}

Result<std::unique_ptr<PeerConnection>> create_peer_connection(const PeerConfig& config,
                                                               std::shared_ptr<PeerEvents> events) {
  if (!events) return fail(std::string("no events sink"));
  if (auto ok = init_gstreamer(); !ok) return fail(ok.error());
  auto peer = std::make_unique<GstPeer>();
  if (auto built = peer->build(config, std::move(events)); !built) return fail(built.error());
  return std::unique_ptr<PeerConnection>(std::move(peer));
}

gst::PeerElements gst::peer_elements(PeerConnection& pc) {
  auto* peer = dynamic_cast<GstPeer*>(&pc);
  if (peer == nullptr) return {};
  return {peer->pipeline(), peer->webrtcbin()};
}

}  // namespace nivra::platform::webrtc
