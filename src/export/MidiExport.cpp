#include "export/MidiExport.h"

#include "export/BreakHits.h"
#include "export/SafeFile.h"
#include "render/OnsetFinder.h"
#include "render/Spans.h"
#include "render/WashHits.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

namespace zolt
{
namespace
{
using Channels = std::vector<std::vector<float>>;


/** Mean power over [from, to) of all channels (0 for an empty range). */
double powerOf (const Channels& x, std::int64_t from, std::int64_t to)
{
    const auto n = x.empty() ? 0 : (std::int64_t) x[0].size();
    from = std::clamp<std::int64_t> (from, 0, n);
    to = std::clamp<std::int64_t> (to, 0, n);
    if (to <= from)
        return 0.0;
    double s = 0.0;
    for (const auto& ch : x)
        for (auto i = from; i < to; ++i)
            s += (double) ch[(size_t) i] * ch[(size_t) i];
    return s / (double) ((to - from) * (std::int64_t) x.size());
}

/** Mean power of all channels over any window in constant time (prefix sums). */
struct PowerSums
{
    std::vector<double> s;

    explicit PowerSums (const Channels& x)
    {
        const auto n = x.empty() ? size_t { 0 } : x[0].size();
        s.assign (n + 1, 0.0);
        for (size_t i = 0; i < n; ++i)
        {
            double p = 0.0;
            for (const auto& ch : x)
                p += (double) ch[i] * ch[i];
            s[i + 1] = s[i] + p / (double) x.size();
        }
    }

    std::int64_t size() const noexcept { return (std::int64_t) s.size() - 1; }

