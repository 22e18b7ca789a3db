#pragma once
// The product's genres as a library written by the tools describes them: each
// genre's display name, default feel and the level each role is staged to.
// Plain constant tables, read from any thread.

#include "library/Manifest.h"

#include <array>
#include <vector>

namespace zolt
{
struct GenreDefault
{
    const char* id;
    const char* name;
    int feelDefault;
};

/** trap, rnb and house with their names and default feels. */
const std::vector<GenreDefault>& genreDefaults();

/** The default feel of a genre id; 4 for genres the product does not know. */
int defaultFeelOf (const juce::String& genreId);

/** Target level of each role per genre (the manifest's "roleLevels"), dB. */
std::array<float, kNumRoles> roleLevelsFor (const juce::String& genre);
} // namespace zolt
