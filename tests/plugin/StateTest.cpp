// Saved state: round trip, library changes, tempo on restore, restore from
// another thread, and hostile or damaged blobs.

#include "PluginTestSupport.h"

#include "plugin/StateBlob.h"

#include <gtest/gtest.h>

#include <thread>
#include <tuple>

using namespace plugintest;

namespace
{
// Each test starts with the standard stem library written before any processor in it is built.
// Tests that remove or change the library do so themselves afterwards.
class State : public ::testing::Test
{
protected:
    void SetUp() override { writeLibrary (standardLibrary()); }
};

// Serialises a tree the way a saved state is stored. flush runs before the return so that
// everything written is in block when it is copied out, because out is destroyed only after the
// return value is built.
juce::MemoryBlock blobOf (const juce::ValueTree& tree)
{
    juce::MemoryBlock block;
    juce::MemoryOutputStream out (block, false);
    tree.writeToStream (out);
    out.flush();
    return block;
}

/** A state tree as the processor writes it, with the given "gen" text. */
juce::ValueTree stateTree (const juce::String& gen, VOVEZIVIVProcessor& from)
{
    // Tests corrupt one property of this tree at a time while the rest, including the PARAMS child
    // copied from the given processor, stays valid.
    juce::ValueTree root ("VOVEZIVIV");
    root.setProperty ("version", 1, nullptr);
    root.setProperty ("gen", gen, nullptr);
    root.setProperty ("feelMode", 0, nullptr);
    root.setProperty ("coherence", 0.0, nullptr);
    root.appendChild (from.parameters.copyState(), nullptr);
    return root;
}

void restore (VOVEZIVIVProcessor& p, const juce::MemoryBlock& b) { p.setStateInformation (b.getData(), (int) b.getSize()); }

/** Everything a restore may change, to compare before and after. */
struct Observed
{
    zolt::GenState state;
    size_t historySize;
    int historyIndex;
    int feelMode;
    float coherence;
    std::vector<float> params;

    // The GenState is copied by value, and each parameter's normalised value is recorded in
    // getParameters order, so two snapshots compare field by field.
    explicit Observed (VOVEZIVIVProcessor& p)
        : state (p.genState), historySize (p.history.size()), historyIndex (p.historyIndex), feelMode (p.feelMode),
          coherence (p.coherence)
    {
        for (auto* param : p.getParameters())
            params.push_back (param->getValue());
    }

    bool operator== (const Observed& o) const
    {
        // coherence is compared with ==, so any change to it, however small, counts as a
        // difference.
        return state == o.state && historySize == o.historySize && historyIndex == o.historyIndex
               && feelMode == o.feelMode && coherence == o.coherence && params == o.params;
    }
};
} // namespace

TEST_F (State, SaveAndRestoreReproduceRecordSettingsAndParameters)
{
    VOVEZIVIVProcessor a;
    // A fixed seed makes the generated record repeatable, so it has at least the three lanes that
    // the lane calls below rely on.
    a.setSeedForTesting (21);
    a.feelMode = 4;
    a.coherence = 0.3f;
    a.generate();
    ASSERT_GE (a.genState.lanes.size(), 3u);
    a.setLocked (0, true);
    a.setMuted (1, true);
    a.setLaneGain (2, -7.5f);
    a.setSolo (1, true);
    setParam (a, "master", -3.5f);
    setParam (a, "intbpm", 97.25f);
    a.setFxOn (1, true);
    a.setFxAmt (1, 0.61f);
    a.setFxOn (3, true);
    a.setFxAmt (2, 0.2f);

    const auto blob = saveState (a);
    VOVEZIVIVProcessor b;
    restore (b, blob);

    ASSERT_EQ (b.genState.lanes.size(), a.genState.lanes.size());
    for (size_t i = 0; i < a.genState.lanes.size(); ++i)
    {
        const auto& x = a.genState.lanes[i];
        const auto& y = b.genState.lanes[i];
        EXPECT_EQ (y.group, x.group);
        EXPECT_EQ (y.role, x.role);
        EXPECT_EQ (y.locked, x.locked);
        EXPECT_EQ (y.muted, x.muted);
        EXPECT_FLOAT_EQ (y.gain, x.gain);
    }
    EXPECT_EQ (b.genState.seed, a.genState.seed);
    EXPECT_EQ (b.genState.genre, a.genState.genre);
    EXPECT_EQ (b.feelMode, 4);
    EXPECT_FLOAT_EQ (b.coherence, 0.3f);
    for (auto* id : { "master", "fx0on", "fx0", "fx1on", "fx1", "fx2on", "fx2", "fx3on", "fx3", "intbpm" })
        EXPECT_FLOAT_EQ (param (b, id), param (a, id)) << id;
    EXPECT_TRUE (b.laneControls[1].mute.load());
    EXPECT_FLOAT_EQ (b.laneControls[2].gainDb.load(), -7.5f);
    // A fresh processor restores mute and gain but not solo. Solo comes back only when restoring
    // into the processor that already had it, as the end of the test checks.
    EXPECT_FALSE (b.laneControls[1].solo.load());
    // A restore starts history over, with the restored record as its single entry.
    EXPECT_EQ (b.history.size(), 1u);
    EXPECT_EQ (b.historyIndex, 0);

    // Restoring into the same processor keeps solo for lanes that still exist.
    a.setStateInformation (blob.getData(), (int) blob.getSize());
    EXPECT_TRUE (a.laneControls[1].solo.load());
    EXPECT_EQ (a.history.size(), 1u);
}

