// Generation commands, lane controls, the edit history and effect control.

#include "PluginTestSupport.h"

#include <gtest/gtest.h>

#include <thread>

using namespace plugintest;

namespace
{
// Fixture for every test in this file: SetUp writes the standard library before each test body, so
// each processor a test builds reads a freshly written library.
class Commands : public ::testing::Test
{
protected:
    void SetUp() override { writeLibrary (standardLibrary()); }

    // Real sleeping is used only for the drag loop in the gain test; the other pause checks set
    // lastEditMs instead, so they do not depend on machine load.
    static void sleepMs (int ms) { std::this_thread::sleep_for (std::chrono::milliseconds (ms)); }

    /** Installs a four-lane record as history entry 0 without rendering. */
    static void start (VOVEZIVIVProcessor& p)
    {
        // The four lanes are groups 101, 102, 103 and 105 at indexes 0 to 3, so the tests below
        // treat lane index 4 and above, and any negative index, as outside the record.
        p.applyState (record ({ { 101, zolt::KICK }, { 102, zolt::SNARE }, { 103, zolt::HAT }, { 105, zolt::PERC } }), true, false);
    }
};

// Counts the callbacks that actually arrive. Change messages are coalesced before delivery, so
// several sends can show up as a single count.
struct MessageCounter : juce::ChangeListener
{
    int count = 0;
    void changeListenerCallback (juce::ChangeBroadcaster*) override { ++count; }
};
} // namespace

TEST_F (Commands, PendingGenreIsSetAndClearedWithoutGenerating)
{
    VOVEZIVIVProcessor p;
    ASSERT_TRUE (p.manifestOk);
    MessageCounter messages;
    p.addChangeListener (&messages);
    EXPECT_EQ (p.genState.genre, "trap");

    p.setGenre ("house");
    EXPECT_EQ (p.getPendingGenre(), "house");
    // Each of these calls repeats either the pending or the current genre, so it must add no
    // second message to the count below.
    p.setGenre ("house"); // the pending genre again: nothing, no message
    p.setGenre ("trap");  // the current genre clears the pending one
    EXPECT_EQ (p.getPendingGenre(), "");
    p.setGenre ("trap");
    // The message loop has to run before the count is read, because change messages arrive
    // asynchronously.
    pump (20);
    EXPECT_EQ (messages.count, 1); // messages are coalesced; at least one, and the no-ops add none
    // setGenre only records a pending choice: the record gains no lanes, and its genre stays
    // "trap" until the next generate.
    EXPECT_TRUE (p.genState.lanes.empty());
    EXPECT_EQ (p.genState.genre, "trap");
    p.removeChangeListener (&messages);
}

TEST_F (Commands, NewGenreDropsLocksAndDecadeAndRestartsTheCount)
{
    VOVEZIVIVProcessor p;
    p.setSeedForTesting (5);
    p.generate();
    ASSERT_FALSE (p.genState.lanes.empty());
    // A second generate brings the count to 2, so the reset to 1 after the genre change below is
    // visible.
    p.generate();
    EXPECT_EQ (p.generationCount, 2);
    p.setLocked (0, true);
    // The decade is written straight into the record, so the genre change can be seen to clear it.
    p.genState.decade = "90s";

    // Same genre: the locked lane stays.
    const auto lockedGroup = p.genState.lanes[0].group;
    p.generate();
    // The locked lane is looked up by its group rather than its index, because generate may place
    // it at another position.
    EXPECT_TRUE (std::any_of (p.genState.lanes.begin(), p.genState.lanes.end(),
                              [&] (const zolt::GenLane& l) { return l.group == lockedGroup && l.locked; }));
    EXPECT_EQ (p.generationCount, 3);

    // The pending genre takes effect only on this generate. It then clears the pending value and
    // the decade, drops every lock, restarts generationCount at 1 and stores "house" as
    // recentGenre.
    p.setGenre ("house");
    p.generate();
    EXPECT_EQ (p.genState.genre, "house");
    EXPECT_EQ (p.genState.decade, "");
    EXPECT_EQ (p.getPendingGenre(), "");
    EXPECT_EQ (p.generationCount, 1);
    EXPECT_EQ (p.recentGenre, "house");
    for (const auto& lane : p.genState.lanes)
        EXPECT_FALSE (lane.locked);
    for (const auto& lane : p.lanesForUI())
        EXPECT_EQ (lane.setName, "House A");
}

