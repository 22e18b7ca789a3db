// Background rendering and the hand-over of sets, with real renders of a
// fixture library.

#include "PluginTestSupport.h"

#include "TestSupport.h"
#include "library/Platform.h"

#include <gtest/gtest.h>

using namespace plugintest;

namespace
{
// Each test starts from the standard fixture library written in SetUp, so every render reads real
// stems from disk.
class HandOver : public ::testing::Test
{
protected:
    void SetUp() override { writeLibrary (standardLibrary()); }
};
} // namespace

TEST_F (HandOver, GeneratedLoopIsRenderedAndPlaysOnMainAndRoleBuses)
{
    Harness h;
    // A fixed seed makes generate() pick the same lanes on every run, so the checks below repeat
    // exactly.
    h.proc->setSeedForTesting (1);
    h.proc->generate();
    ASSERT_TRUE (h.waitForSet());
    const auto& set = *h.proc->currentSet;
    EXPECT_EQ (set.lanes.size(), h.proc->genState.lanes.size());
    // 96000 = 4 beats × 0.5 s per beat at 120 BPM × 48000 samples per second, the harness's rate
    // here.
    EXPECT_EQ (set.lengthSamples, 96000); // one bar at 120 BPM
    // Equal generation numbers show that the installed set answers the newest render request.
    EXPECT_EQ ((std::int32_t) set.generation, h.proc->renderGeneration.load());
    h.head.playing = true;
    float mainPeak = 0.0f, kickPeak = 0.0f;
    // 400 blocks of 256 samples span more than the one-bar loop, so each peak sees every hit;
    // index 0 is read for the main output and index 2 for a role bus.
    for (int b = 0; b < 400; ++b)
    {
        h.process();
        mainPeak = std::max (mainPeak, h.peak (0));
        kickPeak = std::max (kickPeak, h.peak (2));
    }
    EXPECT_GT (mainPeak, 0.05f);
    EXPECT_GT (kickPeak, 0.01f);
}

TEST_F (HandOver, QuickRequestsInstallOnlyTheNewestSet)
{
    Harness h;
    h.proc->setSeedForTesting (2);
    for (int i = 0; i < 5; ++i)
        h.proc->generate();
    // Right after the five requests at least one render is still pending, since nothing has pumped
    // the message loop yet.
    EXPECT_GE (h.proc->rendersPending.load(), 1);
    ASSERT_TRUE (h.waitForSet());
    // Once the set is in, nothing is left pending: the earlier requests did not each leave a set
    // to install later.
    EXPECT_EQ (h.proc->rendersPending.load(), 0);
    EXPECT_EQ ((std::int32_t) h.proc->currentSet->generation, h.proc->renderGeneration.load());
    EXPECT_EQ (h.proc->currentSet->state.lanes.size(), h.proc->genState.lanes.size());
    // The lane groups match the latest genState, which is the fifth generate's result.
    for (size_t i = 0; i < h.proc->genState.lanes.size(); ++i)
        EXPECT_EQ (h.proc->currentSet->state.lanes[i].group, h.proc->genState.lanes[i].group);
    // publishedSet is the pointer the audio side reads; it must point at the very object
    // currentSet owns.
    EXPECT_EQ (h.proc->publishedSet.load(), h.proc->currentSet.get());
}

TEST_F (HandOver, HostTempoChangeReRendersAtTheNextTimerTick)
{
    Harness h;
    h.proc->setSeedForTesting (3);
    h.proc->generate();
    ASSERT_TRUE (h.waitForSet());
    pump (200);
    const auto generation = h.proc->renderGeneration.load();

    // 0.0005 BPM: no re-render from the timer.
    h.head.bpm = 120.0005;
    h.process();
    pump (400);
    EXPECT_EQ (h.proc->renderGeneration.load(), generation);
    // An explicit request re-tempos beyond a millionth of a BPM.
    h.proc->requestRender();
    EXPECT_DOUBLE_EQ (h.proc->genState.hostBpm, 120.0005);
    ASSERT_TRUE (h.waitForSet());
    pump (200);

    h.head.bpm = 125.0;
    h.process();
    // Rendered once the tempo has held for 150 ms (the timer looks every 100 ms).
    EXPECT_TRUE (testsupport::pumpUntil ([&] { return h.proc->rendersPending.load() > 0; }, 600));
    EXPECT_DOUBLE_EQ (h.proc->genState.hostBpm, 125.0);
    ASSERT_TRUE (h.waitForSet());
    EXPECT_DOUBLE_EQ (h.proc->currentSet->bpm, 125.0);
    // 92160 = 4 beats × 60/125 s × 48000 = 4 × 0.48 × 48000.
    EXPECT_EQ (h.proc->currentSet->lengthSamples, 92160); // one bar at 125 BPM
}

