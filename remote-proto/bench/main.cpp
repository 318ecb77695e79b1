// The protocol layer's figures in one run: sealed offers, control-message reads and writes.
#include <benchmark/benchmark.h>

BENCHMARK_MAIN();
