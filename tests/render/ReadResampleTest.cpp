// Stem file reading and the loop resampler.

#include "RenderTestUtil.h"
#include "render/LoopResampler.h"
#include "render/Renderer.h"
#include "library/StemFileScreen.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <tuple>
#include <vector>

using namespace zolt;
using rendertest::Format;

namespace
{
struct ReadFixture : ::testing::Test
{
    testsupport::TempDir tmp;
    Manifest m;
    ReadFixture() { m.root = tmp.dir; }

    StemFile stem (const juce::String& rel) const
    {
        StemFile f;
        f.file = rel;
        return f;
    }

    static juce::AudioBuffer<float> channels (int n, int len)
    {
        juce::AudioBuffer<float> b (n, len);
        for (int c = 0; c < n; ++c)
            for (int t = 0; t < len; ++t)
                b.setSample (c, t, 0.1f * (float) (c + 1) * std::sin (0.01f * (float) t * (float) (c + 1)));
        return b;
    }
};

/** The plain algorithm: one table lookup and one modulo per tap. */
void referenceResample (const LoopResampler& r, const float* in, std::int64_t inLen, float* out, std::int64_t outLen)
{
    if (inLen < 1 || outLen < 1)
        return;
    const double step = (double) inLen / (double) outLen;
    const auto table = r.buildTable (std::min (1.0, 1.0 / step));
    const int hw = r.halfWidth;
    for (std::int64_t i = 0; i < outLen; ++i)
    {
        const double p = (double) i * step;
        const auto base = (std::int64_t) std::floor (p);
        double sum = 0.0, ws = 0.0;
        for (int k = 1 - hw; k <= hw; ++k)
        {
            const auto n = base + k;
            const double d = std::abs ((double) n - p);
            const double q = d * 256.0;
            const auto e = (std::int64_t) std::floor (q);
            if (e < (std::int64_t) hw * 256)
            {
                const double w = table[(size_t) e] + (table[(size_t) e + 1] - table[(size_t) e]) * (q - (double) e);
                auto idx = n % inLen;
                if (idx < 0)
                    idx += inLen;
                sum += in[idx] * w;
                ws += w;
            }
        }
        out[i] = ws != 0.0 ? (float) (sum / ws) : 0.0f;
    }
}

std::vector<float> noise (std::int64_t n, unsigned seed)
{
    std::mt19937 rng (seed);
    std::uniform_real_distribution<float> u (-1.0f, 1.0f);
    std::vector<float> v ((size_t) n);
    for (auto& x : v)
        x = u (rng);
    return v;
}

double rms (const std::vector<float>& v, size_t from = 0)
{
    double s = 0.0;
    for (size_t i = from; i < v.size(); ++i)
        s += (double) v[i] * v[i];
    return std::sqrt (s / (double) (v.size() - from));
}
} // namespace

TEST_F (ReadFixture, ChannelLayouts)
{
    // mono -> identical channels; four channels -> the first two; stereo as is.
    for (int n : { 1, 2, 4 })
    {
        const auto src = channels (n, 1000);
        const auto rel = "Drums/ch" + juce::String (n) + ".wav";
        ASSERT_TRUE (rendertest::writeAudio (m.root.getChildFile (rel), src, 44100.0, Format::wav, 32));
        Renderer r (m);
        juce::AudioBuffer<float> out;
        double sr = 0.0;
        ASSERT_TRUE (r.readFile (stem (rel), out, sr)) << n;
        EXPECT_EQ (sr, 44100.0);
        ASSERT_EQ (out.getNumChannels(), 2);
        ASSERT_EQ (out.getNumSamples(), 1000);
        for (int t = 0; t < 1000; ++t)
        {
            ASSERT_EQ (out.getSample (0, t), src.getSample (0, t));
            ASSERT_EQ (out.getSample (1, t), src.getSample (n > 1 ? 1 : 0, t));
        }
    }
}

