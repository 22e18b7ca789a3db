// generate, reroll and retempo on (b) a synthetic library of 5,000 sets in three
// genres built in memory, and (a) the demo library: the manifest named by
// KAVRIN_DEMO_MANIFEST, else the demo library synthesised into a temporary folder.

#include "generation/Generator.h"
#include "kavrin-stems/DemoSynth.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>

namespace
{
using namespace zolt;

// 5,000 sets of trap, rnb and house at 60..179 BPM in both feels, 5 to 8 groups
// each; every stem file points at one empty file so that file checks succeed.
struct SyntheticLibrary
{
    // A random hex suffix gives each process its own folder; the destructor removes it with
    // everything written into it.
    juce::File dir = juce::File::getSpecialLocation (juce::File::tempDirectory)
                         .getChildFile ("kavrin-bench-gen-" + juce::String::toHexString (juce::Random::getSystemRandom().nextInt()));
    Manifest m;

    SyntheticLibrary()
    {
        dir.createDirectory();
        dir.getChildFile ("x.wav").create();
        m.root = dir;
        m.genres = { { "trap", "Trap", 2 }, { "rnb", "RnB", 2 }, { "house", "House", 4 } };
        const Role roles[] = { KICK, SNARE, CLAP, RIM, OFFSNARE, HAT, OPENHAT, PERC, SHAKER, TOM };
        // A fixed seed builds the same library on every run, so figures from different runs can be
        // compared.
        juce::Random r (2026);
        int id = 1;
        for (int s = 0; s < 5000; ++s)
        {
            StemSet set;
            // Sets cycle through the first three standard genres: sets 0, 3, 6 get entry 0, and
            // sets 1, 4, 7 get entry 1.
            set.genre = kStandardGenres[(size_t) (s % 3)];
            set.name = "Loop " + juce::String (s);
            set.decade = s % 2 ? "90s" : "00s";
            set.bpm = 60 + r.nextInt (120);
            set.feel = r.nextBool() ? 2 : 4;
            const int count = 5 + r.nextInt (4);
            for (int g = 0; g < count; ++g)
            {
                StemGroup group;
                // Ids start at 1 and count up across every set, so each group id in the library is
                // unique.
                group.id = id++;
                // Each set opens with a kick; the other groups draw from ten roles, so a role,
                // kick included, can repeat within a set.
                group.role = g == 0 ? KICK : roles[r.nextInt (10)];
                // nextInt (3) gives 0..2, so bars are 1, 2 or 4.
                group.bars = 1 << r.nextInt (3);
                group.density = r.nextFloat();
                group.bb2 = r.nextFloat();
                group.bb4 = r.nextFloat();
                StemFile file;
                file.file = "x.wav";
                group.files.push_back (file);
                set.groups.push_back (std::move (group));
            }
            m.sets.push_back (std::move (set));
        }
        m.buildIndex();
    }

    ~SyntheticLibrary() { dir.deleteRecursively(); }
};

// The demo library, or null when none can be found or made.
struct DemoLibrary
{
    Manifest m;
    juce::File made;
    bool ok = false;

    DemoLibrary()
    {
        // A manifest named by KAVRIN_DEMO_MANIFEST is used when it exists as a file; otherwise
        // makeDemo synthesises one.
        auto file = juce::File (juce::SystemStats::getEnvironmentVariable ("KAVRIN_DEMO_MANIFEST", {}));
        if (! file.existsAsFile())
            file = makeDemo();
        ok = file.existsAsFile() && m.load (file).isEmpty();
    }

    ~DemoLibrary()
    {
        // Only makeDemo sets made, so a library named by the environment variable is never deleted
        // here.
        if (made != juce::File())
            made.deleteRecursively();
    }

