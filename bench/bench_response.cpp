// How fast the instrument answers, with the real processor and the demo
// library: a 6-lane 4-bar trap loop whose host tempo puts at least two lanes
// into stretching, each case measured from the command to the set handed over
// (the message thread pumped meanwhile, as a host's would be).
//   Generate/48000, Generate/96000: a new loop, nothing cached;
//   Generate/house/48000, Generate/rnb/48000 (and at 96000): the same for a house loop
//   (its cymbal lane stretched) and an R&B loop;
//   Reroll/48000: one lane re-rolled, the other lanes cached;
//   Undo/48000: back to a loop whose lanes are all cached;
//   Retempo/48000: back to an earlier tempo (the render request of the timer).
// Every case runs 20 times and reports its median and 95th percentile (median_ms,
// p95_ms); a case at 48 kHz also reports its median as a fraction of Generate/48000
// in the same run (x_generate, when Generate ran first). cpu_ms is the median processor
// time the whole process spent from the command to the hand-over (all threads): a figure
// that other work on the machine disturbs far less than the time taken.
// Targets: Reroll at most 0.2 x Generate at the same rate; Undo and Retempo (their
// lanes all cached: the set is put together where it is asked for) at most
// 0.03 x Generate; Generate/96000 at most 1.5 x Generate/48000 (x_48000);
// Generate/house at most 1.3 x Generate (trap) in the same run (its x_generate), every
// genre at most 100 ms at 48 kHz and 200 ms at 96 kHz. The demo library is taken
// from the user's library folder when installed there, else installed into a
// temporary folder first (about 15 s).

#include "kavrin-stems/DemoSynth.h"
#include "library/Manifest.h"
#include "plugin/PluginProcessor.h"

#include <benchmark/benchmark.h>
#include <juce_events/juce_events.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <string>
#include <time.h>

namespace
{
constexpr double kTempo = 143.0;

struct HostHead : juce::AudioPlayHead
{
    double bpm = kTempo;
    juce::Optional<PositionInfo> getPosition() const override
    {
        PositionInfo info;
        info.setBpm (bpm);
        info.setPpqPosition (0.0);
        info.setIsPlaying (false);
        return info;
    }
};

/** The processor with the demo library, prepared at a rate, its host at kTempo. */
struct Rig
{
    juce::ScopedJuceInitialiser_GUI gui;
    std::unique_ptr<VOVEZIVIVProcessor> proc;
    HostHead head;
    juce::AudioBuffer<float> buffer;
    juce::MidiBuffer midi;
    std::uint32_t seed = 0;
    const char* genre = "trap";
    double rate = 0.0;
    /** Every time this case measured, in ms. */
    std::vector<double> times;
    /** The processor time of each, in ms. */
    std::vector<double> cpuTimes;
    double cpuAtStart = 0.0, cpuTaken = 0.0;

    static double processCpuMs()
    {
        timespec t {};
        clock_gettime (CLOCK_PROCESS_CPUTIME_ID, &t);
        return (double) t.tv_sec * 1000.0 + (double) t.tv_nsec / 1.0e6;
    }

    /** Starts timing a command: the time now in ms (the processor time is kept). */
    double startClock()
    {
        cpuAtStart = processCpuMs();
        return juce::Time::getMillisecondCounterHiRes();
    }

    /** Makes sure the processor finds a library: the user's, or the demo library installed
        once into a temporary folder that is removed when the program ends. */
    static void ensureLibrary()
    {
        static juce::File temp;
        if (temp != juce::File() || zolt::Manifest::defaultFile ("Brenwick Kavrin").existsAsFile())
            return;
        temp = juce::File::getSpecialLocation (juce::File::tempDirectory).getNonexistentChildFile ("kavrin_bench_response", "");
        temp.createDirectory();
        setenv ("XDG_DATA_HOME", temp.getFullPathName().toRawUTF8(), 1);
        std::cerr << "installing the demo library into " << temp.getFullPathName() << "\n";
        if (const auto e = zolt::demo::install (temp); e.isNotEmpty())
            std::cerr << "demo library: " << e << "\n";
        std::atexit ([] { temp.deleteRecursively(); });
    }

