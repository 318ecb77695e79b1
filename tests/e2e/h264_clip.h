// A short H.264 clip made with GStreamer (videotestsrc ! x264enc), one Annex B access unit
// per element: Constrained Baseline, a key frame every second, 30 frames per second.
#pragma once

#include <gst/app/gstappsink.h>
#include <gst/gst.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace nivra::e2e {

// The clip's frames; empty when the pipeline cannot be built (`error` says why).
inline std::vector<std::vector<std::uint8_t>> make_h264(int frames, int width, int height,
                                                        std::string* error = nullptr) {
  gst_init(nullptr, nullptr);
  std::string desc = "videotestsrc num-buffers=" + std::to_string(frames) +
                     " pattern=ball ! video/x-raw,format=I420,width=" + std::to_string(width) +
                     ",height=" + std::to_string(height) +
                     ",framerate=30/1 ! x264enc tune=zerolatency speed-preset=ultrafast "
                     "key-int-max=30 bframes=0 ! video/x-h264,profile=constrained-baseline,"
                     "stream-format=byte-stream,alignment=au ! appsink name=out sync=false";
  GError* err = nullptr;
  GstElement* pipeline = gst_parse_launch(desc.c_str(), &err);
  if (err != nullptr) {
    if (error != nullptr) *error = err->message;
    g_error_free(err);
    if (pipeline != nullptr) gst_object_unref(pipeline);
    return {};
  }
  GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "out");
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  std::vector<std::vector<std::uint8_t>> out;
  while (GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 10 * GST_SECOND)) {
    GstBuffer* buf = gst_sample_get_buffer(sample);
    GstMapInfo map;
    if (gst_buffer_map(buf, &map, GST_MAP_READ)) {
      out.emplace_back(map.data, map.data + map.size);
      gst_buffer_unmap(buf, &map);
    }
    gst_sample_unref(sample);
  }
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(sink);
  gst_object_unref(pipeline);
  return out;
}

// The viewer's payload type for H.264 with packetization mode 1 and profile-level-id 42e01f in
// an SDP text; -1 when there is none.
inline int offered_h264_pt(const std::string& sdp) {
  std::size_t at = sdp.find("packetization-mode=1;profile-level-id=42e01f");
  if (at == std::string::npos) return -1;
  std::size_t line = sdp.rfind("a=fmtp:", at);
  if (line == std::string::npos) return -1;
  return std::atoi(sdp.c_str() + line + 7);
}

}  // namespace nivra::e2e
