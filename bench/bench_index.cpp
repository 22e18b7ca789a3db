// Indexing a big folder of sample packs: the messy test pack (38 stems, one-shots,
// MIDI and other files in three naming conventions) repeated in 264 pack folders,
// 10,296 files in all, indexed into a manifest on all cores. The copies are hard
// links of the one pack, so the figure is decoding, analysis and gathering from
// the page cache, not cold disk reads. Target: under 30 s on the 2-core machine.

#include "kavrin-stems/MessyPack.h"
#include "kavrin-stems/PackIndex.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

namespace
{
constexpr int kCopies = 264;

struct BigFolder
{
    juce::File dir = juce::File::getSpecialLocation (juce::File::tempDirectory).getChildFile ("kavrin-bench-index");
    juce::File packs = dir.getChildFile ("packs");
    juce::String error;
    int files = 0;

    BigFolder()
    {
        dir.deleteRecursively();
        const auto seed = dir.getChildFile ("seed");
        if (error = zolt::stems::makeMessyPack (seed); error.isNotEmpty())
            return;
        for (const auto& it : juce::RangedDirectoryIterator (seed, true, "*", juce::File::findFiles))
        {
            const auto rel = it.getFile().getRelativePathFrom (seed);
            for (int c = 0; c < kCopies; ++c)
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
} // namespace

BENCHMARK_MAIN();
