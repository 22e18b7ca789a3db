/*
 * Builds a genre's recipe from the manifest. It scans the genre's sets once to find which roles
 * are present and what share of the backbeat groups score as backbeats. It then takes the genre's
 * fixed row of slots, or one slot per present role for any other genre, and drops the roles and
 * slots the library lacks. When the genre is backbeat-led it flags one slot as the backbeat, then
 * caps the recipe's size and makes sure it holds at least one slot.
 */
#include "generation/Recipe.h"

#include <algorithm>

namespace zolt
{
namespace
{
SlotSpec slot (std::vector<Role> roles, float chance = 1.0f)
{
    SlotSpec s;
    s.roles = std::move (roles);
    s.chance = chance;
    return s;
}

const std::vector<Role> kSnareClapRim { SNARE, CLAP, RIM };

// The named genres get a fixed row; any other genre gets one single-role slot per present role, in
// role-index order.
Recipe baseRecipe (const juce::String& genre, int variant, const std::array<bool, kNumRoles>& present)
{
    if (genre == "midtempo")
        return { slot ({ KICK }), slot ({ SNARE }), slot ({ HAT }), slot ({ OPENHAT }), slot ({ PERC }) };
    if (genre == "reggaeton")
        return { slot ({ KICK }), slot ({ SNARE }), slot ({ PERC }) };
    if (genre == "lofi")
        return { slot ({ KICK }), slot ({ CLAP, RIM }), slot ({ HAT }), slot ({ PERC }) };
    if (genre == "rnb")
        return { slot ({ KICK }), slot (kSnareClapRim), slot ({ HAT }), slot ({ OPENHAT }), slot ({ PERC }) };
    if (genre == "trap")
        return { slot ({ KICK }), slot (kSnareClapRim), slot ({ OFFSNARE }), slot ({ HAT }), slot ({ OPENHAT }), slot ({ PERC }) };
    if (genre == "afrobeats")
    {
        auto tom = slot ({ TOM });
        tom.yieldRoles = { SNARE, RIM, PERC };
        tom.yieldDensity = 0.33f;
        // Odd variants (negative ones included) take the rim.
        return { slot ({ KICK }), slot ({ (variant % 2 == 0) ? SNARE : RIM }), slot ({ PERC }), slot ({ SHAKER }, 0.5f), tom };
    }

    Recipe r;
    for (int i = 0; i < kNumRoles; ++i)
        if (present[(size_t) i])
            r.push_back (slot ({ static_cast<Role> (i) }));
    return r;
}
} // namespace

Recipe recipeFor (const juce::String& genre, const Manifest& manifest, int variant)
{
    // 1-2. Roles present in the genre and its backbeat statistics.
    std::array<bool, kNumRoles> present {};
    int total = 0, hits = 0;
    for (const auto& set : manifest.sets)
    {
        if (set.genre != genre)
            continue;
        for (const auto& g : set.groups)
        {
            if (g.role >= 0 && g.role < kNumRoles)
                present[(size_t) g.role] = true;
            if (isBackbeatRole (g.role))
            {
                ++total;
                const bool valid = g.setIndex >= 0 && g.setIndex < (int) manifest.sets.size();
                // Sets of feel above 3 are judged by bb4, the others by bb2; a group whose
                // setIndex is out of range falls back to bb2.
                const float score = (valid && manifest.sets[(size_t) g.setIndex].feel > 3) ? g.bb4 : g.bb2;
                if (score >= 0.45f)
                    ++hits;
            }
        }
    }
    // Backbeat-led means at least 35% of the backbeat groups score 0.45 or more; for example 7
    // hits of 20 gives 700 >= 700, true. The products are widened so large counts cannot overflow.
    const bool backbeatLed = total > 0 && (long long) hits * 100 >= (long long) total * 35;

    // 3-4. Base row, filtered to the roles present.
    Recipe recipe;
    // A slot loses the roles the genre lacks and is dropped once none remain; for example, a lofi
    // library without CLAP and RIM loses its second slot.
    for (auto s : baseRecipe (genre, variant, present))
    {
        std::vector<Role> kept;
        for (auto r : s.roles)
            if (r >= 0 && r < kNumRoles && present[(size_t) r])
                kept.push_back (r);
        if (kept.empty())
            continue;
        s.roles = std::move (kept);
        recipe.push_back (std::move (s));
    }

    // 5. Backbeat flag on the first mandatory slot made only of backbeat roles.
    if (backbeatLed)
        for (auto& s : recipe)
            if (! s.roles.empty() && s.chance >= 1.0f
                && std::all_of (s.roles.begin(), s.roles.end(), [] (Role r) { return isBackbeatRole (r); }))
            {
                s.backbeat = true;
                break;
            }

    // 6-7. Cap and fallback.
    if (recipe.size() > (size_t) kMaxRecipeSlots)
        recipe.resize ((size_t) kMaxRecipeSlots);
    // KICK is the fallback even when the genre holds no kick.
    if (recipe.empty())
        recipe.push_back (slot ({ KICK }));
    return recipe;
}
} // namespace zolt
