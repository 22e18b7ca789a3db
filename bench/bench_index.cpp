// Indexing a big folder of sample packs: the messy test pack (38 stems, one-shots,
// MIDI and other files in three naming conventions) repeated in 264 pack folders,
// 10,296 files in all, indexed into a manifest on all cores. The copies are hard
// links of the one pack, so the figure is decoding, analysis and gathering from
// the page cache, not cold disk reads. Target: under 30 s on the 2-core machine.
//
// A library of many folders: that library as the user's, a 1,000-file pack (the
// messy pack in 26 folders, 988 files) added to it, the time until the plug-in
// can use it (the library read again on the adding thread, then each instance's
// copy on the message thread), and opening the plug-in with that library (the
// first instance starts reading it in the background and the message thread
// goes on; later ones copy the shared one). Targets: the add within 5 s, picked
// up within 1 s, opening within 200 ms on the message thread. The same opening
// with the library read at once, on the message thread, is measured beside it.

#include "kavrin-stems/MessyPack.h"
#include "generation/Recipe.h"
#include "library/PackIndex.h"
#include "library/PackLibrary.h"
#include "plugin/PluginProcessor.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <functional>
#include <limits>
#include <cstdlib>
#include <unistd.h>

namespace
{
constexpr int kCopies = 264;

struct BigFolder
{
    juce::File dir;
    juce::File packs;
    juce::String error;
    int files = 0;

    explicit BigFolder (int copies = kCopies, const char* name = "kavrin-bench-index")
        : dir (juce::File::getSpecialLocation (juce::File::tempDirectory).getChildFile (name)), packs (dir.getChildFile ("packs"))
    {
        dir.deleteRecursively();
        const auto seed = dir.getChildFile ("seed");
        if (error = zolt::stems::makeMessyPack (seed); error.isNotEmpty())
            return;
        for (const auto& it : juce::RangedDirectoryIterator (seed, true, "*", juce::File::findFiles))
        {
            const auto rel = it.getFile().getRelativePathFrom (seed);
            for (int c = 0; c < copies; ++c)
            {
                const auto to = packs.getChildFile ("Pack " + juce::String (c).paddedLeft ('0', 3)).getChildFile (rel);
                to.getParentDirectory().createDirectory();
                if (::link (it.getFile().getFullPathName().toRawUTF8(), to.getFullPathName().toRawUTF8()) != 0)
                {
                    error = "cannot link " + to.getFullPathName();
                    return;
                }
                ++files;
            }
        }
    }
    ~BigFolder() { dir.deleteRecursively(); }
};

void BM_IndexTenThousandFiles (benchmark::State& st)
{
    static BigFolder big;
    if (big.error.isNotEmpty())
    {
        st.SkipWithError (big.error.toRawUTF8());
        return;
    }
    zolt::stems::IndexReport report;
    for (auto _ : st)
        if (auto err = zolt::stems::indexFolder (big.packs, big.dir.getChildFile ("manifest.json"), {}, report); err.isNotEmpty())
            st.SkipWithError (err.toRawUTF8());
    st.counters["files"] = big.files;
    st.counters["sets"] = (double) report.sets.size();
    st.counters["skipped"] = (double) report.skipped.size();
}
BENCHMARK (BM_IndexTenThousandFiles)->Unit (benchmark::kSecond)->Iterations (1)->UseRealTime();

double msSince (std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double, std::milli> (std::chrono::steady_clock::now() - t0).count();
}

/** The big folder indexed as the user's own library in a private data folder, and a pack of
    988 files beside it. */
struct UserLibrary
{
    BigFolder big { kCopies, "kavrin-bench-library" };
    BigFolder pack { 26, "kavrin-bench-pack" };
    juce::File home = big.dir.getChildFile ("home");
    juce::File manifest = home.getChildFile ("Brenwick/Kavrin/manifest.json");
    juce::File base = big.dir.getChildFile ("base.json");
    juce::String error = big.error.isNotEmpty() ? big.error : pack.error;