    explicit Rig (double sampleRate, const char* genreId = "trap") : genre (genreId), rate (sampleRate)
    {
        ensureLibrary();
        proc = std::make_unique<VOVEZIVIVProcessor>();
        proc->setPlayHead (&head);
        proc->prepareToPlay (rate, 512);
        buffer.setSize (proc->getTotalNumOutputChannels(), 512);
        proc->processBlock (buffer, midi); // the host's tempo
        pump ([] { return false; }, 50);
        seed = findSeed();
    }

    ~Rig() { proc.reset(); }

    static void pump (const std::function<bool()>& done, int timeoutMs = 60000)
    {
        const auto start = juce::Time::getMillisecondCounterHiRes();
        while (! done() && juce::Time::getMillisecondCounterHiRes() - start < timeoutMs)
            juce::MessageManager::getInstance()->runDispatchLoopUntil (1);
    }

    /** Waits until a set other than before is handed over and nothing is pending; ms taken. */
    double awaitHandOver (const std::shared_ptr<const zolt::LoopSet>& before, double startMs)
    {
        pump ([&] { return proc->currentSet != before && proc->currentSet != nullptr && proc->rendersPending.load() == 0; });
        const auto taken = juce::Time::getMillisecondCounterHiRes() - startMs;
        cpuTaken = processCpuMs() - cpuAtStart;
        return taken;
    }

    void settle()
    {
        pump ([&] { return proc->currentSet != nullptr && proc->rendersPending.load() == 0; });
    }

    static bool stretched (const zolt::GenLane& l)
    {
        const double tol = (l.role == zolt::KICK || l.role == zolt::TOM) ? 0.012 : 0.03;
        return std::abs (std::log (l.mapping.stretch)) > std::log (1.0 + tol);
    }

    /** The same generation for the same seed: no memory of earlier loops. */
    void forgetEarlierLoops()
    {
        proc->recentGroups.clear();
        proc->generationCount = 0;
        proc->history.clear();
        proc->historyIndex = -1;
    }

    /** The first seed that gives six lanes (trap), four bars and at least two stretched
        lanes, a stretched cymbal lane among them where the genre has one (house). */
    std::uint32_t findSeed()
    {
        proc->setGenre (genre);
        const bool trap = std::string (genre) == "trap", house = std::string (genre) == "house";
        for (std::uint32_t s = 1; s < 500; ++s)
        {
            forgetEarlierLoops();
            proc->setSeedForTesting (s);
            proc->generate();
            const auto& g = proc->genState;
            const auto n = std::count_if (g.lanes.begin(), g.lanes.end(), stretched);
            const bool cymbal = std::any_of (g.lanes.begin(), g.lanes.end(),
                                             [] (const zolt::GenLane& l) { return l.role == zolt::CYMBALS && stretched (l); });
            if ((! trap || g.lanes.size() == 6) && g.loopBars == 4 && n >= 2 && (! house || cymbal))
                return s;
        }
        return 1;
    }

