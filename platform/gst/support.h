// What the webrtcbin backend's parts share: handles of GLib and GStreamer kept in RAII,
// signal handlers that reach their owner through a weak reference, the wait for a promise of
// webrtcbin, and the conversion of session descriptions. Internal to platform/gst.
#pragma once

#define GST_USE_UNSTABLE_API 1  // the webrtc library warns without it

#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/webrtc.h"
#include "rt/oneshot.h"

namespace nivra::platform::webrtc::gst {

using namespace std::chrono_literals;

// How long a single operation of webrtcbin (one promise) may take.
constexpr auto kPromiseLimit = 10s;
// How long a connection may stay disconnected before its channels count as closed.
constexpr auto kDisconnectedLimit = 5s;
// The most malloc arenas of the process (see support.cpp).
constexpr int kMallocArenas = 2;
// A viewer that receives our video sends its reports every second or two: nothing from it
// for this long, while the connection counts as up, fails the connection and ends its
// channels (the viewer's browser died or its network went).
constexpr auto kSilenceLimit = 6s;
// At close, the SCTP association may still send (the answer to the viewer's stream reset):
// the pipeline stops once it has sent nothing for kSctpQuiet, or after kSctpQuietLimit.
constexpr auto kSctpQuiet = 150ms;
constexpr auto kSctpQuietLimit = 1500ms;
// At close, the most that the DTLS close alert may take to reach the socket.
constexpr auto kDtlsAlertLimit = 1000ms;
// After our close, once the viewer has reset its side of the channel's stream, the stack
// reports the channel closed; when it has not within this time, the channel reports it
// itself (the stack waits for bytes that it lost when it closed during the channel's opening).
constexpr auto kCloseReportLimit = 1s;
// The most that the video track's queue holds before new frames are dropped: a few seconds of
// screen video at a high rate.
constexpr guint64 kVideoQueueBytes = 8u << 20;

// ---- RAII for GLib and GStreamer handles -------------------------------------------------

struct GObjectUnref {
  void operator()(gpointer p) const {
    if (p != nullptr) g_object_unref(p);
  }
};
template <typename T>
using GPtr = std::unique_ptr<T, GObjectUnref>;

struct PromiseUnref {
  void operator()(GstPromise* p) const {
    if (p != nullptr) gst_promise_unref(p);
  }
};
struct DescFree {
  void operator()(GstWebRTCSessionDescription* d) const {
    if (d != nullptr) gst_webrtc_session_description_free(d);
  }
};
using DescPtr = std::unique_ptr<GstWebRTCSessionDescription, DescFree>;
struct SdpFree {
  void operator()(GstSDPMessage* m) const {
    if (m != nullptr) gst_sdp_message_free(m);
  }
};
using SdpPtr = std::unique_ptr<GstSDPMessage, SdpFree>;
struct ErrorFree {
  void operator()(GError* e) const {
    if (e != nullptr) g_error_free(e);
  }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;
struct CapsUnref {
  void operator()(GstCaps* c) const {
    if (c != nullptr) gst_caps_unref(c);
  }
};
using CapsPtr = std::unique_ptr<GstCaps, CapsUnref>;

inline std::string take_text(gchar* s) {
  std::string out = s != nullptr ? s : "";
  g_free(s);
  return out;
}

#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
#endif

// The data of a callback, handed to GStreamer's threads. GLib's own locks (futex-based) are
// invisible to ThreadSanitizer, so the hand-over is made visible to it here: handed_over when
// the data goes to GStreamer, taken_over in each callback that receives it. Nothing in other
// builds.
template <typename T>
T* handed_over(T* data) {
#if defined(__SANITIZE_THREAD__)
  __tsan_release(data);
#endif
  return data;
}

template <typename T>
T* taken_over(gpointer data) {
#if defined(__SANITIZE_THREAD__)
  __tsan_acquire(data);
#endif
  return static_cast<T*>(data);
}

// Connects a signal whose handler gets a weak reference to `owner`; the reference is freed
// with the closure, so a handler that runs while its owner is going away finds it gone.
template <typename T>
gulong connect_weak(gpointer instance, const char* signal, GCallback handler,
                    const std::shared_ptr<T>& owner) {
  return g_signal_connect_data(
      instance, signal, handler, handed_over(new std::weak_ptr<T>(owner)),
      [](gpointer data, GClosure*) { delete taken_over<std::weak_ptr<T>>(data); },
      GConnectFlags(0));
}

template <typename T>
std::shared_ptr<T> lock_weak(gpointer data) {
  return taken_over<std::weak_ptr<T>>(data)->lock();
}

// Every element inside `bin`, at any depth, made by the factory named `factory` (references to
// give back).
std::vector<GstElement*> elements_made_by(GstElement* bin, std::string_view factory);

// Starts GStreamer once and checks that every plugin and element the stack needs is there;
// the text names what is missing.
Result<Unit> init_gstreamer();

// ---- promises ----------------------------------------------------------------------------

// A promise of webrtcbin whose answer is waited for with a limit. The change callback only
// says that the answer is there (a reply, an interruption or an expiry); the reply is read
// by the waiting thread.
class Waiter {
 public:
  Waiter() {
    auto [tx, rx] = rt::oneshot<Unit>();
    answered_ = std::move(rx);
    promise_.reset(gst_promise_new_with_change_func(
        [](GstPromise*, gpointer data) { taken_over<rt::OneshotSender<Unit>>(data)->send(Unit{}); },
        handed_over(new rt::OneshotSender<Unit>(std::move(tx))),
        [](gpointer data) { delete taken_over<rt::OneshotSender<Unit>>(data); }));
  }

  GstPromise* get() const { return promise_.get(); }

  // Waits for the reply; the reply structure (owned by the promise) or an error text.
  Result<const GstStructure*> wait(const char* what) {
    auto answered = answered_.wait_for(kPromiseLimit);
    if (!answered) {
      gst_promise_interrupt(promise_.get());
      if (answered.error() == rt::WaitError::timeout) {
        return fail(
            temporary_error(std::string(what) + ": the WebRTC stack did not answer in time"));
      }
      return fail(std::string(what) + ": the WebRTC stack gave no answer");
    }
    if (gst_promise_wait(promise_.get()) != GST_PROMISE_RESULT_REPLIED) {
      return fail(std::string(what) + ": the WebRTC stack gave no answer");
    }
    const GstStructure* reply = gst_promise_get_reply(promise_.get());
    if (reply != nullptr && gst_structure_has_field(reply, "error")) {
      GError* raw = nullptr;
      gst_structure_get(reply, "error", G_TYPE_ERROR, &raw, nullptr);
      ErrorPtr err(raw);
      return fail(std::string(what) + ": " + (err ? err->message : "failed"));
    }
    return reply;
  }

 private:
  rt::OneshotReceiver<Unit> answered_;
  std::unique_ptr<GstPromise, PromiseUnref> promise_;
};

// ---- session descriptions ----------------------------------------------------------------

// Reads SDP text strictly enough to refuse what is not a session description: it must
// start with "v=0" and carry an origin and at least one media section.
Result<DescPtr> to_gst_description(const SessionDescription& d);

SessionDescription from_gst_description(const GstWebRTCSessionDescription* d);

// The SDP text without the remote candidates named by an mDNS host name (see support.cpp).
std::string without_mdns_candidates(const std::string& sdp);

PeerState to_state(GstWebRTCPeerConnectionState s);

}  // namespace nivra::platform::webrtc::gst
