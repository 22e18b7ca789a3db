// The loop record and its serialised form.

#include "generation/GenState.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace zolt;

namespace
{
// Builds a record that sets every field, with a seed above the signed 32-bit range and a lane
// whose mapping is filled in, so the round trip can show which fields serialisation keeps and
// which it drops.
GenState sample()
{
    GenState s;
    s.genre = "trap";
    s.decade = "90s";
    s.feel = 4;
    s.seed = 4000000000u;
    s.coherence = 0.5f;
    s.quantise = 0.25f;
    s.hostBpm = 93.5;
    s.loopBars = 2;
    GenLane a;
    a.group = 12;
    a.role = KICK;
    a.locked = true;
    a.gain = -3.5f;
    a.mapping.stretch = 0.8;
    a.mapping.tier = 4;
    GenLane b;
    b.group = 40;
    b.sample = 2;
    b.role = NONE;
    b.muted = true;
    s.lanes = { a, b };
    return s;
}

// Parses JSON text and records a failure when the result is not an object, but still returns the
// value so that fromVar still runs on it.
juce::var parse (const char* json)
{
    auto v = juce::JSON::parse (juce::String::fromUTF8 (json));
    EXPECT_TRUE (v.isObject()) << json;
    return v;
}
} // namespace

TEST (GenState, RoundTripKeepsEverythingButMappings)
{
    const auto s = sample();
    // toVar writes no mapping, so fromVar hands back default mappings; the expected record below
    // clears each lane's mapping before comparing.
    const auto v = s.toVar();
    auto back = GenState::fromVar (v);
    auto expected = s;
    for (auto& l : expected.lanes)
        l.mapping = TempoMapping {};
    EXPECT_EQ (back, expected);

    // Through JSON text too, as the processor stores it.
    EXPECT_EQ (GenState::fromVar (juce::JSON::parse (juce::JSON::toString (v))), expected);

    // The pretty-printed text shows that the seed 4000000000 is written as unsigned digits rather
    // than a negative int, that a NONE role is written as "?", and that no mapping key appears
    // anywhere.
    const auto text = juce::JSON::toString (v, true);
    EXPECT_TRUE (text.contains ("\"seed\": 4000000000")) << text;
    EXPECT_TRUE (text.contains ("\"role\": \"?\"")) << text;
    EXPECT_FALSE (text.contains ("mapping"));

    // Properties in their documented order.
    auto* o = v.getDynamicObject();
    const char* order[] = { "genre", "decade", "feel", "seed", "coherence", "quantise", "hostBpm", "loopBars", "lanes" };
    // Exactly nine top-level properties in a fixed order, so adding a field to toVar means
    // updating both this count and the order list.
    ASSERT_EQ (o->getProperties().size(), 9);
    for (int i = 0; i < 9; ++i)
        EXPECT_EQ (o->getProperties().getName (i).toString(), order[i]);
    auto* lanes = o->getProperty ("lanes").getArray();
    ASSERT_EQ (lanes->size(), 2);
    auto* l0 = (*lanes)[0].getDynamicObject();
    auto* l1 = (*lanes)[1].getDynamicObject();
    // Lane a never set sample and so keeps -1, which toVar leaves out; lane b's sample of 2 is
    // written.
    EXPECT_FALSE (l0->hasProperty ("sample")) << "sample -1 is not written";
    EXPECT_EQ ((int) l1->getProperty ("sample"), 2);
    const char* laneOrder[] = { "group", "role", "sample", "locked", "muted", "gain" };
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ (l1->getProperties().getName (i).toString(), laneOrder[i]);
    EXPECT_EQ (l0->getProperty ("role").toString(), "KICK");
}

