// Re-roll of one lane and re-tempo of a loop.

#include "Fixture.h"
#include "generation/Generator.h"

#include <gtest/gtest.h>

#include <set>

using namespace zolt;
using genfixture::G;
using genfixture::Lib;
using genfixture::S;

namespace
{
// Turns a loop index into a distinct seed; the product wraps in 32-bit unsigned arithmetic.
std::uint32_t seedOf (int i) { return (std::uint32_t) (i + 1) * 2654435761u; }

// Each set s holds six groups with ids s*10+1 to s*10+6 and two hats (s*10+3 and s*10+4). Tempos
// cycle through 96 to 102 by s % 7.
std::vector<S> rnbSets (int count)
{
    std::vector<S> sets;
    for (int s = 0; s < count; ++s)
        sets.push_back (S ("rnb", 96 + s % 7, 2,
                           { G (s * 10 + 1, "KICK"), G (s * 10 + 2, "SNARE"), G (s * 10 + 3, "HAT"), G (s * 10 + 4, "HAT"),
                             G (s * 10 + 5, "OPENHAT"), G (s * 10 + 6, "PERC") }));
    return sets;
}

// A lane with only its group and role set; every other field keeps the GenLane default.
GenLane laneOf (int group, Role role)
{
    GenLane l;
    l.group = group;
    l.role = role;
    return l;
}
} // namespace

TEST (Reroll, ChangesOnlyTheLaneAndAvoidsTheOtherSets)
{
    Lib lib (rnbSets (8));
    Generator gen (lib.m);
    GenRequest req;
    req.genre = "rnb";
    req.bpm = 100.0;
    req.seed = 4242;
    auto state = gen.generate (req);
    // The rnb recipe gives five slots and lane 2 is the hat. The user settings set below must come
    // through the re-roll untouched.
    ASSERT_EQ (state.lanes.size(), 5u);
    state.lanes[2].locked = true;
    state.lanes[2].muted = true;
    state.lanes[2].gain = -4.0f;
    state.lanes[2].sample = 1;

    // Sets already used by the other lanes; the re-rolled hat must come from none of them.
    std::set<int> otherSets;
    for (int i : { 0, 1, 3, 4 })
        otherSets.insert (lib.m.group (state.lanes[(size_t) i].group)->setIndex);

    std::set<int> chosen;
    for (int i = 0; i < 20; ++i)
    {
        const auto seed = seedOf (i);
        const auto r = gen.reroll (state, 2, seed, {});
        EXPECT_EQ (r, gen.reroll (state, 2, seed, {})) << "same seed, same result";
        EXPECT_EQ (r.seed, seed);
        ASSERT_EQ (r.lanes.size(), 5u);
        for (int k : { 0, 1, 3, 4 })
            EXPECT_EQ (r.lanes[(size_t) k], state.lanes[(size_t) k]);
        const auto& l = r.lanes[2];
        auto* g = lib.m.group (l.group);
        ASSERT_NE (g, nullptr);
        EXPECT_EQ (g->role, HAT);
        EXPECT_EQ (l.role, HAT);
        EXPECT_TRUE (l.locked && l.muted);
        EXPECT_EQ (l.gain, -4.0f);
        EXPECT_EQ (l.sample, 1);
        // The new group differs from every group the state already used, the lane's own old group
        // included.
        for (const auto& old : state.lanes)
            EXPECT_NE (l.group, old.group);
        EXPECT_EQ (otherSets.count (g->setIndex), 0u);
        // The mapping is recomputed from the new group's own set at the state's feel and the
        // request's 100 BPM.
        EXPECT_EQ (l.mapping, mapTempo (lib.m.sets[(size_t) g->setIndex], *g, state.feel, 100.0));
        EXPECT_EQ (r.genre, state.genre);
        EXPECT_EQ (r.loopBars, state.loopBars);
        chosen.insert (l.group);
    }
    EXPECT_GT (chosen.size(), 1u) << "different seeds vary the pick";

    // The avoid list is honoured while anything else is left.
    std::vector<int> avoid;
    // Every hat except set 7's is avoided. The check runs only when no other lane uses set 7;
    // otherwise that set would be excluded too and no candidate would be left.
    for (int s = 0; s < 8; ++s)
        if (s != 7)
            avoid.insert (avoid.end(), { s * 10 + 3, s * 10 + 4 });
    if (otherSets.count (7) == 0)
        for (int i = 0; i < 5; ++i)
        {
            const auto r = gen.reroll (state, 2, seedOf (i), avoid);
            EXPECT_EQ (lib.m.group (r.lanes[2].group)->setIndex, 7);
        }
}

