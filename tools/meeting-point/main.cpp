// meeting-point: a small local signaling service for development and tests.
//
// It speaks the signaling API that the host's client uses (register, inbox long poll,
// send, session heartbeat and end) plus a lookup of a registered ID for viewers, on a
// plain-HTTP loopback address. Every request must carry the four signature headers and a
// valid Ed25519 signature over the signed-request text; see README.md for the API.
//
//   meeting-point [--listen 127.0.0.1:PORT] [--test-hooks] [--request-time SECONDS]
//                 [--idle-time SECONDS] [--connection-memory MIB]
//
// PORT 0 picks a free port. One line "listening on http://HOST:PORT" goes to standard
// output once the socket is bound. SIGTERM or SIGINT stops the service cleanly.
//
// The server is event-driven (epoll, one thread): a long poll with nothing to deliver is a
// connection that waits in the service, answered when a message arrives for its key or its
// wait runs out, so thousands of open polls cost no thread each. It is meant to hold up to a
// hostile client: request heads are read strictly (tools/meeting-point/http.h), bodies,
// headers and queued messages are bounded, a request must arrive whole in its time, what all
// connections hold together is bounded, and when descriptors run out the connections that
// have waited longest on their clients make room for new ones.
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
#include <cstring>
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
// Connections served at once. Past this, or when no descriptor is left, the connections that
// have waited longest on their clients are closed to make room (long polls last).
constexpr size_t kMaxConnections = 20000;
// At most this many connections are accepted in one turn of the loop, so that a flood of them
// does not hold up the others.
constexpr int kAcceptsPerTurn = 256;
// When a new connection cannot be taken and none can be closed for it, the listener rests
// this long (the waiting clients stay queued in the kernel).
constexpr auto kListenerRest = std::chrono::milliseconds(100);
// After a refusal the connection's further bytes are read and dropped this long before it
// closes, so that the refusal reaches a client that is still sending.
constexpr auto kDrain = std::chrono::seconds(5);
// Replies waiting to be written on one connection: past this, its further requests wait until
// the client reads. Bytes held while none can be read (behind a waiting poll, a refusal or
// unread replies): past this, the connection is closed.
constexpr size_t kMaxPendingOut = 16 * 1024 * 1024;
constexpr size_t kMaxPendingIn = kMaxBody + 2 * nivra::meeting_point::http::kMaxHeadBytes;
// A buffer emptied keeps at most this much of its memory.
constexpr size_t kKeptCapacity = 16 * 1024;

// The limits a client can meet; tests shorten the times.
struct Limits {
  // A request must arrive whole (head and body) this long after its first byte.
  std::chrono::seconds request_time{30};
  // A connection that makes no progress (no request read whole, no reply byte written, no
  // poll waiting) is closed after this long.
  std::chrono::seconds idle{30};
  // What all connections hold together (bytes read and not yet served, replies not yet
  // written, the request being read): past this, the heaviest connections are closed.
  size_t connection_memory = 256 * 1024 * 1024;
};

struct Options {
  std::string host = "127.0.0.1";
  int port = 0;
  bool test_hooks = false;
  Limits limits;
};

std::optional<uint64_t> number(std::string_view text, uint64_t low, uint64_t high) {
  uint64_t out = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (ec != std::errc() || end != text.data() + text.size() || out < low || out > high) {
    return std::nullopt;
  }
  return out;
}

bool parse_listen(std::string_view arg, Options& options) {
  auto colon = arg.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  auto port = number(arg.substr(colon + 1), 0, 65535);
  if (!port) return false;
  options.host = std::string(arg.substr(0, colon));
  options.port = static_cast<int>(*port);
  return true;
}

