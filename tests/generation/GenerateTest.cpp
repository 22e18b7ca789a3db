// Generation of a loop: determinism, kept lanes, coherence, yields, limits.

#include "Fixture.h"
#include "generation/Generator.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

using namespace zolt;
using genfixture::G;
using genfixture::Lib;
using genfixture::S;

namespace
{
// Spreads loop indices into well-separated seeds; index 0 gives the multiplier itself, so no seed
// is zero.
std::uint32_t seedOf (int i) { return (std::uint32_t) (i + 1) * 2654435761u; }

// count sets of a genre, each holding one group of every listed role; group ids
// are set * 100 + role index in the list; tempos spread around 100 BPM.
std::vector<S> fullSets (const juce::String& genre, int count, std::initializer_list<const char*> roles, float density = 0.0f)
{
    // Example: set s = 1 has tempo 94 + 3 = 97 BPM and 3-bar groups, and its HAT (role index 3)
    // gets id 203; set s = 5 has tempo 94 + 15 % 13 = 96.
    std::vector<S> sets;
    for (int s = 0; s < count; ++s)
    {
        std::vector<G> groups;
        int r = 0;
        for (auto* role : roles)
            groups.push_back (G ((s + 1) * 100 + r++, role, 2.0 + (s % 3), 0.5f, 0.5f, density));
        sets.push_back (S (genre, 94 + (s * 3) % 13, 2, groups));
    }
    return sets;
}

// The list order fixes each role's index in the group ids: set s's kick is (s + 1) * 100, its
// snare (s + 1) * 100 + 1, and so on up to perc at + 5.
const std::initializer_list<const char*> kTrapRoles { "KICK", "SNARE", "OFFSNARE", "HAT", "OPENHAT", "PERC" };

// Returns the set index of a lane's group, or -2 when the library has no such group, so a missing
// group never compares equal to a real set.
int setOf (const Lib& lib, const GenLane& l)
{
    auto* g = lib.m.group (l.group);
    return g != nullptr ? g->setIndex : -2;
}

GenRequest request (const juce::String& genre, std::uint32_t seed)
{
    GenRequest r;
    r.genre = genre;
    r.seed = seed;
    r.bpm = 100.0;
    return r;
}

// Roles must be in non-decreasing enum order; lanes that share a role may appear in either order.
void expectSortedByRole (const GenState& s)
{
    for (size_t i = 1; i < s.lanes.size(); ++i)
        EXPECT_LE ((int) s.lanes[i - 1].role, (int) s.lanes[i].role);
}
} // namespace

TEST (Generate, SameRequestSameLoopAcrossRunsAndThreads)
{
    Lib lib (fullSets ("trap", 12, kTrapRoles));
    Generator gen (lib.m);
    auto req = request ("trap", 12345);
    req.coherence = 0.4f;
    // 101 is set 0's snare and 205 is set 1's perc; neither may show up in the loop.
    req.avoid = { 101, 205 };
    const auto first = gen.generate (req);
    ASSERT_GE (first.lanes.size(), 5u);
    EXPECT_EQ (gen.generate (req), first);

    // Four threads share one Generator and write only their own result slots; all must match the
    // single-threaded result, so generate may depend on nothing but its request and the library.
    std::vector<GenState> results (4);
    std::vector<std::thread> threads;
    for (auto& r : results)
        threads.emplace_back ([&] { r = gen.generate (req); });
    for (auto& t : threads)
        t.join();
    for (const auto& r : results)
        EXPECT_EQ (r, first);

    EXPECT_EQ (first.genre, "trap");
    EXPECT_EQ (first.seed, 12345u);
    EXPECT_FLOAT_EQ (first.coherence, 0.4f);
    EXPECT_EQ (first.hostBpm, 100.0);
    // The request never sets quantise, so the record carries 0.
    EXPECT_EQ (first.quantise, 0.0f);
    expectSortedByRole (first);
    for (const auto& l : first.lanes)
    {
        auto* g = lib.m.group (l.group);
        ASSERT_NE (g, nullptr);
        EXPECT_EQ (l.role, g->role);
        // Each lane's mapping must equal a fresh mapTempo of its group's set at the chosen feel
        // and 100 BPM.
        EXPECT_EQ (l.mapping, mapTempo (lib.m.sets[(size_t) g->setIndex], *g, first.feel, 100.0));
        EXPECT_EQ (l.sample, -1);
        EXPECT_FALSE (l.locked || l.muted);
        EXPECT_EQ (l.gain, 0.0f);
        EXPECT_NE (l.group, 101);
        EXPECT_NE (l.group, 205);
    }

    // Twenty seeds must give more than ten distinct lists of group ids.
    std::set<std::vector<int>> distinct;
    for (int i = 0; i < 20; ++i)
    {
        std::vector<int> ids;
        for (const auto& l : gen.generate (request ("trap", seedOf (i))).lanes)
            ids.push_back (l.group);
        distinct.insert (ids);
    }
    EXPECT_GT (distinct.size(), 10u) << "seeds vary the loop";
}

