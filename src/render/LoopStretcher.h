#pragma once
// Loop-aware time-stretcher: changes the length of a multichannel loop
// without changing its pitch. The loop is wrapped around itself before
// stretching, the stretched stream is cut back to one period at its best
// matching point, the cut is crossfaded, the result is rotated so that it
// starts where the input started, and its loudness is matched to the input.

#include <cstdint>

namespace zolt
{
struct LoopStretcher
{
    double sampleRate = 48000.0;      ///< rate of input and output, Hz
    double padSeconds = 0.25;         ///< wrapped context on both sides of the output
    double blockSeconds = 0.06;       ///< analysis block (window) length
    double intervalSeconds = 0.015;   ///< analysis hop interval
    double seamSearchSeconds = 0.01;  ///< radius of the first seam search
    double seamSeconds = 0.003;       ///< compared and crossfaded length of the first seam search

    /** Stretches inLen samples of each of the channels into exactly outLen samples
        per output channel. Does nothing when a length is below 1 or there are no
        channels; writes outLen zeros per channel when the stretch engine fails. */
    void process (const float* const* in, int channels, std::int64_t inLen,
                  float* const* out, std::int64_t outLen) const;
};
} // namespace zolt
