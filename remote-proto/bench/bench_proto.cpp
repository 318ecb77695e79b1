// Sealed signaling messages: how many 2 KiB offers per second this computer can seal and
// open (sign + seal, then open + verify), and each half alone.
#include <benchmark/benchmark.h>

#include <string>

#include "remote-proto/lib.h"

namespace {

using namespace nivra::remote_proto;

constexpr int64_t kNow = 1'700'000'000;

struct Parties {
  DeviceKeys viewer = *DeviceKeys::generate();
  DeviceKeys host = *DeviceKeys::generate();
  nlohmann::json offer;

  Parties() {
    // An offer whose body is about 2 KiB, most of it the session description.
    std::string sdp = "{\"type\":\"offer\",\"sdp\":\"v=0\\r\\n";
    while (sdp.size() < 1950)
      sdp += "a=candidate:1 1 udp 2122260223 192.168.1.20 54321 typ host\\r\\n";
    sdp += "\"}";
    offer = {{"session", "0123456789abcdef"}, {"name", "Ana Popescu"}, {"sdp", sdp}};
  }
};

void BM_SealAndOpenOffer(benchmark::State& state) {
  Parties p;
  size_t bytes = 0;
  for (auto _ : state) {
    auto sealed =
        seal_message(p.viewer, p.host.sign_pk(), p.host.seal_pk(), kKindOffer, p.offer, kNow);
    auto msg = open_message(p.host, *sealed, kNow);
    if (!msg.ok()) state.SkipWithError("message did not open");
    bytes = sealed->size();
    benchmark::DoNotOptimize(msg);
  }
  state.counters["sealed_bytes"] = static_cast<double>(bytes);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SealAndOpenOffer);

void BM_SealOffer(benchmark::State& state) {
  Parties p;
  for (auto _ : state) {
    auto sealed =
        seal_message(p.viewer, p.host.sign_pk(), p.host.seal_pk(), kKindOffer, p.offer, kNow);
    benchmark::DoNotOptimize(sealed);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SealOffer);

void BM_OpenOffer(benchmark::State& state) {
  Parties p;
  const auto sealed =
      *seal_message(p.viewer, p.host.sign_pk(), p.host.seal_pk(), kKindOffer, p.offer, kNow);
  for (auto _ : state) {
    auto msg = open_message(p.host, sealed, kNow);
    auto offer = Offer::from_body(msg->body);
    benchmark::DoNotOptimize(offer);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OpenOffer);

}  // namespace
