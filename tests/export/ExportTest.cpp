// Exporter: names, identifiers, lane levels and the WAV writer, read back with
// an independent reader (sox) and by parsing the ACID chunk from the bytes.

#include "export/Export.h"
#include "export/SafeFile.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using zolt::Exporter;
using zolt::LoopSet;
using zolt::Role;
using Mixes = std::vector<Exporter::LaneMix>;

namespace
{
// Recipe for one lane of a test set: the role and group go into both the generator state and the
// rendered lane, and the peak sets the lane's level.
struct LanePlan
{
    Role role;
    int group;
    // The sine part is scaled to 0.9 * peak, and sample 10 of each channel is set to exactly peak,
    // so peak is the lane's largest absolute sample when it is positive and the loop is longer
    // than 10 samples.
    float peak;
};

/** A set with one lane per plan; each lane a sine-ish pattern peaking at plan.peak. */
std::shared_ptr<LoopSet> makeSet (const std::vector<LanePlan>& plans, double bpm = 120.0, int bars = 1,
                                  double sampleRate = 8000.0, juce::String genre = "trap", std::uint32_t seed = 7)
{
    auto set = std::make_shared<LoopSet>();
    set->sampleRate = sampleRate;
    set->bpm = bpm;
    set->bars = bars;
    // A bar is four beats, so it lasts 240 / bpm seconds. At 120 BPM, 1 bar and 8000 Hz this gives
    // 16000 samples. At 140 BPM, 4 bars and 48000 Hz it gives 329142.86, which rounds to 329143. A
    // tempo of zero or below gives an empty loop.
    set->lengthSamples = bpm > 0 ? std::llround (bars * 240.0 / bpm * sampleRate) : 0;
    set->state.genre = genre;
    set->state.seed = seed;
    // The tempo and bar count are written into the state as well as the set, so changing the bpm
    // or bars argument changes them in both places.
    set->state.hostBpm = bpm;
    set->state.loopBars = bars;
    // k is the lane's index. It scales the sine frequency so that each lane holds different audio
    // and a mix is not a scaled copy of one lane.
    int k = 0;
    for (const auto& s : plans)
    {
        zolt::GenLane gl;
        gl.group = s.group;
        gl.role = s.role;
        // One GenLane per plan, in plan order. The group numbers stored here are among the inputs
        // the identifier tests vary.
        set->state.lanes.push_back (gl);

        auto lane = std::make_shared<zolt::RenderedLane>();
        lane->groupId = s.group;
        lane->role = s.role;
        // Stereo, and exactly the loop's length, so laneAudio and the writers can be checked
        // sample for sample against it.
        lane->audio.setSize (2, (int) set->lengthSamples);
        for (int ch = 0; ch < 2; ++ch)
        {
            auto* d = lane->audio.getWritePointer (ch);
            for (int i = 0; i < (int) set->lengthSamples; ++i)
                d[i] = 0.9f * s.peak * std::sin (0.01f * (float) (i + 1) * (float) (k + 1) + (float) ch);
            // The guard keeps short or empty loops from writing past the end of the buffer.
            if (set->lengthSamples > 10)
                d[10] = s.peak; // exact peak
        }
        set->lanes.push_back (lane);
        ++k;
    }
    return set;
}

// Starts a child process with stdout captured and reads all of its output before waiting up to 20
// s, so the child cannot stall on a full pipe. Returns the trimmed output, or an empty string if
// the process could not start. The exit code is stored only when asked for.
juce::String run (const juce::StringArray& args, int* exitCode = nullptr)
{
    juce::ChildProcess p;
    if (! p.start (args, juce::ChildProcess::wantStdOut))
        return {};
    auto out = p.readAllProcessOutput();
    p.waitForProcessToFinish (20000);
    if (exitCode != nullptr)
        *exitCode = (int) p.getExitCode();
    return out.trim();
}

bool haveSox()
{
    // Checks the usual install path first, then asks the shell. Any output from `command -v`
    // counts as found. Tests that need sox skip when this is false.
    return juce::File ("/usr/bin/soxi").existsAsFile() || run ({ "sh", "-c", "command -v soxi" }).isNotEmpty();
}

// What soxi reports for a file. Fields keep their zero or empty defaults when a query prints
// nothing.
struct SoxInfo
{
    int rate = 0, channels = 0, bits = 0;
    juce::int64 samples = 0;
    juce::String encoding;
};

// Runs one soxi query per field: -r rate, -c channels, -s sample count, -b bits per sample, -e
// encoding name.
SoxInfo soxi (const juce::File& f)
{
    SoxInfo i;
    const auto path = f.getFullPathName();
    i.rate = run ({ "soxi", "-r", path }).getIntValue();
    i.channels = run ({ "soxi", "-c", path }).getIntValue();
    i.samples = run ({ "soxi", "-s", path }).getLargeIntValue();
    i.bits = run ({ "soxi", "-b", path }).getIntValue();
    i.encoding = run ({ "soxi", "-e", path });
    return i;
}

/** Largest absolute sample as sox measures it. */
double soxPeak (const juce::File& f)
{
    juce::ChildProcess p;
    // The sox stat effect prints its report on standard error, hence wantStdErr. The -n output
    // discards the audio.
    p.start (juce::StringArray { "sox", f.getFullPathName(), "-n", "stat" }, juce::ChildProcess::wantStdErr);
    const auto out = p.readAllProcessOutput();
    p.waitForProcessToFinish (20000);
    // Once the "Maximum amplitude" line is found, the output is scanned again for "Minimum
    // amplitude", and the larger absolute value of the two is returned.
    for (auto line : juce::StringArray::fromLines (out))
        if (line.startsWith ("Maximum amplitude"))
        {
            const double mx = line.fromFirstOccurrenceOf (":", false, false).trim().getDoubleValue();
            for (auto l2 : juce::StringArray::fromLines (out))
                if (l2.startsWith ("Minimum amplitude"))
                    return std::max (std::abs (mx),
                                     std::abs (l2.fromFirstOccurrenceOf (":", false, false).trim().getDoubleValue()));
        }
    // -1 marks a report without both lines. No real peak is negative, so a comparison against 1.0
    // then fails visibly.
    return -1.0;
}

// Fields of an ACID chunk as laid out in the file. present stays false unless a chunk with at
// least 24 bytes of payload was found.
struct AcidChunk
{
    bool present = false;
    std::uint32_t flags = 0, beats = 0;
    std::uint16_t rootNote = 0, denominator = 0, numerator = 0;
    float tempo = 0.0f;
};

// Builds the value from bytes, lowest first, so the result does not depend on the host's byte
// order.
std::uint32_t le32 (const std::uint8_t* p) { return (std::uint32_t) p[0] | ((std::uint32_t) p[1] << 8) | ((std::uint32_t) p[2] << 16) | ((std::uint32_t) p[3] << 24); }
std::uint16_t le16 (const std::uint8_t* p) { return (std::uint16_t) (p[0] | (p[1] << 8)); }

/** Walks the RIFF chunks of the file's bytes and decodes an "acid" chunk. */
AcidChunk readAcid (const juce::File& f)
{
    AcidChunk a;
    juce::MemoryBlock mb;
    // Anything shorter than the 12-byte RIFF/WAVE header cannot hold chunks.
    if (! f.loadFileAsData (mb) || mb.getSize() < 12)
        return a;
    const auto* b = static_cast<const std::uint8_t*> (mb.getData());
    // Bytes 4 to 7 hold the RIFF size, which the walk below does not use; it is bounded by the
    // real file size instead.
    if (std::memcmp (b, "RIFF", 4) != 0 || std::memcmp (b + 8, "WAVE", 4) != 0)
        return a;
    size_t pos = 12;
    // Each chunk starts with a 4-byte id and a 4-byte little-endian size. The walk stops when no
    // complete header remains.
    while (pos + 8 <= mb.getSize())
    {
        const auto size = le32 (b + pos + 4);
        // The chunk is accepted only if it declares at least 24 payload bytes and they are really
        // in the file. A shorter "acid" chunk is stepped over like any other chunk.
        if (std::memcmp (b + pos, "acid", 4) == 0 && size >= 24 && pos + 8 + 24 <= mb.getSize())
        {
            const auto* c = b + pos + 8;
            a.present = true;
            // Payload offsets: flags at 0, root note at 4, bytes 6 to 11 skipped, beats at 12,
            // denominator at 16, numerator at 18, tempo at 20.
            a.flags = le32 (c);
            a.rootNote = le16 (c + 4);
            a.beats = le32 (c + 12);
            a.denominator = le16 (c + 16);
            a.numerator = le16 (c + 18);
            const auto t = le32 (c + 20);
            // The tempo is stored as the bit pattern of a 32-bit float. memcpy reinterprets the
            // assembled integer without breaking aliasing rules.
            std::memcpy (&a.tempo, &t, 4);
            return a;
        }
        // Chunk payloads are padded to an even length. A chunk of size 5 advances the position by
        // 8 + 5 + 1 = 14.
        pos += 8 + size + (size & 1);
    }
    return a;
}

// The whole file as bytes, or an empty block if it cannot be read. Used to prove a file is
// byte-for-byte unchanged.
juce::MemoryBlock bytesOf (const juce::File& f)
{
    juce::MemoryBlock mb;
    f.loadFileAsData (mb);
    return mb;
}

// Direct children only, files and folders alike, sorted case-sensitively, so comparisons do not
// depend on the order the directory lists them in.
juce::StringArray namesIn (const juce::File& dir)
{
    juce::StringArray names;
    for (const auto& f : dir.findChildFiles (juce::File::findFilesAndDirectories, false))
        names.add (f.getFileName());
    names.sort (false);
    return names;
}

// Decodes with JUCE's basic formats into float samples, so 24-bit and float files compare on the
// same scale. Returns an empty buffer if no reader accepts the file.
juce::AudioBuffer<float> readBack (const juce::File& f)
{
    juce::AudioFormatManager fm;
    fm.registerBasicFormats();
    std::unique_ptr<juce::AudioFormatReader> r (fm.createReaderFor (f));
    juce::AudioBuffer<float> b;
    if (r == nullptr)
        return b;
    b.setSize ((int) r->numChannels, (int) r->lengthInSamples);
    r->read (&b, 0, (int) r->lengthInSamples, 0, true, true);
    return b;
}
} // namespace

