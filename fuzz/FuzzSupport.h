#pragma once
// Shared set-up of the libFuzzer harnesses: a private HOME and data folder,
// the framework started once (no display needed), and a seed writer.

#include <juce_core/juce_core.h>

#include <cstddef>
#include <cstdint>

// The libFuzzer entry points each harness defines.
extern "C" int LLVMFuzzerInitialize (int* argc, char*** argv);
extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, size_t size);

namespace fuzzsupport
{
/** Points HOME and XDG_DATA_HOME at a private temporary folder and starts the
    framework with the calling thread as its message thread. Idempotent. */
void init();

/** The private temporary folder made by init(). */
juce::File tempDir();

/** The folder named by KAVRIN_FUZZ_WRITE_SEEDS, or an invalid File. When it
    is set, a harness writes its seed inputs there and exits. */
juce::File seedDir();

/** Writes one seed input into seedDir(). */
void writeSeed (const juce::String& name, const void* data, size_t size);

/** Text of the input (UTF-8 where valid, bytes otherwise). */
juce::String textOf (const std::uint8_t* data, size_t size);

/** True when the bytes are a RIFF/RIFX/RF64 file whose "fmt " chunk declares
    more channels than the limit. For extensible files with a channel count
    above the named speakers, the framework's WAV reader (7.0.5) counts
    discrete channel numbers past the end of its channel-type enumeration
    (undefined behaviour, harmless in practice); stems never have so many. */
bool declaresChannelsAbove (const std::uint8_t* data, size_t size, int limit);

/** Fails the run with a message (libFuzzer records the input as a crash). */
[[noreturn]] void failure (const char* what);
} // namespace fuzzsupport

#define FUZZ_CHECK(cond) \
    do { if (! (cond)) ::fuzzsupport::failure ("check failed: " #cond); } while (false)
