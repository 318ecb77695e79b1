#include "platform/fake/fakes.h"

#include <future>
#include <thread>

namespace nivra::platform::fake {

bool StreamRecord::deliver(SampleBuffer sample, int64_t type) {
  std::shared_ptr<StreamOutput> out;
  std::shared_ptr<SerialQueue> q;
  {
    std::lock_guard lock(mutex);
    out = output;
    q = queue.lock();
  }
  if (!out || !q) return false;
  return q->post([out, sample = std::move(sample), type] { out->stream_did_output(sample, type); });
}

namespace {

class FakeStream final : public CaptureStream {
 public:
  FakeStream(std::shared_ptr<StreamRecord> record, std::optional<Error> add_error,
             Answer start_answer, std::optional<Error> start_error,
             std::chrono::milliseconds start_delay, std::optional<SampleBuffer> frame_on_start,
             std::function<void(std::function<void(std::optional<Error>)>)> keep,
             SerialQueue* answers)
      : record_(std::move(record)),
        add_error_(std::move(add_error)),
        start_answer_(start_answer),
        start_error_(std::move(start_error)),
        start_delay_(start_delay),
        frame_on_start_(std::move(frame_on_start)),
        keep_(std::move(keep)),
        answers_(answers) {}
  ~FakeStream() override {
    std::lock_guard lock(record_->mutex);
    record_->destroyed = true;
    record_->output.reset();
  }

  std::optional<Error> add_stream_output(std::shared_ptr<StreamOutput> output, int64_t,
                                         std::shared_ptr<SerialQueue> queue) override {
    if (add_error_) return add_error_;
    std::lock_guard lock(record_->mutex);
    record_->output_seen = output;
    record_->output = std::move(output);
    record_->queue = queue;
    return std::nullopt;
  }

  void start_capture(std::function<void(std::optional<Error>)> done) override {
    switch (start_answer_) {
      case Answer::Reply: {
        {
          std::lock_guard lock(record_->mutex);
          record_->started = !start_error_;
        }
        auto error = start_error_;
        if (!error && frame_on_start_) {
          // The frame goes through the capture queue first; the answer follows it there.
          record_->deliver(*frame_on_start_);
          std::shared_ptr<SerialQueue> queue;
          {
            std::lock_guard lock(record_->mutex);
            queue = record_->queue.lock();
          }
          if (queue && queue->post([done, error] { done(error); })) break;
        }
        answers_->post([done = std::move(done), error, delay = start_delay_] {
          std::this_thread::sleep_for(delay);
          done(error);
        });
        break;
      }
      case Answer::Silent:
        keep_(std::move(done));
        break;
      case Answer::Drop:
        break;
    }
  }

  void stop_capture() override {
    std::lock_guard lock(record_->mutex);
    record_->stopped = true;
  }

 private:
  std::shared_ptr<StreamRecord> record_;
  std::optional<Error> add_error_;
  Answer start_answer_;
  std::optional<Error> start_error_;
  std::chrono::milliseconds start_delay_;
  std::optional<SampleBuffer> frame_on_start_;
  std::function<void(std::function<void(std::optional<Error>)>)> keep_;
  SerialQueue* answers_;
};

}  // namespace

FakeScreenCapture::~FakeScreenCapture() {
  answers_.reset();  // stop answering before the kept handlers go
}

void FakeScreenCapture::get_shareable_content(ContentHandler handler) {
  switch (content_answer) {
    case Answer::Reply:
      answers_->post(
          [handler = std::move(handler), c = content, e = content_error] { handler(c, e); });
      break;
    case Answer::Silent: {
      std::lock_guard lock(mutex_);
      silent_content_.push_back(std::move(handler));
      break;
    }
    case Answer::Drop:
      break;
  }
}

std::unique_ptr<CaptureStream> FakeScreenCapture::make_stream(const ContentFilter& filter,
                                                              const StreamConfiguration& config) {
  auto record = std::make_shared<StreamRecord>();
  record->filter = filter;
  record->config = config;
  {
    std::lock_guard lock(mutex_);
    streams_.push_back(record);
  }
  auto keep = [this](std::function<void(std::optional<Error>)> done) {
    std::lock_guard lock(mutex_);
    silent_start_.push_back(std::move(done));
  };
  return std::make_unique<FakeStream>(record, add_output_error, start_answer, start_error,
                                      start_delay, frame_on_start, keep, answers_.get());
}

std::vector<std::shared_ptr<StreamRecord>> FakeScreenCapture::streams() {
  std::lock_guard lock(mutex_);
  return streams_;
}

namespace {

class FakeSession final : public CompressionSession {
 public:
  FakeSession(std::shared_ptr<SessionRecord> record, FakeCompression& owner,
              CompressionOutputCallback callback, void* context)
      : record_(std::move(record)),
        refuse_(owner.refuse),
        refuse_status_(owner.refuse_status),
        encode_status_(owner.encode_status),
        output_status_(owner.output_status),
        callback_(callback),
        context_(context) {
    auto format = std::make_shared<FormatDescription>();
    format->parameter_sets = {{0x67, 0x4d, 0x00, 0x1f}, {0x68, 0xee, 0x3c, 0x80}};
    format_ = std::move(format);
  }
  ~FakeSession() override {
    invalidate();
    std::lock_guard lock(record_->mutex);
    record_->destroyed = true;
  }

