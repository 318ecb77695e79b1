// The clipboard through wlr data-control: the selection of the seat, read and taken without
// a window or focus.
//
// A loop thread keeps the connection, follows the selection's offers, counts its changes,
// and serves our own selection to the programs that paste it, writing to each one's pipe
// without blocking. Reads ask the loop for a pipe from the owner and then read it on the
// caller's thread, so that pasting our own selection cannot hold the loop. Every wait on
// another program has a time limit.
//
// The count moves before a write returns; the compositor then sends our own take back as a
// selection change. That echo is told apart with a sync after each take: of the changes that
// arrive before the sync's answer, one is ours and is not counted again.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/common/clipboard_data.h"
#include "platform/common/clipboard_limits.h"
#include "platform/wayland/connection.h"
#include "platform/wayland/protocols/wlr-data-control-unstable-v1.h"
#include "platform/wayland/wayland.h"

namespace nivra::platform::wayland {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

using namespace clipboard_limits;

// The most types one offer may list.
constexpr std::size_t kMaxTypes = 256;

constexpr const char* kUtf8Types[] = {"text/plain;charset=utf-8", "UTF8_STRING", "text/plain",
                                      "TEXT"};
constexpr const char* kLatin1Type = "STRING";
constexpr const char* kPng = "image/png";

struct Content {
  std::string text;
  std::vector<uint8_t> png;
  bool has_image = false;
};

// A file descriptor, closed when destroyed.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  [[nodiscard]] int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// What a read starts from: our own content, or a pipe from the owner with the type asked.
// A pipe that comes after its caller stopped waiting is closed with it.
struct ReadStart {
  std::shared_ptr<const Content> own;
  Fd fd;
  std::string type;
};

// A value one thread waits for and another sets.
template <typename T>
class Waiter {
 public:
  void set(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
    cv_.notify_all();
  }
  std::optional<T> wait(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, limit, [&] { return value_.has_value(); });
    return std::move(value_);
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::optional<T> value_;
};

// Reads a pipe to its end within the limits; nothing when a limit was passed.
std::optional<std::vector<uint8_t>> read_all(int fd) {
  std::vector<uint8_t> out;
  const auto deadline = Clock::now() + kReadLimit;
  uint8_t buffer[65536];
  for (;;) {
    const auto left = std::min<Clock::duration>(deadline - Clock::now(), kWaitLimit);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(left).count();
    if (ms <= 0) return std::nullopt;
    pollfd pfd{fd, POLLIN, 0};
    const int ready = poll(&pfd, 1, static_cast<int>(ms));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return out;
    if (out.size() + static_cast<std::size_t>(n) > kMaxRead) return std::nullopt;
    out.insert(out.end(), buffer, buffer + n);
  }
}

class Loop {
 public:
  explicit Loop(std::atomic<int64_t>& changes) : changes_(changes) {}
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;
  ~Loop() { stop(); }

  // Starts the loop when it is not running (again, after the compositor went away); false
  // when there is no compositor with data-control.
  bool start() {
    std::lock_guard lock(start_mutex_);
    {
      std::lock_guard state(mutex_);
      if (thread_.joinable() && !ended_) return true;
    }
    stop();
    auto c = Connection::open(nullptr);
    if (!c || !c->seat() || !c->data_control_manager()) return false;
    connection_ = std::move(c);
    device_ = zwlr_data_control_manager_v1_get_data_device(connection_->data_control_manager(),
                                                           connection_->seat());
    zwlr_data_control_device_v1_add_listener(device_, &kDevice, this);
    // The selection as it stands is not a change, except after a restart of the compositor.
    // It is taken in here, so that a change right after the start is not taken for it.
    skip_first_ = !restarted_;
    restarted_ = true;
    const int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0 || !connection_->roundtrip()) {
      if (wake >= 0) close(wake);
      stop();
      return false;
    }
    std::lock_guard state(mutex_);
    wake_ = wake;
    ended_ = false;
    stopping_ = false;
    thread_ = std::thread([this, wake] { run(wake); });
    return true;
  }

  // Runs `command` on the loop thread and waits for its answer.
  template <typename T>
  std::optional<T> call(std::function<T()> command) {
    auto waiter = std::make_shared<Waiter<T>>();
    {
      std::lock_guard lock(mutex_);
      if (ended_ || !thread_.joinable()) return std::nullopt;
      commands_.push_back([waiter, command] { waiter->set(command()); });
      wake();
    }
    return waiter->wait(std::chrono::duration_cast<std::chrono::milliseconds>(kWaitLimit));
  }

