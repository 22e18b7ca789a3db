#include "render/WashHits.h"
#include "render/Spans.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace zolt
{
WashHits::WashHits (const std::vector<std::vector<float>>& x, std::int64_t n, double sampleRate)
    : rate (sampleRate > 0.0 && std::isfinite (sampleRate) ? sampleRate : 48000.0)
{
    n = x.empty() ? 0 : std::max<std::int64_t> (0, n);
    for (const auto& ch : x)
        n = std::min (n, (std::int64_t) ch.size());
    // Each sample's power summed over the channels (in their order, a channel at a time: a
    // loop the compiler runs several samples at a time), then the running sum of their means.
    sums.assign ((size_t) n + 1, 0.0);
    for (const auto& ch : x)
    {
        const float* c = ch.data();
        double* p = sums.data() + 1;
        for (std::int64_t i = 0; i < n; ++i)
            p[i] += (double) c[i] * c[i];
    }
    for (std::int64_t i = 0; i < n; ++i)
        sums[(size_t) i + 1] = sums[(size_t) i] + sums[(size_t) i + 1] / (double) x.size();
    tenMs = samplesOf (0.010, rate);
    hop = samplesOf (0.001, rate);
    for (std::int64_t t = 0; t + tenMs <= n; t += hop)
        loudestTen = std::max (loudestTen, mean (t, t + tenMs));
}

double WashHits::mean (std::int64_t from, std::int64_t to) const noexcept
{
    const auto size = (std::int64_t) sums.size() - 1;
    from = std::clamp<std::int64_t> (from, 0, size);
    to = std::clamp<std::int64_t> (to, 0, size);
    return to > from ? (sums[(size_t) to] - sums[(size_t) from]) / (double) (to - from) : 0.0;
}

double WashHits::stepDb (std::int64_t t) const noexcept
{
    return 10.0 * std::log10 ((mean (t, t + tenMs) + 1.0e-20) / (mean (t - tenMs, t) + 1.0e-20));
}

double WashHits::neededDb (std::int64_t t) const { return neededDb (t, nullptr, 0); }

double WashHits::neededDb (std::int64_t t, std::vector<double>* steps, std::int64_t base) const
{
    // Silence does not flicker: only where the wash sounds.
    const auto total = (std::int64_t) sums.size() - 1;
    std::vector<double> swing;
    const auto reach = samplesOf (0.300, rate), own = samplesOf (0.020, rate);
    for (auto u = std::max (tenMs, t - reach); u < std::min (total - tenMs, t + reach); u += hop)
        if (std::abs (u - t) > own && mean (u, u + tenMs) > 1.0e-6 * loudestTen)
            swing.push_back (std::abs (steps != nullptr ? keptStep (*steps, base, u) : stepDb (u)));
    if (swing.empty())
        return kLeastStepDb;
    std::nth_element (swing.begin(), swing.begin() + (std::ptrdiff_t) (swing.size() / 2), swing.end());
    return std::max (kLeastStepDb, kFlickerTimes * swing[swing.size() / 2]);
}

double WashHits::keptStep (std::vector<double>& steps, std::int64_t base, std::int64_t u) const noexcept
{
    // (off the grid or outside it: worked out every time)
    if (hop <= 0 || u < base || (u - base) % hop != 0 || (u - base) / hop >= (std::int64_t) steps.size())
        return stepDb (u);
    auto& known = steps[(size_t) ((u - base) / hop)];
    if (std::isnan (known))
        known = stepDb (u);
    return known;
}

std::vector<std::int64_t> WashHits::missed (std::int64_t from, std::int64_t to, const std::vector<std::int64_t>& known,
                                            double leastDb) const
{
    const auto total = (std::int64_t) sums.size() - 1;
    const auto apart = samplesOf (0.050, rate);
    std::vector<std::int64_t> extra;
    const auto first = std::max (from, tenMs + hop);
    // The steps on the 1 ms grid the scan walks (each read by three points of it, and by the
    // wash's flicker round every peak that stands out), kept once worked out.
    const auto base = hop > 0 ? first - (first / hop) * hop : first;
    std::vector<double> steps ((size_t) std::max<std::int64_t> (0, total / std::max<std::int64_t> (1, hop) + 2), std::numeric_limits<double>::quiet_NaN());
    const auto step = [&] (std::int64_t u) { return keptStep (steps, base, u); };
    for (auto t = first; t < to && t + tenMs + hop <= total; t += hop)
    {
        const double q = step (t);
        if (q < leastDb || q < step (t - hop) || q <= step (t + hop) || mean (t, t + tenMs) < 1.0e-4 * loudestTen)
            continue;
        const auto near = std::lower_bound (known.begin(), known.end(), t - apart);
        if (near != known.end() && *near < t + apart)
            continue;
        if (! extra.empty() && t - extra.back() < apart)
            continue;
        if (q < neededDb (t, &steps, base))
            continue;
        // Where the 1 ms after most exceeds the 10 ms before is the top of a swelling rise,
        // 3 ms late; the 10 ms step peaks half way up it (bench_midi, demo rides at r = 1).
        std::int64_t best = t;
        double bestStep = q;
        for (auto u = t - hop; u <= t + hop; u += std::max<std::int64_t> (1, hop / 16))
            if (const double r = stepDb (u); r > bestStep)
            {
                bestStep = r;
                best = u;
            }
        extra.push_back (best);
    }
    return extra;
}

double WashHits::tailLiftDb (std::int64_t fitFrom, std::int64_t t, std::int64_t to, double* spread, std::int64_t liftFrom) const
{
    return liftDb (fitFrom, t, to, spread, liftFrom, nullptr);
}

double WashHits::liftDb (std::int64_t fitFrom, std::int64_t t, std::int64_t to, double* spread, std::int64_t liftFrom,
                         std::vector<double>* levels) const
{
    if (spread != nullptr)
        *spread = 0.0;
    const auto bin = samplesOf (0.005, rate);
    liftFrom = std::max (liftFrom, t);
    const auto nb = (t - fitFrom) / bin, skip = (liftFrom - t) / bin, na = (to - t) / bin;
    if (nb < 4 || na <= skip)
        return 0.0;
    // The spread is read from the same bins as the fit: each bin's level worked out once.
    constexpr std::int64_t kKept = 64;
    double kept[kKept];
    const auto level = [&] (std::int64_t a) {
        if (levels == nullptr || a < 0 || a >= (std::int64_t) levels->size())
            return 10.0 * std::log10 (mean (a, a + bin) + 1.0e-20);
        auto& known = (*levels)[(size_t) a]; // NaN: not worked out yet
        if (std::isnan (known))
            known = 10.0 * std::log10 (mean (a, a + bin) + 1.0e-20);
        return known;
    };
    const auto levelOfBin = [&] (std::int64_t j) { return j < kKept ? kept[j] : level (t - (j + 1) * bin); };
    for (std::int64_t j = 0; j < std::min (nb, kKept); ++j)
        kept[j] = level (t - (j + 1) * bin);
    // Bin j before t is centred at -(j + 0.5) bins; a straight line in dB is an exponential decay.
    double n = 0, sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (std::int64_t j = 0; j < nb; ++j)
    {
        const double x = -((double) j + 0.5), y = levelOfBin (j);
        n += 1;
        sx += x;
        sy += y;
        sxx += x * x;
        sxy += x * y;
    }
    const double slope = (n * sxy - sx * sy) / (n * sxx - sx * sx), cut = (sy - slope * sx) / n;
    if (spread != nullptr)
    {
        double ss = 0;
        for (std::int64_t j = 0; j < nb; ++j)
        {
            const double e = levelOfBin (j) - (cut + slope * -((double) j + 0.5));
            ss += e * e;
        }
        *spread = std::sqrt (ss / std::max (1.0, n - 2));
    }
    double want = 0, got = 0;
    for (std::int64_t j = skip; j < na; ++j)
    {
        want += std::pow (10.0, (cut + slope * ((double) j + 0.5)) / 10.0);
        got += mean (t + j * bin, t + (j + 1) * bin);
    }
    return 10.0 * std::log10 ((got + 1.0e-20) / (want + 1.0e-20));
}

std::int64_t WashHits::tailAttack (std::int64_t t) const
{
    // The lift peaks wherever the tail's noise puts it near the attack (bench_midi, demo snares
    // at r = 1: 1.9 ms early to 0.5 ms late), and no 1 ms rise stands out of a tail as loud as
    // the ghost. The split into two stretches of steady power, each sample's power taken as
    // noise of its stretch's mean (the most likely change of level), weighs every sample of
    // both sides at once.
    const auto total = (std::int64_t) sums.size() - 1;
    const auto reach = samplesOf (kTailAttackReach, rate);
    const auto a = std::max<std::int64_t> (0, t - 2 * reach), b = std::min (total, t + 2 * reach);
    std::int64_t best = t;
    double bestLikelihood = -std::numeric_limits<double>::infinity();
    for (auto k = std::max (a + reach / 2, t - reach); k <= std::min (b - reach / 2, t + reach); ++k)
    {
        const double before = mean (a, k), after = mean (k, b);
        if (! (after > before) || ! (before > 0.0))
            continue;
        const double likelihood = -(double) (k - a) * std::log (before) - (double) (b - k) * std::log (after);
        if (likelihood > bestLikelihood)
        {
            bestLikelihood = likelihood;
            best = k;
        }
    }
    return best;
}

std::vector<std::int64_t> WashHits::tailHits (std::int64_t from, std::int64_t to, const std::vector<std::int64_t>& known) const
{
    std::vector<std::int64_t> found;
    const auto total = (std::int64_t) sums.size() - 1;
    const auto settle = samplesOf (kTailSettle, rate), fit = samplesOf (kTailFit, rate), reach = samplesOf (0.080, rate),
               ahead = samplesOf (kTailAhead, rate), gap = samplesOf (0.002, rate), fine = samplesOf (0.00025, rate),
               peakSpan = samplesOf (0.025, rate);
    constexpr auto none = std::numeric_limits<std::int64_t>::min() / 4;
    std::int64_t best = none, bestFrom = 0, bestUntil = 0;
    double bestLift = 0.0;
    // Where the 5 ms bins fall on the quarter-ms steps (48 kHz: 240 and 12 samples), the same bin
    // is fitted at some 20 steps: its level is kept, by its first sample, once worked out.
    std::vector<double> levels;
    if (samplesOf (0.005, rate) % fine == 0)
        levels.assign ((size_t) std::max<std::int64_t> (0, total), std::numeric_limits<double>::quiet_NaN());
    auto* const keptLevels = levels.empty() ? nullptr : &levels;
    const auto settleBest = [&] {
        // A ghost's own decay holds the tail up over the next kTailAhead as over the first; a
        // decay that slows (fast, then slow) lifts the second more, and a swell falls back.
        if (best != none)
        {
            const double later = liftDb (bestFrom, best, bestUntil, nullptr, best + ahead, keptLevels);
            if (bestLift <= kTailMostDb && later >= kTailHolds * bestLift && later <= bestLift + kTailGrowsDb)
                found.push_back (tailAttack (best));
        }
        best = none;
        bestLift = 0.0;
    };
    for (auto t = std::max<std::int64_t> (from, 0); t < std::min (to, total); t += fine)
    {
        const auto after = std::upper_bound (known.begin(), known.end(), t);
        const auto prev = after != known.begin() ? *(after - 1) : none;
        const auto next = after != known.end() ? *after : std::numeric_limits<std::int64_t>::max() / 4;
        const auto fitFrom = std::max ({ t - reach, prev + settle, std::int64_t { 0 } });
        if (best != none && t - best > peakSpan)
            settleBest();
        if (t - fitFrom < fit || t + 2 * ahead > std::min (next - gap, total))
            continue;
        // Silence does not decay: only where the tail sounds (within 50 dB of the loudest 10 ms).
        if (mean (fitFrom, t) < 1.0e-5 * loudestTen)
            continue;
        double spread = 0.0;
        const double lift = liftDb (fitFrom, t, t + ahead, &spread, 0, keptLevels);
        if (lift >= kTailLeastDb && lift >= kTailSpreads * spread && lift > bestLift)
        {
            best = t;
            bestLift = lift;
            bestFrom = fitFrom;
            bestUntil = t + 2 * ahead;
        }
    }
    settleBest();
    return found;
}
} // namespace zolt