//==============================================================================
TEST (ExportNames, GenreDisplay)
{
    // Exact lowercase keys get their set spellings ("rnb", "edm"). Other lowercase keys get a
    // capital first letter. Input that already has capitals is kept as given, and empty stays
    // empty.
    const std::pair<const char*, const char*> cases[] = {
        { "rnb", "RnB" }, { "edm", "EDM" }, { "afrobeats", "Afrobeats" }, { "RNB", "RNB" },
        { "Edm", "Edm" }, { "trap", "Trap" }, { "lofi", "Lofi" }, { "", "" },
    };
    for (const auto& [key, shown] : cases)
        EXPECT_EQ (zolt::genreDisplay (key), juce::String (shown)) << key;
}

TEST (ExportNames, ShortIdIsStableAndFollowsTheLoop)
{
    // Three lanes with distinct groups, because the lane groups are part of what the identifier is
    // built from.
    const std::vector<LanePlan> lanes { { zolt::KICK, 101, 0.5f }, { zolt::SNARE, 205, 0.5f }, { zolt::HAT, 330, 0.5f } };
    const auto a = makeSet (lanes, 140.0, 4, 48000.0, "trap", 7);
    const auto again = makeSet (lanes, 140.0, 4, 48000.0, "trap", 7);
    // A fixed expected value pins the identifier across runs and builds. The second, identically
    // built set must match, which rules out addresses or times as inputs.
    EXPECT_EQ (Exporter::shortId (*a), "1E6C"); // computed independently
    EXPECT_EQ (Exporter::shortId (*again), Exporter::shortId (*a));

    auto otherGroup = lanes;
    // Moving a single lane's group by one is enough to change the identifier.
    otherGroup[1].group = 206;
    EXPECT_EQ (Exporter::shortId (*makeSet (otherGroup, 140.0, 4, 48000.0, "trap", 7)), "E953");

    // Every input moves the identifier; the audio and the gains do not.
    EXPECT_NE (Exporter::shortId (*makeSet (lanes, 141.0, 4, 48000.0, "trap", 7)), Exporter::shortId (*a));
    EXPECT_NE (Exporter::shortId (*makeSet (lanes, 140.0, 4, 44100.0, "trap", 7)), Exporter::shortId (*a));
    EXPECT_NE (Exporter::shortId (*makeSet (lanes, 140.0, 2, 48000.0, "trap", 7)), Exporter::shortId (*a));
    EXPECT_NE (Exporter::shortId (*makeSet (lanes, 140.0, 4, 48000.0, "trap", 8)), Exporter::shortId (*a));
    auto fourFeel = makeSet (lanes, 140.0, 4, 48000.0, "trap", 7);
    fourFeel->state.feel = 4;
    EXPECT_NE (Exporter::shortId (*fourFeel), Exporter::shortId (*a));
    // trimDb is a level, not part of the loop's identity, so raising it by 3 dB keeps the
    // identifier.
    auto louder = makeSet (lanes, 140.0, 4, 48000.0, "trap", 7);
    louder->trimDb = 3.0f;
    EXPECT_EQ (Exporter::shortId (*louder), Exporter::shortId (*a));

    // Even the extreme seeds 0 and 0xffffffff give exactly four characters drawn from uppercase
    // hexadecimal digits.
    for (std::uint32_t seed : { 0u, 1u, 0xffffffffu, 123456u })
    {
        const auto id = Exporter::shortId (*makeSet (lanes, 140.0, 4, 48000.0, "trap", seed));
        EXPECT_EQ (id.length(), 4);
        EXPECT_TRUE (id.containsOnly ("0123456789ABCDEF")) << id;
    }
}

