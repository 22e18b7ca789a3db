/*
 * Builds the demo drum library once in a temporary folder, then checks it: the manifest loads,
 * every genre has enough sets, packs and groups per role, the analysis values fall within range,
 * the files decode without clipping, DC or a click at the loop seam, the truth render matches a
 * file at its own tempo and has exactly the group's length at other tempos, and indexing the demo
 * audio again gives the same analysis. The checks share `dir` and `report`, which only
 * `BuildsACompleteValidLibrary` sets. They may run only between its install and its reset of
 * `dir`. Separate tests cover install failures and repeatable synthesis.
 */
#include "kavrin-stems/DemoSynth.h"
#include "library/PackIndex.h"
#include "library/Manifest.h"
#include "library/StemAnalyser.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>

using namespace zolt;

namespace
{
// The demo library is built once and checked by the functions below (one test,
// so that the build is not repeated for every check).
testsupport::TempDir* dir = nullptr;
// Filled by `demo::install`. The checks compare its set, file and byte counts against the manifest
// and the files on disk.
demo::InstallReport report;
// Dereferences `dir`, so it may only be called while `BuildsACompleteValidLibrary` holds its
// temporary folder.
juce::File manifestFile() { return dir->dir.getChildFile ("Brenwick/Kavrin/manifest.json"); }

// For each genre, the roles that need at least four groups across its sets. For example, only trap
// lists OFFSNARE, and only house lists SHAKER and CYMBALS.
const std::map<juce::String, std::vector<Role>> kRecipeRoles {
    { "trap", { KICK, SNARE, CLAP, RIM, OFFSNARE, HAT, OPENHAT, PERC } },
    { "rnb", { KICK, SNARE, CLAP, RIM, HAT, OPENHAT, PERC } },
    { "house", { KICK, CLAP, HAT, OPENHAT, PERC, SHAKER, CYMBALS, RIM } },
};

// `load` returns an empty string on success. The set count in the manifest must match the number
// of sets the install reported.
void InstallsALoadableManifestWithEveryFile()
{
    Manifest m;
    ASSERT_EQ (m.load (manifestFile()), juce::String());
    EXPECT_EQ (m.missingGroups, 0);
    EXPECT_EQ (m.root, dir->dir.getChildFile ("Brenwick/Kavrin/Drums"));
    EXPECT_EQ ((int) m.sets.size(), report.sets);
    // The library must stay within 200 MB (decimal) of audio.
    EXPECT_LE (report.bytes, (std::int64_t) 200 * 1000 * 1000);
    // no temporary file is left beside the manifest
    EXPECT_EQ (manifestFile().getParentDirectory().getNumberOfChildFiles (juce::File::findFiles), 1);
}

// Walks every set of each genre and gathers which feels, bar lengths, sample rates, channel counts
// and files-per-group occur. The demo must use each variant at least once.
void CountsPerGenreAndRole()
{
    Manifest m;
    ASSERT_EQ (m.load (manifestFile()), juce::String());
    for (const auto& [genre, roles] : kRecipeRoles)
    {
        SCOPED_TRACE (genre.toStdString());
        const auto* gi = m.genre (genre);
        ASSERT_NE (gi, nullptr);
        EXPECT_TRUE (gi->name.isNotEmpty());
        EXPECT_TRUE (gi->feelDefault == 2 || gi->feelDefault == 4);
        EXPECT_TRUE (m.roleLevels.count (genre) == 1);

        int sets = 0, longSets = 0;
        std::set<juce::String> packs;
        std::set<int> feels, bars, rates, channels, fileCounts;
        std::map<Role, int> groupsPerRole;
        int backbeatParts = 0, strongBackbeats = 0;
        for (const auto& s : m.sets)
        {
            if (s.genre != genre)
                continue;
            ++sets;
            packs.insert (s.pack);
            feels.insert (s.feel);
            bool setIsLong = true;
            for (const auto& g : s.groups)
            {
                groupsPerRole[g.role]++;
                bars.insert ((int) g.bars);
                EXPECT_TRUE (g.bars == 1.0 || g.bars == 2.0 || g.bars == 4.0) << g.bars;
                fileCounts.insert ((int) g.files.size());
                if (isBackbeatRole (g.role))
                {
                    ++backbeatParts;
                    // A 4-feel set is judged on `bb4` and any other feel on `bb2`. A part counts
                    // as a strong backbeat from 0.45 up.
                    strongBackbeats += (s.feel > 3 ? g.bb4 : g.bb2) >= 0.45f ? 1 : 0;
                }
                for (const auto& f : g.files)
                {
                    rates.insert (f.sr);
                    channels.insert (f.ch);
                    EXPECT_EQ (f.bits, 24);
                    // `dev` is the file's length relative to its nominal length, with a bar
                    // lasting 240 / bpm seconds. For example, 2 bars at 120 bpm and 48000 Hz give
                    // 192000 frames; a long file of 194880 frames gives dev = 0.015, inside the
                    // allowed 1-2 % band.
                    const double dev = (double) f.frames / f.sr / (f.bars * 240.0 / s.bpm) - 1.0;
                    EXPECT_TRUE (std::abs (dev) < 1e-4 || (dev >= 0.0099 && dev <= 0.0201)) << dev;
                    // A set counts as long only if every one of its files is in the long band.
                    setIsLong = setIsLong && dev > 0.009;
                }
            }
            longSets += setIsLong ? 1 : 0;
        }
        EXPECT_GE (sets, 16);
        EXPECT_GE ((int) packs.size(), 3);
        EXPECT_EQ (feels, (std::set<int> { 2, 4 }));
        EXPECT_EQ (bars, (std::set<int> { 1, 2, 4 }));
        EXPECT_EQ (rates, (std::set<int> { 44100, 48000 }));
        EXPECT_EQ (channels, (std::set<int> { 1, 2 }));
        EXPECT_EQ (fileCounts, (std::set<int> { 1, 2, 3 }));
        EXPECT_GE (longSets, 1);
        // At least one long set per genre, but no more than a third: 16 sets allow up to 5.
        EXPECT_LE (longSets, sets / 3);
        for (auto r : roles)
            EXPECT_GE (groupsPerRole[r], 4) << roleName (r);
        // backbeat-led, yet not every part carries a backbeat
        EXPECT_GE (strongBackbeats * 100, backbeatParts * 35);
        EXPECT_LT (strongBackbeats, backbeatParts);
        EXPECT_FALSE (m.decadesFor (genre).empty());
    }
}

// Checks that the analysis values of every set, group and file lie within their allowed ranges.
void AnalysisValuesLieInRange()
{
    Manifest m;
    ASSERT_EQ (m.load (manifestFile()), juce::String());
    for (const auto& s : m.sets)
    {
        EXPECT_GE (s.setGain, -9.0f);
        EXPECT_LE (s.setGain, 9.0f);
        EXPECT_GE (s.feelConf, 0.0f);
        EXPECT_LE (s.feelConf, 1.0f);
        // The eighth-note beat profile is scaled so its largest entry is exactly 1; `grid16` below
        // is scaled the same way.
        EXPECT_FLOAT_EQ (*std::max_element (s.beat8.begin(), s.beat8.end()), 1.0f);
        for (const auto& g : s.groups)
        {
            SCOPED_TRACE (g.key.toStdString());
            EXPECT_GT (g.hitRms, -50.0f);
            EXPECT_LT (g.hitRms, 0.0f);
            EXPECT_GT (g.density, 0.0f);
            EXPECT_LE (g.density, 1.0f);
            EXPECT_LE (g.peak, 0.0f);
            for (float v : { g.bb2, g.bb4 })
            {
                EXPECT_GE (v, 0.0f);
                EXPECT_LE (v, 1.0f);
            }
            EXPECT_FLOAT_EQ (*std::max_element (g.grid16.begin(), g.grid16.end()), 1.0f);
            EXPECT_GE (*std::min_element (g.grid16.begin(), g.grid16.end()), 0.0f);
            for (const auto& f : g.files)
            {
                // Every file peaks between -30 and -1 dBFS, with at least 1 dB of headroom.
                EXPECT_LE (f.peak, -1.0f);
                EXPECT_GT (f.peak, -30.0f);
            }
        }
    }
}

// Decodes every file in the manifest and checks its rate, channels and length against the entries,
// with no DC, no clip and a clean loop seam.
void FilesDecodeWithoutClipsDcOrSeamClicks()
{
    Manifest m;
    ASSERT_EQ (m.load (manifestFile()), juce::String());
    int checked = 0;
    for (const auto& s : m.sets)
        for (const auto& g : s.groups)
            for (const auto& f : g.files)
            {
                SCOPED_TRACE (f.file.toStdString());
                StemAudio a;
                ASSERT_TRUE (StemAnalyser::read (m.fileFor (f), a));
                EXPECT_EQ ((int) a.sampleRate, f.sr);
                EXPECT_EQ (a.audio.getNumChannels(), f.ch);
                EXPECT_EQ (a.audio.getNumSamples(), f.frames);
                const int n = a.audio.getNumSamples();
                for (int c = 0; c < a.audio.getNumChannels(); ++c)
                {
                    const float* d = a.audio.getReadPointer (c);
                    double mean = 0, maxStep = 0;
                    for (int i = 0; i < n; ++i)
                    {
                        mean += d[i];
                        if (i > 0)
                            maxStep = std::max (maxStep, (double) std::abs (d[i] - d[i - 1]));
                    }
                    // DC offset: the channel's mean must stay below 1e-4.
                    EXPECT_LT (std::abs (mean / n), 1e-4);
                    EXPECT_LE (a.audio.getMagnitude (c, 0, n), juce::Decibels::decibelsToGain (-1.0f));
                    // the loop closes: the jump from the last sample to the first is an ordinary step
                    EXPECT_LE (std::abs (d[0] - d[n - 1]), maxStep + 1e-6);
                }
                ++checked;
            }
    // Each decoded file is counted, so the manifest lists exactly as many files as the install
    // wrote.
    EXPECT_EQ (checked, report.files);
}

// Renders the truth for one group and compares it with the file. It then renders at two other
// tempos and rates and checks the length.
void TruthRendersTheGroupNativelyAtAnyTempo()
{
    Manifest m;
    ASSERT_EQ (m.load (manifestFile()), juce::String());
    // a one-file group of a set on nominal tempo: the truth at the set's own tempo and rate is the file
    const StemGroup* pick = nullptr;
    const StemSet* pickSet = nullptr;
    for (const auto& s : m.sets)
        for (const auto& g : s.groups)
        {
            const auto& f = g.files[0];
            // Same nominal test as in `CountsPerGenreAndRole`: the file is within 1e-4 of its
            // bars' length, so it is not one of the long files.
            const bool nominal = std::abs ((double) f.frames / f.sr / (f.bars * 240.0 / s.bpm) - 1.0) < 1e-4;
            // Takes the first group found that has one mono 2-bar file of nominal length. Only
            // channel 0 is compared, while the truth is checked to be stereo.
            if (pick == nullptr && g.files.size() == 1 && f.ch == 1 && nominal && g.bars == 2.0)
            {
                pick = &g;
                pickSet = &s;
            }
        }
    ASSERT_NE (pick, nullptr);
    testsupport::TempDir tmp;
    const auto out = tmp / "truth.wav";
    ASSERT_EQ (demo::renderTruth (manifestFile(), pick->id, pickSet->bpm, pick->files[0].sr, out), juce::String());
    StemAudio truth, file;
    ASSERT_TRUE (StemAnalyser::read (out, truth));
    ASSERT_TRUE (StemAnalyser::read (m.fileFor (pick->files[0]), file));
    ASSERT_EQ (truth.audio.getNumSamples(), file.audio.getNumSamples());
    ASSERT_EQ (truth.audio.getNumChannels(), 2);
    float maxDiff = 0;
    for (int i = 0; i < file.audio.getNumSamples(); ++i)
        maxDiff = std::max (maxDiff, std::abs (truth.audio.getSample (0, i) - file.audio.getSample (0, i)));
    // At the file's own tempo and rate, the truth must equal the file to within 1e-5 per sample.
    EXPECT_LT (maxDiff, 1e-5f);

    // at another tempo and rate: exactly the group's bars long
    struct Case { double bpm, sr; };
    for (auto c : { Case { 97.0, 48000.0 }, Case { 143.5, 44100.0 } })
    {
        ASSERT_EQ (demo::renderTruth (manifestFile(), pick->id, c.bpm, c.sr, out), juce::String());
        StemAudio t;
        ASSERT_TRUE (StemAnalyser::read (out, t));
        // The length is rounded from bars × 240 / bpm × rate. For the 2-bar pick: 97 bpm at 48000
        // Hz gives 237525.77, so 237526 samples, and 143.5 bpm at 44100 Hz gives 147512.20, so
        // 147512.
        EXPECT_EQ (t.audio.getNumSamples(), std::llround (pick->bars * 240.0 / c.bpm * c.sr));
        EXPECT_EQ ((int) t.sampleRate, (int) c.sr);
        EXPECT_GT (t.audio.getMagnitude (0, t.audio.getNumSamples()), 0.01f);
    }
    // groups the tool did not make are refused with a message
    EXPECT_TRUE (demo::renderTruth (manifestFile(), 999999, 120, 48000, out).contains ("no group"));
    EXPECT_TRUE (demo::renderTruth (tmp / "none.json", pick->id, 120, 48000, out).startsWith ("manifest not found"));
}


// Both verbs measure with the same analyser: indexing the demo's audio folder gives the demo's values.
void IndexOfTheDemoAudioReproducesItsAnalysis()
{
    // `demoLib` is the manifest the install wrote, and `indexed` is the one rebuilt from the same
    // audio folder.
    Manifest demoLib, indexed;
    ASSERT_EQ (demoLib.load (manifestFile()), juce::String());
    const auto out = dir->dir.getChildFile ("indexed.json");
    stems::IndexReport understood;
    // An empty string means success. `skipped` lists files the indexer could not place, and
    // `table()` prints them if any appear.
    ASSERT_EQ (stems::indexFolder (demoLib.root, out, {}, understood), juce::String());
    EXPECT_TRUE (understood.skipped.empty()) << understood.table();
    ASSERT_EQ (indexed.load (out), juce::String());
    ASSERT_EQ (indexed.sets.size(), demoLib.sets.size());
    std::map<juce::String, const StemSet*> byName;
    for (const auto& s : indexed.sets)
        byName[s.genre + "/" + s.pack + "/" + s.name] = &s;
    for (const auto& s : demoLib.sets)
    {
        // A missing key inserts a null entry, which the ASSERT below reports with the set's name.
        const auto* t = byName[s.genre + "/" + s.pack + "/" + s.name];
        ASSERT_NE (t, nullptr) << s.name;
        EXPECT_EQ (t->bpm, s.bpm);
        EXPECT_EQ (t->feel, s.feel);
        EXPECT_NEAR (t->setGain, s.setGain, 1e-3);
        EXPECT_NEAR (t->feelConf, s.feelConf, 1e-3);
        ASSERT_EQ (t->groups.size(), s.groups.size());
        for (size_t i = 0; i < s.groups.size(); ++i)
        {
            const auto& a = s.groups[i];
            const auto& b = t->groups[i];
            EXPECT_EQ (a.role, b.role);
            EXPECT_EQ (a.bars, b.bars);
            EXPECT_NEAR (a.hitRms, b.hitRms, 1e-3);
            EXPECT_NEAR (a.density, b.density, 1e-3);
            EXPECT_NEAR (a.bb2, b.bb2, 1e-3);
            EXPECT_NEAR (a.bb4, b.bb4, 1e-3);
            ASSERT_EQ (a.files.size(), b.files.size());
            for (size_t f = 0; f < a.files.size(); ++f)
                EXPECT_EQ (a.files[f].bars, b.files[f].bars);
        }
    }
}

} // namespace