    UserLibrary()
    {
        if (error.isNotEmpty())
            return;
        setenv ("XDG_DATA_HOME", home.getFullPathName().toRawUTF8(), 1);
        manifest.getParentDirectory().createDirectory();
        zolt::stems::IndexReport r;
        if (error = zolt::stems::indexFolder (big.packs, base, {}, r); error.isEmpty())
            base.copyFileTo (manifest);
    }
};

UserLibrary& userLibrary()
{
    static UserLibrary lib;
    return lib;
}

void BM_AddThousandFilePackToTenThousandFileLibrary (benchmark::State& st)
{
    auto& lib = userLibrary();
    if (lib.error.isNotEmpty())
    {
        st.SkipWithError (lib.error.toRawUTF8());
        return;
    }
    double loadMs = 0.0, adoptMs = 0.0;
    int loops = 0;
    for (auto _ : st)
    {
        st.PauseTiming();
        lib.base.copyFileTo (lib.manifest);
        st.ResumeTiming();
        const auto res = zolt::packs::addPack (lib.manifest, lib.pack.packs, {});
        st.PauseTiming();
        if (res.error.isNotEmpty())
            st.SkipWithError (res.error.toRawUTF8());
        loops = res.loops;
        // picked up: the library read again on the adding thread, then each instance's copy
        // (narrowed to the product's genres) on the message thread
        auto t0 = std::chrono::steady_clock::now();
        zolt::Manifest m;
        if (m.load (lib.manifest).isNotEmpty())
            st.SkipWithError ("the library does not load");
        loadMs = msSince (t0);
        t0 = std::chrono::steady_clock::now();
        zolt::Manifest copy = m;
        copy.keepGenresOnly ({ std::begin (zolt::kStandardGenres), std::end (zolt::kStandardGenres) });
        adoptMs = msSince (t0);
        benchmark::DoNotOptimize (copy.sets.data());
        st.ResumeTiming();
    }
    st.counters["files"] = lib.pack.files;
    st.counters["loops"] = loops;
    st.counters["pickupReadMs"] = loadMs;
    st.counters["pickupCopyMs"] = adoptMs;
}
BENCHMARK (BM_AddThousandFilePackToTenThousandFileLibrary)->Unit (benchmark::kMillisecond)->Iterations (3)->UseRealTime();

/** Opening the plug-in with the 11,000-file library: the processor's construction on the message
    thread, for the first instance of the process (it starts the library's read in the background),
    the time until the library has arrived in it, and one more instance opened after that. The
    first instance with the library read at once (as a small library is) is timed beside it. */
void BM_OpenPluginWithBigLibrary (benchmark::State& st)
{
    auto& lib = userLibrary();
    if (lib.error.isNotEmpty())
    {
        st.SkipWithError (lib.error.toRawUTF8());
        return;
    }
    juce::ScopedJuceInitialiser_GUI gui;
    const auto pumpUntil = [] (const std::function<bool()>& done) {
        const auto until = juce::Time::getMillisecondCounter() + 60000;
        while (! done() && juce::Time::getMillisecondCounter() < until)
            juce::MessageManager::getInstance()->runDispatchLoopUntil (1);
        return done();
    };
    const auto atOnce = SharedLibrary::readAtOnceUpTo.load();
    double firstMs = 0.0, arrivedMs = 0.0, laterMs = 0.0, readAtOnceMs = 0.0;
    std::size_t sets = 0;
    for (auto _ : st)
    {
        auto t0 = std::chrono::steady_clock::now();
        auto first = std::make_unique<VOVEZIVIVProcessor>();
        firstMs = msSince (t0);
        if (! pumpUntil ([&] { return first->manifestOk; }))
            st.SkipWithError ("the library did not arrive");
        arrivedMs = msSince (t0);
        t0 = std::chrono::steady_clock::now();
        auto later = std::make_unique<VOVEZIVIVProcessor>();
        laterMs = msSince (t0);
        sets = later->manifest.sets.size();
        st.PauseTiming();
        later.reset();
        first.reset();
        SharedLibrary::readAtOnceUpTo = std::numeric_limits<std::int64_t>::max();
        t0 = std::chrono::steady_clock::now();
        auto readAtOnce = std::make_unique<VOVEZIVIVProcessor>();
        readAtOnceMs = msSince (t0);
        readAtOnce.reset();
        SharedLibrary::readAtOnceUpTo = atOnce;
        st.ResumeTiming();
    }
    st.counters["firstMs"] = firstMs;
    st.counters["arrivedMs"] = arrivedMs;
    st.counters["laterMs"] = laterMs;
    st.counters["readAtOnceMs"] = readAtOnceMs;
    st.counters["manifestKB"] = (double) lib.manifest.getSize() / 1024.0;
    st.counters["sets"] = (double) sets;
}
BENCHMARK (BM_OpenPluginWithBigLibrary)->Unit (benchmark::kMillisecond)->Iterations (3)->UseRealTime();
} // namespace

BENCHMARK_MAIN();