  Result<Unit, Error> set_property(CompressionProperty key, const PropertyValue& value) override {
    return status_result(set_property_status(key, value));
  }
  Result<Unit, Error> prepare_to_encode_frames() override {
    return status_result(prepare_status());
  }
  Result<Unit, Error> encode_frame(PixelBufferRef image, MediaTime pts, MediaTime duration,
                                   const FrameProperties* properties) override {
    return status_result(encode_status(std::move(image), pts, duration, properties));
  }
  Result<Unit, Error> complete_frames(MediaTime until) override {
    return status_result(complete_status(until));
  }
  void invalidate() override {
    {
      std::lock_guard lock(record_->mutex);
      record_->invalidated = true;
    }
    queue_.reset();
  }

 private:
  Status set_property_status(CompressionProperty key, const PropertyValue& value) {
    std::lock_guard lock(record_->mutex);
    if (refuse_ && *refuse_ == key) return refuse_status_;
    record_->properties.emplace_back(key, value);
    return kStatusOk;
  }
  Status prepare_status() {
    std::lock_guard lock(record_->mutex);
    ++record_->prepared;
    return kStatusOk;
  }
  Status encode_status(PixelBufferRef image, MediaTime pts, MediaTime,
                       const FrameProperties* properties) {
    if (encode_status_ != kStatusOk) return encode_status_;
    const bool forced = properties && properties->force_key_frame;
    bool key;
    {
      std::lock_guard lock(record_->mutex);
      if (record_->invalidated) return kErrInvalidSession;
      key = forced || record_->forced.empty();
      record_->forced.push_back(forced);
      record_->times.push_back(pts);
    }
    auto* queue = queue_.get();
    if (!queue) return kErrInvalidSession;
    queue->post([this, image = std::move(image), pts, key] {
      if (output_status_ != kStatusOk) {
        callback_(context_, nullptr, output_status_, 0, nullptr);
        return;
      }
      EncodedSample sample;
      // One 3-byte unit after its 4-byte length, built in one piece.
      sample.data = {0, 0, 0, 3, static_cast<uint8_t>(key ? 0x65 : 0x41), 0x88, 0x84};
      sample.presentation_time = pts;
      sample.format = format_;
      callback_(context_, nullptr, kStatusOk, 0, &sample);
    });
    return kStatusOk;
  }
  Status complete_status(MediaTime) {
    auto* queue = queue_.get();
    if (queue && !queue->is_current()) {  // on its own thread every earlier frame is out
      std::promise<void> done;
      auto future = done.get_future();
      if (queue->post([&done] { done.set_value(); })) future.wait();
    }
    std::lock_guard lock(record_->mutex);
    ++record_->completed;
    return kStatusOk;
  }

  std::shared_ptr<SessionRecord> record_;
  std::optional<CompressionProperty> refuse_;
  Status refuse_status_;
  Status encode_status_;
  Status output_status_;
  CompressionOutputCallback callback_;
  void* context_;
  std::shared_ptr<const FormatDescription> format_;
  std::unique_ptr<SerialQueue> queue_ = std::make_unique<SerialQueue>("fake.encoder");
};

}  // namespace

Result<std::unique_ptr<CompressionSession>, Error> FakeCompression::create_session(
    int32_t, int32_t, uint32_t, CompressionOutputCallback callback, void* context) {
  if (create_status != kStatusOk) return nivra::fail(compression_error(create_status));
  auto record = std::make_shared<SessionRecord>();
  {
    std::lock_guard lock(mutex_);
    sessions_.push_back(record);
  }
  return std::unique_ptr<CompressionSession>(
      std::make_unique<FakeSession>(record, *this, callback, context));
}

std::vector<std::shared_ptr<SessionRecord>> FakeCompression::sessions() {
  std::lock_guard lock(mutex_);
  return sessions_;
}

Rect RecordingPoster::display_bounds(uint32_t display_id) {
  auto it = bounds.find(display_id);
  return it == bounds.end() ? Rect{} : it->second;
}

void RecordingPoster::post(const Event& event) { (void)try_post(event); }

std::optional<Error> RecordingPoster::try_post(const Event& event) {
  if (fail_with) {
    ++failed;
    return fail_with;
  }
  events.push_back(event);
  return std::nullopt;
}

std::optional<std::string> FakeClipboard::read_text() {
  std::lock_guard lock(mutex);
  return text;
}

std::optional<std::vector<uint8_t>> FakeClipboard::read_image() {
  std::lock_guard lock(mutex);
  return image;
}

void FakeClipboard::write_text(const std::string& value) {
  std::lock_guard lock(mutex);
  text = value;
  image.reset();
  ++count;
  ++writes;
}

void FakeClipboard::write_image(const std::vector<uint8_t>& png, const std::string& value) {
  std::lock_guard lock(mutex);
  image = png;
  text = value.empty() ? std::nullopt : std::optional<std::string>(value);
  ++count;
  ++writes;
}

int64_t FakeClipboard::change_count() {
  std::lock_guard lock(mutex);
  return count;
}

void FakeClipboard::copy_from_outside(std::optional<std::string> value,
                                      std::optional<std::vector<uint8_t>> png) {
  std::lock_guard lock(mutex);
  text = std::move(value);
  image = std::move(png);
  ++count;
}

Result<Unit, Error> FakePower::declare_user_activity(std::string_view reason, UserActiveType,
                                                     uint32_t* assertion_id) {
  std::lock_guard lock(mutex);
  reasons.emplace_back(reason);
  ids_seen.push_back(*assertion_id);
  if (*assertion_id == 0) *assertion_id = next_id;
  return Unit{};
}

}  // namespace nivra::platform::fake
