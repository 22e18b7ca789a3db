/*
 * Checks backbeat scoring and bar rounding in the stem analyser, then builds a temporary stem
 * library from synthesized WAV loops, indexes it into a manifest and reads that manifest back. The
 * two helpers make a click loop and the matching 16-step hit pattern. The folder test writes loops
 * under genre/pack/loop folders whose names carry tempo and feel, checks each skip reason in the
 * report, and then checks the loaded sets, groups, roles and ids. The last test checks the error
 * strings returned when nothing is usable or the path is not a folder.
 */
#include "kavrin-stems/DemoSynth.h"
#include "library/PackIndex.h"
#include "library/Manifest.h"
#include "library/StemAnalyser.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace zolt;

namespace
{
// A loop of clicks at the given 16th steps of each bar.
juce::AudioBuffer<float> clicks (std::initializer_list<int> steps, double bpm, double sr, double bars, int channels = 1)
{
    // One bar lasts 240/bpm seconds, four beats of 60/bpm each. At 70 bpm and 44100 Hz that is
    // 240/70*44100 = 151200 samples.
    const auto n = (int) std::llround (bars * 240.0 / bpm * sr);
    juce::AudioBuffer<float> b (channels, n);
    b.clear();
    // A bar has sixteen steps, so 70 bpm at 44100 Hz gives 9450 samples per step.
    const double stepLen = 240.0 / bpm * sr / 16.0;
    // Clicks are written only in whole bars, so 0.25 bars produces a silent buffer of that length
    // (29400 samples at 90 bpm).
    for (int bar = 0; bar < (int) bars; ++bar)
        for (int st : steps)
        {
            const auto start = (int) std::llround ((bar * 16 + st) * stepLen);
            // Each click lasts 30 ms with a 6 ms decay, and it is cut off at the buffer end so a
            // late step never writes past n.
            for (int i = 0; i < (int) (0.03 * sr) && start + i < n; ++i)
                for (int c = 0; c < channels; ++c)
                    b.setSample (c, start + i, (float) (0.5 * std::sin (i * 0.3) * std::exp (-i / (0.006 * sr))));
        }
    return b;
}

// Hits must be 0 to 15, and the same pattern repeats in every bar. For example, {4, 12} over 2
// bars sets indices 4, 12, 20 and 28 of 32.
std::vector<float> stepsWith (std::initializer_list<int> hits, int bars = 1)
{
    std::vector<float> s ((size_t) bars * 16, 0.0f);
    for (int b = 0; b < bars; ++b)
        for (int h : hits)
            s[(size_t) (b * 16 + h)] = 1.0f;
    return s;
}
} // namespace

TEST (StemAnalyser, BackbeatScoresCountTheFeel)
{
    struct Case
    {
        const char* what;
        std::vector<float> steps;
        int setFeel, countFeel;
        float lo, hi;
    };
    // Each case gives a steps vector, the feel the set is in and the feel it is counted in, plus
    // the range the score must fall in.
    const Case cases[] {
        { "2 and 4 in feel 4", stepsWith ({ 4, 12 }), 4, 4, 0.99f, 1.0f },
        { "2 and 4 counted in feel 2", stepsWith ({ 4, 12 }), 4, 2, 0.0f, 0.0f },
        { "half-time counted in feel 2", stepsWith ({ 8 }), 4, 2, 0.99f, 1.0f },
        { "feel-2 set counted in feel 4: off-beat eighths", stepsWith ({ 2, 6, 10, 14 }), 2, 4, 0.99f, 1.0f },
        { "2 and 4 in a feel-2 set", stepsWith ({ 4, 12 }, 2), 2, 2, 0.99f, 1.0f },
        { "sixteenth hats carry no backbeat", std::vector<float> (16, 1.0f), 4, 4, 0.0f, 0.0f },
        { "silence", std::vector<float> (16, 0.0f), 4, 4, 0.0f, 0.0f },
    };
    for (const auto& c : cases)
    {
        const float v = StemAnalyser::backbeatScore (c.steps, c.setFeel, c.countFeel);
        EXPECT_GE (v, c.lo) << c.what;
        EXPECT_LE (v, c.hi) << c.what;
    }
    // ghost notes lower the score but a strong backbeat stays above the recipes' threshold
    auto ghosts = stepsWith ({ 4, 12 });
    // Quiet hits at 0.22 around the backbeat must lower the score without losing it: it has to
    // land between 0.45 and 0.9.
    ghosts[7] = ghosts[10] = ghosts[15] = 0.22f;
    const float g = StemAnalyser::backbeatScore (ghosts, 4, 4);
    EXPECT_GT (g, 0.45f);
    EXPECT_LT (g, 0.9f);
}