    // Synthesises the demo library into a temporary folder (as "kavrin-stems demo DEST" does).
    juce::File makeDemo()
    {
        // made is set before install runs, so the destructor removes the folder even when the
        // install fails.
        made = juce::File::getSpecialLocation (juce::File::tempDirectory)
                   .getChildFile ("kavrin-bench-demo-" + juce::String::toHexString (juce::Random::getSystemRandom().nextInt()));
        demo::InstallReport report;
        if (demo::install (made, &report).isNotEmpty())
            return {};
        return report.manifest;
    }
};

// Built on the first call and kept for the whole process, so every benchmark and argument shares
// one library and the 5,000-set build runs before any timed loop.
SyntheticLibrary& synthetic()
{
    static SyntheticLibrary lib;
    return lib;
}

DemoLibrary& demo()
{
    static DemoLibrary lib;
    return lib;
}

const Manifest* libraryFor (benchmark::State& state)
{
    // Argument 0 picks the demo library and any other value the synthetic one; on a null return
    // the benchmark is already marked skipped and must return.
    if (state.range (0) == 0)
    {
        if (! demo().ok)
        {
            state.SkipWithError ("demo library could not be made or loaded");
            return nullptr;
        }
        return &demo().m;
    }
    return &synthetic().m;
}

juce::String genreOf (const Manifest& m, int i)
{
    // The manifest's own genres cycle by i when it declares any: with three genres, i = 4 picks
    // index 1.
    if (! m.genres.empty())
        return m.genres[(size_t) i % m.genres.size()].id;
    return kStandardGenres[(size_t) i % 3];
}

GenRequest requestFor (const Manifest& m, int i)
{
    GenRequest req;
    req.genre = genreOf (m, i);
    // Tempo walks 80..169 in steps of 7 modulo 90: i = 13 gives 80 + 91 % 90 = 81.
    req.bpm = 80.0 + (i * 7) % 90;
    // The odd multiplier is invertible modulo 2^32, so distinct i + 1 give distinct seeds.
    req.seed = (std::uint32_t) (i + 1) * 2654435761u;
    req.coherence = 0.3f;
    // Forty ids in 1..30000, shifted by i: for i = 0 they are 1, 98, 195 and so on.
    for (int a = 0; a < 40; ++a)
        req.avoid.push_back (1 + (a * 97 + i) % 30000);
    return req;
}

void BM_Generate (benchmark::State& state)
{
    auto* m = libraryFor (state);
    if (m == nullptr)
        return;
    Generator gen (*m);
    int i = 0;
    double lanes = 0.0;
    for (auto _ : state)
    {
        const auto loop = gen.generate (requestFor (*m, i++));
        lanes += (double) loop.lanes.size();
        benchmark::DoNotOptimize (loop.lanes.data());
    }
    state.counters["lanes"] = lanes / std::max (1, i);
    state.counters["sets"] = (double) m->sets.size();
}

void BM_Reroll (benchmark::State& state)
{
    auto* m = libraryFor (state);
    if (m == nullptr)
        return;
    Generator gen (*m);
    std::vector<GenState> loops;
    // Sixteen loops are generated before the timed loop, so only reroll itself is measured;
    // iterations cycle through them.
    for (int i = 0; i < 16; ++i)
        loops.push_back (gen.generate (requestFor (*m, i)));
    int i = 0;
    for (auto _ : state)
    {
        const auto& loop = loops[(size_t) i % loops.size()];
        // Lanes cycle with i; a loop without lanes is rerolled at lane 0.
        const int lane = loop.lanes.empty() ? 0 : i % (int) loop.lanes.size();
        benchmark::DoNotOptimize (gen.reroll (loop, lane, (std::uint32_t) i * 747796405u + 1, { 1, 2, 3 }).seed);
        ++i;
    }
}

void BM_Retempo (benchmark::State& state)
{
    auto* m = libraryFor (state);
    if (m == nullptr)
        return;
    Generator gen (*m);
    std::vector<GenState> loops;
    for (int i = 0; i < 16; ++i)
        loops.push_back (gen.generate (requestFor (*m, i)));
    int i = 0;
    for (auto _ : state)
    {
        const auto& loop = loops[(size_t) i % loops.size()];
        // Tempo cycles through 70..169 with i, so successive calls retempo to a different target.
        benchmark::DoNotOptimize (gen.retempo (loop, 70.0 + (i % 100), true).feel);
        ++i;
    }
}

// Argument 0: the demo library; 1: the synthetic library of 5,000 sets.
BENCHMARK (BM_Generate)->Arg (0)->Arg (1)->Unit (benchmark::kMillisecond)->Repetitions (3)->ReportAggregatesOnly (true);
BENCHMARK (BM_Reroll)->Arg (0)->Arg (1)->Unit (benchmark::kMillisecond)->Repetitions (3)->ReportAggregatesOnly (true);
BENCHMARK (BM_Retempo)->Arg (0)->Arg (1)->Unit (benchmark::kMicrosecond)->Repetitions (3)->ReportAggregatesOnly (true);
} // namespace

BENCHMARK_MAIN();
