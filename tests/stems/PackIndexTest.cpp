// Indexing sample packs as they come: the name vocabulary, where tempos come
// from, how stems gather into loops, id stability across re-indexing, and the
// messy pack against its golden table.

#include "kavrin-stems/DemoSynth.h"
#include "kavrin-stems/MessyPack.h"
#include "library/PackIndex.h"
#include "library/StemNames.h"
#include "library/LoopMetadata.h"
#include "library/Manifest.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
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

TEST (StemNames, HatQualifiersAndOneShotWords)
{
    const std::pair<const char*, Role> cases[] {
        { "Loop (Closed Hat)", HAT }, { "Loop 125 BPM Closed Hat", HAT }, { "Loop_ClosedHat", HAT },
        { "Loop (Open Hat)", OPENHAT }, { "Loop_OpenHat", OPENHAT }, { "Hat Opened 2", OPENHAT },
    };
    for (const auto& [name, role] : cases)
        EXPECT_EQ (stems::roleOf (stems::wordsOf (name), stems::fieldStartsOf (name)).role, role) << name;
    for (auto w : { "closed", "Closed", "open", "OPEN" })
        EXPECT_TRUE (stems::isHatQualifier (w)) << w;
    EXPECT_FALSE (stems::isHatQualifier ("loop"));
    for (auto n : { "Kick One Shot 01", "Trap One Shots", "OneShot Snare", "Clap one-shot" })
        EXPECT_TRUE (stems::namesOneShot (stems::wordsOf (n))) << n;
    for (auto n : { "Big Shot", "One Love 140bpm Kick", "Shots Fired" })
        EXPECT_FALSE (stems::namesOneShot (stems::wordsOf (n))) << n;
}

namespace
{
/** A single drum hit decaying over the whole file: a one-shot however long it is. */
bool writeHit (const juce::File& f, double seconds, double sr = 44100.0)
{
    juce::AudioBuffer<float> hit (2, (int) std::lround (seconds * sr));
    for (int i = 0; i < hit.getNumSamples(); ++i)
        for (int c = 0; c < 2; ++c)
            hit.setSample (c, i, 0.9f * (float) (std::sin (i * 2.0 * juce::MathConstants<double>::pi * 55.0 / sr)
                                                  * std::exp (-i / (0.25 * sr))));
    return f.getParentDirectory().createDirectory() && demo::writeWav (f, hit, sr, 24);
}
} // namespace

