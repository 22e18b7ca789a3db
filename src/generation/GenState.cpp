#include "generation/GenState.h"

#include "library/Json.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace zolt
{
namespace
{
// Lanes read from one record at most. A loop holds at most eight lanes; the
// margin keeps any record this product writes, while a hostile record cannot
// make the renderer start thousands of lane jobs.
constexpr int kMaxRecordLanes = 64;

bool present (const juce::var& v) { return ! (v.isVoid() || v.isUndefined()); }

juce::var prop (const juce::DynamicObject& o, const char* key) { return o.getProperty (juce::Identifier (key)); }

// The conversions below follow the framework's var conversions (numeric text
// reads as its number, a number as its text, a missing value as 0, false or
// empty text) but never cast an out-of-range or non-finite double to an
// integer, and never let the framework parse an overlong integer text.

double number (const juce::var& v)
{
    if (v.isInt())
        return (double) (int) v;
    if (v.isInt64())
        return (double) (juce::int64) v;
    if (v.isDouble())
        return (double) v;
    if (v.isBool())
        return (bool) v ? 1.0 : 0.0;
    if (v.isString())
        return v.toString().getDoubleValue();
    return 0.0;
}

std::int64_t truncToInt64Safe (double d)
{
    if (std::isnan (d))
        return 0;
    if (d >= 9.2233720368547758e18)
        return std::numeric_limits<std::int64_t>::max();
    if (d <= -9.2233720368547758e18)
        return std::numeric_limits<std::int64_t>::min();
    return (std::int64_t) d;
}

std::int64_t int64Of (const juce::var& v)
{
    if (v.isInt())
        return (int) v;
    if (v.isInt64())
        return (juce::int64) v;
    return truncToInt64Safe (number (v));
}

int intOf (const juce::var& v)
{
    if (v.isInt())
        return (int) v;
    const auto i = int64Of (v);
    return (int) std::clamp<std::int64_t> (i, std::numeric_limits<int>::min(), std::numeric_limits<int>::max());
}

bool boolOf (const juce::var& v)
{
    if (v.isBool())
        return (bool) v;
    if (v.isString() && v.toString().trim().equalsIgnoreCase ("true"))
        return true;
    if (v.isDouble())
        return (double) v != 0.0;
    return int64Of (v) != 0;
}

juce::String textOf (const juce::var& v)
{
    if (! present (v) || v.isObject() || v.isArray() || v.isBinaryData() || v.isMethod())
        return {};
    return v.toString();
}

// A finite number narrowed to float; fallback for NaN and infinities.
float finiteFloat (const juce::var& v, float fallback)
{
    const float f = toFloat (number (v));
    return std::isfinite (f) ? f : fallback;
}
} // namespace

juce::var GenState::toVar() const
{
    auto* obj = new juce::DynamicObject();
    juce::var result (obj);
    obj->setProperty ("genre", genre);
    obj->setProperty ("decade", decade);
    obj->setProperty ("feel", feel);
    obj->setProperty ("seed", (juce::int64) seed);
    obj->setProperty ("coherence", (double) coherence);
    obj->setProperty ("quantise", (double) quantise);
    obj->setProperty ("hostBpm", hostBpm);
    obj->setProperty ("loopBars", loopBars);

    juce::Array<juce::var> laneArray;
    for (const auto& l : lanes)
    {
        auto* lo = new juce::DynamicObject();
        lo->setProperty ("group", l.group);
        lo->setProperty ("role", juce::String (roleName (l.role)));
        if (l.sample >= 0)
            lo->setProperty ("sample", l.sample);
        lo->setProperty ("locked", l.locked);
        lo->setProperty ("muted", l.muted);
        lo->setProperty ("gain", (double) l.gain);
        laneArray.add (juce::var (lo));
    }
    obj->setProperty ("lanes", laneArray);
    return result;
}

GenState GenState::fromVar (const juce::var& v)
{
    GenState s;
    const auto* o = v.getDynamicObject();
    if (o == nullptr || v.isArray())
        return s;

    s.genre = textOf (prop (*o, "genre"));
    s.decade = textOf (prop (*o, "decade"));
    s.feel = intOf (prop (*o, "feel"));
    s.seed = (std::uint32_t) (std::uint64_t) int64Of (prop (*o, "seed"));
    s.coherence = finiteFloat (prop (*o, "coherence"), 0.0f);
    const auto q = prop (*o, "quantise");
    s.quantise = present (q) ? finiteFloat (q, 0.0f) : 0.0f;
    s.hostBpm = number (prop (*o, "hostBpm"));
    s.loopBars = intOf (prop (*o, "loopBars"));

    if (const auto* arr = prop (*o, "lanes").getArray())
        for (const auto& e : *arr)
        {
            if ((int) s.lanes.size() >= kMaxRecordLanes)
                break;
            const auto* lo = e.getDynamicObject();
            if (lo == nullptr || e.isArray())
                continue;
            GenLane l;
            l.group = intOf (prop (*lo, "group"));
            l.role = roleFromName (textOf (prop (*lo, "role")));
            const auto sample = prop (*lo, "sample");
            l.sample = present (sample) ? intOf (sample) : -1;
            l.locked = boolOf (prop (*lo, "locked"));
            l.muted = boolOf (prop (*lo, "muted"));
            l.gain = finiteFloat (prop (*lo, "gain"), 0.0f);
            l.mapping = TempoMapping {};
            s.lanes.push_back (l);
        }

    if (s.feel != 2 && s.feel != 4)
        s.feel = 2;
    if (! (s.hostBpm > 0.0) || ! std::isfinite (s.hostBpm))
        s.hostBpm = 120.0;
    return s;
}
} // namespace zolt
