// Indexing sample packs as they come: the name vocabulary, where tempos come
// from, how stems gather into loops, id stability across re-indexing, and the
// messy pack against its golden table.

#include "kavrin-stems/DemoSynth.h"
#include "kavrin-stems/MessyPack.h"
#include "kavrin-stems/PackIndex.h"
#include "kavrin-stems/StemNames.h"
#include "library/Manifest.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

using namespace zolt;

namespace
{
/** A one-bar 16th-note loop of short ticks with accents on the beats, at bpm, stereo. */
juce::AudioBuffer<float> tickLoop (double bpm, double sr = 44100.0, int bars = 1)
{
    const auto n = (int) std::llround (bars * 240.0 / bpm * sr);
    juce::AudioBuffer<float> b (2, n);
    b.clear();
    const double step = 240.0 / bpm * sr / 16.0;
    for (int s = 0; s < bars * 16; ++s)
    {
        const auto at = (int) std::llround (s * step);
        const float gain = s % 4 == 0 ? 0.8f : 0.3f;
        for (int i = 0; i < (int) (0.02 * sr) && at + i < n; ++i)
            for (int c = 0; c < 2; ++c)
                b.setSample (c, at + i, gain * (float) (std::sin (i * 0.7) * std::exp (-i / (0.003 * sr))));
    }
    return b;
}

bool writeLoop (const juce::File& f, double bpm, const juce::StringPairArray& meta = {}, int bars = 1)
{
    if (! f.getParentDirectory().createDirectory())
        return false;
    auto os = std::make_unique<juce::FileOutputStream> (f);
    juce::WavAudioFormat wav;
    const auto audio = tickLoop (bpm, 44100.0, bars);
    std::unique_ptr<juce::AudioFormatWriter> w (wav.createWriterFor (os.get(), 44100.0, 2, 24, meta, 0));
    if (w == nullptr)
        return false;
    os.release();
    return w->writeFromAudioSampleBuffer (audio, 0, audio.getNumSamples());
}

const stems::Skipped* skippedFile (const stems::IndexReport& r, const juce::String& rel)
{
    for (const auto& s : r.skipped)
        if (s.file == rel)
            return &s;
    return nullptr;
}
} // namespace

TEST (StemNames, RolesFromRealWorldNames)
{
    const std::pair<const char*, Role> cases[] {
        { "Kick", KICK }, { "KCK", KICK }, { "BD_01", KICK }, { "Dark Loop 140 BPM Kick", KICK }, { "808 Kick Drum", KICK },
        { "Kickstart Loop", NONE }, { "Kicking It 140", NONE },
        { "Snare", SNARE }, { "Snr", SNARE }, { "SD", SNARE }, { "Snare Roll", SNARE }, { "Snares 2", SNARE },
        { "Clap", CLAP }, { "CLP", CLAP }, { "Handclaps", CLAP },
        { "Rimshot", RIM }, { "Side Stick", RIM },
        { "HH", HAT }, { "Hi Hat Closed", HAT }, { "Hi-Hat", HAT }, { "HiHat", HAT }, { "Closed Hats", HAT }, { "CH", HAT },
        { "Hi Hat Open", OPENHAT }, { "Open Hat", OPENHAT }, { "OH", OPENHAT }, { "OHH", OPENHAT },
        { "Perc", PERC }, { "Percussion Loop", PERC }, { "Top", PERC }, { "Congas", PERC },
        { "Shkr", SHAKER }, { "Shaker", SHAKER }, { "Tambourine", SHAKER },
        { "Toms", TOM }, { "Floor Tom", TOM }, { "Impact", IMPACT },
        { "Crash", CYMBALS }, { "Ride", CYMBALS }, { "Overheads", CYMBALS },
        { "Full", BREAK }, { "Full Loop", BREAK }, { "Breakbeat", BREAK },
        // two roles side by side: a stem of both; a role named earlier in another field is the loop's name
        { "Kick Snare", NONE }, { "Kick & Snare", NONE }, { "Night Ride - Kick", KICK }, { "Snare_Kick", KICK },
        { "Room Tone", NONE }, { "Snaer", NONE },
    };
    for (const auto& [name, role] : cases)
    {
        const auto r = stems::roleOf (stems::wordsOf (name), stems::fieldStartsOf (name));
        EXPECT_EQ (r.role, role) << name << " -> " << (r.role == NONE ? "NONE" : roleName (r.role)) << " " << r.problem;
    }
    // the layer number right after the role
    const auto words = stems::wordsOf ("SNARE 2");
    EXPECT_EQ (stems::roleOf (words).numberWord, 1);
}

