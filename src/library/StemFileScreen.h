#pragma once
// What the framework's audio readers get to see of a stem file. Their WAV
// and AIFF metadata parsers trust the file: they allocate a chunk's declared
// size before reading it (up to 4 GB), walk a "LIST" chunk to its declared
// end a few bytes at a time, read as many AIFF markers and comments as a
// count says whatever the chunk holds, and parse "iXML" text that is not
// valid UTF-8 past its end. Stems need none of that metadata, so the readers
// are given the file with every chunk but the audio format and the audio
// itself renamed to one they skip.

#include <juce_core/juce_core.h>

#include <memory>

namespace zolt
{
/** Most chunks a WAV or AIFF stem may have (real files have a handful). */
constexpr int kMaxStemChunks = 4096;

/** The stream (read from its current position) as the audio readers should
    see it. For a WAV (RIFF, RF64) or AIFF/AIFC file, every chunk except
    "fmt ", "data", "ds64" (WAV) and "COMM", "SSND", "FVER" (AIFF) reads as a
    "JUNK" chunk; chunks are walked as the readers walk them (the 64-bit data
    size of RF64, AIFF chunks aligned to even offsets), on to the end of the
    stream. Other streams are returned as they are. Null when the file has
    more than kMaxStemChunks chunks. */
std::unique_ptr<juce::InputStream> screenedStemStream (std::unique_ptr<juce::InputStream> source);
} // namespace zolt
