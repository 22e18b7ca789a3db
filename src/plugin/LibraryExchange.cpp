// Taking over the shared library after a pack was added, in any instance.
// The library is read by the render threads without locks, so it changes only
// while none runs: renders in flight are told to stop and waited for (they
// stop at their next lane step), then the library, the generator and the
// renderer are replaced together. The audio thread never reads the library:
// the set it plays is self-contained and plays on untouched.

#include "plugin/PluginProcessor.h"

#include "generation/Recipe.h"

#include <utility>

void VOVEZIVIVProcessor::libraryEvent (const SharedLibrary::Event& e)
{
    const bool wasLoading = libraryStatus == kLibraryLoading;
    if (e.changed && sharedLibrary != nullptr)
    {
        if (sharedLibrary->problem().isEmpty())
            adoptLibrary (*sharedLibrary->library());
        else if (wasLoading)
        {
            describeLibraryProblem (sharedLibrary->manifestFile(), sharedLibrary->problem());
            sendChangeMessage();
        }
    }
    if (wasLoading && sharedLibrary != nullptr && ! sharedLibrary->loading())
    {
        // The project the host restored while the library loaded gets its loop now.
        if (const auto root = std::exchange (restoreWhenLoaded, {}); root.isValid() && manifestOk)
            applyLoadedState (root);
        if (statusMessage == kLibraryLoading || ! manifestOk)
            setStatus (manifestOk ? juce::String() : libraryStatus, ! manifestOk);
        if (manifestOk && juce::SystemStats::getEnvironmentVariable ("VOVEZIVIV_AUTOGEN", {}).isNotEmpty())
            scheduleAutoGenerate();
    }
    if (e.message.isNotEmpty())
        setStatus (e.message, e.kind == SharedLibrary::Event::failed);
}

void VOVEZIVIVProcessor::adoptLibrary (const zolt::Manifest& next)
{
    const bool wasRendering = rendersPending.load() > 0;
    ++renderGeneration;
    // Cancelled jobs end quickly; 10 s bounds a stuck file system. Jobs that never started run
    // and end at once (their hand-over still counts them off).
    const auto until = juce::Time::getMillisecondCounterHiRes() + 10000.0;
    while (renderPool->jobsOf (this) > 0 && juce::Time::getMillisecondCounterHiRes() < until)
        juce::Thread::sleep (1);
    if (renderPool->jobsOf (this) > 0)
    {
        // Still reading the old library: try again from the message queue.
        juce::WeakReference<VOVEZIVIVProcessor> weak (this);
        juce::MessageManager::callAsync ([weak] {
            if (auto* p = weak.get(); p != nullptr && p->sharedLibrary != nullptr)
                p->adoptLibrary (*p->sharedLibrary->library());
        });
        return;
    }

    const bool wasOk = manifestOk;
    manifest = next;
    manifest.keepGenresOnly ({ std::begin (zolt::kStandardGenres), std::end (zolt::kStandardGenres) });
    manifestOk = ! manifest.sets.empty();
    generator = manifestOk ? std::make_unique<zolt::Generator> (manifest) : nullptr;
    renderer = manifestOk ? std::make_unique<zolt::Renderer> (manifest) : nullptr;
    // Lanes rendered from the old library are of no use to this instance any more.
    if (cachedRevision != 0)
        renderPool->release (cachedRevision);
    cachedRevision = manifest.revision;
    renderPool->retain (cachedRevision);
    if (manifestOk)
    {
        libraryStatus.clear();
        libraryHelp.clear();
        if (! wasOk && genState.genre.isEmpty())
            genState.genre = "trap";
    }
    recordPlayable.store (manifestOk && ! genState.lanes.empty());
    // The record keeps every lane; lanes of groups the new library lacks show as missing. A render
    // stopped above is asked for again.
    if (wasRendering || (currentSet == nullptr && ! genState.lanes.empty()))
        requestRender();
    sendChangeMessage();
}
