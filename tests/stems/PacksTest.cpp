// A library of many folders: packs added where they live beside the system
// library, re-indexed, removed and added again with every group's id kept,
// listed, and refused with a clear message (and nothing changed) when the
// folder is no pack.

#include "kavrin-stems/DemoSynth.h"
#include "library/PackLibrary.h"
#include "library/Platform.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <map>

using namespace zolt;

namespace
{
/** A one-bar loop of 16th-note ticks at bpm. */
bool writeTicks (const juce::File& f, double bpm)
{
    const double sr = 44100.0;
    juce::AudioBuffer<float> b (2, (int) std::llround (240.0 / bpm * sr));
    b.clear();
    for (int s = 0; s < 16; ++s)
        for (int i = 0; i < 600; ++i)
        {
            const auto at = (int) std::llround (s * 240.0 / bpm * sr / 16.0) + i;
            if (at < b.getNumSamples())
                for (int c = 0; c < 2; ++c)
                    b.setSample (c, at, (s % 4 == 0 ? 0.8f : 0.3f) * (float) (std::sin (i * 0.7) * std::exp (-i / 130.0)));
        }
    return f.getParentDirectory().createDirectory() && demo::writeWav (f, b, sr, 24);
}

struct Library
{
    testsupport::TempDir tmp;
    juce::File system = tmp / "system", user = tmp / "user/manifest.json";

    Library()
    {
        // a system library of one trap loop, its audio beside it
        for (auto role : { "Kick", "Snare" })
            writeTicks (system.getChildFile ("Brenwick/Kavrin/Drums/trap/Base 140bpm/" + juce::String (role) + ".wav"), 140.0);
        stems::IndexReport r;
        const auto drums = system.getChildFile ("Brenwick/Kavrin/Drums");
        EXPECT_EQ (stems::indexFolder (drums, system.getChildFile ("Brenwick/Kavrin/manifest.json"), {}, r), juce::String());
        platform::setSystemSupportFolderForTesting (system);
    }
    ~Library() { platform::setSystemSupportFolderForTesting ({}); }

    juce::File pack (const juce::String& name, std::initializer_list<const char*> files, double bpm = 140.0)
    {
        const auto dir = tmp / ("elsewhere/" + name);
        for (auto f : files)
            writeTicks (dir.getChildFile (f), bpm);
        return dir;
    }

    /** Every group of the library as user's manifest gives it: id by its file's full path. */
    std::map<juce::String, int> ids() const
    {
        Manifest m;
        EXPECT_EQ (m.load (user), juce::String());
        std::map<juce::String, int> out;
        for (const auto& s : m.sets)
            for (const auto& g : s.groups)
            {
                const auto f = m.fileFor (g.files[0]);
                EXPECT_TRUE (f.existsAsFile()) << g.files[0].file;
                out[f.getFullPathName()] = g.id;
            }
        return out;
    }
};
} // namespace

