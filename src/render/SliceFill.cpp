#include "render/SliceFill.h"
#include "render/Spans.h"

#include <algorithm>
#include <cmath>

namespace zolt
{
namespace
{
using Channels = std::vector<std::vector<float>>;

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

double energyOf (const Channels& x, std::int64_t a, std::int64_t b) noexcept
{
    double e = 0.0;
    for (const auto& ch : x)
        for (auto j = std::max<std::int64_t> (0, a); j < b; ++j)
            e += (double) ch[(size_t) j] * ch[(size_t) j];
    return e;
}

/** The loudest `w` samples at a hit's start (by `energy` of a span): the window at `from`, then
    one every `hop` after it while it starts before `startsBefore` and ends by `endsBy`; the
    first of the loudest is where it starts (`where`, if asked). */
template <typename Energy>
double loudestWindow (const Energy& energy, std::int64_t from, std::int64_t startsBefore, std::int64_t endsBy, std::int64_t w,
                      std::int64_t hop, std::int64_t* where = nullptr)
{
    double best = energy (from, from + w);
    std::int64_t bestAt = from;
    for (auto k = from + hop; k < startsBefore && k + w <= endsBy; k += hop)
        if (const double e = energy (k, k + w); e > best)
        {
            best = e;
            bestAt = k;
        }
    if (where != nullptr)
        *where = bestAt;
    return best;
}

/** Where the decay ends before whatever starts rising into the next hit: a recorded hit's first
    touch (a hat's stick before its chick) may lie before the onset found at its main attack, and
    is then no part of the decay to repeat (repeated, each period began with a piece of the next
    hit: pre-echo 20 dB below the hits where truth is silent). Over the last 12 ms of the slice
    in 1 ms frames: when the last is 6 dB or more above the quietest (and the median), the decay ends 1 ms
    (a join) before the first frame of the rise that is 3 dB above the quietest; else at tailEnd. */
std::int64_t beforeRise (const Channels& x, std::int64_t start, std::int64_t sliceEnd, std::int64_t tailEnd, double rate)
{
    const auto frame = samplesOf (0.001, rate);
    const auto frames = std::min<std::int64_t> (12, (sliceEnd - start) / (3 * frame));
    if (frames < 3)
        return tailEnd;
    std::vector<double> e ((size_t) frames);
    for (std::int64_t k = 0; k < frames; ++k)
        e[(size_t) k] = energyOf (x, sliceEnd - (frames - k) * frame, sliceEnd - (frames - k - 1) * frame);
    const auto quietest = (std::int64_t) (std::min_element (e.begin(), e.end()) - e.begin());
    const double least = e[(size_t) quietest];
    // A low tail's 1 ms frames swing with its waveform (a kick's 50 Hz: from near nothing to
    // twice its mean): a rise is also 6 dB above the frames' median.
    auto sorted = e;
    std::nth_element (sorted.begin(), sorted.begin() + frames / 2, sorted.end());
    if (! (e.back() > 4.0 * least + 1.0e-20) || ! (e.back() > 4.0 * sorted[(size_t) (frames / 2)]))
        return tailEnd;
    auto rise = quietest + 1;
    while (rise < frames - 1 && e[(size_t) rise] <= 2.0 * least + 1.0e-20)
        ++rise;
    const auto end = sliceEnd - (frames - rise) * frame - frame;
    return std::max (start + (sliceEnd - start) / 2, std::min (tailEnd, end));
}

/** A small deterministic generator: the same grains on every channel and every render. */
std::uint32_t nextRandom (std::uint32_t& s) noexcept
{
    s = s * 1664525u + 1013904223u;
    return s >> 8;
}
} // namespace

DecayFill DecayFill::plan (const Channels& x, std::int64_t start, std::int64_t sliceEnd, std::int64_t tailEnd, double rate)
{
    // The period is looked for in the 20 ms before the tail's end, away from the first 10 ms
    // of the slice (its attack), 8 to 35 ms long (the lowest kick fundamentals).
    DecayFill f;
    tailEnd = beforeRise (x, start, sliceEnd, tailEnd, rate);
    f.tailEnd = tailEnd;
    const auto li = sliceEnd - start;
    const auto guard = std::min (samplesOf (0.010, rate), li / 3);
    const auto room = li - guard - (sliceEnd - tailEnd);
    const auto pMax = std::min (samplesOf (0.035, rate), room / 2);
    if (pMax < 2)
        return f;
    const auto pMin = std::min (samplesOf (0.008, rate), pMax);
    const auto w = std::max<std::int64_t> (2, std::min (samplesOf (0.020, rate), room - pMax));
    const auto p = bestPeriod (x, tailEnd, std::min (w, tailEnd - pMax), pMin, pMax);
    f.period = p;
    // The decay per period: the last period's energy against the one before it, never a rise.
    double decay = 1.0;
    const double now = energyOf (x, tailEnd - p, tailEnd);
    double before = 0.0;
    for (const auto& ch : x)
        for (auto j = tailEnd - 2 * p; j < tailEnd - p; ++j)
            before += j >= start ? (double) ch[(size_t) j] * ch[(size_t) j] : 0.0;
    if (before > 1.0e-20 && tailEnd - 2 * p >= start)
        decay = std::clamp (std::sqrt (now / before), 0.0, 1.0);
    f.perSample = decay > 0.0 ? std::log (decay) / (double) p : -1.0e30;
    // A noisy tail's last period may be louder than the tail around it (a hat's: by 1 to 3 dB
    // in 20 ms), and repeated it would stay so: it is brought down to the level of the 20 ms
    // (or the period, if longer) before the tail's end (open hats lengthened 1.25 ... 2 times:
    // the fill 1.9 to 2.6 dB above the input's last 20 ms before, within 1 dB after).
    const auto around = std::min (std::max (p, samplesOf (0.020, rate)), tailEnd - start);
    const double level = energyOf (x, tailEnd - around, tailEnd) / (double) around, own = now / (double) p;
    if (own > 1.0e-30)
        f.gain = std::min (1.0, std::sqrt (level / own));
    return f;
}

void DecayFill::follow (const Channels& x, const SoundDecay& decay, std::int64_t start, std::int64_t at, double rate)
{
    if (decay.level.empty() || x.empty() || period < 2)
        return;
    const auto w = samplesOf (0.005, rate), hop = samplesOf (0.001, rate), a = start + at;
    const auto age = tailEnd - w - a;
    if (age <= 0)
        return;
    const auto headEnd = std::min (a + samplesOf (0.020, rate), tailEnd);
    const auto energy = [&x] (std::int64_t from, std::int64_t to) { return energyOf (x, from, to); };
    const double head = a + w <= headEnd ? loudestWindow (energy, a, headEnd, headEnd, w, hop) : 0.0;
    const double tail = energyOf (x, tailEnd - w, tailEnd), expected = decay.ratio (0.0, (double) age);
    if (! (head > 0.0) || ! (expected > 0.0))
        return;
    // A tail this far above its sound's decay and this close to its hit's level is no decay
    // but a later hit within the slice, one whose onset was not found (a soft roll note):
    // the sound's decay from the slice's own hit faded it away where truth plays it (a
    // real-kit hat roll lengthened 1.5 times: tail error 95th pct 9.2 -> 16.4 dB). A tail
    // above its sound's decay but 20 dB or more below its hit is a ring the fill still fades
    // as that sound did (every real-kit hat lane's worst pre-echo kept, -43.7 / -34.6 dB at
    // 1.25 / 1.5; with every tail 3 dB above it unfollowed, whatever its level, that worst
    // rose to -36.3 / -32.6).
    const double level = 10.0 * std::log10 (tail / head + 1.0e-30);
    if (level - 20.0 * std::log10 (expected) > 3.0 && level > -20.0)
        return;
    shape = &decay;
    onset = at;
}

void DecayFill::render (const std::vector<float>& x, std::int64_t join, std::vector<float>& z, std::int64_t from,
                        float constant) const
{
    const auto len = (std::int64_t) z.size();
    if (period < 2)
    {
        std::fill (z.begin() + std::min (from, len), z.end(), constant);
        return;
    }
    // The period, brought level with its end (it decays within itself: repeated as it is,
    // every repeat would start louder than the last one ended, a sawtooth in level: pre-echo
    // beyond truth at r = 1.1/1.25 2.97/3.31 -> 1.03/2.13 dB), its start crossfaded with
    // what followed it, so that it joins itself and the original without a step; then
    // repeated, fading by the decay it showed.
    const auto p = period;
    const bool silentDecay = perSample < -1.0e20;
    thread_local std::vector<float> loop;
    loop.assign ((size_t) p, 0.0f);
    join = std::min (join, p / 2);
    for (std::int64_t q = 0; q < p; ++q)
    {
        float v = x[(size_t) (tailEnd - p + q)] * (float) gain * (silentDecay ? 1.0f : (float) std::exp (perSample * (double) (p - q)));
        if (q < join)
        {
            const float a = ((float) q + 0.5f) / (float) join;
            v = a * v + (1.0f - a) * x[(size_t) (tailEnd + q)];
        }
        loop[(size_t) q] = v;
    }
    // A period of a tail with a low partial has a mean of its own (a recorded hat's 50 Hz
    // thump: 5 ms means of +-0.1); repeated, it summed to an offset the loop's mean correction
    // then spread as a constant under every silence (-44 dB under real-kit hats at r = 1.25).
    double mean = 0.0;
    for (std::int64_t q = 0; q < p; ++q)
        mean += loop[(size_t) q];
    mean /= (double) p;
    for (auto& v : loop)
        v -= (float) mean;
    const double step = silentDecay ? 0.0 : std::exp (perSample);
    double g = 1.0;
    // Where its sound's decay is known, the repeat fades no slower than that sound's hit with
    // room after it did: truth's tail at the new tempo. The decay of the last two periods
    // alone reads none where a slice ends on a swell (a hat's rattle), and the repeat held a
    // level truth had long left, up to the next hit. Not faster than those periods show
    // either: a hit with room may hold less ring than its sound's others (real-kit hats
    // lengthened 1.5 times, following it alone: pre-echo worst -30.5 -> -23.6 dB).
    const double shapeFrom = (double) (from - onset);
    // The tail it takes over from still holds that mean: the difference goes over the first
    // period, smoothly (at once it was a step, a click where the repeat began: an 808 lengthened
    // 1.25 times, read as a kick 70 ms before every next one).
    const double away = mean - (double) constant;
    constexpr double pi = 3.14159265358979323846;
    // (the sound's level where the fill starts read once, and its decay beyond the frames the
    // hit showed stepped sample by sample: an exponential per sample was a tenth of a re-roll)
    const double startLevel = shape != nullptr ? shape->levelAt (shapeFrom) : 0.0;
    const bool known = shape != nullptr && ! shape->level.empty() && startLevel > 1.0e-5 * (double) shape->level.front();
    const double framesEnd = known ? (double) ((std::int64_t) (shape->level.size() - 1) * shape->hop) : 0.0;
    const double beyondStep = known ? std::exp (shape->beyond) : 1.0;
    double beyondLevel = -1.0;
    for (auto j = from, q = (std::int64_t) 0; j < len; ++j, ++q)
    {
        const double w = q < p ? 0.5 + 0.5 * std::cos (pi * ((double) q + 0.5) / (double) p) : 0.0;
        double r = -1.0;
        if (known)
        {
            const double t = (double) (j - onset);
            double l;
            if (t < framesEnd)
                l = shape->levelAt (t);
            else
                l = beyondLevel = beyondLevel < 0.0 ? shape->levelAt (t) : beyondLevel * beyondStep;
            r = std::min (1.0, l / startLevel);
        }
        z[(size_t) j] = (float) (loop[(size_t) (q % p)] * (r >= 0.0 ? std::min (r, g) : g) + away * w) + constant;
        g *= step;
    }
    // A recorded sound that ends (its sample faded out or gated) ends in the fill too, faded
    // over the 5 ms before (real-kit hats lengthened 1.25 times: truth silent 20 ms before
    // the next hit, the fill 27 dB below it).
    if (soundEnd >= 0)
    {
        const auto fade = std::max<std::int64_t> (1, std::min<std::int64_t> (240, soundEnd - from));
        for (auto j = std::max (from, soundEnd - fade); j < len; ++j)
        {
            const float a = j >= soundEnd ? 0.0f : (float) (soundEnd - j) / (float) fade;
            z[(size_t) j] = (z[(size_t) j] - constant) * a + constant;
        }
    }
}

std::vector<std::int64_t> soundLengths (const Channels& x, const std::vector<Onset>& cuts, std::int64_t end, double rate)
{
    const auto k = cuts.size();
    std::vector<std::int64_t> seen (k, 0), length (k, 0), room (k, 0);
    std::vector<bool> faint (k, false);
    const auto frame = samplesOf (0.001, rate), quiet = samplesOf (0.010, rate), head = samplesOf (0.020, rate);
    int sounds = 0;
    for (size_t i = 0; i < k; ++i)
    {
        if (cuts[i].sound < 0)
            continue;
        sounds = std::max (sounds, cuts[i].sound + 1);
        const auto a = cuts[i].at, b = i + 1 < k ? cuts[i + 1].at : end;
        // (the next hit may start rising up to 5 ms before its onset is found)
        const auto before = b - samplesOf (0.005, rate);
        room[i] = before - a;
        if (before - a < 2 * head + quiet)
            continue;
        const double first = energyOf (x, a, a + head) / (double) head;
        faint[i] = energyOf (x, before - quiet, before) / (double) quiet <= 1.0e-3 * first;
        const double floor = 1.0e-6 * first * (double) frame;
        auto last = before;
        while (last - frame > a && energyOf (x, last - frame, last) <= floor)
            last -= frame;
        if (before - last >= quiet && last - a > head)
            seen[i] = last - a;
    }
    std::vector<std::int64_t> longest ((size_t) sounds, 0), most ((size_t) sounds, 0);
    std::vector<bool> fades ((size_t) sounds, false);
    for (size_t i = 0; i < k; ++i)
        if (const auto s = (size_t) cuts[i].sound; cuts[i].sound >= 0)
        {
            longest[s] = std::max (longest[s], seen[i]);
            if (room[i] > most[s])
            {
                most[s] = room[i];
                fades[s] = faint[i];
            }
        }
    // In a stem whose samples are seen to end (a recorded kit's, gated), a sound none of whose
    // hits shows its end, but whose hit with the most room has faded 30 dB below its first
    // 20 ms where that room ends, is taken to end there: a sample so far down is at its end
    // (another velocity layer of one recorded hat, continued at its decay, rang 37 to 41 dB
    // below its hit where truth was silent, lengthened 1.25 times; ended as late as the
    // stem's sounds seen to end, it still did at 1.1). Ended there whatever its level,
    // toms, snares and hats that ring on in truth lost their tails (tail error 95th pct
    // 3.4 -> 22 dB): a sound still ringing louder rings on.
    if (std::any_of (longest.begin(), longest.end(), [] (std::int64_t l) { return l > 0; }))
        for (size_t s = 0; s < (size_t) sounds; ++s)
            if (longest[s] == 0 && fades[s])
                longest[s] = most[s];
    for (size_t i = 0; i < k; ++i)
        if (cuts[i].sound >= 0)
            length[i] = longest[(size_t) cuts[i].sound];
    return length;
}

double SoundDecay::levelAt (double t) const noexcept
{
    if (level.empty())
        return 0.0;
    const double k = std::max (0.0, t / (double) hop), last = (double) (level.size() - 1);
    if (k >= last)
        return (double) level.back() * std::exp (beyond * (k - last) * (double) hop);
    const auto i = (size_t) k;
    return (double) level[i] + (k - (double) i) * ((double) level[i + 1] - (double) level[i]);
}

double SoundDecay::ratio (double from, double to) const noexcept
{
    if (level.empty())
        return -1.0;
    // A level 100 dB below the hit is its rounding, not its decay.
    const double a = levelAt (from);
    if (! (a > 1.0e-5 * (double) level.front()))
        return -1.0;
    return std::min (1.0, levelAt (to) / a);
}

namespace
{
std::vector<double>& spanPower()
{
    thread_local std::vector<double> v; // kept per thread between lanes
    return v;
}
} // namespace

std::vector<SoundDecay> SoundDecay::of (const Channels& x, const std::vector<Onset>& cuts, std::int64_t end, double rate)
{
    int sounds = 0;
    for (const auto& o : cuts)
        sounds = std::max (sounds, o.sound + 1);
    std::vector<SoundDecay> decays ((size_t) sounds);
    if (x.empty())
        return decays;
    // Each sound is read from its hit with the most room after it (up to 5 ms before the next
    // onset, where that may start rising).
    std::vector<std::int64_t> room ((size_t) sounds, 0), from ((size_t) sounds, 0);
    const auto guard = samplesOf (0.005, rate);
    for (size_t i = 0; i < cuts.size(); ++i)
    {
        const auto s = cuts[i].sound;
        const auto b = (i + 1 < cuts.size() ? cuts[i + 1].at : end) - guard;
        if (s >= 0 && b - cuts[i].at > room[(size_t) s])
        {
            room[(size_t) s] = b - cuts[i].at;
            from[(size_t) s] = cuts[i].at;
        }
    }
    const auto hop = samplesOf (0.001, rate), w = samplesOf (0.005, rate);
    for (size_t s = 0; s < (size_t) sounds; ++s)
    {
        if (room[s] < 4 * w)
            continue;
        auto& d = decays[s];
        d.hop = hop;
        const auto frames = (room[s] - w) / hop + 1;
        // the span's power as a running sum: each sample squared once, not once per window
        // that holds it (a kick's bar of room took most of a re-roll's decay reading)
        const auto span = (frames - 1) * hop + w;
        auto& power = spanPower();
        power.assign ((size_t) span + 1, 0.0);
        for (std::int64_t j = 0; j < span; ++j)
        {
            double e = 0.0;
            for (const auto& ch : x)
                if (from[s] + j >= 0)
                    e += (double) ch[(size_t) (from[s] + j)] * ch[(size_t) (from[s] + j)];
            power[(size_t) j + 1] = power[(size_t) j] + e;
        }
        d.level.resize ((size_t) frames);
        for (std::int64_t k = 0; k < frames; ++k)
            d.level[(size_t) k] = (float) std::sqrt (std::max (0.0, power[(size_t) (k * hop + w)] - power[(size_t) (k * hop)])
                                                     / (double) (w * (std::int64_t) x.size()));
        // Beyond what the hit shows: a line through the log level of its last half (after its
        // first 20 ms), never a rise.
        const auto fitFrom = std::max<std::int64_t> (samplesOf (0.020, rate) / hop, frames / 2);
        double sx = 0.0, sy = 0.0, sxx = 0.0, sxy = 0.0;
        int k = 0;
        for (auto f = fitFrom; f < frames; ++f, ++k)
        {
            const double t = (double) (f * hop), y = std::log ((double) d.level[(size_t) f] + 1.0e-9);
            sx += t;
            sy += y;
            sxx += t * t;
            sxy += t * y;
        }
        if (k >= 2)
            d.beyond = std::min (0.0, ((double) k * sxy - sx * sy) / ((double) k * sxx - sx * sx + 1.0e-30));
        // Never rising: each frame at least as loud as any after it (a beating tail's dips are
        // not its decay).
        for (auto f = frames - 1; f > 0; --f)
            d.level[(size_t) (f - 1)] = std::max (d.level[(size_t) (f - 1)], d.level[(size_t) f]);
    }
    return decays;
}

std::vector<SoundDecay> SoundDecay::carriedOn (const std::vector<SoundDecay>& decays)
{
    // (frames are 1 ms apart: compared from 20 ms on, over 100 ms at least)
    constexpr size_t kFrom = 20, kLeast = 100;
    constexpr double kAlike = 1.4125, kFallen = 10.0; // 3 dB and 20 dB, in level
    auto out = decays;
    for (size_t s = 0; s < decays.size(); ++s)
    {
        const auto& own = decays[s];
        const auto n = own.level.size();
        // A ring that has hardly fallen where its room ends tells nothing of its sound (a tom
        // or an open hat cut short by the next hit falls alike with any long ring there).
        if (n < kLeast || ! ((double) own.level.back() * kFallen < (double) own.level.front()))
            continue;
        const SoundDecay* longest = nullptr;
        for (const auto& other : decays)
        {
            if (&other == &own || other.hop != own.hop || other.level.size() <= n
                || (longest != nullptr && other.level.size() <= longest->level.size()))
                continue;
            // levelled where the own frames end: every frame from 20 ms on within 3 dB
            const double at = (double) own.level.back(), bt = (double) other.level[n - 1];
            bool alike = at > 0.0 && bt > 0.0;
            for (auto f = kFrom; f < n && alike; ++f)
            {
                const double q = ((double) own.level[f] / at) / ((double) other.level[f] / bt);
                alike = q < kAlike && q * kAlike > 1.0;
            }
            if (alike)
                longest = &other;
        }
        if (longest == nullptr)
            continue;
        const double scale = (double) own.level.back() / (double) longest->level[n - 1];
        auto& d = out[s];
        for (auto f = n; f < longest->level.size(); ++f)
            d.level.push_back ((float) ((double) longest->level[f] * scale));
        d.beyond = longest->beyond;
    }
    return out;
}

namespace
{
/** A sound's ring `t` samples after its onset: its frames, and beyond them the decay of their
    last half (held at their peaks, never rising), not the line fitted to their log level: a
    kick's ring read by that line fell faster than the kick did (taken down by it, real-kit
    kicks lengthened 1.25 times were 4 to 5 dB under truth after later hits). */
struct Ring
{
    const SoundDecay* d = nullptr;
    double span = 0.0, end = 0.0, slope = 0.0;
    bool framesOnly = true; ///< too few frames to read a decay beyond them

