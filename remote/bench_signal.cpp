// bench_signal: signed requests per second against the local meeting point, with the
// agent's connection reuse and with a fresh connection for every request; and the meeting
// point's concurrent long polls: how many it holds open at once, and how long a send takes to
// reach its waiting poll with 2,000 polls open, against the same with 20 polls open.
#include <httplib.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/encoding.h"
#include "remote/signal.h"
#include "tools/meeting-point/client.h"
#include "tools/meeting-point/fixture.h"
#include "tools/meeting-point/open_files.h"

namespace {

// Connections the meeting point has accepted so far (its test hook), or -1.
long connections(const nivra::meeting_point::Process& mp) {
  httplib::Client client("127.0.0.1", mp.port());
  auto res = client.Get("/v1/test/stats");
  if (!res || res->status != 200) return -1;
  auto body = nlohmann::json::parse(res->body, nullptr, false);
  return body.is_object() ? body.value("connections", -1L) : -1;
}

double rate(const std::string& base, bool reuse, std::chrono::milliseconds run_for) {
  nivra::remote::SignalOptions o;
  o.reuse_connections = reuse;
  o.env = [](const char*) -> std::optional<std::string> { return std::nullopt; };
  auto keys = nivra::sync_proto::DeviceKeys::generate();
  if (!keys) return 0;
  auto signal = nivra::remote::Signal::create(base, *keys, o);
  if (!signal) return 0;
  for (int i = 0; i < 20; ++i) (void)(*signal)->session_beat("bench", "");  // warm-up
  auto start = std::chrono::steady_clock::now();
  auto end = start + run_for;
  long count = 0;
  long failed = 0;
  while (std::chrono::steady_clock::now() < end) {
    if ((*signal)->session_beat("bench", "").ok()) {
      ++count;
    } else {
      ++failed;
    }
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (failed) std::printf("  (%ld failed requests)\n", failed);
  return static_cast<double>(count) / secs;
}

struct PollFigures {
  size_t held = 0;       // polls still open after the others were all placed
  size_t delivered = 0;  // sends whose message reached the waiting poll
  double p50_ms = 0;
  double p99_ms = 0;
};

// Opens `polls` long polls (inbox?wait=60, each with its own key and connection), then sends
// one message to each of `samples` of them in turn and times each from the send until the
// poll's reply has been read.
PollFigures long_polls(uint16_t port, size_t polls, size_t samples) {
  using nivra::meeting_point::Connection;
  PollFigures out;
  std::vector<nivra::sync_proto::DeviceKeys> keys;
  std::vector<Connection> conns;
  for (size_t i = 0; i < polls; ++i) {
    auto k = nivra::sync_proto::DeviceKeys::generate();
    auto c = Connection::open(port);
    if (!k || !c) break;
    if (!c->write(nivra::meeting_point::signed_request(*k, "GET", "/v1/rc/inbox?wait=60"))) break;
    keys.push_back(*k);
    conns.push_back(std::move(*c));
  }
  // Give the service a moment with all of them, then count those still waiting (a poll that
  // was answered or dropped has something to read).
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  for (Connection& c : conns) {
    pollfd p{c.fd(), POLLIN, 0};
    if (::poll(&p, 1, 0) == 0) ++out.held;
  }
  const std::string sealed = nivra::base::b64(std::string(48, '\x5a'));
  auto sender = nivra::sync_proto::DeviceKeys::generate();
  if (!sender) return out;
  std::vector<double> ms;
  const size_t step = std::max<size_t>(1, conns.size() / std::max<size_t>(1, samples));
  for (size_t i = 0; i < conns.size() && ms.size() < samples; i += step) {
    const std::string body =
        R"({"to":")" + nivra::base::b64(keys[i].sign_pk()) + R"(","body":")" + sealed + R"("})";
    auto start = std::chrono::steady_clock::now();
    auto sent = nivra::meeting_point::request_once(
        port, nivra::meeting_point::signed_request(*sender, "POST", "/v1/rc/send", body),
        std::chrono::seconds(5));
    if (!sent || sent->status != 200) continue;
    auto got = conns[i].read(std::chrono::seconds(5));
    if (!got || got->status != 200) continue;
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                     .count());
  }
  out.delivered = ms.size();
  if (!ms.empty()) {
    std::sort(ms.begin(), ms.end());
    out.p50_ms = ms[ms.size() / 2];
    out.p99_ms = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  }
  return out;
}

}  // namespace

int main() {
  nivra::meeting_point::raise_open_file_limit();
  std::string error;
  auto mp = nivra::meeting_point::Process::start({"--test-hooks"}, &error);
  if (!mp) {
    std::fprintf(stderr, "bench_signal: %s\n", error.c_str());
    return 1;
  }
  const auto run_for = std::chrono::milliseconds(2000);
  long before = connections(*mp);
  double reused = rate(mp->base(), true, run_for);
  long middle = connections(*mp);
  double fresh = rate(mp->base(), false, run_for);
  long after = connections(*mp);
  // The stats requests themselves open one connection each.
  std::printf("signed requests per second, connection reused:       %.0f (%ld connections)\n",
              reused, middle - before - 1);
  std::printf("signed requests per second, new connection each time: %.0f (%ld connections)\n",
              fresh, after - middle - 1);
  std::printf("reuse speed-up: %.2fx\n", fresh > 0 ? reused / fresh : 0.0);

  // Long polls: the reference is 20 polls open; then 2,000 at once.
  constexpr size_t kPolls = 2000;
  constexpr size_t kSamples = 200;
  PollFigures few = long_polls(mp->port(), 20, 20);
  PollFigures many = long_polls(mp->port(), kPolls, kSamples);
  std::printf("long polls held open at once: %zu of %zu\n", many.held, kPolls);
  std::printf("send to delivery, 20 polls open:    p50 %.2f ms, p99 %.2f ms (%zu sends)\n",
              few.p50_ms, few.p99_ms, few.delivered);
  std::printf("send to delivery, %zu polls open: p50 %.2f ms, p99 %.2f ms (%zu sends)\n", kPolls,
              many.p50_ms, many.p99_ms, many.delivered);
  std::printf("p50 with %zu polls / p50 with 20: %.2fx\n", kPolls,
              few.p50_ms > 0 ? many.p50_ms / few.p50_ms : 0.0);
  return 0;
}