// The only test that runs the demo-library checks. Each check sits in its own `SCOPED_TRACE` so a
// failure names the check it came from.
TEST (DemoLibrary, BuildsACompleteValidLibrary)
{
    testsupport::TempDir tmp;
    // Must be set before `install` and the checks run, since `manifestFile` reads it.
    dir = &tmp;
    const auto t0 = juce::Time::getMillisecondCounterHiRes();
    const auto err = demo::install (tmp.dir, &report);
    ASSERT_TRUE (err.isEmpty()) << err;
    std::printf ("demo library: %d sets, %d files, %.1f MB in %.1f s\n", report.sets, report.files,
                 (double) report.bytes / 1e6, (juce::Time::getMillisecondCounterHiRes() - t0) / 1000.0);
    {
        SCOPED_TRACE ("InstallsALoadableManifestWithEveryFile");
        InstallsALoadableManifestWithEveryFile();
    }
    {
        SCOPED_TRACE ("CountsPerGenreAndRole");
        CountsPerGenreAndRole();
    }
    {
        SCOPED_TRACE ("AnalysisValuesLieInRange");
        AnalysisValuesLieInRange();
    }
    {
        SCOPED_TRACE ("FilesDecodeWithoutClipsDcOrSeamClicks");
        FilesDecodeWithoutClipsDcOrSeamClicks();
    }
    {
        SCOPED_TRACE ("TruthRendersTheGroupNativelyAtAnyTempo");
        TruthRendersTheGroupNativelyAtAnyTempo();
    }
    {
        SCOPED_TRACE ("IndexOfTheDemoAudioReproducesItsAnalysis");
        IndexOfTheDemoAudioReproducesItsAnalysis();
    }
    // `tmp` is destroyed when this test ends, so `dir` is cleared to leave no pointer to it.
    dir = nullptr;
}