TEST (StemAnalyser, NominalBarsForgiveSmallLengthErrors)
{
    // One bar at 120 bpm is 2 s, so 96000 samples at 48 kHz is exactly one bar.
    EXPECT_DOUBLE_EQ (StemAnalyser::nominalBars (48000 * 2, 48000, 120), 1.0);
    EXPECT_DOUBLE_EQ (StemAnalyser::nominalBars ((std::int64_t) (48000 * 2 * 1.015), 48000, 120), 1.0);
    // A length 5% over one bar is kept as 1.05 rather than rounded, while 1.5% over is rounded to
    // 1.0.
    EXPECT_NEAR (StemAnalyser::nominalBars ((std::int64_t) (48000 * 2 * 1.05), 48000, 120), 1.05, 1e-6);
    EXPECT_DOUBLE_EQ (StemAnalyser::nominalBars (0, 48000, 120), 0.0);
    // Zero length and zero tempo both give 0 rather than a division by zero.
    EXPECT_DOUBLE_EQ (StemAnalyser::nominalBars (1000, 48000, 0), 0.0);
}

TEST (StemIndex, IndexesAFolderAndSkipsBadEntriesWithAMessage)
{
    testsupport::TempDir tmp;
    const auto stems = tmp / "stems";
    const auto loopA = stems.getChildFile ("trap/Pack One/Dark Roll 70bpm feel2");
    const auto loopB = stems.getChildFile ("House/Pack Two/Club Groove 124bpm");
    // The loop folder's name supplies the set name, 70 bpm and feel 2. The lower-case "trap" genre
    // is also kept as written.
    ASSERT_TRUE (demo::writeWav (loopA.getChildFile ("KICK.wav"), clicks ({ 0, 10 }, 70, 44100, 1), 44100, 24));
    ASSERT_TRUE (demo::writeWav (loopA.getChildFile ("snare.wav"), clicks ({ 4, 12 }, 70, 44100, 2), 44100, 24));
    // This one-bar second snare joins the two-bar snare in a single SNARE group, which is why the
    // group has two files, 2 bars overall and 1 bar for the second file.
    ASSERT_TRUE (demo::writeWav (loopA.getChildFile ("SNARE 2.wav"), clicks ({ 4 }, 70, 44100, 1), 44100, 24));
    ASSERT_TRUE (demo::writeWav (loopA.getChildFile ("Hi-Hat.wav"), clicks ({ 0, 2, 4 }, 70, 44100, 1), 44100, 24));
    // A .wav extension holding text must be reported as unreadable, not as a non-audio file.
    testsupport::writeText (loopA.getChildFile ("PERC.wav"), "not audio at all");
    testsupport::writeText (loopA.getChildFile ("notes.txt"), "hello");
    ASSERT_TRUE (demo::writeWav (loopB.getChildFile ("CLAP.wav"), clicks ({ 4, 12 }, 124, 48000, 1, 2), 48000, 24));
    ASSERT_TRUE (demo::writeWav (loopB.getChildFile ("HAT.wav"), clicks ({ 2, 6, 10, 14 }, 124, 48000, 1), 48000, 24));
    ASSERT_TRUE (demo::writeWav (loopA.getChildFile ("WOBBLE.wav"), clicks ({ 0 }, 70, 44100, 1), 44100, 24));
    // A loop folder with no tempo in its name and a silent quarter-bar file must be skipped as a
    // one-shot.
    ASSERT_TRUE (demo::writeWav (stems.getChildFile ("trap/Pack One/No Tempo Here/KICK.wav"), clicks ({ 0 }, 90, 44100, 0.25), 44100, 24));
    ASSERT_TRUE (demo::writeWav (stems.getChildFile ("trap/Pack One/Odd 90bpm feel3/KICK.wav"), clicks ({ 0 }, 90, 44100, 1), 44100, 24));

    stems::IndexReport report;
    const auto out = tmp / "manifest.json";
    // An empty string means success. The report's skipped entries carry paths relative to the pack
    // or loop folder.
    ASSERT_EQ (stems::indexFolder (stems, out, {}, report), juce::String());
    juce::String all;
    for (const auto& sk : report.skipped)
        all << sk.file << ": " << sk.reason << "\n";
    for (auto expected : { "WOBBLE.wav: role unknown", "PERC.wav: cannot read", "notes.txt: not an audio file",
                           "No Tempo Here/KICK.wav: one-shot: no tempo in the name or metadata", "Odd 90bpm feel3/KICK.wav: feel must be" })
        EXPECT_TRUE (all.contains (expected)) << expected << "\nin:\n" << all;

    Manifest m;
    ASSERT_EQ (m.load (out), juce::String());
    EXPECT_EQ (m.missingGroups, 0);
    ASSERT_EQ (m.sets.size(), 2u);
    const auto& house = m.sets[0]; // "house" sorts before "trap"
    const auto& trap = m.sets[1];
    EXPECT_EQ (house.genre, "house");
    EXPECT_EQ (house.pack, "Pack Two");
    EXPECT_EQ (house.name, "Club Groove");
    EXPECT_EQ (house.bpm, 124);
    EXPECT_EQ (house.feel, 4);
    EXPECT_EQ (trap.name, "Dark Roll");
    EXPECT_EQ (trap.bpm, 70);
    EXPECT_EQ (trap.feel, 2);
    ASSERT_EQ (trap.groups.size(), 3u); // "Hi-Hat" is a hat
    EXPECT_EQ (trap.groups[0].role, KICK);
    EXPECT_EQ (trap.groups[1].role, SNARE);
    EXPECT_EQ (trap.groups[2].role, HAT);
    EXPECT_EQ (trap.groups[1].key, "trap/Pack One/Dark Roll 70bpm feel2/SNARE"); // keys as before
    ASSERT_EQ (trap.groups[1].files.size(), 2u);
    EXPECT_DOUBLE_EQ (trap.groups[1].bars, 2.0);
    EXPECT_DOUBLE_EQ (trap.groups[1].files[1].bars, 1.0);
    EXPECT_GT (trap.groups[1].bb2, 0.45f);
    ASSERT_EQ (house.groups.size(), 2u);
    EXPECT_EQ (house.groups[0].role, CLAP);
    EXPECT_EQ (house.groups[0].files[0].ch, 2);
    EXPECT_EQ (house.groups[0].files[0].sr, 48000);
    EXPECT_EQ (house.groups[0].files[0].bits, 24);
    EXPECT_GT (house.groups[0].bb4, 0.9f);
    EXPECT_LT (house.groups[0].bb2, 0.1f);
    // Four hits in sixteen steps give the hat group a density of 0.25.
    EXPECT_NEAR (house.groups[1].density, 0.25f, 1e-6f);
    EXPECT_NE (m.genre ("house"), nullptr);
    EXPECT_EQ (m.roleLevel ("house", KICK), demo::roleLevelsFor ("house")[0]);

    // unique ids across the library
    std::set<int> ids;
    // Group ids must be unique across every set, not only within one.
    for (const auto& s : m.sets)
        for (const auto& g : s.groups)
            EXPECT_TRUE (ids.insert (g.id).second);
}

TEST (StemIndex, NothingUsableIsAnErrorAndWritesNothing)
{
    testsupport::TempDir tmp;
    // The only file is text, so no set is formed, and the manifest must not be created.
    testsupport::writeText (tmp.dir.getChildFile ("trap/P/Loop 90bpm/readme.txt"), "x");
    stems::IndexReport report;
    const auto out = tmp / "manifest.json";
    EXPECT_TRUE (stems::indexFolder (tmp.dir, out, {}, report).startsWith ("no usable stem sets"));
    EXPECT_FALSE (out.exists());
    EXPECT_TRUE (stems::indexFolder (tmp / "missing", out, {}, report).startsWith ("not a folder"));
}
