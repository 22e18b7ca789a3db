/*
 * Maps a stem group onto a target feel and tempo. The feel ratio scales both the set's tempo and
 * the group's bar count, and the resulting stretch is graded into tiers by its log distance from
 * 1.
 */
#include "generation/GenState.h"

#include <cmath>

namespace zolt
{
int stretchTier (double stretch) noexcept
{
    const double d = std::abs (std::log (stretch));
    if (! (d >= kTier0Limit))   // also catches NaN
        return std::isnan (d) ? 4 : 0;
    if (d <= kLn108)
        return 1;
    if (d <= kLn115)
        return 2;
    if (d <= kLn125)
        return 3;
    return 4;
}

double feelRatioFor (int targetFeel, int setFeel) noexcept
{
    // Feels below 2 count as 1; target 4 over set feel 2 gives 2.0.
    return (targetFeel < 2 ? 1.0 : (double) targetFeel) / (setFeel < 2 ? 1.0 : (double) setFeel);
}

TempoMapping mapTempo (const StemSet& set, const StemGroup& group, int targetFeel, double targetBpm) noexcept
{
    TempoMapping m;
    m.feelRatio = feelRatioFor (targetFeel, set.feel);
    // For example, a 140 bpm set at ratio 1 played at 100 bpm gives a stretch of 1.4; a tempo that
    // is not positive gives 1.
    m.stretch = (targetBpm > 0.0 && set.bpm > 0) ? (double) set.bpm * m.feelRatio / targetBpm : 1.0;
    m.bars = group.bars * m.feelRatio;
    m.tier = stretchTier (m.stretch);
    return m;
}
} // namespace zolt
