// A serial work queue with a label: work posted to it runs on its own thread, one item at
// a time, in order.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace nivra::platform {

class SerialQueue {
 public:
  explicit SerialQueue(std::string label);
  // Work not yet started is dropped; work that is running is waited for.
  ~SerialQueue();
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  [[nodiscard]] const std::string& label() const { return label_; }
  // Never blocks. Returns false once the queue is shutting down.
  bool post(std::function<void()> work);
  // True on the queue's own thread.
  [[nodiscard]] bool is_current() const;

 private:
  // Shared with the thread, which may outlive the queue when the queue's last owner lets go
  // of it from inside a work item.
  struct State {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> work;
    bool stopping = false;
  };
  static void run(std::shared_ptr<State> state, std::string name);

  std::string label_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::thread thread_;
};

}  // namespace nivra::platform
