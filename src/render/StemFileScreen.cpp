/*
 * Screens a WAV, RF64 or AIFF stream by walking its chunk list through a buffered view, with
 * offsets counted from where the stream stood on entry. The 12-byte header picks the format, and
 * with it the byte order of chunk lengths. A metadata chunk that runs past the end, or an AIFF
 * count its chunk cannot hold, answers true at once. A failed seek or read ends the walk with
 * false.
 */
#include "render/StemFileScreen.h"

#include <cstdint>
#include <cstring>

namespace zolt
{
namespace
{
bool is (const char* id, const char* name) noexcept { return std::memcmp (id, name, 4) == 0; }

std::uint32_t read32 (const char* p, bool bigEndian) noexcept
{
    const auto* b = reinterpret_cast<const unsigned char*> (p);
    return bigEndian ? (std::uint32_t) b[0] << 24 | (std::uint32_t) b[1] << 16 | (std::uint32_t) b[2] << 8 | b[3]
                     : (std::uint32_t) b[3] << 24 | (std::uint32_t) b[2] << 16 | (std::uint32_t) b[1] << 8 | b[0];
}

// Smallest size of one AIFF marker (id, position, an empty padded name) and
// of one comment (time stamp, marker id, an empty text).
constexpr std::int64_t kMinAiffEntryBytes = 8;
} // namespace

bool hasImplausibleMetadata (juce::InputStream& stream)
{
    juce::BufferedInputStream in (&stream, 4096, false);
    const auto start = in.getPosition();
    // Offsets below start at start, so size counts only the bytes from there on.
    const auto size = stream.getTotalLength() - start;
    char header[12] {};
    if (size < 12 || in.read (header, 12) != 12)
        return false;
    const bool wave = is (header + 8, "WAVE");
    const bool riff = is (header, "RIFF") && wave;
    const bool rf64 = is (header, "RF64") && wave;
    const bool aiff = is (header, "FORM") && (is (header + 8, "AIFF") || is (header + 8, "AIFC"));
    if (! riff && ! rf64 && ! aiff)
        return false;

    std::int64_t dataLength = 0; // RF64: the data chunk's size from "ds64"
    for (std::int64_t pos = 12; pos + 8 <= size;)
    {
        char chunk[24] {};
        if (! in.setPosition (start + pos) || in.read (chunk, 8) != 8)
            break;
        // AIFF lengths are big-endian, WAV lengths little-endian.
        const auto length = (std::int64_t) read32 (chunk + 4, aiff);
        const auto body = pos + 8;
        const bool metadata = aiff ? (is (chunk, "INST") || is (chunk, "MARK") || is (chunk, "COMT"))
                                   : (is (chunk, "bext") || is (chunk, "smpl") || is (chunk, "inst")
                                      || is (chunk, "INST") || is (chunk, "cue ") || is (chunk, "LIST"));
        // Example: with size 1000, a chunk at 900 has its body at 908; a declared length of 200
        // exceeds the 92 bytes left.
        if (metadata && length > size - body)
            return true;
        if (aiff && (is (chunk, "MARK") || is (chunk, "COMT")))
        {
            char count[2] {};
            // Each entry takes at least kMinAiffEntryBytes after the 2-byte count, so a count of
            // 10 needs a length of at least 82; an unreadable count also answers true.
            if (in.read (count, 2) != 2
                || (std::int64_t) ((unsigned char) count[0] << 8 | (unsigned char) count[1]) * kMinAiffEntryBytes > length - 2)
                return true;
        }

        std::int64_t next = body + length;
        // AIFF rounds the next offset up to even; WAV adds one pad byte after an odd-length body.
        if (aiff)
            next += next & 1;
        else
        {
            next += length & 1;
            // The second 64-bit field of ds64, at body offset 8, is the data size; an RF64 data
            // chunk is then stepped over by it instead of by its 32-bit length.
            if (rf64 && is (chunk, "ds64") && length >= 28 && in.read (chunk + 8, 16) == 16)
                dataLength = (std::int64_t) juce::ByteOrder::littleEndianInt64 (chunk + 16);
            else if (rf64 && is (chunk, "data") && dataLength > 0 && dataLength < size)
                next = body + dataLength + (dataLength & 1);
        }
        pos = next;
    }
    return false;
}
} // namespace zolt