/** The parts of a lane the user made: what must survive any restore. */
static std::vector<std::tuple<int, int, int, bool, bool, float>> userLanes (const zolt::GenState& s)
{
    // The tuple's operator== compares lanes in order, so a restore must keep the lane order as
    // well as each lane's group, role, sample, lock, mute and gain.
    std::vector<std::tuple<int, int, int, bool, bool, float>> lanes;
    for (const auto& l : s.lanes)
        lanes.emplace_back (l.group, (int) l.role, l.sample, l.locked, l.muted, l.gain);
    return lanes;
}

TEST_F (State, LanesOfUninstalledGroupsStayAndPlayWhenTheLibraryReturns)
{
    VOVEZIVIVProcessor a;
    // Lanes 1, 2 and 3 (groups 9999, 203 and 205) are the ones that go missing below; group 9999
    // is in no library at all.
    a.applyState (record ({ { 101, zolt::KICK }, { 9999, zolt::SNARE }, { 203, zolt::HAT }, { 205, zolt::PERC }, { 105, zolt::PERC } }),
                  true, false);
    a.setMuted (2, true);
    a.setLaneGain (3, -4.5f);
    a.setLocked (3, true);
    const auto saved = userLanes (a.genState);
    const auto blob = saveState (a);

    // Opened where "Trap B" (groups 2xx) is not installed and group 9999 never was.
    auto partial = standardLibrary();
    // Erasing entry 1 is what leaves groups 203 and 205 uninstalled here.
    partial.erase (partial.begin() + 1);
    writeLibrary (partial);
    Harness b;
    restore (*b.proc, blob);
    EXPECT_EQ (userLanes (b.proc->genState), saved);
    const auto ui = b.proc->lanesForUI();
    ASSERT_EQ (ui.size(), 5u);
    for (size_t i = 0; i < ui.size(); ++i)
        EXPECT_EQ (ui[i].missing, i == 1 || i == 2 || i == 3) << i;
    // The message counts the missing lanes: three here, and one once the full library comes back.
    EXPECT_EQ (b.proc->statusMessage, "3 lanes of this project could not be found in the stem library");
    EXPECT_TRUE (b.proc->statusIsError);

    // The lanes that are there play; the missing ones stay silent and do not lengthen the loop.
    ASSERT_TRUE (b.waitForSet());
    const auto set = b.proc->currentSet;
    ASSERT_EQ (set->lanes.size(), 5u);
    for (size_t i = 0; i < 5; ++i)
        EXPECT_EQ (set->lanes[i] == nullptr, i == 1 || i == 2 || i == 3) << i;
    EXPECT_EQ (set->bars, 1);

    // Locked missing lanes survive a generation too; every save keeps them.
    const auto resaved = saveState (*b.proc);
    b.proc->generate();
    // Group 205 is lane 3, which was locked with a gain of -4.5 above. It is still missing, yet
    // generation keeps it.
    EXPECT_NE (std::find_if (b.proc->genState.lanes.begin(), b.proc->genState.lanes.end(),
                             [] (const zolt::GenLane& l) { return l.group == 205 && l.locked && l.gain == -4.5f; }),
               b.proc->genState.lanes.end());

    // Back with the whole library: nothing was lost, and the returned lanes play.
    writeLibrary (standardLibrary());
    Harness c;
    restore (*c.proc, resaved);
    EXPECT_EQ (userLanes (c.proc->genState), saved);
    ASSERT_TRUE (c.waitForSet());
    for (size_t i = 0; i < 5; ++i)
        EXPECT_EQ (c.proc->currentSet->lanes[i] == nullptr, i == 1) << i;
    EXPECT_EQ (c.proc->statusMessage, "1 lane of this project could not be found in the stem library");
}