TEST (ExportNames, BaseNamesAndFolders)
{
    // Seed 37888 with these groups gives the identifier 03A7 (computed independently).
    const auto set = makeSet ({ { zolt::KICK, 101, 0.5f }, { zolt::SNARE, 205, 0.5f }, { zolt::HAT, 330, 0.5f } },
                              140.0, 4, 48000.0, "trap", 37888);
    // ASSERT rather than EXPECT, because every name checked below embeds this identifier.
    ASSERT_EQ (Exporter::shortId (*set), "03A7");
    EXPECT_EQ (Exporter::baseName (*set), "Brenwick - Kavrin Trap 03A7 - 140 BPM");
    EXPECT_EQ (Exporter::baseName (*set, {}), "Brenwick - Kavrin Trap 03A7 - 140 BPM");
    // An empty suffix behaves like no suffix. A given suffix is joined to the identifier with a
    // hyphen.
    EXPECT_EQ (Exporter::baseName (*set, "4F0C4D"), "Brenwick - Kavrin Trap 03A7-4F0C4D - 140 BPM");

    const juce::File root ("/tmp/exports");
    // folderFor only computes the path: genre, tempo and identifier under the root. It does not
    // create the folder, as the next check shows.
    EXPECT_EQ (Exporter::folderFor (*set, root), root.getChildFile ("Trap 140 BPM 03A7"));
    EXPECT_FALSE (Exporter::folderFor (*set, root).exists());

    testsupport::TempDir tmp;
    // With no mix list and a 0 dB master, lane 0 is written under the base name plus its role
    // name.
    const auto kick = Exporter::writeLane (*set, 0, nullptr, 0.0f, tmp.dir, {});
    EXPECT_EQ (kick.getFileName(), "Brenwick - Kavrin Trap 03A7 - 140 BPM KICK.wav");

    // A set with no lanes still gets a name; only the tempo rounding is checked here.
    auto rnb = makeSet ({}, 92.5, 4, 48000.0, "rnb");
    EXPECT_TRUE (Exporter::baseName (*rnb).startsWith ("Brenwick - Kavrin RnB "));
    EXPECT_TRUE (Exporter::baseName (*rnb).endsWith (" - 93 BPM")); // rounded half away from zero
}

TEST (ExportAudio, LaneLevelsFollowMasterTrimAndGain)
{
    auto set = makeSet ({ { zolt::KICK, 1, 0.5f }, { zolt::SNARE, 2, 0.5f } });
    set->trimDb = -3.0f;
    // Lane 1's entry sets -6 dB and muted. laneAudio applies the gain but ignores the mute.
    const Mixes mixes { { 0.0f, false }, { -6.0f, true } };
    const auto& src = set->lanes[1]->audio;

    struct Case { float master; const Mixes* mixes; float expectedDb; };
    // Gains add in dB: 2 (master) - 3 (trim) - 6 (lane) = -7. The sums -97 - 3 = -100, -100 - 3 -
    // 6 = -109 and -150 - 3 = -153 are all at or below -100 dB, and the cases mark them -200 to
    // mean silence.
    const Case cases[] = {
        { 0.0f, nullptr, -3.0f },   // trim only
        { 2.0f, &mixes, -7.0f },    // master + trim + lane gain (muting does not change the lane's audio)
        { -97.0f, nullptr, -100.0f },
        { -100.0f, &mixes, -200.0f },
        { -150.0f, nullptr, -200.0f },
    };
    for (const auto& c : cases)
    {
        const auto out = zolt::laneAudio (*set, 1, c.mixes, c.master);
        ASSERT_EQ (out.getNumChannels(), 2);
        ASSERT_EQ (out.getNumSamples(), (int) set->lengthSamples);
        // At or below -100 dB the expected gain is exactly zero rather than 10^-5, so -100 dB is
        // the point where output becomes true silence. Every 97th sample is compared.
        const float gain = c.expectedDb <= -100.0f ? 0.0f : std::pow (10.0f, c.expectedDb / 20.0f);
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < out.getNumSamples(); i += 97)
                ASSERT_NEAR (out.getSample (ch, i), src.getSample (ch, i) * gain, 1e-6f) << c.master;
    }

    // Out-of-range indices, missing lanes and short mix lists give silence or defaults, never a crash.
    EXPECT_EQ (zolt::laneAudio (*set, 5, nullptr, 0.0f).getMagnitude (0, (int) set->lengthSamples), 0.0f);
    EXPECT_EQ (zolt::laneAudio (*set, -1, nullptr, 0.0f).getMagnitude (0, (int) set->lengthSamples), 0.0f);
    const Mixes shortList { { -6.0f, false } };
    // The short list has no entry for lane 1, so lane 1 gets the defaults (0 dB, not muted). The
    // +3 dB master and -3 dB trim cancel, leaving planted sample 10 at its peak of 0.5. The list's
    // -6 dB entry belongs to lane 0 and is not applied to lane 1.
    EXPECT_NEAR (zolt::laneAudio (*set, 1, &shortList, 3.0f).getSample (0, 10), 0.5f, 1e-6f);
}

TEST (ExportAudio, MasterAtMinus100IsSilence)
{
    testsupport::TempDir tmp;
    const auto set = makeSet ({ { zolt::KICK, 1, 0.8f }, { zolt::HAT, 2, 0.8f } });
    // A master at -100 dB makes every lane silent, as the level test above shows. Silence fits in
    // 24 bits, so the flag is expected false.
    const auto mix = Exporter::writeMix (*set, nullptr, -100.0f, tmp.dir, {});
    ASSERT_TRUE (mix.existsAsFile());
    EXPECT_FALSE (Exporter::lastWasFloat);
    const auto back = readBack (mix);
    ASSERT_EQ (back.getNumChannels(), 2);
    ASSERT_EQ (back.getNumSamples(), (int) set->lengthSamples);
    for (int ch = 0; ch < 2; ++ch)
        EXPECT_EQ (back.getMagnitude (ch, 0, back.getNumSamples()), 0.0f) << "channel " << ch;
}

