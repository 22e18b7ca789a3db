#pragma once
// Finds the hits on a wash (a cymbal's or an open hat's continuous ring): a ride hit on a dense
// wash adds only 1.5-3 dB to it and can swell for 3 ms, too little and too slow for the onset
// finder. Here a hit is a rise of the 10 ms energy against the 10 ms before that stands out of
// the wash's own flicker around it. The slice engine cuts wash lanes at these hits as well, so
// they land on their mapped times; the MIDI export turns them into notes.
// Built for one buffer (it keeps the buffer's running power); any thread, never the audio thread.

#include <cstdint>
#include <vector>

namespace zolt
{
class WashHits
{
public:
    /** Over the first n samples of every channel (each holding at least n). */
    WashHits (const std::vector<std::vector<float>>& channels, std::int64_t n, double sampleRate);

    /** The 10 ms energy from t against the 10 ms before it, in dB. */
    double stepDb (std::int64_t t) const noexcept;

    /** How much a hit at t must raise the 10 ms energy to stand out of the wash: kFlickerTimes
        the wash's median step over the 300 ms either side (where it sounds; the 20 ms round t,
        the hit's own rise, left out), and at least kLeastStepDb. */
    double neededDb (std::int64_t t) const;

    /** Hits in [from, to) that `known` (in order) does not hold: peaks of the step of leastDb or
        more that stand out of the wash, 50 ms from any known hit and from each other, each where
        its step peaks within the ms (where a sudden hit starts, half way up a swelling one).
        In order. */
    std::vector<std::int64_t> missed (std::int64_t from, std::int64_t to, const std::vector<std::int64_t>& known,
                                      double leastDb = kLeastStepDb) const;

    /** Mean power of all channels over [from, to) (0 for an empty range). */
    double mean (std::int64_t from, std::int64_t to) const noexcept;

    /** A synthesised wash's 10 ms step flickers by 0.2-0.3 dB (median over 600 ms), a recorded
        one's by 0.5-1.3 dB; a ride hit on a dense wash adds 1.5-3 dB. (bench_midi at r = 1,
        recorded washes: the flickers taken for hits rose 0.5-3.7 dB where the flicker was
        1-1.3 dB; a fixed 3 dB lost 18 of the demo's 35 ride hits.) */
    static constexpr double kFlickerTimes = 6.0, kLeastStepDb = 1.5;

private:
    std::vector<double> sums; // running power, channels averaged
    double rate = 48000.0;
    std::int64_t tenMs = 1, hop = 1;
    double loudestTen = 0.0; // the loudest 10 ms (on the 1 ms hop)
};
} // namespace zolt
