// bench_signal: signed requests per second against the local meeting point, with the
// agent's connection reuse and with a fresh connection for every request.
#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include "remote/signal.h"
#include "tools/meeting-point/fixture.h"

namespace {

// Connections the meeting point has accepted so far (its test hook), or -1.
long connections(const meeting_point::Process& mp) {
  httplib::Client client("127.0.0.1", mp.port());
  auto res = client.Get("/v1/test/stats");
  if (!res || res->status != 200) return -1;
  auto body = nlohmann::json::parse(res->body, nullptr, false);
  return body.is_object() ? body.value("connections", -1L) : -1;
}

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
  auto mp = meeting_point::Process::start({"--test-hooks"}, &error);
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
  return 0;
}