TEST (GenState, DefaultsAndNormalisation)
{
    struct Case
    {
        const char* json;
        int feel;
        double hostBpm;
        std::uint32_t seed;
        int loopBars;
        float quantise;
    };
    // Traced normalisation: feel 3 falls back to 2 and 4.9 truncates to 4; a zero or negative
    // hostBpm becomes 120; the integer seed 4294967297 wraps to 1 and -1 wraps to 0xffffffff,
    // while the double 1e30 and an oversized numeric string saturate at the maximum; numeric
    // strings parse as numbers; boolean true read as hostBpm gives 1.0.
    const Case cases[] = {
        { R"({})", 2, 120.0, 0, 0, 0.0f },
        { R"({"feel": 3, "hostBpm": 0})", 2, 120.0, 0, 0, 0.0f },
        { R"({"feel": 4, "hostBpm": -20, "seed": 7, "loopBars": 12})", 4, 120.0, 7, 12, 0.0f },
        { R"({"feel": "4", "hostBpm": "95.5", "seed": "4000000000", "quantise": 0.25})", 4, 95.5, 4000000000u, 0, 0.25f },
        { R"({"seed": 4294967297, "feel": 4.9})", 4, 120.0, 1, 0, 0.0f },
        { R"({"seed": -1})", 2, 120.0, 0xffffffffu, 0, 0.0f },
        { R"({"hostBpm": 1e400, "loopBars": 1e300, "seed": 1e30, "feel": -1e300})", 2, 120.0, 0xffffffffu, std::numeric_limits<int>::max(), 0.0f },
        { R"({"hostBpm": true, "feel": [4], "seed": {"a": 1}, "loopBars": "abc"})", 2, 1.0, 0, 0, 0.0f },
        { R"({"seed": "99999999999999999999999999", "loopBars": "-99999999999999999999"})", 2, 120.0, 0xffffffffu, std::numeric_limits<int>::min(), 0.0f },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.json);
        const auto s = GenState::fromVar (parse (c.json));
        EXPECT_EQ (s.feel, c.feel);
        EXPECT_EQ (s.hostBpm, c.hostBpm);
        EXPECT_EQ (s.seed, c.seed);
        EXPECT_EQ (s.loopBars, c.loopBars);
        EXPECT_EQ (s.quantise, c.quantise);
        // None of the cases sets coherence, genre or lanes, so each must come back at its default.
        EXPECT_EQ (s.coherence, 0.0f);
        EXPECT_TRUE (s.genre.isEmpty());
        EXPECT_TRUE (s.lanes.empty());
    }
}

TEST (GenState, Lanes)
{
    // Only the three object entries in lanes become lanes; the number, string, array and null
    // entries are skipped. A numeric genre is turned into text, while an array decade reads as
    // empty.
    const auto s = GenState::fromVar (parse (R"({
        "genre": 12, "decade": ["x"],
        "lanes": [ 5, "text", [1], null,
                   {"group": 3, "role": "kick", "sample": 2, "locked": true, "muted": "true", "gain": "2.5"},
                   {"role": "?", "locked": 1, "muted": 0.0, "gain": 1e300},
                   {"group": "77", "role": {"x": 1}, "sample": null, "locked": "0", "muted": "1", "gain": -1e400} ]
    })"));
    EXPECT_EQ (s.genre, "12");
    EXPECT_TRUE (s.decade.isEmpty());
    ASSERT_EQ (s.lanes.size(), 3u);

    // The lowercase "kick" still resolves to KICK, and the strings "true" and "2.5" are read as a
    // bool and a float.
    const auto& a = s.lanes[0];
    EXPECT_EQ (a.group, 3);
    EXPECT_EQ (a.role, KICK);
    EXPECT_EQ (a.sample, 2);
    EXPECT_TRUE (a.locked);
    EXPECT_TRUE (a.muted);
    EXPECT_EQ (a.gain, 2.5f);
    EXPECT_EQ (a.mapping, TempoMapping {});

    // The integer 1 reads as locked and 0.0 as not muted; a gain too large for a float becomes 0
    // rather than infinity.
    const auto& b = s.lanes[1];
    EXPECT_EQ (b.group, 0);
    EXPECT_EQ (b.role, NONE);
    EXPECT_EQ (b.sample, -1);
    EXPECT_TRUE (b.locked);
    EXPECT_FALSE (b.muted);
    EXPECT_EQ (b.gain, 0.0f) << "a gain beyond the float range is no gain";

    // The numeric string "77" gives group 77, an object role reads as NONE, "0" is false and "1"
    // is true, and the -1e400 literal, beyond the double range, also ends up as gain 0.
    const auto& c = s.lanes[2];
    EXPECT_EQ (c.group, 77);
    EXPECT_EQ (c.role, NONE);
    EXPECT_EQ (c.sample, -1) << "null reads as no sample";
    EXPECT_FALSE (c.locked);
    EXPECT_TRUE (c.muted);
    EXPECT_EQ (c.gain, 0.0f);

    // Written back: KICK by name, "?" for none, sample only when set.
    const auto text = juce::JSON::toString (s.toVar());
    EXPECT_TRUE (text.contains ("\"role\": \"KICK\""));
    EXPECT_TRUE (text.contains ("\"role\": \"?\""));
    // The bare number 5 is skipped, so only the object entry becomes a lane.
    EXPECT_EQ (GenState::fromVar (parse (R"({"lanes": [5, {"group": 1}]})")).lanes.size(), 1u);
}