TEST_F (State, AGenreTheLibraryLacksStillPlaysAndGeneratesFromAStandardGenre)
{
    const juce::String drum = juce::String::charToString ((juce::juce_wchar) 0x1F941);
    struct Case
    {
        juce::String genre, generated;
        bool noted;
    };
    // Each case holds the saved genre text, the genre a new generation uses, and whether a status
    // note is expected. A difference of case alone ("Trap", "HOUSE") maps to a library genre
    // silently; text that matches no genre falls back to trap with a note.
    const Case cases[] = { { "lofi", "trap", true },
                           { "Trap", "trap", false },
                           { "HOUSE", "house", false },
                           { "../../escape/x", "trap", true },
                           { drum + " beats", "trap", true } };
    for (const auto& c : cases)
    {
        auto r = record ({ { 101, zolt::KICK }, { 103, zolt::HAT } });
        r.genre = c.genre;
        VOVEZIVIVProcessor from;
        from.applyState (r, true, false);

        Harness h;
        // Restoring alone never rewrites the genre text; only the generate call below replaces it.
        restore (*h.proc, saveState (from));
        ASSERT_TRUE (h.waitForSet()) << c.genre;
        EXPECT_EQ (h.proc->genState.genre, c.genre) << "the restored loop plays as saved";
        EXPECT_NE (h.proc->currentSet->lanes[0], nullptr) << c.genre;

        // The serial rises with each new status message, so a note is detected even if its text
        // equals the previous one.
        const auto serial = h.proc->statusSerial;
        h.proc->generate();
        EXPECT_EQ (h.proc->genState.genre, c.generated) << c.genre;
        EXPECT_FALSE (h.proc->genState.lanes.empty()) << c.genre;
        ASSERT_TRUE (h.waitForSet()) << c.genre;
        if (c.noted)
        {
            EXPECT_GT (h.proc->statusSerial, serial) << c.genre;
            EXPECT_TRUE (h.proc->statusMessage.startsWith ("Genre \"")) << h.proc->statusMessage;
            EXPECT_TRUE (h.proc->statusMessage.endsWith ("is not in the stem library: generated "
                                                         + h.proc->manifest.genre ("trap")->name))
                << h.proc->statusMessage;
            // Path-like genre text must not be echoed into the message with its slashes.
            EXPECT_FALSE (h.proc->statusMessage.containsChar ('/')) << h.proc->statusMessage;
        }
        else
            EXPECT_FALSE (h.proc->statusMessage.contains ("not in the stem library")) << c.genre;
    }
}

TEST_F (State, RecordTextRoundTripsWhateverItsCharacters)
{
    // 20000 repeats of the five-character "long " give a 100000-character genre. The third text
    // mixes tab, newline, control bytes, quotes, a backslash and a slash.
    const juce::String texts[] = {
        juce::String::charToString ((juce::juce_wchar) 0x1F941) + " lofi " + juce::String::charToString ((juce::juce_wchar) 0x1F3B6),
        juce::String::fromUTF8 ("\xE6\xBC\xA2\xE5\xAD\x97 \xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D"),
        "a\tb\nc\x01\x1f \"quoted\" back\\slash /slash",
        juce::String::repeatedString ("long ", 20000),
    };
    for (const auto& text : texts)
    {
        auto r = record ({ { 101, zolt::KICK } });
        r.genre = text;
        // decade gets the first 40 characters of the same text, so both fields are checked.
        r.decade = text.substring (0, 40);
        VOVEZIVIVProcessor a;
        a.applyState (r, true, false);
        VOVEZIVIVProcessor b;
        restore (b, saveState (a));
        EXPECT_EQ (b.genState.genre, text);
        EXPECT_EQ (b.genState.decade, text.substring (0, 40));
    }
}

