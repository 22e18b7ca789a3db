// Hits on a continuous wash (a ride over its own ring): found where they rise although they add
// only 1.5-3 dB, and kept on their mapped times when the wash lane is shortened or lengthened.

#include "render/SliceStretch.h"
#include "render/WashHits.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

using namespace zolt;

namespace
{
using Channels = std::vector<std::vector<float>>;
constexpr double kRate = 48000.0;

struct Ride
{
    Channels audio;
    std::vector<std::int64_t> hits;
};

/** A steady stereo wash (white noise, its 10 ms energy flickering some 0.3 dB) with ride hits
    every 0.5 s (a 0.3 ms attack, or a 3 ms swell, and a 150 ms decay), each raising the wash's
    10 ms energy by 2 to 3 dB (a 1.5 dB hit is within this wash's flicker). The first hit comes 0.25 s in. */
Ride ride (std::int64_t n, double swellMs)
{
    Ride r { Channels (2, std::vector<float> ((size_t) n, 0.0f)), {} };
    std::mt19937 rng (11);
    std::uniform_real_distribution<float> u (-1.0f, 1.0f);
    const float wash = 0.1f;
    for (std::int64_t t = 0; t < n; ++t)
    {
        const float a = u (rng), b = u (rng);
        r.audio[0][(size_t) t] = wash * a;
        r.audio[1][(size_t) t] = wash * (0.6f * a + 0.8f * b);
    }
    const double addedDb[] = { 2.0, 2.4, 2.7, 3.0 };
    const auto attack = std::max (14.0, swellMs * kRate / 1000.0);
    int k = 0;
    for (std::int64_t h = 12000; h + 4800 < n; h += 24000, ++k)
    {
        r.hits.push_back (h);
        // The hit's power against the wash's for the step wanted.
        const float amp = wash * (float) std::sqrt (std::pow (10.0, addedDb[k % 4] / 10.0) - 1.0);
        for (std::int64_t t = 0; h + t < n && t < 24000; ++t)
        {
            const float env = amp * (float) std::min (1.0, (double) t / attack) * std::exp (-(float) t / 7200.0f);
            const float a = u (rng), b = u (rng);
            r.audio[0][(size_t) (h + t)] += env * a;
            r.audio[1][(size_t) (h + t)] += env * (0.6f * a + 0.8f * b);
        }
    }
    return r;
}

/** Where the source's samples [from, from + 10 ms) (left channel) sit in out, searched within
    50 ms of `near`: the lag of the largest correlation. A hit copied to its place correlates
    fully there; a wash's noise elsewhere does not. */
std::int64_t landing (const Channels& out, const Channels& in, std::int64_t from, std::int64_t near)
{
    const auto w = (std::int64_t) (0.010 * kRate), reach = (std::int64_t) (0.050 * kRate);
    const auto m = (std::int64_t) out[0].size();
    std::int64_t best = near;
    double bestCorr = -1.0e30;
    for (auto t = std::max<std::int64_t> (0, near - reach); t <= std::min (m - w, near + reach); ++t)
    {
        double c = 0.0;
        for (std::int64_t j = 0; j < w; ++j)
            c += (double) out[0][(size_t) (t + j)] * in[0][(size_t) (from + j)];
        if (c > bestCorr)
        {
            bestCorr = c;
            best = t;
        }
    }
    return best;
}

/** Every hit of r lands within 1 ms of its mapped time when s stretches r's audio by each ratio. */
void expectHitsLandOnTheirMappedTimes (const Ride& r, SliceStretch s, std::initializer_list<double> ratios)
{
    const auto n = (std::int64_t) r.audio[0].size();
    s.sampleRate = kRate;
    for (const double ratio : ratios)
    {
        const auto m = (std::int64_t) std::llround ((double) n * ratio);
        Channels out (r.audio.size());
        ASSERT_TRUE (s.process (r.audio, n, out, m));
        for (size_t i = 0; i < r.hits.size(); ++i)
        {
            const auto mapped = (std::int64_t) std::llround ((double) r.hits[i] * ratio);
            EXPECT_NEAR ((double) landing (out, r.audio, r.hits[i], mapped), (double) mapped, 0.001 * kRate)
                << "r = " << ratio << ", hit " << i;
        }
    }
}
} // namespace

TEST (WashHits, FindsEveryHitOnTheWashAndNoFlicker)
{
    struct Case
    {
        double swellMs;
        std::int64_t late; // samples after the hit's start
    };
    // A sudden hit where it starts; a swelling one half way up its rise. The wash's own noise
    // moves a 2 dB hit's largest step by up to 4 ms either way.
    const std::int64_t early = 216;
    for (const auto c : { Case { 0.0, 48 }, Case { 3.0, 144 } })
    {
        const std::int64_t n = 192000;
        const auto r = ride (n, c.swellMs);
        const WashHits wash (r.audio, n, kRate);
        const auto found = wash.missed (0, n, {});
        ASSERT_EQ (found.size(), r.hits.size()) << "swell " << c.swellMs;
        for (size_t i = 0; i < found.size(); ++i)
        {
            EXPECT_GE (found[i], r.hits[i] - early) << "swell " << c.swellMs << " hit " << i;
            EXPECT_LE (found[i], r.hits[i] + c.late) << "swell " << c.swellMs << " hit " << i;
            EXPECT_GE (wash.stepDb (found[i]), wash.neededDb (found[i]));
        }
        // Hits already known are not found again, nor anything within 50 ms of them.
        EXPECT_TRUE (wash.missed (0, n, r.hits).empty()) << "swell " << c.swellMs;
    }
    // Nothing in silence, a plain wash or an empty buffer.
    const Channels silence (2, std::vector<float> (48000, 0.0f));
    EXPECT_TRUE (WashHits (silence, 48000, kRate).missed (0, 48000, {}).empty());
    auto plain = ride (16000, 0.0); // no hit fits
    EXPECT_TRUE (plain.hits.empty());
    EXPECT_TRUE (WashHits (plain.audio, 16000, kRate).missed (0, 16000, {}).empty());
    EXPECT_TRUE (WashHits (Channels {}, 0, kRate).missed (0, 100, {}).empty());
}

