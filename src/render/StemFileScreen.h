#pragma once
// A look at a WAV or AIFF file's chunk list before the framework's readers
// see it. Those readers trust the sizes and counts of metadata chunks: they
// allocate a chunk's declared size before reading it (up to 4 GB), walk a
// "LIST" chunk to its declared end a few bytes at a time, and read as many
// AIFF markers and comments as a chunk's count says, whatever it holds. A
// file whose metadata claims more than the file has is damaged and is not
// handed to them.

#include <juce_core/juce_core.h>

namespace zolt
{
/** True when the stream (read from its current position) is a WAV (RIFF,
    RF64) or AIFF/AIFC file with a metadata chunk ("bext", "smpl", "inst",
    "cue ", "LIST"; AIFF "INST", "MARK", "COMT") that declares more bytes than
    follow it, or an AIFF marker or comment count that its chunk cannot hold.
    Chunks are walked from one to the next as the readers walk them (the
    64-bit data size of RF64, AIFF chunks aligned to even offsets), on to the
    end of the stream. False for anything else, including other formats. */
bool hasImplausibleMetadata (juce::InputStream& stream);
} // namespace zolt
