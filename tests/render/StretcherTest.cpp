// The loop time-stretcher.

#include "RenderTestUtil.h"
#include "render/LoopStretcher.h"
#include "render/Renderer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

using namespace zolt;

namespace
{
// Tests the loop time-stretcher through its process call on generated stereo loops. They cover
// time alignment at the same length, a step-free wrap at the loop point, silence, mean level,
// exact-length and finite short outputs, zeros when the engine fails, calls with nothing to do,
// identical bits under any job runner, and hit peaks kept by the slice engines. Stereo owns one
// vector per channel and hands out the raw pointer arrays that process takes. The stretch and
// drumLoop helpers build a default stretcher and a loop of eighth-note hits, and most tests start
// from them.
struct Stereo
{
    std::vector<std::vector<float>> ch;
    explicit Stereo (std::int64_t n, float fill = 0.0f) : ch (2, std::vector<float> ((size_t) n, fill)) {}
    std::int64_t size() const { return (std::int64_t) ch[0].size(); }
    std::vector<const float*> in() const { return { ch[0].data(), ch[1].data() }; }
    std::vector<float*> out() { return { ch[0].data(), ch[1].data() }; }
};

Stereo stretch (const Stereo& in, std::int64_t outLen)
{
    // Prefilled with 123 so that any sample the stretcher leaves unwritten stands out; the return
    // value of process is not checked here.
    Stereo out (outLen, 123.0f);
    LoopStretcher s;
    auto ip = in.in();
    auto op = out.out();
    s.process (ip.data(), 2, in.size(), op.data(), outLen);
    return out;
}

/** A 2-beat drum loop at 120 BPM: hits on eighths plus a quiet tone of whole cycles. */
Stereo drumLoop (std::int64_t n, bool tone = true)
{
    juce::AudioBuffer<float> b (2, (int) n);
    b.clear();
    std::vector<std::int64_t> at;
    // Hits sit at n/16 and then every n/8, so eight hits; for n = 48000 they fall at 3000, 9000,
    // …, 45000, each halfway into an eighth.
    for (std::int64_t p = n / 16; p < n; p += n / 8)
        at.push_back (p);
    rendertest::addHits (b, at, 0.8f);
    if (tone)
        rendertest::addTone (b, 10.0 / (double) n, 0.2f);
    Stereo s (n);
    for (int c = 0; c < 2; ++c)
        std::copy (b.getReadPointer (c), b.getReadPointer (c) + n, s.ch[(size_t) c].begin());
    return s;
}

// Sums squares over every channel; the level test divides by the length only, and the channel
// count cancels in the ratio of output to input.
double energy (const Stereo& s)
{
    double e = 0.0;
    for (const auto& c : s.ch)
        for (auto v : c)
            e += (double) v * v;
    return e;
}

/** The 99th percentile of the sample-to-sample steps of a channel taken as a loop. */
double typicalStep (const std::vector<float>& x)
{
    // Only steps from a sample to the next are collected, not the wrap from last to first, so the
    // wrap is measured against the channel's own motion; it needs at least two samples or the
    // vector stays empty.
    std::vector<double> d;
    for (size_t i = 0; i + 1 < x.size(); ++i)
        d.push_back (std::abs ((double) x[i + 1] - x[i]));
    std::sort (d.begin(), d.end());
    // Takes the floor of size × 0.99 as the index: 48000 samples give 47999 steps and index 47519.
    return d[(size_t) ((double) d.size() * 0.99)];
}
} // namespace

