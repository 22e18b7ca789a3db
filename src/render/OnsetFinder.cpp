#include "render/OnsetFinder.h"
#include "render/Spans.h"

#include <algorithm>
#include <cmath>

#if defined(__x86_64__) && defined(__GNUC__)
 #include <immintrin.h>
#endif

namespace zolt
{
namespace
{
using Channels = std::vector<std::vector<float>>;

/** The dot product of a whitened attack's len samples with those at y, in eight float sums side
    by side (sum q takes the products at q, q + 8, ...; the last len mod 8 go to sum 0), added
    up in doubles. (One running sum waited on every addition: it was most of the repeat
    search's time, which runs at nearly every sample of a noisy ring. In floats: 4 ms hold 192
    products, well within a float's precision for thresholds of 0.4 and more.) */
inline double dotOf8 (const float* t, const float* y, std::int64_t len) noexcept
{
    float xy[8] = {};
    std::int64_t j = 0;
    for (; j + 8 <= len; j += 8)
        for (int q = 0; q < 8; ++q)
            xy[q] += t[j + q] * y[j + q];
    for (; j < len; ++j)
        xy[0] += t[j] * y[j];
    return ((double) xy[0] + xy[1]) + ((double) xy[2] + xy[3]) + ((double) xy[4] + xy[5]) + ((double) xy[6] + xy[7]);
}

#if defined(__x86_64__) && defined(__GNUC__)
/** The same sums, eight to a vector: the same products added in the same order, so the same
    result to the bit (multiplies and adds kept apart: no fused multiply-add, which rounds once
    where they round twice). */
__attribute__ ((target ("avx"))) double dotOf8Avx (const float* t, const float* y, std::int64_t len) noexcept
{
    __m256 s = _mm256_setzero_ps();
    std::int64_t j = 0;
    for (; j + 8 <= len; j += 8)
        s = _mm256_add_ps (s, _mm256_mul_ps (_mm256_loadu_ps (t + j), _mm256_loadu_ps (y + j)));
    float xy[8];
    _mm256_storeu_ps (xy, s);
    for (; j < len; ++j)
        xy[0] += t[j] * y[j];
    return ((double) xy[0] + xy[1]) + ((double) xy[2] + xy[3]) + ((double) xy[4] + xy[5]) + ((double) xy[6] + xy[7]);
}

/** The same at count positions in a row, out[i] for y + i: eight positions at a time, each
    with its own sums (one position's sums wait on every addition; eight side by side keep the
    processor busy), each position's the same to the bit as dotOf8Avx's. */
__attribute__ ((target ("avx"))) void dotsOf8Avx (const float* t, const float* y, std::int64_t len, std::int64_t count,
                                                  double* out) noexcept
{
    std::int64_t i = 0;
    for (; i + 8 <= count; i += 8)
    {
        __m256 s[8];
        for (int p = 0; p < 8; ++p)
            s[p] = _mm256_setzero_ps();
        std::int64_t j = 0;
        for (; j + 8 <= len; j += 8)
        {
            const __m256 tj = _mm256_loadu_ps (t + j);
            for (int p = 0; p < 8; ++p)
                s[p] = _mm256_add_ps (s[p], _mm256_mul_ps (tj, _mm256_loadu_ps (y + i + p + j)));
        }
        for (int p = 0; p < 8; ++p)
        {
            float xy[8];
            _mm256_storeu_ps (xy, s[p]);
            for (auto k = j; k < len; ++k)
                xy[0] += t[k] * y[i + p + k];
            out[i + p] = ((double) xy[0] + xy[1]) + ((double) xy[2] + xy[3]) + ((double) xy[4] + xy[5]) + ((double) xy[6] + xy[7]);
        }
    }
    for (; i < count; ++i)
        out[i] = dotOf8Avx (t, y + i, len);
}

bool hasAvx() noexcept
{
    static const bool has = __builtin_cpu_supports ("avx");
    return has;
}
#endif

/** dotOf8 at count positions in a row: out[i] for y + i. */
void whitenedDots (const float* t, const float* y, std::int64_t len, std::int64_t count, double* out) noexcept
{
#if defined(__x86_64__) && defined(__GNUC__)
    if (hasAvx())
        return dotsOf8Avx (t, y, len, count, out);
#endif
    for (std::int64_t i = 0; i < count; ++i)
        out[i] = dotOf8 (t, y + i, len);
}

/** Lagged dot products of a sound's first hit f with a hit's snippet v, in doubles, each summed
    in order of j: xy[k] = sum over j < len of f[j] * v[j + k], for k < count. v must be readable
    to len + roundUp (count, kLagsAtOnce) - 1. */
constexpr std::int64_t kLagsAtOnce = 32;

#if defined(__x86_64__) && defined(__GNUC__)
/** The same, 32 lags side by side (each lag's sum waited on every addition), each lag's sum
    the same to the bit (multiplies and adds kept apart). */
__attribute__ ((target ("avx"))) void laggedSumsAvx (const float* f, const float* v, std::int64_t len, std::int64_t count,
                                                     double* xy) noexcept
{
    for (std::int64_t k = 0; k < count; k += kLagsAtOnce)
    {
        __m256d a[kLagsAtOnce / 4];
        for (auto& x : a)
            x = _mm256_setzero_pd();
        for (std::int64_t j = 0; j < len; ++j)
        {
            const __m256d fj = _mm256_set1_pd ((double) f[j]);
            const float* y = v + j + k;
            for (int b = 0; b < (int) (kLagsAtOnce / 4); ++b)
                a[b] = _mm256_add_pd (a[b], _mm256_mul_pd (fj, _mm256_cvtps_pd (_mm_loadu_ps (y + 4 * b))));
        }
        double sums[kLagsAtOnce];
        for (int b = 0; b < (int) (kLagsAtOnce / 4); ++b)
            _mm256_storeu_pd (sums + 4 * b, a[b]);
        std::copy (sums, sums + std::min (kLagsAtOnce, count - k), xy + k);
    }
}
#endif

void laggedSums (const float* f, const float* v, std::int64_t len, std::int64_t count, double* xy) noexcept
{
#if defined(__x86_64__) && defined(__GNUC__)
    if (hasAvx())
        return laggedSumsAvx (f, v, len, count, xy);
#endif
    for (std::int64_t k = 0; k < count; ++k)
    {
        double sum = 0.0;
        for (std::int64_t j = 0; j < len; ++j)
            sum += (double) f[j] * (double) v[j + k];
        xy[k] = sum;
    }
}

/** Prefix sums of the power of the second difference, summed over the channels: attacks
    stand out, low tails hardly count (with the first difference, the slope of an 808's slow
    cycle swings enough from its troughs to its flanks to pass for a hit just before the real
    one, which it then swallowed). */
struct Power
{
    std::vector<double>& prefix;