    /** The chosen loop, rendered, as the starting point of a case (untimed). */
    void startFromTheLoop (bool coldCache)
    {
        settle();
        if (coldCache)
            proc->laneCache.clear();
        forgetEarlierLoops();
        proc->setSeedForTesting (seed);
        proc->generate();
        settle();
    }
};

/** Median of Generate/48000 in this run; 0 until it has run. */
double generateMedianMs = 0.0;

/** The q-quantile (nearest rank) of the times so far. */
double quantile (std::vector<double> times, double q)
{
    if (times.empty())
        return 0.0;
    std::sort (times.begin(), times.end());
    const auto rank = (size_t) std::ceil (q * (double) times.size());
    return times[std::clamp<size_t> (rank, 1, times.size()) - 1];
}

void report (benchmark::State& st, Rig& rig, double ms)
{
    st.SetIterationTime (ms / 1000.0);
    rig.times.push_back (ms);
    const double median = quantile (rig.times, 0.5);
    st.counters["median_ms"] = median;
    st.counters["p95_ms"] = quantile (rig.times, 0.95);
    rig.cpuTimes.push_back (rig.cpuTaken);
    st.counters["cpu_ms"] = quantile (rig.cpuTimes, 0.5);
    if (rig.rate == 48000.0 && generateMedianMs > 0.0)
        st.counters["x_generate"] = median / generateMedianMs;
    const auto& g = rig.proc->genState;
    st.counters["lanes"] = (double) g.lanes.size();
    st.counters["stretched"] = (double) std::count_if (g.lanes.begin(), g.lanes.end(), Rig::stretched);
    st.counters["bars"] = g.loopBars;
}

/** A new loop of a genre, nothing cached, 20 times. Arg: sample rate. Returns the median, ms. */
double generateGenre (benchmark::State& st, const char* genre)
{
    Rig rig ((double) st.range (0), genre);
    for (auto _ : st)
    {
        rig.settle();
        rig.proc->laneCache.clear();
        rig.forgetEarlierLoops();
        rig.proc->setSeedForTesting (rig.seed);
        const auto before = rig.proc->currentSet;
        const auto t0 = rig.startClock();
        rig.proc->generate();
        report (st, rig, rig.awaitHandOver (before, t0));
    }
    return quantile (rig.times, 0.5);
}

void BM_Generate (benchmark::State& st)
{
    const double median = generateGenre (st, "trap");
    if (st.range (0) == 48000)
        generateMedianMs = median;
    else if (generateMedianMs > 0.0)
        st.counters["x_48000"] = median / generateMedianMs;
}

void BM_GenerateHouse (benchmark::State& st) { generateGenre (st, "house"); }
void BM_GenerateRnb (benchmark::State& st) { generateGenre (st, "rnb"); }

void BM_Reroll (benchmark::State& st)
{
    Rig rig ((double) st.range (0));
    for (auto _ : st)
    {
        rig.startFromTheLoop (true); // the loop's lanes cached, nothing else
        const auto before = rig.proc->currentSet;
        const auto t0 = rig.startClock();
        rig.proc->reroll (2);
        report (st, rig, rig.awaitHandOver (before, t0));
    }
}

void BM_Undo (benchmark::State& st)
{
    Rig rig ((double) st.range (0));
    for (auto _ : st)
    {
        rig.startFromTheLoop (false);
        rig.proc->reroll (2);
        rig.settle();
        const auto before = rig.proc->currentSet;
        const auto t0 = rig.startClock();
        rig.proc->undo();
        report (st, rig, rig.awaitHandOver (before, t0));
    }
}

void BM_Retempo (benchmark::State& st)
{
    Rig rig ((double) st.range (0));
    for (auto _ : st)
    {
        rig.startFromTheLoop (false);
        rig.head.bpm = kTempo + 7.0;
        rig.proc->processBlock (rig.buffer, rig.midi);
        rig.proc->requestRender();
        rig.settle();
        rig.head.bpm = kTempo;
        rig.proc->processBlock (rig.buffer, rig.midi);
        const auto before = rig.proc->currentSet;
        const auto t0 = rig.startClock();
        rig.proc->requestRender();
        report (st, rig, rig.awaitHandOver (before, t0));
    }
}
} // namespace

BENCHMARK (BM_Generate)->Name ("Generate")->Arg (48000)->Arg (96000)->UseManualTime()->Unit (benchmark::kMillisecond)
    ->Iterations (20);
BENCHMARK (BM_GenerateHouse)->Name ("Generate/house")->Arg (48000)->Arg (96000)->UseManualTime()
    ->Unit (benchmark::kMillisecond)->Iterations (20);
BENCHMARK (BM_GenerateRnb)->Name ("Generate/rnb")->Arg (48000)->Arg (96000)->UseManualTime()
    ->Unit (benchmark::kMillisecond)->Iterations (20);
BENCHMARK (BM_Reroll)->Name ("Reroll")->Arg (48000)->UseManualTime()->Unit (benchmark::kMillisecond)->Iterations (20);
BENCHMARK (BM_Undo)->Name ("Undo")->Arg (48000)->UseManualTime()->Unit (benchmark::kMillisecond)->Iterations (20);
BENCHMARK (BM_Retempo)->Name ("Retempo")->Arg (48000)->UseManualTime()->Unit (benchmark::kMillisecond)->Iterations (20);

BENCHMARK_MAIN();
