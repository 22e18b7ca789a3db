// Tempo mapping, candidate listing, pool scores and the random pick.

#include "Fixture.h"
#include "generation/Generator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>

using namespace zolt;
using genfixture::G;
using genfixture::Lib;
using genfixture::S;

TEST (TempoMapping, TiersAndMappings)
{
    struct Case
    {
        int setBpm, setFeel, targetFeel;
        double target, groupBars;
        double feelRatio, stretch, bars;
        int tier;
    };
    // The cases fit feelRatio = target feel / set feel, stretch = set BPM × feelRatio / target BPM
    // and bars = group bars × feelRatio; e.g. 90 BPM at feel 2 → 100 gives stretch 0.9 and |ln
    // 0.9| = 0.10536, tier 2. A zero target or set tempo leaves stretch 1 at tier 0.
    const Case cases[] = {
        { 70, 2, 4, 140.0, 2.0, 2.0, 1.0, 4.0, 0 },          // feel 2 at 70 → feel 4 at 140
        { 140, 4, 2, 70.0, 4.0, 0.5, 1.0, 2.0, 0 },          // feel 4 at 140 → feel 2 at 70
        { 90, 2, 2, 100.0, 4.0, 1.0, 0.9, 4.0, 2 },          // d = 0.10536
        { 96, 2, 2, 100.0, 4.0, 1.0, 0.96, 4.0, 1 },         // d = 0.04082
        { 100, 2, 2, 100.5, 4.0, 1.0, 100.0 / 100.5, 4.0, 0 },
        { 120, 2, 2, 0.0, 4.0, 1.0, 1.0, 4.0, 0 },           // no target tempo
        { 0, 2, 2, 120.0, 4.0, 1.0, 1.0, 4.0, 0 },           // set without tempo
        { 100, 1, 0, 100.0, 4.0, 1.0, 1.0, 4.0, 0 },         // feels below 2 count as 1
        { 200, 2, 2, 100.0, 1.0, 1.0, 2.0, 1.0, 4 },
    };
    for (const auto& c : cases)
    {
        StemSet s;
        s.bpm = c.setBpm;
        s.feel = c.setFeel;
        StemGroup g;
        g.bars = c.groupBars;
        const auto m = mapTempo (s, g, c.targetFeel, c.target);
        SCOPED_TRACE (juce::String (c.setBpm) + " -> " + juce::String (c.target));
        EXPECT_DOUBLE_EQ (m.feelRatio, c.feelRatio);
        EXPECT_NEAR (m.stretch, c.stretch, 1e-12);
        EXPECT_DOUBLE_EQ (m.bars, c.bars);
        EXPECT_EQ (m.tier, c.tier);
    }
}

TEST (TempoMapping, TierBoundariesAreInclusiveUpward)
{
    // The boundaries belong to the higher tier at 0.0101 and to the lower one at the logarithms.
    EXPECT_EQ (stretchTier (std::exp (kTier0Limit + 1e-12)), 1);
    EXPECT_EQ (stretchTier (std::exp (-kTier0Limit - 1e-12)), 1);
    EXPECT_EQ (stretchTier (std::exp (kTier0Limit - 1e-12)), 0);
    // The constant must equal std::log (1.08) exactly, so that a stretch of exactly 1.08 lands on
    // the boundary and stays in tier 1.
    ASSERT_EQ (std::log (1.08), kLn108);
    EXPECT_EQ (stretchTier (1.08), 1);
    EXPECT_EQ (stretchTier (1.0801), 2);
    EXPECT_EQ (stretchTier (1.15), 2);
    EXPECT_EQ (stretchTier (1.25), 3);
    EXPECT_EQ (stretchTier (1.2501), 4);
    // A NaN stretch falls into the farthest tier, 4.
    EXPECT_EQ (stretchTier (std::nan ("")), 4);
}

namespace
{
// Candidates with given distances; ids ascend with the index unless given.
struct Pool
{
    std::vector<StemGroup> groups;
    std::vector<Generator::Cand> cands;

