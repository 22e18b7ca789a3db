/*
 * Finds drum hits, hats in particular, in a multichannel recording from the power of its high
 * band. BandPower mixes the channels, filters the mix and keeps prefix sums of squared samples, so
 * the mean power of any span costs two lookups. BreakHits measures a step as the dB ratio of the
 * power just after a time to the power just before it, and searches a few milliseconds around a
 * candidate for the largest step. A candidate is accepted when it beats fixed floors and the
 * typical step nearby; washHat does the same on a separate window, against the spread of the steps
 * just before it.
 */
#include "export/BreakHits.h"
#include "render/Spans.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace zolt
{
BandPower::BandPower (const std::vector<std::vector<float>>& x, std::int64_t n, double rate, Pass pass, double hz)
{
    // The length is capped at the shortest channel and at int's range, since the juce filter takes
    // an int count; empty input gives an empty band.
    n = x.empty() ? 0 : std::max<std::int64_t> (0, n);
    for (const auto& ch : x)
        n = std::min (n, (std::int64_t) ch.size());
    n = std::min<std::int64_t> (n, std::numeric_limits<int>::max());
    std::vector<float> band ((size_t) n, 0.0f);
    for (const auto& ch : x)
        for (std::int64_t i = 0; i < n; ++i)
            if (const float s = ch[(size_t) i]; std::isfinite (s))
                band[(size_t) i] += s;
    // Two identical sections are cascaded for a steeper slope; at or above 0.45 x the rate the
    // band stays unfiltered.
    if (hz < 0.45 * rate)
        for (int section = 0; section < 2; ++section)
        {
            juce::IIRFilter f;
            f.setCoefficients (pass == Pass::high ? juce::IIRCoefficients::makeHighPass (rate, hz)
                                                  : juce::IIRCoefficients::makeLowPass (rate, hz));
            f.processSamples (band.data(), (int) n);
        }
    // sums[i] holds the total of the first i squared samples, so sums has one more entry than the
    // band and sums[0] is 0.
    sums.assign ((size_t) n + 1, 0.0);
    for (std::int64_t i = 0; i < n; ++i)
        sums[(size_t) i + 1] = sums[(size_t) i] + (double) band[(size_t) i] * band[(size_t) i];
}

double BandPower::mean (std::int64_t from, std::int64_t to) const noexcept
{
    from = std::clamp<std::int64_t> (from, 0, size());
    to = std::clamp<std::int64_t> (to, 0, size());
    // Ranges past either end shrink to the band, and an empty or reversed range gives 0.
    return to > from ? (sums[(size_t) to] - sums[(size_t) from]) / (double) (to - from) : 0.0;
}

double BandPower::loudest (std::int64_t window, std::int64_t hop) const noexcept
{
    double most = 0.0;
    window = std::max<std::int64_t> (1, window);
    hop = std::max<std::int64_t> (1, hop);
    // Only windows that lie fully inside the band count, so a band shorter than one window gives
    // 0.
    for (std::int64_t t = 0; t + window <= size(); t += hop)
        most = std::max (most, mean (t, t + window));
    return most;
}

BreakHits::BreakHits (const std::vector<std::vector<float>>& x, std::int64_t n, double sampleRate)
    : rate (sampleRate > 0.0 && std::isfinite (sampleRate) ? sampleRate : 48000.0),
      band (x, n, rate, BandPower::Pass::high, kHighHz)
{
    window = samplesOf (kStepSeconds, rate);
    hop = std::max<std::int64_t> (1, window / 8);
    loudest = band.loudest (window, hop);
    washWindow = samplesOf (kWashStepSeconds, rate);
    loudestWash = band.loudest (washWindow, hop);
}

double BreakHits::stepOver (std::int64_t t, std::int64_t w, double loudestOfW) const noexcept
{
    // Far below the band's loudest, steps are the filter's rounding and a sample's own noise:
    // no step out of near silence is larger than out of this floor.
    const double floor = 1.0e-9 * loudestOfW + 1.0e-20;
    // Example: a power of 1e-3 after t and 1e-5 before gives 20 dB. With silence on both sides the
    // floors make the step 0 dB rather than undefined.
    return 10.0 * std::log10 ((mean (t, t + w) + floor) / (mean (t - w, t) + floor));
}

std::pair<double, std::int64_t> BreakHits::peakStep (std::int64_t t, std::int64_t w, double loudestOfW,
                                                     std::int64_t stride) const noexcept
{
    // The onset finder places a hat up to 2-3 ms before its crack when a softer lead-in or
    // another drum starts it: the step peaks near, not at, t.
    const auto near = samplesOf (kNearSeconds, rate);
    double best = -std::numeric_limits<double>::infinity();
    std::int64_t at = t;
    // Ties keep the earliest position, since only a strictly larger step replaces the best.
    for (auto u = t - near; u <= t + near; u += stride)
        if (const double q = stepOver (u, w, loudestOfW); q > best)
        {
            best = q;
            at = u;
        }
    return { best, at };
}

double BreakHits::washStepDb (std::int64_t t) const noexcept
{
    return stepOver (t, washWindow, loudestWash);
}

bool BreakHits::washHat (std::int64_t t) const
{
    if (! (loudestWash > 0.0))
        return false;
    const auto fine = std::max<std::int64_t> (1, samplesOf (0.00025, rate));
    const auto before = samplesOf (kWashBeforeSeconds, rate), own = samplesOf (kWashOwnSeconds, rate);
    const auto [q, at] = peakStep (t, washWindow, loudestWash, fine);
    // The candidate is rejected unless its step reaches kWashLeastDb, a wash window fits both
    // before the examined stretch and after the peak, and the power after the peak is within
    // kWashWithinDb of the loudest wash window.
    if (q < kWashLeastDb || at - before < washWindow || at + washWindow > band.size()
        || mean (at, at + washWindow) < std::pow (10.0, -kWashWithinDb / 10.0) * loudestWash)
        return false;
    // The steps before the hat give a median, and the second nth_element, run on the absolute
    // deviations, gives their median deviation. The hat must stand kWashSpreads deviations above
    // that median, with the deviation floored at kWashLeastSpreadDb.
    std::vector<double> steps;
    for (auto u = at - before; u < at - own; u += fine)
        steps.push_back (washStepDb (u));
    const auto mid = steps.begin() + (std::ptrdiff_t) (steps.size() / 2);
    std::nth_element (steps.begin(), mid, steps.end());
    const double median = *mid;
    for (auto& v : steps)
        v = std::abs (v - median);
    std::nth_element (steps.begin(), mid, steps.end());
    return q - median >= kWashSpreads * std::max (kWashLeastSpreadDb, *mid);
}

double BreakHits::stepDb (std::int64_t t) const noexcept
{
    return stepOver (t, window, loudest);
}

double BreakHits::neededDb (std::int64_t t) const
{
    const auto total = band.size();
    const auto reach = samplesOf (kAroundSeconds, rate), own = samplesOf (kOwnSeconds, rate);
    std::vector<double> swing;
    // The threshold adapts to its surroundings. It takes absolute steps every hop within
    // kAroundSeconds of t, leaving out those within kOwnSeconds of t and those whose window holds
    // under a millionth of the loudest power. kFlickerTimes scales their median, and kLeastStepDb
    // is the floor, also returned when no step qualifies. The loop bounds keep both windows inside
    // the band.
    for (auto u = std::max (window, t - reach); u < std::min (total - window, t + reach); u += hop)
        if (std::abs (u - t) > own && mean (u, u + window) > 1.0e-6 * loudest)
            swing.push_back (std::abs (stepDb (u)));
    if (swing.empty())
        return kLeastStepDb;
    std::nth_element (swing.begin(), swing.begin() + (std::ptrdiff_t) (swing.size() / 2), swing.end());
    return std::max (kLeastStepDb, kFlickerTimes * swing[swing.size() / 2]);
}

bool BreakHits::burst (std::int64_t t) const
{
    if (! (loudest > 0.0))
        return false;
    const auto [best, at] = peakStep (t, window, loudest, hop);
    // The needed step is measured around the peak's position, not around t.
    return best >= kLeastStepDb && best >= neededDb (at);
}

double BreakHits::hatLevel (std::int64_t t, std::int64_t w) const
{
    if (w <= 0 || ! burst (t))
        return 0.0;
    // The level is the root of the power increase across t, and 0 when the power falls.
    return std::sqrt (std::max (0.0, mean (t, t + w) - mean (t - w, t)));
}
} // namespace zolt