TEST (GenState, HostileValuesNeverCrash)
{
    // Values that are not objects.
    const juce::var notObjects[] = { juce::var(), juce::var (3), juce::var ("{}"), juce::var (juce::Array<juce::var> { 1, 2 }),
                                     juce::var (std::nan ("")), juce::var (juce::MemoryBlock (16, true)) };
    // Every non-object input, including NaN and a binary block, yields a default-constructed
    // record.
    for (const auto& v : notObjects)
        EXPECT_EQ (GenState::fromVar (v), GenState {});

    // Non-finite numbers put straight into a var (JSON text cannot carry them).
    auto* o = new juce::DynamicObject();
    juce::var v (o);
    const double nan = std::nan (""), inf = std::numeric_limits<double>::infinity();
    o->setProperty ("feel", nan);
    o->setProperty ("seed", inf);
    o->setProperty ("coherence", nan);
    o->setProperty ("quantise", -inf);
    o->setProperty ("hostBpm", inf);
    o->setProperty ("loopBars", -inf);
    auto* lane = new juce::DynamicObject();
    lane->setProperty ("group", nan);
    lane->setProperty ("sample", inf);
    lane->setProperty ("gain", nan);
    lane->setProperty ("locked", nan);
    juce::Array<juce::var> lanes;
    lanes.add (juce::var (lane));
    o->setProperty ("lanes", lanes);
    auto s = GenState::fromVar (v);
    // NaN falls back to each field's default (feel 2, coherence 0, group 0, gain 0), while
    // infinities saturate: +inf seed to 0xffffffff, -inf loopBars to INT_MIN, +inf sample to
    // INT_MAX; a non-finite hostBpm still falls back to 120.
    EXPECT_EQ (s.feel, 2);
    EXPECT_EQ (s.seed, 0xffffffffu);
    EXPECT_EQ (s.coherence, 0.0f);
    EXPECT_EQ (s.quantise, 0.0f);
    EXPECT_EQ (s.hostBpm, 120.0);
    EXPECT_EQ (s.loopBars, std::numeric_limits<int>::min());
    ASSERT_EQ (s.lanes.size(), 1u);
    EXPECT_EQ (s.lanes[0].group, 0);
    EXPECT_EQ (s.lanes[0].sample, std::numeric_limits<int>::max());
    EXPECT_EQ (s.lanes[0].gain, 0.0f);

    // Every property of the wrong type.
    for (const auto& bad : { juce::var ("x"), juce::var (juce::Array<juce::var> { 1 }), juce::var (new juce::DynamicObject()),
                             juce::var (true), juce::var (juce::MemoryBlock (4, true)) })
    {
        auto* b = new juce::DynamicObject();
        juce::var bv (b);
        for (auto* key : { "genre", "decade", "feel", "seed", "coherence", "quantise", "hostBpm", "loopBars", "lanes" })
            b->setProperty (key, bad);
        const auto r = GenState::fromVar (bv);
        EXPECT_TRUE (r.lanes.empty());
        EXPECT_EQ (r.feel, 2);
        EXPECT_TRUE (std::isfinite (r.hostBpm) && r.hostBpm > 0.0);
    }

    // A huge lanes array: bounded work and a bounded record.
    juce::Array<juce::var> many;
    auto* one = new juce::DynamicObject();
    one->setProperty ("group", 5);
    juce::var oneVar (one);
    // Odd indices add the shared lane object and even ones a bare int, so half of the 200000
    // entries are skipped; the result is capped at 64 lanes, all with the shared lane's group 5.
    for (int i = 0; i < 200000; ++i)
        many.add (i % 2 ? oneVar : juce::var (i));
    auto* h = new juce::DynamicObject();
    juce::var hv (h);
    h->setProperty ("lanes", many);
    const auto huge = GenState::fromVar (hv);
    EXPECT_EQ (huge.lanes.size(), 64u);
    for (const auto& l : huge.lanes)
        EXPECT_EQ (l.group, 5);
}
