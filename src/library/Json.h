#pragma once
// JSON reading shared by the manifest reader and the loop-record restore:
// the framework's parser, guarded against nesting deep enough to exhaust the
// stack, and number conversions that never hit undefined behaviour.

#include <juce_core/juce_core.h>

#include <cstdint>

namespace zolt
{
/** Deepest array/object nesting accepted; deeper text is reported as a parse error. */
constexpr int kMaxJsonDepth = 256;

/** Parses text as JSON into result. Fails (with the parser's message, or a
    nesting message) instead of recursing without bound. Number literals too
    long for the framework's parser to count are read as the nearest double
    (infinity beyond the double range); a minus sign without a digit after it
    is a syntax error. Characters written as surrogate-pair escapes (the
    framework's JSON writer does so beyond the Basic Multilingual Plane) come
    back whole. */
juce::Result parseJsonSafely (const juce::String& text, juce::var& result);

/** A double narrowed to float: values beyond the float range become ±infinity. */
float toFloat (double value) noexcept;

/** A float truncated toward zero, saturating at the int range; NaN gives 0. */
int truncToInt (float value) noexcept;

/** A float truncated toward zero, saturating at the int64 range; NaN gives 0. */
std::int64_t truncToInt64 (float value) noexcept;

/** Nearest integer, halves away from zero, saturating; NaN gives 0. */
int roundToIntAway (double value) noexcept;

/** Nearest int64, halves away from zero (llround), saturating; NaN gives 0. */
std::int64_t llroundSafe (double value) noexcept;
} // namespace zolt
