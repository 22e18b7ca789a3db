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

    /** Ghost notes in a noisy tail as loud as they are (a snare's ghost 18 dB below its backbeat,
        290 ms into the backbeat's tail), in [from, to), none within kTailSettle + kTailFit after a
        hit of `known` (in order) nor within 2 kTailAhead before one: adding their own decay to the
        tail's, they lift it for good where a 10 ms step sees only its flicker. At every point the
        log power of the 5 ms bins over the 30-80 ms before it (from kTailSettle after the hit
        before) is fitted with a straight line, and the power of the kTailAhead after it taken
        against that line carried on: a hit where that lift peaks (within 25 ms), is kTailLeastDb
        or more and kTailSpreads times the fit's spread (dB, one bin), and holds over the
        kTailAhead after (kTailHolds of it at least, kTailGrowsDb more at most); each placed at
        its attack (tailAttack). In order. */
    std::vector<std::int64_t> tailHits (std::int64_t from, std::int64_t to, const std::vector<std::int64_t>& known) const;

    /** Where a ghost whose lift peaks at t starts: within kTailAttackReach of t, the split of
        the 2 kTailAttackReach either side into a quieter stretch and a louder one that the
        power of every sample fits best. t itself when nothing after it is louder. */
    std::int64_t tailAttack (std::int64_t t) const;
    static constexpr double kTailAttackReach = 0.004;

    /** The lift of the sound over [liftFrom, to) (from t at the earliest) above the decay fitted
        over [fitFrom, t) and carried on, dB; spread: the fit's (dB, one 5 ms bin). 0 and 0 for
        less than 4 bins before t or none after liftFrom. */
    double tailLiftDb (std::int64_t fitFrom, std::int64_t t, std::int64_t to, double* spread = nullptr,
                       std::int64_t liftFrom = 0) const;

    /** bench_midi, demo snares at r = 1: the ghost notes lifted their tails 1.4-2.4 dB at 3.1-6.6
        times the fit's spread, and by 0.78-1.09 times as much over the 40 ms after; nothing else
        in the demo's snare lanes reached 1.3 dB at 3 times its spread. Recorded snares' tails
        fall fast, then slowly: lifts of 2-8 dB there grew by 1-12 dB over the 40 ms after; their
        rings swell too, lifts of 2.0-2.4 dB falling back to 0.61-0.66 of that; lifts above 4 dB
        were steps the onset finder sees (all notes too many at 0.6 and 0.5 dB, 2-5 per r). A
        clap's bursts bend its decay for 60 ms (lifts of 2-5 dB 60 ms after it): not for claps. */
    static constexpr double kTailLeastDb = 1.3, kTailMostDb = 4.0, kTailSpreads = 3.0, kTailHolds = 0.7, kTailGrowsDb = 0.3;
    static constexpr double kTailSettle = 0.030, kTailFit = 0.030, kTailAhead = 0.040;

    /** Mean power of all channels over [from, to) (0 for an empty range). */
    double mean (std::int64_t from, std::int64_t to) const noexcept;

    /** A synthesised wash's 10 ms step flickers by 0.2-0.3 dB (median over 600 ms), a recorded
        one's by 0.5-1.3 dB; a ride hit on a dense wash adds 1.5-3 dB. (bench_midi at r = 1,
        recorded washes: the flickers taken for hits rose 0.5-3.7 dB where the flicker was
        1-1.3 dB; a fixed 3 dB lost 18 of the demo's 35 ride hits.) */
    static constexpr double kFlickerTimes = 6.0, kLeastStepDb = 1.5;

private:
    /** tailLiftDb, each 5 ms bin's level kept in `levels` (by its first sample) once worked out
        (none kept: nullptr). */
    double liftDb (std::int64_t fitFrom, std::int64_t t, std::int64_t to, double* spread, std::int64_t liftFrom,
                   std::vector<double>* levels) const;

    /** neededDb, each step on the grid base + k hop kept in `steps` (by k; NaN: not worked out
        yet) once worked out (none kept: nullptr). */
    double neededDb (std::int64_t t, std::vector<double>* steps, std::int64_t base) const;
    /** stepDb (u), kept in `steps` on the grid base + k hop. */
    double keptStep (std::vector<double>& steps, std::int64_t base, std::int64_t u) const noexcept;

    std::vector<double> sums; // running power, channels averaged
    double rate = 48000.0;
    std::int64_t tenMs = 1, hop = 1;
    double loudestTen = 0.0; // the loudest 10 ms (on the 1 ms hop)
};
} // namespace zolt