TEST_F (HandOver, ClearingTheLoopFadesOutAndEmptiesTheSet)
{
    // Blocks of 64 samples make the 240-sample fade span four blocks: 64 × 4 = 256 ≥ 240.
    Harness h (48000.0, 64);
    h.proc->setSeedForTesting (4);
    h.proc->generate();
    ASSERT_TRUE (h.waitForSet());
    h.head.playing = true;
    ASSERT_GT (h.processPeak (800), 0.0f);

    // A weak_ptr watches the old set's lifetime without keeping it alive.
    std::weak_ptr<const zolt::LoopSet> old = h.proc->currentSet;
    auto empty = h.proc->genState;
    empty.lanes.clear();
    // A state with no lanes empties currentSet and publishedSet at once, while the old set can
    // still be faded out on the audio side.
    h.proc->applyState (empty, true, true);
    EXPECT_EQ (h.proc->currentSet, nullptr);
    EXPECT_EQ (h.proc->publishedSet.load(), nullptr);
    EXPECT_FALSE (old.expired()); // the audio thread may still hold it

    // The first block after clearing starts the fade and covers 64 of its 240 samples, so
    // fadingOut and hazardFading still name the old set.
    h.process();
    EXPECT_NE (h.proc->player.fadingOut, nullptr); // fading over 240 samples
    EXPECT_NE (h.proc->player.hazardFading.load(), nullptr);
    // Three more blocks reach sample 256; the fade ended at 240, which is offset 48 in the last
    // block, so samples 48 to 63 must be silent.
    h.process (3);
    EXPECT_EQ (h.proc->player.fadingOut, nullptr);
    EXPECT_EQ (h.buffer.getMagnitude (0, 48, 16), 0.0f);
    h.process();
    EXPECT_EQ (h.peak (0), 0.0f);
    EXPECT_EQ (h.proc->playhead.load(), 0.0);
    // The old set is freed only once the fade is over and the message loop has run.
    pump (250);
    EXPECT_TRUE (old.expired());
}

TEST_F (HandOver, ASampleRateChangeBridgesUntilTheNewRenderArrives)
{
    Harness h;
    h.proc->setSeedForTesting (5);
    h.proc->generate();
    ASSERT_TRUE (h.waitForSet());
    h.head.playing = true;
    ASSERT_GT (h.processPeak (200), 0.0f);

    // The old set keeps playing at the new rate until the 44.1 kHz render replaces it, so the next
    // blocks are not silent.
    h.proc->prepareToPlay (44100.0, 256);
    h.sampleRate = 44100.0;
    EXPECT_GT (h.processPeak (100), 0.0f) << "no silence while the new render is on its way";
    ASSERT_TRUE (testsupport::pumpUntil ([&] { return h.proc->currentSet != nullptr && h.proc->currentSet->sampleRate == 44100.0; }, 20000));
    // 88200 = 4 beats × 0.5 s × 44100.
    EXPECT_EQ (h.proc->currentSet->lengthSamples, 88200);
    float peak = 0.0f;
    for (int b = 0; b < 200; ++b)
    {
        h.process();
        peak = std::max (peak, h.peak (0));
    }
    EXPECT_GT (peak, 0.0f);
}