  // Takes the selection with `content`; on the loop thread.
  bool take(std::shared_ptr<const Content> content) {
    auto* source =
        zwlr_data_control_manager_v1_create_data_source(connection_->data_control_manager());
    zwlr_data_control_source_v1_add_listener(source, &kSource, this);
    if (content->has_image) zwlr_data_control_source_v1_offer(source, kPng);
    if (!content->text.empty()) {
      for (const char* t : kUtf8Types) zwlr_data_control_source_v1_offer(source, t);
      zwlr_data_control_source_v1_offer(source, kLatin1Type);
    }
    zwlr_data_control_device_v1_set_selection(device_, source);
    if (source_) zwlr_data_control_source_v1_destroy(source_);
    source_ = source;
    content_ = std::move(content);
    changes_.fetch_add(1);
    // The changes that come before the sync's answer include the echo of this take.
    ++echoes_pending_;
    wl_callback* sync = wl_display_sync(connection_->display());
    wl_callback_add_listener(sync, &kSync, this);
    syncs_.push_back(sync);
    wl_display_flush(connection_->display());
    return true;
  }

  // Where a read of one of `wanted` starts; on the loop thread.
  ReadStart begin_read(const std::vector<const char*>& wanted) {
    ReadStart out;
    if (source_ && content_) {
      out.own = content_;
      return out;
    }
    if (!selection_) return out;
    const auto& types = offers_[selection_];
    for (const char* t : wanted) {
      if (std::find(types.begin(), types.end(), t) == types.end()) continue;
      int fds[2];
      if (pipe2(fds, O_CLOEXEC) != 0) return out;
      zwlr_data_control_offer_v1_receive(selection_, t, fds[1]);
      wl_display_flush(connection_->display());
      close(fds[1]);
      out.fd = Fd(fds[0]);
      out.type = t;
      return out;
    }
    return out;
  }

 private:
  struct Transfer {
    int fd;
    std::shared_ptr<const std::vector<uint8_t>> data;
    std::size_t sent;
    Clock::time_point deadline;
  };

  // Wakes the loop thread; with mutex_ held, so that the eventfd is not closed meanwhile.
  void wake() {
    const uint64_t one = 1;
    if (wake_ >= 0) (void)!write(wake_, &one, sizeof one);
  }

