/*
 * Walks the chunk list of a WAV/RF64 or AIFF/AIFC stream once and records the offset of every
 * chunk id that is not audio format or audio data. It then wraps the source in a stream that
 * rewrites those four id bytes as "JUNK" each time they are read. The wrapper forwards length and
 * position to the source and only patches the bytes a read has just returned. Other streams, and
 * files with nothing to mask, come back as the source itself; a file with too many chunks gives
 * null.
 */
#include "library/StemFileScreen.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace zolt
{
namespace
{
bool is (const char* id, const char* name) noexcept { return std::memcmp (id, name, 4) == 0; }

std::uint32_t read32 (const char* p, bool bigEndian) noexcept
{
    const auto* b = reinterpret_cast<const unsigned char*> (p);
    // AIFF sizes are big-endian and RIFF sizes little-endian: the bytes 00 00 01 00 read as 256
    // big-endian and as 65536 little-endian.
    return bigEndian ? (std::uint32_t) b[0] << 24 | (std::uint32_t) b[1] << 16 | (std::uint32_t) b[2] << 8 | b[3]
                     : (std::uint32_t) b[3] << 24 | (std::uint32_t) b[2] << 16 | (std::uint32_t) b[1] << 8 | b[0];
}

/** The source with four bytes at each listed offset reading as "JUNK". */
class ChunkMaskingStream final : public juce::InputStream
{
public:
    ChunkMaskingStream (std::unique_ptr<juce::InputStream> s, std::int64_t startOffset, std::vector<std::int64_t> ids)
        : source (std::move (s)), start (startOffset), masked (std::move (ids))
    {
    }

    juce::int64 getTotalLength() override { return source->getTotalLength(); }
    bool isExhausted() override { return source->isExhausted(); }
    juce::int64 getPosition() override { return source->getPosition(); }
    bool setPosition (juce::int64 pos) override { return source->setPosition (pos); }

    int read (void* dest, int bytes) override
    {
        // The offset is taken relative to start, so it compares directly with the masked offsets.
        const auto from = source->getPosition() - start;
        const int got = source->read (dest, bytes);
        if (got <= 0)
            return got;
        auto* out = static_cast<char*> (dest);
        // The search starts at from - 3 so that an id beginning up to three bytes before this read
        // still gets its tail patched. For example, with an id at 10 and a 4-byte read at 12, k =
        // 2 and 3 give out[0] = 'N' and out[1] = 'K'.
        for (auto it = std::lower_bound (masked.begin(), masked.end(), from - 3); it != masked.end() && *it < from + got; ++it)
            for (int k = 0; k < 4; ++k)
                if (const auto i = *it + k - from; i >= 0 && i < got)
                    out[i] = "JUNK"[k];
        return got;
    }

private:
    std::unique_ptr<juce::InputStream> source;
    std::int64_t start;
    std::vector<std::int64_t> masked; // offsets of chunk ids from start, ascending
};
} // namespace

std::unique_ptr<juce::InputStream> screenedStemStream (std::unique_ptr<juce::InputStream> source)
{
    if (source == nullptr)
        return source;
    // The header is read and the stream rewound, so the source handed back is positioned at start.
    const auto start = source->getPosition();
    const auto size = source->getTotalLength() - start;
    char header[12] {};
    const bool full = size >= 12 && source->read (header, 12) == 12;
    source->setPosition (start);
    const bool wave = full && is (header + 8, "WAVE");
    const bool rf64 = wave && is (header, "RF64");
    const bool aiff = full && is (header, "FORM") && (is (header + 8, "AIFF") || is (header + 8, "AIFC"));
    if (! (wave && (rf64 || is (header, "RIFF"))) && ! aiff)
        return source;

    std::vector<std::int64_t> masked;
    {
        // The buffer does not own the source, so the source survives the walk. Its reads move the
        // source, which is why position is reset afterwards.
        juce::BufferedInputStream in (source.get(), 4096, false);
        std::int64_t dataLength = 0; // RF64: the data chunk's size from "ds64"
        int chunks = 0;
        // Each chunk needs an 8-byte header; the walk stops when fewer than 8 bytes remain or a
        // header cannot be read.
        for (std::int64_t pos = 12; pos + 8 <= size; ++chunks)
        {
            if (chunks >= kMaxStemChunks)
                return nullptr;
            char chunk[24] {};
            if (! in.setPosition (start + pos) || in.read (chunk, 8) != 8)
                break;
            const auto length = (std::int64_t) read32 (chunk + 4, aiff);
            const auto body = pos + 8;
            const bool audio = aiff ? (is (chunk, "COMM") || is (chunk, "SSND") || is (chunk, "FVER"))
                                    : (is (chunk, "fmt ") || is (chunk, "data") || is (chunk, "ds64"));
            if (! audio)
                masked.push_back (pos);

            std::int64_t next = body + length;
            // AIFF pads each chunk to an even absolute offset, while WAV pads by the parity of the
            // chunk length. A WAV chunk at 12 with length 5 has its body at 20 and the next chunk
            // at 26.
            if (aiff)
                next += next & 1;
            else
            {
                next += length & 1;
                // The 16 bytes after the ds64 header land in chunk[8..23], so the 64-bit data size
                // sits at body offset 8. That size then replaces the data chunk's 32-bit size, but
                // only when it fits inside the stream.
                if (rf64 && is (chunk, "ds64") && length >= 28 && in.read (chunk + 8, 16) == 16)
                    dataLength = (std::int64_t) juce::ByteOrder::littleEndianInt64 (chunk + 16);
                else if (rf64 && is (chunk, "data") && dataLength > 0 && dataLength < size)
                    next = body + dataLength + (dataLength & 1);
            }
            pos = next;
        }
    }
    source->setPosition (start);
    if (masked.empty())
        return source;
    return std::make_unique<ChunkMaskingStream> (std::move (source), start, std::move (masked));
}
} // namespace zolt