TEST_F (State, WithoutTheLibraryTheRecordIsKeptAndSavedAgainUnchanged)
{
    VOVEZIVIVProcessor a;
    a.applyState (record ({ { 101, zolt::KICK }, { 103, zolt::HAT } }), true, false);
    a.setMuted (1, true);
    const auto blob = saveState (a);

    removeLibrary();
    // b is built after the library is removed, so it has no manifest. The restored record is kept
    // as saved, and saving it again gives a record that c reads back equal.
    VOVEZIVIVProcessor b;
    ASSERT_FALSE (b.manifestOk);
    restore (b, blob);
    EXPECT_EQ (b.genState.lanes.size(), 2u);
    EXPECT_TRUE (b.genState.lanes[1].muted);
    const auto again = saveState (b);
    VOVEZIVIVProcessor c;
    restore (c, again);
    EXPECT_EQ (c.genState, b.genState);
    // With nothing to render from, no set is made.
    EXPECT_TRUE (b.currentSet == nullptr);
}

TEST_F (State, RestoreFromAnotherThreadAppliesParametersAtOnceAndTheRecordOnTheMessageThread)
{
    VOVEZIVIVProcessor a;
    a.applyState (record ({ { 101, zolt::KICK }, { 103, zolt::HAT } }), true, false);
    setParam (a, "master", 6.0f);
    const auto blob = saveState (a);

    VOVEZIVIVProcessor b;
    // Restoring off the message thread applies parameters during the call but posts the record.
    // Right after join the lanes are still empty; they arrive once the message loop is pumped.
    std::thread host ([&] { restore (b, blob); });
    host.join();
    EXPECT_FLOAT_EQ (param (b, "master"), 6.0f);
    EXPECT_TRUE (b.genState.lanes.empty());
    EXPECT_TRUE (testsupport::pumpUntil ([&] { return b.genState.lanes.size() == 2; }, 2000));

    // A processor destroyed before the posted call runs: the call does nothing.
    auto c = std::make_unique<VOVEZIVIVProcessor>();
    std::thread other ([&] { restore (*c, blob); });
    other.join();
    // The queued call runs during pump (50), after c is gone.
    c.reset();
    pump (50);
}

TEST_F (State, UnreadableBlobsChangeNothing)
{
    VOVEZIVIVProcessor p;
    p.applyState (record ({ { 101, zolt::KICK }, { 103, zolt::HAT } }), true, false);
    setParam (p, "master", -2.0f);
    // before is taken after the last change, and valid is saved from the same state, so every
    // rejected blob must leave p exactly as it is here.
    const Observed before (p);
    const auto valid = saveState (p);

    std::vector<juce::MemoryBlock> blobs;
    // Garbage.
    juce::Random rng (77);
    for (int i = 0; i < 300; ++i)
    {
        juce::MemoryBlock b ((size_t) (1 + rng.nextInt (400)));
        rng.fillBitsRandomly (b.getData(), b.getSize());
        blobs.push_back (b);
    }
    // Every truncation of a valid blob.
    for (size_t n = 0; n < valid.getSize(); ++n)
        blobs.emplace_back (valid.getData(), n);
    // A valid tree of another type, with our properties and children.
    {
        // Correct properties and a PARAMS child under another root type must still be rejected:
        // the type alone decides.
        auto other = stateTree ("{}", p);
        juce::ValueTree renamed ("SOMETHING");
        renamed.copyPropertiesAndChildrenFrom (other, nullptr);
        blobs.push_back (blobOf (renamed));
    }
    // Hostile encodings: huge counts and sizes, the smallest int negated, nesting without end.
    const auto header = [] (juce::MemoryOutputStream& out) { out.writeString ("VOVEZIVIV"); };
    {
        juce::MemoryOutputStream out;
        header (out);
        // Zero properties, then a child count no real tree has, and the blob ends right after the
        // count.
        out.writeCompressedInt (0);
        out.writeCompressedInt (0x7fffffff); // children
        blobs.push_back (out.getMemoryBlock());
    }
    {
        juce::MemoryOutputStream out;
        header (out);
        out.writeCompressedInt (1);
        out.writeString ("gen");
        out.writeCompressedInt (0x7fffffff); // a binary value of 2 GB
        out.writeByte (8);
        blobs.push_back (out.getMemoryBlock());
    }
    {
        juce::MemoryOutputStream out;
        header (out);
        out.writeCompressedInt (1);
        out.writeString ("gen");
        out.writeCompressedInt (5);
        out.writeByte (7); // an array of two billion elements
        out.writeCompressedInt (0x7fffffff);
        blobs.push_back (out.getMemoryBlock());
    }
    {
        juce::MemoryOutputStream out;
        header (out);
        const char intMin[] = { (char) 0x84, 0, 0, 0, (char) 0x80 };
        out.write (intMin, sizeof (intMin));
        blobs.push_back (out.getMemoryBlock());
    }
    {
        juce::MemoryOutputStream out;
        // There are 200000 levels, each a root type with no properties and one child that is the
        // next level. The last level declares a child that is never written.
        for (int depth = 0; depth < 200000; ++depth)
        {
            out.writeString ("VOVEZIVIV");
            out.writeCompressedInt (0);
            out.writeCompressedInt (1);
        }
        blobs.push_back (out.getMemoryBlock());
    }

    for (size_t i = 0; i < blobs.size(); ++i)
    {
        // ASSERT stops at the first blob that changes anything, and the message gives that blob's
        // index and size.
        p.setStateInformation (blobs[i].getData(), (int) blobs[i].getSize());
        ASSERT_TRUE (Observed (p) == before) << "blob " << i << " of " << blobs[i].getSize() << " bytes";
    }
    // A null pointer with a size, and a negative size with real data, are both ignored.
    p.setStateInformation (nullptr, 10);
    p.setStateInformation (valid.getData(), -5);
    EXPECT_TRUE (Observed (p) == before);
    // Pumping lets any call these blobs might have posted run, and the state must still be
    // unchanged afterwards.
    pump (20);
    EXPECT_TRUE (Observed (p) == before);

    // The valid blob itself still restores.
    EXPECT_TRUE (isReadableTreeBlob (valid.getData(), valid.getSize()));
}

