// The slice engine: identity, onsets landing on their mapped samples, nothing
// before the first onset, steady material wrapping without a step, stereo kept,
// silence, tiny inputs; and the loop time-stretcher reporting a stretch it
// cannot do.

#include "RenderTestUtil.h"
#include "render/LoopStretcher.h"
#include "render/SliceStretch.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

using namespace zolt;

namespace
{
using Channels = std::vector<std::vector<float>>;
constexpr double kRate = 48000.0;

/** Decaying noise clicks starting from silence at the given samples; right = scale × left. */
Channels clicks (std::int64_t length, const std::vector<std::int64_t>& at, float rightScale = 1.0f)
{
    juce::AudioBuffer<float> b (2, (int) length);
    b.clear();
    rendertest::addHits (b, at, 0.5f, 3);
    Channels c (2, std::vector<float> ((size_t) length));
    for (std::int64_t i = 0; i < length; ++i)
    {
        c[0][(size_t) i] = b.getSample (0, (int) i);
        c[1][(size_t) i] = rightScale * b.getSample (0, (int) i);
    }
    return c;
}

/** The first sample at or after from whose magnitude exceeds a small threshold. */
std::int64_t firstSound (const std::vector<float>& x, std::int64_t from)
{
    for (auto i = std::max<std::int64_t> (0, from); i < (std::int64_t) x.size(); ++i)
        if (std::abs (x[(size_t) i]) > 1.0e-3f)
            return i;
    return -1;
}

float largestStep (const std::vector<float>& x, bool wrap)
{
    float step = 0.0f;
    for (size_t i = 1; i < x.size(); ++i)
        step = std::max (step, std::abs (x[i] - x[i - 1]));
    if (wrap && ! x.empty())
        step = std::max (step, std::abs (x.front() - x.back()));
    return step;
}
} // namespace

TEST (SliceStretch, IdentityRatioReturnsTheInput)
{
    const auto in = clicks (48000, { 1000, 13000, 30000 });
    Channels out (2);
    SliceStretch s;
    ASSERT_TRUE (s.process (in, 48000, out, 48000));
    EXPECT_EQ (out, in);
}

TEST (SliceStretch, EveryOnsetLandsOnItsMappedSample)
{
    const std::vector<std::int64_t> at { 2400, 9600, 16800, 21000, 33600, 40800 };
    const auto in = clicks (48000, at);
    SliceStretch s;
    const auto found = s.onsets (in, 48000);
    ASSERT_EQ (found.size(), at.size() + 1); // and the start of the input
    for (size_t i = 0; i < at.size(); ++i)
        EXPECT_NEAR ((double) found[i + 1], (double) at[i], 24.0) << i; // within half a millisecond

    for (double ratio : { 0.5, 0.8, 1.25, 1.5 })
    {
        const auto m = (std::int64_t) std::llround (48000 * ratio);
        Channels out (2);
        ASSERT_TRUE (s.process (in, 48000, out, m)) << ratio;
        ASSERT_EQ ((std::int64_t) out[0].size(), m);
        // Nothing sounds before the first hit's place.
        EXPECT_EQ (firstSound (out[0], 0), firstSound (out[0], (std::int64_t) (at[0] * ratio) - 48)) << ratio;
        // Each onset's own sample lands on its mapped sample, and the attack after it is copied.
        for (size_t i = 0; i < at.size(); ++i)
        {
            const auto mapped = (std::int64_t) std::llround ((double) found[i + 1] * ratio);
            for (int j = 0; j < 48; ++j)
                ASSERT_NEAR (out[0][(size_t) (mapped + j)], in[0][(size_t) (found[i + 1] + j)], 1.0e-4f)
                    << ratio << " hit " << i << " sample " << j;
        }
    }
}

