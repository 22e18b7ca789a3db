#pragma once
// Where the hits of a stem start, as the indexer needs them: to see whether a
// loop's hits sit on the 16th grid of a bar count (its tempo), and whether a
// file is one hit (a one-shot). Sharp rises of the signal's power, found at a
// millisecond's resolution; no sample-exact cut points (the renderer has its
// own finder for those).
// Stateless: any thread but the audio thread.

#include <cstdint>
#include <vector>

namespace zolt::stems
{
/** The samples where hits start in the first n samples of mono (holding at least n), in order;
    sample 0 when the signal starts with a hit. Empty for silence or a rate that is not positive. */
std::vector<std::int64_t> hitStarts (const std::vector<float>& mono, std::int64_t n, double sampleRate);
} // namespace zolt::stems
