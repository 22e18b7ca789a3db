// The master effects chain at its defaults: all four effects on at 0.45,
// 48 kHz stereo, 256-sample blocks. One iteration processes 10 s of audio;
// the target is under 50 ms (0.5 % of real time). Each effect alone as well.

#include "effects/FxChain.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

namespace
{
// range(0): -1 for all four effects, else the index of the one effect on.
void BM_FxChainTenSeconds (benchmark::State& state)
{
    constexpr double rate = 48000.0;
    constexpr int block = 256;
    constexpr int total = 48000 * 10;

    // A drum-like test signal: decaying noise bursts on every beat at 120 BPM.
    std::vector<float> srcL (total), srcR (total);
    std::mt19937 rng (7);
    std::uniform_real_distribution<float> dist (-1.0f, 1.0f);
    for (int i = 0; i < total; ++i)
    {
        const float env = 0.8f * std::exp (-(float) (i % 24000) / 2400.0f);
        srcL[(size_t) i] = env * dist (rng);
        srcR[(size_t) i] = env * dist (rng);
    }
    std::vector<float> l (srcL), r (srcR);

    zolt::FxParams params;
    const auto only = state.range (0);
    for (int i = 0; i < 4; ++i)
        params.on[(size_t) i] = only < 0 || only == i;
    state.SetLabel (only < 0 ? "all four" : zolt::fxName ((int) only));
    params.amount = { 0.45f, 0.45f, 0.45f, 0.45f };

    zolt::FxChain chain;
    chain.prepare (rate, block);

    for (auto _ : state)
    {
        state.PauseTiming();
        l = srcL;
        r = srcR;
        state.ResumeTiming();
        for (int pos = 0; pos < total; pos += block)
            chain.process (l.data() + pos, r.data() + pos, block, params);
        benchmark::DoNotOptimize (l.data());
        benchmark::DoNotOptimize (r.data());
        benchmark::ClobberMemory();
    }
}
} // namespace

// CPU time is the figure to read on a shared machine; wall time follows it when idle.
BENCHMARK (BM_FxChainTenSeconds)
    ->Arg (-1)->Arg (0)->Arg (1)->Arg (2)->Arg (3)
    ->Unit (benchmark::kMillisecond)->Iterations (5)->Repetitions (5)->ReportAggregatesOnly (true);

BENCHMARK_MAIN();
