#pragma once
// The loop record (GenState, GenLane) and the tempo mapping of a stem group to
// a target tempo and feel. mapTempo is the one place the mapping is computed:
// the generator, retempo and the renderer all call it, so they always agree.

#include "library/Manifest.h"

#include <juce_core/juce_core.h>

#include <cstdint>
#include <vector>

namespace zolt
{
/** ln 1.08, ln 1.15, ln 1.25: tier boundaries and the windows of the pick. */
constexpr double kLn108 = 0.0769610411361284;
constexpr double kLn115 = 0.13976194237515863;
constexpr double kLn125 = 0.22314355131420976;
constexpr double kTier0Limit = 0.0101;

struct TempoMapping
{
    double feelRatio = 1.0;
    double stretch = 1.0;
    double bars = 4.0;
    int tier = 0;

    bool operator== (const TempoMapping&) const = default;
};

/** Tier 0..4 of a stretch ratio, from |ln stretch|. */
int stretchTier (double stretch) noexcept;

/** target feel / set feel, each replaced by 1 when below 2. */
double feelRatioFor (int targetFeel, int setFeel) noexcept;

/** How a group of a set maps to a target feel and tempo (BPM). */
TempoMapping mapTempo (const StemSet& set, const StemGroup& group, int targetFeel, double targetBpm) noexcept;

struct GenLane
{
    int group = 0;
    int sample = -1;
    Role role = NONE;
    TempoMapping mapping;
    bool locked = false;
    bool muted = false;
    float gain = 0.0f;

    bool operator== (const GenLane&) const = default;
};

struct GenState
{
    juce::String genre;
    juce::String decade;
    int feel = 2;
    std::uint32_t seed = 1;
    float coherence = 0.0f;
    float quantise = 0.0f;
    double hostBpm = 120.0;
    int loopBars = 4;
    std::vector<GenLane> lanes;

    bool operator== (const GenState&) const = default;

    juce::var toVar() const;
    static GenState fromVar (const juce::var& v);
};
} // namespace zolt
