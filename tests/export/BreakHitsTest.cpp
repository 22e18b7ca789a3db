// Break lanes' quiet hats: a closed hat on a kick's falling tail, in a roll or under a wash,
// found by its burst in the high band, with its note and level; what is no hat stays as it was.

#include "export/BreakHits.h"
#include "export/MidiExport.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

using zolt::BreakHits;
using zolt::MidiExport;

namespace
{
constexpr double kSr = 48000.0;
constexpr double kBpm = 120.0;

enum class Drum
{
    kick,  // a swept sine falling fast: its tail drops more in 5 ms than a quiet hat adds
    snare, // a tone and noise
    hat,   // bright noise of 12 ms decay
    crash, // broad noise of long decay: a wash
    ride   // bell partials beating over a little noise, ringing for seconds: a wash that flickers
};

struct Hit
{
    double beat;
    float amp;
    Drum drum;
};

/** One loop bar of the hits at 120 BPM, stereo, tails wrapping round the loop's end. */
juce::AudioBuffer<float> barOf (const std::vector<Hit>& hits)
{
    const auto len = (int) std::llround (240.0 / kBpm * kSr);
    juce::AudioBuffer<float> b (2, len);
    b.clear();
    const double pi = juce::MathConstants<double>::pi;
    unsigned seed = 1;
    for (const auto& h : hits)
    {
        std::mt19937 rng (seed++);
        std::uniform_real_distribution<float> u (-1.0f, 1.0f);
        const double length = h.drum == Drum::crash || h.drum == Drum::ride ? 2.0 : 0.4;
        const auto at = (int) std::llround (h.beat * 60.0 / kBpm * kSr);
        double phase = 0.0;
        float prev = 0.0f;
        for (int i = 0; i < (int) (length * kSr); ++i)
        {
            const double t = i / kSr;
            double x = 0.0;
            switch (h.drum)
            {
                case Drum::kick:
                    phase += 2 * pi * (50.0 + 120.0 * std::exp (-t / 0.03)) / kSr;
                    x = std::sin (phase) * std::exp (-t / 0.04);
                    break;
                case Drum::snare: x = (0.5 * u (rng) + 0.6 * std::sin (2 * pi * 190.0 * t)) * std::exp (-t / 0.05); break;
                case Drum::hat: { const float w = u (rng); x = 0.8 * (w - prev) * std::exp (-t / 0.012); prev = w; break; }
                case Drum::crash: x = 0.5 * u (rng) * std::exp (-t / 0.8); break;
                case Drum::ride:
                {
                    // Two partials 3 Hz apart beat, and the noise flickers, as a recorded
                    // ride's ring does.
                    double ring = 0.0;
                    for (const auto& [f, a] : std::initializer_list<std::pair<double, double>> {
                             { 620.0, 1.0 }, { 1470.0, 0.8 }, { 3150.0, 0.5 }, { 5320.0, 0.3 }, { 7930.0, 0.25 },
                             { 7933.0, 0.25 }, { 9480.0, 0.2 }, { 11860.0, 0.15 } })
                        ring += a * std::sin (2 * pi * f * t + f);
                    x = (0.3 * ring + 0.1 * u (rng)) * std::exp (-t / 1.5);
                    break;
                }
            }
            x *= std::min (1.0, t / 0.0005) * std::min (1.0, (length - t) / 0.005);
            for (int ch = 0; ch < 2; ++ch)
                b.addSample (ch, (at + i) % len, h.amp * (float) x);
        }
    }
    return b;
}

std::vector<MidiExport::NoteEvent> breakNotes (const std::vector<Hit>& hits)
{
    const auto audio = barOf (hits);
    const auto len = (std::int64_t) audio.getNumSamples();
    return MidiExport::notesFor (MidiExport::laneHits (audio, len, kSr, zolt::BREAK), len, 1, 0.0f);
}

std::vector<std::vector<float>> channelsOf (const juce::AudioBuffer<float>& b)
{
    std::vector<std::vector<float>> x;
    for (int c = 0; c < b.getNumChannels(); ++c)
        x.emplace_back (b.getReadPointer (c), b.getReadPointer (c) + b.getNumSamples());
    return x;
}

std::int64_t sampleOf (double beat) { return std::llround (beat * 60.0 / kBpm * kSr); }
} // namespace