TEST_F (ReadFixture, LongFilesReadInTwoHalvesAreTheWholeFile)
{
    // A long WAV is read in two halves at once by two readers: every sample as one reader
    // reading it whole gives it, at and around the length where the halves begin.
    struct Case
    {
        int channels, bits;
        std::int64_t length;
        double neededSeconds;
    };
    const auto split = Renderer::kSplitReadSamples;
    const Case cases[] = {
        { 1, 16, 200001, 0.0 },      { 2, 24, 150000, 0.0 }, { 4, 32, 131073, 0.0 },
        { 2, 24, 400000, 2.0 },      { 2, 16, split, 0.0 },  { 2, 16, split - 1, 0.0 },
        { 2, 24, 3 * split, (double) (split - 1) / 48000.0 }, // needed: exactly split samples
    };
    for (const auto& c : cases)
    {
        const auto rel = "Long/" + juce::String (c.channels) + "-" + juce::String (c.bits) + "-" + juce::String (c.length) + ".wav";
        ASSERT_TRUE (rendertest::writeAudio (m.root.getChildFile (rel), channels (c.channels, (int) c.length), 48000.0,
                                             Format::wav, c.bits));
        juce::WavAudioFormat wavFormat;
        std::unique_ptr<juce::AudioFormatReader> whole (
            wavFormat.createReaderFor (new juce::FileInputStream (m.root.getChildFile (rel)), true));
        ASSERT_NE (whole, nullptr) << rel;
        const auto expected = c.neededSeconds > 0.0 ? std::llround (c.neededSeconds * 48000.0) + 1 : c.length;
        juce::AudioBuffer<float> reference (2, (int) expected);
        ASSERT_TRUE (whole->read (&reference, 0, (int) expected, 0, true, true));

        Renderer r (m);
        juce::AudioBuffer<float> out;
        double sr = 0.0;
        ASSERT_TRUE (r.readFile (stem (rel), out, sr, c.neededSeconds)) << rel;
        ASSERT_EQ (out.getNumSamples(), expected) << rel;
        for (int ch = 0; ch < 2; ++ch)
            EXPECT_TRUE (std::equal (out.getReadPointer (ch), out.getReadPointer (ch) + expected, reference.getReadPointer (ch)))
                << rel << " channel " << ch;
    }
}

TEST_F (ReadFixture, CompressedFormats)
{
    const auto src = channels (2, 20000);
    for (auto [fmt, rel, tol] : { std::tuple { Format::flac, "a/b.flac", 1.0e-4f }, std::tuple { Format::ogg, "c.ogg", 0.02f } })
    {
        ASSERT_TRUE (rendertest::writeAudio (m.root.getChildFile (rel), src, 48000.0, fmt, 24));
        Renderer r (m);
        juce::AudioBuffer<float> out;
        double sr = 0.0;
        ASSERT_TRUE (r.readFile (stem (rel), out, sr)) << rel;
        EXPECT_EQ (sr, 48000.0);
        ASSERT_EQ (out.getNumSamples(), 20000) << rel;
        float maxErr = 0.0f;
        for (int c = 0; c < 2; ++c)
            for (int t = 0; t < 20000; ++t)
                maxErr = std::max (maxErr, std::abs (out.getSample (c, t) - src.getSample (c, t)));
        EXPECT_LT (maxErr, tol) << rel;
    }
}

TEST_F (ReadFixture, BadFilesReturnFalseAndLeaveOutputs)
{
    const auto good = channels (2, 4000);
    rendertest::writeAudio (m.root.getChildFile ("ok.wav"), good, 48000.0, Format::wav, 24);
    const auto full = m.root.getChildFile ("ok.wav");

    juce::MemoryBlock bytes;
    full.loadFileAsData (bytes);
    // data cut off in the middle, and a header only
    m.root.getChildFile ("cut.wav").replaceWithData (bytes.getData(), bytes.getSize() / 2);
    m.root.getChildFile ("head.wav").replaceWithData (bytes.getData(), 20);
    testsupport::writeText (m.root.getChildFile ("text.wav"), "this is not audio at all, not even close");
    testsupport::writeText (m.root.getChildFile ("notes.txt"), "RIFF");
    rendertest::writeAudio (m.root.getChildFile ("empty.wav"), juce::AudioBuffer<float> (2, 0), 48000.0);
    testsupport::touch (m.root.getChildFile ("zero.wav"));
    rendertest::writeAudio (tmp.dir.getParentDirectory().getChildFile ("outside.wav"), good, 48000.0);

    Renderer r (m);
    for (auto rel : { "missing.wav", "cut.wav", "head.wav", "text.wav", "notes.txt", "empty.wav", "zero.wav",
                      "../outside.wav", "", "Drums" })
    {
        juce::AudioBuffer<float> out (2, 3);
        out.clear();
        double sr = -1.0;
        EXPECT_FALSE (r.readFile (stem (rel), out, sr)) << rel;
        EXPECT_EQ (out.getNumSamples(), 3) << rel;
        if (juce::String (rel) != "empty.wav" && juce::String (rel) != "cut.wav")
        {
            EXPECT_EQ (sr, -1.0) << rel;
        }
    }
    tmp.dir.getParentDirectory().getChildFile ("outside.wav").deleteFile();
}