    Power (const float* const* in, int channels, std::int64_t n, std::vector<double>& storage) : prefix (storage)
    {
        // Each sample's power first, channel after channel (a loop without branches that the
        // compiler runs several samples at a time), then the running sum: the same additions in
        // the same order as one pass, at half its cost (the onset finder was a tenth of a
        // re-roll's processor time).
        prefix.assign ((size_t) n + 1, 0.0);
        double* p = prefix.data() + 1;
        for (int c = 0; c < channels; ++c)
        {
            const float* ch = in[c];
            const auto d0 = (double) ch[0];
            p[0] += d0 * d0;
            if (n > 1)
            {
                const double d1 = (double) ch[1] - 2.0 * (double) ch[0];
                p[1] += d1 * d1;
            }
            for (std::int64_t i = 2; i < n; ++i)
            {
                const double d = (double) ch[i] - 2.0 * (double) ch[i - 1] + (double) ch[i - 2];
                p[i] += d * d;
            }
        }
        for (std::int64_t i = 0; i < n; ++i)
            prefix[(size_t) i + 1] += prefix[(size_t) i];
    }

    std::int64_t size() const noexcept { return (std::int64_t) prefix.size() - 1; }

    double sum (std::int64_t a, std::int64_t b) const noexcept
    {
        a = std::clamp<std::int64_t> (a, 0, size());
        b = std::clamp<std::int64_t> (b, 0, size());
        return b > a ? prefix[(size_t) b] - prefix[(size_t) a] : 0.0;
    }

    double mean (std::int64_t a, std::int64_t b) const noexcept { return b > a ? sum (a, b) / (double) (b - a) : 0.0; }
};

/** A rise found: the onset it makes, and where it rose fastest. */
struct Candidate
{
    Onset onset;
    std::int64_t rise = 0;
};

/** The rules of the finder, each with what it answers, over one buffer's power. */
class Finder
{
public:
    Finder (const float* const* in, int channels, std::int64_t length, double sampleRate, std::vector<double>& prefix,
            std::vector<double>& gridStore, std::vector<double>& ratioStore, std::vector<double>& ratio2Store,
            std::vector<double>& slowStore, std::vector<double>& plainStore, const OnsetFinder::PlainPower& plainPower)
        : x (in), numChannels (channels), n (length), rate (sampleRate), power (in, channels, length, prefix), grid (gridStore),
          ratios (ratioStore), ratios2 (ratio2Store), slow (slowStore), plain (plainStore)
    {
        w = samplesOf (0.001, rate); // the energy window: 1 ms
        hop = std::max<std::int64_t> (1, w / 4);
        fine = std::max<std::int64_t> (2, w / 2);
        slowWin = samplesOf (0.005, rate);
        grid.assign ((size_t) (n / hop + 1), 0.0);
        for (size_t i = 0; i < grid.size(); ++i)
        {
            const auto at = (std::int64_t) i * hop;
            grid[i] = power.mean (at, at + w);
            loudest = std::max (loudest, grid[i]);
        }
        eps = loudest * 1.0e-6;     // below this, silence
        audible = loudest * 1.0e-5; // a hit reaches at least -50 dB of the loudest
        ratios.assign (grid.size(), 0.0);
        slow.assign (grid.size(), 0.0);
        for (std::int64_t i = 1; i * hop + w <= n; ++i)
            ratios[(size_t) i] = ratioAt (i * hop, w);
        for (std::int64_t i = 1; i * hop + slowWin <= n; ++i)
            slow[(size_t) i] = i * hop >= slowWin ? ratioAt (i * hop, slowWin) : 0.0;
        ratios2.assign (grid.size(), 0.0);
        for (std::int64_t i = 1; i * hop + 2 * w <= n; ++i)
            ratios2[(size_t) i] = i * hop >= 2 * w ? ratioAt (i * hop, 2 * w) : 0.0;
        // The plain power of every 1 ms on the same grid (the last ones cut short by the end).
        plain.assign (grid.size(), 0.0);
        const auto per = w / hop;
        const auto& p = plainPower.prefix;
        for (size_t i = 0; i < grid.size(); ++i)
        {
            const auto a = std::min (n, (std::int64_t) i * hop), b = std::min (n, (std::int64_t) std::min (grid.size(), i + (size_t) per) * hop);
            plain[i] = (p[(size_t) b] - p[(size_t) a]) / (double) w;
            loudestPlain = std::max (loudestPlain, plain[i]);
        }
    }

    bool silent() const noexcept { return ! (loudest > 1.0e-12); }

    std::vector<Onset> run() const
    {
        std::vector<Candidate> candidates;
        for (std::int64_t i = 1; i + 1 < (std::int64_t) ratios.size(); ++i)
        {
            const bool fast = isSharpRise (i), soft = ! fast && isSoftRise (i);
            const auto at = i * hop;
            if ((! fast && ! soft) || at < w || grid[(size_t) i] < audible || isTailSwing (at) || isInItsOwnTail (at))
                continue;
            auto best = fast ? steepestSample (at) : at;
            Onset o;
            o.strength = strengthAt (best);
            // A rise the 2 ms windows see may start anywhere in their 2 ms: a quiet hat on a
            // louder hat's noisy ring (steepest 1.5 ms before its hit, strength 1.58 there,
            // 2.57 at the hit) was lost, and its slice stayed where the ring before it was.
            // Judged later, a hit must rise more than a beating tail can (a kick's tail
            // modulated at 5 Hz: 1.75 there).
            if (fast && o.strength < kLeastStrength)
                if (const auto later = steepestSample (at, at + 2 * w); strengthAt (later) >= kLaterStrength)
                {
                    best = later;
                    o.strength = strengthAt (later);
                }
            if (o.strength < kLeastStrength)
                continue;
            o.at = riseStart (best, soft);
            o.soft = soft;
            o.level = levelAt (o.at);
            candidates.push_back ({ o, best });
        }
        std::sort (candidates.begin(), candidates.end(), [] (const Candidate& a, const Candidate& b) { return a.onset.at < b.onset.at; });
        return withLoudRises (oneOnsetPerSound (candidates));
    }