TEST (StemNames, TempoAndFeelFromNames)
{
    const std::tuple<const char*, double, bool> tempos[] {
        { "Loop 140bpm", 140.0, false }, { "Loop 140 BPM", 140.0, false }, { "Loop_BPM140_Kick", 140.0, false },
        { "Night_140_KCK", 140.0, false }, { "Groove 92.5bpm", 92.5, false }, { "Kick 01", 0.0, false },
        { "Vol 120 Kick", 0.0, false }, { "Loop 2019", 0.0, false }, { "Loop 140bpm 150bpm", 0.0, true },
        { "Take 90 140bpm", 140.0, false }, { "A 120 B 130", 0.0, true },
    };
    for (const auto& [name, bpm, ambiguous] : tempos)
    {
        const auto t = stems::tempoOf (stems::wordsOf (name));
        EXPECT_DOUBLE_EQ (t.bpm, bpm) << name;
        EXPECT_EQ (t.ambiguous, ambiguous) << name;
    }
    const std::pair<const char*, int> feels[] { { "Loop Half Time", 2 }, { "Loop halftime", 2 }, { "Loop HT", 2 },
                                                { "Loop 70bpm feel2", 2 }, { "Loop feel4", 4 }, { "Loop", 0 } };
    for (const auto& [name, feel] : feels)
        EXPECT_EQ (stems::feelOf (stems::wordsOf (name)).feel, feel) << name;
    EXPECT_TRUE (stems::feelOf (stems::wordsOf ("Loop feel3")).invalid);
    EXPECT_EQ (stems::genreOf ("R&B Grooves"), "rnb");
    EXPECT_EQ (stems::genreOf ("Deep House"), "house");
    EXPECT_EQ (stems::genreOf ("Trapped"), "");
}

// One loop written four ways: the tempo in the name wins over the metadata, the metadata
// over an estimate from length and onsets; an estimate that cannot tell the bar count is
// reported and skipped unless a bar count is assumed.
TEST (PackIndex, TempoSourcesInOrder)
{
    testsupport::TempDir tmp;
    const auto root = tmp / "pack";
    juce::StringPairArray acid;
    acid.set (juce::WavAudioFormat::acidTempo, "150");
    acid.set (juce::WavAudioFormat::acidBeats, "4");
    ASSERT_TRUE (writeLoop (root.getChildFile ("trap/Named 140bpm/Kick.wav"), 140.0, acid)); // name over metadata
    ASSERT_TRUE (writeLoop (root.getChildFile ("trap/Tagged/Kick.wav"), 150.0, acid));
    ASSERT_TRUE (writeLoop (root.getChildFile ("trap/Plain/Kick.wav"), 160.0));
    // an unknown genre's range holds both 1 bar at 80 and 2 bars at 160: the onsets fit both
    ASSERT_TRUE (writeLoop (root.getChildFile ("beats/Plain/Kick.wav"), 80.0));

    stems::IndexOptions opt;
    stems::IndexReport r;
    ASSERT_EQ (stems::indexFolder (root, tmp / "m.json", opt, r), juce::String()) << r.table();
    std::map<juce::String, std::pair<int, juce::String>> got;
    for (const auto& s : r.sets)
        got[s.name] = { s.bpm, s.bpmSource };
    EXPECT_EQ (got["Named"], std::make_pair (140, juce::String ("name")));
    EXPECT_EQ (got["Tagged"], std::make_pair (150, juce::String ("metadata")));
    EXPECT_EQ (got["Plain"], std::make_pair (160, juce::String ("estimate")));
    EXPECT_EQ (r.sets.size(), 3u);

    opt.genre = "beats";
    ASSERT_EQ (stems::indexFolder (root.getChildFile ("beats"), tmp / "m.json", opt, r), "no usable stem sets in " + root.getChildFile ("beats").getFullPathName());
    const auto* s = skippedFile (r, "Plain/Kick.wav");
    ASSERT_NE (s, nullptr) << r.table();
    EXPECT_TRUE (s->reason.startsWith ("tempo ambiguous")) << s->reason;
    opt.assumeBars = 2;
    ASSERT_EQ (stems::indexFolder (root.getChildFile ("beats"), tmp / "m.json", opt, r), juce::String());
    ASSERT_EQ (r.sets.size(), 1u);
    EXPECT_EQ (r.sets[0].bpm, 160);
    EXPECT_EQ (r.sets[0].bpmSource, "assumed");
    opt.assumeBars = 3;
    EXPECT_EQ (stems::indexFolder (root, tmp / "m.json", opt, r), "--assume-bars must be 1, 2, 4 or 8");
}

