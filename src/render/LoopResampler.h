#pragma once
// Windowed-sinc sample-rate changer for loops: the input is taken as one
// period of a loop, so indices before the start or past the end wrap around
// and the resampled result plays end to end without a step at the seam.
// Used on render threads (any number at once); never on the audio thread.

#include <cstdint>
#include <functional>
#include <vector>

namespace zolt
{
struct LoopResampler
{
    using JobRunner = std::function<void (std::vector<std::function<void()>>&)>;

    LoopResampler (int taps = 32, JobRunner runner = {}) : halfWidth (taps), runJobs (std::move (runner)) {}

    /** Kernel taps on each side of the interpolation point (the renderer uses 32). */
    int halfWidth = 32;

    /** Runs every job once (in any order, possibly in parallel) and returns when all have
        finished; a long output is shared out with it. Empty: all on the calling thread. */
    JobRunner runJobs;

    /** Table entries per input sample of kernel distance. */
    static constexpr int kTableResolution = 256;

    /** Kaiser-windowed (beta 9) sinc kernel: halfWidth * 256 + 2 entries, entry i
        at the distance i / 256 input samples; cutoff 1.0 = the input's Nyquist. */
    std::vector<double> buildTable (double cutoff) const;

    /** Resamples one channel: inLen input samples, taken as one loop period,
        become outLen output samples covering the same period. Does nothing when
        either length is below 1; writes silence when halfWidth is below 1. */
    void process (const float* in, std::int64_t inLen, float* out, std::int64_t outLen) const;

    /** The same for two channels at once, each as process would make it (the kernel's
        weights are worked out once for both). */
    void processStereo (const float* const in[2], std::int64_t inLen, float* const out[2], std::int64_t outLen) const;
};
} // namespace zolt