    /** Adds the hits of a roll that a noise bed hides: a recorded sound that rings on as noise
        (an electronic snare's, a hat's) buries the rise of its next hits (each adding 3 to 4
        dB to a bed 12 to 21 dB under the first hit), yet every hit of one sample starts with
        the same waveform. With the bed's colour taken out (the second difference of the mono
        sum: a noise sound's first 4 ms then match only themselves, 0.25 to 0.32 at any other
        lag), a point within a ring where that waveform, as one of its clean hits shows it,
        correlates 0.45 or more with what sounds (the roll hits of a recorded electronic snare:
        0.55 to 0.78, each at its exact sample) is a hit of that sound. Labels: the onsets'
        sounds (OnsetFinder::sounds). A found onset that is only a faint rise (strength under
        4) within one sound's reach of such a point moves there; a tonal sound (its
        waveform matching itself a period on) teaches nothing: a beating tail is no hit. */
    std::vector<Onset> withRepeats (std::vector<Onset> kept, const std::vector<int>& labels, bool everyRing) const
    {
        const auto len = samplesOf (0.004, rate), oneSound = samplesOf (OnsetFinder::kOneSoundSeconds, rate);
        const auto reach = samplesOf (0.300, rate), local = std::max<std::int64_t> (1, samplesOf (0.0005, rate));
        const auto after = samplesOf (0.003, rate), before = samplesOf (0.007, rate); // as strengthAt weighs them
        if (kept.size() < 2 || labels.size() != kept.size() || n < 4 * len)
            return kept;
        // Candidates for the sounds' templates: hits that rise clean out of what was before.
        std::vector<size_t> candidates;
        for (size_t i = 0; i < kept.size(); ++i)
            if (labels[i] >= 0 && kept[i].at + len + local + 2 <= n && kept[i].at >= 2 + local && kept[i].strength >= kTemplateHit)
                candidates.push_back (i);
        if (candidates.empty())
            return kept;
        // the whitened mono sum, and its power as a running sum
        auto& d = whitened();
        auto& dp = whitenedPrefix();
        d.assign ((size_t) n, 0.0f);
        for (int c = 0; c < numChannels; ++c)
            for (std::int64_t i = 2; i < n; ++i)
                d[(size_t) i] += x[c][i] - 2.0f * x[c][i - 1] + x[c][i - 2];
        dp.assign ((size_t) n + 1, 0.0);
        for (std::int64_t i = 0; i < n; ++i)
            dp[(size_t) i + 1] = dp[(size_t) i] + (double) d[(size_t) i] * d[(size_t) i];
        // (clamped to the lane: a hit in its last 4 ms, or a ring read on past its end, reaches
        // beyond the samples there are)
        const auto energy = [&] (std::int64_t a, std::int64_t b) {
            a = std::clamp<std::int64_t> (a, 0, n);
            b = std::clamp<std::int64_t> (b, a, n);
            return dp[(size_t) b] - dp[(size_t) a];
        };
        // A correlation given its dot product where it may reach r > 0, else any value under
        // r: the square root and the division are taken only where the dot product comes
        // within 10 % of r (a bound far from the rounding of either side, so what passes is
        // exactly what passed before).
        // (yy: the energy of the len samples the template is laid on)
        const auto over = [&] (double sum, double tt, double yy, double r) {
            // (sum |sum| under the bound: no positive sum near r; one branch, hardly ever taken
            // the other way, where the sign of the sum was a coin toss at every sample)
            const double e = tt * yy + 1.0e-30;
            if (sum * std::abs (sum) < 0.81 * r * r * e)
                return -1.0;
            return sum / std::sqrt (e);
        };
        // A template that matches itself shifted is tonal (a kick's, a tom's): no use.
        const auto noiseLike = [&] (std::int64_t at) {
            const double tt = energy (at, at + len);
            if (! (tt > 0.0))
                return false;
            for (auto lag = local; lag <= len / 2; ++lag)
            {
                double xy = 0.0;
                for (std::int64_t j = 0; j + lag < len; ++j)
                    xy += (double) d[(size_t) (at + j)] * d[(size_t) (at + j + lag)];
                if (std::abs (xy) > (everyRing ? kTonal : kTonalLane) * tt)
                    return false;
            }
            return true;
        };
        // Each sample's cleanest hit (the sharpest rise out of what was before) stands for it,
        // told apart by the whitened waveform itself: the velocity layers of a recorded hat
        // share the first 4 ms of their plain sum (one label) while their whitened attacks
        // correlate 0.15 to 0.3, and a roll played through them hides its hits in the ring
        // under the other layer's template (the hits of one layer: 0.4 to 0.85).
        std::stable_sort (candidates.begin(), candidates.end(), [&] (size_t a, size_t b) { return kept[a].strength > kept[b].strength; });
        struct Template
        {
            std::int64_t at;
            double energy;
            int sound;   // the label of its hit
            bool noise;
            bool heard;  // heard again elsewhere: sought in any ring, else only in its own sound's
            bool use;
        };
        std::vector<Template> templates;
        std::vector<double> nearDots ((size_t) (2 * local + 1));
        const auto bestLocal = [&] (const float* t, double tt, std::int64_t at) {
            whitenedDots (t, d.data() + at - local, len, 2 * local + 1, nearDots.data());
            double r = -1.0;
            for (auto j = at - local; j <= at + local; ++j)
                r = std::max (r, nearDots[(size_t) (j - at + local)] / std::sqrt (tt * energy (j, j + len) + 1.0e-30));
            return r;
        };
        for (const auto c : candidates)
        {
            const auto at = kept[c].at;
            bool known = false;
            // (one sample's clean hits are one label: told by their plain sums' first 4 ms)
            for (const auto& t : templates)
                if (t.sound == labels[c] && t.energy > 0.0 && bestLocal (d.data() + t.at, t.energy, at) >= kSameSample)
                {
                    known = true;
                    break;
                }
            if (known)
                continue;
            // The first of its label stands for it if it rises clean; another sample of that
            // label only where a second hit of it was found (a hit heard once teaches nothing
            // of the others, and every template more is one more chance for noise to pass).
            // Every sample is listed once, used or not: its other hits need no look again.
            const double tt = energy (at, at + len);
            const bool noise = tt > 0.0 && noiseLike (at);
            const bool firstOfLabel = std::none_of (templates.begin(), templates.end(), [&] (const Template& t) { return t.use && t.sound == labels[c]; });
            bool heardAgain = false;
            // (heard again as a hit of its label, or as a faint rise, its attack showing through
            // a ring: a clear hit of another label is another sample)
            for (size_t k = 0; k < kept.size() && ! heardAgain && noise && everyRing; ++k)
                heardAgain = k != c && (labels[k] == labels[c] || kept[k].strength < kFaintRise) && kept[k].at >= 2 + local
                             && kept[k].at + len + local + 2 <= n && bestLocal (d.data() + at, tt, kept[k].at) >= kSameSample;
            templates.push_back ({ at, tt, labels[c], noise, heardAgain, (firstOfLabel && kept[c].strength >= kCleanHit) || heardAgain });
        }
        templates.erase (std::remove_if (templates.begin(), templates.end(), [] (const Template& t) { return ! t.use || ! t.noise; }),
                         templates.end());
        if (templates.empty())
            return kept;
        struct Match
        {
            Onset onset;
            int sound;
            size_t from;         // the hit along whose ring it was found
            std::int64_t offset; // and how far after it
        };
        std::vector<Match> matches;
        // The search reads the templates' dot products along the ring a block at a time (most
        // of its samples pass on to them).
        constexpr std::int64_t kBlock = 32;
        struct Dots
        {
            std::int64_t from = 0, count = 0;
            double v[kBlock];
        };
        std::vector<Dots> dots (templates.size());
        const auto dotAt = [&] (const Template& t, std::int64_t at) {
            auto& c = dots[(size_t) (&t - templates.data())];
            if (at < c.from || at >= c.from + c.count)
            {
                c.from = at;
                c.count = std::clamp<std::int64_t> (n - len - at + 1, 1, kBlock);
                whitenedDots (d.data() + t.at, d.data() + at, len, c.count, c.v);
            }
            return c.v[at - c.from];
        };
        std::int64_t searched = 0; // how far the searches have read
        for (size_t i = 0; i < kept.size(); ++i)
        {
            const auto s = labels[i];
            if (s < 0)
                continue;
            // along the ring of this hit and of the hits found in it, while it rings within
            // 24 dB of the hit's first 4 ms, up to the next clear hit
            const double hit = energy (kept[i].at, kept[i].at + len);
            if (energy (kept[i].at + oneSound, kept[i].at + oneSound + len) < kHidesNone * hit)
                continue; // its ring falls too fast to hide a hit from the rules above
            auto last = kept[i].at;
            // (a clear hit after it starts its own search)
            const auto next = i + 1 < kept.size() && kept[i + 1].strength >= kFaintRise ? kept[i + 1].at - oneSound : n;
            // What the search from an earlier hit read is not read again (the hits found in a
            // roll's rings each started a search over the same stretch: the finder ran 3 to 13
            // times as long on the recorded kits).
            auto at = std::max (last + oneSound, searched);
            for (; at + len + local < n && at < last + reach && at < next; ++at)
            {
                const double ring = energy (at, at + len);
                if (ring < kHidesNone * hit)
                    break;
                // Where the ring falls (most of it), no hit adds to it: not worth correlating.
                if (energy (at, at + after) < kRepeatRise * 0.8 * (double) after / (double) before
                                                  * energy (std::max<std::int64_t> (0, at - w - before), at - w))
                    continue;
                // whichever sample sounds there (a roll runs through the layers of its sound)
                const Template* tm = nullptr;
                double r = kSameAttackOnRise;
                for (const auto& t : templates)
                    if (t.heard || t.sound == s)
                        if (const double q = over (dotAt (t, at), t.energy, ring, r); q >= r)
                            r = q, tm = &t;
                // (a weaker match only where the rises themselves show a hit, too faint to pass
                // alone, on a ring clear of the onsets found: within one sound before one, a
                // weak match 1 ms early took a recorded hat's place, and 17.6 ms after every hit
                // of a recorded snare its rattle matched its attack at 0.42, rising by 1.4 and more)
                if (tm != nullptr && r < kSameAttack
                    && (hasOnsetNear (kept, at, samplesOf (kWeakClearSeconds, rate), oneSound) || ! isFaintHitNear (at)))
                    tm = nullptr;
                if (tm == nullptr)
                    continue;
                // the best within 0.5 ms
                auto best = at;
                double bestR = r;
                for (auto j = at + 1; j <= at + local && j + len < n; ++j)
                    if (const double rj = over (dotAt (*tm, j), tm->energy, energy (j, j + len), bestR); rj > bestR)
                        bestR = rj, best = j;
                // (a hit that matches its sample well may add less: a roll's first soft hit on
                // the ring of a louder layer, 0.96 at 0.70)
                if (strengthAt (best) < (bestR >= kSureAttack ? kRepeatRiseSure : kRepeatRise))
                {
                    at = best + local;
                    continue;
                }
                Onset o;
                o.at = best;
                o.strength = strengthAt (best);
                o.level = levelAt (best);
                // (a sample's own copy of its attack is its own sound's, on its own ring)
                matches.push_back ({ o, tm->sound == s ? s : -1, i, best - kept[i].at });
                last = best;
                at = best + oneSound - 1;
            }
            searched = std::max (searched, at);
        }
        // A match as far after most hits of its sound as after this one is the sample's own
        // copy of its attack (a recorded electronic clap's, 123 ms on): part of the sound.
        std::vector<Onset> added;
        for (const auto& m : matches)
        {
            size_t hits = 0, alike = 0;
            for (size_t i = 0; i < kept.size(); ++i)
                if (labels[i] == m.sound)
                {
                    ++hits;
                    for (const auto& o : matches)
                        if (o.from == i && std::abs (o.offset - m.offset) <= local)
                        {
                            ++alike;
                            break;
                        }
                }
            if (m.sound < 0 || alike < 2 || 2 * alike <= hits)
                added.push_back (m.onset);
        }
        if (added.empty())
            return kept;
        // Faint rises within one sound of a match are where its rise showed through the bed.
        for (const auto& a : added)
        {
            auto near = kept.end();
            for (auto it = kept.begin(); it != kept.end(); ++it)
                if (std::abs (it->at - a.at) < oneSound && (near == kept.end() || std::abs (it->at - a.at) < std::abs (near->at - a.at)))
                    near = it;
            if (near == kept.end())
                kept.push_back (a);
            else if (near->strength < kFaintRise && near->at != a.at)
                *near = a;
        }
        std::sort (kept.begin(), kept.end(), [] (const Onset& a, const Onset& b) { return a.at < b.at; });
        kept.erase (std::unique (kept.begin(), kept.end(), [] (const Onset& a, const Onset& b) { return a.at == b.at; }), kept.end());
        return kept;
    }

private:
    const float* const* x;
    int numChannels;
    std::int64_t n;
    double rate;
    Power power;
    std::vector<double>& grid;
    std::vector<double>& ratios;
    std::vector<double>& ratios2;
    std::vector<double>& slow;
    std::vector<double>& plain;
    std::int64_t w = 1, hop = 1, fine = 2, slowWin = 1;
    double loudest = 0.0, eps = 0.0, audible = 0.0, loudestPlain = 0.0;

