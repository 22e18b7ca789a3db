#pragma once
// A span of time in samples at a rate: at least one sample, rounded to the nearest. Shared by
// the slice engine's stages and the MIDI export's note finding; any thread.

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace zolt
{
inline std::int64_t samplesOf (double seconds, double rate) noexcept
{
    return std::max<std::int64_t> (1, std::llround (seconds * rate));
}
} // namespace zolt
