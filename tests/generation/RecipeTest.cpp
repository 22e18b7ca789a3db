// Genre recipes adapted to the library.

#include "Fixture.h"
#include "generation/Recipe.h"

#include <gtest/gtest.h>

using namespace zolt;
using genfixture::G;
using genfixture::Lib;
using genfixture::S;

namespace
{
using Roles = std::vector<std::vector<Role>>;

// Collects each slot's role list in recipe order, so a recipe can be compared with a table of
// roles while its chance, yield and backbeat fields are ignored.
Roles rolesOf (const Recipe& r)
{
    Roles out;
    for (const auto& s : r)
        out.push_back (s.roles);
    return out;
}

// One set of the genre holding one group of each named role.
S setWith (const juce::String& genre, std::initializer_list<const char*> roles, int firstId)
{
    // Ids count up from firstId, one per role, so callers space their firstId values (1, 10, 20,
    // ...) to keep every group id in the library distinct.
    std::vector<G> groups;
    for (auto* r : roles)
        groups.push_back (G (firstId++, r));
    return S (genre, 100, 2, groups);
}

// Returns the index of the first slot marked backbeat, or -1 if none is marked; the tests expect
// 1, the slot after the kick.
int flagged (const Recipe& r)
{
    for (size_t i = 0; i < r.size(); ++i)
        if (r[i].backbeat)
            return (int) i;
    return -1;
}
} // namespace

TEST (Recipe, StandardGenres)
{
    EXPECT_EQ (kStandardGenres, (std::vector<juce::String> { "trap", "rnb", "house" }));

    // Narrowing a library to them keeps only those genres.
    Lib lib ({ setWith ("trap", { "KICK" }, 1), setWith ("lofi", { "KICK" }, 2), setWith ("house", { "KICK" }, 3) });
    // Of the three sets only the lofi one is outside the standard genres, so one set is removed
    // and that count is returned.
    EXPECT_EQ (lib.m.keepGenresOnly (kStandardGenres), 1);
    ASSERT_EQ (lib.m.sets.size(), 2u);
    // Group 3 sat in the third set (index 2); once lofi is gone its set index must be rebuilt to
    // 1, not left pointing past the end.
    EXPECT_EQ (lib.m.group (3)->setIndex, 1);
}

TEST (Recipe, BaseRowsFilteredToPresentRoles)
{
    const char* all[] = { "KICK", "SNARE", "OFFSNARE", "CLAP", "RIM", "HAT", "OPENHAT",
                          "PERC", "SHAKER", "TOM", "IMPACT", "CYMBALS", "BREAK" };
    // The "every" set holds each of the thirteen roles once (ids 100 to 112), so its row shows
    // which roles the generic row can offer at all.
    std::vector<G> every;
    for (int i = 0; i < 13; ++i)
        every.push_back (G (100 + i, all[i]));

    Lib lib ({
        setWith ("midtempo", { "KICK", "HAT" }, 1),
        setWith ("lofi", { "KICK", "CLAP", "HAT", "PERC", "SNARE" }, 10),
        setWith ("afrobeats", { "KICK", "SNARE", "PERC", "SHAKER", "TOM" }, 20),
        setWith ("reggaeton", { "KICK", "SNARE", "PERC" }, 30),
        setWith ("trap", { "KICK", "CLAP", "RIM", "OFFSNARE", "HAT", "OPENHAT", "PERC", "TOM" }, 40),
        setWith ("rnb", { "KICK", "SNARE", "CLAP", "RIM", "HAT", "OPENHAT", "PERC" }, 50),
        setWith ("house", { "HAT", "KICK", "CLAP", "BREAK" }, 60),
        S ("every", 100, 2, every),
        setWith ("Trap", { "KICK" }, 200),
    });

    struct Case
    {
        const char* genre;
        int variant;
        Roles roles;
    };
    // Rows keep their recipe order and drop roles the genre's sets lack. For example, lofi loses
    // nothing it has but never asks for its snare, and the generic row has no shaker, tom, impact,
    // cymbals or break. A genre with no sets, or an empty name, still gets a single kick slot. Odd
    // variants, negative ones included, take the odd-variant row.
    const Case cases[] = {
        { "midtempo", 0, { { KICK }, { HAT } } },
        { "lofi", 0, { { KICK }, { CLAP }, { HAT }, { PERC } } },
        { "afrobeats", 0, { { KICK }, { SNARE }, { PERC }, { SHAKER }, { TOM } } },
        { "afrobeats", 1, { { KICK }, { PERC }, { SHAKER }, { TOM } } },   // no rim in the library
        { "afrobeats", -3, { { KICK }, { PERC }, { SHAKER }, { TOM } } },
        { "reggaeton", 5, { { KICK }, { SNARE }, { PERC } } },
        { "trap", 0, { { KICK }, { CLAP, RIM }, { OFFSNARE }, { HAT }, { OPENHAT }, { PERC } } },
        { "rnb", 0, { { KICK }, { SNARE, CLAP, RIM }, { HAT }, { OPENHAT }, { PERC } } },
        { "house", 0, { { KICK }, { CLAP }, { HAT }, { BREAK } } },
        { "every", 0, { { KICK }, { SNARE }, { OFFSNARE }, { CLAP }, { RIM }, { HAT }, { OPENHAT }, { PERC } } },
        { "nothing", 0, { { KICK } } },
        { "", 0, { { KICK } } },
        { "Trap", 0, { { KICK } } },   // exact comparison: the generic row
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.genre) + " variant " + juce::String (c.variant));
        const auto r = recipeFor (c.genre, lib.m, c.variant);
        EXPECT_EQ (rolesOf (r), c.roles);
        // setWith builds groups from an id and a role only, and no row here is marked backbeat.
        EXPECT_EQ (flagged (r), -1);
    }

    const auto afro = recipeFor ("afrobeats", lib.m, 0);
    ASSERT_EQ (afro.size(), 5u);
    // Slot 3 is the shaker, present half the time; slot 4 is the tom, which gives way to snare,
    // rim or perc at density 0.33. The kick is always present and never gives way.
    EXPECT_FLOAT_EQ (afro[3].chance, 0.5f);
    EXPECT_EQ (afro[4].yieldRoles, (std::vector<Role> { SNARE, RIM, PERC }));
    EXPECT_FLOAT_EQ (afro[4].yieldDensity, 0.33f);
    EXPECT_FLOAT_EQ (afro[0].chance, 1.0f);
    EXPECT_TRUE (afro[0].yieldRoles.empty());
    EXPECT_EQ (recipeFor ("afrobeats", lib.m, 0), afro) << "no randomness";
}