//==============================================================================
TEST (ExportWrite, SameLoopReusesTheFileAndAChangedGainGetsASibling)
{
    testsupport::TempDir tmp;
    // Two bars at the default 8000 Hz keep the files small.
    const auto set = makeSet ({ { zolt::KICK, 1, 0.4f }, { zolt::SNARE, 2, 0.4f } }, 120.0, 2);
    Mixes mixes { { 0.0f, false }, { 0.0f, false } };

    // lastWritten records the file that the most recent successful call produced.
    const auto first = Exporter::writeMix (*set, &mixes, 0.0f, tmp.dir, {});
    ASSERT_TRUE (first.existsAsFile());
    EXPECT_EQ (Exporter::lastWritten, first);
    const auto firstBytes = bytesOf (first);
    const auto firstTime = first.getLastModificationTime();

    // Identical inputs return the same path. The folder still holds one file and its modification
    // time is unchanged, so the file was matched by content and not rewritten.
    EXPECT_EQ (Exporter::writeMix (*set, &mixes, 0.0f, tmp.dir, {}), first);
    EXPECT_EQ (namesIn (tmp.dir).size(), 1);
    EXPECT_EQ (first.getLastModificationTime(), firstTime);

    mixes[1].gainDb = -3.0f;
    const auto second = Exporter::writeMix (*set, &mixes, 0.0f, tmp.dir, {});
    // The new gain gives different audio and the plain name is taken, so the first free numbered
    // sibling is used. The first file keeps its bytes.
    EXPECT_EQ (second.getFileName(), first.getFileNameWithoutExtension() + " (2).wav");
    EXPECT_EQ (bytesOf (first), firstBytes);

    // The numbering starts from the requested name each time; both earlier files are found again.
    mixes[1].gainDb = -6.0f;
    // Going back to the base name, the plain name and " (2)" both hold other audio, so -6 dB lands
    // in " (3)". The settings -3 dB and 0 dB then find " (2)" and the plain file again, without
    // writing.
    EXPECT_EQ (Exporter::writeMix (*set, &mixes, 0.0f, tmp.dir, {}).getFileName(),
               first.getFileNameWithoutExtension() + " (3).wav");
    mixes[1].gainDb = -3.0f;
    EXPECT_EQ (Exporter::writeMix (*set, &mixes, 0.0f, tmp.dir, {}), second);
    mixes[1].gainDb = 0.0f;
    EXPECT_EQ (Exporter::writeMix (*set, &mixes, 0.0f, tmp.dir, {}), first);
    EXPECT_EQ (namesIn (tmp.dir).size(), 3);
    EXPECT_EQ (bytesOf (first), firstBytes);
}

TEST (ExportWrite, ForeignFilesUnderTheNameAreLeftAlone)
{
    testsupport::TempDir tmp;
    const auto set = makeSet ({ { zolt::KICK, 1, 0.4f } });
    const auto target = tmp.dir.getChildFile (Exporter::baseName (*set) + ".wav");
    // A text file at the plain name and a folder at " (2)" are both foreign, so the mix goes to "
    // (3)" and the text file keeps its content.
    testsupport::writeText (target, "not a wav file");
    target.getSiblingFile (target.getFileNameWithoutExtension() + " (2).wav").createDirectory();

    const auto f = Exporter::writeMix (*set, nullptr, 0.0f, tmp.dir, {});
    EXPECT_EQ (f.getFileName(), target.getFileNameWithoutExtension() + " (3).wav");
    EXPECT_EQ (target.loadFileAsString(), "not a wav file");

    // A WAV at another sample rate or length is a different file too.
    EXPECT_FALSE (Exporter::writeWav (tmp.dir.getChildFile ("x.wav"), juce::AudioBuffer<float> (2, 10), 0.0, 120, 1));
    juce::AudioBuffer<float> quiet (2, 100);
    quiet.clear();
    // y.wav is written at 8000 Hz. At 8001 Hz the content differs, so it goes to " (2)". At 8000.4
    // Hz the rate matches y.wav again and that file is reused. One extra sample makes a third
    // file, because both earlier files differ in length.
    ASSERT_TRUE (Exporter::writeWav (tmp.dir.getChildFile ("y.wav"), quiet, 8000.0, 120, 1));
    ASSERT_TRUE (Exporter::writeWav (tmp.dir.getChildFile ("y.wav"), quiet, 8001.0, 120, 1));
    EXPECT_EQ (Exporter::lastWritten.getFileName(), "y (2).wav");
    ASSERT_TRUE (Exporter::writeWav (tmp.dir.getChildFile ("y.wav"), quiet, 8000.4, 120, 1));
    EXPECT_EQ (Exporter::lastWritten.getFileName(), "y.wav");
    juce::AudioBuffer<float> longer (2, 101);
    longer.clear();
    ASSERT_TRUE (Exporter::writeWav (tmp.dir.getChildFile ("y.wav"), longer, 8000.0, 120, 1));
    EXPECT_EQ (Exporter::lastWritten.getFileName(), "y (3).wav");
}

TEST (ExportWrite, AboveFullScaleIsFloatAndFullScaleStays24Bit)
{
    if (! haveSox())
        GTEST_SKIP() << "sox is not installed";
    testsupport::TempDir tmp;
    // Lane 0 peaks at 1.2, above full scale. Lane 1 peaks at exactly 1.0.
    const auto set = makeSet ({ { zolt::KICK, 1, 1.2f }, { zolt::SNARE, 2, 1.0f } }, 120.0, 1, 8000.0);

    const auto hot = Exporter::writeLane (*set, 0, nullptr, 0.0f, tmp.dir, {});
    ASSERT_TRUE (hot.existsAsFile());
    // Samples above 1.0 would clip as integers, so that lane is written as 32-bit float, and 1.2
    // reads back to within 1e-6.
    EXPECT_TRUE (Exporter::lastWasFloat);
    auto info = soxi (hot);
    EXPECT_EQ (info.bits, 32);
    EXPECT_TRUE (info.encoding.containsIgnoreCase ("float")) << info.encoding;
    EXPECT_NEAR (readBack (hot).getMagnitude (0, 0, (int) set->lengthSamples), 1.2f, 1e-6f);

    const auto full = Exporter::writeLane (*set, 1, nullptr, 0.0f, tmp.dir, {});
    ASSERT_TRUE (full.existsAsFile());
    // Exactly 1.0 stays 24-bit. The largest 24-bit value reads back as 1 - 1/8388608, about 1.2e-7
    // below 1.0, which is inside the 2e-7 tolerance.
    EXPECT_FALSE (Exporter::lastWasFloat);
    info = soxi (full);
    EXPECT_EQ (info.bits, 24);
    EXPECT_TRUE (info.encoding.containsIgnoreCase ("signed")) << info.encoding;
    EXPECT_NEAR (soxPeak (full), 1.0, 1e-4);
    EXPECT_NEAR (readBack (full).getMagnitude (0, 0, (int) set->lengthSamples), 1.0f, 2e-7f);

    // Reusing an identical file leaves the flag as the last real write set it.
    ASSERT_EQ (Exporter::writeLane (*set, 0, nullptr, 0.0f, tmp.dir, {}), hot);
    EXPECT_FALSE (Exporter::lastWasFloat);
    EXPECT_EQ (namesIn (tmp.dir).size(), 2);
}