TEST_F (State, BadRecordsFallBackToSaneValues)
{
    // Ten thousand identical KICK lanes of group 101 with a gain of 1e30; the case below expects
    // only 8 of them to be kept.
    juce::String tenThousand = "[";
    for (int i = 0; i < 10000; ++i)
        tenThousand << (i > 0 ? "," : "") << "{\"group\":101,\"role\":\"KICK\",\"gain\":1e30}";
    tenThousand << "]";

    struct Case
    {
        const char* what;
        juce::String gen;
        size_t lanes;
    };
    // Expected lane counts: an empty list stays empty; lanes with unknown or wrongly typed fields
    // are all kept (3); 10000 lanes are cut to 8.
    const Case cases[] = {
        { "no lanes yet", "{\"genre\":\"trap\",\"lanes\":[]}", 0 },
        { "absurd values", "{\"genre\":\"trap\",\"feel\":7,\"hostBpm\":-5,\"loopBars\":100000,\"seed\":-3,"
                           "\"lanes\":[{\"group\":101,\"role\":\"KICK\",\"gain\":-500},{\"group\":424242,\"role\":\"HAT\"},"
                           "{\"group\":\"103\",\"role\":7,\"gain\":\"x\"}]}", 3 },
        { "ten thousand lanes", "{\"genre\":\"trap\",\"hostBpm\":0.000001,\"lanes\":" + tenThousand + "}", 8 },
    };
    for (const auto& c : cases)
    {
        VOVEZIVIVProcessor p;
        // The processor is prepared and pumped first, so the restore starts renders as in a
        // processor in use. Each case ends by waiting until no render is pending.
        p.prepareToPlay (48000.0, 256);
        pump (10);
        auto tree = stateTree (c.gen, p);
        // feelMode 7 is out of range and coherence "lots" is not a number; both must fall back to
        // 0.
        tree.setProperty ("feelMode", 7, nullptr);
        tree.setProperty ("coherence", "lots", nullptr);
        const auto blob = blobOf (tree);
        restore (p, blob);
        EXPECT_EQ (p.genState.lanes.size(), c.lanes) << c.what;
        EXPECT_EQ (p.genState.genre, "trap") << c.what;
        // Whatever feel the record holds (7 in one case), the restored feel is 2 or 4. loopBars
        // 100000 ends within 1..8, and a hostBpm of -5 or 0.000001 leaves tempo at kMinTempo or
        // above.
        EXPECT_TRUE (p.genState.feel == 2 || p.genState.feel == 4) << c.what;
        EXPECT_GE (p.genState.loopBars, 1) << c.what;
        EXPECT_LE (p.genState.loopBars, 8) << c.what;
        EXPECT_GE (p.tempo.load(), VOVEZIVIVProcessor::kMinTempo) << c.what;
        EXPECT_EQ (p.feelMode, 0) << c.what;
        EXPECT_EQ (p.coherence, 0.0f) << c.what;
        for (const auto& lane : p.genState.lanes)
        {
            // Gains of -500 and 1e30 are clamped into -12..12 dB.
            EXPECT_GE (lane.gain, -12.0f) << c.what;
            EXPECT_LE (lane.gain, 12.0f) << c.what;
        }
        EXPECT_EQ (p.history.size(), 1u) << c.what;
        EXPECT_TRUE (testsupport::pumpUntil ([&] { return p.rendersPending.load() == 0; }, 20000)) << c.what;
    }
}