    /** A loud rise the second difference does not see: the plain power's 1 ms, within 5 ms,
        10 dB over the loudest 1 ms of the 30 ms before (a cycle of a low tail, 33 Hz and up,
        never rises over its own last peak). */
    static constexpr double kLoudRise = 10.0;

    static constexpr double kRise = 2.5;     // the 1 ms energy at least 4 dB above the 1 ms before
    static constexpr double kRise2 = 2.0;    // the 2 ms energy at least 3 dB above the 2 ms before
    static constexpr double kRiseWithin = 1.8; // with a 1 ms rise of 2.5 dB in it
    static constexpr double kSlowRise = 4.0; // 6 dB over 5 ms
    /** A hit's 3 ms hold 2 dB more than the 7 ms before them: in the tails of a 32nd-triplet
        roll, 1 ms flickers of the noise rose 4 dB with strengths of 0.9 to 1.05 (and, 2 ms
        before a hit, took its place), the roll's softest hits 1.8 and more. (Recorded toms'
        and snares' beating tails still pass with 1.6 to 2.1, against 3.1 and more for their
        hits, ghost notes included: a higher bar loses a dense roll's soft hits.) */
    static constexpr double kLeastStrength = 1.6;
    /** A hit judged at its steepest sample later in the 2 ms windows' rise: beating tails
        reach 1.6 to 2.1 there. */
    static constexpr double kLaterStrength = 2.2;
    static constexpr double kDeepBelow = 250.0; // 24 dB
    /** A hit whose 3 ms hold 15 dB more than the 7 ms before shows its sound's waveform clean. */
    static constexpr double kCleanHit = 30.0;
    /** A hit whose 3 ms hold 10 dB more than the 7 ms before may stand for its sample (the
        cleanest hit of a recorded hat's middle layer, played only in rolls: 12.6). */
    static constexpr double kTemplateHit = 10.0;
    /** Two whitened attacks this alike are one sample (one layer's hits, one clean and one
        in a roll's ring: 0.88; two layers of one hat: 0.15 to 0.3). */
    static constexpr double kSameSample = 0.6;
    /** Of a whitened hit's first 4 ms, what another hit of its sound correlates with it at least. */
    static constexpr double kSameAttack = 0.45;
    /** ... or where a sharp rise the finder passed over as too faint lies within 1 ms of it
        (isFaintHitNear): the layers of a recorded hat played through a 32nd-triplet roll, each
        hit on the ring of the last, match their samples' clean hits at 0.41 to 0.44 where
        they rise (strength 1.4 to 1.55), its ring's noise at 0.3 to 0.38. */
    static constexpr double kSameAttackOnRise = 0.4;
    /** ... and no onset found this far before it (a sound's own rattles come sooner). */
    static constexpr double kWeakClearSeconds = 0.030;
    /** A sharp rise this strong, though under kLeastStrength, may be a hit on a ring. */
    static constexpr double kFaintHitStrength = 1.4;
    /** ... and what its own shifted copy stays under when it is noise. */
    static constexpr double kTonal = 0.5;
    /** ... in a rendered lane, where a tonal sound's lengthened decay repeats a period whose
        whitened start passes for its attack (bench_midi, demo at r = 1.25: a percussion lane's
        decay, 20 ms periods matching at 0.3 to 0.5, 77 notes too many at 0.5). */
    static constexpr double kTonalLane = 0.3;
    /** ... and how much more it adds to its ring at least (a sample's own copy of its attack
        further on, an electronic hat's 37 ms on, lies in a falling ring: strength 0.42; the
        roll hits of a recorded electronic snare, in a ring that grows, 1.16 to 1.22). */
    static constexpr double kRepeatRise = 1.0;
    /** ... or this much, where it matches its sample this well at least. */
    static constexpr double kRepeatRiseSure = 0.9;
    static constexpr double kSureAttack = 0.6;
    /** A ring 24 dB under its hit's first 4 ms hides no hit from the rises the finder looks
        for (the noise beds of recorded rolls lie 12 to 21 dB under their first hits). */
    static constexpr double kHidesNone = 1.0 / 250.0;
    /** A found onset this much stronger than what was before it is a clear hit, no rise
        showing through a ring. */
    static constexpr double kFaintRise = 4.0;