namespace
{
juce::MemoryBlock encode (juce::AudioFormat& format, const juce::AudioBuffer<float>& audio, double rate, int bits)
{
    juce::MemoryBlock block;
    auto* stream = new juce::MemoryOutputStream (block, false);
    std::unique_ptr<juce::AudioFormatWriter> writer (
        format.createWriterFor (stream, rate, (unsigned int) audio.getNumChannels(), bits, {}, 0));
    if (writer == nullptr)
    {
        delete stream;
        return {};
    }
    writer->writeFromAudioSampleBuffer (audio, 0, audio.getNumSamples());
    writer.reset();
    return block;
}

void putU32 (juce::MemoryBlock& b, size_t at, std::uint32_t v, bool bigEndian)
{
    for (int i = 0; i < 4; ++i)
        b[at + (size_t) i] = (char) (v >> (bigEndian ? 24 - 8 * i : 8 * i));
}

/** Offsets of the chunk headers of a RIFF (little-endian) or FORM
    (big-endian) file, walked from the first to the last. */
std::vector<size_t> chunkOffsets (const juce::MemoryBlock& file, bool bigEndian)
{
    std::vector<size_t> offsets;
    for (size_t pos = 12; pos + 8 <= file.getSize();)
    {
        const auto* c = static_cast<const unsigned char*> (file.getData()) + pos;
        std::uint32_t length = 0;
        for (int i = 0; i < 4; ++i)
            length |= (std::uint32_t) c[4 + i] << (bigEndian ? 24 - 8 * i : 8 * i);
        offsets.push_back (pos);
        pos += 8 + (size_t) length + (length & 1);
    }
    return offsets;
}

/** The file with a chunk appended (declaring `declared` bytes, holding
    `body`), its container size updated so that readers walk to it. */
juce::MemoryBlock withChunk (juce::MemoryBlock file, const char* id, std::uint32_t declared, size_t body, bool bigEndian)
{
    const auto at = file.getSize();
    file.setSize (at + 8 + body, true);
    file.copyFrom (id, (int) at, 4);
    putU32 (file, at + 4, declared, bigEndian);
    putU32 (file, 4, (std::uint32_t) file.getSize() - 8, bigEndian);
    return file;
}

/** The file with the 16-bit big-endian count at the start of its last
    chunk's body (AIFF markers, comments) set. */
juce::MemoryBlock withCount (juce::MemoryBlock file, std::uint16_t count)
{
    const auto last = chunkOffsets (file, true).back();
    file[last + 8] = (char) (count >> 8);
    file[last + 9] = (char) count;
    return file;
}

/** The file with its last four bytes replaced. */
juce::MemoryBlock withText (juce::MemoryBlock file, const char* four)
{
    file.copyFrom (four, (int) file.getSize() - 4, 4);
    return file;
}

/** The file with `count` empty chunks appended. */
juce::MemoryBlock manyChunks (juce::MemoryBlock file, int count)
{
    for (int i = 0; i < count; ++i)
        file = withChunk (file, "JUNK", 0, 0, false);
    return file;
}

/** A WAV file with the sample rate of its "fmt " chunk replaced. */
juce::MemoryBlock withRate (juce::MemoryBlock file, std::uint32_t rate)
{
    for (auto pos : chunkOffsets (file, false))
        if (std::memcmp (static_cast<const char*> (file.getData()) + pos, "fmt ", 4) == 0)
            putU32 (file, pos + 12, rate, false);
    return file;
}

/** A FLAC file whose stream information declares `samples` samples. */
juce::MemoryBlock withDeclaredLength (juce::MemoryBlock file, std::uint64_t samples)
{
    // 36-bit total in the low bits of the big-endian word at byte 18.
    auto* p = static_cast<unsigned char*> (file.getData()) + 18;
    std::uint64_t word = 0;
    for (int i = 0; i < 8; ++i)
        word = word << 8 | p[i];
    word = (word & ~((std::uint64_t { 1 } << 36) - 1)) | samples;
    for (int i = 7; i >= 0; --i, word >>= 8)
        p[i] = (unsigned char) word;
    return file;
}
} // namespace