TEST_F (State, AnUnreadableLoopRecordKeepsTheLoopAndSaysSo)
{
    // The rest of the state (parameters, generation settings) is applied; the loop that plays,
    // its record and its history stay.
    Harness h;
    auto& p = *h.proc;
    p.applyState (record ({ { 101, zolt::KICK }, { 103, zolt::HAT } }), true, true);
    ASSERT_TRUE (h.waitForSet());
    // The playing set, the record and the history size are kept here to show that an unreadable
    // record leaves them alone.
    const auto playing = p.currentSet;
    const auto kept = p.genState;
    const auto historySize = p.history.size();

    // This is a valid record text with other lanes, so the half-length truncation below starts out
    // as plausible JSON.
    const auto valid = juce::JSON::toString (record ({ { 102, zolt::SNARE }, { 104, zolt::OPENHAT } }).toVar(), false, 15);
    const std::pair<const char*, juce::String> cases[] = {
        { "truncated", valid.substring (0, valid.length() / 2) },
        { "truncated to nothing", "" },
        { "not JSON", "{{{ nope" },
        { "an array", "[1, 2, 3]" },
        { "a number", "42" },
        { "lanes not a list", "{\"genre\":\"trap\",\"lanes\":7}" },
        { "no lanes", "{\"genre\":\"trap\",\"hostBpm\":120}" },
        { "a lane not a lane", "{\"genre\":\"trap\",\"lanes\":[{\"group\":101,\"role\":\"KICK\"},[3]]}" },
    };
    // master goes -2, -3 and so on, one step per case, so each case proves that its own parameter
    // value was applied while its record was refused.
    float master = -1.0f;
    for (const auto& [what, gen] : cases)
    {
        auto tree = stateTree (gen, p);
        master -= 1.0f;
        // Parameters sit in the PARAMS child, one child per parameter, each with id and value
        // properties.
        for (auto param : tree.getChildWithName ("PARAMS"))
            if (param.getProperty ("id") == "master")
                param.setProperty ("value", master, nullptr);
        tree.setProperty ("coherence", 0.5, nullptr);
        const auto serial = p.statusSerial;
        restore (p, blobOf (tree));

        EXPECT_TRUE (p.genState == kept) << what;
        EXPECT_EQ (p.history.size(), historySize) << what;
        EXPECT_EQ (p.currentSet, playing) << what;
        // No render is started for a record that could not be read.
        EXPECT_EQ (p.rendersPending.load(), 0) << what;
        EXPECT_GT (p.statusSerial, serial) << what;
        EXPECT_TRUE (p.statusIsError) << what;
        EXPECT_TRUE (p.statusMessage.startsWith ("Can't read the saved loop: ")) << what << ": " << p.statusMessage;
        EXPECT_FLOAT_EQ (param (p, "master"), master) << what;
        EXPECT_FLOAT_EQ (p.coherence, 0.5f) << what;
    }
    // A state without its loop record at all says so too.
    auto tree = stateTree ("{}", p);
    // With the gen property removed entirely, the message says the loop is missing instead of
    // reporting a parse problem.
    tree.removeProperty ("gen", nullptr);
    restore (p, blobOf (tree));
    EXPECT_TRUE (p.genState == kept);
    EXPECT_EQ (p.statusMessage, "Can't read the saved loop: it is missing");
}