// Names as real packs write them, each in a folder of its own, indexed as one pack: what every
// file becomes (its role, or why it was skipped), its loop's tempo and feel, and which files
// form one set. Audio: 16th-note tick loops of the given bars at the tempo, or single hits.
TEST (PackIndex, RealWorldNamesBecomeTheirRolesTemposFeelsAndSets)
{
    testsupport::TempDir tmp;
    const auto root = tmp / "Packs";
    struct Case
    {
        const char* file;
        double bpm;    // the audio's tempo (feel 4 counting); 0: a single 2 s hit
        int bars;
        const char* what; // role, or "skip:<words the reason contains>"
        int wantBpm, wantFeel;
        const char* set;  // files with the same label form one set
    };
    const Case cases[] {
        // "Closed"/"Open" belong to the hat wherever they stand, never to the loop's name
        { "house/Parens 125bpm/Loop (Kick).wav", 125, 2, "KICK", 125, 4, "parens" },
        { "house/Parens 125bpm/Loop (Closed Hat).wav", 125, 2, "HAT", 125, 4, "parens" },
        { "house/Parens 125bpm/Loop (Open Hat).wav", 125, 2, "OPENHAT", 125, 4, "parens" },
        { "house/Spaces/Loop 125 BPM Kick.wav", 125, 2, "KICK", 125, 4, "spaces" },
        { "house/Spaces/Loop 125 BPM Closed Hat.wav", 125, 2, "HAT", 125, 4, "spaces" },
        { "house/Camel 125/Loop_Kick.wav", 125, 2, "KICK", 125, 4, "camel" },
        { "house/Camel 125/Loop_ClosedHat.wav", 125, 2, "HAT", 125, 4, "camel" },
        // R&B at 100 and 103 BPM without a feel: counted in 4 (halved they would be half a bar)
        { "R&B/Smooth/Velour 100 BPM Kick.wav", 100, 1, "KICK", 100, 4, "velour" },
        { "R&B/Smooth/Velour 100 BPM Snare.wav", 100, 1, "SNARE", 100, 4, "velour" },
        { "R&B/Smooth/Velour 100 BPM Hat.wav", 100, 1, "HAT", 100, 4, "velour" },
        { "R&B/Smooth/Satin_103_Kick.wav", 103, 2, "KICK", 103, 4, "satin" },
        { "R&B/Smooth/Satin_103_Clap.wav", 103, 2, "CLAP", 103, 4, "satin" },
        // ... and without a tempo anywhere: estimated in the feel whose range holds it
        { "R&B/Untitled/Kick.wav", 100, 1, "KICK", 100, 4, "untitled" },
        { "R&B/Untitled/Snare.wav", 100, 1, "SNARE", 100, 4, "untitled" },
        // R&B's own slow feel stays where the number fits it
        { "R&B/Slow/Honey 77bpm Kick.wav", 77, 2, "KICK", 77, 2, "honey" },
        { "R&B/Slow/Honey 77bpm Hat.wav", 77, 2, "HAT", 77, 2, "honey" },
        // a half-time trap loop named in its feel-4 tempo
        { "Trap/Half Time/Smoke 140 BPM Half Time Kick.wav", 140, 2, "KICK", 70, 2, "smoke" },
        { "Trap/Half Time/Smoke 140 BPM Half Time Snare.wav", 140, 2, "SNARE", 70, 2, "smoke" },
        // one-shots by their folder, their name or their shape, however long
        { "Trap/One Shots/Kick 808.wav", 0, 0, "skip:one-shot", 0, 0, "" },
        { "Trap/Kicks/Boom Kick.wav", 0, 0, "skip:one-shot: one decaying hit", 0, 0, "" },
        { "Trap/808s/Kick One Shot 01.wav", 0, 0, "skip:one-shot", 0, 0, "" },
        { "Trap/808s/Kick One Shot 02.wav", 0, 0, "skip:one-shot", 0, 0, "" },
    };
    for (const auto& c : cases)
    {
        const auto f = root.getChildFile (c.file);
        ASSERT_TRUE (c.bpm > 0 ? writeLoop (f, c.bpm, {}, c.bars) : writeHit (f, 2.0)) << c.file;
    }
    stems::IndexReport r;
    ASSERT_EQ (stems::indexFolder (root, tmp / "m.json", {}, r), juce::String()) << r.table();

    std::map<juce::String, std::tuple<juce::String, int, int, size_t>> got;
    for (size_t s = 0; s < r.sets.size(); ++s)
        for (const auto& g : r.sets[s].groups)
            for (const auto& f : g.files)
                got[f.first] = { roleName (g.role), r.sets[s].bpm, r.sets[s].feel, s };
    for (const auto& sk : r.skipped)
        got[sk.file] = { "skip:" + sk.reason, 0, 0, 0 };
    std::map<juce::String, std::set<size_t>> setsOf;
    for (const auto& c : cases)
    {
        const auto it = got.find (c.file);
        ASSERT_NE (it, got.end()) << c.file << "\n" << r.table();
        const auto& [what, bpm, feel, set] = it->second;
        const juce::String want (c.what);
        if (want.startsWith ("skip:"))
        {
            EXPECT_TRUE (what.startsWith (want)) << c.file << ": " << what;
            continue;
        }
        EXPECT_EQ (what, want) << c.file;
        EXPECT_EQ (bpm, c.wantBpm) << c.file;
        EXPECT_EQ (feel, c.wantFeel) << c.file;
        setsOf[c.set].insert (set);
    }
    for (const auto& [label, sets] : setsOf)
        EXPECT_EQ (sets.size(), 1u) << label << " is split\n" << r.table();
    // one set per label, named by what the stems share
    EXPECT_EQ (r.sets.size(), setsOf.size()) << r.table();
    for (const auto& s : r.sets)
        if (s.genre == "house")
        {
            EXPECT_EQ (s.name, "Loop") << r.table();
        }
}