TEST (SliceStretch, OnsetsAreFoundWhereSoftOrCrowdedHitsStart)
{
    // Hits at known samples over a noise bed: a shaker-like swell (about 1.5 dB per ms over
    // 10 ms: no 1 ms rise stands out) and a sharp hit 1.4 ms after a faint blip in a quiet
    // tail (of two rises 1.4 ms apart, the hit is where the sound starts). Each hit must be
    // found within the window given around its start.
    struct Case
    {
        const char* name;
        float bed;   // noise bed amplitude
        float blip;  // a 0.2 ms blip 1.4 ms before each hit (0: none)
        int riseMs;  // the hit's rise from the bed to its peak
        int earliest, latest; // samples around the hit's start
    };
    const Case cases[] = {
        { "swell over a bed", 0.003f, 0.0f, 10, -48, 192 },
        { "slow swell over a bed", 0.003f, 0.0f, 25, -48, 240 },
        { "hit after a blip", 0.0003f, 0.02f, 0, -12, 24 },
    };
    const std::vector<std::int64_t> at { 6000, 18000, 30000, 42000 };
    for (const auto& c : cases)
    {
        std::mt19937 rng (11);
        std::uniform_real_distribution<float> u (-1.0f, 1.0f);
        Channels in (2, std::vector<float> (48000));
        for (size_t i = 0; i < 48000; ++i)
            in[0][i] = c.bed * u (rng);
        for (auto p : at)
        {
            for (int t = 0; t < 10; ++t)
                in[0][(size_t) (p - 67 + t)] += c.blip * u (rng);
            const int rise = c.riseMs * 48;
            for (int t = 0; t < 9600 && p + t < 48000; ++t)
            {
                // from the bed up to 0.3 in rise samples (exponentially), then a 40 ms decay
                const float env = t < rise ? c.bed * std::pow (0.3f / c.bed, (float) t / (float) rise)
                                           : 0.3f * std::exp (-(float) (t - rise) / 1920.0f);
                in[0][(size_t) (p + t)] += env * u (rng);
            }
        }
        in[1] = in[0];
        SliceStretch s;
        const auto found = s.onsets (in, 48000);
        for (auto p : at)
        {
            const auto near = std::find_if (found.begin(), found.end(), [&] (auto o) { return o >= p - 960 && o <= p + 960; });
            ASSERT_NE (near, found.end()) << c.name << ": no onset within 20 ms of " << p;
            EXPECT_GE (*near - p, c.earliest) << c.name << " at " << p;
            EXPECT_LE (*near - p, c.latest) << c.name << " at " << p;
        }
    }
}

TEST (SliceStretch, ALengthenedDecayKeepsFallingWithoutASawtooth)
{
    // Noise hits decaying by 8.7 dB every 50 ms, 300 ms apart, lengthened by half: each gap is
    // filled by repeating a period of the decay, which must go on falling from where the
    // decay ended (a period repeated as it is starts louder than the last one ended). The
    // 10 ms level, every 5 ms, falls by 0.36 dB at least here; it must never rise by 0.3 dB.
    constexpr std::int64_t n = 48000;
    std::mt19937 rng (5);
    std::uniform_real_distribution<float> u (-1.0f, 1.0f);
    Channels in (2, std::vector<float> ((size_t) n, 0.0f));
    const std::vector<std::int64_t> at { 2400, 16800, 31200 };
    for (auto p : at)
        for (std::int64_t t = 0; t < 14400 && p + t < n; ++t)
            in[0][(size_t) (p + t)] = 0.5f * std::exp (-(float) t / 2400.0f) * u (rng);
    in[1] = in[0];
    SliceStretch s;
    Channels out (2);
    ASSERT_TRUE (s.process (in, n, out, n * 3 / 2));
    const auto db = [&] (std::int64_t from) {
        double e = 0.0;
        for (std::int64_t t = from; t < from + 480; ++t)
            e += (double) out[0][(size_t) t] * out[0][(size_t) t];
        return 10.0 * std::log10 (e / 480.0 + 1.0e-20);
    };
    for (size_t h = 0; h + 1 < at.size(); ++h)
    {
        const auto from = at[h] * 3 / 2 + 480, to = at[h + 1] * 3 / 2 - 960;
        for (auto t = from; t + 960 <= to; t += 240)
            EXPECT_LT (db (t + 480) - db (t), 0.3) << "hit " << h << ", " << (t - at[h] * 3 / 2) / 48 << " ms after it";
    }
}

TEST (SliceStretch, StereoChannelsKeepTheirDifference)
{
    const auto in = clicks (48000, { 4800, 20000, 36000 }, -0.5f);
    Channels out (2);
    SliceStretch s;
    ASSERT_TRUE (s.process (in, 48000, out, 60000));
    for (size_t i = 0; i < out[0].size(); ++i)
        ASSERT_NEAR (out[1][i], -0.5f * out[0][i], 1.0e-5f) << i;
}

