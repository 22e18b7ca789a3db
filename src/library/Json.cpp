#include "library/Json.h"

#include <cmath>
#include <limits>

namespace zolt
{
namespace
{
// Deepest nesting of [ and { outside string literals, stopping early once the
// limit is passed. Scans bytes: every structural character is ASCII, and no
// byte of a multi-byte UTF-8 sequence is.
int nestingDepth (const char* text, int limit)
{
    int depth = 0, deepest = 0;
    bool inString = false, escaped = false;
    for (const char* p = text; *p != 0; ++p)
    {
        const char c = *p;
        if (inString)
        {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
            continue;
        }
        if (c == '"')
            inString = true;
        else if (c == '[' || c == '{')
        {
            deepest = std::max (deepest, ++depth);
            if (deepest > limit)
                return deepest;
        }
        else if ((c == ']' || c == '}') && depth > 0)
            --depth;
    }
    return deepest;
}
} // namespace

juce::Result parseJsonSafely (const juce::String& text, juce::var& result)
{
    // The framework's parser walks the text as UTF-8 and can read past the end
    // of a malformed sequence: such text is refused before it gets there.
    const char* raw = text.toRawUTF8();
    if (! juce::CharPointer_UTF8::isValidString (raw, (int) std::min<size_t> (text.getNumBytesAsUTF8(), 0x7fffffff)))
        return juce::Result::fail ("text is not valid UTF-8");
    if (nestingDepth (raw, kMaxJsonDepth) > kMaxJsonDepth)
        return juce::Result::fail ("nesting deeper than " + juce::String (kMaxJsonDepth) + " levels");
    return juce::JSON::parse (text, result);
}

float toFloat (double value) noexcept
{
    constexpr double maxF = std::numeric_limits<float>::max();
    if (std::isnan (value))
        return std::numeric_limits<float>::quiet_NaN();
    if (value > maxF)
        return value >= maxF * (1.0 + 1e-7) ? std::numeric_limits<float>::infinity() : std::numeric_limits<float>::max();
    if (value < -maxF)
        return value <= -maxF * (1.0 + 1e-7) ? -std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::max();
    return static_cast<float> (value);
}

int truncToInt (float value) noexcept
{
    if (std::isnan (value))
        return 0;
    if (value >= 2147483647.0f)
        return std::numeric_limits<int>::max();
    if (value <= -2147483648.0f)
        return std::numeric_limits<int>::min();
    return static_cast<int> (value);
}

std::int64_t truncToInt64 (float value) noexcept
{
    if (std::isnan (value))
        return 0;
    if (value >= 9.2233720e18f)
        return std::numeric_limits<std::int64_t>::max();
    if (value <= -9.2233720e18f)
        return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t> (value);
}

int roundToIntAway (double value) noexcept
{
    if (std::isnan (value))
        return 0;
    const double r = std::round (value);
    if (r >= 2147483647.0)
        return std::numeric_limits<int>::max();
    if (r <= -2147483648.0)
        return std::numeric_limits<int>::min();
    return static_cast<int> (r);
}

std::int64_t llroundSafe (double value) noexcept
{
    if (std::isnan (value))
        return 0;
    if (value >= 9.2233720368547748e18)
        return std::numeric_limits<std::int64_t>::max();
    if (value <= -9.2233720368547748e18)
        return std::numeric_limits<std::int64_t>::min();
    return std::llround (value);
}
} // namespace zolt