    Pool (const std::vector<double>& distances, const std::vector<float>& backbeats = {}, std::vector<int> ids = {})
    {
        // groups is sized once before any address is taken; cands store pointers into it, so it
        // must not grow afterwards, and a copied Pool's cands still point into the original's
        // groups.
        groups.resize (distances.size());
        for (size_t i = 0; i < distances.size(); ++i)
        {
            groups[i].id = ids.empty() ? (int) i + 1 : ids[i];
            Generator::Cand c;
            c.group = &groups[i];
            c.distance = distances[i];
            // stretch = exp (distance), so distance acts as the log of the stretch; tier holds the
            // index only as a marker that tells the mappings apart.
            c.mapping.stretch = std::exp (distances[i]);
            c.mapping.tier = (int) i;
            c.backbeat = backbeats.empty() ? 0.0f : backbeats[i];
            cands.push_back (c);
        }
    }
};

// The ids a pick can return, found by checking every seed against a copy of
// the generator drawing over the expected pool.
std::set<int> pickedIds (const Pool& pool, bool allowFar, bool preferBackbeat, size_t expectedPool)
{
    std::set<int> ids;
    for (juce::int64 s = 1; s <= 200; ++s)
    {
        const auto seed = s * 2654435761LL;
        // pickFrom sorts, rescores and trims the vector it is given, so each seed works on a fresh
        // copy of the candidates.
        auto cands = pool.cands;
        juce::Random random (seed), copy (seed);
        TempoMapping mapping;
        auto* g = detail::pickFrom (cands, random, mapping, allowFar, preferBackbeat);
        // A null pick returns an empty set, which then fails the pool-size check for every case
        // that expects a pool.
        if (g == nullptr)
            return {};
        // The pick must be the element at a single uniform draw over the expected pool size, taken
        // from the reordered cands.
        const int idx = copy.nextInt ((int) expectedPool);
        EXPECT_EQ (g, cands[(size_t) idx].group) << "seed " << seed;
        EXPECT_EQ (mapping, cands[(size_t) idx].mapping);
        EXPECT_EQ (random.nextInt (1000), copy.nextInt (1000)) << "exactly one draw per pick";
        ids.insert (g->id);
    }
    return ids;
}
} // namespace