// The loop metadata reader takes only what the chunks hold: a tempo and beat count from a whole
// ACID chunk, the sampler's loop, an AIFF's beat count; nothing from chunks cut short or
// claiming more than the file has.
TEST (LoopMetadata, ReadsWholeChunksAndNothingElse)
{
    auto le = [] (juce::MemoryOutputStream& o, const char* tag, const juce::MemoryBlock& body, std::uint32_t claimed = 0) {
        o.write (tag, 4);
        o.writeInt ((int) (claimed != 0 ? claimed : body.getSize()));
        o.write (body.getData(), body.getSize());
    };
    auto acid = [] (float tempo, int beats, size_t cut = 24) {
        juce::MemoryOutputStream b;
        b.writeInt (0); b.writeShort (60); b.writeShort (0); b.writeFloat (0.0f);
        b.writeInt (beats); b.writeShort (4); b.writeShort (4); b.writeFloat (tempo);
        juce::MemoryBlock m (b.getData(), std::min (cut, b.getDataSize()));
        return m;
    };
    auto wav = [&] (const std::function<void (juce::MemoryOutputStream&)>& chunks) {
        juce::MemoryOutputStream body;
        body.write ("WAVE", 4);
        chunks (body);
        juce::MemoryOutputStream o;
        o.write ("RIFF", 4);
        o.writeInt ((int) body.getDataSize());
        o << body.getMemoryBlock();
        return o.getMemoryBlock();
    };
    struct Case
    {
        const char* what;
        juce::MemoryBlock bytes;
        double tempo;
        int beats;
    };
    juce::MemoryOutputStream smpl;
    for (std::uint32_t v : { 0u, 0u, 22675u, 60u, 0u, 0u, 0u, 1u, 0u, 0u, 0u, 1000u, 45099u, 0u, 0u })
        smpl.writeInt ((int) v);
    const Case cases[] {
        { "acid", wav ([&] (auto& o) { le (o, "acid", acid (128.0f, 8)); }), 128.0, 8 },
        { "acid cut short", wav ([&] (auto& o) { le (o, "acid", acid (128.0f, 8, 20)); }), 0.0, 0 },
        { "acid claiming more than the file", wav ([&] (auto& o) { le (o, "acid", acid (128.0f, 8, 20), 0x7fffffff); }), 0.0, 0 },
        { "NaN tempo", wav ([&] (auto& o) { le (o, "acid", acid (std::numeric_limits<float>::quiet_NaN(), 4)); }), 0.0, 4 },
        { "after a junk chunk", wav ([&] (auto& o) { le (o, "JUNK", juce::MemoryBlock (8, true)); le (o, "acid", acid (90.0f, 4)); }), 90.0, 4 },
        { "not a WAV", juce::MemoryBlock ("RIFX....WAVEacid", 16), 0.0, 0 },
    };
    for (const auto& c : cases)
    {
        juce::MemoryInputStream in (c.bytes, false);
        const auto m = readLoopMetadata (in);
        EXPECT_DOUBLE_EQ (m.acidTempo, c.tempo) << c.what;
        EXPECT_EQ (m.beats, c.beats) << c.what;
    }
    // the sampler's loop decides the tempo of a beat count: 4 beats over 44,100 frames at 44.1 kHz
    const auto looped = wav ([&] (auto& o) {
        le (o, "acid", acid (0.0f, 4));
        le (o, "smpl", smpl.getMemoryBlock());
    });
    juce::MemoryInputStream in (looped, false);
    const auto m = readLoopMetadata (in);
    EXPECT_EQ (m.loopStart, 1000);
    EXPECT_EQ (m.loopEnd, 45099);
    EXPECT_NEAR (tempoFromMetadata (m, 90000, 44100.0), 240.0, 1e-9);
    EXPECT_EQ (tempoFromMetadata (m, 90000, 0.0), 0.0);
}
