#include "render/SliceStretch.h"
#include "render/Sums.h"

#include <algorithm>
#include <cmath>

namespace zolt
{
namespace
{
using Channels = std::vector<std::vector<float>>;

/** Prefix sums of the power summed over the channels. */
struct Power
{
    std::vector<double>& prefix;

    /** The power of the second difference: attacks stand out, low tails hardly count (with
        the first difference, the slope of an 808's slow cycle swings enough from its troughs
        to its flanks to pass for a hit just before the real one, which it then swallowed). */
    Power (const Channels& in, std::int64_t n, std::vector<double>& storage) : prefix (storage)
    {
        prefix.assign ((size_t) n + 1, 0.0);
        for (std::int64_t i = 0; i < n; ++i)
        {
            double p = 0.0;
            for (const auto& ch : in)
            {
                const double x1 = i > 0 ? (double) ch[(size_t) i - 1] : 0.0, x2 = i > 1 ? (double) ch[(size_t) i - 2] : 0.0;
                const double d = (double) ch[(size_t) i] - 2.0 * x1 + x2;
                p += d * d;
            }
            prefix[(size_t) i + 1] = prefix[(size_t) i] + p;
        }
    }

    std::int64_t size() const noexcept { return (std::int64_t) prefix.size() - 1; }

    double sum (std::int64_t a, std::int64_t b) const noexcept
    {
        a = std::clamp<std::int64_t> (a, 0, size());
        b = std::clamp<std::int64_t> (b, 0, size());
        return b > a ? prefix[(size_t) b] - prefix[(size_t) a] : 0.0;
    }

