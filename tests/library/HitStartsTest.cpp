// The indexer's hit finder: hits on a grid found where they start (to the
// millisecond), a clap's bursts as one hit, a decaying tail, room noise and
// silence as no hit, and samples that are not numbers without a crash.

#include "library/HitStarts.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace
{
constexpr double kRate = 44100.0;

/** A decaying burst of the given level and pitch starting at sample at. */
void addHit (std::vector<float>& x, std::int64_t at, float level, double hz = 180.0, double decaySeconds = 0.04)
{
    for (std::int64_t i = 0; at + i < (std::int64_t) x.size() && i < (std::int64_t) (8 * decaySeconds * kRate); ++i)
        x[(size_t) (at + i)] += level * (float) (std::sin (2.0 * M_PI * hz * (double) i / kRate) * std::exp (-(double) i / (decaySeconds * kRate)));
}

std::int64_t ms (double m) { return (std::int64_t) std::llround (m * 0.001 * kRate); }
} // namespace

TEST (HitStarts, FindsEachHitWhereItStartsAndNothingElse)
{
    struct Case
    {
        const char* name;
        std::vector<std::pair<double, float>> hits; // start in ms, level
        std::vector<double> expected;              // starts in ms
        float noise = 0.0f;                         // level of a steady hiss under it all
        double hz = 180.0, decay = 0.04;            // the hits' pitch and decay time
    };
    const Case cases[] = {
        { "silence", {}, {} },
        { "one hit at the start", { { 0.0, 0.8f } }, { 0.0 } },
        // ghosts 13 dB under the accents, on their tails (quieter ones there may go unseen: they
        // weigh little in a grid's score anyway)
        { "16ths at 120 BPM, accents and ghosts",
          { { 0.0, 0.9f }, { 125.0, 0.2f }, { 250.0, 0.5f }, { 375.0, 0.2f }, { 500.0, 0.9f }, { 625.0, 0.2f } },
          { 0.0, 125.0, 250.0, 375.0, 500.0, 625.0 } },
        { "a clap's bursts 10 ms apart are one hit", { { 100.0, 0.6f }, { 110.0, 0.7f }, { 120.0, 0.8f } }, { 100.0 } },
        { "a flam 20 ms before its hit is a hit of its own", { { 200.0, 0.3f }, { 220.0, 0.9f } }, { 200.0, 220.0 } },
        { "hits over a hiss 40 dB down", { { 50.0, 0.8f }, { 300.0, 0.8f } }, { 50.0, 300.0 }, 0.008f },
        // a 45 Hz cycle is longer than the windows: its own ripple must not read as hits
        { "a deep kick's long tail is one hit", { { 30.0, 0.9f } }, { 30.0 }, 0.0f, 45.0, 0.3 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        std::vector<float> x ((size_t) ms (800.0), 0.0f);
        for (size_t i = 0; c.noise > 0.0f && i < x.size(); ++i)
            x[i] = c.noise * (float) std::sin ((double) i * 12.9898) ; // steady, no rises
        for (const auto& [at, level] : c.hits)
            addHit (x, ms (at), level, c.hz, c.decay);
        const auto found = zolt::stems::hitStarts (x, (std::int64_t) x.size(), kRate);
        std::string got;
        for (auto f : found)
            got += std::to_string ((double) f * 1000.0 / kRate) + " ";
        ASSERT_EQ (found.size(), c.expected.size()) << got;
        for (size_t i = 0; i < found.size(); ++i)
            EXPECT_NEAR ((double) found[i], (double) ms (c.expected[i]), (double) ms (1.0)) << "hit " << i;
    }
}

TEST (HitStarts, BadInputGivesNoHits)
{
    std::vector<float> x ((size_t) ms (300.0), 0.0f);
    addHit (x, ms (100.0), 0.8f);
    EXPECT_TRUE (zolt::stems::hitStarts (x, (std::int64_t) x.size(), 0.0).empty());
    EXPECT_TRUE (zolt::stems::hitStarts (x, 0, kRate).empty());
    EXPECT_TRUE (zolt::stems::hitStarts ({}, 1000, kRate).empty());
    // a length past the end reads only what is there
    EXPECT_EQ (zolt::stems::hitStarts (x, 10 * (std::int64_t) x.size(), kRate).size(), 1u);
    // samples that are not numbers are read as silence, the hit beside them is still found
    x[(size_t) ms (10.0)] = std::numeric_limits<float>::quiet_NaN();
    x[(size_t) ms (20.0)] = std::numeric_limits<float>::infinity();
    EXPECT_EQ (zolt::stems::hitStarts (x, (std::int64_t) x.size(), kRate).size(), 1u);
}