TEST_F (State, NonFiniteParameterValuesFallBackToDefaults)
{
    VOVEZIVIVProcessor p;
    auto tree = stateTree ("{}", p);
    auto params = tree.getChildWithName ("PARAMS");
    for (auto child : params)
    {
        if (child.getProperty ("id").toString() == "master")
            child.setProperty ("value", std::numeric_limits<double>::quiet_NaN(), nullptr);
        if (child.getProperty ("id").toString() == "fx1")
            child.setProperty ("value", std::numeric_limits<double>::infinity(), nullptr);
        if (child.getProperty ("id").toString() == "intbpm")
            child.setProperty ("value", 99.0, nullptr);
    }
    // A parameter whose id is a number that is not finite (the framework
    // turns ids into text to find parameters; NaN has none).
    for (auto child : params)
        if (child.getProperty ("id").toString() == "fx2")
            child.setProperty ("value", 0.9, nullptr).setProperty ("id", std::numeric_limits<double>::quiet_NaN(), nullptr);
    // fx2 is read before the restore because its entry gets a NaN id: no parameter matches that
    // entry, so its value of 0.9 is never applied.
    const auto fx2Default = param (p, "fx2");
    restore (p, blobOf (tree));
    // The NaN master and the infinite fx1 come back as their defaults, 0 and 0.45, while the
    // finite intbpm of 99 is applied.
    EXPECT_FLOAT_EQ (param (p, "master"), 0.0f);
    EXPECT_FLOAT_EQ (param (p, "fx1"), 0.45f);
    EXPECT_FLOAT_EQ (param (p, "intbpm"), 99.0f);
    EXPECT_FLOAT_EQ (param (p, "fx2"), fx2Default);
}

TEST_F (State, MissingLibraryStillSavesAValidState)
{
    removeLibrary();
    VOVEZIVIVProcessor p;
    EXPECT_FALSE (p.manifestOk);
    const auto blob = saveState (p);
    EXPECT_TRUE (isReadableTreeBlob (blob.getData(), blob.getSize()));
    const auto tree = juce::ValueTree::readFromData (blob.getData(), blob.getSize());
    EXPECT_TRUE (tree.hasType ("VOVEZIVIV"));
    EXPECT_EQ ((int) tree.getProperty ("version"), 1);
    EXPECT_TRUE (tree.getChildWithName ("PARAMS").isValid());
    // Ten children, one per parameter: master, fx0on to fx3, and intbpm, the ids the first test
    // checks.
    EXPECT_EQ (tree.getChildWithName ("PARAMS").getNumChildren(), 10);

    // It plays silence.
    p.prepareToPlay (48000.0, 128);
    juce::AudioBuffer<float> buffer (p.getTotalNumOutputChannels(), 128);
    juce::MidiBuffer midi;
    p.processBlock (buffer, midi);
    // With no set to play, the magnitude over all channels of the first 128 samples must be
    // exactly zero.
    EXPECT_EQ (buffer.getMagnitude (0, 128), 0.0f);
}

TEST_F (State, EveryParameterComesBackAsTheHostSetIt)
{
    // As a validator does: random 0..1 values on every parameter (switches included),
    // saved, scrambled, restored: each reads back exactly, and means what it meant.
    juce::Random random (7);
    for (int round = 0; round < 5; ++round)
    {
        VOVEZIVIVProcessor p;
        std::vector<float> set;
        for (auto* param : p.getParameters())
        {
            param->setValueNotifyingHost (random.nextFloat());
            set.push_back (param->getValue()); // what the parameter holds (stepped ones snap)
        }
        std::vector<float> meant;
        // meant holds each value in its real range through convertFrom0to1, so after the restore
        // both the normalised value and the real value are checked.
        for (auto* param : p.getParameters())
            meant.push_back (dynamic_cast<juce::RangedAudioParameter*> (param)->convertFrom0to1 (param->getValue()));
        const auto saved = plugintest::saveState (p);
        // Scrambling with fresh random values before the restore ensures that every value checked
        // below came from the blob.
        for (auto* param : p.getParameters())
            param->setValueNotifyingHost (random.nextFloat());

        p.setStateInformation (saved.getData(), (int) saved.getSize());
        size_t i = 0;
        for (auto* param : p.getParameters())
        {
            EXPECT_EQ (param->getValue(), set[i]) << param->getName (64) << ", round " << round;
            EXPECT_FLOAT_EQ (dynamic_cast<juce::RangedAudioParameter*> (param)->convertFrom0to1 (param->getValue()), meant[i]);
            ++i;
        }
    }
}
