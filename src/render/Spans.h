#pragma once
// A span of time in samples at a rate: at least one sample, rounded to the nearest; and the
// dropping of flagged entries from lists kept side by side. Shared by the slice engine's stages
// and the MIDI export's note finding; any thread.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace zolt
{
inline std::int64_t samplesOf (double seconds, double rate) noexcept
{
    return std::max<std::int64_t> (1, std::llround (seconds * rate));
}

/** Keeps, in order, the entries whose flag is not set, in each of the lists given (lists kept
    side by side, as long as the flags or longer). */
template <typename... Lists>
void keepUnflagged (const std::vector<bool>& drop, Lists&... lists)
{
    std::size_t kept = 0;
    for (std::size_t k = 0; k < drop.size(); ++k)
        if (! drop[k])
        {
            ((lists[kept] = lists[k]), ...);
            ++kept;
        }
    (lists.resize (kept), ...);
}
} // namespace zolt
