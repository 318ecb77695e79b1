// The meeting point's connections against clients that hold them: requests that trickle in,
// descriptors and memory running out, a half-close right after a request, and whether a
// connection stays open after its reply. Each request is written byte for byte on a loopback
// connection; the server runs with short limits where a test waits for one.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tools/meeting-point/client.h"
#include "tools/meeting-point/fixture.h"

namespace {

using nivra::meeting_point::Connection;
using nivra::meeting_point::Process;
using nivra::meeting_point::Reply;
using nivra::meeting_point::signed_request;
using nivra::sync_proto::DeviceKeys;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr size_t kMaxBody = 10 * 1024 * 1024;

DeviceKeys fresh_keys() { return *DeviceKeys::generate(); }

std::string beat() {
  return signed_request(fresh_keys(), "POST", "/v1/rc/session/beat",
                        R"({"session":"s","path":""})");
}

std::unique_ptr<Process> start(std::vector<std::string> args) {
  std::string error;
  auto mp = Process::start(std::move(args), &error);
  EXPECT_TRUE(mp) << error;
  return mp;
}

// Seconds of processor time the process has used so far (user and system).
double cpu_seconds(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  const std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // The fields after the command name, which stands in parentheses: state first, then utime
  // and stime as the 12th and 13th.
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 1; i <= 13 && rest >> field; ++i) {
    if (i >= 12) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The share of one core the process uses over the next two seconds.
double cpu_share(pid_t pid) {
  const double before = cpu_seconds(pid);
  std::this_thread::sleep_for(2s);
  return (cpu_seconds(pid) - before) / 2.0;
}

// The lowest descriptor number the process has free: the one its next socket would take.
size_t first_free_descriptor(pid_t pid) {
  std::set<size_t> used;
  const std::filesystem::path dir = "/proc/" + std::to_string(pid) + "/fd";
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    used.insert(std::stoul(entry.path().filename().string()));
  }
  size_t free = 0;
  while (used.count(free) != 0) ++free;
  return free;
}

bool limit_descriptors(pid_t pid, size_t count) {
  rlimit lim{};
  if (prlimit(pid, RLIMIT_NOFILE, nullptr, &lim) != 0) return false;
  lim.rlim_cur = count;
  return prlimit(pid, RLIMIT_NOFILE, &lim, nullptr) == 0;
}

// Whether the service ended the connection within the limit: what it still sent is read and
// dropped until the end of the stream or a reset.
bool ended_within(const Connection& c, std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    pollfd p{c.fd(), POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[65536];
    if (::recv(c.fd(), buf, sizeof buf, 0) <= 0) return true;
  }
  return false;
}

// Whether the service has reset the connection or closed it, without reading what it holds.
bool cut(const Connection& c) {
  pollfd p{c.fd(), POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLERR | POLLHUP | POLLRDHUP)) != 0;
}

// A request that takes the first `size` bytes of a 10 MiB junk body in two chunks.
std::string chunked(size_t first, size_t second) {
  std::string out =
      "POST /v1/rc/send HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (size_t size : {first, second}) {
    char line[32];
    std::snprintf(line, sizeof line, "%zx\r\n", size);
    out += line + std::string(size, ' ') + "\r\n";
  }
  return out + "0\r\n\r\n";
}

