// Resident memory of the instrument in a host process, read from /proc/self/statm,
// with the real processor and the demo library (trap loops, the host's tempo
// moving between generations so that nothing is reused):
//   OneInstance: one processor through 240 generations; resident after 30 and 240;
//   FourInstances: four processors with 30 generations each, resident together;
//   CloseInstance: a second processor opened, used for 30 generations and closed;
//     what stays resident of it afterwards.
// Targets: one instance at most 300 MB, four at most 500 MB together, a closed
// instance within 50 MB of before it opened. Run each case in its own process
// (--benchmark_filter) for figures free of the cases before it.

#include "kavrin-stems/DemoSynth.h"
#include "library/Manifest.h"
#include "plugin/PluginProcessor.h"

#include <benchmark/benchmark.h>
#include <juce_events/juce_events.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <unistd.h>

namespace
{
/** Resident memory of this process in MB. */
double residentMb()
{
    std::ifstream statm ("/proc/self/statm");
    long long size = 0, resident = 0;
    statm >> size >> resident;
    return (double) resident * (double) sysconf (_SC_PAGESIZE) / (1024.0 * 1024.0);
}

void ensureLibrary()
{
    static juce::File temp;
    if (temp != juce::File() || zolt::Manifest::defaultFile ("Brenwick Kavrin").existsAsFile())
        return;
    temp = juce::File::getSpecialLocation (juce::File::tempDirectory).getNonexistentChildFile ("kavrin_bench_memory", "");
    temp.createDirectory();
    setenv ("XDG_DATA_HOME", temp.getFullPathName().toRawUTF8(), 1);
    std::cerr << "installing the demo library into " << temp.getFullPathName() << "\n";
    if (const auto e = zolt::demo::install (temp); e.isNotEmpty())
        std::cerr << "demo library: " << e << "\n";
    std::atexit ([] { temp.deleteRecursively(); });
}

void pump (const std::function<bool()>& done, int timeoutMs = 60000)
{
    const auto start = juce::Time::getMillisecondCounterHiRes();
    while (! done() && juce::Time::getMillisecondCounterHiRes() - start < timeoutMs)
        juce::MessageManager::getInstance()->runDispatchLoopUntil (1);
}

struct HostHead : juce::AudioPlayHead
{
    double bpm = 120.0;
    juce::Optional<PositionInfo> getPosition() const override
    {
        PositionInfo info;
        info.setBpm (bpm);
        info.setPpqPosition (0.0);
        info.setIsPlaying (false);
        return info;
    }
};

/** One prepared processor as a host holds it. */
struct Instance
{
    std::unique_ptr<VOVEZIVIVProcessor> proc = std::make_unique<VOVEZIVIVProcessor>();
    HostHead head;
    juce::AudioBuffer<float> buffer;
    juce::MidiBuffer midi;
    int count = 0;

    explicit Instance (std::uint32_t seed)
    {
        proc->setSeedForTesting (seed);
        proc->setPlayHead (&head);
        proc->prepareToPlay (48000.0, 512);
        buffer.setSize (proc->getTotalNumOutputChannels(), 512);
        proc->setGenre ("trap");
    }

    /** Generates at the next tempo of a walk through 70 ... 170 BPM and waits for the set. */
    void generate()
    {
        head.bpm = 70.0 + (double) ((count++ * 37) % 101);
        proc->processBlock (buffer, midi);
        proc->generate();
        pump ([this] { return proc->currentSet != nullptr && proc->rendersPending.load() == 0; });
    }
};

void BM_OneInstance (benchmark::State& st)
{
    ensureLibrary();
    juce::ScopedJuceInitialiser_GUI gui;
    for (auto _ : st)
    {
        const double start = residentMb();
        Instance a (1);
        double after30 = 0.0, peak = 0.0;
        for (int i = 0; i < 240; ++i)
        {
            a.generate();
            peak = std::max (peak, residentMb());
            if (i == 29)
                after30 = residentMb();
        }
        st.counters["start_MB"] = start;
        st.counters["after30_MB"] = after30;
        st.counters["after240_MB"] = residentMb();
        st.counters["peak_MB"] = peak;
    }
}

void BM_FourInstances (benchmark::State& st)
{
    ensureLibrary();
    juce::ScopedJuceInitialiser_GUI gui;
    for (auto _ : st)
    {
        const double start = residentMb();
        std::vector<std::unique_ptr<Instance>> all;
        for (std::uint32_t k = 0; k < 4; ++k)
            all.push_back (std::make_unique<Instance> (k + 1));
        for (int i = 0; i < 30; ++i)
            for (auto& in : all)
                in->generate();
        st.counters["start_MB"] = start;
        st.counters["four_MB"] = residentMb();
    }
}

void BM_CloseInstance (benchmark::State& st)
{
    ensureLibrary();
    juce::ScopedJuceInitialiser_GUI gui;
    for (auto _ : st)
    {
        Instance first (1);
        for (int i = 0; i < 10; ++i)
            first.generate();
        pump ([] { return false; }, 3000); // workers idle, buffers returned
        const double before = residentMb();
        {
            Instance second (2);
            for (int i = 0; i < 30; ++i)
                second.generate();
            st.counters["open_MB"] = residentMb();
        }
        pump ([] { return false; }, 3000);
        st.counters["before_MB"] = before;
        st.counters["closed_MB"] = residentMb();
        st.counters["kept_MB"] = residentMb() - before;
    }
}
} // namespace

BENCHMARK (BM_OneInstance)->Name ("OneInstance")->Iterations (1)->Unit (benchmark::kSecond);
BENCHMARK (BM_FourInstances)->Name ("FourInstances")->Iterations (1)->Unit (benchmark::kSecond);
BENCHMARK (BM_CloseInstance)->Name ("CloseInstance")->Iterations (1)->Unit (benchmark::kSecond);

BENCHMARK_MAIN();
