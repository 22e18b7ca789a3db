#pragma once
// The real-kit pack for benchmarks that measure on it (loops played from installed recorded drum
// kits: rolls, flams, ghosts, swing, played timing, choked open hats, crash and ride washes, tom
// fills, full-kit breaks): played into a temporary folder (as "kavrin-stems realkit DEST" does),
// each lane with the plan it was played from.

#include "kavrin-stems/DemoSynth.h"
#include "kavrin-stems/RealKit.h"
#include "library/Manifest.h"

#include <juce_core/juce_core.h>

#include <vector>

namespace benchrealkit
{
struct Pack
{
    juce::File dir;
    zolt::Manifest m;
    juce::String error; ///< why the pack could not be played (empty: it was)
    struct Lane
    {
        const zolt::StemSet* set;
        const zolt::StemGroup* group;
        zolt::realkit::SetPlan plan;
        int gi = 0; ///< the group's index in plan.groups
    };
    std::vector<Lane> lanes;

    /** kits: play every set with these kits instead of its own (empty: each set's own). */
    explicit Pack (const char* folderName, const juce::StringArray& kits = {})
    {
        dir = juce::File::getSpecialLocation (juce::File::tempDirectory).getNonexistentChildFile (folderName, "");
        zolt::demo::InstallReport rep;
        error = zolt::realkit::install (dir, kits, &rep);
        if (error.isEmpty())
            error = m.load (rep.manifest);
        if (error.isNotEmpty())
            return;
        for (const auto& set : m.sets)
            for (const auto& g : set.groups)
            {
                Lane l { &set, &g, {}, 0 };
                if (zolt::realkit::findByKey (g.key, set.pack, l.plan, l.gi) && l.gi >= 0)
                    lanes.push_back (std::move (l));
            }
    }
    ~Pack() { dir.deleteRecursively(); }
    Pack (const Pack&) = delete;
    Pack& operator= (const Pack&) = delete;
};
} // namespace benchrealkit