  void stop() {
    std::thread thread;
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      wake();
      thread = std::move(thread_);
    }
    if (thread.joinable()) thread.join();
    for (auto& t : transfers_) close(t.fd);
    transfers_.clear();
    for (auto& [offer, types] : offers_) zwlr_data_control_offer_v1_destroy(offer);
    offers_.clear();
    selection_ = nullptr;
    if (source_) zwlr_data_control_source_v1_destroy(source_);
    source_ = nullptr;
    content_.reset();
    if (device_) zwlr_data_control_device_v1_destroy(device_);
    device_ = nullptr;
    device_finished_ = false;
    // Syncs that a compositor which went away never answered.
    for (auto* sync : syncs_) wl_callback_destroy(sync);
    syncs_.clear();
    echoes_pending_ = 0;
    changes_in_window_ = 0;
    connection_.reset();
    std::lock_guard lock(mutex_);
    if (wake_ >= 0) close(wake_);
    wake_ = -1;
  }

  // The loop thread; `wake` is its eventfd, open until the thread has been joined.
  void run(int wake) {
    // A paster that closes its pipe early must give this thread an error, not end the
    // process: SIGPIPE from a write goes to the thread that wrote.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    wl_display* d = connection_->display();
    for (;;) {
      std::deque<std::function<void()>> commands;
      {
        std::lock_guard lock(mutex_);
        if (stopping_) break;
        commands.swap(commands_);
      }
      for (auto& command : commands) command();
      bool failed = false;
      while (!failed && wl_display_prepare_read(d) != 0)
        failed = wl_display_dispatch_pending(d) < 0;
      if (failed) break;
      wl_display_flush(d);
      std::vector<pollfd> fds = {{wl_display_get_fd(d), POLLIN, 0}, {wake, POLLIN, 0}};
      for (const auto& t : transfers_) fds.push_back({t.fd, POLLOUT, 0});
      const int ready = poll(fds.data(), fds.size(), 500);
      if (ready > 0 && (fds[0].revents & POLLIN)) {
        wl_display_read_events(d);
      } else {
        wl_display_cancel_read(d);
      }
      if (fds[1].revents & POLLIN) {
        uint64_t value = 0;
        (void)!read(wake, &value, sizeof value);
      }
      if (wl_display_dispatch_pending(d) < 0 || connection_->broken() || device_finished_) break;
      write_pieces();
    }
    std::lock_guard lock(mutex_);
    ended_ = true;
    // Commands that will not run now: their callers' waits end at their limit.
    commands_.clear();
  }

  void write_pieces() {
    const auto now = Clock::now();
    for (auto it = transfers_.begin(); it != transfers_.end();) {
      auto& t = *it;
      bool done = false;
      for (;;) {
        if (t.sent == t.data->size()) {
          done = true;
          break;
        }
        const ssize_t n = write(t.fd, t.data->data() + t.sent, t.data->size() - t.sent);
        if (n > 0) {
          t.sent += static_cast<std::size_t>(n);
          t.deadline = now + kTransferLimit;
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        done = !(n < 0 && errno == EAGAIN) || now > t.deadline;
        break;
      }
      if (done) {
        close(t.fd);
        it = transfers_.erase(it);
      } else {
        ++it;
      }
    }
  }

  void serve(const char* type, int fd) {
    std::shared_ptr<const std::vector<uint8_t>> data;
    if (content_) {
      const Content& c = *content_;
      const bool utf8 = std::any_of(std::begin(kUtf8Types), std::end(kUtf8Types),
                                    [&](const char* t) { return std::strcmp(t, type) == 0; });
      if (c.has_image && std::strcmp(type, kPng) == 0) {
        data = std::shared_ptr<const std::vector<uint8_t>>(content_, &c.png);
      } else if (!c.text.empty() && utf8) {
        data = std::make_shared<const std::vector<uint8_t>>(c.text.begin(), c.text.end());
      } else if (!c.text.empty() && std::strcmp(type, kLatin1Type) == 0) {
        const std::string latin1 = utf8_to_latin1(c.text);
        data = std::make_shared<const std::vector<uint8_t>>(latin1.begin(), latin1.end());
      }
    }
    if (!data || fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) {
      close(fd);
      return;
    }
    transfers_.push_back(Transfer{fd, std::move(data), 0, Clock::now() + kTransferLimit});
  }

  void count_change() {
    if (skip_first_) {
      skip_first_ = false;
      return;
    }
    if (echoes_pending_ > 0) {
      ++changes_in_window_;
      return;
    }
    changes_.fetch_add(1);
  }

  // The answer to a take's sync: every change since, but its echo, is counted.
  void synced() {
    if (echoes_pending_ == 0) return;
    if (--echoes_pending_ > 0) return;
    if (changes_in_window_ > 1) changes_.fetch_add(changes_in_window_ - 1);
    changes_in_window_ = 0;
  }

  static void on_data_offer(void* data, zwlr_data_control_device_v1*,
                            zwlr_data_control_offer_v1* offer) {
    auto* self = static_cast<Loop*>(data);
    self->offers_[offer];
    zwlr_data_control_offer_v1_add_listener(offer, &kOffer, self);
  }
  static void on_offer(void* data, zwlr_data_control_offer_v1* offer, const char* type) {
    auto* self = static_cast<Loop*>(data);
    auto it = self->offers_.find(offer);
    if (it != self->offers_.end() && it->second.size() < kMaxTypes) it->second.push_back(type);
  }
  void drop_offer(zwlr_data_control_offer_v1* offer) {
    if (!offer) return;
    offers_.erase(offer);
    zwlr_data_control_offer_v1_destroy(offer);
  }
  static void on_selection(void* data, zwlr_data_control_device_v1*,
                           zwlr_data_control_offer_v1* offer) {
    auto* self = static_cast<Loop*>(data);
    if (self->selection_ != offer) self->drop_offer(self->selection_);
    self->selection_ = offer;
    self->count_change();
  }
  static void on_primary(void* data, zwlr_data_control_device_v1*,
                         zwlr_data_control_offer_v1* offer) {
    auto* self = static_cast<Loop*>(data);
    if (offer != self->selection_) self->drop_offer(offer);
  }
  static void on_finished(void* data, zwlr_data_control_device_v1*) {
    static_cast<Loop*>(data)->device_finished_ = true;
  }
  static void on_send(void* data, zwlr_data_control_source_v1* source, const char* type,
                      int32_t fd) {
    auto* self = static_cast<Loop*>(data);
    if (source != self->source_) {
      close(fd);
      return;
    }
    self->serve(type, fd);
  }
  static void on_cancelled(void* data, zwlr_data_control_source_v1* source) {
    auto* self = static_cast<Loop*>(data);
    zwlr_data_control_source_v1_destroy(source);
    if (source == self->source_) {
      self->source_ = nullptr;
      self->content_.reset();
    }
  }
  static void on_sync(void* data, wl_callback* callback, uint32_t) {
    auto* self = static_cast<Loop*>(data);
    std::erase(self->syncs_, callback);
    wl_callback_destroy(callback);
    self->synced();
  }

  static constexpr zwlr_data_control_device_v1_listener kDevice = {on_data_offer, on_selection,
                                                                   on_finished, on_primary};
  static constexpr zwlr_data_control_offer_v1_listener kOffer = {on_offer};
  static constexpr zwlr_data_control_source_v1_listener kSource = {on_send, on_cancelled};
  static constexpr wl_callback_listener kSync = {on_sync};

  std::atomic<int64_t>& changes_;
  std::mutex start_mutex_;  // one start at a time
  std::mutex mutex_;        // guards the fields below up to connection_
  std::deque<std::function<void()>> commands_;
  bool stopping_ = false;
  bool ended_ = false;
  std::thread thread_;
  int wake_ = -1;  // the loop thread's eventfd

  // Used on the loop thread, and by start() and stop() while it is not running.
  std::unique_ptr<Connection> connection_;
  zwlr_data_control_device_v1* device_ = nullptr;
  bool device_finished_ = false;
  std::map<zwlr_data_control_offer_v1*, std::vector<std::string>> offers_;
  zwlr_data_control_offer_v1* selection_ = nullptr;
  zwlr_data_control_source_v1* source_ = nullptr;
  std::shared_ptr<const Content> content_;
  std::list<Transfer> transfers_;
  bool skip_first_ = true;
  bool restarted_ = false;
  std::vector<wl_callback*> syncs_;  // asked, not yet answered
  int echoes_pending_ = 0;
  int64_t changes_in_window_ = 0;
};