// Headers that claim what the file cannot hold: metadata chunks of gigabytes
// (the framework's readers would allocate them), a "LIST" chunk reaching far
// past the end (they would walk it byte by byte), AIFF marker and comment
// counts the chunk cannot hold, "iXML" text that is not UTF-8 (their parser
// reads past it), a compressed file claiming hours, sample rates no stem has.
// Stems need no metadata: its chunks are skipped and the audio reads as it
// is. Claims about the audio itself are refused, and a caller that needs only
// the start of a file reads just that.
TEST_F (ReadFixture, HeadersClaimingTooMuchAreHarmless)
{
    const auto audio = channels (2, 4000);
    juce::WavAudioFormat wavFormat;
    juce::AiffAudioFormat aiffFormat;
    juce::FlacAudioFormat flacFormat;
    const auto wav = encode (wavFormat, audio, 48000.0, 16);
    const auto aiff = encode (aiffFormat, audio, 48000.0, 16);
    const auto flac = encode (flacFormat, audio, 48000.0, 16);
    ASSERT_GT (wav.getSize(), 0u);
    ASSERT_GT (aiff.getSize(), 0u);
    ASSERT_GT (flac.getSize(), 0u);

    struct Case { const char* name; juce::MemoryBlock bytes; double neededSeconds; int expectedLength; };
    const Case cases[] = {
        { "plain.wav", wav, 0.0, 4000 },
        { "bext-fits.wav", withChunk (wav, "bext", 602, 602, false), 0.0, 4000 },
        { "bext-4gb.wav", withChunk (wav, "bext", 0xFFFFFF00u, 16, false), 0.0, 4000 },
        { "smpl-2gb.wav", withChunk (wav, "smpl", 0x7FFFFFFFu, 64, false), 0.0, 4000 },
        { "cue-4gb.wav", withChunk (wav, "cue ", 0xFFFFFFF0u, 4, false), 0.0, 4000 },
        { "inst-4gb.wav", withChunk (wav, "inst", 0xFFFFFFF0u, 7, false), 0.0, 4000 },
        { "plain.aiff", aiff, 0.0, 4000 },
        { "list-128mb.wav", withChunk (wav, "LIST", 0x08000000u, 12, false), 0.0, 4000 },
        { "ixml-not-utf8.wav", withText (withChunk (wav, "iXML", 4, 4, false), "<a>\xF0"), 0.0, 4000 },
        { "many-chunks.wav", manyChunks (wav, 5000), 0.0, -1 },
        { "inst-4gb.aiff", withChunk (aiff, "INST", 0xFFFFFFF0u, 20, true), 0.0, 4000 },
        { "markers-fit.aiff", withCount (withChunk (aiff, "MARK", 18, 18, true), 2), 0.0, 4000 },
        { "markers-65535.aiff", withCount (withChunk (aiff, "MARK", 10, 10, true), 65535), 0.0, 4000 },
        { "comments-65535.aiff", withCount (withChunk (aiff, "COMT", 10, 10, true), 65535), 0.0, 4000 },
        { "rate-zero.wav", withRate (wav, 0), 0.0, -1 },
        { "rate-2ghz.wav", withRate (wav, 0x7FFFFFFFu), 0.0, -1 },
        { "plain.flac", flac, 0.0, 4000 },
        { "hours.flac", withDeclaredLength (flac, std::uint64_t { 1 } << 31), 0.0, -1 },
        { "hours-start.flac", withDeclaredLength (flac, std::uint64_t { 1 } << 31), 0.05, 2401 },
        { "start.wav", wav, 0.01, 481 },
    };
    Renderer r (m);
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        ASSERT_TRUE (m.root.getChildFile (c.name).replaceWithData (c.bytes.getData(), c.bytes.getSize()));
        juce::AudioBuffer<float> out;
        double sr = 0.0;
        const bool ok = r.readFile (stem (c.name), out, sr, c.neededSeconds);
        EXPECT_EQ (ok, c.expectedLength > 0);
        if (! ok || c.expectedLength < 0)
            continue;
        EXPECT_EQ (sr, 48000.0);
        ASSERT_EQ (out.getNumSamples(), c.expectedLength);
        for (int t = 0; t < std::min (c.expectedLength, 4000); t += 97)
            ASSERT_NEAR (out.getSample (1, t), audio.getSample (1, t), 1.0e-3f) << t;
    }
}

