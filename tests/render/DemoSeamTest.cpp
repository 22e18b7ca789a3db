// Every lane of rendered demo sets loops without a click: the demo library is
// synthesised into a temporary folder, and a trap set and an rnb set are
// rendered at host tempos that put their lanes in every tier, resampled and
// stretched alike.

#include "RenderTestUtil.h"
#include "kavrin-stems/DemoSynth.h"
#include "render/Renderer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <thread>

using namespace zolt;

TEST (DemoSeam, EveryLaneOfRenderedDemoSetsWrapsWithoutAClick)
{
    testsupport::TempDir tmp;
    demo::InstallReport rep;
    ASSERT_EQ (demo::install (tmp.dir, &rep), juce::String());
    Manifest m;
    ASSERT_EQ (m.load (rep.manifest), juce::String());
    Renderer r (m);

    std::set<int> tiers;
    int stretched = 0, resampled = 0;
    for (const auto* genre : { "trap", "rnb" })
    {
        const auto it = std::find_if (m.sets.begin(), m.sets.end(), [&] (const StemSet& s) { return s.genre == genre; });
        ASSERT_NE (it, m.sets.end()) << genre;
        GenState state;
        state.genre = genre;
        state.feel = it->feel;
        state.loopBars = 4;
        for (const auto& g : it->groups)
        {
            GenLane l;
            l.group = g.id;
            l.role = g.role;
            state.lanes.push_back (l);
        }
        // output length / source length: 1 (tier 0), 1.02 (tier 1, resampled but for
        // KICK and TOM), 0.9, 1.2, 0.78 (tiers 2 to 4, all stretched)
        for (double ratio : { 1.0, 1.02, 0.9, 1.2, 0.78 })
        {
            state.hostBpm = it->bpm / ratio;
            auto set = r.renderSet (state, RenderOptions {}, 1, {}, zolt::runJobsOnePerThread);
            ASSERT_NE (set, nullptr);
            for (const auto& lane : set->lanes)
            {
                ASSERT_NE (lane, nullptr);
                tiers.insert (lane->stretchTier);
                const bool kickTom = lane->role == KICK || lane->role == TOM;
                const bool isStretched = std::abs (std::log (lane->stretchRatio)) > std::log (1.0 + (kickTom ? 0.012 : 0.03));
                (isStretched ? stretched : resampled)++;
                // The native loop at the host tempo: its own seam is the reference (a
                // kick that starts on the downbeat starts with an edge in any case).
                const StemGroup* g = m.group (lane->groupId);
                const demo::SetPlan* sp = nullptr;
                const demo::GroupPlan* gp = nullptr;
                ASSERT_TRUE (g != nullptr && demo::findByKey (g->key, sp, gp));
                if (lane->offsetBars != 0.0 || lane->bars > state.loopBars)
                    continue; // a window of a longer group: its seam is not the group's
                const auto truth = demo::synthesiseGroup (*sp, *gp, state.hostBpm, set->sampleRate);
                const float gain = std::pow (10.0f, lane->gainDb / 20.0f);
                for (int c = 0; c < 2; ++c)
                {
                    const auto* x = lane->audio.getReadPointer (c);
                    const auto n = lane->audio.getNumSamples();
                    ASSERT_GT (n, 1000);
                    std::vector<float> steps;
                    for (int t = 0; t + 1 < n; ++t)
                        steps.push_back (std::abs (x[t + 1] - x[t]));
                    const auto at = steps.begin() + (long) ((double) steps.size() * 0.99);
                    std::nth_element (steps.begin(), at, steps.end());
                    // The steps right before and after the seam: an edge no larger than
                    // its neighbours is part of the sound, not a click.
                    float local = 0.0f;
                    for (int t = 0; t < 96; ++t)
                        local = std::max ({ local, std::abs (x[t + 1] - x[t]), std::abs (x[n - 1 - t] - x[n - 2 - t]) });
                    const auto* y = truth.getReadPointer (std::min (c, truth.getNumChannels() - 1));
                    const float nativeJump = std::abs (y[0] - y[truth.getNumSamples() - 1]) * gain;
                    EXPECT_LE (std::abs (x[0] - x[n - 1]), std::max (*at, local) + 1.5f * nativeJump)
                        << genre << " ratio " << ratio << " " << roleName (lane->role) << " tier " << lane->stretchTier
                        << (isStretched ? " stretched" : " resampled") << " channel " << c << " native " << nativeJump << " local " << local;
                }
            }
        }
    }
    EXPECT_EQ (tiers, (std::set<int> { 0, 1, 2, 3, 4 }));
    EXPECT_GT (stretched, 0);
    EXPECT_GT (resampled, 0);
}