std::optional<Options> parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--test-hooks") {
      options.test_hooks = true;
      continue;
    }
    if (i + 1 >= argc) return std::nullopt;
    const std::string_view value = argv[++i];
    if (arg == "--listen") {
      if (!parse_listen(value, options)) return std::nullopt;
    } else if (arg == "--request-time" || arg == "--idle-time") {
      auto seconds = number(value, 1, 3600);
      if (!seconds) return std::nullopt;
      (arg == "--idle-time" ? options.limits.idle : options.limits.request_time) =
          std::chrono::seconds(*seconds);
    } else if (arg == "--connection-memory") {
      auto mib = number(value, 1, 1024 * 1024);
      if (!mib) return std::nullopt;
      options.limits.connection_memory = static_cast<size_t>(*mib) * 1024 * 1024;
    } else {
      return std::nullopt;
    }
  }
  return options;
}

int usage() {
  std::fprintf(stderr,
               "usage: meeting-point [--listen HOST:PORT] [--test-hooks] [--request-time SECONDS]"
               " [--idle-time SECONDS] [--connection-memory MIB]\n");
  return 2;
}

// What went wrong, in a few words.
std::string why(int err) {
  switch (err) {
    case EADDRINUSE:
      return "the address is in use";
    case EADDRNOTAVAIL:
      return "the address is not one of this computer's";
    case EACCES:
      return "permission denied (a port below 1024 needs privileges)";
    default: {
      std::string text = std::strerror(err);
      if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z')
        text[0] = static_cast<char>(text[0] - 'A' + 'a');
      return text;
    }
  }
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
  bool peer_done = false;    // the client ended its stream: nothing more is read
  bool blocked = false;      // the last write found the socket full
  bool held_back = false;    // requests wait until its replies are written
  uint32_t watched = 0;      // the events epoll watches for it
  uint64_t written = 0;      // bytes sent so far
  // Answers with messages not yet sent whole: request id, and where the answer ends in the
  // bytes sent so far and `out`.
  std::vector<std::pair<uint64_t, uint64_t>> handed;
  // The last progress: accepted, a request read whole, reply bytes written.
  Clock::time_point progress{};
  // When the request being read began, while the connection is free to read it.
  std::optional<Clock::time_point> request_since;
  Clock::time_point drain_until{};
  size_t held = 0;  // bytes counted for it in the server's total
};

