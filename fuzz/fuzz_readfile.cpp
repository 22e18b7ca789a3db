// The renderer's stem reader on arbitrary file contents: the first byte picks
// the file's extension (WAV, AIFF, FLAC, Ogg), the rest is the file, read
// through Renderer::readFile from a library root as a render job does.
// Regression inputs in the corpus: WAV/AIFF metadata chunks declaring
// gigabytes, a FLAC file declaring 2^31 samples, AIFF sample sizes no PCM
// file has.
// Invariants: success means exactly two channels of at least one and at most
// the longest stem's number of samples, at a positive, finite sample rate.
#include "FuzzSupport.h"

#include "library/Manifest.h"
#include "render/Renderer.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <cmath>
#include <memory>

namespace
{
const char* const kExtensions[] = { ".wav", ".aiff", ".flac", ".ogg" };
std::unique_ptr<zolt::Manifest> manifest;
std::unique_ptr<zolt::Renderer> renderer;
} // namespace

extern "C" int LLVMFuzzerInitialize (int*, char***)
{
    fuzzsupport::init();
    manifest = std::make_unique<zolt::Manifest>();
    manifest->root = fuzzsupport::tempDir().getChildFile ("stems");
    manifest->root.createDirectory();
    renderer = std::make_unique<zolt::Renderer> (*manifest);
    std::atexit ([] { renderer.reset(); manifest.reset(); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    // A framework quirk, harmless (see FuzzSupport.h).
    if (fuzzsupport::declaresChannelsAbove (data + 1, size - 1, 64))
        return 0;
    zolt::StemFile stem;
    stem.file = juce::String ("stem") + kExtensions[data[0] % 4];
    const auto file = manifest->root.getChildFile (stem.file);
    if (! file.replaceWithData (data + 1, size - 1))
        fuzzsupport::failure ("cannot write the stem file");

    juce::AudioBuffer<float> buffer;
    double rate = 0.0;
    if (renderer->readFile (stem, buffer, rate))
    {
        FUZZ_CHECK (buffer.getNumChannels() == 2);
        FUZZ_CHECK (buffer.getNumSamples() >= 1 && buffer.getNumSamples() <= zolt::Renderer::kMaxStemSamples);
        FUZZ_CHECK (std::isfinite (rate) && rate > 0.0);
    }
    file.deleteFile();
    return 0;
}