    explicit Ring (const SoundDecay& sound) noexcept : d (&sound)
    {
        const auto n = sound.level.size();
        framesOnly = n < 4;
        if (framesOnly)
            return;
        span = (double) ((std::int64_t) (n - 1) * sound.hop);
        const double half = (double) sound.level[(n - 1) / 2];
        end = (double) sound.level.back();
        slope = half > 0.0 && end > 0.0
                    ? std::min (0.0, std::log (end / half) / (span - (double) ((std::int64_t) ((n - 1) / 2) * sound.hop)))
                    : 0.0;
    }

    double at (double t) const noexcept { return framesOnly || t <= span ? d->levelAt (t) : end * std::exp (slope * (t - span)); }
};

double ringAt (const SoundDecay& d, double t) noexcept { return Ring (d).at (t); }

constexpr double kUnder = 0.3; // a hit 5 dB above the rings it falls on
} // namespace

CarriedRings CarriedRings::of (const Channels& x, const std::vector<Onset>& cuts, const std::vector<SoundDecay>& decays,
                               std::int64_t end, double rate)
{
    constexpr double kLouder = 4.0; // 12 dB
    CarriedRings r;
    r.own.assign (cuts.size(), 0.0);
    r.under.assign (cuts.size(), 0.0);
    if (x.empty())
        return r;
    const auto w = samplesOf (0.005, rate), hop = samplesOf (0.001, rate), head = samplesOf (0.010, rate);
    const auto reach = samplesOf (2.0, rate);
    for (size_t i = 0; i < cuts.size(); ++i)
    {
        const auto s = cuts[i].sound;
        if (s < 0 || (size_t) s >= decays.size() || decays[(size_t) s].level.empty())
            continue;
        const auto& d = decays[(size_t) s];
        const auto a = cuts[i].at;
        // The hit's loudest 5 ms in its first 10 (before the next), and what the hits before it
        // ring there.
        std::int64_t peakAt = a;
        // (not into the next hit: a first touch's 10 ms may hold it)
        const auto next = i + 1 < cuts.size() ? cuts[i + 1].at : end;
        const auto mean = [&x, w] (std::int64_t from, std::int64_t to) { return energyOf (x, from, to) / (double) (w * (std::int64_t) x.size()); };
        const auto limit = std::min ({ a + head + w, end, next });
        const double peak = loudestWindow (mean, a, limit, limit, w, hop, &peakAt);
        double rings = 0.0;
        for (size_t j = i; j-- > 0;)
        {
            const auto sj = cuts[j].sound;
            if (sj < 0 || a - cuts[j].at > reach)
                break;
            if (r.own[j] > 0.0)
            {
                const double l = r.own[j] * ringAt (decays[(size_t) sj], (double) (peakAt - cuts[j].at));
                rings += l * l;
            }
        }
        r.under[i] = peak > 0.0 ? rings / peak : 0.0;
        // (a hit no louder than the rings it falls on is still a hit: at least a tenth of its peak's power)
        const double ownPower = std::max (peak - rings, 0.1 * peak), top = d.levelAt (0.0);
        // A hit far louder than its sound's hit with the most room rings as nothing read from
        // that one: such a hit is no hit of a sound alike but a faint rise on a ring (a recorded
        // snare's, labelled with the snare), and its curve is mostly that ring (its rings taken
        // as that curve scaled, a real-kit snare lengthened 1.5 times fell 6 dB under truth
        // 50 ms after its hits).
        if (top > 0.0 && std::sqrt (ownPower) / top <= kLouder)
            r.own[i] = std::sqrt (ownPower) / top;
    }
    return r;
}

void CarriedRings::gains (const Channels& x, const std::vector<Onset>& cuts, const std::vector<SoundDecay>& decays,
                          const std::vector<std::int64_t>& to, size_t i, std::int64_t heard, std::int64_t length, std::int64_t hop,
                          double rate, std::vector<float>& gain) const
{
    gain.clear();
    if (x.empty() || i >= cuts.size() || i >= own.size() || length <= 0 || hop < 1)
        return;
    const auto reach = samplesOf (2.0, rate);
    // the hits that ring into the slice: those before it, back to a cut with no sound
    auto first = i;
    while (first > 0 && cuts[first - 1].sound >= 0 && cuts[i].at - cuts[first - 1].at <= reach)
        --first;
    bool moved = false;
    for (auto j = first; j < i; ++j)
        moved = moved || (own[j] > 0.0 && (to[i] - to[j]) > (cuts[i].at - cuts[j].at));
    if (! moved)
        return;
    double scale = 1.0;
    // (every ring's sound, its distance in the input and in the output, read once for the slice:
    // its frames are asked of every ms of it)
    struct Ringing
    {
        double own, in, out;
        Ring ring;
    };
    thread_local std::vector<Ringing> ringing; // kept per thread between slices
    ringing.clear();
    for (auto j = first; j < i; ++j)
        if (own[j] > 0.0)
            ringing.push_back ({ own[j], (double) (cuts[i].at - cuts[j].at), (double) (to[i] - to[j]),
                                 Ring (decays[(size_t) cuts[j].sound]) });
    const auto ringsAt = [&] (double t, bool output) {
        double e = 0.0;
        for (const auto& r : ringing)
        {
            const double l = r.own * r.ring.at ((output ? r.out : r.in) + t);
            e += l * l;
        }
        return e * scale;
    };
    // The rings are heard alone just before the hit (from 6 to 1 ms before its onset): never
    // taken as louder than they are there. Read from other hits, they may be (a hat roll's
    // notes, each read as ringing like its sound's hit with the most room: taken down by what
    // they did not hold, a real-kit roll lengthened 1.5 times fell 5 dB under truth after
    // every note).
    const auto w = samplesOf (0.005, rate), attack = samplesOf (0.010, rate), lead = samplesOf (0.001, rate);
    const auto from = cuts[i].at - w - lead;
    if (from < 0 || (first < i && from < cuts[i - 1].at))
        return;
    const double heardRings = energyOf (x, from, from + w) / (double) (w * (std::int64_t) x.size());
    const double said = ringsAt (-(double) (lead + w / 2), false);
    if (said > heardRings)
        scale = heardRings / said;
    // A hit well above the rings it falls on (5 dB and more, by its first 10 ms or by its rise)
    // keeps its slice where its own sound rings on: there the rings' decay, read from other
    // hits, only misleads (taken down after hits 10 dB above their rings, real-kit kicks
    // lengthened 1.25 times fell 4 to 5 dB under truth; after toms in a fill, the lowest
    // envelope correlation of the tom lanes fell from 0.818 to 0.804). Its own sound is taken
    // as its level times its sound's decay, 6 dB over it (that decay is read from one hit):
    // where a short hit has died away under the rings, they are brought to the output's
    // spacing all the same (a real-kit hat at r = 1.25 held an older ring 6 to 7 dB above
    // truth in the 40 ms before the next hit: pre-echo worst -43.7 -> -46.1 dB). A hit loud
    // by its rise alone, no louder than its rings in its first 10 ms, keeps its slice as it
    // is: its own level is not read there (taken down all the same, a real-kit tom lane's
    // tail error at r = 1.25 rose from 2.46 to 2.99 dB).
    const auto s = cuts[i].sound;
    const SoundDecay* d = s >= 0 && (size_t) s < decays.size() && ! decays[(size_t) s].level.empty() ? &decays[(size_t) s] : nullptr;
    const bool clear = under[i] * scale < kUnder;
    if (clear ? d == nullptr || own[i] <= 0.0 : cuts[i].strength * kUnder > 1.0)
        return;
    // What the slice holds of its own: what the input holds there less the rings before it;
    // beyond what was heard (the fill), that part decays as its sound does (or holds).
    const auto frames = (length + hop - 1) / hop + 1;
    const auto end = (std::int64_t) x.front().size();
    gain.resize ((size_t) frames);
    // The power of what was heard as a running sum: each sample squared once, not once for
    // every 5 ms window (and every window of the attack after it) that holds it.
    const auto at = cuts[i].at;
    thread_local std::vector<double> heardPower; // kept per thread between slices
    const auto span = std::max<std::int64_t> (0, std::min (heard, end - at));
    heardPower.resize ((size_t) span + 1);
    heardPower[0] = 0.0;
    for (std::int64_t j = 0; j < span; ++j)
    {
        double e = 0.0;
        for (const auto& ch : x)
            e += (double) ch[(size_t) (at + j)] * ch[(size_t) (at + j)];
        heardPower[(size_t) j + 1] = heardPower[(size_t) j] + e;
    }
    const auto heardEnergy = [&] (std::int64_t a, std::int64_t b) { return heardPower[(size_t) (b - at)] - heardPower[(size_t) (a - at)]; };
    bool any = false;
    double lastOwn = 0.0, lastT = 0.0;
    for (std::int64_t f = 0; f < frames; ++f)
    {
        const double t = (double) (f * hop);
        const auto a = cuts[i].at + f * hop;
        const double in = ringsAt (t, false), out = ringsAt (t, true);
        double mine;
        if (f * hop + w <= heard && a >= 0 && a + w <= end)
        {
            // (over the hit's first 10 ms, the loudest 5 ms from here on: its attack is its own,
            // whatever the rings, from where its sound starts)
            const double here = loudestWindow (heardEnergy, a, at + attack, std::min (at + heard, end), w, hop)
                                / (double) (w * (std::int64_t) x.size());
            mine = lastOwn = std::max (0.0, here - in);
            lastT = t;
        }
        else
        {
            const double r = d != nullptr ? d->ratio (lastT, t) : 1.0;
            mine = lastOwn * (r >= 0.0 ? r * r : 1.0);
        }
        if (clear)
        {
            const double l = 2.0 * own[i] * std::max (d->levelAt (t), ringAt (*d, t));
            mine = std::max (mine, l * l);
        }
        // The hit's first 10 ms are kept as they are (where it is placed is read from them), the
        // gain reached over the next 10; and no ring is taken down by more than 6 dB (read from
        // one hit of its sound, a decay beyond the room that hit had is a guess).
        const double ramp = std::clamp ((t - (double) attack) / (double) attack, 0.0, 1.0);
        // After a hit well above its rings, the rings are brought to the output's spacing only
        // where its own sound has fallen to them: 9 dB and more beneath it they are kept as they
        // are, at 3 dB beneath it and above they are brought over in full (in dB between). Under
        // a sound that loud they are a guess that only takes the hit down: where a voice chokes
        // its last ring (a drum machine's bass kick) nothing of that ring is there at all (taken
        // down all the same, the lowest envelope correlation of the demo lanes lengthened 1.25
        // times fell from 0.95075 to 0.95038; real-kit hats at r = 1.5, tail error 95th pct
        // 4.16 -> 4.44 dB with this, their pre-echo kept).
        double kept = mine + out;
        if (clear && in > 0.0 && mine > 0.0)
            kept += (in - out) * std::clamp ((10.0 * std::log10 (mine / in) - 3.0) / 6.0, 0.0, 1.0);
        const double g = mine + in > 0.0 ? 1.0 - ramp * (1.0 - std::clamp (std::sqrt (kept / (mine + in)), 0.5, 1.0)) : 1.0;
        gain[(size_t) f] = (float) g;
        any = any || g < 0.999;
    }
    if (! any)
        gain.clear();
}

WashFill WashFill::plan (const Channels& x, std::int64_t start, std::int64_t tailEnd, double rate)
{
    WashFill f;
    const auto len = tailEnd - start;
    const auto attack = std::min (samplesOf (0.020, rate), len / 4);
    const auto tail = len - attack;
    const auto frame = samplesOf (0.005, rate);
    if (tail < 4 * frame)
    {
        // A span too short to take grains from (two hits on a ringing wash a few ms apart)
        // takes them from the 60 ms of wash it ends, reaching back before its own start: left
        // without grains a lengthened fill was digital silence (a recorded crash at r = 1.25,
        // 13 ms of silence 100 ms after its hit), and a shortened one carried no ring.
        const auto back = std::max<std::int64_t> (0, tailEnd - samplesOf (0.060, rate));
        return back < start ? plan (x, back, tailEnd, rate) : f;
    }
    // The decay: a line through the log energy of 5 ms frames over the tail's last half
    // (a wash decays slowly after its first tens of ms), never a rise.
    const auto fitFrom = tailEnd - std::max (2 * frame, tail / 2);
    double sx = 0.0, sy = 0.0, sxx = 0.0, sxy = 0.0;
    int k = 0;
    for (auto a = fitFrom; a + frame <= tailEnd; a += frame, ++k)
    {
        const double t = (double) (a - fitFrom) + 0.5 * (double) frame;
        const double y = 0.5 * std::log (energyOf (x, a, a + frame) / (double) frame + 1.0e-20);
        sx += t;
        sy += y;
        sxx += t * t;
        sxy += t * y;
    }
    if (k < 2)
        return f;
    const double slope = ((double) k * sxy - sx * sy) / ((double) k * sxx - sx * sx + 1.0e-30);
    f.perSample = std::min (0.0, slope);
    // The level where the fill starts: the power of the tail's last 50 ms (the wash the fill
    // continues), each 5 ms frame's brought down along the fitted decay to the tail's end
    // (never above the wash there: it must not swell where it is continued). Power, not the
    // line's log level, and never the last 10 ms alone: a recorded crash's 5 ms
    // level swings by 10 dB and more with its beating partials, its log mean lies dB below its
    // power and its last frames may be a dip (a real-kit crash at r = 1.25: the fill 6 to 8 dB
    // below the wash it continued, read as new hits where the next slice came back). A sound
    // that has ended (its last 10 ms 60 dB below its last 50 ms) is not continued.
    const auto frames = (std::int64_t) k, lastFrames = std::clamp<std::int64_t> (samplesOf (0.050, rate) / frame, 1, frames);
    double last = 0.0, plain = 0.0;
    for (auto i = frames - lastFrames; i < frames; ++i)
    {
        const auto a = fitFrom + i * frame;
        const double ahead = (double) (tailEnd - a) - 0.5 * (double) frame;
        const double e = energyOf (x, a, a + frame) / (double) frame;
        last += e * std::exp (2.0 * f.perSample * ahead);
        plain += e;
    }
    const double level = last / (double) lastFrames;
    const double end = energyOf (x, tailEnd - 2 * frame, tailEnd) / (double) (2 * frame);
    f.endLevel = end > 1.0e-6 * plain / (double) lastFrames ? std::sqrt (level / (double) x.size()) : 0.0;
    f.grain = std::min (samplesOf (0.025, rate), (tail / 2) & ~(std::int64_t) 1);
    f.sourceEnd = tailEnd;
    f.sourceStart = std::max (start + attack, tailEnd - std::max (2 * f.grain, std::min (samplesOf (0.120, rate), tail)));
    f.seed = (std::uint32_t) (start * 2654435761u) | 1u;
    return f;
}

void WashFill::follow (const std::vector<SoundDecay>& decays, int sound, std::int64_t age, std::int64_t span)
{
    ring = nullptr;
    if (grain < 4 || age < 0 || span <= 0)
        return;
    const auto reach = [] (const SoundDecay& d) { return d.level.empty() ? 0 : (std::int64_t) (d.level.size() - 1) * d.hop; };
    const SoundDecay* pick = nullptr;
    if (sound >= 0 && (size_t) sound < decays.size() && reach (decays[(size_t) sound]) >= age + span)
        pick = &decays[(size_t) sound];
    else
        for (const auto& d : decays)
            if (reach (d) >= age + span && (pick == nullptr || reach (d) > reach (*pick)))
                pick = &d;
    if (pick == nullptr || ! (pick->levelAt ((double) age) > 1.0e-5 * (double) pick->level.front()))
        return;
    ring = pick;
    ringFrom = (double) age;
}

WashFill WashFill::carriedRing (std::int64_t cut, std::int64_t& length) const
{
    // Truth rings on under the next hits; the input holds the wash there at the level it had
    // at the slice's end, so what is missing is the power of the wash at the cut less that.
    WashFill f = *this;
    length = 0;
    if (grain < 4 || cut >= sourceEnd || ! (perSample < -1.0e-9))
        return f;
    // A ring 30 dB or more below the wash at the cut is none (it changes what the next hits
    // hold by less than 0.005 dB: the cymbal lanes' many short slices, cut by a few ms, lose
    // nothing); the rest is carried until 30 dB below that level.
    const double rise = std::exp (-2.0 * perSample * (double) (sourceEnd - cut)) - 1.0;
    const double level = std::sqrt (std::max (0.0, rise)), least = 0.0316;
    if (level <= least)
        return f;
    // At half the power of the difference: the ring was placed and measured when the grains
    // ran 3 dB below the level asked of them, and kept there still fits truth best (demo
    // cymbal lanes at r = 0.5, envelope correlation median 0.866 at half power against 0.846
    // at full; real-kit lanes 0.960 against 0.959).
    f.endLevel = endLevel * level * 0.70710678;
    length = (std::int64_t) std::ceil (std::log (least / level) / perSample);
    return f;
}

void WashFill::render (const Channels& x, std::size_t channel, std::int64_t join, std::vector<float>& z, std::int64_t from) const
{
    const auto len = (std::int64_t) z.size();
    if (grain < 4 || from >= len)
    {
        std::fill (z.begin() + std::min (from, len), z.end(), 0.0f);
        return;
    }
    const auto& src = x[channel];
    thread_local std::vector<float> texture, window;
    thread_local std::vector<double> energy;
    texture.assign ((size_t) (len - from), 0.0f);
    // Sine-windowed grains at half overlap: the squared windows of the two grains over any
    // sample sum to one, so uncorrelated grains, each scaled to the wanted level by its own
    // unwindowed power, sum to the wanted power, steadily (scaled by twice that power, the
    // texture ran 3 dB below the wash it continued). The
    // window and the running energy of the source are made once per call (a sine per sample
    // and an energy sum per grain were most of a long fill's time).
    const auto hop = grain / 2;
    const auto span = std::max<std::int64_t> (1, sourceEnd - sourceStart - grain);
    constexpr double pi = 3.14159265358979323846;
    window.resize ((size_t) grain);
    for (std::int64_t q = 0; q < grain; ++q)
        window[(size_t) q] = (float) std::sin (pi * ((double) q + 0.5) / (double) grain);
    const auto reach = sourceStart + span + grain; // every grain's end (at or past sourceEnd)
    energy.assign ((size_t) (reach - sourceStart + 1), 0.0);
    for (auto j = sourceStart; j < reach; ++j)
    {
        double e = 0.0;
        for (const auto& ch : x)
            e += (double) ch[(size_t) j] * ch[(size_t) j];
        energy[(size_t) (j - sourceStart + 1)] = energy[(size_t) (j - sourceStart)] + e;
    }
    const double ringStart = ring != nullptr ? ring->levelAt (ringFrom) : 1.0;
    std::uint32_t s = seed;
    for (auto at = -hop; at < len - from; at += hop)
    {
        const auto pick = sourceStart + (std::int64_t) (nextRandom (s) % (std::uint32_t) span);
        const double gEnergy = (energy[(size_t) (pick + grain - sourceStart)] - energy[(size_t) (pick - sourceStart)])
                               / (double) (grain * (std::int64_t) x.size());
        const double centre = (double) at + 0.5 * (double) grain;
        // the fitted decay, or the ring it follows where that falls slower (never rising)
        double fall = std::exp (perSample * std::max (0.0, centre));
        if (ring != nullptr)
            fall = std::max (fall, std::min (1.0, ring->levelAt (ringFrom + std::max (0.0, centre)) / ringStart));
        const double wanted = endLevel * fall;
        const auto gain = (float) (gEnergy > 1.0e-20 ? wanted / std::sqrt (gEnergy) : 0.0);
        const auto q0 = std::max<std::int64_t> (0, -at), q1 = std::min (grain, len - from - at);
        for (auto q = q0; q < q1; ++q)
            texture[(size_t) (at + q)] += gain * window[(size_t) q] * src[(size_t) (pick + q)];
    }
    // From the original into the texture with equal power (the two are unrelated).
    join = std::min (join, len - from);
    for (std::int64_t j = 0; j < len - from; ++j)
    {
        if (j < join)
        {
            const double a = ((double) j + 0.5) / (double) join * 0.5 * pi;
            z[(size_t) (from + j)] = (float) (z[(size_t) (from + j)] * std::cos (a) + texture[(size_t) j] * std::sin (a));
        }
        else
            z[(size_t) (from + j)] = texture[(size_t) j];
    }
}

void cutFades (std::vector<float>& z, std::int64_t fadeIn, std::int64_t fadeOut) noexcept
{
    const auto len = (std::int64_t) z.size();
    for (std::int64_t j = 0; j < std::min (fadeIn, len); ++j)
        z[(size_t) j] *= ((float) j + 0.5f) / (float) fadeIn;
    for (std::int64_t j = std::max<std::int64_t> (0, fadeOut - len); j < fadeOut; ++j)
        z[(size_t) (len - fadeOut + j)] *= 1.0f - ((float) j + 0.5f) / (float) fadeOut;
}
} // namespace zolt