TEST (Generate, LockedKickAnchorsTheLoop)
{
    Lib lib (fullSets ("trap", 10, kTrapRoles));
    Generator gen (lib.m);
    GenLane kick;
    // Set index 4 gives kick id (4 + 1) * 100 = 500.
    kick.group = 500;   // set 4's kick
    kick.role = HAT;    // the library's role wins
    kick.sample = 2;
    kick.muted = true;
    kick.gain = 3.5f;
    const int kickSet = lib.m.group (500)->setIndex;

    // With coherence 0 no other lane may come from the kick's set, and with 1 every lane must. The
    // kept lane stays first, takes the library's role, comes back locked although it was passed
    // unlocked, and keeps its sample, mute and gain.
    for (float coherence : { 0.0f, 1.0f })
        for (int i = 0; i < 10; ++i)
        {
            auto req = request ("trap", seedOf (i));
            req.coherence = coherence;
            req.keep = { kick };
            const auto s = gen.generate (req);
            ASSERT_EQ (s.lanes.size(), 6u);
            const auto& l = s.lanes.front();
            EXPECT_EQ (l.group, 500);
            EXPECT_EQ (l.role, KICK);
            EXPECT_TRUE (l.locked);
            EXPECT_TRUE (l.muted);
            EXPECT_EQ (l.sample, 2);
            EXPECT_EQ (l.gain, 3.5f);
            EXPECT_EQ (l.mapping, mapTempo (lib.m.sets[(size_t) kickSet], *lib.m.group (500), s.feel, 100.0));
            for (size_t k = 1; k < s.lanes.size(); ++k)
            {
                EXPECT_NE (s.lanes[k].group, 500);
                if (coherence >= 1.0f)
                    EXPECT_EQ (setOf (lib, s.lanes[k]), kickSet);
                else
                    EXPECT_NE (setOf (lib, s.lanes[k]), kickSet);
            }
        }

    // A kept lane whose group has left the library is dropped.
    auto req = request ("trap", 99);
    // A kept lane whose group id is not in the library is dropped silently instead of failing the
    // generation.
    GenLane gone;
    gone.group = 123456;
    gone.locked = true;
    req.keep = { gone };
    for (const auto& l : gen.generate (req).lanes)
        EXPECT_NE (l.group, 123456);
}

TEST (Generate, LockedLaneWithoutSlotIsAppendedInRoleOrder)
{
    auto sets = fullSets ("trap", 6, kTrapRoles);
    // The extra set adds a tom and cymbals, roles outside the six trap roles, so a kept tom has no
    // recipe slot to fill.
    sets.push_back (S ("trap", 100, 2, { G (900, "TOM"), G (901, "CYMBALS") }));
    Lib lib (sets);
    Generator gen (lib.m);
    GenLane tom;
    tom.group = 900;
    auto req = request ("trap", 7);
    req.keep = { tom };
    const auto s = gen.generate (req);
    // Six recipe lanes plus the kept tom; TOM sorts after the trap roles, so after sorting it ends
    // up last.
    ASSERT_EQ (s.lanes.size(), 7u);
    expectSortedByRole (s);
    EXPECT_EQ (s.lanes.back().group, 900);
    EXPECT_EQ (s.lanes.back().role, TOM);
    EXPECT_TRUE (s.lanes.back().locked);

    // No room left: with maxLanes 6 the recipe fills every lane and the tom is dropped.
    req.maxLanes = 6;
    const auto full = gen.generate (req);
    EXPECT_EQ (full.lanes.size(), 6u);
    for (const auto& l : full.lanes)
        EXPECT_NE (l.group, 900);
}

