#pragma once
// The loop generator: candidate listing and scoring, the random pick among the
// closest candidates, generation of a loop from a genre recipe, re-roll of one
// lane and re-tempo of a loop. Stateless apart from its reference to the
// library; every operation is const and safe to call from several threads.

#include "generation/GenState.h"
#include "generation/Recipe.h"
#include "library/Manifest.h"

#include <juce_core/juce_core.h>

#include <cstdint>
#include <vector>

namespace zolt
{
/** The input of one generation. */
struct GenRequest
{
    juce::String genre;
    juce::String decade;
    int feel = 0;          // 0 or less: choose automatically
    int currentFeel = 0;   // feel of the loop playing now (kept unless the other is clearly better)
    double bpm = 120.0;
    std::uint32_t seed = 1;
    float coherence = 0.0f;
    std::vector<GenLane> keep;
    std::vector<int> avoid;
    int variant = 0;
    int maxLanes = 8;
};

class Generator
{
public:
    struct Cand
    {
        const StemGroup* group = nullptr;
        TempoMapping mapping;
        double distance = 0.0;
        float backbeat = 0.0f;
    };

    explicit Generator (const Manifest& manifest) noexcept : lib (manifest) {}

    const Manifest& manifest() const noexcept { return lib; }

    /** Candidate groups of the given roles, in library order. An empty genre or
        decade means any; onlySet >= 0 restricts to that set and ignores genre,
        decade and excludeSets; feelFilter >= 1 keeps only sets of that feel. */
    std::vector<Cand> candidates (const juce::String& genre, const juce::String& decade, const std::vector<Role>& roles,
                                  int targetFeel, double targetBpm, const std::vector<int>& excludeSets, int onlySet,
                                  const std::vector<int>& excludeGroups, int feelFilter) const;

    /** How well the mandatory slots of a recipe can be filled from sets of one feel; -1e9 when one cannot. */
    double stemFeelScore (const juce::String& genre, const juce::String& decade, const Recipe& recipe, int feelFilter,
                          int targetFeel, double targetBpm) const;

    /** Sum of (4 - tier) over the role's candidates of tier 3 or less. */
    int poolScore (const juce::String& genre, const juce::String& decade, Role role, int targetFeel, double targetBpm) const;

    /** Number of the role's candidates with tier <= maxTier. */
    int countCandidates (const juce::String& genre, const juce::String& decade, Role role, int targetFeel,
                         double targetBpm, int maxTier) const;

    /** The feel of a loop when the user has not fixed it. */
    int chooseAutoFeel (const juce::String& genre, const juce::String& decade, double targetBpm) const;

    /** A new loop for the request; deterministic in the library and the request. */
    GenState generate (const GenRequest& request) const;

    /** Lanes sorted by role (stable) and loopBars from the mappings, 1..8. */
    static void finalise (GenState& state);

    /** Replaces the group of one lane by another of its role. */
    GenState reroll (const GenState& state, int lane, std::uint32_t seed, const std::vector<int>& avoid) const;

    /** Maps a loop to a new tempo, switching feel when allowed and clearly better. */
    GenState retempo (const GenState& state, double tempo, bool allowSwitch) const;

private:
    const Manifest& lib;
};

namespace detail
{
/** Picks one candidate at random among the closest ones. Sorts (and with
    preferBackbeat filters or penalises) cands in place; writes mapping and draws
    once from random on success; returns null without drawing otherwise. */
const StemGroup* pickFrom (std::vector<Generator::Cand>& cands, juce::Random& random, TempoMapping& mapping,
                           bool allowFar, bool preferBackbeat);

/** juce::Random seeded with a 32-bit seed widened to 64 bits. */
inline juce::Random randomFor (std::uint32_t seed) { return juce::Random ((juce::int64) (std::uint64_t) seed); }
} // namespace detail
} // namespace zolt
