// The part of a capture stream that every backend shares: the checks of its output, a grab
// thread of its own with a clean start and stop, the wake-up of that thread, the frame
// interval, the repeat flag (a key frame asked for on a still screen) and the delivery of
// frames and of the stream's end on the output's queue. A backend supplies only the grab
// loop: how it reads the screen, waits for changes and converts pictures.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/display.h"

namespace nivra::platform {

// The monotonic clock in nanoseconds; frame times are on it.
[[nodiscard]] int64_t monotonic_ns();

// Whether a still screen hands its last picture again: while the stream's repeat flag is set,
// once after each time the flag was seen clear, and then again every so often while the flag
// stays set (its frame was dropped, or not taken yet).
class RepeatRequest {
 public:
  explicit RepeatRequest(std::shared_ptr<const std::atomic<bool>> flag) : flag_(std::move(flag)) {}

  // Reads the flag; returns whether it is set.
  bool look();
  // Whether the flag, as last read, asks for the last picture again at `now`.
  [[nodiscard]] bool due(int64_t now) const;
  // A frame went out at `now` (as last read, the flag may have asked for it).
  void sent(int64_t now);
  [[nodiscard]] bool asked() const { return asked_; }

 private:
  std::shared_ptr<const std::atomic<bool>> flag_;
  bool asked_ = false;
  bool cleared_ = true;   // the flag was seen clear since the last frame for it
  int64_t asked_at_ = 0;  // when the last frame went out while the flag was set
};

struct StreamShared;

// What a backend's grab loop works with, on the stream's own thread.
class CaptureThread {
 public:
  // `done` hears how the start went.
  CaptureThread(StreamShared& shared, std::function<void(std::optional<Error>)> done);

  [[nodiscard]] const ContentFilter& filter() const;
  [[nodiscard]] const StreamConfiguration& config() const;
  // The shortest time between two frames (the configured one, else 60 a second).
  [[nodiscard]] int64_t interval_ns() const { return interval_; }
  // Pictures of the output size, as many as the queue depth.
  [[nodiscard]] std::shared_ptr<PixelBufferPool> make_pool() const;

  // The stream could not start: reports why to the caller of start_capture.
  void fail(Error error);
  // The backend is ready: takes the output and reports the start. False (and nothing
  // reported) when the stream was stopped meanwhile.
  [[nodiscard]] bool ready();
  [[nodiscard]] bool stopping() const;
  // Raised once the stream is stopped, for a step that waits long outside the loop (a dialog
  // that waits for the person) and looks at a flag to give up.
  [[nodiscard]] const std::atomic<bool>* stop_flag() const;

  // Sleeps up to `wait_ns` or until `fd` can be read or the stream is stopped.
  void wait(int fd, int64_t wait_ns) const;

  // Hands a frame taken at `time_ns` to the output, on its queue.
  void send(PixelBufferRef frame, int64_t time_ns) const;
  // Tells the output that the stream ended by itself.
  void end(StreamEnd why) const;

 private:
  StreamShared& shared_;
  std::function<void(std::optional<Error>)> done_;
  std::shared_ptr<StreamOutput> output_;
  std::shared_ptr<SerialQueue> queue_;
  int64_t interval_;
};

// A capture stream whose frames come from `loop`, run on a thread of its own once the
// stream starts. The loop returns when the stream is stopped or cannot go on.
class ThreadedCaptureStream final : public CaptureStream {
 public:
  using Loop = std::function<void(CaptureThread&)>;

  ThreadedCaptureStream(ContentFilter filter, StreamConfiguration config, Loop loop);
  // Asks the grab thread to stop and gives it a short while to finish, so that a normal stop
  // has let go of its connection and memory when it returns; a thread stuck in a call to a
  // server that stopped answering is left to end by itself.
  ~ThreadedCaptureStream() override;

  std::optional<Error> add_stream_output(std::shared_ptr<StreamOutput> output, int64_t type,
                                         std::shared_ptr<SerialQueue> queue) override;
  void start_capture(std::function<void(std::optional<Error>)> done) override;
  void stop_capture() override;

 private:
  std::shared_ptr<StreamShared> shared_;
  Loop loop_;
};

}  // namespace nivra::platform