TEST(Connections, ARequestMustArriveWholeWithinItsTime) {
  auto mp = start({"--request-time", "2", "--idle-time", "2"});
  ASSERT_TRUE(mp);
  struct Case {
    const char* name;
    std::string opening;
    char trickle;  // then sent every 200 ms
    int status;    // of the reply before the connection closes; 0: none
  };
  const Case cases[] = {
      {"a head, a byte at a time", "POST /v1/rc/send HTTP/1.1\r\nx-note: ", 'a', 408},
      {"a body, a byte at a time", "POST /v1/rc/send HTTP/1.1\r\nContent-Length: 1000\r\n\r\n", ' ',
       408},
      // Empty lines before a request are passed over: they start none, and keep nothing alive.
      {"empty lines", "\r\n", '\r', 0},
  };
  struct Outcome {
    int status = -1;
    Clock::duration lasted{};
    bool ended = false;
  };
  std::vector<std::future<Outcome>> outcomes;
  for (const Case& c : cases) {
    outcomes.push_back(std::async(std::launch::async, [&mp, &c] {
      Outcome out;
      auto conn = Connection::open(mp->port());
      if (!conn || !conn->write(c.opening)) return out;
      const auto started = Clock::now();
      std::string trickle(1, c.trickle);
      while (Clock::now() - started < 15s) {
        pollfd p{conn->fd(), POLLIN, 0};
        if (::poll(&p, 1, 200) != 0) break;
        if (!conn->write(trickle)) break;
        if (c.trickle == '\r') trickle[0] = trickle[0] == '\r' ? '\n' : '\r';
      }
      out.lasted = Clock::now() - started;
      auto reply = conn->read(5s);
      out.status = reply ? reply->status : 0;
      out.ended = ended_within(*conn, 5s);
      return out;
    }));
  }
  // Meanwhile a well-behaved client is answered at once.
  const auto asked = Clock::now();
  auto reply = nivra::meeting_point::request_once(mp->port(), beat(), 5s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_LT(Clock::now() - asked, 2s);

  for (size_t i = 0; i < outcomes.size(); ++i) {
    const Outcome out = outcomes[i].get();
    EXPECT_EQ(out.status, cases[i].status) << cases[i].name;
    EXPECT_TRUE(out.ended) << cases[i].name;
    // Closed once its 2 s ran out: not at once, and not kept alive by the bytes.
    EXPECT_GE(out.lasted, 1500ms) << cases[i].name;
    EXPECT_LT(out.lasted, 8s) << cases[i].name;
  }
}

TEST(Connections, RunningOutOfDescriptorsNeitherShutsNewClientsOutNorSpins) {
  auto mp = start({});
  ASSERT_TRUE(mp);
  const pid_t pid = mp->pid();
  // Sockets of the service take the lowest free numbers; the limit lies a few above them.
  const size_t first_free = first_free_descriptor(pid);
  // Waits until the service has closed every connection.
  auto all_closed = [&] {
    const auto until = Clock::now() + 10s;
    while (first_free_descriptor(pid) != first_free && Clock::now() < until) {
      std::this_thread::sleep_for(20ms);
    }
    return first_free_descriptor(pid) == first_free;
  };
  // A first request while descriptors are plenty: the sanitizers' runtime opens descriptors of
  // its own the first time it checks a call's types.
  auto first = nivra::meeting_point::request_once(mp->port(), beat(), 10s);
  ASSERT_TRUE(first && first->status == 200);
  ASSERT_TRUE(all_closed());
  ASSERT_TRUE(limit_descriptors(pid, first_free + 16));

  // Forty slow clients, each holding a connection with half a request head: more than the
  // service has descriptors for.
  std::vector<Connection> slow;
  for (int i = 0; i < 40; ++i) {
    auto c = Connection::open(mp->port());
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->write("POST /v1/rc/send HTTP/1.1\r\nx-note: "));
    slow.push_back(std::move(*c));
  }
  // A well-behaved client still gets in, and the loop does not spin.
  auto asked = Clock::now();
  auto reply = nivra::meeting_point::request_once(mp->port(), beat(), 10s);
  ASSERT_TRUE(reply) << "no reply";
  EXPECT_EQ(reply->status, 200);
  EXPECT_LT(Clock::now() - asked, 5s);
  EXPECT_LT(cpu_share(pid), 0.25);

  // With no descriptor to spare and no connection to close, it waits for one calmly, and the
  // client that waits gets in once a descriptor is free.
  slow.clear();
  ASSERT_TRUE(all_closed());
  ASSERT_TRUE(limit_descriptors(pid, first_free));
  auto waiting = Connection::open(mp->port());
  ASSERT_TRUE(waiting);
  ASSERT_TRUE(waiting->write(beat()));
  EXPECT_LT(cpu_share(pid), 0.25);
  pollfd answered{waiting->fd(), POLLIN, 0};
  ASSERT_EQ(::poll(&answered, 1, 0), 0) << "served without a free descriptor";
  ASSERT_TRUE(limit_descriptors(pid, first_free + 16));
  auto late = waiting->read(10s);
  ASSERT_TRUE(late) << "no reply";
  EXPECT_EQ(late->status, 200);
}