TEST (Generate, CoherenceOneKeepsToTheAnchorSet)
{
    // Set 0 lacks OPENHAT and PERC; the others are complete.
    auto sets = fullSets ("trap", 6, kTrapRoles);
    // Erasing from index 4 removes OPENHAT and PERC, leaving set 0 with KICK, SNARE, OFFSNARE and
    // HAT.
    sets[0].groups.erase (sets[0].groups.begin() + 4, sets[0].groups.end());
    Lib lib (sets);
    Generator gen (lib.m);
    bool sawShortSet = false;
    for (int i = 0; i < 40; ++i)
    {
        auto req = request ("trap", seedOf (i));
        req.coherence = 1.0f;
        req.avoid = { 101, 201, 301, 401, 501, 601 };   // every snare: only the anchor set may ignore it
        const auto s = gen.generate (req);
        ASSERT_FALSE (s.lanes.empty());
        const int anchor = setOf (lib, s.lanes.front());
        for (const auto& l : s.lanes)
            EXPECT_EQ (setOf (lib, l), anchor);
        // Anchored on set 0, only its four roles can be filled; any other anchor fills all six.
        if (anchor == 0)
        {
            sawShortSet = true;
            EXPECT_EQ (s.lanes.size(), 4u);
        }
        else
            EXPECT_EQ (s.lanes.size(), 6u);
        // A snare appears in every loop although every snare id is on the avoid list, so the
        // anchor set's own snare is used despite it.
        EXPECT_TRUE (std::any_of (s.lanes.begin(), s.lanes.end(), [] (const GenLane& l) { return l.role == SNARE; }));
    }
    EXPECT_TRUE (sawShortSet);

    // At the default coherence 0, with ten complete sets, all six lanes come from six different
    // sets.
    Lib many (fullSets ("trap", 10, kTrapRoles));
    for (int i = 0; i < 10; ++i)
    {
        const auto s = Generator (many.m).generate (request ("trap", seedOf (i)));
        ASSERT_EQ (s.lanes.size(), 6u);
        std::set<int> used;
        for (const auto& l : s.lanes)
            EXPECT_TRUE (used.insert (setOf (many, l)).second) << "coherence 0 spreads the lanes over sets";
    }
}

TEST (Generate, OptionalSlotNeverReusesASetAndTomYields)
{
    // The only shakers sit in set 0; the optional shaker slot may not reuse a set.
    auto build = [] (float density) {
        std::vector<S> sets;
        sets.push_back (S ("afrobeats", 100, 2, { G (1, "KICK"), G (2, "SHAKER"), G (3, "SHAKER") }));
        for (int s = 1; s < 6; ++s)
            sets.push_back (S ("afrobeats", 100, 2,
                               { G (s * 10, "KICK"), G (s * 10 + 1, "SNARE", 4, 0, 0, density),
                                 G (s * 10 + 2, "PERC", 4, 0, 0, density), G (s * 10 + 3, "TOM") }));
        return sets;
    };
    {
        Lib lib (build (0.33f));
        Generator gen (lib.m);
        for (int i = 0; i < 30; ++i)
        {
            const auto s = gen.generate (request ("afrobeats", seedOf (i)));
            for (const auto& l : s.lanes)
            {
                EXPECT_NE (l.role, TOM) << "a busy snare or perc makes the tom yield";
                if (l.role == SHAKER)
                {
                    EXPECT_NE (setOf (lib, s.lanes.front()), 0) << "a shaker never shares the kick's set";
                }
            }
        }
    }
    {
        Lib lib (build (0.32f));
        Generator gen (lib.m);
        int shakers = 0;
        const int runs = 200;
        for (int i = 0; i < runs; ++i)
        {
            const auto s = gen.generate (request ("afrobeats", seedOf (i)));
            EXPECT_TRUE (std::any_of (s.lanes.begin(), s.lanes.end(), [] (const GenLane& l) { return l.role == TOM; }));
            for (const auto& l : s.lanes)
            {
                if (l.role == SHAKER)
                {
                    ++shakers;
                    EXPECT_NE (setOf (lib, s.lanes.front()), 0);   // set 0 holds both shakers
                }
            }
        }
        // Shakers need the slot tried (about half) and the kick not from set 0.
        EXPECT_GT (shakers, runs / 5);
        // With 200 runs the shaker count must fall strictly between 40 and 140.
        EXPECT_LT (shakers, runs * 7 / 10);
    }
}

TEST (Generate, MaxLanesAndMissingFiles)
{
    Lib lib (fullSets ("trap", 8, kTrapRoles));
    Generator gen (lib.m);
    GenLane perc;
    perc.group = 305;
    auto req = request ("trap", 5);
    // Group 305 is set 2's perc; three lanes are filled by slots that come before perc, so the
    // kept perc has no room and is dropped, and the kick comes first.
    req.maxLanes = 3;
    req.keep = { perc };
    const auto s = gen.generate (req);
    ASSERT_EQ (s.lanes.size(), 3u);
    EXPECT_EQ (s.lanes[0].role, KICK);
    for (const auto& l : s.lanes)
        EXPECT_NE (l.group, 305);

    // With maxLanes 0 the loop is empty even though a lane was kept.
    req.maxLanes = 0;
    EXPECT_TRUE (gen.generate (req).lanes.empty());

    // Groups whose files went missing after loading are never picked.
    for (int set = 1; set <= 8; ++set)
        if (set != 3)
            lib.removeFile (set * 100);
    for (int i = 0; i < 10; ++i)
    {
        const auto g = gen.generate (request ("trap", seedOf (i)));
        ASSERT_FALSE (g.lanes.empty());
        EXPECT_EQ (g.lanes.front().group, 300);
    }
}

