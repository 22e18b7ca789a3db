/*
 * Constant per-genre tables: the three known genres with their display names and default feels,
 * and each role's target level in dB, with other genres taking a common default row.
 */
#include "library/GenreDefaults.h"

namespace zolt
{
const std::vector<GenreDefault>& genreDefaults()
{
    // A function-local static, built once on the first call; C++ makes that initialisation
    // thread-safe.
    static const std::vector<GenreDefault> g { { "trap", "Trap", 4 }, { "rnb", "R&B", 2 }, { "house", "House", 4 } };
    return g;
}

int defaultFeelOf (const juce::String& genreId)
{
    for (const auto& g : genreDefaults())
        if (genreId == g.id)
            return g.feelDefault;
    // Ids missing from the table, including case variants, fall back to feel 4.
    return 4;
}

std::array<float, kNumRoles> roleLevelsFor (const juce::String& genre)
{
    //                           KICK SNARE OFFS  CLAP  RIM   HAT  OPENH PERC  SHAK  TOM   IMP   CYM  BREAK
    std::array<float, kNumRoles> lv { -14, -18, -24, -19, -22, -26, -27, -25, -29, -20, -20, -28, -18 };
    if (genre == "trap")
        lv = { -13, -18, -23, -19, -22, -25, -27, -25, -29, -20, -20, -28, -18 };
    else if (genre == "rnb")
        lv = { -14, -18, -24, -19, -21, -26, -27, -24, -29, -20, -20, -28, -18 };
    else if (genre == "house")
        lv = { -13, -19, -24, -19, -22, -25, -26, -24, -28, -20, -20, -27, -18 };
    return lv;
}
} // namespace zolt