TEST (SliceStretch, SilenceAndTinyInputs)
{
    Channels silence (2, std::vector<float> (4800, 0.0f)), out (2);
    SliceStretch s;
    ASSERT_TRUE (s.process (silence, 4800, out, 6000));
    for (const auto& ch : out)
        for (float v : ch)
            ASSERT_EQ (v, 0.0f);

    // A few samples, one slice, any ratio within bounds: exact length, finite.
    Channels tiny { { 0.5f, -0.25f, 0.1f }, { 0.2f, 0.0f, -0.1f } };
    for (std::int64_t m : { 1, 2, 5, 20 })
    {
        const bool ok = s.process (tiny, 3, out, m);
        EXPECT_EQ (ok, m * 8 >= 3 && m <= 24) << m;
        if (ok)
            for (const auto& ch : out)
            {
                ASSERT_EQ ((std::int64_t) ch.size(), m);
                for (float v : ch)
                    ASSERT_TRUE (std::isfinite (v));
            }
    }
    // Beyond the ratios it can do, or with damaged samples: refused.
    const auto in = clicks (4800, { 100 });
    EXPECT_FALSE (s.process (in, 4800, out, 4800 * 9));
    auto bad = in;
    bad[0][10] = std::numeric_limits<float>::quiet_NaN();
    EXPECT_FALSE (s.process (bad, 4800, out, 6000));
}

TEST (SliceStretch, ASteadyLoopWrapsWithoutAStepAtAnyLength)
{
    // A sine with whole cycles in the loop under the loop time-stretcher with the slice engine.
    constexpr std::int64_t n = 24000;
    std::vector<float> sine ((size_t) n);
    for (std::int64_t i = 0; i < n; ++i)
        sine[(size_t) i] = 0.5f * (float) std::sin (2.0 * juce::MathConstants<double>::pi * 100.0 * (double) i / (double) n);
    const float own = largestStep (sine, true);
    const float* in[2] = { sine.data(), sine.data() };
    for (std::int64_t m : { 19200, 21000, 30000, 36000 })
    {
        std::vector<float> l ((size_t) m), r ((size_t) m);
        float* out[2] = { l.data(), r.data() };
        LoopStretcher st;
        st.sampleRate = kRate;
        st.engine = StretchEngine::slices;
        ASSERT_TRUE (st.process (in, 2, n, out, m)) << m;
        EXPECT_LE (largestStep (l, true), own * 1.2f) << m;
    }
}

TEST (SliceStretch, EveryOnsetOfAClickLoopLandsOnItsGridAfterTheLoopStretcher)
{
    // Clicks on 16ths of a one-bar loop, played late (on every hit, beats included) and
    // swung (on the odd 16ths only): a click is found where it starts, so all of its offset
    // is the player's: the first 0.5 ms kept (the finder's error), the rest scales with the
    // tempo.
    struct Case
    {
        std::int64_t delay, swing; // samples
    };
    const Case cases[] = { { 12, 0 }, { 0, 480 }, { 144, 0 }, { 144, 480 } };
    constexpr std::int64_t n = 96000, knee = 24;
    for (const auto& c : cases)
    {
        std::vector<std::int64_t> at, late;
        for (int k = 0; k < 16; k += 3)
        {
            late.push_back (c.delay + (k % 2 == 1 ? c.swing : 0));
            at.push_back (k * n / 16 + late.back());
        }
        const auto in = clicks (n, at);
        const float* ip[2] = { in[0].data(), in[1].data() };
        for (std::int64_t m : { 76800, 120000 })
        {
            std::vector<float> l ((size_t) m), r ((size_t) m);
            float* op[2] = { l.data(), r.data() };
            LoopStretcher st;
            st.sampleRate = kRate;
            st.engine = StretchEngine::slices;
            st.gridSteps = 16;
            ASSERT_TRUE (st.process (ip, 2, n, op, m)) << m;
            for (size_t i = 1; i < at.size(); ++i)
            {
                const auto groove = late[i];
                const auto kept = std::min (groove, knee);
                const auto mapped = (at[i] - late[i]) * m / n + kept + (groove - kept) * m / n;
                const auto start = firstSound (l, mapped - 200);
                // The scaled part also scales how far the onset was found from the click: a
                // quarter of a millisecond at most.
                EXPECT_NEAR ((double) start, (double) mapped, groove > knee ? 12.0 : 3.0)
                    << c.delay << " delay, " << c.swing << " swing, " << m << " hit " << i;
            }
        }
    }
}

TEST (LoopStretcherEngines, AStretchNeitherEngineCanDoReportsFailureNotSilence)
{
    const auto in = clicks (4800, { 100, 2400 });
    const float* ip[2] = { in[0].data(), in[1].data() };
    std::vector<float> l (4800 * 20, 1.0f), r (4800 * 20, 1.0f);
    float* op[2] = { l.data(), r.data() };
    for (auto engine : { StretchEngine::slices, StretchEngine::phaseVocoder })
    {
        LoopStretcher st;
        st.engine = engine;
        EXPECT_FALSE (st.process (ip, 2, 4800, op, 4800 * 20));
        EXPECT_EQ (*std::max_element (l.begin(), l.end()), 0.0f); // and says so with silence in the buffer
        EXPECT_TRUE (st.process (ip, 2, 4800, op, 6000));
    }
}