TEST_F (Commands, GenerateKeepsOnlyLockedLanesSettingsAndClearsSolo)
{
    VOVEZIVIVProcessor p;
    p.setSeedForTesting (11);
    p.generate();
    ASSERT_GE (p.genState.lanes.size(), 3u);
    p.setLocked (0, true);
    p.setMuted (0, true);
    // Lane 0 is locked with mute and gain, lane 1 is unlocked with mute and gain, and lane 2 is
    // soloed. After generate, only the locked lane keeps its mute and gain.
    p.setLaneGain (0, -5.0f);
    p.setMuted (1, true);
    p.setLaneGain (1, 4.0f);
    p.setSolo (2, true);
    const auto kept = p.genState.lanes[0].group;

    p.generate();
    for (const auto& lane : p.genState.lanes)
    {
        if (lane.group == kept)
        {
            EXPECT_TRUE (lane.locked);
            EXPECT_TRUE (lane.muted);
            EXPECT_FLOAT_EQ (lane.gain, -5.0f);
        }
        else
        {
            EXPECT_FALSE (lane.muted);
            EXPECT_EQ (lane.gain, 0.0f);
        }
    }
    // Solo lives only in the atomic lane controls, and generate clears it in every slot.
    for (const auto& c : p.laneControls)
        EXPECT_FALSE (c.solo.load());
    // Generate appends a history entry that matches the new record, and the index points at that
    // newest entry.
    EXPECT_EQ (p.historyIndex, (int) p.history.size() - 1);
    EXPECT_EQ (p.history.back().state, p.genState);
}

TEST_F (Commands, RerollReplacesOneLaneAndRecordsIt)
{
    VOVEZIVIVProcessor p;
    p.setSeedForTesting (3);
    p.generate();
    ASSERT_GE (p.genState.lanes.size(), 2u);
    // Lane 1 is locked to show that reroll replaces even a locked lane, and that the new lane
    // comes back unlocked.
    p.setLocked (1, true);
    const auto before = p.genState;
    const auto entries = p.history.size();
    p.reroll (1);
    EXPECT_NE (p.genState.lanes[1].group, before.lanes[1].group);
    EXPECT_FALSE (p.genState.lanes[1].locked);
    EXPECT_EQ (p.genState.lanes[0].group, before.lanes[0].group);
    EXPECT_EQ (p.history.size(), entries + 1);

    const auto now = p.genState;
    // Indexes -1 and 99 are outside a record of at least two lanes, so neither changes the record
    // nor adds an entry.
    p.reroll (-1);
    p.reroll (99);
    EXPECT_EQ (p.genState, now);
}