TEST (Recipe, AfrobeatsOddVariantTakesTheRim)
{
    Lib lib ({ setWith ("afrobeats", { "KICK", "SNARE", "RIM" }, 1) });
    EXPECT_EQ (rolesOf (recipeFor ("afrobeats", lib.m, 0)), (Roles { { KICK }, { SNARE } }));
    // Even variant 0 takes the snare and odd variant 1 takes the rim; each row holds one of them,
    // never both.
    EXPECT_EQ (rolesOf (recipeFor ("afrobeats", lib.m, 1)), (Roles { { KICK }, { RIM } }));
}

TEST (Recipe, BackbeatLedGenres)
{
    // hits of ten snare/clap/rim parts scoring 0.45 or more.
    auto library = [] (const juce::String& genre, int hits, const char* role) {
        std::vector<G> groups { G (1, "KICK") };
        for (int i = 0; i < 10; ++i)
            groups.push_back (G (10 + i, role, 4.0, i < hits ? 0.45f : 0.44f, 0.0f));
        return std::vector<S> { S (genre, 100, 2, groups) };
    };
    {
        Lib lib (library ("trap", 4, "SNARE"));
        EXPECT_EQ (flagged (recipeFor ("trap", lib.m, 0)), 1);
    }
    {
        Lib lib (library ("trap", 3, "SNARE"));
        EXPECT_EQ (flagged (recipeFor ("trap", lib.m, 0)), -1);
    }
    {
        Lib lib (library ("lofi", 10, "CLAP"));
        const auto r = recipeFor ("lofi", lib.m, 0);
        EXPECT_EQ (rolesOf (r), (Roles { { KICK }, { CLAP } }));
        EXPECT_EQ (flagged (r), 1);
    }
    {
        // Only slots made of backbeat roles qualify; the generic row flags its first one.
        std::vector<G> groups { G (1, "KICK"), G (2, "HAT"), G (3, "RIM", 4.0, 0.9f), G (4, "SNARE", 4.0, 0.9f) };
        Lib lib ({ S ("house", 100, 2, groups) });
        const auto r = recipeFor ("house", lib.m, 0);
        EXPECT_EQ (rolesOf (r), (Roles { { KICK }, { SNARE }, { RIM }, { HAT } }));
        EXPECT_EQ (flagged (r), 1);
    }
    {
        // A feel-4 set is scored by bb4, a feel-2 set by bb2.
        Lib four ({ S ("trap", 140, 4, { G (1, "KICK"), G (2, "SNARE", 4.0, 0.0f, 0.9f) }) });
        EXPECT_EQ (flagged (recipeFor ("trap", four.m, 0)), 1);
        Lib two ({ S ("trap", 140, 2, { G (1, "KICK"), G (2, "SNARE", 4.0, 0.0f, 0.9f) }) });
        EXPECT_EQ (flagged (recipeFor ("trap", two.m, 0)), -1);
    }
}