TEST_F (HandOver, SavedTempoRendersFirstThenTheHostTempo)
{
    juce::MemoryBlock blob;
    {
        Harness a;
        a.proc->setSeedForTesting (6);
        a.proc->generate();
        ASSERT_TRUE (a.waitForSet());
        blob = saveState (*a.proc);
    }

    auto p = std::make_unique<VOVEZIVIVProcessor>();
    p->setStateInformation (blob.getData(), (int) blob.getSize()); // before prepareToPlay: no render yet
    EXPECT_EQ (p->rendersPending.load(), 0);
    TestHead head;
    head.bpm = 90.0;
    p->setPlayHead (&head);
    p->prepareToPlay (48000.0, 256);
    // The first render uses the saved 120 BPM, because no block has yet read the play head's 90
    // BPM.
    ASSERT_TRUE (testsupport::pumpUntil ([&] { return p->currentSet != nullptr; }, 20000));
    EXPECT_DOUBLE_EQ (p->currentSet->bpm, 120.0);

    juce::AudioBuffer<float> buffer (p->getTotalNumOutputChannels(), 256);
    juce::MidiBuffer midi;
    // This one block reads the play head's 90 BPM into tempo, which leads to the second render.
    p->processBlock (buffer, midi);
    EXPECT_DOUBLE_EQ (p->tempo.load(), 90.0);
    ASSERT_TRUE (testsupport::pumpUntil ([&] { return p->currentSet->bpm == 90.0 && p->rendersPending.load() == 0; }, 20000));
    EXPECT_DOUBLE_EQ (p->genState.hostBpm, 90.0);
    // head is destroyed before p, so p must not keep a pointer to it.
    p->setPlayHead (nullptr);
}

TEST_F (HandOver, ViewsDescribeTheLanesAndTheExport)
{
    Harness h;
    // Group 9999 is absent from the fixture library, so lane 1 gets empty names and a BPM of 0.
    h.proc->applyState (record ({ { 101, zolt::KICK }, { 9999, zolt::SNARE }, { 103, zolt::HAT } }), true, false);
    h.proc->setSolo (1, true);
    h.proc->setLaneGain (2, -3.0f);
    const auto lanes = h.proc->lanesForUI();
    ASSERT_EQ (lanes.size(), 3u);
    EXPECT_EQ (lanes[0].setName, "Trap A");
    EXPECT_EQ (lanes[0].pack, "Fixture Pack");
    EXPECT_EQ (lanes[0].setBpm, 120);
    EXPECT_EQ (lanes[1].setName, ""); // group not in the library
    EXPECT_EQ (lanes[1].pack, "");
    EXPECT_EQ (lanes[1].setBpm, 0);
    EXPECT_TRUE (lanes[1].solo);
    EXPECT_FLOAT_EQ (lanes[2].gainDb, -3.0f);
    EXPECT_EQ (lanes[2].role, (int) zolt::HAT);

    // liveMixes reports only for a published set; with none it returns no entries.
    EXPECT_TRUE (h.proc->liveMixes().empty()); // no set playing
    // A silent three-lane set of 1000 samples lets liveMixes report without any render.
    h.publish (makeSet ({ zolt::KICK, zolt::SNARE, zolt::HAT }, 1000, [] (int, std::int64_t) { return 0.0f; }));
    auto mixes = h.proc->liveMixes();
    ASSERT_EQ (mixes.size(), 3u);
    // Soloing lane 1 shows lanes 0 and 2 as muted in the live mix, though their own mute flags
    // were never set.
    EXPECT_TRUE (mixes[0].muted);
    EXPECT_FALSE (mixes[1].muted);
    EXPECT_TRUE (mixes[2].muted);
    EXPECT_FLOAT_EQ (mixes[2].gainDb, -3.0f);
    h.proc->setMuted (1, true);
    mixes = h.proc->liveMixes();
    // Mute wins over solo: the soloed lane 1, now muted, is silent too, so all three lanes are
    // muted.
    EXPECT_TRUE (mixes[0].muted && mixes[1].muted && mixes[2].muted);
    h.proc->setSolo (1, false);
    mixes = h.proc->liveMixes();
    // Without solo, lane 0 sounds again and lane 1 keeps its own mute.
    EXPECT_FALSE (mixes[0].muted);
    EXPECT_TRUE (mixes[1].muted);

    EXPECT_EQ (h.proc->exportFolder(),
               zolt::platform::userDataFolder().getChildFile ("Brenwick").getChildFile ("Kavrin").getChildFile ("dragged"));
}

