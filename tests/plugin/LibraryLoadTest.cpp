// A library too big to read at once is read in the background: the processor
// opens at once with no library and "loading" as its reason, the audio thread
// plays silence and allocates nothing meanwhile, and every instance takes the
// library over when it arrives (a project restored meanwhile plays its loop
// then, a library that cannot be read says why then).

#include "PluginTestSupport.h"

#include "AllocCounter.h"

#include <gtest/gtest.h>

using namespace plugintest;

namespace
{
/** Every library is read in the background while it lives. */
struct ReadInBackground
{
    ReadInBackground() : before (SharedLibrary::readAtOnceUpTo.load()) { SharedLibrary::readAtOnceUpTo = -1; }
    ~ReadInBackground() { SharedLibrary::readAtOnceUpTo = before; }
    std::int64_t before;
};

bool arrived (const VOVEZIVIVProcessor& p)
{
    return p.sharedLibrary != nullptr && ! p.sharedLibrary->loading();
}

juce::File userManifest()
{
    return juce::File (juce::SystemStats::getEnvironmentVariable ("XDG_DATA_HOME", {})).getChildFile ("Brenwick/Kavrin/manifest.json");
}
} // namespace

TEST (LibraryLoad, ABigLibraryArrivesAfterOpeningAndEveryOpenInstanceTakesItOver)
{
    writeLibrary (standardLibrary());
    const ReadInBackground background;
    // Nothing here runs the message loop until the library is waited for: it cannot arrive before.
    auto first = std::make_unique<VOVEZIVIVProcessor>();
    ASSERT_TRUE (first->sharedLibrary->loading());
    EXPECT_FALSE (first->manifestOk);
    EXPECT_TRUE (first->manifest.sets.empty());
    EXPECT_EQ (first->libraryStatus, VOVEZIVIVProcessor::kLibraryLoading);
    // no "no library" help on the screen for a library on its way
    EXPECT_TRUE (first->libraryHelp.isEmpty());
    first->generate();
    EXPECT_EQ (first->statusMessage, VOVEZIVIVProcessor::kLibraryLoading);
    EXPECT_FALSE (first->statusIsError);
    auto second = std::make_unique<VOVEZIVIVProcessor>(); // opened while it loads
    EXPECT_FALSE (second->manifestOk);
    {
        // the audio thread plays silence meanwhile
        first->prepareToPlay (48000.0, 256);
        juce::AudioBuffer<float> buffer (first->getTotalNumOutputChannels(), 256);
        juce::MidiBuffer midi;
        TestHead head;
        head.playing = true;
        first->setPlayHead (&head);
        testsupport::AllocCounter counter;
        float peak = 0.0f;
        for (int b = 0; b < 50; ++b)
        {
            first->processBlock (buffer, midi);
            peak = std::max (peak, buffer.getMagnitude (0, 0, 256));
        }
        EXPECT_EQ (counter.allocations(), 0);
        EXPECT_EQ (counter.deallocations(), 0);
        EXPECT_EQ (peak, 0.0f);
        first->setPlayHead (nullptr);
    }
    ASSERT_TRUE (first->sharedLibrary->loading());
    Harness a, b; // made now, they hold the library while it is read

    ASSERT_TRUE (testsupport::pumpUntil ([&] { return arrived (*a.proc) && a.proc->manifestOk && b.proc->manifestOk; }, 20000));
    for (auto* p : { a.proc.get(), b.proc.get() })
    {
        EXPECT_EQ (p->manifest.sets.size(), standardLibrary().size());
        EXPECT_TRUE (p->libraryStatus.isEmpty());
    }
    EXPECT_TRUE (first->manifestOk && second->manifestOk);
    // the loading note is gone from the status line
    EXPECT_TRUE (first->statusMessage.isEmpty());
    second.reset();
    first.reset();
    a.head.playing = true;
    a.proc->generate();
    ASSERT_TRUE (a.waitForSet());
    EXPECT_GT (a.processPeak (400), 0.0f);
    a.head.playing = false;
    a.process (20);
    removeLibrary();
}