    static std::vector<float>& whitened()
    {
        thread_local std::vector<float> v; // kept per thread between calls
        return v;
    }
    static std::vector<double>& whitenedPrefix()
    {
        thread_local std::vector<double> v;
        return v;
    }
    static constexpr double kOwnTailBelow = 2000.0; // 33 dB

    double ratioAt (std::int64_t at, std::int64_t win) const noexcept
    {
        return (power.mean (at, at + win) + eps) / (power.mean (at - win, at) + eps);
    }

    double gridMax (std::int64_t from, std::int64_t to) const noexcept
    {
        double m = 0.0;
        for (auto i = std::max<std::int64_t> (0, from / hop); i * hop < to && i < (std::int64_t) grid.size(); ++i)
            m = std::max (m, grid[(size_t) i]);
        return m;
    }

    static bool isPeak (const std::vector<double>& v, std::int64_t i, double least) noexcept
    {
        return v[(size_t) i] >= least && v[(size_t) i] >= v[(size_t) i - 1] && v[(size_t) i] > v[(size_t) i + 1];
    }

    /** A hit: the 1 ms energy peaks at least 4 dB above the 1 ms before, or the 2 ms energy
        above the 2 ms before (in the tail of a roll's accent, noise hides a soft hit's rise
        from 1 ms windows: of 18 hits of a 32nd-triplet roll, 16 were found with 1 ms windows
        alone; of 2 ms windows, 3 dB is as rare in noise as 4 dB of 1 ms windows). */
    bool isSharpRise (std::int64_t i) const noexcept
    {
        if (isPeak (ratios, i, kRise))
            return true;
        if (! isPeak (ratios2, i, kRise2))
            return false;
        // ... and a 1 ms rise of 2.5 dB within the 1 ms before: a swell's steady 1.5 dB per
        // ms is no hit (it is a soft rise, found where it starts).
        for (auto j = std::max<std::int64_t> (1, i - w / hop); j <= i; ++j)
            if (ratios[(size_t) j] >= kRiseWithin)
                return true;
        return false;
    }

    /** A soft attack (a shaker's swell: no 1 ms rise of 4 dB, but 6 dB and more over 5 ms):
        the largest 5 ms rise within 5 ms either side, with no 1 ms rise among them (missed
        demo shaker hits 18 -> 6 of 2,182). */
    bool isSoftRise (std::int64_t i) const noexcept
    {
        if (slow[(size_t) i] < kSlowRise)
            return false;
        const auto reach = slowWin / hop;
        for (auto j = std::max<std::int64_t> (1, i - reach); j <= std::min<std::int64_t> ((std::int64_t) slow.size() - 1, i + reach); ++j)
            if (slow[(size_t) j] > slow[(size_t) i] || (j != i && slow[(size_t) j] == slow[(size_t) i] && j < i)
                || ratios[(size_t) j] >= kRise)
                return false;
        return true;
    }

    /** A rise of the 1 ms energy inside a ringing tail is no hit: a hit adds energy, so the
        next 10 ms must hold 1 dB more than the 13 ms from 15 to 2 ms before. (An 808's cycle
        swings its 1 ms energy by tens of dB and a noisy tail's by 4 dB now and then, but
        neither its 10 ms mean; peaks against peaks, as before, let open-hat tails through
        and stopped the soft hits of rolls.) */
    bool isTailSwing (std::int64_t at) const noexcept
    {
        // Far down a loud hit's tail (its 1 ms energy 24 dB and more below the loudest of the
        // 150 ms before), 1.8 dB: a recorded perc's tail wobbles 30 dB under its hit, 70 ms on,
        // by 1.0 to 1.6 dB, where the quiet hits of the recorded kits add 2 dB and more.
        const bool deep = gridMax (at - samplesOf (0.150, rate), at - samplesOf (0.003, rate))
                          > kDeepBelow * gridMax (at, at + samplesOf (0.005, rate));
        return power.mean (at, at + samplesOf (0.010, rate))
               < (deep ? 1.5 : 1.25) * power.mean (at - samplesOf (0.015, rate), at - samplesOf (0.002, rate));
    }