TEST (BreakHits, QuietHatsOnTailsAreHatNotes)
{
    struct Case
    {
        const char* what;
        std::vector<Hit> hits;
        std::vector<int> notes; // one per hit, in order of time; 0: any note
    };
    const std::vector<Case> cases {
        // Each adds less to the whole band than the kick's tail loses under it: without the
        // high band they are no notes at all.
        { "quiet hats on kicks' tails",
          { { 0, 1, Drum::kick }, { 0.2, 0.03f, Drum::hat }, { 2, 1, Drum::kick }, { 2.25, 0.05f, Drum::hat } },
          { 36, 42, 36, 42 } },
        { "a hat roll on a kick's tail",
          { { 0, 1, Drum::kick }, { 0.16, 0.04f, Drum::hat }, { 0.24, 0.04f, Drum::hat }, { 0.32, 0.05f, Drum::hat },
            { 0.40, 0.06f, Drum::hat } },
          { 36, 42, 42, 42, 42 } },
        { "closed hats under a crash's wash",
          { { 0, 1, Drum::crash }, { 1, 0.4f, Drum::hat }, { 1.5, 0.4f, Drum::hat }, { 2, 0.4f, Drum::hat }, { 3, 0.4f, Drum::hat } },
          { 0, 42, 42, 42, 42 } },
        // A snare cracks in the high band too, but adds more below it; a kick adds nothing there.
        { "a snare and a kick on tails keep their notes",
          { { 0, 1, Drum::kick }, { 0.25, 0.3f, Drum::snare }, { 1, 0.5f, Drum::hat }, { 1.25, 1, Drum::kick } },
          { 36, 38, 42, 36 } },
        { "a wash alone", { { 0, 1, Drum::crash } }, { 0 } },
        // The ride's partials beat and its noise flickers above 7 kHz for seconds: no hat in it.
        { "a ride ringing alone", { { 0, 1, Drum::kick }, { 1, 0.5f, Drum::ride } }, { 36, 0 } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        const auto notes = breakNotes (c.hits);
        ASSERT_EQ (notes.size(), c.notes.size());
        for (size_t i = 0; i < notes.size(); ++i)
        {
            EXPECT_NEAR (notes[i].tick, c.hits[i].beat * 960.0, 2.5) << "hit " << i; // 1 ms
            if (c.notes[i] != 0)
            {
                EXPECT_EQ (notes[i].note, c.notes[i]) << "hit " << i;
            }
        }
    }
    // A found hat's velocity follows how loud it was played, not what the tail did under it.
    std::vector<int> velocities;
    for (const float amp : { 0.02f, 0.04f, 0.08f })
    {
        const auto notes = breakNotes ({ { 0, 1, Drum::kick }, { 0.2, amp, Drum::hat } });
        ASSERT_EQ (notes.size(), 2u);
        velocities.push_back (notes[1].velocity);
    }
    EXPECT_LT (velocities[0], velocities[1]);
    EXPECT_LT (velocities[1], velocities[2]);
}

TEST (BreakHits, BurstsWhereAHatCracksOnly)
{
    struct Row
    {
        const char* what;
        std::vector<Hit> bar;
        double beat;
        double offsetMs;
        bool burst;
    };
    const std::vector<Hit> kickAndHat { { 0, 1, Drum::kick }, { 0.2, 0.03f, Drum::hat } };
    // A loud hat under a wash is the whole band's to find (it adds there); the wash's own
    // flicker is never a burst.
    const std::vector<Hit> washAndHat { { 0, 1, Drum::crash }, { 2, 0.4f, Drum::hat } };
    for (const auto& r : std::vector<Row> { { "a quiet hat on a kick's tail", kickAndHat, 0.2, 0.0, true },
                                            { "2 ms before it (found early)", kickAndHat, 0.2, -2.0, true },
                                            { "the kick's body", kickAndHat, 0.0, 10.0, false },
                                            { "silence", kickAndHat, 3.0, 0.0, false },
                                            { "the wash alone", washAndHat, 1.0, 0.0, false },
                                            { "the wash alone, later", washAndHat, 3.2, 0.0, false } })
    {
        SCOPED_TRACE (r.what);
        const auto audio = barOf (r.bar);
        const BreakHits band (channelsOf (audio), audio.getNumSamples(), kSr);
        const auto at = sampleOf (r.beat) + std::llround (r.offsetMs * kSr / 1000.0);
        EXPECT_EQ (band.burst (at), r.burst);
        EXPECT_EQ (band.hatLevel (at, 240) > 0.0, r.burst);
    }
}

TEST (BreakHits, BadInputGivesNoBurst)
{
    const auto bar = barOf ({ { 0.5, 0.5f, Drum::hat } });
    auto x = channelsOf (bar);
    const auto at = sampleOf (0.5);
    {
        SCOPED_TRACE ("no channels, no samples");
        const BreakHits none ({}, 1000, kSr);
        EXPECT_FALSE (none.burst (10));
        EXPECT_FALSE (none.washHat (10));
        EXPECT_EQ (none.hatLevel (10, 240), 0.0);
        const BreakHits empty (x, 0, kSr);
        EXPECT_FALSE (empty.burst (at));
    }
    {
        SCOPED_TRACE ("more samples asked for than the channels hold; t outside them");
        const BreakHits band (x, bar.getNumSamples() * 4, kSr);
        EXPECT_TRUE (band.burst (at));
        for (const auto t : { std::int64_t { -100000 }, std::int64_t { -1 }, (std::int64_t) bar.getNumSamples() + 5,
                              std::numeric_limits<std::int64_t>::max() / 4 })
        {
            EXPECT_FALSE (band.burst (t));
            EXPECT_FALSE (band.washHat (t));
            EXPECT_EQ (band.hatLevel (t, 240), 0.0);
        }
        EXPECT_EQ (band.hatLevel (at, 0), 0.0);
    }
    {
        SCOPED_TRACE ("a sample rate too low for the band, or none");
        for (const double rate : { 8000.0, 0.0, std::numeric_limits<double>::quiet_NaN() })
        {
            const BreakHits band (x, bar.getNumSamples(), rate);
            EXPECT_TRUE (std::isfinite (band.stepDb (at)));
        }
    }
    {
        SCOPED_TRACE ("non-finite samples are silence");
        x[0][(size_t) at - 500] = std::numeric_limits<float>::quiet_NaN();
        x[1][(size_t) at - 400] = std::numeric_limits<float>::infinity();
        const BreakHits band (x, bar.getNumSamples(), kSr);
        EXPECT_TRUE (band.burst (at));
        EXPECT_TRUE (std::isfinite (band.hatLevel (at, 240)));
    }
}

TEST (BreakHits, WashHatStandsOutOfARidesFlicker)
{
    // A closed hat under a ringing ride raises the high band by 4 dB over 10 ms, too little for
    // a burst; the ride's own step there flickers by far less about its fall.
    const std::vector<Hit> rideAlone { { 0, 1, Drum::kick }, { 1, 0.5f, Drum::ride } };
    auto softHat = rideAlone, lostHat = rideAlone;
    softHat.push_back ({ 2.5, 0.08f, Drum::hat });
    lostHat.push_back ({ 2.5, 0.03f, Drum::hat }); // within the ride's flicker
    struct Row
    {
        const char* what;
        std::vector<Hit> bar;
        double beat;
        bool hat;
    };
    for (const auto& r : std::vector<Row> { { "a soft closed hat under the ride", softHat, 2.5, true },
                                            { "a hat lost in the ride's ring", lostHat, 2.5, false },
                                            { "the kick's body", rideAlone, 0.02, false },
                                            { "silence before the ride", rideAlone, 0.8, false } })
    {
        SCOPED_TRACE (r.what);
        const auto audio = barOf (r.bar);
        const BreakHits band (channelsOf (audio), audio.getNumSamples(), kSr);
        EXPECT_EQ (band.washHat (sampleOf (r.beat)), r.hat);
        EXPECT_FALSE (band.burst (sampleOf (r.beat))) << "a burst already finds it";
    }
    {
        SCOPED_TRACE ("the ride's own ring, from its hit to the bar's end");
        const auto audio = barOf (rideAlone);
        const BreakHits band (channelsOf (audio), audio.getNumSamples(), kSr);
        for (double beat = 1.1; beat < 4.0; beat += 1.0 / 64.0)
            EXPECT_FALSE (band.washHat (sampleOf (beat))) << "at beat " << beat;
    }
}
