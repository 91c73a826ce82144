// Entry point of zolt_bench; benchmark files under bench/ only register benchmarks.
#include <benchmark/benchmark.h>

BENCHMARK_MAIN();