    /** A rise 33 dB and more below the loudest 1 ms of the 150 ms before is that sound's own:
        recorded percs' rattles come back 36 dB under their hits, 70 ms on, as sharply as a
        hit (strength 11 to 20), where the ghost notes of the recorded kits sit 20 to 30 dB
        below their accents. */
    bool isInItsOwnTail (std::int64_t at) const noexcept
    {
        return gridMax (at - samplesOf (0.150, rate), at - samplesOf (0.003, rate)) > kOwnTailBelow * gridMax (at, at + samplesOf (0.005, rate));
    }

    /** Whether a sharp rise that no beating tail explains (isSharpRise, isTailSwing) lies
        within 1 ms of a sample, judged at its steepest sample as run does, at least
        kFaintHitStrength strong. */
    bool isFaintHitNear (std::int64_t at) const noexcept
    {
        const auto last = std::min<std::int64_t> ((std::int64_t) ratios.size() - 2, (at + w) / hop);
        for (auto i = std::max<std::int64_t> (1, (at - w) / hop); i <= last; ++i)
            if (i * hop >= w && isSharpRise (i) && grid[(size_t) i] >= audible && ! isTailSwing (i * hop)
                && strengthAt (steepestSample (i * hop)) >= kFaintHitStrength)
                return true;
        return false;
    }

    /** Whether an onset of `kept` (in order) lies less than `before` before a sample or less
        than `after` after it. */
    static bool hasOnsetNear (const std::vector<Onset>& kept, std::int64_t at, std::int64_t before, std::int64_t after) noexcept
    {
        const auto next = std::lower_bound (kept.begin(), kept.end(), at - before + 1, [] (const Onset& o, std::int64_t t) { return o.at < t; });
        return next != kept.end() && next->at < at + after;
    }

    /** To the sample: where the energy after, against the energy before, jumps most. */
    std::int64_t steepestSample (std::int64_t at) const noexcept { return steepestSample (at - 2 * hop, at + 2 * hop); }

    /** The sample of [from, to] whose fine window rises most over the one before it. */
    std::int64_t steepestSample (std::int64_t from, std::int64_t to) const noexcept
    {
        std::int64_t best = std::max<std::int64_t> (fine, from);
        double bestRatio = 0.0;
        for (auto m = std::max<std::int64_t> (fine, from); m <= std::min (n - fine, to); ++m)
            if (const double q = ratioAt (m, fine); q > bestRatio)
            {
                bestRatio = q;
                best = m;
            }
        return best;
    }

    double strengthAt (std::int64_t at) const noexcept
    {
        const auto after = samplesOf (0.003, rate), before = samplesOf (0.007, rate);
        return (power.mean (at, at + after) + eps) / (power.mean (at - w - before, at - w) + eps);
    }

    /** Where a rise found at `at` begins: back for as long as the 1 ms before stays more than
        6 dB above the quietest 1 ms before `at`, at most 12 ms. A hit is cut where
        its sound starts, not where it rises fastest (a late cut leaves the start of the hit in
        the slice before, which lengthening would repeat). */
    std::int64_t riseStart (std::int64_t at, bool soft) const noexcept
    {
        double floor = power.mean (at - w, at);
        // A sharp rise starts from the level just before it (the 4 ms before: a flam's main
        // hit rose from its grace note's decay, and measured from the silence before the
        // grace it walked 8 ms back into it); a swell from the quietest of the 15 ms before.
        for (auto j = at - samplesOf (soft ? 0.015 : 0.004, rate); j + w < at; j += hop)
            floor = std::min (floor, power.mean (j, j + w));
        const auto limit = std::max<std::int64_t> (w, at - samplesOf (0.012, rate));
        auto j = at;
        while (j > limit && power.mean (j - w, j) > 4.0 * floor + eps)
            --j;
        return j;
    }

    /** How sharply the 0.5 ms after a sample rises over the 0.5 ms before. */
    double jumpAt (std::int64_t at) const noexcept { return ratioAt (at, fine); }

    float levelAt (std::int64_t at) const noexcept
    {
        const auto len = std::min (samplesOf (0.005, rate), n - at);
        double e = 0.0;
        for (int c = 0; c < numChannels; ++c)
            for (auto j = at; j < at + len; ++j)
                e += (double) x[c][j] * x[c][j];
        return len > 0 ? (float) std::sqrt (e / (double) (len * std::max (1, numChannels))) : 0.0f;
    }

    /** The loudest 1 ms of the 3 ms from a sample (RMS, all channels together). */
    double attackPeak (std::int64_t at) const noexcept
    {
        double peak = 0.0;
        for (auto j = at; j < std::min (n - w, at + samplesOf (0.003, rate) - w); j += hop)
        {
            double e = 0.0;
            for (int c = 0; c < numChannels; ++c)
                for (auto k = j; k < j + w; ++k)
                    e += (double) x[c][k] * x[c][k];
            peak = std::max (peak, e);
        }
        return std::sqrt (peak / (double) (w * std::max (1, numChannels)));
    }

    /** Adds the loud rises of the plain power that lie 50 ms and more after any onset found
        and not within one sound before the next (unless a hit of their own, see below): weighed by its second difference, a kick's
        rise in a full-kit lane (-29 to -5 dB within 5 ms) hardly shows under the hats'
        noise, and the finder passed over it. Nearer an onset, such a rise is that hit's
        (a recorded kick's body swells 35 to 48 ms after its beater's click). */
    std::vector<Onset> withLoudRises (std::vector<Onset> kept) const
    {
        const auto reach = samplesOf (0.030, rate) / hop, ahead = samplesOf (0.005, rate) / hop;
        const auto clear = samplesOf (0.050, rate), oneSound = samplesOf (OnsetFinder::kOneSoundSeconds, rate);
        const auto apart = samplesOf (0.005, rate);
        const auto size = (std::int64_t) plain.size();
        std::vector<Onset> added;
        // the loudest 1 ms of the 30 ms before each point, as a sliding maximum
        std::vector<std::int64_t> window; // indices with falling values
        size_t head = 0;
        for (std::int64_t i = 1; i + ahead < size && (i + ahead) * hop + w <= n; ++i)
        {
            const auto j = i - 1 - w / hop; // the last 1 ms wholly before i
            if (j >= 0)
            {
                while (window.size() > head && plain[(size_t) window.back()] <= plain[(size_t) j])
                    window.pop_back();
                window.push_back (j);
            }
            while (window.size() > head && window[head] < i - reach)
                ++head;
            if (window.size() <= head || i < reach)
                continue;
            const double before = plain[(size_t) window[head]];
            if (! (plain[(size_t) i] > 2.0 * before) || ! (plain[(size_t) i - 1] <= 2.0 * before))
                continue;
            double after = 0.0;
            for (auto k = i; k <= i + ahead; ++k)
                after = std::max (after, plain[(size_t) k]);
            if (! (after > kLoudRise * before) || ! (after > 1.0e-4 * loudestPlain))
                continue;
            const auto at = i * hop + w / 2; // the middle of the first 1 ms that holds twice what was there
            const auto next = std::lower_bound (kept.begin(), kept.end(), at, [] (const Onset& o, std::int64_t t) { return o.at < t; });
            // Within one sound before an onset, the rise is that hit's own start (a recorded
            // perc's soft start, 7 to 8 ms before its attack and 20 to 30 dB under it), unless
            // it is a hit as loud as that onset (within 6 dB), 5 ms or more before it, and that
            // onset a clear hit of its own: in a full-kit break a soft roll snare 7 to 10 ms
            // before a hat, whose rise the hat's noise hides from the second difference, was
            // left in the slice before and kept its distance from that slice's onset (25 to
            // 30 ms early at r = 1.25).
            const bool ownStartOfNext = next != kept.end() && next->at - at < oneSound
                                        && ! (next->at - at >= apart && next->strength >= kFaintRise
                                              && levelAt (at) >= 0.5f * next->level);
            if ((next != kept.begin() && at - std::prev (next)->at < clear) || ownStartOfNext)
                continue;
            Onset o;
            o.at = at;
            o.strength = after / (before + eps);
            o.level = levelAt (at);
            added.push_back (o);
            i += ahead;
        }
        if (added.empty())
            return kept;
        kept.insert (kept.end(), added.begin(), added.end());
        std::sort (kept.begin(), kept.end(), [] (const Onset& a, const Onset& b) { return a.at < b.at; });
        return kept;
    }

