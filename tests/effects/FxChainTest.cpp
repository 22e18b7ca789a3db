// Behaviour of the chain: identities, the worked transfer of each stage,
// state that survives switching an effect off, the gain-reduction read-out
// and the absence of allocations while processing.

#include "effects/FxChain.h"

#include "AllocCounter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

using namespace zolt;

namespace
{
struct Stereo
{
    std::vector<float> l, r;
    explicit Stereo (size_t n = 0) : l (n, 0.0f), r (n, 0.0f) {}
    size_t size() const { return l.size(); }
};

Stereo noise (size_t n, float level, unsigned seed)
{
    std::mt19937 rng (seed);
    std::uniform_real_distribution<float> dist (-level, level);
    Stereo s (n);
    for (size_t i = 0; i < n; ++i)
    {
        s.l[i] = dist (rng);
        s.r[i] = dist (rng);
    }
    return s;
}

FxParams only (int effect, float amount)
{
    FxParams p;
    p.on[(size_t) effect] = true;
    p.amount[(size_t) effect] = amount;
    return p;
}

FxParams allOn (float amount)
{
    FxParams p;
    p.on = { true, true, true, true };
    p.amount = { amount, amount, amount, amount };
    return p;
}

void run (FxChain& chain, Stereo& s, const FxParams& p, int block = 256)
{
    for (size_t pos = 0; pos < s.size(); pos += (size_t) block)
    {
        const int n = (int) std::min ((size_t) block, s.size() - pos);
        chain.process (s.l.data() + pos, s.r.data() + pos, n, p);
    }
}

bool bitIdentical (const std::vector<float>& a, const std::vector<float>& b)
{
    return a.size() == b.size() && std::memcmp (a.data(), b.data(), a.size() * sizeof (float)) == 0;
}

constexpr int kComp = 0, kRoom = 1, kTransient = 2, kTape = 3;
} // namespace

TEST (FxChain, AllOffLeavesBlockAndStateUntouched)
{
    // Once the switch-off blend (10 ms) has run, an all-off block passes untouched and the
    // stages' state stays as it was.
    FxChain chain;
    chain.prepare (48000.0, 256);

    // Give every stage some state first, then switch everything off.
    auto warm = noise (4800, 0.8f, 1);
    run (chain, warm, allOn (0.6f));
    ASSERT_LT (chain.compReductionDb, 0.0f);
    auto blendOut = noise (1024, 0.8f, 12);
    run (chain, blendOut, FxParams {});
    EXPECT_FALSE (chain.active());

    auto in = noise (1024, 1.0f, 2);
    in.l[3] = std::numeric_limits<float>::quiet_NaN(); // not even sanitised
    in.r[5] = 1.0e-40f;
    in.l[7] = 40.0f;
    auto out = in;
    chain.process (out.l.data(), out.r.data(), (int) out.size(), FxParams {});
    EXPECT_TRUE (bitIdentical (in.l, out.l));
    EXPECT_TRUE (bitIdentical (in.r, out.r));
    EXPECT_EQ (chain.compReductionDb, 0.0f);

    // The room tail is still where it was: an identical chain that never saw the
    // all-off block continues the same way.
    FxChain twin;
    twin.prepare (48000.0, 256);
    auto warm2 = noise (4800, 0.8f, 1);
    run (twin, warm2, allOn (0.6f));
    auto blendOut2 = noise (1024, 0.8f, 12);
    run (twin, blendOut2, FxParams {});
    Stereo tailA (2048), tailB (2048);
    run (chain, tailA, allOn (0.6f));
    run (twin, tailB, allOn (0.6f));
    EXPECT_TRUE (bitIdentical (tailA.l, tailB.l));
    EXPECT_TRUE (bitIdentical (tailA.r, tailB.r));
}

TEST (FxChain, InvalidArgumentsDoNothing)
{
    FxChain chain;
    chain.prepare (44100.0, 64);
    auto s = noise (64, 0.5f, 3);
    const auto before = s;
    chain.process (nullptr, s.r.data(), 64, allOn (1.0f));
    chain.process (s.l.data(), nullptr, 64, allOn (1.0f));
    chain.process (s.l.data(), s.r.data(), 0, allOn (1.0f));
    chain.process (s.l.data(), s.r.data(), -5, allOn (1.0f));
    EXPECT_TRUE (bitIdentical (s.l, before.l));
    EXPECT_TRUE (bitIdentical (s.r, before.r));
}