TEST_F (Commands, LowNativeWarningNeedsHalfTheLanesFarFromTheirTempo)
{
    using namespace zolt;
    struct Case
    {
        int farRoles;
        bool warned;
    };
    for (const auto& c : { Case { 3, true }, Case { 2, false } })
    {
        // KICK, SNARE, HAT, OPENHAT, PERC; the first farRoles only at 160 BPM (a third off at 120).
        const Role roles[] = { KICK, SNARE, HAT, OPENHAT, PERC };
        SetSpec nearSet { "trap", "Near", 120, 2, {} }, farSet { "trap", "Far", 160, 2, {} };
        for (int i = 0; i < 5; ++i)
            (i < c.farRoles ? farSet : nearSet).groups.push_back ({ 500 + i, roles[i], 1.0 });
        writeLibrary ({ nearSet, farSet });
        VOVEZIVIVProcessor p;
        p.setSeedForTesting (1);
        p.generate();
        ASSERT_EQ (p.genState.lanes.size(), 5u) << c.farRoles;
        const auto far = std::count_if (p.genState.lanes.begin(), p.genState.lanes.end(),
                                        [] (const GenLane& l) { return l.mapping.tier > 2; });
        EXPECT_EQ (far, c.farRoles);
        // With 3 of 5 lanes far, at least half are far and the warning appears. With 2 of 5,
        // statusMessage stays empty.
        EXPECT_EQ (p.statusMessage.isNotEmpty(), c.warned) << c.farRoles;
        if (c.warned)
        {
            EXPECT_EQ (p.statusMessage, "Few near-native trap stems at this tempo / feel");
        }
    }
}

TEST_F (Commands, RecentGroupsKeepADepthThatFollowsTheRolesPoolSize)
{
    struct Case
    {
        int hats;
        size_t depth;
    };
    // Pool size maps to recent depth: 5 hat groups keep 2, 12 keep 4, and 40 keep 10.
    for (const auto& c : { Case { 5, 2 }, Case { 12, 4 }, Case { 40, 10 } })
    {
        SetSpec set { "trap", "Hats", 120, 2, { { 1, zolt::KICK } } };
        for (int i = 0; i < c.hats; ++i)
            set.groups.push_back ({ 100 + i, zolt::HAT });
        writeLibrary ({ set });
        VOVEZIVIVProcessor p;
        for (int i = 0; i < c.hats; ++i)
            p.rememberLanes (record ({ { 100 + i, zolt::HAT }, { 1, zolt::KICK } }));
        EXPECT_EQ (p.recentGroups[zolt::HAT].size(), c.depth) << c.hats;
        EXPECT_EQ (p.recentGroups[zolt::HAT].back(), 100 + c.hats - 1);
        EXPECT_EQ (p.recentGroups[zolt::KICK].size(), 1u);

        // A group used again moves to the back instead of appearing twice.
        p.rememberLanes (record ({ { 100 + c.hats - 2, zolt::HAT } }));
        EXPECT_EQ (p.recentGroups[zolt::HAT].back(), 100 + c.hats - 2);
        EXPECT_EQ (p.recentGroups[zolt::HAT].size(), c.depth);
    }
}

TEST_F (Commands, GainDragCoalescesIntoOneEntryUntilAPause)
{
    VOVEZIVIVProcessor p;
    start (p);
    // The time of the last edit is moved back instead of sleeping, so a loaded machine cannot stretch the gaps.
    const auto stepAfter = [&] (int gapMs, float dB) {
        // Backdating lastEditMs makes the gap since the previous edit exactly gapMs.
        p.lastEditMs = juce::Time::currentTimeMillis() - gapMs;
        p.setLaneGain (1, dB);
    };
    // The first gain change adds entry 1 after start's entry 0. The gaps of 100, 100 and 399 ms
    // then update that same entry, so two entries remain, holding -4 dB.
    p.setLaneGain (1, -1.0f);
    stepAfter (100, -2.0f);
    stepAfter (100, -3.0f);
    stepAfter (399, -4.0f);
    EXPECT_EQ (p.history.size(), 2u);
    EXPECT_FLOAT_EQ (p.history.back().state.lanes[1].gain, -4.0f);
    // A 450 ms gap opens a new entry, so the pause that ends a drag lies between 399 and 450 ms.
    stepAfter (450, -9.0f);
    EXPECT_EQ (p.history.size(), 3u);
    EXPECT_FLOAT_EQ (p.history.back().state.lanes[1].gain, -9.0f);
    EXPECT_FLOAT_EQ (p.history[1].state.lanes[1].gain, -4.0f);
    EXPECT_FLOAT_EQ (p.laneControls[1].gainDb.load(), -9.0f);

    // A real drag with short pauses in between also coalesces.
    for (int step = 0; step < 3; ++step)
    {
        sleepMs (20);
        p.setLaneGain (1, -10.0f - (float) step);
    }
    EXPECT_EQ (p.history.size(), 3u);

    // 40 dB is clamped to the 12 dB maximum.
    p.setLaneGain (1, 40.0f);
    EXPECT_FLOAT_EQ (p.genState.lanes[1].gain, 12.0f);
}

