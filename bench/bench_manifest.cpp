// Manifest::load of a large synthetic library: 5,000 sets x 6 groups x 2 files,
// every file present (empty files in a temporary folder).

#include "library/Manifest.h"

#include <benchmark/benchmark.h>

namespace
{
struct BigLibrary
{
    juce::File dir = juce::File::getSpecialLocation (juce::File::tempDirectory).getChildFile ("kavrin-bench-manifest");
    juce::File manifestFile = dir.getChildFile ("manifest.json");

    BigLibrary()
    {
        // The folder name is fixed, so anything left from an earlier run is cleared before
        // writing.
        dir.deleteRecursively();
        auto drums = dir.getChildFile ("Drums");
        const char* roles[] = { "KICK", "SNARE", "HAT", "OPENHAT", "PERC", "CLAP" };
        const char* genres[] = { "trap", "rnb", "house" };
        juce::MemoryOutputStream json;
        json << R"({"genres":[{"id":"trap","name":"Trap"},{"id":"rnb","name":"RnB"},{"id":"house","name":"House"}],"sets":[)";
        int id = 0;
        for (int s = 0; s < 5000; ++s)
        {
            auto folder = drums.getChildFile ("s" + juce::String (s));
            folder.createDirectory();
            // Every element after the first is prefixed with a comma; pack runs 0..39, bpm
            // 70..159, and feel alternates 2 and 4.
            json << (s ? "," : "") << R"({"genre":")" << genres[s % 3] << R"(","pack":"Pack )" << (s % 40)
                 << R"(","name":"Loop )" << s << R"(","bpm":)" << (70 + s % 90) << R"(,"feel":)" << (s % 2 ? 4 : 2)
                 << R"(,"groups":[)";
            for (int g = 0; g < 6; ++g)
            {
                // Pre-increment makes the group ids 1..30,000, unique across the library.
                json << (g ? "," : "") << R"({"id":)" << ++id << R"(,"role":")" << roles[g]
                     << R"(","bars":2,"hitRms":-18,"density":0.4,"bb2":0.3,"bb4":0.5,"files":[)";
                for (int f = 0; f < 2; ++f)
                {
                    auto name = juce::String (roles[g]) + " " + juce::String (f) + ".wav";
                    folder.getChildFile (name).create();
                    json << (f ? "," : "") << R"({"file":"s)" << s << "/" << name
                         << R"(","sr":48000,"ch":2,"bits":24,"frames":192000,"bars":2,"peak":-3})";
                }
                json << "]}";
            }
            json << "]}";
        }
        json << "]}";
        manifestFile.replaceWithText (json.toString());
    }

    ~BigLibrary() { dir.deleteRecursively(); }
};

void BM_ManifestLoad (benchmark::State& state)
{
    // Static, so the library is written once, on the first run, before the timed loop starts.
    static BigLibrary lib;
    for (auto _ : state)
    {
        zolt::Manifest m;
        auto err = m.load (lib.manifestFile);
        // A load that reports no error but drops sets still counts as a failure.
        if (err.isNotEmpty() || m.sets.size() != 5000)
            state.SkipWithError ("load failed");
        // Reading the index size keeps the load from being optimised away.
        benchmark::DoNotOptimize (m.groupIndex.size());
    }
}
BENCHMARK (BM_ManifestLoad)->Unit (benchmark::kMillisecond)->Iterations (5)->Repetitions (3)->ReportAggregatesOnly (true);
} // namespace

BENCHMARK_MAIN();
