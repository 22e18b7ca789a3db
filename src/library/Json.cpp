#include "library/Json.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <locale.h>
#include <string>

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

// The framework's number reader keeps the integer part of a literal in a
// 64-bit integer and its exponent in an int, both without overflow checks
// (undefined behaviour from 19 significant integer digits or 10 exponent
// digits on), and takes whatever follows a minus sign as the first digit.
// Literals near those limits are rewritten into the same value in a short
// form before the text reaches it; a minus sign without a digit after it is
// refused. Integer parts of up to 18 digits pass unchanged (they stay exact
// integers); longer ones become the nearest double, overflowing to infinity.
constexpr int kMaxIntegerDigits = 18;
constexpr int kMaxExponentDigits = 8;

bool isDigit (char c) noexcept { return c >= '0' && c <= '9'; }

// Length of the number literal at p (digits, optional fraction, optional
// exponent), and whether it has more significant digits than the reader
// can count.
size_t scanNumber (const char* p, const char* end, bool& tooLong) noexcept
{
    const char* q = p;
    int significant = 0;
    for (; q < end && isDigit (*q); ++q)
        significant += (significant > 0 || *q != '0') ? 1 : 0;
    tooLong = significant > kMaxIntegerDigits;
    if (q < end && *q == '.')
        for (++q; q < end && isDigit (*q); ++q) {}
    if (q < end && (*q == 'e' || *q == 'E'))
    {
        const char* e = q + 1;
        if (e < end && (*e == '+' || *e == '-'))
            ++e;
        int exponent = 0;
        const char* digits = e;
        for (; e < end && isDigit (*e); ++e)
            exponent += (exponent > 0 || *e != '0') ? 1 : 0;
        if (e > digits)
        {
            q = e;
            tooLong = tooLong || exponent > kMaxExponentDigits;
        }
    }
    return (size_t) (q - p);
}

// The literal's value written so that the framework reads it back exactly
// (at most 17 significant digits and a three-digit exponent). The form always
// ends in an exponent, as the literal it replaces may have: a letter e after
// it then stays outside the number, as it was.
std::string shortForm (const std::string& literal)
{
    static const locale_t cLocale = newlocale (LC_ALL_MASK, "C", nullptr);
    const double value = strtod_l (literal.c_str(), nullptr, cLocale);
    if (std::isinf (value))
        return "1e999";
    if (! (value > 0.0))
        return "0e0";
    char buffer[40];
    const auto written = std::to_chars (buffer, buffer + sizeof (buffer), value, std::chars_format::scientific);
    return std::string (buffer, written.ptr);
}

// The four hex digits of a \\u escape at p, or -1.
int escapedUnit (const char* p, const char* end) noexcept
{
    if (end - p < 6 || p[0] != '\\' || p[1] != 'u')
        return -1;
    int value = 0;
    for (int i = 2; i < 6; ++i)
    {
        const int digit = juce::CharacterFunctions::getHexDigitValue ((juce::juce_wchar) (unsigned char) p[i]);
        if (digit < 0)
            return -1;
        value = value * 16 + digit;
    }
    return value;
}

bool isHighSurrogate (int u) noexcept { return u >= 0xD800 && u <= 0xDBFF; }
bool isLowSurrogate (int u) noexcept { return u >= 0xDC00 && u <= 0xDFFF; }

// Copies text into tamed with over-long number literals rewritten (tamed is
// left empty when nothing needed rewriting). False for a minus sign that no
// digit follows.
// The framework writes characters beyond the Basic Multilingual Plane as a
// pair of \\u escapes (UTF-16 surrogates) but reads each escape on its own,
// which leaves two invalid characters: pairs become the character itself, in
// UTF-8, and a surrogate without its partner becomes U+FFFD.
bool tameText (const char* text, size_t size, std::string& tamed)
{
    const char* const end = text + size;
    const char* copied = text;
    char quote = 0;
    for (const char* p = text; p < end;)
    {
        const char c = *p;
        if (quote != 0)
        {
            if (const int unit = escapedUnit (p, end); unit >= 0xD800 && unit <= 0xDFFF)
            {
                const int next = isHighSurrogate (unit) ? escapedUnit (p + 6, end) : -1;
                const bool pair = isLowSurrogate (next);
                const auto code = pair ? (juce::juce_wchar) (0x10000 + ((unit - 0xD800) << 10) + (next - 0xDC00))
                                       : (juce::juce_wchar) 0xFFFD;
                char utf8[8] = {};
                juce::CharPointer_UTF8 (utf8).write (code);
                tamed.append (copied, p);
                tamed += utf8;
                p += pair ? 12 : 6;
                copied = p;
                continue;
            }
            p += (c == '\\' && p + 1 < end) ? 2 : 1;
            if (c == quote)
                quote = 0;
            continue;
        }
        if (c == '"' || c == '\'')
        {
            quote = c;
            ++p;
            continue;
        }
        if (c == '-')
        {
            // The reader skips whitespace after the sign, as it decodes it.
            juce::CharPointer_UTF8 after (p + 1);
            while (after.getAddress() < end && after.isWhitespace())
                ++after;
            p = after.getAddress();
            if (p >= end || ! isDigit (*p))
                return false;
            continue;
        }
        if (! isDigit (c))
        {
            ++p;
            continue;
        }
        bool tooLong = false;
        const auto length = scanNumber (p, end, tooLong);
        if (tooLong)
        {
            tamed.append (copied, p);
            tamed += shortForm (std::string (p, length));
            copied = p + length;
        }
        p += length;
    }
    if (copied != text)
        tamed.append (copied, end);
    return true;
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
    std::string tamed;
    if (! tameText (raw, text.getNumBytesAsUTF8(), tamed))
        return juce::Result::fail ("Syntax error in number");
    if (! tamed.empty())
        return juce::JSON::parse (juce::String::fromUTF8 (tamed.data(), (int) tamed.size()), result);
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