TEST (Generate, EmptyGenreAndFixedFeel)
{
    Lib lib (fullSets ("trap", 4, kTrapRoles));
    Generator gen (lib.m);
    // A genre with no sets gives an empty loop, and finalise still sets loopBars to 1.
    const auto none = gen.generate (request ("polka", 3));
    EXPECT_TRUE (none.lanes.empty());
    EXPECT_EQ (none.loopBars, 1);

    auto req = request ("trap", 3);
    req.feel = 4;
    EXPECT_EQ (gen.generate (req).feel, 4);
}

TEST (Finalise, SortsAndSetsLoopBars)
{
    struct Case
    {
        std::vector<double> bars;
        int loopBars;
    };
    // The traced cases fit the longest finite lane length rounded up and held to 1..8: 2.5 gives
    // 3, 9 and infinity give 8, 0.25, -3 and no lanes give 1, and the NaN lane is passed over so
    // 2.0 wins.
    const Case cases[] = {
        { { 2.5, 1.0 }, 3 },
        { { 9.0 }, 8 },
        { { 1.0, 1.0 }, 1 },
        { { 0.25 }, 1 },
        { {}, 1 },
        { { 4.0, 8.0 }, 8 },
        { { std::numeric_limits<double>::infinity() }, 8 },
        { { std::nan (""), 2.0 }, 2 },
        { { -3.0 }, 1 },
    };
    for (const auto& c : cases)
    {
        GenState s;
        Role role = PERC;
        // The first lane is PERC and the rest KICK, so finalise must reorder them for the sort
        // check to pass.
        for (double b : c.bars)
        {
            GenLane l;
            l.role = role;
            l.mapping.bars = b;
            s.lanes.push_back (l);
            role = KICK;
        }
        Generator::finalise (s);
        EXPECT_EQ (s.loopBars, c.loopBars);
        expectSortedByRole (s);
    }

    // Roles alternate HAT, KICK, HAT, KICK over groups 0 to 3; after finalise the kicks 1 and 3
    // come before the hats 0 and 2, each pair in its original order, so the sort is stable.
    GenState s;
    for (int i = 0; i < 4; ++i)
    {
        GenLane l;
        l.role = i % 2 ? KICK : HAT;
        l.group = i;
        s.lanes.push_back (l);
    }
    Generator::finalise (s);
    EXPECT_EQ (s.lanes[0].group, 1);
    EXPECT_EQ (s.lanes[1].group, 3);
    EXPECT_EQ (s.lanes[2].group, 0);
    EXPECT_EQ (s.lanes[3].group, 2);
}

TEST (Generate, RandomDrawsInTheirOrder)
{
    // midtempo with only kicks and hats: recipe KICK · HAT; three sets, all at the target tempo.
    Lib lib ({ S ("midtempo", 100, 2, { G (1, "KICK"), G (2, "HAT") }), S ("midtempo", 100, 2, { G (3, "KICK"), G (4, "HAT") }),
               S ("midtempo", 100, 2, { G (5, "KICK"), G (6, "HAT") }) });
    Generator gen (lib.m);
    int anchoredRuns = 0;
    for (int i = 0; i < 40; ++i)
    {
        auto req = request ("midtempo", seedOf (i));
        req.coherence = 0.5f;
        const auto s = gen.generate (req);

        // The same draws by hand: per slot nextFloat (chance), nextFloat (anchor), nextInt (pool).
        auto r = detail::randomFor (req.seed);
        r.nextFloat();
        r.nextFloat();
        const int kickSet = r.nextInt (3);
        r.nextFloat();
        const bool anchored = 0.5f > r.nextFloat();
        int hatSet = kickSet;
        if (anchored)
            r.nextInt (1);
        else
        {
            std::vector<int> others;
            for (int k = 0; k < 3; ++k)
                if (k != kickSet)
                    others.push_back (k);
            hatSet = others[(size_t) r.nextInt (2)];
        }
        anchoredRuns += anchored ? 1 : 0;

        ASSERT_EQ (s.lanes.size(), 2u);
        // Set k's kick has id 2k + 1 and its hat 2k + 2, so the ids show which set each draw
        // picked.
        EXPECT_EQ (s.lanes[0].group, kickSet * 2 + 1);
        EXPECT_EQ (s.lanes[1].group, hatSet * 2 + 2);
    }
    // About half of the 40 runs should come out anchored at coherence 0.5; the bounds only rule
    // out a draw that is stuck one way.
    EXPECT_GT (anchoredRuns, 5);
    EXPECT_LT (anchoredRuns, 35);
}
