// Test doubles of the platform interfaces, for the failure paths the real backends cannot
// produce on demand: answers that never come, refused settings, failed frames.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/clipboard.h"
#include "platform/compression.h"
#include "platform/display.h"
#include "platform/events.h"
#include "platform/power.h"

namespace nivra::platform::fake {

// How a completion handler is answered.
enum class Answer {
  Reply,   // called at once on another thread
  Silent,  // kept and never called
  Drop,    // destroyed without being called
};

// What one fake capture stream saw; the test delivers frames through it.
struct StreamRecord {
  ContentFilter filter;
  StreamConfiguration config;
  std::mutex mutex;
  std::shared_ptr<StreamOutput> output;  // held like the real stream holds it
  std::weak_ptr<SerialQueue> queue;
  bool started = false;
  bool stopped = false;
  bool destroyed = false;
  std::weak_ptr<StreamOutput> output_seen;  // outlives the stream, to see when it goes

  // Posts one sample to the output on its queue, as the real stream does. False when the
  // stream has no output or queue any more.
  bool deliver(SampleBuffer sample, int64_t type = kOutputScreen);
};

class FakeScreenCapture final : public ScreenCapturePlatform {
 public:
  ~FakeScreenCapture() override;

  // Set up before use.
  Answer content_answer = Answer::Reply;
  std::optional<ShareableContent> content = ShareableContent{};
  std::optional<Error> content_error;
  std::optional<Error> add_output_error;
  Answer start_answer = Answer::Reply;
  std::optional<Error> start_error;
  // A start answered this much later, as when the desktop shows the person a dialog first;
  // and the allowance the platform gives such a dialog.
  std::chrono::milliseconds start_delay{0};
  std::chrono::milliseconds dialog_allowance{0};
  // Delivered on the capture queue when the capture starts, before the start is answered.
  std::optional<SampleBuffer> frame_on_start;

  void get_shareable_content(ContentHandler handler) override;
  [[nodiscard]] std::chrono::milliseconds start_dialog_allowance() const override {
    return dialog_allowance;
  }
  std::unique_ptr<CaptureStream> make_stream(const ContentFilter& filter,
                                             const StreamConfiguration& config) override;

  [[nodiscard]] std::vector<std::shared_ptr<StreamRecord>> streams();

 private:
  std::mutex mutex_;
  std::vector<std::shared_ptr<StreamRecord>> streams_;
  std::vector<ContentHandler> silent_content_;
  std::vector<std::function<void(std::optional<Error>)>> silent_start_;
  std::unique_ptr<SerialQueue> answers_ = std::make_unique<SerialQueue>("fake.answers");
};

// What one fake compression session saw.
struct SessionRecord {
  std::mutex mutex;
  std::vector<std::pair<CompressionProperty, PropertyValue>> properties;
  std::vector<bool> forced;  // force-key-frame flag of each frame
  std::vector<MediaTime> times;
  int prepared = 0;
  int completed = 0;
  bool invalidated = false;
  bool destroyed = false;
};

// Compresses nothing: every frame comes out on the session's thread as one unit of a fixed
// size, an IDR slice (with an SPS and a PPS in the format) when forced or first, else a
// non-IDR slice.
class FakeCompression final : public VideoCompression {
 public:
  Status create_status = kStatusOk;
  std::optional<CompressionProperty> refuse;        // this property is refused...
  Status refuse_status = kErrPropertyNotSupported;  // ...with this status
  Status encode_status = kStatusOk;
  Status output_status = kStatusOk;  // non-zero: each frame's output fails

  Result<std::unique_ptr<CompressionSession>, Error> create_session(
      int32_t width, int32_t height, uint32_t codec, CompressionOutputCallback callback,
      void* context) override;
  [[nodiscard]] std::vector<std::shared_ptr<SessionRecord>> sessions();

 private:
  std::mutex mutex_;
  std::vector<std::shared_ptr<SessionRecord>> sessions_;
};

class RecordingPoster final : public EventPoster {
 public:
  std::map<uint32_t, Rect> bounds;
  // While set, the system takes no event: each fails with this error and is counted.
  std::optional<Error> fail_with;
  int failed = 0;
  Rect display_bounds(uint32_t display_id) override;
  void post(const Event& event) override;
  std::optional<Error> try_post(const Event& event) override;
  std::vector<Event> events;
};

// An in-memory clipboard. copy_from_outside stands for another program's copy.
class FakeClipboard final : public Clipboard {
 public:
  std::optional<std::string> read_text() override;
  std::optional<std::vector<uint8_t>> read_image() override;
  void write_text(const std::string& text) override;
  void write_image(const std::vector<uint8_t>& png, const std::string& text) override;
  int64_t change_count() override;
  void copy_from_outside(std::optional<std::string> text,
                         std::optional<std::vector<uint8_t>> image = std::nullopt);

  std::mutex mutex;
  std::optional<std::string> text;
  std::optional<std::vector<uint8_t>> image;
  int64_t count = 0;
  int writes = 0;  // our own writes
};

class FakePower final : public PowerManager {
 public:
  Result<Unit, Error> declare_user_activity(std::string_view reason, UserActiveType type,
                                            uint32_t* assertion_id) override;
  std::mutex mutex;
  std::vector<std::string> reasons;
  std::vector<uint32_t> ids_seen;  // the id as each call found it
  uint32_t next_id = 4242;
};

}  // namespace nivra::platform::fake
