/*
 * Builds loop records from a library of stem sets: generate fills each slot of a genre recipe with
 * a stem group, reroll swaps the group of one lane, and retempo re-maps every lane to a new tempo.
 * forEachCandidate filters sets by genre, decade, set feel and exclusion lists and maps each
 * matching group through mapTempo. candidates turns those into Cand entries carrying the stretch
 * distance |ln stretch| and the backbeat strength. pickFrom sorts them and draws at random from a
 * pool near the best, and pickExisting retries when a group's files are gone. generate, retempo
 * and reroll (once past its index check) end in finalise, which sorts lanes by role and sets
 * loopBars.
 */
#include "generation/Generator.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace zolt
{
namespace
{
// Score of a recipe that has a required slot no candidate can fill; generate detects it by testing
// scores against -1e8.
constexpr double kNoFill = -1e9;
// ln 1.10: retempo switches feel only when the other feel is better on average by more than this.
constexpr double kLn110 = 0.09531017980432493;
// Each failed attempt removes one group, so at most eight groups with missing files are skipped
// before the pick gives up.
constexpr int kPickAttempts = 8;

// Membership test for id lists; long lists (the avoid list can hold many
// recently used groups) are sorted once and searched by bisection.
class IdSet
{
public:
    // Holds a reference to ids, so the vector must outlive the IdSet; lists of up to 16 ids are
    // scanned linearly.
    explicit IdSet (const std::vector<int>& ids) : list (ids)
    {
        if (list.size() > 16)
        {
            sorted.assign (list.begin(), list.end());
            std::sort (sorted.begin(), sorted.end());
        }
    }

    bool contains (int id) const
    {
        if (! sorted.empty())
            return std::binary_search (sorted.begin(), sorted.end(), id);
        return std::find (list.begin(), list.end(), id) != list.end();
    }

private:
    const std::vector<int>& list;
    std::vector<int> sorted;
};

bool hasRole (const std::vector<Role>& roles, Role r) { return std::find (roles.begin(), roles.end(), r) != roles.end(); }

// Null when the group's set index is out of range, so callers never index lib.sets with a bad
// value.
const StemSet* setOf (const Manifest& lib, const StemGroup& g)
{
    return (g.setIndex >= 0 && g.setIndex < (int) lib.sets.size()) ? &lib.sets[(size_t) g.setIndex] : nullptr;
}

// The mapping of a group through its own set; a group without a valid set maps
// like a set of unknown tempo (stretch 1).
TempoMapping mappingOf (const Manifest& lib, const StemGroup& g, int feel, double bpm)
{
    if (auto* s = setOf (lib, g))
        return mapTempo (*s, g, feel, bpm);
    return mapTempo (StemSet {}, g, feel, bpm);
}

// Stretch 1.1 gives 0.0953; a NaN distance becomes infinity so such a group sorts last and fails
// the ln 1.25 limit.
double distanceOf (const TempoMapping& m)
{
    const double d = std::abs (std::log (m.stretch));
    return std::isnan (d) ? std::numeric_limits<double>::infinity() : d;
}

// bb4 applies to sets whose feel is above 3, bb2 to the rest; a NaN strength counts as 0.
float backbeatOf (const StemSet& s, const StemGroup& g)
{
    const float b = s.feel > 3 ? g.bb4 : g.bb2;
    return std::isnan (b) ? 0.0f : b;
}

// Calls fn (set, group, mapping) for every candidate in library order.
template <typename Fn>
void forEachCandidate (const Manifest& lib, const juce::String& genre, const juce::String& decade,
                       const std::vector<Role>& roles, int targetFeel, double targetBpm, const std::vector<int>& excludeSets,
                       int onlySet, const std::vector<int>& excludeGroups, int feelFilter, Fn&& fn)
{
    if (roles.empty())
        return;
    const IdSet skipSets (excludeSets), skipGroups (excludeGroups);
    for (size_t i = 0; i < lib.sets.size(); ++i)
    {
        const auto& set = lib.sets[i];
        // A fixed set overrides the genre, decade and set-exclusion filters, but the feel filter
        // and the group exclusions still apply.
        if (onlySet >= 0)
        {
            if ((int) i != onlySet)
                continue;
        }
        else if ((genre.isNotEmpty() && set.genre != genre) || (decade.isNotEmpty() && set.decade != decade)
                 || skipSets.contains ((int) i))
            continue;
        // A feel filter below 1 accepts sets of any feel.
        if (feelFilter >= 1 && set.feel != feelFilter)
            continue;
        for (const auto& g : set.groups)
            if (hasRole (roles, g.role) && ! skipGroups.contains (g.id))
                fn (set, g, mapTempo (set, g, targetFeel, targetBpm));
    }
}

// Empty list for calls that exclude nothing; it lives for the whole program, so the references
// IdSet keeps stay valid.
const std::vector<int> kNone;

// Tries up to eight picks, dropping groups whose files have gone; null when none fits.
const StemGroup* pickExisting (const Manifest& lib, std::vector<Generator::Cand>& cands, juce::Random& random,
                               TempoMapping& mapping, bool allowFar, bool preferBackbeat)
{
    for (int attempt = 0; attempt < kPickAttempts; ++attempt)
    {
        auto* g = detail::pickFrom (cands, random, mapping, allowFar, preferBackbeat);
        if (g == nullptr)
            return nullptr;
        if (lib.filesExist (*g))
            return g;
        // Every candidate pointing at the missing group is removed, so the next attempt cannot
        // draw it again; pickFrom then sorts the shortened list anew.
        cands.erase (std::remove_if (cands.begin(), cands.end(), [g] (const Generator::Cand& c) { return c.group == g; }),
                     cands.end());
    }
    return nullptr;
}
} // namespace

namespace detail
{
// Reorders cands and may replace or penalise them; mapping is written only when a group is
// returned.
const StemGroup* pickFrom (std::vector<Generator::Cand>& cands, juce::Random& random, TempoMapping& mapping,
                           bool allowFar, bool preferBackbeat)
{
    if (cands.empty())
        return nullptr;

    // With eight or more strong candidates (backbeat at least 0.45 and within ln 1.25) only those
    // remain; otherwise weak ones are pushed back: backbeat 0.2 adds 0.8 × ln 1.15 ≈ 0.112 to the
    // distance.
    if (preferBackbeat)
    {
        std::vector<Generator::Cand> strong;
        for (const auto& c : cands)
            if (c.backbeat >= 0.45f && c.distance <= kLn125)
                strong.push_back (c);
        if (strong.size() >= 8)
            cands = std::move (strong);
        else
            for (auto& c : cands)
            {
                const double b = std::isnan (c.backbeat) ? 0.0 : std::min ((double) c.backbeat, 1.0);
                c.distance += (1.0 - b) * kLn115;
            }
    }

    // Distance, then group id; the set index only separates duplicate ids.
    std::sort (cands.begin(), cands.end(), [] (const Generator::Cand& a, const Generator::Cand& b) {
        if (a.distance != b.distance)
            return a.distance < b.distance;
        if (a.group->id != b.group->id)
            return a.group->id < b.group->id;
        return a.group->setIndex < b.group->setIndex;
    });

    const double best = cands.front().distance;
    // Optional slots take nothing stretched beyond ±25% (ln 1.25).
    if (! allowFar && best > kLn125)
        return nullptr;

    const size_t n = cands.size();
    // Example with distances 0.02, 0.05, 0.15, 0.2, 0.3: nearLimit is max(0.077, 0.097) = 0.097,
    // so k = 2; the widening then admits 0.15 and 0.2 (both ≤ ln 1.25) up to four, giving a pool
    // of 4.
    const double nearLimit = std::max (kLn108, best + kLn108);
    size_t k = 0;
    while (k < n && cands[k].distance <= nearLimit)
        ++k;
    if (k < n)
    {
        const size_t m = std::min<size_t> (n, 4);
        while (k < m && cands[k].distance <= kLn125)
            ++k;
        // When even the best is far, up to four candidates within ln 1.15 of it share the draw.
        if (best > kLn125)
            while (k < m && cands[k].distance <= best + kLn115)
                ++k;
    }
    // The best candidate is always in the pool.
    const size_t pool = std::max<size_t> (k, 1);

    // nextInt draws an index in [0, pool), so every candidate in the pool is equally likely.
    const auto idx = (size_t) random.nextInt ((int) std::min<size_t> (pool, (size_t) std::numeric_limits<int>::max()));
    mapping = cands[idx].mapping;
    return cands[idx].group;
}
} // namespace detail

// Cand stores a pointer into lib.sets, valid only while the manifest is left unchanged.
std::vector<Generator::Cand> Generator::candidates (const juce::String& genre, const juce::String& decade,
                                                    const std::vector<Role>& roles, int targetFeel, double targetBpm,
                                                    const std::vector<int>& excludeSets, int onlySet,
                                                    const std::vector<int>& excludeGroups, int feelFilter) const
{
    std::vector<Cand> out;
    forEachCandidate (lib, genre, decade, roles, targetFeel, targetBpm, excludeSets, onlySet, excludeGroups, feelFilter,
                      [&] (const StemSet& s, const StemGroup& g, const TempoMapping& m) {
                          out.push_back ({ &g, m, distanceOf (m), backbeatOf (s, g) });
                      });
    return out;
}

// Sums, over required slots, the best 1 / (distance + 1) among the slot's roles: distance 0 scores
// 1, ln 1.25 about 0.818. An empty recipe scores 0.
double Generator::stemFeelScore (const juce::String& genre, const juce::String& decade, const Recipe& recipe,
                                 int feelFilter, int targetFeel, double targetBpm) const
{
    if (recipe.empty())
        return 0.0;
    double total = 0.0;
    for (const auto& slot : recipe)
    {
        // The negated test also skips a NaN chance.
        if (! (slot.chance >= 1.0f))
            continue;
        // A required slot without roles, or one whose roles have no candidate, makes the whole
        // recipe unfillable.
        if (slot.roles.empty())
            return kNoFill;
        double best = -1.0;
        for (auto role : slot.roles)
            forEachCandidate (lib, genre, decade, { role }, targetFeel, targetBpm, kNone, -1, kNone, feelFilter,
                              [&] (const StemSet&, const StemGroup&, const TempoMapping& m) {
                                  best = std::max (best, 1.0 / (distanceOf (m) + 1.0));
                              });
        if (best < 0.0)
            return kNoFill;
        total += best;
    }
    return total;
}

// Tier 0 counts 4, tier 3 counts 1, tier 4 nothing; the sum is kept in 64 bits and capped at the
// int maximum.
int Generator::poolScore (const juce::String& genre, const juce::String& decade, Role role, int targetFeel,
                          double targetBpm) const
{
    std::int64_t score = 0;
    forEachCandidate (lib, genre, decade, { role }, targetFeel, targetBpm, kNone, -1, kNone, 0,
                      [&] (const StemSet&, const StemGroup&, const TempoMapping& m) {
                          if (m.tier <= 3)
                              score += 4 - m.tier;
                      });
    return (int) std::min<std::int64_t> (score, std::numeric_limits<int>::max());
}

int Generator::countCandidates (const juce::String& genre, const juce::String& decade, Role role, int targetFeel,
                                double targetBpm, int maxTier) const
{
    int count = 0;
    forEachCandidate (lib, genre, decade, { role }, targetFeel, targetBpm, kNone, -1, kNone, 0,
                      [&] (const StemSet&, const StemGroup&, const TempoMapping& m) {
                          if (m.tier <= maxTier)
                              ++count;
                      });
    return count;
}

// The other feel wins only with a kick pool above 1.5 × default + 2: with a default score of 10 it
// needs more than 17. The 64-bit widening keeps that sum from overflowing.
int Generator::chooseAutoFeel (const juce::String& genre, const juce::String& decade, double targetBpm) const
{
    const auto* info = lib.genre (genre);
    const int def = info != nullptr ? info->feelDefault : 2;
    const int other = def == 4 ? 2 : 4;
    const auto pd = (std::uint64_t) (std::uint32_t) poolScore (genre, decade, KICK, def, targetBpm);
    const auto po = (std::uint64_t) (std::uint32_t) poolScore (genre, decade, KICK, other, targetBpm);
    return po > pd + pd / 2 + 2 ? other : def;
}

GenState Generator::generate (const GenRequest& req) const
{
    // All random draws below come from this one generator, so their order decides what a given
    // seed produces.
    auto random = detail::randomFor (req.seed);

    GenState result;
    result.genre = req.genre;
    result.decade = req.decade;
    result.seed = req.seed;
    result.coherence = req.coherence;
    result.hostBpm = req.bpm;

    // Feel.
    if (req.feel > 0)
        result.feel = req.feel;
    else
    {
        // The current feel is kept while its kick pool is at least 80% of the chosen one's: with
        // 20 for the chosen feel, 16 keeps the current.
        const int chosen = chooseAutoFeel (req.genre, req.decade, req.bpm);
        result.feel = chosen;
        if (req.currentFeel > 0 && req.currentFeel != chosen)
        {
            const auto pk = (std::uint64_t) (std::uint32_t) poolScore (req.genre, req.decade, KICK, req.currentFeel, req.bpm);
            const auto pc = (std::uint64_t) (std::uint32_t) poolScore (req.genre, req.decade, KICK, chosen, req.bpm);
            if (5 * pk >= 4 * pc)
                result.feel = req.currentFeel;
        }
    }
    const int feel = result.feel;
    const double bpm = req.bpm;

    // Kept lanes that still exist, re-mapped.
    struct Kept
    {
        GenLane lane;
        const StemGroup* group;
        int slot = -1;
        bool placed = false;
    };
    std::vector<Kept> kept;
    std::vector<int> usedSets;
    int anchorSet = -1;
    // Kept groups missing from the library are dropped; the rest are re-mapped, locked, and the
    // first one's set anchors coherence.
    for (const auto& l : req.keep)
    {
        const auto* g = lib.group (l.group);
        if (g == nullptr)
            continue;
        GenLane lane;
        lane.group = l.group;
        lane.sample = l.sample;
        lane.role = g->role;
        lane.mapping = mappingOf (lib, *g, feel, bpm);
        lane.locked = true;
        lane.muted = l.muted;
        lane.gain = l.gain;
        kept.push_back ({ lane, g });
        usedSets.push_back (g->setIndex);
        if (anchorSet == -1)
            anchorSet = g->setIndex;
    }

    const auto recipe = recipeFor (req.genre, lib, req.variant);

    // Feel filter: the feel of sets every new pick comes from.
    int feelFilter = 0;
    {
        // Neither feel fillable leaves the filter open; a tie goes to 2. A kept lane with a valid
        // set then imposes its set's feel.
        const double s2 = stemFeelScore (req.genre, req.decade, recipe, 2, feel, bpm);
        const double s4 = stemFeelScore (req.genre, req.decade, recipe, 4, feel, bpm);
        if (s2 <= -1e8 && s4 <= -1e8)
            feelFilter = 0;
        else
            feelFilter = s4 > s2 ? 4 : 2;
        for (const auto& k : kept)
            if (auto* s = setOf (lib, *k.group))
            {
                feelFilter = s->feel;
                break;
            }
    }

    // Each kept lane stands in for the latest free slot of its role.
    std::vector<bool> slotTaken (recipe.size(), false);
    // Slots are searched from the end; a kept lane with no free slot of its role keeps slot -1 and
    // is appended after the recipe if there is room.
    for (auto& k : kept)
        for (int s = (int) recipe.size() - 1; s >= 0; --s)
            if (! slotTaken[(size_t) s] && hasRole (recipe[(size_t) s].roles, k.lane.role))
            {
                slotTaken[(size_t) s] = true;
                k.slot = s;
                break;
            }

    // Counts slots dedicated to role u alone, so a role already in use may still fill a second
    // slot made just for it.
    auto countSlotsExactly = [&recipe] (Role u) {
        return std::count_if (recipe.begin(), recipe.end(),
                              [u] (const SlotSpec& s) { return s.roles.size() == 1 && s.roles.front() == u; });
    };

    for (int si = 0; si < (int) recipe.size(); ++si)
    {
        const auto& slot = recipe[(size_t) si];
        if ((int) result.lanes.size() >= req.maxLanes)
            break;

        // A kept lane fills its slot without drawing random numbers.
        if (auto it = std::find_if (kept.begin(), kept.end(), [si] (const Kept& k) { return k.slot == si && ! k.placed; });
            it != kept.end())
        {
            result.lanes.push_back (it->lane);
            it->placed = true;
            continue;
        }

        // Chance 0.3 includes the slot when r ≤ 0.3; required slots draw too.
        const float r = random.nextFloat();
        if (slot.chance < 1.0f && r > slot.chance)
            continue;

        // The slot is skipped when an earlier lane of a yield role comes from a group at least as
        // dense as yieldDensity.
        if (! slot.yieldRoles.empty())
        {
            const bool yields = std::any_of (result.lanes.begin(), result.lanes.end(), [&] (const GenLane& l) {
                if (! hasRole (slot.yieldRoles, l.role))
                    return false;
                const auto* g = lib.group (l.group);
                return g != nullptr && g->density >= slot.yieldDensity;
            });
            if (yields)
                continue;
        }

        const float r2 = random.nextFloat();
        // With coherence 0.7 about seven picks in ten come only from the anchor set.
        const bool anchored = anchorSet >= 0 && req.coherence > r2;
        const int onlySet = anchored ? anchorSet : -1;

        std::vector<Role> roles;
        for (auto u : slot.roles)
        {
            // Unplaced kept lanes count as in use, so a fresh pick does not duplicate a role a
            // later kept lane will supply.
            const bool inUse =
                std::any_of (result.lanes.begin(), result.lanes.end(), [u] (const GenLane& l) { return l.role == u; })
                || std::any_of (kept.begin(), kept.end(), [u] (const Kept& k) { return ! k.placed && k.lane.role == u; });
            if (! inUse || (slot.roles.size() == 1 && countSlotsExactly (u) >= 2))
                roles.push_back (u);
        }
        if (roles.empty())
            continue;

        std::vector<int> inLoop;
        for (const auto& l : result.lanes)
            inLoop.push_back (l.group);
        for (const auto& k : kept)
            inLoop.push_back (k.lane.group);
        std::vector<int> avoidAll = inLoop;
        avoidAll.insert (avoidAll.end(), req.avoid.begin(), req.avoid.end());

        // Below 0.99 coherence the anchor may be dropped when it yields nothing.
        const bool loose = req.coherence < 0.99f;
        auto list = [&] (const std::vector<int>& sets, int only, const std::vector<int>& groups) {
            return candidates (req.genre, req.decade, roles, feel, bpm, sets, only, groups, feelFilter);
        };
        // Fallbacks, in order: drop the anchor, then allow the request's avoid list, then drop the
        // anchor again, then (required loose slots only) allow used sets. Groups already in the
        // loop are never picked again.
        auto cands = list (usedSets, onlySet, avoidAll);
        if (cands.empty() && anchored && loose)
            cands = list (usedSets, -1, avoidAll);
        if (cands.empty())
            cands = list (usedSets, onlySet, inLoop);
        if (cands.empty() && anchored && loose)
            cands = list (usedSets, -1, inLoop);
        if (cands.empty() && slot.chance >= 1.0f && loose)
            cands = list (kNone, -1, inLoop);

        TempoMapping mapping;
        // Only required slots accept far stretches; the backbeat preference comes from the slot.
        if (auto* g = pickExisting (lib, cands, random, mapping, slot.chance >= 1.0f, slot.backbeat))
        {
            GenLane lane;
            lane.group = g->id;
            lane.sample = -1;
            lane.role = g->role;
            lane.mapping = mapping;
            result.lanes.push_back (lane);
            // Later unanchored picks leave this set out, since used sets are excluded.
            usedSets.push_back (g->setIndex);
            if (anchorSet == -1)
                anchorSet = g->setIndex;
        }
    }

    // Kept lanes beyond maxLanes are dropped here.
    for (const auto& k : kept)
        if (! k.placed && (int) result.lanes.size() < req.maxLanes)
            result.lanes.push_back (k.lane);

    finalise (result);
    return result;
}

void Generator::finalise (GenState& state)
{
    // Stable, so lanes of one role keep their relative order.
    std::stable_sort (state.lanes.begin(), state.lanes.end(),
                      [] (const GenLane& a, const GenLane& b) { return (int) a.role < (int) b.role; });
    // Bars 4.3 give ceil 5; no lanes give 1; the result is held to 1..8.
    double longest = 1.0;
    for (const auto& l : state.lanes)
        if (l.mapping.bars > longest)   // NaN never wins
            longest = l.mapping.bars;
    state.loopBars = (int) std::clamp (std::ceil (longest), 1.0, 8.0);
}

// Only the lane's group and mapping change; sample, gain, lock and mute stay. A bad index returns
// the state untouched, seed included.
GenState Generator::reroll (const GenState& state, int lane, std::uint32_t seed, const std::vector<int>& avoid) const
{
    GenState result = state;
    if (lane < 0 || lane >= (int) result.lanes.size())
        return result;

    auto random = detail::randomFor (seed);

    // Sets of the other lanes are excluded first; the feel filter comes from the first other lane
    // with a valid set, else stays open.
    std::vector<int> otherSets, allGroups;
    int feelFilter = 0;
    bool feelFound = false;
    for (int i = 0; i < (int) result.lanes.size(); ++i)
    {
        allGroups.push_back (result.lanes[(size_t) i].group);
        if (i == lane)
            continue;
        if (const auto* g = lib.group (result.lanes[(size_t) i].group))
        {
            otherSets.push_back (g->setIndex);
            if (! feelFound)
                if (auto* s = setOf (lib, *g))
                {
                    feelFilter = s->feel;
                    feelFound = true;
                }
        }
    }
    std::vector<int> avoidAll = allGroups;
    avoidAll.insert (avoidAll.end(), avoid.begin(), avoid.end());

    auto& target = result.lanes[(size_t) lane];
    const std::vector<Role> roles { target.role };
    // The lane's own group is always excluded; the fallbacks allow the avoid list, then the other
    // lanes' sets. With no candidate the lane keeps its group.
    auto cands = candidates (result.genre, result.decade, roles, result.feel, result.hostBpm, otherSets, -1, avoidAll, feelFilter);
    if (cands.empty())
        cands = candidates (result.genre, result.decade, roles, result.feel, result.hostBpm, otherSets, -1, allGroups, feelFilter);
    if (cands.empty())
        cands = candidates (result.genre, result.decade, roles, result.feel, result.hostBpm, kNone, -1, allGroups, feelFilter);

    // Backbeat is preferred only when a backbeat slot of the default recipe takes this role and
    // this lane is the first of a backbeat role.
    bool prefer = false;
    for (const auto& slot : recipeFor (result.genre, lib, 0))
        if (slot.backbeat && hasRole (slot.roles, target.role))
        {
            const auto first = std::find_if (result.lanes.begin(), result.lanes.end(),
                                             [] (const GenLane& l) { return isBackbeatRole (l.role); });
            prefer = first != result.lanes.end() && (int) (first - result.lanes.begin()) == lane;
        }

    TempoMapping mapping;
    if (auto* g = pickExisting (lib, cands, random, mapping, true, prefer))
    {
        target.group = g->id;
        target.mapping = mapping;
    }

    // The seed is updated even when no new group was found.
    result.seed = seed;
    finalise (result);
    return result;
}

GenState Generator::retempo (const GenState& state, double tempo, bool allowSwitch) const
{
    GenState result = state;
    result.hostBpm = tempo;

    if (allowSwitch)
    {
        // Mean distance over lanes whose group exists; 0 when none, so no switch happens.
        auto average = [&] (int feel) {
            double sum = 0.0;
            int n = 0;
            for (const auto& l : result.lanes)
                if (const auto* g = lib.group (l.group))
                {
                    const auto m = mappingOf (lib, *g, feel, tempo);
                    sum += distanceOf (m);
                    ++n;
                }
            return n > 0 ? sum / n : 0.0;
        };
        const int cur = result.feel;
        // Only feels 2 and 4 can switch, and only when the other feel's average distance is lower
        // by more than ln 1.10.
        if (cur == 2 || cur == 4)
        {
            const int other = cur == 2 ? 4 : 2;
            if (average (cur) > average (other) + kLn110)
                result.feel = other;
        }
    }

    // Lanes whose group has left the library keep their old mapping.
    for (auto& l : result.lanes)
        if (const auto* g = lib.group (l.group))
            l.mapping = mappingOf (lib, *g, result.feel, tempo);

    finalise (result);
    return result;
}
} // namespace zolt
