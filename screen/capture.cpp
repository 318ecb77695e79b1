#include "screen/capture.h"

#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>

#include "platform/display.h"
#include "platform/permissions.h"
#include "platform/queue.h"
#include "rt/oneshot.h"
#include "screen/answer_limit.h"

namespace nivra::screen::capture {

namespace detail {
std::atomic<int64_t> answer_limit_ms{10'000};
}  // namespace detail

namespace {

std::chrono::milliseconds answer_limit() {
  return std::chrono::milliseconds(detail::answer_limit_ms.load());
}

// Boxed: the content travels through the one-shot slot as one pointer.
using ContentAnswer = std::unique_ptr<Result<platform::ShareableContent, std::string>>;

ContentAnswer boxed(Result<platform::ShareableContent, std::string> answer) {
  return std::make_unique<Result<platform::ShareableContent, std::string>>(std::move(answer));
}

Result<platform::ShareableContent, std::string> shareable() {
  // The handler holds the only sender: when the platform drops it unanswered, the wait ends
  // at once.
  auto slot = rt::oneshot<ContentAnswer>();
  auto tx = std::move(slot.first);
  auto rx = std::move(slot.second);
  platform::screen_capture()->get_shareable_content(
      [tx = std::move(tx)](std::optional<platform::ShareableContent> content,
                           std::optional<platform::Error> error) {
        if (content) {
          tx.send(boxed(std::move(*content)));
        } else if (error) {
          tx.send(boxed(nivra::fail(std::move(error->text))));
        } else {
          tx.send(boxed(nivra::fail(std::string("no screen content"))));
        }
      });
  auto waited = rx.wait_for(answer_limit());
  const bool wayland = platform::wayland_session();
  if (!waited || !*waited) {
    return nivra::fail(std::string(wayland ? "the desktop did not answer the screen request"
                                           : "the X server did not answer the screen request"));
  }
  auto& answer = **waited;
  if (!answer.ok()) {
    if (wayland) {
      return nivra::fail("the screen of this desktop cannot be captured (" + answer.error() +
                         "). Allow Nivra Remote to share the screen when the desktop asks, then "
                         "start again.");
    }
    return nivra::fail("the screen cannot be captured (" + answer.error() +
                       "). Start Nivra Remote in a desktop session on Xorg, then try again.");
  }
  return std::move(answer).value();
}

uint64_t to_u64(double v) {
  if (std::isnan(v) || v <= 0) return 0;
  if (v >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(v);
}

// A minimum that ignores a NaN operand.
double min_ignoring_nan(double a, double b) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return std::min(a, b);
}

enum class StartWait { no_answer, given_up };

// The start's answer, waited for at most `limit`, looking at `given_up` every 100 ms.
template <typename T>
nivra::Result<T, StartWait> wait_for_start(rt::OneshotReceiver<T>& rx,
                                           std::chrono::milliseconds limit,
                                           const std::function<bool()>& given_up) {
  constexpr auto kLook = std::chrono::milliseconds(100);
  const rt::TimePoint deadline = rt::now() + limit;
  for (;;) {
    if (given_up && given_up()) return nivra::fail(StartWait::given_up);
    auto answer = rx.wait(given_up ? std::min(deadline, rt::now() + kLook) : deadline);
    if (answer) return std::move(*answer);
    if (answer.error() != rt::WaitError::timeout || rt::now() >= deadline) {
      return nivra::fail(StartWait::no_answer);
    }
  }
}

}  // namespace

// Receives the stream's samples and hands the screen frames to the frame callback.
class Output final : public platform::StreamOutput {
 public:
  explicit Output(FrameCallback on_frame) : on_frame_(std::move(on_frame)) {}

  void stream_did_output(const platform::SampleBuffer& sample, int64_t type) override {
    if (type != platform::kOutputScreen || !sample.image) return;
    platform::PixelBufferRef picture = sample.image;  // the callee's own reference
    platform::MediaTime pts = sample.presentation_time;
    on_frame_(std::move(picture), pts);
  }

  void stream_did_stop(platform::StreamEnd why) override {
    ended_.store(why == platform::StreamEnd::display_gone ? Ended::display_gone
                                                          : Ended::display_changed);
  }

  [[nodiscard]] Ended ended() const { return ended_.load(); }

