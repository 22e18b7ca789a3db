#include "render/GridAnchor.h"

#include <algorithm>
#include <cmath>

namespace zolt
{
double GridAnchor::nearestGridPoint (double at) const noexcept
{
    const auto nearestOn = [&] (double step) { return gridOrigin + std::round ((at - gridOrigin) / step) * step; };
    const double straight = nearestOn (0.5 * gridStep), triplet = nearestOn (gridStep / 3.0);
    return std::abs (at - straight) <= std::abs (at - triplet) ? straight : triplet;
}

double GridAnchor::target (double at, bool soft, double soundLeadIn) const noexcept
{
    const double own = soft ? ownDelay : soundLeadIn;
    const auto map = [&] (double j) { return mapTo + (j - mapFrom) * mapRatio; };
    if (! (gridStep > 0.0))
        return map (at - own) + own;
    // The offset from the grid point: the finder's error (within the knee) stays as it is,
    // the rest is the player's and scales (rolls and flams at r = 0.5 ... 1.5 land within a
    // sample of their mapped times; with 16ths and 32nds alone, triplet hits kept their
    // distance from the last hit on the grid and landed up to 10 ms off).
    const double start = at - own, g = nearestGridPoint (start), off = start - g;
    const double snap = kSnapSeconds * sampleRate, knee = kKneeSeconds * sampleRate;
    if (std::abs (off) > snap)
        return map (start) + own;
    const double kept = std::clamp (off, -knee, knee);
    return map (g) + own + kept + (off - kept) * mapRatio;
}

bool GridAnchor::movesWith (const Onset& before, double beforeAt, const Onset& o, double at, double beforeOwn,
                            double own) const noexcept
{
    if (! (gridStep > 0.0) || o.soft || before.soft || ! (o.strength > 0.0) || ! (before.strength > 0.0))
        return false;
    // (two hits of one sound 20 ms apart are two notes)
    if (at <= beforeAt || at - beforeAt > kPartOfSeconds * sampleRate || ! (o.level >= 2.0f * before.level)
        || (o.sound >= 0 && o.sound == before.sound))
        return false;
    const double snap = kSnapSeconds * sampleRate;
    const double b = beforeAt - leadInOf (before, beforeOwn), start = at - leadInOf (o, own);
    return std::abs (b - nearestGridPoint (b)) <= snap && std::abs (start - nearestGridPoint (start)) > snap;
}

double GridAnchor::soundDelay (const std::vector<Onset>& onsets, double onsetShift) const
{
    if (! (gridStep > 0.0))
        return 0.0;
    std::vector<double> offsets;
    const double beat = 4.0 * gridStep, snap = kSnapSeconds * sampleRate;
    for (const auto& o : onsets)
    {
        if (! o.soft)
            continue;
        const double at = (double) o.at - onsetShift;
        if (const double off = at - (gridOrigin + std::round ((at - gridOrigin) / beat) * beat); std::abs (off) <= snap)
            offsets.push_back (off);
    }
    if (offsets.size() < 2)
        return 0.0;
    std::nth_element (offsets.begin(), offsets.begin() + (std::ptrdiff_t) (offsets.size() / 2), offsets.end());
    return std::clamp (offsets[offsets.size() / 2], 0.0, 0.008 * sampleRate);
}

void GridAnchor::readLeadIns (const std::vector<Onset>& onsets)
{
    leadIn.clear();
    int sounds = 0;
    for (const auto& o : onsets)
        sounds = std::max (sounds, o.sound + 1);
    leadIn.assign ((size_t) sounds + 1, 0.0);
    toldBySound.assign ((size_t) sounds, 0);
    if (! (gridStep > 0.0))
        return;
    const double eighth = 2.0 * gridStep, early = kSnapSeconds * sampleRate, late = 0.020 * sampleRate;
    const double agree = 0.0005 * sampleRate, least = 0.0045 * sampleRate;
    // Behind an 8th by more than this, a note is not timing alone: a player spreads notes by
    // 3 to 5 ms either way, a part played late throughout by about 3 ms more.
    const double beyondTiming = 0.0095 * sampleRate;
    // How far either way of its sound's own place a player's note lies at most: 3 to 5 ms, and
    // the finder's error on it.
    const double spread = 0.0055 * sampleRate;
    // Offsets behind the 8ths, per sound; those of every sound at the end; and of every sound
    // behind the 16th triplets (8ths among them) within 12 ms either way.
    std::vector<std::vector<double>> offsets ((size_t) sounds + 1);
    std::vector<double> triplets;
    const double triplet = gridStep * 2.0 / 3.0;
    for (const auto& o : onsets)
    {
        if (o.soft || ! (o.strength > 0.0))
            continue;
        const double at = (double) o.at;
        if (const double t = at - (gridOrigin + std::round ((at - gridOrigin) / triplet) * triplet); std::abs (t) <= early)
            triplets.push_back (t);
        const double off = at - (gridOrigin + std::round ((at - gridOrigin) / eighth) * eighth);
        if (off < -early || off > late)
            continue;
        if (o.sound >= 0)
            offsets[(size_t) o.sound].push_back (off);
        offsets.back().push_back (off);
    }
    // (untold: set where the notes tell nothing of their own and the fallback is taken)
    const auto leadInOf = [&] (std::vector<double> v, double fallback, bool agreed = false, bool whole = false, bool* untold = nullptr) {
        const auto fall = [&] {
            if (untold != nullptr)
                *untold = true;
            return fallback;
        };
        // A stem with only two notes on its 8ths, both far behind them, shares a lead-in,
        // whatever their timing: its best guess is their mean (a recorded agogo's 13 ms
        // lead-in in such a part was scaled as timing and landed 7 ms early at r = 0.5). Not
        // for one sound of a stem that tells more: a hat's two notes 19 ms behind their 8ths
        // among many at 6 ms were timing.
        if (whole && v.size() == 2 && std::min (v[0], v[1]) >= beyondTiming && std::max (v[0], v[1]) <= late)
            return 0.5 * (v[0] + v[1]);
        if (v.size() < 3)
            return fall();
        std::nth_element (v.begin(), v.begin() + (std::ptrdiff_t) (v.size() / 2), v.end());
        double median = v[v.size() / 2];
        // Of an even count, whichever of the middle two more of them agree with (the upper one
        // when as many do): the upper one alone took a late note for a lead-in where the
        // notes were played 3 to 5 ms either way of a sound with none (a recorded snare's
        // 4.7 ms, every hit 2.3 ms late at r = 0.5), and halfway between the two lies in the
        // gap between a kick's notes on the grid and those 13 ms behind it.
        if (! agreed && v.size() % 2 == 0)
        {
            const double lower = *std::max_element (v.begin(), v.begin() + (std::ptrdiff_t) (v.size() / 2));
            const auto agreeing = [&] (double m) { return std::count_if (v.begin(), v.end(), [&] (double x) { return std::abs (x - m) <= agree; }); };
            if (agreeing (lower) > agreeing (median))
                median = lower;
        }
        // A lead-in leaves every note of its sound within a player's spread of it: where the
        // median leaves some further, the note nearest the middle of the places that leave none
        // is the sound's own (a recorded kick's 8.5 ms lead-in, its notes 3.9 to 13.6 ms behind
        // their 8ths and one on it: of the middle two, 4.9 ms was taken, its notes 13 ms behind
        // it scaled as timing, and every hit landed 1.8 ms early at r = 0.5). Not of a fill's
        // notes on the triplets, whose grid points are not the player's.
        bool proven = false;
        if (! agreed)
        {
            const auto [lo, hi] = std::minmax_element (v.begin(), v.end());
            const double from = *hi - spread, to = *lo + spread;
            if (from <= to && (median < from || median > to))
            {
                const double middle = 0.5 * (from + to);
                for (const double x : v)
                    if (x >= from && x <= to && (! proven || std::abs (x - middle) < std::abs (median - middle)))
                    {
                        median = x;
                        proven = true;
                    }
            }
        }
        double sum = 0.0;
        int count = 0;
        for (const double x : v)
            if (std::abs (x - median) <= agree)
            {
                sum += x;
                ++count;
            }
        // ... and of a fill's notes, not a lone one: the notes a player leaves on the grid
        // start exactly alike (a fill of two toms, one with a lead-in of 4 ms and one with
        // none, played 3 to 5 ms either way, has a median of neither)
        if (agreed && count < 2)
            return fall();
        // ... nor a sound's notes that agree on nothing, spread round the stem's lead-in: their
        // median is the player's (a recorded hat's loud notes 1.6 to 11 ms behind their 8ths
        // round the stem's 6.5 ms: one of them found 1.1 ms nearer its start moved the median
        // from 6.5 to 3.3 ms, under the least lead-in, and every note of that hat landed 1.2 ms
        // early at r = 0.8 and 1.5 ms late at 1.25)
        if (! agreed && ! whole && ! proven && count < 2 && *std::min_element (v.begin(), v.end()) <= fallback
            && fallback <= *std::max_element (v.begin(), v.end()))
            return fall();
        const double value = sum / count;
        return value >= least && value <= late ? value : 0.0;
    };
    leadIn.back() = leadInOf (offsets.back(), leadInOf (triplets, 0.0, true), false, true);
    for (int s = 0; s < sounds; ++s)
    {
        bool untold = false;
        leadIn[(size_t) s] = leadInOf (offsets[(size_t) s], leadIn.back(), false, false, &untold);
        toldBySound[(size_t) s] = untold ? 0 : 1;
    }
}

double GridAnchor::leadInOf (const Onset& o, double own) const noexcept
{
    if (o.soft || ! (o.strength > 0.0) || leadIn.empty())
        return 0.0;
    if (o.sound < 0 || o.sound + 1 >= (int) leadIn.size())
        return leadIn.back();
    // A sound heard once or twice (a hat's soft start played twice in a loop) has no median
    // of its own: its hits' own attacks tell its lead-in, where they show one (that soft
    // start's 5.8 ms, scaled as the stem's timing, landed 2.9 ms early at r = 0.5; read from
    // its faint start, its loop's onset p95 at r = 0.5 / 0.8 / 0.9 / 1.1 / 1.25 / 1.5 went
    // from 2.94 / 0.35 / 0.46 / 0.25 / 0.42 / 0.52 to 0.50 / 0.31 / 0.25 / 0.15 / 0.25 /
    // 0.50 ms, every other loop's figures as they were).
    if (own > 0.0 && untoldHit (o))
        return own;
    return leadIn[(size_t) o.sound];
}

double GridAnchor::leadInAt (const float* const* channels, int numChannels, std::int64_t n, std::int64_t at,
                             std::int64_t since, double sampleRate) noexcept
{
    if (channels == nullptr || numChannels < 1 || ! (sampleRate > 0.0) || at < 0 || at >= n)
        return 0.0;
    for (int c = 0; c < numChannels; ++c)
        if (channels[c] == nullptr)
            return 0.0;
    // Half-ms frames back from the onset: frame k spans [at - (k + 1) w, at - k w).
    const auto w = std::max<std::int64_t> (1, (std::int64_t) std::llround (0.0005 * sampleRate));
    constexpr int kLongest = 40, kBefore = 16, kLeast = 4; // 20 ms of lead-in at most, 2 at least; the 8 ms before
    constexpr int kFrames = kLongest + kBefore;
    const auto power = [&] (std::int64_t a, std::int64_t b) {
        double e = 0.0;
        for (int c = 0; c < numChannels; ++c)
            for (auto j = a; j < b; ++j)
                e += (double) channels[c][j] * (double) channels[c][j];
        return e;
    };
    double frame[kFrames] {};
    int frames = 0; // those that lie after `since` and within the input
    while (frames < kFrames && at - (frames + 1) * w >= std::max<std::int64_t> (0, since))
    {
        frame[frames] = power (at - (frames + 1) * w, at - frames * w);
        ++frames;
    }
    // the power of the hit's own first 5 ms, per ms
    const auto hitEnd = std::min (n, at + 10 * w);
    const double hit = power (at, hitEnd) / (double) std::max<std::int64_t> (1, hitEnd - at) * (double) (2 * w);
    // The farthest departure whose every ms of sound up to the onset stands 6 dB over the 8 ms
    // before it (noise rising through half-ms frames varies by a few dB from one to the next,
    // so whole ms are weighed), its first ms 6 to 20 dB under the hit: the attack itself,
    // found a little late, is no lead-in, nor what lies far under it (a recorded kick's low
    // tail beating 30 to 40 dB under its next hit, read as a 4 ms lead-in, landed that hit
    // 2.5 ms late at r = 0.5; a hat's faint start lies 12 dB under its soft start, 12 dB over
    // the ring before it). Over 4 ms before it, a tom fill's ring dipping to -29 dB for a few
    // ms between rings at -3 to -8 dB passed for the quiet before a faint start.
    double found = 0.0;
    for (int k = kLeast; k <= kLongest && k + kBefore <= frames; k += 2)
    {
        double before = 0.0;
        for (int j = k; j < k + kBefore; ++j)
            before += frame[j];
        before /= (double) (kBefore / 2);
        const double first = frame[k - 2] + frame[k - 1];
        bool clear = first <= 0.25 * hit && first >= 0.01 * hit;
        for (int j = 0; j + 1 < k && clear; j += 2)
            clear = frame[j] + frame[j + 1] > 0.0 && frame[j] + frame[j + 1] >= 4.0 * before;
        if (clear)
            found = (double) (k * w);
    }
    return found;
}
} // namespace zolt