// The readers see a stem's metadata chunks as chunks they skip, whatever
// sizes they claim, and the audio chunks as they are, however the stream is
// read (here three bytes at a time, so renamed ids straddle reads).
TEST_F (ReadFixture, ReadersSeeOnlyTheAudioChunks)
{
    const auto audio = channels (2, 300);
    juce::WavAudioFormat wavFormat;
    juce::AiffAudioFormat aiffFormat;
    auto wav = withChunk (withChunk (encode (wavFormat, audio, 48000.0, 16), "iXML", 5, 5, false), "bext", 0xFFFFFF00u, 3, false);
    auto aiff = withCount (withChunk (encode (aiffFormat, audio, 48000.0, 16), "MARK", 10, 10, true), 65535);

    auto chunkIds = [] (const juce::MemoryBlock& bytes, bool bigEndian) {
        juce::StringArray ids;
        for (auto pos : chunkOffsets (bytes, bigEndian))
            ids.add (juce::String (static_cast<const char*> (bytes.getData()) + pos, 4));
        return ids;
    };
    auto screened = [] (const juce::MemoryBlock& bytes) {
        auto stream = screenedStemStream (std::make_unique<juce::MemoryInputStream> (bytes, false));
        juce::MemoryOutputStream out;
        char b[3];
        for (int n; (n = stream->read (b, 3)) > 0;)
            out.write (b, (size_t) n);
        return out.getMemoryBlock();
    };
    for (auto [bytes, bigEndian, kept] : { std::tuple { wav, false, "fmt data ds64" }, std::tuple { aiff, true, "COMM SSND FVER" } })
    {
        const auto before = chunkIds (bytes, bigEndian);
        const auto after = chunkIds (screened (bytes), bigEndian);
        SCOPED_TRACE (before.joinIntoString (","));
        ASSERT_EQ (before.size(), after.size());
        const auto keep = juce::StringArray::fromTokens (kept, false);
        for (int i = 0; i < before.size(); ++i)
            EXPECT_EQ (after[i], keep.contains (before[i].trim()) ? before[i] : juce::String ("JUNK")) << i;
        EXPECT_EQ (screened (bytes).getSize(), bytes.getSize());
    }
    // Any other stream passes as it is.
    const juce::MemoryBlock text ("not a chunked file", 18);
    EXPECT_EQ (screened (text), text);
}

TEST (LoopResampler, TableShape)
{
    const LoopResampler r { 32 };
    for (double cutoff : { 1.0, 0.5 })
    {
        const auto t = r.buildTable (cutoff);
        ASSERT_EQ (t.size(), 8194u);
        EXPECT_DOUBLE_EQ (t[0], cutoff);
        EXPECT_NEAR (t[8192], 0.0, 1.0e-15); // the half-width is a zero of the sinc
        // zeros of the sinc every 1 / cutoff input samples
        EXPECT_NEAR (t[(size_t) std::lround (256.0 / cutoff)], 0.0, 1.0e-15);
        EXPECT_NEAR (t[(size_t) std::lround (3 * 256.0 / cutoff)], 0.0, 1.0e-15);
    }
}