TEST (ExportWrite, ReadBackBySoxMatchesTheSet)
{
    if (! haveSox())
        GTEST_SKIP() << "sox is not installed";
    testsupport::TempDir tmp;
    struct Case { double bpm; int bars; double rate; };
    // The lengths are 329143 samples (140 BPM, 4 bars, 48000 Hz), 230087 (92 BPM, 2 bars, 44100
    // Hz) and 132414 (174 BPM, 1 bar, 96000 Hz). sox must report exactly these counts.
    for (const auto& c : { Case { 140.0, 4, 48000.0 }, Case { 92.0, 2, 44100.0 }, Case { 174.0, 1, 96000.0 } })
    {
        const auto set = makeSet ({ { zolt::KICK, 1, 0.5f }, { zolt::HAT, 2, 0.3f } }, c.bpm, c.bars, c.rate);
        const auto f = Exporter::writeMix (*set, nullptr, 0.0f, tmp.dir, {});
        ASSERT_TRUE (f.existsAsFile());
        const auto info = soxi (f);
        EXPECT_EQ (info.rate, (int) c.rate);
        EXPECT_EQ (info.channels, 2);
        EXPECT_EQ (info.samples, set->lengthSamples);
        EXPECT_EQ (info.bits, 24);

        const auto acid = readAcid (f);
        ASSERT_TRUE (acid.present);
        EXPECT_FLOAT_EQ (acid.tempo, (float) c.bpm);
        // Four beats per bar, in 4/4, so 4 bars give 16 beats.
        EXPECT_EQ (acid.beats, (std::uint32_t) c.bars * 4);
        EXPECT_EQ (acid.numerator, 4);
        EXPECT_EQ (acid.denominator, 4);
        EXPECT_EQ (acid.flags, 0x04u | 0x10u); // stretch + acidizer; not one-shot, no root, not disk based
    }
}

TEST (ExportWrite, NoAcidChunkWithoutTempoOrBars)
{
    testsupport::TempDir tmp;
    juce::AudioBuffer<float> buf (2, 400);
    buf.clear();
    // One non-zero sample, so the buffer is not entirely silent.
    buf.setSample (0, 3, 0.25f);
    struct Case { const char* name; double bpm; int bars; bool acid; };
    // The ACID chunk is written only when both the tempo and the bar count are above zero. A zero
    // tempo, zero bars or a negative tempo leave it out. All 400 samples are still written in
    // every case.
    for (const auto& c : { Case { "a.wav", 0.0, 4, false }, Case { "b.wav", 120.0, 0, false },
                           Case { "c.wav", -5.0, 4, false }, Case { "d.wav", 140.0, 2, true } })
    {
        const auto f = tmp.dir.getChildFile (c.name);
        ASSERT_TRUE (Exporter::writeWav (f, buf, 48000.0, c.bpm, c.bars));
        const auto acid = readAcid (f);
        EXPECT_EQ (acid.present, c.acid) << c.name;
        EXPECT_EQ (readBack (f).getNumSamples(), 400);
    }
    EXPECT_FLOAT_EQ (readAcid (tmp.dir.getChildFile ("d.wav")).tempo, 140.0f);
}

TEST (ExportWrite, StemsNamePerRoleAndSkipMutedLanes)
{
    testsupport::TempDir tmp;
    // Seven lanes: kick, perc, perc, perc, hat, perc, and a role value 13 that has no name of its
    // own.
    auto set = makeSet ({ { zolt::KICK, 1, 0.5f }, { zolt::PERC, 2, 0.5f }, { zolt::PERC, 3, 0.5f },
                          { zolt::PERC, 4, 0.5f }, { zolt::HAT, 5, 0.5f }, { zolt::PERC, 6, 0.5f },
                          { static_cast<Role> (13), 7, 0.5f } });
    // A null lane does not take part in the per-role numbering, which is why the last perc is
    // "PERC 4".
    set->lanes[4] = nullptr; // not rendered: neither written nor counted
    set->lanes[5] = std::make_shared<zolt::RenderedLane> (*set->lanes[5]);
    Mixes mixes (7);
    // The muted lane is not written, but it still takes its number: lane 2 would be "PERC 2", so
    // lanes 3 and 5 become "PERC 3" and "PERC 4".
    mixes[2].muted = true;

    const auto files = Exporter::writeAllLanes (*set, &mixes, 0.0f, tmp.dir, "ABC123");
    const auto base = Exporter::baseName (*set, "ABC123");
    juce::StringArray names;
    for (const auto& f : files)
        names.add (f.getFileName().fromFirstOccurrenceOf (base + " ", false, false));
    EXPECT_EQ (names, juce::StringArray ({ "KICK.wav", "PERC.wav", "PERC 3.wav", "PERC 4.wav", "?.wav" }));
    EXPECT_EQ (namesIn (tmp.dir).size(), 5);

    // writeLane itself ignores muting, and rejects lanes that are missing.
    EXPECT_TRUE (Exporter::writeLane (*set, 2, &mixes, 0.0f, tmp.dir, "ABC123").getFileName().endsWith (" PERC 2.wav"));
    // The null lane, index 7 (one past the last lane) and -1 all return an empty File.
    EXPECT_EQ (Exporter::writeLane (*set, 4, &mixes, 0.0f, tmp.dir, "ABC123"), juce::File());
    EXPECT_EQ (Exporter::writeLane (*set, 7, &mixes, 0.0f, tmp.dir, "ABC123"), juce::File());
    EXPECT_EQ (Exporter::writeLane (*set, -1, &mixes, 0.0f, tmp.dir, "ABC123"), juce::File());
}

