// Packs dropped on the window: indexed in the background while the loop plays
// on (the audio thread allocates nothing meanwhile), taken over by every open
// instance at once, and refused with the reason and no change when the drop
// holds no pack. A drop of several folders is added whole or not at all.

#include "PluginTestSupport.h"

#include "AllocCounter.h"
#include "kavrin-stems/DemoSynth.h"

#include <gtest/gtest.h>

#include <thread>

using namespace plugintest;

namespace
{
/** A pack of one trap loop (kick and snare, 16th-note ticks) somewhere outside the library. */
juce::File writePack (const juce::File& dir)
{
    const double sr = 44100.0, bpm = 150.0;
    juce::AudioBuffer<float> b (2, (int) std::llround (2 * 240.0 / bpm * sr));
    b.clear();
    for (int s = 0; s < 32; ++s)
        for (int i = 0; i < 600; ++i)
            if (const auto at = (int) std::llround (s * 240.0 / bpm * sr / 16.0) + i; at < b.getNumSamples())
                for (int c = 0; c < 2; ++c)
                    b.setSample (c, at, (s % 4 == 0 ? 0.8f : 0.3f) * (float) (std::sin (i * 0.7) * std::exp (-i / 130.0)));
    for (auto role : { "Kick", "Snare" })
        EXPECT_TRUE (zolt::demo::writeWav (dir.getChildFile ("trap/Dusk 150bpm/" + juce::String (role) + ".wav"), b, sr, 24));
    return dir;
}

/** A pack of many one-bar loops (kick, snare and hat each): slow enough to index that a test
    can cancel it part way. */
juce::File writeBigPack (const juce::File& dir, int loops)
{
    const double sr = 44100.0, bpm = 150.0;
    juce::AudioBuffer<float> b (1, (int) std::llround (240.0 / bpm * sr));
    b.clear();
    for (int s = 0; s < 16; ++s)
        for (int i = 0; i < 600; ++i)
            if (const auto at = (int) std::llround (s * 240.0 / bpm * sr / 16.0) + i; at < b.getNumSamples())
                b.setSample (0, at, (s % 4 == 0 ? 0.8f : 0.3f) * (float) (std::sin (i * 0.7) * std::exp (-i / 130.0)));
    for (int l = 0; l < loops; ++l)
        for (auto role : { "Kick", "Snare", "Hat" })
            EXPECT_TRUE (zolt::demo::writeWav (dir.getChildFile ("trap/Loop " + juce::String::charToString ((juce::juce_wchar) ('A' + l % 26))
                                                                 + juce::String::charToString ((juce::juce_wchar) ('a' + l / 26))
                                                                 + " 150bpm/" + role + ".wav"),
                                               b, sr, 16));
    return dir;
}

juce::File userManifest()
{
    return juce::File (juce::SystemStats::getEnvironmentVariable ("XDG_DATA_HOME", {})).getChildFile ("Brenwick/Kavrin/manifest.json");
}

int packGroups (const VOVEZIVIVProcessor& p)
{
    int n = 0;
    for (const auto& [id, g] : p.manifest.groupIndex)
        n += id >= zolt::Manifest::kFirstPackId ? 1 : 0;
    return n;
}
} // namespace

