// What the indexer reads of a file it finds in a pack: the name through the
// word splitter and the readers of role, tempo, feel, genre and one-shot
// words; or (bytes that start like an audio file) the loop metadata reader on
// the bytes and the header reader on them as a file. Invariants: the readers
// stay inside the words they were given, and tempos come out in their ranges.
#include "FuzzSupport.h"

#include "library/LoopMetadata.h"
#include "library/PackIndex.h"
#include "library/StemNames.h"

#include <cstring>

namespace
{
juce::File scratch;

bool looksLikeAudio (const std::uint8_t* data, size_t size)
{
    if (size < 4)
        return false;
    for (auto* magic : { "RIFF", "RF64", "FORM", "fLaC", "OggS" })
        if (std::memcmp (data, magic, 4) == 0)
            return true;
    return false;
}

void readName (const juce::String& name)
{
    const auto words = zolt::stems::wordsOf (name);
    const auto starts = zolt::stems::fieldStartsOf (name);
    FUZZ_CHECK (starts.size() == words.size());
    for (int from : { 0, 1, (int) words.size() / 2 })
    {
        const auto role = zolt::stems::roleOf (words, starts, from);
        FUZZ_CHECK ((role.role == zolt::NONE) == (role.span.first < 0));
        FUZZ_CHECK (role.span.first < 0 || (role.span.first >= from && role.span.last < (int) words.size()));
        FUZZ_CHECK (role.numberWord < (int) words.size());
        const auto tempo = zolt::stems::tempoOf (words, role.numberWord);
        FUZZ_CHECK (tempo.bpm == 0.0 || (tempo.bpm >= 40.0 && tempo.bpm <= 300.0));
        for (int w : tempo.wordsUsed)
            FUZZ_CHECK (w >= 0 && w < (int) words.size());
    }
    const auto feel = zolt::stems::feelOf (words);
    FUZZ_CHECK (feel.feel == 0 || feel.feel == 2 || feel.feel == 4);
    for (int w : feel.wordsUsed)
        FUZZ_CHECK (w >= 0 && w < (int) words.size());
    const auto genre = zolt::stems::genreOf (name);
    FUZZ_CHECK (genre.isEmpty() || genre == "trap" || genre == "rnb" || genre == "house");
    (void) zolt::stems::namesOneShot (words);
}

void readFile (const std::uint8_t* data, size_t size)
{
    juce::MemoryInputStream in (data, size, false);
    const auto meta = zolt::readLoopMetadata (in);
    FUZZ_CHECK (meta.acidTempo >= 0.0 && meta.beats >= 0);
    for (double sr : { 44100.0, 1.0 })
    {
        const auto bpm = zolt::tempoFromMetadata (meta, (std::int64_t) size, sr);
        FUZZ_CHECK (bpm == 0.0 || (bpm >= 40.0 && bpm <= 300.0));
    }
    // the header reader on the bytes as a file, as the indexer meets it
    if (! scratch.replaceWithData (data, size))
        fuzzsupport::failure ("cannot write the scratch file");
    const auto header = zolt::stems::readHeader (scratch);
    FUZZ_CHECK (header.problem.isNotEmpty() || (header.frames > 0 && header.sampleRate > 0.0));
    FUZZ_CHECK (header.metadataBpm == 0.0 || (header.metadataBpm >= 40.0 && header.metadataBpm <= 300.0));
}
} // namespace

extern "C" int LLVMFuzzerInitialize (int*, char***)
{
    fuzzsupport::init();
    scratch = fuzzsupport::tempDir().getChildFile ("stem.wav");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, size_t size)
{
    if (looksLikeAudio (data, size))
    {
        // The framework's readers stall on AIFF sample sizes no decoder means and misread
        // channel counts past its speaker list; the header reader screens both (see
        // fuzz_stemfile), the extensible WAV case before the reader is made.
        if (fuzzsupport::declaresChannelsAbove (data, size, 64))
            return 0;
        readFile (data, size);
    }
    else if (size <= 4096)
        readName (fuzzsupport::textOf (data, size));
    return 0;
}
