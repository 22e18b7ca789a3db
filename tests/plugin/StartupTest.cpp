// Start-up switches and teardown.

#include "PluginTestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

using namespace plugintest;

namespace
{
/** Sets an environment variable for the lifetime of the object. */
struct ScopedEnv
{
    // Passing 1 as the overwrite flag replaces any value the variable already had. The destructor
    // removes the variable instead of putting an earlier value back, so once the object dies the
    // variable is unset, whatever it was before.
    ScopedEnv (const char* n, const char* value) : name (n) { setenv (name, value, 1); }
    ~ScopedEnv() { unsetenv (name); }
    const char* name;
};

/** Captures what is written to std::cerr while it lives. */
struct CaptureCerr
{
    // text is declared before old, so it is already constructed when its buffer is swapped into
    // std::cerr here. rdbuf returns the previous buffer, and the destructor puts it back before
    // text is destroyed.
    CaptureCerr() : old (std::cerr.rdbuf (text.rdbuf())) {}
    ~CaptureCerr() { std::cerr.rdbuf (old); }
    std::ostringstream text;
    std::streambuf* old;
};
} // namespace

TEST (Startup, StateSelfCheckWritesOneLineWithTheSavedValues)
{
    // The same line is expected with the stem library present and absent, so nothing it prints may
    // depend on the library.
    for (const bool withLibrary : { true, false })
    {
        if (withLibrary)
            writeLibrary (standardLibrary());
        else
            removeLibrary();
        // env and err are declared before p, so p is destroyed first: anything it writes during
        // teardown is still captured, and the variable is still set.
        const ScopedEnv env ("VOVEZIVIV_STATETEST", "1");
        CaptureCerr err;
        VOVEZIVIVProcessor p;
        EXPECT_EQ (err.text.str(), "[statetest] compOn=1 (want 1)  compAmt=0.73 (want 0.73)  tapeOn=1 (want 1)  "
                                   "tapeAmt=0.21 (want 0.21)  transientOn=0 (want 0)  transientAmt=0 (want 0)\n");
        EXPECT_TRUE (p.genState.lanes.empty());
        EXPECT_TRUE (p.history.empty());
        EXPECT_EQ (p.historyIndex, -1);
    }
}

TEST (Startup, EmptySwitchesChangeNothing)
{
    writeLibrary (standardLibrary());
    // Both switches are set but empty, and an empty value must act as if the variable were absent.
    const ScopedEnv a ("VOVEZIVIV_STATETEST", "");
    const ScopedEnv b ("VOVEZIVIV_AUTOGEN", "");
    CaptureCerr err;
    VOVEZIVIVProcessor p;
    pump (1500);
    EXPECT_EQ (err.text.str(), "");
    EXPECT_TRUE (p.genState.lanes.empty());
    EXPECT_FALSE (p.autoPlay.load());
    EXPECT_EQ (param (p, "fx0on"), 0.0f);
}

TEST (Startup, AutoGenerateAfterAboutASecondPlaysWithoutTransport)
{
    writeLibrary (standardLibrary());
    const ScopedEnv a ("VOVEZIVIV_AUTOGEN", "1");
    const ScopedEnv g ("VOVEZIVIV_GENRE", "house");
    Harness h (48000.0, 256, false);
    // pump (900) stays short of the scheduled generation; waitForSet then allows up to 20000 for
    // it to arrive.
    pump (900);
    EXPECT_TRUE (h.proc->genState.lanes.empty());
    EXPECT_FALSE (h.proc->autoPlay.load());
    ASSERT_TRUE (h.waitForSet (20000));
    EXPECT_EQ (h.proc->genState.genre, "house");
    EXPECT_TRUE (h.proc->autoPlay.load());
    EXPECT_GT (h.processPeak (200), 0.0f);
    EXPECT_FALSE (h.proc->hostPlaying.load());
}

TEST (Startup, AutoGenerateBeforePrepareRendersWhenPrepared)
{
    writeLibrary (standardLibrary());
    const ScopedEnv a ("VOVEZIVIV_AUTOGEN", "1");
    VOVEZIVIVProcessor p;
    ASSERT_TRUE (testsupport::pumpUntil ([&] { return ! p.genState.lanes.empty(); }, 5000));
    // The record exists, but nothing is rendered until prepareToPlay supplies a sample rate and
    // block size.
    EXPECT_EQ (p.currentSet, nullptr);
    p.prepareToPlay (48000.0, 256);
    EXPECT_TRUE (testsupport::pumpUntil ([&] { return p.currentSet != nullptr; }, 20000));
}

TEST (Startup, DestroyingSoonAfterAnAutoGenerateScheduleDoesNothingLater)
{
    writeLibrary (standardLibrary());
    const ScopedEnv a ("VOVEZIVIV_AUTOGEN", "1");
    {
        auto p = std::make_unique<VOVEZIVIVProcessor>();
        // pump (300) lets the delayed generation be scheduled before the processor is destroyed;
        // the later pump (1400) runs past that delay.
        pump (300);
        p.reset();
    }
    pump (1400); // the scheduled call finds no processor
    SUCCEED();
}

TEST (Startup, DestroyingDuringARenderNeitherCrashesNorDeliversAfterwards)
{
    writeLibrary (standardLibrary());
    for (int round = 0; round < 4; ++round)
    {
        auto h = std::make_unique<Harness>();
        // Each round uses its own seed and pumps round * 5 (0, 5, 10, 15) before destruction, so
        // the render is cut at a different point; in round 0 it is cut at once.
        h->proc->setSeedForTesting (round);
        h->proc->generate();
        h->proc->generate();
        ASSERT_GT (h->proc->rendersPending.load(), 0);
        pump (round * 5);
        h.reset();
        pump (200);
    }
}
