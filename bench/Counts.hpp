#pragma once

// The counts that some benchmarks fix for themselves (iterations,
// repetitions, a least time), and what becomes of them when the test
// command runs every benchmark's smallest case once (scripts/bench-check.sh)
// to see that it still builds and runs: with TALLOWICK_BENCH_ONCE set, one
// of each. No figure of such a run means anything.
//
//     BENCHMARK(BM_Version)->Iterations(bench::times(50));
//     BENCHMARK(StatusJSON)->MinTime(bench::seconds(3.0));
//     BENCHMARK(Reload)->Arg(bench::size(20000));

#include <cstdlib>
#include <string_view>

namespace bench {

inline bool once()
{
    const char* value = std::getenv("TALLOWICK_BENCH_ONCE");
    return value && *value && std::string_view(value) != "0";
}

inline int times(int count)
{
    return once() ? 1 : count;
}

// The size of a case (workflows, histories), a hundredth of it in such a
// run: what the size is measured for needs the whole, what builds and runs
// does not.
inline int size(int count)
{
    return once() ? (count + 99) / 100 : count;
}

// Google Benchmark's least time must be above zero; one iteration takes
// longer than this.
inline double seconds(double least)
{
    return once() ? 1e-9 : least;
}

} // namespace bench