TEST_F (Commands, HistoryKeepsThirtyTwoEntriesAndUndoRedoWalkThem)
{
    VOVEZIVIVProcessor p;
    start (p);
    // Lock and mute alternate, and each value differs from the last one set, so all 40 calls are
    // real edits. Together with entry 0 that makes 41 entries, capped at 32 by dropping the
    // oldest.
    for (int i = 0; i < 40; ++i)
    {
        if (i % 2 == 0)
            p.setLocked (0, (i / 2) % 2 == 0);
        else
            p.setMuted (0, (i / 2) % 2 == 0);
    }
    EXPECT_EQ (p.history.size(), 32u);
    EXPECT_EQ (p.historyIndex, 31);
    int undos = 0;
    while (p.historyIndex > 0)
    {
        p.undo();
        ++undos;
    }
    EXPECT_EQ (undos, 31);
    const auto oldest = p.genState;
    p.undo(); // nothing left
    EXPECT_EQ (p.historyIndex, 0);
    EXPECT_EQ (p.genState, oldest);

    p.redo();
    p.redo();
    EXPECT_EQ (p.historyIndex, 2);
    EXPECT_EQ (p.genState, p.history[2].state);

    // A new edit after undo drops the redo entries.
    p.setLaneGain (3, 2.0f);
    EXPECT_EQ (p.history.size(), 4u);
    EXPECT_EQ (p.historyIndex, 3);
    const auto last = p.genState;
    p.redo();
    EXPECT_EQ (p.genState, last);
}

TEST_F (Commands, EditsBeforeTheFirstEntryAreNotRecorded)
{
    VOVEZIVIVProcessor p;
    // Without start the history is empty (index -1), so effect edits add no entry, and undo and
    // redo do nothing.
    p.setFxOn (0, true);
    p.setFxAmt (0, 0.2f);
    EXPECT_TRUE (p.history.empty());
    EXPECT_EQ (p.historyIndex, -1);
    p.undo();
    p.redo();
    EXPECT_EQ (p.historyIndex, -1);
}

TEST_F (Commands, UndoRestoresMutesLocksAndControlsButNotSolo)
{
    VOVEZIVIVProcessor p;
    start (p);
    p.setMuted (2, true);
    p.setSolo (1, true);
    EXPECT_TRUE (p.laneControls[2].mute.load());
    // Undo returns to entry 0, which puts back the mute in both the record and the lane control
    // atomics. The solo set on lane 1 remains.
    p.undo();
    EXPECT_FALSE (p.genState.lanes[2].muted);
    EXPECT_FALSE (p.laneControls[2].mute.load());
    EXPECT_TRUE (p.laneControls[1].solo.load());
    EXPECT_TRUE (p.laneControls[5].mute.load()); // no lane 5: silent

    // Solo is not saved either.
    const auto blob = saveState (p);
    // A fresh processor restored from the saved blob has solo off in all slots.
    VOVEZIVIVProcessor q;
    q.setStateInformation (blob.getData(), (int) blob.getSize());
    for (const auto& c : q.laneControls)
        EXPECT_FALSE (c.solo.load());
}