TEST (PickFrom, PoolSizes)
{
    struct Case
    {
        const char* name;
        std::vector<double> distances;
        bool allowFar;
        size_t pool;
    };
    const Case cases[] = {
        { "near window of 3 filled to 4 by a candidate within ln 1.25", { 0.01, 0.02, 0.03, 0.2, 0.3 }, false, 4 },
        { "ten near candidates are all kept", { 0, 0.01, 0.02, 0.03, 0.04, 0.05, 0.06, 0.07, 0.075, 0.0769 }, false, 10 },
        { "far best: near window only", { 0.3, 0.35, 0.5 }, true, 2 },
        { "far best: far window fills", { 0.3, 0.43, 0.5 }, true, 2 },
        { "single candidate", { 0.5 }, true, 1 },
        { "extension stops at ln 1.25", { 0.0, 0.2, 0.25, 0.26 }, false, 2 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        Pool pool (c.distances);
        const auto ids = pickedIds (pool, c.allowFar, false, c.pool);
        EXPECT_EQ (ids.size(), c.pool);
    }
}

TEST (PickFrom, FarBestNeedsAllowFar)
{
    Pool pool ({ 0.3, 0.35 });
    juce::Random random (7), copy (7);
    TempoMapping mapping;
    mapping.bars = 123.0;
    // With allowFar false and every candidate at 0.3 or more, pickFrom returns null, leaves the
    // mapping as it was and draws nothing.
    EXPECT_EQ (detail::pickFrom (pool.cands, random, mapping, false, false), nullptr);
    EXPECT_EQ (mapping.bars, 123.0) << "mapping untouched";
    EXPECT_EQ (random.nextInt (1000), copy.nextInt (1000)) << "no draw";

    std::vector<Generator::Cand> none;
    // An empty list gives null even when far picks are allowed.
    EXPECT_EQ (detail::pickFrom (none, random, mapping, true, false), nullptr);
}

TEST (PickFrom, BackbeatPreference)
{
    // 7 strong candidates: the weak one is penalised by (1 - 0.2) × ln 1.15 and kept.
    {
        std::vector<float> bb (8, 0.9f);
        bb[0] = 0.2f;
        Pool pool (std::vector<double> (8, 0.0), bb);
        juce::Random random (1);
        TempoMapping m;
        ASSERT_NE (detail::pickFrom (pool.cands, random, m, true, true), nullptr);
        ASSERT_EQ (pool.cands.size(), 8u);
        // Every candidate's distance grows by (1 − backbeat) × ln 1.15, so the 0.9 candidates move
        // to 0.1 × ln 1.15 and the weak one, at 0.8 × ln 1.15, sorts last but is kept while only
        // seven are strong.
        EXPECT_NEAR (pool.cands.back().distance, 0.8 * kLn115, 1e-6);
        EXPECT_EQ (pool.cands.back().group->id, 1);
        EXPECT_NEAR (pool.cands.front().distance, 0.1 * kLn115, 1e-6);
    }
    // 8 strong candidates: every other candidate is removed.
    {
        std::vector<float> bb (9, 0.9f);
        bb[8] = 0.1f;
        Pool pool (std::vector<double> (9, 0.0), bb);
        juce::Random random (1);
        TempoMapping m;
        ASSERT_NE (detail::pickFrom (pool.cands, random, m, true, true), nullptr);
        // With eight strong candidates the weak one is removed, and every remaining candidate has
        // a backbeat of at least 0.45.
        EXPECT_EQ (pool.cands.size(), 8u);
        for (const auto& c : pool.cands)
            EXPECT_GE (c.backbeat, 0.45f);
    }
    {
        // Strong but far candidates do not count as strong.
        std::vector<float> bb (9, 0.9f);
        std::vector<double> d (9, 0.3);
        d[0] = 0.0;
        Pool pool (d, bb);
        juce::Random random (1);
        TempoMapping m;
        ASSERT_NE (detail::pickFrom (pool.cands, random, m, true, true), nullptr);
        // Only the candidate at distance 0 is near, so the eight strong ones at 0.3 do not trigger
        // removal and all nine stay.
        EXPECT_EQ (pool.cands.size(), 9u);
    }
}

TEST (PickFrom, EqualDistancesOrderByGroupId)
{
    Pool a ({ 0.5, 0.5, 0.5 }, {}, { 30, 10, 20 });
    Pool b ({ 0.5, 0.5, 0.5 }, {}, { 20, 30, 10 });
    for (juce::int64 s = 1; s < 20; ++s)
    {
        const auto seed = s * 2654435761LL;
        juce::Random ra (seed), rb (seed);
        TempoMapping m;
        auto* ga = detail::pickFrom (a.cands, ra, m, true, false);
        auto* gb = detail::pickFrom (b.cands, rb, m, true, false);
        ASSERT_NE (ga, nullptr);
        ASSERT_NE (gb, nullptr);
        // Equal distances are ordered by ascending group id, so the same seed picks the same group
        // whatever the input order.
        EXPECT_EQ (ga->id, gb->id);
    }
    EXPECT_EQ (a.cands[0].group->id, 10);
    EXPECT_EQ (a.cands[1].group->id, 20);
    EXPECT_EQ (a.cands[2].group->id, 30);
}

TEST (Candidates, FiltersAndOnlySet)
{
    Lib lib ({
        { "trap", 100, 2, { { 1, "KICK" }, { 2, "SNARE" } }, "90s" },
        { "trap", 100, 4, { { 3, "KICK" } }, "00s" },
        { "house", 120, 2, { { 4, "KICK" }, { 5, "KICK" } }, "90s" },
    });
    Generator gen (lib.m);
    auto ids = [] (const std::vector<Generator::Cand>& cs) {
        std::vector<int> out;
        for (const auto& c : cs)
            out.push_back (c.group->id);
        return out;
    };
    using V = std::vector<int>;
    // Arguments as used here: genre, decade, roles, target feel, target BPM, excluded sets,
    // only-set index (-1 for none), excluded groups, and a set feel that, when non-zero, keeps
    // only sets of that feel. An empty genre matches every genre, and a far feel-4 kick is still
    // listed.
    EXPECT_EQ (ids (gen.candidates ("trap", "", { KICK }, 2, 100, {}, -1, {}, 0)), (V { 1, 3 }));
    EXPECT_EQ (ids (gen.candidates ("", "", { KICK }, 2, 100, {}, -1, {}, 0)), (V { 1, 3, 4, 5 }));
    EXPECT_EQ (ids (gen.candidates ("trap", "90s", { KICK, SNARE }, 2, 100, {}, -1, {}, 0)), (V { 1, 2 }));
    EXPECT_EQ (ids (gen.candidates ("trap", "", { KICK }, 2, 100, { 0 }, -1, {}, 0)), (V { 3 }));
    EXPECT_EQ (ids (gen.candidates ("trap", "", { KICK }, 2, 100, {}, -1, { 1 }, 0)), (V { 3 }));
    EXPECT_EQ (ids (gen.candidates ("trap", "", { KICK }, 2, 100, {}, -1, {}, 4)), (V { 3 }));
    EXPECT_TRUE (gen.candidates ("trap", "", {}, 2, 100, {}, -1, {}, 0).empty());
    // Only set 2 ignores genre, decade and excluded sets but not the feel filter or excluded groups.
    EXPECT_EQ (ids (gen.candidates ("trap", "00s", { KICK }, 2, 100, { 2 }, 2, { 4 }, 0)), (V { 5 }));
    EXPECT_TRUE (gen.candidates ("trap", "", { KICK }, 2, 100, {}, 2, {}, 4).empty());

    const auto c = gen.candidates ("house", "", { KICK }, 2, 100, {}, -1, {}, 0);
    ASSERT_EQ (c.size(), 2u);
    // A 120 BPM house set mapped to 100 BPM has stretch 1.2, so its distance is ln 1.2 and its
    // tier 3.
    EXPECT_NEAR (c[0].distance, std::log (1.2), 1e-12);
    EXPECT_EQ (c[0].mapping.tier, 3);
}

TEST (Candidates, BackbeatScoreFollowsTheSetFeel)
{
    Lib lib ({
        { "trap", 100, 2, { { 1, "SNARE", 4, 0.1f, 0.9f } } },
        { "trap", 100, 4, { { 2, "SNARE", 4, 0.1f, 0.9f } } },
    });
    Generator gen (lib.m);
    const auto c = gen.candidates ("trap", "", { SNARE }, 2, 100, {}, -1, {}, 0);
    ASSERT_EQ (c.size(), 2u);
    // Both snares are asked for at target feel 2, but the feel-2 set yields the group's first
    // value, 0.1, and the feel-4 set the second, 0.9.
    EXPECT_FLOAT_EQ (c[0].backbeat, 0.1f);
    EXPECT_FLOAT_EQ (c[1].backbeat, 0.9f);
}

namespace
{
// Kick sets whose pool score at target tempo 100 is `score` for `feel` and 0 for the other feel.
std::vector<S> kicksScoring (int score, int feel, int& nextId)
{
    // Feel-2 sets at these tempos score 4..1 at target feel 2 and 0 at 4; halved tempos the reverse.
    const int bpmForPoints[5] = { 0, 85, 90, 96, 100 };
    std::vector<S> sets;
    // Splits the score into sets worth at most four points each; e.g. 17 at feel 2 gives four sets
    // at 100 BPM and one at 85. The points match 4 − tier: 100 → 4, 96 → 3, 90 → 2, 85 → 1.
    while (score > 0)
    {
        const int pts = std::min (score, 4);
        const int bpm = bpmForPoints[pts];
        sets.push_back (S ("g", feel == 2 ? bpm : 0, 2, { G (nextId++, "KICK") }));
        if (feel == 4)
            sets.back().bpm = pts == 4 ? 50 : pts == 3 ? 48 : pts == 2 ? 45 : 43;
        score -= pts;
    }
    return sets;
}

std::vector<S> feelLibrary (int score2, int score4)
{
    // One id counter runs across both halves, so no two kicks share an id.
    int id = 1;
    auto a = kicksScoring (score2, 2, id);
    auto b = kicksScoring (score4, 4, id);
    a.insert (a.end(), b.begin(), b.end());
    return a;
}
} // namespace

TEST (Candidates, PoolScoreAndCount)
{
    Lib lib ({
        { "g", 100, 2, { { 1, "KICK" } } },
        { "g", 100, 2, { { 2, "KICK" } } },
        { "g", 100, 2, { { 3, "KICK" } } },
        { "g", 90, 2, { { 4, "KICK" } } },
        { "g", 60, 2, { { 5, "KICK" } } },
    });
    Generator gen (lib.m);
    // Per set 4 − tier: the three 100 BPM sets give 4 each, 90 BPM (tier 2) gives 2 and 60 BPM
    // (tier 4) gives 0, so 14.
    EXPECT_EQ (gen.poolScore ("g", "", KICK, 2, 100), 14);
    // The last argument counts candidates up to that tier: 3 at tier 0, 4 up to tier 2, 5 up to
    // tier 4.
    EXPECT_EQ (gen.countCandidates ("g", "", KICK, 2, 100, 0), 3);
    EXPECT_EQ (gen.countCandidates ("g", "", KICK, 2, 100, 2), 4);
    EXPECT_EQ (gen.countCandidates ("g", "", KICK, 2, 100, 4), 5);
    EXPECT_EQ (gen.poolScore ("none", "", KICK, 2, 100), 0);

    for (auto [s2, s4] : { std::pair { 10, 17 }, { 10, 18 }, { 16, 20 }, { 10, 20 } })
    {
        Lib l (feelLibrary (s2, s4));
        Generator g (l.m);
        EXPECT_EQ (g.poolScore ("g", "", KICK, 2, 100), s2);
        EXPECT_EQ (g.poolScore ("g", "", KICK, 4, 100), s4);
    }
}

TEST (Candidates, StemFeelScore)
{
    Lib lib ({
        { "g", 100, 2, { { 1, "KICK" }, { 2, "SNARE" } } },
        { "g", 90, 4, { { 3, "KICK" } } },
    });
    Generator gen (lib.m);
    SlotSpec hat;
    hat.roles = { HAT };
    hat.chance = 0.5f;
    SlotSpec kick;
    kick.roles = { KICK };
    SlotSpec snare;
    snare.roles = { SNARE, CLAP };
    Recipe r { kick, snare, hat };
    // The kick and snare at distance 0 give 1 each, and the hat slot, at chance 0.5 with no hats
    // in the library, leaves the sum at 2. The values fit 1 / (distance + 1) per filled slot.
    EXPECT_NEAR (gen.stemFeelScore ("g", "", r, 2, 2, 100), 2.0, 1e-12);
    // A feel with no snare for a slot that has no chance set sends the score to a large negative
    // value.
    EXPECT_LE (gen.stemFeelScore ("g", "", r, 4, 2, 100), -1e8) << "no feel-4 snare";
    EXPECT_NEAR (gen.stemFeelScore ("g", "", { kick }, 4, 4, 100), 1.0 / (std::log (100.0 / 90.0) + 1.0), 1e-12);
    EXPECT_EQ (gen.stemFeelScore ("g", "", {}, 2, 2, 100), 0.0);
    // A default slot with no roles has nothing to fill it and scores as missing; an empty recipe
    // scores 0.
    EXPECT_LE (gen.stemFeelScore ("g", "", { SlotSpec {} }, 2, 2, 100), -1e8);
}

TEST (ChooseAutoFeel, OtherFeelMustClearlyWin)
{
    struct Case
    {
        int s2, s4, feelDefault, expected;
    };
    const Case cases[] = {
        { 10, 17, 2, 2 },   // 17 is not above 10 + 5 + 2
        { 10, 18, 2, 4 },
        { 16, 20, 2, 2 },
        { 10, 20, 2, 4 },
        { 20, 10, 4, 2 },   // default 4: pd 10, po 20 > 17
        { 17, 10, 4, 4 },
    };
    for (const auto& c : cases)
    {
        // The second argument gives the genre's default feel, so each case checks whether the
        // other feel's pool score clears the margin over the default.
        Lib lib (feelLibrary (c.s2, c.s4), { { "g", c.feelDefault } });
        Generator gen (lib.m);
        EXPECT_EQ (gen.chooseAutoFeel ("g", "", 100), c.expected) << c.s2 << " / " << c.s4;
    }
    Lib lib (feelLibrary (10, 18));
    EXPECT_EQ (Generator (lib.m).chooseAutoFeel ("g", "", 100), 4) << "unlisted genre defaults to 2";
}

TEST (ChooseAutoFeel, GenerationHoldsTheCurrentFeelUnlessClearlyBeaten)
{
    struct Case
    {
        int s2, s4, requestFeel, currentFeel, expected;
    };
    const Case cases[] = {
        { 10, 20, 0, 0, 4 },
        { 10, 20, 0, 2, 4 },   // 5 × 10 < 4 × 20
        { 16, 20, 0, 0, 2 },
        { 16, 20, 0, 4, 4 },   // 5 × 20 ≥ 4 × 16
        { 16, 20, 0, 2, 2 },
        { 10, 20, 2, 0, 2 },   // a fixed feel wins whatever the pools
        { 16, 20, 4, 2, 4 },
    };
    for (const auto& c : cases)
    {
        Lib lib (feelLibrary (c.s2, c.s4));
        Generator gen (lib.m);
        GenRequest req;
        req.genre = "g";
        req.bpm = 100.0;
        req.feel = c.requestFeel;
        req.currentFeel = c.currentFeel;
        req.seed = 77;
        const auto s = gen.generate (req);
        EXPECT_EQ (s.feel, c.expected) << c.s2 << "/" << c.s4 << " feel " << c.requestFeel << " current " << c.currentFeel;
        ASSERT_EQ (s.lanes.size(), 1u);
        // The libraries hold only kicks, so one lane results, and it must not be a far pick beyond
        // tier 3.
        EXPECT_LE (s.lanes[0].mapping.tier, 3);
    }
}