TEST (LoopStretcher, SameLengthIsTimeAligned)
{
    const auto in = drumLoop (48000);
    const auto out = stretch (in, 48000);
    // The lag of the best match is 0, and it matches closely.
    double bestCorr = -1.0;
    int bestLag = 9999;
    // Searches a circular lag of ±200 samples for the highest normalised correlation; a lag of 0
    // means the output is not shifted against the input.
    for (int lag = -200; lag <= 200; ++lag)
    {
        double xy = 0.0, xx = 0.0, yy = 0.0;
        for (int t = 0; t < 48000; ++t)
        {
            const double x = in.ch[0][(size_t) t];
            // Adding 48000 before the modulo keeps the index non-negative for the most negative
            // lag, -200.
            const double y = out.ch[0][(size_t) ((t + lag + 48000) % 48000)];
            xy += x * y; xx += x * x; yy += y * y;
        }
        // Pearson-style correlation without mean removal; both signals are non-silent here, so the
        // denominator is not zero.
        const double c = xy / std::sqrt (xx * yy);
        if (c > bestCorr)
        {
            bestCorr = c;
            bestLag = lag;
        }
    }
    EXPECT_EQ (bestLag, 0);
    EXPECT_GT (bestCorr, 0.9);
}

TEST (LoopStretcher, PeriodicMaterialWrapsWithoutStep)
{
    // A tone of whole cycles per loop: at every length, the last output sample
    // continues into the first no more steeply than the tone moves anyway.
    const std::int64_t n = 24000;
    Stereo in (n);
    for (std::int64_t t = 0; t < n; ++t)
        for (auto& c : in.ch)
            c[(size_t) t] = 0.5f * (float) std::sin (2.0 * juce::MathConstants<double>::pi * 40.0 * (double) t / (double) n);
    for (std::int64_t outLen : { 19200, 21000, 26000, 30000, 24000 })
    {
        const auto out = stretch (in, outLen);
        for (const auto& c : out.ch)
        {
            const double jump = std::abs ((double) c.front() - c.back());
            // The small floor keeps the bound above zero when the channel barely moves.
            EXPECT_LE (jump, 1.5 * typicalStep (c) + 1.0e-4) << outLen;
        }
    }
}

TEST (LoopStretcher, DrumLoopWrapsWithoutClick)
{
    const auto in = drumLoop (48000);
    for (std::int64_t outLen : { 38400, 43200, 52800, 60000 })
    {
        const auto out = stretch (in, outLen);
        for (const auto& c : out.ch)
            EXPECT_LE (std::abs ((double) c.front() - c.back()), typicalStep (c)) << outLen;
    }
}

TEST (LoopStretcher, SilenceInSilenceOut)
{
    const Stereo in (30000);
    const auto out = stretch (in, 36000);
    for (const auto& c : out.ch)
        for (auto v : c)
            ASSERT_EQ (v, 0.0f);
}

TEST (LoopStretcher, LevelMatchStaysWithinAFactorOfTwo)
{
    for (std::int64_t outLen : { 38400, 60000 })
    {
        const auto in = drumLoop (48000);
        const auto out = stretch (in, outLen);
        const double inMean = energy (in) / 48000.0;
        const double outMean = energy (out) / (double) outLen;
        // These factor-of-four bounds are looser than the 5% check below, which covers the same
        // two lengths.
        EXPECT_GT (outMean, inMean / 4.0);
        EXPECT_LT (outMean, inMean * 4.0);
        EXPECT_NEAR (outMean / inMean, 1.0, 0.05) << outLen; // matched when the stretch is sane
    }
}

TEST (LoopStretcher, ShortOutputsAreFiniteAndExactLength)
{
    const auto in = drumLoop (4800, false);
    for (std::int64_t outLen : { 1, 2, 3, 5, 7, 8 })
    {
        // Four extra samples of the 77 sentinel past outLen catch any write beyond the requested
        // length.
        Stereo out (outLen + 4, 77.0f);
        LoopStretcher s;
        auto ip = in.in();
        auto op = out.out();
        s.process (ip.data(), 2, in.size(), op.data(), outLen);
        for (const auto& c : out.ch)
        {
            for (std::int64_t k = 0; k < outLen; ++k)
            {
                ASSERT_TRUE (std::isfinite (c[(size_t) k])) << outLen;
                ASSERT_NE (c[(size_t) k], 77.0f) << outLen; // written
                ASSERT_LE (std::abs (c[(size_t) k]), 2.0f) << outLen;
            }
            for (std::int64_t k = outLen; k < outLen + 4; ++k)
                ASSERT_EQ (c[(size_t) k], 77.0f) << "wrote past the end for " << outLen;
        }
    }
}