TEST (Packs, AddRemoveAndListKeepEveryId)
{
    Library lib;
    const auto night = lib.pack ("Night Pack", { "trap/Dusk 150bpm/Kick.wav", "trap/Dusk 150bpm/Hat.wav", "trap/Dawn 145bpm/Kick.wav",
                                                 "Read Me.txt" });
    const auto day = lib.pack ("Day Pack", { "house/Noon 124bpm/Kick.wav", "house/Noon 124bpm/Clap.wav" }, 124.0);

    const auto a = packs::addPack (lib.user, night, {});
    ASSERT_EQ (a.error, juce::String());
    EXPECT_EQ (a.loops, 2);
    EXPECT_EQ (a.groups, 3);
    EXPECT_EQ (a.skipped, 1);
    ASSERT_EQ (packs::addPack (lib.user, day, {}).error, juce::String());
    const auto first = lib.ids();
    ASSERT_EQ (first.size(), 7u); // the system library's two groups and the packs' five
    for (const auto& [file, id] : first)
        if (file.contains ("elsewhere"))
            EXPECT_GE (id, Manifest::kFirstPackId) << file;
        else
            EXPECT_LT (id, Manifest::kFirstPackId) << file;

    // re-indexing a pack, with a loop added to it, keeps the ids it had
    writeTicks (night.getChildFile ("trap/Dawn 145bpm/Snare.wav"), 140.0); // as long as its kick
    const auto again = packs::addPack (lib.user, night, {});
    ASSERT_EQ (again.error, juce::String());
    EXPECT_TRUE (again.readded);
    EXPECT_EQ (again.keptIds, 3) << again.report.table();
    auto second = lib.ids();
    ASSERT_EQ (second.size(), 8u) << again.report.table();
    for (const auto& [file, id] : first)
        EXPECT_EQ (second[file], id) << file;
    const int snareId = second[night.getChildFile ("trap/Dawn 145bpm/Snare.wav").getFullPathName()];
    for (const auto& [file, id] : first)
        EXPECT_GT (snareId, id);

    // removed: its groups leave the library; the others keep theirs
    int removed = 0;
    ASSERT_EQ (packs::removePack (lib.user, night, &removed), juce::String());
    EXPECT_EQ (removed, 4);
    const auto third = lib.ids();
    EXPECT_EQ (third.size(), 4u);
    for (const auto& [file, id] : third)
        EXPECT_EQ (second[file], id) << file;
    EXPECT_NE (packs::removePack (lib.user, night), juce::String()); // not a pack any more

    // added again: the same ids come back, a new pack gets ids above all of them
    ASSERT_EQ (packs::addPack (lib.user, night, {}).error, juce::String());
    const auto other = lib.pack ("Other", { "rnb/Slow 80bpm/Kick.wav" }, 80.0);
    ASSERT_EQ (packs::addPack (lib.user, other, {}).error, juce::String());
    auto fourth = lib.ids();
    for (const auto& [file, id] : second)
        EXPECT_EQ (fourth[file], id) << file;
    EXPECT_GT (fourth[other.getChildFile ("rnb/Slow 80bpm/Kick.wav").getFullPathName()], snareId);

    packs::LibraryInfo info;
    ASSERT_EQ (packs::listPacks (lib.user, info), juce::String());
    EXPECT_TRUE (info.base.contains ("system library")) << info.base;
    EXPECT_EQ (info.baseSets, 1);
    EXPECT_EQ (info.baseGroups, 2);
    ASSERT_EQ (info.packs.size(), 3u);
    EXPECT_EQ (info.packs[0].root, day);
    EXPECT_EQ (info.packs[1].root, night);
    EXPECT_EQ (info.packs[1].sets, 2);
    EXPECT_EQ (info.packs[1].groups, 4);
    ASSERT_EQ (info.packs[1].skipped.size(), 1u);
    EXPECT_EQ (info.packs[1].skipped[0].file, "Read Me.txt");
}

// A manifest the user made with "index" keeps its own library beneath the packs added to it.
TEST (Packs, AnIndexedUserLibraryKeepsItsSetsAndIds)
{
    Library lib;
    const auto own = lib.pack ("Own", { "trap/Mine 150bpm/Kick.wav", "trap/Mine 150bpm/Snare.wav" });
    stems::IndexReport r;
    ASSERT_TRUE (lib.user.getParentDirectory().createDirectory());
    ASSERT_EQ (stems::indexFolder (own, lib.user, {}, r), juce::String());
    const auto before = lib.ids();
    const auto pack = lib.pack ("Pack", { "trap/Theirs 140bpm/Kick.wav" });
    ASSERT_EQ (packs::addPack (lib.user, pack, {}).error, juce::String());
    auto after = lib.ids();
    EXPECT_EQ (after.size(), before.size() + 1);
    for (const auto& [file, id] : before)
        EXPECT_EQ (after[file], id) << file;
}