 private:
  FrameCallback on_frame_;
  std::atomic<Ended> ended_{Ended::no};
};

std::pair<uint64_t, uint64_t> output_size(double width, double height, uint64_t max_width,
                                          uint64_t max_height) {
  double s = min_ignoring_nan(min_ignoring_nan(static_cast<double>(max_width) / width,
                                               static_cast<double>(max_height) / height),
                              1.0);
  auto side = [s](double v) {
    uint64_t n = to_u64(std::floor(s * v)) & ~uint64_t{1};
    return n <= 2 ? uint64_t{2} : n;
  };
  return {side(width), side(height)};
}

Result<std::vector<Display>, std::string> displays() {
  auto content = shareable();
  if (!content) return nivra::fail(std::move(content).error());
  std::vector<Display> out;
  for (const auto& d : content->displays) out.push_back(Display{d.display_id, d.width, d.height});
  return out;
}

Result<Capture, std::string> start(std::optional<uint32_t> display, uint64_t max_width,
                                   uint64_t max_height, uint32_t fps, FrameCallback on_frame,
                                   StartOptions options) {
  auto content = shareable();
  if (!content) return nivra::fail(std::move(content).error());  // on_frame goes with us

  const platform::ShareableDisplay* chosen = nullptr;
  for (const auto& d : content->displays) {
    if (!display || d.display_id == *display) {
      chosen = &d;
      break;
    }
  }
  if (!chosen) return nivra::fail(std::string("that display is not there any more"));

  auto [width, height] = output_size(static_cast<double>(chosen->width),
                                     static_cast<double>(chosen->height), max_width, max_height);

  platform::ContentFilter filter{*chosen, {}};
  platform::StreamConfiguration config;
  config.width = width;
  config.height = height;
  config.minimum_frame_interval = platform::MediaTime::make(
      1, static_cast<int32_t>(
             std::min<uint32_t>(std::max<uint32_t>(fps, 1), std::numeric_limits<int32_t>::max())));
  config.pixel_format = platform::kPixelFormat420v;
  config.shows_cursor = true;
  config.queue_depth = 5;
  config.repeat_when = std::move(options.repeat_when);
  config.with_input = options.with_input;

  auto platform = platform::screen_capture();
  auto stream = platform->make_stream(filter, config);
  auto output = std::make_shared<Output>(std::move(on_frame));
  auto queue = std::make_shared<platform::SerialQueue>("com.nivra.remote.capture");

  if (auto error = stream->add_stream_output(output, platform::kOutputScreen, queue)) {
    // Released in the order queue, output, stream; no stop request.
    queue.reset();
    output.reset();
    stream.reset();
    return nivra::fail("capture could not be set up: " + error->text);
  }

  using StartAnswer = std::optional<platform::Error>;  // nothing: started
  auto slot = rt::oneshot<StartAnswer>();
  auto tx = std::move(slot.first);
  auto rx = std::move(slot.second);
  stream->start_capture(
      [tx = std::move(tx)](std::optional<platform::Error> error) { tx.send(std::move(error)); });
  // The person may first be answering the desktop's own dialog (the portal's).
  auto answer =
      wait_for_start(rx, answer_limit() + platform->start_dialog_allowance(), options.given_up);
  if (!answer && answer.error() == StartWait::given_up) {
    // The stop withdraws what the platform still asks of the person.
    stream->stop_capture();
    queue.reset();
    output.reset();
    stream.reset();
    return nivra::fail(std::string(kGivenUp));
  }
  if (!answer || *answer) {
    queue.reset();
    output.reset();
    stream.reset();
    if (!answer) return nivra::fail(std::string("the capture did not start"));
    return nivra::fail(std::move((*answer)->text));
  }
  return Capture(std::move(stream), std::move(output), std::move(queue), width, height);
}

Capture::Capture(std::unique_ptr<platform::CaptureStream> stream, std::shared_ptr<Output> output,
                 std::shared_ptr<platform::SerialQueue> queue, uint64_t w, uint64_t h)
    : width(w),
      height(h),
      stream_(std::move(stream)),
      output_(std::move(output)),
      queue_(std::move(queue)) {}

Capture::Capture(Capture&& other) noexcept
    : width(other.width),
      height(other.height),
      stream_(std::move(other.stream_)),
      output_(std::move(other.output_)),
      queue_(std::move(other.queue_)) {}

Capture& Capture::operator=(Capture&& other) noexcept {
  if (this != &other) {
    stop();
    width = other.width;
    height = other.height;
    stream_ = std::move(other.stream_);
    output_ = std::move(other.output_);
    queue_ = std::move(other.queue_);
  }
  return *this;
}

Capture::~Capture() { stop(); }

Ended Capture::ended() const { return output_ ? output_->ended() : Ended::no; }

void Capture::stop() {
  if (stream_) stream_->stop_capture();
  stream_.reset();
  output_.reset();
  queue_.reset();
}

}  // namespace nivra::screen::capture
