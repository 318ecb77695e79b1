// The libx264 compression session: length-prefixed output with the parameter sets beside
// it, forced key frames, settings refused once the encoder runs, pending frames delivered
// by complete_frames; pictures in which only some macroblocks changed decode as well as
// without the unchanged-macroblock marks, and a picture that stays the same settles to nearly
// empty frames without losing quality (decoded by gst-launch in a process of its own).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "platform/compression.h"
#include "platform/testing/gst_decode.h"
#include "platform/x264/x264.h"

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
  EXPECT_EQ(status_of(compression->create_session(63, 64, kCodecH264, on_output, nullptr)),
            kErrParameter);
  EXPECT_EQ(status_of(compression->create_session(64, 64, 0x68766331, on_output, nullptr)),
            kErrCouldNotCreateEncoder);

  Out out;
  auto created = compression->create_session(64, 48, kCodecH264, on_output, &out);
  ASSERT_EQ(status_of(created), kStatusOk);
  auto session = std::move(*created);
  using P = CompressionProperty;
  EXPECT_EQ(status_of(session->set_property(P::RealTime, true)), kStatusOk);
  EXPECT_EQ(status_of(session->set_property(P::AllowFrameReordering, false)), kStatusOk);
  EXPECT_EQ(status_of(session->set_property(P::ProfileLevel, ProfileLevel::H264MainAutoLevel)),
            kStatusOk);
  EXPECT_EQ(status_of(session->set_property(P::AverageBitRate, int32_t{500'000})), kStatusOk);
  EXPECT_EQ(status_of(session->set_property(P::ExpectedFrameRate, int32_t{30})), kStatusOk);
  EXPECT_EQ(status_of(session->set_property(P::MaxKeyFrameInterval, int32_t{60})), kStatusOk);
  EXPECT_EQ(status_of(session->set_property(P::AverageBitRate, true)), kErrParameter);
  EXPECT_EQ(status_of(session->set_property(P::ExpectedFrameRate, int32_t{-1})), kErrParameter);
  EXPECT_EQ(status_of(session->prepare_to_encode_frames()), kStatusOk);
  // Once running, only the bit rate changes.
  EXPECT_EQ(status_of(session->set_property(P::ExpectedFrameRate, int32_t{60})),
            kErrPropertyNotSupported);
  EXPECT_EQ(status_of(session->set_property(P::AverageBitRate, int32_t{300'000})), kStatusOk);

  auto picture = std::make_shared<PixelBuffer>(64, 48);
  std::fill(picture->plane(0), picture->plane(0) + 64 * 48, uint8_t{120});
  std::fill(picture->plane(1), picture->plane(1) + 64 * 24, uint8_t{128});
  FrameProperties force{true};
  for (int i = 0; i < 6; ++i) {
    ASSERT_EQ(status_of(session->encode_frame(picture, MediaTime::make(1000 + i, 30), {},
                                              i == 4 ? &force : nullptr)),
              kStatusOk);
  }
  EXPECT_EQ(status_of(session->encode_frame(std::make_shared<PixelBuffer>(64, 64),
                                            MediaTime::make(9, 30), {}, nullptr)),
            kErrParameter);
  (void)session->complete_frames({});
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
  // An invalidated session is not used again: a new one is made.
  auto after = session->encode_frame(picture, MediaTime::make(1, 30), {}, nullptr);
  EXPECT_EQ(status_of(after), kErrInvalidSession);
  ASSERT_FALSE(after.ok());
  EXPECT_TRUE(after.error().start_again());
}

// Key frames come only at the interval and on request: pictures that change completely (a
// scene cut to the encoder's eye) do not add any.
TEST(X264Session, NoKeyFramesForSceneCuts) {
  Out out;
  auto created = video_compression()->create_session(64, 48, kCodecH264, on_output, &out);
  ASSERT_EQ(status_of(created), kStatusOk);
  auto session = std::move(*created);
  using P = CompressionProperty;
  ASSERT_EQ(status_of(session->set_property(P::RealTime, true)), kStatusOk);
  ASSERT_EQ(status_of(session->set_property(P::AllowFrameReordering, false)), kStatusOk);
  ASSERT_EQ(status_of(session->set_property(P::AverageBitRate, int32_t{500'000})), kStatusOk);
  ASSERT_EQ(status_of(session->set_property(P::ExpectedFrameRate, int32_t{30})), kStatusOk);
  ASSERT_EQ(status_of(session->set_property(P::MaxKeyFrameInterval, int32_t{60})), kStatusOk);
  for (int i = 0; i < 20; ++i) {
    auto picture = std::make_shared<PixelBuffer>(64, 48);
    std::fill(picture->plane(0), picture->plane(0) + 64 * 48, uint8_t(i % 2 ? 16 : 235));
    std::fill(picture->plane(1), picture->plane(1) + 64 * 24, uint8_t(i % 2 ? 40 : 220));
    ASSERT_EQ(status_of(session->encode_frame(picture, MediaTime::make(i, 30), {}, nullptr)),
              kStatusOk);
  }
  (void)session->complete_frames({});
  std::lock_guard lock(out.mutex);
  ASSERT_EQ(out.samples.size(), 20u);
  for (std::size_t i = 0; i < out.samples.size(); ++i) {
    auto types = unit_types(out.samples[i].data);
    EXPECT_EQ(std::find(types.begin(), types.end(), 5) != types.end(), i == 0) << i;
  }
}

// Unchanged-macroblock marks: a picture in which one small square, only the colour of a
// block, or only the partial macroblock at the corner changed, must decode to that picture,
// and as well as it does when the encoder analyses every macroblock.

constexpr int kW = 200, kH = 120;  // neither a whole number of macroblocks

struct Yuv {  // NV12
  std::vector<uint8_t> y = std::vector<uint8_t>(kW * kH);
  std::vector<uint8_t> uv = std::vector<uint8_t>(kW * kH / 2);
  uint8_t& luma(int x, int py) { return y[static_cast<std::size_t>(py * kW + x)]; }
  uint8_t& chroma(int cx, int cy, int c) {
    return uv[static_cast<std::size_t>(cy * kW + cx * 2 + c)];
  }
};

Yuv desktop() {
  Yuv p;
  for (int y = 0; y < kH; ++y) {
    for (int x = 0; x < kW; ++x) {
      // Light background with dark bands like lines of text, and a gradient box.
      int v = (y % 12 < 7 && (x / 5 + y / 12) % 3 != 0) ? 40 + (x * 7 + y * 3) % 50 : 225;
      if (x > 120 && y > 60 && x < 190 && y < 110) v = 60 + x / 2 + y / 3;
      p.luma(x, y) = static_cast<uint8_t>(v);
    }
  }
  for (int cy = 0; cy < kH / 2; ++cy) {
    for (int cx = 0; cx < kW / 2; ++cx) {
      p.chroma(cx, cy, 0) = static_cast<uint8_t>(128 + (cx > 60 && cy > 30 ? 40 : 0));
      p.chroma(cx, cy, 1) = static_cast<uint8_t>(128 - (cx / 4) % 20);
    }
  }
  return p;
}

std::shared_ptr<PixelBuffer> buffer_of(const Yuv& p) {
  auto b = std::make_shared<PixelBuffer>(kW, kH);
  std::copy(p.y.begin(), p.y.end(), b->plane(0));
  std::copy(p.uv.begin(), p.uv.end(), b->plane(1));
  return b;
}

// The samples as Annex B, the parameter sets before each key frame; the flag says which
// samples are key frames.
std::vector<uint8_t> annexb(const EncodedSample& s, bool* key) {
  static const uint8_t kStart[] = {0, 0, 0, 1};
  std::vector<uint8_t> out;
  auto types = unit_types(s.data);
  *key = std::find(types.begin(), types.end(), 5) != types.end();
  if (*key) {
    for (const auto& set : s.format->parameter_sets) {
      out.insert(out.end(), kStart, kStart + 4);
      out.insert(out.end(), set.begin(), set.end());
    }
  }
  for (std::size_t pos = 0; pos + 4 <= s.data.size();) {
    std::size_t len = (std::size_t{s.data[pos]} << 24) | (std::size_t{s.data[pos + 1]} << 16) |
                      (std::size_t{s.data[pos + 2]} << 8) | s.data[pos + 3];
    out.insert(out.end(), kStart, kStart + 4);
    out.insert(out.end(), s.data.begin() + static_cast<std::ptrdiff_t>(pos + 4),
               s.data.begin() + static_cast<std::ptrdiff_t>(pos + 4 + len));
    pos += 4 + len;
  }
  return out;
}

// Decodes an Annex B stream to I420 pictures of kW x kH (rows packed: every stride of this
// size is already a multiple of 4); empty on failure.
std::vector<std::string> decode(const std::vector<uint8_t>& stream) {
  const testing::GstDecoded decoded = testing::gst_decode(stream, "I420");
  std::vector<std::string> pictures;
  if (!decoded.ok) return pictures;
  const std::size_t size = kW * kH * 3 / 2;
  for (std::size_t at = 0; at + size <= decoded.raw.size(); at += size)
    pictures.push_back(decoded.raw.substr(at, size));
  return pictures;
}

// Mean absolute difference of a decoded I420 picture from the source over a rectangle of
// luma pixels, luma and both chroma planes together.
double mean_error(const std::string& decoded, Yuv& source, int x0, int y0, int w, int h) {
  const auto* d = reinterpret_cast<const uint8_t*>(decoded.data());
  const uint8_t* u = d + kW * kH;
  const uint8_t* v = u + kW * kH / 4;
  double sum = 0;
  int n = 0;
  for (int y = y0; y < y0 + h; ++y) {
    for (int x = x0; x < x0 + w; ++x, ++n) sum += std::abs(d[y * kW + x] - source.luma(x, y));
  }
  for (int cy = y0 / 2; cy < (y0 + h) / 2; ++cy) {
    for (int cx = x0 / 2; cx < (x0 + w) / 2; ++cx, n += 2) {
      sum += std::abs(u[cy * kW / 2 + cx] - source.chroma(cx, cy, 0));
      sum += std::abs(v[cy * kW / 2 + cx] - source.chroma(cx, cy, 1));
    }
  }
  return n ? sum / n : 0;
}

struct Encoded {
  std::vector<uint8_t> stream;           // every frame
  std::vector<uint8_t> from_forced_key;  // from the forced key frame on
  std::vector<bool> keys;
  std::vector<std::size_t> sizes;  // bytes of each frame
};

// With `changes`, each picture carries the changes its maker tells of.
Encoded encode(bool skip_unchanged, const std::vector<Yuv>& pictures, std::size_t forced,
               const std::vector<PictureChanges>* changes = nullptr) {
  Out out;
  auto compression = x264::make_video_compression_with({skip_unchanged});
  auto created = compression->create_session(kW, kH, kCodecH264, on_output, &out);
  EXPECT_EQ(status_of(created), kStatusOk);
  std::unique_ptr<CompressionSession> session;
  if (created) session = std::move(*created);
  using P = CompressionProperty;
  EXPECT_EQ(status_of(session->set_property(P::RealTime, true)), kStatusOk);
  EXPECT_EQ(status_of(session->set_property(P::AllowFrameReordering, false)), kStatusOk);
  EXPECT_EQ(status_of(session->set_property(P::AverageBitRate, int32_t{400'000})), kStatusOk);
  EXPECT_EQ(status_of(session->set_property(P::ExpectedFrameRate, int32_t{30})), kStatusOk);
  EXPECT_EQ(status_of(session->set_property(P::MaxKeyFrameInterval, int32_t{600})), kStatusOk);
  FrameProperties force{true};
  for (std::size_t i = 0; i < pictures.size(); ++i) {
    auto buffer = buffer_of(pictures[i]);
    if (changes) buffer->changes = (*changes)[i];
    EXPECT_EQ(status_of(session->encode_frame(std::move(buffer),
                                              MediaTime::make(static_cast<int64_t>(i), 30), {},
                                              i == forced ? &force : nullptr)),
              kStatusOk);
  }
  (void)session->complete_frames({});
  Encoded e;
  std::lock_guard lock(out.mutex);
  EXPECT_EQ(out.samples.size(), pictures.size());
  for (std::size_t i = 0; i < out.samples.size(); ++i) {
    bool key = false;
    auto bytes = annexb(out.samples[i], &key);
    e.keys.push_back(key);
    e.sizes.push_back(out.samples[i].data.size());
    e.stream.insert(e.stream.end(), bytes.begin(), bytes.end());
    if (i >= forced) e.from_forced_key.insert(e.from_forced_key.end(), bytes.begin(), bytes.end());
  }
  return e;
}

TEST(X264Session, UnchangedMacroblocksDecodeAsWithoutMarks) {
  struct Change {
    const char* what;
    int x, y, w, h;  // luma pixels
    bool luma, chroma;
  };
  const Change changes[] = {
      {"a small square", 50, 50, 8, 8, true, true},
      {"only the colour of a block", 96, 16, 16, 16, false, true},
      {"only the brightness of a dot", 20, 90, 2, 2, true, false},
      {"the partial macroblock at the corner", 194, 114, 6, 6, true, true},
  };
  // A still picture long enough for the encoder's quantiser to settle (as on a still screen;
  // before that, it codes every macroblock afresh anyway), then the changes, each kept for a
  // few frames, then a forced key frame of the unchanged picture and a changed pixel after it.
  std::vector<Yuv> pictures(40, desktop());
  std::vector<std::pair<std::size_t, const Change*>> changed_at;
  for (const Change& c : changes) {
    Yuv p = pictures.back();
    for (int y = c.y; y < c.y + c.h; ++y) {
      for (int x = c.x; x < c.x + c.w; ++x) {
        if (c.luma) p.luma(x, y) = static_cast<uint8_t>(p.luma(x, y) > 128 ? 20 : 235);
        if (c.chroma) {
          p.chroma(x / 2, y / 2, 0) = 40;
          p.chroma(x / 2, y / 2, 1) = 220;
        }
      }
    }
    changed_at.emplace_back(pictures.size(), &c);
    for (int i = 0; i < 3; ++i) pictures.push_back(p);
  }
  const std::size_t forced = pictures.size();
  pictures.push_back(pictures.back());
  pictures.push_back(pictures.back());
  pictures.back().luma(100, 100) ^= 0x80;

  const Encoded marked = encode(true, pictures, forced);
  const Encoded plain = encode(false, pictures, forced);
  for (std::size_t i = 0; i < marked.keys.size(); ++i) {
    EXPECT_EQ(marked.keys[i], i == 0 || i == forced) << i;
  }
  const auto with_marks = decode(marked.stream);
  const auto without = decode(plain.stream);
  ASSERT_EQ(with_marks.size(), pictures.size());
  ASSERT_EQ(without.size(), pictures.size());
  for (std::size_t i = 0; i < pictures.size(); ++i) {
    const double a = mean_error(with_marks[i], pictures[i], 0, 0, kW, kH);
    const double b = mean_error(without[i], pictures[i], 0, 0, kW, kH);
    EXPECT_LT(a, 2.0) << "picture " << i;
    EXPECT_LE(a, b * 1.1 + 0.2) << "picture " << i;
  }
  // Each change reaches the decoded picture at once (a change of 100 or more per sample).
  for (auto [at, c] : changed_at) {
    const double a = mean_error(with_marks[at], pictures[at], c->x, c->y, c->w, c->h);
    const double b = mean_error(without[at], pictures[at], c->x, c->y, c->w, c->h);
    EXPECT_LT(a, 12.0) << c->what;
    EXPECT_LE(a, b + 6.0) << c->what;
  }
  // The forced key frame decodes on its own, and so does the picture after it.
  const auto from_key = decode(marked.from_forced_key);
  ASSERT_EQ(from_key.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_LT(mean_error(from_key[i], pictures[forced + i], 0, 0, kW, kH), 2.0) << i;
    EXPECT_EQ(from_key[i], with_marks[forced + i]) << i;
  }
}

// A picture that stays the same settles: once the encoder has coded it well, the frames of it
// that follow cost next to nothing (the rate control does not spend the bit rate on ever finer
// copies of the same picture, which would make the encoder work through all of it every frame)
// and the decoded picture stays as close to it as the key frame was.
TEST(X264Session, StillPictureSettles) {
  const std::vector<Yuv> pictures(60, desktop());
  const Encoded e = encode(true, pictures, pictures.size());
  ASSERT_EQ(e.sizes.size(), pictures.size());
  for (std::size_t i = 15; i < e.sizes.size(); ++i) {
    EXPECT_LT(e.sizes[i], 64u) << "frame " << i << " of an unchanged picture";
  }
  const auto decoded = decode(e.stream);
  ASSERT_EQ(decoded.size(), pictures.size());
  std::vector<Yuv> source = pictures;
  const double key = mean_error(decoded[0], source[0], 0, 0, kW, kH);
  EXPECT_LT(key, 2.0);
  for (std::size_t i = 1; i < decoded.size(); ++i) {
    EXPECT_LE(mean_error(decoded[i], source[i], 0, 0, kW, kH), key + 0.1) << "picture " << i;
  }
}

// A picture whose maker tells what changed since the one before it is marked from those parts
// instead of being compared, and codes exactly as when compared; a picture whose changes do
// not follow the last one kept (a picture lost on the way, another source) is compared.
TEST(X264Session, ToldChangesCodeAsComparedPictures) {
  std::vector<Yuv> pictures(20, desktop());
  std::vector<PictureChanges> changes;
  uint64_t sequence = 0;
  for (std::size_t i = 0; i < pictures.size(); ++i) changes.push_back({7, ++sequence, {}});
  auto change = [&](PixelRect r, uint64_t source, uint64_t skip, std::vector<PixelRect> told) {
    Yuv p = pictures.back();
    for (int y = r.y; y < r.y + r.h; ++y) {
      for (int x = r.x; x < r.x + r.w; ++x) p.luma(x, y) = p.luma(x, y) > 128 ? 20 : 235;
    }
    pictures.push_back(p);
    sequence = source == changes.back().source ? sequence + 1 + skip : 1;
    changes.push_back({source, sequence, std::move(told)});
    pictures.push_back(p);  // and once more unchanged
    changes.push_back({source, ++sequence, {}});
  };
  change({50, 50, 8, 8}, 7, 0, {{50, 50, 8, 8}});
  change({190, 110, 10, 10}, 7, 0, {{190, 110, 10, 10}});  // the partial corner macroblock
  change({0, 0, 20, 20}, 7, 0, {{-10, -10, 30, 30}, {0, 0, 1, 1}});  // beyond the picture
  change({100, 30, 4, 4}, 7, 1, {});  // one picture lost before: told nothing, but changed
  change({30, 90, 6, 6}, 9, 0, {});   // another source's first picture
  change({130, 70, 6, 6}, 9, 0, {{130, 70, 6, 6}});

  const Encoded told = encode(true, pictures, pictures.size(), &changes);
  const Encoded compared = encode(true, pictures, pictures.size());
  ASSERT_EQ(told.sizes.size(), pictures.size());
  EXPECT_EQ(told.stream, compared.stream);
  const auto decoded = decode(told.stream);
  ASSERT_EQ(decoded.size(), pictures.size());
  EXPECT_LT(mean_error(decoded.back(), pictures.back(), 0, 0, kW, kH), 2.0);
}

}  // namespace
}  // namespace nivra::platform
