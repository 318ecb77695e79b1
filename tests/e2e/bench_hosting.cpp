// The hosting flow's speed over loopback, with the browser viewer through the local meeting
// point: the time from an offer's arrival to the open Channel (median of several runs), and
// the data channel's throughput to the viewer for 32 KiB binary messages sent while no more
// than 1 MiB is buffered.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "remote/lib.h"
#include "rt/rt.h"
#include "tests/e2e/viewer_process.h"
#include "tools/meeting-point/fixture.h"

namespace {

using namespace std::chrono_literals;
using Ms = std::chrono::duration<double, std::milli>;

constexpr int kRuns = 5;
constexpr std::size_t kPiece = 32 * 1024;
constexpr uint64_t kHighWater = 1 << 20;
constexpr std::size_t kTotal = 64u << 20;

template <typename F>
auto in_task(F fn) {
  return rt::spawn(std::move(fn)).join();
}

int fail(const std::string& what) {
  std::fprintf(stderr, "bench_hosting: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main() {
  std::signal(SIGPIPE, SIG_IGN);
  std::string why;
  auto mp = meeting_point::Process::start({}, &why);
  if (!mp) return fail("meeting point: " + why);
  auto keys = sync_proto::DeviceKeys::generate();
  if (!keys) return fail("no keys");
  auto signal = remote::Signal::create(mp->base(), std::move(*keys));
  if (!signal) return fail(signal.error().to_string());
  auto host = in_task([&] { return remote::Host::start(*signal); });
  if (!host || !*host) return fail("registration failed");
  std::shared_ptr<remote::Host> h = **host;

  remote::PeerOptions options;
  options.bind = {"0.0.0.0:0"};
  options.timeout = 15s;

  std::vector<double> open_ms;
  double mbps = 0;
  for (int run = 0; run < kRuns; ++run) {
    nivra::e2e::ViewerProcess viewer;
    auto err =
        viewer.start({"--signaling=meeting-point", "--server=" + mp->base(), "--id=" + h->id(),
                      "--code=" + h->code(), "--session=bench-" + std::to_string(run)});
    if (!err.empty()) return fail(err);
    if (!viewer.next_of("offer-sent", 40s)) return fail("the viewer sent no offer");
    auto req = in_task([&] { return h->next_request(); });
    if (!req || !*req) return fail("no request");
    auto arrived = std::chrono::steady_clock::now();
    auto accepted = in_task([&] { return h->accept(**req, options); });
    auto opened = std::chrono::steady_clock::now();
    if (!accepted || !*accepted) {
      return fail("accept: " + (accepted ? (*accepted).error().to_string() : accepted.error()));
    }
    open_ms.push_back(Ms(opened - arrived).count());
    auto channel = (**accepted).channel;

    if (run == kRuns - 1) {
      if (!viewer.next_of("open", 20s)) return fail("the viewer saw no open channel");
      viewer.send({{"type", "count"}, {"bytes", kTotal}});
      if (!viewer.next_of("counting", 10s)) return fail("the viewer does not count");
      std::vector<uint8_t> piece(kPiece, 0x5a);
      auto start = std::chrono::steady_clock::now();
      for (std::size_t sent = 0; sent < kTotal;) {
        if (channel->buffered() > kHighWater) {
          std::this_thread::sleep_for(1ms);
          continue;
        }
        auto r = channel->send(piece);
        if (!r) return fail("send: " + r.error().to_string());
        sent += kPiece;
      }
      auto counted = viewer.next_of("counted", 120s);
      auto end = std::chrono::steady_clock::now();
      if (!counted) return fail("the viewer did not receive everything");
      mbps = static_cast<double>(kTotal) / 1e6 / std::chrono::duration<double>(end - start).count();
    }
    (void)in_task([&] { channel->close(); });
    viewer.stop();
  }
  std::sort(open_ms.begin(), open_ms.end());
  std::printf("offer arrival to open channel: p50 %.1f ms (min %.1f, max %.1f, %d runs)\n",
              open_ms[open_ms.size() / 2], open_ms.front(), open_ms.back(), kRuns);
  std::printf("data channel to the viewer, 32 KiB messages, 1 MiB buffered at most: %.1f MB/s\n",
              mbps);
  return 0;
}
