// The chain under hostile conditions: extreme signals, odd sample rates and
// amounts, bad samples, long silences. Nothing may turn into NaN, infinity or a
// denormal, and the compressor's output never exceeds 1.412.

#include "effects/FxChain.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

using namespace zolt;

namespace
{
// The peak bound that SignalsRatesAndAmounts checks for the run with the second effect switched
// off. Every other run is checked only for finite, non-denormal samples.
constexpr float kCompCeiling = 1.412f;

// The tests pick signals by their position in signals(), so the order of its list matters.
struct Signal
{
    const char* name;
    // Each sample is a pure function of index and channel. This lets a later feed call continue a
    // signal from any offset, and it lets the noise differ between left and right.
    std::function<float (size_t, int)> sample; // (index, channel)
};

float hashNoise (size_t i, int ch)
{
    // The index and channel are mixed by integer multiply, xor and shift steps. The same (i, ch)
    // always gives the same value, so a failing case can be reproduced.
    std::uint32_t x = (std::uint32_t) (i * 2654435761u) ^ (std::uint32_t) (ch * 40503 + 17);
    x ^= x >> 13;
    x *= 0x5bd1e995u;
    x ^= x >> 15;
    // The low 24 bits (0 to 16777215) are divided by 8388607 and then 1 is subtracted. A masked
    // value of 0 gives -1, 8388607 gives 0, and 16777215 gives about 1.00000012.
    return (float) (x & 0xffffff) / (float) 0x7fffff - 1.0f;
}

const std::vector<Signal>& signals()
{
    // The list is built once, on the first call. The tests rely on these positions: [0] full-scale
    // noise, [2] silence, [4] +20 dBFS noise and [6] bad samples.
    static const std::vector<Signal> list {
        { "full-scale noise", [] (size_t i, int ch) { return hashNoise (i, ch); } },
        { "square", [] (size_t i, int) { return (i / 220) % 2 ? -1.0f : 1.0f; } },
        { "silence", [] (size_t, int) { return 0.0f; } },
        { "impulse", [] (size_t i, int) { return i == 0 ? 1.0f : 0.0f; } },
        { "+20 dBFS noise", [] (size_t i, int ch) { return 10.0f * hashNoise (i, ch); } },
        { "+20 dBFS square", [] (size_t i, int) { return (i / 37) % 2 ? -10.0f : 10.0f; } },
        { "bad samples",
          [] (size_t i, int ch) {
              // The same pattern of bad values repeats every 97 samples. All other positions carry
              // noise at half level.
              switch (i % 97)
              {
                  case 3: return std::numeric_limits<float>::quiet_NaN();
                  case 11: return std::numeric_limits<float>::infinity();
                  case 19: return -std::numeric_limits<float>::infinity();
                  // This value is below the smallest normal float, so it arrives as a subnormal
                  // input.
                  case 23: return 1.0e-40f;
                  case 29: return 3.0e38f;
                  case 31: return -1.0e20f;
                  default: return 0.5f * hashNoise (i, ch);
              }
          } },
    };
    return list;
}

// There are 16 rates: five ordinary ones, then values the chain must survive without bad output or
// state.
const double kRates[] = { 22050.0, 44100.0, 48000.0, 96000.0, 192000.0,
                          // non-positive, not a number, absurdly low or high
                          0.0, -1.0, -96000.0, std::numeric_limits<double>::quiet_NaN(),
                          std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(), 1.0,
                          7.0, 1.0e-300, 1.0e9, 1.0e300 };

bool clean (float v)
{
    // Zero counts as clean, because fpclassify gives FP_ZERO for it and not FP_SUBNORMAL.
    return std::isfinite (v) && std::fpclassify (v) != FP_SUBNORMAL;
}

::testing::AssertionResult stateIsClean (const FxChain& chain)
{
    long bad = 0;
    float example = 0.0f;
    // Every bad internal value is counted. The last one seen is kept so the failure message can
    // show it.
    chain.visitState ([&] (float v) {
        if (! clean (v))
        {
            ++bad;
            example = v;
        }
    });
    if (bad == 0)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << bad << " state values are NaN, infinite or denormal, e.g. " << example;
}

struct Run
{
    long badOutputs = 0;
    // The peak is taken over clean samples only, so a NaN or infinity cannot distort it.
    float peak = 0.0f;
};

// Feeds n samples of a signal through the chain in blocks of varying size.
Run feed (FxChain& chain, const Signal& sig, size_t n, const FxParams& p, size_t offset = 0)
{
    Run r;
    // The buffers hold 509 samples, the largest size in the cycle below, so every block fits.
    std::vector<float> l (509), rr (509);
    // Block sizes cycle through very short blocks of 1 and 3 samples and one of 509, which is
    // larger than the 256 passed to prepare in these tests.
    static const int sizes[] = { 256, 1, 509, 64, 100, 3 };
    size_t pos = 0;
    for (int k = 0; pos < n; ++k)
    {
        // The last block is cut to what remains. For n = 12000, one cycle is 933 samples and
        // twelve cycles make 11196. The next blocks are 256, 1 and 509, which reach 11962, so the
        // final block is min(64, 38) = 38.
        const size_t m = std::min ((size_t) sizes[k % 6], n - pos);
        for (size_t i = 0; i < m; ++i)
        {
            // offset + pos continues the signal's index, so a second feed can pick up where an
            // earlier one stopped.
            l[i] = sig.sample (offset + pos + i, 0);
            rr[i] = sig.sample (offset + pos + i, 1);
        }
        // The chain processes in place, and the outputs are read back from the same buffers.
        chain.process (l.data(), rr.data(), (int) m, p);
        for (size_t i = 0; i < m; ++i)
        {
            for (float v : { l[i], rr[i] })
            {
                if (! clean (v))
                    ++r.badOutputs;
                else
                    r.peak = std::max (r.peak, std::abs (v));
            }
        }
        pos += m;
    }
    return r;
}

FxParams params (std::array<bool, 4> on, float amount)
{
    FxParams p;
    p.on = on;
    // Every effect gets the same amount. This includes amounts outside 0 to 1 and NaN.
    p.amount = { amount, amount, amount, amount };
    return p;
}

const Signal& silence() { return signals()[2]; }
} // namespace

