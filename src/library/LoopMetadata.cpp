/*
 * Reads tempo hints from WAV, RF64, AIFF and AIFC headers. After checking the 12-byte form header,
 * it walks at most kMaxMetadataChunks chunks, reading up to 64 bytes of each. It takes beats and
 * tempo from acid, loop points from smpl, and beats from basc. tempoFromMetadata then turns these
 * values into a bpm, preferring the acid tempo.
 */
#include "library/LoopMetadata.h"

#include <cmath>
#include <cstring>

namespace zolt
{
namespace
{
bool readExactly (juce::InputStream& in, void* dest, int n)
{
    return in.read (dest, n) == n;
}

// RIFF chunk sizes and fields are little-endian, AIFF ones big-endian.
std::uint32_t le32 (const std::uint8_t* p) { return (std::uint32_t) p[0] | (std::uint32_t) p[1] << 8 | (std::uint32_t) p[2] << 16 | (std::uint32_t) p[3] << 24; }
std::uint32_t be32 (const std::uint8_t* p) { return (std::uint32_t) p[3] | (std::uint32_t) p[2] << 8 | (std::uint32_t) p[1] << 16 | (std::uint32_t) p[0] << 24; }

float leFloat (const std::uint8_t* p)
{
    const auto bits = le32 (p);
    float f;
    std::memcpy (&f, &bits, sizeof f);
    return f;
}
} // namespace

LoopMetadata readLoopMetadata (juce::InputStream& in)
{
    LoopMetadata meta;
    std::uint8_t head[12];
    const auto start = in.getPosition();
    if (! readExactly (in, head, 12))
        return meta;
    const bool riff = std::memcmp (head, "RIFF", 4) == 0 || std::memcmp (head, "RF64", 4) == 0;
    const bool aiff = std::memcmp (head, "FORM", 4) == 0 && (std::memcmp (head + 8, "AIFF", 4) == 0 || std::memcmp (head + 8, "AIFC", 4) == 0);
    if ((! riff || std::memcmp (head + 8, "WAVE", 4) != 0) && ! aiff)
        return meta;
    const auto total = in.getTotalLength();
    auto pos = start + 12;
    for (int chunk = 0; chunk < kMaxMetadataChunks; ++chunk)
    {
        // Stops once an 8-byte chunk header would not fit; when the length is unknown, a failed
        // seek or read ends the walk instead.
        if (total >= 0 && pos + 8 > total)
            break;
        if (! in.setPosition (pos))
            break;
        std::uint8_t ch[8];
        if (! readExactly (in, ch, 8))
            break;
        const std::int64_t size = riff ? le32 (ch + 4) : be32 (ch + 4);
        std::uint8_t body[64] = {};
        // Only the first 64 bytes of a chunk are read; the rest is skipped by seeking to the next
        // chunk.
        const int want = (int) std::min<std::int64_t> (size, (std::int64_t) sizeof body);
        const bool got = want > 0 && readExactly (in, body, want);
        if (riff && got && std::memcmp (ch, "acid", 4) == 0 && want >= 24)
        {
            // Beat count at offset 12 and tempo float at offset 20, with beats clamped to 2^20; a
            // tempo that is not finite or not positive becomes 0.
            meta.beats = (int) std::min<std::uint32_t> (le32 (body + 12), 1u << 20);
            const float tempo = leFloat (body + 20);
            meta.acidTempo = std::isfinite (tempo) && tempo > 0.0f ? (double) tempo : 0.0;
        }
        else if (riff && got && std::memcmp (ch, "smpl", 4) == 0 && want >= 52 && le32 (body + 28) > 0)
        {
            // 36 bytes of header (the loop count at 28), then loops of 24 bytes: id, type, start, end …
            meta.loopStart = le32 (body + 44);
            meta.loopEnd = le32 (body + 48);
        }
        else if (aiff && got && std::memcmp (ch, "basc", 4) == 0 && want >= 8 && meta.beats <= 0)
            meta.beats = (int) std::min<std::uint32_t> (be32 (body + 4), 1u << 20);
        // chunks are word-aligned in both formats (a pad byte after an odd size)
        const auto next = pos + 8 + size + (size & 1);
        // Ends the walk if the position would not advance.
        if (next <= pos)
            break;
        pos = next;
    }
    return meta;
}

double tempoFromMetadata (const LoopMetadata& meta, std::int64_t frames, double sr)
{
    // An acid tempo between 40 and 300 bpm wins outright, whatever the beat count.
    if (meta.acidTempo >= 40.0 && meta.acidTempo <= 300.0)
        return meta.acidTempo;
    if (meta.beats <= 0 || ! (sr > 0.0))
        return 0.0;
    // the loop the sampler metadata marks, else the whole file
    auto length = (double) frames;
    if (meta.loopStart >= 0 && meta.loopEnd > meta.loopStart)
        length = (double) (meta.loopEnd - meta.loopStart + 1);
    if (! (length > 0.0))
        return 0.0;
    // For example, 8 beats over 176400 frames at 44100 Hz is 4 s, which gives 120 bpm; a result
    // outside 40 to 300 gives 0.
    const double bpm = meta.beats * 60.0 / (length / sr);
    return bpm >= 40.0 && bpm <= 300.0 ? bpm : 0.0;
}
} // namespace zolt