class Server {
 public:
  Server(int listen_fd, int signal_fd, Service& service, Limits limits)
      : listen_fd_(listen_fd), signal_fd_(signal_fd), service_(service), limits_(limits) {}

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
      const int n = epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), timeout());
      if (n < 0 && errno != EINTR) return;
      for (int i = 0; i < n; ++i) {
        const int fd = events[static_cast<size_t>(i)].data.fd;
        const uint32_t what = events[static_cast<size_t>(i)].events;
        if (fd == signal_fd_) {
          stop();
          return;
        }
        if (fd == listen_fd_) {
          accept_some();
          continue;
        }
        on_event(fd, what);
      }
      const auto now = Clock::now();
      answer(service_.ready(now));
      if (resting_ && now >= rest_until_) listen_again();
      if (now - last_sweep >= std::chrono::seconds(1)) {
        last_sweep = now;
        service_.expire(now);
        sweep(now);
      }
    }
  }

 private:
  // How long the loop may wait for events: at most a second, less when a poll runs out or the
  // listener's rest ends sooner.
  int timeout() const {
    const auto now = Clock::now();
    auto until = now + std::chrono::seconds(1);
    if (auto next = service_.next_deadline()) until = std::min(until, *next);
    if (resting_) until = std::min(until, rest_until_);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now);
    return static_cast<int>(std::clamp<int64_t>(left.count() + 1, 0, 1000));
  }

  bool watch(int fd, uint32_t what, int op) {
    epoll_event ev{};
    ev.events = what;
    ev.data.fd = fd;
    return epoll_ctl(epoll_, op, fd, &ev) == 0;
  }

  // Watches for the client's bytes until it ends its stream, and for room to write while a
  // write waits.
  void rewatch(Conn& c) {
    uint32_t want = c.peer_done ? 0 : (EPOLLIN | EPOLLRDHUP);
    if (c.blocked) want |= EPOLLOUT;
    if (want != c.watched && watch(c.fd, want, EPOLL_CTL_MOD)) c.watched = want;
  }

  void on_event(int fd, uint32_t what) {
    auto it = conns_.find(fd);
    if (it == conns_.end()) return;
    if ((what & EPOLLOUT) != 0) flush(*it->second);
    it = conns_.find(fd);
    if (it != conns_.end() && (what & (EPOLLIN | EPOLLHUP | EPOLLERR | EPOLLRDHUP)) != 0) {
      on_readable(*it->second);
    }
    settle(fd);
  }

  // Counts what the connection holds now, and closes the heaviest connections while all of
  // them hold more than their limit.
  void settle(int fd) {
    auto it = conns_.find(fd);
    if (it != conns_.end()) {
      Conn& c = *it->second;
      const size_t now = c.in.capacity() + c.out.capacity() + c.reader.held();
      held_ = held_ + now - c.held;
      c.held = now;
    }
    while (held_ > limits_.connection_memory && !conns_.empty()) {
      auto heaviest = std::max_element(
          conns_.begin(), conns_.end(),
          [](const auto& a, const auto& b) { return a.second->held < b.second->held; });
      close_conn(*heaviest->second, true);
    }
  }

  void accept_some() {
    for (int i = 0; i < kAcceptsPerTurn; ++i) {
      const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return;
        // Out of descriptors: close connections that keep theirs to no purpose, then try again.
        if ((errno == EMFILE || errno == ENFILE) && make_room()) continue;
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          rest();
          return;
        }
        continue;  // a connection that failed before it was taken, or an interruption
      }
      if (conns_.size() >= kMaxConnections) make_room();
      if (!watch(fd, EPOLLIN | EPOLLRDHUP, EPOLL_CTL_ADD)) {
        ::close(fd);
        continue;
      }
      service_.count_connection();
      auto c = std::make_unique<Conn>();
      c->fd = fd;
      c->watched = EPOLLIN | EPOLLRDHUP;
      c->progress = Clock::now();
      conns_.emplace(fd, std::move(c));
      settle(fd);
    }
  }

  // Closes some of the connections that have waited longest on their clients: those draining
  // first, then by the time of their last progress, long polls last. A share of them at once,
  // so that a flood of new connections costs little each. False when there is none.
  bool make_room() {
    if (conns_.empty()) return false;
    std::vector<std::pair<std::pair<int, Clock::time_point>, Conn*>> order;
    order.reserve(conns_.size());
    for (auto& [fd, c] : conns_) {
      const int rank = c->draining ? 0 : c->waiting == 0 ? 1 : 2;
      order.push_back({{rank, c->progress}, c.get()});
    }
    const size_t count = std::max<size_t>(1, order.size() / 64);
    std::nth_element(order.begin(), order.begin() + static_cast<ptrdiff_t>(count - 1), order.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (size_t i = 0; i < count; ++i) close_conn(*order[i].second, true);
    return true;
  }

  // Stops taking connections for a moment.
  void rest() {
    if (!resting_) watch(listen_fd_, 0, EPOLL_CTL_MOD);
    resting_ = true;
    rest_until_ = Clock::now() + kListenerRest;
  }

  void listen_again() {
    if (resting_ && watch(listen_fd_, EPOLLIN, EPOLL_CTL_MOD)) resting_ = false;
  }

  // `reset`: the connection is cut at once (what it still had to send or read is dropped).
  void close_conn(Conn& c, bool reset = false) {
    // Messages the client cannot have read whole are queued again for its next poll.
    for (const auto& [id, end] : c.handed) service_.undelivered(id);
    if (c.waiting != 0) {
      service_.forget(c.waiting);
      waiting_.erase(c.waiting);
    }
    const int fd = c.fd;
    if (reset) {
      const linger now{1, 0};
      setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
    }
    held_ -= c.held;
    epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
    ::close(fd);
    conns_.erase(fd);  // `c` is gone
    listen_again();    // a descriptor is free
  }

  void on_readable(Conn& c) {
    char buf[65536];
    while (true) {
      const ssize_t got = ::read(c.fd, buf, sizeof buf);
      if (got > 0) {
        if (!c.draining) c.in.append(buf, static_cast<size_t>(got));
        if (c.in.size() > kMaxPendingIn) {
          close_conn(c, true);  // far more than it lets be answered
          return;
        }
        if (c.in.size() >= 4 * sizeof buf) break;  // taken in pieces, so that none grows large
        continue;
      }
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (got < 0 && errno == EINTR) continue;
      if (got == 0 && !c.draining && !c.peer_done) {
        // The client has sent all it will: what it sent is still served.
        c.peer_done = true;
        rewatch(c);
        break;
      }
      close_conn(c);  // a failure, or the end of a connection being closed
      return;
    }
    if (!c.draining) serve(c);
  }

  // Reads the requests that the connection's bytes hold, in order, while none waits.
  void serve(Conn& c) {
    namespace http = nivra::meeting_point::http;
    bool starved = false;  // every whole request is taken
    while (c.waiting == 0 && !c.close_after && c.out.size() < kMaxPendingOut) {
      const auto step = c.reader.read(c.in);
      if (c.reader.wants_continue()) c.out += "HTTP/1.1 100 Continue\r\n\r\n";
      if (step == http::Reader::Step::NeedMore) {
        starved = true;
        break;
      }
      if (step == http::Reader::Step::Refused) {
        const auto& r = c.reader.refusal();
        c.out += http::reply(r.status, nlohmann::json{{"error", r.text}}.dump(), true);
        c.close_after = true;
        break;
      }
      http::Request request = c.reader.take();
      c.progress = Clock::now();
      c.request_since.reset();
      c.keep_alive = request.keep_alive;
      const uint64_t id = ++next_id_;
      if (auto answer = service_.handle(id, request)) {
        write_answer(c, id, *answer);
      } else {
        c.waiting = id;
        waiting_[id] = c.fd;
      }
    }
    c.held_back = !starved && c.waiting == 0 && !c.close_after;
    if (c.peer_done) end_of_requests(c, starved);
    if (c.in.empty() && c.in.capacity() > kKeptCapacity) std::string().swap(c.in);
    time_request(c);
    flush(c);
  }

  // After the client's stream ended no more requests come: a request cut short is dropped,
  // and so is a poll that waits, as when its client goes away. The replies to the requests
  // before them still go out, then the connection closes.
  void end_of_requests(Conn& c, bool starved) {
    if (c.waiting != 0) {
      service_.forget(c.waiting);
      waiting_.erase(c.waiting);
      c.waiting = 0;
      c.close_after = true;
    }
    if (starved) c.close_after = true;
  }

  // Starts the clock of the request being read while the connection is free to read it.
  void time_request(Conn& c) {
    const bool free =
        c.waiting == 0 && !c.close_after && !c.peer_done && c.out.size() < kMaxPendingOut;
    const bool begun = c.reader.in_request() || !c.in.empty();
    if (!free || !begun) {
      c.request_since.reset();
    } else if (!c.request_since) {
      c.request_since = Clock::now();
    }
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
      c.progress = Clock::now();
      write_answer(c, id, a);
      serve(c);  // requests sent behind the poll, and the write
      settle(fd);
    }
  }

  void flush(Conn& c) {
    while (!c.out.empty()) {
      const ssize_t put = ::send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
      if (put > 0) {
        c.out.erase(0, static_cast<size_t>(put));
        c.written += static_cast<uint64_t>(put);
        c.progress = Clock::now();
        while (!c.handed.empty() && c.handed.front().second <= c.written) {
          service_.delivered(c.handed.front().first);
          c.handed.erase(c.handed.begin());
        }
        continue;
      }
      if (put < 0 && errno == EINTR) continue;
      if (put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        c.blocked = true;
        rewatch(c);
        return;
      }
      close_conn(c);
      return;
    }
    if (c.out.capacity() > kKeptCapacity) std::string().swap(c.out);
    if (c.blocked) {
      c.blocked = false;
      rewatch(c);
    }
    if (c.held_back) {
      // Requests held back while replies waited to be written.
      c.held_back = false;
      serve(c);
      return;
    }
    if (c.close_after && !c.draining) {
      if (c.peer_done) {
        close_conn(c);
        return;
      }
      // The reply is out: stop writing, and read what the client still sends until it closes
      // (closing with unread bytes would reset the connection under the reply).
      ::shutdown(c.fd, SHUT_WR);
      c.draining = true;
      c.in.clear();
      c.drain_until = Clock::now() + kDrain;
    }
  }

  // A request that did not arrive whole in its time is refused, and its connection closed.
  void time_out(Conn& c) {
    c.out += nivra::meeting_point::http::reply(
        408, nlohmann::json{{"error", "the request did not arrive in time"}}.dump(), true);
    c.close_after = true;
    c.request_since.reset();
    flush(c);
  }

  void sweep(Clock::time_point now) {
    std::vector<int> late, idle;
    for (auto& [fd, c] : conns_) {
      if (c->draining) {
        if (now >= c->drain_until) idle.push_back(fd);
      } else if (c->request_since) {
        if (now - *c->request_since >= limits_.request_time) late.push_back(fd);
      } else if (c->waiting == 0 && now - c->progress >= limits_.idle) {
        idle.push_back(fd);
      }
    }
    for (int fd : idle) {
      if (auto it = conns_.find(fd); it != conns_.end()) close_conn(*it->second);
    }
    for (int fd : late) {
      if (auto it = conns_.find(fd); it != conns_.end()) time_out(*it->second);
      settle(fd);
    }
  }

  void stop() {
    answer(service_.stop());
    // Give the replies a moment to go out.
    const auto until = Clock::now() + std::chrono::milliseconds(200);
    while (Clock::now() < until) {
      bool pending = false;
      for (auto& [fd, c] : conns_) pending = pending || !c->out.empty();
      if (!pending) break;
      std::vector<int> all;
      for (auto& [fd, c] : conns_) all.push_back(fd);
      for (int fd : all) {
        if (auto it = conns_.find(fd); it != conns_.end()) flush(*it->second);
      }
      usleep(5000);
    }
    std::vector<Conn*> all;
    for (auto& [fd, c] : conns_) all.push_back(c.get());
    for (Conn* c : all) close_conn(*c);
  }

  const int listen_fd_;
  const int signal_fd_;
  Service& service_;
  const Limits limits_;
  int epoll_ = -1;
  uint64_t next_id_ = 0;
  std::unordered_map<int, std::unique_ptr<Conn>> conns_;
  std::map<uint64_t, int> waiting_;  // request id -> connection
  size_t held_ = 0;                  // what all connections hold (see Limits)
  bool resting_ = false;             // the listener is not watched for a moment
  Clock::time_point rest_until_{};
};

