// meeting-point: a small local signaling service for development and tests.
//
// It speaks the signaling API that the host's client uses (register, inbox long poll,
// send, session heartbeat and end) plus a lookup of a registered ID for viewers, on a
// plain-HTTP loopback address. Every request must carry the four signature headers and a
// valid Ed25519 signature over the signed-request text; see README.md for the API.
//
//   meeting-point [--listen 127.0.0.1:PORT] [--test-hooks]
//
// PORT 0 picks a free port. One line "listening on http://HOST:PORT" goes to standard
// output once the socket is bound. SIGTERM or SIGINT stops the service cleanly.
//
// The server is event-driven (epoll, one thread): a long poll with nothing to deliver is a
// connection that waits in the service, answered when a message arrives for its key or its
// wait runs out, so thousands of open polls cost no thread each. It is meant to hold up to a
// hostile client: request heads are read strictly (tools/meeting-point/http.h), and bodies,
// headers and queued messages are bounded.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sodium.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tools/meeting-point/http.h"
#include "tools/meeting-point/open_files.h"
#include "tools/meeting-point/service.h"

namespace {

using nivra::meeting_point::Answer;
using nivra::meeting_point::Service;
using Clock = Service::Clock;

// The largest request body read (a send body this size still makes an inbox reply the client
// reads).
constexpr size_t kMaxBody = 10 * 1024 * 1024;
// Connections served at once, and the time an idle connection is kept.
constexpr size_t kMaxConnections = 20000;
constexpr auto kIdle = std::chrono::seconds(30);
// After a refusal the connection's further bytes are read and dropped this long before it
// closes, so that the refusal reaches a client that is still sending.
constexpr auto kDrain = std::chrono::seconds(5);
// Replies waiting to be written on one connection: past this, its further requests wait until
// the client reads. Bytes held while none can be read (behind a waiting poll, a refusal or
// unread replies): past this, the connection is closed.
constexpr size_t kMaxPendingOut = 16 * 1024 * 1024;
constexpr size_t kMaxPendingIn = kMaxBody + 2 * nivra::meeting_point::http::kMaxHeadBytes;

struct Listen {
  std::string host = "127.0.0.1";
  int port = 0;
};

std::optional<Listen> parse_listen(std::string_view arg) {
  auto colon = arg.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  Listen out;
  out.host = std::string(arg.substr(0, colon));
  auto port = arg.substr(colon + 1);
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), out.port);
  if (ec != std::errc() || end != port.data() + port.size() || out.port < 0 || out.port > 65535) {
    return std::nullopt;
  }
  return out;
}

int usage() {
  std::fprintf(stderr, "usage: meeting-point [--listen HOST:PORT] [--test-hooks]\n");
  return 2;
}

// One client connection.
struct Conn {
  int fd = -1;
  std::string in;   // bytes read and not yet taken by the reader
  std::string out;  // bytes to write
  nivra::meeting_point::http::Reader reader{kMaxBody};
  uint64_t waiting = 0;      // the id of its long poll that waits, or 0
  bool keep_alive = true;    // of the request being answered
  bool close_after = false;  // close once `out` is written
  bool draining = false;     // written and shut for writing: reading and dropping until closed
  bool writable_watch = false;
  uint64_t written = 0;  // bytes sent so far
  // Answers with messages not yet sent whole: request id, and where the answer ends in the
  // bytes sent so far and `out`.
  std::vector<std::pair<uint64_t, uint64_t>> handed;
  Clock::time_point last{};
  Clock::time_point drain_until{};
};

class Server {
 public:
  Server(int listen_fd, int signal_fd, Service& service)
      : listen_fd_(listen_fd), signal_fd_(signal_fd), service_(service) {}

  bool start() {
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    if (epoll_ < 0) return false;
    return watch(listen_fd_, EPOLLIN, EPOLL_CTL_ADD) && watch(signal_fd_, EPOLLIN, EPOLL_CTL_ADD);
  }