TEST (Reroll, EdgeCases)
{
    Lib lib ({ S ("rnb", 100, 2, { G (1, "KICK"), G (2, "HAT") }), S ("rnb", 100, 2, { G (3, "KICK") }) });
    Generator gen (lib.m);
    GenState state;
    state.genre = "rnb";
    state.seed = 5;
    // A loop length of 7 lets the test see that any real re-roll recomputes it, to 4 here.
    state.loopBars = 7;   // not yet finalised
    state.lanes = { laneOf (1, KICK), laneOf (2, HAT) };

    // Lane indexes below zero or at or past the lane count give back the state unchanged, seed
    // included.
    for (int lane : { -1, 2, 100 })
        EXPECT_EQ (gen.reroll (state, lane, 99, {}), state) << "out of range: unchanged";

    // The only hat: the lane keeps its group, the seed changes, the record is finalised.
    auto r = gen.reroll (state, 1, 99, {});
    EXPECT_EQ (r.lanes[1].group, 2);
    EXPECT_EQ (r.seed, 99u);
    EXPECT_EQ (r.loopBars, 4);

    // Other kicks are used even from a set another lane uses (kick 3 is in set 1, no other lane there).
    r = gen.reroll (state, 0, 99, {});
    EXPECT_EQ (r.lanes[0].group, 3);

    // A lane whose group left the library still re-rolls by its recorded role.
    state.lanes[0].group = 999;
    r = gen.reroll (state, 0, 99, {});
    EXPECT_TRUE (r.lanes[0].group == 1 || r.lanes[0].group == 3);
}

TEST (Reroll, OnlyTheFirstBackbeatLanePrefersStrongParts)
{
    // Trap, backbeat-led: five strong and five weak snares and claps, all at the target tempo.
    std::vector<S> sets;
    sets.push_back (S ("trap", 100, 2, { G (1, "KICK") }));
    for (int s = 0; s < 10; ++s)
    {
        // Sets 0 to 4 score 0.9 in both backbeat scores and sets 5 to 9 score 0, so strong snares
        // have ids 100 to 104 and weak claps have ids 205 to 209.
        const float bb = s < 5 ? 0.9f : 0.0f;
        sets.push_back (S ("trap", 100, 2, { G (100 + s, "SNARE", 4, bb, bb), G (200 + s, "CLAP", 4, bb, bb) }));
    }
    Lib lib (sets);
    Generator gen (lib.m);
    ASSERT_TRUE (recipeFor ("trap", lib.m, 0)[1].backbeat);

    GenState state;
    state.genre = "trap";
    state.hostBpm = 100.0;
    state.lanes = { laneOf (1, KICK), laneOf (100, SNARE), laneOf (200, CLAP) };

    int weakClaps = 0;
    for (int i = 0; i < 40; ++i)
    {
        const auto snare = gen.reroll (state, 1, seedOf (i), {});
        // Lane 1 sits in the flagged recipe slot, so across all 40 seeds it draws only from the
        // strong snares.
        EXPECT_LT (snare.lanes[1].group, 105) << "a strong snare";
        const auto clap = gen.reroll (state, 2, seedOf (i), {});
        if (clap.lanes[2].group >= 205)
            ++weakClaps;
    }
    EXPECT_GT (weakClaps, 0) << "the second backbeat lane has no preference";
}

