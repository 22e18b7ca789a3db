// JSON text -> GenState::fromVar, the way a saved loop record is restored.
// Invariants: the record is normalised (feel 2 or 4, tempo above 0, neutral
// mappings), and writing it back and reading that again gives the same record.
#include "FuzzSupport.h"

#include "generation/GenState.h"
#include "library/Json.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace
{
bool finite (const zolt::GenState& s)
{
    if (! std::isfinite (s.coherence) || ! std::isfinite (s.quantise) || ! std::isfinite (s.hostBpm))
        return false;
    for (const auto& l : s.lanes)
        if (! std::isfinite (l.gain))
            return false;
    return true;
}
} // namespace

extern "C" int LLVMFuzzerInitialize (int*, char***)
{
    fuzzsupport::init();
    if (fuzzsupport::seedDir() != juce::File())
    {
        const char* seeds[] = {
            R"({"genre":"trap","decade":"","feel":2,"seed":4000000000,"coherence":0.5,"quantise":0.25,)"
            R"("hostBpm":140.0,"loopBars":4,"lanes":[{"group":1,"role":"KICK","locked":true,"muted":false,"gain":-3.0},)"
            R"({"group":2,"role":"hat","sample":2,"locked":false,"muted":true,"gain":1.5},7,{"group":"9","role":"?"}]})",
            R"({"feel":3,"hostBpm":-5,"seed":-1,"loopBars":1e12,"lanes":{"group":1}})",
            R"({"feel":1e40,"hostBpm":1e400,"coherence":"x","gain":[],"lanes":[{"gain":1e39,"group":1e20,"sample":-7}]})",
            R"([1,2,{"genre":"house"}])",
        };
        int i = 0;
        for (auto* s : seeds)
            fuzzsupport::writeSeed ("seed" + juce::String (i++) + ".json", s, strlen (s));
        std::exit (0);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, size_t size)
{
    const auto text = fuzzsupport::textOf (data, size);
    juce::var v;
    if (zolt::parseJsonSafely (text, v).failed())
        v = juce::var();
    const auto state = zolt::GenState::fromVar (v);

    FUZZ_CHECK (state.feel == 2 || state.feel == 4);
    FUZZ_CHECK (state.hostBpm > 0.0);
    for (const auto& lane : state.lanes)
    {
        FUZZ_CHECK (lane.mapping == zolt::TempoMapping {});
        FUZZ_CHECK ((int) lane.role >= 0 && (int) lane.role <= (int) zolt::NONE);
    }

    // Round trip through the JSON text the processor saves.
    const auto written = juce::JSON::toString (state.toVar(), false, 15);
    juce::var again;
    const auto reparsed = zolt::parseJsonSafely (written, again);
    if (finite (state))
    {
        FUZZ_CHECK (reparsed.wasOk());
        const auto back = zolt::GenState::fromVar (again);
        // A negative file index means "none" however it is written; only
        // -1 is written back (as an absent property).
        auto expected = state;
        for (auto& lane : expected.lanes)
            lane.sample = lane.sample < 0 ? -1 : lane.sample;
        // The framework writes a double with 15 or 16 significant digits, not
        // the 17 that every double needs: the tempo (the record's only double)
        // comes back within that precision, a few units in its last place.
        if (std::abs (back.hostBpm - expected.hostBpm) <= 1.0e-14 * std::abs (expected.hostBpm))
            expected.hostBpm = back.hostBpm;
        if (! (back == expected))
        {
            std::fprintf (stderr, "written:\n%s\nread back:\n%s\n", written.toRawUTF8(),
                          juce::JSON::toString (back.toVar(), false, 15).toRawUTF8());
            fuzzsupport::failure ("a loop record does not survive its own JSON");
        }
    }
    return 0;
}