    double mean (std::int64_t a, std::int64_t b) const noexcept
    {
        return b > a ? sum (a, b) / (double) (b - a) : 0.0;
    }
};

std::int64_t samplesOf (double seconds, double rate) noexcept
{
    return std::max<std::int64_t> (1, std::llround (seconds * rate));
}

/** The part of a slice before its onset: 1 ms (also the crossfade where slices meet). */
std::int64_t preRollOf (double rate) noexcept { return samplesOf (0.001, rate); }

/** The period (in [pMin, pMax] samples) over which the w samples before end best repeat. */
std::int64_t bestPeriod (const Channels& x, std::int64_t end, std::int64_t w, std::int64_t pMin, std::int64_t pMax)
{
    const auto score = [&] (std::int64_t p) {
        double xy = 0.0, xx = 0.0, yy = 0.0;
        for (const auto& ch : x)
            for (auto i = end - w; i < end; i += 4)
            {
                const double a = ch[(size_t) i], b = ch[(size_t) (i - p)];
                xy += a * b;
                xx += a * a;
                yy += b * b;
            }
        return xy / std::sqrt (xx * yy + 1.0e-30);
    };
    std::int64_t best = pMax;
    double bestScore = -2.0;
    for (auto p = pMin; p <= pMax; p += 8)
        if (const double s = score (p); s > bestScore)
        {
            bestScore = s;
            best = p;
        }
    for (auto p = std::max (pMin, best - 7); p <= std::min (pMax, best + 7); ++p)
        if (const double s = score (p); s > bestScore)
        {
            bestScore = s;
            best = p;
        }
    return best;
}
} // namespace

std::vector<std::int64_t> SliceStretch::onsets (const Channels& in, std::int64_t n) const
{
    std::vector<std::int64_t> found { 0 };
    if (in.empty() || n < 1 || ! (sampleRate > 0.0))
        return found;
    thread_local std::vector<double> prefix; // kept per thread between calls, as below
    const Power power (in, n, prefix);
    const auto w = samplesOf (0.001, sampleRate);   // the energy window: 1 ms
    const auto hop = std::max<std::int64_t> (1, w / 4);
    const auto fine = std::max<std::int64_t> (2, w / 2);

    // Window power on the hop grid.
    std::vector<double> grid ((size_t) (n / hop + 1), 0.0);
    double loudest = 0.0;
    for (size_t i = 0; i < grid.size(); ++i)
    {
        const auto at = (std::int64_t) i * hop;
        grid[i] = power.mean (at, at + w);
        loudest = std::max (loudest, grid[i]);
    }
    if (! (loudest > 1.0e-12))
        return found;
    const double eps = loudest * 1.0e-6;        // below this, silence
    const double audible = loudest * 1.0e-5;    // a hit reaches at least -50 dB of the loudest

    const auto ratioAt = [&] (std::int64_t at, std::int64_t win) {
        return (power.mean (at, at + win) + eps) / (power.mean (at - win, at) + eps);
    };
    const auto gridMax = [&] (std::int64_t from, std::int64_t to) {
        double m = 0.0;
        for (auto i = std::max<std::int64_t> (0, from / hop); i * hop < to && i < (std::int64_t) grid.size(); ++i)
            m = std::max (m, grid[(size_t) i]);
        return m;
    };

    const auto ahead = samplesOf (0.010, sampleRate), farBack = samplesOf (0.015, sampleRate),
               nearBack = samplesOf (0.002, sampleRate), spacing = samplesOf (0.020, sampleRate);
    constexpr double kRise = 2.5; // the 1 ms energy at least 4 dB above the 1 ms before
    // A soft attack (a shaker's swell) rises by less than that in any 1 ms but by 6 dB and
    // more over 5 ms.
    const auto slowWin = samplesOf (0.005, sampleRate);
    constexpr double kSlowRise = 4.0;
    std::vector<double> ratios ((size_t) (n / hop + 1), 0.0), slow ((size_t) (n / hop + 1), 0.0);
    for (std::int64_t i = 1; i * hop + w <= n; ++i)
        ratios[(size_t) i] = ratioAt (i * hop, w);
    for (std::int64_t i = 1; i * hop + slowWin <= n; ++i)
        slow[(size_t) i] = i * hop >= slowWin ? ratioAt (i * hop, slowWin) : 0.0;

    const auto isPeak = [] (const std::vector<double>& v, std::int64_t i, double least) {
        return v[(size_t) i] >= least && v[(size_t) i] >= v[(size_t) i - 1] && v[(size_t) i] > v[(size_t) i + 1];
    };
    // A soft rise: the largest 5 ms rise within 5 ms either side, with no 1 ms rise among them.
    const auto reach = slowWin / hop;
    const auto isSoftRise = [&] (std::int64_t i) {
        if (slow[(size_t) i] < kSlowRise)
            return false;
        for (auto j = std::max<std::int64_t> (1, i - reach); j <= std::min<std::int64_t> ((std::int64_t) slow.size() - 1, i + reach); ++j)
            if (slow[(size_t) j] > slow[(size_t) i] || (j != i && slow[(size_t) j] == slow[(size_t) i] && j < i)
                || ratios[(size_t) j] >= kRise)
                return false;
        return true;
    };

    // Where a rise found at `at` begins: back for as long as the 1 ms before stays more than
    // 6 dB above the quietest 1 ms of the 15 ms before `at`, at most 12 ms. A hit is cut where
    // its sound starts, not where it rises fastest (a late cut leaves the start of the hit in
    // the slice before, which lengthening would repeat).
    const auto riseStart = [&] (std::int64_t at) {
        double floor = power.mean (at - w, at);
        for (auto j = at - farBack; j + w < at; j += hop)
            floor = std::min (floor, power.mean (j, j + w));
        const auto limit = std::max<std::int64_t> (w, at - samplesOf (0.012, sampleRate));
        auto j = at;
        while (j > limit && power.mean (j - w, j) > 4.0 * floor + eps)
            --j;
        return j;
    };

    struct Candidate
    {
        std::int64_t at;
        double strength; // where it rises most: the 3 ms after against the 7 ms before (1 ms gap)
        double jump;     // the 0.5 ms after it against the 0.5 ms before
    };
    std::vector<Candidate> candidates;
    for (std::int64_t i = 1; i + 1 < (std::int64_t) ratios.size(); ++i)
    {
        const auto at = i * hop;
        const bool fast = isPeak (ratios, i, kRise), soft = ! fast && isSoftRise (i);
        if ((! fast && ! soft) || at < w || grid[(size_t) i] < audible)
            continue;
        // A rise of the 1 ms energy inside a ringing low tail is no hit: the next 10 ms must
        // peak above everything from 15 to 2 ms before.
        if (gridMax (at, at + ahead) < 1.25 * gridMax (at - farBack, at - nearBack))
            continue;

        // To the sample: where the energy after, against the energy before, jumps most.
        std::int64_t best = at;
        if (fast)
        {
            double bestRatio = 0.0;
            for (auto m = std::max<std::int64_t> (fine, at - 2 * hop); m <= std::min (n - fine, at + 2 * hop); ++m)
                if (const double q = ratioAt (m, fine); q > bestRatio)
                {
                    bestRatio = q;
                    best = m;
                }
        }
        const auto after = samplesOf (0.003, sampleRate), before = samplesOf (0.007, sampleRate);
        const double strength = (power.mean (best, best + after) + eps) / (power.mean (best - w - before, best - w) + eps);
        best = riseStart (best);
        candidates.push_back ({ best, strength, ratioAt (best, fine) });
    }
    std::sort (candidates.begin(), candidates.end(), [] (const Candidate& a, const Candidate& b) { return a.at < b.at; });

    std::vector<Candidate> kept { { 0, 0.0, 0.0 } };
    const auto close = samplesOf (0.003, sampleRate);
    for (const auto& c : candidates)
    {
        if (c.at <= found.back())
            continue;
        // A hit's own bursts (a clap's, a flam's) belong to its first one: they move together.
        // But a rise far stronger than the onset just before it is the hit, and that one was
        // a stir in the tail before it; and of two rises within 3 ms, one sound, the sharper
        // is where it starts.
        if (found.size() > 1 && c.at - found.back() < spacing)
        {
            if ((c.strength > 4.0 && c.strength > 4.0 * kept.back().strength)
                || (c.at - found.back() < close && c.jump > kept.back().jump))
            {
                found.back() = c.at;
                kept.back() = c;
            }
            continue;
        }
        if (c.at - found.back() < spacing)
            continue;
        found.push_back (c.at);
        kept.push_back (c);
    }
    return found;
}

bool SliceStretch::process (const Channels& in, std::int64_t n, Channels& out, std::int64_t m) const
{
    if (in.empty() || out.size() != in.size() || n < 1 || m < 1 || ! (sampleRate > 0.0))
        return false;
    const double ratio = (double) m / (double) n;
    if (ratio < 0.125 || ratio > 8.0)
        return false;
    std::vector<double> sums;
    for (const auto& ch : in)
    {
        if ((std::int64_t) ch.size() < n)
            return false;
        sums.push_back (sumOf (ch.data(), n)); // not finite when any sample is not
        if (! std::isfinite (sums.back()))
            return false;
    }
    for (auto& ch : out)
        ch.assign ((size_t) m, 0.0f);
    if (m == n)
    {
        for (size_t c = 0; c < in.size(); ++c)
            std::copy (in[c].begin(), in[c].begin() + n, out[c].begin());
        return true;
    }

    // A wrapped loop is cut alike in every period: its onsets are found in one period and
    // repeated, one period beyond both ends as well, over a copy of the input extended by a
    // period on both sides, so that the slices around its ends have their anchors too.
    auto cuts = onsets (in, n);
    std::int64_t shift = 0;
    thread_local Channels extended; // kept per thread between calls: lane after lane, no page faults
    if (period > 0 && periodStart >= 0 && periodStart + period <= n)
    {
        std::vector<std::int64_t> once;
        for (auto a : cuts)
            if (a >= periodStart && a < periodStart + period)
                once.push_back (a - periodStart);
        if (! once.empty())
        {
            shift = period;
            cuts.clear();
            for (auto base = periodStart - ((periodStart + 2 * period - 1) / period) * period; base < n + period; base += period)
                for (auto a : once)
                    if (base + a >= -period && base + a < n + period)
                        cuts.push_back (base + a + shift);
            // Only the slices that reach the output: from the last onset at or before the
            // input's start to the first at or after its end.
            auto first = std::upper_bound (cuts.begin(), cuts.end(), shift);
            if (first != cuts.begin())
                --first;
            auto end = std::lower_bound (cuts.begin(), cuts.end(), shift + n);
            if (end != cuts.end())
                ++end;
            cuts = std::vector<std::int64_t> (first, end);

            // The input, extended where those slices read beyond it, a run at a time.
            const auto total = n + 2 * period;
            const auto from = std::max<std::int64_t> (0, cuts.front() - 2 * preRollOf (sampleRate));
            const auto to = std::min (total, cuts.back() + 2 * preRollOf (sampleRate));
            extended.resize (in.size());
            for (auto& ch : extended)
                ch.assign ((size_t) total, 0.0f);
            for (size_t ch = 0; ch < in.size(); ++ch)
                for (auto j = from; j < to;)
                {
                    auto i = j - shift;
                    auto run = to - j;
                    if (i < 0 || i >= n)
                    {
                        i = periodStart + (((i - periodStart) % period) + period) % period;
                        run = std::min (run, periodStart + period - i);
                        if (j - shift < 0)
                            run = std::min (run, shift - j);
                    }
                    else
                        run = std::min (run, n - i);
                    std::copy (in[ch].begin() + i, in[ch].begin() + i + run, extended[ch].begin() + j);
                    j += run;
                }
        }
    }
    const bool periodic = shift > 0;
    const Channels& src = periodic ? extended : in;
    const auto srcLen = n + 2 * shift;
    const auto k = cuts.size();
    const auto preRoll = preRollOf (sampleRate);
    const auto snap = 0.012 * sampleRate;
    const auto knee = 0.0005 * sampleRate;

    // The sound's own delay: how far this stem's onsets on the beats lie behind them. An onset
    // is found where a sound rises, which for a swell (a shaker's) is some ms into it; beats
    // are never swung, so the delay their onsets show is the sound's, and the same on every
    // hit of the stem (the median of them, 0 to 8 ms).
    double own = 0.0;
    if (gridStep > 0.0)
    {
        std::vector<double> offsets;
        const double beat = 4.0 * gridStep;
        for (size_t i = periodic ? 0 : 1; i < k; ++i)
        {
            const auto inLoop = (double) (cuts[i] - shift);
            if (const double off = inLoop - (gridOrigin + std::round ((inLoop - gridOrigin) / beat) * beat); std::abs (off) <= snap)
                offsets.push_back (off);
        }
        if (offsets.size() >= 2)
        {
            std::nth_element (offsets.begin(), offsets.begin() + (std::ptrdiff_t) (offsets.size() / 2), offsets.end());
            own = std::clamp (offsets[offsets.size() / 2], 0.0, 0.008 * sampleRate);
        }
    }

    // Where every slice starts in the input (c), how much of it lies before its onset (pre),
    // and where it starts in the output (t): the onset lands on its mapped time.
    std::vector<std::int64_t> c (k), pre (k), t (k);
    bool lastOnGrid = false;
    const auto burst = samplesOf (0.060, sampleRate);
    for (size_t i = 0; i < k; ++i)
    {
        const auto a = cuts[i];
        pre[i] = i > 0 ? std::min (preRoll, (a - cuts[i - 1]) / 4) : periodic ? std::min (preRoll, a) : 0;
        c[i] = a - pre[i];
        const auto inLoop = (double) (a - shift); // the onset where the input has it
        // A hit's anchor is its place on the loop's grid (16ths and 32nds) when its onset lies
        // within a few ms of one: the hit moves as a whole. Of its offset from the grid, the
        // sound's own delay and 0.5 ms either side of it (the onset finder's) are kept; the rest
        // is the groove's (swing) and scales with the tempo. An onset off the grid soon after one
        // on it is a later burst of the same sound (a clap, a flam): it keeps its distance.
        // Any other onset is its own anchor.
        const auto map = [&] (double at) { return mapRatio > 0.0 ? mapTo + (at - mapFrom) * mapRatio : at * ratio; };
        double target = map (inLoop);
        bool onGrid = false;
        if ((i > 0 || periodic) && gridStep > 0.0)
        {
            const double step = 0.5 * gridStep;
            const double g = gridOrigin + std::round ((inLoop - own - gridOrigin) / step) * step;
            if (std::abs (inLoop - own - g) <= snap)
            {
                const double off = inLoop - own - g;
                const double scale = mapRatio > 0.0 ? mapRatio : ratio;
                target = map (g) + own + std::clamp (off, -knee, knee) + (off - std::clamp (off, -knee, knee)) * scale;
                onGrid = true;
            }
            else if (i > 0 && lastOnGrid && a - cuts[i - 1] <= burst)
            {
                target = (double) (t[i - 1] + pre[i - 1]) + (double) (a - cuts[i - 1]);
                onGrid = true;
            }
        }
        lastOnGrid = onGrid;
        t[i] = i == 0 && ! periodic ? 0 : std::llround (target) - pre[i];
        if (i > 0)
            t[i] = std::max (t[i], t[i - 1] + 1);
    }

    std::vector<float> z;
    std::vector<float> loop;
    for (size_t i = 0; i < k; ++i)
    {
        const bool last = i + 1 == k;
        const auto inEnd = last ? srcLen : c[i + 1];
        const auto outEnd = last ? m : t[i + 1];
        const auto fadeOut = last ? 0 : pre[i + 1];
        const auto li = inEnd - c[i];
        const auto lo = outEnd - t[i];
        if (lo <= 0 || li <= 0)
            continue;
        const auto len = lo + fadeOut;

        // Lengthening repeats the decay's last period (one period for all channels, measured
        // on them all) with the fade per period that the decay showed. The period ends 2 ms
        // before the next slice (3 ms before its onset), so that neither it nor what it is
        // joined to holds the start of the next hit, which may begin a little before its
        // onset is found (kick lanes at r = 1.25: deepest tail dip beyond truth's, 95th
        // percentile, 5.7 dB with the period ending at the slice, 3.4 dB with it ending 2 ms
        // before).
        std::int64_t p = 0;
        double decay = 1.0, perSample = 0.0;
        const auto tailGuard = last ? 0 : std::min (samplesOf (0.002, sampleRate), li / 4);
        const auto tailEnd = inEnd - tailGuard;
        if (lo > li)
        {
            const auto guard = std::min (samplesOf (0.010, sampleRate), li / 3);
            const auto room = li - guard - tailGuard;
            const auto pMax = std::min (samplesOf (0.035, sampleRate), room / 2);
            if (pMax >= 2)
            {
                const auto pMin = std::min (samplesOf (0.008, sampleRate), pMax);
                const auto w = std::max<std::int64_t> (2, std::min (samplesOf (0.020, sampleRate), room - pMax));
                p = bestPeriod (src, tailEnd, std::min (w, tailEnd - pMax), pMin, pMax);
                double now = 0.0, before = 0.0;
                for (const auto& cx : src)
                    for (auto j = tailEnd - p; j < tailEnd; ++j)
                    {
                        now += (double) cx[(size_t) j] * cx[(size_t) j];
                        const auto b = j - p;
                        before += b >= c[i] ? (double) cx[(size_t) b] * cx[(size_t) b] : 0.0;
                    }
                if (before > 1.0e-20 && tailEnd - 2 * p >= c[i])
                    decay = std::clamp (std::sqrt (now / before), 0.0, 1.0);
                perSample = decay > 0.0 ? std::log (decay) / (double) p : 0.0;
            }
        }

        for (size_t ch = 0; ch < in.size(); ++ch)
        {
            const auto& x = src[ch];
            z.assign ((size_t) len, 0.0f);
            const auto copied = std::min ({ len, li + fadeOut, srcLen - c[i] });
            std::copy (x.begin() + c[i], x.begin() + c[i] + copied, z.begin());

            if (lo > li)
            {
                if (p >= 2)
                {
                    // The period, brought level with its end (it decays within itself: repeated
                    // as it is, every repeat would start louder than the last one ended, a
                    // sawtooth in level and a step up where the fill begins), its start
                    // crossfaded with what followed it, so that it joins itself and the original
                    // without a step; then repeated, fading by the decay it showed.
                    const auto join = last ? 0 : std::min (pre[i + 1], p / 2);
                    loop.assign ((size_t) p, 0.0f);
                    for (std::int64_t q = 0; q < p; ++q)
                    {
                        float v = x[(size_t) (tailEnd - p + q)] * (float) std::exp (perSample * (double) (p - q));
                        if (q < join)
                        {
                            const float a = ((float) q + 0.5f) / (float) join;
                            v = a * v + (1.0f - a) * x[(size_t) (tailEnd + q)];
                        }
                        loop[(size_t) q] = v;
                    }
                    const double step = decay > 0.0 ? std::exp (perSample) : 0.0;
                    double g = 1.0;
                    for (auto j = li - tailGuard, q = (std::int64_t) 0; j < len; ++j, ++q)
                    {
                        z[(size_t) j] = (float) (loop[(size_t) (q % p)] * g);
                        g *= step;
                    }
                }
                else
                {
                    std::fill (z.begin() + li, z.end(), 0.0f);
                }
            }

            // Complementary linear fades where slices meet (inside the pre-roll before an onset).
            if (pre[i] > 0)
                for (std::int64_t j = 0; j < std::min (pre[i], len); ++j)
                    z[(size_t) j] *= ((float) j + 0.5f) / (float) pre[i];
            if (fadeOut > 0)
                for (std::int64_t j = 0; j < fadeOut; ++j)
                    z[(size_t) (len - fadeOut + j)] *= 1.0f - ((float) j + 0.5f) / (float) fadeOut;

            auto& y = out[ch];
            const auto from = std::max<std::int64_t> (0, -t[i]), to = std::min (len, m - t[i]);
            for (auto j = from; j < to; ++j)
                y[(size_t) (t[i] + j)] += z[(size_t) j];
        }
    }

    // The same constant part as the input: cut or repeated tails must not leave an offset.
    for (size_t ch = 0; ch < in.size(); ++ch)
    {
        const auto offset = (float) (sumOf (out[ch].data(), m) / (double) m - sums[ch] / (double) n);
        if (offset != 0.0f)
            for (auto& v : out[ch])
                v -= offset;
    }
    return true;
}
} // namespace zolt