  // Serves until a stop signal.
  void run() {
    std::vector<epoll_event> events(256);
    Clock::time_point last_sweep = Clock::now();
    while (true) {
      int timeout = 1000;
      if (auto next = service_.next_deadline()) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(*next - Clock::now());
        timeout = static_cast<int>(std::clamp<int64_t>(left.count() + 1, 0, 1000));
      }
      const int n = epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), timeout);
      if (n < 0 && errno != EINTR) return;
      for (int i = 0; i < n; ++i) {
        const int fd = events[static_cast<size_t>(i)].data.fd;
        const uint32_t what = events[static_cast<size_t>(i)].events;
        if (fd == signal_fd_) {
          stop();
          return;
        }
        if (fd == listen_fd_) {
          accept_all();
          continue;
        }
        auto it = conns_.find(fd);
        if (it == conns_.end()) continue;
        Conn& c = *it->second;
        if ((what & EPOLLOUT) != 0) flush(c);
        if (conns_.count(fd) != 0 && (what & (EPOLLIN | EPOLLHUP | EPOLLERR | EPOLLRDHUP)) != 0) {
          on_readable(c);
        }
      }
      const auto now = Clock::now();
      answer(service_.ready(now));
      if (now - last_sweep >= std::chrono::seconds(1)) {
        last_sweep = now;
        service_.expire(now);
        sweep(now);
      }
    }
  }

 private:
  bool watch(int fd, uint32_t what, int op) {
    epoll_event ev{};
    ev.events = what;
    ev.data.fd = fd;
    return epoll_ctl(epoll_, op, fd, &ev) == 0;
  }

  void accept_all() {
    while (true) {
      const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) return;
      if (conns_.size() >= kMaxConnections || !watch(fd, EPOLLIN | EPOLLRDHUP, EPOLL_CTL_ADD)) {
        ::close(fd);
        continue;
      }
      service_.count_connection();
      auto c = std::make_unique<Conn>();
      c->fd = fd;
      c->last = Clock::now();
      conns_.emplace(fd, std::move(c));
    }
  }

  void close_conn(Conn& c) {
    // Messages the client cannot have read whole are queued again for its next poll.
    for (const auto& [id, end] : c.handed) service_.undelivered(id);
    if (c.waiting != 0) {
      service_.forget(c.waiting);
      waiting_.erase(c.waiting);
    }
    const int fd = c.fd;
    epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
    ::close(fd);
    conns_.erase(fd);  // `c` is gone
  }

  void on_readable(Conn& c) {
    char buf[65536];
    while (true) {
      const ssize_t got = ::read(c.fd, buf, sizeof buf);
      if (got > 0) {
        c.last = Clock::now();
        if (!c.draining) c.in.append(buf, static_cast<size_t>(got));
        if (c.in.size() > kMaxPendingIn) {
          close_conn(c);  // far more than it lets be answered
          return;
        }
        if (c.in.size() >= 4 * sizeof buf) break;  // taken in pieces, so that none grows large
        continue;
      }
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (got < 0 && errno == EINTR) continue;
      close_conn(c);  // the end of its bytes, or a failure
      return;
    }
    if (!c.draining) serve(c);
  }

  // Reads the requests that the connection's bytes hold, in order, while none waits.
  void serve(Conn& c) {
    namespace http = nivra::meeting_point::http;
    while (c.waiting == 0 && !c.close_after && c.out.size() < kMaxPendingOut) {
      const auto step = c.reader.read(c.in);
      if (c.reader.wants_continue()) c.out += "HTTP/1.1 100 Continue\r\n\r\n";
      if (step == http::Reader::Step::NeedMore) break;
      if (step == http::Reader::Step::Refused) {
        const auto& r = c.reader.refusal();
        c.out += http::reply(r.status, nlohmann::json{{"error", r.text}}.dump(), true);
        c.close_after = true;
        break;
      }
      http::Request request = c.reader.take();
      c.keep_alive = request.keep_alive;
      const uint64_t id = ++next_id_;
      if (auto answer = service_.handle(id, request)) {
        write_answer(c, id, *answer);
      } else {
        c.waiting = id;
        waiting_[id] = c.fd;
      }
    }
    flush(c);
  }

  void write_answer(Conn& c, uint64_t id, const Answer& a) {
    c.out += nivra::meeting_point::http::reply(a.status, a.body, !c.keep_alive);
    if (a.holds_messages) c.handed.emplace_back(id, c.written + c.out.size());
    if (!c.keep_alive) c.close_after = true;
  }

  void answer(Service::Ready ready) {
    for (auto& [id, a] : ready) {
      auto w = waiting_.find(id);
      if (w == waiting_.end()) {
        service_.undelivered(id);
        continue;
      }
      const int fd = w->second;
      waiting_.erase(w);
      auto it = conns_.find(fd);
      if (it == conns_.end()) {
        service_.undelivered(id);
        continue;
      }
      Conn& c = *it->second;
      c.waiting = 0;
      c.last = Clock::now();
      write_answer(c, id, a);
      serve(c);  // requests sent behind the poll, and the write
    }
  }

  void flush(Conn& c) {
    while (!c.out.empty()) {
      const ssize_t put = ::send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
      if (put > 0) {
        c.out.erase(0, static_cast<size_t>(put));
        c.written += static_cast<uint64_t>(put);
        while (!c.handed.empty() && c.handed.front().second <= c.written) {
          service_.delivered(c.handed.front().first);
          c.handed.erase(c.handed.begin());
        }
        continue;
      }
      if (put < 0 && errno == EINTR) continue;
      if (put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (!c.writable_watch) {
          c.writable_watch = watch(c.fd, EPOLLIN | EPOLLOUT | EPOLLRDHUP, EPOLL_CTL_MOD);
        }
        return;
      }
      close_conn(c);
      return;
    }
    if (c.writable_watch) {
      watch(c.fd, EPOLLIN | EPOLLRDHUP, EPOLL_CTL_MOD);
      c.writable_watch = false;
      // Requests held back while replies waited to be written.
      if (!c.in.empty() && !c.close_after && c.waiting == 0) {
        serve(c);
        return;
      }
    }
    if (c.close_after && !c.draining) {
      // The reply is out: stop writing, and read what the client still sends until it closes
      // (closing with unread bytes would reset the connection under the reply).
      ::shutdown(c.fd, SHUT_WR);
      c.draining = true;
      c.in.clear();
      c.drain_until = Clock::now() + kDrain;
    }
  }

  void sweep(Clock::time_point now) {
    std::vector<Conn*> gone;
    for (auto& [fd, c] : conns_) {
      if (c->draining ? now >= c->drain_until : c->waiting == 0 && now - c->last > kIdle) {
        gone.push_back(c.get());
      }
    }
    for (Conn* c : gone) close_conn(*c);
  }

  void stop() {
    answer(service_.stop());
    // Give the replies a moment to go out.
    const auto until = Clock::now() + std::chrono::milliseconds(200);
    while (Clock::now() < until) {
      bool pending = false;
      for (auto& [fd, c] : conns_) pending = pending || !c->out.empty();
      if (!pending) break;
      std::vector<Conn*> all;
      for (auto& [fd, c] : conns_) all.push_back(c.get());
      for (Conn* c : all) flush(*c);
      usleep(5000);
    }
    std::vector<Conn*> all;
    for (auto& [fd, c] : conns_) all.push_back(c.get());
    for (Conn* c : all) close_conn(*c);
  }

  const int listen_fd_;
  const int signal_fd_;
  Service& service_;
  int epoll_ = -1;
  uint64_t next_id_ = 0;
  std::unordered_map<int, std::unique_ptr<Conn>> conns_;
  std::map<uint64_t, int> waiting_;  // request id -> connection
};

}  // namespace

