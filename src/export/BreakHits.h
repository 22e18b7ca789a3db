#pragma once
// The high band of a full-kit (break) lane, where a closed hat shows that the whole band hides:
// a quiet hat on a kick's, a crash's or an open hat's falling tail adds nothing to the lane's
// full-band energy (its level there is lost in the tail's fall, and its note would be dropped
// as a stir 32 dB below the kicks, or sorted as a snare), but above kHighHz it is a sharp
// burst out of that tail. Here a hit is a burst when the band's energy over kStepSeconds
// rises against the same before it by kLeastStepDb or more, and kFlickerTimes the band's own
// median swing round it. Under a ride's or an open hat's ring a closed hat's crack is too soft
// for that, but its noise still stands out of the ring's flicker in the band's 10 ms step.
// BandPower is the running power of one band of a buffer, which BreakHits reads above kHighHz and
// the MIDI export's search for kicks under other drums below 150 Hz.
// Built for one buffer; used by the MIDI export on the exporting thread (or a tool's), never on
// the audio thread (it allocates).

#include <cstdint>
#include <utility>
#include <vector>

namespace zolt
{
/** The power of one band of a sound (its channels summed, through two sections of a high- or a
    low-pass), as running sums: any window's mean in constant time. */
class BandPower
{
public:
    enum class Pass
    {
        high,
        low
    };

    /** Over the first n samples of every channel (each holding at least n; non-finite samples
        are silence), through the pass at hz: two sections, as a kick's or a snare's body 30-50 dB
        louder than a quiet hat must not leak into the band above it, nor a hat's noise into a
        kick's below. Unfiltered where hz is not below 0.45 of the rate. */
    BandPower (const std::vector<std::vector<float>>& channels, std::int64_t n, double sampleRate, Pass pass, double hz);

    /** Mean power over [from, to), clamped to the sound (0 for an empty range). */
    double mean (std::int64_t from, std::int64_t to) const noexcept;

    /** The loudest mean over `window` samples, stepped by hop from the start. */
    double loudest (std::int64_t window, std::int64_t hop) const noexcept;

    std::int64_t size() const noexcept { return (std::int64_t) sums.size() - 1; }

private:
    std::vector<double> sums;
};

class BreakHits
{
public:
    /** Over the first n samples of every channel (each holding at least n). */
    BreakHits (const std::vector<std::vector<float>>& channels, std::int64_t n, double sampleRate);

    /** The high band's energy over kStepSeconds from t against the same before it, in dB. */
    double stepDb (std::int64_t t) const noexcept;

    /** How far the high band's step must rise at t to stand out of its own flicker:
        kFlickerTimes its median swing over the kAroundSeconds either side (where the band
        sounds; the hit's own kOwnSeconds left out), and at least kLeastStepDb. */
    double neededDb (std::int64_t t) const;

    /** Whether the high band bursts at a hit found at t: its step peaks within kNearSeconds
        of t as high as neededDb asks. */
    bool burst (std::int64_t t) const;

    /** A hat's level at a hit found at t: the amplitude the high band gains over [t, t + w)
        against the w before t, where it bursts; 0 where it does not (or gains nothing). */
    double hatLevel (std::int64_t t, std::int64_t w) const;

    /** Whether a hit found at t is a closed hat standing out of a ringing wash (a ride's or an
        open hat's) in the high band, where its crack is too soft for burst: the band's energy
        over kWashStepSeconds rises, at its peak within kNearSeconds of t, by kWashLeastDb or
        more, within kWashWithinDb of the band's loudest, and kWashSpreads times the band's own
        spread (the median absolute deviation of the same step over the kWashBeforeSeconds
        before, the last kWashOwnSeconds left out) above that step's median there. A wash's
        step flickers about its own fall; a closed hat's noise stands out of it. */
    bool washHat (std::int64_t t) const;

    /** The high band's energy over kWashStepSeconds from t against the same before it, in dB. */
    double washStepDb (std::int64_t t) const noexcept;

    /** bench_midi, recorded kits at r = 1: lone closed hats under a ride's or an open hat's ring
        rose 3-11 dB over 10 ms above 7 kHz, where the wash's step spread by 0.4-1.6 dB about a
        median of -0.2 to -2 dB (its fall): 5-30 times that spread. The whole band's 10 ms step
        at them is 0-4 dB. At 5 times the spread, kits not tuned on gave a note too many for
        every two hats found at r = 0.8; at 8 none. */
    static constexpr double kWashStepSeconds = 0.010, kWashBeforeSeconds = 0.100, kWashOwnSeconds = 0.008;
    static constexpr double kWashLeastDb = 3.0, kWashWithinDb = 30.0, kWashSpreads = 8.0, kWashLeastSpreadDb = 0.1;

    /** A closed hat's crack lies above 7 kHz, a kick's and a snare's bodies far below. A 2 ms
        step sees a hat's crack whole (it rises within a ms) while a wash's flicker over 2 ms
        stays near 1 dB. 15 dB: bench_midi, recorded kits at r = 0.8 / 1 / 1.25, hats kept for
        notes too many: at 6 dB 30 / 24 / 4 for 5 / 6 / 6, at 10 dB 19 / 17 / 3 for 0 / 1 / 1,
        at 12 dB 18 / 15 / 3 for 0 / 0 / 1, at 15 dB 16 / 13 / 1 for none. */
    static constexpr double kHighHz = 7000.0, kStepSeconds = 0.002, kNearSeconds = 0.003;
    static constexpr double kAroundSeconds = 0.150, kOwnSeconds = 0.005;
    static constexpr double kFlickerTimes = 4.0, kLeastStepDb = 15.0;

private:
    double mean (std::int64_t from, std::int64_t to) const noexcept { return band.mean (from, to); }
    /** The band's energy over w from t against the same before it, in dB (loudestOfW: the band's
        loudest w). */
    double stepOver (std::int64_t t, std::int64_t w, double loudestOfW) const noexcept;
    /** The highest such step within kNearSeconds of t, on a stride, and where it is. */
    std::pair<double, std::int64_t> peakStep (std::int64_t t, std::int64_t w, double loudestOfW,
                                              std::int64_t stride) const noexcept;

    double rate = 48000.0;
    BandPower band; // above kHighHz
    std::int64_t window = 1, hop = 1, washWindow = 1;
    double loudest = 0.0;     // the band's loudest window (on the hop)
    double loudestWash = 0.0; // the same over washWindow
};
} // namespace zolt
