// The libx264 compression session: length-prefixed output with the parameter sets beside
// it, forced key frames, settings refused once the encoder runs, pending frames delivered
// by complete_frames.
#include <gtest/gtest.h>

#include <mutex>

#include "platform/compression.h"

namespace nivra::platform {
namespace {

struct Out {
  std::mutex mutex;
  std::vector<EncodedSample> samples;
  std::vector<Status> statuses;
};

void on_output(void* context, void*, Status status, uint32_t, const EncodedSample* sample) {
  auto* out = static_cast<Out*>(context);
  std::lock_guard lock(out->mutex);
  out->statuses.push_back(status);
  if (sample) out->samples.push_back(*sample);
}

std::vector<int> unit_types(const std::vector<uint8_t>& data) {
  std::vector<int> types;
  std::size_t pos = 0;
  while (pos + 4 <= data.size()) {
    std::size_t len = (std::size_t{data[pos]} << 24) | (std::size_t{data[pos + 1]} << 16) |
                      (std::size_t{data[pos + 2]} << 8) | data[pos + 3];
    if (len == 0 || pos + 4 + len > data.size()) break;
    types.push_back(data[pos + 4] & 0x1F);
    pos += 4 + len;
  }
  EXPECT_EQ(pos, data.size());
  return types;
}

TEST(X264Session, EncodesLengthPrefixedUnitsWithParameterSets) {
  auto compression = video_compression();
  std::unique_ptr<CompressionSession> rejected;
  EXPECT_EQ(compression->create_session(63, 64, kCodecH264, on_output, nullptr, &rejected), kErrParameter);
  EXPECT_EQ(compression->create_session(64, 64, 0x68766331, on_output, nullptr, &rejected),
            kErrCouldNotCreateEncoder);

  Out out;
  std::unique_ptr<CompressionSession> session;
  ASSERT_EQ(compression->create_session(64, 48, kCodecH264, on_output, &out, &session), kStatusOk);
  using P = CompressionProperty;
  EXPECT_EQ(session->set_property(P::RealTime, true), kStatusOk);
  EXPECT_EQ(session->set_property(P::AllowFrameReordering, false), kStatusOk);
  EXPECT_EQ(session->set_property(P::ProfileLevel, ProfileLevel::H264MainAutoLevel), kStatusOk);
  EXPECT_EQ(session->set_property(P::AverageBitRate, int32_t{500'000}), kStatusOk);
  EXPECT_EQ(session->set_property(P::ExpectedFrameRate, int32_t{30}), kStatusOk);
  EXPECT_EQ(session->set_property(P::MaxKeyFrameInterval, int32_t{60}), kStatusOk);
  EXPECT_EQ(session->set_property(P::AverageBitRate, true), kErrParameter);
  EXPECT_EQ(session->set_property(P::ExpectedFrameRate, int32_t{-1}), kErrParameter);
  EXPECT_EQ(session->prepare_to_encode_frames(), kStatusOk);
  // Once running, only the bit rate changes.
  EXPECT_EQ(session->set_property(P::ExpectedFrameRate, int32_t{60}), kErrPropertyNotSupported);
  EXPECT_EQ(session->set_property(P::AverageBitRate, int32_t{300'000}), kStatusOk);

  auto picture = std::make_shared<PixelBuffer>(64, 48);
  std::fill(picture->plane(0), picture->plane(0) + 64 * 48, uint8_t{120});
  std::fill(picture->plane(1), picture->plane(1) + 64 * 24, uint8_t{128});
  FrameProperties force{true};
  for (int i = 0; i < 6; ++i) {
    ASSERT_EQ(session->encode_frame(picture, MediaTime::make(1000 + i, 30), {}, i == 4 ? &force : nullptr),
              kStatusOk);
  }
  EXPECT_EQ(session->encode_frame(std::make_shared<PixelBuffer>(64, 64), MediaTime::make(9, 30), {}, nullptr),
            kErrParameter);
  session->complete_frames({});
  {
    std::lock_guard lock(out.mutex);
    ASSERT_EQ(out.samples.size(), 6u);
    for (std::size_t i = 0; i < out.samples.size(); ++i) {
      const auto& s = out.samples[i];
      EXPECT_EQ(s.presentation_time.value, 1000 + static_cast<int64_t>(i));
      EXPECT_EQ(s.presentation_time.timescale, 30);
      ASSERT_TRUE(s.format);
      ASSERT_EQ(s.format->parameter_sets.size(), 2u);
      EXPECT_EQ(s.format->parameter_sets[0][0] & 0x1F, 7);
      EXPECT_EQ(s.format->parameter_sets[0][1], 77);  // Main profile
      EXPECT_EQ(s.format->parameter_sets[1][0] & 0x1F, 8);
      EXPECT_EQ(s.format->nal_unit_header_length, 4);
      auto types = unit_types(s.data);
      const bool idr = std::find(types.begin(), types.end(), 5) != types.end();
      EXPECT_EQ(idr, i == 0 || i == 4) << i;
      EXPECT_EQ(std::count(types.begin(), types.end(), 7), 0);  // no parameter sets in the stream
    }
  }
  session->invalidate();
  EXPECT_EQ(session->encode_frame(picture, MediaTime::make(1, 30), {}, nullptr), kErrInvalidSession);
}

// Key frames come only at the interval and on request: pictures that change completely (a
// scene cut to the encoder's eye) do not add any.
TEST(X264Session, NoKeyFramesForSceneCuts) {
  Out out;
  std::unique_ptr<CompressionSession> session;
  ASSERT_EQ(video_compression()->create_session(64, 48, kCodecH264, on_output, &out, &session), kStatusOk);
  using P = CompressionProperty;
  ASSERT_EQ(session->set_property(P::RealTime, true), kStatusOk);
  ASSERT_EQ(session->set_property(P::AllowFrameReordering, false), kStatusOk);
  ASSERT_EQ(session->set_property(P::AverageBitRate, int32_t{500'000}), kStatusOk);
  ASSERT_EQ(session->set_property(P::ExpectedFrameRate, int32_t{30}), kStatusOk);
  ASSERT_EQ(session->set_property(P::MaxKeyFrameInterval, int32_t{60}), kStatusOk);
  for (int i = 0; i < 20; ++i) {
    auto picture = std::make_shared<PixelBuffer>(64, 48);
    std::fill(picture->plane(0), picture->plane(0) + 64 * 48, uint8_t(i % 2 ? 16 : 235));
    std::fill(picture->plane(1), picture->plane(1) + 64 * 24, uint8_t(i % 2 ? 40 : 220));
    ASSERT_EQ(session->encode_frame(picture, MediaTime::make(i, 30), {}, nullptr), kStatusOk);
  }
  session->complete_frames({});
  std::lock_guard lock(out.mutex);
  ASSERT_EQ(out.samples.size(), 20u);
  for (std::size_t i = 0; i < out.samples.size(); ++i) {
    auto types = unit_types(out.samples[i].data);
    EXPECT_EQ(std::find(types.begin(), types.end(), 5) != types.end(), i == 0) << i;
  }
}

}  // namespace
}  // namespace nivra::platform
