// Control messages per second: reading a typical pointer move from the viewer, and writing
// the messages this computer sends most often.
#include <benchmark/benchmark.h>

#include <string>

#include "remote-proto/control.h"

namespace {

using namespace nivra::remote_proto;

void BM_ReadMove(benchmark::State& state) {
  const std::string msg = R"({"t":"move","x":0.4817708333333333,"y":0.6342592592592593,"m":0})";
  for (auto _ : state) {
    auto r = read_input(msg);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReadMove);

void BM_ReadMoveArray(benchmark::State& state) {
  const std::string msg = R"(["move",0.4817708333333333,0.6342592592592593])";
  for (auto _ : state) {
    auto r = read_input(msg);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReadMoveArray);

void BM_WriteScreen(benchmark::State& state) {
  const HostMsg msg = host_msg::Screen{1920, 1080};
  for (auto _ : state) {
    auto s = write_host_msg(msg);
    benchmark::DoNotOptimize(s);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WriteScreen);

void BM_WriteChat(benchmark::State& state) {
  const HostMsg msg = host_msg::Chat{"Can you see the \"Settings\" window now?\nIt's on the left."};
  for (auto _ : state) {
    auto s = write_host_msg(msg);
    benchmark::DoNotOptimize(s);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WriteChat);

void BM_WriteChunk(benchmark::State& state) {
  // A full file chunk: Base64 of 32 KiB.
  const HostMsg msg = host_msg::Chunk{0x80000001u, std::string(43692, 'A') + "="};
  for (auto _ : state) {
    auto s = write_host_msg(msg);
    benchmark::DoNotOptimize(s);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * 43693);
}
BENCHMARK(BM_WriteChunk);

}  // namespace
