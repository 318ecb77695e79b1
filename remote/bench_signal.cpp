// bench_signal: signed requests per second against the local meeting point, with the
// agent's connection reuse and with a fresh connection for every request.
#include <chrono>
#include <cstdio>
#include <string>

#include "remote/signal.h"
#include "tools/meeting-point/fixture.h"

namespace {

double rate(const std::string& base, bool reuse, std::chrono::milliseconds run_for) {
  remote::SignalOptions o;
  o.reuse_connections = reuse;
  o.env = [](const char*) -> std::optional<std::string> { return std::nullopt; };
  auto keys = sync_proto::DeviceKeys::generate();
  if (!keys) return 0;
  auto signal = remote::Signal::create(base, *keys, o);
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

}  // namespace

int main() {
  std::string error;
  auto mp = meeting_point::Process::start({}, &error);
  if (!mp) {
    std::fprintf(stderr, "bench_signal: %s\n", error.c_str());
    return 1;
  }
  const auto run_for = std::chrono::milliseconds(2000);
  double reused = rate(mp->base(), true, run_for);
  double fresh = rate(mp->base(), false, run_for);
  std::printf("signed requests per second, connection reused:       %.0f\n", reused);
  std::printf("signed requests per second, new connection each time: %.0f\n", fresh);
  std::printf("reuse speed-up: %.2fx\n", fresh > 0 ? reused / fresh : 0.0);
  return 0;
}
