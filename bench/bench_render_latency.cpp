// Wall time of rendering a whole 6-lane 4-bar trap loop at 48 kHz with one
// thread per lane, with the host tempo forcing three lanes into stretching
// (the kick of a 140 BPM set and both lanes of a 150 BPM set at 143 BPM) and
// the other three resampled. Target: median under 430 ms on a 2-core machine.
// Arg: block seconds x 1000 (60 = the renderer's default engine choice).

#include "bench_render_util.h"
#include "generation/Generator.h"
#include "kavrin-stems/DemoSynth.h"
#include "render/Renderer.h"

#include <benchmark/benchmark.h>

#include <ctime>
#include <thread>

using namespace benchrender;

namespace
{
struct Fixture
{
    juce::File root;
    zolt::Manifest m;
    zolt::GenState state;

    Fixture()
    {
        root = juce::File::getSpecialLocation (juce::File::tempDirectory).getNonexistentChildFile ("kavrin_bench_latency", "");
        root.createDirectory();
        m.root = root;
        addSet (m, "trap", 140, { { Hit::kick, 4 }, { Hit::snare, 2 }, { Hit::hat, 1 }, { Hit::perc, 2 } });
        addSet (m, "trap", 150, { { Hit::openhat, 2 }, { Hit::crash, 4 } });
        state.genre = "trap";
        state.hostBpm = 143.0;
        state.loopBars = 4;
        for (const auto& s : m.sets)
            for (const auto& g : s.groups)
            {
                zolt::GenLane l;
                l.group = g.id;
                l.role = g.role;
                state.lanes.push_back (l);
            }
    }
    ~Fixture() { root.deleteRecursively(); }
};

void BM_RenderSetLatency (benchmark::State& st)
{
    static Fixture f;
    zolt::Renderer r (f.m);
    zolt::RenderOptions o;
    o.stretchBlockSeconds = (double) st.range (0) / 1000.0;
    int stretched = 0;
    double cpuMs = 0.0;
    for (auto _ : st)
    {
        const auto c0 = std::clock();
        auto set = r.renderSet (f.state, o, 1, {}, zolt::runJobsOnePerThread);
        cpuMs += 1000.0 * (double) (std::clock() - c0) / CLOCKS_PER_SEC;
        benchmark::DoNotOptimize (set);
        stretched = 0;
        for (const auto& l : set->lanes)
            if (l != nullptr && l->stretchTier > 0 && (l->role == zolt::KICK || std::abs (std::log (l->stretchRatio)) > std::log (1.03)))
                ++stretched;
    }
    st.counters["stretched_lanes"] = stretched;
    // CPU time of all threads per render: half of it is the wall time on an
    // otherwise idle 2-core machine (the figure that load from other work cannot inflate).
    st.counters["cpu_all_threads_ms"] = cpuMs / (double) st.iterations();
    st.counters["lanes"] = (double) f.state.lanes.size();
}
BENCHMARK (BM_RenderSetLatency)->Arg (60)->Arg (120)->Unit (benchmark::kMillisecond)->Iterations (5)->Repetitions (3)
    ->ReportAggregatesOnly (true)->UseRealTime();

bool isStretched (const zolt::RenderedLane& l)
{
    const double tol = (l.role == zolt::KICK || l.role == zolt::TOM) ? 0.012 : 0.03;
    return std::abs (std::log (l.stretchRatio)) > std::log (1.0 + tol);
}

/** The demo library and a generated 6-lane, 4-bar trap loop with at least two stretched lanes. */
struct DemoFixture
{
    juce::File dir;
    zolt::Manifest m;
    zolt::GenState state;
    bool ok = false;
    DemoFixture()
    {
        dir = juce::File::getSpecialLocation (juce::File::tempDirectory).getNonexistentChildFile ("kavrin_bench_demo_latency", "");
        zolt::demo::InstallReport rep;
        if (zolt::demo::install (dir, &rep).isNotEmpty() || m.load (rep.manifest).isNotEmpty())
            return;
        zolt::Generator gen (m);
        zolt::Renderer r (m);
        zolt::RenderOptions o;
        // The first seed whose loop stretches exactly two lanes, else the first that stretches more.
        zolt::GenState fallback;
        for (std::uint32_t seed = 1; seed < 60 && ! ok; ++seed)
        {
            zolt::GenRequest req;
            req.genre = "trap";
            req.bpm = 143.0;
            req.seed = seed;
            req.maxLanes = 6;
            auto s = gen.generate (req);
            s.loopBars = 4;
            if (s.lanes.size() != 6)
                continue;
            int stretched = 0;
            for (const auto& lane : s.lanes)
                if (auto l = r.renderLane (lane, s.feel, s.hostBpm, s.loopBars, o, {}); l != nullptr && isStretched (*l))
                    ++stretched;
            if (stretched == 2)
            {
                state = s;
                ok = true;
            }
            else if (stretched > 2 && fallback.lanes.empty())
                fallback = s;
        }
        if (! ok && ! fallback.lanes.empty())
        {
            state = fallback;
            ok = true;
        }
    }
    ~DemoFixture() { dir.deleteRecursively(); }
};

/** renderSet of the generated demo trap loop with one thread per lane. */
void BM_DemoTrapLatency (benchmark::State& st)
{
    static DemoFixture f;
    if (! f.ok)
    {
        st.SkipWithError ("no demo trap loop with two stretched lanes");
        return;
    }
    zolt::Renderer r (f.m);
    const zolt::RenderOptions o;
    int stretched = 0;
    double cpuMs = 0.0;
    for (auto _ : st)
    {
        const auto c0 = std::clock();
        auto set = r.renderSet (f.state, o, 1, {}, zolt::runJobsOnePerThread);
        cpuMs += 1000.0 * (double) (std::clock() - c0) / CLOCKS_PER_SEC;
        stretched = 0;
        for (const auto& l : set->lanes)
            if (l != nullptr && isStretched (*l))
                ++stretched;
    }
    st.counters["stretched_lanes"] = stretched;
    st.counters["lanes"] = (double) f.state.lanes.size();
    st.counters["cpu_all_threads_ms"] = cpuMs / (double) st.iterations();
}
BENCHMARK (BM_DemoTrapLatency)->Unit (benchmark::kMillisecond)->Iterations (5)->Repetitions (3)->ReportAggregatesOnly (true)->UseRealTime();

/** One lane on the calling thread (arg: lane index), to see where the time goes. */
void BM_RenderLaneAlone (benchmark::State& st)
{
    static Fixture f;
    zolt::Renderer r (f.m);
    const zolt::RenderOptions o;
    const auto& lane = f.state.lanes[(size_t) st.range (0)];
    std::shared_ptr<const zolt::RenderedLane> out;
    for (auto _ : st)
        out = r.renderLane (lane, f.state.feel, f.state.hostBpm, f.state.loopBars, o, {});
    st.counters["tier"] = out->stretchTier;
    st.counters["group_bars"] = out->groupBars;
    st.SetLabel (zolt::roleName (out->role));
}
BENCHMARK (BM_RenderLaneAlone)->DenseRange (0, 5)->Unit (benchmark::kMillisecond)->Iterations (3);
} // namespace

BENCHMARK_MAIN();
