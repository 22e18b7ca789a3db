// Edits whose lanes are all in the lane cache are handed over on the thread
// that asked, before the command returns; edits with a lane missing go to the
// render threads as before.

#include "PluginTestSupport.h"

#include <gtest/gtest.h>

#include <functional>

using namespace plugintest;

namespace
{
/** The set playing is the current record's, built from exactly these lanes, and nothing is pending. */
void expectHandedOverWith (VOVEZIVIVProcessor& p, const zolt::LoopSet& lanesOf, const char* what)
{
    ASSERT_NE (p.currentSet, nullptr) << what;
    EXPECT_EQ (p.rendersPending.load(), 0) << what;
    EXPECT_EQ (p.publishedSet.load(), p.currentSet.get()) << what;
    EXPECT_TRUE (p.currentSet->state == p.genState) << what;
    EXPECT_EQ (p.currentSet->lanes, lanesOf.lanes) << what;
    EXPECT_EQ (p.currentSet->trimDb, lanesOf.trimDb) << what;
}
} // namespace

TEST (CachedEdits, AnEditWhoseLanesAreAllCachedIsHandedOverBeforeTheCallReturns)
{
    writeLibrary (standardLibrary());
    Harness h;
    auto& p = *h.proc;
    p.setSeedForTesting (5);
    p.generate();
    ASSERT_TRUE (h.waitForSet());
    const auto first = p.currentSet;
    p.reroll (0);
    EXPECT_EQ (p.rendersPending.load(), 1) << "a lane not rendered yet goes to the render threads";
    ASSERT_TRUE (h.waitForSet());
    const auto second = p.currentSet;
    ASSERT_NE (second->lanes[0], first->lanes[0]);

    p.undo();
    expectHandedOverWith (p, *first, "undo");
    p.redo();
    expectHandedOverWith (p, *second, "redo");

    // A restored project whose lanes are cached.
    p.undo();
    const auto saved = saveState (p);
    p.redo();
    p.setStateInformation (saved.getData(), (int) saved.getSize());
    expectHandedOverWith (p, *first, "restore");

    // Back to an earlier tempo.
    h.head.bpm = 131.0;
    h.process();
    p.requestRender();
    ASSERT_TRUE (h.waitForSet());
    ASSERT_NE (p.currentSet->bpm, first->bpm);
    h.head.bpm = 120.0;
    h.process();
    p.requestRender();
    expectHandedOverWith (p, *first, "an earlier tempo");
}

TEST (CachedEdits, InstancesShareOneLaneCacheAndAClosedOneTakesItsLanesAlong)
{
    writeLibrary (standardLibrary());
    Harness a;
    auto b = std::make_unique<Harness>();
    ASSERT_EQ (&a.proc->laneCache, &b->proc->laneCache);
    ASSERT_EQ (a.proc->renderPool, b->proc->renderPool);

    a.proc->generate();
    ASSERT_TRUE (a.waitForSet());
    const auto kept = a.proc->laneCache.bytes();
    EXPECT_GT (kept, 0u);
    b->proc->setSeedForTesting (77);
    b->proc->generate();
    ASSERT_TRUE (b->waitForSet());
    EXPECT_GT (a.proc->laneCache.bytes(), kept);

    // Lanes of a library read only the closed instance used can serve no one: they go with it.
    const bool sameLibrary = a.proc->manifest.revision == b->proc->manifest.revision;
    const auto both = a.proc->laneCache.bytes();
    b.reset();
    EXPECT_EQ (a.proc->laneCache.bytes(), sameLibrary ? both : kept);
    a.proc->requestRender(); // the remaining instance's lanes still serve it, at once
    EXPECT_EQ (a.proc->rendersPending.load(), 0);
}