TEST (ExportWrite, AllMutedMixIsSilent24Bit)
{
    testsupport::TempDir tmp;
    const auto set = makeSet ({ { zolt::KICK, 1, 1.5f }, { zolt::SNARE, 2, 1.5f } });
    const Mixes allMuted { { 0.0f, true }, { 0.0f, true } };
    // The flag is preset to true to show that the write clears it.
    Exporter::lastWasFloat = true;
    // Both lanes peak at 1.5, but muting both gives silence, which is written as 24-bit.
    const auto f = Exporter::writeMix (*set, &allMuted, 0.0f, tmp.dir, {});
    ASSERT_TRUE (f.existsAsFile());
    EXPECT_FALSE (Exporter::lastWasFloat);
    const auto back = readBack (f);
    ASSERT_EQ (back.getNumSamples(), (int) set->lengthSamples);
    EXPECT_EQ (back.getMagnitude (0, back.getNumSamples()), 0.0f);
    if (haveSox())
    {
        EXPECT_EQ (soxi (f).bits, 24);
    }
    // With every lane muted, writing all lanes produces no files.
    EXPECT_TRUE (Exporter::writeAllLanes (*set, &allMuted, 0.0f, tmp.dir, {}).isEmpty());

    // The mix of audible lanes is their sum.
    const Mixes oneMuted { { 0.0f, false }, { 0.0f, true } };
    // At -6 dB the 1.5 peak drops to about 0.75, so the mix stays 24-bit. Its quantisation step of
    // about 1.2e-7 fits inside the 1e-6 tolerance when it is compared with lane 0's own audio.
    const auto mix = readBack (Exporter::writeMix (*set, &oneMuted, -6.0f, tmp.dir, {}));
    const auto lane0 = zolt::laneAudio (*set, 0, &oneMuted, -6.0f);
    for (int i = 0; i < mix.getNumSamples(); i += 101)
        ASSERT_NEAR (mix.getSample (1, i), lane0.getSample (1, i), 1e-6f);
}

//==============================================================================
// Failures: nothing is left behind and nothing existing changes.

namespace
{
/** Makes a folder refuse new files, also for a privileged user (immutable flag). */
struct ReadOnlyFolder
{
    // chmod 0555 removes write permission, but root ignores permission bits, so for root the
    // folder is also given the immutable attribute. The immutable field remembers whether that
    // worked, so the destructor can clear it.
    explicit ReadOnlyFolder (const juce::File& d) : dir (d)
    {
        ::chmod (dir.getFullPathName().toRawUTF8(), 0555);
        if (::geteuid() == 0)
        {
            const int fd = ::open (dir.getFullPathName().toRawUTF8(), O_RDONLY | O_DIRECTORY);
            int flags = 0;
            if (fd >= 0 && ::ioctl (fd, FS_IOC_GETFLAGS, &flags) == 0)
            {
                flags |= FS_IMMUTABLE_FL;
                immutable = ::ioctl (fd, FS_IOC_SETFLAGS, &flags) == 0;
            }
            if (fd >= 0)
                ::close (fd);
        }
    }
    // Clears the attribute before restoring the mode, since an immutable folder would still block
    // cleanup. The mode is set back to 0755 whatever it was before.
    ~ReadOnlyFolder()
    {
        if (immutable)
        {
            const int fd = ::open (dir.getFullPathName().toRawUTF8(), O_RDONLY | O_DIRECTORY);
            int flags = 0;
            if (fd >= 0 && ::ioctl (fd, FS_IOC_GETFLAGS, &flags) == 0)
            {
                flags &= ~FS_IMMUTABLE_FL;
                ::ioctl (fd, FS_IOC_SETFLAGS, &flags);
            }
            if (fd >= 0)
                ::close (fd);
        }
        ::chmod (dir.getFullPathName().toRawUTF8(), 0755);
    }
    // Probes by creating a real file. If that succeeds, the probe is removed and false is
    // returned, so the caller can skip where the folder could not be locked.
    bool refusesWrites() const
    {
        const auto probe = dir.getChildFile ("probe");
        if (probe.create().wasOk())
        {
            probe.deleteFile();
            return false;
        }
        return true;
    }
    juce::File dir;
    bool immutable = false;
};

/** A file-size limit makes every write beyond it fail, like a full disk. */
struct FileSizeLimit
{
    // Only the soft limit is lowered and the hard limit is kept. Going over the soft limit raises
    // SIGXFSZ, which ends the process by default. Ignoring the signal makes the write fail with an
    // error instead.
    explicit FileSizeLimit (rlim_t bytes)
    {
        ::getrlimit (RLIMIT_FSIZE, &saved);
        oldHandler = std::signal (SIGXFSZ, SIG_IGN);
        rlimit lim = saved;
        lim.rlim_cur = bytes;
        ::setrlimit (RLIMIT_FSIZE, &lim);
    }
    // Restores the saved limits and the previous handler, so the limit holds only for this
    // object's scope.
    ~FileSizeLimit()
    {
        ::setrlimit (RLIMIT_FSIZE, &saved);
        std::signal (SIGXFSZ, oldHandler);
    }
    rlimit saved {};
    void (*oldHandler) (int) = nullptr;
};
} // namespace

TEST (ExportFailure, UnwritableAndVanishedFolders)
{
    testsupport::TempDir tmp;
    const auto set = makeSet ({ { zolt::KICK, 1, 0.5f } });

    // A folder that cannot exist: its parent is a file.
    const auto blocker = tmp.dir.getChildFile ("blocker");
    testsupport::writeText (blocker, "keep");
    EXPECT_EQ (Exporter::writeMix (*set, nullptr, 0.0f, blocker.getChildFile ("sub"), {}), juce::File());
    EXPECT_TRUE (Exporter::lastError.startsWith ("a file is in the way")) << Exporter::lastError;
    EXPECT_TRUE (Exporter::writeAllLanes (*set, nullptr, 0.0f, blocker, {}).isEmpty());
    EXPECT_TRUE (Exporter::lastError.startsWith ("a file is in the way")) << Exporter::lastError;
    EXPECT_EQ (blocker.loadFileAsString(), "keep");
    EXPECT_EQ (namesIn (tmp.dir), juce::StringArray ({ "blocker" }));

    // A folder that vanished after it was chosen is made again.
    const auto gone = tmp.dir.getChildFile ("gone/deeper");
    gone.createDirectory();
    gone.getParentDirectory().deleteRecursively();
    const auto f = Exporter::writeMix (*set, nullptr, 0.0f, gone, {});
    EXPECT_TRUE (f.existsAsFile());
    EXPECT_EQ (f.getParentDirectory(), gone);

    // No file name at all.
    juce::AudioBuffer<float> buf (2, 10);
    buf.clear();
    // An empty File has no name to write to and is refused.
    EXPECT_FALSE (Exporter::writeWav (juce::File(), buf, 48000.0, 120.0, 4));
}

