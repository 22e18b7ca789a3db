#pragma once
// Screening of saved-state blobs before the framework's value-tree reader sees
// them. The reader trusts the counts and sizes in the stream: a damaged or
// hostile blob can make it reserve gigabytes, loop billions of times, recurse
// until the stack runs out or negate the smallest int, and a truncated blob
// reads as a partial tree. The screen walks the same format and accepts only
// complete trees whose every count and size fits in the bytes that remain.

#include <juce_data_structures/juce_data_structures.h>

#include "generation/GenState.h"

#include <cstddef>

/** Deepest nesting of trees (and of arrays inside values) a blob may have. */
constexpr int kMaxStateDepth = 64;

/** True when the bytes hold one complete, well-formed value tree (trailing bytes allowed) that the
    framework's reader reads with resources bounded by their size. */
bool isReadableTreeBlob (const void* data, std::size_t size) noexcept;

/** A copy of a parameter tree whose "value" properties are all finite numbers (others are removed, so
    the parameter falls back to its default) and in which no property anywhere holds a number that is
    not finite (an "id" of NaN included). */
juce::ValueTree sanitisedParameterTree (const juce::ValueTree& params);

/** Reads the loop record saved as "gen" (JSON text). True when it is there and has the shape the
    processor writes: an object whose "lanes" is a list of objects. Otherwise false, with why in
    problem, in the user's words ("it is missing", "it is cut short or damaged (...)", ...); record
    is then left as it was. */
bool readSavedLoop (const juce::var& genProperty, zolt::GenState& record, juce::String& problem);