// What is no pack is refused with the reason, and the manifest stays byte for byte.
TEST (Packs, ABadFolderChangesNothing)
{
    Library lib;
    ASSERT_EQ (packs::addPack (lib.user, lib.pack ("Good", { "trap/Ok 140bpm/Kick.wav" }), {}).error, juce::String());
    const auto before = lib.user.loadFileAsString();
    const auto empty = lib.tmp / "elsewhere/Notes";
    testsupport::writeText (empty.getChildFile ("notes.txt"), "no audio here");
    testsupport::writeText (lib.tmp / "elsewhere/file.wav", "not even audio");
    const std::pair<juce::File, const char*> cases[] {
        { lib.tmp / "elsewhere/Missing", "no such folder: " },
        { lib.tmp / "elsewhere/file.wav", "not a folder: " },
        { empty, "no usable stem sets in " },
    };
    for (const auto& [folder, message] : cases)
    {
        const auto res = packs::addPack (lib.user, folder, {});
        EXPECT_TRUE (res.error.startsWith (message)) << res.error;
        EXPECT_EQ (lib.user.loadFileAsString(), before) << folder.getFullPathName();
    }
    // a cancelled add writes nothing either
    std::atomic<bool> cancel { true };
    stems::IndexOptions opt;
    opt.cancel = &cancel;
    EXPECT_EQ (packs::addPack (lib.user, lib.pack ("Late", { "trap/Late 140bpm/Kick.wav" }), opt).error, "cancelled");
    EXPECT_EQ (lib.user.loadFileAsString(), before);
    // an unreadable manifest is reported, not replaced
    testsupport::writeText (lib.user, "{ not json");
    const auto res = packs::addPack (lib.user, lib.pack ("Late", {}), {});
    EXPECT_TRUE (res.error.startsWith ("cannot read " + lib.user.getFullPathName())) << res.error;
    EXPECT_EQ (lib.user.loadFileAsString(), "{ not json");
}

// A manifest's packs as read: each pack's files under its own folder and nowhere else; a pack
// without an absolute folder is ignored, and its genres join the library's with their defaults.
TEST (Packs, APackFileStaysInItsPackFolder)
{
    testsupport::TempDir tmp;
    const auto pack = tmp / "Pack";
    ASSERT_TRUE (writeTicks (pack.getChildFile ("in.wav"), 140.0));
    ASSERT_TRUE (writeTicks (tmp / "outside.wav", 140.0));
    const auto group = [] (int id, const char* file) {
        return juce::String (R"({"id":)") + juce::String (id) + R"(,"role":"KICK","files":[{"file":")" + file + R"("}]})";
    };
    const auto set = [&] (int id, const char* file) {
        return R"({"genre":"house","name":"S","bpm":124,"groups":[)" + group (id, file) + "]}";
    };
    testsupport::writeText (tmp / "m.json", R"({"root":"", "sets":[], "packs":[)"
                                                R"({"root":")" + pack.getFullPathName() + R"(","sets":[)" + set (1000000, "in.wav") + ","
                                                + set (1000001, "../outside.wav") + "]},"
                                                R"({"root":"relative/folder","sets":[)" + set (1000002, "in.wav") + "]}]}");
    Manifest m;
    ASSERT_EQ (m.load (tmp / "m.json"), juce::String());
    ASSERT_EQ (m.packRoots.size(), 1u);
    ASSERT_NE (m.group (1000000), nullptr);
    EXPECT_EQ (m.fileFor (m.group (1000000)->files[0]), pack.getChildFile ("in.wav"));
    EXPECT_EQ (m.group (1000001), nullptr); // its file would leave the pack's folder
    EXPECT_EQ (m.group (1000002), nullptr);
    EXPECT_EQ (m.missingGroups, 1);
    ASSERT_NE (m.genre ("house"), nullptr);
    EXPECT_EQ (m.genre ("house")->feelDefault, 4);
    EXPECT_EQ (m.roleLevel ("house", KICK), -13.0f);
}
