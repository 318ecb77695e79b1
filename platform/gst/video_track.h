// The outgoing H.264 track on webrtcbin: frames go into a bounded appsrc queue in front of
// rtph264pay. Internal to platform/gst.
#pragma once

#include <gst/app/gstappsrc.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "platform/gst/support.h"

namespace nivra::platform::webrtc::gst {

// ---- pipeline errors -----------------------------------------------------------------------

// The first error that an element of the video path posted (for example the payloader failing
// to negotiate): appsrc takes frames into its queue without knowing, so writes report it.
// Errors of other elements are not the video track's.
struct MediaErrors {
  std::mutex mu;
  std::string first;
  std::vector<const GstObject*> video_elements;  // compared only, never dereferenced

  std::string get() {
    std::lock_guard lock(mu);
    return first;
  }
};

// ---- key-frame requests ------------------------------------------------------------------

// Where the viewer's key-frame requests go. The RTP session turns an incoming PLI or FIR into
// an upstream force-key-unit event, which a probe on the appsrc's pad catches and hands here.
struct KeyframeRequests {
  std::mutex mu;
  std::function<void()> sink;

  void set(std::function<void()> s) {
    std::lock_guard lock(mu);
    sink = std::move(s);
  }
  void fire() {
    std::lock_guard lock(mu);  // the sink only notes the request; it never blocks
    if (sink) sink();
  }
};

// ---- video track -------------------------------------------------------------------------

class GstVideoTrack final : public VideoTrack {
 public:
  GstVideoTrack(std::uint32_t ssrc, std::optional<std::uint8_t> pt, GstElement* src,
                GstClockTime base, std::shared_ptr<MediaErrors> errors,
                std::shared_ptr<KeyframeRequests> keyframes)
      : ssrc_(ssrc),
        pt_(pt),
        src_(src != nullptr ? GST_ELEMENT(gst_object_ref(src)) : nullptr),
        base_(base),
        errors_(std::move(errors)),
        keyframes_(keyframes ? std::move(keyframes) : std::make_shared<KeyframeRequests>()) {}

  ~GstVideoTrack() override {
    if (src_ != nullptr) gst_object_unref(src_);
  }

  std::optional<std::uint8_t> payload_type() const override { return pt_; }
  void on_keyframe_request(std::function<void()> sink) override {
    keyframes_->set(std::move(sink));
  }
  std::uint32_t ssrc() const override { return ssrc_; }

  Result<Unit> write(std::span<const std::uint8_t> au,
                     std::chrono::steady_clock::time_point timestamp,
                     std::chrono::nanoseconds duration) override {
    if (!pt_ || src_ == nullptr) return fail(std::string("the viewer accepted no H.264"));
    if (au.empty()) return fail(std::string("an empty access unit"));
    if (errors_) {
      if (auto e = errors_->get(); !e.empty()) return fail(e);
    }
    auto now_ns = static_cast<std::int64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(timestamp.time_since_epoch()).count());
    std::lock_guard lock(mu_);
    std::int64_t pts = now_ns - static_cast<std::int64_t>(base_);
    if (pts < 0) pts = 0;
    if (last_pts_ >= 0 && pts <= last_pts_) pts = last_pts_ + 1;  // time stamps never go back
    last_pts_ = pts;
    if (gst_app_src_get_current_level_bytes(GST_APP_SRC(src_)) + au.size() > kVideoQueueBytes) {
      return fail(temporary_error("the video queue is full; the frame was dropped"));
    }
    GstBuffer* buffer = gst_buffer_new_memdup(au.data(), au.size());
    GST_BUFFER_PTS(buffer) = static_cast<GstClockTime>(pts);
    GST_BUFFER_DTS(buffer) = static_cast<GstClockTime>(pts);
    GST_BUFFER_DURATION(buffer) =
        static_cast<GstClockTime>(duration.count() > 0 ? duration.count() : 0);
    GstFlowReturn flow = gst_app_src_push_buffer(GST_APP_SRC(src_), buffer);  // takes the buffer
    if (flow != GST_FLOW_OK) {
      return fail(std::string("the video track refused the frame (") + gst_flow_get_name(flow) +
                  ")");
    }
    return Unit{};
  }

 private:
  std::uint32_t ssrc_;
  std::optional<std::uint8_t> pt_;
  GstElement* src_;
  GstClockTime base_;
  std::shared_ptr<MediaErrors> errors_;
  std::shared_ptr<KeyframeRequests> keyframes_;
  std::mutex mu_;
  std::int64_t last_pts_ = -1;
};

}  // namespace nivra::platform::webrtc::gst
