#pragma once
// Genre recipes: which role slots a loop of a genre gets, in which order they
// are filled, which are optional and which one carries the backbeat.

#include "library/Manifest.h"

#include <juce_core/juce_core.h>

#include <vector>

namespace zolt
{
/** The genres the processor narrows the library to at start-up (Manifest::keepGenresOnly). */
inline const std::vector<juce::String> kStandardGenres { "trap", "rnb", "house" };

struct SlotSpec
{
    std::vector<Role> roles;
    float chance = 1.0f;
    bool backbeat = false;
    std::vector<Role> yieldRoles;
    float yieldDensity = 1.0f;

    bool operator== (const SlotSpec&) const = default;
};

using Recipe = std::vector<SlotSpec>;

/** Most slots a recipe holds. */
constexpr int kMaxRecipeSlots = 8;

/** The recipe of a genre, adapted to the roles the library holds for it.
    No side effects and no randomness. */
Recipe recipeFor (const juce::String& genre, const Manifest& manifest, int variant);
} // namespace zolt
