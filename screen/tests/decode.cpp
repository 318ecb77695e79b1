#include "decode.h"

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>

#include <cstring>

namespace nivra::screen::testing {

Decoded decode(const std::vector<std::vector<uint8_t>>& access_units) {
  Decoded out;
  gst_init(nullptr, nullptr);
  GError* error = nullptr;
  GstElement* pipeline = gst_parse_launch(
      "appsrc name=src format=time caps=video/x-h264,stream-format=byte-stream,alignment=au ! "
      "h264parse ! avdec_h264 ! videoconvert ! video/x-raw,format=RGB ! "
      "appsink name=sink sync=false",
      &error);
  if (!pipeline) {
    out.error = error ? error->message : "no pipeline";
    if (error) g_error_free(error);
    return out;
  }
  GstElement* src = gst_bin_get_by_name(GST_BIN(pipeline), "src");
  GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  guint64 pts = 0;
  for (const auto& au : access_units) {
    GstBuffer* buffer = gst_buffer_new_allocate(nullptr, au.size(), nullptr);
    gst_buffer_fill(buffer, 0, au.data(), au.size());
    GST_BUFFER_PTS(buffer) = pts;
    GST_BUFFER_DURATION(buffer) = GST_SECOND / 30;
    pts += GST_SECOND / 30;
    gst_app_src_push_buffer(GST_APP_SRC(src), buffer);
  }
  gst_app_src_end_of_stream(GST_APP_SRC(src));
  for (;;) {
    GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 10 * GST_SECOND);
    if (!sample) break;
    GstCaps* caps = gst_sample_get_caps(sample);
    GstStructure* s = gst_caps_get_structure(caps, 0);
    Picture picture;
    gst_structure_get_int(s, "width", &picture.width);
    gst_structure_get_int(s, "height", &picture.height);
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    GstMapInfo map;
    if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
      // RGB rows are padded to 4 bytes.
      const std::size_t stride = (static_cast<std::size_t>(picture.width) * 3 + 3) & ~std::size_t{3};
      picture.rgb.resize(static_cast<std::size_t>(picture.width) * 3 * picture.height);
      const std::size_t row = static_cast<std::size_t>(picture.width) * 3;
      for (std::size_t y = 0; y < static_cast<std::size_t>(picture.height); ++y) {
        if (y * stride + row > map.size) break;
        std::memcpy(picture.rgb.data() + y * row, map.data + y * stride, row);
      }
      gst_buffer_unmap(buffer, &map);
    }
    gst_sample_unref(sample);
    out.pictures.push_back(std::move(picture));
  }
  GstBus* bus = gst_element_get_bus(pipeline);
  GstMessage* msg = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR);
  if (msg) {
    GError* err = nullptr;
    gst_message_parse_error(msg, &err, nullptr);
    out.error = err ? err->message : "decode error";
    if (err) g_error_free(err);
    gst_message_unref(msg);
  }
  gst_object_unref(bus);
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(src);
  gst_object_unref(sink);
  gst_object_unref(pipeline);
  return out;
}

}  // namespace nivra::screen::testing
