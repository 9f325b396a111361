#pragma once
// Processor-time measurement that the store benchmarks share.
#include <benchmark/benchmark.h>
#include <time.h>

namespace kelvo_bench {

// Processor time of this process so far, in seconds: the measure that other processes on a busy
// machine change least.
inline double processCpuSeconds() {
    timespec now{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// One run of `first`, then one of `second`, for each iteration of `state` (manual time: both);
// their processor seconds are added to firstSeconds and secondSeconds.
template <class First, class Second>
void alternate(benchmark::State& state, First&& first, Second&& second, double& firstSeconds,
               double& secondSeconds) {
    for (auto _ : state) {
        const double t0 = processCpuSeconds();
        first();
        const double t1 = processCpuSeconds();
        second();
        const double t2 = processCpuSeconds();
        firstSeconds += t1 - t0;
        secondSeconds += t2 - t1;
        state.SetIterationTime(t2 - t0);
    }
}

}  // namespace kelvo_bench