TEST(Connections, WhatAllConnectionsHoldIsBoundedAndTheHeaviestGo) {
  // The service runs with 32 MiB for all connections together. Each heavy connection holds
  // 8 MiB or more, which the limits of one connection allow; each light one 512 KiB or less.
  enum class Fill { BehindAWaitingPoll, RepliesNotRead };
  struct Case {
    const char* name;
    Fill fill;
    int light;
    int heavy;
  };
  const Case cases[] = {
      {"bytes behind a waiting poll", Fill::BehindAWaitingPoll, 4, 8},
      {"replies the client does not read", Fill::RepliesNotRead, 0, 4},
  };
  for (const Case& c : cases) {
    auto mp = start({"--connection-memory", "32"});
    ASSERT_TRUE(mp);
    auto fill = [&](Connection& conn, bool heavy) {
      if (c.fill == Fill::BehindAWaitingPoll) {
        const size_t junk = heavy ? 8 * 1024 * 1024 : 512 * 1024;
        (void)conn.write(signed_request(fresh_keys(), "GET", "/v1/rc/inbox?wait=30") +
                         std::string(junk, 'x'));
        return;
      }
      // Each request is refused with a 512 KiB error that names the repeated member; the
      // client reads none of them, through a small receive window.
      const int small = 16 * 1024;
      ASSERT_EQ(::setsockopt(conn.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
      const std::string name(512 * 1024, 'n');
      const std::string body = "{\"" + name + "\":\"\",\"" + name + "\":\"\"}";
      const DeviceKeys keys = fresh_keys();
      for (int r = 0; r < (heavy ? 36 : 1); ++r) {
        if (!conn.write(signed_request(keys, "POST", "/v1/rc/session/beat", body))) break;
      }
    };
    std::vector<Connection> light;
    std::vector<Connection> heavy;
    for (int i = 0; i < c.light + c.heavy; ++i) {
      auto conn = Connection::open(mp->port());
      ASSERT_TRUE(conn);
      fill(*conn, i >= c.light);
      (i >= c.light ? heavy : light).push_back(std::move(*conn));
    }
    // The heaviest connections are cut until the rest fit; the light ones stay.
    size_t cut_off = 0;
    const auto until = Clock::now() + 5s;
    while (Clock::now() < until) {
      cut_off = 0;
      for (const Connection& conn : heavy) cut_off += cut(conn) ? 1 : 0;
      if (cut_off >= heavy.size() / 2) break;
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_GE(cut_off, heavy.size() / 2) << c.name;
    for (const Connection& conn : light) EXPECT_FALSE(cut(conn)) << c.name;
    // A well-behaved client is served all the same.
    auto reply = nivra::meeting_point::request_once(mp->port(), beat(), 10s);
    ASSERT_TRUE(reply) << c.name;
    EXPECT_EQ(reply->status, 200) << c.name;
  }
}

TEST(Connections, RequestsFollowedAtOnceByAHalfCloseAreAnswered) {
  auto mp = start({});
  ASSERT_TRUE(mp);
  for (int i = 0; i < 20; ++i) {
    auto conn = Connection::open(mp->port());
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->write(beat() + "GET /nowhere HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    ASSERT_EQ(::shutdown(conn->fd(), SHUT_WR), 0);
    auto first = conn->read(10s);
    ASSERT_TRUE(first) << "try " << i;
    EXPECT_EQ(first->status, 200) << "try " << i;
    auto second = conn->read(10s);
    ASSERT_TRUE(second) << "try " << i;
    EXPECT_EQ(second->status, 404) << "try " << i;
    EXPECT_TRUE(ended_within(*conn, 5s)) << "try " << i;
  }
}

TEST(Connections, AfterItsReplyAConnectionStaysOpenOrClosesAsTheRequestSays) {
  auto mp = start({});
  ASSERT_TRUE(mp);
  std::string http10 = beat();
  http10.replace(http10.find(" HTTP/1.1\r\n"), 11, " HTTP/1.0\r\n");
  struct Case {
    const char* name;
    std::string request;
    int status;
    bool stays_open;
  };
  const Case cases[] = {
      {"HTTP/1.1", beat(), 200, true},
      {"HTTP/1.0", http10, 200, false},
      {"Connection: close",
       signed_request(fresh_keys(), "POST", "/v1/rc/session/beat", R"({"session":"s","path":""})",
                      "Connection: close\r\n"),
       200, false},
      // The body's limit holds for all its chunks together; at the limit the body is read
      // (and the unsigned request refused by the service, which keeps the connection).
      {"chunks over the limit together", chunked(kMaxBody / 2 + 1, kMaxBody / 2), 413, false},
      {"chunks at the limit together", chunked(kMaxBody / 2, kMaxBody / 2), 400, true},
  };
  for (const Case& c : cases) {
    auto conn = Connection::open(mp->port());
    ASSERT_TRUE(conn) << c.name;
    (void)conn->write(c.request);
    auto reply = conn->read(20s);
    ASSERT_TRUE(reply) << c.name;
    EXPECT_EQ(reply->status, c.status) << c.name << ": " << reply->body;
    if (c.stays_open) {
      ASSERT_TRUE(conn->write("GET /nowhere HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")) << c.name;
      auto next = conn->read(10s);
      ASSERT_TRUE(next) << c.name;
      EXPECT_EQ(next->status, 404) << c.name;
    } else {
      EXPECT_TRUE(ended_within(*conn, 10s)) << c.name;
    }
  }
}

}  // namespace