TEST (FxRobustness, SignalsRatesAndAmounts)
{
    // The loops cover 16 rates × 7 signals × 5 amounts = 560 cases, each with fresh chains.
    for (double rate : kRates)
        for (const auto& sig : signals())
            for (float amount : { 0.45f, 1.0f, -2.0f, 9.0f, std::numeric_limits<float>::quiet_NaN() })
            {
                std::ostringstream where;
                where << sig.name << " at " << rate << " Hz, amount " << amount;
                SCOPED_TRACE (where.str());

                // A new chain for each case keeps one case's state from leaking into the next.
                FxChain chain;
                chain.prepare (rate, 256);

                const auto all = params ({ true, true, true, true }, amount);
                const auto loud = feed (chain, sig, 12000, all);
                EXPECT_EQ (loud.badOutputs, 0);
                EXPECT_TRUE (stateIsClean (chain));

                // Input falls silent: outputs and state stay clean.
                const auto quiet = feed (chain, silence(), 48000, all);
                EXPECT_EQ (quiet.badOutputs, 0);
                EXPECT_TRUE (stateIsClean (chain));

                // Ending with the compressor: never beyond 1.412, even after a
                // transient shaper at full lift.
                FxChain compOnly;
                compOnly.prepare (rate, 256);
                // Index 1 (ROOM by fxName) is switched off, on a separate fresh chain.
                const auto compRun = feed (compOnly, sig, 12000, params ({ true, false, true, true }, amount));
                EXPECT_EQ (compRun.badOutputs, 0);
                EXPECT_LE (compRun.peak, kCompCeiling);
                // The reported gain reduction must never be positive.
                EXPECT_LE (compOnly.compReductionDb, 0.0f);
            }
}

TEST (FxRobustness, RecoversAfterBadSamples)
{
    FxChain chain;
    chain.prepare (48000.0, 256);
    const auto all = params ({ true, true, true, true }, 0.7f);
    // 9600 bad-sample frames are fed in. Only the state is checked afterwards, not the output.
    feed (chain, signals()[6], 9600, all);
    EXPECT_TRUE (stateIsClean (chain));

    // Ordinary material afterwards is processed normally: clean and audible.
    const auto after = feed (chain, signals()[0], 9600, all, 9600);
    EXPECT_EQ (after.badOutputs, 0);
    EXPECT_GT (after.peak, 0.1f);
}

TEST (FxRobustness, LongSilenceDecaysToExactZero)
{
    // Without flushing, the room tail, the envelopes and the gain states would
    // sink into denormals within seconds of silence. They must go to zero instead.
    for (double rate : { 44100.0, 192000.0 })
    {
        SCOPED_TRACE (rate);
        FxChain chain;
        chain.prepare (rate, 256);
        const auto all = params ({ true, true, true, true }, 1.0f);
        // 4800 samples of +20 dBFS noise fill every state before the silence starts. That is 0.1 s
        // at 48 kHz and 25 ms at 192 kHz.
        feed (chain, signals()[4], 4800, all);

        // Each feed covers one second at the current rate, so the loop runs through a minute of
        // silence.
        const size_t second = (size_t) rate;
        for (int s = 0; s < 60; ++s)
        {
            const auto r = feed (chain, silence(), second, all);
            // ASSERT stops at the first bad second, and the message names that second.
            ASSERT_EQ (r.badOutputs, 0) << "second " << s;
            ASSERT_TRUE (stateIsClean (chain)) << "second " << s;
        }
        long nonZero = 0;
        // Each value adds 1 if it is not exactly zero. A value that has merely become small would
        // fail here.
        chain.visitState ([&] (float v) { nonZero += v != 0.0f; });
        EXPECT_EQ (nonZero, 0);
        EXPECT_EQ (chain.compReductionDb, 0.0f);
    }
}
