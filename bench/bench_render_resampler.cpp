// Loop resampler throughput against libsamplerate's SRC_SINC_MEDIUM_QUALITY on
// the same 10 s stereo input, 44.1 -> 48 kHz. The comparison benchmark times
// both in every iteration and reports speed_ratio = libsamplerate time / our
// time (target >= 1.0).

#include "render/LoopResampler.h"

#include <benchmark/benchmark.h>
#include <samplerate.h>

#include <chrono>
#include <cmath>
#include <random>
#include <vector>

namespace
{
// Both converters turn the same shared stereo input of kIn frames into kOut frames:
// zolt::LoopResampler reads and writes separate channel buffers, while libsamplerate's one-shot
// src_simple reads the interleaved copy. input() builds that data lazily on first use, so the cost
// of generating it stays out of every timed loop. BM_SpeedRatio runs both back to back in each
// iteration and records each iteration's ratio, reporting the median.
constexpr long kIn = 441000, kOut = 480000;

struct Input
{
    std::vector<float> left, right, interleaved;
    Input() : left (kIn), right (kIn), interleaved (2 * kIn)
    {
        std::mt19937 rng (5);
        std::uniform_real_distribution<float> u (-0.5f, 0.5f);
        for (long i = 0; i < kIn; ++i)
        {
            // The two channels use different sine rates plus seeded noise, so left and right
            // differ and every run sees identical data.
            left[(size_t) i] = 0.4f * (float) std::sin (0.05 * (double) i) + u (rng);
            right[(size_t) i] = 0.4f * (float) std::sin (0.031 * (double) i) + u (rng);
            interleaved[(size_t) (2 * i)] = left[(size_t) i];
            interleaved[(size_t) (2 * i + 1)] = right[(size_t) i];
        }
    }
};

const Input& input()
{
    static const Input in;
    return in;
}

void ours (std::vector<float>& l, std::vector<float>& r)
{
    const zolt::LoopResampler rs { 32 };
    const float* const in[2] = { input().left.data(), input().right.data() };
    float* const out[2] = { l.data(), r.data() };
    rs.processStereo (in, kIn, out, kOut);
}

long theirs (std::vector<float>& out)
{
    SRC_DATA d {};
    d.data_in = input().interleaved.data();
    d.input_frames = kIn;
    d.data_out = out.data();
    // The output buffer holds 64 frames beyond kOut (2 * (kOut + 64) interleaved samples), so
    // output_frames may say that much.
    d.output_frames = kOut + 64;
    d.src_ratio = (double) kOut / (double) kIn;
    src_simple (&d, SRC_SINC_MEDIUM_QUALITY, 2);
    // The frame count is returned so the caller can pass it to DoNotOptimize and the conversion is
    // not discarded.
    return d.output_frames_gen;
}

void BM_LoopResampler (benchmark::State& st)
{
    std::vector<float> l (kOut), r (kOut);
    for (auto _ : st)
    {
        ours (l, r);
        benchmark::DoNotOptimize (l.data());
    }
    // Items are output samples over both channels: 480000 x 2 = 960000 per iteration.
    st.SetItemsProcessed (st.iterations() * kOut * 2);
}

void BM_LibSamplerateMedium (benchmark::State& st)
{
    std::vector<float> out (2 * (kOut + 64));
    for (auto _ : st)
    {
        benchmark::DoNotOptimize (theirs (out));
    }
    st.SetItemsProcessed (st.iterations() * kOut * 2);
}

void BM_SpeedRatio (benchmark::State& st)
{
    using clock = std::chrono::steady_clock;
    std::vector<float> l (kOut), r (kOut), out (2 * (kOut + 64));
    std::vector<double> ratios;
    double oursMs = 0.0, theirsMs = 0.0;
    for (auto _ : st)
    {
        const auto t0 = clock::now();
        ours (l, r);
        const auto t1 = clock::now();
        benchmark::DoNotOptimize (theirs (out));
        const auto t2 = clock::now();
        const double a = std::chrono::duration<double, std::milli> (t1 - t0).count();
        const double b = std::chrono::duration<double, std::milli> (t2 - t1).count();
        oursMs += a;
        theirsMs += b;
        ratios.push_back (b / a);
    }
    std::sort (ratios.begin(), ratios.end());
    st.counters["ours_ms"] = oursMs / (double) ratios.size();
    st.counters["src_medium_ms"] = theirsMs / (double) ratios.size();
    // With the 7 fixed iterations, sorted index 7 / 2 = 3 is the middle ratio.
    st.counters["speed_ratio_median"] = ratios[ratios.size() / 2];
}

BENCHMARK (BM_LoopResampler)->Unit (benchmark::kMillisecond);
BENCHMARK (BM_LibSamplerateMedium)->Unit (benchmark::kMillisecond);
BENCHMARK (BM_SpeedRatio)->Unit (benchmark::kMillisecond)->Iterations (7);
} // namespace

BENCHMARK_MAIN();