TEST (DemoInstall, UnwritableDestinationGivesAClearErrorAndNoManifest)
{
    const auto& first = demo::plan().front();
    // Relative path of the first planned set's first kick file, built the same way the installer
    // names it.
    const auto firstKick = "Brenwick/Kavrin/Drums/" + demo::setFolder (first) + "/" + demo::fileName (KICK, 0);
    struct Case
    {
        const char* what;
        juce::String blockerFile; // a file where a folder must go
        juce::String blockerDir;  // a non-empty folder where a file must go
        const char* error;
    };
    // Each case puts a file where a folder is needed, or a non-empty folder where the audio file
    // is needed. The install must fail with a message starting with the given words.
    const Case cases[] {
        { "destination is a file", "dest", {}, "cannot create the library folder" },
        { "a genre folder is a file", "dest/Brenwick/Kavrin/Drums/trap", {}, "cannot create" },
        { "an audio file cannot be written", {}, "dest/" + firstKick, "cannot write" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        testsupport::TempDir tmp;
        if (c.blockerFile.isNotEmpty())
            testsupport::writeText (tmp / c.blockerFile, "x");
        if (c.blockerDir.isNotEmpty())
            testsupport::writeText ((tmp / c.blockerDir).getChildFile ("keep"), "x");
        const auto err = demo::install (tmp / "dest");
        EXPECT_TRUE (err.startsWith (c.error)) << err;
        // The pattern also matches names that begin with `manifest.json` (such as temporary
        // names), so a failed install must leave no manifest or partial manifest anywhere under
        // `tmp`.
        EXPECT_EQ (tmp.dir.findChildFiles (juce::File::findFiles, true, "manifest.json*").size(), 0);
    }
}

// Synthesising the same file twice with the same arguments must give identical audio.
TEST (DemoInstall, SynthesisIsDeterministic)
{
    const auto& set = demo::plan().front();
    const auto& g = set.groups.front();
    const auto a = demo::synthesiseFile (set, g, g.files[0], set.bpm, set.sampleRate, set.longFactor);
    const auto b = demo::synthesiseFile (set, g, g.files[0], set.bpm, set.sampleRate, set.longFactor);
    ASSERT_EQ (a.getNumSamples(), b.getNumSamples());
    // `memcmp` compares the floats byte for byte, so even differences smaller than any tolerance
    // fail.
    for (int c = 0; c < a.getNumChannels(); ++c)
        EXPECT_EQ (std::memcmp (a.getReadPointer (c), b.getReadPointer (c), sizeof (float) * (size_t) a.getNumSamples()), 0);
}