TEST (FxChain, TransientAmountZeroIsExactIdentityAndNeverLowersLevel)
{
    FxChain chain;
    chain.prepare (48000.0, 256);
    // Drum-like bursts: attacks and decays.
    Stereo in (48000);
    std::mt19937 rng (4);
    std::uniform_real_distribution<float> dist (-1.0f, 1.0f);
    for (size_t i = 0; i < in.size(); ++i)
    {
        const float env = std::exp (-(float) (i % 6000) / 600.0f);
        in.l[i] = env * dist (rng);
        in.r[i] = env * dist (rng);
    }

    auto out = in;
    run (chain, out, only (kTransient, 0.0f));
    EXPECT_TRUE (bitIdentical (in.l, out.l));
    EXPECT_TRUE (bitIdentical (in.r, out.r));

    for (float a : { 0.45f, 1.0f, 5.0f })
    {
        chain.reset();
        auto shaped = in;
        run (chain, shaped, only (kTransient, a));
        float maxGain = 0.0f;
        for (size_t i = 0; i < in.size(); ++i)
        {
            if (std::abs (in.l[i]) < 1e-6f)
                continue;
            const float g = shaped.l[i] / in.l[i];
            EXPECT_GE (g, 1.0f - 1e-6f) << i;
            EXPECT_LE (g, 3.0f) << i;
            EXPECT_FLOAT_EQ (shaped.r[i], in.r[i] * g) << i; // one gain for both channels
            maxGain = std::max (maxGain, g);
        }
        EXPECT_GT (maxGain, 1.3f) << a; // attacks are lifted
    }
}

TEST (FxChain, TapeMapsFullScaleToFullScale)
{
    for (float a : { 0.0f, 0.45f, 1.0f })
    {
        FxChain chain;
        chain.prepare (44100.0, 256);
        Stereo s (2000);
        std::fill (s.l.begin(), s.l.end(), 1.0f);
        std::fill (s.r.begin(), s.r.end(), -1.0f);
        run (chain, s, only (kTape, a));
        // Once the low-pass has settled the output is the shaped value itself.
        EXPECT_NEAR (s.l.back(), 1.0f, 1e-6f) << a;
        EXPECT_NEAR (s.r.back(), -1.0f, 1e-6f) << a;
        for (size_t i = 0; i < s.size(); ++i)
            ASSERT_LE (std::abs (s.l[i]), 1.0f + 1e-6f);
    }

    // The low-pass closes with the amount (20 kHz at 0, 7 kHz at 1): relative to a
    // low tone, a 15 kHz tone loses far more at amount 1.
    auto toneLevel = [] (float a, float hz) {
        FxChain chain;
        chain.prepare (48000.0, 256);
        Stereo s (9600);
        for (size_t i = 0; i < s.size(); ++i)
            s.l[i] = s.r[i] = 0.01f * std::sin (6.28318530717958f * hz * (float) i / 48000.0f);
        run (chain, s, only (kTape, a));
        float peak = 0.0f;
        for (size_t i = 4800; i < s.size(); ++i)
            peak = std::max (peak, std::abs (s.l[i]));
        return peak;
    };
    const float open = toneLevel (0.0f, 15000.0f) / toneLevel (0.0f, 200.0f);
    const float closed = toneLevel (1.0f, 15000.0f) / toneLevel (1.0f, 200.0f);
    EXPECT_GT (open, 0.85f);
    EXPECT_LT (closed, 0.7f * open);
}

TEST (FxChain, CompressorFollowsItsStaticCurve)
{
    // A tone at half the sample rate passes the side-chain high-pass unchanged and
    // gives a ripple-free detector, so the settled output level is the static curve.
    const struct
    {
        float amount, inputDb;
    } cases[] = { { 0.45f, -40.0f }, { 0.45f, -16.0f }, { 0.45f, -10.0f }, { 0.0f, -3.0f },
                  { 1.0f, -20.0f },  { 1.0f, -45.0f },  { 0.7f, -12.0f } };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << "amount " << c.amount << ", input " << c.inputDb << " dB");
        FxChain chain;
        chain.prepare (44100.0, 256);
        const float amp = std::pow (10.0f, c.inputDb / 20.0f);
        Stereo s (44100 * 4);
        for (size_t i = 0; i < s.size(); ++i)
            s.l[i] = s.r[i] = (i & 1) ? -amp : amp;
        run (chain, s, only (kComp, c.amount));

        const float outDb = 20.0f * std::log10 (std::abs (s.l.back()));
        EXPECT_NEAR (outDb, compCurveDb (c.amount, c.inputDb), 0.05f);
        const float expectedReduction = compCurveDb (c.amount, c.inputDb) - c.inputDb - compSettings (c.amount).makeupDb;
        EXPECT_NEAR (chain.compReductionDb, expectedReduction, 0.05f);
        EXPECT_LE (chain.compReductionDb, 0.0f);
    }
}

