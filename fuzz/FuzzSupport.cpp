/*
 * Gives the fuzz harnesses a private temporary home and a few shared helpers. init runs its body
 * once per process: it creates a unique folder under /tmp, keeps its path both as a File and in a
 * fixed char buffer, registers the folder's removal at exit, points HOME and XDG_DATA_HOME inside
 * it, and then starts the framework on the calling thread. tempDir gives an invalid File until
 * init has run. failure aborts, so libFuzzer records the input as a crash.
 */
#include "FuzzSupport.h"

#include <juce_events/juce_events.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace fuzzsupport
{
namespace
{
juce::File& folder()
{
    static juce::File f;
    return f;
}

// A plain char copy lets removeFolder run without any object that may already have been destroyed.
char folderPath[256] {};

// Registered with atexit after the folder exists, so it runs before the
// static objects are destroyed.
void removeFolder()
{
    std::error_code ignored;
    std::filesystem::remove_all (folderPath, ignored);
}
} // namespace

void init()
{
    static bool done = false;
    if (done)
        return;
    done = true;

    // mkdtemp replaces the Xs in place, so afterwards pattern holds the created folder's path.
    char pattern[] = "/tmp/kavrin-fuzz-XXXXXX";
    if (mkdtemp (pattern) == nullptr)
        failure ("cannot create a temporary folder");
    folder() = juce::File (pattern);
    std::snprintf (folderPath, sizeof (folderPath), "%s", pattern);
    std::atexit (removeFolder);
    auto home = folder().getChildFile ("home");
    auto data = home.getChildFile (".local/share");
    data.createDirectory();
    setenv ("HOME", home.getFullPathName().toRawUTF8(), 1);
    setenv ("XDG_DATA_HOME", data.getFullPathName().toRawUTF8(), 1);

    juce::initialiseJuce_GUI();
    juce::MessageManager::getInstance()->setCurrentThreadAsMessageThread();
}

juce::File tempDir() { return folder(); }

juce::File seedDir()
{
    if (auto* s = std::getenv ("KAVRIN_FUZZ_WRITE_SEEDS"); s != nullptr && *s != 0)
        return juce::File (juce::String (s));
    return {};
}

void writeSeed (const juce::String& name, const void* data, size_t size)
{
    auto dir = seedDir();
    dir.createDirectory();
    if (! dir.getChildFile (name).replaceWithData (data, size))
        failure ("cannot write a seed");
}

juce::String textOf (const std::uint8_t* data, size_t size)
{
    // Valid UTF-8 is decoded as UTF-8; any other input is taken byte by byte.
    if (juce::CharPointer_UTF8::isValidString (reinterpret_cast<const char*> (data), (int) size))
        return juce::String (juce::CharPointer_UTF8 (reinterpret_cast<const char*> (data)),
                             juce::CharPointer_UTF8 (reinterpret_cast<const char*> (data + size)));
    return juce::String (reinterpret_cast<const char*> (data), size);
}

bool declaresChannelsAbove (const std::uint8_t* data, size_t size, int limit)
{
    if (size < 12 || (std::memcmp (data, "RIFF", 4) != 0 && std::memcmp (data, "RIFX", 4) != 0
                      && std::memcmp (data, "RF64", 4) != 0))
        return false;
    const bool bigEndian = std::memcmp (data, "RIFX", 4) == 0;
    // Chunks start after the 12-byte header, each with a 4-byte id and a 4-byte length; the walk
    // stops when fewer than 8 bytes remain.
    for (size_t pos = 12; pos + 8 <= size;)
    {
        const auto* c = data + pos;
        const std::uint32_t length = bigEndian ? (std::uint32_t) (c[4] << 24 | c[5] << 16 | c[6] << 8 | c[7])
                                               : (std::uint32_t) (c[7] << 24 | c[6] << 16 | c[5] << 8 | c[4]);
        if (std::memcmp (c, "fmt ", 4) == 0 && pos + 12 <= size)
        {
            const int channels = bigEndian ? (c[10] << 8 | c[11]) : (c[11] << 8 | c[10]);
            if (channels > limit)
                return true;
        }
        // Chunks are padded to an even size: a chunk of length 17 advances 8 + 17 + 1 = 26 bytes.
        pos += 8 + (size_t) length + (length & 1);
    }
    return false;
}

void failure (const char* what)
{
    std::fprintf (stderr, "FUZZ FAILURE: %s\n", what);
    std::fflush (stderr);
    std::abort();
}
} // namespace fuzzsupport
