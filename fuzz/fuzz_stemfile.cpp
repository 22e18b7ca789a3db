// Arbitrary bytes read as a stem file by the framework's readers for WAV,
// AIFF, FLAC and Ogg Vorbis (every registered format gets its chance, as for
// a file whose extension lies), through the stem reader's screen. A reader
// that accepts the bytes is read from the start and (but FLAC) from the middle
// of the length it claims.
#include "FuzzSupport.h"

#include "library/StemFileScreen.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace
{
juce::AudioFormatManager& formats()
{
    static juce::AudioFormatManager m;
    if (m.getNumKnownFormats() == 0)
        m.registerBasicFormats();
    return m;
}

void writeSeeds()
{
    constexpr int rate = 44100, frames = 2000;
    juce::AudioBuffer<float> audio (2, frames);
    for (int i = 0; i < frames; ++i)
    {
        audio.setSample (0, i, 0.5f * std::sin ((float) i * 0.05f));
        audio.setSample (1, i, (i % 100) < 3 ? 0.9f : 0.0f);
    }
    struct Kind { const char* name; int channels; int bits; };
    for (auto kind : { Kind { "s16.wav", 2, 16 }, Kind { "m24.wav", 1, 24 }, Kind { "f32.wav", 2, 32 },
                       Kind { "s16.aiff", 2, 16 }, Kind { "m24.flac", 1, 24 }, Kind { "s16.flac", 2, 16 },
                       Kind { "s.ogg", 2, 16 } })
    {
        const auto name = juce::String (kind.name);
        auto* format = formats().findFormatForFileExtension (name.fromLastOccurrenceOf (".", true, false));
        if (format == nullptr)
            fuzzsupport::failure ("format missing");
        juce::MemoryBlock block;
        {
            auto* stream = new juce::MemoryOutputStream (block, false);
            juce::StringPairArray meta;
            if (name.endsWith (".wav"))
                meta = juce::WavAudioFormat::createBWAVMetadata ("kavrin", "Brenwick", "seed", juce::Time(), 0, "");
            std::unique_ptr<juce::AudioFormatWriter> writer (
                format->createWriterFor (stream, rate, (unsigned int) kind.channels, kind.bits, meta,
                                         name.endsWith (".ogg") ? 4 : 0));
            if (writer == nullptr)
            {
                delete stream;
                fuzzsupport::failure ("no writer for a seed");
            }
            writer->writeFromAudioSampleBuffer (audio, 0, frames);
        }
        fuzzsupport::writeSeed (name, block.getData(), block.getSize());
    }
}

void readSome (juce::AudioFormatReader& reader, juce::int64 start)
{
    constexpr int chunk = 4096;
    const int channels = (int) reader.numChannels;
    juce::AudioBuffer<float> buffer (channels, chunk);
    const auto n = (int) juce::jlimit<juce::int64> (0, chunk, reader.lengthInSamples - start);
    if (n > 0)
        reader.read (&buffer, 0, n, start, true, true);
}
} // namespace

extern "C" int LLVMFuzzerInitialize (int*, char***)
{
    fuzzsupport::init();
    formats();
    if (fuzzsupport::seedDir() != juce::File())
    {
        writeSeeds();
        std::exit (0);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, size_t size)
{
    // The framework's WAV and AIFF readers (7.0.5) act on the sizes, counts
    // and text of metadata chunks unchecked; they get to see the bytes as
    // the stem reader shows them, with those chunks hidden.
    if (fuzzsupport::declaresChannelsAbove (data, size, 64))
        return 0;
    auto stream = zolt::screenedStemStream (std::make_unique<juce::MemoryInputStream> (data, size, false));
    if (stream == nullptr)
        return 0;
    std::unique_ptr<juce::AudioFormatReader> reader (formats().createReaderFor (std::move (stream)));
    if (reader == nullptr)
        return 0;
    static const bool verbose = std::getenv ("KAVRIN_FUZZ_VERBOSE") != nullptr;
    if (verbose)
        std::fprintf (stderr, "reader %s: %u channels, %u bits, %lld samples at %g Hz\n",
                      reader->getFormatName().toRawUTF8(), reader->numChannels, reader->bitsPerSample,
                      (long long) reader->lengthInSamples, reader->sampleRate);
    // Channel counts a stem can have; the renderer keeps the first two.
    if (reader->numChannels < 1 || reader->numChannels > 64 || reader->lengthInSamples < 1)
        return 0;
    // The framework's AIFF reader (7.0.5) takes the sample size from the file
    // unchecked; with a size of thousands of bytes per frame its read loop
    // makes no progress and never returns. Only sample sizes a decoder can
    // mean are read; a stem reader must check the same.
    const auto bits = reader->bitsPerSample;
    if (bits != 8 && bits != 16 && bits != 24 && bits != 32 && bits != 64)
        return 0;
    readSome (*reader, 0);
    // The stem reader reads every file from its start, once. Reading from the
    // middle makes the framework's FLAC reader seek through libFLAC, whose
    // seek hands over uninitialised channel pointers for the channels a frame
    // lacks, which the reader (7.0.5) then reads from when the stream
    // information declares more channels than a frame has.
    if (reader->getFormatName().containsIgnoreCase ("FLAC"))
        return 0;
    readSome (*reader, reader->lengthInSamples / 2);
    return 0;
}
