#pragma once
// Loop-aware time-stretcher: changes the length of a multichannel loop
// without changing its pitch. The loop is wrapped around itself before
// stretching, the stretched stream is cut back to one period at its best
// matching point, the cut is crossfaded, the result is rotated so that it
// starts where the input started, and (for the phase vocoder) its loudness is
// matched to the input.
// Three engines stretch the wrapped loop: a phase vocoder (Rubber Band), our
// slice engine for drums (SliceStretch) and the same with wash fills for
// cymbals; the renderer picks one per lane.

#include <cstdint>
#include <functional>
#include <vector>

namespace zolt
{
/** What stretches the wrapped loop. */
enum class StretchEngine
{
    phaseVocoder,
    slices,
    /** The slice engine whose lengthened space is the wash's own texture (cymbals). */
    washes
};

struct LoopStretcher
{
    double sampleRate = 48000.0;      ///< rate of input and output, Hz
    double padSeconds = 0.25;         ///< wrapped context on both sides of the output
    double blockSeconds = 0.06;       ///< analysis block (window) length
    double intervalSeconds = 0.015;   ///< analysis hop interval
    double seamSearchSeconds = 0.01;  ///< radius of the first seam search
    double seamSeconds = 0.003;       ///< compared and crossfaded length of the first seam search
    StretchEngine engine = StretchEngine::phaseVocoder;
    int gridSteps = 0;                ///< 16ths in the loop, for the slice engine's grid (0: none)
    bool tailHits = false;            ///< the slice engine cuts ghost notes in tails too (snares)
    bool hitLeadIns = false;          ///< the slice engine reads hits' own lead-ins (drums of one kind)
    bool wholeKit = false;            ///< the input is a whole kit (a break): its wash fills follow no one sound's ring
    bool carriedTails = false;        ///< the slice engine carries a shortened tail on beneath a quiet hit in it (snares, claps)

    /** Runs the parts of a stretch that do not depend on each other (the channels, stretches
        of the seam search) at once: every job exactly once, returning when all have finished.
        Empty: one after another on the calling thread. The result is the same bit for bit. */
    std::function<void (std::vector<std::function<void()>>&)> runJobs;

    /** Stretches inLen samples of each of the channels into exactly outLen samples
        per output channel. Returns false and does nothing when a length is below 1
        or there are no channels; returns false with outLen zeros per channel when
        the stretch engine cannot do the stretch. */
    bool process (const float* const* in, int channels, std::int64_t inLen,
                  float* const* out, std::int64_t outLen) const;
};
} // namespace zolt
