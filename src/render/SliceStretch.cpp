#include "render/SliceStretch.h"
#include "render/GridAnchor.h"
#include "render/SliceFill.h"
#include "render/Sums.h"
#include "render/WashHits.h"
#include "render/Spans.h"

#include <algorithm>
#include <cmath>

namespace zolt
{
namespace
{
using Channels = std::vector<std::vector<float>>;

/** The part of a slice before its onset: 1 ms (also the crossfade where slices meet). */
std::int64_t preRollOf (double rate) noexcept { return samplesOf (0.001, rate); }

/** A wrapped loop is cut alike in every period: the onsets found in one period, repeated
    one period beyond both ends as well (shifted by one period, so that the slices around
    the input's ends have their anchors too); only those whose slices reach the output. */
std::vector<Onset> repeatOverPeriods (const std::vector<Onset>& cuts, std::int64_t n, std::int64_t period,
                                      std::int64_t periodStart)
{
    std::vector<Onset> once;
    for (auto o : cuts)
        if (o.at >= periodStart && o.at < periodStart + period)
        {
            o.at -= periodStart;
            once.push_back (o);
        }
    if (once.empty())
        return {};
    const auto shift = period;
    std::vector<Onset> all;
    for (auto base = periodStart - ((periodStart + 2 * period - 1) / period) * period; base < n + period; base += period)
        for (auto o : once)
            if (base + o.at >= -period && base + o.at < n + period)
            {
                o.at += base + shift;
                all.push_back (o);
            }
    const auto before = [] (const Onset& o, std::int64_t at) { return o.at < at; };
    auto first = std::upper_bound (all.begin(), all.end(), shift, [] (std::int64_t at, const Onset& o) { return at < o.at; });
    if (first != all.begin())
        --first;
    auto end = std::lower_bound (all.begin(), all.end(), shift + n, before);
    if (end != all.end())
        ++end;
    return std::vector<Onset> (first, end);
}

/** The input extended by a period on both sides (wrapped), over [from, to) only. */
void extendOverPeriods (const Channels& in, std::int64_t n, std::int64_t period, std::int64_t periodStart,
                        std::int64_t from, std::int64_t to, Channels& extended)
{
    const auto shift = period, total = n + 2 * period;
    extended.resize (in.size());
    for (auto& ch : extended) // silence where nothing is copied ([from, to) is, whole)
    {
        ch.resize ((size_t) total);
        std::fill (ch.begin(), ch.begin() + std::clamp<std::int64_t> (from, 0, total), 0.0f);
        std::fill (ch.begin() + std::clamp<std::int64_t> (to, 0, total), ch.end(), 0.0f);
    }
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
/** The onset finder at a rate, with the channels' sample pointers it reads. */
struct FinderOn
{
    OnsetFinder finder;
    std::vector<const float*> ptrs;

    FinderOn (const Channels& in, double rate)
    {
        finder.sampleRate = rate;
        for (const auto& ch : in)
            ptrs.push_back (ch.data());
    }

    int channels() const noexcept { return (int) ptrs.size(); }
};
} // namespace

std::vector<Onset> SliceStretch::found (const Channels& in, std::int64_t n, const OnsetFinder::PlainPower& plain) const
{
    std::vector<Onset> cuts { Onset {} }; // the start of the input is always a cut
    const FinderOn on (in, sampleRate);
    // A rise within 20 ms of the input's start belongs to what sounds there already.
    const auto first = samplesOf (0.020, sampleRate);
    for (const auto& o : on.finder.find (on.ptrs.data(), on.channels(), n, plain))
        if (o.at >= first)
            cuts.push_back (o);
    if (washes) // a hit on a wash rises too little for the onset finder: it would move with the wash
        addWashHits (in, n, cuts);
    if (tails)
    {
        std::vector<std::int64_t> known;
        for (const auto& o : cuts)
            known.push_back (o.at);
        const WashHits tail (in, n, sampleRate);
        for (const auto at : tail.tailHits (first, n, known))
            cuts.push_back (Onset { .at = at, .level = (float) std::sqrt (tail.mean (at, at + samplesOf (0.005, sampleRate))) });
        std::sort (cuts.begin(), cuts.end(), [] (const Onset& a, const Onset& b) { return a.at < b.at; });
    }
    return cuts;
}

void SliceStretch::addStops (const Channels& in, std::int64_t n, const OnsetFinder::PlainPower& plain, std::vector<Onset>& cuts) const
{
    // A choked ring is cut at its choke, which is played (on the grid, with the player's
    // timing) and moves with the tempo like a hit: the ring before it is lengthened or
    // shortened, the choke itself copied. (Copied with the hit, a choke stayed where it was
    // while truth's moved: choked open hats at r = 1.25 were 13 to 18 dB off in their tails.)
    const FinderOn on (in, sampleRate);
    const auto stops = on.finder.stops (on.ptrs.data(), on.channels(), n, cuts, plain);
    for (const auto at : stops)
    {
        Onset o;
        o.at = at;
        cuts.push_back (o);
    }
    std::sort (cuts.begin(), cuts.end(), [] (const Onset& a, const Onset& b) { return a.at < b.at; });
}

void SliceStretch::labelSounds (const Channels& in, std::int64_t n, std::vector<Onset>& cuts) const
{
    // Hits of one recorded sample start alike after their notes (its lead-in), whatever their
    // velocity: the anchors read each sound's lead-in from its own hits.
    const FinderOn on (in, sampleRate);
    const auto labels = on.finder.sounds (on.ptrs.data(), on.channels(), n, cuts);
    for (size_t i = 0; i < cuts.size(); ++i)
        cuts[i].sound = labels[i];
}

void SliceStretch::dropOwnSwells (std::vector<Onset>& cuts) const
{
    // Cut there, the rest of the tail moved with the tempo and its decay fill ran on past the
    // end of the sample: a kick stem lengthened to 1.25 sounded at -41 dB re hit before the
    // next kick where truth is silent (real-kit drum lanes, worst pre-echo at r = 1.1 / 1.25:
    // -42.5 / -41.1 -> -44.6 / -43.7 dB). The strongest of these swells reach 2.23; the ghost
    // notes of the recorded kits rise 3.1 and more, and sit 20 to 30 dB under their accents.
    // A wrapped loop's repeat of the same hit (a period on) is no other hit.
    constexpr double kFaint = 2.3, kBelow = 7.94 /* 18 dB */, kHit = 4.0;
    if (washes || cuts.size() < 3)
        return;
    const auto tolerance = samplesOf (0.001, sampleRate), least = samplesOf (0.100, sampleRate);
    const auto faint = [&] (const Onset& o) { return o.strength > 0.0 && o.strength < kFaint; };
    const auto repeatOf = [&] (std::int64_t a, std::int64_t b) {
        if (period <= 0)
            return false;
        const auto d = std::abs (a - b) % period;
        return std::min (d, period - d) <= tolerance;
    };
    std::vector<bool> drop (cuts.size(), false);
    for (size_t i = 1; i < cuts.size(); ++i)
    {
        auto h = i - 1;
        while (h > 0 && drop[h])
            --h;
        const auto& hit = cuts[h];
        const auto distance = cuts[i].at - hit.at;
        if (! faint (cuts[i]) || hit.sound < 0 || ! (hit.strength >= kHit) || distance < least
            || ! (cuts[i].level * kBelow < hit.level))
            continue;
        for (const auto& other : cuts)
            if (other.sound == hit.sound && other.at != hit.at && ! repeatOf (other.at, hit.at))
            {
                // (cuts are in order: only those within the tolerance of the same distance)
                const auto near = other.at + distance;
                auto o = std::lower_bound (cuts.begin(), cuts.end(), near - tolerance,
                                           [] (const Onset& c, std::int64_t at) { return c.at < at; });
                for (; o != cuts.end() && o->at <= near + tolerance && ! drop[i]; ++o)
                    drop[i] = faint (*o);
                if (drop[i])
                    break;
            }
    }
    keepUnflagged (drop, cuts);
}

std::vector<std::int64_t> SliceStretch::onsets (const Channels& in, std::int64_t n) const
{
    std::vector<std::int64_t> at;
    OnsetFinder::PlainPower plain;
    plain.build (in, n);
    auto cuts = found (in, n, plain);
    labelSounds (in, n, cuts);
    dropOwnSwells (cuts);
    for (const auto& o : cuts)
        at.push_back (o.at);
    return at;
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
    const auto preRoll = preRollOf (sampleRate);
    // Each channel's constant part: its median (hits swing about it, a sample's own low
    // partials included; an offset under the whole stem moves it), read from every 8th
    // sample (over all of them, the two medians cost a third more time per lane).
    const auto medianOf = [] (const float* x, std::int64_t len) {
        // Declared here, not outside: the channels' jobs call this on other threads, where a
        // thread_local of the enclosing function is never initialised (nor destroyed: its
        // memory leaked when the thread ended).
        thread_local std::vector<float> sorted;
        sorted.clear();
        for (std::int64_t j = 0; j < len; j += 8)
            sorted.push_back (x[j]);
        std::nth_element (sorted.begin(), sorted.begin() + (std::ptrdiff_t) (sorted.size() / 2), sorted.end());
        return sorted[sorted.size() / 2];
    };
    std::vector<float> constant;
    for (const auto& ch : in)
        constant.push_back (medianOf (ch.data(), n));

    // 1. Onsets: where the slices start (a wrapped loop's repeated period by period, over a
    //    copy of the input extended where its slices read beyond it).
    thread_local OnsetFinder::PlainPower plain; // the lane's, for both its onsets and its stops
    plain.build (in, n);
    auto cuts = found (in, n, plain);
    labelSounds (in, n, cuts);
    dropOwnSwells (cuts);
    addStops (in, n, plain, cuts);
    // Every hit once (one period of a wrapped loop), for what is read from all of them.
    const bool wrapped = period > 0 && periodStart >= 0 && periodStart + period <= n;
    std::vector<Onset> heard;
    for (const auto& o : cuts)
        if (! wrapped || (o.at >= periodStart && o.at < periodStart + period))
            heard.push_back (o);
    std::int64_t shift = 0;
    thread_local Channels extended; // kept per thread between calls: lane after lane, no page faults
    if (wrapped)
        if (auto repeated = repeatOverPeriods (cuts, n, period, periodStart); ! repeated.empty())
        {
            shift = period;
            cuts = std::move (repeated);
            extendOverPeriods (in, n, period, periodStart, std::max<std::int64_t> (0, cuts.front().at - 2 * preRoll),
                               std::min (n + 2 * period, cuts.back().at + 2 * preRoll), extended);
        }
    const bool periodic = shift > 0;
    const Channels& src = periodic ? extended : in;
    const auto srcLen = n + 2 * shift;
    const auto k = cuts.size();

    // 2. Anchors: every onset's place in the output.
    GridAnchor anchor;
    anchor.sampleRate = sampleRate;
    anchor.gridStep = gridStep;
    anchor.gridOrigin = gridOrigin;
    anchor.mapFrom = mapRatio > 0.0 ? mapFrom : 0.0;
    anchor.mapTo = mapRatio > 0.0 ? mapTo : 0.0;
    anchor.mapRatio = mapRatio > 0.0 ? mapRatio : ratio;
    anchor.ownDelay = anchor.soundDelay (periodic ? cuts : std::vector<Onset> (cuts.begin() + 1, cuts.end()), (double) shift);
    anchor.readLeadIns (heard);

    // A hit of a sound its notes tell no lead-in of reads its own from its attack.
    thread_local std::vector<double> own;
    own.assign (k, 0.0);
    if (hitLeadIns)
    {
        std::vector<const float*> ptrs;
        for (const auto& ch : src)
            ptrs.push_back (ch.data());
        const auto len = std::min<std::int64_t> (srcLen, (std::int64_t) src.front().size());
        for (size_t i = 1; i < k; ++i)
            if (anchor.untoldHit (cuts[i]))
                own[i] = GridAnchor::leadInAt (ptrs.data(), (int) ptrs.size(), len, cuts[i].at, cuts[i - 1].at, sampleRate);
    }

    // Where every slice starts in the input (c), how much of it lies before its onset (pre),
    // and where it starts in the output (t): the onset lands on its mapped time.
    std::vector<std::int64_t> c (k), pre (k), t (k);
    for (size_t i = 0; i < k; ++i)
    {
        const auto a = cuts[i].at;
        pre[i] = i > 0 ? std::min (preRoll, (a - cuts[i - 1].at) / 4) : periodic ? std::min (preRoll, a) : 0;
        c[i] = a - pre[i];
        const bool fixedStart = i == 0 && ! periodic;
        // A sound's own later part lands where it sounds after its start: read as a note of its
        // own, a recorded hat's main transient, 25 ms off the grid and 16 ms after its soft
        // start, was scaled with the tempo and cut the rise between them out at r = 0.5
        // (real-kit drum lanes, onset p95 of the loop at r = 0.5 / 1.5: that hat's 6.23 ->
        // 2.94 / 0.52 -> 0.52 ms, another loop's 3.67 -> 2.33 / 4.88 -> 2.04 ms; no loop worse).
        if (! fixedStart && i > 0
            && anchor.movesWith (cuts[i - 1], (double) (cuts[i - 1].at - shift), cuts[i], (double) (a - shift), own[i - 1], own[i]))
            t[i] = t[i - 1] + pre[i - 1] + (a - cuts[i - 1].at) - pre[i];
        else
            t[i] = fixedStart ? 0 : std::llround (anchor.target ((double) (a - shift), cuts[i].soft, anchor.leadInOf (cuts[i], own[i]))) - pre[i];
        if (i > 0)
            t[i] = std::max (t[i], t[i - 1] + 1);
    }

    // (an extended input holds nothing past its last onset's pre-roll: no room to read there)
    const auto heardEnd = periodic ? cuts.back().at : srcLen;
    const auto lengths = soundLengths (src, cuts, heardEnd, sampleRate);
    const auto decays = SoundDecay::of (src, cuts, heardEnd, sampleRate);
    // A drum's fill follows its sound's decay, and past what that sound's hit with the most
    // room showed, the decay of another heard longer that fell alike: hits of one sample told
    // apart (a hat over the ring of the one before) heard only 242 ms, their fill held the
    // decay of that span where the sample itself fell faster (real-kit hat lanes at r = 1.5:
    // worst pre-echo -34.9 -> -37.3 dB, Brass Hall's -34.9 -> -42.2; beyond truth p95 14.1 -> 9.5 dB).
    const auto fillDecays = SoundDecay::carriedOn (decays);
    // What the hits before each slice ring in it, brought to the output's spacing (lengthened
    // drums only: a wash's fill keeps its own level, and a shortened slice is cut).
    const bool retime = ! washes && ratio > 1.0;
    const auto rings = retime ? CarriedRings::of (src, cuts, decays, heardEnd, sampleRate) : CarriedRings {};
    std::vector<std::int64_t> landed (k);
    for (size_t i = 0; i < k; ++i)
        landed[i] = t[i] + pre[i];
    const auto ringHop = samplesOf (0.001, sampleRate);

    // 3. Slices: each copied from its start, the space after it filled or cut, joined to the
    //    next with complementary fades inside the next one's pre-roll. Every slice's fill is
    //    planned once for all channels; then each channel is put together on a core of its
    //    own (a re-roll stretches one lane, with the other core idle).
    // Where carried rings of shortened washes stay out: every hit's pre-roll and first 10 ms,
    // so that each attack is the copy it is (ramped over 1 ms either side).
    thread_local std::vector<float> ringMask;
    if (washes && ratio < 1.0)
    {
        ringMask.assign ((size_t) m, 1.0f);
        const auto attack = samplesOf (0.010, sampleRate), ramp = preRoll;
        for (size_t i = 1; i < k; ++i)
            for (auto j = t[i] - ramp; j < t[i] + pre[i] + attack + ramp; ++j)
                if (j >= 0 && j < m)
                {
                    const auto into = std::min (j - (t[i] - ramp), t[i] + pre[i] + attack + ramp - 1 - j);
                    ringMask[(size_t) j] = std::min (ringMask[(size_t) j], into >= ramp ? 0.0f : 1.0f - (float) (into + 1) / (float) (ramp + 1));
                }
    }
    const float* const mask = ringMask.data();
    struct Slice
    {
        std::int64_t li = 0, lo = 0, len = 0, fadeOut = 0, fillFrom = 0, join = 0, ringLen = 0;
        /** A shortened drum slice's tail carried on beneath the next hit: for how long, the
            part of the input cut off that is repeated (from the cut), its gain and the gain
            of each repeat against the one before. */
        std::int64_t tailLen = 0, tailPart = 0;
        float tailGain = 0.0f, tailDecay = 1.0f;
        bool lengthen = false;
        std::vector<float> ringGain; ///< every ringHop from the onset (empty: none)
        DecayFill decay;
        WashFill wash, ring;
    };
    thread_local std::vector<Slice> slicesKept;
    auto& slices = slicesKept; // named through a reference: the jobs below read this thread's
    slices.assign (k, Slice {});
    // A shortened drum slice cut where a quiet hit lands in its tail (a ghost note as loud as
    // the backbeat's tail it falls in) steps down there, from the tail as it sounds at the cut
    // to the older, quieter one the ghost's own slice holds, and the ghost's rise is lost in
    // that step (the lane fell 1.5 to 5 dB at demo ghosts shortened by 0.8 where truth held
    // up). Played at the faster tempo, the tail would ring on beneath the ghost: the part cut
    // off is carried on beneath the next slice, at the gain that brings the older tail in it up
    // to the level at the cut (the two are one decay, falling alike). Not where the next cut is
    // a stop (no hit) or stands 6 dB or more over the tail at the cut (a hit of its own: the
    // tail is lost under it), nor where the tail does not fall (nothing is missing).
    // bench_midi, demo at r = 0.8: hits missed 30 -> 26 (snares 8 -> 6, claps 10 -> 8), notes
    // too many 5 -> 1.
    // Shortened by more than a third, a slice loses half of itself and more, and the part cut
    // off, repeated beneath the next hit, held demo clap rolls' hits up (EngineFidelity at
    // r = 0.5: onset p95 1.04 -> 1.10 ms, a roll's third clap 7.7 ms off like the two before
    // it) and rang before real-kit claps where truth is silent (pre-echo beyond truth p95
    // 0.0 -> 3.3 dB; their tail error p95 fell 8.39 -> 3.49 dB, the snares' 8.25 -> 6.33 dB):
    // cut there, as before.
    constexpr double kLeastCarryRatio = 2.0 / 3.0;
    const auto planCarriedTail = [&] (size_t i, auto& sl) {
        const auto fiveMs = samplesOf (0.005, sampleRate);
        const auto powerOf = [&] (std::int64_t a, std::int64_t b) {
            a = std::clamp<std::int64_t> (a, 0, srcLen);
            b = std::clamp<std::int64_t> (b, a, srcLen);
            double e = 0.0;
            for (size_t ch = 0; ch < src.size(); ++ch)
                for (auto j = a; j < b; ++j)
                    e += (double) (src[ch][(size_t) j] - constant[ch]) * (double) (src[ch][(size_t) j] - constant[ch]);
            return b > a ? e / (double) ((b - a) * (std::int64_t) src.size()) : 0.0;
        };
        // The older tail: the quietest 5 ms of the 40 ms before the next cut (what rises after
        // it is that hit's own lead-in, and stays with it).
        const auto cutAt = c[i] + sl.lo, oneMs = samplesOf (0.001, sampleRate);
        auto tailEnd = c[i + 1];
        double before = powerOf (c[i + 1] - fiveMs, c[i + 1]);
        for (auto e = c[i + 1] - oneMs; e >= std::max (cutAt + fiveMs, c[i + 1] - samplesOf (0.040, sampleRate)); e -= oneMs)
            if (const double p = powerOf (e - fiveMs, e); p < before)
            {
                before = p;
                tailEnd = e;
            }
        const double atCut = powerOf (cutAt - fiveMs, cutAt), hit = powerOf (cuts[i + 1].at, cuts[i + 1].at + fiveMs);
        if (! (cuts[i + 1].level > 0.0f) || ! (atCut > 1.26 * before) || ! (hit < 4.0 * atCut))
            return;
        // Beneath the whole of the next slice, to where the one after it fades in: the part cut
        // off (up to that quietest 5 ms) repeated where it is shorter, each repeat falling as
        // that part falls over its length; never past the end of the recorded sound it
        // continues (carried past the end of its sample, or with the next hit's lead-in in it,
        // it held the lane up before later hits where truth is silent: real-kit claps at
        // r = 0.5, worst pre-echo -60 -> -39 dB).
        const auto part = tailEnd - cutAt, join = samplesOf (0.010, sampleRate);
        if (part < 3 * join)
            return;
        const auto nextLen = i + 2 < k ? t[i + 2] - t[i + 1] + pre[i + 2] : m - t[i + 1];
        const auto soundLeft = lengths[i] > 0 ? pre[i] + lengths[i] - sl.lo : nextLen;
        sl.tailLen = std::min ({ nextLen, m - t[i + 1], soundLeft });
        if (sl.tailLen <= 2 * sl.fadeOut)
        {
            sl.tailLen = 0;
            return;
        }
        sl.tailPart = part;
        sl.tailGain = (float) std::sqrt (1.0 - before / atCut);
        sl.tailDecay = (float) std::pow (before / atCut, 0.5 * (double) (part - join) / (double) (tailEnd - fiveMs / 2 - (cutAt - fiveMs / 2)));
    };
    const auto planSlice = [&] (size_t i) {
        auto& sl = slices[i];
        const bool last = i + 1 == k;
        const auto inEnd = last ? srcLen : c[i + 1];
        const auto outEnd = last ? m : t[i + 1];
        sl.fadeOut = last ? 0 : pre[i + 1];
        sl.li = inEnd - c[i];
        sl.lo = outEnd - t[i];
        if (sl.lo <= 0 || sl.li <= 0)
            return;
        const auto li = sl.li, lo = sl.lo, fadeOut = sl.fadeOut;
        sl.len = lo + fadeOut;

        // A lengthened slice's fill takes nothing from its last 2 ms (3 ms before the next
        // onset), which may hold the start of the next hit before its onset is found (kick
        // lanes at r = 1.25: deepest tail dip beyond truth's, 95th percentile, 5.7 -> 3.4 dB).
        sl.lengthen = lo > li;
        const auto tailGuard = last ? 0 : std::min (samplesOf (0.002, sampleRate), li / 4);
        const auto tailEnd = inEnd - tailGuard;
        sl.fillFrom = li;
        if (washes && ratio < 1.0 && lo + fadeOut < li)
        {
            // A shortened wash is cut where the next hit lands, but played at the faster tempo
            // it would ring on beneath it: its lost ring is carried on under the next slices,
            // for no longer than the part cut off (a recorded cymbal ends with its sample;
            // carried on to 30 dB down, rings reached into the quiet before later hits). Real-kit
            // cymbal lanes at r = 0.5: envelope correlation median 0.943 -> 0.959, tail energy
            // error 95th pct 6.90 -> 6.30 dB, pre-echo beyond truth 3.7 -> 3.1 dB (to 30 dB
            // down: 0.962, 4.81 dB, but 11.1 dB); at 0.8 and 0.9 within 0.001 and 0.02 dB.
            sl.wash = WashFill::plan (src, c[i], tailEnd, sampleRate);
            sl.ring = sl.wash.carriedRing (c[i] + lo, sl.ringLen);
            sl.ringLen = std::min ({ sl.ringLen, m, li - lo });
        }
        else if (carriedTails && ! washes && ratio >= kLeastCarryRatio && ! last && lo + fadeOut < li)
            planCarriedTail (i, sl);
        else if (sl.lengthen && washes)
        {
            sl.wash = WashFill::plan (src, c[i], tailEnd, sampleRate);
            sl.join = std::min (samplesOf (0.010, sampleRate), (li - tailGuard) / 4);
            sl.fillFrom = li - tailGuard - sl.join;
            // A short slice's tail shows the beat of a crash's partials or its hit's early
            // drop, and the fill fell with that, 6 to 10 dB in a slice, the next coming back up
            // where the ring stood (real-kit crashes lengthened 1.25 times: notes read in the
            // steps 17 -> 9, envelope correlation of the worst lane 0.757 -> 0.766).
            if (! wholeKit)
                sl.wash.follow (decays, cuts[i].sound, sl.fillFrom - pre[i], sl.len - sl.fillFrom);
        }
        else if (sl.lengthen)
        {
            sl.decay = DecayFill::plan (src, c[i], inEnd, tailEnd, sampleRate);
            if (lengths[i] > 0)
                sl.decay.soundEnd = pre[i] + lengths[i];
            if (cuts[i].sound >= 0)
                sl.decay.follow (src, fillDecays[(size_t) cuts[i].sound], c[i], pre[i], sampleRate);
            if (sl.decay.period >= 2)
                sl.fillFrom = sl.decay.tailEnd - c[i];
            sl.join = last ? 0 : pre[i + 1];
            if (retime)
                rings.gains (src, cuts, decays, landed, i, sl.fillFrom - pre[i], sl.len - pre[i], ringHop, sampleRate, sl.ringGain);
        }
    };
    const auto renderChannel = [&] (size_t ch) {
        thread_local std::vector<float> z; // kept per thread between calls
        const auto& x = src[ch];
        auto& y = out[ch];
        for (size_t i = 0; i < k; ++i)
        {
            const auto& sl = slices[i];
            if (sl.lo <= 0 || sl.li <= 0)
                continue;
            const auto len = sl.len;
            z.assign ((size_t) len, 0.0f);
            const auto copied = std::min ({ len, sl.li + sl.fadeOut, srcLen - c[i] });
            std::copy (x.begin() + c[i], x.begin() + c[i] + copied, z.begin());
            if (sl.lengthen && washes)
                sl.wash.render (src, ch, sl.join, z, sl.fillFrom);
            else if (sl.lengthen)
                sl.decay.render (x, sl.join, z, sl.fillFrom, constant[ch]);
            if (! sl.ringGain.empty())
            {
                const auto& g = sl.ringGain;
                const auto last = (std::int64_t) g.size() - 1;
                for (auto j = pre[i]; j < len; ++j)
                {
                    const auto q = j - pre[i], f = std::min (q / ringHop, last), f1 = std::min (f + 1, last);
                    const float a = (float) (q - f * ringHop) / (float) ringHop;
                    const float gj = g[(size_t) f] + std::min (1.0f, a) * (g[(size_t) f1] - g[(size_t) f]);
                    z[(size_t) j] = (z[(size_t) j] - constant[ch]) * gj + constant[ch];
                }
            }
            cutFades (z, pre[i], sl.fadeOut);

            const auto from = std::max<std::int64_t> (0, -t[i]), to = std::min (len, m - t[i]);
            for (auto j = from; j < to; ++j)
                y[(size_t) (t[i] + j)] += z[(size_t) j];

            // The tail cut off rings on beneath the next slice: faded in where this slice fades
            // out (the same samples: the sum stays whole), each repeat joined to the one before
            // with equal power (the same decay later: alike in level, unrelated in phase), out
            // where the next slice fades out.
            if (const auto tailLen = sl.tailLen; tailLen > 0)
            {
                const auto at = t[i] + sl.lo, base = c[i] + sl.lo, fadeIn = sl.fadeOut, part = sl.tailPart;
                const auto join = samplesOf (0.010, sampleRate), step = part - join;
                const auto fadeOut = i + 2 < k ? std::max<std::int64_t> (1, pre[i + 2]) : 1;
                constexpr double halfPi = 1.57079632679489661923;
                // (each repeat's fall worked out once per repeat, not once per sample)
                std::int64_t fallsOf = -1;
                double falls[2] = {};
                for (auto j = std::max<std::int64_t> (0, -at); j < std::min (tailLen, m - at); ++j)
                {
                    const auto r = j / step;
                    if (r != fallsOf)
                    {
                        fallsOf = r;
                        falls[0] = std::pow ((double) sl.tailDecay, (double) std::max<std::int64_t> (0, r - 1));
                        falls[1] = std::pow ((double) sl.tailDecay, (double) r);
                    }
                    double v = 0.0;
                    for (auto q = std::max<std::int64_t> (0, r - 1); q <= r; ++q)
                    {
                        const auto o = j - q * step;
                        if (o < 0 || o >= part)
                            continue;
                        double w = falls[q == r ? 1 : 0];
                        if (q == 0 && o < fadeIn)
                            w *= ((double) o + 0.5) / (double) fadeIn;
                        if (q > 0 && o < join)
                            w *= std::sin (((double) o + 0.5) / (double) join * halfPi);
                        if (o >= step)
                            w *= std::cos (((double) (o - step) + 0.5) / (double) join * halfPi);
                        v += w * (x[(size_t) (base + o)] - constant[ch]);
                    }
                    if (const auto left = tailLen - j; left <= fadeOut)
                        v *= ((double) left - 0.5) / (double) fadeOut;
                    y[(size_t) (at + j)] += sl.tailGain * (float) v;
                }
            }

            // The ring joins beneath the next hit, faded in with equal power (it is unrelated
            // to what is there), and stays out of every attack it rings under.
            const auto ringLen = sl.ringLen;
            const auto ringAt = t[i] + sl.lo;
            if (ringLen > 0 && ringAt < m && ringAt + ringLen > 0)
            {
                z.assign ((size_t) ringLen, 0.0f);
                sl.ring.render (src, ch, 0, z, 0);
                const auto fade = std::min (samplesOf (0.010, sampleRate), ringLen);
                constexpr double halfPi = 1.57079632679489661923;
                for (std::int64_t j = 0; j < fade; ++j)
                    z[(size_t) j] *= (float) std::sin (((double) j + 0.5) / (double) fade * halfPi);
                for (auto j = std::max<std::int64_t> (0, -ringAt); j < std::min (ringLen, m - ringAt); ++j)
                    y[(size_t) (ringAt + j)] += z[(size_t) j] * mask[(size_t) (ringAt + j)];
            }
        }

        // 4. The same constant part as the input: cut or repeated tails must not leave an offset.
        //    Not the same mean: what swings about the constant (a recorded hat's low thump) is
        //    cut and repeated with the slices, and matching the means spread what they changed
        //    as an offset under every silence (real-kit hats at r = 1.25: -44 dB, truth silent).
        const auto offset = medianOf (y.data(), m) - constant[ch];
        if (offset != 0.0f)
            for (auto& v : y)
                v -= offset;
    };
    // Plans in two interleaved halves and channels each on its own, at once where there is a
    // job runner: the same output either way.
    if (runJobs && k > 1)
    {
        std::vector<std::function<void()>> jobs;
        for (size_t part = 0; part < 2; ++part)
            jobs.push_back ([&planSlice, part, k] {
                for (size_t i = part; i < k; i += 2)
                    planSlice (i);
            });
        runJobs (jobs);
        jobs.clear();
        for (size_t ch = 0; ch < in.size(); ++ch)
            jobs.push_back ([&renderChannel, ch] { renderChannel (ch); });
        runJobs (jobs);
    }
    else
    {
        for (size_t i = 0; i < k; ++i)
            planSlice (i);
        for (size_t ch = 0; ch < in.size(); ++ch)
            renderChannel (ch);
    }
    return true;
}

void SliceStretch::addWashHits (const Channels& in, std::int64_t n, std::vector<Onset>& cuts) const
{
    std::vector<std::int64_t> known;
    for (const auto& o : cuts)
        known.push_back (o.at);
    const WashHits wash (in, n, sampleRate);
    for (const auto at : wash.missed (samplesOf (0.020, sampleRate), n, known))
    {
        Onset o;
        o.at = at;
        o.level = (float) std::sqrt (wash.mean (at, at + samplesOf (0.005, sampleRate)));
        cuts.push_back (o);
    }
    std::sort (cuts.begin(), cuts.end(), [] (const Onset& a, const Onset& b) { return a.at < b.at; });
}
} // namespace zolt