    /** Rises that belong to one sound become one onset. */
    std::vector<Onset> oneOnsetPerSound (const std::vector<Candidate>& candidates) const
    {
        const auto stirWindow = samplesOf (0.020, rate), oneSound = samplesOf (OnsetFinder::kOneSoundSeconds, rate),
                   close = samplesOf (0.003, rate);
        std::vector<Onset> kept;
        std::int64_t lastRise = -1; // where the last rise of the sound so far was found
        for (const auto& cand : candidates)
        {
            const auto& c = cand.onset;
            if (! kept.empty() && c.at <= kept.back().at)
            {
                lastRise = std::max (lastRise, cand.rise); // a later burst that reaches back into it
                continue;
            }
            if (! kept.empty() && c.at - kept.back().at < stirWindow)
            {
                // A rise far stronger than the onset just before it is the hit, and that one
                // was a stir in the tail before it, if close to it or faint beside it (a flam's
                // grace note, 10 to 40 ms before its hit and 6 to 15 dB below it, is a hit).
                const bool stir = c.at - kept.back().at < samplesOf (0.008, rate) || kept.back().level < 0.1f * c.level;
                const bool farStronger = c.strength > 4.0 && c.strength > 4.0 * kept.back().strength && stir;
                // Of two rises within 3 ms, one sound, the sharper is where it starts (a blip
                // before a hit no longer takes its place).
                const bool sharperAtOnce = c.at - kept.back().at < close && jumpAt (c.at) > jumpAt (kept.back().at);
                if (farStronger || sharperAtOnce)
                {
                    kept.back() = c;
                    lastRise = cand.rise;
                    continue;
                }
                // A sound's own bursts (a clap's, 7 to 12 ms apart) follow each other closely
                // and belong to its first one: they move together.
                // ... but a rise whose attack peaks 6 dB over that of the onset it would join,
                // further from it than one sound's bursts lie, is a hit of its own: a flam's
                // main hit, to which its grace note's rattles (a recorded snare's, 12 ms on)
                // carried the chain (its slice kept the grace's distance at every tempo: 4 to
                // 5 ms early at r = 1.25). A clap's bursts peak alike; its last one rings
                // longest, so their 5 ms levels differ by as much.
                const bool ownHit = c.at - kept.back().at >= oneSound && attackPeak (c.at) > 2.0 * attackPeak (kept.back().at);
                if (! ownHit && cand.rise - lastRise < oneSound)
                {
                    lastRise = cand.rise;
                    continue;
                }
            }
            kept.push_back (c);
            lastRise = cand.rise;
        }
        return kept;
    }
};
} // namespace

void OnsetFinder::PlainPower::build (const float* const* channels, int numChannels, std::int64_t n)
{
    n = std::max<std::int64_t> (0, n);
    prefix.assign ((size_t) n + 1, 0.0);
    if (channels == nullptr)
        return;
    for (int c = 0; c < numChannels; ++c) // each sample's power, then the running sum (as for find's)
        for (std::int64_t i = 0; i < n; ++i)
            prefix[(size_t) i + 1] += (double) channels[c][i] * channels[c][i];
    for (std::int64_t i = 0; i < n; ++i)
        prefix[(size_t) i + 1] += prefix[(size_t) i];
}

void OnsetFinder::PlainPower::build (const Channels& channels, std::int64_t n)
{
    thread_local std::vector<const float*> ptrs;
    ptrs.clear();
    for (const auto& ch : channels)
        ptrs.push_back ((std::int64_t) ch.size() >= n ? ch.data() : nullptr);
    if (std::find (ptrs.begin(), ptrs.end(), nullptr) != ptrs.end())
        ptrs.clear(); // channels shorter than asked: no power at all
    build (ptrs.data(), (int) ptrs.size(), ptrs.empty() ? 0 : n);
}

double OnsetFinder::PlainPower::mean (std::int64_t a, std::int64_t b) const noexcept
{
    const auto n = size();
    a = std::clamp<std::int64_t> (a, 0, n);
    b = std::clamp<std::int64_t> (b, 0, n);
    return b > a ? (prefix[(size_t) b] - prefix[(size_t) a]) / (double) (b - a) : 0.0;
}

std::vector<Onset> OnsetFinder::find (const float* const* channels, int numChannels, std::int64_t n) const
{
    if (channels == nullptr || numChannels < 1 || n < 1 || ! (sampleRate > 0.0))
        return {};
    thread_local PlainPower plain; // kept per thread between calls
    plain.build (channels, numChannels, n);
    return find (channels, numChannels, n, plain);
}

std::vector<Onset> OnsetFinder::find (const float* const* channels, int numChannels, std::int64_t n, const PlainPower& plainPower) const
{
    if (channels == nullptr || numChannels < 1 || n < 1 || ! (sampleRate > 0.0))
        return {};
    if (plainPower.size() != n) // built over other samples: not this buffer's
        return find (channels, numChannels, n);
    thread_local std::vector<double> prefix, grid, ratios, ratios2, slow, plain; // kept per thread between calls
    const Finder finder (channels, numChannels, n, sampleRate, prefix, grid, ratios, ratios2, slow, plain, plainPower);
    if (finder.silent())
        return {};
    auto found = finder.run();
    if (found.size() < 2)
        return found;
    const auto labels = sounds (channels, numChannels, n, found);
    return finder.withRepeats (std::move (found), labels, everyRing);
}

std::vector<std::int64_t> OnsetFinder::stops (const float* const* channels, int numChannels, std::int64_t n,
                                              const std::vector<Onset>& onsets) const
{
    if (channels == nullptr || numChannels < 1 || n < 1 || ! (sampleRate > 0.0) || onsets.empty())
        return {};
    thread_local PlainPower plain; // kept per thread between calls
    plain.build (channels, numChannels, n);
    return stops (channels, numChannels, n, onsets, plain);
}

std::vector<std::int64_t> OnsetFinder::stops (const float* const* channels, int numChannels, std::int64_t n,
                                              const std::vector<Onset>& onsets, const PlainPower& plain) const
{
    std::vector<std::int64_t> found;
    if (channels == nullptr || numChannels < 1 || n < 1 || ! (sampleRate > 0.0) || onsets.empty())
        return found;
    if (plain.size() != n) // built over other samples: not this buffer's
        return stops (channels, numChannels, n, onsets);
    // Plain power this time: a choke takes every frequency down at once, and a hat's ring is
    // mostly high anyway.
    const auto mean = [&] (std::int64_t a, std::int64_t b) { return plain.mean (a, b); };
    const auto ms = [&] (double m) { return samplesOf (m * 0.001, sampleRate); };
    const auto step = std::max<std::int64_t> (1, ms (1.0) / 4);
    // A faint rise in a ring (strength under 2.2: a phasing open hat's sweep, 7 ms before its
    // choke, rose by 1.9) neither starts nor ends a ring here. (0: the start of the input.)
    std::vector<std::int64_t> hits;
    for (const auto& o : onsets)
        if (o.strength == 0.0 || o.strength >= kRingRise)
            hits.push_back (o.at);
    for (size_t i = 0; i < hits.size(); ++i)
    {
        const auto hitAt = hits[i];
        const auto next = i + 1 < hits.size() ? hits[i + 1] : n;
        const double hit = mean (hitAt, hitAt + ms (20.0));
        // The first point whose 5 ms after 8 ms hold 30 dB less than the 5 ms before it.
        for (auto t = hitAt + ms (40.0); t + ms (13.0) <= next - ms (5.0); t += step)
        {
            const double before = mean (t - ms (5.0), t);
            if (! (before > kRingLevel * hit) || mean (t + ms (8.0), t + ms (13.0)) >= 1.0e-3 * before)
                continue;
            // ... out of a ring still sounding, within 15 dB of its hit: a sound that fades and
            // is gated at its end (an electronic closed hat, 15 to 20 dB down when its sample
            // ends, 131 ms after its hit) ends there at every tempo, and is no stop; open
            // hats choked by the next closed hat still ring within 7 to 11 dB of their hits.
            // ... staying down until the next hit, 5 ms at a time (a tail between two swells
            // of a modulated sound is no stop).
            bool staysDown = true;
            for (auto u = t + ms (13.0); u + ms (5.0) <= next - ms (2.0) && staysDown; u += ms (5.0))
                staysDown = mean (u, u + ms (5.0)) < 1.0e-3 * before;
            if (! staysDown)
                break;
            // Where the fall begins: the last point with the 1 ms before it still within 1.5 dB
            // of the ring's level in the 10 ms before (a linear fade's first 1.3 ms).
            const double ring = mean (t - ms (15.0), t - ms (5.0));
            auto s = t + ms (8.0);
            while (s > t - ms (5.0) && mean (s - ms (1.0), s) < 0.7 * ring)
                s -= step;
            found.push_back (s);
            break;
        }
    }
    return found;
}

std::vector<int> OnsetFinder::sounds (const float* const* channels, int numChannels, std::int64_t n,
                                     const std::vector<Onset>& onsets) const
{
    std::vector<int> label (onsets.size(), -1);
    if (channels == nullptr || numChannels < 1 || n < 1 || ! (sampleRate > 0.0))
        return label;
    const auto len = samplesOf (0.004, sampleRate), lag = samplesOf (0.00025, sampleRate);
    const auto lags = 2 * lag + 1;
    // The mono sum around an onset, from lag before it to len + lag after it (and zeros after
    // that, as far as laggedSums reads).
    const auto size = (size_t) (len + ((lags + kLagsAtOnce - 1) / kLagsAtOnce) * kLagsAtOnce);
    const auto snippet = [&] (std::int64_t at, std::vector<float>& v) {
        v.assign (size, 0.0f);
        for (std::int64_t j = 0; j < len + 2 * lag; ++j)
            for (int c = 0; c < numChannels; ++c)
                v[(size_t) j] += channels[c][at - lag + j];
    };
    // Greedy: each hit joins the first sound whose first hit it matches, else starts one. A
    // sound's first hit stands for it (hits of one sample differ only in level and in what
    // rings under them).
    std::vector<std::vector<float>> firsts;
    std::vector<double> firstEnergy, yy ((size_t) lags), xy ((size_t) lags);
    std::vector<float> v;
    for (size_t i = 0; i < onsets.size(); ++i)
    {
        const auto at = onsets[i].at;
        if (! (onsets[i].strength > 0.0) || at - lag < 0 || at + len + lag > n)
            continue;
        snippet (at, v);
        double e = 0.0;
        for (auto j = lag; j < lag + len; ++j)
            e += (double) v[(size_t) j] * v[(size_t) j];
        if (! (e > 1.0e-12))
            continue;
        // the snippet's energy at each lag d (index d + lag), the same for every sound
        for (auto d = -lag; d <= lag; ++d)
        {
            double sum = 0.0;
            for (auto j = lag; j < lag + len; ++j)
            {
                const double y = v[(size_t) (j + d)];
                sum += y * y;
            }
            yy[(size_t) (d + lag)] = sum;
        }
        int best = -1;
        for (size_t s = 0; s < firsts.size() && best < 0; ++s)
        {
            laggedSums (firsts[s].data() + lag, v.data(), len, lags, xy.data());
            for (auto d = -lag; d <= lag && best < 0; ++d)
                if (xy[(size_t) (d + lag)] > kSameSound * std::sqrt (firstEnergy[s] * yy[(size_t) (d + lag)]))
                    best = (int) s;
        }
        if (best < 0)
        {
            best = (int) firsts.size();
            firsts.push_back (v);
            firstEnergy.push_back (e);
        }
        label[i] = best;
    }
    return label;
}

std::vector<Onset> OnsetFinder::find (const Channels& channels, std::int64_t n) const
{
    thread_local std::vector<const float*> ptrs;
    ptrs.clear();
    for (const auto& ch : channels)
    {
        if ((std::int64_t) ch.size() < n)
            return {};
        ptrs.push_back (ch.data());
    }
    return find (ptrs.data(), (int) ptrs.size(), n);
}
} // namespace zolt