TEST (WashHits, RideHitsLandOnTheirMappedTimesWhenTheWashIsStretched)
{
    // Cut only where the onset finder sees a hit, the wash lane was stretched as one texture:
    // its hits stayed where they were in the source (shortened: 43-142 ms late) or were lost.
    SliceStretch washes;
    washes.washes = true;
    for (const double swellMs : { 0.0, 3.0 })
    {
        SCOPED_TRACE ("swell " + std::to_string (swellMs) + " ms");
        expectHitsLandOnTheirMappedTimes (ride (192000, swellMs), washes, { 0.8, 1.25 });
    }
}

namespace
{
/** Snares every second from 0.25 s in: a 190 Hz body (50 ms decay) over noise that falls by
    `fast` of its level with a 30 ms decay and rings on with a `ringMs` one; a ghost note (the
    same at ghostAmp, 0: none) ghostMs after each, as loud as the tail there. */
Ride snares (std::int64_t n, double ringMs, double fast, float ghostAmp, double ghostMs = 300.0)
{
    Ride r { Channels (2, std::vector<float> ((size_t) n, 0.0f)), {} };
    std::mt19937 rng (5);
    std::uniform_real_distribution<float> u (-1.0f, 1.0f);
    const double pi = 3.14159265358979;
    const auto add = [&] (std::int64_t at, float amp) {
        for (std::int64_t i = 0; at + i < n && i < (std::int64_t) (1.2 * kRate); ++i)
        {
            const double t = (double) i / kRate, on = std::min (1.0, t / 0.0005);
            const double noise = 0.5 * (fast * std::exp (-t / 0.030) + (1.0 - fast) * std::exp (-t / (ringMs / 1000.0)));
            const float a = u (rng), b = u (rng);
            const double body = 0.3 * std::sin (2.0 * pi * 190.0 * t) * std::exp (-t / 0.05);
            r.audio[0][(size_t) (at + i)] += amp * (float) (on * (noise * a + body));
            r.audio[1][(size_t) (at + i)] += amp * (float) (on * (noise * (0.6f * a + 0.8f * b) + body));
        }
    };
    for (std::int64_t h = 12000; h + 24000 < n; h += 48000)
    {
        add (h, 1.0f);
        if (ghostAmp > 0.0f)
        {
            add (h + (std::int64_t) (ghostMs / 1000.0 * kRate), ghostAmp);
            r.hits.push_back (h + (std::int64_t) (ghostMs / 1000.0 * kRate));
        }
    }
    return r;
}

std::vector<std::int64_t> backbeats (std::int64_t n)
{
    std::vector<std::int64_t> v;
    for (std::int64_t h = 12000; h + 24000 < n; h += 48000)
        v.push_back (h);
    return v;
}
} // namespace

TEST (WashHits, AGhostNoteLiftingItsTailForGoodIsAHitAndNothingElseInATailIs)
{
    struct Case
    {
        const char* what;
        double ringMs, fast;
        float ghostAmp;
        double ghostMs = 300.0;
    };
    // A ghost 300 ms in, 13 dB below the tail's start, lifts the tail there by some 2 dB; each is
    // found within 1 ms of its attack.
    const Case cases[] = {
        { "a ghost note in a long tail", 200.0, 0.0, 0.14f },
        // Its lift over the tail peaks up to 2.5 ms from its attack, as the tail's noise has it:
        // the ghost is where its attack is.
        { "a quieter ghost later in the tail", 200.0, 0.0, 0.1f, 350.0 },
        { "a plain long tail", 200.0, 0.0, 0.0f },
        // Fitted over its first 80 ms, a decay that slows seems to rise above its line for good:
        // the lift grows the further on it is read, where a ghost's holds.
        { "a tail that falls fast, then rings on", 400.0, 0.9, 0.0f },
    };
    const std::int64_t n = 192000;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        const auto r = snares (n, c.ringMs, c.fast, c.ghostAmp, c.ghostMs);
        const WashHits tail (r.audio, n, kRate);
        const auto found = tail.tailHits (0, n, backbeats (n));
        ASSERT_EQ (found.size(), r.hits.size());
        for (size_t i = 0; i < found.size(); ++i)
            EXPECT_NEAR ((double) found[i], (double) r.hits[i], 0.001 * kRate) << "ghost " << i;
    }
    // Silence and an empty buffer hold none.
    const Channels silence (2, std::vector<float> (48000, 0.0f));
    EXPECT_TRUE (WashHits (silence, 48000, kRate).tailHits (0, 48000, { 0 }).empty());
    EXPECT_TRUE (WashHits (Channels {}, 0, kRate).tailHits (0, 100, {}).empty());
}

TEST (WashHits, AGhostNoteInASnaresTailLandsOnItsMappedTimeWhenTheLaneIsStretched)
{
    // Left in the backbeat's slice, the ghost kept its 300 ms from it: 60 ms late at 0.8,
    // 75 ms early at 1.25.
    SliceStretch tails;
    tails.tails = true;
    expectHitsLandOnTheirMappedTimes (snares (192000, 200.0, 0.0, 0.14f), tails, { 0.8, 1.25 });
}