TEST (LoopStretcher, TinyLoopsAtSaneRatios)
{
    // A one-sample output has no pad and no continuation to crossfade with.
    for (auto [inLen, outLen] : { std::pair { 1, 1 }, std::pair { 2, 1 }, std::pair { 1, 2 }, std::pair { 3, 2 },
                                  std::pair { 8, 7 }, std::pair { 7, 8 } })
    {
        // A constant 0.5 input gives a known scale, so a sample above 1.0 or still at 77 marks a
        // bad or missing write.
        Stereo in (inLen, 0.5f);
        Stereo out (outLen, 77.0f);
        LoopStretcher s;
        auto ip = in.in();
        auto op = out.out();
        s.process (ip.data(), 2, inLen, op.data(), outLen);
        for (const auto& c : out.ch)
            for (auto v : c)
            {
                ASSERT_TRUE (std::isfinite (v)) << inLen << " -> " << outLen;
                ASSERT_NE (v, 77.0f);
                ASSERT_LE (std::abs (v), 1.0f);
            }
    }
}

TEST (LoopStretcher, EngineFailureGivesExactlyOutLenZeros)
{
    // A corrupt sample poisons the engine's output; the stretcher gives silence.
    auto in = drumLoop (9600, false);
    // One NaN in the left channel; the three samples beyond 12000 keep their fill of 5.0, which
    // checks that the silence stops at the requested length.
    in.ch[0][100] = std::numeric_limits<float>::quiet_NaN();
    Stereo out (12000 + 3, 5.0f);
    LoopStretcher s;
    auto ip = in.in();
    auto op = out.out();
    s.process (ip.data(), 2, in.size(), op.data(), 12000);
    for (const auto& c : out.ch)
    {
        for (int k = 0; k < 12000; ++k)
            ASSERT_EQ (c[(size_t) k], 0.0f);
        for (int k = 12000; k < 12003; ++k)
            ASSERT_EQ (c[(size_t) k], 5.0f);
    }
}

TEST (LoopStretcher, EmptyCallsDoNothing)
{
    const auto in = drumLoop (4800);
    Stereo out (100, 3.0f);
    LoopStretcher s;
    auto ip = in.in();
    auto op = out.out();
    // Each call has a zero input length, output length or channel count, and none of them may
    // touch the 3.0 fill.
    s.process (ip.data(), 2, 0, op.data(), 100);
    s.process (ip.data(), 2, 4800, op.data(), 0);
    s.process (ip.data(), 0, 4800, op.data(), 100);
    for (const auto& c : out.ch)
        for (auto v : c)
            EXPECT_EQ (v, 3.0f);
}

