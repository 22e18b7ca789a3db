// The loop time-stretcher alone on the recorded kits' cymbal lanes, with the engine the
// renderer picks for them (the wash path) and with the phase vocoder: CPU ms per lane.
// A quick look at where the wash path's time goes, without the fidelity bench's truth
// rendering and measurement around it.
#include "kavrin-stems/DemoSynth.h"
#include "kavrin-stems/RealKit.h"
#include "bench_realkit_pack.h"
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
/** The real-kit pack's cymbal lanes, each played at its set's tempo. */
struct CymbalStems
{
    const benchrealkit::Pack& pack;
    const juce::String& error;
    struct Stem
    {
        juce::AudioBuffer<float> audio;
        double rate = 48000.0;
        double bars = 1.0;
    };
    std::vector<Stem> stems;

    explicit CymbalStems (const benchrealkit::Pack& p) : pack (p), error (p.error)
    {
        for (const auto& l : pack.lanes)
            if (l.group->role == zolt::CYMBALS)
                stems.push_back ({ zolt::realkit::renderGroup (l.plan, l.plan.groups[(size_t) l.gi], l.set->bpm, l.plan.sampleRate),
                                   (double) l.plan.sampleRate, l.group->bars });
    }
};

const CymbalStems& cymbalStems()
{
    static const benchrealkit::Pack pack ("kavrin_bench_wash");
    static CymbalStems s (pack);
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