TEST_F (Commands, LaneCommandsOutsideTheRecordDoNothing)
{
    VOVEZIVIVProcessor p;
    start (p);
    const auto before = p.genState;
    const auto entries = p.history.size();
    p.setLocked (4, true);
    p.setMuted (-1, true);
    p.setLaneGain (7, 3.0f);
    // NaN is rejected like an out-of-range index: no change and no entry.
    p.setLaneGain (0, std::numeric_limits<float>::quiet_NaN());
    p.setSolo (8, true);
    p.setSolo (-1, true);
    EXPECT_EQ (p.genState, before);
    EXPECT_EQ (p.history.size(), entries);
    p.setSolo (7, true); // solo exists for all eight slots
    EXPECT_TRUE (p.laneControls[7].solo.load());
}

TEST_F (Commands, EffectAmountsAreClampedAndBadIndexesIgnored)
{
    VOVEZIVIVProcessor p;
    start (p);
    // Amounts are clamped to the range 0 to 1, as read back through the fx1 parameter.
    p.setFxAmt (1, 1.7f);
    EXPECT_FLOAT_EQ (param (p, "fx1"), 1.0f);
    p.setFxAmt (1, -3.0f);
    EXPECT_FLOAT_EQ (param (p, "fx1"), 0.0f);
    const auto entries = p.history.size();
    p.setFxAmt (4, 0.5f);
    p.setFxOn (-1, true);
    EXPECT_EQ (p.history.size(), entries);
    // Neither bad index switched anything on, so every effect's on parameter is still 0.
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ (param (p, "fx" + juce::String (i) + "on"), 0.0f);
}

TEST_F (Commands, RandomisedEffectsAreNeverAllOnOrAllOffAndOffMeansZero)
{
    VOVEZIVIVProcessor p;
    // These are the amount bounds for each effect when it is on. An effect that is off must have
    // amount 0.
    const float low[] = { 0.25f, 0.15f, 0.20f, 0.20f }, high[] = { 0.70f, 0.50f, 0.65f, 0.60f };
    for (int round = 0; round < 300; ++round)
    {
        p.randomiseFx();
        const auto fx = p.currentFx();
        const auto on = std::count (fx.on.begin(), fx.on.end(), true);
        ASSERT_GE (on, 1);
        ASSERT_LE (on, 3);
        for (size_t i = 0; i < 4; ++i)
        {
            if (fx.on[i])
            {
                ASSERT_GE (fx.amount[i], low[i] - 0.001f);
                ASSERT_LE (fx.amount[i], high[i] + 0.001f);
            }
            else
            {
                ASSERT_EQ (fx.amount[i], 0.0f);
            }
        }
    }
}

TEST_F (Commands, RandomisingTwiceQuicklyLeavesOneEntryAndUndoRestoresEffects)
{
    VOVEZIVIVProcessor p;
    start (p);
    p.setFxOn (2, true);
    p.setFxAmt (2, 0.33f);
    const auto entries = p.history.size();
    const auto before = p.currentFx();
    p.randomiseFx();
    // Two randomises in quick succession share one entry, which holds the second result.
    p.randomiseFx();
    EXPECT_EQ (p.history.size(), entries + 1);
    EXPECT_EQ (p.history.back().fx, p.currentFx());

    p.undo();
    EXPECT_EQ (p.currentFx().on, before.on);
    for (size_t i = 0; i < 4; ++i)
        EXPECT_NEAR (p.currentFx().amount[i], before.amount[i], 0.0005f);
    p.redo();
    EXPECT_EQ (p.history[(size_t) p.historyIndex].fx.on, p.currentFx().on);

    // A randomise right after an undo starts a new entry after the one returned to (dropping the redo
    // entries) instead of overwriting it.
    p.undo();
    const auto index = p.historyIndex;
    const auto returnedTo = p.history[(size_t) index];
    p.randomiseFx();
    EXPECT_EQ (p.historyIndex, index + 1);
    // The entries after index are replaced by a single new one, so the history ends at index + 1.
    EXPECT_EQ (p.history.size(), (size_t) index + 2);
    EXPECT_EQ (p.history[(size_t) index].fx, returnedTo.fx);
    EXPECT_EQ (p.history[(size_t) index].state, returnedTo.state);
}