// A socket listening on the address, or -1 with errno set.
int listen_on(const sockaddr_in& addr) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, 4096) != 0) {
    const int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  const auto options = parse_options(argc, argv);
  if (!options) return usage();
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(options->port));
  const std::string host = options->host == "localhost" ? "127.0.0.1" : options->host;
  const std::string where = options->host + ":" + std::to_string(options->port);
  if (inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
    std::fprintf(stderr, "meeting-point: cannot listen on %s (an IPv4 address is needed)\n",
                 options->host.c_str());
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
  if (signal_fd < 0) {
    std::fprintf(stderr, "meeting-point: cannot watch for stop signals: %s\n", why(errno).c_str());
    return 1;
  }
  const int fd = listen_on(addr);
  if (fd < 0) {
    std::fprintf(stderr, "meeting-point: cannot listen on %s: %s\n", where.c_str(),
                 why(errno).c_str());
    return 1;
  }
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
  const int port = ntohs(bound.sin_port);

  Service service(options->test_hooks);
  Server server(fd, signal_fd, service, options->limits);
  if (!server.start()) {
    std::fprintf(stderr, "meeting-point: cannot watch its sockets\n");
    return 1;
  }
  std::printf("listening on http://%s:%d\n", options->host.c_str(), port);
  std::fflush(stdout);
  server.run();
  return 0;
}
