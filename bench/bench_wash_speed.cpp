// The loop time-stretcher alone on the recorded kits' cymbal lanes, with the engine the
// renderer picks for them (the wash path) and with the phase vocoder: CPU ms per lane.
// A quick look at where the wash path's time goes, without the fidelity bench's truth
// rendering and measurement around it.
#include "kavrin-stems/DemoSynth.h"
#include "kavrin-stems/RealKit.h"
#include "render/LoopStretcher.h"
#include "render/Renderer.h"
#include "library/Manifest.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace
{
struct CymbalStems
{
    juce::File dir;
    juce::String error;
    struct Stem
    {
        juce::AudioBuffer<float> audio;
        double rate = 48000.0;
        double bars = 1.0;
    };
    std::vector<Stem> stems;

    CymbalStems()
    {
        dir = juce::File::getSpecialLocation (juce::File::tempDirectory).getNonexistentChildFile ("kavrin_bench_wash", "");
        zolt::demo::InstallReport rep;
        error = zolt::realkit::install (dir, {}, &rep);
        zolt::Manifest m;
        if (error.isEmpty())
            error = m.load (rep.manifest);
        if (error.isNotEmpty())
            return;
        for (const auto& set : m.sets)
            for (const auto& g : set.groups)
            {
                zolt::realkit::SetPlan plan;
                int gi = 0;
                if (g.role != zolt::CYMBALS || ! zolt::realkit::findByKey (g.key, set.pack, plan, gi))
                    continue;
                stems.push_back ({ zolt::realkit::renderGroup (plan, plan.groups[(size_t) gi], set.bpm, plan.sampleRate),
                                   (double) plan.sampleRate, g.bars });
            }
    }
    ~CymbalStems() { dir.deleteRecursively(); }
};

const CymbalStems& cymbalStems()
{
    static CymbalStems s;
    return s;
}

/** Arg 0: ratio x 100; arg 1: 1 the wash path, 0 the phase vocoder. */
void BM_WashSpeed (benchmark::State& st)
{
    const double ratio = (double) st.range (0) / 100.0;
    const auto& k = cymbalStems();
    if (k.error.isNotEmpty() || k.stems.empty())
    {
        st.SkipWithError (("real-kit fixture could not be made: " + k.error).toRawUTF8());
        return;
    }
    std::vector<juce::AudioBuffer<float>> outs;
    for (const auto& s : k.stems)
        outs.emplace_back (2, (int) std::llround (s.audio.getNumSamples() * ratio));
    for (auto _ : st)
        for (size_t i = 0; i < k.stems.size(); ++i)
        {
            const auto& s = k.stems[i];
            zolt::LoopStretcher p;
            p.sampleRate = s.rate;
            p.engine = st.range (1) == 1 ? zolt::stretchEngineFor (zolt::CYMBALS, ratio) : zolt::StretchEngine::phaseVocoder;
            p.gridSteps = (int) std::llround (s.bars * 16.0);
            p.seamSearchSeconds = 0.01;
            p.seamSeconds = 0.003;
            p.process (s.audio.getArrayOfReadPointers(), 2, s.audio.getNumSamples(), outs[i].getArrayOfWritePointers(),
                       outs[i].getNumSamples());
            benchmark::DoNotOptimize (outs[i].getReadPointer (0));
        }
    // KAVRIN_WASH_HASH=1: a hash of every output sample's bits, to show that a change made for
    // speed left the output as it was.
    if (std::getenv ("KAVRIN_WASH_HASH") != nullptr)
    {
        std::uint64_t h = 1469598103934665603ull;
        for (const auto& o : outs)
            for (int c = 0; c < o.getNumChannels(); ++c)
                for (int i = 0; i < o.getNumSamples(); ++i)
                {
                    std::uint32_t b;
                    std::memcpy (&b, o.getReadPointer (c) + i, sizeof b);
                    h = (h ^ b) * 1099511628211ull;
                }
        std::printf ("ratio %.2f engine %d output hash %016llx\n", ratio, (int) st.range (1), (unsigned long long) h);
    }
    st.counters["lanes"] = (double) k.stems.size();
    st.counters["ms_per_lane"] = benchmark::Counter ((double) k.stems.size(), benchmark::Counter::kIsIterationInvariantRate
                                                                                  | benchmark::Counter::kInvert);
}
BENCHMARK (BM_WashSpeed)->ArgsProduct ({ { 50, 80, 125 }, { 1, 0 } })->Unit (benchmark::kMillisecond);
} // namespace

BENCHMARK_MAIN();