TEST (FxChain, CompressorAttackIsFasterThanRelease)
{
    FxChain chain;
    chain.prepare (48000.0, 256);
    Stereo loud (48000);
    for (size_t i = 0; i < loud.size(); ++i)
        loud.l[i] = loud.r[i] = (i & 1) ? -0.5f : 0.5f;

    // Reduction builds within a few attack times...
    Stereo first (480); // 10 ms
    first.l.assign (loud.l.begin(), loud.l.begin() + 480);
    first.r = first.l;
    run (chain, first, only (kComp, 1.0f));
    const float early = chain.compReductionDb;
    run (chain, loud, only (kComp, 1.0f));
    const float settled = chain.compReductionDb;
    EXPECT_LT (settled, -10.0f);
    EXPECT_LT (early, 0.5f * settled);

    // ...and recovers over the release once the input stops.
    Stereo quiet (4800); // 100 ms
    run (chain, quiet, only (kComp, 1.0f));
    EXPECT_LT (chain.compReductionDb, 0.0f);
    EXPECT_GT (chain.compReductionDb, settled * 0.9f);
    Stereo longQuiet (48000 * 3);
    run (chain, longQuiet, only (kComp, 1.0f));
    EXPECT_GT (chain.compReductionDb, -0.01f);
}

TEST (FxChain, RoomImpulseAndDryPath)
{
    const struct
    {
        double rate;
        int firstLeft, firstRight; // the shortest comb of each side
    } cases[] = { { 44100.0, 1116, 1139 }, { 96000.0, 2429, 2479 }, { 22050.0, 558, 569 } };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.rate);
        FxChain chain;
        chain.prepare (c.rate, 256);
        Stereo s (6000);
        s.l[0] = s.r[0] = 1.0f;
        run (chain, s, only (kRoom, 1.0f));
        const float dry = 1.0f - 0.5f * 0.42f;
        EXPECT_FLOAT_EQ (s.l[0], dry);
        EXPECT_FLOAT_EQ (s.r[0], dry);
        for (int i = 1; i < c.firstLeft; ++i)
            ASSERT_EQ (s.l[(size_t) i], 0.0f) << i;
        for (int i = 1; i < c.firstRight; ++i)
            ASSERT_EQ (s.r[(size_t) i], 0.0f) << i;
        EXPECT_NE (s.l[(size_t) c.firstLeft], 0.0f);
        EXPECT_NE (s.r[(size_t) c.firstRight], 0.0f);
    }

    // Amount 0: dry 1, wet 0, the signal passes unchanged.
    FxChain chain;
    chain.prepare (48000.0, 256);
    const auto in = noise (9600, 0.7f, 5);
    auto out = in;
    run (chain, out, only (kRoom, 0.0f));
    EXPECT_TRUE (bitIdentical (in.l, out.l));
    EXPECT_TRUE (bitIdentical (in.r, out.r));
}

