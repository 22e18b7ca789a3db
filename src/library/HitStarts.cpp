#include "library/HitStarts.h"

#include <algorithm>
#include <cmath>

namespace zolt::stems
{
namespace
{
// A hit's power over its first 3 ms against the 7 ms before: short enough for a hi-hat's
// attack, long enough that one cycle of a 40 Hz kick does not read as several rises.
constexpr int kAfterMs = 3;
constexpr int kBeforeMs = 7;
// 4 (6 dB): a drum hit rises by far more; a decaying tail or a room's echo does not rise at all.
constexpr double kRise = 4.0;
// Rises this close are one sound (a clap's bursts lie 7 to 12 ms apart).
constexpr int kOneSoundMs = 13;
// Hits 40 dB below the loudest millisecond are noise for the indexer's purposes.
constexpr double kQuietest = 1.0e-4;
} // namespace

std::vector<std::int64_t> hitStarts (const std::vector<float>& mono, std::int64_t n, double sampleRate)
{
    std::vector<std::int64_t> out;
    n = std::min<std::int64_t> (n, (std::int64_t) mono.size());
    if (n < 1 || ! (sampleRate > 0.0))
        return out;
    const auto hop = std::max<std::int64_t> (1, (std::int64_t) std::llround (0.001 * sampleRate));
    const auto frames = (n + hop - 1) / hop;
    std::vector<double> power ((size_t) frames, 0.0);
    double loudest = 0.0;
    for (std::int64_t k = 0; k < frames; ++k)
    {
        const auto from = k * hop, to = std::min (n, from + hop);
        double e = 0.0;
        for (auto i = from; i < to; ++i)
            e += (double) mono[(size_t) i] * mono[(size_t) i];
        power[(size_t) k] = std::isfinite (e) ? e / (double) (to - from) : 0.0;
        loudest = std::max (loudest, power[(size_t) k]);
    }
    if (! (loudest > 0.0))
        return out;
    const double floor = kQuietest * loudest;
    const auto mean = [&] (std::int64_t from, std::int64_t to) {
        from = std::max<std::int64_t> (0, from);
        to = std::min (frames, to);
        double s = 0.0;
        for (auto k = from; k < to; ++k)
            s += power[(size_t) k];
        return to > from ? s / (double) (to - from) : 0.0;
    };
    // the rise at each millisecond; a hit starts at the first of the strongest rises around it
    std::vector<double> rise ((size_t) frames, 0.0);
    for (std::int64_t k = 0; k < frames; ++k)
    {
        const double after = mean (k, k + kAfterMs), before = mean (k - kBeforeMs, k);
        if (after >= floor)
            rise[(size_t) k] = after / (before + 0.01 * floor);
    }
    std::int64_t last = -kOneSoundMs;
    for (std::int64_t k = 0; k < frames; ++k)
    {
        if (rise[(size_t) k] < kRise || k - last < kOneSoundMs)
            continue;
        // the strongest rise of this sound's first milliseconds
        auto best = k;
        for (auto j = k + 1; j < std::min (frames, k + kAfterMs); ++j)
            if (rise[(size_t) j] > rise[(size_t) best])
                best = j;
        out.push_back (best * hop);
        last = best;
    }
    return out;
}
} // namespace zolt::stems