TEST (PackIndex, StemsOfOneLoopFormASetAndOneShotsNone)
{
    testsupport::TempDir tmp;
    const auto root = tmp / "pack";
    const auto dir = root.getChildFile ("House Stuff");
    for (auto name : { "Sunrise 124bpm Kick", "Sunrise 124bpm Hat", "Sunrise 124bpm Kick 2", "Dusk 124bpm Kick",
                       "Dusk 124bpm Clap" })
        ASSERT_TRUE (writeLoop (dir.getChildFile (juce::String (name) + ".wav"), 124.0, {}, 2));
    ASSERT_TRUE (writeLoop (dir.getChildFile ("Dusk 124bpm Hat.wav"), 124.0, {}, 3)); // does not fit its loop
    // a folder of unrelated one-shots
    for (auto name : { "Kick 01", "Kick 02", "Snare Tight", "Clap Big" })
    {
        juce::AudioBuffer<float> hit (1, 9000);
        hit.clear();
        hit.setSample (0, 0, 0.9f);
        ASSERT_TRUE (demo::writeWav (root.getChildFile ("House Shots/" + juce::String (name) + ".wav"), hit, 44100, 16));
    }
    stems::IndexReport r;
    ASSERT_EQ (stems::indexFolder (root, tmp / "m.json", {}, r), juce::String());
    ASSERT_EQ (r.sets.size(), 2u) << r.table();
    EXPECT_EQ (r.sets[0].name, "Dusk");
    EXPECT_EQ (r.sets[1].name, "Sunrise");
    ASSERT_EQ (r.sets[1].groups.size(), 2u);
    EXPECT_EQ (r.sets[1].groups[0].files.size(), 2u); // "Kick" and "Kick 2" layered
    EXPECT_EQ (r.sets[1].groups[0].files[1].first, "House Stuff/Sunrise 124bpm Kick 2.wav");
    EXPECT_EQ (r.sets[0].groups.size(), 2u);
    ASSERT_NE (skippedFile (r, "House Stuff/Dusk 124bpm Hat.wav"), nullptr);
    EXPECT_TRUE (skippedFile (r, "House Stuff/Dusk 124bpm Hat.wav")->reason.contains ("does not fit"));
    for (auto name : { "Kick 01", "Kick 02", "Snare Tight", "Clap Big" })
    {
        const auto* s = skippedFile (r, "House Shots/" + juce::String (name) + ".wav");
        ASSERT_NE (s, nullptr) << name;
        EXPECT_TRUE (s->reason.contains ("one-shot")) << s->reason;
    }
}

// Re-indexing with --merge keeps the ids of groups whose files are still there (also when
// a file was renamed), gives new groups new ids and reports the groups that are gone.
TEST (PackIndex, MergeKeepsIdsAcrossAReIndex)
{
    testsupport::TempDir tmp;
    const auto root = tmp / "trap";
    for (auto name : { "A 140bpm/Kick", "A 140bpm/Snare", "A 140bpm/Hat", "B 150bpm/Kick", "B 150bpm/Clap" })
        ASSERT_TRUE (writeLoop (root.getChildFile (juce::String (name) + ".wav"), juce::String (name).contains ("140") ? 140.0 : 150.0));
    const auto out = tmp / "manifest.json";
    stems::IndexReport first;
    ASSERT_EQ (stems::indexFolder (root, out, {}, first), juce::String());
    std::map<juce::String, int> before;
    for (const auto& s : first.sets)
        for (const auto& g : s.groups)
            before[g.files[0].first] = g.id;
    ASSERT_EQ (before.size(), 5u);

    // added: a new loop; renamed: B's kick; removed: A's hat
    ASSERT_TRUE (writeLoop (root.getChildFile ("C 145bpm/Kick.wav"), 145.0));
    ASSERT_TRUE (root.getChildFile ("B 150bpm/Kick.wav").moveFileTo (root.getChildFile ("B 150bpm/BD.wav")));
    ASSERT_TRUE (root.getChildFile ("A 140bpm/Hat.wav").deleteFile());

    stems::IndexOptions opt;
    opt.merge = true;
    stems::IndexReport again;
    ASSERT_EQ (stems::indexFolder (root, out, opt, again), juce::String());
    std::map<juce::String, int> after;
    for (const auto& s : again.sets)
        for (const auto& g : s.groups)
            after[g.files[0].first] = g.id;
    EXPECT_EQ (after["A 140bpm/Kick.wav"], before["A 140bpm/Kick.wav"]);
    EXPECT_EQ (after["A 140bpm/Snare.wav"], before["A 140bpm/Snare.wav"]);
    EXPECT_EQ (after["B 150bpm/Clap.wav"], before["B 150bpm/Clap.wav"]);
    EXPECT_EQ (after["B 150bpm/BD.wav"], before["B 150bpm/Kick.wav"]);
    int highest = 0;
    for (auto& [f, id] : before)
        highest = std::max (highest, id);
    EXPECT_GT (after["C 145bpm/Kick.wav"], highest); // never an id a saved project may still hold
    ASSERT_EQ (again.vanished.size(), 1);
    EXPECT_TRUE (again.vanished[0].startsWith (juce::String (before["A 140bpm/Hat.wav"]) + " ")) << again.vanished[0];
    EXPECT_EQ (again.keptIds, 4);
    EXPECT_EQ (again.newIds, 1);

    // what was written is what the report says
    Manifest m;
    ASSERT_EQ (m.load (out), juce::String());
    EXPECT_NE (m.group (before["B 150bpm/Kick.wav"]), nullptr);
    EXPECT_EQ (m.group (before["A 140bpm/Hat.wav"]), nullptr);
}

