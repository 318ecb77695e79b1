#include "platform/common/capture_stream.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

namespace nivra::platform {
namespace {

__extension__ typedef __int128 Int128;

// A key frame asked for again while the flag stays set goes out at most this often.
constexpr int64_t kRepeatAgainNs = 250'000'000;
// How long destroying a stream waits for its grab thread to finish.
constexpr std::chrono::milliseconds kStopWait{250};

// Rounded up, so that a second never holds more frames than the rate: 1/30 s is 33,333,334 ns.
int64_t frame_interval(const StreamConfiguration& config) {
  const MediaTime& mfi = config.minimum_frame_interval;
  if (mfi.timescale <= 0 || mfi.value <= 0) return (1'000'000'000 + 59) / 60;
  const Int128 ns = static_cast<Int128>(mfi.value) * 1'000'000'000;
  return static_cast<int64_t>((ns + mfi.timescale - 1) / mfi.timescale);
}

}  // namespace

int64_t monotonic_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

bool RepeatRequest::look() {
  asked_ = flag_ && flag_->load(std::memory_order_relaxed);
  if (!asked_) cleared_ = true;
  return asked_;
}

bool RepeatRequest::due(int64_t now) const {
  return asked_ && (cleared_ || now - asked_at_ >= kRepeatAgainNs);
}

void RepeatRequest::sent(int64_t now) {
  if (!asked_) return;
  cleared_ = false;
  asked_at_ = now;
}

// What a stream's grab thread works with. The thread holds it too: a thread stuck in a call
// to a server that stopped answering is never waited for, and lets go when it returns.
struct StreamShared {
  StreamShared(ContentFilter f, StreamConfiguration c) : filter(std::move(f)), config(c) {}
  StreamShared(const StreamShared&) = delete;
  StreamShared& operator=(const StreamShared&) = delete;
  ~StreamShared() {
    if (wake_fd >= 0) close(wake_fd);
  }

  void wake_thread() const {
    if (wake_fd < 0) return;
    const uint64_t one = 1;
    [[maybe_unused]] auto written = write(wake_fd, &one, sizeof one);
  }

  const ContentFilter filter;
  const StreamConfiguration config;
  std::mutex mutex;
  std::condition_variable wake;
  bool started = false;
  bool finished = false;  // the grab thread has let go of everything but this state
  bool stopping = false;
  std::atomic<bool> stop_flag{false};  // `stopping`, for steps that watch a flag
  std::shared_ptr<StreamOutput> output;
  std::shared_ptr<SerialQueue> queue;
  // Wakes the grab thread from its wait on its connection (stop).
  const int wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
};

CaptureThread::CaptureThread(StreamShared& shared, std::function<void(std::optional<Error>)> done)
    : shared_(shared), done_(std::move(done)), interval_(frame_interval(shared.config)) {}

const ContentFilter& CaptureThread::filter() const { return shared_.filter; }
const StreamConfiguration& CaptureThread::config() const { return shared_.config; }

std::shared_ptr<PixelBufferPool> CaptureThread::make_pool() const {
  const auto& config = shared_.config;
  return PixelBufferPool::make(static_cast<uint32_t>(config.width),
                               static_cast<uint32_t>(config.height),
                               static_cast<std::size_t>(std::max(1, config.queue_depth)));
}

void CaptureThread::fail(Error error) { done_(std::move(error)); }

bool CaptureThread::ready() {
  {
    std::lock_guard lock(shared_.mutex);
    output_ = shared_.output;
    queue_ = shared_.queue;
  }
  if (!output_ || !queue_) return false;  // stopped before it ran
  done_(std::nullopt);
  return true;
}

bool CaptureThread::stopping() const {
  std::lock_guard lock(shared_.mutex);
  return shared_.stopping;
}

const std::atomic<bool>* CaptureThread::stop_flag() const { return &shared_.stop_flag; }

void CaptureThread::wait(int fd, int64_t wait_ns) const {
  timespec timeout{static_cast<time_t>(wait_ns / 1'000'000'000),
                   static_cast<long>(wait_ns % 1'000'000'000)};
  const int wake_fd = shared_.wake_fd;
  pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
  const int ready = ppoll(fds, wake_fd >= 0 ? 2 : 1, &timeout, nullptr);
  if (ready > 0 && (fds[1].revents & POLLIN)) {
    uint64_t count = 0;
    [[maybe_unused]] auto got = read(wake_fd, &count, sizeof count);
  }
}

void CaptureThread::send(PixelBufferRef frame, int64_t time_ns) const {
  SampleBuffer sample{std::move(frame), MediaTime::make(time_ns, 1'000'000'000)};
  queue_->post([output = output_, sample = std::move(sample)] {
    output->stream_did_output(sample, kOutputScreen);
  });
}

void CaptureThread::end(StreamEnd why) const {
  queue_->post([output = output_, why] { output->stream_did_stop(why); });
}

ThreadedCaptureStream::ThreadedCaptureStream(ContentFilter filter, StreamConfiguration config,
                                             Loop loop)
    : shared_(std::make_shared<StreamShared>(std::move(filter), config)), loop_(std::move(loop)) {}

ThreadedCaptureStream::~ThreadedCaptureStream() {
  stop_capture();
  std::unique_lock lock(shared_->mutex);
  if (!shared_->started) return;
  shared_->wake.wait_for(lock, kStopWait, [&] { return shared_->finished; });
}

std::optional<Error> ThreadedCaptureStream::add_stream_output(std::shared_ptr<StreamOutput> output,
                                                              int64_t type,
                                                              std::shared_ptr<SerialQueue> queue) {
  const auto& config = shared_->config;
  if (type != kOutputScreen) return "only screen output is available";
  if (!output || !queue) return "an output and a queue are required";
  if (config.pixel_format != kPixelFormat420v) return "the pixel format is not supported";
  if (config.width < 2 || config.height < 2 || config.width % 2 || config.height % 2 ||
      config.width > 16384 || config.height > 16384) {
    return "the output size is not supported";
  }
  std::lock_guard lock(shared_->mutex);
  if (shared_->output) return "the stream already has a screen output";
  shared_->output = std::move(output);
  shared_->queue = std::move(queue);
  return std::nullopt;
}

void ThreadedCaptureStream::start_capture(std::function<void(std::optional<Error>)> done) {
  std::lock_guard lock(shared_->mutex);
  if (!shared_->output) {
    done("the stream has no output");
    return;
  }
  if (shared_->started || shared_->stopping) {
    done("the stream was already started");
    return;
  }
  shared_->started = true;
  std::thread([shared = shared_, loop = loop_, done = std::move(done)]() mutable {
    {
      CaptureThread thread(*shared, std::move(done));
      loop(thread);
    }
    // The loop's own pieces, the output and its queue go before the stream counts as finished.
    loop = nullptr;
    {
      std::lock_guard finished_lock(shared->mutex);
      shared->finished = true;
    }
    shared->wake.notify_all();
  }).detach();
}

void ThreadedCaptureStream::stop_capture() {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->stopping = true;
    // The output and its queue go with the last frame the thread still holds.
    shared_->output.reset();
    shared_->queue.reset();
  }
  shared_->stop_flag = true;
  shared_->wake.notify_all();
  shared_->wake_thread();
}

}  // namespace nivra::platform