TEST_F (HandOver, ExportVariantFingerprints)
{
    removeLibrary();
    VOVEZIVIVProcessor p;
    p.prepareToPlay (48000.0, 256);
    // Fingerprints are compared as fixed strings; changing the master parameter alone yields a
    // different string.
    EXPECT_EQ (p.exportVariant ({}), "4F0C4D");
    setParam (p, "master", 0.1f);
    EXPECT_EQ (p.exportVariant ({}), "44B2E4");

    setParam (p, "master", 0.0f);
    p.prepareToPlay (44100.0, 256);
    p.currentSet = makeSet ({}, 100, [] (int, std::int64_t) { return 0.0f; }, 120.0, 4, -1.25f);
    std::vector<zolt::Exporter::LaneMix> mixes (2);
    mixes[0] = { 0.0f, false };
    mixes[1] = { -3.5f, true };
    // With a set installed, the per-lane gain and mute of the mixes enter the fingerprint.
    EXPECT_EQ (p.exportVariant (mixes), "16305E");

    juce::Random rng (3);
    // 200 random mixes of 0 to 8 lanes with gains from −12 to +12 dB; each must give six uppercase
    // hex digits.
    for (int i = 0; i < 200; ++i)
    {
        std::vector<zolt::Exporter::LaneMix> m ((size_t) rng.nextInt (9));
        for (auto& x : m)
            x = { rng.nextFloat() * 24.0f - 12.0f, rng.nextBool() };
        const auto v = p.exportVariant (m);
        ASSERT_EQ (v.length(), 6);
        ASSERT_TRUE (v.containsOnly ("0123456789ABCDEF")) << v;
    }
    p.currentSet = nullptr;
}

TEST_F (HandOver, ReRollUndoAndAnEarlierTempoReuseTheLanesTheyKeep)
{
    Harness h;
    h.proc->setSeedForTesting (12);
    h.proc->generate();
    ASSERT_TRUE (h.waitForSet());
    const auto first = h.proc->currentSet;
    ASSERT_GE (first->lanes.size(), 3u);

    // A re-roll renders one lane; the others are the very same lanes, samples and levels.
    h.proc->reroll (0);
    ASSERT_TRUE (h.waitForSet());
    const auto rerolled = h.proc->currentSet;
    ASSERT_NE (rerolled, first);
    // Lanes whose group survived the re-roll must be the same shared objects, compared by pointer.
    for (size_t i = 0; i < first->lanes.size(); ++i)
        if (rerolled->state.lanes[i].group == first->state.lanes[i].group)
        {
            EXPECT_EQ (rerolled->lanes[i], first->lanes[i]) << i;
        }

    // Undo brings back the first loop from the cache, lane for lane.
    h.proc->undo();
    ASSERT_TRUE (h.waitForSet());
    for (size_t i = 0; i < first->lanes.size(); ++i)
        EXPECT_EQ (h.proc->currentSet->lanes[i], first->lanes[i]) << i;
    EXPECT_EQ (h.proc->currentSet->trimDb, first->trimDb);

    // Away to another tempo and back.
    h.head.bpm = 126.0;
    h.process();
    ASSERT_TRUE (testsupport::pumpUntil ([&] { return h.proc->currentSet->bpm == 126.0 && h.proc->rendersPending.load() == 0; }, 20000));
    h.head.bpm = 120.0;
    h.process();
    ASSERT_TRUE (testsupport::pumpUntil ([&] { return h.proc->currentSet->bpm == 120.0 && h.proc->rendersPending.load() == 0; }, 20000));
    for (size_t i = 0; i < first->lanes.size(); ++i)
        EXPECT_EQ (h.proc->currentSet->lanes[i], first->lanes[i]) << i;
}