TEST (PackIndex, DryRunWritesNothingAndTellsWhatItUnderstood)
{
    testsupport::TempDir tmp;
    ASSERT_TRUE (writeLoop ((tmp / "pack").getChildFile ("trap/Loop 140bpm/Kick.wav"), 140.0));
    stems::IndexOptions opt;
    opt.dryRun = true;
    stems::IndexReport r;
    const auto out = tmp / "m.json";
    ASSERT_EQ (stems::indexFolder (tmp / "pack", out, opt, r), juce::String());
    EXPECT_FALSE (out.exists());
    EXPECT_TRUE (r.table().contains ("trap / pack / Loop   140 BPM (name), feel 4")) << r.table();
    EXPECT_TRUE (r.table().contains ("KICK")) << r.table();
}

// The messy pack against its golden table: every file's role, every loop's tempo and feel,
// and the sets exactly.
TEST (PackIndex, MessyPackIsUnderstoodAsItsGoldenTableSays)
{
    testsupport::TempDir tmp;
    const auto pack = tmp / "messy";
    std::vector<stems::Expected> expected;
    ASSERT_EQ (stems::makeMessyPack (pack, &expected), juce::String());
    ASSERT_EQ (stems::readExpected (pack.getChildFile ("expected.tsv")).size(), expected.size());
    stems::IndexReport r;
    ASSERT_EQ (stems::indexFolder (pack, tmp / "m.json", {}, r), juce::String());

    struct Got
    {
        juce::String what;
        int bpm = 0, feel = 0;
        size_t set = 0;
    };
    std::map<juce::String, Got> got;
    for (size_t s = 0; s < r.sets.size(); ++s)
        for (const auto& g : r.sets[s].groups)
            for (const auto& [file, fa] : g.files)
                got[file] = { roleName (g.role), r.sets[s].bpm, r.sets[s].feel, s };
    for (const auto& sk : r.skipped)
    {
        juce::String kind = "other";
        if (sk.reason.contains ("one-shot"))
            kind = "one-shot";
        else if (sk.reason.startsWith ("MIDI"))
            kind = "midi";
        else if (sk.reason.startsWith ("role unknown"))
            kind = "role";
        else if (sk.reason.contains ("ambiguous"))
            kind = "ambiguous";
        else if (sk.reason.startsWith ("not an audio"))
            kind = "not-audio";
        got[sk.file] = { "skip:" + kind, 0, 0, 0 };
    }
    int roles = 0, rolesRight = 0, tempos = 0, temposRight = 0;
    std::map<juce::String, std::set<size_t>> setsOfLabel;
    std::map<size_t, std::set<juce::String>> labelsOfSet;
    for (const auto& e : expected)
    {
        const auto& g = got[e.file];
        ++roles;
        rolesRight += g.what == e.what ? 1 : 0;
        EXPECT_EQ (g.what, e.what) << e.file;
        if (e.bpm > 0)
        {
            ++tempos;
            temposRight += g.bpm == e.bpm && g.feel == e.feel ? 1 : 0;
            EXPECT_EQ (g.bpm, e.bpm) << e.file;
            EXPECT_EQ (g.feel, e.feel) << e.file;
            setsOfLabel[e.set].insert (g.set);
            labelsOfSet[g.set].insert (e.set);
        }
    }
    for (const auto& [label, sets] : setsOfLabel)
        EXPECT_EQ (sets.size(), 1u) << label << " is split";
    for (const auto& [set, labels] : labelsOfSet)
        EXPECT_EQ (labels.size(), 1u) << "set " << set << " mixes loops";
    EXPECT_GE (rolesRight, roles * 98 / 100);
    EXPECT_GE (temposRight, tempos * 99 / 100);
    std::printf ("messy pack: roles %d/%d, tempos %d/%d, %zu sets\n", rolesRight, roles, temposRight, tempos, r.sets.size());
}
