#include "render/GridAnchor.h"

#include <algorithm>
#include <cmath>

namespace zolt
{
double GridAnchor::nearestGridPoint (double at) const noexcept
{
    const auto nearestOn = [&] (double step) { return gridOrigin + std::round ((at - gridOrigin) / step) * step; };
    const double straight = nearestOn (0.5 * gridStep), triplet = nearestOn (gridStep / 3.0);
    return std::abs (at - straight) <= std::abs (at - triplet) ? straight : triplet;
}

double GridAnchor::target (double at, bool soft) const noexcept
{
    const double own = soft ? ownDelay : 0.0;
    const auto map = [&] (double j) { return mapTo + (j - mapFrom) * mapRatio; };
    if (! (gridStep > 0.0))
        return map (at - own) + own;
    // The offset from the grid point: the finder's error (within the knee) stays as it is,
    // the rest is the player's and scales (rolls and flams at r = 0.5 ... 1.5 land within a
    // sample of their mapped times; with 16ths and 32nds alone, triplet hits kept their
    // distance from the last hit on the grid and landed up to 10 ms off).
    const double start = at - own, g = nearestGridPoint (start), off = start - g;
    const double snap = kSnapSeconds * sampleRate, knee = kKneeSeconds * sampleRate;
    if (std::abs (off) > snap)
        return map (start) + own;
    const double kept = std::clamp (off, -knee, knee);
    return map (g) + own + kept + (off - kept) * mapRatio;
}

double GridAnchor::soundDelay (const std::vector<Onset>& onsets, double onsetShift) const
{
    if (! (gridStep > 0.0))
        return 0.0;
    std::vector<double> offsets;
    const double beat = 4.0 * gridStep, snap = kSnapSeconds * sampleRate;
    for (const auto& o : onsets)
    {
        if (! o.soft)
            continue;
        const double at = (double) o.at - onsetShift;
        if (const double off = at - (gridOrigin + std::round ((at - gridOrigin) / beat) * beat); std::abs (off) <= snap)
            offsets.push_back (off);
    }
    if (offsets.size() < 2)
        return 0.0;
    std::nth_element (offsets.begin(), offsets.begin() + (std::ptrdiff_t) (offsets.size() / 2), offsets.end());
    return std::clamp (offsets[offsets.size() / 2], 0.0, 0.008 * sampleRate);
}
} // namespace zolt