TEST (LibraryLoad, AProjectRestoredWhileTheLibraryLoadsPlaysItsLoopOnceItArrives)
{
    writeLibrary (standardLibrary());
    juce::MemoryBlock saved;
    std::vector<zolt::GenLane> lanes;
    {
        Harness h;
        h.proc->setSeedForTesting (5);
        h.proc->generate();
        ASSERT_TRUE (h.waitForSet());
        saved = saveState (*h.proc);
        lanes = h.proc->genState.lanes;
    }
    ASSERT_FALSE (lanes.empty());

    const ReadInBackground background;
    // the host restores the project straight after opening, before the library can arrive
    auto opened = std::make_unique<VOVEZIVIVProcessor>();
    ASSERT_TRUE (opened->sharedLibrary->loading());
    opened->setStateInformation (saved.getData(), (int) saved.getSize());
    // meanwhile the record keeps every lane, and a save keeps them too
    ASSERT_EQ (opened->genState.lanes.size(), lanes.size());
    const auto resaved = saveState (*opened);
    EXPECT_EQ (opened->statusMessage, VOVEZIVIVProcessor::kLibraryLoading);
    EXPECT_FALSE (opened->statusIsError);

    Harness h;
    h.proc = std::move (opened);
    h.proc->setPlayHead (&h.head);
    h.proc->prepareToPlay (h.sampleRate, h.blockSize);
    ASSERT_TRUE (testsupport::pumpUntil ([&] { return arrived (*h.proc); }, 20000));
    ASSERT_TRUE (h.waitForSet());
    ASSERT_EQ (h.proc->genState.lanes.size(), lanes.size());
    for (size_t i = 0; i < lanes.size(); ++i)
        EXPECT_EQ (h.proc->genState.lanes[i].group, lanes[i].group);
    EXPECT_TRUE (h.proc->statusMessage.isEmpty()) << h.proc->statusMessage;
    h.head.playing = true;
    EXPECT_GT (h.processPeak (400), 0.0f);
    h.head.playing = false;
    h.process (20);

    // the state saved while loading restores the same loop
    Harness again;
    ASSERT_TRUE (testsupport::pumpUntil ([&] { return arrived (*again.proc); }, 20000));
    again.proc->setStateInformation (resaved.getData(), (int) resaved.getSize());
    ASSERT_EQ (again.proc->genState.lanes.size(), lanes.size());
    for (size_t i = 0; i < lanes.size(); ++i)
        EXPECT_EQ (again.proc->genState.lanes[i].group, lanes[i].group);
    removeLibrary();
}

TEST (LibraryLoad, ALibraryThatCannotBeReadSaysWhyWhenTheBackgroundReadEnds)
{
    struct Case
    {
        const char* name;
        const char* manifest; // nullptr: no library at all
        const char* status;   // what libraryStatus starts with
    };
    const Case cases[] = {
        { "unparsable", "{ \"sets\": [ oops", "Can't read the stem library: manifest parse error" },
        { "no sets", "{ \"root\": \"\", \"sets\": [] }", "Can't read the stem library: manifest contains no sets" },
        { "missing", nullptr, "No stem library: run " },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        removeLibrary();
        if (c.manifest != nullptr)
            testsupport::writeText (userManifest(), c.manifest);
        const ReadInBackground background;
        Harness h;
        ASSERT_TRUE (testsupport::pumpUntil ([&] { return arrived (*h.proc); }, 20000));
        pump (10);
        EXPECT_FALSE (h.proc->manifestOk);
        EXPECT_TRUE (h.proc->libraryStatus.startsWith (c.status)) << h.proc->libraryStatus;
        EXPECT_TRUE (h.proc->libraryHelp.isNotEmpty());
        EXPECT_EQ (h.proc->statusMessage, h.proc->libraryStatus);
        EXPECT_TRUE (h.proc->statusIsError);
    }
    removeLibrary();
}
