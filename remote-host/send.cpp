// What the person at this computer sends on their own: files and chat lines.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "base/encoding.h"
#include "base/utf8.h"
#include "remote-host/lib.h"
#include "remote-proto/files.h"
#include "remote/peer.h"
#include "rt/rt.h"

namespace nivra::remote_host {

namespace hm = nivra::remote_proto::host_msg;
using namespace std::chrono_literals;
using nivra::Unit;

namespace {

std::string system_error(int code) { return std::strerror(code); }

// The file's own descriptor, closed when it goes.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  [[nodiscard]] int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

nivra::Result<Unit, std::string> send_file(const std::shared_ptr<Session>& session,
                                           const std::shared_ptr<remote::Channel>& channel,
                                           const StopFlag& stop,
                                           const std::filesystem::path& path) {
  std::string last = path.filename().native();
  std::string name =
      remote_proto::safe_name(!last.empty() && base::utf8::valid(last) ? last : "file");

  // A file that does not go is still shown to the person, under an id of its own; the
  // viewer hears nothing of it.
  auto not_sent = [&](std::string error, uint64_t size) -> nivra::Result<Unit, std::string> {
    session->emit(host_event::Sending{name, error, 0, size, session->next_id.fetch_add(1), true});
    return nivra::fail(std::move(error));
  };
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return not_sent(system_error(errno), 0);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return not_sent(system_error(errno), 0);
  const auto size = static_cast<uint64_t>(st.st_size);
  if (size > kMaxOutgoingSize) return not_sent("the file is larger than 4 GB", size);

  const uint32_t id = session->next_id.fetch_add(1);
  send_msg(*channel, hm::File{id, name, size});
  uint64_t sent = 0;
  auto last_report = rt::now();
  session->emit(host_event::Sending{name, "", 0, size, id, false});

  auto stopped = [&] {
    return stop->load(std::memory_order_acquire) || session->take_cancelled(id);
  };
  auto closed = [&]() -> nivra::Result<Unit, std::string> {
    session->emit(host_event::Sending{name, "the connection closed", sent, size, id, true});
    return nivra::fail(std::string("the connection closed"));
  };
  std::vector<uint8_t> buffer(kFilePiece, 0);
  for (;;) {
    bool stop_now = stopped();
    // A viewer who vanished leaves the send buffer full for good: the wait ends with the
    // session, the viewer's stop or the channel.
    while (!stop_now && channel->buffered() > kSendBacklog) {
      if (channel->ended()) return closed();
      if (!rt::sleep_for(15ms)) return nivra::fail(std::string("task cancelled"));
      stop_now = stopped();
    }
    if (stop_now) {
      send_msg(*channel, hm::FileCancel{id, "stopped"});
      session->emit(host_event::Sending{name, "stopped", sent, size, id, true});
      return Unit{};
    }
    ssize_t got;
    do {
      got = ::read(fd.get(), buffer.data(), buffer.size());
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
      // The viewer drops what it has; the person sees why the file stopped.
      std::string error = system_error(errno);
      send_msg(*channel, hm::FileCancel{id, error});
      session->emit(host_event::Sending{name, error, sent, size, id, true});
      return nivra::fail(std::move(error));
    }
    if (got == 0) {
      send_msg(*channel, hm::FileDone{id});
      session->emit(host_event::Sending{name, "", sent, size, id, true});
      return Unit{};
    }
    std::string json = remote_proto::write_host_msg(hm::Chunk{
        id, base::b64(std::span<const uint8_t>(buffer.data(), static_cast<size_t>(got)))});
    auto r = channel->send(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(json.data()), json.size()));
    if (!r) {
      session->emit(host_event::Sending{name, "the connection closed", sent, size, id, true});
      return nivra::fail(r.error().to_string());
    }
    sent += static_cast<uint64_t>(got);
    if (auto now = rt::now(); now - last_report > 250ms) {
      last_report = now;
      session->emit(host_event::Sending{name, "", sent, size, id, false});
    }
  }
}

void send_files_task(std::shared_ptr<Session> session, std::shared_ptr<remote::Channel> channel,
                     StopFlag stop, std::vector<std::filesystem::path> paths) {
  for (const auto& path : paths) {
    if (rt::this_task::aborted()) return;
    (void)send_file(session, channel, stop, path);
  }
}

nivra::Result<Unit, std::string> send_chat(const remote::Channel& channel, std::string_view text) {
  auto trimmed = trim(text);
  if (trimmed.empty() || trimmed.size() > kMaxChat)
    return nivra::fail(std::string("a chat line is empty or too long"));
  std::string json = remote_proto::write_host_msg(hm::Chat{std::string(trimmed)});
  auto r = channel.send(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(json.data()), json.size()));
  if (!r) return nivra::fail(r.error().to_string());
  return Unit{};
}

}  // namespace nivra::remote_host