TEST (PackDrop, AFolderDroppedWhileTheLoopPlaysIsAddedAndTheLoopPlaysOn)
{
    writeLibrary (standardLibrary());
    testsupport::TempDir tmp;
    const auto pack = writePack (tmp / "Night Pack");
    Harness h;
    h.proc->setSeedForTesting (5);
    h.proc->generate();
    ASSERT_TRUE (h.waitForSet());
    const auto lanes = h.proc->genState.lanes;
    h.head.playing = true;
    h.process (20);

    // windows of 400 blocks of 256 at 48 kHz: longer than the one-bar loop at 120 BPM
    constexpr int kWindow = 400;
    const float before = h.processPeak (kWindow);
    ASSERT_GT (before, 0.0f);
    ASSERT_TRUE (h.proc->sharedLibrary->add ({ pack.getFullPathName() }));
    std::int64_t allocations = 0, deallocations = 0;
    int windows = 0, quietWindows = 0;
    const auto until = juce::Time::getMillisecondCounter() + 60000;
    while ((h.proc->sharedLibrary->busy() || packGroups (*h.proc) == 0 || windows < 2)
           && juce::Time::getMillisecondCounter() < until)
    {
        float peak = 0.0f;
        for (int b = 0; b < kWindow; ++b)
        {
            testsupport::AllocCounter counter;
            h.process();
            allocations += counter.allocations();
            deallocations += counter.deallocations();
            peak = std::max (peak, h.peak (0));
        }
        ++windows;
        quietWindows += peak < 0.5f * before ? 1 : 0;
        pump (1);
    }
    EXPECT_EQ (allocations, 0);
    EXPECT_EQ (deallocations, 0);
    EXPECT_GT (windows, 0);
    EXPECT_EQ (quietWindows, 0);
    EXPECT_EQ (packGroups (*h.proc), 2);
    EXPECT_EQ (h.proc->statusMessage, "Added 1 loop from Night Pack, 0 files skipped");
    EXPECT_FALSE (h.proc->statusIsError);
    // the record keeps its lanes and the set it plays
    ASSERT_EQ (h.proc->genState.lanes.size(), lanes.size());
    for (size_t i = 0; i < lanes.size(); ++i)
        EXPECT_EQ (h.proc->genState.lanes[i].group, lanes[i].group);
    EXPECT_TRUE (h.waitForSet());
    EXPECT_GT (h.processPeak (kWindow), 0.5f * before);
    h.head.playing = false;
    h.process (20);
    removeLibrary();
}

TEST (PackDrop, EveryOpenInstanceSeesAPackAddedByOne)
{
    writeLibrary (standardLibrary());
    testsupport::TempDir tmp;
    const auto pack = writePack (tmp / "Shared Pack");
    Harness a, b;
    ASSERT_EQ (a.proc->sharedLibrary, b.proc->sharedLibrary);
    ASSERT_EQ (packGroups (*b.proc), 0);
    ASSERT_TRUE (a.proc->sharedLibrary->add ({ pack.getChildFile ("trap/Dusk 150bpm/Kick.wav").getFullPathName() }));
    ASSERT_TRUE (testsupport::pumpUntil ([&] { return packGroups (*a.proc) == 2 && packGroups (*b.proc) == 2; }, 60000));
    // the folder of the dropped file was added
    EXPECT_EQ (b.proc->statusMessage, "Added 1 loop from Dusk 150bpm, 0 files skipped");
    // a loop of the pack's groups renders and plays in the other instance, without a restart
    const int first = zolt::Manifest::kFirstPackId;
    b.proc->applyState (record ({ { first, zolt::KICK }, { first + 1, zolt::SNARE } }, 150.0), true, true);
    ASSERT_TRUE (b.waitForSet());
    b.head.playing = true;
    EXPECT_GT (b.processPeak (400), 0.0f);
    b.head.playing = false;
    b.process (20);
    // an instance opened later has it too
    Harness c;
    EXPECT_EQ (packGroups (*c.proc), 2);
    removeLibrary();
}

TEST (PackDrop, ADropWithoutAPackSaysWhyAndChangesNothing)
{
    writeLibrary (standardLibrary());
    testsupport::TempDir tmp;
    Harness h;
    const auto before = userManifest().loadFileAsString();
    const auto sets = h.proc->manifest.sets.size();

    EXPECT_FALSE (h.proc->sharedLibrary->add ({ (tmp / "gone/Loops").getFullPathName() }));
    EXPECT_EQ (h.proc->statusMessage, "Can't read Loops");
    EXPECT_TRUE (h.proc->statusIsError);
    EXPECT_FALSE (SharedLibrary::canAdd ({ (tmp / "notes.txt").getFullPathName() }));

    testsupport::writeText (tmp / "Notes/readme.txt", "no audio here");
    testsupport::writeText (tmp / "Notes/broken.wav", "not audio either");
    ASSERT_TRUE (h.proc->sharedLibrary->add ({ (tmp / "Notes").getFullPathName() }));
    ASSERT_TRUE (testsupport::pumpUntil ([&] { return ! h.proc->sharedLibrary->busy(); }, 60000));
    pump (20);
    EXPECT_EQ (h.proc->statusMessage, "Can't add Notes: no loops found (2 files skipped)");
    EXPECT_TRUE (h.proc->statusIsError);
    EXPECT_EQ (userManifest().loadFileAsString(), before);
    EXPECT_EQ (h.proc->manifest.sets.size(), sets);
    removeLibrary();
}