TEST (Retempo, SwitchesFeelWhenClearlyBetter)
{
    // One set at 70 BPM, feel 2, with a 2-bar kick and a 1-bar hat; lane 2 names a group that is
    // not in the library.
    Lib lib ({ S ("g", 70, 2, { G (1, "KICK", 2.0), G (2, "HAT", 1.0) }) });
    Generator gen (lib.m);
    GenState state;
    state.genre = "g";
    state.seed = 17;
    state.hostBpm = 70.0;
    state.lanes = { laneOf (1, KICK), laneOf (2, HAT), laneOf (777, PERC) };
    state.lanes[1].muted = true;
    state.lanes[2].mapping.bars = 3.0;   // a lane whose group is gone keeps its mapping

    // Doubling 70 to 140 with switching allowed moves to feel 4. Both lanes then play at a feel
    // ratio of 2 with no stretch, and the 2-bar kick maps to 4 bars.
    const auto switched = gen.retempo (state, 140.0, true);
    EXPECT_EQ (switched.feel, 4);
    EXPECT_EQ (switched.hostBpm, 140.0);
    EXPECT_EQ (switched.seed, 17u);
    for (int i : { 0, 1 })
    {
        EXPECT_DOUBLE_EQ (switched.lanes[(size_t) i].mapping.feelRatio, 2.0);
        EXPECT_DOUBLE_EQ (switched.lanes[(size_t) i].mapping.stretch, 1.0);
    }
    EXPECT_EQ (switched.lanes[0].mapping.bars, 4.0);
    EXPECT_EQ (switched.lanes[2].mapping, state.lanes[2].mapping);
    EXPECT_EQ (switched.loopBars, 4);
    EXPECT_TRUE (switched.lanes[1].muted);

    // Held at feel 2, the same move stretches by 70/140 = 0.5. The loop length follows the new
    // mappings: 4 after the switch, 3 when held.
    const auto held = gen.retempo (state, 140.0, false);
    EXPECT_EQ (held.feel, 2);
    EXPECT_DOUBLE_EQ (held.lanes[0].mapping.stretch, 0.5);
    EXPECT_EQ (held.lanes[0].mapping.tier, 4);
    EXPECT_EQ (held.loopBars, 3);

    // Small moves never switch (avg(2) = ln 80/70 is not beyond avg(4) + ln 1.1).
    EXPECT_EQ (gen.retempo (state, 80.0, true).feel, 2);

    // A host tempo of 0 leaves the feel and applies no stretch.
    const auto still = gen.retempo (state, 0.0, true);
    EXPECT_EQ (still.feel, 2);
    for (int i : { 0, 1 })
        EXPECT_EQ (still.lanes[(size_t) i].mapping.stretch, 1.0);

    GenState empty;
    empty.feel = 4;
    empty.loopBars = 6;
    // A state with no lanes keeps its feel, takes the new tempo and falls back to a 1-bar loop.
    const auto e = gen.retempo (empty, 90.0, true);
    EXPECT_EQ (e.feel, 4);
    EXPECT_EQ (e.hostBpm, 90.0);
    EXPECT_EQ (e.loopBars, 1);

    // A feel outside 2 and 4 is never switched.
    state.feel = 3;
    EXPECT_EQ (gen.retempo (state, 140.0, true).feel, 3);
}

TEST (Retempo, AgreesWithGenerate)
{
    Lib lib (rnbSets (6));
    Generator gen (lib.m);
    GenRequest req;
    req.genre = "rnb";
    req.bpm = 100.0;
    req.seed = 31;
    const auto a = gen.generate (req);
    // Re-tempo to the same tempo changes nothing; to another tempo, mappings equal a fresh mapping.
    EXPECT_EQ (gen.retempo (a, 100.0, false), a);
    const auto moved = gen.retempo (a, 93.0, false);
    for (const auto& l : moved.lanes)
    {
        auto* g = lib.m.group (l.group);
        EXPECT_EQ (l.mapping, mapTempo (lib.m.sets[(size_t) g->setIndex], *g, a.feel, 93.0));
    }
}