TEST (ExportFailure, ReadOnlyFolderKeepsWhatIsThere)
{
    testsupport::TempDir tmp;
    const auto set = makeSet ({ { zolt::KICK, 1, 0.5f } });
    // The existing file is written before the folder is locked, so there is something to keep.
    const auto existing = Exporter::writeMix (*set, nullptr, 0.0f, tmp.dir, {});
    ASSERT_TRUE (existing.existsAsFile());
    const auto before = bytesOf (existing);

    ReadOnlyFolder ro (tmp.dir);
    // The test skips where the probe still succeeds, for example when the attribute cannot be set.
    if (! ro.refusesWrites())
        GTEST_SKIP() << "cannot make a read-only folder here";

    // The identical file is still found; a different one cannot be written.
    EXPECT_EQ (Exporter::writeMix (*set, nullptr, 0.0f, tmp.dir, {}), existing);
    const Mixes quieter { { -3.0f, false } };
    // lastWritten is preset so the test can show that a failed write leaves it alone.
    Exporter::lastWritten = existing;
    EXPECT_EQ (Exporter::writeMix (*set, &quieter, 0.0f, tmp.dir, {}), juce::File());
    EXPECT_TRUE (Exporter::lastError.startsWith ("the folder is not writable")) << Exporter::lastError;
    EXPECT_EQ (Exporter::lastWritten, existing);
    EXPECT_EQ (Exporter::writeLane (*set, 0, &quieter, 0.0f, tmp.dir, {}), juce::File());
    EXPECT_EQ (namesIn (tmp.dir), juce::StringArray ({ existing.getFileName() }));
    EXPECT_EQ (bytesOf (existing), before);
}

TEST (ExportFailure, FileSizeLimitDeletesTheHalfWrittenFile)
{
    testsupport::TempDir tmp;
    // 4 bars at 120 BPM and 48000 Hz make 384000 stereo frames, or 2304000 bytes at 24 bits. The
    // small set, 2000 frames at 1000 Hz, takes about 12000 bytes and is written before the limit.
    const auto big = makeSet ({ { zolt::KICK, 1, 0.5f } }, 120.0, 4, 48000.0); // about 2.3 MB as 24-bit
    const auto small = makeSet ({ { zolt::KICK, 1, 0.5f } }, 120.0, 1, 1000.0);
    const auto existing = Exporter::writeMix (*small, nullptr, 0.0f, tmp.dir, {});
    ASSERT_TRUE (existing.existsAsFile());
    const auto before = bytesOf (existing);
    {
        // The scope ends the limit before the checks below touch the folder.
        FileSizeLimit limit (100 * 1024);
        Exporter::lastWritten = existing;
        EXPECT_EQ (Exporter::writeMix (*big, nullptr, 0.0f, tmp.dir, {}), juce::File());
        EXPECT_TRUE (Exporter::lastError.startsWith ("the file is larger than this system allows")) << Exporter::lastError;
        EXPECT_EQ (Exporter::lastWritten, existing);
    }
    // The failed write leaves no partial file behind, and the earlier file keeps its bytes.
    EXPECT_EQ (namesIn (tmp.dir), juce::StringArray ({ existing.getFileName() }));
    EXPECT_EQ (bytesOf (existing), before);
}

TEST (ExportFailure, FullTmpfsDeletesTheHalfWrittenFile)
{
    testsupport::TempDir tmp;
    const auto mnt = tmp.dir.getChildFile ("small");
    mnt.createDirectory();
    // Mounting needs privileges, so the test skips where mounting fails.
    if (::mount ("tmpfs", mnt.getFullPathName().toRawUTF8(), "tmpfs", 0, "size=256k") != 0)
        GTEST_SKIP() << "cannot mount a small tmpfs here";
    // Declared after tmp, so it is destroyed first. The lazy detach releases the mount even when a
    // check has failed, before the temporary folder is removed.
    struct Unmount { juce::File d; ~Unmount() { ::umount2 (d.getFullPathName().toRawUTF8(), MNT_DETACH); } } unmount { mnt };

    const auto set = makeSet ({ { zolt::KICK, 1, 0.5f } }, 120.0, 4, 48000.0);
    // Same length as set at a lower level. Both need about 2.3 MB, far beyond the 256 KiB mount.
    const auto small = makeSet ({ { zolt::KICK, 1, 0.25f } }, 120.0, 4, 48000.0);
    // A different file already holds the name; the disk fills while writing its sibling.
    const auto existing = mnt.getChildFile (Exporter::baseName (*set) + ".wav");
    juce::AudioBuffer<float> little (2, 1000);
    little.clear();
    little.setSample (0, 1, 0.5f);
    // A small, different file takes the mix's plain name, so writeMix has to try a numbered
    // sibling, which fills the disk.
    ASSERT_TRUE (Exporter::writeWav (existing, little, 48000.0, 120.0, 4));
    const auto before = bytesOf (existing);

    EXPECT_EQ (Exporter::writeMix (*set, nullptr, 0.0f, mnt, {}), juce::File());
    EXPECT_TRUE (Exporter::lastError.startsWith ("the disk is full")) << Exporter::lastError;
    // Writing all lanes fails the same way and leaves nothing behind.
    EXPECT_TRUE (Exporter::writeAllLanes (*small, nullptr, 0.0f, mnt, {}).isEmpty());
    EXPECT_TRUE (Exporter::lastError.startsWith ("the disk is full")) << Exporter::lastError;
    EXPECT_EQ (namesIn (mnt), juce::StringArray ({ existing.getFileName() }));
    EXPECT_EQ (bytesOf (existing), before);
}

namespace
{
/** Every file and link below dir, as paths. */
juce::StringArray everythingBelow (const juce::File& dir)
{
    // Walks the tree recursively, listing files and folders as full paths.
    juce::StringArray paths;
    for (const auto& entry : juce::RangedDirectoryIterator (dir, true, "*", juce::File::findFilesAndDirectories))
        paths.add (entry.getFile().getFullPathName());
    return paths;
}

// A failed ASSERT here returns only from this helper. The calling test goes on running, with the
// failure recorded.
void link (const juce::File& target, const juce::File& at)
{
    ASSERT_EQ (::symlink (target.getFullPathName().toRawUTF8(), at.getFullPathName().toRawUTF8()), 0);
}
} // namespace

