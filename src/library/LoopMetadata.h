#pragma once
// The loop metadata of a WAV or AIFF file read without trusting the file: the
// ACID chunk's tempo and beat count, the sampler chunk's first loop, and an
// AIFF's Apple loop beat count. Only these small fixed fields are read; chunk
// sizes are checked against the stream and never allocated. Any thread.

#include <juce_core/juce_core.h>

#include <cstdint>

namespace zolt
{
struct LoopMetadata
{
    double acidTempo = 0.0; // 0: none
    int beats = 0;          // ACID or Apple beat count; 0: none
    std::int64_t loopStart = -1, loopEnd = -1; // the sampler's first loop (inclusive end); -1: none
};

/** Most chunks looked at; real files have a handful. */
constexpr int kMaxMetadataChunks = 4096;

/** Reads the stream from its current position. Other formats give no metadata. */
LoopMetadata readLoopMetadata (juce::InputStream& in);

/** A loop's tempo from its metadata: the ACID tempo, else the beat count over the sampler's loop
    (or the whole file of frames at sr). 0 when there is none, or it lies outside 40 … 300 BPM. */
double tempoFromMetadata (const LoopMetadata& meta, std::int64_t frames, double sr);
} // namespace zolt