int main(int argc, char** argv) {
  Listen listen;
  bool test_hooks = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--listen" && i + 1 < argc) {
      auto parsed = parse_listen(argv[++i]);
      if (!parsed) return usage();
      listen = *parsed;
    } else if (arg == "--test-hooks") {
      test_hooks = true;
    } else {
      return usage();
    }
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(listen.port));
  std::string host = listen.host == "localhost" ? "127.0.0.1" : listen.host;
  if (inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
    std::fprintf(stderr, "meeting-point: cannot listen on %s (an IPv4 address is needed)\n",
                 listen.host.c_str());
    return 2;
  }
  if (sodium_init() < 0) {
    std::fprintf(stderr, "meeting-point: libsodium failed to start\n");
    return 1;
  }
  nivra::meeting_point::raise_open_file_limit();

  // Stop signals arrive on a descriptor that the loop watches.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  sigprocmask(SIG_BLOCK, &stop_signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  const int signal_fd = signalfd(-1, &stop_signals, SFD_CLOEXEC | SFD_NONBLOCK);

  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  const int on = 1;
  if (fd >= 0) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (signal_fd < 0 || fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, 4096) != 0) {
    std::fprintf(stderr, "meeting-point: cannot listen on %s:%d\n", listen.host.c_str(),
                 listen.port);
    return 1;
  }
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
  const int port = ntohs(bound.sin_port);

  Service service(test_hooks);
  Server server(fd, signal_fd, service);
  if (!server.start()) {
    std::fprintf(stderr, "meeting-point: cannot watch its sockets\n");
    return 1;
  }
  std::printf("listening on http://%s:%d\n", listen.host.c_str(), port);
  std::fflush(stdout);
  server.run();
  return 0;
}
