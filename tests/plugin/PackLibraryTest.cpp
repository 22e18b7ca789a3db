// A library indexed from a messy sample pack, end to end: the processor loads
// the indexed manifest and plays a generated loop of every genre in it.

#include "PluginTestSupport.h"
#include "kavrin-stems/MessyPack.h"
#include "library/PackIndex.h"

#include <gtest/gtest.h>

using namespace plugintest;

TEST (PackLibrary, ALoopGeneratesAndPlaysFromAnIndexedMessyPack)
{
    // Any library left by an earlier test is cleared first, so the only manifest present is the
    // one indexed below.
    removeLibrary();
    testsupport::TempDir tmp;
    const auto pack = tmp / "My Packs";
    ASSERT_EQ (zolt::stems::makeMessyPack (pack), juce::String());
    // This resolves to the same folder that libraryFolder in the support code builds from
    // XDG_DATA_HOME, so the Harness built below loads this freshly indexed manifest.
    const auto home = juce::File (juce::SystemStats::getEnvironmentVariable ("XDG_DATA_HOME", {}));
    const auto manifest = home.getChildFile ("Brenwick/Kavrin/manifest.json");
    ASSERT_TRUE (manifest.getParentDirectory().createDirectory());
    zolt::stems::IndexReport report;
    ASSERT_EQ (zolt::stems::indexFolder (pack, manifest, {}, report), juce::String());

    Harness h;
    ASSERT_TRUE (h.proc->manifestOk);
    for (const auto* genre : { "trap", "rnb", "house" })
    {
        // The same seed before each genre makes each generated loop reproducible from run to run.
        h.proc->setSeedForTesting (3);
        h.proc->setGenre (genre);
        h.proc->generate();
        ASSERT_TRUE (h.waitForSet()) << genre;
        ASSERT_FALSE (h.proc->genState.lanes.empty()) << genre;
        EXPECT_EQ (h.proc->genState.genre, genre);
        h.head.playing = true;
        float peak = 0.0f;
        for (int b = 0; b < 200; ++b)
        {
            h.process();
            peak = std::max (peak, h.peak (0));
        }
        EXPECT_GT (peak, 0.05f) << genre;
        h.head.playing = false;
        // Twenty stopped blocks follow each genre, so the next genre is generated while the
        // transport is stopped.
        h.process (20);
    }
    removeLibrary();
}