TEST (FxChain, SwitchingOffAndOnResumesState)
{
    // Block 1 with the effect on, block 2 with it off, block 3 on again must give exactly
    // what a chain gives that saw only the switch-off blend (the first 10 ms) of block 2:
    // once blended out, the state (room tail, envelopes, gain states, filter memories) is
    // frozen, not cleared.
    for (int effect : { kComp, kRoom, kTransient, kTape })
    {
        SCOPED_TRACE (fxName (effect));
        const auto params = only (effect, 0.8f);
        FxChain a, b;
        a.prepare (48000.0, 256);
        b.prepare (48000.0, 256);

        auto first = noise (3000, 0.9f, 6);
        auto firstB = first;
        run (a, first, params);
        run (b, firstB, params);

        auto offBlock = noise (2000, 0.5f, 7);
        const auto offIn = offBlock;
        run (a, offBlock, FxParams {});
        Stereo blendB (512);
        std::copy (offIn.l.begin(), offIn.l.begin() + 512, blendB.l.begin());
        std::copy (offIn.r.begin(), offIn.r.begin() + 512, blendB.r.begin());
        run (b, blendB, FxParams {});
        EXPECT_TRUE (std::equal (offBlock.l.begin() + 480, offBlock.l.end(), offIn.l.begin() + 480));
        EXPECT_EQ (a.compReductionDb, 0.0f);

        // Other effects on meanwhile must not disturb it either.
        FxParams rest = allOn (0.5f);
        rest.on[(size_t) effect] = false;
        auto others = noise (1000, 0.5f, 8);
        auto othersB = others;
        run (a, others, rest);
        run (b, othersB, rest);

        Stereo thirdA (4000), thirdB (4000); // silence: what comes out is the tail
        thirdA.l[0] = thirdB.l[0] = 0.25f;   // plus a little input for the envelopes
        run (a, thirdA, params);
        run (b, thirdB, params);
        EXPECT_TRUE (bitIdentical (thirdA.l, thirdB.l));
        EXPECT_TRUE (bitIdentical (thirdA.r, thirdB.r));
        EXPECT_EQ (a.compReductionDb, b.compReductionDb);
        if (effect == kRoom)
        {
            EXPECT_NE (thirdA.l[2000], 0.0f); // the tail continues
        }
        if (effect == kComp)
        {
            EXPECT_LT (a.compReductionDb, 0.0f);
        }
    }
}

TEST (FxChain, ResetClearsStateAndPrepareAgainResizes)
{
    FxChain chain;
    chain.prepare (48000.0, 256);
    auto s = noise (9600, 1.0f, 9);
    run (chain, s, allOn (0.9f));
    chain.reset();
    EXPECT_EQ (chain.compReductionDb, 0.0f);
    chain.visitState ([] (float v) { ASSERT_EQ (v, 0.0f); });

    chain.prepare (96000.0, 1024);
    EXPECT_EQ (chain.getSampleRate(), 96000.0);
    EXPECT_EQ (chain.delayLength (0), 2429);
    chain.visitState ([] (float v) { ASSERT_EQ (v, 0.0f); });

    // A prepared chain run on silence stays silent.
    Stereo quiet (4096);
    run (chain, quiet, allOn (1.0f));
    for (size_t i = 0; i < quiet.size(); ++i)
        ASSERT_EQ (quiet.l[i], 0.0f);
}

TEST (FxChain, UnpreparedChainIsSafe)
{
    // Before prepare: 44100 Hz coefficients; the room has no delay lines yet and
    // passes the signal through, the other stages already work.
    FxChain fresh, fresh2, prepared;
    prepared.prepare (44100.0, 256);
    const auto in = noise (4096, 0.8f, 10);

    auto roomOnly = in;
    run (fresh, roomOnly, only (kRoom, 1.0f));
    EXPECT_TRUE (bitIdentical (roomOnly.l, in.l));

    FxParams p = allOn (0.6f);
    p.on[kRoom] = false;
    auto a = in, b = in;
    run (fresh2, a, p);
    run (prepared, b, p);
    EXPECT_TRUE (bitIdentical (a.l, b.l));
    EXPECT_TRUE (bitIdentical (a.r, b.r));
}

TEST (FxChain, NoAllocationWhileProcessing)
{
    FxChain chain;
    chain.prepare (48000.0, 512);
    auto s = noise (48000, 1.0f, 11);

    testsupport::AllocCounter counter;
    for (const auto& p : { allOn (0.45f), allOn (1.0f), FxParams {}, only (kComp, 0.3f), only (kRoom, 0.3f) })
        for (int block : { 1, 7, 64, 256, 4096 })
        {
            run (chain, s, p, block);
            chain.transient (s.l.data(), s.r.data(), block, 0.5f);
            chain.tape (s.l.data(), s.r.data(), block, 0.5f);
            chain.comp (s.l.data(), s.r.data(), block, 0.5f);
            chain.room (s.l.data(), s.r.data(), block, 0.5f);
        }
    chain.reset();
    const auto allocations = counter.allocations();
    const auto deallocations = counter.deallocations();
    EXPECT_EQ (allocations, 0);
    EXPECT_EQ (deallocations, 0);
}