TEST (PackDrop, ADropOfSeveralFoldersIsAddedWholeOrNotAtAll)
{
    // A second folder that fails, or a cancel while the second folder is indexed, leaves out the
    // first folder too: the manifest and every instance's library stay as they were.
    enum class Ending { secondFails, cancelledInSecond };
    struct Case
    {
        const char* name;
        Ending ending;
        const char* status;
    };
    const Case cases[] = {
        { "second folder fails", Ending::secondFails, "Can't add 2 folders: no loops found (2 files skipped)" },
        { "cancelled in the second folder", Ending::cancelledInSecond, "Cancelled adding 2 folders: the library is unchanged" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        writeLibrary (standardLibrary());
        testsupport::TempDir tmp;
        const auto first = writePack (tmp / "First Pack");
        juce::File second = tmp / "Notes";
        if (c.ending == Ending::secondFails)
        {
            testsupport::writeText (second.getChildFile ("readme.txt"), "no audio here");
            testsupport::writeText (second.getChildFile ("broken.wav"), "not audio either");
        }
        else
            second = writeBigPack (tmp / "Big Pack", 40);
        Harness a, b;
        const auto before = userManifest().loadFileAsString();
        const auto sets = a.proc->manifest.sets.size();

        ASSERT_TRUE (a.proc->sharedLibrary->add ({ first.getFullPathName(), second.getFullPathName() }));
        EXPECT_EQ (b.proc->statusMessage, "Adding 2 folders... (Esc or click to cancel)");
        if (c.ending == Ending::cancelledInSecond)
        {
            // the first folder is in the draft, the second on its way (the add needs no message loop
            // until its end, so the cancel comes within moments of the second folder's start)
            const auto until = juce::Time::getMillisecondCounter() + 60000;
            while (a.proc->sharedLibrary->foldersIndexed() < 1 && juce::Time::getMillisecondCounter() < until)
                std::this_thread::yield();
            ASSERT_EQ (a.proc->sharedLibrary->foldersIndexed(), 1);
            EXPECT_TRUE (a.proc->sharedLibrary->cancel());
            EXPECT_EQ (b.proc->statusMessage, "Cancelling...");
            EXPECT_FALSE (a.proc->sharedLibrary->cancel()); // once is enough
        }
        ASSERT_TRUE (testsupport::pumpUntil ([&] { return ! a.proc->sharedLibrary->busy(); }, 60000));
        pump (20);
        for (auto* p : { a.proc.get(), b.proc.get() })
        {
            EXPECT_EQ (p->statusMessage, c.status);
            EXPECT_TRUE (p->statusIsError);
            EXPECT_EQ (p->manifest.sets.size(), sets);
            EXPECT_EQ (packGroups (*p), 0);
        }
        EXPECT_EQ (userManifest().loadFileAsString(), before);
        EXPECT_FALSE (userManifest().getSiblingFile ("manifest.adding.json").exists());

        // the next drop is not cancelled by the last one's cancel
        ASSERT_TRUE (a.proc->sharedLibrary->add ({ first.getFullPathName() }));
        ASSERT_TRUE (testsupport::pumpUntil ([&] { return ! a.proc->sharedLibrary->busy(); }, 60000));
        pump (20);
        EXPECT_EQ (b.proc->statusMessage, "Added 1 loop from First Pack, 0 files skipped");
        EXPECT_EQ (packGroups (*b.proc), 2);
    }
    removeLibrary();
}
