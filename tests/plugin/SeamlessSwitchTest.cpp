// Set switches on blocks where the grid lock reads a sample faster or slower:
// a lane both sets share must sound exactly as in an instance that never
// switched, through the whole crossfade.

#include "PluginTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>

using plugintest::Harness;
using plugintest::makeSet;

namespace
{
// Four bars at 120 BPM are 384000 samples at 48 kHz; a loop 1000 samples shorter keeps the
// grid lock correcting by a sample every third block of 64 (well within the 2 ms that
// would resynchronise).
constexpr std::int64_t kLength = 383000;
constexpr int kBlock = 64;

float tone (double hz, std::int64_t t)
{
    return 0.3f * (float) std::sin (2.0 * juce::MathConstants<double>::pi * hz * (double) t / 48000.0);
}

/** A set of the shared kick lane and a hat lane of its own. */
std::shared_ptr<const zolt::LoopSet> withKick (const std::shared_ptr<const zolt::RenderedLane>& kick, double hatHz)
{
    auto set = std::make_shared<zolt::LoopSet> (
        *makeSet ({ zolt::KICK, zolt::HAT }, kLength, [hatHz] (int, std::int64_t t) { return tone (hatHz, t); }));
    set->lanes[0] = kick;
    return set;
}

struct SwitchCase
{
    const char* what;
    bool jump; // the host's position jumps in the same block
};
} // namespace

TEST (SeamlessSwitch, ALaneBothSetsShareIsUnchangedBySwitchesOnDriftCorrectionBlocks)
{
    const auto first = makeSet ({ zolt::KICK, zolt::HAT }, kLength, [] (int lane, std::int64_t t) {
        return lane == 0 ? tone (1234.5, t) : tone (3000.0, t);
    });
    const auto kick = first->lanes[0];

    for (const auto& c : { SwitchCase { "hand-over and undo", false }, SwitchCase { "with a host jump", true } })
    {
        Harness a (48000.0, kBlock), b (48000.0, kBlock);
        for (auto* h : { &a, &b })
        {
            h->head.bpm = 120.0;
            h->head.playing = true;
            h->head.ppq = 1.0;
            h->publish (first);
            h->process (8);
        }
        const int kickLeft = a.proc->getChannelIndexInProcessBlockBuffer (false, 1, 0);
        ASSERT_GT (kickLeft, 1);

        int onCorrection = 0, fadeBlocksCorrected = 0;
        for (int block = 0; block < 400; ++block)
        {
            const bool switching = block % 7 == 3;
            if (switching)
            {
                // A new set (a hand-over) or the earlier lanes again (an undo), kick shared.
                a.publish (block % 2 == 0 ? withKick (kick, 500.0 + block) : withKick (kick, 3000.0));
                if (c.jump)
                    for (auto* h : { &a, &b })
                        h->head.ppq += 2.0;
            }
            a.process();
            b.process();
            const bool corrected = a.proc->player.rate != 1.0;
            onCorrection += switching && corrected ? 1 : 0;
            fadeBlocksCorrected += a.proc->player.fadeRemaining > 0 && corrected ? 1 : 0;
            for (int ch = kickLeft; ch < kickLeft + 2; ++ch)
                for (int t = 0; t < kBlock; ++t)
                    ASSERT_NEAR (a.buffer.getSample (ch, t), b.buffer.getSample (ch, t), 1.0e-6f)
                        << c.what << ": block " << block << ", sample " << t << (corrected ? " (corrected)" : "");
        }
        if (! c.jump) // a jump puts the loop on the grid in its block: the corrections come after
        {
            EXPECT_GT (onCorrection, 5) << c.what;
        }
        EXPECT_GT (fadeBlocksCorrected, 5) << c.what;
    }
}
