#pragma once
// The slice engine under the loop time-stretcher, for drums and cymbals: the stem is cut at
// its onsets (OnsetFinder), every slice is moved so that its onset lands on its mapped time
// (GridAnchor), and the space after each slice is lengthened from the slice's own decay
// (DecayFill for drums, WashFill for cymbal washes) or shortened by cutting it with short
// crossfades (cutFades). Attacks are copied sample for sample, never resynthesised, so
// nothing smears or rings before a hit; all channels share the same cut points, so the
// stereo image stays as it was.
// Stateless and self-contained (working buffers kept per thread): any thread, never the
// audio thread.

#include "render/OnsetFinder.h"

#include <cstdint>
#include <functional>
#include <vector>

namespace zolt
{
struct SliceStretch
{
    double sampleRate = 48000.0;
    /** Input samples per grid step (a 16th of the loop) and the input sample where the grid
        starts; no snapping when gridStep is 0. */
    double gridStep = 0.0;
    double gridOrigin = 0.0;
    /** Input sample mapFrom maps to output sample mapTo, and distances scale by mapRatio;
        when mapRatio is 0, input sample j maps to j × outLen / inLen. (The loop time-stretcher
        maps its loop, so that every period of the wrapped loop lands exactly one output
        period after the one before.) */
    double mapFrom = 0.0, mapTo = 0.0, mapRatio = 0.0;
    /** When the input is a loop wrapped around itself: its period and where one period starts.
        Onsets are then found in that period and repeated over the whole input, so that every
        period is cut alike. 0: none. */
    std::int64_t period = 0, periodStart = 0;
    /** Lengthened space is filled with the wash's own texture (cymbals; breaks lengthened
        by 1.2 or more) instead of a repeated period of the decay (drums), and the ring a
        shortened wash loses is carried on beneath the next hits. */
    bool washes = false;
    /** Ghost notes in tails as loud as they are (WashHits::tailHits) are cut too (snares):
        left in the slice of the hit before, they kept their distance from it, 59 ms late in a
        snare's tail shortened to 0.8 (bench_midi). */
    bool tails = false;
    /** A hit of a sound whose notes tell no lead-in (heard once or twice, or never near an 8th)
        reads its own from its attack (GridAnchor::leadInAt): drum stems of one kind. Not in a
        whole kit, where what rises before a hit is mostly another drum (read there, a break's
        lowest envelope correlation fell from 0.756 to 0.720 at r = 0.5), nor under a wash. */
    bool hitLeadIns = false;
    /** The input is a whole kit (a break), not one kind of cymbal: a lengthened wash keeps to
        the decay its own slice shows. A kit's tail is mostly another drum's than the ring of
        the hit it follows (real-kit breaks at r = 1.25, their fills following the ring of a
        crash with room: worst pre-echo -31.7 -> -19.9 dB). */
    bool wholeKit = false;
    /** Where a drum slice is shortened before a quiet hit in its tail (a ghost note no more than
        6 dB over the tail it falls in), the tail cut off rings on beneath that hit's slice, as
        it would at the faster tempo (shortened by a third or less): snares and claps, whose ghost notes fall in their
        backbeats' noisy tails. Not kicks or toms: a machine's kick is choked by the next one,
        whose rise a carried tail hid (bench_midi, demo at r = 0.8: a soft 808 kick lost). */
    bool carriedTails = false;
    /** Runs jobs at once and returns when all are done (the slices' fills are planned, and the
        channels put together, that way); empty: one after the other. The result is the same. */
    std::function<void (std::vector<std::function<void()>>&)> runJobs;

    /** Onsets found in the input, in input samples (the first is always 0). */
    std::vector<std::int64_t> onsets (const std::vector<std::vector<float>>& in, std::int64_t inLen) const;

    /** Stretches the whole of in (inLen samples per channel) into exactly outLen samples
        per channel of out, time-aligned: input sample j maps to output sample j × outLen / inLen.
        False (out untouched) for empty or non-finite input or a ratio beyond 1/8 ... 8. */
    bool process (const std::vector<std::vector<float>>& in, std::int64_t inLen,
                  std::vector<std::vector<float>>& out, std::int64_t outLen) const;

private:
    /** plain: the input's plain power (OnsetFinder::PlainPower), shared with addStops. */
    std::vector<Onset> found (const std::vector<std::vector<float>>& in, std::int64_t inLen, const OnsetFinder::PlainPower& plain) const;
    /** Tells which onsets are hits of one sound (Onset::sound). */
    void labelSounds (const std::vector<std::vector<float>>& in, std::int64_t inLen, std::vector<Onset>& cuts) const;
    /** Takes out of labelled cuts the swells of a drum's own tail (a recorded kick's body
        swelling again 217 or 358 ms after its hit): a faint rise (strength under 2.3) 18 dB
        or more under the hit before it, the first cut after that hit and 100 ms or more
        after it, that comes back at the same distance (within 1 ms) after another hit of
        the same sound. Not on washes, whose stirs the wash fills carry. */
    void dropOwnSwells (std::vector<Onset>& cuts) const;
    /** Adds the points where a ringing sound is cut off (a choked open hat) to the cuts. */
    void addStops (const std::vector<std::vector<float>>& in, std::int64_t inLen, const OnsetFinder::PlainPower& plain,
                   std::vector<Onset>& cuts) const;
    /** Adds the hits on a wash the onset finder passes over (WashHits) to the cuts. */
    void addWashHits (const std::vector<std::vector<float>>& in, std::int64_t inLen, std::vector<Onset>& cuts) const;
};
} // namespace zolt