TEST (ExportConfinement, HostileGenresAndSuffixesNeverLeaveTheExportFolder)
{
    testsupport::TempDir tmp;
    const auto root = tmp.dir.getChildFile ("dragged");
    // Names that try to climb out of the folder, absolute paths, dots, empty names, backslashes,
    // control characters, a 5000-character string, a character outside the basic plane, characters
    // some systems reserve, and a text-direction control character.
    const juce::String hostile[] = {
        "../../escape/x", "/etc/passwd", "..", ".", "", "a\\b", "x/../../../y", "\x01\x02\n\t..",
        juce::String::repeatedString ("very long ", 500), juce::String::charToString ((juce::juce_wchar) 0x1F941) + " beats",
        " . . ", "con:nul?*<>|\"", juce::String::charToString ((juce::juce_wchar) 0x202E) + "vaw.exe",
    };
    // A different seed for each genre gives each set its own identifier, so the folders stay apart
    // even when two cleaned genres look alike.
    std::uint32_t seed = 1;
    for (const auto& genre : hostile)
    {
        const auto set = makeSet ({ { zolt::KICK, 1, 0.4f }, { zolt::HAT, 2, 0.3f } }, 120.0, 1, 8000.0, genre, seed++);
        const auto folder = Exporter::folderFor (*set, root);
        EXPECT_EQ (folder.getParentDirectory(), root) << genre;
        // Both the folder name and a base name with a climbing suffix must be non-empty, have no
        // slash, backslash or "..", fit in 200 UTF-8 bytes and contain no control characters below
        // 0x20.
        for (const auto& name : { folder.getFileName(), Exporter::baseName (*set, "../../up") })
        {
            EXPECT_TRUE (name.isNotEmpty()) << genre;
            EXPECT_FALSE (name.containsAnyOf ("/\\")) << name;
            EXPECT_FALSE (name.contains ("..")) << name;
            EXPECT_LE (name.getNumBytesAsUTF8(), 200u) << name;
            for (auto p = name.getCharPointer(); ! p.isEmpty(); ++p)
                EXPECT_GE ((int) *p, 0x20) << name;
        }

        // The trailing root argument confines every write to paths below root.
        const auto mix = Exporter::writeMix (*set, nullptr, 0.0f, folder, "../../up", root);
        ASSERT_TRUE (mix.existsAsFile()) << genre << ": " << Exporter::lastError;
        EXPECT_EQ (mix.getParentDirectory(), folder) << genre;
        const auto stems = Exporter::writeAllLanes (*set, nullptr, 0.0f, folder, "../../up", root);
        ASSERT_EQ (stems.size(), 2) << genre;
        for (const auto& f : stems)
            EXPECT_EQ (f.getParentDirectory(), folder) << genre;
    }
    // Only "dragged" appears in the temporary folder, and every path under it lies below root.
    EXPECT_EQ (namesIn (tmp.dir), juce::StringArray ({ "dragged" }));
    for (const auto& path : everythingBelow (tmp.dir))
        EXPECT_TRUE (path == root.getFullPathName() || path.startsWith (root.getFullPathName() + "/")) << path;

    // A file asked for outside the root is refused.
    juce::AudioBuffer<float> buf (2, 10);
    buf.clear();
    // A path outside root is refused whether it is named directly or reached through "..", and no
    // file appears.
    EXPECT_FALSE (Exporter::writeWav (tmp.dir.getChildFile ("outside.wav"), buf, 8000.0, 120.0, 1, root));
    EXPECT_FALSE (Exporter::writeWav (root.getChildFile ("../outside.wav"), buf, 8000.0, 120.0, 1, root));
    EXPECT_FALSE (tmp.dir.getChildFile ("outside.wav").exists());
}

TEST (ExportConfinement, LinksAreNeverWrittenThroughNorTakenForTheFile)
{
    testsupport::TempDir tmp;
    const auto root = tmp.dir.getChildFile ("dragged");
    const auto outside = tmp.dir.getChildFile ("outside");
    outside.createDirectory();
    const auto set = makeSet ({ { zolt::KICK, 1, 0.4f } });
    const auto folder = Exporter::folderFor (*set, root);
    folder.createDirectory();
    const auto base = Exporter::baseName (*set);

    // At the mix's name a dangling link out of the folder; at the next name a link to a file outside
    // holding the very same audio (which a check that follows links would reuse).
    link (outside.getChildFile ("planted.wav"), folder.getChildFile (base + ".wav"));
    // Written to outside, so this is a real file with the same audio the mix would have.
    const auto foreign = Exporter::writeMix (*set, nullptr, 0.0f, outside, {});
    ASSERT_TRUE (foreign.existsAsFile());
    const auto foreignBytes = bytesOf (foreign);
    link (foreign, folder.getChildFile (base + " (2).wav"));

    const auto mix = Exporter::writeMix (*set, nullptr, 0.0f, folder, {}, root);
    // Both linked names are skipped and the mix lands at " (3)". entryAt reports it as a regular
    // file, not a link.
    EXPECT_EQ (mix.getFileName(), base + " (3).wav");
    EXPECT_EQ (zolt::safefile::entryAt (mix), zolt::safefile::Entry::file);
    // The dangling link was not followed, so no file was created at its target, and the linked
    // file keeps its bytes.
    EXPECT_FALSE (outside.getChildFile ("planted.wav").exists());
    EXPECT_EQ (bytesOf (foreign), foreignBytes);

    // A link in place of the loop's folder, or deeper in the tree, is refused.
    const auto other = makeSet ({ { zolt::KICK, 1, 0.4f } }, 120.0, 1, 8000.0, "house");
    const auto linkedFolder = Exporter::folderFor (*other, root);
    link (outside, linkedFolder);
    EXPECT_EQ (Exporter::writeMix (*other, nullptr, 0.0f, linkedFolder, {}, root), juce::File());
    EXPECT_TRUE (Exporter::lastError.startsWith ("a link is in the way")) << Exporter::lastError;
    EXPECT_TRUE (Exporter::writeAllLanes (*other, nullptr, 0.0f, linkedFolder, {}, root).isEmpty());

    // A link as an intermediate folder under root is refused too, even though the rest of the path
    // does not exist yet.
    link (outside, root.getChildFile ("deeper"));
    juce::AudioBuffer<float> buf (2, 10);
    buf.clear();
    EXPECT_FALSE (Exporter::writeWav (root.getChildFile ("deeper/sub/x.wav"), buf, 8000.0, 120.0, 1, root));
    EXPECT_TRUE (Exporter::lastError.startsWith ("a link is in the way")) << Exporter::lastError;
    // outside still holds only the foreign file, so nothing was written through any link.
    EXPECT_EQ (namesIn (outside), juce::StringArray ({ foreign.getFileName() }));
}
