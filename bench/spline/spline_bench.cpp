// Fitting should grow linearly with the number of knots and evaluation logarithmically.
// Above about two thousand knots a fit frees more than glibc's default trim threshold, so the
// fit timings there include the heap being returned and faulted in again on every iteration
// (GLIBC_TUNABLES=glibc.malloc.trim_threshold=... shows the bare algorithm).
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "data/spline.h"

namespace {

void MakeKnots(int n, std::vector<double>& x, std::vector<double>& y) {
    x.resize(n);
    y.resize(n);
    for (int i = 0; i < n; ++i) {
        x[i] = i + 0.25 * std::sin(i);
        y[i] = std::cos(0.1 * i);
    }
}

void BM_Fit(benchmark::State& state) {
    std::vector<double> x, y;
    MakeKnots(static_cast<int>(state.range(0)), x, y);
    for (auto _ : state) {
        Nyx::cubic_spline s;
        s.fit(x, y, true);
        benchmark::DoNotOptimize(s);
    }
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_Fit)->RangeMultiplier(4)->Range(16, 16384)->Complexity(benchmark::oN);

void BM_Evaluate(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    std::vector<double> x, y;
    MakeKnots(n, x, y);
    Nyx::cubic_spline s;
    s.fit(x, y, true);
    double v = 0.0;
    for (auto _ : state) {
        v += 0.37;
        if (v > n) v -= n + 2.0;
        benchmark::DoNotOptimize(s(v));
    }
    state.SetComplexityN(n);
}
BENCHMARK(BM_Evaluate)->RangeMultiplier(4)->Range(16, 16384)->Complexity(benchmark::oLogN);

}  // namespace