TEST (LoopResampler, ConstantStaysConstantAtAnyRatio)
{
    const LoopResampler r { 32 };
    for (auto [inLen, outLen] : { std::pair { 1000, 1000 }, std::pair { 1000, 441 }, std::pair { 441, 1000 },
                                  std::pair { 10, 977 }, std::pair { 977, 3 }, std::pair { 1, 50 }, std::pair { 50, 1 } })
    {
        std::vector<float> in ((size_t) inLen, 0.37f), out ((size_t) outLen, 9.0f);
        r.process (in.data(), inLen, out.data(), outLen);
        for (auto v : out)
            ASSERT_NEAR (v, 0.37f, 1.0e-6f) << inLen << " -> " << outLen;
    }
}

TEST (LoopResampler, SameLengthReproducesInput)
{
    const LoopResampler r { 32 };
    for (int n : { 5, 64, 3000 })
    {
        auto in = noise (n, 3);
        std::vector<float> out ((size_t) n);
        r.process (in.data(), n, out.data(), n);
        for (int i = 0; i < n; ++i)
            ASSERT_NEAR (out[(size_t) i], in[(size_t) i], 1.0e-6f) << n << " at " << i;
    }
}

TEST (LoopResampler, WrapsAcrossTheSeam)
{
    // 12 whole cycles per loop: a resampled loop is the same sine at every output
    // position, including the last ones, which interpolate across the seam.
    const LoopResampler r { 32 };
    const int inLen = 4410;
    std::vector<float> in (inLen);
    for (int t = 0; t < inLen; ++t)
        in[(size_t) t] = (float) std::sin (2.0 * juce::MathConstants<double>::pi * 12.0 * t / inLen);
    for (int outLen : { 4800, 4000, 2205 })
    {
        std::vector<float> out ((size_t) outLen);
        r.process (in.data(), inLen, out.data(), outLen);
        double worst = 0.0;
        for (int t = 0; t < outLen; ++t)
            worst = std::max (worst, std::abs (out[(size_t) t] - std::sin (2.0 * juce::MathConstants<double>::pi * 12.0 * t / outLen)));
        EXPECT_LT (worst, 1.0e-3) << outLen;
        EXPECT_LT (std::abs (out.back() - out.front()), 2.0 * std::sin (juce::MathConstants<double>::pi * 12.0 / outLen) + 1.0e-3);
    }
}

TEST (LoopResampler, CutoffFollowsTheRatio)
{
    // Halving: the cutoff drops to 0.5, so a tone at 0.7 of the input's Nyquist is
    // removed. Doubling: the full band is kept, a tone at 0.8 of Nyquist passes.
    const LoopResampler r { 32 };
    const int n = 8192;
    auto tone = [&] (double fracNyquist)
    {
        std::vector<float> v (n);
        const double cycles = std::round (fracNyquist * n / 2.0);
        for (int t = 0; t < n; ++t)
            v[(size_t) t] = (float) std::sin (2.0 * juce::MathConstants<double>::pi * cycles * t / n);
        return v;
    };
    auto high = tone (0.7);
    std::vector<float> halved (n / 2);
    r.process (high.data(), n, halved.data(), n / 2);
    EXPECT_LT (rms (halved), 0.01 * rms (high));

    auto low = tone (0.3);
    r.process (low.data(), n, halved.data(), n / 2);
    EXPECT_NEAR (rms (halved), rms (low), 0.01);

    auto top = tone (0.8);
    std::vector<float> doubled (2 * n);
    r.process (top.data(), n, doubled.data(), 2 * n);
    EXPECT_NEAR (rms (doubled), rms (top), 0.01);
}

