// Clicks a host can provoke, measured on the real processor's output: the largest
// step from one sample to the next, across blocks, against the material's own.
// Crossfades in quick succession, effect switches, the room at stop and start,
// a re-prepare while playing.

#include "PluginTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>

using plugintest::Harness;
using plugintest::makeSet;
using plugintest::setParam;

namespace
{
constexpr std::int64_t kFourBars = 384000; // 4 bars at 120 BPM and 48 kHz

/** The largest step between neighbouring samples of channel 0 over every block it is shown. */
struct StepMeter
{
    float worst = 0.0f;
    float last = 0.0f;
    bool any = false;

    void add (const juce::AudioBuffer<float>& b)
    {
        for (int t = 0; t < b.getNumSamples(); ++t)
        {
            const float v = b.getSample (0, t);
            if (any)
                worst = std::max (worst, std::abs (v - last));
            last = v;
            any = true;
        }
    }
};

class Glitch : public ::testing::Test
{
protected:
    void SetUp() override { plugintest::removeLibrary(); }

    static std::shared_ptr<const zolt::LoopSet> dcSet (float value = 0.25f)
    {
        return makeSet ({ zolt::KICK, zolt::HAT }, kFourBars, [value] (int, std::int64_t) { return value; });
    }

    /** A 220 Hz tone at 0.25 per lane (its own largest step: about 0.0144 for the pair). */
    static std::shared_ptr<const zolt::LoopSet> toneSet()
    {
        return makeSet ({ zolt::KICK, zolt::HAT }, kFourBars, [] (int, std::int64_t t) {
            return 0.25f * (float) std::sin (2.0 * juce::MathConstants<double>::pi * 220.0 * (double) t / 48000.0);
        });
    }

    static float ownStep (const zolt::LoopSet& set)
    {
        float worst = 0.0f;
        const auto* l = set.lanes[0]->audio.getReadPointer (0);
        for (std::int64_t t = 1; t < set.lengthSamples; ++t)
            worst = std::max (worst, std::abs (l[t] - l[t - 1]));
        return worst * (float) set.lanes.size();
    }
};
} // namespace

TEST_F (Glitch, CrossfadesInQuickSuccessionNeverCutEachOther)
{
    // A DC loop crossfaded into itself stays level: any cut fade shows as a step.
    enum Event
    {
        newSet,
        jump
    };
    struct Case
    {
        Event first, second;
        int blocksApart;
    };
    for (int block : { 16, 32, 64, 128 })
        for (const auto& c : { Case { newSet, jump, 1 }, Case { newSet, newSet, 1 }, Case { jump, jump, 1 },
                               Case { jump, newSet, 1 }, Case { newSet, newSet, 0 } })
        {
            Harness h (48000.0, block);
            h.publish (dcSet());
            h.head.playing = true;
            h.process (2048 / block);
            StepMeter steps;
            steps.add (h.buffer);
            const auto happen = [&] (Event e) {
                if (e == newSet)
                    h.publish (dcSet());
                else
                    h.head.ppq += 1.0;
            };
            // Then a run of them, one every block, as a host scrubbing or looping tightly.
            happen (c.first);
            for (int b = 0; b < c.blocksApart; ++b)
            {
                h.process();
                steps.add (h.buffer);
            }
            happen (c.second);
            for (int b = 0; b < 12; ++b)
            {
                happen (b % 2 == 0 ? jump : newSet);
                h.process();
                steps.add (h.buffer);
            }
            for (int b = 0; b < 4096 / block; ++b)
            {
                h.process();
                steps.add (h.buffer);
            }
            EXPECT_LE (steps.worst, 0.004f) << "block " << block << ", case " << c.first << c.second << c.blocksApart;
            EXPECT_FLOAT_EQ (h.buffer.getSample (0, block - 1), 0.5f);
            EXPECT_EQ (h.proc->player.fadeRemaining, 0);
        }
}
