// The audio callback at full load: an 8-lane 4-bar set at 120 BPM, all four
// master effects on, all eight role buses enabled, 48 kHz, 256-sample blocks,
// locked to a playing host. One iteration processes 10 s of audio, so the CPU
// time per iteration divided by 10 is the CPU time per second of audio (target
// under 10 ms, that is under 100 ms per iteration: 1 % of real time).

#include "plugin/PluginProcessor.h"

#include <benchmark/benchmark.h>
#include <juce_events/juce_events.h>

#include <cmath>
#include <random>

namespace
{
struct HostHead : juce::AudioPlayHead
{
    double ppq = 0.0;
    juce::Optional<PositionInfo> getPosition() const override
    {
        PositionInfo info;
        info.setBpm (120.0);
        info.setPpqPosition (ppq);
        info.setIsPlaying (true);
        return info;
    }
};

std::shared_ptr<const zolt::LoopSet> drumSet()
{
    constexpr std::int64_t length = 384000; // 4 bars at 120 BPM, 48 kHz
    auto set = std::make_shared<zolt::LoopSet>();
    set->sampleRate = 48000.0;
    set->bpm = 120.0;
    set->bars = 4;
    set->lengthSamples = length;
    set->trimDb = -3.0f;
    std::mt19937 rng (11);
    std::uniform_real_distribution<float> dist (-1.0f, 1.0f);
    const zolt::Role roles[] = { zolt::KICK, zolt::SNARE, zolt::CLAP, zolt::HAT, zolt::OPENHAT, zolt::PERC, zolt::TOM, zolt::CYMBALS };
    for (auto role : roles)
    {
        auto lane = std::make_shared<zolt::RenderedLane>();
        lane->role = role;
        lane->audio.setSize (2, (int) length);
        for (int ch = 0; ch < 2; ++ch)
            for (int k = 0; k < (int) length; ++k)
                lane->audio.setSample (ch, k, 0.3f * std::exp (-(float) (k % 12000) / 1500.0f) * dist (rng));
        set->lanes.push_back (std::move (lane));
        zolt::GenLane gl;
        gl.role = role;
        set->state.lanes.push_back (gl);
    }
    return set;
}

void BM_ProcessBlockTenSeconds (benchmark::State& state)
{
    juce::ScopedJuceInitialiser_GUI juce;
    constexpr double rate = 48000.0;
    constexpr int block = 256;
    constexpr int blocks = (int) (10 * rate) / block;

    auto proc = std::make_unique<VOVEZIVIVProcessor>();
    HostHead head;
    proc->setPlayHead (&head);
    proc->prepareToPlay (rate, block);
    for (int i = 0; i < 4; ++i)
    {
        proc->parameters.getParameter ("fx" + juce::String (i) + "on")->setValueNotifyingHost (1.0f);
        proc->parameters.getParameter ("fx" + juce::String (i))->setValueNotifyingHost (0.45f);
    }
    ++proc->rendersPending;
    proc->handOver (++proc->renderGeneration, drumSet());

    juce::AudioBuffer<float> buffer (proc->getTotalNumOutputChannels(), block);
    juce::MidiBuffer midi;
    const auto run = [&] {
        for (int b = 0; b < blocks; ++b)
        {
            proc->processBlock (buffer, midi);
            head.ppq += block * 120.0 / (60.0 * rate);
        }
    };
    run(); // warm up: ramps settled, caches filled
    for (auto _ : state)
    {
        run();
        benchmark::DoNotOptimize (buffer.getReadPointer (0));
        benchmark::ClobberMemory();
    }
    proc->setPlayHead (nullptr);
}
} // namespace

BENCHMARK (BM_ProcessBlockTenSeconds)
    ->Unit (benchmark::kMillisecond)->Iterations (3)->Repetitions (5)->ReportAggregatesOnly (true);

BENCHMARK_MAIN();