TEST (LoopResampler, FastPathMatchesPlainAlgorithm)
{
    const LoopResampler r { 32 };
    for (auto [inLen, outLen] : { std::pair { 44100, 48000 }, std::pair { 48000, 44100 }, std::pair { 10000, 12345 },
                                  std::pair { 100, 37 }, std::pair { 63, 64 }, std::pair { 64, 200 }, std::pair { 7, 3 },
                                  std::pair { 1000, 2000 }, std::pair { 64, 128 } })
    {
        auto in = noise (inLen, (unsigned) inLen);
        std::vector<float> fast ((size_t) outLen), plain ((size_t) outLen);
        r.process (in.data(), inLen, fast.data(), outLen);
        referenceResample (r, in.data(), inLen, plain.data(), outLen);
        for (int i = 0; i < outLen; ++i)
            ASSERT_NEAR (fast[(size_t) i], plain[(size_t) i], 1.0e-6f * std::max (1.0f, std::abs (plain[(size_t) i])))
                << inLen << " -> " << outLen << " at " << i;
    }
}

TEST (LoopResampler, StereoIsEachChannelAlone)
{
    // Both channels share one set of weights per output; each must come out exactly as a
    // channel resampled alone, on every path (general, wrapped ends, exact doubling, same length).
    const LoopResampler r { 32 };
    for (auto [inLen, outLen] : { std::pair { 44100, 48000 }, std::pair { 48000, 44100 }, std::pair { 100, 37 },
                                  std::pair { 7, 3 }, std::pair { 1000, 2000 }, std::pair { 500, 500 } })
    {
        const auto left = noise (inLen, 11u), right = noise (inLen, 12u);
        std::vector<float> l ((size_t) outLen), rr ((size_t) outLen), aloneL ((size_t) outLen), aloneR ((size_t) outLen);
        const float* const in[2] = { left.data(), right.data() };
        float* const out[2] = { l.data(), rr.data() };
        r.processStereo (in, inLen, out, outLen);
        r.process (left.data(), inLen, aloneL.data(), outLen);
        r.process (right.data(), inLen, aloneR.data(), outLen);
        EXPECT_EQ (l, aloneL) << inLen << " -> " << outLen;
        EXPECT_EQ (rr, aloneR) << inLen << " -> " << outLen;
    }
}

TEST (LoopResampler, OutputSharedOutInRunsIsTheSame)
{
    // A long output cut into runs for a job runner (here run last to first, with a count of
    // the runs) comes out exactly as in one piece; a short one is not cut.
    int runs = 0;
    const LoopResampler plain { 32 };
    const LoopResampler shared { 32, [&runs] (std::vector<std::function<void()>>& jobs) {
                                    runs += (int) jobs.size();
                                    for (auto j = jobs.rbegin(); j != jobs.rend(); ++j)
                                        (*j)();
                                } };
    for (auto [inLen, outLen, cut] : { std::tuple { 44100, 48000, true }, std::tuple { 48000, 100003, true },
                                       std::tuple { 30000, 20000, false } })
    {
        const auto left = noise (inLen, 21u), right = noise (inLen, 22u);
        std::vector<float> a0 ((size_t) outLen), a1 ((size_t) outLen), b0 ((size_t) outLen), b1 ((size_t) outLen);
        const float* const in[2] = { left.data(), right.data() };
        float* const a[2] = { a0.data(), a1.data() };
        float* const b[2] = { b0.data(), b1.data() };
        runs = 0;
        plain.processStereo (in, inLen, a, outLen);
        shared.processStereo (in, inLen, b, outLen);
        EXPECT_EQ (runs > 1, cut) << inLen << " -> " << outLen;
        EXPECT_EQ (a0, b0) << inLen << " -> " << outLen;
        EXPECT_EQ (a1, b1) << inLen << " -> " << outLen;
    }
}

TEST (LoopResampler, EmptyAndDegenerate)
{
    std::vector<float> in (10, 1.0f), out (10, 5.0f);
    const LoopResampler r { 32 };
    r.process (in.data(), 0, out.data(), 10);
    r.process (in.data(), 10, out.data(), 0);
    for (auto v : out)
        EXPECT_EQ (v, 5.0f);
    const LoopResampler none { 0 };
    none.process (in.data(), 10, out.data(), 10);
    for (auto v : out)
        EXPECT_EQ (v, 0.0f);
}