class DataControlClipboard final : public Clipboard {
 public:
  DataControlClipboard() : loop_(changes_) {}

  std::optional<std::string> read_text() override {
    std::vector<const char*> wanted(std::begin(kUtf8Types), std::end(kUtf8Types));
    wanted.push_back(kLatin1Type);
    auto start = begin_read(wanted);
    if (!start) return std::nullopt;
    if (start->own) {
      if (start->own->text.empty()) return std::nullopt;
      return start->own->text;
    }
    auto bytes = finish_read(*start);
    if (!bytes) return std::nullopt;
    if (start->type == kLatin1Type) return latin1_to_utf8(*bytes);
    return utf8_or_replaced(
        std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  }

  std::optional<std::vector<uint8_t>> read_image() override {
    std::vector<const char*> wanted = {kPng};
    wanted.insert(wanted.end(), std::begin(kImageTypes), std::end(kImageTypes));
    auto start = begin_read(wanted);
    if (!start) return std::nullopt;
    if (start->own) {
      if (!start->own->has_image) return std::nullopt;
      return start->own->png;
    }
    auto bytes = finish_read(*start);
    if (!bytes) return std::nullopt;
    if (start->type == kPng) return bytes;
    return image_as_png(*bytes);
  }

  void write_text(const std::string& text) override {
    take(Content{utf8_or_replaced(text), {}, false});
  }

  void write_image(const std::vector<uint8_t>& png, const std::string& text) override {
    take(Content{utf8_or_replaced(text), png, true});
  }

  int64_t change_count() override {
    (void)loop_.start();
    return changes_.load();
  }

 private:
  void take(Content content) {
    if (!loop_.start()) return;
    auto shared = std::make_shared<const Content>(std::move(content));
    (void)loop_.call<bool>([this, shared] { return loop_.take(shared); });
  }

  std::optional<ReadStart> begin_read(const std::vector<const char*>& wanted) {
    if (!loop_.start()) return std::nullopt;
    auto start = loop_.call<ReadStart>([this, wanted] { return loop_.begin_read(wanted); });
    if (!start || (!start->own && start->fd.get() < 0)) return std::nullopt;
    return start;
  }

  static std::optional<std::vector<uint8_t>> finish_read(const ReadStart& start) {
    return read_all(start.fd.get());
  }

  std::atomic<int64_t> changes_{0};
  Loop loop_;
};

}  // namespace

std::shared_ptr<Clipboard> make_clipboard() { return std::make_shared<DataControlClipboard>(); }

}  // namespace nivra::platform::wayland
