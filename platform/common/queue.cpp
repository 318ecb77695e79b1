#include "platform/queue.h"

#include <pthread.h>

namespace nivra::platform {

SerialQueue::SerialQueue(std::string label) : label_(std::move(label)) {
  // Thread names are limited to 15 characters; the end of the label is the useful part.
  std::string name = label_.size() > 15 ? label_.substr(label_.size() - 15) : label_;
  thread_ = std::thread(&SerialQueue::run, state_, std::move(name));
}

SerialQueue::~SerialQueue() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
    dropped.swap(state_->work);
  }
  state_->wake.notify_all();
  // Work dropped here may own objects whose destructors post again; that is refused.
  dropped.clear();
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();  // the last owner let go from inside a work item; the thread ends after it
  } else {
    thread_.join();
  }
}

bool SerialQueue::post(std::function<void()> work) {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->stopping) return false;
    state_->work.push_back(std::move(work));
  }
  state_->wake.notify_one();
  return true;
}

bool SerialQueue::is_current() const { return thread_.get_id() == std::this_thread::get_id(); }

void SerialQueue::run(std::shared_ptr<State> state, std::string name) {
  pthread_setname_np(pthread_self(), name.c_str());
  for (;;) {
    std::function<void()> item;
    {
      std::unique_lock lock(state->mutex);
      state->wake.wait(lock, [&] { return state->stopping || !state->work.empty(); });
      if (state->stopping) return;
      item = std::move(state->work.front());
      state->work.pop_front();
    }
    item();
    item = nullptr;  // destroy what the work held before waiting again
  }
}

}  // namespace nivra::platform