    double mean (std::int64_t from, std::int64_t to) const noexcept
    {
        from = std::clamp<std::int64_t> (from, 0, size());
        to = std::clamp<std::int64_t> (to, 0, size());
        return to > from ? (s[(size_t) to] - s[(size_t) from]) / (double) (to - from) : 0.0;
    }
};

/** Where a hit found near `at` starts: its attack's amplitude above the quietest ms of the
    `back` samples before `at` (what it rose out of) rises towards its loudest ms in the `ahead`
    samples after `at`; the straight line fitted through that rise between 15 % and 85 % of its
    top starts the attack where it meets zero. A sharp hit (a rise shorter than 2 ms) starts
    where it was found; a swell (a shaker's 12 ms rise out of the tail before it), where its rise
    begins rather than where it first shows above that tail. Never before the quietest point
    nor after `at`; `at` itself when nothing rises. */
std::int64_t attackStart (const PowerSums& p, std::int64_t at, std::int64_t back, std::int64_t ahead, double sr)
{
    // The power of the ms centred on u: noise (a shaker is band-passed noise) swings the power
    // of a shorter window so far that two crossings of it, or a walk down the rise that stops at
    // the first dip, land 1-4 ms late (bench_midi, demo shakers at r = 0.8: 48 of 158 notes more
    // than 1 ms late); a line fitted through every point of the rise averages the swing out.
    const auto ms = samplesOf (0.001, sr), half = std::max<std::int64_t> (1, ms / 2);
    const auto power = [&] (std::int64_t u) { return p.mean (u - half, u + half); };
    std::int64_t quiet = at;
    double floor = power (at);
    for (auto u = at - back; u < at; ++u)
        if (const double q = power (u); q < floor)
        {
            floor = q;
            quiet = u;
        }
    std::int64_t peak = at;
    double loud = 0.0;
    for (auto u = at; u < at + std::max<std::int64_t> (1, ahead); ++u)
        if (const double q = power (u); q > loud)
        {
            loud = q;
            peak = u;
        }
    const auto amp = [&] (std::int64_t u) { return std::sqrt (std::max (0.0, power (u) - floor)); };
    const double top = amp (peak);
    if (! (top > 0.0))
        return at;
    // The rise: back from the peak to where the amplitude first falls below 10 % of its top.
    auto low = peak;
    while (low > quiet && amp (low - 1) > 0.1 * top)
        --low;
    double n = 0, su = 0, sa = 0, suu = 0, sua = 0;
    std::int64_t first = peak, last = low;
    for (auto u = low; u <= peak; ++u)
        if (const double a = amp (u); a >= 0.15 * top && a <= 0.85 * top)
        {
            const double x = (double) (u - low);
            n += 1;
            su += x;
            sa += a;
            suu += x * x;
            sua += x * a;
            first = std::min (first, u);
            last = std::max (last, u);
        }
    if (last - first < 2 * ms || n < 3)
        return at;
    const double slope = (n * sua - su * sa) / (n * suu - su * su);
    if (! (slope > 0.0))
        return at;
    const double zero = (su - sa / slope) / n; // where the line meets zero, from low
    const auto start = low + (std::int64_t) std::llround (zero);
    return std::clamp (start, quiet, at);
}

/** The mono sum of every channel of x at sample i. */
double monoAt (const Channels& x, std::int64_t i) noexcept
{
    double s = 0.0;
    for (const auto& ch : x)
        s += ch[(size_t) i];
    return s;
}

/** Back from `at` to `from` at the earliest, for as long as off (i) stays at least `least`
    with no gap below it of `gap` samples: where that run starts (`at` when none does). */
template <typename Off, typename Level>
std::int64_t walkBack (std::int64_t at, std::int64_t from, std::int64_t gap, const Off& off, Level least)
{
    auto start = at;
    std::int64_t quiet = 0;
    for (auto i = at - 1; i >= from; --i)
    {
        if (off (i) >= least)
        {
            start = i;
            quiet = 0;
        }
        else if (++quiet >= gap)
            break;
    }
    return start;
}

/** Where a lead-in walk ended, and what it measured from. */
struct LeadIn
{
    std::int64_t start = 0; // where the hit starts: the hit itself when nothing before it qualified
    std::int64_t from = 0;  // the earliest sample the walk could reach
    double base = 0.0;      // where the lead-in departs from: the mono sum's mean over the 0.5 ms before `from`
};

/** Where a sharp hit found at `at` really starts when a softer lead-in swells up to its crack:
    back from `at` (at most `reach` samples, never to `earliest`) for as long as the mono sum
    stays at 10 % of the hit's peak (its first 5 ms) or more, with no gap below that of 0.5 ms,
    and twice what the tail before it swings by. `at` itself when nothing before it qualifies. */
LeadIn leadInStart (const Channels& x, std::int64_t at, std::int64_t earliest, std::int64_t reach, double sr)
{
    const auto n = x.empty() ? 0 : (std::int64_t) x[0].size();
    LeadIn lead { at, std::max ({ samplesOf (0.002, sr), earliest, at - reach }), 0.0 };
    const auto from = lead.from;
    if (at <= from || at >= n)
        return lead;
    // What the lead-in rises from: the mean of the 0.5 ms before the reach (a slow tail, even an
    // offset left by the hit before, is where the new sound departs from, not zero).
    const auto half = samplesOf (0.0005, sr);
    for (auto i = from - half; i < from; ++i)
        lead.base += monoAt (x, i);
    lead.base /= (double) half;
    const auto dev = [&] (std::int64_t i) { return (float) std::abs (monoAt (x, i) - lead.base); };
    float peak = 0.0f;
    for (auto i = at; i < std::min (n, at + samplesOf (0.005, sr)); ++i)
        peak = std::max (peak, dev (i));
    float tail = 0.0f; // how far the tail swings about that in the ms before the reach
    for (auto i = std::max<std::int64_t> (0, from - 2 * half); i < from; ++i)
        tail = std::max (tail, dev (i));
    const float least = std::max (0.1f * peak, 2.0f * tail);
    if (! (least > 0.0f))
        return lead;
    lead.start = walkBack (at, from, half, dev, least);
    return lead;
}

/** Where a hat found at `at` in a full-kit lane starts when its lead-in rises on the ringing tail
    of the drum before (a roll's hats on each other's sub tones): the walk of leadInStart, but on
    how far the sound strays from that tail carried on. Below 1 kHz (the lead-in and the tail;
    the hats' noise left out, filtered both ways so nothing moves in time), the 10 ms before the
    reach are fitted with one damped tone (each sample from the two before), which is run on to
    the hit; the walk goes back from `at` over the reach (4 ms) while the sound stays off that
    run by a tenth of what the hit strays by in its first 5 ms or more, and kTailTimes what the
    run strays by over the 3 ms before the reach, with no gap of 0.5 ms. `at` itself where
    nothing qualifies (less than 3 ms of tail, a fitted tone that would not die away). */
std::int64_t leadInOverTail (const Channels& x, std::int64_t at, std::int64_t earliest, double sr)
{
    // 6 times: bench_midi at r = 1, recorded kits: hats more than 2 ms late in break rolls
    // 51 -> 26 / 28 / 31 / 33 / 34 at 1.5 / 2 / 3 / 4 / 6 times; on kits not tuned on, 2 times
    // moved 12 hats and toms 1-4 ms early, 4 times one (and added a note at r = 1.25), 6 none.
    constexpr double kTailTimes = 6.0, kBelowHz = 1000.0;
    const auto n = x.empty() ? 0 : (std::int64_t) x[0].size();
    const auto ms = samplesOf (0.001, sr);
    const auto from = std::max ({ 2 * ms, earliest, at - 4 * ms });
    const auto fitFrom = std::max (earliest, from - 10 * ms);
    if (from - fitFrom < 3 * ms || at <= from || at + 5 * ms > n || ! (kBelowHz < 0.45 * sr))
        return at;
    const auto s0 = std::max<std::int64_t> (0, fitFrom - 5 * ms), s1 = at + 5 * ms; // 5 ms for the filter to settle
    std::vector<float> y ((size_t) (s1 - s0));
    for (auto i = s0; i < s1; ++i)
        y[(size_t) (i - s0)] = (float) monoAt (x, i);
    for (int way = 0; way < 2; ++way)
    {
        for (int section = 0; section < 2; ++section)
        {
            juce::IIRFilter f;
            f.setCoefficients (juce::IIRCoefficients::makeLowPass (sr, kBelowHz));
            f.processSamples (y.data(), (int) y.size());
        }
        std::reverse (y.begin(), y.end());
    }
    const auto low = [&] (std::int64_t i) { return (double) y[(size_t) (i - s0)]; };
    // y[i] = a1 y[i - 1] + a2 y[i - 2], least squares over the fit.
    double r11 = 0.0, r12 = 0.0, r22 = 0.0, b1 = 0.0, b2 = 0.0;
    for (auto i = fitFrom + 2; i < from; ++i)
    {
        const double u = low (i - 1), v = low (i - 2), t = low (i);
        r11 += u * u;
        r12 += u * v;
        r22 += v * v;
        b1 += u * t;
        b2 += v * t;
    }
    const double det = r11 * r22 - r12 * r12;
    if (! (std::abs (det) > 1.0e-30))
        return at;
    const double a1 = (b1 * r22 - b2 * r12) / det, a2 = (r11 * b2 - r12 * b1) / det;
    if (! (a2 > -1.0 && a2 < 1.0 && std::abs (a1) < 2.0 - a2))
        return at;
    std::vector<double> run;
    const auto runFrom = [&] (std::int64_t start) {
        run.assign ((size_t) (s1 - start), 0.0);
        double q2 = low (start - 2), q1 = low (start - 1);
        for (auto i = start; i < s1; ++i)
        {
            const double q = a1 * q1 + a2 * q2;
            run[(size_t) (i - start)] = q;
            q2 = q1;
            q1 = q;
        }
    };
    // How far the run strays where nothing new sounds: over the 3 ms before the reach.
    runFrom (from - 3 * ms);
    double tail = 0.0;
    for (auto i = from - 3 * ms; i < from; ++i)
        tail = std::max (tail, std::abs (low (i) - run[(size_t) (i - (from - 3 * ms))]));
    runFrom (from);
    const auto off = [&] (std::int64_t i) { return std::abs (low (i) - run[(size_t) (i - from)]); };
    double peak = 0.0;
    for (auto i = at; i < at + 5 * ms; ++i)
        peak = std::max (peak, off (i));
    const double least = std::max (0.1 * peak, kTailTimes * tail);
    if (! (least > 0.0))
        return at;
    return walkBack (at, from, samplesOf (0.0005, sr), off, least);
}

/** Where a hat found at `at` in a full-kit lane starts when a softer lead-in of its own swells up
    to its crack (leadInStart over at most 4 ms), provided the lead-in stands 1.5 times as far from
    where it departs as the lane swung over the 20 ms before: a kick's or a tom's low tail drifts
    as far as a lead-in in 4 ms, but it swung as far before too. `at` itself otherwise. */
std::int64_t breakLeadInStart (const Channels& x, std::int64_t at, std::int64_t earliest, double sr)
{
    const auto lead = leadInStart (x, at, earliest, samplesOf (0.004, sr), sr);
    const auto start = lead.start, from = lead.from;
    const double base = lead.base;
    if (start >= at)
        return leadInOverTail (x, at, earliest, sr);
    double top = 0.0, tail = 0.0;
    for (auto i = start; i < at; ++i)
        top = std::max (top, std::abs (monoAt (x, i) - base));
    for (auto i = std::max<std::int64_t> (0, from - samplesOf (0.020, sr)); i < from; ++i)
        tail = std::max (tail, std::abs (monoAt (x, i) - base));
    if (top < 1.5 * tail)
        return leadInOverTail (x, at, earliest, sr);
    // leadInStart stops where the lead-in first reaches a tenth of the hit's peak; a lead-in
    // ramping up out of quiet (a tail swinging less than a quarter of it) started before that:
    // its line over the next half ms, carried back to where it departs (within the reach, at
    // most as far again as the lead-in found). Out of a louder tail that line lands in the tail
    // (bench_midi, recorded kits at r = 1: a hat roll's hats, 58 ms apart over each other's sub
    // tones, 1.5 ms early).
    const auto q = samplesOf (0.00025, sr);
    if (top < 4.0 * tail || start + 3 * q > at)
        return start;
    const auto level = [&] (std::int64_t i) {
        double s = 0.0;
        for (auto j = i; j < i + q; ++j)
            s += monoAt (x, j) - base;
        return std::abs (s / (double) q);
    };
    const double a = level (start), b = level (start + 2 * q), slope = (b - a) / (double) (2 * q);
    if (! (slope > 0.0))
        return start;
    const auto back = (std::int64_t) std::llround (a / slope);
    return std::max ({ from, start - (at - start), start - back });
}

/** Kicks in a full-kit lane that the onset finder passed over because they rose into another
    drum's sound: peaks of the 5 ms step of the band below 150 Hz of kLowStepDb or more, as loud
    there as the band's loudest 5 ms within kLowWithinDb, between `from` and `to`, 15-50 ms from
    every hit in `at` (sorted) and from each other. A kick played 18 ms after an open hat or a
    crash adds its body far below the hat's sound, where nothing else in a break rises by so
    much; closer than 15 ms it is the same hit's (a recorded kick's body rose 12 ms after its
    click), further than 50 ms the lane's own step search finds it. The band lags the lane by its
    filters' delay: such a kick's note lands up to 2.5 ms late (bench_midi, recorded kits at
    r = 1: 0.6-2.5 ms). */
std::vector<std::int64_t> kicksUnder (const Channels& x, std::int64_t total, std::int64_t from, std::int64_t to,
                                      const std::vector<std::int64_t>& at, double sr)
{
    // 20 dB and 12 dB: bench_midi, recorded kits at r = 1, kicks found for notes too many
    // (12 ms from other hits): 10 dB 9 for 70, 15 dB 6 for 9, 20 dB 6 for 3, and within 12 dB of
    // the loudest 6 for none. 15 ms from other hits: 3 / 3 / 4 found at r = 0.8 / 1 / 1.25 for
    // 0 / 0 / 1 too many; on kits not tuned on nothing changes (12 ms took a kick's body 12.4 ms
    // after its click there for a second kick at r = 0.8).
    constexpr double kLowStepDb = 20.0, kLowWithinDb = 12.0, kLowHz = 150.0;
    std::vector<std::int64_t> found;
    if (x.empty() || total <= 0 || ! (kLowHz < 0.45 * sr))
        return found;
    const BandPower band (x, total, sr, BandPower::Pass::low, kLowHz); // a hat's or a snare's noise kept out
    const auto w = samplesOf (0.005, sr), hop = samplesOf (0.0005, sr);
    const double loudest = band.loudest (w, hop);
    if (! (loudest > 0.0))
        return found;
    const double floor = 1.0e-9 * loudest;
    const auto step = [&] (std::int64_t t) { return 10.0 * std::log10 ((band.mean (t, t + w) + floor) / (band.mean (t - w, t) + floor)); };
    const auto near = samplesOf (0.015, sr), far = samplesOf (0.050, sr);
    for (auto t = std::max (from, w) + hop; t < to - hop; t += hop)
    {
        const double q = step (t);
        if (q < kLowStepDb || q < step (t - hop) || q < step (t + hop) || band.mean (t, t + w) < std::pow (10.0, -kLowWithinDb / 10.0) * loudest)
            continue;
        auto d = std::numeric_limits<std::int64_t>::max();
        const auto it = std::lower_bound (at.begin(), at.end(), t);
        if (it != at.end())
            d = std::min (d, *it - t);
        if (it != at.begin())
            d = std::min (d, t - *(it - 1));
        if (! found.empty())
            d = std::min (d, t - found.back());
        if (d >= near && d <= far)
            found.push_back (t);
    }
    return found;
}

/** The mono sum of x over [from, to). */
std::vector<float> monoOf (const Channels& x, std::int64_t from, std::int64_t to)
{
    std::vector<float> m;
    const auto n = x.empty() ? 0 : (std::int64_t) x[0].size();
    for (auto i = std::max<std::int64_t> (0, from); i < std::min (to, n); ++i)
    {
        float s = 0.0f;
        for (const auto& ch : x)
            s += ch[(size_t) i];
        m.push_back (s / (float) x.size());
    }
    return m;
}

/** Energy of v in [from, to) through the filter c, run from the start of v (so the filter has
    settled by from). */
double bandEnergy (std::vector<float> v, const juce::IIRCoefficients& c, size_t from, size_t to)
{
    juce::IIRFilter f;
    f.setCoefficients (c);
    f.processSamples (v.data(), (int) v.size());
    double e = 0.0;
    for (size_t i = from; i < std::min (to, v.size()); ++i)
        e += (double) v[i] * v[i];
    return e;
}

/** A break's hit by what its first 40 ms add to the spectrum of the 40 ms before (the tail of
    the hit before goes on under it): mostly below 150 Hz a kick; almost nothing below 2 kHz a
    hat; anything else a snare. v holds `before` samples before the hit, then the hit. */
int breakNote (const std::vector<float>& v, size_t before, double sr)
{
    const size_t after = v.size() - before;
    const auto added = [&] (const juce::IIRCoefficients* c) {
        const auto energy = [&] (size_t from, size_t to) {
            if (c != nullptr)
                return bandEnergy (v, *c, from, to);
            double e = 0.0;
            for (size_t i = from; i < to; ++i)
                e += (double) v[i] * v[i];
            return e;
        };
        // The window before, scaled to the length after.
        const double b = before > 0 ? energy (0, before) * (double) after / (double) before : 0.0;
        return std::max (0.0, energy (before, v.size()) - b);
    };
    const double total = added (nullptr);
    if (! (total > 0.0))
        return MidiExport::snare;
    const auto lowC = juce::IIRCoefficients::makeLowPass (sr, 150.0);
    const auto midC = juce::IIRCoefficients::makeLowPass (sr, 2000.0);
    const double low = added (&lowC), belowTwoK = added (&midC);
    if (low > 0.4 * total)
        return MidiExport::kick;
    if (belowTwoK < 0.15 * total)
        return MidiExport::closedHat;
    return MidiExport::snare;
}

/** A tom's pitch from the zero crossings of its body (below 1 kHz, after the stick's
    first 5 ms), to the six General MIDI toms from low floor to high. */
int tomNote (const std::vector<float>& v, double sr)
{
    const auto skip = (size_t) samplesOf (0.005, sr);
    if (v.size() <= skip + 8)
        return MidiExport::lowTom;
    std::vector<float> body (v.begin() + (std::ptrdiff_t) skip, v.end());
    juce::IIRFilter f;
    f.setCoefficients (juce::IIRCoefficients::makeLowPass (sr, 1000.0));
    f.processSamples (body.data(), (int) body.size());
    int crossings = 0;
    for (size_t i = 1; i < body.size(); ++i)
        if ((body[i - 1] < 0.0f) != (body[i] < 0.0f))
            ++crossings;
    const double hz = crossings / 2.0 / ((double) body.size() / sr);
    if (hz < 90.0)
        return MidiExport::lowFloorTom;
    if (hz < 110.0)
        return MidiExport::highFloorTom;
    if (hz < 140.0)
        return MidiExport::lowTom;
    if (hz < 175.0)
        return MidiExport::lowMidTom;
    if (hz < 220.0)
        return MidiExport::highMidTom;
    return MidiExport::highTom;
}

/** A cymbal by how long it takes to fall 20 dB from its loudest 10 ms: 0.8 s or more (or
    still ringing at that rate when the next hit comes) a crash, sooner a ride. */
int cymbalNote (const Channels& x, std::int64_t from, std::int64_t to, double sr)
{
    const auto frame = samplesOf (0.010, sr);
    std::vector<double> db;
    for (auto at = from; at + frame <= to; at += frame)
        db.push_back (10.0 * std::log10 (powerOf (x, at, at + frame) + 1.0e-20));
    if (db.size() < 3)
        return MidiExport::crash;
    const auto peak = (size_t) (std::max_element (db.begin(), db.begin() + (std::ptrdiff_t) std::min<size_t> (db.size(), 5)) - db.begin());
    for (size_t i = peak; i < db.size(); ++i)
        if (db[i] < db[peak] - 20.0)
            return (double) (i - peak) * 0.010 >= 0.8 ? MidiExport::crash : MidiExport::ride;
    // Cut short by the next hit: the rate it fell at so far, carried on to 20 dB.
    const double fell = db[peak] - db.back(), took = (double) (db.size() - 1 - peak) * 0.010;
    if (fell <= 0.5 || took <= 0.0)
        return MidiExport::crash;
    return 20.0 * took / fell >= 0.8 ? MidiExport::crash : MidiExport::ride;
}

const Exporter::LaneMix* mixAt (const std::vector<Exporter::LaneMix>* mixes, int i) noexcept
{
    if (mixes == nullptr || i < 0 || (size_t) i >= mixes->size())
        return nullptr;
    return &(*mixes)[(size_t) i];
}

bool rendered (const LoopSet& set, int i) noexcept
{
    return i >= 0 && (size_t) i < set.lanes.size() && set.lanes[(size_t) i] != nullptr;
}

// --- Standard MIDI File bytes ----------------------------------------------------------

struct Event
{
    int tick;
    int order; // at one tick: meta first, then note-offs, then note-ons
    std::vector<std::uint8_t> bytes;
};

void put32 (std::vector<std::uint8_t>& out, std::uint32_t v)
{
    for (int s = 24; s >= 0; s -= 8)
        out.push_back ((std::uint8_t) (v >> s));
}

void putVlq (std::vector<std::uint8_t>& out, std::uint32_t v)
{
    std::uint8_t tmp[5];
    int n = 0;
    tmp[n++] = (std::uint8_t) (v & 0x7f);
    while ((v >>= 7) != 0)
        tmp[n++] = (std::uint8_t) ((v & 0x7f) | 0x80);
    while (n > 0)
        out.push_back (tmp[--n]);
}

std::vector<std::uint8_t> metaText (std::uint8_t type, const juce::String& text)
{
    // Plain ASCII: hosts differ in how they read anything else.
    std::vector<std::uint8_t> b { 0xff, type };
    std::string s;
    for (auto c : text)
        s += (c >= 32 && c < 127) ? (char) c : '_';
    if (s.size() > 127)
        s.resize (127);
    b.push_back ((std::uint8_t) s.size());
    b.insert (b.end(), s.begin(), s.end());
    return b;
}

std::vector<Event> conductorEvents (double bpm)
{
    const auto usPerQuarter = (std::uint32_t) std::clamp<long long> (std::llround (60.0e6 / bpm), 1, 0xffffff);
    return {
        { 0, 0, { 0xff, 0x58, 0x04, 0x04, 0x02, 0x18, 0x08 } }, // 4/4, a click per quarter, 8 32nds per quarter
        { 0, 0, { 0xff, 0x51, 0x03, (std::uint8_t) (usPerQuarter >> 16), (std::uint8_t) (usPerQuarter >> 8), (std::uint8_t) usPerQuarter } },
    };
}

void appendTrack (std::vector<std::uint8_t>& out, std::vector<Event> events, int endTick)
{
    std::stable_sort (events.begin(), events.end(), [] (const Event& a, const Event& b) {
        return a.tick != b.tick ? a.tick < b.tick : a.order < b.order;
    });
    std::vector<std::uint8_t> body;
    int last = 0;
    for (const auto& e : events)
    {
        putVlq (body, (std::uint32_t) (e.tick - last));
        body.insert (body.end(), e.bytes.begin(), e.bytes.end());
        last = e.tick;
    }
    putVlq (body, (std::uint32_t) std::max (0, endTick - last));
    body.insert (body.end(), { 0xff, 0x2f, 0x00 });
    out.insert (out.end(), { 'M', 'T', 'r', 'k' });
    put32 (out, (std::uint32_t) body.size());
    out.insert (out.end(), body.begin(), body.end());
}

void addNotes (std::vector<Event>& events, const std::vector<MidiExport::NoteEvent>& notes)
{
    // Channel 10, the drum channel.
    for (const auto& n : notes)
    {
        events.push_back ({ n.tick, 2, { 0x99, (std::uint8_t) n.note, (std::uint8_t) n.velocity } });
        events.push_back ({ n.tick + n.length, 1, { 0x89, (std::uint8_t) n.note, 0x40 } });
    }
}
} // namespace

int MidiExport::noteFor (Role role) noexcept
{
    switch (role)
    {
        case KICK: return kick;
        case SNARE: return snare;
        case OFFSNARE: return electricSnare;
        case CLAP: return clap;
        case RIM: return rim;
        case HAT: return closedHat;
        case OPENHAT: return openHat;
        case PERC: return highConga;
        case SHAKER: return maracas;
        case TOM: return lowTom;
        case IMPACT: return crash2;
        case CYMBALS: return crash;
        case BREAK: return snare;
        case NONE:
        default: return snare; // a role this file does not know: the most common drum
    }
}

int MidiExport::velocityFor (double ratio, float gainDb) noexcept
{
    const double gain = gainDb > -100.0f ? std::pow (10.0, gainDb / 20.0) : 0.0;
    const double v = 127.0 * std::sqrt (std::max (0.0, ratio * gain));
    if (! std::isfinite (v))
        return ratio > 0.0 ? 127 : 1;
    return (int) std::clamp<long long> (std::llround (v), 1, 127);
}

std::vector<Onset> MidiExport::findOnsets (const std::vector<std::vector<float>>& in, std::int64_t n, double sampleRate)
{
    OnsetFinder finder;
    finder.sampleRate = sampleRate;
    finder.everyRing = false;
    return finder.find (in, n);
}

namespace
{
/** A clap is a train of bursts at one spacing, its last rising into the clap's tail. A quiet clap
    in a loud clap's tail can show only that last burst, its first ones too little above the tail
    for the onset finder (bench_midi, demo ghost claps at 0.19-0.21 of the backbeat: their bursts
    3-6 dB under the tail, the first rising 2-3 dB in it); found so, its note comes a whole train
    late (26 ms at r = 0.8, 32 ms at r = 1). The lane's claps that rise out of quiet show how long
    their train is (`train`: how far after each its last rise merged into it came); where most of
    them agree, a clap found alone (no rise merged into it) in a sounding tail, over whose train
    the lane holds more sound than over the 15 ms before it (a tail alone only falls), starts a
    train earlier. bench_midi, demo: one ghost clap found at r = 0.8 and one at r = 1, each a note
    too many fewer; at r = 1.25 the backbeat's tail before the ghost falls faster than its bursts
    add (left as it was); recorded kits unchanged. */
void clapTrainStarts (const PowerSums& sums, std::vector<std::int64_t>& at, const std::vector<std::int64_t>& train,
                      std::int64_t window, double sampleRate)
{
    const auto ms = samplesOf (0.001, sampleRate);
    const auto outOfQuiet = [&] (std::int64_t t) { return sums.mean (t - 3 * ms, t) < 0.01 * sums.mean (t, t + 5 * ms); };
    std::vector<std::int64_t> spans;
    for (size_t k = 0; k < at.size(); ++k)
        if (train[k] > 0 && outOfQuiet (at[k]))
            spans.push_back (train[k]);
    if (spans.size() < 2)
        return;
    std::sort (spans.begin(), spans.end());
    const auto span = spans[spans.size() / 2];
    const auto alike = std::count_if (spans.begin(), spans.end(), [&] (std::int64_t d) { return std::abs (d - span) <= 2 * ms; });
    if (2 * alike <= (std::int64_t) spans.size())
        return;
    for (size_t k = 0; k < at.size(); ++k)
    {
        const auto t = at[k], from = t - span;
        if (train[k] > 0 || from < 15 * ms || outOfQuiet (t) || (k > 0 && from - at[k - 1] < window))
            continue;
        if (sums.mean (from, t) > sums.mean (from - 15 * ms, from))
            at[k] = from;
    }
}
} // namespace

std::vector<MidiExport::Hit> MidiExport::laneHits (const juce::AudioBuffer<float>& audio, std::int64_t length,
                                                   double sampleRate, Role role, double stretch)
{
    // The lane's time against the sound's own: windows measured on recorded sounds grow with it
    // (bench_midi, recorded kits at r = 1.25: a kick's body 51 ms after its click, a floor tom's
    // ring stirring up to 1.25 s on; 12 notes too many fewer, 7 on kits not tuned on, no hit lost).
    const double lengthened = std::isfinite (stretch) && stretch > 1.0 ? std::min (stretch, 4.0) : 1.0;
    std::vector<Hit> hits;
    const int channels = audio.getNumChannels();
    if (length <= 0 || channels == 0 || ! (sampleRate > 0.0) || ! std::isfinite (sampleRate))
        return hits;

    // The loop wrapped: 150 ms of its end before it (a hit on the downbeat rises out of the
    // tail it really follows) and 100 ms of its start after it.
    const auto pre = std::min (length, samplesOf (0.150, sampleRate));
    const auto post = std::min (length, samplesOf (0.100, sampleRate));
    const auto total = pre + length + post;
    Channels x ((size_t) channels, std::vector<float> ((size_t) total, 0.0f));
    const auto have = std::min<std::int64_t> (length, audio.getNumSamples());
    for (int c = 0; c < channels; ++c)
    {
        const float* src = audio.getReadPointer (c);
        auto& dst = x[(size_t) c];
        for (std::int64_t i = 0; i < total; ++i)
        {
            const auto at = ((i - pre) % length + length) % length;
            const float s = at < have ? src[at] : 0.0f;
            dst[(size_t) i] = std::isfinite (s) ? s : 0.0f;
        }
    }

    // One period of onsets: those from 2 ms before the loop's start (the rise of a downbeat may
    // be found a sample or two early) to 2 ms before its end.
    const auto early = samplesOf (0.002, sampleRate);
    const PowerSums sums (x);
    // A clap's bursts spread over some 30 ms: they are one hit (bench_midi: a demo clap's last
    // burst 22-25 ms after its first). Slowed down, the slice engine may move a last burst it
    // cut as a hit of its own with the tempo: 32 ms at r = 1.25 becomes 40-41 ms (bench_midi,
    // demo claps at r = 1.25: 3 notes too many at 40 ms).
    // A recorded kick can sound in two rises, a soft beater click and its body 35-48 ms later
    // (bench_midi, recorded kits): one hit too. (Two kicks closer than 50 ms are 32nds above
    // 150 BPM.)
    const auto burst = samplesOf (lengthened * (role == CLAP ? 0.050 : role == KICK ? 0.050 : 0.0), sampleRate);
    const bool wash = role == CYMBALS || role == OPENHAT || role == IMPACT;
    const auto tenMs = samplesOf (0.010, sampleRate);

    // A hit on a wash (a cymbal, an open hat) must stand out of the wash's own flicker
    // (WashHits); a plain hit the onset finder missed in a busy lane must rise 6 dB.
    constexpr double kMissedStepDb = 6.0;
    const WashHits steps (x, total, sampleRate);
    const auto stepDb = [&] (std::int64_t t) { return steps.stepDb (t); };
    const auto neededDb = [&] (std::int64_t t) { return steps.neededDb (t); };

    std::vector<std::int64_t> at;
    std::vector<bool> swell; // found by a slow rise: its start is refined below
    std::vector<std::int64_t> train; // a clap's: how far after it the last rise within its window came
    for (const auto& onset : findOnsets (x, total, sampleRate))
    {
        const auto o = onset.at;
        if (o < pre - early || o >= pre + length - early)
            continue;
        if (! at.empty() && o - at.back() < burst)
        {
            train.back() = o - at.back();
            // A stir in a ringing kick's tail (the seam of an 808's lengthened decay) rises out
            // of more than it adds; a hit following it within the window adds more: the hit is
            // that one (bench_midi, demo 808s at r = 1.25: stirs 40 ms before two hits took their
            // notes; a recorded click rises out of near silence and keeps its note).
            if (role == KICK)
            {
                const auto f = samplesOf (0.005, sampleRate);
                const auto added = [&] (std::int64_t u) { return std::sqrt (std::max (0.0, sums.mean (u, u + f) - sums.mean (u - f, u))); };
                const auto first = at.back();
                if (std::sqrt (sums.mean (first - f, first)) > 1.25 * added (first) && added (o) > 1.25 * added (first))
                {
                    at.back() = o;
                    swell.back() = onset.soft;
                    train.back() = 0;
                }
            }
            continue;
        }
        if (wash && stepDb (o) < neededDb (o))
            continue;
        at.push_back (o);
        swell.push_back (onset.soft);
        train.push_back (0);
    }
    {
        // A hit on a loud wash can rise too slowly in 1 ms for the onset finder (a ride's 3 ms
        // swell): a peak of the 10 ms step, 50 ms from any onset, that stands out of the wash
        // as above is a hit too.
        // In a busy full-kit lane the onset finder can pass over a hit that rises into other
        // drums' sound rather than out of quiet (a tom fill, a hat under a crash, a hat roll's
        // hit, a ghost snare; plain loud hits it finds itself now): a 10 ms step of 6 dB or
        // more, 50 ms from any onset, standing out of its surroundings as on a wash, is a hit
        // there too, and in the lanes of short sounds (snares, claps, rims, hats).
        // Measured with the onset finder's loud-rise rule in (bench_midi, hits found for notes
        // too many): recorded kits 12 for 2 at r = 1, 4 for 7 at r = 0.8, 0 for 7 at r = 1.25
        // (lengthened hat and break lanes); kits not tuned on 22 for 2, 8 for 14, 2 for 14;
        // the demo 1 for 0 at r = 1.
        // Not in kicks', toms' or percussion's, whose bodies swell 6 dB in their own tails
        // (bench_midi: 4-7 notes too many in the demo's kicks at every r).
        const bool stepped = role == SNARE || role == CLAP || role == RIM || role == HAT || role == BREAK;
        std::vector<std::int64_t> extra;
        if (wash || stepped)
            extra = steps.missed (pre - early, pre + length - early, at, wash ? WashHits::kLeastStepDb : kMissedStepDb);
        for (auto t : extra)
        {
            const auto where = std::lower_bound (at.begin(), at.end(), t) - at.begin();
            at.insert (at.begin() + where, t);
            swell.insert (swell.begin() + where, false);
            train.insert (train.begin() + where, 0);
        }
    }
    if (role == CLAP)
        clapTrainStarts (sums, at, train, burst, sampleRate);
    // A ghost note in a snare's tail as loud as it (18 dB below the backbeat, 290 ms into its
    // tail) lifts that tail by 1.5-2.5 dB: too little for a step, yet for good (WashHits; the
    // slice engine cuts there too). bench_midi, demo at r = 1 and 1.25: 5 of 6 such ghosts found
    // (recall 99.07 -> 99.38 %), no note too many; at 0.8 none, as the shortened tail before a
    // ghost falls by as much as the ghost adds. The loop is read round: the last hit's tail runs
    // on into the first ms.
    if (role == SNARE && ! at.empty())
    {
        std::vector<std::int64_t> known;
        known.push_back (at.back() - length);
        known.insert (known.end(), at.begin(), at.end());
        known.push_back (at.front() + length);
        for (auto t : steps.tailHits (pre - early, pre + length - early, known))
        {
            const auto where = std::lower_bound (at.begin(), at.end(), t) - at.begin();
            at.insert (at.begin() + where, t);
            swell.insert (swell.begin() + where, false);
        }
    }
    // A swell where its rise starts (the 15 ms before it hold what it rose out of): a shaker's
    // hits all swell, and the onset finder places them where they show above the tail before
    // (bench_midi at r = 1: 5-9 ms late where the tail was 10 dB below the hit). It places a
    // sharp rise's start already: refining those too moved kicks, hats and rides early (timing
    // p95 0.8 -> 1.5 ms for kicks, 0.4 -> 1.6 ms for hats).
    if (role == BREAK)
        for (auto t : kicksUnder (x, total, pre - early, pre + length - early, at, sampleRate))
        {
            const auto where = std::lower_bound (at.begin(), at.end(), t) - at.begin();
            at.insert (at.begin() + where, t);
            swell.insert (swell.begin() + where, false);
        }
    // A closed hat under a ride's or an open hat's ring adds too little to the whole band to
    // count (its level would go as a stir, 32 dB below the kicks), but its noise stands out of
    // the wash's flicker above 7 kHz (BreakHits::washHat): such a hit is that hat, kept however
    // quiet (bench_midi, recorded kits: 6 / 3 such hats at r = 0.8 / 1, none too many; on kits
    // not tuned on 1 at r = 1). Not where the whole band's 10 ms step already rose in the 3-12 ms
    // before, as high as at the hat or by kOneSoundDb: then the hat rides on another drum's
    // attack the onset finder passed over (a ghost snare's, a pedal hat's soft start) and a
    // note there would land 5-9 ms after that hit (recorded kits at r = 1: three such notes).
    // Not in a lengthened lane, whose wash the slice engine pieced together: its seams stand out
    // as a hat does (recorded kits at r = 1.25: 11 notes too many and no hat found).
    constexpr double kOneSoundDb = 3.0;
    std::optional<BreakHits> breakBand; // a break's high band, where its quiet hats show
    if (role == BREAK)
        breakBand.emplace (x, total, sampleRate);
    std::vector<bool> washHat (at.size(), false);
    if (role == BREAK && lengthened <= 1.0)
        for (size_t k = 0; k < at.size(); ++k)
        {
            if (! breakBand->washHat (at[k]))
                continue;
            const auto ms = samplesOf (0.001, sampleRate), quarter = std::max<std::int64_t> (1, ms / 4);
            double before = -std::numeric_limits<double>::infinity();
            for (auto u = at[k] - 12 * ms; u < at[k] - 3 * ms; u += quarter)
                before = std::max (before, stepDb (u));
            washHat[k] = before <= std::max (0.0, stepDb (at[k])) && before < kOneSoundDb;
        }
    std::vector<std::int64_t> risen (at); // where each was found: a swell's level is measured up to there
    for (size_t k = 0; k < at.size(); ++k)
    {
        if (! swell[k] && role != SHAKER)
            continue;
        const auto prev = k > 0 ? at[k - 1] : std::int64_t { 0 };
        const auto next = k + 1 < at.size() ? at[k + 1] : total;
        const auto back = std::min (samplesOf (0.015, sampleRate), std::max<std::int64_t> (0, (at[k] - prev) / 2));
        at[k] = attackStart (sums, at[k], back, std::min (tenMs, next - at[k]), sampleRate);
    }
    // A recorded sample can start with its own noise, 35-45 dB below the hit, some ms before the
    // attack (bench_midi, recorded kits at r = 1: a kick's 7 ms of it, every note of that lane
    // 6.2 ms early); the onset finder takes the step out of digital silence for the hit. A hit
    // whose first 2 ms stay 30 dB below its loudest ms of the 15 ms after starts where it comes
    // within 30 dB of that. Not in a full-kit lane, where the loud ms may be another drum's
    // (bench_midi, other kits at r = 0.8: break notes' timing p95 2.9 -> 3.1 ms).
    for (size_t k = 0; k < at.size() && role != BREAK; ++k)
    {
        const auto next = k + 1 < at.size() ? at[k + 1] : total;
        const auto ms = samplesOf (0.001, sampleRate), quarter = std::max<std::int64_t> (1, ms / 4);
        const auto end = std::min (next, at[k] + samplesOf (0.015, sampleRate));
        double loud = 0.0;
        for (auto u = at[k]; u + ms <= end; u += quarter)
            loud = std::max (loud, sums.mean (u, u + ms));
        if (! (sums.mean (at[k], at[k] + 2 * ms) < 1.0e-3 * loud))
            continue;
        for (auto u = at[k]; u + ms <= end; u += quarter)
            if (sums.mean (u, u + ms) >= 1.0e-3 * loud)
            {
                at[k] = u + ms / 2;
                risen[k] = std::max (risen[k], at[k]); // its level: from there
                break;
            }
    }
    // A sharp hit rising out of digital silence is preceded by a whisper 60-75 dB below it for
    // about a ms (a stem resampled to the output rate rings so before a sudden attack: the kick
    // lanes concerned are all of 44.1 kHz sets rendered at 48 kHz), and the onset finder takes
    // the step out of silence for the hit (bench_midi, recorded kits at r = 1: those lanes' notes
    // 1.3-1.6 ms early, placed where the lane sounded at -64 to -74 dB, 1 ms before it reached
    // -6 dB). Such a hit starts where a quarter of a ms
    // first comes within kWhisperDb of its loudest ms (of the 15 ms after). Measured at 30 and
    // 40 dB: 30 took the kicks' timing p95 from 1.1 / 1.6 / 1.1 to 0.95 / 0.78 / 1.07 ms and the
    // rims' from 1.8 to 0.5 / 0.4 / 0.8 ms at r = 0.8 / 1 / 1.25; 40 left the kicks 0.6 ms early.
    // Not in a full-kit lane, as above.
    constexpr double kWhisperDb = 30.0;
    for (size_t k = 0; k < at.size() && role != BREAK; ++k)
    {
        const auto next = k + 1 < at.size() ? at[k + 1] : total;
        const auto ms = samplesOf (0.001, sampleRate), quarter = std::max<std::int64_t> (1, ms / 4),
                   step = std::max<std::int64_t> (1, ms / 16);
        const auto end = std::min (next, at[k] + samplesOf (0.015, sampleRate));
        const double within = std::pow (10.0, -kWhisperDb / 10.0);
        double loud = 0.0;
        for (auto u = at[k]; u + ms <= end; u += quarter)
            loud = std::max (loud, sums.mean (u, u + ms));
        if (! (sums.mean (at[k], at[k] + quarter) < within * loud))
            continue;
        for (auto u = at[k]; u + quarter <= end; u += step)
            if (sums.mean (u, u + quarter) >= within * loud)
            {
                at[k] = u;
                risen[k] = std::max (risen[k], at[k]); // its level: from there
                break;
            }
    }
    // A hat's crack can follow a softer lead-in of its own: the recorded kits' electronic hats
    // swell for 3 ms before it (bench_midi, recorded kits at r = 1: 109 of 438 hat notes 2.2-2.7 ms
    // late against where the sample reaches a tenth of its peak). Such a hit starts where its
    // lead-in does. Here only hats: in a full-kit lane the low tail of a kick or a tom drifts as
    // far as a lead-in in 4 ms (the same walk moved 10-15 % of break notes 1.5-3.5 ms early, on
    // kits not tuned on too); a break's hats take it below, where the tail allows. The demo's hats
    // start at once.
    if (role == HAT)
        for (size_t k = 0; k < at.size(); ++k)
            if (! swell[k])
            {
                const auto prev = k > 0 ? at[k - 1] + samplesOf (0.002, sampleRate) : std::int64_t { 0 };
                at[k] = leadInStart (x, at[k], prev, samplesOf (0.004, sampleRate), sampleRate).start;
            }

    // In a full-kit lane the same lead-in walk, for hits whose high band bursts (a hat's crack)
    // and whose lead-in rises out of a tail that swung less over the 20 ms before (bench_midi,
    // recorded kits at r = 1: an electronic hat with a 3 ms lead-in carrying a 50 Hz sub tone,
    // its notes 2.2-3.0 ms late; notes more than 1 ms late 115 -> 98, none more early. Without
    // the tail's swing the walk moved hats on a kick's 60 Hz tail 2-3 ms early, 30 notes; with
    // it only as high as the lead-in, tom fills ringing under a hit on kits not tuned on, 7).
    std::vector<std::int64_t> lead (at.size(), 0); // how far a hit's start went back to its lead-in
    if (role == BREAK)
        for (size_t k = 0; k < at.size(); ++k)
            if (! swell[k] && breakBand->burst (at[k]))
            {
                const auto prev = k > 0 ? at[k - 1] + samplesOf (0.002, sampleRate) : std::int64_t { 0 };
                const auto start = breakLeadInStart (x, at[k], prev, sampleRate);
                lead[k] = at[k] - start;
                at[k] = start;
            }
    const auto attack = samplesOf (0.005, sampleRate);
    constexpr float kSubHatShare = 0.45f;
    std::vector<double> raw; // each hit's first 5 ms with what sounds under them
    for (size_t k = 0; k < at.size(); ++k)
    {
        const auto o = at[k];
        const auto next = k + 1 < at.size() ? at[k + 1] : total;
        const auto win = std::min (attack + (risen[k] - o), std::max<std::int64_t> (1, next - o));
        // The hit's own level: the power it adds to what was sounding just before (a ghost note
        // in a loud snare's tail is as quiet as it was played); a swell's over its rise too.
        const double after = powerOf (x, o, o + win), before = powerOf (x, o - win, o);
        const double added = std::max (after - before, 0.01 * after);
        raw.push_back (std::sqrt (after));

        Hit h;
        h.sample = ((o - pre) % length + length) % length;
        h.level = (float) std::sqrt (added);
        h.note = noteFor (role);
        if (role == BREAK)
        {
            // Sorted by what the hit adds from its crack on: a lead-in counted before it would
            // be taken off what the hit adds.
            const auto prev = k > 0 ? at[k - 1] : std::int64_t { 0 };
            const auto crack = o + lead[k];
            const auto span = samplesOf (0.040, sampleRate);
            const auto from = std::max (prev, crack - span);
            h.note = breakNote (monoOf (x, from, std::min (next, crack + span)), (size_t) (crack - from), sampleRate);
            // A quiet hat on a falling tail adds nothing to the whole band (and would go as a
            // stir, or as a snare): where the high band bursts and gains more than the whole
            // band does, the hit is that hat, as loud as the band's gain.
            const auto hat = (float) (lead[k] > 0 ? breakBand->hatLevel (crack, std::min (attack, std::max<std::int64_t> (1, next - crack)))
                                                  : breakBand->hatLevel (o, win));
            if (hat > h.level)
            {
                h.level = hat;
                h.note = closedHat;
            }
            // A hat whose lead-in carries a sub tone (an electronic hat's 50 Hz swell) has most of
            // its energy below 150 Hz, as a kick does; but its crack gains far more above 7 kHz
            // than a kick's beater does (bench_midi, recorded kits at r = 1: such hats 0.45-0.64
            // of the whole band's gain, kicks with a hat on them 0.05-0.23, with a ride too up
            // to 0.39).
            else if (lead[k] > 0 && h.note == kick && hat >= kSubHatShare * h.level)
                h.note = closedHat;
        }
        else if (role == TOM)
            h.note = tomNote (monoOf (x, o, std::min (next, o + samplesOf (0.060, sampleRate))), sampleRate);
        else if (role == CYMBALS)
            h.note = cymbalNote (x, o, std::min (next, o + samplesOf (2.0, sampleRate)), sampleRate);
        hits.push_back (h);
    }
    // A decay lengthened by repeating its last period can tick at every repeat: three or more
    // rises at one spacing of 25 ms or less (within 0.5 ms) and one level (within 1.5 dB), each
    // adding 20 dB and more less than the hit they follow, are that seam, not notes (bench_midi,
    // recorded hats slowed to r = 1.25: runs of ticks 24 ms apart, 28 dB below the lane's
    // loudest, 34 of 99 notes too many). A played roll is further apart (32nd triplets at
    // 170 BPM: 29 ms; a break's 36 ms hat roll after its kick is kept), varies in level or
    // stands within 20 dB of the hit before it.
    {
        std::vector<bool> seam (hits.size(), false);
        const auto within = samplesOf (0.0005, sampleRate), tick = samplesOf (0.025, sampleRate);
        const auto quiet = [&] (size_t k, size_t before) { return hits[k].level < 0.1f * hits[before].level; };
        const auto alike = [&] (size_t a, size_t b) {
            return std::abs (20.0 * std::log10 ((hits[a].level + 1.0e-12) / (hits[b].level + 1.0e-12))) <= 1.5;
        };
        for (size_t k = 1; k + 2 < hits.size();)
        {
            // The run k, k + 1, ... after the hit k - 1.
            size_t end = k + 1;
            const auto step = at[k + 1] - at[k];
            while (end + 1 < hits.size() && std::abs ((at[end + 1] - at[end]) - step) <= within && alike (end + 1, k))
                ++end;
            bool all = end - k + 1 >= 3 && alike (k + 1, k) && step <= tick;
            for (size_t j = k; all && j <= end; ++j)
                all = quiet (j, k - 1);
            if (all)
            {
                for (size_t j = k; j <= end; ++j)
                    seam[j] = true;
                k = end + 1;
            }
            else
                ++k;
        }
        keepUnflagged (seam, hits, at, raw, washHat);
    }
    // A wash lengthened from a short slice can be filled with pieces that each copy the hit's
    // fast early drop and fall 6-10 dB in 35 ms, the next coming back as a step where the ring
    // stood (bench_midi, recorded crashes slowed to r = 1.25: rises of 9 dB every 36 ms, notes of
    // velocity 30-76 up to 2 s after the crash). Such a rise out of a dip of kSeamDipDb and more
    // below the loudest 5 ms of the 60 ms before it (from 30 ms after the last hit kept on) only
    // brings the ring back: its first 10 ms are no louder than that; a hit on a wash adds to it.
    // Measured at r = 1.25, recorded kits: 6 dB 19 notes too many fewer, 4 dB 24, 3 dB (with 2 dB
    // over the level before) 32 but a hit lost; with 4 dB on kits not tuned on 19 fewer at 1.25
    // and 2 at 0.8, no hit lost; nothing changed at r = 1 nor on the demo.
    // A lengthened clap's tail is filled so too (recorded claps at r = 1.25: 6 notes too many,
    // 170-210 ms after the clap; none left, none lost, the demo's unchanged). Not in a clap lane
    // played at its own tempo or faster, where nothing is filled and a clap's own bursts dip and
    // rise so (the demo's ghost claps at r = 0.8 and 1: two lost).
    if ((wash || (role == CLAP && lengthened > 1.0)) && ! hits.empty())
    {
        constexpr double kSeamDipDb = 4.0;
        const auto ms = samplesOf (0.001, sampleRate);
        std::vector<bool> back (hits.size(), false);
        const double dipTimes = std::pow (10.0, -kSeamDipDb / 10.0);
        auto last = at.back() - length; // the last hit kept: round the loop for the first
        for (size_t k = 0; k < hits.size(); ++k)
        {
            if (k > 0 && ! back[k - 1])
                last = at[k - 1];
            const auto from = std::max (at[k] - 60 * ms, last + 30 * ms), to = at[k] - 5 * ms;
            if (to - from < 10 * ms || from < 0)
                continue;
            double was = 0.0;
            for (auto u = from; u + 5 * ms <= to; u += ms)
                was = std::max (was, sums.mean (u, u + 5 * ms));
            back[k] = sums.mean (at[k], at[k] + 10 * ms) <= was && sums.mean (at[k] - 3 * ms, at[k]) <= dipTimes * was;
        }
        keepUnflagged (back, hits, at, raw, washHat);
    }
    // A kick's or a tom's shell and heads can swell again in its own tail, 100-180 ms after it,
    // adding 20 dB and more less than it did and sounding 10 dB below it with its tail (bench_midi,
    // recorded kits at r = 1: 38 such notes from two kick samples, velocities 25-35): no hit. A
    // hit on a ringing 808 may add as little, but sounds as loud as the hit before.
    // A tom rings longer: a recorded floor tom's beating ring, wrapped round the loop's end from
    // the fill before it, rose like that 350-900 ms after its hit (bench_midi, recorded kits at
    // r = 0.8 / 1 / 1.25: 3 / 10 / 21 notes too many, 1 / 2 / 13 with a second's reach and the
    // loop read round; none lost, on the other kits nothing changed).
    // Any sound's second rise within 30 ms of it that adds 20 dB less is its own too (a recorded
    // snare's at 19 ms, velocities near 30: bench_midi, recorded kits at r = 1, 10 notes); no one
    // plays a ghost note 30 ms after a full hit (a flam's grace note comes before its hit).
    {
        const auto ring = samplesOf (lengthened * (role == TOM ? 1.0 : role == KICK ? 0.250 : 0.0), sampleRate),
                   close = samplesOf (lengthened * 0.030, sampleRate);
        const auto window = std::max (ring, close);
        std::vector<bool> own (hits.size(), false);
        const auto ownRise = [&] (size_t k, size_t j, std::int64_t apart) {
            return ! own[j] && hits[k].level < 0.1f * hits[j].level && (apart < close || raw[k] < 0.3 * raw[j]);
        };
        for (size_t k = 1; k < hits.size(); ++k)
            for (size_t j = k; j-- > 0 && at[k] - at[j] < window;)
                if (ownRise (k, j, at[k] - at[j]))
                {
                    own[k] = true;
                    break;
                }
        // Round the loop's end: the first hits rise out of the last ones' tails.
        for (size_t k = 0; k < hits.size() && at[k] - at[0] < window; ++k)
            for (size_t j = hits.size(); ! own[k] && j-- > k + 1 && at[k] + length - at[j] < window;)
                if (ownRise (k, j, at[k] + length - at[j]))
                {
                    own[k] = true;
                    break;
                }
        keepUnflagged (own, hits, washHat);
    }
    // A rise 32 dB and more below the lane's loudest hit is a stir in a tail (a click, a
    // sound's own edge, the seam of a lengthened decay), not a hit anyone played: it would be
    // a note of velocity 20 or less. (bench_midi: at -40 dB, 15 such notes in the demo
    // library's PERC lanes at r = 1.25; the quietest ghost notes played sit near -20 dB.)
    constexpr float kStir = 0.025f;
    float loudest = 0.0f;
    for (const auto& h : hits)
        loudest = std::max (loudest, h.level);
    // A full-kit lane's closed hat under a wash (washHat above) is kept as a hat, however quiet.
    std::vector<bool> stir (hits.size(), false);
    for (size_t k = 0; k < hits.size(); ++k)
        if (hits[k].level < kStir * loudest)
        {
            if (washHat[k])
                hits[k].note = closedHat;
            else
                stir[k] = true;
        }
    keepUnflagged (stir, hits);
    std::sort (hits.begin(), hits.end(), [] (const Hit& a, const Hit& b) { return a.sample < b.sample; });
    return hits;
}

std::vector<MidiExport::NoteEvent> MidiExport::notesFor (const std::vector<Hit>& hits, std::int64_t length, int bars,
                                                         float gainDb)
{
    std::vector<NoteEvent> notes;
    if (length <= 0 || bars <= 0)
        return notes;
    const auto endTick = (std::int64_t) bars * 4 * kTicksPerQuarter;
    float loudest = 0.0f;
    for (const auto& h : hits)
        if (std::isfinite (h.level))
            loudest = std::max (loudest, h.level);

    for (const auto& h : hits)
    {
        // The loop's samples spread evenly over its bars: the file is exactly as long as the loop.
        auto tick = (std::int64_t) std::llround ((double) h.sample * (double) endTick / (double) length);
        tick = ((tick % endTick) + endTick) % endTick; // within half a tick of the end: the downbeat
        const double ratio = loudest > 0.0f && std::isfinite (h.level) ? (double) h.level / loudest : 0.0;
        notes.push_back ({ (int) tick, std::clamp (h.note, 0, 127), velocityFor (ratio, gainDb), kNoteTicks });
    }
    std::sort (notes.begin(), notes.end(), [] (const NoteEvent& a, const NoteEvent& b) {
        return a.tick != b.tick ? a.tick < b.tick : a.note < b.note;
    });
    notes.erase (std::unique (notes.begin(), notes.end(),
                              [] (const NoteEvent& a, const NoteEvent& b) { return a.tick == b.tick && a.note == b.note; }),
                 notes.end());

    // A note ends before the same note starts again and at the loop's end at the latest.
    for (size_t i = 0; i < notes.size(); ++i)
    {
        auto end = std::min<std::int64_t> (notes[i].tick + kNoteTicks, endTick);
        for (size_t j = i + 1; j < notes.size() && notes[j].tick < end; ++j)
            if (notes[j].note == notes[i].note)
                end = notes[j].tick;
        notes[i].length = (int) std::max<std::int64_t> (1, end - notes[i].tick);
    }
    return notes;
}

MidiExport::Track MidiExport::laneTrack (const LoopSet& set, int laneIndex, const std::vector<Exporter::LaneMix>* mixes)
{
    Track t;
    if (! rendered (set, laneIndex))
        return t;
    const auto& lane = *set.lanes[(size_t) laneIndex];
    t.name = Exporter::stemName (set, laneIndex) + (lane.setName.isNotEmpty() ? " - " + lane.setName : juce::String());
    const auto* m = mixAt (mixes, laneIndex);
    const auto hits = laneHits (lane.audio, set.lengthSamples, set.sampleRate, lane.role, lane.stretchRatio);
    t.notes = notesFor (hits, set.lengthSamples, set.bars, m != nullptr ? m->gainDb : 0.0f);
    return t;
}

std::vector<std::uint8_t> MidiExport::fileBytes (const std::vector<Track>& tracks, const juce::String& name,
                                                 double bpm, int bars, bool singleTrack)
{
    if (! (bpm > 0.0) || ! std::isfinite (bpm))
        bpm = 120.0;
    const int endTick = std::clamp (bars, 0, 10000) * 4 * kTicksPerQuarter;
    const bool type0 = singleTrack && tracks.size() == 1;

    const auto count = type0 ? 1 : (int) tracks.size() + 1;
    std::vector<std::uint8_t> out { 'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, (std::uint8_t) (type0 ? 0 : 1), (std::uint8_t) (count >> 8),
                                    (std::uint8_t) count, (std::uint8_t) (kTicksPerQuarter >> 8), (std::uint8_t) (kTicksPerQuarter & 0xff) };

    const auto clipped = [endTick] (std::vector<NoteEvent> notes) {
        // Nothing past the loop's end, nothing of zero length.
        notes.erase (std::remove_if (notes.begin(), notes.end(),
                                     [endTick] (const NoteEvent& n) { return n.tick < 0 || n.tick >= endTick || n.length <= 0; }),
                     notes.end());
        for (auto& n : notes)
            n.length = std::min (n.length, endTick - n.tick);
        return notes;
    };

    if (type0)
    {
        auto events = conductorEvents (bpm);
        events.insert (events.begin(), { 0, 0, metaText (0x03, tracks[0].name) });
        addNotes (events, clipped (tracks[0].notes));
        appendTrack (out, std::move (events), endTick);
        return out;
    }

    auto conductor = conductorEvents (bpm);
    conductor.insert (conductor.begin(), { 0, 0, metaText (0x03, name) });
    appendTrack (out, std::move (conductor), endTick);
    for (const auto& t : tracks)
    {
        std::vector<Event> events { { 0, 0, metaText (0x03, t.name) } };
        addNotes (events, clipped (t.notes));
        appendTrack (out, std::move (events), endTick);
    }
    return out;
}

bool MidiExport::writeBytes (const juce::File& file, const std::vector<std::uint8_t>& bytes, const juce::File& root)
{
    Exporter::lastError = {};
    if (file == juce::File())
    {
        Exporter::lastError = "nothing to write";
        return false;
    }
    const auto folder = file.getParentDirectory();
    const auto anchor = root != juce::File() ? root : safefile::nearestExistingFolder (folder);
    if (auto problem = safefile::makeFolderInside (anchor, folder); problem.isNotEmpty())
    {
        Exporter::lastError = problem;
        return false;
    }

    const auto same = [&bytes] (const juce::File& f) {
        if (f.getSize() != (juce::int64) bytes.size())
            return false;
        juce::MemoryBlock old;
        return f.loadFileAsData (old) && old.getSize() == bytes.size()
               && (bytes.empty() || std::memcmp (old.getData(), bytes.data(), bytes.size()) == 0);
    };

    std::unique_ptr<safefile::ExclusiveFile> stream;
    juce::File candidate;
    const auto claim = safefile::claimName (file, file.getFileExtension(), same, stream, candidate, Exporter::lastError);
    if (claim == safefile::Claim::reused)
        Exporter::lastWritten = candidate;
    if (claim != safefile::Claim::created)
        return claim == safefile::Claim::reused;

    bool ok = stream->write (bytes.data(), bytes.size());
    stream->flush();
    const int error = stream->errorCode();
    ok = ok && error == 0;
    stream.reset();
    ok = ok && candidate.getSize() == (juce::int64) bytes.size();
    if (! ok)
    {
        candidate.deleteFile();
        Exporter::lastError = (error != 0 ? safefile::reasonFor (error) : juce::String ("the file could not be written"))
                              + " (" + candidate.getFullPathName() + ")";
        return false;
    }
    Exporter::lastWritten = candidate;
    return true;
}

juce::File MidiExport::writeLoop (const LoopSet& set, const std::vector<Exporter::LaneMix>* mixes,
                                  const juce::File& folder, const juce::String& suffix, const juce::File& root)
{
    std::vector<Track> tracks;
    for (int i = 0; i < (int) set.lanes.size(); ++i)
    {
        const auto* m = mixAt (mixes, i);
        if (rendered (set, i) && (m == nullptr || ! m->muted))
            tracks.push_back (laneTrack (set, i, mixes));
    }
    const auto base = Exporter::baseName (set, suffix);
    const auto file = folder.getChildFile (base + ".mid");
    if (! writeBytes (file, fileBytes (tracks, base, set.bpm, set.bars, false), root))
        return {};
    return Exporter::lastWritten;
}

juce::File MidiExport::writeLane (const LoopSet& set, int laneIndex, const std::vector<Exporter::LaneMix>* mixes,
                                  const juce::File& folder, const juce::String& suffix, const juce::File& root)
{
    if (! rendered (set, laneIndex))
    {
        Exporter::lastError = "the lane was not rendered";
        return {};
    }
    const auto base = Exporter::baseName (set, suffix);
    const auto file = folder.getChildFile (base + " " + Exporter::stemName (set, laneIndex) + ".mid");
    if (! writeBytes (file, fileBytes ({ laneTrack (set, laneIndex, mixes) }, base, set.bpm, set.bars, true), root))
        return {};
    return Exporter::lastWritten;
}
} // namespace zolt
