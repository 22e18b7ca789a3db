/*
 * Checks that each role's name maps back to the same role, both as written and lower-cased, and
 * that unknown or empty names give NONE, whose name is "?".
 */
#include "library/Manifest.h"

#include <gtest/gtest.h>

TEST (Roles, NamesRoundTripCaseInsensitively)
{
    for (int r = 0; r < zolt::kNumRoles; ++r)
    {
        const auto role = static_cast<zolt::Role> (r);
        EXPECT_EQ (zolt::roleFromName (zolt::roleName (role)), role);
        EXPECT_EQ (zolt::roleFromName (juce::String (zolt::roleName (role)).toLowerCase()), role);
    }
    EXPECT_EQ (zolt::roleFromName ("Hi-Hat"), zolt::NONE);
    EXPECT_EQ (zolt::roleFromName (""), zolt::NONE);
    EXPECT_STREQ (zolt::roleName (zolt::NONE), "?");
}