TEST (LoopStretcher, JobsRunAtOnceGiveTheSameStretchBitForBit)
{
    // The channels, the stretches of the seam search and the level pass run as jobs; however
    // they are run (on threads of their own, or last first), the stretch is the one made in
    // order on one thread, to the bit.
    using Runner = std::function<void (std::vector<std::function<void()>>&)>;
    // Two orderings are compared with the in-order baseline: runJobsOnePerThread, and a runner
    // that calls the jobs from last to first.
    const std::pair<const char*, Runner> runners[] = {
        { "a thread each", runJobsOnePerThread },
        { "last first", [] (std::vector<std::function<void()>>& jobs) {
             for (auto job = jobs.rbegin(); job != jobs.rend(); ++job)
                 (*job)();
         } },
    };
    struct Case
    {
        const char* what;
        StretchEngine engine;
        std::int64_t inLen, outLen;
        // Noise replaces the whole loop with values from the seeded juce::Random, in [-0.5, 0.5),
        // so every run sees the same input.
        bool noise; // no seam matches: the search widens to the whole pad
        int channels;
    };
    const Case cases[] = {
        { "slices, lengthened", StretchEngine::slices, 24000, 30000, false, 2 },
        { "washes, shortened", StretchEngine::washes, 24000, 19200, false, 2 },
        { "phase vocoder", StretchEngine::phaseVocoder, 24000, 26400, false, 2 },
        { "noise", StretchEngine::slices, 24000, 30000, true, 2 },
        { "three channels", StretchEngine::slices, 24000, 21000, false, 3 },
        { "one channel", StretchEngine::washes, 24000, 30000, false, 1 },
    };
    for (const auto& c : cases)
    {
        auto loop = drumLoop (c.inLen);
        if (c.noise)
        {
            juce::Random random (7);
            for (auto& ch : loop.ch)
                for (auto& v : ch)
                    v = random.nextFloat() - 0.5f;
        }
        std::vector<std::vector<float>> in;
        for (int k = 0; k < c.channels; ++k)
        {
            // Channel k copies the left or right channel in turn and scales it by 1 − 0.2k (1,
            // 0.8, 0.6), so no two channels are equal.
            in.push_back (loop.ch[(size_t) (k % 2)]);
            for (auto& v : in.back())
                v *= 1.0f - 0.2f * (float) k;
        }
        // A fresh stretcher for each run, so that no state carries over from one runner's stretch
        // to the next.
        const auto stretchWith = [&] (const Runner& runner) {
            LoopStretcher s;
            s.engine = c.engine;
            s.gridSteps = 8;
            s.runJobs = runner;
            std::vector<std::vector<float>> out ((size_t) c.channels, std::vector<float> ((size_t) c.outLen, 123.0f));
            std::vector<const float*> ip;
            std::vector<float*> op;
            for (size_t k = 0; k < in.size(); ++k)
            {
                ip.push_back (in[k].data());
                op.push_back (out[k].data());
            }
            EXPECT_TRUE (s.process (ip.data(), c.channels, c.inLen, op.data(), c.outLen)) << c.what;
            return out;
        };
        // An empty runner is the baseline; the == on vectors of floats compares every sample
        // exactly.
        const auto inOrder = stretchWith ({});
        for (const auto& [how, runner] : runners)
            EXPECT_TRUE (stretchWith (runner) == inOrder) << c.what << ", " << how;
    }
}

TEST (LoopStretcher, TheSliceEnginesKeepEachHitAtItsOwnLevel)
{
    // The same hits played faster or slower are as loud as before: a sliced loop's peaks stay
    // the source's (matching the mean power instead made a lengthened loop's hits louder by
    // 10 log10(ratio) and a shortened one's quieter by as much).
    const auto in = drumLoop (48000, false);
    // The peak is taken over both channels, and the output peak is measured the same way.
    double inPeak = 0.0;
    for (const auto& c : in.ch)
        for (auto v : c)
            inPeak = std::max (inPeak, (double) std::abs (v));
    for (auto engine : { StretchEngine::slices, StretchEngine::washes })
        for (std::int64_t outLen : { 24000, 38400, 60000, 72000 })
        {
            Stereo out (outLen);
            LoopStretcher s;
            s.engine = engine;
            s.gridSteps = 8;
            auto ip = in.in();
            auto op = out.out();
            ASSERT_TRUE (s.process (ip.data(), 2, in.size(), op.data(), outLen));
            double outPeak = 0.0;
            for (const auto& c : out.ch)
                for (auto v : c)
                    outPeak = std::max (outPeak, (double) std::abs (v));
            // Within 0.2 dB of the input peak at halved (24000), shortened, lengthened and 1.5×
            // (72000) lengths, for both slicing engines.
            EXPECT_NEAR (20.0 * std::log10 (outPeak / inPeak), 0.0, 0.2)
                << (engine == StretchEngine::slices ? "slices" : "washes") << ", " << outLen;
        }
}
